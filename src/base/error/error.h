// Error values shared by every component.
//
// An Error is an immutable, cheaply copied value. It carries:
//   - a text: what it renders as (fixed texts are kept exactly as a component defines them);
//   - a code: a stable identifier (the fixed text itself, or an UPPER_SNAKE code);
//   - an optional stage and JSON pointer, for errors that cross a boundary;
//   - the errors it wraps (one for a wrap, several for a join), so identity checks see through it;
//   - an optional typed payload, found again with As<T>().
//
// Identity: every Error made by New/Coded is distinct; copies share identity. Components keep
// their sentinels as functions returning one static Error and test them with Is();
// KIV_DEFINE_SENTINEL(Name, text) defines one such function in a source file.
#pragma once

#include <any>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <fmt/core.h>
#include <tl/expected.hpp>

namespace kiv {

class Error {
 public:
  // A fresh error whose code and text are `text`.
  static Error New(std::string text);
  // A fresh error with a stable code, and optionally the stage and JSON pointer where it arose.
  // It renders as its code.
  static Error Coded(std::string code, std::string stage = {}, std::string pointer = {});
  // "%w": the text is before + cause's text + after, and cause stays in the chain.
  static Error Wrap(std::string_view before, const Error& cause, std::string_view after = {});
  // "%v": the text is before + cause's text + after; the cause is not kept.
  static Error Describe(std::string_view before, const Error& cause, std::string_view after = {});
  // An error with its own text that keeps `cause` in the chain without showing it: what a
  // component returns when its fixed text must stand alone while identity checks still see the
  // cause.
  static Error WithCause(std::string text, const Error& cause);
  // Several errors as one: rendered one per line, each kept in the chain. Requires at least one.
  static Error Join(std::vector<Error> errors);

  // A copy of this error (same identity and text) that also keeps `cause` in its chain.
  Error Because(const Error& cause) const;
  // Copies of this error (same identity as seen by Is) with the stage or JSON pointer set.
  Error WithStage(std::string stage) const;
  Error WithPointer(std::string pointer) const;

  // Returns a copy of this error (same identity as seen by Is) carrying a typed payload.
  template <class T>
  Error WithPayload(T value) const {
    return WithAny(std::any(std::move(value)));
  }

  const std::string& Text() const;
  const std::string& Code() const;
  const std::string& Stage() const;
  const std::string& Pointer() const;
  // The errors this one wraps directly.
  std::span<const Error> Causes() const;
  const std::any& Payload() const;

  // True when both values are the same error (not merely equal texts).
  bool SameAs(const Error& other) const;

 private:
  struct Node;
  explicit Error(std::shared_ptr<const Node> node);
  Error WithAny(std::any payload) const;
  std::shared_ptr<Node> CopyKeepingIdentity() const;
  const Node* Identity() const;
  friend bool Is(const Error& err, const Error& target);

  std::shared_ptr<const Node> node_;
};

// Reports whether target is err or lies anywhere in err's wrap and join chain.
bool Is(const Error& err, const Error& target);
// The first error in the chain (depth first, err itself first) whose code is `code`.
std::optional<Error> FindCode(const Error& err, std::string_view code);
inline bool HasCode(const Error& err, std::string_view code) { return FindCode(err, code).has_value(); }

// The first payload of type T in the chain, or null.
template <class T>
const T* As(const Error& err) {
  if (const T* p = std::any_cast<T>(&err.Payload())) return p;
  for (const Error& cause : err.Causes()) {
    if (const T* p = As<T>(cause)) return p;
  }
  return nullptr;
}

// The context errors every layer passes on unchanged.
const Error& Canceled();          // "context canceled"
const Error& DeadlineExceeded();  // "context deadline exceeded"
bool IsContextError(const Error& err);

// What a component returns at its boundary: cancellation and deadline errors pass unchanged,
// anything else becomes the component's fixed error (with err kept as its cause, so the chain
// is still inspectable, while the text stays exactly the fixed one).
Error AtBoundary(const Error& err, const Error& fixed);

template <class T>
using Result = tl::expected<T, Error>;
using Status = Result<void>;

inline tl::unexpected<Error> Fail(Error err) { return tl::unexpected<Error>(std::move(err)); }
inline Status Ok() { return {}; }

}  // namespace kiv

// Defines `const kiv::Error& Name()`, the sentinel whose text is `text`, made once on first use.
// For the source file that owns the sentinel; its header declares the function.
#define KIV_DEFINE_SENTINEL(Name, text)                           \
  const ::kiv::Error& Name() {                                    \
    static const ::kiv::Error sentinel = ::kiv::Error::New(text); \
    return sentinel;                                              \
  }

// Its string formatter's format() is instantiated once, in error.cc.
template <>
struct fmt::formatter<kiv::Error> : fmt::formatter<std::string_view> {
  template <class Ctx>
  auto format(const kiv::Error& err, Ctx& ctx) const {
    return fmt::formatter<std::string_view>::format(err.Text(), ctx);
  }
};

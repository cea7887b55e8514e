// Redacted text forms for values that hold secrets.
//
// A type that holds secret material puts KIV_REDACTED(Type) (or KIV_REDACTED_AS(Type, "name"))
// in its class body. Its fmt form and its operator<< then both print the name followed by
// "{redacted}" and never any member of the value:
//
//   class Policy {
//     KIV_REDACTED_AS(Policy, "outbound.Policy")
//     ...
//   };
//   fmt::format("{}", policy) == "outbound.Policy{redacted}"
#pragma once

#include <concepts>
#include <ostream>
#include <string>
#include <string_view>
#include <type_traits>

#include <fmt/core.h>

namespace kiv {

// Types that declared a redacted name with KIV_REDACTED / KIV_REDACTED_AS.
template <class T>
concept Redacted = requires(const T* p) {
  { KivRedactedName(p) } -> std::convertible_to<std::string_view>;
};

// The one text form of a redacted value: its name followed by "{redacted}".
template <Redacted T>
std::string RedactedText() {
  std::string text(KivRedactedName(static_cast<const T*>(nullptr)));
  text += "{redacted}";
  return text;
}

}  // namespace kiv

// Hidden friends, so the declaration does not depend on the access section it sits in.
#define KIV_REDACTED_AS(Type, name)                                                  \
  friend constexpr std::string_view KivRedactedName(const Type*) { return name; }   \
  friend std::ostream& operator<<(std::ostream& os, const Type&) {                   \
    return os << std::string_view(name "{redacted}");                               \
  }

#define KIV_REDACTED(Type) KIV_REDACTED_AS(Type, #Type)

// Its string formatter's format() is instantiated once, in kiv_base_error (base/error/error.cc).
template <class T>
struct fmt::formatter<T, char, std::enable_if_t<kiv::Redacted<T>>> : fmt::formatter<std::string_view> {
  template <class Ctx>
  auto format(const T&, Ctx& ctx) const {
    return fmt::formatter<std::string_view>::format(kiv::RedactedText<T>(), ctx);
  }
};

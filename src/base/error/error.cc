#include "base/error/error.h"

#include <fmt/format.h>

namespace kiv {

struct Error::Node {
  std::string text;
  std::string code;
  std::string stage;
  std::string pointer;
  std::vector<Error> causes;
  std::any payload;
  // Copies made by WithPayload keep the identity of the error they copy (held, so that the
  // address can never be reused by another error while a copy lives).
  std::shared_ptr<const Node> origin;
};

Error::Error(std::shared_ptr<const Node> node) : node_(std::move(node)) {}

Error Error::New(std::string text) {
  auto node = std::make_shared<Node>();
  node->code = text;
  node->text = std::move(text);
  return Error(std::move(node));
}

Error Error::Coded(std::string code, std::string stage, std::string pointer) {
  auto node = std::make_shared<Node>();
  node->text = code;
  node->code = std::move(code);
  node->stage = std::move(stage);
  node->pointer = std::move(pointer);
  return Error(std::move(node));
}

Error Error::Wrap(std::string_view before, const Error& cause, std::string_view after) {
  auto node = std::make_shared<Node>();
  node->text.reserve(before.size() + cause.Text().size() + after.size());
  node->text.append(before).append(cause.Text()).append(after);
  node->code = node->text;
  node->causes.push_back(cause);
  return Error(std::move(node));
}

Error Error::Describe(std::string_view before, const Error& cause, std::string_view after) {
  std::string text;
  text.reserve(before.size() + cause.Text().size() + after.size());
  text.append(before).append(cause.Text()).append(after);
  return New(std::move(text));
}

Error Error::WithCause(std::string text, const Error& cause) {
  auto node = std::make_shared<Node>();
  node->code = text;
  node->text = std::move(text);
  node->causes.push_back(cause);
  return Error(std::move(node));
}

Error Error::Because(const Error& cause) const {
  auto node = CopyKeepingIdentity();
  node->causes.push_back(cause);
  return Error(std::move(node));
}

Error Error::Join(std::vector<Error> errors) {
  auto node = std::make_shared<Node>();
  for (size_t i = 0; i < errors.size(); ++i) {
    if (i > 0) node->text.push_back('\n');
    node->text.append(errors[i].Text());
  }
  node->code = node->text;
  node->causes = std::move(errors);
  return Error(std::move(node));
}

std::shared_ptr<Error::Node> Error::CopyKeepingIdentity() const {
  auto node = std::make_shared<Node>(*node_);
  node->origin = node_->origin ? node_->origin : node_;
  return node;
}

Error Error::WithAny(std::any payload) const {
  auto node = CopyKeepingIdentity();
  node->payload = std::move(payload);
  return Error(std::move(node));
}

Error Error::WithStage(std::string stage) const {
  auto node = CopyKeepingIdentity();
  node->stage = std::move(stage);
  return Error(std::move(node));
}

Error Error::WithPointer(std::string pointer) const {
  auto node = CopyKeepingIdentity();
  node->pointer = std::move(pointer);
  return Error(std::move(node));
}

const Error::Node* Error::Identity() const { return node_->origin ? node_->origin.get() : node_.get(); }

const std::string& Error::Text() const { return node_->text; }
const std::string& Error::Code() const { return node_->code; }
const std::string& Error::Stage() const { return node_->stage; }
const std::string& Error::Pointer() const { return node_->pointer; }
std::span<const Error> Error::Causes() const { return node_->causes; }
const std::any& Error::Payload() const { return node_->payload; }
bool Error::SameAs(const Error& other) const { return Identity() == other.Identity(); }

bool Is(const Error& err, const Error& target) {
  if (err.Identity() == target.Identity()) return true;
  for (const Error& cause : err.Causes()) {
    if (Is(cause, target)) return true;
  }
  return false;
}

std::optional<Error> FindCode(const Error& err, std::string_view code) {
  if (err.Code() == code) return err;
  for (const Error& cause : err.Causes()) {
    if (auto found = FindCode(cause, code)) return found;
  }
  return std::nullopt;
}

const Error& Canceled() {
  static const Error err = Error::New("context canceled");
  return err;
}

const Error& DeadlineExceeded() {
  static const Error err = Error::New("context deadline exceeded");
  return err;
}

bool IsContextError(const Error& err) { return Is(err, Canceled()) || Is(err, DeadlineExceeded()); }

Error AtBoundary(const Error& err, const Error& fixed) {
  if (Is(err, Canceled())) return Canceled();
  if (Is(err, DeadlineExceeded())) return DeadlineExceeded();
  if (Is(err, fixed)) return err;
  // Same text and identity as `fixed`, with the cause kept for inspection.
  return fixed.WithPayload(err);
}

}  // namespace kiv

// The formatters of the tree's own types that print a text (kiv::Error's above, the redacted
// types', the records' fixed texts) derive from fmt's string formatter, whose format() only
// <fmt/format.h> defines. Their headers include <fmt/core.h> alone, a fraction of its parse
// time in every source that includes them, so its one instantiation the formatters call is made
// here, for every program and test that links this library.
template fmt::appender fmt::formatter<fmt::string_view>::format<fmt::format_context>(
    const fmt::string_view&, fmt::format_context&) const;

#include "shell/nativeerror/nativeerror.h"

#include <fmt/format.h>

#include "platform/winerror/winerror.h"

namespace kiv::shell::nativeerror {

Error PlatformError(uint32_t code) {
  return Error::New(fmt::format("winapi error #{}", code)).WithPayload(platform::WinErrorCode{code, 0});
}

std::optional<uint32_t> CodeOf(const Error& err) {
  if (const auto* c = As<platform::WinErrorCode>(err)) return c->code;
  return std::nullopt;
}

bool SameCode(const Error& a, const Error& b) {
  auto ca = CodeOf(a);
  return ca.has_value() && ca == CodeOf(b);
}

Error New(std::string_view kind, const Error& cause) {
  return Error::WithCause(fmt::format("native {} error", kind), cause)
      .WithPayload(NativeKind{std::string(kind)});
}

std::optional<Error> Find(const Error& err) {
  if (std::any_cast<NativeKind>(&err.Payload()) != nullptr) return err;
  for (const Error& cause : err.Causes()) {
    if (auto found = Find(cause)) return found;
  }
  return std::nullopt;
}

std::optional<Error> Wrap(std::string_view kind, const std::optional<Error>& err) {
  if (!err || Find(*err) || !CodeOf(*err)) return err;
  return New(kind, *err);
}

FactCodes Facts(const std::optional<Error>& err) {
  if (!err) return {};
  auto native = Find(*err);
  if (!native) return {};
  for (const Error& cause : native->Causes()) {
    if (auto code = CodeOf(cause)) {
      return {std::any_cast<NativeKind>(native->Payload()).kind, true, *code};
    }
  }
  return {};
}

}  // namespace kiv::shell::nativeerror

#include "clients/providers/vnc.h"

#include <any>
#include <optional>
#include <string>

namespace kiv::clients::providers {

namespace {

// The outcome code of a failed open that is not itself an engine open error.
std::string_view FailureCode(const std::optional<Error>& err, bool context_ended) {
  if (context_ended && !(err && rfbproxy::IsNegotiationRefusal(*err))) return engine::kCancelled;
  if (!err) return engine::kFailed;
  if (Is(*err, rfbproxy::ErrCertificateInvalid())) return engine::kCertificateInvalid;
  if (Is(*err, rfbproxy::ErrHandshakeExpired())) return engine::kHandshakeExpired;
  if (Is(*err, rfbproxy::ErrAuthenticationFailed())) return engine::kAuthenticationFailed;
  if (Is(*err, rfbproxy::ErrEncryptionUnavailable()) || Is(*err, rfbproxy::ErrAuthenticationUnsupported()) ||
      Is(*err, rfbproxy::ErrNestedTLSRefused()) || Is(*err, rfbproxy::ErrInvalidEncryptionPolicy())) {
    return engine::kUnavailable;
  }
  return engine::kFailed;
}

}  // namespace

Result<std::shared_ptr<engine::Handle>> VNC::Open(const Context& ctx) {
  std::shared_ptr<engine::Handle> remote;
  std::optional<Error> err;
  if (config_.Open) {
    Result<std::shared_ptr<engine::Handle>> opened = config_.Open(ctx);
    if (opened) {
      remote = std::move(*opened);
    } else {
      err = opened.error();
    }
  }
  // One reading of the context decides both what is reported and what is returned.
  const bool current = !ctx.Done();
  if (config_.Diagnostic) {
    config_.Diagnostic("provider.open.return", !err && remote != nullptr, 0);
    config_.Diagnostic("provider.context.current", current, 0);
  }
  if (!err && remote != nullptr && current) return remote;

  if (remote != nullptr) (void)remote->Close();
  if (err && std::any_cast<engine::OpenError>(&err->Payload()) != nullptr) return Fail(*err);
  return Fail(engine::NewOpenError(engine::Outcome{std::string(FailureCode(err, !current)), {}}));
}

}  // namespace kiv::clients::providers

#include "clients/streamsessions/stream_engine.h"

#include <array>
#include <string_view>

#include "clients/ruri/outcome.h"
#include "clients/streamsessions/reconnect.h"

namespace kiv::clients::streamsessions {
namespace {

constexpr std::string_view kTransportLost = "KIV_RURI_TRANSPORT_LOST";

constexpr std::array<std::string_view, 15> kFinalCodes = {
    "STREAM_NOT_READY",          "STREAM_NLA_FAILED",           "STREAM_CERT_MISMATCH",
    "STREAM_DEVICE_REVOKED",     "STREAM_CREDENTIAL_DENIED",    "STREAM_CREDENTIAL_CUSTODY",
    "STREAM_CREDENTIAL_EXPIRED", "STREAM_GENERATION_CHANGED",   "STREAM_CREDENTIAL_PROTOCOL",
    "STREAM_CREDENTIAL_UNSUPPORTED", "authenticationFailed",    "certificateInvalid",
    "KIV_RURI_ACCESS_REVOKED",   "KIV_RURI_PROXY_TLS_UNTRUSTED", "KIV_RURI_SERVICE_TLS_REJECTED"};

bool Final(const engine::Outcome& o) {
  if (o.Code == engine::kFailed && o.RDP.Phase >= 1 && o.RDP.Phase <= 9 && o.RDP.Credential <= 6) return true;
  if (engine::IsStreamCustodyOutcome(o.Code)) return true;
  for (std::string_view c : kFinalCodes) {
    if (c == o.Code) return true;
  }
  return false;
}

// Codes after which the link's own outcome may still say more.
bool StillOpen(std::string_view code) {
  return code == engine::kClosed || code == engine::kFailed || IsTransientLinkCode(code);
}

}  // namespace

bool IsNativeTransportFailure(const engine::Outcome& o) {
  return o.Code == engine::kFailed && o.RDP.Error == kNativeTransportError && o.RDP.Phase <= 7 &&
         o.RDP.Credential <= 2;
}

engine::Outcome StreamDoneOutcome(const std::optional<engine::Outcome>& native, const StreamConnectionFlags* control,
                                  const NetworkErrorFunc& network_error) {
  engine::Outcome out = native.value_or(engine::Outcome{std::string(engine::kClosed), {}});
  const engine::RDPFailureDiagnostic native_numbers = out.RDP;
  const bool live = control != nullptr && !control->localStopped.load();
  if (live && IsNativeTransportFailure(out)) out.Code = kTransportLost;
  bool final = Final(out);
  if (!final && network_error) {
    const engine::Outcome link = ruri::NetworkOutcome(network_error());
    if (!link.Code.empty()) out = link;
    final = !StillOpen(out.Code);
  }
  if (live && !final && (control->transportLost.load() || out.Code == engine::kClosed)) out.Code = kTransportLost;
  if (control != nullptr && control->stopped.load()) out = engine::Outcome{"KIV_RURI_SHARING_STOPPED", {}};
  if (out.Code == kTransportLost) out.RDP = native_numbers;
  return out;
}

Error NativeOpenError(const Error& err, const std::optional<Error>& certificate_failure,
                      const NetworkErrorFunc& network_error) {
  if (certificate_failure) return *certificate_failure;
  const auto* open = As<engine::OpenError>(err);
  if (open != nullptr && IsNativeTransportFailure(open->Result)) {
    const engine::Outcome lost{std::string(kTransportLost),
                               {kNativeTransportError, open->Result.RDP.Phase, open->Result.RDP.Credential}};
    if (!network_error) return engine::NewOpenError(lost);
    const engine::Outcome link = ruri::NetworkOutcome(network_error());
    if (link.Code.empty() || IsTransientLinkCode(link.Code)) return engine::NewOpenError(lost);
    return engine::NewOpenError(link);
  }
  return engine::NewOpenError(engine::Outcome{"STREAM_NLA_FAILED", {}});
}

sealedStreamHandle::sealedStreamHandle(Parts parts) : parts_(std::move(parts)) {}

sealedStreamHandle::~sealedStreamHandle() {
  if (forwarding_.joinable()) forwarding_.join();
}

std::optional<engine::Outcome> sealedStreamHandle::NativeEnd() {
  std::lock_guard lock(native_mu_);
  if (!native_received_) {
    Result<engine::Outcome> got = parts_.native->Done()->Receive(Context::Background());
    if (got) native_end_ = *got;
    native_received_ = true;
  }
  return native_end_;
}

Status sealedStreamHandle::Close() {
  std::call_once(join_, [this] {
    closeErr_ = parts_.native->Close();
    if (parts_.release) parts_.release();
    NativeEnd();
  });
  return closeErr_;
}

std::shared_ptr<engine::OutcomeQueue> sealedStreamHandle::Done() {
  std::call_once(streamDoneOnce_, [this] {
    streamDone_ = std::make_shared<engine::OutcomeQueue>(1);
    forwarding_ = std::thread([this] {
      const engine::Outcome out = StreamDoneOutcome(NativeEnd(), parts_.control.get(), parts_.networkError);
      streamDone_->TrySend(out);
      streamDone_->Close();
    });
  });
  return streamDone_;
}

}  // namespace kiv::clients::streamsessions

#include "clients/streamsessions/open_errors.h"

#include <array>

#include "clients/engine/engine.h"
#include "clients/ruri/errors.h"
#include "clients/ruri/outcome.h"
#include "clients/streamcredential/attempt.h"
#include "p2p/streamcredentialv1/streamcredential.h"

namespace kiv::clients::streamsessions {
namespace {

namespace sc = p2p::streamcredentialv1;

// The refusal reasons a custody code may name; any other reads "unreadable".
constexpr std::array<std::string_view, 18> kCustodyReasons = {
    "ifeo",
    "none",
    "retired",
    "wlog-env",
    "unreadable",
    "native-logging",
    "tls-keylog-env",
    "wer-localdumps",
    "core-dump-policy",
    "traceback-config",
    "wer-registration",
    "aedebug-collector",
    "native-unavailable",
    "silent-process-exit",
    "unsupported-platform",
    "wer-exclusion-invalid",
    "wer-exclusion-missing",
    "qualification-wlog-file",
};

constexpr std::string_view kCustodyUnreadable = "STREAM_CREDENTIAL_CUSTODY_UNREADABLE";
constexpr std::string_view kHostUnsupported = "STREAM_HOST_UNSUPPORTED";

bool KnownReason(std::string_view reason) {
  for (std::string_view r : kCustodyReasons) {
    if (r == reason) return true;
  }
  return false;
}

Error Outcome(std::string_view code) { return engine::NewOpenError(engine::Outcome{std::string(code), {}}); }

// The error itself is an outcome error whose code is a stream code.
bool CarriesStreamOutcome(const Error& err) {
  const auto* open = std::any_cast<engine::OpenError>(&err.Payload());
  return open != nullptr && ruri::IsStreamOutcomeCode(open->Result.Code);
}

}  // namespace

std::string streamCustodyCode(std::string_view reason) {
  if (reason == "none") return std::string(sc::CodeText(sc::Code::kCustody));
  std::string code = "STREAM_CREDENTIAL_CUSTODY_";
  for (char c : reason) {
    if (c == '-') {
      code += '_';
    } else if (c >= 'a' && c <= 'z') {
      code += static_cast<char>(c - 'a' + 'A');
    } else {
      code += c;
    }
  }
  return code;
}

Error streamReadyError(const Error& err) {
  if (CarriesStreamOutcome(err)) return err;
  if (const streamcredential::LocalCustodyRefusal* refusal = streamcredential::FindLocalCustodyRefusal(err)) {
    std::string reason = refusal->Reason().Scalar();
    if (!KnownReason(reason)) reason = "unreadable";
    const std::string code = streamCustodyCode(reason);
    return Outcome(engine::IsStreamCustodyOutcome(code) ? std::string_view(code) : kCustodyUnreadable);
  }
  if (HasCode(err, sc::CodeText(sc::Code::kUnsupported))) return Outcome(kHostUnsupported);
  return err;
}

Error streamOpenError(const Error& err) {
  if (CarriesStreamOutcome(err)) return err;
  if (streamcredential::FindLocalCustodyRefusal(err) != nullptr) return streamReadyError(err);
  if (Is(err, ruri::ErrAccessRevoked())) return sc::CodeError(sc::Code::kDeviceRevoked);
  const engine::Outcome outcome = ruri::NetworkOutcome(err);
  if (!outcome.Code.empty()) return engine::NewOpenError(outcome);
  return err;
}

Error streamPreludeOpenError(const std::optional<Error>& prelude_failure, const Error& open_error) {
  const engine::Outcome outcome = ruri::NetworkOutcome(open_error);
  const std::string_view code = outcome.Code;
  if (code == sc::CodeText(sc::Code::kUnsupported)) return Outcome(kHostUnsupported);
  if (code == sc::CodeText(sc::Code::kCustody) && prelude_failure &&
      streamcredential::FindLocalCustodyRefusal(*prelude_failure) != nullptr) {
    return streamReadyError(*prelude_failure);
  }
  if (!code.empty()) return streamOpenError(open_error);
  if (!prelude_failure) return sc::CodeError(sc::Code::kDenied);
  return streamReadyError(*prelude_failure);
}

}  // namespace kiv::clients::streamsessions

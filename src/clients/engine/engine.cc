#include "clients/engine/engine.h"

#include <algorithm>
#include <array>
#include <optional>

#include <fmt/format.h>

#include "p2p/streamcredentialv1/streamcredential.h"

namespace kiv::clients::engine {
namespace {

constexpr std::array<std::string_view, 9> kPhaseNames = {
    "UNKNOWN", "TCP", "TLS", "CERT", "CREDENTIAL_LEASE", "NLA", "ACTIVATION", "FIRST_FRAME", "SETUP"};
constexpr std::array<std::string_view, 7> kCredentialNames = {"NONE",     "REQUESTED", "SUPPLIED", "REJECTED",
                                                              "INVALID",  "EXPIRED",   "CANCELLED"};

constexpr std::string_view kCustodyPrefix = "STREAM_CREDENTIAL_CUSTODY_";

constexpr std::array<std::string_view, 21> kCustodyReasons = {
    "IFEO",
    "RETIRED",
    "WLOG_ENV",
    "UNREADABLE",
    "NATIVE_LOGGING",
    "TLS_KEYLOG_ENV",
    "WER_LOCALDUMPS",
    "CORE_DUMP_POLICY",
    "TRACEBACK_CONFIG",
    "WER_REGISTRATION",
    "AEDEBUG_COLLECTOR",
    "NATIVE_UNAVAILABLE",
    "SILENT_PROCESS_EXIT",
    "NATIVE_CONFIGURATION",
    "UNSUPPORTED_PLATFORM",
    "PROTECTED_STORE_FENCE",
    "WER_EXCLUSION_INVALID",
    "WER_EXCLUSION_MISSING",
    "PROTECTED_STORE_REFUSED",
    "QUALIFICATION_WLOG_FILE",
    "PROTECTED_STORE_UNAVAILABLE",
};

// The stream-credential record codes; each one's text is also an outcome code.
namespace sc = p2p::streamcredentialv1;
constexpr std::array<sc::Code, 10> kRecordCodes = {
    sc::Code::kUnsupported,       sc::Code::kDenied,  sc::Code::kDeviceRevoked, sc::Code::kNotReady,
    sc::Code::kGenerationChanged, sc::Code::kExpired, sc::Code::kProtocol,      sc::Code::kCertMismatch,
    sc::Code::kCustody,           sc::Code::kNLAFailed};

bool IsRecordCodeText(std::string_view code) {
  return std::any_of(kRecordCodes.begin(), kRecordCodes.end(), [&](sc::Code c) { return sc::CodeText(c) == code; });
}

constexpr std::array<std::string_view, 19> kRuriHostCodes = {
    "KIV_RURI_HOST_OFFLINE",
    "KIV_RURI_VAULT_LOCKED",
    "KIV_RURI_PROXY_BLOCKED",
    "KIV_RURI_TRANSPORT_LOST",
    "STREAM_HOST_UNSUPPORTED",
    "KIV_RURI_ACCESS_REVOKED",
    "KIV_RURI_PIN_SUPERSEDED",
    "KIV_RURI_SHARING_STOPPED",
    "KIV_RURI_HOST_UNAVAILABLE",
    "KIV_RURI_SIGN_IN_REQUIRED",
    "KIV_RURI_RELAY_UNAVAILABLE",
    "KIV_RURI_IDENTITY_UNVERIFIED",
    "KIV_RURI_PROXY_AUTH_REQUIRED",
    "KIV_RURI_PROXY_TLS_UNTRUSTED",
    "KIV_RURI_SERVICE_TLS_REJECTED",
    "KIV_RURI_PROXY_POLICY_CONFLICT",
    "KIV_RURI_PROXY_AUTH_UNSUPPORTED",
    "KIV_RURI_PROXY_CONFIGURATION_INVALID",
    "KIV_RURI_NATIVE_CONSOLE_RESUME_NOT_PERMITTED",
};

constexpr std::array<std::string_view, 8> kGenericCodes = {kFailed,    kAuthenticationFailed, kClosed,
                                                           kCancelled, kCompleted,            kUnavailable,
                                                           kHandshakeExpired, kCertificateInvalid};

template <size_t N>
bool In(const std::array<std::string_view, N>& list, std::string_view code) {
  return std::find(list.begin(), list.end(), code) != list.end();
}

bool IsRuriHostOutcome(std::string_view code) { return In(kRuriHostCodes, code); }

// The text of the first stream-credential record code in the chain (depth first, err itself
// first), found by identity so that an unrelated error with the same text does not count.
std::optional<std::string_view> FirstRecordCode(const kiv::Error& err) {
  for (sc::Code c : kRecordCodes) {
    if (err.SameAs(sc::CodeError(c))) return sc::CodeText(c);
  }
  for (const kiv::Error& cause : err.Causes()) {
    if (std::optional<std::string_view> code = FirstRecordCode(cause)) return code;
  }
  return std::nullopt;
}

}  // namespace

bool RDPFailureDiagnostic::Valid() const { return Phase < 10 && Credential < 7; }

std::string RDPFailureDiagnostic::FailureCode() const {
  if (Phase == 0 || Phase > 9 || Credential > 6) return "RDP_CONNECTION_FAILED";
  if (Phase == 9) return "KIV_RURI_RDP_REDIRECT_REFUSED";
  return fmt::format("RDP_CONNECTION_FAILED_E{:08X}_{}_{}", Error, kPhaseNames[Phase], kCredentialNames[Credential]);
}

bool Outcome::Sanitized() const {
  if (RDP.Phase > 9 || RDP.Credential > 6) return false;
  return IsStreamCredentialOutcome(Code) || IsRuriHostOutcome(Code) || In(kGenericCodes, Code);
}

bool Outcome::Failed() const {
  return IsStreamCredentialOutcome(Code) || IsRuriHostOutcome(Code) || Code == kFailed ||
         Code == kAuthenticationFailed;
}

std::string OpenError::Error() const { return "session open " + Result.Code; }

kiv::Error NewOpenError(const engine::Outcome& result) {
  OpenError payload{result};
  return kiv::Error::New(payload.Error()).WithPayload(payload);
}

bool IsStreamCustodyOutcome(std::string_view code) {
  if (code.size() <= kCustodyPrefix.size() || code.substr(0, kCustodyPrefix.size()) != kCustodyPrefix) return false;
  return In(kCustodyReasons, code.substr(kCustodyPrefix.size()));
}

bool IsStreamCredentialOutcome(std::string_view code) {
  return IsRecordCodeText(code) || IsStreamCustodyOutcome(code);
}

engine::Outcome StreamCredentialOutcome(const kiv::Error& err) {
  if (const OpenError* open = kiv::As<OpenError>(err); open != nullptr && IsStreamCredentialOutcome(open->Result.Code)) {
    return open->Result;
  }
  // Every record code is a stream-credential outcome.
  if (std::optional<std::string_view> code = FirstRecordCode(err)) return engine::Outcome{std::string(*code), {}};
  return {};
}

}  // namespace kiv::clients::engine

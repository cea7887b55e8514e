#include "clients/identity/coordinator_testing.h"

namespace kiv::clients::identity::testing {

std::string IDToken(const sealedAccountHandle& account, Time exp, std::string_view name, std::string_view tenant) {
  auto b64 = [](std::string_view s) { return encoding::Base64UrlEncode(AsBytes(s)); };
  std::string payload = R"({"tid":")" + std::string(tenant) + R"(","oid":")" + account.objectID + R"(","exp":)" +
                        std::to_string(exp.UnixSeconds()) + R"(,"name":")" + std::string(name) + R"("})";
  return b64(R"({"alg":"RS256"})") + "." + b64(payload) + ".c2ln";
}

CoordinatorRules TestRules() {
  CoordinatorRules rules;
  rules.classifyNativeFailure = [](const Error& err, acquisitionMode) -> FailureClass {
    if (Is(err, Canceled())) return 3;
    if (Is(err, DeadlineExceeded())) return 5;
    if (Is(err, signin::ErrSessionLapsed()) || Is(err, signin::ErrSignInAgain())) return 2;
    if (Is(err, signin::ErrProviderUnavailable()) || Is(err, signin::ErrAttemptTimedOut())) return 5;
    if (Is(err, signin::ErrAttemptCancelled())) return 3;
    if (Is(err, signin::ErrSignInInProgress())) return 4;
    return 1;
  };
  rules.AdmissionDiagnosticCause = [](const std::optional<Error>& err) -> uint8_t {
    if (!err) return 0;
    if (Is(*err, signin::ErrCustodyUnavailable())) return 22;
    if (Is(*err, signin::ErrSessionLapsed())) return 7;
    if (Is(*err, signin::ErrPurgePending())) return 25;
    return 27;
  };
  return rules;
}

}  // namespace kiv::clients::identity::testing

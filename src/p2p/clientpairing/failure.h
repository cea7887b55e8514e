// How a client pairing ceremony fails: one class per cause, each with the text the user sees and
// the code the pairing diagnostics record. Every failure of the ceremony is the shared error of
// its class; the class rides on it as a Failure payload, so it is found through any wrap or join.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

#include "base/error/error.h"

namespace kiv::p2p::clientpairing {

enum class FailureClass : std::uint8_t {
  kInputInvalid = 1,           // bad settings or input, a ceremony already used or closed
  kSignalingUnavailable = 2,   // no signalling, a failed send, a closed queue or a read error
  kCodeRefused = 3,            // a wrong or expired code, any connect-err from the service
  kIdentityRefused = 4,        // the host's proofs, the order of messages, enrollment evidence
  kCancelled = 5,              // the caller's cancellation or a transport shutdown
  kProtocolUnsupported = 6,    // a legacy-mode device offered access-device enrollment
  kEnrollmentUnconfirmed = 7,  // the completion timer after an offer, a failed claim send
  kRevokedDeviceKey = 8,       // never produced by the ceremony
  kAuthorityRetired = 9,       // the device key selection or the device signer failed
  kCompletionTimedOut = 10,    // the completion timer before any offer
  kOfferNotReceived = 11,      // no access-device offer within its wait
};

// The payload of a ceremony failure.
struct Failure {
  FailureClass Class{};

  // The text the user sees; any class outside the table reads as a wrong or expired code.
  std::string_view Error() const;
  // The diagnostics code: 2 to 11 and 26 by the table, 1 for any class outside it.
  std::uint8_t DiagnosticCode() const;
};

// The one shared error of a class (the same value, by identity, on every call).
const kiv::Error& FailureError(FailureClass c);
// The class of the first Failure in the error's chain.
std::optional<FailureClass> ClassOf(const kiv::Error& err);

// 0 for no error, the failure's code when the chain holds a Failure, else 1.
std::uint8_t DiagnosticCode(const kiv::Error& err);
std::uint8_t DiagnosticCode(const Status& status);

}  // namespace kiv::p2p::clientpairing

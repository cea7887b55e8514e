#include "p2p/clientpairing/failure.h"

#include <string>
#include <vector>

#include "p2p/pairing/accessdevice.h"

namespace kiv::p2p::clientpairing {

std::string_view Failure::Error() const {
  switch (Class) {
    case FailureClass::kInputInvalid:
      return "pairing input invalid";
    case FailureClass::kSignalingUnavailable:
      return "pairing signaling unavailable";
    case FailureClass::kCodeRefused:
      return "pairing code incorrect or expired";
    case FailureClass::kIdentityRefused:
      return "pairing identity refused";
    case FailureClass::kCancelled:
      return "pairing cancelled";
    case FailureClass::kProtocolUnsupported:
      return pairing::ErrProtocolUnsupported().Text();
    case FailureClass::kEnrollmentUnconfirmed:
      return "enrollment not confirmed; retry recovery or use a fresh Host code";
    case FailureClass::kRevokedDeviceKey:
      return "revoked device key requires a fresh Host ceremony";
    case FailureClass::kAuthorityRetired:
      return "pairing authority retired";
    case FailureClass::kCompletionTimedOut:
      return "pairing code incorrect or expired";
    case FailureClass::kOfferNotReceived:
      return "secure device pairing offer not received";
  }
  return "pairing code incorrect or expired";
}

std::uint8_t Failure::DiagnosticCode() const {
  const auto c = static_cast<std::uint8_t>(Class);
  if (c >= 1 && c <= 10) return static_cast<std::uint8_t>(c + 1);
  if (Class == FailureClass::kOfferNotReceived) return 26;
  return 1;
}

const kiv::Error& FailureError(FailureClass c) {
  static const std::vector<kiv::Error> errors = [] {
    std::vector<kiv::Error> out;
    out.reserve(256);
    for (int i = 0; i < 256; ++i) {
      const Failure f{static_cast<FailureClass>(i)};
      // A refused offer keeps the pairing component's refusal in its chain, under the same text.
      out.push_back(f.Class == FailureClass::kProtocolUnsupported
                        ? kiv::Error::WithCause(std::string(f.Error()), pairing::ErrProtocolUnsupported()).WithPayload(f)
                        : kiv::Error::New(std::string(f.Error())).WithPayload(f));
    }
    return out;
  }();
  return errors[static_cast<std::uint8_t>(c)];
}

std::optional<FailureClass> ClassOf(const kiv::Error& err) {
  if (const Failure* f = kiv::As<Failure>(err)) return f->Class;
  return std::nullopt;
}

std::uint8_t DiagnosticCode(const kiv::Error& err) {
  if (const Failure* f = kiv::As<Failure>(err)) return f->DiagnosticCode();
  return 1;
}

std::uint8_t DiagnosticCode(const Status& status) { return status ? 0 : DiagnosticCode(status.error()); }

}  // namespace kiv::p2p::clientpairing

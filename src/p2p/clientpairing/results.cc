#include "p2p/clientpairing/results.h"

#include "base/crypto/crypto.h"

namespace kiv::p2p::clientpairing {

namespace {

// The document the digest covers.
struct DigestInput {
  HostPin Host;
  DeviceEnrollment Enrollment;
  static const json::LenientMembers<DigestInput>& Members() {
    static const json::LenientMembers<DigestInput> t{json::Plain<&DigestInput::Host>("Host"),
                                                     json::Plain<&DigestInput::Enrollment>("Enrollment")};
    return t;
  }
};

}  // namespace

const json::LenientMembers<HostPin>& HostPin::Members() {
  using H = HostPin;
  static const json::LenientMembers<H> t{
      json::Plain<&H::Principal>("Principal"),         json::Plain<&H::HostID>("HostID"),
      json::Plain<&H::ConnectorPub>("ConnectorPub"),   json::Plain<&H::ConnectorVersion>("ConnectorVersion"),
      json::Plain<&H::HostOS>("HostOS"),               json::Plain<&H::HostName>("HostName"),
      json::Plain<&H::Targets>("Targets"),             json::Plain<&H::BindingB64>("BindingB64"),
      json::Plain<&H::BindingSigB64>("BindingSigB64"), json::Plain<&H::PairedAt>("PairedAt"),
  };
  return t;
}

const json::LenientMembers<DeviceEnrollment>& DeviceEnrollment::Members() {
  using D = DeviceEnrollment;
  static const json::LenientMembers<D> t{
      json::Plain<&D::Kind>("Kind"),
      json::Plain<&D::DevicePub>("DevicePub"),
      json::Plain<&D::Label>("Label"),
      json::Plain<&D::PairedAt>("PairedAt"),
      json::OmitEmpty<&D::DeviceID>("DeviceID"),
      json::OmitEmpty<&D::EnrollmentID>("EnrollmentID"),
      json::OmitEmpty<&D::Request>("Request"),
      json::OmitEmpty<&D::Authorization>("Authorization"),
      json::OmitEmpty<&D::Bundle>("Bundle"),
  };
  return t;
}

std::string_view String(EnrollmentKind kind) {
  switch (kind) {
    case EnrollmentKind::kLegacyUnenrolled:
      return "legacyUnenrolled";
    case EnrollmentKind::kHostGranted:
      return "hostGranted";
  }
  return "unknown";
}

std::optional<crypto::Sha256Digest> resultDigest(const Result& result) {
  const DigestInput in{result.Host, result.Enrollment};
  auto text = json::EncodeCanonical(in);
  if (!text) return std::nullopt;
  return crypto::Sha256(AsBytes(*text));
}

bool Result::VerifiedFor(std::string_view ceremony_id) const {
  if (!receipt || ceremony_id.empty() || ceremony_id != receipt->CeremonyID) return false;
  const std::optional<crypto::Sha256Digest> now = resultDigest(*this);
  return now && crypto::ConstantTimeEqual(*now, receipt->Digest);
}

}  // namespace kiv::p2p::clientpairing

// What a client pairing ceremony hands to its caller: the authenticated host as the hooks see it,
// the pinned host, this device's enrollment with it, and the result that seals both with a
// receipt of the ceremony that produced it.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/bytes/bytes.h"
#include "base/crypto/crypto.h"
#include "base/json/lenient.h"
#include "p2p/pairing/accessrecords.h"
#include "p2p/signal/messages.h"

namespace kiv::p2p::clientpairing {

// The authenticated host, as offered to the caller's hooks.
struct PinCandidate {
  std::string CeremonyID;
  std::string Principal;
  std::string HostID;
  Bytes ConnectorPub;
  std::string HostName;
  std::string HostOS;
  std::string ConnectorVersion;
  std::vector<std::string> Targets;
  Bytes DevicePub;

  bool operator==(const PinCandidate&) const = default;
};

struct HostPin {
  std::string Principal;
  std::string HostID;
  Bytes ConnectorPub;
  std::string ConnectorVersion;
  std::string HostOS;
  std::string HostName;
  std::vector<std::string> Targets;
  std::string BindingB64;
  std::string BindingSigB64;
  std::int64_t PairedAt = 0;

  bool operator==(const HostPin&) const = default;
  static const json::LenientMembers<HostPin>& Members();
};

enum class EnrollmentKind : std::uint8_t { kLegacyUnenrolled = 1, kHostGranted = 2 };
// "legacyUnenrolled", "hostGranted", and "unknown" for any other value.
std::string_view String(EnrollmentKind kind);

struct DeviceEnrollment {
  EnrollmentKind Kind{};
  Bytes DevicePub;
  std::string Label;
  std::int64_t PairedAt = 0;
  // Set for a host-granted enrollment only.
  std::string DeviceID;
  std::string EnrollmentID;
  json::Ref<pairing::AccessDeviceRequest> Request;
  json::Ref<pairing::AccessDeviceAuthorization> Authorization;
  json::Ref<signal::AccessDeviceBundle> Bundle;

  bool operator==(const DeviceEnrollment&) const = default;
  static const json::LenientMembers<DeviceEnrollment>& Members();
};

struct ReceiptAccess;

// A ceremony's outcome. Only a result that Run returned carries a receipt: the ceremony's id and
// the digest of what it returned, so that a changed copy no longer verifies.
struct Result {
  HostPin Host;
  DeviceEnrollment Enrollment;

  // True only with a receipt, a non-empty id equal to the receipt's, and a digest of the result
  // as it is now equal to the receipt's.
  bool VerifiedFor(std::string_view ceremony_id) const;

 private:
  friend struct ReceiptAccess;   // only the ceremony attaches a receipt
  friend struct ReceiptTesting;  // and tests, through results_testing.h
  struct Receipt {
    std::string CeremonyID;
    crypto::Sha256Digest Digest{};
  };
  std::optional<Receipt> receipt;
};

// SHA-256 of the JSON object {"Host": ..., "Enrollment": ...}: every field a member named after
// it, byte strings in standard base64, the five host-granted members of the enrollment left out
// when empty. None when the result does not encode (then no receipt can hold it).
std::optional<crypto::Sha256Digest> resultDigest(const Result& result);

}  // namespace kiv::p2p::clientpairing

template <>
struct kiv::json::Lenient<kiv::p2p::clientpairing::EnrollmentKind> {
  static Status Read(const LenientValue& in, kiv::p2p::clientpairing::EnrollmentKind& out, const Path& at) {
    std::uint8_t v = 0;
    Status s = Lenient<std::uint8_t>::Read(in, v, at);
    if (s) out = static_cast<kiv::p2p::clientpairing::EnrollmentKind>(v);
    return s;
  }
  static Status Write(std::string& out, kiv::p2p::clientpairing::EnrollmentKind in) {
    return Lenient<std::uint8_t>::Write(out, static_cast<std::uint8_t>(in));
  }
};

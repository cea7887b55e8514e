// The link custody's stored records: the host pin of one paired host, the pending pin of a
// pairing that has not committed yet, the identifiers they are filed under, and their one
// canonical JSON form. A record is read back only when it re-encodes to exactly the stored bytes,
// so a record written any other way (member order, spacing, escapes, a member too many) is
// refused rather than silently normalised.
#pragma once

#include <cstdint>
#include <functional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/bytes/bytes.h"
#include "base/error/error.h"
#include "base/json/lenient.h"
#include "base/secret/secret.h"
#include "clients/ruri/errors.h"
#include "clients/vault/store/store.h"
#include "p2p/clientpairing/results.h"
#include "p2p/registry/ledgerrecords.h"

namespace kiv::clients::ruri {

namespace clientpairing = p2p::clientpairing;
namespace pairing = p2p::pairing;
namespace registry = p2p::registry;
namespace signal = p2p::signal;

using RuriRef = std::string;
using KeyRef = std::string;

enum class PinState : std::uint8_t {
  kPending = 1,             // inside a PendingPin only
  kServing = 2,             // committed
  kRevocationRetained = 3,  // the revocation of this device at the host has begun
  kRevoked = 4,             // carries the host-signed revoke event
};

inline constexpr std::string_view kBaselineLegacyM1C = "legacy-m1c";
inline constexpr std::uint8_t kPinVersionSeed = 0;   // the device key is the principal's seed
inline constexpr std::uint8_t kPinVersionKeyed = 2;  // the device key is the one KeyRef names
inline constexpr std::size_t kCeremonyIDSize = 32;

struct HostPinRecord {
  json::Ref<std::uint64_t> PublicationOrder;
  json::Ref<registry::HostAccessEvent> RevokeEvent;
  json::Ref<registry::HostAccessEvent> ObservedCheckpoint;
  std::uint8_t Version = 0;
  std::string KeyRef;
  std::string CeremonyID;
  std::string Principal;
  std::string RuriRef;
  std::string HostID;
  Bytes ConnectorPub;
  PinState State{};
  std::string Baseline;
  std::string ConnectorVersion;
  std::string HostName;
  std::string HostOS;
  std::vector<std::string> Targets;
  clientpairing::DeviceEnrollment Enrollment;
  std::string BindingB64;
  std::string BindingSigB64;
  std::int64_t PairedAt = 0;
  std::uint64_t LocalRevision = 0;

  bool operator==(const HostPinRecord&) const = default;
  static const json::LenientMembers<HostPinRecord>& Members();
};

struct PendingPin {
  std::string Operation;
  std::uint64_t ExpectedLocalRevision = 0;
  HostPinRecord Candidate;

  bool operator==(const PendingPin&) const = default;
  static const json::LenientMembers<PendingPin>& Members();
};

// "ruzozar/v1/" + hex SHA-256 of the principal + "/"; "ruri unavailable" for a principal that is
// not two lower-case UUIDs joined by ":".
Result<std::string> principalPrefix(std::string_view principal);

// The principal pattern and the link reference pattern (a lower-case RFC 4122 UUID of version
// 1 to 5).
bool ValidPrincipal(std::string_view principal);
bool ValidRuriRef(std::string_view ref);

// Fills its buffer from a cryptographically secure source, or fails.
using RandomSource = std::function<Status(std::span<std::byte>)>;
// The system's secure random source.
RandomSource SystemRandom();

// A fresh version-4 link reference; "ruri unavailable" when the source fails.
Result<RuriRef> newRuriRef(const RandomSource& random = SystemRandom());

// Hex SHA-256 of a 32-byte public key; empty for any other length.
KeyRef keyReference(ByteView public_key);

// The canonical bytes of a record. Fails with "ruri unavailable" when a member cannot be written.
Result<std::string> encodeJSON(const HostPinRecord& record);
Result<std::string> encodeJSON(const PendingPin& record);

// Fills `out` from stored bytes that are exactly the canonical form of one record; anything else
// is "ruri unavailable". `out` is left as it was on failure.
Status decodeJSON(std::string_view stored, HostPinRecord& out);
Status decodeJSON(std::string_view stored, PendingPin& out);

// Reads `key` through the store's View and decodes it; a missing key is the vault's "vault
// record missing", unchanged.
Status readJSON(vault::Store& store, std::string_view key, HostPinRecord& out);
Status readJSON(vault::Store& store, std::string_view key, PendingPin& out);

// The canonical codec any record of the link custody uses: the bytes must decode and re-encode
// to exactly themselves; anything else is "ruri unavailable", leaving `out` as it was.
template <class R>
Status DecodeCanonical(std::string_view stored, R& out);
template <class R>
Result<std::string> EncodeCanonical(const R& record);

// The pin's rules for the expected state; never fails otherwise.
bool validRecord(PinState expected, const HostPinRecord& record);
// The host-granted enrolment's rules for the expected state.
bool validGrantedRecord(PinState expected, const HostPinRecord& record);
// The binding and its signature by the enrolment's device key.
bool validBinding(const HostPinRecord& record);

// The binding bytes of the pin: principal, host id, connector key, host OS and pairing time.
Bytes PinBindingBytes(const HostPinRecord& record);

// An independent deep copy, made through the enrolment's own codec.
clientpairing::DeviceEnrollment cloneEnrollment(const clientpairing::DeviceEnrollment& enrollment);

template <class R>
Result<std::string> EncodeCanonical(const R& record) {
  Result<std::string> out = json::EncodeCanonical(record);
  if (!out) return Fail(ErrUnavailable());
  return out;
}

template <class R>
Status DecodeCanonical(std::string_view stored, R& out) {
  R record;
  if (!json::DecodeLenient(stored, record)) return Fail(ErrUnavailable());
  Result<std::string> again = json::EncodeCanonical(record);
  if (!again) return Fail(ErrUnavailable());
  const bool same = *again == stored;
  Wipe(*again);
  if (!same) return Fail(ErrUnavailable());
  out = std::move(record);
  return Ok();
}

}  // namespace kiv::clients::ruri

template <>
struct kiv::json::Lenient<kiv::clients::ruri::PinState> {
  static Status Read(const LenientValue& in, kiv::clients::ruri::PinState& out, const Path& at) {
    std::uint8_t v = 0;
    Status s = Lenient<std::uint8_t>::Read(in, v, at);
    if (s) out = static_cast<kiv::clients::ruri::PinState>(v);
    return s;
  }
  static Status Write(std::string& out, kiv::clients::ruri::PinState in) {
    return Lenient<std::uint8_t>::Write(out, static_cast<std::uint8_t>(in));
  }
};

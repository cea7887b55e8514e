#include "clients/ruri/records.h"

#include <array>
#include <utility>

#include "base/crypto/crypto.h"
#include "base/encoding/encoding.h"
#include "base/secret/secret.h"
#include "clients/ruri/errors.h"
#include "p2p/pairing/authorization.h"
#include "p2p/pairing/code.h"
#include "p2p/pairing/hostinfo.h"
#include "p2p/registry/canonical.h"
#include "p2p/registry/ledger.h"
#include "p2p/ruriclient/binding.h"

namespace kiv::clients::ruri {
namespace {

namespace ruriclient = p2p::ruriclient;

constexpr std::string_view kPrefixRoot = "ruzozar/v1/";

bool IsLowerHex(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); }

// A lower-case UUID text; with `strict`, version 1 to 5 and the RFC 4122 variant.
bool ValidUUID(std::string_view s, bool strict) {
  if (s.size() != 36) return false;
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (i == 8 || i == 13 || i == 18 || i == 23) {
      if (s[i] != '-') return false;
    } else if (!IsLowerHex(s[i])) {
      return false;
    }
  }
  if (!strict) return true;
  return s[14] >= '1' && s[14] <= '5' &&
         (s[19] == '8' || s[19] == '9' || s[19] == 'a' || s[19] == 'b');
}

// Empty byte strings and lists are written as null: the stored form has no empty value of
// either, so "" and [] never re-encode to themselves.
template <auto F, class R>
json::LenientMember<R> NullableBytes(std::string_view key) {
  json::LenientMember<R> m = json::Plain<F>(key);
  m.write = [](std::string& out, const R& in) -> Status {
    if ((in.*F).empty()) {
      out.append("null");
      return Ok();
    }
    return json::Lenient<Bytes>::Write(out, in.*F);
  };
  return m;
}

template <auto F, class R>
json::LenientMember<R> NullableList(std::string_view key) {
  json::LenientMember<R> m = json::Plain<F>(key);
  m.write = [](std::string& out, const R& in) -> Status {
    if ((in.*F).empty()) {
      out.append("null");
      return Ok();
    }
    return json::Lenient<std::vector<std::string>>::Write(out, in.*F);
  };
  return m;
}

template <class R>
Status Read(vault::Store& store, std::string_view key, R& out) {
  return store.View(key, [&](ByteView bytes) -> Status {
    return DecodeCanonical(std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()), out);
  });
}

bool SameBytes(ByteView a, ByteView b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin());
}

// Where the request expected the event in the host's ledger: right after its expected head,
// or at or before the expected revision.
bool EventWhereExpected(const pairing::AccessDeviceRequest& request, const registry::HostAccessEvent& event) {
  const std::uint64_t x = request.ExpectedRevision;
  if (x < UINT64_MAX && event.Revision == x + 1 && SameBytes(event.PreviousHead, request.ExpectedHead)) return true;
  if (event.Revision > x) return false;
  if (event.Revision == x) {
    const crypto::Sha256Digest head = registry::HostEventHash(event);
    return SameBytes(head, request.ExpectedHead);
  }
  return true;
}

}  // namespace

const json::LenientMembers<HostPinRecord>& HostPinRecord::Members() {
  using H = HostPinRecord;
  static const json::LenientMembers<H> table{
      json::RefuseUnknownMembers{},
      {
          json::OmitEmpty<&H::PublicationOrder>("PublicationOrder"),
          json::OmitEmpty<&H::RevokeEvent>("RevokeEvent"),
          json::OmitEmpty<&H::ObservedCheckpoint>("ObservedCheckpoint"),
          json::OmitEmpty<&H::Version>("Version"),
          json::OmitEmpty<&H::KeyRef>("KeyRef"),
          json::Plain<&H::CeremonyID>("CeremonyID"),
          json::Plain<&H::Principal>("Principal"),
          json::Plain<&H::RuriRef>("RuriRef"),
          json::Plain<&H::HostID>("HostID"),
          NullableBytes<&H::ConnectorPub, H>("ConnectorPub"),
          json::Plain<&H::State>("State"),
          json::Plain<&H::Baseline>("Baseline"),
          json::Plain<&H::ConnectorVersion>("ConnectorVersion"),
          json::Plain<&H::HostName>("HostName"),
          json::Plain<&H::HostOS>("HostOS"),
          NullableList<&H::Targets, H>("Targets"),
          json::Plain<&H::Enrollment>("Enrollment"),
          json::Plain<&H::BindingB64>("BindingB64"),
          json::Plain<&H::BindingSigB64>("BindingSigB64"),
          json::Plain<&H::PairedAt>("PairedAt"),
          json::Plain<&H::LocalRevision>("LocalRevision"),
      }};
  return table;
}

const json::LenientMembers<PendingPin>& PendingPin::Members() {
  using P = PendingPin;
  static const json::LenientMembers<P> table{
      json::RefuseUnknownMembers{},
      {
          json::Plain<&P::Operation>("Operation"),
          json::Plain<&P::ExpectedLocalRevision>("ExpectedLocalRevision"),
          json::Plain<&P::Candidate>("Candidate"),
      }};
  return table;
}

bool ValidPrincipal(std::string_view principal) {
  if (principal.size() != 73 || principal[36] != ':') return false;
  return ValidUUID(principal.substr(0, 36), false) && ValidUUID(principal.substr(37), false);
}

bool ValidRuriRef(std::string_view ref) { return ValidUUID(ref, true); }

Result<std::string> principalPrefix(std::string_view principal) {
  if (!ValidPrincipal(principal)) return Fail(ErrUnavailable());
  const crypto::Sha256Digest digest = crypto::Sha256(AsBytes(principal));
  std::string out(kPrefixRoot);
  out += encoding::HexEncode(digest);
  out += '/';
  return out;
}

RandomSource SystemRandom() {
  return [](std::span<std::byte> out) -> Status {
    crypto::RandomFill(out);
    return Ok();
  };
}

Result<RuriRef> newRuriRef(const RandomSource& random) {
  std::array<std::byte, 16> b{};
  if (!random || !random(b)) return Fail(ErrUnavailable());
  b[6] = (b[6] & std::byte{0x0f}) | std::byte{0x40};
  b[8] = (b[8] & std::byte{0x3f}) | std::byte{0x80};
  const std::string hex = encoding::HexEncode(b);
  return hex.substr(0, 8) + "-" + hex.substr(8, 4) + "-" + hex.substr(12, 4) + "-" + hex.substr(16, 4) + "-" +
         hex.substr(20);
}

KeyRef keyReference(ByteView public_key) {
  if (public_key.size() != crypto::kEd25519PublicKeySize) return {};
  return encoding::HexEncode(crypto::Sha256(public_key));
}

Result<std::string> encodeJSON(const HostPinRecord& record) { return EncodeCanonical(record); }
Result<std::string> encodeJSON(const PendingPin& record) { return EncodeCanonical(record); }
Status decodeJSON(std::string_view stored, HostPinRecord& out) { return DecodeCanonical(stored, out); }
Status decodeJSON(std::string_view stored, PendingPin& out) { return DecodeCanonical(stored, out); }
Status readJSON(vault::Store& store, std::string_view key, HostPinRecord& out) { return Read(store, key, out); }
Status readJSON(vault::Store& store, std::string_view key, PendingPin& out) { return Read(store, key, out); }

Bytes PinBindingBytes(const HostPinRecord& r) {
  return ruriclient::BindingBytes(r.Principal, r.HostID, r.ConnectorPub, r.HostOS, r.PairedAt);
}

bool validBinding(const HostPinRecord& r) {
  Result<Bytes> binding = encoding::Base64Decode(r.BindingB64);
  Result<Bytes> sig = encoding::Base64Decode(r.BindingSigB64);
  if (!binding || !sig) return false;
  if (r.PairedAt <= 0 || r.Enrollment.PairedAt != r.PairedAt) return false;
  if (!SameBytes(*binding, PinBindingBytes(r))) return false;
  return ruriclient::VerifyBindingSig(r.Enrollment.DevicePub, *sig, r.Principal, r.HostID, r.ConnectorPub, r.HostOS,
                                      r.PairedAt);
}

bool validGrantedRecord(PinState expected, const HostPinRecord& r) {
  const clientpairing::DeviceEnrollment& e = r.Enrollment;
  if (r.Version != kPinVersionKeyed || r.KeyRef.empty() || r.KeyRef != keyReference(e.DevicePub)) return false;
  if (expected == PinState::kPending) {
    return !e.Request && !e.Authorization && !e.Bundle && e.DeviceID.empty() && e.EnrollmentID.empty();
  }
  if (!e.Bundle || !e.Request) return false;
  const pairing::AccessDeviceRequest& request = *e.Request;
  if (e.Authorization) {
    if (!pairing::VerifyAccessDeviceAuthorization(*e.Authorization)) return false;
    if (pairing::AccessDeviceRequestBytes(e.Authorization->Request) != pairing::AccessDeviceRequestBytes(request)) {
      return false;
    }
  }
  if (!pairing::ValidAccessDeviceRequest(request)) return false;
  if (request.Principal != r.Principal || request.HostID != r.HostID ||
      !SameBytes(request.ConnectorPub, r.ConnectorPub) || !SameBytes(request.DevicePub, e.DevicePub)) {
    return false;
  }
  const registry::HostAccessEvent& event = e.Bundle->Event;
  if (!EventWhereExpected(request, event)) return false;
  if (event.Operation != "enroll" || !event.Grant) return false;
  if (registry::DeviceID(e.DevicePub) != e.DeviceID || e.EnrollmentID != request.TransactionID) return false;
  if (event.EnrollmentID != e.EnrollmentID || event.DeviceID != e.DeviceID) return false;
  if (event.Grant->Rights != "connect") return false;
  ruriclient::AccessDeviceBundleCheck check{*e.Bundle, e.DevicePub, e.Bundle->Receipt.SignalPub};
  return static_cast<bool>(
      ruriclient::ValidateAccessDeviceBundle(r.Principal, r.HostID, r.ConnectorPub, e.EnrollmentID, check));
}

bool validRecord(PinState s, const HostPinRecord& r) {
  if (s == PinState::kRevoked && !r.RevokeEvent) return false;
  if (r.RevokeEvent) {
    const registry::HostAccessEvent& ev = *r.RevokeEvent;
    if (s != PinState::kRevoked || ev.Operation != "revoke") return false;
    if (ev.DeviceID != r.Enrollment.DeviceID || ev.EnrollmentID != r.Enrollment.EnrollmentID) return false;
    if (!registry::VerifyHostEvent(r.Principal, r.HostID, r.ConnectorPub, ev)) return false;
  }
  if (r.ObservedCheckpoint) {
    if (r.Version != kPinVersionKeyed) return false;
    if (!registry::VerifyHostEvent(r.Principal, r.HostID, r.ConnectorPub, *r.ObservedCheckpoint)) return false;
  }
  if (!ValidPrincipal(r.Principal) || !ValidRuriRef(r.RuriRef)) return false;
  if (r.State != s || r.Baseline != kBaselineLegacyM1C) return false;
  if (r.ConnectorPub.size() != crypto::kEd25519PublicKeySize || pairing::DeriveHostID(r.ConnectorPub) != r.HostID) {
    return false;
  }
  const bool seed_key = r.Version == kPinVersionSeed && r.KeyRef.empty();
  const bool named_key = r.Version == kPinVersionKeyed && !r.KeyRef.empty();
  if (!seed_key && !named_key) return false;
  const auto kind = r.Enrollment.Kind;
  if (kind != clientpairing::EnrollmentKind::kLegacyUnenrolled && kind != clientpairing::EnrollmentKind::kHostGranted) {
    return false;
  }
  if (r.Enrollment.DevicePub.size() != crypto::kEd25519PublicKeySize) return false;
  pairing::HostInfo info;
  info.HostID = r.HostID;
  info.ConnectorVersion = r.ConnectorVersion;
  info.HostOS = r.HostOS;
  info.HostName = r.HostName;
  info.Targets = r.Targets;
  Result<pairing::HostInfo> canonical = pairing::CanonicalHostInfoV2(info);
  if (!canonical || canonical->HostName != r.HostName || canonical->HostOS != r.HostOS ||
      canonical->Targets != r.Targets) {
    return false;
  }
  if (kind == clientpairing::EnrollmentKind::kHostGranted && !validGrantedRecord(s, r)) return false;
  if (kind == clientpairing::EnrollmentKind::kLegacyUnenrolled &&
      (r.Enrollment.Request || r.Enrollment.Authorization || r.Enrollment.Bundle || !r.Enrollment.DeviceID.empty() ||
       !r.Enrollment.EnrollmentID.empty())) {
    return false;
  }
  if (r.Version == kPinVersionKeyed && r.KeyRef != keyReference(r.Enrollment.DevicePub)) return false;
  switch (s) {
    case PinState::kPending:
      return r.CeremonyID.size() == kCeremonyIDSize && r.LocalRevision == 0 && r.PairedAt == 0 &&
             r.BindingB64.empty() && r.BindingSigB64.empty() && r.Enrollment.PairedAt == 0;
    case PinState::kServing:
    case PinState::kRevocationRetained:
    case PinState::kRevoked:
      return r.CeremonyID.empty() && r.LocalRevision != 0 && validBinding(r);
  }
  return false;
}

clientpairing::DeviceEnrollment cloneEnrollment(const clientpairing::DeviceEnrollment& enrollment) {
  clientpairing::DeviceEnrollment copy;
  Result<std::string> bytes = json::EncodeCanonical(enrollment);
  if (bytes && json::DecodeLenient(*bytes, copy)) {
    Wipe(*bytes);
    return copy;
  }
  if (bytes) Wipe(*bytes);
  return enrollment;  // Ref members copy what they point at, so this copy shares nothing either
}

}  // namespace kiv::clients::ruri

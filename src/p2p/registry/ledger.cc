#include "p2p/registry/ledger.h"

#include <unicode/uchar.h>

#include <algorithm>
#include <cstring>

#include "base/canonical/labeled_fields.h"
#include "base/crypto/crypto.h"
#include "base/encoding/encoding.h"
#include "base/timefmt/timefmt.h"
#include "p2p/hostid/hostid.h"
#include "p2p/names.h"
#include "p2p/pairing/hostinfo.h"

namespace kiv::p2p::registry {

const Error& ErrInvalidAuthority() {
  static const Error e = Error::New("registry: invalid Host access authority");
  return e;
}

const Error& ErrConflict() {
  static const Error e = Error::New("registry: Host access revision, fork or transaction conflict");
  return e;
}

namespace {

Bytes Copy(ByteView v) { return Bytes(v.begin(), v.end()); }

bool Equal(ByteView a, ByteView b) { return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin()); }

// The authority is well formed: a principal, a 32-byte connector key and the host id derived
// from it.
bool ValidAuthority(std::string_view principal, std::string_view host_id, ByteView connector_pub) {
  return ValidPrincipal(principal) && connector_pub.size() == crypto::kEd25519PublicKeySize &&
         hostid::deriveHostID(connector_pub) == host_id;
}

bool SameAuthority(std::string_view principal, std::string_view host_id, ByteView connector_pub,
                   std::string_view p, std::string_view h, ByteView c) {
  return principal == p && host_id == h && Equal(connector_pub, c);
}

bool ValidRevision(std::uint64_t r) { return r >= 1 && r <= kMaxRevision; }

// The optional-time forms of two access times are byte-identical.
bool SameOptionalTime(const json::Ref<std::string>& a, const json::Ref<std::string>& b) {
  if (!a || !b) return !a && !b;
  return *a == *b;
}

bool SameSignedEvent(const HostAccessEvent& a, const HostAccessEvent& b) {
  return HostEventBytes(a) == HostEventBytes(b) && a.Signature == b.Signature;
}

// The 64-byte host key's public half, or nothing.
bool ConnectorOf(const Secret& host_priv, Bytes& out) {
  if (host_priv.size() != crypto::kEd25519SecretKeySize) return false;
  ByteView v = host_priv.View().subspan(crypto::kEd25519SeedSize);
  out = Copy(v);
  return true;
}

bool Sign(const Secret& host_priv, ByteView message, Bytes& signature) {
  if (host_priv.size() != crypto::kEd25519SecretKeySize) return false;
  Result<crypto::Ed25519Signature> sig = crypto::Ed25519Sign(host_priv, message);
  if (!sig) return false;
  signature = Copy(*sig);
  return true;
}

}  // namespace

std::string DeviceID(ByteView device_pub) {
  if (device_pub.size() != crypto::kEd25519PublicKeySize) return {};
  return encoding::HexEncode(crypto::Sha256(
      canonical::LabeledFields("ruzozar/device-id/v1").Text("ed25519").Field(device_pub).Take()));
}

bool ValidAccessLabel(std::string_view label) { return pairing::ValidAccessLabel(label); }

bool ValidAccessTime(const json::Ref<std::string>& at) {
  if (!at) return true;
  // In whole seconds, not kiv::Time: a stored time may lie beyond the years a Time holds.
  Result<int64_t> secs = timefmt::ParseUnixSeconds(*at);
  if (!secs || *secs <= 0) return false;
  Result<std::string> again = timefmt::FormatUnixSeconds(*secs);
  return again && *again == *at;
}

bool VerifyHostGrant(std::string_view principal, std::string_view host_id, ByteView connector_pub,
                     const HostDeviceGrant& g) {
  if (!ValidAuthority(principal, host_id, connector_pub)) return false;
  if (!SameAuthority(principal, host_id, connector_pub, g.Principal, g.HostID, g.ConnectorPub)) return false;
  if (g.DeviceID.empty() || g.DeviceID != DeviceID(g.DevicePub)) return false;
  if (!ValidIdentifier(g.EnrollmentID) || !ValidRevision(g.Revision) || g.Rights != "connect") return false;
  if (!ValidAccessTime(g.EnrolledAt)) return false;
  return crypto::Ed25519Verify(connector_pub, HostGrantBytes(g), g.Signature).has_value();
}

Result<HostDeviceGrant> SignHostGrant(const Secret& host_priv, const HostDeviceGrant& unsigned_grant) {
  HostDeviceGrant g = unsigned_grant;
  Bytes connector;
  if (!ConnectorOf(host_priv, connector) || !Sign(host_priv, HostGrantBytes(g), g.Signature)) {
    return Fail(ErrInvalidAuthority());
  }
  if (!VerifyHostGrant(g.Principal, g.HostID, connector, g)) return Fail(ErrInvalidAuthority());
  return g;
}

bool VerifyHostEvent(std::string_view principal, std::string_view host_id, ByteView connector_pub,
                     const HostAccessEvent& e) {
  if (!ValidAuthority(principal, host_id, connector_pub)) return false;
  if (!SameAuthority(principal, host_id, connector_pub, e.Principal, e.HostID, e.ConnectorPub)) return false;
  if (!ValidRevision(e.Revision) || e.PreviousHead.size() != crypto::kSha256Size) return false;
  if (!ValidIdentifier(e.TransactionID) || !ValidIdentifier(e.EnrollmentID)) return false;
  if (e.DeviceID.size() != 64 || !ValidAccessTime(e.At) || e.Operation.size() != 6) return false;
  if (e.Operation == "enroll") {
    if (!e.Grant || !VerifyHostGrant(principal, host_id, connector_pub, *e.Grant)) return false;
    const HostDeviceGrant& g = *e.Grant;
    if (e.DeviceID != g.DeviceID || e.EnrollmentID != g.EnrollmentID || e.TransactionID != g.EnrollmentID ||
        g.Revision != e.Revision || !SameOptionalTime(e.At, g.EnrolledAt)) {
      return false;
    }
  } else if (e.Operation == "revoke") {
    if (e.Grant || !e.At) return false;
  } else {
    return false;
  }
  return crypto::Ed25519Verify(connector_pub, HostEventBytes(e), e.Signature).has_value();
}

Result<HostAccessEvent> SignHostEvent(const Secret& host_priv, const HostAccessEvent& unsigned_event) {
  HostAccessEvent e = unsigned_event;
  Bytes connector;
  if (!ConnectorOf(host_priv, connector) || !Sign(host_priv, HostEventBytes(e), e.Signature)) {
    return Fail(ErrInvalidAuthority());
  }
  if (!VerifyHostEvent(e.Principal, e.HostID, connector, e)) return Fail(ErrInvalidAuthority());
  return e;
}

Result<HostAccessState> NewHostAccess(std::string_view principal, std::string_view host_id,
                                      ByteView connector_pub) {
  if (!ValidAuthority(principal, host_id, connector_pub)) return Fail(ErrInvalidAuthority());
  HostAccessState s;
  s.Principal = std::string(principal);
  s.HostID = std::string(host_id);
  s.ConnectorPub = Copy(connector_pub);
  s.HeadHash = Bytes(crypto::kSha256Size, std::byte{0});
  return s;
}

namespace {

enum class Applied : uint8_t { kAdded, kAlreadyThere };

// Checks `event` against `state` and, only when it is accepted, adds it in place. The fold and the
// single apply share this, so folding n events costs n checks, not n copies of a growing state.
Result<Applied> applyInPlace(HostAccessState& state, const HostAccessEvent& event) {
  if (!VerifyHostEvent(state.Principal, state.HostID, state.ConnectorPub, event)) {
    return Fail(ErrInvalidAuthority());
  }
  for (const HostAccessEvent& e : state.Events) {
    if (e.TransactionID != event.TransactionID) continue;
    if (SameSignedEvent(e, event)) return Applied::kAlreadyThere;
    return Fail(ErrConflict());
  }
  if (state.Revision >= kMaxRevision || event.Revision != state.Revision + 1 ||
      !Equal(event.PreviousHead, state.HeadHash) || state.Events.size() >= kMaxEvents) {
    return Fail(ErrConflict());
  }
  auto device = state.Devices.find(event.DeviceID);
  if (event.Operation == "enroll") {
    if (device != state.Devices.end() || state.Devices.size() >= kMaxDevices) return Fail(ErrConflict());
    for (const auto& [id, d] : state.Devices) {
      if (d.Grant.EnrollmentID == event.EnrollmentID) return Fail(ErrConflict());
    }
    DeviceEnrollment added;
    added.Grant = *event.Grant;
    state.Devices.emplace(event.DeviceID, std::move(added));
  } else {
    if (device == state.Devices.end() || device->second.Grant.EnrollmentID != event.EnrollmentID ||
        device->second.Revocation) {
      return Fail(ErrConflict());
    }
    device->second.Revocation.emplace(event);
  }
  state.Revision = event.Revision;
  const crypto::Sha256Digest head = HostEventHash(event);
  state.HeadHash = Copy(head);
  state.Events.push_back(event);
  return Applied::kAdded;
}

}  // namespace

Result<HostAccessState> ApplyHostAccess(const HostAccessState& state, const HostAccessEvent& event) {
  HostAccessState next = CloneHostAccess(state);
  Result<Applied> applied = applyInPlace(next, event);
  if (!applied) return Fail(applied.error());
  return next;
}

Result<HostAccessState> FoldHostAccess(std::string_view principal, std::string_view host_id,
                                       ByteView connector_pub, const std::vector<HostAccessEvent>& events) {
  Result<HostAccessState> state = NewHostAccess(principal, host_id, connector_pub);
  if (!state || events.size() > kMaxEvents) return Fail(ErrInvalidAuthority());
  state->Events.reserve(events.size());
  for (const HostAccessEvent& e : events) {
    Result<Applied> applied = applyInPlace(*state, e);
    if (!applied) return Fail(applied.error());
  }
  return state;
}

Status ValidateHostAccess(std::string_view principal, std::string_view host_id, ByteView connector_pub,
                          const HostAccessState& state) {
  Result<HostAccessState> fold = FoldHostAccess(principal, host_id, connector_pub, state.Events);
  if (!fold) return Fail(fold.error());
  if (!SameAuthority(principal, host_id, connector_pub, state.Principal, state.HostID, state.ConnectorPub) ||
      state.Revision != fold->Revision || state.HeadHash != fold->HeadHash ||
      state.Devices.size() != fold->Devices.size() || state.Events.size() != fold->Events.size()) {
    return Fail(ErrInvalidAuthority());
  }
  for (const auto& [id, d] : state.Devices) {
    auto folded = fold->Devices.find(id);
    if (folded == fold->Devices.end() || !ValidAccessLabel(d.Label)) return Fail(ErrInvalidAuthority());
    const DeviceEnrollment& f = folded->second;
    if (HostGrantBytes(d.Grant) != HostGrantBytes(f.Grant) || d.Grant.Signature != f.Grant.Signature) {
      return Fail(ErrInvalidAuthority());
    }
    if (static_cast<bool>(d.Revocation) != static_cast<bool>(f.Revocation)) return Fail(ErrInvalidAuthority());
    if (d.Revocation && !SameSignedEvent(*d.Revocation, *f.Revocation)) return Fail(ErrInvalidAuthority());
  }
  return Ok();
}

HostAccessState CloneHostAccess(const HostAccessState& state) { return state; }

}  // namespace kiv::p2p::registry

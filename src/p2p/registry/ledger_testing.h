// Signed ledgers for tests: a host key from a fixed seed, well-formed principals, device keys and
// identifiers, and enroll and revoke events signed by that host and chained onto a state.
#pragma once

#include <cstdio>
#include <string>

#include "base/crypto/crypto.h"
#include "base/secret/secret.h"
#include "p2p/hostid/hostid.h"
#include "p2p/registry/ledger.h"
#include "p2p/registry/receipts.h"

namespace kiv::p2p::registry::testing {

inline Bytes Seed(unsigned char first) {
  Bytes seed(32);
  for (std::size_t i = 0; i < seed.size(); ++i) seed[i] = static_cast<std::byte>(first + i);
  return seed;
}

struct TestKey {
  Secret priv;  // 64 bytes: seed, then public key
  Bytes pub;
};

inline TestKey KeyFromSeed(unsigned char first) {
  Result<crypto::Ed25519KeyPair> kp = crypto::Ed25519FromSeed(Secret(Seed(first)));
  return TestKey{std::move(kp->secret_key), Bytes(kp->public_key.begin(), kp->public_key.end())};
}

// Principal number n: two UUIDs of lower-case hex.
inline std::string Principal(unsigned n) {
  char buf[80];
  std::snprintf(buf, sizeof buf, "%08x-0000-4000-8000-%012x:%08x-1111-4111-8111-%012x", n, n, n + 1, n + 1);
  return buf;
}

// An identifier of 16 or more characters: prefix and a number.
inline std::string Id(const std::string& prefix, unsigned n) {
  char buf[64];
  std::snprintf(buf, sizeof buf, "%s-%012u", prefix.c_str(), n);
  return buf;
}

inline Bytes DevicePub(unsigned n) { return KeyFromSeed(static_cast<unsigned char>(0x80 + n)).pub; }

// The host of the tests: seed 00 01 .. 1f.
struct TestHost {
  TestKey key = KeyFromSeed(0);
  std::string host_id = hostid::deriveHostID(key.pub);

  // An enroll event of `device_pub` onto `state`, under `enrollment` (also its transaction id).
  HostAccessEvent Enroll(const HostAccessState& state, const Bytes& device_pub, const std::string& enrollment,
                         const char* at = nullptr) const {
    HostDeviceGrant g;
    g.Principal = state.Principal;
    g.HostID = host_id;
    g.ConnectorPub = key.pub;
    g.DeviceID = DeviceID(device_pub);
    g.DevicePub = device_pub;
    g.EnrollmentID = enrollment;
    if (at) g.EnrolledAt.emplace(at);
    g.Revision = state.Revision + 1;
    g.Rights = "connect";
    HostAccessEvent e = EventOnto(state, "enroll", enrollment, g.DeviceID, enrollment, at);
    Result<HostDeviceGrant> signed_grant = SignHostGrant(key.priv, g);
    if (signed_grant) e.Grant.emplace(*signed_grant);
    return Sign(e);
  }

  HostAccessEvent Revoke(const HostAccessState& state, const std::string& device_id, const std::string& enrollment,
                         const std::string& transaction, const char* at = "2026-02-03T04:05:06Z") const {
    return Sign(EventOnto(state, "revoke", transaction, device_id, enrollment, at));
  }

  // An unsigned event of this host chained onto `state`: the next revision after its head.
  HostAccessEvent EventOnto(const HostAccessState& state, const char* operation, const std::string& transaction,
                            const std::string& device_id, const std::string& enrollment, const char* at) const {
    HostAccessEvent e;
    e.Principal = state.Principal;
    e.HostID = host_id;
    e.ConnectorPub = key.pub;
    e.Revision = state.Revision + 1;
    e.PreviousHead = state.HeadHash;
    e.Operation = operation;
    e.TransactionID = transaction;
    e.DeviceID = device_id;
    e.EnrollmentID = enrollment;
    if (at) e.At.emplace(at);
    return e;
  }

  // Signs whatever the event holds, even when it would not verify (for refusal tests), so that
  // only the field under test is wrong.
  HostAccessEvent Sign(HostAccessEvent e) const {
    Result<crypto::Ed25519Signature> sig = crypto::Ed25519Sign(key.priv, HostEventBytes(e));
    e.Signature = Bytes(sig->begin(), sig->end());
    return e;
  }
  HostDeviceGrant SignGrant(HostDeviceGrant g) const {
    Result<crypto::Ed25519Signature> sig = crypto::Ed25519Sign(key.priv, HostGrantBytes(g));
    g.Signature = Bytes(sig->begin(), sig->end());
    return g;
  }

  HostAccessState New(const std::string& principal) const {
    return *NewHostAccess(principal, host_id, key.pub);
  }
};

// The online service's receipt of an event, signed with `signal` (seed 40 41 .. 5f by default).
inline HostAccessReceipt SignReceipt(const HostAccessEvent& e, const TestKey& signal = KeyFromSeed(0x40)) {
  HostAccessReceipt r;
  r.Principal = e.Principal;
  r.HostID = e.HostID;
  r.DeviceID = e.DeviceID;
  r.EnrollmentID = e.EnrollmentID;
  r.TransactionID = e.TransactionID;
  r.Revision = e.Revision;
  crypto::Sha256Digest eh = HostEventHash(e);
  r.EventHash = Bytes(eh.begin(), eh.end());
  if (e.Grant) {
    crypto::Sha256Digest gh = HostGrantHash(*e.Grant);
    r.GrantHash = Bytes(gh.begin(), gh.end());
  }
  r.SignalPub = signal.pub;
  Result<crypto::Ed25519Signature> sig = crypto::Ed25519Sign(signal.priv, HostReceiptBytes(r));
  r.Signature = Bytes(sig->begin(), sig->end());
  return r;
}

}  // namespace kiv::p2p::registry::testing

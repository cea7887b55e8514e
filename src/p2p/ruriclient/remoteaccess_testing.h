// A host's signed access list for tests of remote management: a ledger of enrolled devices, its
// rows, pages signed with the host's key in any split, and this device's request and signer.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "base/crypto/crypto.h"
#include "p2p/pairing/accessmanagement.h"
#include "p2p/registry/ledger.h"
#include "p2p/registry/ledger_testing.h"
#include "p2p/ruriclient/remoteaccess.h"

namespace kiv::p2p::ruriclient::testing {

struct SignedList {
  registry::testing::TestHost host;
  std::string principal = registry::testing::Principal(1);
  registry::HostAccessState state = host.New(principal);
  std::vector<signal::AccessManagementRow> rows;

  // Enrolls device keys 1 .. n, each a row.
  explicit SignedList(unsigned n) {
    for (unsigned i = 1; i <= n; ++i) {
      const registry::HostAccessEvent e =
          host.Enroll(state, registry::testing::DevicePub(i), registry::testing::Id("enroll", i));
      Result<registry::HostAccessState> next = registry::ApplyHostAccess(state, e);
      EXPECT_TRUE(next);
      state = *next;
      signal::AccessManagementRow row;
      row.Grant = *e.Grant;
      row.EnrollEvent = e;
      row.Label = "Device " + std::to_string(i);
      row.State = "active";
      rows.push_back(row);
    }
  }

  // Revokes the device of row `i` in the ledger and marks its row.
  void Revoke(std::size_t i) {
    signal::AccessManagementRow& row = rows[i];
    const registry::HostAccessEvent e = host.Revoke(state, row.Grant.DeviceID, row.Grant.EnrollmentID,
                                                    registry::testing::Id("revoke", static_cast<unsigned>(i)));
    Result<registry::HostAccessState> next = registry::ApplyHostAccess(state, e);
    EXPECT_TRUE(next);
    state = *next;
    row.RevokeEvent.emplace(e);
    row.State = "revoked";
  }

  // Device 1's request of `operation`, expiring 30 s after `now`.
  pairing::AccessManagementRequest Request(const std::string& operation, Time now) const {
    pairing::AccessManagementRequest r;
    r.Capability = std::string(pairing::kAccessManagementCapability);
    r.Operation = operation;
    r.RequestID = "req-0123456789abcdef";
    r.Principal = principal;
    r.HostID = host.host_id;
    r.ConnectorPub = host.key.pub;
    r.DeviceID = registry::DeviceID(registry::testing::DevicePub(1));
    r.EnrollmentID = registry::testing::Id("enroll", 1);
    r.ExpiresAt = now.UnixSeconds() + 30;
    return r;
  }

  // The rows split into pages of the given sizes, each page's counts as given (0: the real ones),
  // all signed by the host.
  std::vector<signal::AccessManagementPage> Pages(const pairing::AccessManagementRequest& request,
                                                  const std::vector<std::size_t>& sizes, std::int64_t pages = 0,
                                                  std::int64_t total = 0) const {
    const crypto::Sha256Digest digest = pairing::remoteRowsDigest(rows);
    std::vector<signal::AccessManagementPage> out;
    std::size_t at = 0;
    for (std::size_t i = 0; i < sizes.size(); ++i) {
      signal::AccessManagementPage p;
      p.Request = request;
      p.SnapshotId = "snapshot-0123456789abcdef";
      p.Revision = state.Revision;
      p.Head = state.HeadHash;
      p.Page = static_cast<std::int64_t>(i);
      p.Pages = pages ? pages : static_cast<std::int64_t>(sizes.size());
      p.Total = total ? total : static_cast<std::int64_t>(rows.size());
      p.Digest = Bytes(digest.begin(), digest.end());
      for (std::size_t k = 0; k < sizes[i] && at < rows.size(); ++k) p.Rows.push_back(rows[at++]);
      out.push_back(SignPage(p));
    }
    return out;
  }

  signal::AccessManagementPage SignPage(signal::AccessManagementPage p) const {
    Result<crypto::Ed25519Signature> sig = crypto::Ed25519Sign(host.key.priv, pairing::remotePageBytes(p));
    p.Signature = Bytes(sig->begin(), sig->end());
    return p;
  }

  signal::AccessManagementRevocation Revocation(const pairing::AccessManagementRequest& request,
                                                const registry::HostAccessEvent& event, bool pending = true) const {
    signal::AccessManagementRevocation r;
    r.Request = request;
    r.Event = event;
    r.PendingSync = pending;
    Result<crypto::Ed25519Signature> sig = crypto::Ed25519Sign(host.key.priv, pairing::remoteRevocationBytes(r));
    r.Signature = Bytes(sig->begin(), sig->end());
    return r;
  }
};

// Device `n`'s signer.
inline DeviceSigner Signer(unsigned n) {
  return [n](const Context&, ByteView message) -> Result<Bytes> {
    const registry::testing::TestKey key = registry::testing::KeyFromSeed(static_cast<unsigned char>(0x80 + n));
    Result<crypto::Ed25519Signature> sig = crypto::Ed25519Sign(key.priv, message);
    if (!sig) return Fail(sig.error());
    return Bytes(sig->begin(), sig->end());
  };
}

}  // namespace kiv::p2p::ruriclient::testing

// HostAccessStore: the handle through which the host changes its paired-access file. Every change
// is one transaction under PairedStoreMu() and the writer lock: read the whole file, decode and
// check it, apply one change in memory, encode and check the result, and write it durably only
// when its bytes changed. A transaction that already took effect succeeds without writing
// (CompleteExpiredAbort excepted: a second call is refused, see there). Every failure before the
// write leaves the file untouched; ErrDurabilityUncertain means the caller must load again.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "base/bytes/bytes.h"
#include "base/clock/clock.h"
#include "base/error/error.h"
#include "base/secret/secret.h"
#include "p2p/ruri/paired.h"
#include "p2p/ruri/pairedaccess.h"

namespace kiv::p2p::ruri {

// "ruri: Host access binding revision changed"
const Error& ErrBindingRevisionChanged();
// "Finish enrollment or wait for its code to expire, then manage devices on the Host."
const Error& ErrFinishEnrollment();

// The caller's ordering of the migration's final write: it runs the write step when allowed and
// returns its error.
using MigrationFence = std::function<Status(const std::function<Status()>& write)>;

struct HostAccessStore {
  std::string Path;
  bool Enable = false;
  Bytes ConnectorPub;

  // The transaction frame: `change` edits the decoded file in place, with the locks held.
  Result<PairedStore> mutate(const std::function<Status(pairedFileV2&)>& change) const;

  Result<PairedStore> CommitEnrollment(std::uint64_t expected_revision, const std::string& label,
                                       const registry::HostAccessEvent& event, const std::string& approval_policy,
                                       const std::vector<pairing::AccessDeviceAuthorization>& authorization) const;
  Result<PairedStore> RevokeDevice(std::uint64_t expected_revision, const registry::HostAccessEvent& event) const;
  Result<PairedStore> Acknowledge(ByteView signal_pub, const registry::HostAccessReceipt& receipt,
                                  const registry::HostAccessAcknowledgment& acknowledgment) const;
  Result<PairedStore> CompleteExpiredAbort(Time now, const registry::HostAccessEvent& enrollment,
                                           const registry::HostAccessEvent& revoke) const;
  // Marks "aborted-signal" the first outbox item of the transaction that is "pending-signal" and
  // whose authorization's request expired at or before `now`; registry::ErrInvalidAuthority()
  // (nothing written) when none qualifies.
  Status AbortExpiredEnrollment(const std::string& transaction_id, Time now) const;

  // Opens the store for a host that uses access devices: a missing file becomes an empty
  // paired-access file, a first-form file is migrated (each principal's agreeing entries become
  // a host-signed enrollment, committed at once and queued as "legacy-pending-signal"; the
  // first-form bytes are kept as the protected backup "paired.pre-v2.backup"), and a file in the
  // second form is checked against the host key and returned.
  Result<PairedStore> MigrateV1(const Secret& host_priv, const std::vector<MigrationFence>& fence) const;
};

// The migration's derived transaction (and enrollment) id of a device.
std::string MigrationTransactionID(const std::string& principal, const std::string& host_id,
                                   const std::string& device_id);

}  // namespace kiv::p2p::ruri

// Access-device enrolment in the link custody: the enrolment staged while a pairing runs, the
// key this device enrols with, and the two steps that revoke this device's access at a host (the
// intent retained first, the host's signed revoke event committed afterwards). The records are
// kept under the principal prefix in the custody's canonical codec:
//
//   "access-pending/" ref                  the staged PendingAccess, until the pin commits
//   "access-pending-history/" ref "/" op   the same bytes, written once per operation
//   "revoke/" ref                          the current RevocationIntent
//   "revoke-history/" ref "/" op           the same bytes, one record per operation
//   "revoke-event/" ref "/" op             the committed revoke event
//
// History records are never pruned here; a local forget of the host removes them.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/bytes/bytes.h"
#include "base/context/context.h"
#include "base/error/error.h"
#include "base/json/lenient.h"
#include "clients/ruri/collaborators.h"
#include "clients/ruri/records.h"
#include "p2p/clientpairing/results.h"
#include "p2p/pairing/accessrecords.h"
#include "p2p/registry/ledgerrecords.h"

namespace kiv::clients::ruri {

class ManagementReservation;

// The enrolment staged for one link reference: the pending pin being confirmed, the request
// the pairing presented and SHA-256 of that request's canonical bytes.
struct PendingAccess {
  PendingPin Pin;
  pairing::AccessDeviceRequest Request;
  Bytes Digest;

  bool operator==(const PendingAccess&) const = default;
  static const json::LenientMembers<PendingAccess>& Members();
};

// The revocation of this device at a host that has begun: every member copied from the serving
// pin, beside the caller's operation id.
struct RevocationIntent {
  std::string Operation;
  std::string Principal;
  std::string RuriRef;
  std::string HostID;
  std::string KeyRef;
  std::string DeviceID;
  std::string EnrollmentID;

  bool operator==(const RevocationIntent&) const = default;
  static const json::LenientMembers<RevocationIntent>& Members();
};

Result<std::string> encodeJSON(const PendingAccess& record);
Result<std::string> encodeJSON(const RevocationIntent& record);
Status decodeJSON(std::string_view stored, PendingAccess& out);
Status decodeJSON(std::string_view stored, RevocationIntent& out);

// The payload of the error a pairing returns when an enrolment was staged but not confirmed:
// the link reference of the pin awaiting recovery.
struct EnrollmentPending {
  RuriRef Ref;
};
// "enrollment not confirmed; retry recovery or use a fresh Host code", carrying the reference;
// it keeps the ceremony's unconfirmed-enrolment failure as its cause, so a check for that
// failure class holds for it too.
Error NewEnrollmentPending(std::string_view ruri_ref);
// The reference an EnrollmentPending error carries, or nothing.
std::optional<RuriRef> EnrollmentPendingRef(const Error& err);

// An enrolment key: its reference and its lease.
struct EnrollmentKey {
  std::string ref;
  std::shared_ptr<DeviceKeyLease> lease;
};

// What a pairing in access-device mode reaches the custody's enrolment through.
class AccessEnrollmentCustody {
 public:
  virtual ~AccessEnrollmentCustody() = default;
  // Reserves the host against new sessions while the enrolment runs.
  virtual Result<std::shared_ptr<ManagementReservation>> BeginEnrollment(const Context& ctx,
                                                                         const std::shared_ptr<Authority>& authority,
                                                                         std::string_view principal,
                                                                         std::string_view host_id) = 0;
  // Checks the result's request against the staged one and commits the pin.
  virtual Result<HostPinRecord> CommitEnrollment(const Context& ctx, const std::shared_ptr<Authority>& authority,
                                                 const PendingAccess& staged,
                                                 const clientpairing::Result& result) = 0;
  // The key this device enrols at the host with: the first pin of the host (by link reference)
  // decides; none gives the default key.
  virtual Result<std::shared_ptr<DeviceKeyLease>> EnrollmentKeyForHost(const Context& ctx,
                                                                       const std::shared_ptr<Authority>& authority,
                                                                       std::string_view principal,
                                                                       std::string_view host_id) = 0;
  // The staged enrolment of a link reference; "vault record missing" when none is staged.
  virtual Result<PendingAccess> LoadPending(const Context& ctx, std::string_view principal,
                                            std::string_view ruri_ref) = 0;
  virtual Result<EnrollmentKey> NewEnrollmentKey(const Context& ctx, const std::shared_ptr<Authority>& authority,
                                                 std::string_view principal) = 0;
  virtual Result<std::shared_ptr<DeviceKeyLease>> ReferencedKey(const Context& ctx,
                                                                const std::shared_ptr<Authority>& authority,
                                                                std::string_view principal,
                                                                std::string_view key_ref) = 0;
  // Stages the request beside its pending pin; the result shares nothing with the arguments.
  virtual Result<PendingAccess> StageEnrollment(const Context& ctx, const std::shared_ptr<Authority>& authority,
                                                const PendingPin& pending,
                                                const pairing::AccessDeviceRequest& request) = 0;
};

}  // namespace kiv::clients::ruri

// Sync staging of the device library: carrying one compartment's local edits to the library sync
// service and back.
//
//   1. an edit is a candidate (written by the editor, an import, or the stream migration's apply);
//   2. staging (StageDeviceCandidates) issues each candidate a revision and turns it into a stage,
//      or holds it back with a text the user sees (the compartment's Holds);
//   3. selection (selectDeviceStages, at the end of staging) keeps the stages that fit the 1 MiB
//      sync blob with the records they depend on; DeviceOutbound builds the blob and
//      MarkDeviceSent records what was handed over;
//   4. the pulled head (InstallDeviceHead) settles the sent stages it confirms, or records
//      conflicts that the user resolves (ResolveDeviceConflict).
//
// Clock recovery (RecoverDeviceClock) re-stamps edits that were made while the device clock ran
// more than 240 seconds ahead of the service, once the clocks agree again.
//
// Every operation that changes the library is one guarded transaction of the DeviceRepository;
// the helpers work on copies and change nothing they are given. Times are canonical device times
// ("YYYY-MM-DDTHH:MM:SS.mmmZ"), which order as byte strings.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "base/context/context.h"
#include "base/error/error.h"
#include "clients/devicelibrary/model.h"
#include "clients/devicelibrary/repository.h"
#include "clients/profile/sync.h"

namespace kiv::clients::syncstaging {

using devicelibrary::DeviceCandidate;
using devicelibrary::DeviceCompartment;
using devicelibrary::DeviceConflict;
using devicelibrary::DeviceRepository;
using devicelibrary::DeviceSnapshot;
using devicelibrary::DeviceStage;
using devicelibrary::NativeBaselineInstall;
using profile::Revision;
using profile::SyncBlobV1;
using profile::SyncRecord;

using DeviceTime = std::chrono::system_clock::time_point;

// The hold texts.
inline constexpr std::string_view kHoldDeliveryUnresolved = "Sync delivery unresolved";
inline constexpr std::string_view kHoldCredentialUnavailable = "Credential unavailable";
inline constexpr std::string_view kHoldClock = "Clock needs correction";
inline constexpr std::string_view kHoldConflict = "Sync conflict: record versions disagree";
inline constexpr std::string_view kHoldRestoreAuthorization = "Credential restore requires authorization";
inline constexpr std::string_view kHoldDependency = "Dependency deferred";
inline constexpr std::string_view kHoldCapacity = "Account sync capacity reached";

const Error& ErrClockNeedsCorrection();    // "Clock needs correction"
const Error& ErrCapacityReached();         // "Account sync capacity reached"
const Error& ErrSyncAuthentication();      // "sync authentication required"
const Error& ErrNewerLocalEdit();          // "A newer local edit exists; keep local to keep it"
const Error& ErrNoEligibleClockRecovery(); // "no eligible clock recovery" (a marker, never returned)

// The budget of one sync blob: 1 MiB of compact JSON.
inline constexpr std::size_t kCloudBudget = 1u << 20;
// How far ahead of the service an edit time may lie and still be staged.
inline constexpr std::chrono::seconds kStagingLead{240};
inline constexpr std::chrono::seconds kOutboundLead{300};

// A time as a canonical device time (milliseconds, truncated).
std::string FormatDeviceTime(DeviceTime t);

// ---- The staging authority of the library sync ---------------------------------------------------

// What an inspection of the authority yields.
struct DeviceStagingInspection {
  std::string Principal;  // tenant id, ':' and object id
  std::string ActorID;
  std::uint64_t CredentialEpoch = 0;
  DeviceTime Now;  // the service-anchored current time
};

// The opaque value the library sync issues for the current actor session; only its inspection is
// used here. Inspection fails with "sync authentication required" once the session changed, the
// service clock was re-anchored, or the anchor is more than 60 seconds old.
class NativeDeviceStagingAuthority {
 public:
  virtual ~NativeDeviceStagingAuthority() = default;
  virtual Result<DeviceStagingInspection> Inspect() const = 0;
};
Result<DeviceStagingInspection> InspectDeviceStagingAuthority(const NativeDeviceStagingAuthority& authority);

// ---- Helpers ------------------------------------------------------------------------------------

// Revision order: WallTime as bytes, then Counter, then ActorID.
bool RevisionLess(const Revision& a, const Revision& b);
bool ZeroRevision(const Revision& r);
// The revision of the record's present branch (the zero revision for an empty union).
Revision RecordRevision(const SyncRecord& record);
void SetRecordRevision(SyncRecord& record, const Revision& revision);
std::string RecordKey(const SyncRecord& record);
bool RecordDeleted(const SyncRecord& record);
std::string RecordType(const SyncRecord& record);

SyncRecord normalizedDeviceRecord(const SyncRecord& record);
bool deviceContentEqual(const SyncRecord& a, const SyncRecord& b);
std::string deviceEditTime(const SyncRecord& record);
Result<SyncRecord> setDeviceUpdatedAt(const SyncRecord& record, std::string_view time);
std::optional<Revision> deviceCandidateBase(const std::string& key, const DeviceCompartment& compartment);
bool deviceRestamped(const std::string& key, const DeviceCompartment& compartment);
bool deviceHeadIsBase(const std::string& key, const DeviceCompartment& compartment, const DeviceCandidate& candidate);
bool deviceRestampHeadAllowed(const std::string& key, const DeviceCompartment& compartment,
                              const DeviceCandidate& candidate);
// deviceRestamped and not deviceRestampHeadAllowed.
bool DeviceRestampBlocked(const std::string& key, const DeviceCompartment& compartment);

// ---- Staging ------------------------------------------------------------------------------------

using DeviceCurrentness = devicelibrary::DeviceCurrentness;

Status StageDeviceCandidates(DeviceRepository& repo, const Context& ctx,
                             const NativeDeviceStagingAuthority& authority);
Status stageDeviceCandidates(DeviceRepository& repo, const Context& ctx, const std::string& principal,
                             const std::string& actor, std::uint64_t credential_epoch,
                             const DeviceCurrentness& currentness, DeviceTime now);

// ---- Selection and the outgoing blob ----------------------------------------------------------

Status selectDeviceStages(DeviceCompartment& compartment, std::uint64_t generation, const std::string& actor,
                          DeviceTime now);
// The blob with the error: "Clock needs correction" (the blob built so far) or "Account sync
// capacity reached" (the whole blob); the caller sends nothing when there is an error.
std::pair<SyncBlobV1, Status> DeviceOutbound(DeviceRepository& repo, const std::string& principal,
                                             const std::string& actor, DeviceTime now);
Status MarkDeviceSent(DeviceRepository& repo, const Context& ctx, const std::string& principal,
                      const SyncBlobV1& blob);
bool FitsDeviceCloudBudget(const SyncBlobV1& blob);
// The length of a blob's canonical JSON with no records, and of one record's.
Result<std::size_t> BlobFrameSize(std::string_view generated_at, std::string_view device_id,
                                  std::uint64_t library_version);
// The size of a blob of a frame and records of the given sizes: the frame, the records, a comma
// between two records.
std::size_t BlobSize(std::size_t frame, std::size_t record_bytes, std::size_t record_count);

// ---- Pulled heads and conflicts ---------------------------------------------------------------

// Makes a new record handle; the tests may replace it.
using DeviceNewID = std::function<Result<std::string>()>;
Result<std::string> NewID();

Status InstallDeviceHead(DeviceRepository& repo, const Context& ctx, const std::string& principal,
                         const std::string& scope_key, bool settle, const NativeBaselineInstall& install,
                         const DeviceNewID& new_id = NewID);
Status ResolveDeviceConflict(DeviceRepository& repo, const Context& ctx, const std::string& principal,
                             const std::string& handle, bool keep_local, std::uint64_t expected_generation);
std::pair<DeviceCandidate, bool> DeviceConflictNewerLocal(const DeviceCompartment& compartment,
                                                          const DeviceConflict& conflict);
// Drops the applied stream migration's pending entries a settled stage delivered.
void settleDeviceStreamPending(DeviceSnapshot& snapshot, const std::string& principal, const std::string& key,
                               const DeviceCandidate& candidate, const DeviceStage& stage);

// ---- Clock recovery ------------------------------------------------------------------------------

using DeviceInspection = std::function<Result<DeviceStagingInspection>(const Context&)>;

Status RecoverDeviceClock(DeviceRepository& repo, const Context& ctx, const NativeDeviceStagingAuthority& authority,
                          DeviceTime local_now);
Status recoverDeviceClock(DeviceRepository& repo, const Context& ctx, DeviceTime local_now,
                          const DeviceInspection& inspect);
std::pair<DeviceConflict, bool> deviceClockConflict(const std::map<std::string, SyncRecord>& head,
                                                    const std::string& key, const std::string& actor,
                                                    const std::string& horizon, const DeviceCompartment& compartment,
                                                    const DeviceCandidate& candidate);

}  // namespace kiv::clients::syncstaging

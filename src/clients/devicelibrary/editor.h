// The device editor: the view of the device library one principal's callers read, and the
// credential lookups by view identifier. It keeps no state of its own: every read takes a fresh
// snapshot of the repository and builds the view from it.
//
// The view: which mapped records the editor sees (visibleMapping), the id each carries in the
// view (viewMappings: the mapping's handle, for tags the shown name with same-named tags told
// apart by " [n]"), and the view graph (view: every visible record rewritten from stored ids to
// view identifiers).
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <utility>

#include "base/clock/clock.h"
#include "base/context/context.h"
#include "base/error/error.h"
#include "clients/devicelibrary/graph.h"
#include "clients/devicelibrary/import.h"
#include "clients/devicelibrary/model.h"
#include "clients/devicelibrary/repository.h"
#include "clients/profile/library.h"

namespace kiv::clients::devicelibrary {

const Error& ErrInvalidLibrary();  // "invalid library"
// "managed account graph generation changed": the account graph store's stale-generation error,
// which library editing compares by identity.
const Error& ErrManagedGenerationChanged();

// A new identifier: the Unix time in milliseconds in the top 48 bits, 80 random bits, written as
// 26 base-32 digits ("0123456789ABCDEFGHJKMNPQRSTVWXYZ"), most significant first.
Result<std::string> NewID(Time now);

// The revision an edit of a record is made on: that of an earlier candidate of it, else of the
// source graph's record, raised to a newer stage's; absent for none.
json::Field<Revision> deviceCandidateBase(const std::string& key, const DeviceCompartment& compartment);

// The canonical device time of an instant: UTC, milliseconds, "Z".
std::string DeviceEditTime(Time t);

// Which compartment, scope and logical record stand behind a view handle, and the device
// credential that record is bound to (empty when none).
struct DeviceBinding {
  std::string Principal;
  std::string Scope;
  std::string LogicalID;
  std::string DeviceID;
  bool operator==(const DeviceBinding&) const = default;
};

// The graph store's deletion intent; the device library never has one.
struct DeletionIntent {
  std::string OperationID;
  std::string AccountScopeKey;
  std::uint64_t Epoch = 0;
  std::string RequestDigest;
  std::string State;
  bool operator==(const DeletionIntent&) const = default;
};
struct DeletionAnswer {
  DeletionIntent Intent;
  bool Present = false;
};

struct DeviceLibraryView {
  profile::LibrarySnapshot Library;
  std::uint64_t Generation = 0;
};
using DeviceLibraryEdit = std::function<Status(profile::LibrarySnapshot&)>;
// An edit's generation travels with its error: the current one for a stale start, the expected
// one for every other failure, expected + 1 after a commit.
struct DeviceEditResult {
  std::uint64_t generation = 0;
  Status status;
};

// The user interface's projection of one snapshot. The maps are keyed by the handles of visible
// mappings; `status` is the editor's last check (the results are complete even when it failed).
struct DeviceProjection {
  profile::LibrarySnapshot library;
  std::uint64_t generation = 0;
  std::map<std::string, std::string> credential_references;
  std::map<std::string, bool> review_pending;
  Status status;
};

// Library editing's link resolver: the link target's device id of a stream profile of the
// ephemeral link shape, an error for any other profile.
using DeviceStreamResolver = std::function<Result<std::string>(const profile::ConnectionProfile&)>;
// Installs the resolver the stream cards are merged by (once per process, by the composition).
// Without one no profile is of the link shape and every stream profile keeps its own card.
void InstallDeviceStreamResolver(DeviceStreamResolver resolver);

// Whether a profile must be saved again, with the error that made the answer doubtful (and
// true) or the editor's check that followed it.
struct DeviceResaveAnswer {
  bool required = true;
  Status status;
};

// Principal to the compartment's view mapping: (kind, stored id) to view identifier.
using DeviceViewMappings = std::map<std::string, TypedMapping>;

struct DeviceEditor {
  DeviceRepository* Repository = nullptr;  // required; never closed by the editor
  std::string Principal;                   // "unassigned" or an account principal
  std::string Scope;                       // 64 lower-case hex digits
  std::optional<kiv::Context> Context;     // required
  // Whether the sign-in the editor was issued under is still current; empty when not bound. It is
  // never asked under the repository's lock (its answer may take a lock that is held around calls
  // into the repository), so an edit asks it before its transaction and again after it.
  std::function<Status(const kiv::Context&)> Current;
  std::function<Time()> Now;  // empty: the system clock
  bool Recovering = false;
  std::uint64_t RecoveringThrough = 0;

  // The admission test: "invalid device library state" for a missing repository or context, a
  // refused principal or scope; then Current's answer (or the context's own error).
  Status check() const;

  // ---- The view -----------------------------------------------------------------------------------
  bool visibleMapping(const DeviceCompartment& compartment, const DeviceMapping& mapping,
                      const DeviceSnapshot& snapshot) const;
  DeviceViewMappings viewMappings(const DeviceSnapshot& snapshot) const;
  Result<GraphV2> view(const DeviceSnapshot& snapshot) const;

  // ---- The graph store's interfaces -----------------------------------------------------------------
  Result<GraphV2> Graph() const;
  Result<DeviceLibraryView> Library() const;
  // One edit of the view's library as one guarded transaction of the target compartment: changed
  // records become mappings and candidates there. Nothing is written when the callback fails or
  // changes nothing.
  DeviceEditResult EditLibrary(std::uint64_t expected, const DeviceLibraryEdit& edit) const;
  DeviceEditResult EditLibraryWithCredentials(std::uint64_t expected,
                                              const std::vector<profile::CredentialMetadata>& credentials,
                                              const DeviceLibraryEdit& edit) const;
  // Whether identity review is still pending for the record behind a handle.
  bool MigrationPending(const std::string& handle) const;
  DeviceProjection ProjectSnapshot(const DeviceSnapshot& snapshot) const;
  // The library with same-target link stream profiles of one affiliation shown as one card.
  profile::LibrarySnapshot coalesceStreamCards(profile::LibrarySnapshot library, const DeviceSnapshot& snapshot) const;
  // Whether the stream profile behind a handle must be saved again (DeviceStreamResaveRequired);
  // true with the error when the handle does not resolve or the snapshot cannot be read; the
  // answer then carries the editor's check.
  DeviceResaveAnswer StreamResaveRequired(const std::string& handle) const;
  // The same for every visible profile mapping of a snapshot, keyed by its view handle (no
  // repository read, no check); when two compartments show one handle, either answer may stand.
  std::map<std::string, bool> StreamResaveRequiredSnapshot(const DeviceSnapshot& snapshot) const;
  // Always no intent.
  Result<DeletionAnswer> Deletion() const;
  // Always succeeds; releases nothing.
  Status Close() const;

  // ---- Bindings and credential lookups ------------------------------------------------------------
  Result<DeviceBinding> binding(const std::string& handle, std::string_view kind) const;
  Result<DeviceBinding> ProfileBinding(const std::string& handle) const;
  Result<DeviceBinding> CredentialBinding(const std::string& handle) const;
  // The device credential behind a credential metadata handle; empty when there is none.
  std::string DeviceCredential(const std::string& handle) const;
  // The credential metadata an editor's records keep for a device credential, its id replaced by
  // the device credential id.
  std::optional<profile::CredentialMetadata> CredentialMetadataForDevice(const std::string& device_id) const;
  // The same; "invalid library" when nothing is found.
  Result<profile::CredentialMetadata> CredentialMetadata(const std::string& device_id) const;
};

// The read-only library an import would bring (the managed graph when present, else the legacy
// library); "invalid device library state" when it fails its checks or has no source.
Result<profile::LibrarySnapshot> ProjectDeviceImportLibrary(const DeviceImport& source);

// The live identities of a compartment's effective graph (identity key to "not deleted"); none
// when unknown (an import error, a quarantine, no or no readable effective graph).
std::optional<std::map<std::string, bool>> deviceLiveIdentities(const DeviceCompartment& compartment);
bool deviceReviewPendingLive(const std::optional<std::map<std::string, bool>>& live, const DeviceSnapshot& snapshot,
                             const DeviceCompartment& compartment, const DeviceMapping& mapping);
bool deviceReviewPending(const DeviceSnapshot& snapshot, const DeviceCompartment& compartment,
                         const DeviceMapping& mapping);
// Whether a stream profile must be saved again by the user: its native form is marked for repair
// or names another credential source than the link's ephemeral one; or, with an applied stream
// migration, it or a profile it was adopted or cloned from was migrated from a predecessor stream
// profile. Never fails: an unreadable graph or original, a scope no compartment has and a walk of
// more than 65,536 identities answer true.
bool DeviceStreamResaveRequired(const std::string& principal, const std::string& profile_id,
                                const DeviceSnapshot& snapshot);
// The applied record's own test of one identity: an original of the profile that is (or cannot be
// read as anything but) a predecessor stream document, or a baseline of the principal holding one.
bool deviceStreamOriginalRequiresResave(const std::string& principal, const std::string& profile_id,
                                        const DeviceSnapshot& snapshot);

// The identifiers each compartment knows device credential `device_id` under: the id itself and
// every logical credential bound to it, and the destinations of credential aliases out of the
// signed-out library. Never fails.
DeviceAliases DeviceCredentialAliases(const std::string& device_id, const DeviceSnapshot& snapshot);

}  // namespace kiv::clients::devicelibrary

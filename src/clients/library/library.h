// Library editing: the legacy library kept in the client's own vault, the deletion of profiles
// with their credential references, the saves of SSH, RDP and VNC drafts into the legacy library,
// and the saves of link profiles of paired hosts through a graph editor.
//
// The legacy library is two vault records: "library/v1", the library snapshot as compact JSON,
// and "library/local-revision/v1", its revision as decimal digits (absent reads as 0, at most
// 2^53 - 1). It changes only through VaultEditor::Edit, one vault transaction that validates the
// stored snapshot, runs the caller's change, validates the result, stores it and raises the
// revision by one; a failing step keeps nothing. Callers guard their edits with the revision they
// loaded (LoadVersioned) and are refused with ErrRevisionConflict when it moved.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "base/clock/clock.h"
#include "base/error/error.h"
#include "clients/accountgraph/library.h"
#include "clients/profile/library.h"
#include "clients/profile/profile.h"
#include "clients/vault/store/store.h"

namespace kiv::clients::library {

const Error& ErrInvalidLibrary();    // "invalid library"
const Error& ErrRevisionConflict();  // "LIBRARY_REVISION_CONFLICT"
// "invalid or unavailable credential": the credential records' own refusal.
const Error& ErrInvalidCredential();

inline constexpr std::string_view kLibraryRecord = "library/v1";
inline constexpr std::string_view kRevisionRecord = "library/local-revision/v1";
inline constexpr std::uint64_t kMaxRevision = (std::uint64_t{1} << 53) - 1;
inline constexpr std::size_t kMaxSnapshotBytes = 8 * 1024 * 1024;
inline constexpr int kMaxSnapshotDepth = 48;

// ---- Shared helpers

profile::LibrarySnapshot Empty();
// The time in UTC as "2026-03-04T05:06:07.008Z": milliseconds truncated.
std::string Timestamp(const Clock& clock = SystemClock());
// A ULID: 48 bits of milliseconds then 80 random bits, as 26 characters of Crockford's base 32.
Result<std::string> NewID(const Clock& clock = SystemClock());
// Display text: valid UTF-8 of 1 to 256 code points without C0 or C1 controls (not trimmed).
bool Plain(std::string_view text);
// Absent or null expiry, or an RFC 3339 time strictly after now.
bool CredentialNotExpired(const profile::CredentialMetadata& metadata, const Clock& clock = SystemClock());
// The identifier patterns of the package.
bool HostID(std::string_view text);        // ^[0-9a-z]{32}$
bool HexDigest(std::string_view text);     // ^[0-9a-f]{64}$
bool UUIDPair(std::string_view text);      // two lower-case canonical UUIDs joined by ":"

// ---- The legacy library

// The contract check of a stored or computed snapshot (operation "library.local-write", schema
// entries/v1/library-snapshot, 8 MiB, depth 48, the referential rule as its semantic check with
// the code "LIBRARY_REFERENCES"); the boundary's error comes back unchanged.
Result<profile::LibrarySnapshot> Validate(ByteView raw);
// The referential rule: one id space for folders, templates and profiles, unique tag names,
// folder parents known and acyclic, profile folder, template and tags defined, favorites naming
// distinct profiles. ErrInvalidLibrary on any fault.
Status Check(const profile::LibrarySnapshot& snapshot);
// The revision record's value (nullopt: absent).
Result<std::uint64_t> Revision(const std::optional<ByteView>& raw);

struct VersionedLibrary {
  profile::LibrarySnapshot Library;
  std::uint64_t Revision = 0;
};
Result<VersionedLibrary> LoadVersioned(vault::Store* store);

// The change an edit makes: the working snapshot (changed in place) and the open transaction.
using EditFunction = std::function<Status(profile::LibrarySnapshot& snapshot, vault::Tx& tx)>;

class Editor {
 public:
  virtual ~Editor() = default;
  virtual Status Edit(const EditFunction& fn) = 0;
};

class VaultEditor final : public Editor {
 public:
  explicit VaultEditor(vault::Store* store) : Store(store) {}
  Status Edit(const EditFunction& fn) override;
  vault::Store* Store;
};

// ---- Profile deletion

enum class DeleteOutcome { kDeleted, kAlreadyAbsent };
enum class CredentialDisposition { kNotPresent, kRemoved, kRetainedShared };
std::string_view DeleteOutcomeText(DeleteOutcome outcome);                // "deleted", "alreadyAbsent"
std::string_view CredentialDispositionText(CredentialDisposition value);  // "notPresent", ...

struct DeleteProfileResult {
  std::string ProfileID;
  std::string CredentialID;
  std::uint64_t Revision = 0;
  DeleteOutcome Outcome = DeleteOutcome::kAlreadyAbsent;
  library::CredentialDisposition CredentialDisposition = CredentialDisposition::kNotPresent;
  bool operator==(const DeleteProfileResult&) const = default;
};

struct DeleteResult {
  DeleteProfileResult result;
  Status status;
};

// Deletes a profile (and its favorites) from the legacy library under the expected revision;
// with remove_unreferenced_credential, its credential too when nothing else in the library
// references it, in the same transaction.
DeleteResult DeleteProfileWith(Editor* editor, std::string_view profile_id, std::uint64_t expected_revision,
                               bool remove_unreferenced_credential);
// Deletes a profile (and its favorites) through a graph editor; its credential is never deleted.
DeleteResult DeleteProfileGraph(accountgraph::GraphEditor* editor, std::string_view profile_id,
                                std::uint64_t expected_generation);
// Whether any profile, folder, template or provider folder overlay references the credential.
Result<bool> LibraryReferencesCredential(std::string_view credential_id, const profile::LibrarySnapshot& snapshot);

// Removes the profile with this id and the favorites that name it; the removed profile's
// credential id (empty when none).
struct Removal {
  std::string credential_id;
  bool removed = false;
};
// The common members of the profile's branch, for every branch but the current stream one.
const profile::ConnectionProfileFields* FieldsOf(const profile::ConnectionProfile& p);
Result<Removal> RemoveProfile(profile::LibrarySnapshot* snapshot, std::string_view profile_id);

// ---- Draft saves into the legacy library

struct SSHProfileDraft {
  std::string Name;
  std::string Host;
  std::int64_t Port = 0;
  std::string CredentialID;
  std::string HostKeyPolicy;
  std::string KnownHostsScope;
};
struct RDPProfileDraft {
  std::string Name;
  std::string Host;
  std::int64_t Port = 0;
  std::string CredentialID;
};
struct VNCProfileDraft {
  std::string Name;
  std::string Host;
  std::int64_t Port = 0;
  std::string CredentialID;
  bool Shared = false;
  bool ViewOnly = false;
  std::string Clipboard;  // "disabled", "both", "toRemote" or "toLocal"
};

struct SaveResult {
  profile::ConnectionProfile profile;  // empty on error
  std::uint64_t revision = 0;          // expected + 1 on success, else 0
  Status status;
};

SaveResult SaveSSHWith(Editor* editor, std::string_view profile_id, std::uint64_t expected_revision,
                       const SSHProfileDraft& draft, const Clock& clock = SystemClock());
SaveResult SaveRDPWith(Editor* editor, std::string_view profile_id, std::uint64_t expected_revision,
                       const RDPProfileDraft& draft, const Clock& clock = SystemClock());
SaveResult SaveVNCWith(Editor* editor, std::string_view profile_id, std::uint64_t expected_revision,
                       const VNCProfileDraft& draft, const Clock& clock = SystemClock());

// The new-profile shapes of the draft saves.
profile::ConnectionProfile NewSSHProfile(std::string id, const SSHProfileDraft& draft, std::string updated_at);
profile::ConnectionProfile NewRDPProfile(std::string id, const RDPProfileDraft& draft, std::string updated_at);
profile::ConnectionProfile NewVNCProfile(std::string id, const VNCProfileDraft& draft, std::string updated_at);

// Overwrites in a stored profile the members a draft save replaces: name, target (for VNC only
// when the stored target is not a link target), credential and updatedAt; for SSH the host-key
// policy and known-hosts scope; for VNC the values of the "vnc" and "clipboard" blocks, each only
// where the stored profile has it.
void OverwriteDraftMembers(std::string_view provider, profile::ConnectionProfileFields& stored,
                           const profile::ConnectionProfileFields& fresh);

// ---- Draft saves through graph editors

// The credential id put into a profile without one, only while it is checked.
inline constexpr std::string_view kAuthoringCredential = "authoring-validation-only";

struct GraphSaveResult {
  profile::ConnectionProfile profile;  // empty on error
  std::uint64_t generation = 0;        // the editor's (0 when refused before it)
  Status status;
};

// Runs the resolver of the provider ("ssh", "rdp" or "vnc") on a copy of the profile whose
// missing or null credential is the placeholder; its error (the saves use nothing else).
Status ResolveAuthorable(const profile::ConnectionProfile& p, std::string_view provider);

GraphSaveResult SaveSSHGraph(accountgraph::GraphEditor* editor, std::string_view profile_id, std::uint64_t expected,
                             const profile::CredentialMetadata& credential, const SSHProfileDraft& draft,
                             const Clock& clock = SystemClock());
GraphSaveResult SaveRDPGraph(accountgraph::GraphEditor* editor, std::string_view profile_id, std::uint64_t expected,
                             const profile::CredentialMetadata& credential, const RDPProfileDraft& draft,
                             const Clock& clock = SystemClock());
GraphSaveResult SaveVNCGraph(accountgraph::GraphEditor* editor, std::string_view profile_id, std::uint64_t expected,
                             const profile::CredentialMetadata& credential, const VNCProfileDraft& draft,
                             const Clock& clock = SystemClock());

// Attaches a saved password credential to an RDP or VNC profile of a graph library; the editor
// must also be an accountgraph::CredentialMetadataReader.
GraphSaveResult SetPasswordCredential(accountgraph::GraphEditor* editor, std::string_view profile_id,
                                      std::uint64_t expected, std::string_view credential_id,
                                      std::string_view provider, const Clock& clock = SystemClock());
// Renames a connectable link stream profile that needs no resave ("STREAM_CREDENTIAL_UNSUPPORTED"
// otherwise).
GraphSaveResult SaveStreamMetadata(accountgraph::GraphEditor* editor, std::string_view profile_id,
                                   std::uint64_t expected, std::string_view name, const Clock& clock = SystemClock());

// ---- Link profiles of paired hosts

struct RuriProfileDraft {
  std::string ID;
  std::string DeviceID;
  std::string HostID;
  std::string Name;
  std::string Target;  // "rdp", "vnc" or "stream"
};
struct RuriNavigation {
  std::string ProfileID;
  std::string Target;
  bool operator==(const RuriNavigation&) const = default;
};
enum class RuriSaveKind : std::uint8_t {
  RuriSaveRefused = 0,
  RuriSaveCreated = 1,
  RuriSaveExisting = 2,
  RuriSaveConflict = 3,
};
struct RuriSaveResult {
  RuriSaveKind Kind = RuriSaveKind::RuriSaveRefused;
  std::string ProfileID;
  std::string Target;
  std::uint64_t Generation = 0;
  std::vector<RuriNavigation> Existing;
  bool operator==(const RuriSaveResult&) const = default;
};

// Whether a stream profile must be saved again: offered by the device library's editor, not by
// the managed graph's.
class StreamResaveChecker {
 public:
  virtual ~StreamResaveChecker() = default;
  virtual Result<bool> StreamResaveRequired(std::string_view profile_id) = 0;
};

// `editor` must also be an accountgraph::LibraryView, and is asked for StreamResaveRequired when
// it is also a StreamResaveChecker. paired_hosts maps a device id to its host id.
RuriSaveResult SaveRuriGraph(accountgraph::GraphEditor* editor, std::uint64_t expected_generation,
                             const std::map<std::string, std::string>& paired_hosts, const RuriProfileDraft& draft,
                             const Clock& clock = SystemClock());

}  // namespace kiv::clients::library

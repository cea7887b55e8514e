// Machine removal: a plan that opens and checks every entry it will delete (kind, final path,
// owner and access list, size and, for JSON files, content) before anything is deleted; the
// deletion itself, deepest entries first; the removal floor kept in the registry; and the
// removal of the owned operator group.
//
// Deleting "by handle" has no Linux counterpart: an entry is unlinked through its parent folder
// only after the name is proven to still resolve, without following links, to the pinned inode.
// A swap between that proof and the unlink is not excluded as it is on Windows.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error/error.h"
#include "base/json/record.h"
#include "host/custody/custody.h"
#include "host/custody/deps.h"
#include "platform/groups/groups.h"
#include "platform/registry/registry.h"
#include "platform/service/service.h"

namespace kiv::host::custody {

inline constexpr std::string_view kOperatorGroupName = "KIV Host Operators";
inline constexpr std::string_view kOperatorGroupComment = "Local KIV Host sharing operators";
inline constexpr std::string_view kRemovalFloorKey = "Software\\KIV\\Host\\ServiceRemoval";

// "owned operator group removal failed"
const Error& ErrOperatorGroupRemoval();

bool MachineLeaf(std::string_view name);
bool KnownStateJSON(ByteView content, std::string_view name);

// The access list of an entry below "scratch" (the folder itself takes the custody rule): owned
// by the link runtime's service SID, with a protected list of full file access (0x1F01FF) for
// exactly that SID and one logon SID (text starting "S-1-5-5-"), each once.
//
// The file-security stand-in cannot express the logon SID: its access lists name users and
// groups only, which read as user, service or group SIDs, never as "S-1-5-5-...". An entry the
// runtime made there carries its own full-access entry alone. The logon SID's entry is therefore
// accepted beside it but not required; any other entry, a second logon SID, a second runtime
// entry or any other owner (SYSTEM and Administrators included) refuses the entry.
Status ValidateRetiredScratchACL(const platform::SecurityDescriptor& sd, std::string_view runtime_sid);

struct RemovalEntry {
  std::string path;
  bool dir = false;
  platform::PinnedHandle handle;
};

class RemovalInventory {
 public:
  // An inventory over entries already opened and checked, parents first.
  static RemovalInventory Of(std::vector<RemovalEntry> entries) {
    RemovalInventory inv;
    inv.files_ = std::move(entries);
    return inv;
  }
  RemovalInventory() = default;
  RemovalInventory(RemovalInventory&&) noexcept = default;
  RemovalInventory& operator=(RemovalInventory&&) noexcept = default;
  ~RemovalInventory() { Close(); }

  // The planned entries, parents before their contents.
  std::vector<std::string> Paths() const;
  size_t size() const { return files_.size(); }

  // Deletes from the last entry to the first; the first failure is returned and the rest stay held.
  Status Remove();
  void Close();

 private:
  friend class RemovalPlanner;
  std::vector<RemovalEntry> files_;
  std::string runtime_;
};

// What removal needs: the environment and the link runtime's service SID.
struct RemovalDeps {
  Environment env;
  std::string runtime_sid;  // the RUZOzar service SID
};

// What removal reads the data root with once services may be gone: env, and the accounts of
// services whose records are deleted (platform::FileServiceManager::RemovedServiceAccounts), so
// that what such an account owns or passes through still reads as that account's; the runtime
// SID given, or without one the runtime's account there. A uid env maps to another account, a
// failed reading of the kept accounts, and no runtime account refuse.
Result<RemovalDeps> RemovalDepsOf(const Environment& env, std::string_view runtime_sid,
                                  const platform::FileServiceManager& services);

Result<RemovalInventory> PlanMachineRemoval(const RemovalDeps& deps, const std::string& data_root);
Result<RemovalInventory> PlanUninstalledRemoval(const RemovalDeps& deps, const std::string& data_root);

struct RemovalFloor {
  uint32_t Version = 0;
  ID16 InstallationID{};
  std::string OwnerSID;
  uint32_t MinimumSchema = 0;
  uint64_t MinimumRelease = 0;
  bool operator==(const RemovalFloor&) const = default;
  static const json::Table<RemovalFloor>& JsonTable();
  bool Valid() const;
};

Status PreserveRemovalFloor(const Environment& env, const platform::Registry& registry, const Policy& policy);
// No floor and no error for a missing key.
Result<std::optional<RemovalFloor>> ReadRemovalFloorAt(const platform::Registry& registry, std::string_view key);

// Stream custody cleanup: deletes the folders "stream-identity" and "stream-generations" under
// the data root after opening and checking every entry; any failure is the stream credential
// failure "STREAM_CREDENTIAL_CUSTODY" (a top folder that exists but cannot be opened gives the
// open error itself).
Status CleanupRemovedServiceCustody(const RemovalDeps& deps, const std::string& data_root);
// The same for an opened package, which must hold its lifetime lock exclusively with the owned
// services stopped; a scope other than the Stream scopes has nothing to clean.
Status CleanupServiceCustody(const RemovalDeps& deps, const Package& package, const platform::ServiceManager& manager);

Status RemoveOwnedOperatorGroup(const Environment& env, platform::LocalGroups& groups, const Policy& policy);

}  // namespace kiv::host::custody

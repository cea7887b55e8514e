// Private storage of the host manager's per-user package: every folder and file of it is made,
// opened, replaced and checked here, so that each object the manager relies on
//   - is owned by the user (or by SYSTEM or the Administrators group),
//   - grants rights to nobody but those three,
//   - is reached by a canonical path without a link or a second name,
//   - lies below folders that no foreign account may take over.
//
// On Linux an object's owner and access list are read through platform/filesecurity: owner uid 0
// is SYSTEM, group 0 the Administrators, the group class the file's group and the other class
// BUILTIN\Users. A folder's default ACL (entries its new children inherit) stands for a DACL that
// is not protected from inheritance. A sticky folder lets a foreign account that may write it add
// entries but not delete or rename anyone else's, so its foreign grants carry no delete-child
// right: as an ancestor it is what a Windows folder granting Users the right to create files is.
// Linux has neither share modes nor deny entries: a held descriptor keeps the object it names,
// not the name (see platform/pinned), and no access list here can hold a deny entry.
//
// Errors are plain errors with fixed texts; a failed system call keeps its Windows number
// (platform/winerror), so that callers test not-found and already-exists as they would there.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/bytes/bytes.h"
#include "base/durable/durable.h"
#include "base/error/error.h"
#include "host/hostpackage/modes.h"
#include "platform/pinned/pinned.h"

namespace kiv::host::hostpackage {

using platform::PinnedHandle;

// Fixed texts of the checks.
const Error& ErrNonlocalPath();          // "nonlocal/device/ADS path"
const Error& ErrNoncanonicalComponent(); // "noncanonical path component"
const Error& ErrNoncanonicalPath();      // "noncanonical path"
const Error& ErrReparsePoint();          // "reparse point refused"
const Error& ErrObjectType();            // "unexpected object type"
const Error& ErrMultiplyLinked();        // "multiply linked file refused"
const Error& ErrNoFileID();              // "missing stable file ID"
const Error& ErrFinalPathMismatch();     // "final handle path mismatch"
const Error& ErrForeignOwner();          // "foreign owner"
const Error& ErrProtectedRequired();     // "SE_DACL_PROTECTED required"
const Error& ErrForeignInheritable();    // "foreign inheritable ACE"
const Error& ErrAncestorWritable();      // "ancestor writable by foreign SID"
const Error& ErrForeignAllow();          // "foreign allow ACE"
const Error& ErrNoEffectiveAllow();      // "no effective user allow"
const Error& ErrActivationEvidence();    // "activation evidence refused"
const Error& ErrStateUnsafe();           // "state-unsafe"

// Whether a failure is the system's "not found" (a file or a folder on its way) or "already
// exists".
bool IsNotFound(const Error& err);
bool IsExists(const Error& err);

// The user's SID: the SID of the effective uid as file security reads owners.
std::string userSID();

// The user's SID, "S-1-5-18" (SYSTEM) or "S-1-5-32-544" (Administrators).
bool allowedSID(std::string_view sid, std::string_view user);

// A canonical absolute path: "/" first, no empty, "." or ".." component, no trailing "/" except
// for the root itself ("nonlocal/device/ADS path" for a relative path or one holding a NUL or a
// backslash, "noncanonical path component", "noncanonical path").
Status cleanLocalPath(std::string_view path);

// The object open at `file` is no link, of the expected kind, a file of one name, with a stable
// id, and the kernel's path of it is `path`.
Status verifyHandleStructure(const PinnedHandle& file, const std::string& path, bool folder);

using AllowedRule = std::function<bool(std::string_view sid, std::string_view user)>;
// The owner and access-list rules of one object (the ancestor rules with `ancestor`); `allowed`
// judges the SIDs of allow entries on the object itself.
Status checkACLWithPolicy(const PinnedHandle& file, std::string_view sid, bool protected_required, bool ancestor,
                          const AllowedRule& allowed);
// verifyHandleStructure, then checkACLWithPolicy with allowedSID.
Status verifyHandle(const PinnedHandle& file, const std::string& path, std::string_view sid, bool folder,
                    bool protected_required, bool ancestor);

// cleanLocalPath, an open that follows no link, then verifyHandle; a failed check gives
// "<path>: <reason>" with the reason kept, the open's own failure is returned as it is. Files
// are opened for reading, and for writing too with `writable`.
Result<PinnedHandle> openObject(const std::string& path, std::string_view sid, bool folder, bool protected_required,
                                bool ancestor, bool writable = false);

// Every folder from the one holding `path` up to and including "/" passes openObject as an
// ancestor. `path` itself is not opened.
Status inspectAncestors(const std::string& path, std::string_view sid);

// A new private file (mode 0600, never over an existing name), open for reading and writing; its
// creation's failure is the system error as it is.
Result<durable::UniqueFd> NewPrivateFile(const std::string& path);
// A new private folder (mode 0700), then opened with openObject (protected list required).
Result<PinnedHandle> NewPrivateFolder(const std::string& path, std::string_view sid);

// The one byte lock of a lock file, taken without waiting; ERROR_LOCK_VIOLATION when it is held.
Status LockByte(const PinnedHandle& file, bool exclusive);

// The prepared package of one run, or a short-lived record for one read or publish.
struct storage {
  std::string bundle;
  std::string state;
  std::string snapshot;
  std::string executable;
  uint8_t mode = 0;
  bool preview = false;  // the run has a preview runtime (its resume needs a pairing)
  std::string root;
  std::string secrets;
  bool unpaired = false;
  std::string self;
  std::vector<PinnedHandle> held;
  std::optional<PinnedHandle> lock;

  // The exclusive "launcher.lock" of root (of bundle when root is empty), never waiting:
  // "launcher lock occupied/unavailable: <cause>".
  Status takeLock();
  // Writes state/<name> atomically through a private temporary file in the same folder.
  Status publish(std::string_view name, ByteView bytes, bool replace);
  // Checks the state folder: its origin marker, no activation evidence, every entry private;
  // with `resume` also the pairing and the two identity files.
  Status revalidate(bool resume);
  // Releases the held handles (last first) and the lock.
  Status close();
  Result<bool> previewPaired();
  bool needsPair() const { return unpaired; }
};

// "launcher lock occupied/unavailable"
const Error& ErrLauncherLock();

}  // namespace kiv::host::hostpackage

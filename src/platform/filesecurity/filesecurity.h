// File security descriptors on POSIX files: an owner, a group and an access list, set when a file
// or folder is created and read back from the open descriptor.
//
// The host's rules speak in SID texts and access masks, so this module maps the POSIX facts onto
// them once, in both directions:
//   - owner uid 0 is LocalSystem ("S-1-5-18"); group gid 0 stands for BUILTIN\Administrators
//     ("S-1-5-32-544"); the "other" class stands for BUILTIN\Users ("S-1-5-32-545");
//   - any other uid or gid maps through platform::UserSID / GroupSID of the identity config (a
//     service account's uid reads as its service SID);
//   - permission bits become access masks: read FILE_GENERIC_READ (0x00120089), write
//     FILE_GENERIC_WRITE (0x00120116, plus delete-child 0x40 on a folder), execute
//     FILE_GENERIC_EXECUTE (0x001200A0); the owner's entry adds READ_CONTROL, WRITE_DAC and
//     WRITE_OWNER (the owner can always chmod and chown away), and rwx for the owner reads as
//     FILE_ALL_ACCESS (0x001F01FF). Named ACL entries are limited by the ACL mask entry.
//   - A POSIX object never inherits entries after it is created, so every descriptor read back has
//     its DACL present and protected. Deny entries cannot be expressed and are refused on write.
//
// Passing through folders: every account of the real platform holds the right to pass through a
// folder it may not list (the change-notify privilege, "bypass traverse checking"), so an account
// handed a path below such a folder opens what its own entries there allow. POSIX asks for search
// permission on every folder of the path instead. The stand-in of that right is a passage entry:
// a named-user entry with search alone (--x) on a folder, granted to one account on the folders it
// must pass (`GrantPassage`). It reads back as an allowed entry of FILE_GENERIC_EXECUTE without
// inheritance flags (`IsPassageEntry`). A check that expects one on a folder removes exactly that
// entry for exactly that account (`WithoutPassage`) before its own rules; every other check sees an
// entry it does not expect, as before.
//
// A small SDDL subset describes the descriptors the host writes:
//   "O:<sid>G:<sid>D:P(A;<flags>;<mask>;;;<sid>)..." (flags empty, OI, CI or OICI) with the aliases SY, BA, BU, WD and the masks FA,
//   GA, GR, GW, GX, FR, FW, FX, KA, KR or 0x<hex>.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/durable/durable.h"
#include "base/error/error.h"
#include "platform/identity/identity.h"

namespace kiv::platform {

inline constexpr uint32_t kAccessFileAll = 0x001F01FF;
inline constexpr uint32_t kAccessFileGenericRead = 0x00120089;
inline constexpr uint32_t kAccessFileGenericWrite = 0x00120116;
inline constexpr uint32_t kAccessFileGenericExecute = 0x001200A0;
inline constexpr uint32_t kAccessDeleteChild = 0x40;
inline constexpr uint32_t kAccessDelete = 0x10000;
inline constexpr uint32_t kAccessReadControl = 0x20000;
inline constexpr uint32_t kAccessWriteDAC = 0x40000;
inline constexpr uint32_t kAccessWriteOwner = 0x80000;
inline constexpr uint32_t kAccessGenericAll = 0x10000000;
inline constexpr uint32_t kAccessGenericExecute = 0x20000000;
inline constexpr uint32_t kAccessGenericWrite = 0x40000000;
inline constexpr uint32_t kAccessGenericRead = 0x80000000;

inline constexpr uint8_t kAceAccessAllowed = 0;
inline constexpr uint8_t kAceAccessDenied = 1;

// "invalid security descriptor": an SDDL text outside the subset, or a descriptor POSIX cannot
// hold (a deny entry, an unknown SID, an owner that is not a user).
const Error& ErrInvalidSecurityDescriptor();

struct AccessEntry {
  uint8_t type = kAceAccessAllowed;
  uint16_t size = 0;  // the entry size a Windows ACE would have: 8 + SID length
  std::string sid;
  uint32_t mask = 0;
  // Inheritance flags (object and container inherit, 0x1 and 0x2). A POSIX object never passes
  // entries on after its children exist; the flags are kept in the descriptor only.
  uint8_t flags = 0;
  bool operator==(const AccessEntry&) const = default;
};

struct SecurityDescriptor {
  std::string owner;  // empty when the object has none
  std::string group;
  bool dacl_present = false;
  bool dacl_protected = false;
  std::vector<AccessEntry> dacl;
  bool operator==(const SecurityDescriptor&) const = default;
};

// The binary length of a SID text ("S-1-5-18" is 12 bytes): "S-1-", an identifier authority below
// 2^48 and up to 15 sub-authorities of 32 bits, all decimal. 0 for text that is not such a SID.
size_t SidLength(std::string_view sid);

Result<SecurityDescriptor> ParseSDDL(std::string_view sddl);

// The identity mapping the file-security functions use by default: the machine sub-authorities of
// /etc/machine-id, read once. When it cannot be read or names no machine, the mapping's machine is
// unknown: no SID of this machine's accounts resolves under it, and ReadSecurity refuses.
const IdentityConfig& DefaultFileIdentity();

// Who a SID names on a POSIX object: a uid, a gid, or the "other" class (BUILTIN\Users and
// Everyone); nullopt for a SID no local account or group stands for.
struct FilePrincipal {
  enum Kind { kUser, kGroup, kOther } kind = kOther;
  uint32_t id = 0;
};
std::optional<FilePrincipal> ResolveFileSID(const IdentityConfig& ids, std::string_view sid);

// The SID of a uid or gid as file security sees it.
std::string FileOwnerSID(const IdentityConfig& ids, uid_t uid);
std::string FileGroupSID(const IdentityConfig& ids, gid_t gid);

// "file security: the machine id could not be read": a mapping whose machine is unknown.
const Error& ErrMachineUnknown();

// Reads the descriptor of an open file or folder, or of an O_PATH descriptor (a socket).
Result<SecurityDescriptor> ReadSecurity(int fd, const IdentityConfig& ids = DefaultFileIdentity());

// Sets owner, group, mode and access list of an open file or folder, or of an O_PATH descriptor
// (a socket), from the descriptor.
Status ApplySecurity(int fd, const SecurityDescriptor& sd, bool directory,
                     const IdentityConfig& ids = DefaultFileIdentity());

// The passage entry of `sid` (see above) as a folder's descriptor reads it.
AccessEntry PassageEntry(std::string_view sid);
bool IsPassageEntry(const AccessEntry& entry, std::string_view sid);
// The descriptor without the passage entry of `sid`; any other entry of sid, or a passage entry of
// another SID, stays.
SecurityDescriptor WithoutPassage(SecurityDescriptor sd, std::string_view sid);
// Adds the passage entry of `sid`, a user other than the folder's owner and other than root, to
// an open folder's access list, changing nothing else. Granting it again changes nothing; sid
// holding an entry of other rights there, or a mask narrower than the list's group class (which
// a new mask would widen), refuses.
Status GrantPassage(int folder, std::string_view sid, const IdentityConfig& ids = DefaultFileIdentity());
// Takes the passage entry of `sid` off an open folder's access list again, the mask recalculated
// over the entries that stay (and dropped with the last named entry), changing nothing else.
// Nothing to take is no change; sid holding an entry of other rights there refuses, as does a
// sid that is not a user's.
Status WithdrawPassage(int folder, std::string_view sid, const IdentityConfig& ids = DefaultFileIdentity());

// Creates a new file (O_CREAT|O_EXCL, never following a link at any component) with mode 0 and
// then the descriptor applied before any byte is written; flags are added to O_WRONLY. On a
// failure after creation the file is removed again.
Result<durable::UniqueFd> CreateFileWithSecurity(const std::string& path, const SecurityDescriptor& sd,
                                                 int flags = 0, const IdentityConfig& ids = DefaultFileIdentity());
// Creates a new folder with the descriptor applied.
Status CreateFolderWithSecurity(const std::string& path, const SecurityDescriptor& sd,
                                const IdentityConfig& ids = DefaultFileIdentity());

}  // namespace kiv::platform

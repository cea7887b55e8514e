// The client's per-user install root and the folder checks of the self-update: the folders on the
// way to a root pinned by descriptor, each one's owner and access list judged, private files made
// new, and finished files moved into place without replacing anything.
//
// The install root stands for the Windows folder Local Application Data\Programs\KivConnect:
// $XDG_DATA_HOME/Programs/KivConnect when XDG_DATA_HOME is set and absolute, else the user's
// local application data folder (platform/roots: ~/.local/share under the platform root) joined
// with Programs/KivConnect.
//
// A safe ancestor is owned by a trusted principal (the current user, or root, which stands for
// LocalSystem) and grants no one else a right to rename, delete or re-permission what it holds:
// the folder's descriptor as platform/filesecurity reads it (mode bits and POSIX ACL entries as
// access masks) may give an untrusted SID no bit of 0x500D0040 (generic all and write, write
// owner and DAC, delete and delete child). Write on a folder reads as FILE_GENERIC_WRITE plus
// delete child; in a sticky folder (mode 01000, such as /tmp) no one but an entry's owner may
// rename or remove it, so there delete child is taken off the entries of untrusted SIDs and their
// write reads as create-only, as the Windows check lets untrusted principals create files. The
// owner check still applies, so a sticky folder is safe only when its owner is the user or root.
// Root's group (gid 0) stands for BUILTIN\Administrators and is trusted too.
#pragma once

#include <string>

#include "base/durable/durable.h"
#include "base/error/error.h"
#include "platform/pinned/pinned.h"
#include "platform/privatestorage/privatestorage.h"

namespace kiv::platform {

// "unsafe ancestor folder": an owner or an access entry the ancestor check refuses.
const Error& ErrUnsafeAncestor();
// "pinned folder refused": the path names no real folder, or the folder the descriptor holds is
// not found under the path itself.
const Error& ErrPinnedFolderRefused();
// "install root unavailable": neither XDG_DATA_HOME nor the local application data folder gives
// an absolute path.
const Error& ErrInstallRootUnavailable();

// The install root, cleaned.
Result<std::string> NativeInstallRoot();

// The owner and access-list check of an open folder; errors reading its security descriptor are
// returned unchanged.
Status SafeAncestor(int folder_fd);

// Opens an existing folder by its absolute path without following a link anywhere on it, and
// keeps it only when it is a folder whose final path is the cleaned path exactly; else
// ErrPinnedFolderRefused (errors of the open itself unchanged).
Result<PinnedHandle> PinDirectory(const std::string& path);

// A new private file (owner the user, mode 0600, no extended ACL entries), opened for reading
// and writing; an existing name (a link included) is an error, never opened. A program (kProgram)
// is the same with mode 0700, so that the system can execute it.
Result<durable::UniqueFd> CreatePrivateNew(const std::string& path, PrivateKind kind = PrivateKind::kFile);

// Moves a finished file to `target` in the same file system without replacing anything there
// (RENAME_NOREPLACE), then syncs the target's folder. An existing target fails with EEXIST and
// the source stays.
Status PublishNoReplace(const std::string& source, const std::string& target);

}  // namespace kiv::platform

// Pinned handles: a file or folder opened without following a link, whose identity is kept so
// that every later use can prove it is still the object that was checked.
//
// Opening never follows a symbolic link at any component (openat2 with RESOLVE_NO_SYMLINKS, or a
// walk with O_NOFOLLOW per component where the kernel lacks openat2). The handle records the
// device and inode it opened; Recheck compares them with the open descriptor and with what the
// name resolves to now. Reading and executing go through the held descriptor only, never through
// the name again.
//
// Weaker than the Windows original: Linux has no share modes, so holding a descriptor does not
// stop anyone from renaming, unlinking or replacing the name, nor anyone the file's mode and
// access list allow from writing to it. Callers therefore Recheck before every use, and a name
// that no longer resolves to the pinned inode is refused then. Package custody admits only
// files that no one but uid 0 and group 0 (SYSTEM and Administrators) may write.
//
// Errors of system calls carry their Windows number (platform/winerror) and errno.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <string>

#include "base/bytes/bytes.h"
#include "base/durable/durable.h"
#include "base/error/error.h"
#include "platform/winerror/winerror.h"

namespace kiv::platform {

// "pinned object changed": the name no longer resolves to the object that was opened.
const Error& ErrPinnedObjectChanged();

// True for a "not found" system error (ERROR_FILE_NOT_FOUND or ERROR_PATH_NOT_FOUND).
bool IsNotFoundError(const Error& err);

// Whether two descriptions of file-system objects (a PinnedInfo, an EntryInfo, or any other with
// a device and an inode) name the same object.
template <typename A, typename B>
  requires requires(const A& a, const B& b) {
    a.device == b.device;
    a.inode == b.inode;
  }
bool SameObject(const A& a, const B& b) {
  return a.device == b.device && a.inode == b.inode;
}

struct PinnedInfo {
  bool directory = false;
  bool regular = false;
  bool symlink = false;
  uint64_t links = 0;
  uint64_t size = 0;
  dev_t device = 0;
  ino_t inode = 0;
};

class PinnedHandle {
 public:
  enum class Access { kRead, kReadWrite };

  // Opens an existing object by an absolute path. With `directory` the object must be a folder
  // (O_DIRECTORY); otherwise it is opened for reading (and writing with kReadWrite) whatever its
  // kind, which opened() reports for the caller to judge. A symbolic link anywhere on the path
  // fails the open.
  static Result<PinnedHandle> Open(const std::string& path, bool directory, Access access = Access::kRead);
  // Opens `name`, one component (no "/", not "." or ".."), inside the pinned folder `folder`,
  // relative to its descriptor, without following a link, as Open does. The handle is named
  // folder.path() + "/" + name, which its Recheck resolves as for any other handle.
  static Result<PinnedHandle> OpenAt(const PinnedHandle& folder, const std::string& name, bool directory,
                                     Access access = Access::kRead);

  PinnedHandle() = default;
  PinnedHandle(PinnedHandle&&) noexcept = default;
  PinnedHandle& operator=(PinnedHandle&&) noexcept = default;

  bool valid() const { return fd_.valid(); }
  int fd() const { return fd_.get(); }
  // The name it was opened by.
  const std::string& path() const { return path_; }
  const PinnedInfo& opened() const { return opened_; }

  // The object's facts now, from the descriptor.
  Result<PinnedInfo> Info() const;
  // The path the kernel gives the open object (/proc/self/fd), empty when it cannot tell.
  Result<std::string> FinalPath() const;
  // The descriptor still holds the opened object and the name still resolves, without following
  // links, to the same device and inode; else ErrPinnedObjectChanged (or the lookup's error).
  Status Recheck() const;
  // Reads from offset 0 through the descriptor: at most `limit` bytes (a longer file yields the
  // first `limit` bytes; callers pass their bound plus one to detect it).
  Result<Bytes> ReadPrefix(size_t limit) const;

  // Locks or unlocks byte 0 (length 1) with an open-file-description lock, never waiting: a lock
  // held elsewhere is ERROR_LOCK_VIOLATION.
  Status LockByte0(bool exclusive) const;
  Status UnlockByte0() const;

  void Close() { fd_.Reset(); }
  // Closes the descriptor and reports the close's failure; the handle is invalid afterwards
  // either way.
  Status CloseChecked();

 private:
  static Result<PinnedHandle> OpenIn(int dirfd, const std::string& name, const std::string& path, bool directory,
                                     Access access);
  std::string path_;
  durable::UniqueFd fd_;
  PinnedInfo opened_;
};

// The cleaned form of an absolute or relative "/"-separated path: repeated separators and "."
// components removed, ".." resolved lexically, no trailing separator.
std::string CleanPath(const std::string& path);

}  // namespace kiv::platform

// Files and folders by name or through an open folder: what an entry is, the names a folder
// holds, reads at an offset, and the removal of entries.
//
// Where a function says it does not follow a link, a symbolic link is reported or refused as
// what it is; elsewhere names resolve as the system resolves them. Errors of system calls carry
// their Windows number (platform/winerror) and errno, a missing object being
// ERROR_FILE_NOT_FOUND; their text is "<operation> <the caller's name for the object>: ...".
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "base/durable/durable.h"
#include "base/error/error.h"
#include "platform/pinned/pinned.h"

namespace kiv::platform {

enum class EntryKind { kFile, kFolder, kLink, kOther };

struct EntryInfo {
  EntryKind kind = EntryKind::kOther;
  dev_t device = 0;
  ino_t inode = 0;
  uid_t owner = 0;          // the account that owns it
  bool executable = false;  // its mode lets someone (its owner, group or others) execute it
  bool shared_writable = false;  // its mode lets its group or others write it
};

// What path names, its last component not followed (a link is kLink): "stat <path>".
Result<EntryInfo> EntryOf(const std::string& path);
// What the entry `name` (one component) of the folder open at `folder` is, not followed:
// "stat <what>".
Result<EntryInfo> EntryAt(int folder, const std::string& name, std::string_view what);
// What the object open at fd is: "stat <what>".
Result<EntryInfo> EntryOfOpen(int fd, std::string_view what);
// What path names with every link on its way followed, the last one too: "stat <path>".
Result<EntryInfo> EntryOfTarget(const std::string& path);
// The absolute path of what path names, every link and "." or ".." resolved: "realpath <path>".
Result<std::string> ResolvedPath(const std::string& path);

// Whether path names something (links followed): false when it, or a folder on its way, is
// missing; "access <path>" for any other failure.
Result<bool> Exists(const std::string& path);

// Opens the sub-folder `name` (one component) of the folder open at `folder`, refusing a link
// in its place: "open <what>".
Result<durable::UniqueFd> OpenFolderAt(int folder, const std::string& name, std::string_view what);

// The names a folder holds, "." and ".." left out, in the order the system lists them.
class FolderReader {
 public:
  // Reads the folder at path, opened refusing a symbolic link at any component (OpenNoFollow's
  // errors), or with Links::kFollow as the system opens it: "opendir <path>".
  static Result<FolderReader> Open(const std::string& path, durable::Links links = durable::Links::kRefuse);
  // Reads the folder open at `folder` through a descriptor of its own; `folder` stays the
  // caller's: "open <what>", "opendir <what>".
  static Result<FolderReader> OpenAt(int folder, std::string_view what);

  FolderReader(FolderReader&& other) noexcept : stream_(other.stream_) { other.stream_ = nullptr; }
  FolderReader& operator=(FolderReader&&) = delete;
  FolderReader(const FolderReader&) = delete;
  FolderReader& operator=(const FolderReader&) = delete;
  ~FolderReader();

  // The next name; nullopt once every name was read.
  std::optional<std::string> Next();

 private:
  explicit FolderReader(void* stream) : stream_(stream) {}
  void* stream_;  // the system's folder stream
};

// Reads at most buffer.size() bytes at `offset` through fd, restarting a read a signal
// interrupted; 0 at the end of the file: "read <what>".
Result<size_t> ReadAt(int fd, uint64_t offset, std::span<std::byte> buffer, std::string_view what);

// Sets the permission bits of what path names (links followed) to `mode`: "chmod <path>".
Status SetMode(const std::string& path, mode_t mode);

// Removes the file or link path names (a link, not what it leads to): "delete <path>".
Status RemoveFile(const std::string& path);
// RemoveFile, Ok as well when nothing has the name (ENOENT, a missing folder on the way too).
Status RemoveFileIfPresent(const std::string& path);
// Removes the empty folder path names: "rmdir <path>".
Status RemoveFolder(const std::string& path);
// Removes the entry path names if it still is the object `pinned` describes (the same device
// and inode, its last component not followed), else ErrPinnedObjectChanged and nothing is
// removed. The folder that holds it is opened refusing a symbolic link at any component
// (OpenNoFollow's errors). With `folder` the entry is removed as a folder, which must be empty:
// "stat <path>", "delete <path>".
Status RemoveIfStill(const std::string& path, bool folder, const PinnedInfo& pinned);

}  // namespace kiv::platform

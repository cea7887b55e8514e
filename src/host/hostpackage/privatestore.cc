#include "host/hostpackage/privatestore.h"

#include <sys/stat.h>

#include <algorithm>
#include <cctype>

#include "base/encoding/casefold.h"
#include "base/crypto/crypto.h"
#include "base/encoding/encoding.h"
#include "base/json/json.h"
#include "p2p/ruri/paired.h"
#include "platform/files/files.h"
#include "platform/filesecurity/filesecurity.h"
#include "platform/identity/identity.h"
#include "platform/privatestorage/privatestorage.h"
#include "platform/winerror/winerror.h"

namespace kiv::host::hostpackage {

#define KIV_FIXED_ERROR(name, text)          \
  const Error& name() {                      \
    static const Error err = Error::New(text); \
    return err;                              \
  }

KIV_FIXED_ERROR(ErrNonlocalPath, "nonlocal/device/ADS path")
KIV_FIXED_ERROR(ErrNoncanonicalComponent, "noncanonical path component")
KIV_FIXED_ERROR(ErrNoncanonicalPath, "noncanonical path")
KIV_FIXED_ERROR(ErrReparsePoint, "reparse point refused")
KIV_FIXED_ERROR(ErrObjectType, "unexpected object type")
KIV_FIXED_ERROR(ErrMultiplyLinked, "multiply linked file refused")
KIV_FIXED_ERROR(ErrNoFileID, "missing stable file ID")
KIV_FIXED_ERROR(ErrFinalPathMismatch, "final handle path mismatch")
KIV_FIXED_ERROR(ErrForeignOwner, "foreign owner")
KIV_FIXED_ERROR(ErrProtectedRequired, "SE_DACL_PROTECTED required")
KIV_FIXED_ERROR(ErrForeignInheritable, "foreign inheritable ACE")
KIV_FIXED_ERROR(ErrAncestorWritable, "ancestor writable by foreign SID")
KIV_FIXED_ERROR(ErrForeignAllow, "foreign allow ACE")
KIV_FIXED_ERROR(ErrNoEffectiveAllow, "no effective user allow")
KIV_FIXED_ERROR(ErrActivationEvidence, "activation evidence refused")
KIV_FIXED_ERROR(ErrStateUnsafe, "state-unsafe")
KIV_FIXED_ERROR(ErrLauncherLock, "launcher lock occupied/unavailable")

#undef KIV_FIXED_ERROR

namespace {

// Rights that let an account take a folder over: GENERIC_WRITE, GENERIC_ALL, WRITE_OWNER,
// WRITE_DAC, DELETE and FILE_DELETE_CHILD.
constexpr uint32_t kTakeOverRights = 0x500D0040;

std::string Parent(const std::string& path) {
  size_t slash = path.rfind('/');
  if (slash == 0 || slash == std::string::npos) return "/";
  return path.substr(0, slash);
}

// The object's own mode bits, from the descriptor already held.
Result<mode_t> ModeOf(int fd) {
  struct stat st {};
  if (fstat(fd, &st) != 0) return Fail(platform::ErrnoError("read object attributes", errno));
  return st.st_mode;
}

bool IsLinkRefusal(const Error& err) {
  return Is(err, durable::ErrSymlink()) || durable::Errno(err) == ELOOP ||
         (As<platform::WinErrorCode>(err) != nullptr && As<platform::WinErrorCode>(err)->errno_value == ELOOP);
}

}  // namespace

bool IsNotFound(const Error& err) { return platform::IsNotFoundError(err) || durable::IsNotFound(err); }

bool IsExists(const Error& err) {
  return platform::IsWinError(err, platform::kErrorAlreadyExists) || platform::IsWinError(err, 80) ||
         durable::Errno(err) == EEXIST;
}

std::string userSID() { return platform::FileOwnerSID(platform::DefaultFileIdentity(), geteuid()); }

bool allowedSID(std::string_view sid, std::string_view user) {
  return sid == user || sid == platform::kSystemSID || sid == platform::kAdministratorsSID;
}

Status cleanLocalPath(std::string_view path) {
  if (path.empty() || path.front() != '/' || path.find('\0') != std::string_view::npos) return Fail(ErrNonlocalPath());
  if (path == "/") return Ok();
  std::string_view rest = path.substr(1);
  size_t start = 0;
  while (true) {
    size_t slash = rest.find('/', start);
    std::string_view part = rest.substr(start, slash == std::string_view::npos ? std::string_view::npos : slash - start);
    if (part == "." || part == "..") return Fail(ErrNoncanonicalComponent());
    if (part.empty()) return Fail(ErrNoncanonicalPath());  // a doubled or trailing separator
    if (slash == std::string_view::npos) break;
    start = slash + 1;
  }
  return Ok();
}

Status verifyHandleStructure(const PinnedHandle& file, const std::string& path, bool folder) {
  Result<platform::PinnedInfo> info = file.Info();
  if (!info) return Fail(info.error());
  if (info->symlink) return Fail(ErrReparsePoint());
  if (info->directory != folder || (!folder && !info->regular)) return Fail(ErrObjectType());
  if (!folder && info->links != 1) return Fail(ErrMultiplyLinked());
  if (info->inode == 0) return Fail(ErrNoFileID());
  Result<std::string> final_path = file.FinalPath();
  if (!final_path || final_path->empty()) {
    return Fail(Error::Describe("final path unavailable: ", final_path ? Error::New("unknown") : final_path.error()));
  }
  if (*final_path != path) return Fail(ErrFinalPathMismatch());
  return Ok();
}

Status checkACLWithPolicy(const PinnedHandle& file, std::string_view sid, bool protected_required, bool ancestor,
                          const AllowedRule& allowed) {
  Result<platform::SecurityDescriptor> sd = platform::ReadSecurity(file.fd());
  if (!sd) return Fail(sd.error());
  Result<mode_t> mode = ModeOf(file.fd());
  if (!mode) return Fail(mode.error());
  const bool folder = S_ISDIR(*mode);
  if (!ancestor && (sd->owner.empty() || !allowedSID(sd->owner, sid))) return Fail(ErrForeignOwner());
  if (!sd->dacl_present) return Fail(Error::New("DACL absent"));
  if (protected_required && folder) {
    Result<bool> inherits = platform::HasInheritableEntries(file.fd());
    if (!inherits) return Fail(inherits.error());
    if (*inherits) return Fail(ErrProtectedRequired());
  }
  const bool sticky = folder && (*mode & S_ISVTX) != 0;
  bool effective_user_allow = false;
  for (const platform::AccessEntry& entry : sd->dacl) {
    if (entry.type != platform::kAceAccessAllowed) return Fail(Error::New(fmt::format("unsupported/deny ACE {}", entry.type)));
    if (entry.size < 16) return Fail(Error::New("short ACE"));
    if (platform::SidLength(entry.sid) == 0 || entry.size < platform::SidLength(entry.sid) + 8) {
      return Fail(Error::New("invalid ACE SID"));
    }
    uint32_t mask = entry.mask;
    // Only the folder's owner (and SYSTEM) may delete or rename another's entry in a sticky folder.
    if (sticky && entry.sid != sd->owner) mask &= ~platform::kAccessDeleteChild;
    if (ancestor) {
      if (!allowedSID(entry.sid, sid) && (mask & kTakeOverRights) != 0) return Fail(ErrAncestorWritable());
      continue;
    }
    if (!allowed(entry.sid, sid)) return Fail(ErrForeignAllow());
    if (entry.sid == sid && mask != 0) effective_user_allow = true;
  }
  if (!ancestor && !effective_user_allow) return Fail(ErrNoEffectiveAllow());
  return Ok();
}

Status verifyHandle(const PinnedHandle& file, const std::string& path, std::string_view sid, bool folder,
                    bool protected_required, bool ancestor) {
  if (Status s = verifyHandleStructure(file, path, folder); !s) return s;
  return checkACLWithPolicy(file, sid, protected_required, ancestor, allowedSID);
}

Result<PinnedHandle> openObject(const std::string& path, std::string_view sid, bool folder, bool protected_required,
                                bool ancestor, bool writable) {
  if (Status s = cleanLocalPath(path); !s) return Fail(s.error());
  Result<PinnedHandle> handle = PinnedHandle::Open(
      path, folder, writable ? PinnedHandle::Access::kReadWrite : PinnedHandle::Access::kRead);
  if (!handle) {
    // A link at the path (or on its way) is opened as itself on Windows and then refused.
    if (IsLinkRefusal(handle.error())) return Fail(Error::Wrap(path + ": ", ErrReparsePoint()));
    // O_DIRECTORY on something else: the type check's refusal.
    if (folder && As<platform::WinErrorCode>(handle.error()) != nullptr &&
        As<platform::WinErrorCode>(handle.error())->errno_value == ENOTDIR && !IsNotFound(handle.error())) {
      return Fail(Error::Wrap(path + ": ", ErrObjectType()));
    }
    return Fail(handle.error());
  }
  if (Status s = verifyHandle(*handle, path, sid, folder, protected_required, ancestor); !s) {
    return Fail(Error::Wrap(path + ": ", s.error()));
  }
  return handle;
}

Status inspectAncestors(const std::string& path, std::string_view sid) {
  if (Status s = cleanLocalPath(path); !s) return s;
  if (path == "/") return Ok();
  std::string folder = Parent(path);
  while (true) {
    Result<PinnedHandle> h = openObject(folder, sid, true, false, true);
    if (!h) return Fail(h.error());
    if (folder == "/") return Ok();
    folder = Parent(folder);
  }
}

Result<durable::UniqueFd> NewPrivateFile(const std::string& path) {
  if (Status s = cleanLocalPath(path); !s) return Fail(s.error());
  return platform::CreatePrivateFile(path);
}

Result<PinnedHandle> NewPrivateFolder(const std::string& path, std::string_view sid) {
  if (Status s = cleanLocalPath(path); !s) return Fail(s.error());
  if (Status s = platform::MakePrivateFolder(path); !s) return Fail(s.error());
  return openObject(path, sid, true, true, false);
}

Status LockByte(const PinnedHandle& file, bool exclusive) { return file.LockByte0(exclusive); }

namespace {

std::string_view AsText(ByteView bytes) { return {reinterpret_cast<const char*>(bytes.data()), bytes.size()}; }

}  // namespace

Status storage::takeLock() {
  const std::string path = (root.empty() ? bundle : root) + "/launcher.lock";
  Result<durable::UniqueFd> made = NewPrivateFile(path);
  if (!made && !IsExists(made.error())) return Fail(made.error());
  made = durable::UniqueFd();
  Result<PinnedHandle> file = PinnedHandle::Open(path, false, PinnedHandle::Access::kReadWrite);
  if (!file) return Fail(file.error());
  if (Status s = verifyHandle(*file, path, self, false, true, false); !s) return s;
  if (Status s = LockByte(*file, true); !s) return Fail(Error::Wrap("launcher lock occupied/unavailable: ", s.error()).Because(ErrLauncherLock()));
  lock = std::move(*file);
  return Ok();
}

Status storage::publish(std::string_view name, ByteView bytes, bool replace) {
  const std::string target = state + "/" + std::string(name);
  if (replace) {
    Result<PinnedHandle> existing = openObject(target, self, false, true, false);
    if (!existing && !IsNotFound(existing.error())) return Fail(existing.error());
  }
  const std::string temp = state + "/.native-" + encoding::HexEncode(crypto::RandomBytes(16)) + ".tmp";
  Result<durable::UniqueFd> file = NewPrivateFile(temp);
  if (!file) return Fail(file.error());
  Status done = durable::WriteSyncClose(std::move(*file), bytes, temp, platform::ErrnoError);
  if (done) {
    done = replace ? durable::ReplaceWriteThrough(temp, target, platform::ErrnoError)
                   : durable::RenameNoReplace(temp, target, platform::ErrnoError);
    if (done && !replace) done = durable::SyncFolder(state, platform::ErrnoError);
  }
  if (!done && !durable::Replaced(done.error())) (void)platform::RemoveFileIfPresent(temp);
  return done;
}

namespace {

// The walk of a state folder, in lexical order, the folder itself left out.
Status WalkState(const std::string& folder, const storage& s, const ModeFiles& files) {
  Result<platform::FolderReader> reader = platform::FolderReader::Open(folder);
  if (!reader) return Fail(reader.error());
  std::vector<std::string> names;
  while (std::optional<std::string> n = reader->Next()) names.push_back(*n);
  std::sort(names.begin(), names.end());
  for (const std::string& name : names) {
    const std::string lower = encoding::AsciiFold(name);
    if (lower.rfind("activation-", 0) == 0) return Fail(ErrActivationEvidence());
    const std::string path = folder + "/" + name;
    Result<platform::EntryInfo> entry = platform::EntryOf(path);
    if (!entry) return Fail(entry.error());
    const bool is_folder = entry->kind == platform::EntryKind::kFolder;
    const bool top = folder == s.state;
    const bool protect = top && (name == files.origin_file || name == files.config_file || lower == "activation.lock");
    Result<PinnedHandle> h = openObject(path, s.self, is_folder, protect, false);
    if (!h) return Fail(h.error());
    if (lower == "activation.lock") {
      Result<platform::PinnedInfo> info = h->Info();
      if (!info || is_folder || info->size != 0) return Fail(Error::New("invalid activation.lock"));
    }
    h->Close();
    if (is_folder) {
      if (Status st = WalkState(path, s, files); !st) return st;
    }
  }
  return Ok();
}

}  // namespace

Status storage::revalidate(bool resume) {
  const ModeFiles files = FilesOf(Mode{mode});
  Result<PinnedHandle> marker = openObject(state + "/" + std::string(files.origin_file), self, false, true, false);
  if (!marker) return Fail(Error::Wrap("origin marker required: ", marker.error()));
  Result<Bytes> bytes = marker->ReadPrefix(257);
  if (!bytes) return Fail(bytes.error());
  if (bytes->size() > 256) return Fail(Error::New("origin marker exceeds 256 bytes"));
  if (Status st = CheckOriginMarker(Mode{mode}, AsText(*bytes)); !st) return st;
  if (Status st = WalkState(state, *this, files); !st) return st;
  if (!resume) return Ok();
  if (preview) {
    Result<bool> paired = previewPaired();
    if (!paired) return Fail(paired.error());
    if (!*paired) return Fail(ErrStateUnsafe());
  }
  for (const char* name : {"host.key", "paired.json"}) {
    Result<PinnedHandle> h = openObject(state + "/" + name, self, false, false, false);
    if (!h) return Fail(Error::Wrap(fmt::format("resume requires safe {}: ", name), h.error()));
  }
  return Ok();
}

Status storage::close() {
  std::vector<Error> errors;
  for (auto it = held.rbegin(); it != held.rend(); ++it) {
    if (Status s = it->CloseChecked(); !s) errors.push_back(s.error());
  }
  held.clear();
  if (lock) {
    if (Status s = lock->UnlockByte0(); !s) errors.push_back(s.error());
    if (Status s = lock->CloseChecked(); !s) errors.push_back(s.error());
    lock.reset();
  }
  if (!errors.empty()) return Fail(Error::Join(std::move(errors)));
  return Ok();
}

Result<bool> storage::previewPaired() {
  bool key_present = false;
  Result<PinnedHandle> key = openObject(state + "/host.key", self, false, false, false);
  if (key) {
    key_present = true;
    Result<platform::PinnedInfo> info = key->Info();
    if (!info || info->size != 64) return Fail(ErrStateUnsafe());
  } else if (!IsNotFound(key.error())) {
    return Fail(key.error());
  }
  const std::string paired_path = state + "/paired.json";
  Result<PinnedHandle> paired = openObject(paired_path, self, false, false, false);
  if (!paired) {
    if (IsNotFound(paired.error())) return false;
    return Fail(paired.error());
  }
  if (!key_present) return Fail(ErrStateUnsafe());
  Result<platform::PinnedInfo> info = paired->Info();
  if (!info || info->size > 1048576) return Fail(ErrStateUnsafe());
  Result<p2p::ruri::PairedStore> store = p2p::ruri::LoadPairedStore(paired_path);
  if (!store) return Fail(store.error());
  return store->HasBinding();
}

}  // namespace kiv::host::hostpackage

#include "platform/registry/registry.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/acl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <acl/libacl.h>

#include <algorithm>
#include <cerrno>
#include <map>

#include "base/durable/durable.h"
#include "base/durable/lock_file.h"
#include "base/encoding/casefold.h"
#include "base/encoding/encoding.h"
#include "base/json/json.h"
#include "base/json/record.h"
#include "platform/winerror/winerror.h"

namespace kiv::platform {
namespace {

constexpr size_t kKeyFileLimit = 1 << 20;
// A key's lock is held only for one read and one write of its file; a wait beyond this means
// the holder is stuck, and the change fails with ERROR_LOCK_VIOLATION instead of hanging.
constexpr Duration kKeyLockWait = std::chrono::seconds(10);

struct StoredValue {
  std::string name;
  uint32_t type = 0;
  Bytes data;
  static const json::Table<StoredValue>& JsonTable() {
    static const json::Table<StoredValue> t{{json::Required("name", &StoredValue::name),
                                             json::Required("type", &StoredValue::type),
                                             json::Required("data", &StoredValue::data)}};
    return t;
  }
};

struct StoredAce {
  uint32_t type = 0;
  std::string sid;
  uint32_t mask = 0;
  uint32_t flags = 0;
  static const json::Table<StoredAce>& JsonTable() {
    static const json::Table<StoredAce> t{{json::Required("type", &StoredAce::type),
                                           json::Required("sid", &StoredAce::sid),
                                           json::Required("mask", &StoredAce::mask),
                                           json::Optional("flags", &StoredAce::flags)}};
    return t;
  }
};

struct StoredKey {
  std::string name;
  std::string owner;
  bool dacl_present = true;  // false for a NULL DACL
  bool protected_dacl = false;
  std::vector<StoredAce> dacl;
  std::vector<StoredValue> values;
  static const json::Table<StoredKey>& JsonTable() {
    static const json::Table<StoredKey> t{{json::Required("name", &StoredKey::name),
                                           json::Required("owner", &StoredKey::owner),
                                           json::Optional("present", &StoredKey::dacl_present),
                                           json::Required("protected", &StoredKey::protected_dacl),
                                           json::Required("dacl", &StoredKey::dacl),
                                           json::Required("values", &StoredKey::values)}};
    return t;
  }
};

// A failure of the file system under a key, with the Windows number of its errno: a refused
// open or change is ERROR_ACCESS_DENIED.
Error KeyError(const std::string& folder, const Error& e) {
  if (WinErrorOf(e) != 0) return e;
  std::optional<int> n = durable::Errno(e);
  if (!n || *n == 0) return e;
  return ErrnoError("registry key " + folder + ": " + e.Text(), *n);
}

// Opens a key's folder, refusing a link at any component; only for passing through (no read
// right is needed), as a handle of the key that later changes reach whatever its path becomes.
Result<durable::UniqueFd> OpenKeyDir(int at, const std::string& path, const std::string& folder) {
  Result<durable::UniqueFd> fd = durable::OpenNoFollow(at, path, O_PATH | O_DIRECTORY);
  if (!fd) {
    if (durable::IsNotFound(fd.error())) return Fail(WinError("registry key " + folder, kErrorFileNotFound));
    return Fail(KeyError(folder, fd.error()));
  }
  return fd;
}

// The key in the open folder dir (folder names it in errors).
Result<StoredKey> Load(const std::string& folder, int dir) {
  Result<Bytes> bytes = durable::ReadFileBoundedAt(dir, "key.json", kKeyFileLimit, folder + "/key.json");
  if (!bytes) {
    if (durable::IsNotFound(bytes.error())) return Fail(WinError("registry key " + folder, kErrorFileNotFound));
    return Fail(KeyError(folder, bytes.error()));
  }
  json::Limits limits(kKeyFileLimit, 8, json::DepthRule{json::DepthRule::Scalars::kCount, json::DepthRule::Root::kLevel0});
  return json::DecodeRecord<StoredKey>(AsText(*bytes), limits);
}

// Rights of a key as the file system holds them (see registry.h).
constexpr uint8_t kRightRead = 1;   // the values: read on key.json
constexpr uint8_t kRightList = 2;   // the subkeys: read on the folder
constexpr uint8_t kRightWrite = 4;  // a change: write on the folder
constexpr uint8_t kRightsAll = kRightRead | kRightList | kRightWrite;

constexpr uint32_t kKeyQueryValue = 0x1;
constexpr uint32_t kKeySetValue = 0x2;
constexpr uint32_t kKeyCreateSubKey = 0x4;
constexpr uint32_t kKeyEnumerateSubKeys = 0x8;

uint8_t RightsOfMask(uint32_t mask) {
  if (mask & kAccessGenericAll) return kRightsAll;
  uint8_t r = 0;
  if (mask & (kKeyQueryValue | kAccessGenericRead | kAccessGenericExecute)) r |= kRightRead;
  if (mask & (kKeyEnumerateSubKeys | kAccessGenericRead | kAccessGenericExecute)) r |= kRightList;
  if (mask & (kKeySetValue | kKeyCreateSubKey | kAccessGenericWrite)) r |= kRightWrite;
  return r;
}

// What a key's access list grants, by POSIX class: every account ("other"), named uids and gids.
struct KeyAccess {
  uint8_t other = 0;
  // What the list's deny entries for groups take, together.
  uint8_t group_denied = 0;
  std::map<uint32_t, uint8_t> users;
  std::map<uint32_t, uint8_t> groups;
};

KeyAccess AccessOf(const StoredKey& k, const IdentityConfig& ids) {
  KeyAccess out;
  if (!k.dacl_present) {
    out.other = kRightsAll;
    return out;
  }
  uint8_t allow_other = 0, deny_other = 0;
  std::map<uint32_t, std::pair<uint8_t, uint8_t>> users, groups;  // allowed, denied
  const uid_t owner = geteuid();
  for (const StoredAce& a : k.dacl) {
    if (a.type != kAceAccessAllowed && a.type != kAceAccessDenied) continue;
    const bool deny = a.type == kAceAccessDenied;
    const uint8_t rights = RightsOfMask(a.mask);
    std::optional<FilePrincipal> p;
    if (a.sid == kAuthenticatedUsersSID) {
      p = FilePrincipal{FilePrincipal::kOther, 0};
    } else {
      p = ResolveFileSID(ids, a.sid);
    }
    if (!p) continue;  // no local account has it
    if (p->kind == FilePrincipal::kOther) {
      (deny ? deny_other : allow_other) |= rights;
      continue;
    }
    // The store's owner and root are never limited by the file system.
    if (p->kind == FilePrincipal::kUser && (p->id == owner || p->id == 0)) continue;
    auto& entry = (p->kind == FilePrincipal::kUser ? users : groups)[p->id];
    (deny ? entry.second : entry.first) |= rights;
  }
  out.other = static_cast<uint8_t>(allow_other & ~deny_other);
  // The file system cannot tell which accounts a group holds, and a named user's entry or any
  // group entry that matches decides before a group's entry can refuse: a group's deny is taken
  // from every named entry and from the owning group's.
  for (const auto& group : groups) out.group_denied |= group.second.second;
  // A named entry replaces the "other" class for its account: it carries what everyone has too.
  for (const auto& user : users) {
    out.users[user.first] = static_cast<uint8_t>((user.second.first | allow_other) &
                                                 ~(user.second.second | deny_other | out.group_denied));
  }
  for (const auto& group : groups) {
    out.groups[group.first] = static_cast<uint8_t>((group.second.first | allow_other) &
                                                   ~(group.second.second | deny_other | out.group_denied));
  }
  return out;
}

acl_perm_t FilePerms(uint8_t rights) {
  acl_perm_t p = 0;
  if (rights & kRightRead) p |= ACL_READ;
  if (rights & kRightWrite) p |= ACL_WRITE;
  return p;
}

// Anyone passes through a key's folder; reading it lists the subkeys; writing makes files in it.
acl_perm_t FolderPerms(uint8_t rights) {
  acl_perm_t p = ACL_EXECUTE;
  if (rights & kRightList) p |= ACL_READ;
  if (rights & kRightWrite) p |= ACL_WRITE;
  return p;
}

mode_t ModeBits(acl_perm_t p) {
  return static_cast<mode_t>(((p & ACL_READ) ? 4 : 0) | ((p & ACL_WRITE) ? 2 : 0) | ((p & ACL_EXECUTE) ? 1 : 0));
}

// The owning group's entry: the named entry of the store owner's group if the list has one,
// else what everyone has less what groups are denied.
uint8_t OwningGroupRights(const KeyAccess& a) {
  auto it = a.groups.find(getegid());
  return it != a.groups.end() ? it->second : static_cast<uint8_t>(a.other & ~a.group_denied);
}

// The mode key.json is written with: the owner's read and write, what everyone has as the other
// bits, and as the group bits the owning group's entry or, with named entries (which come from
// the folder's default access list), the access list's mask: read and write, limiting nothing.
// A mask that is empty would have the kernel pass over the list's entries and grant a named
// account what everyone has.
mode_t KeyFileMode(const KeyAccess& a) {
  const bool named = !a.users.empty() || !a.groups.empty();
  const acl_perm_t group = named ? ACL_READ | ACL_WRITE : FilePerms(OwningGroupRights(a));
  return static_cast<mode_t>(0600 | (ModeBits(group) << 3) | ModeBits(FilePerms(a.other)));
}

struct AclHolder {
  acl_t acl = nullptr;
  AclHolder() = default;
  AclHolder(const AclHolder&) = delete;
  AclHolder& operator=(const AclHolder&) = delete;
  ~AclHolder() {
    if (acl) acl_free(acl);
  }
};

Status AddEntry(acl_t* acl, acl_tag_t tag, const uint32_t* who, acl_perm_t perms) {
  acl_entry_t entry;
  if (acl_create_entry(acl, &entry) != 0) return Fail(ErrnoError("acl_create_entry", errno));
  if (acl_set_tag_type(entry, tag) != 0) return Fail(ErrnoError("acl_set_tag_type", errno));
  if (who && acl_set_qualifier(entry, who) != 0) return Fail(ErrnoError("acl_set_qualifier", errno));
  acl_permset_t set;
  if (acl_get_permset(entry, &set) != 0) return Fail(ErrnoError("acl_get_permset", errno));
  acl_clear_perms(set);
  for (acl_perm_t bit : {ACL_READ, ACL_WRITE, ACL_EXECUTE}) {
    if ((perms & bit) && acl_add_perm(set, bit) != 0) return Fail(ErrnoError("acl_add_perm", errno));
  }
  if (acl_set_permset(entry, set) != 0) return Fail(ErrnoError("acl_set_permset", errno));
  return Ok();
}

// The access list of a key's folder (perms = FolderPerms, the owner rwx) or the default list its
// new files take (perms = FilePerms, the owner rw).
Result<acl_t> BuildAcl(const KeyAccess& a, acl_perm_t owner, acl_perm_t (*perms)(uint8_t)) {
  AclHolder h;
  h.acl = acl_init(static_cast<int>(4 + a.users.size() + a.groups.size()));
  if (!h.acl) return Fail(ErrnoError("acl_init", errno));
  if (Status s = AddEntry(&h.acl, ACL_USER_OBJ, nullptr, owner); !s) return Fail(s.error());
  if (Status s = AddEntry(&h.acl, ACL_GROUP_OBJ, nullptr, perms(OwningGroupRights(a))); !s) return Fail(s.error());
  if (Status s = AddEntry(&h.acl, ACL_OTHER, nullptr, perms(a.other)); !s) return Fail(s.error());
  for (const auto& user : a.users) {
    if (Status s = AddEntry(&h.acl, ACL_USER, &user.first, perms(user.second)); !s) return Fail(s.error());
  }
  const gid_t own_group = getegid();
  for (const auto& group : a.groups) {
    if (group.first == own_group) continue;  // the owning group's entry above
    if (Status s = AddEntry(&h.acl, ACL_GROUP, &group.first, perms(group.second)); !s) return Fail(s.error());
  }
  // The mask limits nothing: each entry holds its own rights (see KeyFileMode).
  if (!a.users.empty() || !a.groups.empty()) {
    if (Status s = AddEntry(&h.acl, ACL_MASK, nullptr, owner); !s) return Fail(s.error());
  }
  acl_t out = h.acl;
  h.acl = nullptr;
  return out;
}

// Gives a key's folder the access its list grants, and the default list from which its lock and
// each key.json written there take their named entries (see KeyFileMode). Run by the store's
// owner only: the file system lets no one else set a folder's access list.
Status ApplyKeyAccess(const std::string& folder, const durable::UniqueFd* fd, const StoredKey& k,
                      const IdentityConfig& ids) {
  const KeyAccess a = AccessOf(k, ids);
  const bool named = !a.users.empty() || !a.groups.empty();
  Result<acl_t> access = BuildAcl(a, ACL_READ | ACL_WRITE | ACL_EXECUTE, FolderPerms);
  if (!access) return Fail(access.error());
  AclHolder access_holder;
  access_holder.acl = *access;
  Result<acl_t> inherited = BuildAcl(a, ACL_READ | ACL_WRITE, FilePerms);
  if (!inherited) return Fail(inherited.error());
  AclHolder inherited_holder;
  inherited_holder.acl = *inherited;
  // The lock is taken on a descriptor open for writing: whoever may write the key may lock it, and
  // no reader can hold writers off. It was made before the key's access was known.
  Result<durable::UniqueFd> lock =
      durable::OpenNoFollow(fd->get(), "key.lock", O_RDWR | O_CREAT | O_CLOEXEC | O_NOCTTY, 0600);
  if (!lock) return Fail(KeyError(folder, lock.error()));
  const std::string link = "/proc/self/fd/" + std::to_string(fd->get());
  if (acl_set_fd(fd->get(), access_holder.acl) != 0 ||
      acl_set_file(link.c_str(), ACL_TYPE_DEFAULT, inherited_holder.acl) != 0 ||
      acl_set_fd(lock->get(), inherited_holder.acl) != 0) {
    const int e = errno;
    if (e != ENOTSUP || named) return Fail(ErrnoError("set the access list of registry key " + folder, e));
    // No access lists here: the mode says it all, and key.json takes its own from KeyFileMode.
    const mode_t mode = static_cast<mode_t>(0700 | (ModeBits(FolderPerms(OwningGroupRights(a))) << 3) |
                                            ModeBits(FolderPerms(a.other)));
    if (fchmod(fd->get(), mode) != 0) return Fail(ErrnoError("set the mode of registry key " + folder, errno));
    if (fchmod(lock->get(), KeyFileMode(a)) != 0) return Fail(ErrnoError("set the mode of registry key " + folder, errno));
  }
  return Ok();
}

Status Save(const std::string& folder, const durable::UniqueFd& dir, const StoredKey& key, const IdentityConfig& ids) {
  std::string text = json::EncodeRecord(key, json::WriteOptions{});
  // A key that Load could not read back would lose every value it holds.
  if (text.size() > kKeyFileLimit) return Fail(WinError("registry key " + folder + " too large", kErrorInvalidParameter));
  Status s = durable::WriteFileAtomicAt(dir, "key.json", AsBytes(text),
                                        durable::FileOptions{KeyFileMode(AccessOf(key, ids)), std::nullopt, std::nullopt},
                                        folder + "/key.json");
  if (!s) return Fail(KeyError(folder, s.error()));
  return Ok();
}

// A key held for a change: its folder open for reading and its lock taken.
struct HeldKey {
  durable::UniqueFd dir;
  durable::LockFile lock;
};

// Takes the lock of the key whose folder dir holds open (a path-only descriptor will do). The
// lock and every file of the change are reached through that descriptor: a key folder renamed
// or swapped for another one meanwhile never gets this key's change.
Result<HeldKey> LockKey(const std::string& folder, int dir, Clock* clock) {
  Result<durable::UniqueFd> readable = durable::OpenNoFollow(dir, ".", O_RDONLY | O_DIRECTORY);
  if (!readable) return Fail(KeyError(folder, readable.error()));
  auto [ctx, cancel] = WithTimeout(Context::Background(*clock), kKeyLockWait);
  Result<durable::LockFile> lock =
      durable::LockFile::Lock(ctx, "/proc/self/fd/" + std::to_string(readable->get()) + "/key.lock");
  if (!lock && Is(lock.error(), DeadlineExceeded())) {
    return Fail(WinError("registry key " + folder + " locked", kErrorLockViolation));
  }
  if (!lock) return Fail(KeyError(folder, lock.error()));
  return HeldKey{std::move(*readable), std::move(*lock)};
}

// Runs a change of a key under its lock file; with new_security the folder's access is set
// again from the changed key before key.json is written.
template <class F>
Status Change(const std::string& folder, int dir, Clock* clock, const IdentityConfig& ids, bool new_security, F f) {
  Result<HeldKey> held = LockKey(folder, dir, clock);
  if (!held) return Fail(held.error());
  Result<StoredKey> key = Load(folder, held->dir.get());
  if (!key) return Fail(key.error());
  if (Status s = f(*key); !s) return s;
  if (new_security) {
    if (Status s = ApplyKeyAccess(folder, &held->dir, *key, ids); !s) return s;
  }
  return Save(folder, held->dir, *key, ids);
}

// Makes a folder of the store above the keys (the store, "hklm", "users", a user's hive) that
// anyone may pass through; Ok when it is there.
Status MakeStoreFolder(const std::string& path) {
  if (mkdir(path.c_str(), 0711) != 0) {
    if (errno == EEXIST) return Ok();
    return Fail(ErrnoError("mkdir " + path, errno));
  }
  // Whatever the umask took.
  if (chmod(path.c_str(), 0711) != 0) return Fail(ErrnoError("chmod " + path, errno));
  return Ok();
}

SecurityDescriptor ToDescriptor(const StoredKey& k) {
  SecurityDescriptor sd;
  sd.owner = k.owner;
  sd.dacl_present = k.dacl_present;
  sd.dacl_protected = k.protected_dacl;
  for (const StoredAce& a : k.dacl) {
    sd.dacl.push_back(AccessEntry{static_cast<uint8_t>(a.type), static_cast<uint16_t>(8 + SidLength(a.sid)), a.sid, a.mask,
                                  static_cast<uint8_t>(a.flags)});
  }
  return sd;
}

void FromDescriptor(const SecurityDescriptor& sd, StoredKey& k) {
  k.owner = sd.owner;
  k.dacl_present = sd.dacl_present;
  k.protected_dacl = sd.dacl_protected;
  k.dacl.clear();
  for (const AccessEntry& e : sd.dacl) k.dacl.push_back(StoredAce{e.type, e.sid, e.mask, e.flags});
}

// The names of the folders directly inside a key's folder, never following a link. Anything there but files
// and folders, or a listing that fails, is an error: the key cannot then be judged.
Result<std::vector<std::string>> ChildFolders(const std::string& folder, int dir) {
  Result<durable::UniqueFd> fd = durable::OpenNoFollow(dir, ".", O_RDONLY | O_DIRECTORY);
  if (!fd) return Fail(fd.error());
  DIR* d = fdopendir(fd->get());
  if (!d) return Fail(ErrnoError("list " + folder, errno));
  fd->Release();
  std::vector<std::string> out;
  Status status = Ok();
  for (;;) {
    errno = 0;
    dirent* e = readdir(d);
    if (!e) {
      if (errno != 0) status = Fail(ErrnoError("list " + folder, errno));
      break;
    }
    std::string name = e->d_name;
    if (name == "." || name == "..") continue;
    struct stat st {};
    if (fstatat(dirfd(d), e->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) {
      status = Fail(ErrnoError("stat " + folder + "/" + name, errno));
      break;
    }
    if (S_ISDIR(st.st_mode)) {
      out.push_back(name);
    } else if (!S_ISREG(st.st_mode)) {
      status = Fail(WinError("registry key " + folder + " holds a foreign entry", kErrorAccessDenied));
      break;
    }
  }
  closedir(d);
  if (!status) return Fail(status.error());
  return out;
}

}  // namespace

RegistryValue RegistryValue::Dword(uint32_t v) {
  Bytes b(4);
  for (int i = 0; i < 4; ++i) b[i] = static_cast<std::byte>(v >> (8 * i));
  return {kRegDword, b};
}

RegistryValue RegistryValue::Qword(uint64_t v) {
  Bytes b(8);
  for (int i = 0; i < 8; ++i) b[i] = static_cast<std::byte>(v >> (8 * i));
  return {kRegQword, b};
}

Result<std::string> Registry::Folder(const Hive& hive, std::string_view path) const {
  std::string folder = store_ + "/" + (hive.user_sid.empty() ? std::string("hklm") : "users/" + encoding::AsciiFold(hive.user_sid));
  if (!hive.user_sid.empty() && SidLength(hive.user_sid) == 0) return Fail(WinError("registry hive", kErrorInvalidParameter));
  size_t start = 0;
  for (size_t i = 0; i <= path.size(); ++i) {
    if (i == path.size() || path[i] == '\\') {
      std::string_view part = path.substr(start, i - start);
      start = i + 1;
      if (part.empty() || part == "." || part == ".." || part.find('/') != std::string_view::npos ||
          part.find('\0') != std::string_view::npos) {
        return Fail(WinError("registry path", kErrorInvalidParameter));
      }
      folder += "/" + encoding::AsciiFold(part);
    }
  }
  return folder;
}

Result<RegistryKey> Registry::Open(const Hive& hive, std::string_view path) const {
  Result<std::string> folder = Folder(hive, path);
  if (!folder) return Fail(folder.error());
  Result<durable::UniqueFd> dir = OpenKeyDir(AT_FDCWD, *folder, *folder);
  if (!dir) return Fail(dir.error());
  Result<StoredKey> key = Load(*folder, dir->get());
  if (!key) return Fail(key.error());
  return RegistryKey(*folder, std::string(path), clock_, ids_,
                     std::make_shared<const durable::UniqueFd>(std::move(*dir)));
}

std::string RegistryViewPath(std::string_view path, RegistryView view) {
  constexpr std::string_view kSoftware = "software";
  if (view != RegistryView::k32 || path.size() < kSoftware.size() ||
      encoding::AsciiFold(path.substr(0, kSoftware.size())) != kSoftware) {
    return std::string(path);
  }
  const std::string_view rest = path.substr(kSoftware.size());
  if (!rest.empty() && rest.front() != '\\') return std::string(path);
  return std::string(path.substr(0, kSoftware.size())) + "\\WOW6432Node" + std::string(rest);
}

Result<RegistryKey> Registry::Open(std::string_view path, RegistryView view) const {
  return Open(Hive::LocalMachine(), RegistryViewPath(path, view));
}

Result<RegistryKey> Registry::Create(const Hive& hive, std::string_view path, const SecurityDescriptor& sd) const {
  Result<std::string> folder = Folder(hive, path);
  if (!folder) return Fail(folder.error());
  // Create each missing level with the descriptor.
  size_t start = 0;
  std::vector<std::string> names;
  std::string hive_prefix = hive.user_sid.empty() ? "hklm" : "users/" + encoding::AsciiFold(hive.user_sid);
  for (size_t i = 0; i <= path.size(); ++i) {
    if (i == path.size() || path[i] == '\\') {
      names.emplace_back(path.substr(start, i - start));
      start = i + 1;
    }
  }
  std::string current = store_ + "/" + hive_prefix;
  if (Status s = MakeStoreFolder(store_); !s) return Fail(s.error());
  if (!hive.user_sid.empty()) {
    if (Status s = MakeStoreFolder(store_ + "/users"); !s) return Fail(s.error());
  }
  if (Status s = MakeStoreFolder(current); !s) return Fail(s.error());
  // Each level is made and opened in the one opened before it, so the key handed back is the one
  // made here.
  Result<durable::UniqueFd> parent = OpenKeyDir(AT_FDCWD, current, current);
  if (!parent) return Fail(parent.error());
  for (const std::string& name : names) {
    const std::string folded = encoding::AsciiFold(name);
    current += "/" + folded;
    // Owner-only until the key's access is set. A new folder takes its parent key's default
    // list (the one for key files, without search), which its mode cannot widen: the mode is set
    // again once it exists, or a store owner other than root could not open the folder it made.
    if (mkdirat(parent->get(), folded.c_str(), 0700) == 0) {
      if (fchmodat(parent->get(), folded.c_str(), 0700, 0) != 0) return Fail(ErrnoError("chmod " + current, errno));
    } else if (errno != EEXIST) {
      return Fail(ErrnoError("mkdir " + current, errno));
    }
    Result<durable::UniqueFd> dir = OpenKeyDir(parent->get(), folded, current);
    if (!dir) return Fail(dir.error());
    parent = std::move(dir);
    Result<HeldKey> held = LockKey(current, parent->get(), clock_);
    if (!held) return Fail(held.error());
    Result<StoredKey> existing = Load(current, held->dir.get());
    if (existing) continue;
    if (WinErrorOf(existing.error()) != kErrorFileNotFound) return Fail(existing.error());
    StoredKey k;
    k.name = name;
    FromDescriptor(sd, k);
    if (Status s = ApplyKeyAccess(current, &held->dir, k, *ids_); !s) return Fail(s.error());
    if (Status s = Save(current, held->dir, k, *ids_); !s) return Fail(s.error());
  }
  return RegistryKey(*folder, std::string(path), clock_, ids_,
                     std::make_shared<const durable::UniqueFd>(std::move(*parent)));
}

Status Registry::DeleteKey(const Hive& hive, std::string_view path) const {
  Result<std::string> folder = Folder(hive, path);
  if (!folder) return Fail(folder.error());
  Result<durable::UniqueFd> dir = OpenKeyDir(AT_FDCWD, *folder, *folder);
  if (!dir) return Fail(dir.error());
  // Under the key's lock, so no change of the key runs while it goes; its files are removed
  // through the folder judged here. Another folder renamed into its place meanwhile holds files,
  // so its removal below fails and leaves it whole.
  Result<HeldKey> held = LockKey(*folder, dir->get(), clock_);
  if (!held) return Fail(held.error());
  if (Result<StoredKey> k = Load(*folder, held->dir.get()); !k) return Fail(k.error());
  Result<std::vector<std::string>> children = ChildFolders(*folder, held->dir.get());
  if (!children) return Fail(children.error());
  if (!children->empty()) return Fail(WinError("registry key has subkeys", kErrorAccessDenied));
  if (unlinkat(held->dir.get(), "key.json", 0) != 0) return Fail(ErrnoError("unlink", errno));
  unlinkat(held->dir.get(), "key.lock", 0);
  if (rmdir(folder->c_str()) != 0) return Fail(ErrnoError("rmdir", errno));
  return Ok();
}

Result<RegistryValue> RegistryKey::Query(std::string_view name) const {
  Result<StoredKey> key = Load(folder_, dir_->get());
  if (!key) return Fail(key.error());
  for (const StoredValue& v : key->values) {
    if (encoding::EqualAsciiFold(v.name, name)) return RegistryValue{v.type, v.data};
  }
  return Fail(WinError("registry value " + std::string(name), kErrorFileNotFound));
}

Result<std::string> RegistryKey::QueryString(std::string_view name) const {
  Result<RegistryValue> v = Query(name);
  if (!v) return Fail(v.error());
  if (v->type != kRegSz && v->type != kRegExpandSz) return Fail(WinError("registry value type", kErrorInvalidDatatype));
  return ToString(v->data);
}

Result<uint32_t> RegistryKey::QueryDword(std::string_view name) const {
  Result<RegistryValue> v = Query(name);
  if (!v) return Fail(v.error());
  if (v->type != kRegDword || v->data.size() != 4) return Fail(WinError("registry value type", kErrorInvalidDatatype));
  uint32_t out = 0;
  for (int i = 0; i < 4; ++i) out |= static_cast<uint32_t>(v->data[i]) << (8 * i);
  return out;
}

Result<std::vector<std::string>> RegistryKey::ValueNames() const {
  Result<StoredKey> key = Load(folder_, dir_->get());
  if (!key) return Fail(key.error());
  std::vector<std::string> names;
  for (const StoredValue& v : key->values) names.push_back(v.name);
  return names;
}

Result<std::vector<std::string>> RegistryKey::SubkeyNames() const {
  Result<std::vector<std::string>> children = ChildFolders(folder_, dir_->get());
  if (!children) return Fail(KeyError(folder_, children.error()));
  std::vector<std::string> names;
  for (const std::string& child : *children) {
    const std::string child_folder = folder_ + "/" + child;
    Result<durable::UniqueFd> child_dir = OpenKeyDir(dir_->get(), child, child_folder);
    Result<StoredKey> sub = child_dir ? Load(child_folder, child_dir->get()) : Result<StoredKey>(Fail(child_dir.error()));
    if (sub) {
      names.push_back(sub->name);
    } else if (WinErrorOf(sub.error()) == kErrorAccessDenied) {
      // Listing needs only this key's right, not the subkey's.
      names.push_back(child);
    } else if (WinErrorOf(sub.error()) != kErrorFileNotFound) {
      // A subkey that cannot be read is still there: hiding it would let a key pass for a leaf.
      return Fail(sub.error());
    }
  }
  std::sort(names.begin(), names.end());
  return names;
}

Status RegistryKey::Set(std::string_view name, const RegistryValue& value) const {
  if (value.type != kRegSz && value.type != kRegExpandSz && value.type != kRegBinary && value.type != kRegDword &&
      value.type != kRegQword) {
    return Fail(WinError("registry value type", kErrorInvalidParameter));
  }
  return Change(folder_, dir_->get(), clock_, *ids_, false, [&](StoredKey& k) -> Status {
    for (StoredValue& v : k.values) {
      if (encoding::EqualAsciiFold(v.name, name)) {
        v.type = value.type;
        v.data = value.data;
        return Ok();
      }
    }
    k.values.push_back(StoredValue{std::string(name), value.type, value.data});
    return Ok();
  });
}

Status RegistryKey::DeleteValue(std::string_view name) const {
  return Change(folder_, dir_->get(), clock_, *ids_, false, [&](StoredKey& k) -> Status {
    for (auto it = k.values.begin(); it != k.values.end(); ++it) {
      if (encoding::EqualAsciiFold(it->name, name)) {
        k.values.erase(it);
        return Ok();
      }
    }
    return Fail(WinError("registry value " + std::string(name), kErrorFileNotFound));
  });
}

Status RegistryKey::Flush() const {
  int fd = openat(dir_->get(), ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return Fail(ErrnoError("open " + folder_, errno));
  int rc = fsync(fd);
  int e = errno;
  close(fd);
  if (rc != 0) return Fail(ErrnoError("fsync " + folder_, e));
  return Ok();
}

Result<SecurityDescriptor> RegistryKey::Security() const {
  Result<StoredKey> key = Load(folder_, dir_->get());
  if (!key) return Fail(key.error());
  return ToDescriptor(*key);
}

Status RegistryKey::SetSecurity(const SecurityDescriptor& sd) const {
  return Change(folder_, dir_->get(), clock_, *ids_, true, [&](StoredKey& k) -> Status {
    FromDescriptor(sd, k);
    return Ok();
  });
}

}  // namespace kiv::platform

#include "platform/registry/registry.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <algorithm>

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

Result<StoredKey> Load(const std::string& folder) {
  Result<Bytes> bytes = durable::ReadFileBounded(folder + "/key.json", kKeyFileLimit, durable::Links::kRefuse);
  if (!bytes) {
    if (durable::IsNotFound(bytes.error())) return Fail(WinError("registry key " + folder, kErrorFileNotFound));
    return Fail(bytes.error());
  }
  json::Limits limits(kKeyFileLimit, 8, json::DepthRule{json::DepthRule::Scalars::kCount, json::DepthRule::Root::kLevel0});
  return json::DecodeRecord<StoredKey>(AsText(*bytes), limits);
}

Status Save(const std::string& folder, const StoredKey& key) {
  std::string text = json::EncodeRecord(key, json::WriteOptions{});
  // A key that Load could not read back would lose every value it holds.
  if (text.size() > kKeyFileLimit) return Fail(WinError("registry key " + folder + " too large", kErrorInvalidParameter));
  return durable::WriteFileAtomic(folder + "/key.json", AsBytes(text), durable::FileOptions{0600, 0, 0});
}

Result<durable::LockFile> LockKey(const std::string& folder, Clock* clock) {
  auto [ctx, cancel] = WithTimeout(Context::Background(*clock), kKeyLockWait);
  Result<durable::LockFile> lock = durable::LockFile::Lock(ctx, folder + "/key.lock");
  if (!lock && Is(lock.error(), DeadlineExceeded())) {
    return Fail(WinError("registry key " + folder + " locked", kErrorLockViolation));
  }
  return lock;
}

// Runs a change of a key under its lock file.
template <class F>
Status Change(const std::string& folder, Clock* clock, F f) {
  Result<durable::LockFile> lock = LockKey(folder, clock);
  if (!lock) return Fail(lock.error());
  Result<StoredKey> key = Load(folder);
  if (!key) return Fail(key.error());
  if (Status s = f(*key); !s) return s;
  return Save(folder, *key);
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

// The folders directly inside a key's folder, never following a link. Anything there but files
// and folders, or a listing that fails, is an error: the key cannot then be judged.
Result<std::vector<std::string>> ChildFolders(const std::string& folder) {
  Result<durable::UniqueFd> fd = durable::OpenNoFollow(AT_FDCWD, folder, O_RDONLY | O_DIRECTORY);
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
      out.push_back(folder + "/" + name);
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
  Result<StoredKey> key = Load(*folder);
  if (!key) return Fail(key.error());
  return RegistryKey(*folder, std::string(path), clock_);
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
  if (mkdir(store_.c_str(), 0700) != 0 && errno != EEXIST) return Fail(ErrnoError("mkdir " + store_, errno));
  if (!hive.user_sid.empty() && mkdir((store_ + "/users").c_str(), 0700) != 0 && errno != EEXIST) {
    return Fail(ErrnoError("mkdir users", errno));
  }
  if (mkdir(current.c_str(), 0700) != 0 && errno != EEXIST) return Fail(ErrnoError("mkdir " + current, errno));
  for (const std::string& name : names) {
    current += "/" + encoding::AsciiFold(name);
    if (mkdir(current.c_str(), 0700) != 0 && errno != EEXIST) return Fail(ErrnoError("mkdir " + current, errno));
    Result<durable::LockFile> lock = LockKey(current, clock_);
    if (!lock) return Fail(lock.error());
    Result<StoredKey> existing = Load(current);
    if (existing) continue;
    if (WinErrorOf(existing.error()) != kErrorFileNotFound) return Fail(existing.error());
    StoredKey k;
    k.name = name;
    FromDescriptor(sd, k);
    if (Status s = Save(current, k); !s) return Fail(s.error());
  }
  return RegistryKey(*folder, std::string(path), clock_);
}

Status Registry::DeleteKey(const Hive& hive, std::string_view path) const {
  Result<std::string> folder = Folder(hive, path);
  if (!folder) return Fail(folder.error());
  // Under the key's lock, so no change of the key runs while it goes.
  Result<durable::LockFile> lock = LockKey(*folder, clock_);
  if (!lock) return Fail(lock.error());
  if (Result<StoredKey> k = Load(*folder); !k) return Fail(k.error());
  Result<std::vector<std::string>> children = ChildFolders(*folder);
  if (!children) return Fail(children.error());
  if (!children->empty()) return Fail(WinError("registry key has subkeys", kErrorAccessDenied));
  if (unlink((*folder + "/key.json").c_str()) != 0) return Fail(ErrnoError("unlink", errno));
  unlink((*folder + "/key.lock").c_str());
  if (rmdir(folder->c_str()) != 0) return Fail(ErrnoError("rmdir", errno));
  return Ok();
}

Result<RegistryValue> RegistryKey::Query(std::string_view name) const {
  Result<StoredKey> key = Load(folder_);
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
  Result<StoredKey> key = Load(folder_);
  if (!key) return Fail(key.error());
  std::vector<std::string> names;
  for (const StoredValue& v : key->values) names.push_back(v.name);
  return names;
}

Result<std::vector<std::string>> RegistryKey::SubkeyNames() const {
  Result<std::vector<std::string>> children = ChildFolders(folder_);
  if (!children) return Fail(children.error());
  std::vector<std::string> names;
  for (const std::string& child : *children) {
    Result<StoredKey> sub = Load(child);
    if (sub) {
      names.push_back(sub->name);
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
  return Change(folder_, clock_, [&](StoredKey& k) -> Status {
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
  return Change(folder_, clock_, [&](StoredKey& k) -> Status {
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
  int fd = open(folder_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return Fail(ErrnoError("open " + folder_, errno));
  int rc = fsync(fd);
  int e = errno;
  close(fd);
  if (rc != 0) return Fail(ErrnoError("fsync " + folder_, e));
  return Ok();
}

Result<SecurityDescriptor> RegistryKey::Security() const {
  Result<StoredKey> key = Load(folder_);
  if (!key) return Fail(key.error());
  return ToDescriptor(*key);
}

Status RegistryKey::SetSecurity(const SecurityDescriptor& sd) const {
  return Change(folder_, clock_, [&](StoredKey& k) -> Status {
    FromDescriptor(sd, k);
    return Ok();
  });
}

}  // namespace kiv::platform

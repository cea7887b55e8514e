#include "host/custody/removal.h"

#include <sodium.h>

#include <algorithm>
#include <array>
#include <map>
#include <regex>

#include "host/custody/internal.h"
#include "host/custody/records.h"
#include "host/custody/privileges.h"
#include "host/custody/services.h"
#include "host/custody/statestore.h"
#include "base/encoding/casefold.h"
#include "base/encoding/encoding.h"
#include "p2p/streamcredentialv1/streamcredential.h"
#include "host/machineservice/pipeidentity.h"
#include "host/machineservice/refusal.h"
#include "host/machineservice/strictjson.h"
#include "platform/files/files.h"
#include "platform/winerror/winerror.h"

namespace kiv::host::custody {

using machineservice::ErrAuthorityRefused;
using platform::PinnedHandle;

namespace {

constexpr size_t kMaxPlanEntries = 2048;
constexpr uint64_t kMaxPlanFile = 8388608;
constexpr size_t kMaxBrokerEntries = 32;
constexpr size_t kMaxCustodyEntries = 128;
constexpr size_t kMaxGenerationFiles = 4;

bool EndsWith(std::string_view s, std::string_view suffix) {
  return s.size() >= suffix.size() && s.substr(s.size() - suffix.size()) == suffix;
}

// The names in a folder, refused past `limit` entries before more are read.
std::vector<std::string> ListSorted(const std::string& dir, size_t limit, Status& status) {
  std::vector<std::string> names;
  Result<platform::FolderReader> listing = platform::FolderReader::Open(dir);
  if (!listing) {
    status = Fail(listing.error());
    return names;
  }
  while (std::optional<std::string> n = listing->Next()) {
    if (names.size() >= limit) {
      status = Fail(ErrAuthorityRefused());
      return {};
    }
    names.push_back(std::move(*n));
  }
  std::sort(names.begin(), names.end());
  return names;
}

struct Found {
  std::string path;
  std::string name;
  bool dir = false;
  bool scratch = false;
};

// Lexical walk, folder before its contents; `accept` judges each entry by its path below the
// walked folder (components) and kind.
Status Walk(const std::string& dir, std::vector<std::string>& rel, bool scratch, size_t& count, std::vector<Found>& out,
            const std::function<bool(const std::vector<std::string>&, bool)>& accept) {
  Status listed = Ok();
  std::vector<std::string> names = ListSorted(dir, kMaxPlanEntries, listed);
  if (!listed) return listed;
  for (const std::string& name : names) {
    if (++count > kMaxPlanEntries) return Fail(ErrAuthorityRefused());
    std::string path = dir + "/" + name;
    Result<platform::EntryInfo> entry = platform::EntryOf(path);
    if (!entry) return Fail(entry.error());
    if (entry->kind == platform::EntryKind::kLink) return Fail(ErrAuthorityRefused());
    bool is_dir = entry->kind == platform::EntryKind::kFolder;
    if (!is_dir && entry->kind != platform::EntryKind::kFile) return Fail(ErrAuthorityRefused());
    rel.push_back(name);
    if (!accept(rel, is_dir)) return Fail(ErrAuthorityRefused());
    out.push_back(Found{path, name, is_dir, scratch});
    if (is_dir) {
      if (Status s = Walk(path, rel, scratch, count, out, accept); !s) return s;
    }
    rel.pop_back();
  }
  return Ok();
}

bool ScratchAccept(const std::vector<std::string>& rel, bool dir) {
  static const std::regex kFirst("^[a-f0-9]{32}-[1-9][0-9]{0,19}$");
  static constexpr std::array<std::string_view, 10> kFiles = {"sam",        "key.pem",    "cert.pem",   "rdp.crt",
                                                              "rdp.key",    "server.crt", "server.key", "shadow.crt",
                                                              "shadow.key", "shadow.sam"};
  if (rel.empty() || rel.size() > 3 || !std::regex_match(rel[0], kFirst)) return false;
  if (dir) return rel.size() == 1 || rel[1] == "shadow-config";
  if (rel.size() == 3 && rel[1] != "shadow-config") return false;
  if (rel.size() == 1) return false;
  return std::find(kFiles.begin(), kFiles.end(), rel.back()) != kFiles.end();
}

bool MigrationAccept(const std::vector<std::string>& rel, bool dir) {
  static const std::regex kReceipt("^receipt-[a-f0-9]{32}\\.json(\\.source-ack)?$");
  return !dir && rel.size() == 1 && std::regex_match(rel[0], kReceipt);
}

bool SliceAccept(const std::vector<std::string>& rel, bool dir) { return !dir && rel.size() == 1 && MachineLeaf(rel[0]); }

// An opened entry is of the expected kind, a file has one link, and its final path is the path.
bool KindAndFinalPath(const PinnedHandle& h, const std::string& path, bool dir) {
  Result<platform::PinnedInfo> info = h.Info();
  if (!info || info->symlink || info->directory != dir || (!dir && (!info->regular || info->links != 1))) return false;
  Result<std::string> final_path = h.FinalPath();
  return final_path && encoding::EqualAsciiFold(platform::CleanPath(*final_path), platform::CleanPath(path));
}

// Opens and checks one planned entry of the machine plan. An entry below scratch takes the
// scratch list in place of the custody rule.
Result<PinnedHandle> PinRemoval(const RemovalDeps& deps, const std::string& path, bool dir, bool scratch) {
  if (!scratch) return Pin(deps.env, path, dir, false, deps.runtime_sid);
  Result<PinnedHandle> h = PinnedHandle::Open(path, false);
  if (!h) return Fail(h.error());
  if (!KindAndFinalPath(*h, path, dir)) return Fail(ErrAuthorityRefused());
  Result<platform::SecurityDescriptor> sd = platform::ReadSecurity(h->fd(), deps.env.ids);
  if (!sd) return Fail(sd.error());
  if (Status s = ValidateRetiredScratchACL(*sd, deps.runtime_sid); !s) return Fail(s.error());
  return h;
}

// The checks of one planned file's content.
Status CheckPlannedFile(const PinnedHandle& h, const std::string& name) {
  Result<platform::PinnedInfo> info = h.Info();
  if (!info || info->size > kMaxPlanFile) return Fail(ErrAuthorityRefused());
  if (EndsWith(name, ".lock") && info->size != 0) return Fail(ErrAuthorityRefused());
  if (name == "host.key" && info->size != 64) return Fail(ErrAuthorityRefused());
  if (EndsWith(name, ".json") || name == "paired.json.pre-v2-backup") {
    Result<Bytes> bytes = h.ReadPrefix(kMaxPlanFile + 1);
    if (!bytes) return Fail(bytes.error());
    bool ok = KnownStateJSON(*bytes, name);
    sodium_memzero(bytes->data(), bytes->size());
    if (!ok) return Fail(ErrAuthorityRefused());
  }
  return Ok();
}

// The broker folder's own files. Beyond the state files, the host itself writes the migration
// journal, the update state files and their locks, and leaves policy-<hex>.tmp behind when a
// publication fails after creating its temporary file; all of them are accepted and checked.
// Each is read with the limit of the writer that makes it: nothing the host writes is refused
// for its size, and a file larger than its writer allows was not written by the host.
enum class BrokerKind { kNone, kJSON, kLock, kTemp };
struct BrokerFile {
  BrokerKind kind = BrokerKind::kNone;
  size_t limit = 0;
};
BrokerFile BrokerFileOf(const std::string& name) {
  struct Entry {
    std::string_view name;
    BrokerKind kind;
    size_t limit;
  };
  static constexpr std::array<Entry, 14> kFiles = {{
      {"policy.json", BrokerKind::kJSON, kStateFileLimit},
      {"maintenance.json", BrokerKind::kJSON, kStateFileLimit},
      {"migration.json", BrokerKind::kJSON, kMigrationJournalLimit},
      {"unattended-boot.json", BrokerKind::kJSON, kBootFileLimit},
      {"rdp-paused-boot.json", BrokerKind::kJSON, kBootFileLimit},
      {"rdp-preference.json", BrokerKind::kJSON, kBootFileLimit},
      {"sas-policy-receipt.json", BrokerKind::kJSON, kSASReceiptLimit},
      {"updates.json", BrokerKind::kJSON, kStateFileLimit},
      // The journal of an update-state change holds the record before and after it, and is
      // bounded only by the publication's read-back.
      {"updates.pending.json", BrokerKind::kJSON, kPublishReadBackLimit},
      {"updates-policy.json", BrokerKind::kJSON, kStateFileLimit},
      {"updates-status.json", BrokerKind::kJSON, kStateFileLimit},
      {"updates-credential.json", BrokerKind::kJSON, kStateFileLimit},
      // The lock files are empty.
      {"updates.lock", BrokerKind::kLock, 0},
      {"updates-work.lock", BrokerKind::kLock, 0},
  }};
  for (const Entry& e : kFiles) {
    if (e.name == name) return BrokerFile{e.kind, e.limit};
  }
  // A temporary file holds whatever its publication was writing.
  static const std::regex kTemp("^policy-[0-9a-f]{32}\\.tmp$");
  if (std::regex_match(name, kTemp)) return BrokerFile{BrokerKind::kTemp, kPublishReadBackLimit};
  return BrokerFile{};
}

}  // namespace

const Error& ErrOperatorGroupRemoval() {
  static const Error e = Error::New("owned operator group removal failed");
  return e;
}

bool MachineLeaf(std::string_view name) {
  static constexpr std::array<std::string_view, 24> kLeaves = {
      "host.key",
      "paired.json",
      "paired.json.lock",
      "paired.json.pre-v2-backup",
      "notices.json",
      "service-notices.json",
      "runtime.lock",
      "launcher.lock",
      "activation.lock",
      "activation-state.v1",
      "activation-state.v1.tmp",
      "activation-state.v1.previous",
      "hostactivation.lock",
      "machine-pair.json",
      "machine-pair-config.json",
      "native-origin.json",
      "native-origin-win-slice1.json",
      "native-origin-win-slice2.json",
      "unattended-secret.v1",
      "unattended-secret.v1.tmp",
      "unattended-secret.lock",
      "target-authority.lock",
      "target-authority-v1.json",
      "target-authority-publication.lock"};
  if (name.empty()) return false;
  if (std::find(kLeaves.begin(), kLeaves.end(), name) != kLeaves.end()) return true;
  static const std::regex kNotice("^notice-[a-f0-9]{32}\\.tmp$");
  return std::regex_match(std::string(name), kNotice);
}

bool KnownStateJSON(ByteView content, std::string_view name) {
  auto decode = [&](size_t limit) -> Result<json::Value> { return machineservice::StrictJSONValue(content, limit); };
  if (name == "policy.json") {
    if (content.size() > kStateFileLimit) return false;
    Result<Policy> p = DecodePolicy(content);
    return p && Valid(*p);
  }
  if (name == "unattended-boot.json") {
    UnattendedBootState s;
    return content.size() <= kBootFileLimit && machineservice::StrictJSON(content, s, kBootFileLimit) &&
           s.Version == 1 && !AllZero(s.InstallationID) && !AllZero(s.BootID);
  }
  if (name == "rdp-preference.json") {
    NativeRDPPreferenceRecord s;
    return content.size() <= kBootFileLimit && machineservice::StrictJSON(content, s, kBootFileLimit) &&
           s.Version == 1 && !AllZero(s.InstallationID);
  }
  if (name == "rdp-paused-boot.json") {
    NativeRDPBootPause s;
    return content.size() <= kBootFileLimit && machineservice::StrictJSON(content, s, kBootFileLimit) &&
           s.Version == 1 && !AllZero(s.InstallationID) && !AllZero(s.BootID) && s.Revision != 0;
  }
  Result<json::Value> v = decode(kMaxPlanFile);
  if (!v) return false;
  const json::Object* o = v->if_object();
  if (!o || o->empty()) return false;
  for (const json::Member& m : *o) {
    if (m.name == "version" || m.name == "Version" || m.name == "schema_version" || m.name == "schemaVersion") {
      const json::NumberView n = m.value.if_number();
      if (!n || (*n != "1" && *n != "2")) return false;
    }
  }
  return true;
}

Status ValidateRetiredScratchACL(const platform::SecurityDescriptor& sd, std::string_view runtime_sid) {
  if (runtime_sid.empty() || sd.owner != runtime_sid || !sd.dacl_present || !sd.dacl_protected) {
    return Fail(ErrAuthorityRefused());
  }
  int runtime = 0, logon = 0;
  for (const platform::AccessEntry& e : sd.dacl) {
    if (e.type != platform::kAceAccessAllowed || e.mask != platform::kAccessFileAll) return Fail(ErrAuthorityRefused());
    if (e.sid == runtime_sid) {
      ++runtime;
    } else if (e.sid.rfind("S-1-5-5-", 0) == 0) {
      ++logon;
    } else {
      return Fail(ErrAuthorityRefused());
    }
  }
  if (runtime != 1 || logon > 1) return Fail(ErrAuthorityRefused());
  return Ok();
}

class RemovalPlanner {
 public:
  static Result<RemovalInventory> Machine(const RemovalDeps& deps, const std::string& data_root) {
    if (Status s = RequireMaintenanceToken(deps.env); !s) return Fail(s.error());
    if (deps.runtime_sid.empty()) return Fail(ErrAuthorityRefused());
    RemovalInventory inv;
    inv.runtime_ = deps.runtime_sid;
    {
      Result<PinnedHandle> root = PinPassedFolder(deps.env, data_root, false, deps.runtime_sid);
      if (!root) return Fail(root.error());
    }
    std::vector<Found> found;
    size_t count = 0;
    struct Folder {
      const char* name;
      bool scratch;
      std::function<bool(const std::vector<std::string>&, bool)> accept;
    } folders[] = {{"state-win-slice1", false, SliceAccept},
                   {"state-win-slice2", false, SliceAccept},
                   {"migration", false, MigrationAccept},
                   {"scratch", true, ScratchAccept}};
    for (const Folder& f : folders) {
      std::string path = data_root + "/" + f.name;
      Result<platform::EntryInfo> entry = platform::EntryOf(path);
      if (!entry) {
        if (platform::IsWinError(entry.error(), platform::kErrorFileNotFound)) continue;
        return Fail(entry.error());
      }
      if (entry->kind != platform::EntryKind::kFolder) return Fail(ErrAuthorityRefused());
      if (++count > kMaxPlanEntries) return Fail(ErrAuthorityRefused());
      found.push_back(Found{path, f.name, true, false});
      std::vector<std::string> rel;
      if (Status s = Walk(path, rel, f.scratch, count, found, f.accept); !s) return Fail(s.error());
    }
    for (const Found& e : found) {
      Result<PinnedHandle> h = PinRemoval(deps, e.path, e.dir, e.scratch);
      if (!h) return Fail(h.error());
      if (!e.dir) {
        if (Status s = CheckPlannedFile(*h, e.name); !s) return Fail(s.error());
      }
      inv.files_.push_back(RemovalEntry{e.path, e.dir, std::move(*h)});
    }
    return inv;
  }

  static Result<RemovalInventory> Uninstalled(const RemovalDeps& deps, const std::string& data_root) {
    Result<RemovalInventory> machine = Machine(deps, data_root);
    if (!machine) return machine;
    static constexpr std::array<std::string_view, 5> kTop = {"broker", "scratch", "migration", "state-win-slice1",
                                                             "state-win-slice2"};
    Status listed = Ok();
    for (const std::string& name : ListSorted(data_root, kTop.size(), listed)) {
      Result<platform::EntryInfo> entry = platform::EntryOf(data_root + "/" + name);
      if (!entry || entry->kind != platform::EntryKind::kFolder ||
          std::find(kTop.begin(), kTop.end(), name) == kTop.end()) {
        return Fail(ErrAuthorityRefused());
      }
    }
    if (!listed) return Fail(listed.error());
    RemovalInventory inv;
    inv.runtime_ = deps.runtime_sid;
    Result<PinnedHandle> root = PinPassedFolder(deps.env, data_root, false, deps.runtime_sid);
    if (!root) return Fail(root.error());
    inv.files_.push_back(RemovalEntry{data_root, true, std::move(*root)});
    std::string broker = data_root + "/broker";
    Result<PinnedHandle> folder = Pin(deps.env, broker, true, false, kSystem);
    if (!folder) return Fail(folder.error());
    inv.files_.push_back(RemovalEntry{broker, true, std::move(*folder)});
    std::vector<std::string> names = ListSorted(broker, kMaxBrokerEntries, listed);
    if (!listed) return Fail(listed.error());
    if (names.size() < 2 || names.size() > kMaxBrokerEntries) return Fail(ErrAuthorityRefused());
    for (const std::string& name : names) {
      BrokerFile file = BrokerFileOf(name);
      if (file.kind == BrokerKind::kNone) return Fail(ErrAuthorityRefused());
      std::string path = broker + "/" + name;
      Result<PinnedHandle> h = Pin(deps.env, path, false, false, kSystem);
      if (!h) return Fail(h.error());
      Result<Bytes> bytes = h->ReadPrefix(file.limit + 1);
      if (!bytes) return Fail(bytes.error());
      bool ok = bytes->size() <= file.limit;
      // A temporary file may be torn by the failed publication: only its custody is checked.
      if (file.kind == BrokerKind::kJSON) ok = ok && KnownStateJSON(*bytes, name);
      sodium_memzero(bytes->data(), bytes->size());
      if (!ok) return Fail(ErrAuthorityRefused());
      inv.files_.push_back(RemovalEntry{path, false, std::move(*h)});
    }
    for (RemovalEntry& e : machine->files_) inv.files_.push_back(std::move(e));
    machine->files_.clear();
    return inv;
  }
};

namespace {

// Planning runs with the backup and restore rights only, on a thread of its own.
template <class F>
Result<RemovalInventory> PlanWithRemovalPrivileges(const RemovalDeps& deps, F plan) {
  std::optional<Result<RemovalInventory>> out;
  Status run = WithCustodyMaintenancePrivileges(deps.env, [&]() -> Status {
    out.emplace(plan());
    return *out ? Ok() : Fail(out->error());
  });
  if (!run) return Fail(run.error());
  return std::move(*out);
}

}  // namespace

Result<RemovalInventory> PlanMachineRemoval(const RemovalDeps& deps, const std::string& data_root) {
  return PlanWithRemovalPrivileges(deps, [&] { return RemovalPlanner::Machine(deps, platform::CleanPath(data_root)); });
}

Result<RemovalInventory> PlanUninstalledRemoval(const RemovalDeps& deps, const std::string& data_root) {
  return PlanWithRemovalPrivileges(deps,
                                   [&] { return RemovalPlanner::Uninstalled(deps, platform::CleanPath(data_root)); });
}

std::vector<std::string> RemovalInventory::Paths() const {
  std::vector<std::string> out;
  for (const RemovalEntry& e : files_) out.push_back(e.path);
  return out;
}

void RemovalInventory::Close() {
  for (RemovalEntry& e : files_) e.handle.Close();
  files_.clear();
}

Status RemovalInventory::Remove() {
  while (!files_.empty()) {
    RemovalEntry& e = files_.back();
    // The name must still be the pinned object.
    if (Status s = platform::RemoveIfStill(e.path, e.dir, e.handle.opened()); !s) return s;
    e.handle.Close();
    files_.pop_back();
  }
  return Ok();
}

// ---- Removal floor --------------------------------------------------------------------------

const json::Table<RemovalFloor>& RemovalFloor::JsonTable() {
  static const json::Table<RemovalFloor> table{
      {
          json::Required("Version", &RemovalFloor::Version),
          FixedBytes("InstallationID", &RemovalFloor::InstallationID),
          json::Required("OwnerSID", &RemovalFloor::OwnerSID),
          json::Required("MinimumSchema", &RemovalFloor::MinimumSchema),
          json::Required("MinimumRelease", &RemovalFloor::MinimumRelease),
      },
      json::UnknownMembers::kRefuse,
      json::NameMatch::kAsciiCaseInsensitive};
  return table;
}

bool RemovalFloor::Valid() const {
  return Version == 1 && !AllZero(InstallationID) && !OwnerSID.empty() && MinimumSchema != 0 && MinimumRelease != 0;
}

namespace {

constexpr std::string_view kFloorSDDL = "O:SYG:SYD:P(A;;KA;;;SY)(A;;KA;;;BA)(A;;KR;;;BU)";

// Owner SYSTEM or Administrators, a protected list of exactly SYSTEM and Administrators with full
// access and Users with read; only the value "Floor"; no subkeys; bounded value size and name.
Status CheckFloorKey(const platform::RegistryKey& key) {
  Result<platform::SecurityDescriptor> sd = key.Security();
  if (!sd) return Fail(ErrAuthorityRefused());
  if (sd->owner != platform::kSystemSID && sd->owner != platform::kAdministratorsSID) return Fail(ErrAuthorityRefused());
  if (!sd->dacl_present || !sd->dacl_protected || sd->dacl.size() != 3) return Fail(ErrAuthorityRefused());
  int sy = 0, ba = 0, bu = 0;
  for (const platform::AccessEntry& e : sd->dacl) {
    if (e.type != platform::kAceAccessAllowed) return Fail(ErrAuthorityRefused());
    if (e.sid == platform::kSystemSID && e.mask == 0xF003F) {
      ++sy;
    } else if (e.sid == platform::kAdministratorsSID && e.mask == 0xF003F) {
      ++ba;
    } else if (e.sid == platform::kUsersSID && e.mask == 0x20019) {
      ++bu;
    } else {
      return Fail(ErrAuthorityRefused());
    }
  }
  if (sy != 1 || ba != 1 || bu != 1) return Fail(ErrAuthorityRefused());
  Result<std::vector<std::string>> subkeys = key.SubkeyNames();
  if (!subkeys || !subkeys->empty()) return Fail(ErrAuthorityRefused());
  Result<std::vector<std::string>> names = key.ValueNames();
  if (!names || names->size() > 1) return Fail(ErrAuthorityRefused());
  for (const std::string& n : *names) {
    if (n != "Floor" || n.size() > 16) return Fail(ErrAuthorityRefused());
    Result<platform::RegistryValue> v = key.Query(n);
    if (!v || v->data.size() > 8194) return Fail(ErrAuthorityRefused());
  }
  return Ok();
}

Result<RemovalFloor> ReadFloorValue(const platform::RegistryKey& key) {
  Result<platform::RegistryValue> v = key.Query("Floor");
  if (!v || v->type != platform::kRegSz || v->data.size() > 4096) return Fail(ErrAuthorityRefused());
  RemovalFloor floor;
  if (Status s = machineservice::StrictJSON(v->data, floor, 4096); !s) return Fail(s.error());
  if (!floor.Valid()) return Fail(ErrAuthorityRefused());
  return floor;
}

}  // namespace

Result<RemovalDeps> RemovalDepsOf(const Environment& env, std::string_view runtime_sid,
                                  const platform::FileServiceManager& services) {
  Result<std::map<uid_t, std::string>> removed = services.RemovedServiceAccounts();
  if (!removed) return Fail(Error::Join({ErrAuthorityRefused(), removed.error()}));
  RemovalDeps out{env, std::string(runtime_sid)};
  for (const auto& [uid, name] : *removed) {
    auto [at, added] = out.env.ids.service_accounts.emplace(uid, name);
    if (!added && at->second != name) return Fail(ErrAuthorityRefused());
  }
  if (out.runtime_sid.empty()) {
    Result<std::string> runtime = machineservice::RuntimeSID(out.env.ids);
    if (!runtime) return Fail(Error::Join({ErrAuthorityRefused(), runtime.error()}));
    out.runtime_sid = *runtime;
  }
  return out;
}

Result<std::optional<RemovalFloor>> ReadRemovalFloorAt(const platform::Registry& registry, std::string_view key_path) {
  Result<platform::RegistryKey> key = registry.Open(platform::Hive::LocalMachine(), key_path);
  if (!key) {
    if (platform::WinErrorOf(key.error()) == platform::kErrorFileNotFound) return std::optional<RemovalFloor>();
    return Fail(ErrAuthorityRefused());
  }
  if (Status s = CheckFloorKey(*key); !s) return Fail(s.error());
  Result<RemovalFloor> floor = ReadFloorValue(*key);
  if (!floor) return Fail(ErrAuthorityRefused());
  return std::optional<RemovalFloor>(*floor);
}

Status PreserveRemovalFloor(const Environment& env, const platform::Registry& registry, const Policy& policy) {
  if (Status s = RequireMaintenanceToken(env); !s) return s;
  if (!Valid(policy) || policy.ResumeNativeRDP) return Fail(ErrAuthorityRefused());
  RemovalFloor floor{1, policy.InstallationID, policy.OwnerSID, policy.MinimumStateSchema, policy.MinimumSecurityRelease};
  bool existed = static_cast<bool>(registry.Open(platform::Hive::LocalMachine(), kRemovalFloorKey));
  Result<platform::SecurityDescriptor> sd = platform::ParseSDDL(kFloorSDDL);
  if (!sd) return Fail(sd.error());
  Result<platform::RegistryKey> key = registry.Create(platform::Hive::LocalMachine(), kRemovalFloorKey, *sd);
  if (!key) return Fail(key.error());
  if (Status s = CheckFloorKey(*key); !s) return s;
  if (existed) {
    Result<RemovalFloor> stored = ReadFloorValue(*key);
    if (!stored || stored->OwnerSID != floor.OwnerSID || floor.MinimumSchema < stored->MinimumSchema ||
        floor.MinimumRelease < stored->MinimumRelease) {
      return Fail(ErrAuthorityRefused());
    }
  }
  std::string text = EncodeDurable(floor, RemovalFloor::JsonTable());
  if (Status s = key->Set("Floor", platform::RegistryValue::String(text)); !s) return s;
  if (Status s = key->Flush(); !s) return s;
  Result<RemovalFloor> back = ReadFloorValue(*key);
  if (!back || !(*back == floor)) return Fail(ErrAuthorityRefused());
  return Ok();
}

namespace {

const Error& CustodyFailure() {
  return p2p::streamcredentialv1::CodeError(p2p::streamcredentialv1::Code::kCustody);
}

// A generation id: unpadded base64url that decodes strictly to 16 bytes and encodes back.
bool ServiceCustodyRemovalName(const std::string& name) {
  Result<Bytes> b = encoding::Base64UrlDecode(name);
  return b && b->size() == 16 && encoding::Base64UrlEncode(*b) == name;
}

// The stream custody check of one entry: kind, links, final path, owner the runtime service, a
// protected list of exactly the runtime's full access (and, in a generation, the stream worker's
// read access).
Status CheckGenerationHandle(const RemovalDeps& deps, const PinnedHandle& h, const std::string& path, bool dir,
                             bool generation, bool worker_passes = false) {
  if (!KindAndFinalPath(h, path, dir)) return Fail(CustodyFailure());
  Result<platform::SecurityDescriptor> sd = platform::ReadSecurity(h.fd(), deps.env.ids);
  if (!sd || sd->owner != deps.runtime_sid || !sd->dacl_present || !sd->dacl_protected) return Fail(CustodyFailure());
  if (worker_passes) {
    // stream-generations: the worker's passage to its generation's folder is set aside.
    Result<std::string> worker = platform::ServiceSID(kStreamWorkerService);
    if (!worker) return Fail(CustodyFailure());
    *sd = platform::WithoutPassage(std::move(*sd), *worker);
  }
  size_t want = generation ? 2 : 1;
  if (sd->dacl.size() != want) return Fail(CustodyFailure());
  const platform::AccessEntry& first = sd->dacl[0];
  if (first.type != platform::kAceAccessAllowed || first.flags != 0 || first.sid != deps.runtime_sid ||
      first.mask != platform::kAccessFileAll) {
    return Fail(CustodyFailure());
  }
  if (generation) {
    Result<std::string> worker = platform::ServiceSID(kStreamWorkerService);
    const platform::AccessEntry& second = sd->dacl[1];
    if (!worker || second.type != platform::kAceAccessAllowed || second.flags != 0 || second.sid != *worker ||
        second.mask != (dir ? 0x001200A9u : 0x00120089u)) {
      return Fail(CustodyFailure());
    }
  }
  return Ok();
}

Status CleanupFixedServiceCustody(const RemovalDeps& deps, const std::string& data_root) {
  static constexpr std::array<std::string_view, 5> kIdentityFiles = {"shadow.crt", "shadow.key", "identity.json",
                                                                     "identity.spent", "identity.pending"};
  static constexpr std::array<std::string_view, 4> kGenerationFiles = {"shadow.crt", "shadow.key", "worker.json",
                                                                       "shadow-auth.sam"};
  std::vector<RemovalEntry> held;
  auto open_checked = [&](const std::string& path, bool dir, bool generation, bool worker_passes) -> Status {
    if (held.size() >= 1024) return Fail(CustodyFailure());
    Result<PinnedHandle> h = PinnedHandle::Open(path, dir);
    if (!h) return Fail(CustodyFailure());
    if (Status s = CheckGenerationHandle(deps, *h, path, dir, generation, worker_passes); !s) return s;
    if (!dir && h->opened().size > 16384) return Fail(CustodyFailure());
    held.push_back(RemovalEntry{path, dir, std::move(*h)});
    return Ok();
  };
  for (const char* top : {"stream-identity", "stream-generations"}) {
    std::string folder = data_root + "/" + top;
    if (Result<platform::EntryInfo> entry = platform::EntryOf(folder); !entry) {
      if (platform::IsWinError(entry.error(), platform::kErrorFileNotFound)) continue;
      return Fail(CustodyFailure());
    }
    Result<PinnedHandle> probe = PinnedHandle::Open(folder, true);
    if (!probe) return Fail(probe.error());
    if (Status s = open_checked(folder, true, false, std::string(top) == "stream-generations"); !s) return s;
    Status listed = Ok();
    std::vector<std::string> names = ListSorted(folder, kMaxCustodyEntries, listed);
    if (!listed || names.size() > kMaxCustodyEntries) return Fail(CustodyFailure());
    bool identity = std::string(top) == "stream-identity";
    for (const std::string& name : names) {
      std::string path = folder + "/" + name;
      if (identity) {
        if (std::find(kIdentityFiles.begin(), kIdentityFiles.end(), name) == kIdentityFiles.end()) {
          return Fail(CustodyFailure());
        }
        if (Status s = open_checked(path, false, false, false); !s) return s;
        continue;
      }
      if (!ServiceCustodyRemovalName(name)) return Fail(CustodyFailure());
      if (Status s = open_checked(path, true, true, false); !s) return s;
      std::vector<std::string> files = ListSorted(path, kMaxGenerationFiles, listed);
      if (!listed || files.size() > kMaxGenerationFiles) return Fail(CustodyFailure());
      for (const std::string& file : files) {
        if (std::find(kGenerationFiles.begin(), kGenerationFiles.end(), file) == kGenerationFiles.end()) {
          return Fail(CustodyFailure());
        }
        if (Status s = open_checked(path + "/" + file, false, true, false); !s) return s;
      }
    }
  }
  RemovalInventory inv = RemovalInventory::Of(std::move(held));
  if (Status s = inv.Remove(); !s) return Fail(Error::Join({CustodyFailure(), s.error()}));
  return Ok();
}

}  // namespace

Status CleanupRemovedServiceCustody(const RemovalDeps& deps, const std::string& data_root) {
  if (Status s = RequireMaintenanceToken(deps.env); !s) return Fail(CustodyFailure());
  return CleanupFixedServiceCustody(deps, platform::CleanPath(data_root));
}

Status CleanupServiceCustody(const RemovalDeps& deps, const Package& package, const platform::ServiceManager& manager) {
  if (!package.holds_lifetime() || !package.exclusive() || !RequireMaintenanceToken(deps.env) ||
      !RequireOwnedServicesStopped(deps.env, manager, package)) {
    return Fail(CustodyFailure());
  }
  if (!IsStreamScope(package.installed().Scope)) return Ok();
  Status result = Ok();
  Status run = WithCustodyMaintenancePrivileges(deps.env, [&] {
    result = CleanupFixedServiceCustody(deps, package.roots().Data);
    return result;
  });
  if (!run) return Fail(Is(run.error(), CustodyFailure()) ? run.error() : Error::Join({CustodyFailure(), run.error()}));
  return Ok();
}

Status RemoveOwnedOperatorGroup(const Environment& env, platform::LocalGroups& groups, const Policy& policy) {
  if (Status s = RequireMaintenanceToken(env); !s) return s;
  Result<std::string> sid = groups.LookupSID(kOperatorGroupName);
  if (!sid || *sid != policy.OperatorGroupSID || sid->empty()) return Fail(ErrAuthorityRefused());
  if (groups.DeleteGroup(kOperatorGroupName) != 0) return Fail(ErrOperatorGroupRemoval());
  return Ok();
}

}  // namespace kiv::host::custody

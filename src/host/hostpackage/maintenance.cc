#include "host/hostpackage/maintenance.h"

#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <set>

#include "base/encoding/casefold.h"
#include "base/durable/durable.h"
#include "base/encoding/encoding.h"
#include "base/secret/secret.h"
#include "host/hostpackage/autostart.h"
#include "host/hostpackage/staging.h"
#include "p2p/ruri/paired.h"
#include "platform/files/files.h"
#include "platform/filesecurity/filesecurity.h"
#include "platform/identity/identity.h"
#include "platform/process/process.h"
#include "platform/winerror/winerror.h"

namespace kiv::host::hostpackage {

#define KIV_FIXED_ERROR(name, text)            \
  const Error& name() {                        \
    static const Error err = Error::New(text); \
    return err;                                \
  }

KIV_FIXED_ERROR(ErrVerbRefused, "maintenance verb refused")
KIV_FIXED_ERROR(ErrNotFromExtraction, "maintenance must run from setup extraction")
KIV_FIXED_ERROR(ErrIdentityFormat, "identity format refused")
KIV_FIXED_ERROR(ErrWebviewAbsent, "WebView2 cache absent")
KIV_FIXED_ERROR(ErrWebviewOwner, "WebView2 root owner must be current user")
KIV_FIXED_ERROR(ErrForeignStaleSAM, "foreign stale SAM refused")
KIV_FIXED_ERROR(ErrInvalidStaleSAM, "invalid stale SAM")

#undef KIV_FIXED_ERROR

namespace {

Status RemovePath(const std::string& path) {
  Result<platform::EntryInfo> entry = platform::EntryOf(path);
  if (!entry) {
    if (IsNotFound(entry.error())) return Ok();
    return Fail(entry.error());
  }
  return entry->kind == platform::EntryKind::kFolder ? platform::RemoveFolder(path) : platform::RemoveFile(path);
}

bool IsHex(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

}  // namespace

Result<bool> validateStaleSAM(const std::string& path, std::string_view sid) {
  Result<PinnedHandle> file = openObject(path, sid, false, true, false);
  if (!file) {
    if (IsNotFound(file.error())) return false;
    return Fail(file.error());
  }
  Result<Bytes> bytes = file->ReadPrefix(48);
  file->Close();
  if (!bytes) return Fail(bytes.error());
  std::string_view text(reinterpret_cast<const char*>(bytes->data()), bytes->size());
  Status verdict = Ok();
  if (text.size() != 46 || text.substr(0, 12) != "kivshadow:::" || text.substr(44) != ":\n") {
    verdict = Fail(ErrForeignStaleSAM());
  } else if (!std::all_of(text.begin() + 12, text.begin() + 44, IsHex)) {
    verdict = Fail(ErrInvalidStaleSAM());
  }
  Wipe(*bytes);
  if (!verdict) return Fail(verdict.error());
  return true;
}

Status removeStaleSAM(const std::string& path, std::string_view sid) {
  Result<bool> valid = validateStaleSAM(path, sid);
  if (!valid) return Fail(valid.error());
  if (!*valid) return Ok();
  return platform::RemoveFile(path);
}

bool allowedWebviewDescendantSID(std::string_view sid, std::string_view user) {
  return allowedSID(sid, user) || sid == "S-1-15-2-1" || sid == "S-1-15-2-2" || sid.rfind("S-1-15-3-", 0) == 0;
}

Status webviewRemoval::walk(const std::string& path, std::string_view sid, bool folder, bool top) {
  if (Status s = cleanLocalPath(path); !s) return s;
  Result<PinnedHandle> h = PinnedHandle::Open(path, folder);
  if (!h) {
    if (top && IsNotFound(h.error())) return Fail(ErrWebviewAbsent());
    if (Is(h.error(), durable::ErrSymlink()) ||
        (As<platform::WinErrorCode>(h.error()) != nullptr && As<platform::WinErrorCode>(h.error())->errno_value == ELOOP)) {
      return Fail(Error::Wrap(path + ": ", ErrReparsePoint()));
    }
    return Fail(h.error());
  }
  if (Status s = verifyHandleStructure(*h, path, folder); !s) return s;
  if (top) {
    if (Status s = checkACLWithPolicy(*h, sid, true, false, allowedSID); !s) return s;
    Result<platform::SecurityDescriptor> sd = platform::ReadSecurity(h->fd());
    if (!sd) return Fail(sd.error());
    if (sd->owner != sid) return Fail(ErrWebviewOwner());
  } else {
    if (Status s = checkACLWithPolicy(*h, sid, false, false, allowedWebviewDescendantSID); !s) return s;
  }
  if (folder) {
    Result<std::vector<std::string>> names = SortedNames(path);
    if (!names) return Fail(names.error());
    for (const std::string& name : *names) {
      if (encoding::AsciiFold(name).rfind("activation-", 0) == 0) return Fail(ErrActivationEvidence());
      Result<platform::EntryInfo> entry = platform::EntryOf(path + "/" + name);
      if (!entry) return Fail(entry.error());
      if (Status s = walk(path + "/" + name, sid, entry->kind == platform::EntryKind::kFolder, false); !s) return s;
    }
  }
  nodes.emplace_back(path, std::move(*h));
  return Ok();
}

Status webviewRemoval::remove() {
  for (auto& [path, handle] : nodes) {
    Result<platform::PinnedInfo> info = handle.Info();
    if (!info) return Fail(info.error());
    // Only the object that was checked goes: a name that now leads elsewhere is refused.
    if (Status s = platform::RemoveIfStill(path, info->directory, *info); !s) return s;
    handle.Close();
  }
  return Ok();
}

Result<std::optional<webviewRemoval>> prepareWebviewRemoval(const std::string& root, std::string_view sid) {
  webviewRemoval removal;
  if (Status s = removal.walk(root + "/webview", sid, true, true); !s) {
    removal.nodes.clear();
    if (Is(s.error(), ErrWebviewAbsent())) return std::optional<webviewRemoval>();
    return Fail(s.error());
  }
  return std::optional<webviewRemoval>(std::move(removal));
}

void previewUninstallPlan::close() {
  if (cache) cache->nodes.clear();
  while (!held.empty()) held.pop_back();
}

Result<std::vector<PinnedHandle>> checkMaintenanceSource(const Setting& setting, const std::string& root,
                                                         std::string_view sid) {
  const std::string source = SourceFolder(setting);
  if ((encoding::AsciiFold(source) + "/").rfind(encoding::AsciiFold(root) + "/", 0) == 0) return Fail(ErrNotFromExtraction());
  std::vector<PinnedHandle> handles;
  if (Status s = inspectAncestors(source, sid); !s) return Fail(s.error());
  Result<PinnedHandle> folder = openObject(source, sid, true, false, false);
  if (!folder) return Fail(folder.error());
  handles.push_back(std::move(*folder));
  Result<Manifest> files = manifest(setting.build);
  if (!files) return Fail(files.error());
  (*files)[std::string(kManagerProgram)] = "";
  for (const auto& [entry, digest] : *files) {
    Result<PinnedHandle> file = openObject(source + "/" + entry, sid, false, false, false);
    if (!file) return Fail(file.error());
    if (!digest.empty()) {
      Result<std::string> got = fileDigest(file->fd());
      if (!got || *got != digest) return Fail(ErrPackageIncomplete());
    }
    handles.push_back(std::move(*file));
  }
  return handles;
}

namespace {

// Whether a process whose image the kernel withholds runs only under accounts that cannot reach
// the package: its real, effective and saved uids are none of them root nor this process's own.
// The package root is the user's private folder, so a process of another, non-root account
// cannot have started a program from it. The ids are read while the process is pinned, and the
// reading is kept only if it is still the same instance afterwards.
Result<bool> RunsUnderAnotherAccount(const platform::Process& process) {
  Result<Bytes> text = durable::ReadFileBounded("/proc/" + std::to_string(process.pid()) + "/status", 1 << 16);
  if (!text) return Fail(text.error());
  platform::ProcessFacts facts;
  if (Status s = platform::ParseStatus(std::string_view(reinterpret_cast<const char*>(text->data()), text->size()), facts);
      !s) {
    return Fail(s.error());
  }
  Result<uint64_t> start = platform::ReadStartTick(process.pid());
  if (!start) return Fail(start.error());
  if (*start != process.start() || !process.Alive()) return Fail(platform::ErrnoError("process ended", ESRCH));
  const uid_t own[] = {::getuid(), ::geteuid()};
  for (uid_t uid : {facts.ruid, facts.euid, facts.suid}) {
    if (uid == 0 || std::find(std::begin(own), std::end(own), uid) != std::end(own)) return false;
  }
  return true;
}

// Whether the process pid has ended since it was listed: it is gone, or it is a zombie whose
// parent has not reaped it yet (its name is still listed, but it runs nothing).
bool HasEnded(pid_t pid) {
  Result<Bytes> text = durable::ReadFileBounded("/proc/" + std::to_string(pid) + "/stat", 4096);
  if (!text) return IsNotFound(text.error());
  platform::ProcessFacts facts;
  if (!platform::ParseStat(std::string_view(reinterpret_cast<const char*>(text->data()), text->size()), facts)) {
    return false;
  }
  return facts.state == 'Z' || facts.state == 'X';
}

}  // namespace

Status refusePreviewManagers(const std::string& root) {
  // The kernel keeps the first 15 bytes of a program's name as the process's name.
  static const std::set<std::string> kNames = [] {
    std::set<std::string> names;
    for (std::string_view n : {"KIVHostPreview.exe", "kiv-ruri.exe", "kiv-display-observer.exe", "freerdp-shadow-cli.exe"}) {
      names.insert(encoding::AsciiFold(n.substr(0, 15)));
    }
    return names;
  }();
  Result<platform::FolderReader> proc = platform::FolderReader::Open("/proc", durable::Links::kFollow);
  if (!proc) return Fail(proc.error());
  const uint32_t self = platform::CurrentProcessId();
  const std::string prefix = encoding::AsciiFold(root + "/bin/");
  while (std::optional<std::string> name = proc->Next()) {
    if (name->empty() || !std::all_of(name->begin(), name->end(), [](char c) { return c >= '0' && c <= '9'; })) continue;
    const pid_t pid = static_cast<pid_t>(std::stol(*name));
    if (static_cast<uint32_t>(pid) == self) continue;
    Result<Bytes> comm = durable::ReadFileBounded("/proc/" + *name + "/comm", 64);
    if (!comm) continue;  // gone since the listing
    std::string program(reinterpret_cast<const char*>(comm->data()), comm->size());
    if (!program.empty() && program.back() == '\n') program.pop_back();
    if (kNames.count(encoding::AsciiFold(program)) == 0) continue;
    Result<platform::Process> process = platform::Process::Open(pid);
    if (!process) {
      if (IsNotFound(process.error()) || HasEnded(pid)) continue;
      return Fail(process.error());
    }
    Result<std::string> image = process->ImagePath();
    if (!image) {
      if (!process->Alive()) continue;
      if (platform::IsWinError(image.error(), platform::kErrorAccessDenied)) {
        Result<bool> foreign = RunsUnderAnotherAccount(*process);
        if (!foreign) {
          if (!process->Alive()) continue;
          return Fail(foreign.error());
        }
        if (*foreign) continue;
      }
      return Fail(image.error());
    }
    if (encoding::AsciiFold(*image).rfind(prefix, 0) == 0) return Fail(ErrManagerRunning());
  }
  return Ok();
}

Status validatePreviewModes(const std::string& root, std::string_view sid) {
  for (uint8_t mode : {uint8_t{0}, uint8_t{1}}) {
    const std::string state = root + "/" + std::string(FilesOf(Mode{mode}).state_folder);
    Result<PinnedHandle> folder = openObject(state, sid, true, true, false);
    if (!folder) {
      if (IsNotFound(folder.error())) continue;
      return Fail(folder.error());
    }
    folder->Close();
    storage record;
    record.state = state;
    record.root = root;
    record.self = std::string(sid);
    record.mode = mode;
    if (Status s = record.revalidate(false); !s) return s;
    if (Result<p2p::ruri::PairedStore> store = p2p::ruri::LoadPairedStore(state + "/paired.json"); !store) {
      return Fail(store.error());
    }
    Result<PinnedHandle> key = openObject(state + "/host.key", sid, false, false, false);
    if (!key) {
      if (IsNotFound(key.error())) continue;
      return Fail(key.error());
    }
    Result<Bytes> bytes = key->ReadPrefix(65);
    if (!bytes) return Fail(bytes.error());
    const size_t size = bytes->size();
    Wipe(*bytes);
    if (size != 64) return Fail(ErrIdentityFormat());
  }
  return Ok();
}

Status visitPreviewUninstallEntries(const std::vector<std::string>& names, bool keep, const UninstallVisit& visit) {
  static const std::set<std::string> kSkipped = {"install.lock", "manager.lock", "Uninstall.exe", "launcher.lock"};
  static const std::set<std::string> kKnown = {"bin", "webview", "installed.json", "preferences.json", "state-win-slice1",
                                               "state-win-slice2", "stream-disclosure.json", "shadow-state-win-slice2",
                                               "KIVHostPreviewLauncher.exe"};
  static const std::set<std::string> kKept = {"webview", "preferences.json", "state-win-slice1", "state-win-slice2",
                                              "stream-disclosure.json", "shadow-state-win-slice2"};
  for (const std::string& name : names) {
    if (kSkipped.count(name) != 0) continue;
    const bool leave = kKnown.count(name) == 0 || (keep && kKept.count(name) != 0);
    if (Status s = visit(name, leave); !s) return s;
  }
  return Ok();
}

Result<previewUninstallPlan> preparePreviewUninstall(const std::string& root, std::string_view sid, bool keep) {
  previewUninstallPlan plan;
  auto failed = [&plan](const Error& err) -> Result<previewUninstallPlan> {
    plan.close();
    return Fail(err);
  };
  Result<std::vector<std::string>> names = SortedNames(root);
  if (!names) return failed(names.error());
  Status visited = visitPreviewUninstallEntries(*names, keep, [&](const std::string& name, bool leave) -> Status {
    const std::string path = root + "/" + name;
    if (leave) {
      if (name != "webview") return Ok();
      Result<PinnedHandle> h = openObject(path, sid, true, true, false);
      if (!h) return Fail(h.error());
      plan.held.push_back(std::move(*h));
      return Ok();
    }
    if (name == "webview") {
      Result<std::optional<webviewRemoval>> removal = prepareWebviewRemoval(root, sid);
      if (!removal) return Fail(removal.error());
      plan.cache = std::move(*removal);
      return Ok();
    }
    if (name == "bin") {
      Result<std::vector<std::string>> packages = SortedNames(path);
      if (!packages) return Fail(packages.error());
      for (const std::string& package : *packages) {
        Result<platform::EntryInfo> entry = platform::EntryOf(path + "/" + package);
        if (!entry) return Fail(entry.error());
        if (entry->kind != platform::EntryKind::kFolder) continue;
        std::string token = package;
        if (token.size() > 8 && token.compare(token.size() - 8, 8, ".staging") == 0) token.resize(token.size() - 8);
        if (!ValidPackageToken(token) || package.rfind("install-tray-", 0) != 0) continue;
        if (Status s = checkedTreeObject(path + "/" + package, sid, plan.held, plan.executables, true); !s) return s;
      }
      return Ok();
    }
    if (name == "installed.json" || name == "KIVHostPreviewLauncher.exe") {
      return checkedTreeObject(path, sid, plan.held, plan.executables, true);
    }
    return checkedTreeObject(path, sid, plan.held, plan.state, true);
  });
  if (!visited) return failed(visited.error());
  if (keep) {
    for (const char* name : {"state-win-slice1", "state-win-slice2", "shadow-state-win-slice2"}) {
      std::vector<std::string> discarded;
      if (Status s = checkedTreeObject(root + "/" + name, sid, plan.held, discarded, true); !s) return failed(s.error());
    }
  }
  if (Result<bool> sam = validateStaleSAM(root + "/shadow-state-win-slice2/shadow-auth.sam", sid); !sam) {
    return failed(sam.error());
  }
  return plan;
}

Status PreviewMaintenance(const Setting& setting, std::string_view verb) {
  if (Status s = normalToken(); !s) return s;
  static const std::set<std::string_view> kVerbs = {"install", "autostart-on", "autostart-off", "uninstall-keep",
                                                    "uninstall-remove"};
  if (kVerbs.count(verb) == 0) return Fail(ErrVerbRefused());
  const std::string sid = userSID();
  Result<std::string> root = previewRoot(setting);
  if (!root) return Fail(root.error());
  Result<std::vector<PinnedHandle>> source = checkMaintenanceSource(setting, *root, sid);
  if (!source) return Fail(source.error());
  Result<InstallRoot> installed = installRoot(setting, sid);
  if (!installed) return Fail(installed.error());
  PreviewLease& lease = installed->lease;
  struct LockStep {
    std::string_view name;
    bool exclusive;
  };
  std::vector<LockStep> locks = verb == "install" ? std::vector<LockStep>{{"install.lock", false}, {"launcher.lock", true}}
                                                  : std::vector<LockStep>{{"install.lock", true}, {"manager.lock", true},
                                                                          {"launcher.lock", true}};
  for (const LockStep& step : locks) {
    Result<PinnedHandle> lock = packageLock(installed->root, step.name, sid, step.exclusive);
    if (!lock) return Fail(lock.error());
    lease.held.push_back(std::move(*lock));
  }
  if (verb == "autostart-on" || verb == "autostart-off") {
    return setPreviewAutostart(setting, installed->root, sid, verb == "autostart-on");
  }
  const bool uninstall = verb != "install";
  if (uninstall) {
    if (Status s = refusePreviewManagers(installed->root); !s) return s;
  }
  if (Status s = validatePreviewModes(installed->root, sid); !s) return s;
  if (!uninstall) return activatePreview(setting, installed->root, sid);

  const bool keep = verb == "uninstall-keep";
  Result<previewUninstallPlan> plan = preparePreviewUninstall(installed->root, sid, keep);
  if (!plan) return Fail(plan.error());
  Status done = Ok();
  if (plan->cache) done = plan->cache->remove();
  if (done) done = setPreviewAutostart(setting, installed->root, sid, false);
  for (size_t i = 0; done && i < plan->executables.size(); ++i) done = RemovePath(plan->executables[i]);
  if (done && keep) done = removeStaleSAM(installed->root + "/shadow-state-win-slice2/shadow-auth.sam", sid);
  for (size_t i = 0; done && !keep && i < plan->state.size(); ++i) done = RemovePath(plan->state[i]);
  plan->close();
  return done;
}

}  // namespace kiv::host::hostpackage

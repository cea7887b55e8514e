#include "host/custody/custody.h"
#include "host/custody/pins.h"

#include <algorithm>
#include <cstdlib>
#include <optional>

#include "base/crypto/crypto.h"
#include "base/durable/durable.h"
#include "base/encoding/casefold.h"
#include "base/encoding/encoding.h"
#include "host/custody/internal.h"
#include "host/custody/records.h"
#include "host/machineservice/ipcfailure.h"
#include "host/machineservice/refusal.h"
#include "host/machineservice/strictjson.h"
#include "platform/files/files.h"
#include "platform/pinned/pinned.h"
#include "platform/elf/elf.h"
#include "platform/pe/pe.h"
#include "platform/process/process.h"
#include "platform/winerror/winerror.h"

namespace kiv::host::custody {

using authority::UnattendedConsentDigest;
using machineservice::ErrAuthorityRefused;
using machineservice::IPCError;
using platform::PinnedHandle;

namespace {


bool IsLowerHexDigest(std::string_view s) {
  if (s.size() != 64) return false;
  return std::all_of(s.begin(), s.end(), [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

std::string HexOf(const crypto::Sha256Digest& d) { return encoding::HexEncode(ByteView(d.data(), d.size())); }

bool EndsWith(std::string_view s, std::string_view suffix) {
  return s.size() >= suffix.size() && s.substr(s.size() - suffix.size()) == suffix;
}
bool StartsWith(std::string_view s, std::string_view prefix) { return s.substr(0, prefix.size()) == prefix; }

std::string Parent(const std::string& path) {
  size_t slash = path.find_last_of('/');
  if (slash == std::string::npos || slash == 0) return "/";
  return path.substr(0, slash);
}

std::string BaseName(std::string_view path) {
  size_t slash = path.find_last_of('/');
  return std::string(slash == std::string_view::npos ? path : path.substr(slash + 1));
}

constexpr std::array<std::string_view, 6> kBaseMembers = {
    "KIVHostBroker.exe", "KIVHostSession.exe", "kiv-ruri.exe", "KIVHostPreview.exe", "KIVHostServiceSetup.exe",
    "ruzozar-service.json",
};

constexpr std::array<std::string_view, 24> kStreamMembers = {
    "KIVHostStreamAgent.exe", "KIVHostSASPolicy.exe", "KIVHostSecureNotice.exe", "KIVHostStreamWorker.exe",
    "ruzozar-service-stream.json", "stream-identity.pending", "shadow/freerdp-shadow3.dll",
    "shadow/freerdp-shadow-subsystem3.dll", "shadow/freerdp3.dll", "shadow/freerdp-server3.dll",
    "shadow/winpr3.dll", "shadow/winpr-tools3.dll", "shadow/libcrypto-3-x64.dll", "shadow/libssl-3-x64.dll",
    "shadow/providers/legacy.dll", "shadow/cjson.dll", "shadow/z.dll", "shadow/vcruntime140.dll",
    "shadow/openssl.cnf", "shadow/licenses/FreeRDP-Apache-2.0.txt", "shadow/licenses/openssl.txt",
    "shadow/licenses/zlib.txt", "shadow/licenses/cjson.txt", "shadow/licenses/msvc-runtime.txt",
};

bool IsStreamProgram(std::string_view name) {
  return name == "KIVHostStreamAgent.exe" || name == "KIVHostSecureNotice.exe" || name == "KIVHostStreamWorker.exe" ||
         name == "KIVHostSASPolicy.exe" || name == "KIVHostMaintenance.exe";
}

template <class T>
Result<T> ReadStrict(const PinnedHandle& file, size_t limit) {
  Result<Bytes> bytes = file.ReadPrefix(limit + 1);
  if (!bytes) return Fail(bytes.error());
  T out{};
  if (Status s = machineservice::StrictJSON(*bytes, out, limit); !s) return Fail(s.error());
  return out;
}

}  // namespace

// ---- Records --------------------------------------------------------------------------------

const json::Table<Installed>& Installed::JsonTable() {
  static const json::Table<Installed> table{
      {
          json::Required("Scope", &Installed::Scope),
          json::Required("Version", &Installed::Version),
          json::Required("PackageID", &Installed::PackageID),
          json::Required("Release", &Installed::Release),
          json::Required("StateSchema", &Installed::StateSchema),
          json::Required("ManifestSHA256", &Installed::ManifestSHA256),
          FixedBytes("InstallationID", &Installed::InstallationID),
          json::Required("ProductCode", &Installed::ProductCode),
      },
      json::UnknownMembers::kRefuse,
      json::NameMatch::kAsciiCaseInsensitive};
  return table;
}

const json::Table<PayloadManifest>& PayloadManifest::JsonTable() {
  static const json::Table<PayloadManifest> table{
      {
          json::Required("Version", &PayloadManifest::Version),
          json::Required("Release", &PayloadManifest::Release),
          json::Required("StateSchema", &PayloadManifest::StateSchema),
          TextMap("Files", &PayloadManifest::Files),
      },
      json::UnknownMembers::kRefuse,
      json::NameMatch::kAsciiCaseInsensitive};
  return table;
}

const json::Table<Selection>& Selection::JsonTable() {
  static const json::Table<Selection> table{
      {
          json::Required("PackageID", &Selection::PackageID),
          json::Required("ManifestSHA256", &Selection::ManifestSHA256),
          json::Required("Release", &Selection::Release),
          json::Required("Schema", &Selection::Schema),
      },
      json::UnknownMembers::kRefuse,
      json::NameMatch::kAsciiCaseInsensitive};
  return table;
}

const json::Table<Policy>& PolicyTable() {
  static const json::Table<Policy> table{
      {
          json::Required("Scope", &Policy::Scope),
          json::Required("Version", &Policy::Version),
          FixedBytes("InstallationID", &Policy::InstallationID),
          json::Required("Revision", &Policy::Revision),
          json::Required("OwnerSID", &Policy::OwnerSID),
          json::Required("OperatorGroupSID", &Policy::OperatorGroupSID),
          json::Required("SelectedMode", &Policy::SelectedMode),
          json::Required("ResumeNativeRDP", &Policy::ResumeNativeRDP),
          json::Required("StreamEnabled", &Policy::StreamEnabled),
          json::Required("StreamConsentVersion", &Policy::StreamConsentVersion),
          json::Required("UnattendedStream", &Policy::UnattendedStream),
          json::Required("UnattendedConsentVersion", &Policy::UnattendedConsentVersion),
          json::Required("OffRevision", &Policy::OffRevision),
          FixedBytes("NotificationPolicyDigest", &Policy::NotificationPolicyDigest),
          json::Required("MinimumStateSchema", &Policy::MinimumStateSchema),
          json::Required("MinimumSecurityRelease", &Policy::MinimumSecurityRelease),
          json::Required("RunDirty", &Policy::RunDirty),
          json::Required("MigrationIncomplete", &Policy::MigrationIncomplete),
      },
      json::UnknownMembers::kRefuse,
      json::NameMatch::kAsciiCaseInsensitive};
  return table;
}

// ---- Environment ----------------------------------------------------------------------------

Result<Environment> ProcessEnvironment(std::shared_ptr<PublisherCheck> publisher,
                                       std::map<uid_t, std::string> service_accounts) {
  const Result<platform::Roots>& roots = platform::ProcessRoots();
  if (!roots) return Fail(roots.error());
  Environment env{*roots, platform::DefaultFileIdentity(), nullptr, std::move(publisher)};
  env.ids.service_accounts = std::move(service_accounts);
  platform::IdentityConfig ids = env.ids;
  env.process_token = [ids]() -> Result<platform::TokenFacts> {
    Result<platform::Process> self = platform::Process::Self();
    if (!self) return Fail(self.error());
    return platform::ReadProcessToken(ids, *self);
  };
  return env;
}

Result<Roots> NativeRoots(const Environment& env) {
  std::string files = env.roots.ProgramFiles();
  std::string data = env.roots.ProgramData();
  if (files.empty() || files[0] != '/') return Fail(IPCError("package-program-files", ErrAuthorityRefused()));
  if (data.empty() || data[0] != '/') return Fail(IPCError("package-program-data", ErrAuthorityRefused()));
  if (StartsWith(files, "//") || StartsWith(data, "//")) return Fail(ErrAuthorityRefused());
  return Roots{platform::CleanPath(files + "/KIV/Host"), platform::CleanPath(data + "/RUZOzar")};
}

// ---- Pin ------------------------------------------------------------------------------------

Status ValidateDescriptor(const platform::SecurityDescriptor& sd, bool immutable, std::string_view owner_sid) {
  auto privileged = [](std::string_view sid) {
    return sid == platform::kSystemSID || sid == platform::kAdministratorsSID;
  };
  if (sd.owner.empty()) return Fail(IPCError("pin-acl-owner", ErrAuthorityRefused()));
  if (!privileged(sd.owner) && (immutable || sd.owner != owner_sid)) {
    return Fail(IPCError("pin-acl-owner", ErrAuthorityRefused()));
  }
  if (!sd.dacl_present || !sd.dacl_protected) return Fail(IPCError("pin-acl-protected", ErrAuthorityRefused()));
  if (sd.dacl.empty()) return Fail(IPCError("pin-acl-dacl", ErrAuthorityRefused()));
  constexpr uint32_t kWriteBits = 0x500D0156;
  for (const platform::AccessEntry& e : sd.dacl) {
    size_t sid_len = platform::SidLength(e.sid);
    if (e.type != platform::kAceAccessAllowed || e.size < 16 || sid_len == 0 || sid_len + 8 > e.size) {
      return Fail(IPCError("pin-acl-ace", ErrAuthorityRefused()));
    }
    if (privileged(e.sid)) continue;
    if (immutable) {
      if ((e.mask & kWriteBits) != 0) return Fail(IPCError("pin-acl-ace", ErrAuthorityRefused()));
    } else if (e.sid != owner_sid) {
      return Fail(IPCError("pin-acl-ace", ErrAuthorityRefused()));
    }
  }
  return Ok();
}

Status ValidateACL(const Environment& env, const PinnedHandle& handle, bool immutable, std::string_view owner_sid) {
  Result<platform::SecurityDescriptor> sd = platform::ReadSecurity(handle.fd(), env.ids);
  if (!sd) return Fail(IPCError("pin-acl-query", sd.error()));
  return ValidateDescriptor(*sd, immutable, owner_sid);
}

namespace {

// Steps 2 to 6 of a pin, over the handle step 1 opened by the name `path`.
Result<PinnedHandle> CheckPinned(const Environment& env, Result<PinnedHandle> h, const std::string& path,
                                 bool directory, bool immutable, std::string_view owner_sid, int index,
                                 int namespace_index, std::string_view passage = {}) {
  if (!h) return Fail(IPCError("pin-open", h.error()));
  // Step 2: kind and links.
  Result<platform::PinnedInfo> info = h->Info();
  if (!info) return Fail(IPCError("pin-metadata", info.error()));
  if (info->symlink || info->directory != directory || (!directory && (!info->regular || info->links != 1))) {
    return Fail(IPCError("pin-metadata", ErrAuthorityRefused()));
  }
  // Steps 3 and 4: the final path.
  Result<std::string> final_path = h->FinalPath();
  if (!final_path || final_path->empty() || final_path->size() >= 32768) {
    machineservice::PinFinalPathFailure failure;
    failure.cause = final_path ? ErrAuthorityRefused() : Error::Join({ErrAuthorityRefused(), final_path.error()});
    failure.length = final_path ? static_cast<uint32_t>(final_path->size()) : 0;
    failure.index = index;
    failure.namespace_index = namespace_index;
    failure.directory = directory;
    failure.immutable = immutable;
    return Fail(IPCError("pin-final-path", machineservice::PinFinalPathError(std::move(failure))));
  }
  if (!encoding::EqualAsciiFold(platform::CleanPath(path), platform::CleanPath(*final_path))) {
    return Fail(IPCError("pin-canonical-path", ErrAuthorityRefused()));
  }
  // Step 5, with the passage of the account that passes through this folder set aside.
  if (!passage.empty()) {
    Result<platform::SecurityDescriptor> sd = platform::ReadSecurity(h->fd(), env.ids);
    if (!sd) return Fail(IPCError("pin-acl", IPCError("pin-acl-query", sd.error())));
    if (Status s = ValidateDescriptor(platform::WithoutPassage(std::move(*sd), passage), immutable, owner_sid); !s) {
      return Fail(IPCError("pin-acl", s.error()));
    }
    return h;
  }
  if (Status s = ValidateACL(env, *h, immutable, owner_sid); !s) return Fail(IPCError("pin-acl", s.error()));
  return h;
}

// The chain root, root/a, root/a/b, ..., target of cleaned names; refused unless target lies
// under root.
Result<std::vector<std::string>> NamespaceChain(const std::string& root, const std::string& target) {
  std::string r = platform::CleanPath(root);
  std::string t = platform::CleanPath(target);
  if (r.empty() || r[0] != '/' || t.size() <= r.size() || t.compare(0, r.size(), r) != 0 ||
      (r != "/" && t[r.size()] != '/')) {
    return Fail(ErrAuthorityRefused());
  }
  std::string rel = t.substr(r == "/" ? 1 : r.size() + 1);
  if (rel.empty() || rel == ".." || StartsWith(rel, "../")) return Fail(ErrAuthorityRefused());
  std::vector<std::string> chain{r};
  size_t start = 0;
  for (size_t i = 0; i <= rel.size(); ++i) {
    if (i == rel.size() || rel[i] == '/') {
      std::string part = rel.substr(start, i - start);
      start = i + 1;
      if (part.empty() || part == ".") continue;
      chain.push_back(chain.back() == "/" ? "/" + part : chain.back() + "/" + part);
    }
  }
  return chain;
}

// The objects pinned while opening one package, each pinned once: a chain that passes through a
// folder pinned before reuses its handle, and every new element is opened relative to its pinned
// parent (then checked by its name like any pin). So a package holds one handle per folder and
// per file, not one chain per member, and stays well inside the process's descriptor limit. The
// handles live in `held`; the tree records their positions by name. Every chain of one tree has
// the same immutable flag and owner.
class PinnedTree {
 public:
  explicit PinnedTree(std::vector<PinnedHandle>& held) : held_(held) {}

  // Records the handle at `at` in held, pinned by the caller, under its name.
  void Adopt(size_t at) { at_[platform::CleanPath(held_[at].path())] = at; }

  // Pins the chain from root to target (folders, then the target as a file) and returns the
  // target's position in held. A failure closes nothing already held; a pinFinalPathFailure
  // carries `index` and the element's position in the chain.
  Result<size_t> PinChain(const Environment& env, const std::string& root, const std::string& target, bool immutable,
                          std::string_view owner_sid, int index) {
    Result<std::vector<std::string>> chain = NamespaceChain(root, target);
    if (!chain) return Fail(chain.error());
    std::optional<size_t> parent;
    for (size_t i = 0; i < chain->size(); ++i) {
      const std::string& name = (*chain)[i];
      const bool folder = i + 1 < chain->size();
      if (auto it = at_.find(name); it != at_.end()) {
        const PinnedHandle& h = held_[it->second];
        if (!h.valid() || h.opened().directory != folder) return Fail(IPCError("pin-metadata", ErrAuthorityRefused()));
        parent = it->second;
        continue;
      }
      const int ns = static_cast<int>(i);
      Result<PinnedHandle> h =
          parent ? CheckPinned(env, PinnedHandle::OpenAt(held_[*parent], BaseName(name), false), name, folder,
                               immutable, owner_sid, index, ns)
                 : Pin(env, name, folder, immutable, owner_sid, index, ns);
      if (!h) return Fail(h.error());
      held_.push_back(std::move(*h));
      parent = held_.size() - 1;
      at_[name] = *parent;
    }
    return *parent;
  }

 private:
  std::vector<PinnedHandle>& held_;
  std::map<std::string, size_t> at_;
};

}  // namespace

Result<PinnedHandle> Pin(const Environment& env, const std::string& path, bool directory, bool immutable,
                         std::string_view owner_sid, int index, int namespace_index) {
  // Step 1: open without following links. (No share modes on Linux: see the header.) The kind is
  // judged in step 2, so a file where a folder is expected is refused like the reverse.
  return CheckPinned(env, PinnedHandle::Open(path, false), path, directory, immutable, owner_sid, index,
                     namespace_index);
}

Result<PinnedHandle> PinPassedFolder(const Environment& env, const std::string& path, bool immutable,
                                     std::string_view owner_sid) {
  const Result<std::string> worker = platform::ServiceSID(kStreamWorkerService);
  if (!worker) return Fail(IPCError("pin-acl", worker.error()));
  return CheckPinned(env, PinnedHandle::Open(path, false), path, true, immutable, owner_sid, -1, -1, *worker);
}

Result<std::vector<PinnedHandle>> PinnedNamespace(const Environment& env, const std::string& root,
                                                  const std::string& target, bool immutable,
                                                  std::string_view owner_sid, int index) {
  std::vector<PinnedHandle> handles;
  PinnedTree tree(handles);
  Result<size_t> at = tree.PinChain(env, root, target, immutable, owner_sid, index);
  if (!at) return Fail(at.error());
  return handles;
}

// ---- Tokens ---------------------------------------------------------------------------------

Status RequireMaintenanceToken(const platform::TokenFacts& token) {
  if (token.user_sid == platform::kSystemSID && token.session == 0) return Ok();
  if (token.elevated && token.user_sid != platform::kSystemSID) {
    const platform::TokenGroup* admins = platform::FindGroup(token, platform::kAdministratorsSID);
    if (admins && (admins->attributes & platform::kGroupEnabled) && !(admins->attributes & platform::kGroupDenyOnly)) {
      return Ok();
    }
  }
  return Fail(ErrAuthorityRefused());
}

Status RequireMaintenanceToken(const Environment& env) {
  if (!env.process_token) return Fail(ErrAuthorityRefused());
  Result<platform::TokenFacts> token = env.process_token();
  if (!token) return Fail(Error::Join({ErrAuthorityRefused(), token.error()}));
  return RequireMaintenanceToken(*token);
}

// ---- Publication ----------------------------------------------------------------------------

// Writes a new file under a name of its own, flushed and closed. Shared by the admin files and
// the broker state files, which differ in temporary name and descriptor.
Status WriteNewFile(const Environment& env, const std::string& temp, std::string_view sddl, ByteView bytes) {
  Result<platform::SecurityDescriptor> sd = platform::ParseSDDL(sddl);
  if (!sd) return Fail(sd.error());
  Result<durable::UniqueFd> fd = platform::CreateFileWithSecurity(temp, *sd, 0, env.ids);
  if (!fd) return Fail(fd.error());
  return durable::WriteSyncClose(std::move(*fd), bytes, temp, platform::ErrnoError);
}

Status PublishAdminFile(const Environment& env, const std::string& path, ByteView bytes) {
  std::string temp = path + "." + encoding::HexEncode(crypto::RandomBytes(16)) + ".tmp";
  if (Status s = WriteNewFile(env, temp, kAdminReadableSDDL, bytes); !s) return s;
  {
    Result<PinnedHandle> pinned = Pin(env, temp, false, true, "");
    if (!pinned) return Fail(pinned.error());
  }
  if (Status s = durable::ReplaceWriteThrough(temp, path, platform::ErrnoError); !s) return s;
  Result<PinnedHandle> target = Pin(env, path, false, true, "");
  if (!target) return Fail(target.error());
  Result<Bytes> back = target->ReadPrefix(kPublishReadBackLimit + 1);
  if (!back) return Fail(back.error());
  if (!std::equal(back->begin(), back->end(), bytes.begin(), bytes.end())) return Fail(ErrAuthorityRefused());
  return Ok();
}

// ---- Package rules --------------------------------------------------------------------------

bool ValidPackagePath(std::string_view path) {
  if (path.empty() || path.size() > 240) return false;
  if (path.find(':') != std::string_view::npos || path.find('\\') != std::string_view::npos ||
      path.find('\0') != std::string_view::npos || path[0] == '/' || path.find("..") != std::string_view::npos) {
    return false;
  }
  return platform::CleanPath(std::string(path)) == path;
}

bool ValidPackageID(std::string_view id) {
  if (id.empty() || id.size() > 80 || id == "." || id == "..") return false;
  return std::all_of(id.begin(), id.end(),
                     [](char c) { return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '.' || c == '-'; });
}

bool StreamEncoderPayload(std::string_view lower_path) {
  static constexpr std::array<std::string_view, 10> kPrefixes = {
      "openh264", "libopenh264", "avcodec", "avformat", "avutil", "swscale", "swresample",
      "libavcodec", "libavformat", "libavutil"};
  std::string name = BaseName(lower_path);
  if (EndsWith(name, ".dll")) {
    for (std::string_view p : kPrefixes) {
      if (StartsWith(name, p)) return true;
    }
  }
  return StartsWith(lower_path, "shadow/licenses/openh264");
}

bool StreamOSModule(std::string_view name) {
  static constexpr std::array<std::string_view, 43> kNames = {
      "dxgi.dll",     "d3d11.dll",    "gdi32.dll",     "imm32.dll",    "psapi.dll",     "winmm.dll",
      "ntdll.dll",    "ole32.dll",    "msvcrt.dll",    "user32.dll",   "ws2_32.dll",    "credui.dll",
      "dwmapi.dll",   "mfplat.dll",   "ncrypt.dll",    "rpcrt4.dll",   "bcrypt.dll",    "dnsapi.dll",
      "userenv.dll",  "winhttp.dll",  "wldap32.dll",   "combase.dll",  "crypt32.dll",   "sspicli.dll",
      "shell32.dll",  "shlwapi.dll",  "dbghelp.dll",   "secur32.dll",  "version.dll",   "ucrtbase.dll",
      "wintrust.dll", "wtsapi32.dll", "oleaut32.dll",  "powrprof.dll", "setupapi.dll",  "kernel32.dll",
      "netapi32.dll", "normaliz.dll", "advapi32.dll",  "comdlg32.dll", "iphlpapi.dll",  "kernelbase.dll",
      "msmpeg2venc.dll"};
  std::string lower = encoding::AsciiFold(name);
  if (StartsWith(lower, "api-ms-win-") || StartsWith(lower, "ext-ms-win-")) return true;
  return std::find(kNames.begin(), kNames.end(), lower) != kNames.end();
}

Status ValidatePackagePolicy(const PayloadManifest& manifest, const Installed& installed) {
  const Error refused = ErrAuthorityRefused();
  if (installed.Version != 1 || AllZero(installed.InstallationID) || installed.Release == 0 ||
      installed.StateSchema == 0 || manifest.Version != 1 || manifest.Release != installed.Release ||
      manifest.StateSchema != installed.StateSchema) {
    return Fail(refused);
  }
  if (manifest.Files.size() < 6 || manifest.Files.size() > 256) return Fail(refused);
  std::vector<std::string_view> required(kBaseMembers.begin(), kBaseMembers.end());
  bool stream = false;
  if (installed.Scope == kScopeFreshDevNativeRDP) {
    for (const auto& [path, digest] : manifest.Files) {
      if (path == "KIVHostStreamAgent.exe" || path == "KIVHostSecureNotice.exe" || path == "KIVHostStreamWorker.exe" ||
          path == "ruzozar-service-stream.json" || StartsWith(encoding::AsciiFold(path), "shadow/")) {
        return Fail(refused);
      }
    }
  } else if (IsStreamScope(installed.Scope)) {
    if (installed.Release <= 20261015 || installed.StateSchema <= 2) return Fail(refused);
    required.insert(required.end(), kStreamMembers.begin(), kStreamMembers.end());
    stream = true;
  } else {
    return Fail(refused);
  }
  std::map<std::string, std::string> folded;
  for (const auto& [path, digest] : manifest.Files) {
    if (!IsLowerHexDigest(digest)) return Fail(refused);
    if (!ValidPackagePath(path)) return Fail(refused);
    if (!folded.emplace(encoding::AsciiFold(path), path).second) return Fail(refused);
    if (!stream) continue;
    std::string lower = encoding::AsciiFold(path);
    std::string name = BaseName(path);
    if (StreamEncoderPayload(lower)) return Fail(refused);
    if (EndsWith(lower, ".dll")) {
      if (StreamOSModule(name)) return Fail(refused);
      bool in_shadow = StartsWith(path, "shadow/") && path.find('/', 7) == std::string::npos;
      if (!in_shadow && path != "shadow/providers/legacy.dll") return Fail(refused);
    }
    if (EndsWith(lower, ".exe")) {
      bool base = std::find(kBaseMembers.begin(), kBaseMembers.end(), path) != kBaseMembers.end();
      if (!base && !IsStreamProgram(path)) return Fail(refused);
    }
  }
  for (std::string_view member : required) {
    auto it = manifest.Files.find(std::string(member));
    if (it == manifest.Files.end() || it->second.empty()) return Fail(refused);
  }
  return Ok();
}

// ---- Publisher ------------------------------------------------------------------------------

Status VerifyPublisherFile(const Environment& env, const PinnedHandle& file, const PinnedHandle* signature) {
  if (!env.publisher) return Fail(ErrAuthorityRefused());
  Status s = env.publisher->VerifyFile(Context::Background(), file, signature);
  if (s) return Ok();
  // Authentication failures are security failures for stream callers; anything else (an I/O
  // error, a cancelled context) passes unchanged.
  const std::string& text = s.error().Text();
  if (text == "updatefeed: publisher or metadata authentication failed" ||
      text == "updatefeed: package identity or inventory mismatch") {
    return Fail(Error::Join({machineservice::ErrStreamSecurityBoundary(), s.error()}));
  }
  return Fail(s.error());
}

namespace {

bool StartsLikePE(const PinnedHandle& file) {
  Result<Bytes> head = file.ReadPrefix(2);
  return head && platform::StartsLikePE(*head);
}

}  // namespace

Result<PinnedHandle> VerifyPublisher(const Environment& env, const std::string& path) {
  auto open_retained = [](const std::string& name) -> Result<PinnedHandle> {
    Result<PinnedHandle> file = platform::OpenRetained(name);
    if (!file) return Fail(ErrAuthorityRefused());
    return file;
  };
  Result<PinnedHandle> file = open_retained(path);
  if (!file) return file;
  std::optional<PinnedHandle> signature;
  if (!StartsLikePE(*file)) {
    Result<PinnedHandle> sig = open_retained(path + ".p7s");
    if (!sig) return Fail(sig.error());
    signature.emplace(std::move(*sig));
  }
  if (Status s = VerifyPublisherFile(env, *file, signature ? &*signature : nullptr); !s) return Fail(s.error());
  return file;
}

Status VerifyPinnedPublisher(const Environment& env, const PinnedHandle& image) {
  if (Status s = image.Recheck(); !s) return Fail(ErrAuthorityRefused());
  std::optional<PinnedHandle> signature;
  if (!StartsLikePE(image)) {
    Result<PinnedHandle> sig = Pin(env, image.path() + ".p7s", false, true, "");
    if (!sig) return Fail(sig.error());
    signature.emplace(std::move(*sig));
  }
  return VerifyPublisherFile(env, image, signature ? &*signature : nullptr);
}

namespace {
class ProfilePublisher final : public PublisherCheck {
 public:
  explicit ProfilePublisher(platform::PublisherProfile profile) : profile_(std::move(profile)) {}
  Status VerifyFile(const Context& ctx, const platform::PinnedHandle& file,
                    const platform::PinnedHandle* signature) override {
    return platform::VerifyPublisherFile(ctx, file, signature, profile_);
  }

 private:
  platform::PublisherProfile profile_;
};
}  // namespace

std::shared_ptr<PublisherCheck> PinnedPublisher(platform::PublisherProfile profile) {
  return std::make_shared<ProfilePublisher>(std::move(profile));
}

platform::PublisherProfile BuildPublisherProfile(const platform::Roots& roots) {
  platform::PublisherProfile profile = BuiltInPublisherPins();
  // A missing or unreadable bundle leaves no timestamp authority trusted: every program is
  // refused then.
  Result<Bytes> bundle = durable::ReadFileBounded(roots.TrustedRootCertificates(), size_t{4} << 20);
  if (bundle) profile.timestamp_roots_pem = ToString(*bundle);
  return profile;
}

// ---- Package --------------------------------------------------------------------------------

namespace {

// True for a member the publisher check covers: programs and libraries by name, PE images and
// Linux programs (ELF) by their first bytes.
bool NeedsPublisher(std::string_view lower_path, ByteView head) {
  if (EndsWith(lower_path, ".exe") || EndsWith(lower_path, ".dll")) return true;
  if (platform::StartsLikePE(head)) return true;
  return head.size() >= 4 && head[0] == std::byte{0x7f} && head[1] == std::byte{'E'} && head[2] == std::byte{'L'} &&
         head[3] == std::byte{'F'};
}

Result<std::string> HashMember(const PinnedHandle& file) {
  crypto::Sha256Hasher hasher;
  Bytes buf(65536);
  uint64_t total = 0;
  for (;;) {
    Result<size_t> n = platform::ReadAt(file.fd(), total, buf, file.path());
    if (!n) return Fail(n.error());
    if (*n == 0) break;
    total += *n;
    if (total > kMemberSizeLimit) return Fail(ErrAuthorityRefused());
    hasher.Update(ByteView(buf.data(), *n));
  }
  return HexOf(hasher.Digest());
}

}  // namespace

Result<Package> OpenPackage(const Environment& env, const std::string& pointer, bool lifetime) {
  Package p;
  p.env_ = std::make_shared<const Environment>(env);
  auto fail = [&p](std::string_view stage, const Error& err) -> tl::unexpected<Error> {
    p.Close();
    return Fail(IPCError(stage, err));
  };

  Result<Roots> roots = NativeRoots(env);
  if (!roots) return fail("package-roots", roots.error());
  p.roots_ = *roots;
  const std::string& install = p.roots_.Install;

  Result<PinnedHandle> parent = Pin(env, Parent(install), true, true, "");
  if (!parent) return fail("package-product-parent", parent.error());
  p.held_.push_back(std::move(*parent));
  Result<PinnedHandle> root = Pin(env, install, true, true, "");
  if (!root) return fail("package-install-root", root.error());
  p.held_.push_back(std::move(*root));
  // Every chain below starts at the install root just pinned.
  PinnedTree tree(p.held_);
  tree.Adopt(p.held_.size() - 1);

  {
    Result<size_t> at = tree.PinChain(env, install, install + "/" + pointer, true, "", -1);
    if (!at) return fail("package-installed-pointer", at.error());
    Result<Installed> installed = ReadStrict<Installed>(p.held_[*at], kPointerLimit);
    if (!installed || !ValidPackageID(installed->PackageID)) {
      return fail("package-installed-pointer", installed ? ErrAuthorityRefused() : Error::Join({ErrAuthorityRefused(), installed.error()}));
    }
    p.installed_ = *installed;
  }
  p.directory_ = install + "/bin/" + p.installed_.PackageID;

  {
    Result<size_t> at = tree.PinChain(env, install, p.directory_ + "/manifest.json", true, "", -1);
    if (!at) return fail("package-manifest", at.error());
    Result<Bytes> bytes = p.held_[*at].ReadPrefix(kManifestLimit + 1);
    if (!bytes) return fail("package-manifest", bytes.error());
    if (HexOf(crypto::Sha256(*bytes)) != p.installed_.ManifestSHA256) return fail("package-manifest", ErrAuthorityRefused());
    PayloadManifest manifest;
    if (Status s = machineservice::StrictJSON(*bytes, manifest, kManifestLimit); !s) {
      return fail("package-manifest", s.error());
    }
    if (Status s = ValidatePackagePolicy(manifest, p.installed_); !s) return fail("package-manifest", s.error());
    p.manifest_ = std::move(manifest);
  }

  int index = 0;
  for (const auto& [path, digest] : p.manifest_.Files) {
    if (path.empty() || path.find(':') != std::string::npos || path.find('\\') != std::string::npos ||
        path[0] == '/' || path.find("..") != std::string::npos || platform::CleanPath(path) != path) {
      return fail("package-payload-file", ErrAuthorityRefused());
    }
    // A member pinned earlier as another program's signature is the same handle again.
    Result<size_t> file_at = tree.PinChain(env, install, p.directory_ + "/" + path, true, "", index);
    if (!file_at) return fail("package-payload-file", file_at.error());
    Result<std::string> actual = HashMember(p.held_[*file_at]);
    if (!actual) return fail("package-payload-file", actual.error());
    if (*actual != digest) return fail("package-payload-file", ErrAuthorityRefused());
    Result<Bytes> head = p.held_[*file_at].ReadPrefix(4);
    if (!head) return fail("package-payload-file", head.error());
    if (NeedsPublisher(encoding::AsciiFold(path), *head)) {
      std::optional<size_t> signature_at;
      if (!platform::StartsLikePE(*head)) {
        // The detached signature is itself a member; members are pinned in byte order, so
        // "<path>.p7s" comes later: pin it here through its own listed name (its digest is
        // checked when its turn comes, on this same handle).
        std::string sig_member = path + ".p7s";
        if (p.manifest_.Files.count(sig_member) == 0) return fail("package-publisher", ErrAuthorityRefused());
        Result<size_t> sig = tree.PinChain(env, install, p.directory_ + "/" + sig_member, true, "", -1);
        if (!sig) return fail("package-publisher", sig.error());
        signature_at = *sig;
      }
      if (Status s = VerifyPublisherFile(env, p.held_[*file_at], signature_at ? &p.held_[*signature_at] : nullptr);
          !s) {
        return fail("package-publisher", s.error());
      }
    }
    ++index;
  }

  if (Status s = VerifyInventory(p); !s) return fail("package-inventory", s.error());
  if (IsStreamScope(p.installed_.Scope)) {
    if (Status s = VerifyStreamClosure(p); !s) return fail("package-stream-closure", s.error());
  }
  if (lifetime) {
    if (Status s = p.TakeLifetime(false); !s) return fail("package-lifetime-lock", s.error());
  }
  return p;
}

Result<Package> OpenMaintenancePackage(const Environment& env) {
  if (Status s = RequireMaintenanceToken(env); !s) return Fail(s.error());
  return OpenPackage(env, "installed.json", false);
}

Result<Package> OpenPreviousPackage(const Environment& env) {
  if (Status s = RequireMaintenanceToken(env); !s) return Fail(s.error());
  return OpenPackage(env, "maintenance/previous.json", false);
}

Result<Package> OpenStagedPackage(const Environment& env) {
  if (Status s = RequireMaintenanceToken(env); !s) return Fail(s.error());
  return OpenPackage(env, "maintenance/pending/installed.json", false);
}

namespace {

Status WalkInventory(int dirfd, const std::string& rel, const PayloadManifest& manifest, int& entries) {
  Result<platform::FolderReader> dir = platform::FolderReader::OpenAt(dirfd, rel);
  if (!dir) return Fail(dir.error());
  while (std::optional<std::string> name = dir->Next()) {
    if (++entries > 512) return Fail(ErrAuthorityRefused());
    Result<platform::EntryInfo> entry = platform::EntryAt(dirfd, *name, *name);
    if (!entry) return Fail(entry.error());
    std::string path = rel.empty() ? *name : rel + "/" + *name;
    if (entry->kind == platform::EntryKind::kLink) return Fail(ErrAuthorityRefused());
    if (entry->kind == platform::EntryKind::kFolder) {
      Result<durable::UniqueFd> sub = platform::OpenFolderAt(dirfd, *name, path);
      if (!sub) return Fail(sub.error());
      if (Status s = WalkInventory(sub->get(), path, manifest, entries); !s) return s;
      continue;
    }
    if (path != "manifest.json" && manifest.Files.count(path) == 0) return Fail(ErrAuthorityRefused());
  }
  return Ok();
}

}  // namespace

Status VerifyInventory(const Package& package) {
  // Walk the folder that was pinned, once it is proven still to be the one its name leads to.
  const PinnedHandle* dir = package.HeldFolder();
  if (!dir) return Fail(ErrAuthorityRefused());
  if (Status s = dir->Recheck(); !s) return Fail(Error::Join({ErrAuthorityRefused(), s.error()}));
  int entries = 1;  // the package folder itself
  return WalkInventory(dir->fd(), "", package.manifest_, entries);
}

Result<std::vector<std::string>> StreamPEImports(ByteView file) {
  Result<platform::PEImage> img = platform::ParsePE(file);
  if (!img || img->directories.size() <= 13) return Fail(ErrAuthorityRefused());
  const platform::PEDirectory& delay = img->directories[platform::kDirDelayImport];
  if (delay.address != 0 || delay.size != 0) return Fail(ErrAuthorityRefused());
  const platform::PEDirectory& dir = img->directories[platform::kDirImport];
  std::vector<std::string> names;
  if (dir.address == 0 && dir.size == 0) return names;
  if (dir.address == 0 || dir.size < 20 || dir.size > 65536) return Fail(ErrAuthorityRefused());
  auto u32 = [](ByteView b, size_t at) {
    uint32_t v = 0;
    for (int i = 3; i >= 0; --i) v = v << 8 | static_cast<uint32_t>(b[at + static_cast<size_t>(i)]);
    return v;
  };
  bool ended = false;
  for (uint32_t off = 0; off + 20 <= dir.size; off += 20) {
    uint64_t rva = uint64_t{dir.address} + off;
    if (rva > 0xFFFFFFECull) break;
    Result<ByteView> desc = platform::ReadRVA(*img, file, static_cast<uint32_t>(rva), 20);
    if (!desc) return Fail(ErrAuthorityRefused());
    if (std::all_of(desc->begin(), desc->end(), [](std::byte b) { return b == std::byte{0}; })) {
      ended = true;
      break;
    }
    uint32_t name_rva = u32(*desc, 12);
    uint32_t thunk = u32(*desc, 16);
    if (name_rva == 0 || thunk == 0) return Fail(ErrAuthorityRefused());
    if (names.size() == 256) return Fail(ErrAuthorityRefused());
    std::string name;
    bool terminated = false;
    for (uint32_t i = 0; i < 128; ++i) {
      // A name running past the top of the address space is covered by no section.
      if (uint64_t{name_rva} + i > 0xFFFFFFFFull) return Fail(ErrAuthorityRefused());
      Result<ByteView> c = platform::ReadRVA(*img, file, name_rva + i, 1);
      if (!c) return Fail(ErrAuthorityRefused());
      char ch = static_cast<char>((*c)[0]);
      if (ch == '\0') {
        terminated = true;
        break;
      }
      if (ch < 0x21 || ch > 0x7E) return Fail(ErrAuthorityRefused());
      name.push_back(ch);
    }
    if (!terminated || name.size() < 5 || name.size() > 127) return Fail(ErrAuthorityRefused());
    names.push_back(std::move(name));
  }
  if (!ended) return Fail(ErrAuthorityRefused());
  return names;
}

namespace {

// Owned by root and writable by neither group nor others.
bool RootHeld(const platform::EntryInfo& info) { return info.owner == 0 && !info.shared_writable; }

bool RootHeldFolder(const std::string& path) {
  auto info = platform::EntryOfTarget(path);
  return info && info->kind == platform::EntryKind::kFolder && RootHeld(*info);
}

}  // namespace

bool StreamSystemLibrary(std::string_view name, const std::vector<std::string>& folders) {
  if (name.empty() || name.size() > 255 || name == "." || name == "..") return false;
  if (!std::all_of(name.begin(), name.end(), [](char c) { return c > 0x20 && c < 0x7f && c != '/'; })) return false;
  for (const std::string& folder : folders) {
    if (!RootHeldFolder(folder)) continue;
    const std::string path = folder + "/" + std::string(name);
    auto entry = platform::EntryOf(path);
    if (!entry || !(entry->kind == platform::EntryKind::kFile || entry->kind == platform::EntryKind::kLink)) continue;
    // A link's target is judged where it lies: its folder and the file itself.
    auto target = platform::ResolvedPath(path);
    if (!target) continue;
    auto file = platform::EntryOfTarget(*target);
    if (!file || file->kind != platform::EntryKind::kFile || !RootHeld(*file)) continue;
    if (!RootHeldFolder(target->substr(0, target->find_last_of('/')))) continue;
    return true;
  }
  return false;
}

bool StreamSystemLibrary(std::string_view name) {
  static const std::vector<std::string> folders(kStreamSystemLibraryFolders.begin(), kStreamSystemLibraryFolders.end());
  return StreamSystemLibrary(name, folders);
}

namespace {

std::string MemberFolder(const std::string& path) {
  size_t slash = path.find_last_of('/');
  return slash == std::string::npos ? std::string() : path.substr(0, slash);
}

// A member may use a member of its own folder; the provider may use the FreeRDP libraries above it.
bool MayUse(const std::string& member, const std::string& used) {
  std::string from = MemberFolder(member), to = MemberFolder(used);
  return from == to || (from == "shadow/providers" && to == "shadow");
}

// The Linux rule for a program or library of the package: an x86-64 position independent image
// with a non-executable stack, no search path of its own (RPATH and RUNPATH redirect the loader's
// search the way delay imports redirect loading), and every needed library a system library or a
// member of the package, by its exact file name (the loader compares names byte for byte).
Status VerifyStreamELF(ByteView bytes, const std::string& member, const std::map<std::string, std::string>& by_name) {
  Result<platform::ELFImage> img = platform::ParseELF(bytes);
  if (!img || img->machine != platform::kELFMachineX86_64 || img->type != platform::kELFTypeShared || img->executable_stack || img->rpath ||
      img->runpath) {
    return Fail(ErrAuthorityRefused());
  }
  for (const std::string& needed : img->needed) {
    if (needed.find('/') != std::string::npos) return Fail(ErrAuthorityRefused());
    if (StreamSystemLibrary(needed)) continue;
    auto it = by_name.find(encoding::AsciiFold(needed));
    if (it == by_name.end() || BaseName(it->second) != needed || !MayUse(member, it->second)) return Fail(ErrAuthorityRefused());
  }
  return Ok();
}

}  // namespace

Status VerifyStreamClosure(const Package& package) {
  std::map<std::string, std::string> by_name;  // lower-cased file name -> member path
  for (const auto& [path, digest] : package.manifest_.Files) {
    std::string lower = encoding::AsciiFold(path);
    if (!EndsWith(lower, ".dll") && !EndsWith(lower, ".exe")) continue;
    std::string name = BaseName(lower);
    if (StreamOSModule(name) || !by_name.emplace(name, path).second) return Fail(ErrAuthorityRefused());
  }
  for (const auto& [name, member] : by_name) {
    const PinnedHandle* h = package.Member(member);
    if (!h) return Fail(ErrAuthorityRefused());
    Result<Bytes> bytes = h->ReadPrefix(kMemberSizeLimit + 1);
    if (!bytes) return Fail(bytes.error());
    if (platform::StartsLikeELF(*bytes)) {
      if (Status s = VerifyStreamELF(*bytes, member, by_name); !s) return s;
      continue;
    }
    Result<platform::PEImage> img = platform::ParsePE(*bytes);
    if (!img || img->machine != platform::kPEMachineAMD64 ||
        (img->dll_characteristics & (platform::kDllDynamicBase | platform::kDllNXCompat)) !=
            (platform::kDllDynamicBase | platform::kDllNXCompat) ||
        img->directories.size() <= 13 || img->directories[platform::kDirDelayImport].size != 0) {
      return Fail(ErrAuthorityRefused());
    }
    Result<std::vector<std::string>> imports = StreamPEImports(*bytes);
    if (!imports) return Fail(imports.error());
    for (const std::string& raw : *imports) {
      std::string imported = encoding::AsciiFold(raw);
      if (imported.find_first_of("/\\:") != std::string::npos) return Fail(ErrAuthorityRefused());
      if (StreamOSModule(imported)) continue;
      auto it = by_name.find(imported);
      if (it == by_name.end() || !MayUse(member, it->second)) return Fail(ErrAuthorityRefused());
    }
  }
  const PinnedHandle* cnf = package.Member("shadow/openssl.cnf");
  if (!cnf) return Fail(ErrAuthorityRefused());
  Result<Bytes> text = cnf->ReadPrefix(257);
  if (!text || AsText(*text) != kShadowOpenSSLConfig) return Fail(ErrAuthorityRefused());
  return Ok();
}

Status Package::RequireMember(std::string_view member) const {
  if (env_ && ValidPackagePath(member) && Member(member) != nullptr) return Ok();
  return Fail(machineservice::BoundaryRefusal());
}

const PinnedHandle* Package::Member(std::string_view member) const {
  if (!ValidPackagePath(member)) return nullptr;
  std::string want = platform::CleanPath(directory_ + "/" + std::string(member));
  for (const PinnedHandle& h : held_) {
    if (h.valid() && !h.opened().directory && encoding::EqualAsciiFold(platform::CleanPath(h.path()), want)) {
      return h.Recheck() ? &h : nullptr;
    }
  }
  return nullptr;
}

const PinnedHandle* Package::HeldFolder() const {
  std::string want = platform::CleanPath(directory_);
  for (const PinnedHandle& h : held_) {
    if (h.valid() && h.opened().directory && platform::CleanPath(h.path()) == want) return &h;
  }
  return nullptr;
}

const PinnedHandle* Package::Folder() const {
  const PinnedHandle* h = HeldFolder();
  return h != nullptr && h->Recheck() ? h : nullptr;
}

Status Package::TakeLifetime(bool exclusive) {
  if (!env_ || lifetime_.valid()) return Fail(ErrAuthorityRefused());
  if (exclusive) {
    if (Status s = RequireMaintenanceToken(*env_); !s) return s;
  }
  std::string path = roots_.Install + "/maintenance/lifetime.lock";
  Result<PinnedHandle> pinned = Pin(*env_, path, false, true, "");
  if (!pinned) return Fail(pinned.error());
  // An exclusive OFD lock needs a descriptor open for writing: reopen the pinned object so, and
  // prove it is the same one.
  PinnedHandle lock = std::move(*pinned);
  if (exclusive) {
    Result<PinnedHandle> rw = PinnedHandle::Open(path, false, PinnedHandle::Access::kReadWrite);
    if (!rw) return Fail(rw.error());
    if (!platform::SameObject(rw->opened(), lock.opened())) {
      return Fail(ErrAuthorityRefused());
    }
    lock = std::move(*rw);
  }
  if (Status s = lock.LockByte0(exclusive); !s) return s;
  lifetime_ = std::move(lock);
  exclusive_ = exclusive;
  return Ok();
}

Status Package::ReleaseLifetime() {
  if (!lifetime_.valid()) return Ok();
  Status unlocked = lifetime_.UnlockByte0();
  Status closed = lifetime_.CloseChecked();
  lifetime_ = PinnedHandle();
  exclusive_ = false;
  if (!unlocked && !closed) return Fail(Error::Join({unlocked.error(), closed.error()}));
  if (!unlocked) return unlocked;
  return closed;
}

Status Package::PreservePrevious() const {
  if (!env_) return Fail(ErrAuthorityRefused());
  std::string bytes = EncodeDurable(installed_, Installed::JsonTable());
  return PublishAdminFile(*env_, roots_.Install + "/maintenance/previous.json", AsBytes(bytes));
}

Status Package::PublishSelection(const Installed& next) {
  if (!env_) return Fail(ErrAuthorityRefused());
  if (Status s = RequireMaintenanceToken(*env_); !s) return s;
  if (!lifetime_.valid() || next.InstallationID != installed_.InstallationID) return Fail(ErrAuthorityRefused());
  std::string pointer = platform::CleanPath(roots_.Install + "/installed.json");
  for (PinnedHandle& h : held_) {
    if (h.valid() && encoding::EqualAsciiFold(platform::CleanPath(h.path()), pointer)) h = PinnedHandle();
  }
  std::string bytes = EncodeDurable(next, Installed::JsonTable());
  return PublishAdminFile(*env_, pointer, AsBytes(bytes));
}

void Package::Close() {
  if (lifetime_.valid()) {
    (void)lifetime_.UnlockByte0();
    lifetime_.Close();
  }
  exclusive_ = false;
  for (PinnedHandle& h : held_) h.Close();
  held_.clear();
}

// ---- OFF policy -----------------------------------------------------------------------------

Result<Policy> PackagePolicyOFF(const Policy& base, const Installed& installed) {
  if (!Valid(base) || base.InstallationID != installed.InstallationID ||
      base.Revision == std::numeric_limits<uint64_t>::max() || installed.Release < base.MinimumSecurityRelease ||
      installed.StateSchema < base.MinimumStateSchema) {
    return Fail(ErrAuthorityRefused());
  }
  Policy p = base;
  if (installed.Scope == kScopeFreshDevNativeRDP) {
    if (IsStreamScope(base.Scope)) return Fail(ErrAuthorityRefused());
  } else if (IsStreamScope(installed.Scope)) {
    if (installed.Release <= 20261015 || installed.StateSchema <= 2) return Fail(ErrAuthorityRefused());
    p.Scope = installed.Scope;
    p.Version = 2;
    if (installed.Scope == kScopeUnattendedStream) {
      p.Version = 3;
      p.NotificationPolicyDigest = UnattendedConsentDigest();
    }
  } else {
    return Fail(ErrAuthorityRefused());
  }
  p.Revision = base.Revision + 1;
  p.OffRevision = p.Revision;
  p.SelectedMode = kModeNativeRDP;
  p.ResumeNativeRDP = false;
  p.StreamEnabled = false;
  p.UnattendedStream = false;
  p.StreamConsentVersion = 0;
  p.UnattendedConsentVersion = 0;
  p.RunDirty = true;
  p.MinimumSecurityRelease = std::max(base.MinimumSecurityRelease, installed.Release);
  p.MinimumStateSchema = std::max(base.MinimumStateSchema, installed.StateSchema);
  if (!Valid(p)) return Fail(ErrAuthorityRefused());
  return p;
}

}  // namespace kiv::host::custody

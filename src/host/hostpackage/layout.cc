#include "host/hostpackage/layout.h"

#include <unistd.h>

#include <array>
#include <charconv>
#include <regex>

#include "base/crypto/crypto.h"
#include "base/encoding/encoding.h"
#include "base/json/json.h"
#include "platform/files/files.h"
#include "platform/privatestorage/privatestorage.h"

namespace kiv::host::hostpackage {

const Error& ErrPackageIncompleteCheck() {
  static const Error err = Error::Coded("package-incomplete");
  return err;
}
const Error& ErrPackageIncomplete() {
  static const Error err = Error::New("package-incomplete");
  return err;
}
const Error& ErrManagerRunning() {
  static const Error err = Error::New("Stop sharing and quit KIV Host from its tray, then Retry");
  return err;
}
const Error& ErrPointerInvalid() {
  static const Error err = Error::New("package pointer invalid");
  return err;
}
const Error& ErrPointerVersion() {
  static const Error err = Error::New("package pointer version invalid");
  return err;
}
const Error& ErrInvalidVersion() {
  static const Error err = Error::New("invalid preview version");
  return err;
}
const Error& ErrSystemDeployment() {
  static const Error err = Error::New("use machine-service Setup for SYSTEM deployment");
  return err;
}
const Error& ErrInstalledOpened() {
  static const Error err = Error::New("installed Host opened");
  return err;
}

std::vector<std::string> ShippedRequiredPaths() {
  return {"kiv-ruri.exe", "kiv-display-observer.exe", "shadow/freerdp-shadow-cli.exe", "shadow/openssl.cnf",
          "shadow/providers/legacy.dll"};
}

bool ValidPackageToken(std::string_view token) {
  if (token.empty() || token.size() > 96) return false;
  for (char c : token) {
    bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '-';
    if (!ok) return false;
  }
  return true;
}

namespace {

struct VersionNumbers {
  uint64_t patch = 0;
  uint64_t preview = 0;
};

// The two numbers of "0.3.<patch>-preview.<preview>"; nullopt when the text differs or a number
// does not fit 64 bits.
std::optional<VersionNumbers> ParseVersion(std::string_view v) {
  static const std::regex pattern(R"(^0\.3\.([0-9]+)-preview\.([0-9]+)$)");
  std::string text(v);
  std::smatch m;
  if (!std::regex_match(text, m, pattern)) return std::nullopt;
  VersionNumbers out;
  for (auto [group, target] : std::array<std::pair<int, uint64_t*>, 2>{{{1, &out.patch}, {2, &out.preview}}}) {
    std::string digits = m[group].str();
    auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), *target);
    if (ec != std::errc() || end != digits.data() + digits.size()) return std::nullopt;
  }
  return out;
}

std::string_view AsText(ByteView bytes) { return {reinterpret_cast<const char*>(bytes.data()), bytes.size()}; }

}  // namespace

bool ValidPreviewVersion(std::string_view version) { return ParseVersion(version).has_value(); }

void PreviewLease::Close() {
  while (!held.empty()) held.pop_back();
}

Result<std::string> previewRoot(const Setting& setting) {
  Result<std::string> data = setting.roots.LocalAppData();
  if (!data) return Fail(data.error());
  std::string root = *data + "/KIV/HostPreview";
  if (Status s = cleanLocalPath(root); !s) return Fail(Error::Wrap(root + ": ", s.error()));
  return root;
}

Result<PreviewPaths> installedPreviewPaths(const Setting& setting, uint8_t mode) {
  const std::string& token = setting.build.packageToken;
  if (token == kUnpackaged || token.find_first_of("\\/.: ") != std::string::npos) {
    return Fail(ErrPackageIncompleteCheck());
  }
  Result<std::string> root = previewRoot(setting);
  if (!root) return Fail(root.error());
  PreviewPaths paths;
  paths.root = *root;
  paths.bundle = *root + "/bin/" + token;
  paths.state = *root + "/" + std::string(FilesOf(Mode{mode}).state_folder);
  paths.secrets = *root + "/shadow-state-win-slice2";
  return paths;
}

WebviewPath PreviewWebviewPath(const Setting& setting) {
  Result<std::string> root = previewRoot(setting);
  if (!root) {
    Result<std::string> data = setting.roots.LocalAppData();
    return {(data ? *data : std::string()) + "/KIV/HostPreview/webview", Status(Fail(root.error()))};
  }
  return {*root + "/webview", Ok()};
}

Status normalToken() {
  if (geteuid() == 0) return Fail(ErrSystemDeployment());
  return Ok();
}

Result<PinnedHandle> ensurePrivateDir(const std::string& path, std::string_view sid) {
  Result<PinnedHandle> h = openObject(path, sid, true, true, false, false);
  if (h || !IsNotFound(h.error())) return h;
  return NewPrivateFolder(path, sid);
}

Status EnsureDataHome(const Setting& setting) {
  Result<std::string> profile = setting.roots.UserProfile();
  Result<std::string> data = setting.roots.LocalAppData();
  if (!profile || !data) return Fail(profile ? data.error() : profile.error());
  if (data->rfind(*profile + "/", 0) != 0) return Ok();
  size_t pos = profile->size();
  while (pos != std::string::npos && pos < data->size()) {
    pos = data->find('/', pos + 1);
    std::string part = data->substr(0, pos);
    Result<bool> exists = durable::EntryExists(part, platform::ErrnoError);
    if (!exists) return Fail(exists.error());
    if (!*exists) {
      if (Status s = platform::MakePrivateFolder(part); !s && !IsExists(s.error())) return s;
    }
  }
  return Ok();
}

Result<InstallRoot> installRoot(const Setting& setting, std::string_view sid) {
  Result<std::string> root = previewRoot(setting);
  if (!root) return Fail(root.error());
  if (Status s = EnsureDataHome(setting); !s) return Fail(s.error());
  InstallRoot out;
  out.root = *root;
  const std::string parent = root->substr(0, root->rfind('/'));
  for (const std::string& folder : {parent, *root, *root + "/bin"}) {
    if (Status s = inspectAncestors(folder, sid); !s) {
      out.lease.Close();
      return Fail(s.error());
    }
    Result<PinnedHandle> h = ensurePrivateDir(folder, sid);
    if (!h) {
      out.lease.Close();
      return Fail(h.error());
    }
    out.lease.held.push_back(std::move(*h));
  }
  return out;
}

Result<PinnedHandle> packageLock(const std::string& root, std::string_view name, std::string_view sid, bool exclusive) {
  const std::string path = root + "/" + std::string(name);
  Result<durable::UniqueFd> made = NewPrivateFile(path);
  if (!made && !IsExists(made.error())) return Fail(made.error());
  made = durable::UniqueFd();
  Result<PinnedHandle> file = PinnedHandle::Open(path, false, PinnedHandle::Access::kReadWrite);
  if (!file) return Fail(file.error());
  if (Status s = verifyHandle(*file, path, sid, false, true, false); !s) return Fail(Error::Wrap(path + ": ", s.error()));
  if (Status s = LockByte(*file, exclusive); !s) return Fail(ErrManagerRunning().Because(s.error()));
  return file;
}

Result<installedPackage> readInstalled(const std::string& root, std::string_view sid) {
  Result<PinnedHandle> file = openObject(root + "/" + std::string(kInstalledRecord), sid, false, true, false);
  if (!file) return Fail(file.error());
  Result<Bytes> bytes = file->ReadPrefix(1025);
  if (!bytes || bytes->size() > 1024) return Fail(ErrPointerInvalid());
  Result<json::Value> v = json::DecodeStrict(
      AsText(*bytes), json::Limits(1024, 8, {json::DepthRule::Scalars::kCount, json::DepthRule::Root::kLevel0}));
  if (!v) {
    if (Is(v.error(), json::ErrTrailingData())) return Fail(ErrPointerInvalid());
    return Fail(v.error());
  }
  const json::Object* o = v->if_object();
  if (o == nullptr) return Fail(Error::New("json: cannot read a " + std::string(json::KindName(v->kind())) + " as the installed record"));
  installedPackage out;
  for (const json::Member& m : *o) {
    if (m.name == "v") {
      Result<int64_t> n = m.value.ToInt64();
      if (!n) return Fail(Error::Wrap("json: member \"v\": ", n.error()));
      out.V = *n;
    } else if (m.name == "packageId" || m.name == "version") {
      const std::string* s = m.value.if_string();
      if (s == nullptr) return Fail(Error::New("json: member \"" + m.name + "\" is not a text"));
      (m.name == "packageId" ? out.PackageID : out.Version) = *s;
    } else {
      return Fail(Error::New("json: unknown member \"" + m.name + "\""));
    }
  }
  if (out.V != 1 || !ValidPackageToken(out.PackageID) || out.Version.size() > 96) return Fail(ErrPointerInvalid());
  if (!ValidPreviewVersion(out.Version)) return Fail(ErrPointerVersion());
  return out;
}

std::string InstalledRecordText(const Build& build) {
  std::string out = "{\"v\":1,\"packageId\":";
  json::AppendString(out, build.packageToken, json::WriteOptions{});
  out += ",\"version\":";
  json::AppendString(out, build.previewVersion, json::WriteOptions{});
  return out + "}";
}

Result<int> comparePreviewVersions(std::string_view a, std::string_view b) {
  std::optional<VersionNumbers> x = ParseVersion(a);
  std::optional<VersionNumbers> y = ParseVersion(b);
  if (!x || !y) return Fail(ErrInvalidVersion());
  if (x->patch != y->patch) return x->patch < y->patch ? -1 : 1;
  if (x->preview != y->preview) return x->preview < y->preview ? -1 : 1;
  return 0;
}

Result<Manifest> manifest(const Build& build) {
  Result<json::Value> v = json::DecodeStrict(
      build.manifest, json::Limits(1 << 20, 4, {json::DepthRule::Scalars::kCount, json::DepthRule::Root::kLevel0}));
  if (!v) return Fail(v.error());
  const json::Object* o = v->if_object();
  if (o == nullptr) return Fail(Error::New("json: the manifest is not an object"));
  Manifest out;
  for (const json::Member& m : *o) {
    const std::string* digest = m.value.if_string();
    if (digest == nullptr) return Fail(Error::New("json: manifest member \"" + m.name + "\" is not a text"));
    out[m.name] = *digest;
  }
  for (const std::string& path : build.required) {
    auto it = out.find(path);
    if (it == out.end() || it->second.size() != 64) return Fail(ErrPackageIncompleteCheck());
  }
  for (const auto& [path, digest] : out) {
    if (path.empty() || path.front() == '/' || path.find('\\') != std::string::npos ||
        path.find(':') != std::string::npos || path.find("..") != std::string::npos || digest.size() != 64) {
      return Fail(ErrPackageIncompleteCheck());
    }
  }
  return out;
}

Result<std::string> fileDigest(int fd) {
  crypto::Sha256Hasher hasher;
  std::array<std::byte, 64 * 1024> buffer{};
  uint64_t offset = 0;
  while (true) {
    Result<size_t> n = platform::ReadAt(fd, offset, buffer, "payload file");
    if (!n) return Fail(n.error());
    if (*n == 0) break;
    hasher.Update(ByteView(buffer.data(), *n));
    offset += *n;
  }
  crypto::Sha256Digest d = hasher.Digest();
  return encoding::HexEncode(ByteView(d.data(), d.size()));
}

Result<std::string> PathDigest(const std::string& path) {
  Result<PinnedHandle> file = PinnedHandle::Open(path, false);
  if (!file) return Fail(file.error());
  return fileDigest(file->fd());
}

namespace {

bool SameFile(const platform::PinnedInfo& a, const platform::PinnedInfo& b) {
  return a.device == b.device && a.inode == b.inode;
}

// Whether `file` is this process's own executing image, which the kernel keeps from being written
// while it runs (a write open of it fails with ETXTBSY).
bool RunningImage(const platform::PinnedInfo& file) {
  Result<platform::EntryInfo> image = platform::EntryOfTarget("/proc/self/exe");
  return image && image->device == file.device && image->inode == file.inode;
}

}  // namespace

Status verifyInstalledPayload(const Setting& setting, const std::string& bundle, std::string_view sid,
                              std::vector<PinnedHandle>& handles) {
  Result<Manifest> files = manifest(setting.build);
  if (!files) return Fail(files.error());
  Result<PinnedHandle> program = PinnedHandle::Open(setting.program, false);
  if (!program) return Fail(program.error());
  Result<std::string> self = fileDigest(program->fd());
  if (!self) return Fail(self.error());
  // In the protected copy the package's manager is the running program's own file: when its entry
  // opens that same file and it is the executing image, which cannot change while this runs, its
  // digest is the one just taken (both reads would give the same bytes), so it is not read twice.
  const bool self_immutable = RunningImage(program->opened());
  (*files)[std::string(kManagerProgram)] = *self;
  for (const auto& [entry, digest] : *files) {
    const std::string path = bundle + "/" + entry;
    if (Status s = inspectAncestors(path, sid); !s) return s;
    Result<PinnedHandle> file = openObject(path, sid, false, false, false);
    if (!file) return Fail(file.error());
    Result<std::string> got = self_immutable && SameFile(file->opened(), program->opened()) ? Result<std::string>(*self)
                                                                                              : fileDigest(file->fd());
    if (!got || *got != digest) return Fail(ErrPackageIncompleteCheck());
    handles.push_back(std::move(*file));
  }
  return Ok();
}

}  // namespace kiv::host::hostpackage

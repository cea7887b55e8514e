#include "host/hostpackage/bootstrap.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>

#include "base/context/context.h"
#include "base/crypto/crypto.h"
#include "base/durable/durable.h"
#include "base/encoding/encoding.h"
#include "host/hostpackage/staging.h"
#include "platform/process/spawn.h"
#include "platform/winerror/winerror.h"

extern char** environ;

namespace kiv::host::hostpackage {

const Error& ErrProtectedLaunch() {
  static const Error err = Error::New("protected launch");
  return err;
}

namespace {

std::string ProtectedPath(const std::string& root, const Build& build) {
  return root + "/bin/" + build.packageToken + "/" + std::string(kManagerProgram);
}

// Whether an installed record is there at all, valid or not: any answer but "not found".
bool RecordPresent(const std::string& root, std::string_view sid) {
  Result<installedPackage> record = readInstalled(root, sid);
  return record || !IsNotFound(record.error());
}

// Copies one payload file of a portable start: the source opened as the system opens it, a
// regular file with the expected digest, into a new private file, flushed.
Status CopyPayload(const std::string& source, const std::string& destination, const std::string& expected) {
  durable::UniqueFd from(::open(source.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK));
  if (!from.valid()) return Fail(platform::ErrnoError("open " + source, errno));
  struct stat st {};
  if (fstat(from.get(), &st) != 0) return Fail(platform::ErrnoError("read attributes " + source, errno));
  if (!S_ISREG(st.st_mode)) return Fail(ErrPackageIncompleteCheck());
  Result<std::string> digest = fileDigest(from.get());
  if (!digest || *digest != expected) return Fail(ErrPackageIncompleteCheck());
  durable::MarkStep("source-digested " + source);
  Result<durable::UniqueFd> to = NewPrivateFile(destination);
  if (!to) return Fail(to.error());
  if ((st.st_mode & S_IXUSR) != 0 && fchmod(to->get(), 0700) != 0) {
    return Fail(platform::ErrnoError("set mode " + destination, errno));
  }
  Result<Bytes> bytes = durable::ReadFileBounded("/proc/self/fd/" + std::to_string(from.get()), static_cast<size_t>(st.st_size));
  if (!bytes) return Fail(bytes.error());
  // The bytes copied must be the bytes checked: the source may change after its digest.
  crypto::Sha256Digest d = crypto::Sha256(*bytes);
  if (encoding::HexEncode(ByteView(d.data(), d.size())) != expected) return Fail(ErrPackageIncompleteCheck());
  return durable::WriteSyncClose(std::move(*to), *bytes, destination, platform::ErrnoError);
}

Status EnsureIntermediate(const std::string& staging, const std::string& entry, std::string_view sid) {
  size_t slash = entry.find('/');
  while (slash != std::string::npos) {
    if (Result<PinnedHandle> h = ensurePrivateDir(staging + "/" + entry.substr(0, slash), sid); !h) return Fail(h.error());
    slash = entry.find('/', slash + 1);
  }
  return Ok();
}

// The portable start's staging of the package folder from the program's own folder.
Status StagePortable(const Setting& setting, const std::string& bundle, std::string_view sid) {
  Result<Manifest> files = manifest(setting.build);
  if (!files) return Fail(files.error());
  Result<std::string> self = PathDigest(setting.program);
  if (!self) return Fail(self.error());
  (*files)[std::string(kManagerProgram)] = *self;
  const std::string source = SourceFolder(setting);
  const std::string staging = bundle + ".staging";
  Result<PinnedHandle> folder = NewPrivateFolder(staging, sid);
  if (!folder) return Fail(folder.error());
  durable::MarkStep("staging-created");
  for (const auto& [entry, digest] : *files) {
    if (Status s = EnsureIntermediate(staging, entry, sid); !s) return s;
    if (Status s = CopyPayload(source + "/" + entry, staging + "/" + entry, digest); !s) return s;
    durable::MarkStep("copied " + entry);
  }
  folder->Close();
  if (Status s = SyncFolders(staging); !s) return s;
  if (Status s = durable::RenameNoReplace(staging, bundle, platform::ErrnoError); !s) return s;
  if (Status s = durable::SyncFolder(bundle.substr(0, bundle.rfind('/')), platform::ErrnoError); !s) return s;
  durable::MarkStep("staged");
  return Ok();
}

}  // namespace

Status StartDetached(const PinnedHandle& image, const std::vector<std::string>& args, const std::string& cwd) {
  Result<PinnedHandle> folder = PinnedHandle::Open(cwd, true);
  if (!folder) return Fail(folder.error());
  platform::SpawnSpec spec;
  spec.image_fd = image.fd();
  spec.argv.push_back(image.path());
  spec.argv.insert(spec.argv.end(), args.begin(), args.end());
  for (char** e = environ; e != nullptr && *e != nullptr; ++e) spec.env.emplace_back(*e);
  spec.cwd_fd = folder->fd();
  spec.new_session = true;
  Result<platform::SpawnedChild> child = platform::Spawn(spec);
  if (!child) return Fail(child.error());
  Status started = child->WaitExec(Context::Background(), "start " + image.path());
  platform::ReapInBackground(child->pid());
  return started;
}

Status LaunchVerifiedInstalledPreview(const Setting& setting) {
  const std::string sid = userSID();
  Result<std::string> root = previewRoot(setting);
  if (!root) return Fail(root.error());
  if (Result<installedPackage> record = readInstalled(*root, sid); !record) return Fail(record.error());
  Result<PinnedHandle> launcher = openObject(*root + "/" + std::string(kLauncherProgram), sid, false, true, false);
  if (!launcher) return Fail(launcher.error());
  if (!setting.verify_publisher) return Fail(Error::New("publisher check unavailable"));
  if (Status s = setting.verify_publisher(*launcher); !s) return s;
  auto start = setting.start ? setting.start : StartDetached;
  return start(*launcher, {}, *root);
}

Result<PreviewLease> AcquirePreviewManager(const Setting& setting) {
  if (Status s = normalToken(); !s) return Fail(s.error());
  const std::string sid = userSID();
  Result<std::string> root = previewRoot(setting);
  if (!root) return Fail(root.error());
  if (setting.program.empty()) return Fail(Error::New("running program unknown"));
  if (setting.program != ProtectedPath(*root, setting.build) && RecordPresent(*root, sid)) {
    if (Status s = LaunchVerifiedInstalledPreview(setting); !s) return Fail(s.error());
    return Fail(ErrInstalledOpened());
  }
  Result<InstallRoot> installed = installRoot(setting, sid);
  if (!installed) return Fail(installed.error());
  for (auto [name, exclusive] : {std::pair<std::string_view, bool>{"install.lock", false}, {"manager.lock", true}}) {
    Result<PinnedHandle> lock = packageLock(installed->root, name, sid, exclusive);
    if (!lock) {
      installed->lease.Close();
      return Fail(lock.error());
    }
    installed->lease.held.push_back(std::move(*lock));
  }
  return std::move(installed->lease);
}

bool ProtectedPreviewManager(const Setting& setting) {
  Result<PreviewPaths> paths = installedPreviewPaths(setting, 0);
  if (!paths || setting.program.empty()) return false;
  return setting.program == paths->bundle + "/" + std::string(kManagerProgram);
}

Bootstrap BootstrapPreview(const Setting& setting) {
  Result<PreviewPaths> paths = installedPreviewPaths(setting, 0);
  if (!paths) return {false, Fail(paths.error())};
  const std::string sid = userSID();
  if (setting.program.empty()) return {false, Fail(Error::New("running program unknown"))};
  const bool is_protected = ProtectedPreviewManager(setting);
  if (!is_protected && RecordPresent(paths->root, sid)) return {true, LaunchVerifiedInstalledPreview(setting)};

  if (Status s = EnsureDataHome(setting); !s) return {false, s};
  std::vector<PinnedHandle> folders;
  const std::string parent = paths->root.substr(0, paths->root.rfind('/'));
  for (const std::string& folder : {parent, paths->root, paths->root + "/bin", paths->root + "/webview"}) {
    if (Status s = inspectAncestors(folder, sid); !s) return {false, s};
    Result<PinnedHandle> h = ensurePrivateDir(folder, sid);
    if (!h) return {false, Fail(h.error())};
    folders.push_back(std::move(*h));
  }
  storage launcher;
  launcher.root = paths->root;
  launcher.self = sid;
  if (Status s = launcher.takeLock(); !s) return {false, s};
  if (!is_protected && RecordPresent(paths->root, sid)) {
    (void)launcher.close();
    return {true, LaunchVerifiedInstalledPreview(setting)};
  }
  std::vector<PinnedHandle> payload;
  if (is_protected) return {false, verifyInstalledPayload(setting, paths->bundle, sid, payload)};

  Result<bool> exists = durable::EntryExists(paths->bundle, platform::ErrnoError);
  if (!exists) return {false, Fail(exists.error())};
  if (!*exists) {
    if (Status s = StagePortable(setting, paths->bundle, sid); !s) return {false, s};
  }
  if (Status s = verifyInstalledPayload(setting, paths->bundle, sid, payload); !s) return {false, s};
  if (Status s = launcher.close(); !s) return {false, s};
  Result<PinnedHandle> copy = PinnedHandle::Open(paths->bundle + "/" + std::string(kManagerProgram), false);
  Status started = copy ? Status(Ok()) : Status(Fail(copy.error()));
  if (started) started = (setting.start ? setting.start : StartDetached)(*copy, setting.args, paths->bundle);
  if (!started) return {false, Fail(Error::Wrap("protected launch: ", started.error()).Because(ErrProtectedLaunch()))};
  return {true, Ok()};
}

}  // namespace kiv::host::hostpackage

#include "clients/selfupdate/admission.h"

#include <unistd.h>

#include <cerrno>

#include "base/durable/durable.h"
#include "clients/selfupdate/authenticate.h"
#include "clients/selfupdate/capabilities.h"
#include "clients/selfupdate/processref.h"
#include "clients/selfupdate/restart.h"
#include "clients/selfupdate/selftest.h"
#include "clients/signin/tokencache.h"
#include "p2p/updatefeed/feed.h"
#include "platform/installroots/installroots.h"

namespace kiv::clients::selfupdate {

namespace uf = p2p::updatefeed;

Status VerifyProgramFile(const Context& ctx, const platform::PinnedHandle& file,
                         const platform::PublisherProfile& profile) {
  Result<platform::PinnedInfo> info = file.Info();
  if (!info) return Fail(info.error());
  if (info->size < 1 || info->size > kAuthenticateArtifactLimit) return Fail(uf::ErrMetadataAuthentication());
  Bytes content(static_cast<size_t>(info->size));
  size_t got = 0;
  while (got < content.size()) {
    const ssize_t n = ::pread(file.fd(), content.data() + got, content.size() - got, static_cast<off_t>(got));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return Fail(uf::ErrMetadataAuthentication());
    got += static_cast<size_t>(n);
  }
  Status verified;
  if (content.size() >= 2 && content[0] == std::byte{'M'} && content[1] == std::byte{'Z'}) {
    verified = platform::VerifyAuthenticode(content, profile, ctx);
  } else {
    Result<Bytes> signature = durable::ReadFileBounded(file.path() + ".p7s", 1 << 20, durable::Links::kRefuse);
    if (!signature) return Fail(uf::ErrMetadataAuthentication());
    verified = platform::VerifyDetachedCMS(content, *signature, profile);
  }
  if (!verified) {
    if (IsContextError(verified.error())) return Fail(verified.error());
    return Fail(uf::ErrMetadataAuthentication());
  }
  if (Status s = ctx.Check(); !s) return Fail(s.error());
  return Ok();
}

AdmissionSystem AdmissionSystem::Native(platform::PublisherProfile profile, uf::ATSProfile ats) {
  AdmissionSystem s;
  // The dynamic loader fixes a Linux program's library search when it starts: the running program
  // loads nothing by name later, so there is nothing left to restrict here.
  s.restrict_library_search = [] { return Ok(); };
  s.install_root = platform::NativeInstallRoot;
  s.data_root = signin::KivConnectWindowsRoot;
  s.parent_pid = [] { return static_cast<uint32_t>(::getppid()); };
  s.executable_path = []() -> Result<std::string> {
    Result<platform::Process> self = platform::Process::Self();
    if (!self) return Fail(self.error());
    return self->ImagePath();
  };
  auto publisher = std::make_shared<ProgramPublisher>(profile);
  s.authenticate = [publisher, ats](const Context& ctx, Reader& reader,
                                    const Selection& selection) -> Result<std::unique_ptr<uf::Package>> {
    return AuthenticateSelected(ctx, reader, selection, *publisher, ats, ProbeContractDigest());
  };
  s.retain = RetainedProcess;
  s.verify_launcher = [profile](const Context& ctx, const platform::PinnedHandle& file) {
    return VerifyProgramFile(ctx, file, profile);
  };
  s.publisher_id = ats.PublisherID;
  return s;
}

namespace {

// What an admission holds until its release.
struct Held {
  Roots roots;
  std::unique_ptr<uf::Package> package;
  std::optional<platform::Process> launcher;
  platform::PinnedHandle launcher_file;
  bool released = false;

  void Release() {
    if (released) return;
    released = true;
    launcher_file = platform::PinnedHandle();
    launcher.reset();
    if (package) (void)package->Close();
    package.reset();
    roots.Close();
  }
  ~Held() { Release(); }
};

std::string VersionProgram(const std::string& install_root, const Selection& selection) {
  return install_root + "/versions/" + selection.Artifact.sha256 + "/payload/" + std::string(kPrimaryProgram);
}

}  // namespace

Result<Admission> ProbeAdmission(std::string_view id, const AdmissionSystem& system) {
  if (Status s = system.restrict_library_search(); !s) return Fail(s.error());
  Result<std::string> install_root = system.install_root();
  if (!install_root) return Fail(install_root.error());
  Result<std::string> data_root = system.data_root();
  if (!data_root) return Fail(data_root.error());
  auto held = std::make_shared<Held>();
  Result<Roots> roots = OpenRoots(*install_root, *data_root, false);
  if (!roots) return Fail(roots.error());
  held->roots = std::move(*roots);

  Store store(*install_root, system.publisher_id);
  Store::ReadResult read = store.Read();
  if (!read.status) return Fail(read.status.error());
  const Installation& record = read.record;

  const Pending* pending = record.Pending.get();
  if (!HexID(id) || pending == nullptr || pending->ID != id) return Fail(UpdateCompatibilityError());
  if (pending->Phase != kPhaseSelected) return Fail(UpdateCompatibilityError());
  const RestartConsent* consent = pending->Native.get();
  if (consent == nullptr || !consent->ShutdownClean) return Fail(UpdateCompatibilityError());
  if (record.DataRoot != *data_root) return Fail(UpdateCompatibilityError());
  if (system.parent_pid() != consent->Helper.PID) return Fail(UpdateCompatibilityError());

  Result<std::string> executable = system.executable_path();
  if (!executable) return Fail(executable.error());
  // Names compare exactly here: the Linux file names the paths stand for are case-sensitive.
  const Selection* under_test = nullptr;
  if (*executable == VersionProgram(*install_root, pending->Old)) {
    under_test = &pending->Old;
  } else if (*executable == VersionProgram(*install_root, pending->New)) {
    under_test = &pending->New;
  } else {
    return Fail(UpdateCompatibilityError());
  }

  static VaultDisk vault_disk;
  auto reader = std::make_unique<Reader>();
  reader->Root = *install_root;
  reader->disk = &vault_disk;
  Result<std::unique_ptr<uf::Package>> package = system.authenticate(Context::Background(), *reader, *under_test);
  if (!package) return Fail(package.error());
  held->package = std::move(*package);

  const std::string launcher_path = *install_root + "/" + std::string(kLauncherProgram);
  Result<platform::Process> launcher = system.retain(consent->Helper.PID, consent->Helper.Created, launcher_path, *consent);
  if (!launcher) return Fail(launcher.error());
  held->launcher.emplace(std::move(*launcher));
  if (!held->launcher->Alive()) return Fail(uf::ErrStateCorrupt());

  Result<platform::PinnedHandle> launcher_file = vault_disk.PinProgram(launcher_path);
  if (!launcher_file) return Fail(launcher_file.error());
  held->launcher_file = std::move(*launcher_file);
  if (Status s = system.verify_launcher(Context::Background(), held->launcher_file); !s) return Fail(s.error());

  Admission admission;
  admission.InstallRoot = *install_root;
  admission.reader = std::move(reader);
  admission.installation = read.record;
  admission.Release = [held] { held->Release(); };
  return admission;
}

}  // namespace kiv::clients::selfupdate

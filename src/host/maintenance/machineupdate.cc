#include "host/maintenance/machineupdate.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <limits>
#include <utility>

#include "base/crypto/crypto.h"
#include "base/durable/durable.h"
#include "host/machineservice/refusal.h"
#include "host/maintenance/custodypackage.h"
#include "host/maintenance/materialize.h"
#include "host/maintenance/revalidate.h"
#include "host/maintenance/stagechecks.h"
#include "host/maintenance/stagemodel.h"
#include "host/maintenance/windowspublisher.h"
#include "p2p/updatefeed/feed.h"
#include "platform/filesecurity/filesecurity.h"

namespace kiv::host::maintenance {

namespace uf = p2p::updatefeed;
using machineservice::ErrAuthorityRefused;

namespace {

Status Refused() { return Fail(ErrAuthorityRefused()); }

Error SysError(const std::string& what, int e) { return Error::New(what + ": " + std::strerror(e)); }

uf::File PinnedFile(const platform::PinnedHandle& handle, std::string name, int64_t size) {
  return uf::File{std::move(name), size, PinnedFileReader{&handle}};
}

// The installer package first, then the files, each read through its pinned handle.
class PinnedPackage final : public uf::Package {
 public:
  PinnedPackage(uf::File artifact, std::vector<uf::File> files)
      : artifact_(std::move(artifact)), files_(std::move(files)) {}
  uf::File Artifact() override { return artifact_; }
  Status Close() override { return Ok(); }
  std::vector<uf::File> Files() override { return files_; }

 private:
  uf::File artifact_;
  std::vector<uf::File> files_;
};

// The installed package as staging sees it, without taking it over: closing the view leaves the
// package open.
class PackageView final : public OpenedPackage {
 public:
  explicit PackageView(custody::Package& package)
      : package_(package), root_(package.roots().Install), directory_(package.Directory()) {}
  const custody::Installed& installed() const override { return package_.installed(); }
  const std::string& InstallRoot() const override { return root_; }
  const std::string& Directory() const override { return directory_; }
  Status TakeLifetime(bool exclusive) override { return package_.TakeLifetime(exclusive); }
  void Close() override {}

 private:
  custody::Package& package_;
  std::string root_;
  std::string directory_;
};

Result<int64_t> SizeOf(const platform::PinnedHandle& handle) {
  struct stat st {};
  if (!handle.valid() || ::fstat(handle.fd(), &st) != 0) return Fail(ErrAuthorityRefused());
  return static_cast<int64_t>(st.st_size);
}

// The publisher check of the installer package held open, presented under `name`.
Result<Bytes> VerifyHeld(const Context& ctx, std::string_view name, const AcquisitionInstaller& file,
                         const platform::PublisherProfile& pins) {
  Result<platform::PinnedHandle> pinned = PinAcquisition(file);
  if (!pinned) return Fail(pinned.error());
  if (file.size > static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) return Fail(ErrAuthorityRefused());
  return VerifyMSIPublisher(ctx, name, static_cast<int64_t>(file.size), *pinned, pins);
}

}  // namespace

Status MachineStaging::RequireMaintenanceToken() { return custody::RequireMaintenanceToken(env_); }

std::optional<std::string> MachineStaging::ChooseFile(const FileDialog& settings) {
  if (!choose_) return std::nullopt;
  return choose_(settings);
}

Result<Bytes> MachineStaging::VerifyMSI(const Context& ctx, std::string_view logical_name,
                                        const AcquisitionInstaller& file) {
  return VerifyHeld(ctx, logical_name, file, pins_);
}

Result<SignedIdentity> MachineStaging::ParseIdentity(ByteView bytes) {
  return ParseHostIdentity(bytes, pins_.publisher_id);
}

Status MachineStaging::ReadStageLayout(const AcquisitionInstaller& file, const SignedIdentity& identity) {
  Result<platform::PinnedHandle> pinned = PinAcquisition(file);
  if (!pinned) return Fail(pinned.error());
  Result<std::string> code = StageProductCode(*pinned, identity, pins_);
  if (!code) return Fail(code.error());
  return Ok();
}

Status MachineStaging::CreateAdminDirectory(const std::string& path, std::string_view sddl) {
  Result<platform::SecurityDescriptor> sd = platform::ParseSDDL(sddl);
  if (!sd) return Fail(sd.error());
  Status made = platform::CreateFolderWithSecurity(path, *sd, env_.ids);
  if (!made && durable::Errno(made.error()) != EEXIST) return made;
  return Ok();
}

Result<MutationCloser> MachineStaging::PinDirectory(const std::string& path) {
  Result<platform::PinnedHandle> pinned = custody::Pin(env_, path, true, true, "");
  if (!pinned) return Fail(pinned.error());
  auto held = std::make_shared<platform::PinnedHandle>(std::move(*pinned));
  return MutationCloser([held] { *held = platform::PinnedHandle(); });
}

Result<bool> MachineStaging::EntryExists(const std::string& path) { return durable::EntryExists(path); }

InstallerRun MachineStaging::RunInstaller(const Context& ctx, const std::vector<std::string>& args) {
  if (system_folder_.empty()) return InstallerRun{std::nullopt, ErrAuthorityRefused()};
  return RunInstallerProgram(ctx, system_folder_, args);
}

Result<platform::PinnedHandle> PinAcquisition(const AcquisitionInstaller& file) {
  struct stat held {};
  if (!file.file.valid() || file.path.empty() || file.path.front() != '/' || ::fstat(file.file.get(), &held) != 0) {
    return Fail(ErrAuthorityRefused());
  }
  Result<platform::PinnedHandle> pinned = platform::PinnedHandle::Open(file.path, false);
  if (!pinned) return Fail(pinned.error());
  Result<platform::PinnedInfo> info = pinned->Info();
  if (!info || !info->regular || info->links != 1 || info->device != held.st_dev || info->inode != held.st_ino) {
    return Fail(ErrAuthorityRefused());
  }
  return pinned;
}

Result<AcquisitionInstaller> RetainedInstaller(const platform::PinnedHandle& msi) {
  Result<platform::PinnedInfo> info = msi.Info();
  if (!info || !info->regular) return Fail(ErrAuthorityRefused());
  durable::UniqueFd copy(::fcntl(msi.fd(), F_DUPFD_CLOEXEC, 0));
  if (!copy.valid()) return Fail(SysError("duplicate " + msi.path(), errno));
  AcquisitionInstaller out;
  out.file = std::move(copy);
  out.size = info->size;
  out.path = msi.path();
  return out;
}

Result<custody::FeedFloors> AuthenticateStagedPayload(const Context& ctx, const platform::PinnedHandle& msi,
                                                      const PinnedPayload& payload, uf::PublisherVerifier& publisher,
                                                      const uf::ATSProfile& profile) {
  Result<int64_t> size = SizeOf(msi);
  if (!size) return Fail(size.error());
  uf::File artifact = PinnedFile(msi, std::string(kStageLogicalName), *size);
  std::vector<uf::File> files = {artifact};
  for (const PayloadFile& file : payload.files) {
    if (file.reader >= payload.held.size()) return Fail(ErrAuthorityRefused());
    files.push_back(PinnedFile(payload.Reader(file), file.name, file.size));
  }
  PinnedPackage package(artifact, std::move(files));
  Result<uf::AuthenticatedInstallation> proven = uf::AuthenticateInstallation(
      ctx, &package, &publisher, static_cast<int64_t>(kArtifactLimit), kExpandedLimit, profile);
  if (!proven) return Fail(proven.error());
  return proven->floors;
}

UpgradeAuthentication PayloadUpgradeAuthentication(uf::PublisherVerifier& publisher, const uf::ATSProfile& profile) {
  return [&publisher, profile](const Context& ctx, const AcquisitionInstaller& msi, const SignedIdentity& identity,
                               const PinnedPayload& payload) -> Status {
    Result<platform::PinnedHandle> pinned = PinAcquisition(msi);
    if (!pinned) return Fail(pinned.error());
    Result<custody::FeedFloors> floors = AuthenticateStagedPayload(ctx, *pinned, payload, publisher, profile);
    if (!floors) return Fail(floors.error());
    const custody::FeedRelease& release = identity.Release;
    if (floors->release_sequence != release.release_sequence || floors->package_id != identity.PackageID ||
        floors->state_schema != release.state_schema || floors->security_epoch != release.security_epoch) {
      return Refused();
    }
    return Ok();
  };
}

Result<PackageRef> StageMachineUpgrade(StagingHost& staging, OpenedPackage& current,
                                       const UpgradeAuthentication& authenticate) {
  auto* custody = dynamic_cast<CustodyPackage*>(&current);
  if (custody == nullptr) return Fail(ErrAuthorityRefused());
  Result<custody::Package> opened = StageUpgradePackage(staging, *custody, authenticate);
  if (!opened) return Fail(opened.error());
  return PackageRef(std::make_unique<CustodyPackage>(std::move(*opened)));
}

Result<std::string> StageProductCode(const platform::PinnedHandle& msi, const SignedIdentity& identity,
                                     const platform::PublisherProfile& pins) {
  auto verify = [&msi, &pins]() -> Status {
    Result<int64_t> size = SizeOf(msi);
    if (!size) return Fail(size.error());
    Result<Bytes> verified = VerifyMSIPublisher(Context::Background(), kStageLogicalName, *size, msi, pins);
    if (!verified) return Fail(verified.error());
    return Ok();
  };
  const std::string publisher_id = pins.publisher_id;
  IdentityParser parse = [publisher_id](ByteView bytes) { return ParseHostIdentity(bytes, publisher_id); };
  // The database is read through the descriptor held, never a name that could be replaced.
  const std::string path = "/proc/self/fd/" + std::to_string(msi.fd());
  Result<StageLayout> layout = ReadStageLayout(verify, path, identity, parse);
  if (!layout) return Fail(layout.error());
  return layout->ProductCode;
}

Result<HostUpdateMachine> MachineApply(const MachineApplyDeps& deps) {
  if (deps.staging == nullptr || deps.package == nullptr || deps.store == nullptr || deps.helper_store == nullptr ||
      deps.feed == nullptr || !deps.policy || !deps.self || deps.publisher == nullptr) {
    return Fail(ErrAuthorityRefused());
  }
  MachineStaging& staging = *deps.staging;
  custody::UpdateStateStore& store = *deps.store;
  HelperStore& helper = *deps.helper_store;
  custody::Package& package = *deps.package;
  uf::PublisherVerifier& publisher = *deps.publisher;
  const uf::ATSProfile profile = FeedProfile(staging.pins());

  HostUpdateMachine m;
  m.update = deps.update;
  if (!m.update.committed) {
    m.update.committed = [&store](const custody::UpdateTransaction& record) { return updateCommitted(store, record); };
  }
  m.require_token = [&staging] { return staging.RequireMaintenanceToken(); };
  m.settings = [&helper] { return helper.Settings(); };
  m.read_status = [&helper] { return helper.ReadStatus(); };
  m.publish_status = [&helper](const authority::UpdateStatus& status) { return helper.PublishStatus(status); };
  m.policy = deps.policy;
  m.self = deps.self;
  m.random_id = [] {
    authority::ID16 id{};
    const Bytes drawn = crypto::RandomBytes(id.size());
    for (size_t i = 0; i < id.size() && i < drawn.size(); ++i) id[i] = static_cast<uint8_t>(drawn[i]);
    return id;
  };
  deps.feed->Bind(m);
  m.stage_layout = [&staging](const platform::PinnedHandle& msi, const SignedIdentity& identity) {
    return StageProductCode(msi, identity, staging.pins());
  };
  m.stage = [&staging, &package](const Context& ctx, const platform::PinnedHandle& msi,
                                 const SignedIdentity& identity) -> Status {
    Result<AcquisitionInstaller> retained = RetainedInstaller(msi);
    if (!retained) return Fail(retained.error());
    PackageView view(package);
    return StageRetainedMSI(staging, ctx, &view, &*retained, identity);
  };
  m.authenticate = [&publisher, profile](const Context& ctx, const platform::PinnedHandle& msi,
                                         const PinnedPayload& payload) {
    return AuthenticateStagedPayload(ctx, msi, payload, publisher, profile);
  };
  m.prune = [&staging](const Context& ctx, const custody::UpdateTransaction& record) {
    return PruneUpdateScratch(ctx, staging.system_folder(), record);
  };
  return m;
}

Result<SignedIdentity> VerifyBootstrapIdentity(MachineStaging& staging, const AcquisitionInstaller& installer) {
  if (installer.size > kInstallerLimit) return Fail(ErrAuthorityRefused());
  Result<Bytes> bytes = VerifyHeld(Context::Background(), "bootstrap.msi", installer, staging.pins());
  if (!bytes) return Fail(bytes.error());
  return staging.ParseIdentity(*bytes);
}

Status AuthenticateAndInitializeInstallation(const Context& ctx, const MachineInitializeDeps& deps,
                                             custody::Package& package, custody::UpdateStateStore& store,
                                             const AcquisitionInstaller& installer) {
  if (deps.staging == nullptr || deps.services == nullptr || deps.publisher == nullptr) return Refused();
  MachineStaging& staging = *deps.staging;
  const custody::Environment& env = staging.env();
  if (installer.size > kInstallerLimit) return Refused();
  Result<platform::PinnedHandle> msi = PinAcquisition(installer);
  if (!msi) return Fail(msi.error());
  Result<Bytes> bytes = VerifyMSIPublisher(Context::Background(), "bootstrap.msi",
                                           static_cast<int64_t>(installer.size), *msi, staging.pins());
  if (!bytes) return Fail(bytes.error());
  Result<uf::SignedIdentity> identity = uf::ParseIdentity(*bytes, staging.pins().publisher_id);
  if (!identity) return Fail(identity.error());

  const std::string root = package.roots().Install;
  const std::string directory = package.Directory();
  std::vector<std::vector<platform::PinnedHandle>> held;
  std::vector<uf::File> files = {PinnedFile(*msi, identity->primary, static_cast<int64_t>(installer.size))};
  held.reserve(identity->files.size());
  for (const uf::InventoryEntry& entry : identity->files) {
    if (!validHostUpdatePath(entry.name)) return Refused();
    Result<std::vector<platform::PinnedHandle>> pinned =
        custody::PinnedNamespace(env, root, directory + "/" + entry.name, true, "");
    if (!pinned) return Fail(pinned.error());
    if (pinned->empty()) return Refused();
    Result<int64_t> size = SizeOf(pinned->back());
    if (!size) return Fail(size.error());
    held.push_back(std::move(*pinned));
    files.push_back(PinnedFile(held.back().back(), entry.name, *size));
  }
  PinnedPackage update(files.front(), files);
  Result<uf::AuthenticatedInstallation> proven =
      uf::AuthenticateInstallation(ctx, &update, deps.publisher, static_cast<int64_t>(kInstallerLimit),
                                   kExpandedLimit, FeedProfile(staging.pins()));
  if (!proven) return Fail(proven.error());
  return store.Initialize(ctx, &package, &*proven, *deps.services);
}

}  // namespace kiv::host::maintenance

#include "clients/selfupdate/runtime.h"

#include <optional>

#include "base/encoding/utf8.h"
#include "clients/selfupdate/admission.h"
#include "clients/selfupdate/authenticate.h"
#include "clients/selfupdate/capabilities.h"
#include "clients/selfupdate/credential.h"
#include "clients/selfupdate/processref.h"
#include "clients/selfupdate/texts.h"
#include "clients/vault/privatefile/privatefile.h"
#include "p2p/updatefeed/feed.h"
#include "p2p/version.h"
#include "platform/dataprotection/dataprotection.h"
#include "platform/installroots/installroots.h"
#include "platform/pinned/pinned.h"
#include "platform/process/process.h"
#include "platform/roots/roots.h"

namespace kiv::clients::selfupdate {

namespace uf = p2p::updatefeed;

namespace {

// The active version's program file. Names compare exactly: the Linux file names the paths stand
// for are case-sensitive.
std::string ActiveProgram(const std::string& install_root, const Installation& record) {
  return install_root + "/" + std::string(kVersionsFolder) + "/" + record.Active.Artifact.sha256 + "/" +
         std::string(kPayloadFolder) + "/" + std::string(kPrimaryProgram);
}

// What a built service holds beside itself: the roots, the store, the feed transport, the reader's
// file layer and transport.
struct ServiceParts {
  Roots roots;
  std::unique_ptr<Store> store;
  std::unique_ptr<uf::HTTPSMetadata> https;
  std::unique_ptr<HTTPSDownloader> downloader;
  VaultDisk disk;
  Reader reader;
  std::shared_ptr<uf::PublisherVerifier> publisher;
};

}  // namespace

ServiceSystem ServiceSystem::Native(platform::PublisherProfile profile, uf::HTTPSSettings https) {
  ServiceSystem s;
  const AdmissionSystem admission = AdmissionSystem::Native(profile, uf::ATSProfile{profile.publisher_id, profile.eku_oid,
                                                                                   profile.root_sha256,
                                                                                   profile.intermediate_sha256});
  s.restrict_library_search = admission.restrict_library_search;
  s.install_root = admission.install_root;
  s.executable_path = admission.executable_path;
  s.windows_build = [] { return kMinimumWindowsBuild; };
  s.publisher = std::make_shared<ProgramPublisher>(profile);
  s.profile = uf::ATSProfile{profile.publisher_id, profile.eku_oid, profile.root_sha256, profile.intermediate_sha256};
  s.authenticate = admission.authenticate;
  s.https = std::move(https);
  s.restart.consent = ConsentSystem::Native();
  // The credential copy is protected for the user under the process's platform roots.
  static const std::optional<platform::DataProtection> protection =
      platform::ProcessRoots() ? std::optional<platform::DataProtection>(platform::DataProtection(*platform::ProcessRoots()))
                               : std::nullopt;
  s.restart.protection = protection ? &*protection : nullptr;
  s.restart.verify_launcher = admission.verify_launcher;
  s.installed_version = std::string(p2p::Version());
  return s;
}

Result<std::pair<std::unique_ptr<Service>, std::function<Status()>>> OpenWindowsService(const std::string& data_root,
                                                                                       vault::Service* vault,
                                                                                       const ServiceSystem& system) {
  Result<std::string> install_root = system.install_root();
  if (!install_root) return Fail(install_root.error());
  auto parts = std::make_shared<ServiceParts>();
  // From here on every way out but success closes the roots with `parts`.
  Result<Roots> roots = OpenRoots(*install_root, data_root, false);
  if (!roots) return Fail(roots.error());
  parts->roots = std::move(*roots);

  parts->store = std::make_unique<Store>(*install_root, system.profile.PublisherID, system.clock);
  Store::ReadResult read = parts->store->Read();
  if (!read.status) return Fail(read.status.error());
  const Installation& record = read.record;

  Result<std::string> executable = system.executable_path();
  if (!executable || *executable != ActiveProgram(*install_root, record)) return Fail(uf::ErrStateCorrupt());
  if (platform::CleanPath(data_root) != record.DataRoot || record.Pending) return Fail(uf::ErrStateCorrupt());
  if (system.windows_build() < kMinimumWindowsBuild) return Fail(uf::ErrIncompatibleRelease());

  Result<std::unique_ptr<uf::HTTPSMetadata>> https = uf::HTTPSMetadata::New(Credential(vault, system.clock), system.https);
  if (!https) return Fail(https.error());
  parts->https = std::move(*https);
  parts->downloader = std::make_unique<HTTPSDownloader>(parts->https.get());
  parts->reader.Root = *install_root;
  parts->reader.disk = &parts->disk;
  parts->reader.Transport = parts->downloader.get();
  parts->publisher = system.publisher;
  // A check that ended without its cleanup (the process killed between unpacking a candidate and
  // its refusal) left its folder behind: only the versions the record names stay. A failure to
  // remove one holds nothing back; the next start tries again.
  (void)parts->reader.RemoveVersionsBut(NamedVersions(record));

  uf::Runtime runtime;
  runtime.Target = {std::string(uf::kProductClient), record.Active.Release.channel, "windows", "amd64"};
  runtime.WindowsMajor = 11;
  runtime.Updater = 1;
  runtime.HostProtocol = 1;
  runtime.StateSchema = record.State.floors.state_schema;
  runtime.InstalledRelease = record.State.floors.release_sequence;
  runtime.InstalledInventory = record.State.floors.inventory_sha256;
  runtime.DataFormats = LocalDataFormats();
  runtime.MaxArtifactBytes = kAuthenticateArtifactLimit;
  runtime.MaxExpandedBytes = kAuthenticateExpandedLimit;
  uf::Config config{system.clock, parts->store.get(), parts->https.get(), nullptr, parts->publisher.get(),
                    system.profile, std::move(runtime)};
  Result<std::unique_ptr<Service>> service = Service::New(&parts->reader, std::move(config), system.installed_version);
  if (!service) return Fail(service.error());

  (*service)->set_notice(record.Notice);
  RestartSetup restart = system.restart;
  restart.token = Credential(vault, system.clock);
  restart.data_root = data_root;
  restart.publisher_id = system.profile.PublisherID;
  restart.clock = system.clock;
  (*service)->set_restart_setup(std::move(restart));
  (*service)->keep_ = parts;

  Service* raw = service->get();
  std::function<Status()> close = [raw, parts]() -> Status {
    Status s = raw->Close();
    parts->roots.Close();
    return s;
  };
  return std::make_pair(std::move(*service), std::move(close));
}

Result<std::function<void()>> AcquireRuntime(const std::string& data_root, const ServiceSystem& system) {
  if (Status s = system.restrict_library_search(); !s) return Fail(s.error());
  Result<std::string> install_root = system.install_root();
  if (!install_root) return Fail(install_root.error());
  Result<std::string> executable = system.executable_path();
  if (!executable) return Fail(executable.error());

  struct Held {
    Roots roots;
    vault::privatefile::PrivateFileLease lease;
    std::unique_ptr<uf::Package> package;
    bool released = false;
    void Release() {
      if (released) return;
      released = true;
      if (package) (void)package->Close();
      package.reset();
      (void)lease.Close();
      roots.Close();
    }
    ~Held() { Release(); }
  };
  auto held = std::make_shared<Held>();
  Result<Roots> roots = OpenRoots(*install_root, data_root, false);
  if (!roots) return Fail(roots.error());
  held->roots = std::move(*roots);
  std::function<void()> release = [held] { held->Release(); };

  // A client run from elsewhere (a build folder, a portable copy) holds nothing of the
  // installation.
  if (platform::CleanPath(*executable).rfind(*install_root + "/", 0) != 0) return release;

  const std::string lease_path = *install_root + "/" + std::string(kLifetimeLease);
  const Context waits = Context::Background(*system.clock);
  const MonoTime first = system.clock->Monotonic();
  for (;;) {
    Result<vault::privatefile::PrivateFileLease> lease = vault::privatefile::AcquirePrivateFileLease(lease_path);
    if (lease) {
      held->lease = std::move(*lease);
      break;
    }
    if (system.clock->Monotonic() - first >= kLifetimeWait) return Fail(lease.error());
    (void)waits.Sleep(kLifetimeRetry);
  }

  Store store(*install_root, system.profile.PublisherID, system.clock);
  Store::ReadResult read = store.Read();
  if (!read.status) return Fail(read.status.error());
  const Installation& record = read.record;
  if (record.Pending || *executable != ActiveProgram(*install_root, record) ||
      platform::CleanPath(data_root) != record.DataRoot) {
    return Fail(uf::ErrStateCorrupt());
  }

  static VaultDisk vault_disk;
  Reader reader;
  reader.Root = *install_root;
  reader.disk = &vault_disk;
  Result<std::unique_ptr<uf::Package>> package = system.authenticate(Context::Background(), reader, record.Active);
  if (!package) return Fail(package.error());
  held->package = std::move(*package);
  return release;
}

void BootstrapNotice(std::string_view key, const MessageBox& show) {
  const std::string message = Text(key);
  const std::string title = "Kiv Connect — " + Text("updates");
  if (!encoding::IsValidUtf8(message) || !encoding::IsValidUtf8(title)) return;
  show(title, message);
}

}  // namespace kiv::clients::selfupdate

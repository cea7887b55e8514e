// The host update end to end, in the optimised build: the real maintenance program and the
// system folder's installer, members and tools of a development install under a temporary
// platform root, against the real broker under the service manager stand-in, the update service
// stand-in at the address the program was built to read, its certificate's CA in the platform
// root's trusted bundle. The stage package of the next release is built once per test binary
// from this build's programs and signed by the build's pinned publisher.
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cctype>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <memory>
#include <optional>
#include <ostream>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "base/durable/durable.h"
#include "base/json/record.h"
#include "base/timefmt/timefmt.h"
#include "cmd/kiv-host-maintenance/maintenance_e2e_testing.h"
#include "host/broker/e2e/fixed_groups_testing.h"
#include "host/broker/e2e/install_testing.h"
#include "host/broker/e2e/run_program_testing.h"
#include "host/custody/custody.h"
#include "host/custody/fixture_testing.h"
#include "host/custody/records.h"
#include "host/custody/statestore.h"
#include "host/custody/updateservices.h"
#include "host/custody/updatestate.h"
#include "host/devinstall/devinstall.h"
#include "host/devinstall/signer.h"
#include "host/maintenance/extract_testing.h"
#include "host/maintenance/staging.h"
#include "host/maintenance/windowspublisher.h"
#include "host/linkruntime/profile.h"
#include "p2p/outbound/outbound_testing.h"
#include "p2p/updatefeed/feed_testing.h"
#include "p2p/updatefeed/fixture_testing.h"
#include "platform/authenticode/authenticode.h"
#include "platform/identity/identity.h"
#include "platform/process/spawn.h"
#include "platform/roots/roots.h"
#include "platform/service/control.h"
#include "platform/service/service.h"
#include "platform/winerror/winerror.h"

namespace kiv::host {
namespace {

namespace fs = std::filesystem;
namespace uf = p2p::updatefeed;
using platform::ServiceState;
using platform::ServiceStatus;

constexpr uint32_t kStopped = static_cast<uint32_t>(ServiceState::kStopped);
constexpr uint32_t kRunning = static_cast<uint32_t>(ServiceState::kRunning);
// Accounts of these runs: uids no one else on the machine uses (not those of the verbs' runs).
constexpr uint32_t kRuntimeUid = 61891;
constexpr uid_t kOwnerUid = 61892;
constexpr gid_t kOperatorGid = 61893;
constexpr std::string_view kFeedKey = "e2e-feed-read-key";

int Sh(const std::string& command) {
  int rc = std::system(command.c_str());
  return WIFEXITED(rc) ? WEXITSTATUS(rc) : -1;
}

std::string Quote(const std::string& s) {
  std::string out = "'";
  for (char c : s) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return out + "'";
}

std::string ReadAll(const std::string& path) { return custody::testing::ReadWholeFile(path); }

template <typename R>
Result<R> DecodeFile(const std::string& path) {
  return json::DecodeRecord<R>(ReadAll(path), json::Limits(1 << 20, 32, {json::DepthRule::Scalars::kDoNotCount, json::DepthRule::Root::kLevel0}));
}

void Put(const std::string& path, ByteView bytes, mode_t mode) { testing::PutFile(path, bytes, mode); }

// The package's programs: the broker and the link runtime from this build (the broker's update
// health answer needs its runtime attached), the stand-in for the members not built yet.
std::map<std::string, std::string> Programs() {
  return broker::testing::PackagePrograms(KIV_E2E_BROKER, KIV_E2E_LINK, KIV_E2E_STANDIN);
}

// The link service's profile: the build's signalling endpoint, which these runs never reach, and
// a lease key of the test's.
std::string ServiceProfile() {
  return R"({"servingBaseline":"legacy-m1c","signalUrl":")" + std::string(host::linkruntime::ServiceSignalURL()) +
         R"(","environment":"dev","targets":{"vnc":5900,"rdp":3389},"enabledTargets":["rdp"],)"
         R"("lease":{"issuer":"KIVHostBroker","kid":"k1","pubBase64":"AQIDBAUGBwgJCgsMDQ4PEBESExQVFhcYGRobHB0eHyA="}})";
}

// The members a package of these runs holds beside its manifest, from this build's programs.
std::map<std::string, std::string> MemberPrograms() {
  std::map<std::string, std::string> programs = Programs();
  programs["KIVHostMaintenance.exe"] = KIV_E2E_MAINTENANCE;
  return programs;
}

// A package folder's files: each program, its detached signature by the build's pinned
// publisher, the link service's profile, and the manifest naming them all at `release`.
Result<std::map<std::string, std::string>> PackageFiles(const devinstall::DevSigner& signer, uint64_t release,
                                                        uint64_t state_schema) {
  std::map<std::string, std::string> files;
  for (const auto& [member, source] : MemberPrograms()) {
    Result<Bytes> program = durable::ReadFileBounded(source, custody::kMemberSizeLimit);
    if (!program) return Fail(program.error());
    Result<Bytes> signature = signer.SignDetached(*program);
    if (!signature) return Fail(signature.error());
    files[member] = std::string(AsText(*program));
    files[member + ".p7s"] = std::string(AsText(*signature));
  }
  files["ruzozar-service.json"] = ServiceProfile();
  custody::PayloadManifest manifest;
  manifest.Version = 1;
  manifest.Release = release;
  manifest.StateSchema = state_schema;
  for (const auto& [name, bytes] : files) manifest.Files[name] = custody::testing::Sha256Hex(bytes);
  files["manifest.json"] = custody::EncodeDurable(manifest, custody::PayloadManifest::JsonTable());
  return files;
}

// The next release's stage package, signed by the build's pinned publisher with a timestamp of
// the hierarchy's timestamp authority, as the release build signs one.
struct StagePackage {
  std::string dir;                            // the folder it was built in, removed at exit
  std::string path;                           // the signed package
  std::string bytes;                          // its bytes
  std::map<std::string, std::string> files;   // the payload: the next package's folder
  uf::SignedIdentity identity;
  std::string error;                          // why it could not be made, when it could not
  ~StagePackage() {
    std::error_code ec;
    if (!dir.empty()) fs::remove_all(dir, ec);
  }
};

uf::InventoryEntry Entry(const std::string& name, const std::string& bytes) {
  return {name, static_cast<int64_t>(bytes.size()), uf::Sha256Text(AsBytes(bytes))};
}

// Built on first use, for the release after `installed`, and kept for the whole test binary.
const StagePackage& Stage(const custody::Installed& installed) {
  static const std::unique_ptr<StagePackage> built = [&installed] {
    auto p = std::make_unique<StagePackage>();
    char folder[] = "/var/tmp/kiv-stage.XXXXXX";
    if (::mkdtemp(folder) == nullptr) {
      p->error = "no stage folder";
      return p;
    }
    p->dir = folder;
    Result<std::unique_ptr<devinstall::DevSigner>> signer = devinstall::DevSigner::Load(KIV_E2E_SIGNING);
    Result<platform::PublisherProfile> pins = signer ? (*signer)->Profile() : Fail(signer.error());
    if (!pins) {
      p->error = pins.error().Text();
      return p;
    }
    Result<std::map<std::string, std::string>> files =
        PackageFiles(**signer, installed.Release + 1, installed.StateSchema);
    if (!files) {
      p->error = files.error().Text();
      return p;
    }
    p->files = *files;
    uf::Release release = uf::testing::HostRelease(installed.Release + 1);
    release.channel = "beta";  // the channel of the machine's default update settings
    release.publisher_id = pins->publisher_id;
    release.state_schema = installed.StateSchema;
    p->identity = uf::SignedIdentity{1, release, "host-stage.msi", {}};
    for (const auto& [name, bytes] : p->files) p->identity.files.push_back(Entry(name, bytes));
    maintenance::testing::StagePackageRecipe recipe;
    recipe.package_id = release.package_id;
    recipe.files = p->files;
    recipe.queries = {"UPDATE `Property` SET `Value` = '" + json::EncodeRecord(p->identity, json::WriteOptions{}) +
                      "' WHERE `Property` = 'KIV_UPDATE_IDENTITY'"};
    Result<std::string> msi = maintenance::testing::BuildStagePackage(p->dir, recipe, "unsigned.msi");
    if (!msi) {
      p->error = msi.error().Text();
      return p;
    }
    const std::string signing = KIV_E2E_SIGNING;
    const std::string d = p->dir;
    p->path = d + "/host-stage.msi";
    const std::string sign =
        "cat " + Quote(signing + "/signer.pem") + " " + Quote(signing + "/chain.pem") + " > " + Quote(d + "/full.pem") +
        " && cat " + Quote(signing + "/tsa.pem") + " " + Quote(signing + "/tsa-root.pem") + " > " +
        Quote(d + "/tsachain.pem") + " && osslsigncode sign -certs " + Quote(d + "/full.pem") + " -key " +
        Quote(signing + "/signer.key") + " -h sha256 -TSA-certs " + Quote(d + "/tsachain.pem") + " -TSA-key " +
        Quote(signing + "/tsa.key") + " -in " + Quote(*msi) + " -out " + Quote(p->path) + " >/dev/null 2>&1";
    if (Sh(sign) != 0) {
      p->error = "osslsigncode could not sign the stage package";
      return p;
    }
    p->bytes = ReadAll(p->path);
    return p;
  }();
  return *built;
}

class UpdateE2E : public testing::MaintenanceInstallE2E {
 protected:
  void SetUp() override {
    devinstall::DevInstallOptions o;
    o.programs = Programs();
    o.service_profile = ServiceProfile();
    o.runtime_uid = kRuntimeUid;
    o.owner_uid = kOwnerUid;
    ASSERT_NO_FATAL_FAILURE(InstallWithMaintenance(std::move(o), kOperatorGid));
    ASSERT_NO_FATAL_FAILURE(AddSystemInstaller());
    ASSERT_NO_FATAL_FAILURE(TrustUpdateService());
    ASSERT_NO_FATAL_FAILURE(StartServiceManager());
  }

  // The system folder's installer, msiexec.exe, as the programs run it.
  void AddSystemInstaller() {
    ASSERT_TRUE(fs::create_directories(root_->SystemFolder()) || fs::is_directory(root_->SystemFolder()));
    Result<Bytes> program = durable::ReadFileBounded(KIV_E2E_MSIEXEC, 1 << 30);
    ASSERT_TRUE(program) << program.error().Text();
    Put(root_->SystemFolder() + "/msiexec.exe", *program, 0755);
  }
  // The update service's certificate is the test CA's: the machine trusts it beside what its
  // bundle already holds.
  void TrustUpdateService() {
    const std::string bundle = root_->TrustedRootCertificates();
    std::string pem = fs::exists(bundle) ? ReadAll(bundle) : std::string();
    if (!pem.empty() && pem.back() != '\n') pem += '\n';
    pem += pki_.ca_pem();
    fs::create_directories(fs::path(bundle).parent_path());
    Put(bundle, AsBytes(pem), 0644);
  }

  std::string Journal() const { return Install() + "/maintenance/update-transaction.json"; }
  std::string BrokerFolder() const { return root_->ProgramData() + "/RUZOzar/broker"; }
  std::string PackageFolder(const std::string& id) const { return Install() + "/bin/" + id; }

  // Runs the package's maintenance program with one verb as the broker starts it; its exit code.
  int Run(const std::string& verb) { return RunWords({verb}); }
  int RunWords(const std::vector<std::string>& words) {
    return RunProgramWords(install_.package_directory + "/KIVHostMaintenance.exe", words, install_.package_directory);
  }
  // Runs `program` with those words in the folder `cwd`, as root with the machine's environment.
  int RunProgramWords(const std::string& program, const std::vector<std::string>& words, const std::string& cwd) {
    durable::UniqueFd folder(::open(cwd.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    durable::UniqueFd image(::open(program.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW));
    EXPECT_TRUE(folder.valid() && image.valid()) << program;
    platform::SpawnSpec launch;
    launch.image_fd = image.get();
    launch.argv = {"KIVHostMaintenance.exe"};
    launch.argv.insert(launch.argv.end(), words.begin(), words.end());
    launch.env = {"SystemRoot=" + root_->Root(), std::string(platform::kPlatformRootVariable) + "=" + root_->Root(),
                  std::string(platform::kServiceControlVariable) + "=" + control_};
    launch.cwd_fd = folder.get();
    launch.discard_output = false;  // what a verb says goes to the test's output
    Result<platform::SpawnedChild> child = platform::Spawn(launch);
    EXPECT_TRUE(child) << child.error().Text();
    if (!child) return -1;
    int status = 0;
    for (auto end = std::chrono::steady_clock::now() + std::chrono::seconds(200);;) {
      if (::waitpid(child->pid(), &status, WNOHANG) == child->pid()) break;
      if (std::chrono::steady_clock::now() > end) {
        ::kill(child->pid(), SIGKILL);
        ::waitpid(child->pid(), &status, 0);
        ADD_FAILURE() << (words.empty() ? program : words.front()) << " did not end";
        return -1;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  }

  ServiceStatus WaitFor(std::string_view name, uint32_t state, std::chrono::seconds limit = std::chrono::seconds(60)) {
    ServiceStatus last;
    for (auto end = std::chrono::steady_clock::now() + limit; std::chrono::steady_clock::now() < end;) {
      if (auto st = manager_->QueryStatus(name)) {
        last = *st;
        if (last.state == state) return last;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    ADD_FAILURE() << name << ": state " << state << " never came; last state " << last.state << " exit "
                  << last.exit_code << " text " << last.text;
    return last;
  }
  Status StartBroker() {
    auto [ctx, cancel] = WithTimeout(Context::Background(), std::chrono::seconds(60));
    return supervisor_->Start(ctx, "KIVHostBroker");
  }
  // Stops the owned services that run.
  void StopServices() {
    for (const char* name : {"RUZOzar", "KIVHostBroker"}) {
      Result<ServiceStatus> st = manager_->QueryStatus(name);
      if (st && st->state == kStopped) continue;
      auto [ctx, cancel] = WithTimeout(Context::Background(), std::chrono::seconds(30));
      Status stopped = supervisor_->Stop(ctx, name);
      // One that ended by itself between the query and the stop is stopped as asked.
      if (!stopped && platform::IsWinError(stopped.error(), platform::kErrorServiceNotActive)) {
        st = manager_->QueryStatus(name);
        if (st && st->state == kStopped) continue;
      }
      ASSERT_TRUE(stopped) << name << ": " << stopped.error().Text();
    }
  }
  // The folder the running service's image lies in.
  std::string RunningFolder(std::string_view name) {
    Result<ServiceStatus> st = manager_->QueryStatus(name);
    if (!st || st->state != kRunning || st->pid == 0) return {};
    std::error_code ec;
    fs::path image = fs::read_symlink("/proc/" + std::to_string(st->pid) + "/exe", ec);
    return ec ? std::string() : image.parent_path().string();
  }

  custody::Installed InstalledRecord() {
    Result<custody::Installed> read = DecodeFile<custody::Installed>(Install() + "/installed.json");
    EXPECT_TRUE(read) << read.error().Text();
    return read ? *read : custody::Installed{};
  }
  std::optional<custody::UpdateTransaction> ReadJournal() {
    if (!fs::exists(Journal())) return std::nullopt;
    Result<custody::UpdateTransaction> read = DecodeFile<custody::UpdateTransaction>(Journal());
    EXPECT_TRUE(read) << read.error().Text();
    if (!read) return std::nullopt;
    return *read;
  }
  // The journal once it is complete, restored or failed, or as it stands after 150 s.
  std::optional<custody::UpdateTransaction> FinishedJournal() {
    for (auto end = std::chrono::steady_clock::now() + std::chrono::seconds(150); std::chrono::steady_clock::now() < end;) {
      std::optional<custody::UpdateTransaction> tx = ReadJournal();
      if (tx && (tx->Phase == "complete" || tx->Phase == "restored" || tx->Phase == "failed")) return tx;
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return ReadJournal();
  }
  // A journal of an update from the installed package to the next release, in `phase`, its
  // helper a process that no longer runs, as a helper that died would leave it.
  custody::UpdateTransaction JournalIn(std::string_view phase) {
    custody::UpdateTransaction tx;
    tx.Version = 1;
    for (size_t i = 0; i < tx.ID.size(); ++i) tx.ID[i] = static_cast<uint8_t>(i + 1);
    tx.InstallationID = install_.installed.InstallationID;
    tx.Phase = std::string(phase);
    tx.Old = install_.installed;
    tx.Next = install_.installed;
    tx.Next.PackageID = "kiv-host-" + std::to_string(install_.installed.Release + 1);
    tx.Next.Release = install_.installed.Release + 1;
    tx.Next.ManifestSHA256 = std::string(64, 'a');
    tx.Release = uf::testing::HostRelease(tx.Next.Release);
    tx.Release.channel = "beta";
    tx.Release.package_id = tx.Next.PackageID;
    tx.Release.state_schema = install_.installed.StateSchema;
    tx.Artifact = {"/updates/artifacts/" + std::string(64, 'b') + "/host-stage.msi", 4096, std::string(64, 'b')};
    tx.InventorySHA256 = std::string(64, 'c');
    tx.Floors.release_sequence = install_.installed.Release;
    tx.Floors.package_id = install_.installed.PackageID;
    tx.Floors.state_schema = install_.installed.StateSchema;
    for (const char* name : {"KIVHostBroker", "RUZOzar"}) {
      Result<platform::ServiceConfig> config = manager_->QueryConfig(name);
      EXPECT_TRUE(config) << name;
      tx.SCM.push_back({name, config ? config->image : std::string(), "LocalSystem", 16});
    }
    tx.PolicyRevision = 1;
    tx.UpdatePolicyRevision = 1;
    tx.CreatedAt = "2026-12-30T12:00:00Z";
    tx.Helper = {static_cast<uint32_t>(::getpid()), 1};  // this process, but not the instance that started
    EXPECT_TRUE(tx.Valid());
    return tx;
  }
  // The machine as the maintenance program sees it: the package's members checked against the
  // build's pinned publisher.
  custody::Environment Machine() override {
    Result<custody::Environment> env =
        custody::ProcessEnvironment(custody::PinnedPublisher(custody::BuildPublisherProfile(*root_)));
    EXPECT_TRUE(env) << env.error().Text();
    if (!env) return {};
    env->roots = *root_;
    if (auto accounts = manager_->ServiceAccounts()) env->ids.service_accounts = *accounts;
    return *env;
  }
  // The machine's update state as "initialize-updates" binds it, with these durable floors.
  void SeedUpdateState(const custody::FeedFloors& floors) {
    const custody::StoreDeps deps = custody::ProcessStoreDeps(Machine(), nullptr);
    auto store = custody::UpdateStateStore::Open(deps, DataRoot(), install_.installed.InstallationID);
    ASSERT_TRUE(store) << store.error().Text();
    Result<platform::PinnedHandle> lock = (*store)->Lock(Context::Background(), true);
    ASSERT_TRUE(lock) << lock.error().Text();
    custody::UpdateStateStore::Unlock(*lock);
    // The default update settings, as "initialize-updates" leaves them: the administrator's
    // verbs change the stored settings and refuse without them.
    Status settings = (*store)->EnsureSettings(Context::Background());
    (*store)->Close();
    ASSERT_TRUE(settings) << settings.error().Text();
    const custody::UpdateRecord record{1, install_.installed.InstallationID, custody::FeedState{true, floors, {}, {}}};
    Status published = custody::FilePolicyStore::Unbound(deps, DataRoot())
                           ->Publish("updates.json", AsBytes(custody::EncodeDurable(record, custody::UpdateRecord::JsonTable())));
    ASSERT_TRUE(published) << published.error().Text();
  }
  // What the apply transaction records before it stages: the previous package kept, and the
  // journal of the update from it to the next release, in `phase`, with the owned services'
  // command lines and the policy as they are now; its helper a process that no longer runs.
  custody::UpdateTransaction BeginJournal(std::string_view phase) {
    custody::UpdateTransaction tx = JournalIn(phase);
    Result<custody::Package> package = custody::OpenMaintenancePackage(Machine());
    EXPECT_TRUE(package) << package.error().Text();
    if (!package) return tx;
    Status preserved = package->PreservePrevious();
    EXPECT_TRUE(preserved) << preserved.error().Text();
    Result<std::vector<custody::UpdateSCMPath>> scm = custody::CaptureUpdateSCM(*manager_, *package);
    EXPECT_TRUE(scm) << scm.error().Text();
    if (scm) tx.SCM = *scm;
    const custody::Policy policy = StoredPolicy();
    tx.PolicyRevision = policy.Revision;
    tx.OffRevision = policy.OffRevision;
    tx.StreamConsentVersion = policy.StreamConsentVersion;
    tx.UnattendedConsentVersion = policy.UnattendedConsentVersion;
    tx.Mode = static_cast<uint32_t>(policy.SelectedMode);
    tx.ResumeNativeRDP = policy.ResumeNativeRDP;
    tx.UnattendedStream = policy.UnattendedStream;
    EXPECT_TRUE(tx.Valid());
    WriteJournal(tx);
    return tx;
  }
  // The update service offers the stage package as the next release, followed by `appended`.
  uf::Artifact Offer(uf::testing::UpdateService& service, const std::string& appended = "") {
    const StagePackage& stage = Stage(install_.installed);
    EXPECT_TRUE(stage.error.empty()) << stage.error;
    const std::string bytes = stage.bytes + appended;
    uf::Artifact artifact = service.PublishArtifact("host-stage.msi", bytes);
    std::vector<uf::InventoryEntry> inventory = {Entry("host-stage.msi", bytes)};
    for (const auto& entry : stage.identity.files) inventory.push_back(entry);
    const Time issued = SystemClock().Now() - std::chrono::minutes(1);
    service.PublishFeed({"kiv-host", "beta", "windows", "amd64"},
                        uf::testing::ReleaseDocumentJSON(stage.identity.release, 1, issued,
                                                         issued + std::chrono::hours(24), artifact,
                                                         uf::InventoryDigest(inventory).value_or("")));
    return artifact;
  }
  // Stores the update service's credential as an administrator does: "enroll-updates" of the
  // package's program, the enrolment document on its standard input; its exit code.
  int Enroll() {
    const std::string expires = timefmt::FormatSeconds(SystemClock().Now() + std::chrono::hours(24 * 30));
    const std::string enrolment =
        std::string("{\"Key\":\"") + std::string(kFeedKey) + "\",\"ExpiresAt\":\"" + expires + "\"}";
    return Sh("printf '%s' " + Quote(enrolment) + " | env -i " + Quote("SystemRoot=" + root_->Root()) + " " +
              Quote(std::string(platform::kPlatformRootVariable) + "=" + root_->Root()) + " sh -c " +
              Quote("cd " + Quote(install_.package_directory) + " && exec ./KIVHostMaintenance.exe enroll-updates"));
  }
  std::string StatusFile() { return ReadAll(BrokerFolder() + "/updates-status.json"); }
  // The durable floors at the installed package, as "initialize-updates" binds them.
  custody::FeedFloors InstalledFloors() {
    custody::FeedFloors floors;
    floors.release_sequence = install_.installed.Release;
    floors.security_epoch = 1;
    floors.state_schema = install_.installed.StateSchema;
    floors.package_id = install_.installed.PackageID;
    floors.artifact_sha256 = std::string(64, 'd');
    floors.inventory_sha256 = std::string(64, 'e');
    return floors;
  }
  void WriteJournal(const custody::UpdateTransaction& tx) {
    Put(Journal(), AsBytes(custody::EncodeDurable(tx, custody::UpdateTransaction::JsonTable())), 0644);
  }

  p2p::outbound::testing::TestPKI pki_;
};

// The stage package of the next release, built once from this build's programs, passes the
// program's own publisher check under the build's pins, and osslsigncode agrees; msiextract lays
// out exactly the next package's folder from it.
TEST_F(UpdateE2E, TheStagePackageIsSignedByTheBuildsPinnedPublisher) {
  const StagePackage& stage = Stage(install_.installed);
  ASSERT_TRUE(stage.error.empty()) << stage.error;
  Result<platform::PinnedHandle> handle = platform::OpenRetained(stage.path);
  ASSERT_TRUE(handle) << handle.error().Text();
  Result<Bytes> identity = maintenance::VerifyMSIPublisher(Context::Background(), "host-stage.msi",
                                                           static_cast<int64_t>(stage.bytes.size()), *handle,
                                                           custody::BuildPublisherProfile(*root_));
  ASSERT_TRUE(identity) << identity.error().Text();
  Result<maintenance::SignedIdentity> parsed =
      maintenance::ParseHostIdentity(*identity, custody::BuildPublisherProfile(*root_).publisher_id);
  ASSERT_TRUE(parsed) << parsed.error().Text();
  EXPECT_EQ(parsed->PackageID, stage.identity.release.package_id);
  EXPECT_EQ(parsed->Release, stage.identity.release);
  EXPECT_EQ(parsed->Files, stage.identity.files);
  EXPECT_EQ(Sh("osslsigncode verify -CAfile " + Quote(std::string(KIV_E2E_SIGNING) + "/root.pem") + " -TSA-CAfile " +
               Quote(std::string(KIV_E2E_SIGNING) + "/tsa-root.pem") + " -in " + Quote(stage.path) + " >/dev/null 2>&1"),
            0);
  Result<std::map<std::string, std::string>> extracted = maintenance::testing::MsiextractPayload(
      stage.path, root_->Root() + "/msiextract", stage.identity.release.package_id);
  ASSERT_TRUE(extracted) << extracted.error().Text();
  EXPECT_EQ(*extracted, stage.files);

  // One byte of the payload changed after signing: both refuse it.
  std::string changed = stage.bytes;
  const size_t at = changed.find("kiv-host-");
  ASSERT_NE(at, std::string::npos);
  changed[at] = 'K';
  const std::string path = root_->Root() + "/changed.msi";
  Put(path, AsBytes(changed), 0644);
  Result<platform::PinnedHandle> other = platform::OpenRetained(path);
  ASSERT_TRUE(other) << other.error().Text();
  EXPECT_FALSE(maintenance::VerifyMSIPublisher(Context::Background(), "host-stage.msi",
                                               static_cast<int64_t>(changed.size()), *other,
                                               custody::BuildPublisherProfile(*root_)));
  EXPECT_NE(Sh("osslsigncode verify -CAfile " + Quote(std::string(KIV_E2E_SIGNING) + "/root.pem") + " -TSA-CAfile " +
               Quote(std::string(KIV_E2E_SIGNING) + "/tsa-root.pem") + " -in " + Quote(path) + " >/dev/null 2>&1"),
            0);
}

// A journal left "failed" fences the broker at its start: the service does not come up, no
// recovery is started (the journal is not taken over by a helper), and the next start is
// refused the same way. A finished journal ("complete", "deferred", "restored") holds nothing
// back.
TEST_F(UpdateE2E, AFailedJournalFencesTheBrokerAndAFinishedOneDoesNot) {
  custody::UpdateTransaction failed = JournalIn("failed");
  failed.Failure = "previous-health-failed";
  WriteJournal(failed);
  for (int start = 0; start < 2; ++start) {
    SCOPED_TRACE(start);
    EXPECT_FALSE(StartBroker());
    EXPECT_NE(manager_->QueryStatus("KIVHostBroker")->state, kRunning);
    std::optional<custody::UpdateTransaction> after = ReadJournal();
    ASSERT_TRUE(after);
    EXPECT_EQ(*after, failed);
  }
  for (const char* phase : {"complete", "deferred", "restored"}) {
    SCOPED_TRACE(phase);
    WriteJournal(JournalIn(phase));
    Status started = StartBroker();
    ASSERT_TRUE(started) << started.error().Text();
    WaitFor("KIVHostBroker", kRunning);
    EXPECT_EQ(RunningFolder("KIVHostBroker"), install_.package_directory);
    EXPECT_EQ(ReadJournal()->Phase, phase);
    StopServices();
  }
}

// The update helper as the broker starts it reads the update service at the build's origin over
// HTTPS, the machine's trusted bundle its roots, with the enrolled credential (stored sealed):
// "download-update" fetches the offered release's stage package into the spool, where it is the
// signed package byte for byte, checks its publisher under the build's pins and extracts its
// payload, the next package's folder. With the update service's CA gone from the bundle, a check
// fails with "verification-or-download" before any request reaches the service.
class HelperDownload : public UpdateE2E {
 protected:
  void SetUp() override {
    UpdateE2E::SetUp();
    ASSERT_EQ(Run("repair"), 0);
    WaitFor("KIVHostBroker", kRunning);
    ASSERT_NO_FATAL_FAILURE(StopServices());
    ASSERT_NO_FATAL_FAILURE(SeedUpdateState(InstalledFloors()));
    ASSERT_EQ(Enroll(), 0);
    service_.emplace(pki_.Issue({}, {KIV_E2E_UPDATE_ADDRESS}), std::string(kFeedKey), KIV_E2E_UPDATE_ADDRESS,
                     KIV_E2E_UPDATE_PORT);
    artifact_ = Offer(*service_);
  }
  std::string Targets() {
    std::string out;
    for (const auto& request : service_->Requests()) out += " " + request.target;
    return out;
  }
  std::string Spool() const { return BrokerFolder() + "/update-spool/" + artifact_.sha256; }

  std::optional<uf::testing::UpdateService> service_;
  uf::Artifact artifact_;
};

TEST_F(HelperDownload, TheStagePackageComesOverHttpsWithTheMachinesRootsAndIsExtracted) {
  EXPECT_EQ(ReadAll(BrokerFolder() + "/updates-credential.json").find(std::string(kFeedKey)), std::string::npos)
      << "the credential is stored in the clear";
  const StagePackage& stage = Stage(install_.installed);
  ASSERT_TRUE(stage.error.empty()) << stage.error;
  (void)Run("download-update");
  std::vector<uf::testing::UpdateService::Seen> seen = service_->Requests();
  ASSERT_EQ(seen.size(), 2u) << Targets();
  EXPECT_EQ(seen[0].target, "/updates/v1/beta/kiv-host/windows/amd64/feed.json");
  EXPECT_EQ(seen[1].target, artifact_.path);
  for (auto& request : seen) EXPECT_EQ(request.headers["ocp-apim-subscription-key"], kFeedKey);
  EXPECT_EQ(ReadAll(Spool() + "/host-stage.msi"), stage.bytes);
  EXPECT_EQ(maintenance::testing::FilesBelow(Spool() + "/payload"), stage.files);
  const std::string status = StatusFile();
  EXPECT_NE(status.find("\"CandidateVersion\":\"" + stage.identity.release.version + "\""), std::string::npos) << status;
  EXPECT_NE(status.find("\"TotalBytes\":" + std::to_string(stage.bytes.size())), std::string::npos) << status;

  // The machine no longer trusts the update service's CA.
  std::string bundle = ReadAll(root_->TrustedRootCertificates());
  const size_t at = bundle.find(pki_.ca_pem());
  ASSERT_NE(at, std::string::npos);
  bundle.erase(at, pki_.ca_pem().size());
  Put(root_->TrustedRootCertificates(), AsBytes(bundle), 0644);
  EXPECT_EQ(Run("check-update"), 2);
  EXPECT_NE(StatusFile().find("\"Phase\":\"failed\""), std::string::npos) << StatusFile();
  EXPECT_NE(StatusFile().find("\"Reason\":\"verification-or-download\""), std::string::npos) << StatusFile();
  EXPECT_EQ(service_->Requests().size(), 2u) << Targets();
}

TEST_F(HelperDownload, TheVerifiedCandidateIsStagedAndASecondRunReadsOnlyTheFeed) {
  ASSERT_EQ(Run("download-update"), 0) << StatusFile() << Targets();
  const std::string status = StatusFile();
  EXPECT_NE(status.find("\"Phase\":\"staged\""), std::string::npos) << status;
  EXPECT_NE(status.find("\"Verified\":true"), std::string::npos) << status;
  EXPECT_NE(status.find("\"CandidateID\":\"" + artifact_.sha256 + "\""), std::string::npos) << status;
  EXPECT_NE(status.find("\"Release\":" + std::to_string(install_.installed.Release + 1)), std::string::npos) << status;
  ASSERT_EQ(Run("download-update"), 0) << StatusFile();
  EXPECT_EQ(service_->Requests().size(), 3u) << Targets();
  EXPECT_NE(StatusFile().find("\"Phase\":\"staged\""), std::string::npos);
}

// The stage package with bytes added after signing, offered with the feed's digests of those
// bytes: the signature does not cover them, so the candidate is refused and nothing is extracted.
TEST_F(HelperDownload, AStagePackageWithBytesAfterItsSignedContentIsRefused) {
  artifact_ = Offer(*service_, std::string(512, '\0'));
  EXPECT_NE(Run("download-update"), 0) << StatusFile();
  const std::string status = StatusFile();
  EXPECT_NE(status.find("\"Phase\":\"failed\""), std::string::npos) << status;
  EXPECT_NE(status.find("\"Reason\":\"verification-or-download\""), std::string::npos) << status;
  EXPECT_EQ(status.find("\"Verified\":true"), std::string::npos) << status;
  EXPECT_EQ(status.find("\"Phase\":\"staged\""), std::string::npos) << status;
  EXPECT_TRUE(maintenance::testing::FilesBelow(Spool() + "/payload").empty());
  // The download reached the helper: the refusal is the publisher check's.
  EXPECT_EQ(service_->Requests().size(), 2u) << Targets();
}

// The host manager's updater over the real broker: "download" goes to the broker's Control pipe
// as the machine's owner, and "install-now" of the verified candidate starts the package's
// maintenance program with "runas" through the machine's elevation program (here the test's
// stand-in, which hands each request to this root process and answers with the program's exit
// code, as pkexec answers with its own child's; the program keeps the caller's working folder),
// which installs the candidate: the journal completes and the broker runs from the new package.
class ElevatedInstall : public HelperDownload {
 protected:
  void SetUp() override {
    HelperDownload::SetUp();
    char folder[] = "/tmp/kiv-elevation.XXXXXX";
    ASSERT_NE(::mkdtemp(folder), nullptr);
    elevation_ = folder;
    ASSERT_EQ(::chmod(elevation_.c_str(), 0755), 0);
    for (const char* fifo : {"/request", "/reply"}) {
      ASSERT_EQ(::mkfifo((elevation_ + fifo).c_str(), 0600), 0);
      ASSERT_EQ(::chown((elevation_ + fifo).c_str(), kOwnerUid, kOwnerUid), 0);
    }
    Put(Elevator(), AsBytes("#!/bin/sh\n{ pwd; for a in \"$@\"; do printf '%s\\n' \"$a\"; done; } > " + elevation_ +
                            "/request\nread code < " + elevation_ + "/reply\nexit \"$code\"\n"),
        0755);
  }
  void TearDown() override {
    std::error_code ec;
    if (!elevation_.empty()) fs::remove_all(elevation_, ec);
    HelperDownload::TearDown();
  }
  std::string Elevator() const { return elevation_ + "/elevate"; }

  // The probe's update command as the machine's owner. A request the stand-in hands over while
  // it runs is run as root and recorded in `elevated`; none when the probe elevated nothing.
  broker::testing::Ran Update(const std::vector<std::string>& words, std::vector<std::string>* elevated) {
    std::vector<std::string> argv = {KIV_E2E_PROBE, "update", Elevator()};
    argv.insert(argv.end(), words.begin(), words.end());
    broker::testing::Ran ran;
    std::atomic<bool> request_read{false};
    std::thread probe([&] {
      ran = broker::testing::RunProgram(argv, {"KIV_PLATFORM_ROOT=" + root_->Root()}, kOwnerUid);
      // Ends the wait below when nothing was elevated: an empty request.
      while (!request_read) {
        const int fd = ::open((elevation_ + "/request").c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
        if (fd >= 0) {
          ::close(fd);
          break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
      }
    });
    std::string request;
    {
      std::ifstream in(elevation_ + "/request", std::ios::binary);
      request.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    }
    request_read = true;
    std::vector<std::string> args;
    for (size_t at = 0, nl; (nl = request.find('\n', at)) != std::string::npos; at = nl + 1) {
      args.push_back(request.substr(at, nl - at));
    }
    // The first line is the caller's working folder, which the elevated program keeps.
    if (args.size() >= 2) {
      const int code = RunProgramWords(args[1], std::vector<std::string>(args.begin() + 2, args.end()), args[0]);
      std::ofstream(elevation_ + "/reply") << code << "\n";
    }
    probe.join();
    if (!args.empty()) args.erase(args.begin());
    if (elevated != nullptr) *elevated = args;
    return ran;
  }

  std::string elevation_;
};

TEST_F(ElevatedInstall, DownloadThenInstallNowFromTheHostManagerInstallsTheCandidate) {
  const custody::Installed old_record = InstalledRecord();
  ASSERT_TRUE(StartBroker());
  WaitFor("KIVHostBroker", kRunning);

  std::vector<std::string> elevated;
  broker::testing::Ran download = Update({"download"}, &elevated);
  ASSERT_EQ(download.status, 0) << download.out;
  EXPECT_TRUE(elevated.empty()) << "a download needs no elevation";
  const std::string staged = "\"CandidateID\":\"" + artifact_.sha256 + "\"";
  for (auto end = std::chrono::steady_clock::now() + std::chrono::seconds(60);
       (StatusFile().find(staged) == std::string::npos || StatusFile().find("\"Verified\":true") == std::string::npos) &&
       std::chrono::steady_clock::now() < end;) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  ASSERT_NE(StatusFile().find("\"Verified\":true"), std::string::npos) << StatusFile() << Targets();
  ASSERT_NE(StatusFile().find(staged), std::string::npos) << StatusFile();

  // Without the machine's elevation program the install is refused and nothing is begun.
  broker::testing::Ran refused =
      broker::testing::RunProgram({KIV_E2E_PROBE, "update", elevation_ + "/missing", "install-now", artifact_.sha256},
                                  {"KIV_PLATFORM_ROOT=" + root_->Root()}, kOwnerUid);
  EXPECT_EQ(refused.status, 1) << refused.out;
  EXPECT_EQ(refused.out.rfind("error ", 0), 0u) << refused.out;
  EXPECT_FALSE(ReadJournal());

  broker::testing::Ran install = Update({"install-now", artifact_.sha256}, &elevated);
  EXPECT_EQ(install.status, 0) << install.out;
  EXPECT_EQ(elevated, (std::vector<std::string>{install_.package_directory + "/KIVHostMaintenance.exe",
                                                "update-install", artifact_.sha256, "interrupt"}));
  std::optional<custody::UpdateTransaction> tx = FinishedJournal();
  ASSERT_TRUE(tx);
  ASSERT_EQ(tx->Phase, "complete");
  EXPECT_EQ(tx->Old, old_record);
  EXPECT_EQ(tx->Next.Release, old_record.Release + 1);
  EXPECT_EQ(InstalledRecord(), tx->Next);
  WaitFor("KIVHostBroker", kRunning, std::chrono::seconds(90));
  EXPECT_EQ(RunningFolder("KIVHostBroker"), PackageFolder(tx->Next.PackageID));

}

// "rollback" switches the machine to the package "previous.json" names: with the broker stopped
// it goes on without the broker's proof, points the owned services at the previous package's
// programs, publishes its record as the selection, records the package it left as "Previous",
// and starts the services of the previous package, whose folder the broker then runs from.
TEST_F(UpdateE2E, RollbackSwitchesToThePreviousPackageAndItsProgramsRun) {
  ASSERT_EQ(Run("repair"), 0);
  WaitFor("KIVHostBroker", kRunning);
  ASSERT_NO_FATAL_FAILURE(StopServices());
  const custody::Installed current = InstalledRecord();

  // The previous package: the same signed programs in a folder of its own, under its own id.
  custody::Installed previous = current;
  previous.PackageID = "kiv-host-previous";
  const std::string folder = PackageFolder(previous.PackageID);
  std::error_code ec;
  fs::copy(install_.package_directory, folder, fs::copy_options::recursive, ec);
  ASSERT_FALSE(ec) << ec.message();
  ASSERT_EQ(::chmod(folder.c_str(), 0755), 0);
  Put(Install() + "/maintenance/previous.json",
      AsBytes(custody::EncodeDurable(previous, custody::Installed::JsonTable())), 0644);

  ASSERT_EQ(Run("rollback"), 0);
  WaitFor("KIVHostBroker", kRunning);
  EXPECT_EQ(RunningFolder("KIVHostBroker"), folder);
  EXPECT_EQ(InstalledRecord(), previous);
  Result<platform::ServiceConfig> broker = manager_->QueryConfig("KIVHostBroker");
  ASSERT_TRUE(broker);
  EXPECT_EQ(broker->image, folder + "/KIVHostBroker.exe");
  Result<platform::ServiceConfig> runtime = manager_->QueryConfig("RUZOzar");
  ASSERT_TRUE(runtime);
  EXPECT_EQ(fs::path(runtime->image).parent_path().string(), folder);
  auto opened = custody::FilePolicyStore::Open(custody::ProcessStoreDeps(Machine(), nullptr), DataRoot());
  ASSERT_TRUE(opened) << opened.error().Text();
  Result<custody::MaintenanceState> record = opened->store->Maintenance();
  opened->store->Close();
  ASSERT_TRUE(record) << record.error().Text();
  EXPECT_EQ(record->Phase, "off");
  EXPECT_EQ(record->CrashCount, 0u);
  ASSERT_TRUE(record->Previous.has_value());
  EXPECT_EQ(record->Previous.value(),
            (custody::Selection{current.PackageID, current.ManifestSHA256, current.Release, current.StateSchema}));
}

// A journal left unfinished before the floors reached the new release: the supervisor's start
// of the broker is refused, the previous package's "recover-update" restores the old package
// (the owned services' command lines put back from the journal, "installed.json" the old
// selection) and starts its services again, and the journal ends "restored". The broker then runs
// from the old package's folder. A journal of a helper that died while the host was still the old
// package's, as the apply transaction's phase table has it.
class UnfinishedJournal : public UpdateE2E, public ::testing::WithParamInterface<const char*> {};

TEST_P(UnfinishedJournal, IsRestoredToTheOldPackageAtTheBrokersStart) {
  // The maintenance state and the policy as a repaired machine has them, then the services off.
  ASSERT_EQ(Run("repair"), 0);
  WaitFor("KIVHostBroker", kRunning);
  ASSERT_NO_FATAL_FAILURE(StopServices());
  const custody::Installed old_record = InstalledRecord();
  ASSERT_NO_FATAL_FAILURE(SeedUpdateState(InstalledFloors()));
  const custody::UpdateTransaction begun = BeginJournal(GetParam());
  ASSERT_TRUE(fs::exists(Install() + "/maintenance/previous.json"));

  EXPECT_FALSE(StartBroker());
  std::optional<custody::UpdateTransaction> tx;
  for (auto end = std::chrono::steady_clock::now() + std::chrono::seconds(150); std::chrono::steady_clock::now() < end;
       std::this_thread::sleep_for(std::chrono::milliseconds(50))) {
    tx = ReadJournal();
    if (tx && (tx->Phase == "restored" || tx->Phase == "failed")) break;
  }
  ASSERT_TRUE(tx);
  EXPECT_EQ(tx->Phase, "restored") << tx->Failure;
  EXPECT_NE(tx->Helper, begun.Helper);  // the recovery took the transaction over
  EXPECT_EQ(tx->SCM, begun.SCM);
  WaitFor("KIVHostBroker", kRunning);
  EXPECT_EQ(InstalledRecord(), old_record);
  EXPECT_EQ(RunningFolder("KIVHostBroker"), install_.package_directory);
  for (const custody::UpdateSCMPath& entry : begun.SCM) {
    Result<platform::ServiceConfig> config = manager_->QueryConfig(entry.Name);
    ASSERT_TRUE(config) << entry.Name;
    EXPECT_EQ(fs::path(config->image).parent_path().string(), install_.package_directory) << entry.Name;
  }
}

INSTANTIATE_TEST_SUITE_P(BeforeTheFloorsRise, UnfinishedJournal,
                         ::testing::Values("staging", "suspending", "fencing", "suspended", "stopping", "selecting",
                                           "scm-KIVHostBroker", "publishing-pointer", "health", "committing",
                                           "restoring"),
                         [](const ::testing::TestParamInfo<const char*>& info) {
                           std::string name;
                           for (const char* c = info.param; *c; ++c) {
                             name += std::isalnum(static_cast<unsigned char>(*c)) ? *c : '_';
                           }
                           return name;
                         });

// The update fault run: the broker's helper applies the next release from the update service
// and is killed (SIGKILL) at `phase`: it stops itself there, right after its journal holds the
// phase, and is killed while stopped; the supervisor starts the broker again,
// which has the previous package's "recover-update" finish the transaction as the apply
// transaction's phase table says: restored to the old package, or moved forward to the new one
// once the floors reach it. The broker then runs from that package's folder.
struct FaultRow {
  const char* phase;
  bool forward;  // the floors reach the new release when the helper dies
};
void PrintTo(const FaultRow& row, std::ostream* os) { *os << row.phase << (row.forward ? " (forward)" : " (restored)"); }

class UpdateFaultRun : public UpdateE2E, public ::testing::WithParamInterface<FaultRow> {
 protected:
  // The next "apply-update" stops itself (SIGSTOP) at `phase`, right after its journal holds it
  // (the end-to-end build's stop file).
  void StopHelperAt(std::string_view phase) { Put(StopFile(), AsBytes(std::string(phase)), 0644); }
  std::string StopFile() const { return root_->Root() + "/" + std::string(KIV_E2E_STOP_AT_PHASE_FILE); }

  // Waits until the journal's helper has stopped itself at its phase, then kills it (SIGKILL);
  // the phase the journal holds once it is gone. A helper that ends, or runs on past every
  // phase, without stopping fails the row with the phases it went through.
  std::optional<std::string> KillHelperAt(std::string_view phase, std::chrono::seconds limit) {
    std::string seen;  // the phases the journal went through, for a row that never stops
    std::optional<std::string> left;
    for (auto end = std::chrono::steady_clock::now() + limit; std::chrono::steady_clock::now() < end;
         std::this_thread::sleep_for(std::chrono::milliseconds(5))) {
      std::optional<custody::UpdateTransaction> tx = ReadJournal();
      if (!tx) continue;
      if (seen.empty() || seen.substr(seen.rfind(' ') + 1) != tx->Phase) seen += " " + tx->Phase;
      const pid_t pid = static_cast<pid_t>(tx->Helper.PID);
      const std::optional<char> state = HelperState(pid, tx->Helper.Start);
      if (state == 'T') {
        ::kill(pid, SIGKILL);
        for (int i = 0; i < 1000 && HelperState(pid, tx->Helper.Start); ++i) {
          std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
        EXPECT_FALSE(HelperState(pid, tx->Helper.Start)) << "the helper outlived its kill";
        std::optional<custody::UpdateTransaction> after = ReadJournal();
        if (after) left = after->Phase;
        break;
      }
      // A journal of a transaction that ended, its helper gone: the phase never came.
      const bool ended = tx->Phase == "complete" || tx->Phase == "restored" || tx->Phase == "failed" ||
                         tx->Phase == "deferred" || tx->Phase == "committed-repair-required";
      if (ended && !state) break;
    }
    std::error_code ec;
    fs::remove(StopFile(), ec);
    if (!left) {
      ADD_FAILURE() << "the helper never stopped at " << phase << "; the journal recorded:" << seen << "; status "
                    << StatusFile();
    } else {
      EXPECT_EQ(*left, phase) << "the journal went through:" << seen;
    }
    return left;
  }
  // The state letter of the helper instance (pid and start tick), while it exists.
  static std::optional<char> HelperState(pid_t pid, uint64_t start) {
    const std::string stat = ReadAll("/proc/" + std::to_string(pid) + "/stat");
    const size_t paren = stat.rfind(')');
    if (stat.empty() || paren == std::string::npos || paren + 2 >= stat.size()) return std::nullopt;
    std::vector<std::string> fields;  // from the state on: state is field 3, the start tick field 22
    size_t at = paren + 2;
    while (at < stat.size() && fields.size() < 20) {
      size_t next = stat.find(' ', at);
      if (next == std::string::npos) next = stat.size();
      fields.push_back(stat.substr(at, next - at));
      at = next + 1;
    }
    if (fields.size() < 20 || fields[19] != std::to_string(start)) return std::nullopt;
    return fields[0].empty() ? std::nullopt : std::optional<char>(fields[0][0]);
  }
};

TEST_P(UpdateFaultRun, TheHelperKilledAtAPhaseIsFinishedByRecoveryAtTheNextStart) {
  const FaultRow row = GetParam();
  uf::testing::UpdateService service(pki_.Issue({}, {KIV_E2E_UPDATE_ADDRESS}), std::string(kFeedKey),
                                     KIV_E2E_UPDATE_ADDRESS, KIV_E2E_UPDATE_PORT);
  const uf::Artifact artifact = Offer(service);
  const custody::Installed old_record = InstalledRecord();
  const std::string old_folder = install_.package_directory;

  // The machine's update state bound to the installed package, and the update service's
  // credential enrolled.
  ASSERT_EQ(Run("repair"), 0);
  WaitFor("KIVHostBroker", kRunning);
  ASSERT_NO_FATAL_FAILURE(StopServices());
  ASSERT_NO_FATAL_FAILURE(SeedUpdateState(InstalledFloors()));
  ASSERT_EQ(Enroll(), 0);

  // The broker checks at its start; the administrator approves the offered candidate with
  // interruption, and the broker's helper applies it.
  ASSERT_TRUE(StartBroker());
  WaitFor("KIVHostBroker", kRunning);
  ASSERT_EQ(RunWords({"update-settings", "3"}), 0);
  // Only a verified candidate is approved: the broker's check at its start downloads and
  // verifies the offered one (automatic download is on).
  const std::string staged = "\"CandidateID\":\"" + artifact.sha256 + "\"";
  for (auto end = std::chrono::steady_clock::now() + std::chrono::seconds(60);
       StatusFile().find(staged) == std::string::npos && std::chrono::steady_clock::now() < end;) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  ASSERT_NE(StatusFile().find("\"Verified\":true"), std::string::npos) << StatusFile();
  StopHelperAt(row.phase);
  ASSERT_EQ(RunWords({"update-install", artifact.sha256, "interrupt"}), 0);
  std::optional<std::string> left = KillHelperAt(row.phase, std::chrono::seconds(120));
  ASSERT_TRUE(left);

  // The supervisor starts the broker again: it refuses while the journal is unfinished, and the
  // previous package's recovery finishes the transaction and starts the services itself.
  auto [ctx, cancel] = WithTimeout(Context::Background(), std::chrono::seconds(30));
  (void)supervisor_->Stop(ctx, "KIVHostBroker");
  (void)StartBroker();
  std::optional<custody::UpdateTransaction> tx = FinishedJournal();
  ASSERT_TRUE(tx);
  EXPECT_EQ(tx->Phase, row.forward ? "complete" : "restored") << "left in " << *left;
  WaitFor("KIVHostBroker", kRunning, std::chrono::seconds(90));
  WaitFor("RUZOzar", kRunning, std::chrono::seconds(90));
  if (row.forward) {
    EXPECT_EQ(InstalledRecord(), tx->Next);
    EXPECT_EQ(RunningFolder("KIVHostBroker"), PackageFolder(tx->Next.PackageID));
  } else {
    EXPECT_EQ(InstalledRecord(), old_record);
    EXPECT_EQ(RunningFolder("KIVHostBroker"), old_folder);
  }
}

INSTANTIATE_TEST_SUITE_P(EachJournalPhase, UpdateFaultRun,
                         ::testing::Values(FaultRow{"staging", false}, FaultRow{"suspending", false},
                                           FaultRow{"suspended", false}, FaultRow{"stopping", false},
                                           FaultRow{"selecting", false}, FaultRow{"scm-KIVHostBroker", false},
                                           FaultRow{"publishing-pointer", false}, FaultRow{"health", false},
                                           FaultRow{"committed", true}, FaultRow{"resuming", true}),
                         [](const ::testing::TestParamInfo<FaultRow>& info) {
                           std::string name;
                           for (const char* c = info.param.phase; *c; ++c) name += std::isalnum(static_cast<unsigned char>(*c)) ? *c : '_';
                           return name;
                         });

}  // namespace
}  // namespace kiv::host

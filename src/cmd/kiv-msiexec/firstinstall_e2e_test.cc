// A first install end to end with the real broker: KIVHostService.msi, signed by the broker
// end-to-end hierarchy, installed by the installer program as msiexec.exe of a platform root's
// system folder while a supervisor serves the root's services. The broker member is the broker
// program itself (its local groups in memory, the operator group at a fixed gid); its first
// start finds a fresh installation, runs the first-install bootstrap on the record the installer
// wrote, provisions the owner and serves. Both owner paths: a named SID, and the setup program's
// origin, whose bootstrap exchange runs as a user in a login session of its own. And the refusals:
// LocalSystem as the owner, a setup program that has ended.
#include <fcntl.h>
#include <grp.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <initializer_list>
#include <iterator>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

#include "cmd/kiv-msiexec/installer.h"
#include "cmd/kiv-msiexec/service.h"
#include "cmd/kiv-msiexec/servicepackage_testing.h"
#include "host/broker/e2e/install_testing.h"
#include "host/broker/e2e/run_program_testing.h"
#include "host/custody/bootstrap.h"
#include "host/custody/custody.h"
#include "host/custody/statestore.h"
#include "host/devinstall/signer.h"
#include "platform/authenticode/signing_testing.h"
#include "platform/eventlog/eventlog.h"
#include "platform/identity/identity.h"
#include "platform/process/environ_testing.h"
#include "platform/process/process.h"
#include "platform/registry/registry.h"
#include "platform/roots/temp_root_testing.h"
#include "platform/service/service.h"

namespace kiv::cmd::msiexec {
namespace {

namespace fs = std::filesystem;
using platform::testing::Sh;

constexpr uint32_t kRuntimeUid = 61871;
constexpr uid_t kOwnerUid = 61872;  // the named owner: a user with no account on this machine
constexpr uid_t kSetupUid = 1000;   // the user who runs the setup program without an owner
constexpr uint32_t kRunning = static_cast<uint32_t>(platform::ServiceState::kRunning);
constexpr uint32_t kStopped = static_cast<uint32_t>(platform::ServiceState::kStopped);
constexpr const char* kNonce = "0f1e2d3c4b5a69788796a5b4c3d2e1f0";


using ::kiv::platform::testing::EnvironWith;

std::string ReadText(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), {});
}

class FirstInstallE2E : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_NO_FATAL_FAILURE(testing::MakeRootAndSource(root_, src_, "/tmp/kfiXXXXXX"));
    ASSERT_EQ(::chmod(src_.c_str(), 0755), 0);
    ASSERT_EQ(testing::WriteSigningChains(KIV_E2E_SIGNING, src_), 0);
    const platform::Roots& roots = root_->roots();
    testing::LayOutInstallerRoot(roots, KIV_MSIEXEC_E2E, KIV_E2E_SIGNING, kRuntimeUid);
    manager_.emplace(roots.Under("/services"));
    auto s = testing::SuperviseRoot(*manager_, root_->path());
    ASSERT_TRUE(s) << s.error().Text();
    supervisor_ = std::move(*s);
  }
  void TearDown() override {
    if (supervisor_) host::broker::testing::StopInstalledServices(*supervisor_);
    fs::remove_all(src_);
  }

  // The signed package whose setup program member is the given program; its path.
  std::string Package(const std::string& setup_program) {
    const std::string programs[] = {KIV_FIRSTINSTALL_BROKER, KIV_E2E_STANDIN, KIV_E2E_STANDIN, KIV_E2E_STANDIN,
                                    setup_program};
    for (int i = 1; i <= 5; ++i) {
      const std::string to = src_ + "/prog" + std::to_string(i);
      fs::copy_file(programs[i - 1], to, fs::copy_options::overwrite_existing);
      // The stand-ins made distinct, as each member of a package is.
      if (i != 1 && i != 5) std::ofstream(to, std::ios::app) << std::string(static_cast<size_t>(i), 'x');
    }
    std::ofstream(src_ + "/p.wxs") << testing::ServicePackageSource();
    EXPECT_EQ(Sh("cd " + src_ + " && wixl -a x64 -o unsigned.msi p.wxs"), 0);
    fs::create_directories(src_ + "/media");
    ::chmod((src_ + "/media").c_str(), 0755);
    const std::string out = src_ + "/media/KIVHostService.msi";
    EXPECT_EQ(testing::SignServicePackage(KIV_E2E_SIGNING, src_, src_ + "/unsigned.msi", out), 0);
    return out;
  }

  // The installer's exit status, run with only the system root and the control channel.
  int Install(const std::vector<std::string>& args) {
    return testing::RunInstaller(*root_, args);
  }
  std::optional<platform::ServiceStatus> Broker() const {
    Result<platform::ServiceStatus> st = manager_->QueryStatus("KIVHostBroker");
    if (!st) return std::nullopt;
    return *st;
  }
  // The status printer's answer, as root and as a user with no account.
  host::broker::testing::Ran AskStatus(uid_t uid = 0) {
    return host::broker::testing::RunProgram({KIV_E2E_STATUS, "--json"}, {"KIV_PLATFORM_ROOT=" + root_->path()}, uid);
  }
  std::string EventLog() const {
    return ReadText(platform::EventLog::ForRoots(root_->roots()).PathOf("KIVHostBroker"));
  }
  // The owner the broker's policy names, read as a program of the package running as LocalSystem
  // reads it (the test runs as root).
  std::string PolicyOwner() {
    Result<host::custody::Environment> env = host::custody::ProcessEnvironment(nullptr);
    EXPECT_TRUE(env) << env.error().Text();
    if (!env) return "";
    env->roots = root_->roots();
    if (auto accounts = manager_->ServiceAccounts()) env->ids.service_accounts = *accounts;
    auto opened = host::custody::FilePolicyStore::Open(host::custody::ProcessStoreDeps(*env, nullptr),
                                                       root_->roots().ProgramData() + "/RUZOzar");
    EXPECT_TRUE(opened) << opened.error().Text();
    if (!opened) return "";
    opened->store->Close();
    return opened->policy.OwnerSID;
  }
  Result<platform::RegistryKey> BootstrapKey() const {
    return platform::Registry(root_->roots().RegistryStore())
        .Open(platform::Hive::LocalMachine(), host::custody::kBootstrapKey);
  }
  void ExpectNothingInstalled() const {
    EXPECT_FALSE(fs::exists(root_->roots().ProgramFiles() + "/KIV/Host/installed.json"));
    EXPECT_FALSE(Broker()) << "the broker's service is still recorded";
    EXPECT_FALSE(BootstrapKey());
  }
  // The broker serves: it runs under the supervisor, and the status pipe answers every user with
  // the process the service manager started.
  void ExpectServing() {
    std::optional<platform::ServiceStatus> broker = Broker();
    ASSERT_TRUE(broker);
    ASSERT_EQ(broker->state, kRunning) << EventLog();
    for (uid_t uid : {uid_t{0}, uid_t{61874}}) {
      SCOPED_TRACE(uid);
      host::broker::testing::Ran status = AskStatus(uid);
      ASSERT_EQ(status.status, 0) << status.out << EventLog();
      EXPECT_NE(status.out.find("\"broker_pid\":" + std::to_string(broker->pid) + ","), std::string::npos)
          << status.out;
      EXPECT_NE(status.out.find("\"refused\":false"), std::string::npos) << status.out;
    }
  }

  // Starts the setup side as the user in a login session of its own, from the package's folder;
  // its pid.
  pid_t StartSetup(const std::string& nonce) {
    const std::string image = src_ + "/media/KIVHostServiceSetup.exe";
    fs::copy_file(src_ + "/prog5", image, fs::copy_options::overwrite_existing);
    const std::string bytes = ReadText(image);
    Result<std::unique_ptr<host::devinstall::DevSigner>> signer = host::devinstall::DevSigner::Load(KIV_E2E_SIGNING);
    EXPECT_TRUE(signer);
    if (!signer) return -1;
    Result<Bytes> signature = (*signer)->SignDetached(AsBytes(bytes));
    EXPECT_TRUE(signature);
    if (!signature) return -1;
    std::ofstream(image + ".p7s", std::ios::binary)
        .write(reinterpret_cast<const char*>(signature->data()), static_cast<std::streamsize>(signature->size()));
    ::chmod(image.c_str(), 0755);
    const std::string pipes = root_->roots().PipeNamespace();
    // Built before the fork: the child of a process with other threads must not allocate.
    std::vector<std::string> set = {"KIV_SETUP_PIPES=" + pipes, "KIV_SETUP_NONCE=" + nonce};
    std::vector<char*> envp = EnvironWith(set);
    char* argv[] = {const_cast<char*>(image.c_str()), nullptr};
    const std::string login_uid = std::to_string(kSetupUid);
    const pid_t child = ::fork();
    if (child == 0) {
      const int login = ::open("/proc/self/loginuid", O_WRONLY | O_CLOEXEC);
      if (login >= 0) {
        (void)!::write(login, login_uid.data(), login_uid.size());
        ::close(login);
      }
      if (::setgroups(0, nullptr) != 0 || ::setresgid(kSetupUid, kSetupUid, kSetupUid) != 0 ||
          ::setresuid(kSetupUid, kSetupUid, kSetupUid) != 0) {
        ::_exit(20);
      }
      ::execve(image.c_str(), argv, envp.data());
      ::_exit(21);
    }
    return child;
  }
  // The running setup side as a process, once it runs its own image.
  std::optional<platform::Process> SetupProcess(pid_t pid) {
    for (int i = 0; i < 1000; ++i) {
      Result<platform::Process> p = platform::Process::Open(pid);
      if (p && p->ImagePath() && *p->ImagePath() == src_ + "/media/KIVHostServiceSetup.exe") return std::move(*p);
      ::usleep(2000);
    }
    return std::nullopt;
  }

  std::optional<platform::TempRoot> root_;
  std::string src_;
  std::optional<platform::FileServiceManager> manager_;
  std::unique_ptr<platform::Supervisor> supervisor_;
};

TEST_F(FirstInstallE2E, AnOwnerNamedBySIDIsProvisionedAndTheBrokerServes) {
  const std::string msi = Package(KIV_E2E_STANDIN);
  const std::string owner = platform::UserSID(platform::DefaultFileIdentity(), kOwnerUid);
  ASSERT_EQ(Install({"/i", msi, "/qn", "OWNERSID=" + owner}), kExitSuccess) << EventLog();
  ExpectServing();
  EXPECT_EQ(PolicyOwner(), owner);
  EXPECT_TRUE(fs::exists(root_->roots().ProgramFiles() + "/KIV/Host/installed.json"));
}

TEST_F(FirstInstallE2E, TheSetupProgramsUserBecomesTheOwnerThroughItsOrigin) {
  const std::string msi = Package(KIV_SETUP_BOOTSTRAP_CLIENT);
  const pid_t setup = StartSetup(kNonce);
  ASSERT_GT(setup, 0);
  std::optional<platform::Process> process = SetupProcess(setup);
  ASSERT_TRUE(process);
  EXPECT_EQ(Install({"/i", msi, "SOURCEPID=" + std::to_string(setup), "SOURCESTART=" + std::to_string(process->start()),
                     "SOURCENONCE=" + std::string(kNonce)}),
            kExitSuccess)
      << EventLog();
  int status = 0;
  ASSERT_EQ(::waitpid(setup, &status, 0), setup);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0) << "the setup side saw the broker's confirmation";
  ExpectServing();
  EXPECT_EQ(PolicyOwner(), platform::UserSID(platform::DefaultFileIdentity(), kSetupUid));
  // The broker consumed the origin.
  Result<platform::RegistryKey> key = BootstrapKey();
  ASSERT_TRUE(key);
  for (const char* name : {"SourcePID", "SourceStart", "Nonce"}) EXPECT_FALSE(key->QueryString(name)) << name;
}

TEST_F(FirstInstallE2E, ASetupProgramThatHasEndedFailsTheInstall) {
  const std::string msi = Package(KIV_SETUP_BOOTSTRAP_CLIENT);
  const pid_t setup = StartSetup(kNonce);
  ASSERT_GT(setup, 0);
  std::optional<platform::Process> process = SetupProcess(setup);
  ASSERT_TRUE(process);
  const uint64_t start = process->start();
  ::kill(setup, SIGKILL);
  ASSERT_EQ(::waitpid(setup, nullptr, 0), setup);
  EXPECT_EQ(Install({"/i", msi, "SOURCEPID=" + std::to_string(setup), "SOURCESTART=" + std::to_string(start),
                     "SOURCENONCE=" + std::string(kNonce)}),
            kExitInstallFailure & 0xff);
  ExpectNothingInstalled();
  EXPECT_EQ(AskStatus().status, 1) << "no broker answers";
}

TEST_F(FirstInstallE2E, LocalSystemAsTheOwnerIsRefused) {
  const std::string msi = Package(KIV_E2E_STANDIN);
  for (const char* owner : {"S-1-5-18", "S-1-5-018"}) {
    SCOPED_TRACE(owner);
    EXPECT_EQ(Install({"/i", msi, "/qn", std::string("OWNERSID=") + owner}), kExitInstallFailure & 0xff);
    ExpectNothingInstalled();
  }
  EXPECT_EQ(AskStatus().status, 1) << "no broker answers";
}

}  // namespace
}  // namespace kiv::cmd::msiexec

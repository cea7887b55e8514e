#include "host/custody/bootstrap.h"

#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <future>
#include <initializer_list>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

#include "host/custody/fixture_testing.h"
#include "host/custody/records.h"
#include "host/machineservice/ipcfailure.h"
#include "host/machineservice/refusal.h"
#include "platform/process/environ_testing.h"
#include "platform/process/process.h"

namespace kiv::host::custody {
namespace {

using machineservice::ErrAuthorityRefused;
using machineservice::Frame;
namespace fs = std::filesystem;

constexpr uid_t kSetupUid = 1000;

using ::kiv::platform::testing::EnvironWith;

// The setup program is a small program of its own (bootstrap_setup_main.cc), copied into the
// setup user's folder as KIVHostServiceSetup.exe: the service hashes and checks the whole image.

using testing::StatedTokens;  // the setup user has a console session

class BootstrapTest : public ::testing::Test {
 public:
  void SetUp() override {
    std::ifstream in(KIV_BOOTSTRAP_SETUP, std::ios::binary);
    setup_bytes_.assign(std::istreambuf_iterator<char>(in), {});
    ASSERT_FALSE(setup_bytes_.empty()) << KIV_BOOTSTRAP_SETUP;
    f_ = testing::PackageFixture::Make();
    ASSERT_TRUE(f_);
    f_->AddMember("KIVHostServiceSetup.exe", setup_bytes_);
    f_->Publish();
    Result<Package> p = OpenPackage(f_->env, "installed.json", false);
    ASSERT_TRUE(p) << p.error().Text();
    package_.emplace(std::move(*p));
    // The setup program as the user ran it, beside its signature.
    setup_dir_ = f_->root().path() + "/home/setup";
    fs::create_directories(setup_dir_);
    chmod((f_->root().path() + "/home").c_str(), 0755);
    chmod(setup_dir_.c_str(), 0755);
    WriteSetup(setup_bytes_);
    chmod(f_->root().roots().PipeNamespace().c_str(), 0755);
    chmod((f_->root().path() + "/run").c_str(), 0755);
    chmod((f_->root().path() + "/run/kiv").c_str(), 0755);
    registry_.emplace(f_->root().roots().RegistryStore());
    tokens_.emplace(f_->env.ids);
    deps_.env = f_->env;
    deps_.registry = &*registry_;
    deps_.tokens = &*tokens_;
    deps_.provision = [this](const Package&, const BootstrapOwner& owner) {
      owners_.push_back(owner);
      return Ok();
    };
  }
  void TearDown() override {
    for (pid_t pid : {child_, other_}) {
      if (pid > 0) {
        kill(pid, SIGKILL);
        waitpid(pid, nullptr, 0);
      }
    }
  }
  void WriteSetup(const std::string& bytes, const std::string& name = "KIVHostServiceSetup.exe") {
    std::string path = setup_dir_ + "/" + name;
    std::ofstream(path, std::ios::binary | std::ios::trunc) << bytes;
    chmod(path.c_str(), 0755);
    std::ofstream(path + ".p7s", std::ios::binary | std::ios::trunc) << testing::FakeSignatureFor(bytes);
    chmod((path + ".p7s").c_str(), 0644);
  }
  // Starts the setup program as the setup user, and records its origin in the registry.
  // Runs the setup image as the setup user; returns once the exec has replaced the forked image.
  pid_t SpawnSetup(const std::string& mode, const std::string& image) {
    Result<std::string> path = platform::PipePath(f_->env.roots.PipeNamespace(), BootstrapPipeName(nonce_));
    if (!path) return -1;
    std::vector<std::string> set = {"KIV_BOOTSTRAP_CLIENT=" + mode, "KIV_BOOTSTRAP_PIPE=" + *path};
    std::vector<char*> envp = EnvironWith(set);
    char* argv[] = {const_cast<char*>(image.c_str()), nullptr};
    pid_t pid = fork();
    if (pid == 0) {
      if (setresgid(kSetupUid, kSetupUid, kSetupUid) != 0 || setresuid(kSetupUid, kSetupUid, kSetupUid) != 0) _exit(20);
      execve(image.c_str(), argv, envp.data());
      _exit(21);
    }
    // Wait for the exec to replace the forked image, so the start time and image are the setup's.
    for (int i = 0; pid > 0 && i < 500; ++i) {
      Result<platform::Process> p = platform::Process::Open(pid);
      if (p && p->ImagePath() && *p->ImagePath() == image) break;
      usleep(2000);
    }
    return pid;
  }
  void StartSetup(const std::string& mode, const std::string& nonce, const std::string& name = "KIVHostServiceSetup.exe",
                  int64_t start_delta = 0) {
    std::string image = setup_dir_ + "/" + name;
    child_ = SpawnSetup(mode, image);
    ASSERT_GT(child_, 0);
    Result<platform::Process> p = platform::Process::Open(child_);
    ASSERT_TRUE(p);
    Result<platform::SecurityDescriptor> sd = platform::ParseSDDL("O:SYG:SYD:P(A;;KA;;;SY)(A;;KA;;;BA)(A;;KR;;;BU)");
    Result<platform::RegistryKey> key = registry_->Create(platform::Hive::LocalMachine(), kBootstrapKey, *sd);
    ASSERT_TRUE(key);
    ASSERT_TRUE(key->Set("SourcePID", platform::RegistryValue::String(std::to_string(child_))));
    ASSERT_TRUE(key->Set("SourceStart", platform::RegistryValue::String(std::to_string(p->start() + start_delta))));
    ASSERT_TRUE(key->Set("Nonce", platform::RegistryValue::String(nonce)));
  }
  int ChildExit() {
    int status = 0;
    waitpid(child_, &status, 0);
    child_ = -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }

  std::unique_ptr<testing::PackageFixture> f_;
  std::optional<Package> package_;
  std::string setup_bytes_;
  std::string setup_dir_;
  std::optional<platform::Registry> registry_;
  std::optional<StatedTokens> tokens_;
  BootstrapDeps deps_;
  std::vector<BootstrapOwner> owners_;
  pid_t child_ = -1;
  pid_t other_ = -1;  // a second process of the setup user
  std::string nonce_ = "00112233445566778899aabbccddeeff";
};

TEST_F(BootstrapTest, TheSetupProcessBecomesTheOwner) {
  StartSetup("good", nonce_);
  Status s = Bootstrap(deps_, *package_);
  ASSERT_TRUE(s) << s.error().Text() << " " << machineservice::IPCCheckOf(s.error());
  EXPECT_EQ(ChildExit(), 0) << "the setup program saw the success response";
  ASSERT_EQ(owners_.size(), 1u);
  EXPECT_EQ(owners_[0].identity.SID, "S-1-5-21-7-8-9-1000");
  EXPECT_EQ(owners_[0].identity.Session, 1u);
  EXPECT_EQ(owners_[0].identity.LogonSID, platform::LogonSIDOf(77));
  EXPECT_EQ(owners_[0].installation, f_->installed.InstallationID);
  // The origin is consumed.
  Result<platform::RegistryKey> key = registry_->Open(platform::Hive::LocalMachine(), kBootstrapKey);
  ASSERT_TRUE(key);
  EXPECT_TRUE(key->ValueNames()->empty());
}

TEST_F(BootstrapTest, BadRequestsAreRefused) {
  for (const char* mode : {"flags0", "challenge", "zero-id", "sequence", "exit"}) {
    SCOPED_TRACE(mode);
    StartSetup(mode, nonce_);
    Status s = Bootstrap(deps_, *package_);
    ASSERT_FALSE(s);
    EXPECT_EQ(machineservice::IPCCheckOf(s.error()), "bootstrap-owner") << s.error().Text();
    ChildExit();
    EXPECT_TRUE(owners_.empty());
    EXPECT_EQ(registry_->Open(platform::Hive::LocalMachine(), kBootstrapKey)->ValueNames()->size(), 3u)
        << "the origin stays for another attempt";
  }
}

TEST_F(BootstrapTest, OriginValuesAndPeerAreChecked) {
  struct Case {
    const char* name;
    std::string nonce;
    int64_t start_delta;
    const char* check;
  } cases[] = {
      {"31-digit nonce", nonce_.substr(1), 0, "bootstrap-origin-values"},
      {"33-digit nonce", nonce_ + "0", 0, "bootstrap-origin-values"},
      {"non-hex nonce", "zz112233445566778899aabbccddeeff", 0, "bootstrap-origin-values"},
      {"start one tick off", nonce_, 1, "bootstrap-origin-peer"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    StartSetup("good", c.nonce, "KIVHostServiceSetup.exe", c.start_delta);
    Status s = Bootstrap(deps_, *package_);
    ASSERT_FALSE(s);
    EXPECT_EQ(machineservice::IPCCheckOf(s.error()), c.check) << s.error().Text();
    EXPECT_TRUE(owners_.empty());
    kill(child_, SIGKILL);
    ChildExit();
  }
}

TEST_F(BootstrapTest, ADeadSetupProcessIsRefused) {
  StartSetup("good", nonce_);
  kill(child_, SIGKILL);
  ChildExit();
  Status s = Bootstrap(deps_, *package_);
  ASSERT_FALSE(s);
  EXPECT_EQ(machineservice::IPCCheckOf(s.error()), "bootstrap-origin-peer");
  EXPECT_TRUE(owners_.empty());
}

TEST_F(BootstrapTest, ASetupImageOtherThanThePackagesIsRefused) {
  struct Case {
    const char* name;
    std::function<void(BootstrapTest&)> apply;
    std::string image;
  } cases[] = {
      {"another file name", [](BootstrapTest& t) { t.WriteSetup(t.setup_bytes_, "Setup.exe"); }, "Setup.exe"},
      {"changed bytes", [](BootstrapTest& t) { t.WriteSetup(t.setup_bytes_ + "x"); }, "KIVHostServiceSetup.exe"},
      {"another signature",
       [](BootstrapTest& t) {
         std::ofstream(t.setup_dir_ + "/KIVHostServiceSetup.exe.p7s", std::ios::trunc) << "signed:00";
       },
       "KIVHostServiceSetup.exe"},
      {"a second hard link",
       [](BootstrapTest& t) {
         ASSERT_EQ(link((t.setup_dir_ + "/KIVHostServiceSetup.exe").c_str(), (t.setup_dir_ + "/copy").c_str()), 0);
       },
       "KIVHostServiceSetup.exe"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    WriteSetup(setup_bytes_);
    fs::remove(setup_dir_ + "/copy");
    c.apply(*this);
    StartSetup("good", nonce_, c.image);
    Status s = Bootstrap(deps_, *package_);
    ASSERT_FALSE(s);
    EXPECT_EQ(machineservice::IPCCheckOf(s.error()), "bootstrap-owner") << s.error().Text();
    EXPECT_TRUE(owners_.empty());
    kill(child_, SIGKILL);
    ChildExit();
  }
}

TEST_F(BootstrapTest, DirectOwner) {
  Result<platform::SecurityDescriptor> sd = platform::ParseSDDL("O:SYG:SYD:P(A;;KA;;;SY)(A;;KA;;;BA)(A;;KR;;;BU)");
  Result<platform::RegistryKey> key = registry_->Create(platform::Hive::LocalMachine(), kBootstrapKey, *sd);
  ASSERT_TRUE(key);
  int lookups = 0;
  deps_.lookup_account = [&lookups](std::string_view name) -> Result<std::string> {
    ++lookups;
    if (name == "Administrators") return std::string(platform::kAdministratorsSID);
    if (name == "alice") return std::string("S-1-5-21-7-8-9-1001");
    return Fail(Error::New("no such account"));
  };
  struct Case {
    const char* sid;
    const char* account;
    const char* owner;  // empty: refused
  } cases[] = {{"S-1-5-18", "", ""},
               {"S-1-5-018", "", ""},
               {"s-1-5-32-0544", "", ""},
               {"S-1-5-21-7-8-9-1002x", "", ""},
               {"S-1-5-21-7-8-9-01002", "", "S-1-5-21-7-8-9-1002"},
               {"", "Administrators", ""},
               {"S-1-5-21-7-8-9-1002", "alice", "S-1-5-21-7-8-9-1002"},
               {"", "alice", "S-1-5-21-7-8-9-1001"},
               {"", "bob", ""}};
  for (const Case& c : cases) {
    owners_.clear();
    lookups = 0;
    ASSERT_TRUE(key->Set("OwnerSID", platform::RegistryValue::String(c.sid)));
    ASSERT_TRUE(key->Set("OwnerAccount", platform::RegistryValue::String(c.account)));
    Status s = Bootstrap(deps_, *package_);
    EXPECT_EQ(lookups, *c.sid == '\0' ? 1 : 0) << c.sid << " " << c.account << ": the account is looked up only without a SID";
    if (*c.owner == '\0') {
      ASSERT_FALSE(s) << c.sid << c.account;
      EXPECT_EQ(machineservice::IPCCheckOf(s.error()), "bootstrap-registry");
      EXPECT_TRUE(owners_.empty());
    } else {
      ASSERT_TRUE(s) << s.error().Text();
      ASSERT_EQ(owners_.size(), 1u);
      EXPECT_EQ(owners_[0].identity.SID, c.owner);
    }
  }
  // A key that others may write is not trusted at all.
  Result<platform::SecurityDescriptor> open = platform::ParseSDDL("O:SYG:SYD:P(A;;KA;;;SY)(A;;KA;;;BU)");
  ASSERT_TRUE(key->SetSecurity(*open));
  owners_.clear();
  EXPECT_FALSE(Bootstrap(deps_, *package_));
  EXPECT_TRUE(owners_.empty());
}

TEST_F(BootstrapTest, AClientOtherThanTheOriginProcessIsRefused) {
  StartSetup("idle", nonce_);
  // Another process of the same user, running the same program, answers the pipe.
  other_ = SpawnSetup("good", setup_dir_ + "/KIVHostServiceSetup.exe");
  ASSERT_GT(other_, 0);
  Status s = Bootstrap(deps_, *package_);
  ASSERT_FALSE(s);
  EXPECT_EQ(machineservice::IPCCheckOf(s.error()), "bootstrap-owner") << s.error().Text();
  EXPECT_TRUE(owners_.empty());
  EXPECT_EQ(registry_->Open(platform::Hive::LocalMachine(), kBootstrapKey)->ValueNames()->size(), 3u);
}

TEST_F(BootstrapTest, NoClientWithinTheWindowIsRefusedAtAccept) {
  FakeClock clock;
  deps_.clock = &clock;
  StartSetup("idle", nonce_);
  std::future<Status> run = std::async(std::launch::async, [&] { return Bootstrap(deps_, *package_); });
  // Each accept attempt waits one second of the clock.
  int seconds = 0;
  while (run.wait_for(std::chrono::milliseconds(0)) != std::future_status::ready && seconds < 2000) {
    if (clock.WaitForTimers(1, std::chrono::milliseconds(100))) {
      clock.Advance(std::chrono::seconds(1));
      ++seconds;
    }
  }
  Status s = run.get();
  ASSERT_FALSE(s);
  EXPECT_EQ(machineservice::IPCCheckOf(s.error()), "bootstrap-accept") << s.error().Text();
  EXPECT_GE(seconds, 900);
  EXPECT_LE(seconds, 901);
  EXPECT_TRUE(owners_.empty());
}

TEST_F(BootstrapTest, OnlyTheSourceValuesAreConsumed) {
  StartSetup("good", nonce_);
  // The installer wrote the owner values, empty, beside the origin.
  Result<platform::RegistryKey> key = registry_->Open(platform::Hive::LocalMachine(), kBootstrapKey);
  ASSERT_TRUE(key);
  ASSERT_TRUE(key->Set("OwnerSID", platform::RegistryValue::String("")));
  ASSERT_TRUE(key->Set("OwnerAccount", platform::RegistryValue::String("")));
  Status s = Bootstrap(deps_, *package_);
  ASSERT_TRUE(s) << s.error().Text() << " " << machineservice::IPCCheckOf(s.error());
  EXPECT_EQ(owners_.size(), 1u);
  Result<std::vector<std::string>> names = key->ValueNames();
  ASSERT_TRUE(names);
  std::vector<std::string> left = *names;
  std::sort(left.begin(), left.end());
  EXPECT_EQ(left, (std::vector<std::string>{"OwnerAccount", "OwnerSID"}));
}

// The request read: refused when the deadline passes or the setup process ends before or while
// it is read; a read error passes unchanged; the read waits no longer than the time left.
TEST(BootstrapAwait, TheFrameCountsOnlyWhileTheSetupRunsAndTheDeadlineHolds) {
  using Read = BootstrapMessage;
  struct Case {
    const char* name;
    Duration left;              // until the deadline when the wait begins
    bool alive_before;
    bool alive_after;
    Duration read_takes;        // clock time the read uses
    std::optional<Error> read_error;
    bool read_called;
    bool accepted;
  } cases[] = {
      {"in time, still running", std::chrono::seconds(10), true, true, std::chrono::seconds(1), std::nullopt, true, true},
      {"deadline already passed", Duration::zero(), true, true, Duration::zero(), std::nullopt, false, false},
      {"setup already gone", std::chrono::seconds(10), false, false, Duration::zero(), std::nullopt, false, false},
      {"setup exits after its request", std::chrono::seconds(10), true, false, std::chrono::seconds(1), std::nullopt,
       true, false},
      {"deadline passes during the read", std::chrono::seconds(10), true, true, std::chrono::seconds(10), std::nullopt,
       true, false},
      {"read error", std::chrono::seconds(10), true, true, Duration::zero(),
       platform::WinError("read", platform::kErrorTimeout), true, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FakeClock clock;
    MonoTime deadline = clock.Monotonic() + c.left;
    int reads = 0;
    bool read_done = false;
    Duration limit{};
    Frame sent;
    sent.Operation = 1;
    sent.Flags = 1;
    Result<Frame> got = AwaitBootstrapOwnerFrame(
        clock, deadline,
        [&](Duration l) -> Result<Read> {
          ++reads;
          limit = l;
          clock.Advance(c.read_takes);
          read_done = true;
          if (c.read_error) return Fail(*c.read_error);
          return Read{sent, std::nullopt};
        },
        [&] { return read_done ? c.alive_after : c.alive_before; });
    EXPECT_EQ(reads, c.read_called ? 1 : 0);
    if (c.read_called) {
      EXPECT_EQ(limit, c.left) << "the read waits for the time left";
    }
    ASSERT_EQ(bool(got), c.accepted) << (got ? "" : got.error().Text());
    if (c.accepted) {
      EXPECT_EQ(got->Flags, 1u);
    } else if (c.read_error) {
      EXPECT_TRUE(platform::IsWinError(got.error(), platform::kErrorTimeout)) << "passed on unchanged";
    } else {
      EXPECT_TRUE(Is(got.error(), ErrAuthorityRefused()));
    }
  }
}

TEST(BootstrapFresh, IsFreshInstallation) {
  auto f = testing::PackageFixture::Make();
  ASSERT_TRUE(f);
  StoreDeps deps;
  deps.env = f->env;
  std::string data = f->env.roots.ProgramData() + "/RUZOzar";
  EXPECT_TRUE(*IsFreshInstallation(deps, data)) << "no data root at all";
  fs::create_directories(data + "/broker");
  chmod(data.c_str(), 0755);
  chmod((data + "/broker").c_str(), 0770);
  Policy p;
  p.Scope = std::string(kScopeFreshDevNativeRDP);
  p.Version = 1;
  p.InstallationID = f->installed.InstallationID;
  p.Revision = 1;
  p.OffRevision = 1;
  p.OwnerSID = "S-1-5-21-7-8-9-1000";
  p.OperatorGroupSID = "S-1-5-21-7-8-9-2147484648";
  p.SelectedMode = kModeNativeRDP;
  p.NotificationPolicyDigest[0] = 1;
  p.MinimumStateSchema = 3;
  p.MinimumSecurityRelease = 1;
  auto store = FilePolicyStore::Unbound(deps, data);
  ASSERT_TRUE(store->Commit(Context::Background(*deps.clock), p));
  EXPECT_FALSE(*IsFreshInstallation(deps, data)) << "a policy without a maintenance record";
  MaintenanceState m{1, p.InstallationID, 3, 1, "removed", json::Field<Selection>::Null(), 0, 0};
  ASSERT_TRUE(store->CommitMaintenance(m));
  EXPECT_TRUE(*IsFreshInstallation(deps, data)) << "state left by an uninstall";
  m.Phase = "off";
  ASSERT_TRUE(store->CommitMaintenance(m));
  EXPECT_FALSE(*IsFreshInstallation(deps, data));
}

}  // namespace
}  // namespace kiv::host::custody

// The service setup program against a stated machine: its tokens, package and answers are
// given, the installer and maintenance launches are recorded and answered with scripted ends on
// the fake clock, and the bootstrap pipe is a real pipe served by a scripted broker. The edge
// cases of the program, the held parent folders and the stream broker's server check.
#include "cmd/kiv-host-service-setup/servicesetup.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "base/encoding/encoding.h"
#include "host/custody/bootstrap.h"
#include "host/custody/records.h"
#include "host/machineservice/pipe_testing.h"

namespace kiv::cmd::servicesetup {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;
namespace ms = host::machineservice;
namespace pt = host::machineservice::pipetest;

constexpr std::string_view kUserSID = "S-1-5-21-1-2-3-1001";

enum class Caller { kUser, kFilteredAdmin, kElevatedAdmin, kSystem, kNoSession };

platform::TokenFacts TokenOf(Caller caller) {
  platform::TokenFacts t;
  t.user_sid = caller == Caller::kSystem ? std::string(platform::kSystemSID) : std::string(kUserSID);
  t.session = caller == Caller::kSystem || caller == Caller::kNoSession ? 0 : 3;
  t.logon = caller == Caller::kSystem ? platform::kSystemLogon : 3;
  t.groups.push_back({platform::LogonSIDOf(t.logon), platform::kGroupLogonId | platform::kGroupEnabled});
  if (caller == Caller::kFilteredAdmin) {
    t.groups.push_back({std::string(platform::kAdministratorsSID), platform::kGroupDenyOnly});
    t.elevation_type = 3;
  }
  if (caller == Caller::kElevatedAdmin || caller == Caller::kSystem) {
    t.groups.push_back({std::string(platform::kAdministratorsSID), platform::kGroupEnabled});
    t.elevated = true;
    t.elevation_type = caller == Caller::kSystem ? 1 : 2;
  }
  return t;
}

ms::Peer PeerOf(Caller caller) {
  ms::Peer p;
  p.Instance = {4242, 987654};
  p.roles.Set(ms::Role::System, caller == Caller::kSystem);
  p.roles.Set(ms::Role::Elevated, caller == Caller::kElevatedAdmin || caller == Caller::kSystem);
  p.roles.Set(ms::Role::Admin, caller == Caller::kElevatedAdmin || caller == Caller::kSystem);
  return p;
}

// A launched program that ends with `code` once it has run for `runtime` on the fake clock, or
// never with `never`. A wait that ends first takes the whole wait, up to its context's deadline.
class ScriptedProgram final : public platform::LaunchedProgram {
 public:
  ScriptedProgram(FakeClock& clock, Duration runtime, int code, bool never)
      : clock_(clock), ends_at_(clock.Monotonic() + runtime), code_(code), never_(never) {}
  Result<std::optional<int>> WaitUntil(const Context& ctx) override {
    ++waits;
    std::optional<MonoTime> deadline = ctx.Deadline();
    if (never_ || (deadline && *deadline < ends_at_)) {
      if (!deadline) return Fail(Error::New("a wait without a deadline on a program that never ends"));
      if (*deadline > clock_.Monotonic()) clock_.Advance(*deadline - clock_.Monotonic());
      return std::optional<int>();
    }
    if (ends_at_ > clock_.Monotonic()) clock_.Advance(ends_at_ - clock_.Monotonic());
    return std::optional<int>(code_);
  }
  uint32_t pid() const override { return 77; }
  int waits = 0;

 private:
  FakeClock& clock_;
  MonoTime ends_at_;
  int code_;
  bool never_;
};

// The broker's answer to the setup program's frame.
enum class Answer { kConfirm, kOtherEpoch, kNone, kZeroChallenge };

class ServiceSetupTest : public pt::BrokerPipeTest {
 protected:
  void SetUp() override {
    pt::BrokerPipeTest::SetUp();
    char tmpl[] = "/tmp/kssXXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    fs::create_directories(dir_ + "/media/setup");
    image_ = dir_ + "/media/setup/KIVHostServiceSetup.exe";
    package_ = dir_ + "/media/setup/KIVHostService.msi";
    std::ofstream(package_) << "package";

    machine_.clock = &clock_;
    machine_.system_folder = "/sys32";
    machine_.open_maintenance_package = [this]() -> Result<SetupPackage> {
      if (!installed_) return Fail(ms::ErrAuthorityRefused());
      SetupPackage p = *installed_;
      p.release_pointer = [this] { ++pointer_releases_; };
      return p;
    };
    machine_.native_roots = [] { return Result<host::custody::Roots>(host::custody::Roots{"/pf/KIV/Host", "/pd/RUZOzar"}); };
    machine_.process_token = [this] { return Result<platform::TokenFacts>(TokenOf(caller_)); };
    machine_.own_image = [this] { return Result<std::string>(image_); };
    machine_.verify_publisher = [this](const platform::PinnedHandle& file) -> Status {
      ++publisher_checks_;
      if (before_launch_) before_launch_();
      if (!publisher_ok_ || file.path() != package_) return Fail(Error::New("not the publisher's"));
      return Ok();
    };
    machine_.process_peer = [this] { return Result<ms::Peer>(PeerOf(caller_)); };
    machine_.random = [this](std::span<std::byte> out) -> Status {
      ++draws_;
      for (std::byte& b : out) b = draws_ == 1 ? std::byte(0xAB) : std::byte(0x10 * draws_ + 1);
      return Ok();
    };
    machine_.confirm = [this](std::string_view caption, std::string_view text, uint32_t style) {
      questions_.push_back(std::string(caption) + "|" + std::string(text) + "|" + std::to_string(style));
      return answer_yes_;
    };
    machine_.launch = [this](const platform::ShellExecuteRequest& r) -> Result<std::unique_ptr<platform::LaunchedProgram>> {
      launches_.push_back(r);
      auto p = std::make_unique<ScriptedProgram>(clock_, runtime_, exit_code_, never_ends_);
      program_ = p.get();
      return std::unique_ptr<platform::LaunchedProgram>(std::move(p));
    };
    machine_.connect_bootstrap = [this](const Context& ctx, std::string_view pipe) {
      ++connects_;
      pipe_name_ = std::string(pipe);
      if (serve_after_ >= 0 && connects_ > serve_after_ && !server_) Serve(pipe);
      return ms::Client::NewClientContext(ctx, env_, pipe, pt::SelfAuth());
    };
  }
  void TearDown() override {
    if (server_thread_.joinable()) server_thread_.join();
    fs::remove_all(dir_);
    pt::BrokerPipeTest::TearDown();
  }

  // The nonce the program draws first, as the broker reads it from the installer's values.
  // Its text: 32 lower-case hexadecimal digits.
  static std::string Hex() {
    std::string h;
    for (int i = 0; i < 16; ++i) h += "ab";
    return h;
  }
  static std::array<uint8_t, 16> Nonce() {
    std::array<uint8_t, 16> n{};
    n.fill(0xAB);
    return n;
  }

  void Serve(std::string_view pipe) {
    server_ = Server(pipe);
    ASSERT_TRUE(server_);
    server_thread_ = std::thread([this] {
      if (!server_->Accept()) return;
      ms::Frame hello;
      hello.Operation = ms::kOpHello;
      hello.Epoch = Nonce();
      hello.Challenge.fill(answer_ == Answer::kZeroChallenge ? 0 : 0xC1);
      hello.Revision = 1;
      hello.Generation = 1;
      if (!server_->WriteFrame(hello, 2s)) return;
      Result<ms::Frame> got = server_->ReadFrame(5s);
      if (!got) return;
      {
        std::lock_guard lock(mu_);
        received_ = *got;
      }
      if (answer_ == Answer::kNone) {
        // The broker ends the connection without an answer.
        server_->Disconnect();
        return;
      }
      ms::Frame response = hello;
      response.Flags = 1;
      if (answer_ == Answer::kOtherEpoch) response.Epoch.fill(0x99);
      (void)server_->WriteFrame(response, 2s);
      // Keep the pipe until the client has read the answer.
      (void)server_->ReadFrame(5s);
    });
  }

  int Run(std::vector<std::string_view> args) { return RunServiceSetup(args, machine_); }

  std::string SourceParameters() const {
    return "/i " + package_ + " SOURCEPID=4242 SOURCESTART=987654 SOURCENONCE=" + Hex();
  }

  FakeClock clock_;
  SetupMachine machine_;
  std::string dir_, image_, package_;
  Caller caller_ = Caller::kUser;
  std::optional<SetupPackage> installed_;
  bool publisher_ok_ = true;
  bool answer_yes_ = true;
  Duration runtime_ = 0ms;
  int exit_code_ = 0;
  bool never_ends_ = false;
  int serve_after_ = 0;  // connects that fail before the broker serves; -1: never served
  Answer answer_ = Answer::kConfirm;
  std::function<void()> before_launch_;

  int draws_ = 0, connects_ = 0, publisher_checks_ = 0, pointer_releases_ = 0;
  std::vector<std::string> questions_;
  std::vector<platform::ShellExecuteRequest> launches_;
  ScriptedProgram* program_ = nullptr;
  std::string pipe_name_;
  std::unique_ptr<ms::ServerPipe> server_;
  std::thread server_thread_;
  std::mutex mu_;
  std::optional<ms::Frame> received_;
};

TEST_F(ServiceSetupTest, InstallsForTheUserAfterYesAndTheBrokersConfirmation) {
  EXPECT_EQ(Run({}), 0);
  ASSERT_EQ(questions_.size(), 1u);
  EXPECT_EQ(questions_[0], "KIV Host machine service|Install the machine-scoped KIV Host service for S-1-5-21-1-2-3-1001? "
                           "Sharing remains OFF. Enable sharing separately through the local Host manager. Unattended "
                           "sharing requires its own explicit local disclosure and consent.|292");
  ASSERT_EQ(launches_.size(), 1u);
  // An ordinary user asks for elevation.
  EXPECT_EQ(launches_[0].verb, "runas");
  EXPECT_EQ(launches_[0].file, "/sys32/msiexec.exe");
  EXPECT_EQ(launches_[0].parameters, SourceParameters());
  EXPECT_EQ(pipe_name_, host::custody::BootstrapPipeName(Hex()));
  // The hello came back with a fresh request id and flags 1, nothing else changed.
  std::lock_guard lock(mu_);
  ASSERT_TRUE(received_);
  EXPECT_EQ(received_->Operation, ms::kOpHello);
  EXPECT_EQ(received_->Epoch, Nonce());
  EXPECT_EQ(received_->Flags, 1u);
  std::array<uint8_t, 16> id{};
  id.fill(0x21);
  EXPECT_EQ(received_->RequestID, id);
  // What the broker's bootstrap requires of it beside those.
  std::array<uint8_t, 16> challenge{};
  challenge.fill(0xC1);
  EXPECT_EQ(received_->Challenge, challenge);
  EXPECT_EQ(received_->Mode, 0u);
  EXPECT_EQ(received_->Sequence, 0u);
  EXPECT_EQ(received_->Value, 0u);
  EXPECT_EQ(received_->Window, 0u);
}

TEST_F(ServiceSetupTest, TheVerbFollowsTheCallersToken) {
  struct Case {
    Caller caller;
    std::string verb;
  } cases[] = {{Caller::kUser, "runas"}, {Caller::kFilteredAdmin, "runas"}, {Caller::kElevatedAdmin, "open"}};
  for (const Case& c : cases) {
    launches_.clear();
    if (server_thread_.joinable()) server_thread_.join();
    server_.reset();
    connects_ = 0;
    draws_ = 0;
    caller_ = c.caller;
    EXPECT_EQ(Run({}), 0);
    ASSERT_EQ(launches_.size(), 1u);
    EXPECT_EQ(launches_[0].verb, c.verb);
  }
  // With an owner, LocalSystem needs no elevation either.
  launches_.clear();
  caller_ = Caller::kSystem;
  EXPECT_EQ(Run({"--owner-sid", kUserSID}), 0);
  ASSERT_EQ(launches_.size(), 1u);
  EXPECT_EQ(launches_[0].verb, "open");
}

TEST_F(ServiceSetupTest, AnotherFileNameRefusesBesideAValidPackage) {
  std::string renamed = dir_ + "/media/setup/setup.exe";
  image_ = renamed;
  EXPECT_EQ(Run({}), 2);
  image_ = dir_ + "/media/setup/kivhostservicesetup.exe";  // case counts
  EXPECT_EQ(Run({}), 2);
  EXPECT_TRUE(launches_.empty());
  EXPECT_TRUE(questions_.empty());
}

TEST_F(ServiceSetupTest, ANetworkPathRefusesThePackage) {
  image_ = "//server/share/KIVHostServiceSetup.exe";
  EXPECT_EQ(Run({}), 2);
  EXPECT_EQ(publisher_checks_, 0);
  EXPECT_TRUE(launches_.empty());
}

TEST_F(ServiceSetupTest, NoRunsNoInstaller) {
  answer_yes_ = false;
  EXPECT_EQ(Run({}), 2);
  EXPECT_EQ(questions_.size(), 1u);
  EXPECT_TRUE(launches_.empty());
}

TEST_F(ServiceSetupTest, AnOrdinaryUserBesideAnInstalledPackageAcquires) {
  // The package is installed, but OpenMaintenancePackage refuses an ordinary user.
  installed_.reset();
  EXPECT_EQ(Run({}), 0);
  ASSERT_EQ(launches_.size(), 1u);
  EXPECT_EQ(launches_[0].file, "/sys32/msiexec.exe");
  EXPECT_EQ(launches_[0].verb, "runas");
}

TEST_F(ServiceSetupTest, OwnerArguments) {
  struct Case {
    std::string owner;
    int exit;
    std::string parameters;  // of the one launch; empty: none
  } cases[] = {
      {"S-1-5-18", 2, ""},
      {"s-1-5-18", 2, ""},
      {"S-1-5-018", 2, ""},
      {"bob", 2, ""},
      {"S-1-5-21-1-2-3-1001", 0, "/i " + package_ + " /qn OWNERSID=S-1-5-21-1-2-3-1001"},
      {"s-1-5-21-01-2-3-1001", 0, "/i " + package_ + " /qn OWNERSID=S-1-5-21-1-2-3-1001"},
  };
  caller_ = Caller::kElevatedAdmin;
  for (const Case& c : cases) {
    launches_.clear();
    EXPECT_EQ(Run({"--owner-sid", c.owner}), c.exit) << c.owner;
    EXPECT_TRUE(questions_.empty());
    if (c.parameters.empty()) {
      EXPECT_TRUE(launches_.empty()) << c.owner;
    } else {
      ASSERT_EQ(launches_.size(), 1u);
      EXPECT_EQ(launches_[0].parameters, c.parameters);
    }
  }
  EXPECT_EQ(connects_, 0);
}

TEST_F(ServiceSetupTest, AnEmptyOwnerIsNoOwner) {
  EXPECT_EQ(Run({"--owner-sid", ""}), 0);
  EXPECT_EQ(questions_.size(), 1u);
  ASSERT_EQ(launches_.size(), 1u);
  EXPECT_EQ(launches_[0].parameters, SourceParameters());
  EXPECT_GE(connects_, 1);
  std::lock_guard lock(mu_);
  EXPECT_TRUE(received_);
}

TEST_F(ServiceSetupTest, InstallerExitCodes) {
  // Codes as a Linux process carries them: their low byte.
  struct Case {
    uint32_t code;
    int exit;
  } cases[] = {{0, 0}, {3010, 0}, {1641, 0}, {1603, 2}, {1, 2}, {1619, 2}};
  caller_ = Caller::kElevatedAdmin;
  for (const Case& c : cases) {
    exit_code_ = static_cast<int>(c.code & 0xFF);
    EXPECT_EQ(Run({"--owner-sid", kUserSID}), c.exit) << c.code;
  }
}

TEST_F(ServiceSetupTest, AnInstallerPastTheDeadlineIsNotStoppedButRefused) {
  caller_ = Caller::kElevatedAdmin;
  never_ends_ = true;
  const MonoTime start = clock_.Monotonic();
  EXPECT_EQ(Run({"--owner-sid", kUserSID}), 2);
  EXPECT_EQ(clock_.Monotonic() - start, kProgramLimit);
}

TEST_F(ServiceSetupTest, NoBootstrapPipeRefusesAsSoonAsTheInstallerEnds) {
  serve_after_ = -1;
  runtime_ = 700ms;  // the installer ends successfully
  const MonoTime start = clock_.Monotonic();
  EXPECT_EQ(Run({}), 2);
  // Tries at 0, 250 and 500 ms; the installer's end at 700 ms ends the wait after the third.
  EXPECT_EQ(connects_, 3);
  EXPECT_EQ(clock_.Monotonic() - start, 700ms);
}

TEST_F(ServiceSetupTest, ABrokerThatServesLateIsWaitedFor) {
  serve_after_ = 2;
  runtime_ = 5s;
  EXPECT_EQ(Run({}), 0);
  EXPECT_EQ(connects_, 3);
}

TEST_F(ServiceSetupTest, NoBrokerWithinTheDeadlineRefuses) {
  serve_after_ = -1;
  never_ends_ = true;
  const MonoTime start = clock_.Monotonic();
  EXPECT_EQ(Run({}), 2);
  EXPECT_GE(clock_.Monotonic() - start, kProgramLimit);
  EXPECT_EQ(connects_, static_cast<int>(kProgramLimit / kInstallerPoll));
}

TEST_F(ServiceSetupTest, TheBrokersAnswer) {
  struct Case {
    Answer answer;
    int exit;
  } cases[] = {{Answer::kOtherEpoch, 2}, {Answer::kNone, 0}, {Answer::kZeroChallenge, 2}, {Answer::kConfirm, 0}};
  for (const Case& c : cases) {
    if (server_thread_.joinable()) server_thread_.join();
    server_.reset();
    connects_ = 0;
    draws_ = 0;
    launches_.clear();
    answer_ = c.answer;
    EXPECT_EQ(Run({}), c.exit) << static_cast<int>(c.answer);
    EXPECT_EQ(launches_.size(), 1u);
    // Another epoch refuses even though the installer succeeds.
    EXPECT_EQ(exit_code_, 0);
  }
}

TEST_F(ServiceSetupTest, RefusalsBeforeTheInstaller) {
  struct Case {
    std::string name;
    std::function<void()> arrange;
  } cases[] = {
      {"no session", [this] { caller_ = Caller::kNoSession; }},
      {"publisher", [this] { publisher_ok_ = false; }},
      {"missing package", [this] { fs::remove(package_); }},
      {"second link", [this] { fs::create_hard_link(package_, dir_ + "/media/other.msi"); }},
      {"package is a link",
       [this] {
         fs::rename(package_, dir_ + "/media/real.msi");
         fs::create_symlink(dir_ + "/media/real.msi", package_);
       }},
      {"folder moved after the check",
       [this] {
         before_launch_ = [this] {
           fs::rename(dir_ + "/media/setup", dir_ + "/media/moved");
           fs::create_directories(dir_ + "/media/setup");
           fs::copy_file(dir_ + "/media/moved/KIVHostService.msi", package_);
           fs::remove(dir_ + "/media/moved/KIVHostService.msi");
         };
       }},
      {"no roots", [this] { machine_.native_roots = [] { return Result<host::custody::Roots>(Fail(Error::New("no roots"))); }; }},
  };
  for (const Case& c : cases) {
    fs::remove_all(dir_);
    fs::remove_all(root_);
    SetUp();
    c.arrange();
    EXPECT_EQ(Run({}), 2) << c.name;
    EXPECT_TRUE(launches_.empty()) << c.name;
    caller_ = Caller::kUser;
    publisher_ok_ = true;
    before_launch_ = nullptr;
  }
}

TEST_F(ServiceSetupTest, CommandLines) {
  const std::vector<std::vector<std::string_view>> refused = {
      {"--owner-sid"}, {"--upgrade", "x"}, {"--Upgrade"}, {"--owner-sid=S-1-5-21-1-2-3-1001"},
      {"--owner-sid", kUserSID, "x"}, {"-h"}};
  for (const auto& args : refused) EXPECT_EQ(Run(args), 2);
  EXPECT_TRUE(launches_.empty());
  EXPECT_TRUE(questions_.empty());
  EXPECT_EQ(draws_, 0);
}

TEST_F(ServiceSetupTest, MaintenanceOfAnInstalledPackage) {
  const std::string record_path = dir_ + "/media/setup/installed.json";
  auto write_record = [&](uint64_t release) {
    host::custody::Installed rec;
    rec.Scope = "host-v1";
    rec.Version = 1;
    rec.PackageID = "p";
    rec.Release = release;
    rec.ManifestSHA256 = std::string(64, 'a');
    std::ofstream(record_path, std::ios::trunc) << host::custody::EncodeDurable(rec, host::custody::Installed::JsonTable());
  };
  SetupPackage package;
  package.release = 5;
  package.scope = "host-v1";
  package.directory = "/pf/KIV/Host/packages/p5";
  package.files = {"KIVHostBroker.exe", "KIVHostMaintenance.exe"};
  installed_ = package;
  caller_ = Caller::kElevatedAdmin;

  struct Case {
    std::string name;
    std::function<void()> arrange;
    std::string verb;  // the maintenance verb; empty: no launch
  } cases[] = {
      {"no record", [&] { fs::remove(record_path); }, "repair"},
      {"later release", [&] { write_record(6); }, "upgrade"},
      {"same release", [&] { write_record(5); }, "repair"},
      {"earlier release", [&] { write_record(4); }, "repair"},
      {"unreadable record", [&] { std::ofstream(record_path, std::ios::trunc) << "{\"Release\":9"; }, "repair"},
      {"oversized record", [&] { std::ofstream(record_path, std::ios::trunc) << std::string(kRecordLimit + 1, ' '); },
       "repair"},
      {"no maintenance program", [&] { installed_->files = {"KIVHostBroker.exe"}; }, ""},
  };
  for (const Case& c : cases) {
    launches_.clear();
    pointer_releases_ = 0;
    c.arrange();
    EXPECT_EQ(Run({}), c.verb.empty() ? 2 : 0) << c.name;
    if (c.verb.empty()) {
      EXPECT_TRUE(launches_.empty()) << c.name;
      continue;
    }
    ASSERT_EQ(launches_.size(), 1u) << c.name;
    EXPECT_EQ(launches_[0].verb, "runas");
    EXPECT_EQ(launches_[0].file, "/pf/KIV/Host/packages/p5/KIVHostMaintenance.exe");
    EXPECT_EQ(launches_[0].parameters, c.verb) << c.name;
    EXPECT_EQ(pointer_releases_, 1);
  }
  EXPECT_TRUE(questions_.empty());
}

TEST_F(ServiceSetupTest, Upgrade) {
  SetupPackage package;
  package.directory = "/pf/KIV/Host/packages/p5";
  package.files = {"KIVHostMaintenance.exe"};
  // Not allowed to maintain: refused, nothing started.
  EXPECT_EQ(Run({"--upgrade"}), 2);
  EXPECT_TRUE(launches_.empty());
  installed_ = package;
  struct Case {
    uint32_t code;
    int exit;
  } cases[] = {{0, 0}, {1641, 0}, {3010, 0}, {1603, 2}};
  for (const Case& c : cases) {
    launches_.clear();
    exit_code_ = static_cast<int>(c.code & 0xFF);
    EXPECT_EQ(Run({"--upgrade"}), c.exit);
    ASSERT_EQ(launches_.size(), 1u);
    EXPECT_EQ(launches_[0].verb, "runas");
    EXPECT_EQ(launches_[0].parameters, "upgrade");
  }
}

// ---- Held parent folders -------------------------------------------------------------------

class HeldParentsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/khpXXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
  }
  void TearDown() override { fs::remove_all(dir_); }
  std::string dir_;
};

TEST_F(HeldParentsTest, HoldsEachFolderUpToTheRoot) {
  fs::create_directories(dir_ + "/a/b");
  Result<HeldParents> held = HoldAcquisitionParents(dir_ + "/a/b/KIVHostService.msi");
  ASSERT_TRUE(held) << held.error().Text();
  std::vector<std::string> paths;
  for (const platform::PinnedHandle& h : held->folders) paths.push_back(h.path());
  const std::vector<std::string> expected = {dir_ + "/a/b", dir_ + "/a", dir_, "/tmp", "/"};
  EXPECT_EQ(paths, expected);
  EXPECT_TRUE(RecheckAcquisitionParents(*held));
  // A folder renamed away and replaced under its name is seen.
  fs::rename(dir_ + "/a", dir_ + "/gone");
  fs::create_directories(dir_ + "/a/b");
  EXPECT_FALSE(RecheckAcquisitionParents(*held));
}

TEST_F(HeldParentsTest, Refusals) {
  fs::create_directories(dir_ + "/real");
  fs::create_directory_symlink(dir_ + "/real", dir_ + "/link");
  std::string deep = dir_;
  for (int i = 0; i < 30; ++i) deep += "/d";  // with dir_, /tmp and /: 33 folders
  fs::create_directories(deep);
  const std::string cases[] = {
      "relative/KIVHostService.msi",
      "//server/share/KIVHostService.msi",
      dir_ + "/real/../real/KIVHostService.msi",
      dir_ + "//real/KIVHostService.msi",
      dir_ + "/real/",
      dir_ + "/link/KIVHostService.msi",
      dir_ + "/missing/KIVHostService.msi",
      deep + "/KIVHostService.msi",  // 33 folders up to the root
  };
  for (const std::string& path : cases) EXPECT_FALSE(HoldAcquisitionParents(path)) << path;
  // 32 folders exactly are held.
  std::string at = dir_;
  int depth = 3;  // "/", "/tmp", dir_
  for (; depth < 32; ++depth) at += "/e";
  fs::create_directories(at);
  Result<HeldParents> held = HoldAcquisitionParents(at + "/KIVHostService.msi");
  ASSERT_TRUE(held);
  EXPECT_EQ(held->folders.size(), 32u);
}

// ---- The stream broker's server check --------------------------------------------------------

class StreamBootstrapPeerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/ksbXXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    fs::create_directories(dir_ + "/pkg");
    fs::create_directories(dir_ + "/other");
    fs::copy_file("/bin/sleep", dir_ + "/pkg/KIVHostBroker.exe");
    fs::copy_file("/bin/sleep", dir_ + "/other/KIVHostBroker.exe");
    package_.scope = std::string(kStreamScopeAttended);
    package_.directory = dir_ + "/pkg";
    package_.files = {"KIVHostBroker.exe"};
  }
  void TearDown() override {
    for (pid_t pid : children_) {
      ::kill(pid, SIGKILL);
      ::waitpid(pid, nullptr, 0);
    }
    fs::remove_all(dir_);
  }
  pid_t Start(const std::string& image) {
    pid_t pid = ::fork();
    if (pid == 0) {
      ::execl(image.c_str(), image.c_str(), "60", nullptr);
      ::_exit(127);
    }
    children_.push_back(pid);
    // Until the child runs the image.
    for (int i = 0; i < 500; ++i) {
      std::error_code ec;
      if (fs::read_symlink("/proc/" + std::to_string(pid) + "/exe", ec) == image) break;
      ::usleep(2000);
    }
    return pid;
  }

  std::string dir_;
  SetupPackage package_;
  std::vector<pid_t> children_;
  ms::KernelTokenSource tokens_{platform::IdentityConfig{}};
};

TEST_F(StreamBootstrapPeerTest, ThePackagesBrokerAsSystemInSessionZero) {
  // This test runs as uid 0 without a login: LocalSystem in session 0, as the broker service.
  pid_t broker = Start(dir_ + "/pkg/KIVHostBroker.exe");
  Result<ms::ProcessPeerResult> proved = streamBootstrapPeer(package_, tokens_, static_cast<uint32_t>(broker));
  ASSERT_TRUE(proved) << proved.error().Text();
  EXPECT_EQ(proved->peer.Instance.PID, static_cast<uint32_t>(broker));
  EXPECT_TRUE(proved->peer.Has(ms::Role::System));

  struct Case {
    std::string name;
    std::function<void(SetupPackage&)> change;
    std::string image;
  } cases[] = {
      {"another folder's broker", [](SetupPackage&) {}, dir_ + "/other/KIVHostBroker.exe"},
      {"not a stream scope", [](SetupPackage& p) { p.scope = "host-v1"; }, ""},
      {"broker not listed", [](SetupPackage& p) { p.files = {"KIVHostMaintenance.exe"}; }, ""},
      {"folder in other letter case", [this](SetupPackage& p) { p.directory = dir_ + "/PKG"; }, ""},
  };
  for (const Case& c : cases) {
    SetupPackage p = package_;
    c.change(p);
    pid_t pid = c.image.empty() ? broker : Start(c.image);
    EXPECT_FALSE(streamBootstrapPeer(p, tokens_, static_cast<uint32_t>(pid))) << c.name;
  }
  // A process that is not SYSTEM: a child that dropped to another uid.
  const std::string image = dir_ + "/pkg/KIVHostBroker.exe";
  pid_t user = ::fork();
  if (user == 0) {
    if (::setgid(54321) != 0 || ::setuid(54321) != 0) ::_exit(126);
    ::execl(image.c_str(), image.c_str(), "60", nullptr);
    ::_exit(127);
  }
  children_.push_back(user);
  for (int i = 0; i < 500; ++i) {
    std::error_code ec;
    if (fs::read_symlink("/proc/" + std::to_string(user) + "/exe", ec) == dir_ + "/pkg/KIVHostBroker.exe") break;
    ::usleep(2000);
  }
  EXPECT_FALSE(streamBootstrapPeer(package_, tokens_, static_cast<uint32_t>(user)));
  EXPECT_FALSE(streamBootstrapPeer(package_, tokens_, 0));
}

}  // namespace
}  // namespace kiv::cmd::servicesetup

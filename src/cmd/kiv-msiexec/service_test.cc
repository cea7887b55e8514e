// The machine service's package, KIVHostService.msi, built by wixl: its tables read and held to
// the service package's shape (a table of mutated packages), the bootstrap record's values from
// the command line, and the install laid out as a development install under this test's pins
// (the broker end-to-end hierarchy), the broker's first start deciding the exit code. Then the
// program itself, signed by osslsigncode, under a supervisor whose broker is a stand-in that
// runs only when the bootstrap record names the owner.
#include "cmd/kiv-msiexec/service.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <initializer_list>
#include <iterator>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

#include "cmd/kiv-msiexec/installer.h"
#include "cmd/kiv-msiexec/servicepackage_testing.h"
#include "host/custody/bootstrap.h"
#include "host/custody/custody.h"
#include "host/devinstall/devinstall.h"
#include "platform/authenticode/signing_testing.h"
#include "host/devinstall/signer.h"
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

constexpr const char* kProductCode = testing::kServiceProductCode;

using ::kiv::platform::testing::EnvironWith;

// The service package's source, its feature's references ending in a marker the table's cases
// replace (Build drops it).
std::string ServiceSource() { return testing::ServicePackageSource("EXTRAREF"); }

std::string Replaced(std::string text, const std::string& from, const std::string& to) {
  const size_t at = text.find(from);
  EXPECT_NE(at, std::string::npos) << from;
  if (at != std::string::npos) text.replace(at, from.size(), to);
  return text;
}

std::string ReadText(const std::string& path) {
  std::ifstream in(path);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

class ServicePackageTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_NO_FATAL_FAILURE(testing::MakeRootAndSource(root_, src_, "/tmp/kmsXXXXXX"));
    // Five distinct programs (the install checks they are Linux programs, and signs them).
    for (int i = 1; i <= 5; ++i) {
      fs::copy_file(i == 1 ? KIV_FAKE_BROKER : "/bin/true", src_ + "/prog" + std::to_string(i));
      std::ofstream(src_ + "/prog" + std::to_string(i), std::ios::app) << std::string(static_cast<size_t>(i), 'x');
    }
  }
  void TearDown() override { fs::remove_all(src_); }

  // Builds the package from the source; the path, or empty when wixl refused it.
  std::string Build(const std::string& source, const std::string& name = "KIVHostService.msi") {
    std::string text = source;
    if (const size_t at = text.find("EXTRAREF"); at != std::string::npos) text.erase(at, 8);
    std::ofstream(src_ + "/p.wxs") << text;
    const std::string out = src_ + "/" + name;
    fs::remove(out);
    if (Sh("cd " + src_ + " && wixl -a x64 -o '" + out + "' p.wxs 2>/dev/null") != 0) return "";
    return out;
  }

  host::custody::Environment Env() const {
    host::custody::Environment env;
    env.roots = root_->roots();
    env.ids = platform::DefaultFileIdentity();
    return env;
  }

  ServiceInstallerSetup Setup(bool broker_starts = true) {
    ServiceInstallerSetup setup{root_->roots(), Env(), nullptr, {KIV_E2E_SIGNING, 61871}, nullptr};
    setup.verify = [](const std::string&) { return Ok(); };
    setup.start_broker = [this, broker_starts]() -> Status {
      ++broker_starts_;
      // At the first start the package and the bootstrap record are there.
      EXPECT_TRUE(fs::exists(root_->roots().ProgramFiles() + "/KIV/Host/installed.json"));
      EXPECT_TRUE(Bootstrap());
      if (!broker_starts) return Fail(Error::New("the broker exited while starting"));
      return Ok();
    };
    return setup;
  }

  platform::Registry Machine() const { return platform::Registry(root_->roots().RegistryStore()); }
  Result<platform::RegistryKey> Bootstrap() const {
    return Machine().Open(platform::Hive::LocalMachine(), host::custody::kBootstrapKey);
  }
  std::map<std::string, std::string> BootstrapRecord() const {
    std::map<std::string, std::string> out;
    Result<platform::RegistryKey> key = Bootstrap();
    if (!key) return out;
    Result<std::vector<std::string>> names = key->ValueNames();
    if (!names) return out;
    for (const std::string& name : *names) out[name] = *key->QueryString(name);
    return out;
  }
  void ExpectNothingInstalled() const {
    EXPECT_FALSE(fs::exists(root_->roots().ProgramFiles() + "/KIV/Host/installed.json"));
    EXPECT_FALSE(fs::exists(root_->roots().Under("/services/KIVHostBroker")));
    EXPECT_FALSE(Bootstrap());
  }

  std::optional<platform::TempRoot> root_;
  std::string src_;
  int broker_starts_ = 0;
};

TEST_F(ServicePackageTest, ReadsTheTablesAndRefusesWhatIsNoServicePackage) {
  const std::string base = ServiceSource();
  const std::string msi = Build(base);
  ASSERT_FALSE(msi.empty());
  Result<platform::MsiDatabase> db = platform::MsiDatabase::Open(msi);
  ASSERT_TRUE(db);
  Result<ServicePackage> read = ReadServicePackage(*db, root_->roots());
  ASSERT_TRUE(read) << read.error().Text();
  EXPECT_EQ(read->product_code, kProductCode);
  EXPECT_EQ(read->package_directory, root_->roots().ProgramFiles() + "/KIV/Host/bin/0.1.0-dev");
  EXPECT_EQ(read->files, (std::map<std::string, std::string>{{"F1", "KIVHostBroker.exe"},
                                                             {"F2", "KIVHostSession.exe"},
                                                             {"F3", "kiv-ruri.exe"},
                                                             {"F4", "KIVHostPreview.exe"},
                                                             {"F5", "KIVHostServiceSetup.exe"}}));
  EXPECT_EQ(read->sizes.at("F3"), static_cast<int64_t>(fs::file_size(src_ + "/prog3")));
  EXPECT_EQ(read->folders, std::vector<std::string>{root_->roots().ProgramFiles() + "/KIV/Host/logs"});
  EXPECT_EQ(read->cabinet, "service.cab");

  const std::string extra_component =
      "<Component Id=\"X\" Guid=\"11111111-2222-3333-4444-00000000000A\">XBODY</Component>";
  struct Case {
    const char* what;
    std::string from, to;
    std::string feature = "";  // what the feature adds
  };
  const std::vector<Case> cases = {
      {"a sixth file", "</Directory>\n            </Directory>\n            <Directory Id=\"LOGDIR\"",
       Replaced(extra_component, "XBODY", "<File Id=\"F6\" Name=\"extra.exe\" Source=\"prog2\" KeyPath=\"yes\"/>") +
           "</Directory>\n            </Directory>\n            <Directory Id=\"LOGDIR\"",
       "<ComponentRef Id=\"X\"/>"},
      {"a program outside the package folder", "<Directory Id=\"INSTALLDIR\" Name=\"0.1.0-dev\">",
       "<Directory Id=\"INSTALLDIR\" Name=\"0.2.0\">"},
      {"a program of another name", "Name=\"KIVHostPreview.exe\"", "Name=\"KIVHostPreview2.exe\""},
      {"the broker under another account", "Account=\"LocalSystem\"", "Account=\"NT SERVICE\\KIVHostBroker\""},
      {"the runtime without its service argument", "Arguments=\"service\"", "Arguments=\"serve\""},
      {"a service of another name", "Name=\"RUZOzar\"", "Name=\"Other\""},
      {"the runtime's service missing",
       "<ServiceInstall Id=\"S2\" Name=\"RUZOzar\" Type=\"ownProcess\" Start=\"demand\" ErrorControl=\"normal\" "
       "Account=\"NT SERVICE\\RUZOzar\" Arguments=\"service\"/>",
       ""},
      {"a folder created outside the install tree", "<Directory Id=\"LOGDIR\" Name=\"logs\">",
       "<Directory Id=\"LOGDIR\" Name=\"..\">"},
      {"a folder created in another program's data", "<Directory Id=\"TARGETDIR\" Name=\"SourceDir\">",
       "<Directory Id=\"TARGETDIR\" Name=\"SourceDir\"><Directory Id=\"CommonAppDataFolder\"><Directory "
       "Id=\"OTHER\" Name=\"dpkg\"><Component Id=\"Other\" Guid=\"11111111-2222-3333-4444-00000000000B\">"
       "<CreateFolder/></Component></Directory></Directory>", "<ComponentRef Id=\"Other\"/>"},
      {"a registry value", "<CreateFolder/>",
       "<CreateFolder/><RegistryValue Root=\"HKLM\" Key=\"Software\\KIV\" Name=\"x\" Type=\"string\" Value=\"y\"/>"},
      {"a custom action", "<Feature Id=\"Main\"",
       "<CustomAction Id=\"Run\" Directory=\"INSTALLDIR\" ExeCommand=\"cmd.exe\" Return=\"ignore\"/>"
       "<InstallExecuteSequence><Custom Action=\"Run\" After=\"InstallFiles\"/></InstallExecuteSequence>"
       "<Feature Id=\"Main\""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string path = Build(Replaced(Replaced(base, c.from, c.to), "EXTRAREF", c.feature));
    ASSERT_FALSE(path.empty()) << "wixl refused the mutated source";
    Result<platform::MsiDatabase> mutated = platform::MsiDatabase::Open(path);
    ASSERT_TRUE(mutated);
    EXPECT_FALSE(ReadServicePackage(*mutated, root_->roots()));
    EXPECT_EQ(InstallServicePackage(path, {{"OWNERSID", "S-1-5-21-1-2-3-1001"}}, Setup()), kExitInstallFailure);
    ExpectNothingInstalled();
  }
  EXPECT_EQ(broker_starts_, 0);
}

TEST_F(ServicePackageTest, BootstrapValuesFromTheProperties) {
  using Values = std::map<std::string, std::string>;
  const std::string nonce = "00112233445566778899aabbccddeeff";
  struct Case {
    const char* what;
    Values properties;
    std::optional<Values> values;
  };
  const std::vector<Case> cases = {
      {"an owner", {{"OWNERSID", "S-1-5-21-1-2-3-1001"}}, Values{{"OwnerSID", "S-1-5-21-1-2-3-1001"}}},
      {"the setup program's origin",
       {{"SOURCEPID", "4242"}, {"SOURCESTART", "133000000000000000"}, {"SOURCENONCE", nonce}},
       Values{{"SourcePID", "4242"}, {"SourceStart", "133000000000000000"}, {"Nonce", nonce}}},
      {"an empty owner beside the origin",
       {{"OWNERSID", ""}, {"SOURCEPID", "1"}, {"SOURCESTART", "0"}, {"SOURCENONCE", nonce}},
       Values{{"SourcePID", "1"}, {"SourceStart", "0"}, {"Nonce", nonce}}},
      {"LocalSystem as the owner", {{"OWNERSID", "S-1-5-18"}}, std::nullopt},
      {"an owner that is no SID", {{"OWNERSID", "S-1-5-21-x"}}, std::nullopt},
      {"an owner and an origin", {{"OWNERSID", "S-1-5-21-1-2-3-1001"}, {"SOURCEPID", "1"}}, std::nullopt},
      {"nothing", {}, std::nullopt},
      {"no nonce", {{"SOURCEPID", "4242"}, {"SOURCESTART", "1"}}, std::nullopt},
      {"process id 0", {{"SOURCEPID", "0"}, {"SOURCESTART", "1"}, {"SOURCENONCE", nonce}}, std::nullopt},
      {"a process id over 32 bits",
       {{"SOURCEPID", "4294967296"}, {"SOURCESTART", "1"}, {"SOURCENONCE", nonce}}, std::nullopt},
      {"a start over 64 bits",
       {{"SOURCEPID", "1"}, {"SOURCESTART", "18446744073709551616"}, {"SOURCENONCE", nonce}}, std::nullopt},
      {"a short nonce", {{"SOURCEPID", "1"}, {"SOURCESTART", "1"}, {"SOURCENONCE", nonce.substr(1)}}, std::nullopt},
      {"a nonce that is no hexadecimal",
       {{"SOURCEPID", "1"}, {"SOURCESTART", "1"}, {"SOURCENONCE", "g" + nonce.substr(1)}}, std::nullopt},
      {"a property the package does not take", {{"OWNERSID", "S-1-5-21-1-2-3-1001"}, {"INSTALLDIR", "/x"}},
       std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Result<Values> values = BootstrapValues(c.properties);
    ASSERT_EQ(values.has_value(), c.values.has_value());
    if (values) {
      EXPECT_EQ(*values, *c.values);
    }
  }
}

TEST_F(ServicePackageTest, InstallsThroughTheDevelopmentInstallAndStartsTheBroker) {
  const std::string msi = Build(ServiceSource());
  ASSERT_FALSE(msi.empty());
  const std::string nonce = "00112233445566778899AABBCCDDEEFF";
  InstallerSetup installer{root_->roots(), Env(), nullptr, nullptr};
  ServiceInstallerSetup setup = Setup();
  installer.install_service = [&setup](const std::string& path, const std::map<std::string, std::string>& p) {
    return InstallServicePackage(path, p, setup);
  };
  // Without "/qn", as the setup program runs it without an owner.
  ASSERT_EQ(RunInstaller({"/i", msi, "SOURCEPID=4242", "SOURCESTART=133000000000000000", "SOURCENONCE=" + nonce},
                         installer),
            kExitSuccess);
  EXPECT_EQ(broker_starts_, 1);
  EXPECT_EQ(BootstrapRecord(), (std::map<std::string, std::string>{
                                   {"SourcePID", "4242"}, {"SourceStart", "133000000000000000"}, {"Nonce", nonce}}));

  // The programs as the package holds them, each signed; the services recorded; the folder made.
  const std::string package = root_->roots().ProgramFiles() + "/KIV/Host/bin/0.1.0-dev";
  for (int i = 1; i <= 5; ++i) {
    const std::string member = host::devinstall::DevProgramMembers()[static_cast<size_t>(i - 1)];
    EXPECT_EQ(ReadText(package + "/" + member), ReadText(src_ + "/prog" + std::to_string(i))) << member;
    EXPECT_TRUE(fs::exists(package + "/" + member + ".p7s")) << member;
  }
  platform::FileServiceManager services(root_->roots().Under("/services"));
  Result<platform::ServiceConfig> broker = services.QueryConfig("KIVHostBroker");
  ASSERT_TRUE(broker);
  EXPECT_EQ(broker->image, package + "/KIVHostBroker.exe");
  Result<platform::ServiceConfig> runtime = services.QueryConfig("RUZOzar");
  ASSERT_TRUE(runtime);
  EXPECT_EQ(runtime->uid, 61871u);
  EXPECT_TRUE(fs::is_directory(root_->roots().ProgramFiles() + "/KIV/Host/logs"));
  // The package opens under the pins, unprovisioned: the broker's first start provisions it.
  host::custody::Environment env = Env();
  env.publisher = host::custody::PinnedPublisher(host::custody::BuildPublisherProfile(root_->roots()));
  Result<std::map<uid_t, std::string>> accounts = services.ServiceAccounts();
  ASSERT_TRUE(accounts);
  env.ids.service_accounts = *accounts;
  EXPECT_TRUE(host::custody::OpenPackage(env, "installed.json", false));
  Result<platform::RegistryKey> record = Machine().Open(platform::Hive::LocalMachine(),
                                                        std::string(kUninstallKey) + "\\" + kProductCode);
  ASSERT_TRUE(record);
  EXPECT_EQ(*record->QueryString(kInstallLocationValue), package);
  // The work folder the cabinet was extracted in is gone.
  EXPECT_TRUE(fs::is_empty(root_->roots().Under("/var/lib/kiv-installer")));

  // A second install over the installed package is refused, the broker not started again.
  EXPECT_EQ(RunInstaller({"/i", msi, "/qn", "OWNERSID=S-1-5-21-1-2-3-1001"}, installer), kExitInstallFailure);
  EXPECT_EQ(broker_starts_, 1);
  EXPECT_EQ(BootstrapRecord().count("Nonce"), 1u);
}

// The publisher check and everything after it read the installer's own copy: a package file
// rewritten once it was checked changes nothing of what is laid out.
TEST_F(ServicePackageTest, WhatIsLaidOutIsTheCopyThePublisherCheckRead) {
  const std::string msi = Build(ServiceSource());
  ASSERT_FALSE(msi.empty());
  ServiceInstallerSetup setup = Setup();
  std::string checked;
  setup.verify = [&msi, &checked](const std::string& path) -> Status {
    checked = path;
    std::ofstream(msi, std::ios::trunc) << "no installer database";
    return Ok();
  };
  EXPECT_EQ(InstallServicePackage(msi, {{"OWNERSID", "S-1-5-21-1-2-3-1001"}}, setup), kExitSuccess);
  EXPECT_NE(checked, msi);
  EXPECT_EQ(checked.rfind(root_->roots().Under("/var/lib/kiv-installer/"), 0), 0u) << checked;
  EXPECT_EQ(ReadText(root_->roots().ProgramFiles() + "/KIV/Host/bin/0.1.0-dev/kiv-ruri.exe"),
            ReadText(src_ + "/prog3"));
}

TEST_F(ServicePackageTest, ExitCodesOfTheServicePackage) {
  const std::string msi = Build(ServiceSource());
  ASSERT_FALSE(msi.empty());
  fs::create_directories(src_ + "/text");
  std::ofstream(src_ + "/text/KIVHostService.msi") << "no installer database";
  InstallerSetup installer{root_->roots(), Env(), nullptr, nullptr};
  ServiceInstallerSetup setup = Setup();
  installer.install_service = [&setup](const std::string& path, const std::map<std::string, std::string>& p) {
    return InstallServicePackage(path, p, setup);
  };
  const std::string owner = "OWNERSID=S-1-5-21-1-2-3-1001";
  struct Case {
    const char* what;
    std::vector<std::string> args;
    int code;
  };
  const std::vector<Case> cases = {
      {"a property twice", {"/i", msi, "/qn", owner, owner}, kExitInvalidCommandLine},
      {"quiet twice", {"/i", msi, "/qn", "/qn", owner}, kExitInvalidCommandLine},
      {"an unknown option", {"/i", msi, "/passive", owner}, kExitInvalidCommandLine},
      {"a lower-case property", {"/i", msi, "/qn", "ownersid=S-1-5-21-1-2-3-1001"}, kExitInvalidCommandLine},
      {"a missing package", {"/i", src_ + "/none/KIVHostService.msi", "/qn", owner}, kExitPackageUnopenable},
      {"a text file", {"/i", src_ + "/text/KIVHostService.msi", "/qn", owner}, kExitPackageUnopenable},
      {"LocalSystem as the owner", {"/i", msi, "/qn", "OWNERSID=S-1-5-18"}, kExitInstallFailure},
      {"no owner and no origin", {"/i", msi, "/qn"}, kExitInstallFailure},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(RunInstaller(c.args, installer), c.code);
    ExpectNothingInstalled();
  }
  // A publisher the check refuses.
  setup.verify = [](const std::string&) -> Status { return Fail(Error::New("unsigned")); };
  EXPECT_EQ(RunInstaller({"/i", msi, "/qn", owner}, installer), kExitInstallFailure);
  ExpectNothingInstalled();
  // Without the service installer, the package is refused as well.
  InstallerSetup stage_only{root_->roots(), Env(), nullptr, nullptr};
  EXPECT_EQ(RunInstaller({"/i", msi, "/qn", owner}, stage_only), kExitInstallFailure);
  EXPECT_EQ(broker_starts_, 0);

  // The broker's first start fails: the install fails and is taken back; a second try installs.
  setup = Setup(false);
  EXPECT_EQ(RunInstaller({"/i", msi, "/qn", "/norestart", owner}, installer), kExitInstallFailure);
  EXPECT_EQ(broker_starts_, 1);
  ExpectNothingInstalled();
  EXPECT_FALSE(fs::exists(root_->roots().ProgramFiles() + "/KIV/Host"));
  EXPECT_FALSE(Machine().Open(platform::Hive::LocalMachine(), std::string(kUninstallKey) + "\\" + kProductCode));
  setup = Setup();
  EXPECT_EQ(RunInstaller({"/i", msi, "/qn", "/norestart", owner}, installer), kExitSuccess);
  EXPECT_EQ(broker_starts_, 2);
}

}  // namespace
}  // namespace kiv::cmd::msiexec

namespace kiv::cmd::msiexec {
namespace {

// The program itself as msiexec.exe of a platform root's system folder, pinned to the broker
// end-to-end hierarchy, installing a package that hierarchy signed while a supervisor serves the
// root's services; the broker is the stand-in that starts only when the record names an owner.
class ServiceProgramTest : public ServicePackageTest {
 protected:
  void SetUp() override {
    ServicePackageTest::SetUp();
    ASSERT_EQ(testing::WriteSigningChains(KIV_E2E_SIGNING, src_), 0);
    Programs();
    unsigned_ = Build(ServiceSource(), "unsigned.msi");
    ASSERT_FALSE(unsigned_.empty());
    fs::create_directories(src_ + "/media");
    signed_ = src_ + "/media/KIVHostService.msi";
    ASSERT_EQ(testing::SignServicePackage(KIV_E2E_SIGNING, src_, unsigned_, signed_), 0);
    const platform::Roots& roots = root_->roots();
    testing::LayOutInstallerRoot(roots, KIV_MSIEXEC_E2E, KIV_E2E_SIGNING, 61871);
    manager_.emplace(roots.Under("/services"));
    auto s = testing::SuperviseRoot(*manager_, root_->path());
    ASSERT_TRUE(s) << s.error().Text();
    supervisor_ = std::move(*s);
  }
  void TearDown() override {
    if (supervisor_) {
      auto [ctx, cancel] = WithTimeout(Context::Background(), std::chrono::seconds(20));
      (void)supervisor_->Stop(ctx, "KIVHostBroker");
      supervisor_->Close();
    }
    ServicePackageTest::TearDown();
  }
  // Replaces the package's programs before it is built.
  virtual void Programs() {}
  // The installer's exit status, run with only the system root and the control channel.
  int Run(const std::vector<std::string>& args) {
    return testing::RunInstaller(*root_, args);
  }
  platform::ServiceStatus Broker() const {
    Result<platform::ServiceStatus> st = manager_->QueryStatus("KIVHostBroker");
    return st ? *st : platform::ServiceStatus{};
  }

  std::string unsigned_, signed_;
  std::optional<platform::FileServiceManager> manager_;
  std::unique_ptr<platform::Supervisor> supervisor_;
};

TEST_F(ServiceProgramTest, InstallsAndStartsTheBrokerForAnOwner) {
  EXPECT_EQ(Run({"/i", signed_, "/qn", "OWNERSID=S-1-5-21-1-2-3-1001"}), kExitSuccess);
  EXPECT_EQ(Broker().state, static_cast<uint32_t>(platform::ServiceState::kRunning));
  EXPECT_EQ(BootstrapRecord(), (std::map<std::string, std::string>{{"OwnerSID", "S-1-5-21-1-2-3-1001"}}));
}

// The setup program with an owner, run as LocalSystem from the package's folder, opens this
// installer, which installs and starts the broker.
TEST_F(ServiceProgramTest, TheSetupProgramInstallsForAnOwnerThroughTheInstaller) {
  const std::string setup = src_ + "/media/KIVHostServiceSetup.exe";
  fs::copy_file(KIV_SERVICE_SETUP, setup);
  const std::string command = "env -i KIV_PLATFORM_ROOT=" + root_->path() + " KIV_SERVICE_CONTROL=" + root_->path() +
                              "/control " + setup + " --owner-sid S-1-5-21-1-2-3-1001";
  const int status = std::system(command.c_str());
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
  EXPECT_EQ(Broker().state, static_cast<uint32_t>(platform::ServiceState::kRunning));
  EXPECT_EQ(BootstrapRecord(), (std::map<std::string, std::string>{{"OwnerSID", "S-1-5-21-1-2-3-1001"}}));
  EXPECT_TRUE(fs::exists(root_->roots().ProgramFiles() + "/KIV/Host/installed.json"));
}

TEST_F(ServiceProgramTest, AFailedFirstStartFailsTheInstall) {
  // The stand-in broker starts only for an owner: with the setup program's origin it exits.
  EXPECT_EQ(Run({"/i", signed_, "SOURCEPID=4242", "SOURCESTART=1", "SOURCENONCE=00112233445566778899aabbccddeeff"}),
            kExitInstallFailure & 0xff);
  // Its last status, read before the rollback removed its record.
  EXPECT_FALSE(manager_->QueryStatus("KIVHostBroker"));
  ExpectNothingInstalled();
}

TEST_F(ServiceProgramTest, RefusesAnUnsignedPackageAndAMissingSettingsFile) {
  const std::string media = src_ + "/unsigned";
  fs::create_directories(media);
  fs::copy_file(unsigned_, media + "/KIVHostService.msi");
  EXPECT_EQ(Run({"/i", media + "/KIVHostService.msi", "/qn", "OWNERSID=S-1-5-21-1-2-3-1001"}),
            kExitInstallFailure & 0xff);
  ExpectNothingInstalled();
  fs::remove(root_->roots().Under(kServiceSettingsPath));
  EXPECT_EQ(Run({"/i", signed_, "/qn", "OWNERSID=S-1-5-21-1-2-3-1001"}), kExitInstallFailure & 0xff);
  ExpectNothingInstalled();
  EXPECT_EQ(Broker().state, static_cast<uint32_t>(platform::ServiceState::kStopped));
}

}  // namespace
}  // namespace kiv::cmd::msiexec

namespace kiv::cmd::msiexec {
namespace {

constexpr uid_t kSetupUid = 1000;

std::string FileBytes(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), {});
}

// The setup program's side without an owner: its bootstrap exchange, built as the package's
// KIVHostServiceSetup.exe and run from the package's folder as a user in a login session of its
// own, while the installer it names in SOURCEPID, SOURCESTART and SOURCENONCE installs the package
// and starts the broker, whose first start runs the broker's own bootstrap.
class ServiceBootstrapTest : public ServiceProgramTest {
 protected:
  void Programs() override {
    fs::copy_file(KIV_BOOTSTRAP_BROKER, src_ + "/prog1", fs::copy_options::overwrite_existing);
    fs::copy_file(KIV_SETUP_BOOTSTRAP_CLIENT, src_ + "/prog5", fs::copy_options::overwrite_existing);
  }
  // Starts the setup side as the user; its pid.
  pid_t StartSetup(const std::string& nonce) {
    const std::string media = src_ + "/media";
    const std::string image = media + "/KIVHostServiceSetup.exe";
    fs::copy_file(src_ + "/prog5", image);
    const std::string bytes = FileBytes(image);
    Result<std::unique_ptr<host::devinstall::DevSigner>> signer = host::devinstall::DevSigner::Load(KIV_E2E_SIGNING);
    EXPECT_TRUE(signer);
    if (!signer) return -1;
    Result<Bytes> signature = (*signer)->SignDetached(AsBytes(bytes));
    EXPECT_TRUE(signature);
    if (!signature) return -1;
    std::ofstream(image + ".p7s", std::ios::binary)
        .write(reinterpret_cast<const char*>(signature->data()), static_cast<std::streamsize>(signature->size()));
    for (const std::string& d : {src_, media}) ::chmod(d.c_str(), 0755);
    ::chmod(image.c_str(), 0755);
    fs::create_directories(root_->roots().Under("/var/lib/kiv-test"));
    const std::string pipes = root_->roots().PipeNamespace();
    // Built before the fork: the child of a process with other threads must not allocate.
    std::vector<std::string> set = {"KIV_SETUP_PIPES=" + pipes, "KIV_SETUP_NONCE=" + nonce};
    std::vector<char*> envp = EnvironWith(set);
    char* argv[] = {const_cast<char*>(image.c_str()), nullptr};
    const std::string login_uid = std::to_string(kSetupUid);
    const pid_t child = ::fork();
    if (child == 0) {
      // A login of the user's own: its audit session.
      const int login = ::open("/proc/self/loginuid", O_WRONLY | O_CLOEXEC);
      if (login >= 0) {
        (void)!::write(login, login_uid.data(), login_uid.size());
        ::close(login);
      }
      if (::setresgid(kSetupUid, kSetupUid, kSetupUid) != 0 || ::setresuid(kSetupUid, kSetupUid, kSetupUid) != 0) {
        ::_exit(20);
      }
      ::execve(image.c_str(), argv, envp.data());
      ::_exit(21);
    }
    return child;
  }
};

TEST_F(ServiceBootstrapTest, TheSetupProgramBecomesTheOwnerThroughTheInstallersRecord) {
  const std::string nonce = "0f1e2d3c4b5a69788796a5b4c3d2e1f0";
  const pid_t setup = StartSetup(nonce);
  ASSERT_GT(setup, 0);
  std::optional<platform::Process> process;
  for (int i = 0; i < 500 && !process; ++i) {
    Result<platform::Process> p = platform::Process::Open(setup);
    if (p && p->ImagePath() && *p->ImagePath() == src_ + "/media/KIVHostServiceSetup.exe") process.emplace(std::move(*p));
    if (!process) ::usleep(2000);
  }
  ASSERT_TRUE(process);
  EXPECT_EQ(Run({"/i", signed_, "SOURCEPID=" + std::to_string(setup), "SOURCESTART=" + std::to_string(process->start()),
                 "SOURCENONCE=" + nonce}),
            kExitSuccess);
  int status = 0;
  ASSERT_EQ(::waitpid(setup, &status, 0), setup);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0) << "the setup side saw the broker's confirmation";
  EXPECT_EQ(Broker().state, static_cast<uint32_t>(platform::ServiceState::kRunning));
  EXPECT_EQ(ReadText(root_->roots().Under("/var/lib/kiv-test/owner")),
            platform::UserSID(platform::DefaultFileIdentity(), kSetupUid));
  // The broker consumed the origin.
  EXPECT_TRUE(BootstrapRecord().empty());
}

TEST_F(ServiceBootstrapTest, ASetupProgramThatIsGoneFailsTheFirstStartAndTheInstall) {
  const std::string nonce = "0f1e2d3c4b5a69788796a5b4c3d2e1f0";
  const pid_t setup = StartSetup(nonce);
  ASSERT_GT(setup, 0);
  ::kill(setup, SIGKILL);
  ASSERT_EQ(::waitpid(setup, nullptr, 0), setup);
  EXPECT_EQ(Run({"/i", signed_, "SOURCEPID=" + std::to_string(setup), "SOURCESTART=1", "SOURCENONCE=" + nonce}),
            kExitInstallFailure & 0xff);
  EXPECT_FALSE(fs::exists(root_->roots().Under("/var/lib/kiv-test/owner")));
  ExpectNothingInstalled();
}

}  // namespace
}  // namespace kiv::cmd::msiexec

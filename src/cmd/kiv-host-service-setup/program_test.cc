// The setup program itself, pinned to the development signing hierarchy, run from a folder of
// its own beside an installer package that hierarchy signed (wixl, osslsigncode), with a
// stand-in installer in the platform root's system folder that records its arguments and ends
// with the code it is told. The owner path end to end, and the refusals that start no installer.
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <initializer_list>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

#include "platform/authenticode/signing_testing.h"
#include "platform/process/environ_testing.h"

namespace {

namespace fs = std::filesystem;
using kiv::platform::testing::Sh;

using ::kiv::platform::testing::EnvironWith;

std::string ReadText(const std::string& path) {
  std::ifstream in(path);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

class ServiceSetupProgramTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    char tmpl[] = "/tmp/kspXXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    suite_ = tmpl;
    const std::string sign = suite_ + "/sign";
    fs::create_directories(sign);
    const std::string from = KIV_E2E_SIGNING;
    ASSERT_EQ(Sh("cat " + from + "/signer.pem " + from + "/chain.pem > " + sign + "/full.pem && cat " + from +
                 "/tsa.pem " + from + "/tsa-root.pem > " + sign + "/tsachain.pem && cp " + from + "/signer.key " +
                 from + "/tsa.key " + sign + "/"),
              0);
    std::ofstream(sign + "/payload.txt") << "payload";
    std::ofstream(sign + "/product.wxs") << kiv::platform::testing::WixPackageSource("", "");
    ASSERT_EQ(Sh("cd " + sign + " && wixl -o unsigned.msi product.wxs"), 0);
    ASSERT_EQ(Sh("cd " + sign + " && osslsigncode sign -certs full.pem -key signer.key -h sha256 "
                 "-TSA-certs tsachain.pem -TSA-key tsa.key -in unsigned.msi -out signed.msi"),
              0);
    // The same package signed by a publisher of its own.
    ASSERT_EQ(Sh("cd " + sign + " && openssl req -x509 -newkey rsa:2048 -nodes -keyout other.key -out other.pem "
                 "-subj /CN=other -days 2 && osslsigncode sign -certs other.pem -key other.key -h sha256 "
                 "-TSA-certs tsachain.pem -TSA-key tsa.key -in unsigned.msi -out other.msi"),
              0);
  }
  static void TearDownTestSuite() { fs::remove_all(suite_); }

  void SetUp() override {
    char tmpl[] = "/tmp/kssXXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    root_ = dir_ + "/r";
    media_ = dir_ + "/media";
    fs::create_directories(root_ + "/System32");
    fs::create_directories(root_ + "/etc/ssl/certs");
    fs::create_directories(media_);
    fs::copy_file(std::string(KIV_E2E_SIGNING) + "/tsa-root.pem", root_ + "/etc/ssl/certs/ca-certificates.crt");
    const std::string installer = root_ + "/System32/msiexec.exe";
    std::ofstream(installer) << "#!/bin/sh\nprintf '[%s]' \"$@\" > " << dir_ << "/installer-args\nexit $(cat " << dir_
                             << "/installer-exit)\n";
    ::chmod(installer.c_str(), 0755);
    SetInstallerExit(0);
    fs::copy_file(suite_ + "/sign/signed.msi", media_ + "/KIVHostService.msi");
    program_ = media_ + "/KIVHostServiceSetup.exe";
    fs::copy_file(KIV_SERVICE_SETUP, program_);
  }
  void TearDown() override { fs::remove_all(dir_); }

  void SetInstallerExit(int code) { std::ofstream(dir_ + "/installer-exit", std::ios::trunc) << code; }

  // Runs the program with the arguments, in the platform root, without a display.
  int Run(const std::string& program, const std::vector<std::string>& args) {
    std::vector<std::string> set = {"KIV_PLATFORM_ROOT=" + root_};
    std::vector<char*> envp = EnvironWith(set, {"DISPLAY"});
    std::vector<char*> argv{const_cast<char*>(program.c_str())};
    for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    pid_t pid = ::fork();
    if (pid == 0) {
      ::execve(program.c_str(), argv.data(), envp.data());
      ::_exit(127);
    }
    int status = 0;
    ::waitpid(pid, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }
  bool InstallerRan() const { return fs::exists(dir_ + "/installer-args"); }

  static std::string suite_;
  std::string dir_, root_, media_, program_;
};

std::string ServiceSetupProgramTest::suite_;

TEST_F(ServiceSetupProgramTest, InstallsForAnOwnerThroughTheInstaller) {
  // The test runs as LocalSystem: the installer is opened, not elevated, and runs quietly.
  SetInstallerExit(3010 & 0xFF);
  EXPECT_EQ(Run(program_, {"--owner-sid", "S-1-5-21-1-2-3-1001"}), 0);
  EXPECT_EQ(ReadText(dir_ + "/installer-args"),
            "[/i][" + media_ + "/KIVHostService.msi][/qn][OWNERSID=S-1-5-21-1-2-3-1001]");
}

TEST_F(ServiceSetupProgramTest, AFailingInstallerFails) {
  SetInstallerExit(1603 & 0xFF);
  EXPECT_EQ(Run(program_, {"--owner-sid", "S-1-5-21-1-2-3-1001"}), 2);
  EXPECT_TRUE(InstallerRan());
}

TEST_F(ServiceSetupProgramTest, RefusalsStartNoInstaller) {
  struct Case {
    std::string name;
    std::function<void()> arrange;
    std::vector<std::string> args;
  } cases[] = {
      {"owner LocalSystem", [] {}, {"--owner-sid", "S-1-5-18"}},
      // LocalSystem in session 0 has no console identity to install for.
      {"no owner outside a session", [] {}, {}},
      {"unsigned package", [this] { fs::copy_file(suite_ + "/sign/unsigned.msi", media_ + "/KIVHostService.msi",
                                                  fs::copy_options::overwrite_existing); },
       {"--owner-sid", "S-1-5-21-1-2-3-1001"}},
      {"another publisher's package", [this] { fs::copy_file(suite_ + "/sign/other.msi", media_ + "/KIVHostService.msi",
                                                             fs::copy_options::overwrite_existing); },
       {"--owner-sid", "S-1-5-21-1-2-3-1001"}},
      {"package with a second link",
       [this] { fs::create_hard_link(media_ + "/KIVHostService.msi", dir_ + "/second.msi"); },
       {"--owner-sid", "S-1-5-21-1-2-3-1001"}},
      {"another program name",
       [this] {
         fs::rename(program_, media_ + "/setup.exe");
         program_ = media_ + "/setup.exe";
       },
       {"--owner-sid", "S-1-5-21-1-2-3-1001"}},
      {"unknown argument", [] {}, {"--install"}},
      {"upgrade without an installed package", [] {}, {"--upgrade"}},
  };
  for (const Case& c : cases) {
    TearDown();
    SetUp();
    c.arrange();
    EXPECT_EQ(Run(program_, c.args), 2) << c.name;
    EXPECT_FALSE(InstallerRan()) << c.name;
  }
}

}  // namespace

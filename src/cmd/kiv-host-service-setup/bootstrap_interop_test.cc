// The setup program's bootstrap exchange against the broker's own bootstrap (host/custody): the
// exchange, built into a small program copied into the setup user's folder as
// KIVHostServiceSetup.exe and run as that user, answers the broker's hello as the broker checks
// it, and the broker's confirmation carries the nonce the exchange expects.
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

#include "host/custody/bootstrap.h"
#include "host/custody/fixture_testing.h"
#include "host/machineservice/ipcfailure.h"
#include "platform/process/environ_testing.h"
#include "platform/process/process.h"
#include "platform/registry/registry.h"

namespace kiv::host::custody {
namespace {

namespace fs = std::filesystem;

constexpr uid_t kSetupUid = 1000;

using testing::StatedTokens;  // the setup user has a console session

using ::kiv::platform::testing::EnvironWith;

TEST(ServiceSetupBootstrapTest, TheBrokersBootstrapTakesTheSetupProgramsAnswer) {
  std::ifstream in(KIV_SETUP_BOOTSTRAP_CLIENT, std::ios::binary);
  const std::string image_bytes((std::istreambuf_iterator<char>(in)), {});
  ASSERT_FALSE(image_bytes.empty());
  std::unique_ptr<testing::PackageFixture> f = testing::PackageFixture::Make();
  ASSERT_TRUE(f);
  f->AddMember("KIVHostServiceSetup.exe", image_bytes);
  f->Publish();
  Result<Package> package = OpenPackage(f->env, "installed.json", false);
  ASSERT_TRUE(package) << package.error().Text();

  const std::string home = f->root().path() + "/home";
  const std::string setup_dir = home + "/setup";
  fs::create_directories(setup_dir);
  for (const std::string& d : {home, setup_dir, f->root().roots().PipeNamespace(), f->root().path() + "/run",
                               f->root().path() + "/run/kiv"}) {
    ::chmod(d.c_str(), 0755);
  }
  const std::string image = setup_dir + "/KIVHostServiceSetup.exe";
  std::ofstream(image, std::ios::binary) << image_bytes;
  ::chmod(image.c_str(), 0755);
  std::ofstream(image + ".p7s", std::ios::binary) << testing::FakeSignatureFor(image_bytes);
  ::chmod((image + ".p7s").c_str(), 0644);

  const std::string nonce = "0f1e2d3c4b5a69788796a5b4c3d2e1f0";
  std::vector<std::string> set = {"KIV_SETUP_PIPES=" + f->root().roots().PipeNamespace(), "KIV_SETUP_NONCE=" + nonce};
  std::vector<char*> envp = EnvironWith(set);
  char* argv[] = {const_cast<char*>(image.c_str()), nullptr};
  pid_t child = ::fork();
  if (child == 0) {
    if (::setresgid(kSetupUid, kSetupUid, kSetupUid) != 0 || ::setresuid(kSetupUid, kSetupUid, kSetupUid) != 0) {
      ::_exit(20);
    }
    ::execve(image.c_str(), argv, envp.data());
    ::_exit(21);
  }
  ASSERT_GT(child, 0);
  for (int i = 0; i < 500; ++i) {
    Result<platform::Process> p = platform::Process::Open(child);
    if (p && p->ImagePath() && *p->ImagePath() == image) break;
    ::usleep(2000);
  }
  Result<platform::Process> p = platform::Process::Open(child);
  ASSERT_TRUE(p);

  // The installer's values, as the broker's first start finds them.
  platform::Registry registry(f->root().roots().RegistryStore());
  Result<platform::SecurityDescriptor> sd = platform::ParseSDDL("O:SYG:SYD:P(A;;KA;;;SY)(A;;KA;;;BA)(A;;KR;;;BU)");
  ASSERT_TRUE(sd);
  Result<platform::RegistryKey> key = registry.Create(platform::Hive::LocalMachine(), kBootstrapKey, *sd);
  ASSERT_TRUE(key);
  ASSERT_TRUE(key->Set("SourcePID", platform::RegistryValue::String(std::to_string(child))));
  ASSERT_TRUE(key->Set("SourceStart", platform::RegistryValue::String(std::to_string(p->start()))));
  ASSERT_TRUE(key->Set("Nonce", platform::RegistryValue::String(nonce)));

  StatedTokens tokens(f->env.ids);
  std::vector<BootstrapOwner> owners;
  BootstrapDeps deps;
  deps.env = f->env;
  deps.registry = &registry;
  deps.tokens = &tokens;
  deps.provision = [&](const Package&, const BootstrapOwner& owner) {
    owners.push_back(owner);
    return Ok();
  };
  Status s = Bootstrap(deps, *package);
  EXPECT_TRUE(s) << (s ? "" : s.error().Text() + " " + machineservice::IPCCheckOf(s.error()));

  int status = 0;
  ::waitpid(child, &status, 0);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0) << "the exchange saw the broker's confirmation";
  ASSERT_EQ(owners.size(), 1u);
  EXPECT_EQ(owners[0].identity.SID, platform::UserSID(f->env.ids, kSetupUid));
  EXPECT_EQ(owners[0].identity.Session, 1u);
}

}  // namespace
}  // namespace kiv::host::custody

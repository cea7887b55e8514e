#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "host/machineservice/refusal.h"
#include "host/streamworker/nativepackage.h"
#include "p2p/streamcredentialv1/streamcredential.h"
#include "platform/module/module.h"

namespace kiv::host::streamworker {
namespace {

namespace fs = std::filesystem;

constexpr const char* kSystemLibrary = "/usr/lib/x86_64-linux-gnu/libz.so.1";

class PackageOpenSSLTest : public ::testing::Test {
 public:
  void SetUp() override {
#if defined(__SANITIZE_ADDRESS__)
    // The address sanitizer's runtime cannot host the C library copy a private module namespace
    // brings (its first call there faults): these run in the optimised build, which has none.
    GTEST_SKIP() << "the package's OpenSSL runs in a private namespace, which the release build tests";
#endif
    char tmpl[] = "/tmp/kivwos-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    dir = tmpl;
  }
  void TearDown() override {
    if (!dir.empty()) fs::remove_all(dir);
  }
  std::string dir;
};

// A package of which every file is a member, as the installed package lists its shadow folder.
class ShadowPackage final : public machineservice::LaunchPackage {
 public:
  explicit ShadowPackage(std::string dir) : dir_(std::move(dir)) { fs::create_directories(dir_ + "/shadow/providers"); }
  void Put(const std::string& member, const std::string& from) {
    fs::create_directories(fs::path(dir_ + "/" + member).parent_path());
    fs::copy_file(from, dir_ + "/" + member, fs::copy_options::overwrite_existing);
  }
  void Write(const std::string& member, const std::string& text) {
    std::ofstream(dir_ + "/" + member) << text;
  }
  Status RequireMember(std::string_view member) const override {
    if (!fs::exists(dir_ + "/" + std::string(member))) return Fail(machineservice::BoundaryRefusal());
    return Ok();
  }
  const platform::PinnedHandle* Member(std::string_view) const override { return nullptr; }
  const std::string& Directory() const override { return dir_; }
  const platform::PinnedHandle* Folder() const override { return nullptr; }

 private:
  std::string dir_;
};

constexpr const char* kSystemCrypto = "/usr/lib/x86_64-linux-gnu/libcrypto.so.3";
constexpr const char* kSystemLegacy = "/usr/lib/x86_64-linux-gnu/ossl-modules/legacy.so";

// The package's configuration maps the legacy provider to its module file.
std::string Config(const std::string& legacy_module) {
  return "openssl_conf = openssl_init\n"
         "[openssl_init]\nproviders = provider_sect\n"
         "[provider_sect]\ndefault = default_sect\nlegacy = legacy_sect\n"
         "[default_sect]\n"
         "[legacy_sect]\nmodule = " + legacy_module + "\n";
}

// The OpenSSL steps load a library into the process's one private namespace and initialise it
// once per process, so each case runs in a child of its own: the answer is its exit code (0 for
// success, 1 for a refusal; anything else is a crash).
int InChild(const std::function<Status()>& steps) {
  const pid_t child = ::fork();
  if (child == 0) {
    const Status s = steps();
    const bool custody =
        !s && Is(s.error(), p2p::streamcredentialv1::CodeError(p2p::streamcredentialv1::Code::kCustody));
    ::_exit(s ? 0 : (custody ? 1 : 3));
  }
  int status = 0;
  if (child < 0 || ::waitpid(child, &status, 0) != child) return -1;
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

TEST_F(PackageOpenSSLTest, ThePackagesOpenSSLWithItsOwnConfigurationAndLegacyProvider) {
  struct Case {
    std::string name;
    std::function<void(ShadowPackage&, const std::string& dir)> arrange;
    int exit;
  };
  const std::vector<Case> cases = {
      {"the package's own", [](ShadowPackage&, const std::string&) {}, 0},
      // The configuration names a legacy provider of another folder: it loads, but it is not the
      // package's.
      {"legacy provider from elsewhere",
       [](ShadowPackage& p, const std::string& dir) {
         fs::create_directories(dir + "/elsewhere");
         fs::copy_file(kSystemLegacy, dir + "/elsewhere/legacy.dll");
         p.Write("shadow/openssl.cnf", Config(dir + "/elsewhere/legacy.dll"));
       },
       1},
      {"no legacy provider", [](ShadowPackage&, const std::string& dir) { fs::remove(dir + "/pkg/shadow/providers/legacy.dll"); },
       1},
      {"no configuration", [](ShadowPackage&, const std::string& dir) { fs::remove(dir + "/pkg/shadow/openssl.cnf"); }, 1},
      {"a crypto library without the init exports",
       [](ShadowPackage& p, const std::string&) { p.Put("shadow/libcrypto-3-x64.dll", kSystemLibrary); }, 1},
      {"no crypto library", [](ShadowPackage&, const std::string& dir) { fs::remove(dir + "/pkg/shadow/libcrypto-3-x64.dll"); },
       1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(dir + "/pkg");
    fs::remove_all(dir + "/elsewhere");
    ShadowPackage pkg(dir + "/pkg");
    pkg.Put("shadow/libcrypto-3-x64.dll", kSystemCrypto);
    pkg.Put("shadow/providers/legacy.dll", kSystemLegacy);
    pkg.Write("shadow/openssl.cnf", Config("legacy.dll"));
    c.arrange(pkg, dir);
    EXPECT_EQ(InChild([&] { return PrepareWorkerOpenSSL(pkg); }), c.exit);
  }
}

// The package's OpenSSL computes with its legacy provider: after the steps, MD4 (the NLA
// account's NT hash) is available from the namespace's library.
TEST_F(PackageOpenSSLTest, TheLegacyProviderServesMD4AfterThePreparation) {
  ShadowPackage pkg(dir + "/pkg");
  pkg.Put("shadow/libcrypto-3-x64.dll", kSystemCrypto);
  pkg.Put("shadow/providers/legacy.dll", kSystemLegacy);
  pkg.Write("shadow/openssl.cnf", Config("legacy.dll"));
  EXPECT_EQ(InChild([&]() -> Status {
              if (Status s = PrepareWorkerOpenSSL(pkg); !s) return s;
              auto crypto = platform::LoadPackageModule(dir + "/pkg/shadow/libcrypto-3-x64.dll");
              if (!crypto) return Fail(crypto.error());
              using Fetch = void* (*)(void*, const char*, const char*);
              auto fetch = reinterpret_cast<Fetch>(platform::PackageModuleSymbol(*crypto, "EVP_MD_fetch"));
              if (fetch == nullptr || fetch(nullptr, "MD4", nullptr) == nullptr) return Fail(Error::New("no MD4"));
              return Ok();
            }),
            0);
}

}  // namespace
}  // namespace kiv::host::streamworker

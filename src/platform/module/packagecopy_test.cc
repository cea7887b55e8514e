// Package copies of the system's OpenSSL loaded beside the program's own: they bind only among
// themselves, take the package's configuration and providers, and leave the program's OpenSSL as
// it was. The program's own OpenSSL counts its allocations, so any call of a package copy that
// lands in it is seen.
#include "platform/module/packagecopy.h"

#include <dlfcn.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>

#include <atomic>
#include <cstring>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include <gtest/gtest.h>

#if defined(__SANITIZE_ADDRESS__)
#include <sanitizer/lsan_interface.h>
#endif

#include "platform/module/module.h"

namespace kiv::platform {
namespace {

namespace fs = std::filesystem;

constexpr const char* kSystem = "/usr/lib/x86_64-linux-gnu/";

std::atomic<uint64_t> g_own_allocations{0};

void* CountingMalloc(size_t n, const char*, int) {
  g_own_allocations.fetch_add(1, std::memory_order_relaxed);
  return std::malloc(n);
}
void* CountingRealloc(void* p, size_t n, const char*, int) {
  g_own_allocations.fetch_add(1, std::memory_order_relaxed);
  return std::realloc(p, n);
}
void CountingFree(void* p, const char*, int) { std::free(p); }

// Set before the program's OpenSSL allocates anything (OpenSSL refuses it later).
const bool g_counting = CRYPTO_set_mem_functions(CountingMalloc, CountingRealloc, CountingFree) == 1;

std::vector<std::pair<std::string, std::string>> OpenSSLVersions() {
  return {{kSystemOpenSSLVersionPrefix, kPackageOpenSSLVersionPrefix}};
}

// The package's OpenSSL under the given file names, in dir; with versions renamed or not.
void LayOut(const std::string& dir, const std::string& crypto, const std::string& ssl, bool rename) {
  fs::create_directories(dir + "/providers");
  auto versions = rename ? OpenSSLVersions() : std::vector<std::pair<std::string, std::string>>{};
  ASSERT_TRUE(MakePackageCopy({std::string(kSystem) + "libcrypto.so.3", dir + "/" + crypto, false, {}, versions}));
  ASSERT_TRUE(MakePackageCopy({std::string(kSystem) + "libssl.so.3", dir + "/" + ssl, false,
                               {{"libcrypto.so.3", crypto}}, versions}));
  ASSERT_TRUE(MakePackageCopy({std::string(kSystem) + "ossl-modules/legacy.so", dir + "/providers/legacy.dll", true,
                               {{"libcrypto.so.3", crypto}}, versions}));
  std::ofstream(dir + "/openssl.cnf") << "openssl_conf = openssl_init\n[openssl_init]\nproviders = provider_sect\n"
                                         "[provider_sect]\nlegacy = legacy_sect\n[legacy_sect]\nmodule = legacy.dll\n";
}

// The values of the dynamic entries of one tag, one a line, as readelf shows them ("[name]").
std::string DynamicEntries(const std::string& path, const std::string& tag) {
  std::string out;
  FILE* p = ::popen(("readelf -d " + path).c_str(), "r");
  if (p == nullptr) return "no readelf";
  char line[1024];
  while (std::fgets(line, sizeof(line), p) != nullptr) {
    std::string l(line);
    if (l.find("(" + tag + ")") == std::string::npos) continue;
    out += l.substr(l.find('['));
  }
  ::pclose(p);
  return out;
}

// Starts the package's OpenSSL with its configuration file and its provider search folder, as
// the worker does; false when a step fails.
bool StartPackageOpenSSL(const PackageModule& crypto, const std::string& config, const std::string& providers) {
  using InitNew = void* (*)();
  using InitFree = void (*)(void*);
  using SetFilename = int (*)(void*, const char*);
  using InitCrypto = int (*)(uint64_t, const void*);
  using SetSearchPath = int (*)(void*, const char*);
  auto sym = [&](const char* name) { return PackageModuleSymbol(crypto, name); };
  void* settings = reinterpret_cast<InitNew>(sym("OPENSSL_INIT_new"))();
  if (settings == nullptr) return false;
  const bool started = reinterpret_cast<SetFilename>(sym("OPENSSL_INIT_set_config_filename"))(settings, config.c_str()) == 1 &&
                       reinterpret_cast<InitCrypto>(sym("OPENSSL_init_crypto"))(0x40, settings) == 1;
  reinterpret_cast<InitFree>(sym("OPENSSL_INIT_free"))(settings);
  return started &&
         reinterpret_cast<SetSearchPath>(sym("OSSL_PROVIDER_set_default_search_path"))(nullptr, providers.c_str()) == 1;
}

class PackageCopyTest : public ::testing::Test {
 public:
  void SetUp() override {
    ASSERT_TRUE(g_counting) << "the program's OpenSSL allocated before the test could count";
    char tmpl[] = "/tmp/kivpcopy-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    dir = tmpl;
  }
  void TearDown() override { fs::remove_all(dir); }
  std::string dir;
};

using SSLMethod = const void* (*)();
using SSLCtxNew = void* (*)(const void* method);
using SSLCtxFree = void (*)(void* ctx);

// Allocations the program's OpenSSL made while a TLS context was made and freed through the libssl
// copy at path.
uint64_t OwnAllocationsOfAContext(const PackageModule& ssl) {
  auto method = reinterpret_cast<SSLMethod>(PackageModuleSymbol(ssl, "TLS_server_method"));
  auto ctx_new = reinterpret_cast<SSLCtxNew>(PackageModuleSymbol(ssl, "SSL_CTX_new"));
  auto ctx_free = reinterpret_cast<SSLCtxFree>(PackageModuleSymbol(ssl, "SSL_CTX_free"));
  EXPECT_TRUE(method != nullptr && ctx_new != nullptr && ctx_free != nullptr);
  if (method == nullptr || ctx_new == nullptr || ctx_free == nullptr) return 0;
  const uint64_t before = g_own_allocations.load();
  void* ctx = ctx_new(method());
  EXPECT_NE(ctx, nullptr);
  ctx_free(ctx);
  return g_own_allocations.load() - before;
}

TEST_F(PackageCopyTest, TheCopiesBindAmongThemselvesAndTakeThePackagesProviders) {
  // The program's OpenSSL is in use first, as the worker's is.
  ASSERT_EQ(OPENSSL_init_crypto(0, nullptr), 1);
  EVP_MD_free(EVP_MD_fetch(nullptr, "SHA256", nullptr));
  ASSERT_GT(g_own_allocations.load(), 0U);
  LayOut(dir + "/shadow", "libcrypto-3-x64.dll", "libssl-3-x64.dll", true);

  // Each copy is named by its file name and names the copies it needs.
  for (const char* name : {"libcrypto-3-x64.dll", "libssl-3-x64.dll"}) {
    EXPECT_EQ(DynamicEntries(dir + "/shadow/" + name, "SONAME"), std::string("[") + name + "]\n") << name;
  }
  EXPECT_EQ(DynamicEntries(dir + "/shadow/libssl-3-x64.dll", "NEEDED"), "[libcrypto-3-x64.dll]\n[libc.so.6]\n");
  EXPECT_EQ(DynamicEntries(dir + "/shadow/providers/legacy.dll", "SONAME"), "");

  // The member brings the library of its folder it needs, by that library's file name.
  EXPECT_FALSE(PackageModuleLoaded(dir + "/shadow/libcrypto-3-x64.dll"));
  auto ssl = LoadPackageModule(dir + "/shadow/libssl-3-x64.dll");
  ASSERT_TRUE(ssl.has_value()) << ssl.error().Text();
  EXPECT_TRUE(PackageModuleLoaded(dir + "/shadow/libcrypto-3-x64.dll"));
  auto crypto = LoadPackageModule(dir + "/shadow/libcrypto-3-x64.dll");
  ASSERT_TRUE(crypto.has_value()) << crypto.error().Text();
  EXPECT_EQ(*PackageModuleFileName(*crypto), dir + "/shadow/libcrypto-3-x64.dll");

  // Its exports carry the package's version names, which the program's copy does not define.
  void* fetch = PackageModuleSymbol(*crypto, "EVP_MD_fetch");
  ASSERT_NE(fetch, nullptr);
  EXPECT_EQ(::dlvsym(crypto->handle, "EVP_MD_fetch", "KIVSHDW_3.0.0"), fetch);
  EXPECT_EQ(::dlvsym(RTLD_DEFAULT, "EVP_MD_fetch", "KIVSHDW_3.0.0"), nullptr);
  EXPECT_NE(fetch, reinterpret_cast<void*>(&::EVP_MD_fetch));
  Dl_info info{};
  ASSERT_NE(::dladdr(fetch, &info), 0);
  EXPECT_EQ(std::string(info.dli_fname), dir + "/shadow/libcrypto-3-x64.dll");

  // The package's configuration (read once, so before anything else starts the package's OpenSSL)
  // names its legacy provider module; the provider serves MD4 in the package's OpenSSL only.
  using InitFree = void (*)(void*);
  using LoadProvider = void* (*)(void*, const char*);
  using Fetch = void* (*)(void*, const char*, const char*);
  auto sym = [&](const char* name) { return PackageModuleSymbol(*crypto, name); };
  ASSERT_TRUE(StartPackageOpenSSL(*crypto, dir + "/shadow/openssl.cnf", dir + "/shadow/providers"));
  auto load_provider = reinterpret_cast<LoadProvider>(sym("OSSL_PROVIDER_load"));
  void* default_provider = load_provider(nullptr, "default");
  void* legacy_provider = load_provider(nullptr, "legacy");
  EXPECT_NE(default_provider, nullptr);
  EXPECT_NE(legacy_provider, nullptr);
  EXPECT_TRUE(PackageModuleLoaded(dir + "/shadow/providers/legacy.dll"));
  void* md4 = reinterpret_cast<Fetch>(fetch)(nullptr, "MD4", nullptr);
  EXPECT_NE(md4, nullptr);
  reinterpret_cast<InitFree>(sym("EVP_MD_free"))(md4);
  EXPECT_EQ(EVP_MD_fetch(nullptr, "MD4", nullptr), nullptr);

  // A TLS context made through the package's libssl costs the program's OpenSSL nothing.
  EXPECT_EQ(OwnAllocationsOfAContext(*ssl), 0U);
  using UnloadProvider = int (*)(void*);
  auto unload = reinterpret_cast<UnloadProvider>(sym("OSSL_PROVIDER_unload"));
  if (legacy_provider != nullptr) unload(legacy_provider);
  if (default_provider != nullptr) unload(default_provider);
}

// OpenSSL here looks a provider up as "<name>.so": with a configuration of comments only, the
// package's "legacy.dll" is found only once it is registered with the package's OpenSSL, and
// then serves MD4 from the package's copy.
TEST_F(PackageCopyTest, ARegisteredProviderModuleServesWithACommentOnlyConfiguration) {
  LayOut(dir + "/shadow", "libcrypto-3-x64.dll", "libssl-3-x64.dll", true);
  std::ofstream(dir + "/shadow/openssl.cnf", std::ios::trunc) << "# Providers are loaded by the program.\n";
  auto crypto = LoadPackageModule(dir + "/shadow/libcrypto-3-x64.dll");
  ASSERT_TRUE(crypto.has_value()) << crypto.error().Text();
  using InitFree = void (*)(void*);
  using LoadProvider = void* (*)(void*, const char*);
  using Fetch = void* (*)(void*, const char*, const char*);
  using Digest = int (*)(const void*, size_t, unsigned char*, unsigned int*, const void*, void*);
  auto sym = [&](const char* name) { return PackageModuleSymbol(*crypto, name); };
  const std::string providers = dir + "/shadow/providers";
  ASSERT_TRUE(StartPackageOpenSSL(*crypto, dir + "/shadow/openssl.cnf", providers));
  auto load_provider = reinterpret_cast<LoadProvider>(sym("OSSL_PROVIDER_load"));

  // Not registered: the search for "legacy.so" finds nothing.
  EXPECT_EQ(load_provider(nullptr, "legacy"), nullptr);
  EXPECT_FALSE(PackageModuleLoaded(providers + "/legacy.dll"));

  // What cannot be registered.
  fs::copy_file(fs::canonical(std::string(kSystem) + "libz.so.1"), providers + "/zlib.dll");
  auto zlib = LoadPackageModule(providers + "/zlib.dll");
  ASSERT_TRUE(zlib.has_value()) << zlib.error().Text();
  struct Case {
    const char* what;
    const PackageModule* crypto;
    std::string folder, name;
  } refused[] = {
      {"a name with a folder", &*crypto, providers, "../providers/legacy"},
      {"no such module", &*crypto, providers, "fips"},
      {"a library that is no provider", &*crypto, providers, "zlib"},
      {"a crypto library that registers none", &*zlib, providers, "legacy"},
  };
  std::ofstream(providers + "/fips.txt") << "not a module\n";
  for (const Case& c : refused) EXPECT_FALSE(RegisterPackageProvider(*c.crypto, c.folder, c.name)) << c.what;

  const Status registered = RegisterPackageProvider(*crypto, providers, "legacy");
  ASSERT_TRUE(registered) << registered.error().Text();
  EXPECT_TRUE(PackageModuleLoaded(providers + "/legacy.dll"));
  void* default_provider = load_provider(nullptr, "default");
  void* legacy_provider = load_provider(nullptr, "legacy");
  ASSERT_NE(default_provider, nullptr);
  ASSERT_NE(legacy_provider, nullptr);
  void* md4 = reinterpret_cast<Fetch>(sym("EVP_MD_fetch"))(nullptr, "MD4", nullptr);
  ASSERT_NE(md4, nullptr);
  unsigned char out[16];
  unsigned int n = 0;
  ASSERT_EQ(reinterpret_cast<Digest>(sym("EVP_Digest"))("abc", 3, out, &n, md4, nullptr), 1);
  ASSERT_EQ(n, 16U);
  const unsigned char want[16] = {0xa4, 0x48, 0x01, 0x7a, 0xaf, 0x21, 0xd8, 0x52,
                                  0x5f, 0xc1, 0x0a, 0xe8, 0x7a, 0xa6, 0x72, 0x9d};
  EXPECT_EQ(std::memcmp(out, want, 16), 0);
  // The provider's code is the package's copy.
  Dl_info info{};
  ASSERT_NE(::dladdr(PackageModuleSymbol(*LoadPackageModule(providers + "/legacy.dll"), "OSSL_provider_init"), &info), 0);
  EXPECT_EQ(std::string(info.dli_fname), providers + "/legacy.dll");
  reinterpret_cast<InitFree>(sym("EVP_MD_free"))(md4);
  EXPECT_EQ(EVP_MD_fetch(nullptr, "MD4", nullptr), nullptr);
  using UnloadProvider = int (*)(void*);
  auto unload = reinterpret_cast<UnloadProvider>(sym("OSSL_PROVIDER_unload"));
  unload(legacy_provider);
  unload(default_provider);
}

// The same copies with only their library names changed bind to the program's OpenSSL: the
// version names are what keeps them apart.
TEST_F(PackageCopyTest, CopiesThatKeepTheSystemsVersionNamesBindToTheProgramsOpenSSL) {
  ASSERT_EQ(OPENSSL_init_crypto(0, nullptr), 1);
  LayOut(dir + "/plain", "libcrypto-plain.dll", "libssl-plain.dll", false);
  auto ssl = LoadPackageModule(dir + "/plain/libssl-plain.dll");
  ASSERT_TRUE(ssl.has_value()) << ssl.error().Text();
#if defined(__SANITIZE_ADDRESS__)
  // The context is made by one OpenSSL and partly freed by the other: what it strands is the
  // fault this shows, not the test's to free.
  __lsan_disable();
#endif
  EXPECT_GT(OwnAllocationsOfAContext(*ssl), 0U);
#if defined(__SANITIZE_ADDRESS__)
  __lsan_enable();
#endif
}

TEST(RenameSymbolVersionsTest, RefusesWhatItCannotEditSafely) {
  std::ifstream in(std::string(kSystem) + "libssl.so.3", std::ios::binary);
  std::string image((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  ASSERT_GT(image.size(), 4096U);
  std::string copy = image;
  auto renamed = RenameSymbolVersions(copy, OpenSSLVersions());
  ASSERT_TRUE(renamed.has_value()) << renamed.error().Text();
  EXPECT_GE(*renamed, 2U);  // its own definitions and its requirements of libcrypto
  EXPECT_EQ(copy.size(), image.size());
  EXPECT_EQ(copy.find("OPENSSL_3.0.0"), std::string::npos);
  // Renaming again changes nothing more.
  std::string again = copy;
  ASSERT_TRUE(RenameSymbolVersions(again, OpenSSLVersions()).has_value());
  EXPECT_EQ(again, copy);

  struct Case {
    const char* what;
    std::string image;
    std::vector<std::pair<std::string, std::string>> prefixes;
  };
  std::string far_sections = image;
  far_sections.replace(0x28, 8, std::string("\xff\xff\xff\x7f\0\0\0\0", 8));
  // The version requirements' section (found by its type) moved past the end of the file.
  std::string versions_far = image;
  {
    uint64_t shoff = 0;
    uint16_t shnum = 0;
    std::memcpy(&shoff, versions_far.data() + 0x28, 8);
    std::memcpy(&shnum, versions_far.data() + 0x3c, 2);
    for (uint16_t i = 0; i < shnum; ++i) {
      uint32_t type = 0;
      std::memcpy(&type, versions_far.data() + shoff + i * 64 + 4, 4);
      if (type != 0x6ffffffe) continue;
      const uint64_t far = versions_far.size() + 16;
      std::memcpy(versions_far.data() + shoff + i * 64 + 24, &far, 8);
    }
  }
  const Case cases[] = {
      {"unequal prefixes", image, {{"OPENSSL_", "KIV_"}}},
      {"empty prefix", image, {{"", ""}}},
      {"not ELF", std::string(4096, 'x'), OpenSSLVersions()},
      {"truncated", image.substr(0, 1000), OpenSSLVersions()},
      {"sections outside the file", far_sections, OpenSSLVersions()},
      {"version table outside the file", versions_far, OpenSSLVersions()},
  };
  for (const Case& c : cases) {
    std::string edited = c.image;
    EXPECT_FALSE(RenameSymbolVersions(edited, c.prefixes).has_value()) << c.what;
  }
}

TEST(MakePackageCopyTest, AFailedEditLeavesNoCopy) {
  char tmpl[] = "/tmp/kivpcopy-XXXXXX";
  ASSERT_NE(::mkdtemp(tmpl), nullptr);
  const std::string dir = tmpl;
  std::ofstream(dir + "/junk.so") << "not a library";
  EXPECT_FALSE(MakePackageCopy({dir + "/junk.so", dir + "/junk.dll", false, {}, {}}));
  EXPECT_FALSE(fs::exists(dir + "/junk.dll"));
  EXPECT_FALSE(MakePackageCopy({dir + "/missing.so", dir + "/missing.dll", false, {}, {}}));
  fs::remove_all(dir);
}

}  // namespace
}  // namespace kiv::platform

#include "host/streamworker/nativepackage.h"

#include <filesystem>
#include <memory>
#include <string>

#include "p2p/streamcredentialv1/streamcredential.h"

namespace kiv::host::streamworker {

namespace {

Error Custody() { return p2p::streamcredentialv1::CodeError(p2p::streamcredentialv1::Code::kCustody); }

}  // namespace

Result<platform::PackageModule> loadWorkerMember(const machineservice::LaunchPackage& package, std::string_view member) {
  if (member.empty() || !package.RequireMember(member)) return Fail(Custody());
  const std::string path = package.Directory() + "/" + std::string(member);
  Result<platform::PackageModule> module = platform::LoadPackageModule(path);
  if (!module) return Fail(module.error());
  Result<std::string> name = platform::PackageModuleFileName(*module);
  if (!name || name->empty() || name->size() > kMaxModuleFileName) return Fail(Custody());
  const std::string cleaned = std::filesystem::path(*name).lexically_normal().string();
  if (cleaned != std::filesystem::path(path).lexically_normal().string()) return Fail(Custody());
  return module;
}

Status PrepareWorkerOpenSSL(const machineservice::LaunchPackage& package) {
  Result<platform::PackageModule> crypto = loadWorkerMember(package, kCryptoMember);
  if (!crypto) return Fail(Custody());
  using InitNew = void* (*)();
  using InitFree = void (*)(void* settings);
  using SetFilename = int (*)(void* settings, const char* name);
  using SetFlags = int (*)(void* settings, unsigned long flags);
  using InitCrypto = int (*)(uint64_t options, const void* settings);
  using SetSearchPath = int (*)(void* libctx, const char* path);
  using LoadProvider = void* (*)(void* libctx, const char* name);
  auto symbol = [&](const char* name) { return platform::PackageModuleSymbol(*crypto, name); };
  auto init_new = reinterpret_cast<InitNew>(symbol("OPENSSL_INIT_new"));
  auto init_free = reinterpret_cast<InitFree>(symbol("OPENSSL_INIT_free"));
  auto set_filename = reinterpret_cast<SetFilename>(symbol("OPENSSL_INIT_set_config_filename"));
  auto set_flags = reinterpret_cast<SetFlags>(symbol("OPENSSL_INIT_set_config_file_flags"));
  auto init_crypto = reinterpret_cast<InitCrypto>(symbol("OPENSSL_init_crypto"));
  auto set_search_path = reinterpret_cast<SetSearchPath>(symbol("OSSL_PROVIDER_set_default_search_path"));
  auto load_provider = reinterpret_cast<LoadProvider>(symbol("OSSL_PROVIDER_load"));
  if (init_new == nullptr || init_free == nullptr || set_filename == nullptr || set_flags == nullptr ||
      init_crypto == nullptr || set_search_path == nullptr || load_provider == nullptr) {
    return Fail(Custody());
  }
  const std::string config = package.Directory() + "/" + std::string(kOpenSSLConfig);
  const std::string providers = package.Directory() + "/" + std::string(kOpenSSLProviders);
  void* settings = init_new();
  if (settings == nullptr) return Fail(Custody());
  std::unique_ptr<void, InitFree> held(settings, init_free);
  if (set_filename(settings, config.c_str()) != 1) return Fail(Custody());
  (void)set_flags(settings, 0);
  if (init_crypto(kOpenSSLInitLoadConfig, settings) != 1) return Fail(Custody());
  if (set_search_path(nullptr, providers.c_str()) != 1) return Fail(Custody());
  // The package names its provider module as OpenSSL for Windows looks it up; registered here, a
  // load of "legacy" runs that module whatever this system's OpenSSL would search for.
  if (!platform::RegisterPackageProvider(*crypto, providers, "legacy")) return Fail(Custody());
  if (load_provider(nullptr, "default") == nullptr || load_provider(nullptr, "legacy") == nullptr) {
    return Fail(Custody());
  }
  if (!platform::PackageModuleLoaded(providers + "/" + std::string(kLegacyProviderModule))) return Fail(Custody());
  return Ok();
}

Result<std::function<bool()>> PrepareWorkerTrace(const machineservice::LaunchPackage& package) {
  Result<platform::PackageModule> winpr = loadWorkerMember(package, kWinPRMember);
  if (!winpr) return Fail(Custody());
  using GetRoot = void* (*)();
  using SetLevel = int (*)(void* log, uint32_t level);
  using GetLevel = uint32_t (*)(void* log);
  auto get_root = reinterpret_cast<GetRoot>(platform::PackageModuleSymbol(*winpr, "WLog_GetRoot"));
  auto set_level = reinterpret_cast<SetLevel>(platform::PackageModuleSymbol(*winpr, "WLog_SetLogLevel"));
  auto get_level = reinterpret_cast<GetLevel>(platform::PackageModuleSymbol(*winpr, "WLog_GetLogLevel"));
  if (get_root == nullptr || set_level == nullptr || get_level == nullptr) return Fail(Custody());
  void* root = get_root();
  if (root == nullptr || set_level(root, kWinPRLogOff) != 1 || get_level(root) != kWinPRLogOff) return Fail(Custody());
  // The module stays loaded for the life of the process, and with it the root logger.
  return std::function<bool()>([get_level, root] { return get_level(root) == kWinPRLogOff; });
}

}  // namespace kiv::host::streamworker

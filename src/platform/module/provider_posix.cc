#include <string>

#include "platform/module/module.h"

namespace kiv::platform {

Status RegisterPackageProvider(const PackageModule& crypto, const std::string& folder, std::string_view name) {
  if (name.empty() || name.find('/') != std::string_view::npos || name == "." || name == "..") {
    return Fail(Error::New("package provider: not a provider name: " + std::string(name)));
  }
  // int OSSL_PROVIDER_add_builtin(OSSL_LIB_CTX*, const char* name, OSSL_provider_init_fn* init)
  using InitFunction = int (*)(const void* handle, const void* in, const void** out, void** provider_ctx);
  using AddBuiltin = int (*)(void* libctx, const char* name, InitFunction init);
  auto add = reinterpret_cast<AddBuiltin>(PackageModuleSymbol(crypto, "OSSL_PROVIDER_add_builtin"));
  if (add == nullptr) return Fail(Error::New("package provider: the crypto library registers no providers"));
  const std::string path = folder + "/" + std::string(name) + ".dll";
  Result<PackageModule> module = LoadPackageModule(path);
  if (!module) return Fail(Error::Wrap("package provider " + path + ": ", module.error()));
  auto init = reinterpret_cast<InitFunction>(PackageModuleSymbol(*module, "OSSL_provider_init"));
  if (init == nullptr) return Fail(Error::New("package provider " + path + ": no OSSL_provider_init"));
  if (add(nullptr, std::string(name).c_str(), init) != 1) {
    return Fail(Error::New("package provider " + path + ": the crypto library refused it"));
  }
  return Ok();
}

}  // namespace kiv::platform

#include "platform/module/module.h"

#include <dlfcn.h>
#include <link.h>

#include <mutex>
#include <optional>

namespace kiv::platform {

namespace {

std::mutex g_mu;
std::optional<Lmid_t> g_namespace;  // under g_mu

std::string LoaderError(std::string_view what) {
  const char* e = ::dlerror();
  return std::string(what) + ": " + (e != nullptr ? e : "unknown loader error");
}

}  // namespace

Result<PackageModule> LoadPackageModule(const std::string& path) {
  std::lock_guard lock(g_mu);
  void* h = ::dlmopen(g_namespace ? *g_namespace : LM_ID_NEWLM, path.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (h == nullptr) return Fail(Error::New(LoaderError("module load")));
  if (!g_namespace) {
    Lmid_t id = 0;
    if (::dlinfo(h, RTLD_DI_LMID, &id) != 0) return Fail(Error::New(LoaderError("module namespace")));
    g_namespace = id;
  }
  return PackageModule{h};
}

Result<std::string> PackageModuleFileName(const PackageModule& module) {
  if (module.handle == nullptr) return Fail(Error::New("module file name: no module"));
  link_map* map = nullptr;
  if (::dlinfo(module.handle, RTLD_DI_LINKMAP, &map) != 0 || map == nullptr || map->l_name == nullptr) {
    return Fail(Error::New(LoaderError("module file name")));
  }
  return std::string(map->l_name);
}

void* PackageModuleSymbol(const PackageModule& module, std::string_view name) {
  if (module.handle == nullptr) return nullptr;
  return ::dlsym(module.handle, std::string(name).c_str());
}

bool PackageModuleLoaded(const std::string& path) {
  std::lock_guard lock(g_mu);
  if (!g_namespace) return false;
  void* h = ::dlmopen(*g_namespace, path.c_str(), RTLD_NOW | RTLD_NOLOAD);
  if (h == nullptr) return false;
  ::dlclose(h);  // gives back the reference the lookup took
  return true;
}

}  // namespace kiv::platform

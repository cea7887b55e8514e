#include "platform/module/module.h"

#include <dlfcn.h>
#include <fcntl.h>
#include <link.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <mutex>
#include <set>
#include <vector>

#include "platform/elf/elf.h"

namespace kiv::platform {

namespace {

// Loads are serialised so that a member's folder closure is loaded as one step.
std::mutex g_mu;

// The largest image read to learn what it needs.
constexpr size_t kMaxImageSize = size_t{256} << 20;

std::string LoaderError(std::string_view what) {
  const char* e = ::dlerror();
  return std::string(what) + ": " + (e != nullptr ? e : "unknown loader error");
}

std::string FolderOf(const std::string& path) {
  size_t slash = path.rfind('/');
  return slash == std::string::npos ? std::string() : path.substr(0, slash);
}

Result<std::vector<std::string>> NeededOf(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0) return Fail(Error::New("module image " + path + ": " + std::strerror(errno)));
  struct stat st {};
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || static_cast<uint64_t>(st.st_size) > kMaxImageSize) {
    ::close(fd);
    return Fail(Error::New("module image " + path + ": not a regular file of a library's size"));
  }
  Bytes bytes(static_cast<size_t>(st.st_size));
  size_t got = 0;
  while (got < bytes.size()) {
    ssize_t n = ::read(fd, reinterpret_cast<char*>(bytes.data()) + got, bytes.size() - got);
    if (n <= 0) break;
    got += static_cast<size_t>(n);
  }
  ::close(fd);
  if (got != bytes.size()) return Fail(Error::New("module image " + path + ": short read"));
  Result<ELFImage> image = ParseELF(bytes);
  if (!image) return Fail(Error::Wrap("module image " + path + ": ", image.error()));
  return image->needed;
}

bool InFolder(const std::string& folder, const std::string& name, std::string& path) {
  if (name.empty() || name.find('/') != std::string::npos || name == "." || name == "..") return false;
  path = folder + "/" + name;
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

// Appends to `order` the libraries of the member's folder that `path` needs, each after the ones
// it needs itself, and then `path`. A library already loaded is found by its name by the loader
// and needs no reading; a cycle stops at the library already on the way.
Status Closure(const std::string& folder, const std::string& path, std::set<std::string>& seen,
               std::vector<std::string>& order) {
  if (!seen.insert(path).second) return Ok();
  if (seen.size() > kMaxPackageModuleClosure) return Fail(Error::New("module load: too many libraries in " + folder));
  Result<std::vector<std::string>> needed = NeededOf(path);
  if (!needed) return Fail(needed.error());
  for (const std::string& name : *needed) {
    std::string dep;
    if (!InFolder(folder, name, dep) || PackageModuleLoaded(dep)) continue;
    if (Status s = Closure(folder, dep, seen, order); !s) return s;
  }
  order.push_back(path);
  return Ok();
}

}  // namespace

Result<PackageModule> LoadPackageModule(const std::string& path) {
  if (path.empty() || path.front() != '/') return Fail(Error::New("module load: not an absolute path: " + path));
  std::lock_guard lock(g_mu);
  std::set<std::string> seen;
  std::vector<std::string> order;
  if (Status s = Closure(FolderOf(path), path, seen, order); !s) return Fail(s.error());
  void* handle = nullptr;
  for (const std::string& each : order) {
    handle = ::dlopen(each.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (handle == nullptr) return Fail(Error::New(LoaderError("module load")));
    // Every library but the member stays loaded through the member's own reference to it; the
    // member keeps this one for the life of the process.
  }
  return PackageModule{handle};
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
  if (path.empty() || path.front() != '/') return false;
  void* h = ::dlopen(path.c_str(), RTLD_NOW | RTLD_NOLOAD);
  if (h == nullptr) return false;
  ::dlclose(h);  // gives back the reference the lookup took
  return true;
}

}  // namespace kiv::platform

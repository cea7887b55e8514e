#include "platform/roots/temp_root_testing.h"

#include <sys/stat.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <system_error>

namespace kiv::platform {

Result<TempRoot> TempRoot::Make(bool make_folders) {
  char templ[] = "/tmp/kiv.XXXXXX";
  if (mkdtemp(templ) == nullptr) {
    return Fail(Error::New(std::string("make temporary root: ") + std::strerror(errno)));
  }
  // mkdtemp makes the folder 0700; roots are walked by the unprivileged actors tests drop to.
  if (chmod(templ, 0755) != 0) {
    int e = errno;
    rmdir(templ);
    return Fail(Error::New(std::string("make temporary root: ") + std::strerror(e)));
  }
  Result<Roots> roots = Roots::FromRoot(templ);
  if (!roots) {
    rmdir(templ);
    return Fail(roots.error());
  }
  TempRoot root(std::move(*roots));
  if (make_folders) {
    for (const std::string& dir : {root.roots().ProgramFiles(), root.roots().ProgramData(),
                                   root.roots().PipeNamespace(), root.roots().RegistryStore(),
                                   root.roots().EventLogStore()}) {
      std::error_code ec;
      std::filesystem::create_directories(dir, ec);
      if (ec) return Fail(Error::New("make temporary root: " + dir + ": " + ec.message()));
    }
  }
  return root;
}

TempRoot::TempRoot(TempRoot&& other) noexcept : roots_(std::move(other.roots_)) { other.roots_.reset(); }

TempRoot::~TempRoot() {
  if (!roots_) return;
  std::error_code ec;
  std::filesystem::remove_all(roots_->Root(), ec);  // removes links, never follows them
}

}  // namespace kiv::platform

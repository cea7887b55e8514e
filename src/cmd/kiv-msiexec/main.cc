// msiexec.exe of the system folder: the installer of stage packages (see installer.h). The
// platform root is the SystemRoot the caller passes (its System32 holds this program), or
// KIV_PLATFORM_ROOT's when SystemRoot is not set. The package's publisher is checked against
// the build's pins, and its identity is the one that check vouches for. It prints nothing; the
// exit code is the result.
#include <sys/stat.h>

#include <cstdlib>
#include <map>
#include <string>
#include <vector>

#include "cmd/kiv-msiexec/installer.h"
#include "host/custody/custody.h"
#include "host/maintenance/staging.h"
#include "host/maintenance/windowspublisher.h"
#include "platform/pinned/pinned.h"
#include "platform/roots/roots.h"
#include "platform/service/service.h"

namespace {

namespace mt = kiv::host::maintenance;
using kiv::Result;

Result<kiv::platform::Roots> InstallerRoots() {
  const char* system_root = std::getenv("SystemRoot");
  if (system_root != nullptr && *system_root != '\0') return kiv::platform::Roots::FromRoot(system_root);
  return kiv::platform::ProcessRoots();
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  Result<kiv::platform::Roots> roots = InstallerRoots();
  if (!roots) return kiv::cmd::msiexec::kExitInstallFailure;
  const kiv::platform::PublisherProfile pins = kiv::host::custody::BuildPublisherProfile(*roots);
  kiv::platform::FileServiceManager services(roots->Under("/services"));
  std::map<uid_t, std::string> accounts;
  if (Result<std::map<uid_t, std::string>> read = services.ServiceAccounts()) accounts = *read;
  Result<kiv::host::custody::Environment> env = kiv::host::custody::ProcessEnvironment(
      kiv::host::custody::PinnedPublisher(pins), std::move(accounts));
  if (!env) return kiv::cmd::msiexec::kExitInstallFailure;
  const std::string publisher_id = pins.publisher_id;
  kiv::cmd::msiexec::InstallerSetup setup{*roots, std::move(*env), nullptr, nullptr};
  setup.verify = [pins, publisher_id](const std::string& msi) -> Result<mt::SignedIdentity> {
    Result<kiv::platform::PinnedHandle> file = kiv::platform::PinnedHandle::Open(msi, false);
    if (!file) return kiv::Fail(file.error());
    struct stat st {};
    if (::fstat(file->fd(), &st) != 0) return kiv::Fail(kiv::Error::New("stat " + msi));
    Result<kiv::Bytes> identity = mt::VerifyMSIPublisher(kiv::Context::Background(), mt::kStageLogicalName,
                                                         st.st_size, *file, pins);
    if (!identity) return kiv::Fail(identity.error());
    return mt::ParseHostIdentity(*identity, publisher_id);
  };
  setup.parse = [publisher_id](kiv::ByteView bytes) { return mt::ParseHostIdentity(bytes, publisher_id); };
  return kiv::cmd::msiexec::RunInstaller(args, setup);
}

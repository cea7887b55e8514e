#include "cmd/kiv-connect/kiv_connect.h"

#include <unistd.h>

#include <climits>
#include <utility>

#include "clients/selfupdate/capabilities.h"
#include "cmd/common/update_entry.h"
#include "cmd/common/update_parts.h"
#include "cmd/desktop/run.h"
#include "cmd/kiv-connect/client_update_feed.h"
#include "cmd/kiv-connect/host_system.h"
#include "host/custody/custody.h"
#include "p2p/updatefeed/verifier.h"
#include "platform/roots/roots.h"

namespace kiv::cmd::kivconnect {

namespace internal {
using ::kiv::contract::contractset::EmbeddedFile;
extern const EmbeddedFile kEmbeddedFiles[];
extern const std::size_t kEmbeddedFileCount;
}  // namespace internal

namespace {

// The client update service of this build: the self-update's admission under the build's pinned
// publisher (the one the host's updates pin), with the device library's probe and then the link's
// after the vault's on the compatibility fixture.
ClientUpdateFeed& UpdateService() {
  static ClientUpdateFeed* feed = [] {
    const platform::Roots roots = platform::ProcessRoots() ? *platform::ProcessRoots() : *platform::Roots::FromRoot("/");
    const platform::PublisherProfile pins = host::custody::BuildPublisherProfile(roots);
    const p2p::updatefeed::ATSProfile ats{pins.publisher_id, pins.eku_oid, pins.root_sha256, pins.intermediate_sha256};
    return new ClientUpdateFeed(clients::selfupdate::AdmissionSystem::Native(pins, ats), ClientCompatibilityProbes());
  }();
  return *feed;
}

Result<std::string> ExecutablePath() {
  char buf[PATH_MAX];
  const ssize_t n = ::readlink("/proc/self/exe", buf, sizeof buf);
  if (n <= 0 || static_cast<size_t>(n) >= sizeof buf) return Fail(Error::New("executable path unavailable"));
  return std::string(buf, static_cast<size_t>(n));
}

}  // namespace

EmbeddedTable PageFiles() { return {internal::kEmbeddedFiles, internal::kEmbeddedFileCount}; }

StartTaken runPreviewEntry(const AssetFolder& assets, const std::vector<std::string>& args) {
  EntrySystem system = ProductionEntrySystem(args);
  return runPreviewEntry(assets, args, system);
}

StartTaken runDesktop(const AssetFolder& assets) { return desktop::runDesktop(assets); }

int RunKivConnect(KivConnectDeps deps) {
  UpdateEntryDeps update;
  update.args = deps.args;
  update.feed = &UpdateService();
  update.contract = clients::selfupdate::ProbeContractDigest();
  update.executable = ExecutablePath;
  const platform::Roots roots = platform::ProcessRoots() ? *platform::ProcessRoots() : *platform::Roots::FromRoot("/");
  BindClientUpdateParts(update, roots);

  ProcessEntryDeps entry;
  entry.args = deps.args;
  entry.diagnostics = deps.diagnostics;
  entry.update_entry = [update] { return runClientUpdateEntry(update); };
  entry.open_assets = [files = deps.files] { return AssetFolder::Embedded(files.files, files.count, "frontend/dist"); };
  entry.host_manager = deps.host_manager ? deps.host_manager
                                         : [args = deps.args](const AssetFolder& assets) { return runPreviewEntry(assets, args); };
  entry.run_desktop = runDesktop;
  return RunProcessEntry(std::move(entry));
}

}  // namespace kiv::cmd::kivconnect

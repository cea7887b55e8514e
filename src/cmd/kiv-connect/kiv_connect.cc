#include "cmd/kiv-connect/kiv_connect.h"

#include <unistd.h>

#include <climits>
#include <utility>

#include "cmd/common/update_entry.h"
#include "cmd/kiv-connect/host_system.h"
#include "p2p/updatefeed/feed.h"

namespace kiv::cmd::kivconnect {

namespace internal {
using ::kiv::contract::contractset::EmbeddedFile;
extern const EmbeddedFile kEmbeddedFiles[];
extern const std::size_t kEmbeddedFileCount;
}  // namespace internal

namespace {

// The client update service as this build has it: none. Every self-test is refused at its
// admission with the update compatibility error, so no acknowledgement is ever written and the
// updater keeps the running version.
class AbsentUpdateFeed final : public UpdateFeed {
 public:
  Result<ProbeAdmitted> ProbeAdmission(std::string_view) override { return Fail(Refused()); }
  Result<CompatibilityControl> ReadCompatibilityControl(std::string_view, std::string_view) override {
    return Fail(Refused());
  }
  std::string CompatibilityFixture(std::string_view, std::string_view) override { return {}; }
  Status RunCompatibilityFixture(std::string_view, uint64_t) override { return Fail(Refused()); }
  Result<std::string> LiveDataSeal(std::string_view) override { return Fail(Refused()); }
  Result<Installation> Read(std::string_view) override { return Fail(Refused()); }
  Status WriteProbeAcknowledgement(std::string_view, std::string_view, const ProbeAcknowledgement&) override {
    return Fail(Refused());
  }
  std::string Text(std::string_view) override { return {}; }

 private:
  static Error Refused() { return p2p::updatefeed::ErrIncompatibleRelease(); }
};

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

StartTaken runDesktop(const AssetFolder&) {
  return {true, Fail(Error::New("desktop client unavailable in this build"))};
}

int RunKivConnect(KivConnectDeps deps) {
  static AbsentUpdateFeed feed;
  UpdateEntryDeps update;
  update.args = deps.args;
  update.feed = &feed;
  update.identity_probe = [](std::string_view, uint64_t) { return Status(Fail(p2p::updatefeed::ErrIncompatibleRelease())); };
  update.platform_probe = update.identity_probe;
  update.executable = ExecutablePath;
  update.prepare_private_directory = [](std::string_view) { return Status(Fail(p2p::updatefeed::ErrIncompatibleRelease())); };
  update.health_window = [](std::string_view, std::string_view) {
    return Status(Fail(p2p::updatefeed::ErrIncompatibleRelease()));
  };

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

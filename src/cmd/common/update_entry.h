// The client update self-test entry: a staged version of KivConnect, started by the updater with
// "--kiv-update-compat <transaction>" or "--kiv-update-health <transaction>", tells the updater
// whether it can live with the user's data by writing a probe acknowledgement into the
// transaction's folder; a missing acknowledgement is a failed self-test. The compatibility test
// runs the stores' data-format probes on a disposable fixture; the health test shows a small web
// view window and checks that the live data did not change while it ran.
//
// The update service itself (admission, records, seals, the acknowledgement file) is reached
// through UpdateFeed; the health window through a HealthShell.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/clock/clock.h"
#include "base/error/error.h"
#include "cmd/common/page_assets.h"
#include "cmd/common/process_entry.h"

namespace kiv::cmd {

// The build's codecs contract digest, the one the client update service lists as "codec-".
inline constexpr std::string_view kCodecsContract = "6b1e9c0f3a7d4e28b5c1f09a8d3e7b6c2f4a1d0e9b8c7a6f5e4d3c2b1a0f9e8d";

struct UpdateSelection {
  std::string ArtifactSHA256;
};
struct PendingTransaction {
  std::string ID;
  UpdateSelection Old;
  UpdateSelection New;
  std::string Phase;
};
struct Installation {
  std::string DataRoot;
  std::optional<PendingTransaction> Pending;
};

// What the probe admission gives.
struct ProbeAdmitted {
  std::string root;                // the update root
  std::function<void()> release;   // run once, on every return after the admission
  Installation installation;
};

struct CompatibilityControl {
  uint64_t Step = 0;
  std::string Contract;
};

struct ProbeAcknowledgement {
  std::string Transaction;
  std::string Artifact;
  std::string Contract;
  std::string LiveSeal;  // health test only
  uint64_t Step = 0;     // compatibility test only
};

// The client update service as the self-test uses it.
class UpdateFeed {
 public:
  virtual ~UpdateFeed() = default;
  virtual Result<ProbeAdmitted> ProbeAdmission(std::string_view transaction) = 0;
  virtual Result<CompatibilityControl> ReadCompatibilityControl(std::string_view root, std::string_view transaction) = 0;
  virtual std::string CompatibilityFixture(std::string_view root, std::string_view transaction) = 0;
  virtual Status RunCompatibilityFixture(std::string_view folder, uint64_t step) = 0;
  virtual Result<std::string> LiveDataSeal(std::string_view data_root) = 0;
  // Read of the update root's store: the installation record.
  virtual Result<Installation> Read(std::string_view root) = 0;
  virtual Status WriteProbeAcknowledgement(std::string_view root, std::string_view transaction,
                                           const ProbeAcknowledgement& ack) = 0;
  // The update texts; "health" is the health window's message.
  virtual std::string Text(std::string_view key) = 0;
};

// The window shell as the health window uses it; every call but Run and Post is made on the UI
// thread.
class HealthShell {
 public:
  virtual ~HealthShell() = default;
  struct AppOptions {
    std::string name;
    std::string user_data_folder;
    AssetHandler handler;
    bool log_asset_requests = false;
    std::function<void()> on_started;  // the application-started event
  };
  struct WindowOptions {
    std::string name;
    std::string title;
    int width = 0;
    int height = 0;
    std::string url;
    bool default_context_menu_disabled = false;
  };
  virtual Status Create(AppOptions options) = 0;
  virtual void CreateWindow(const WindowOptions& options) = 0;
  // Runs the application on the calling thread until it ends.
  virtual Status Run() = 0;
  // Queues fn for the UI thread.
  virtual void Post(std::function<void()> fn) = 0;
  // The window of that name: whether it exists, has a native window, and is visible.
  struct WindowFacts {
    bool exists = false;
    bool native = false;
    bool visible = false;
  };
  virtual WindowFacts Find(std::string_view name) = 0;
  // Ends the application's run loop.
  virtual void Destroy() = 0;
};

inline constexpr Duration kHealthWatchdog = std::chrono::seconds(30);

// The health page handler for a transaction; ready runs on the first "/ready/<transaction>".
AssetHandler HealthPageHandler(std::string health_text, std::string transaction, std::function<void()> ready);

// Runs the health window; none when the test passed: the window exists, has a native window and
// is visible when the page calls back.
Status runUpdateHealthWindow(HealthShell& shell, UpdateFeed& feed, std::string_view folder, std::string_view transaction,
                             Clock& clock = SystemClock());

struct UpdateEntryDeps {
  std::vector<std::string> args;  // after the program name
  UpdateFeed* feed = nullptr;
  // The account identity and platform services probes, run after the fixture run.
  std::function<Status(std::string_view folder, uint64_t step)> identity_probe;
  std::function<Status(std::string_view folder, uint64_t step)> platform_probe;
  std::function<Result<std::string>()> executable;  // the running program file's path
  std::function<Status(std::string_view folder)> prepare_private_directory;
  std::function<Status(std::string_view folder, std::string_view transaction)> health_window;
  std::string contract = std::string(kCodecsContract);
};

// Whether the self-test took the start, and its error.
StartTaken runClientUpdateEntry(const UpdateEntryDeps& deps);

}  // namespace kiv::cmd

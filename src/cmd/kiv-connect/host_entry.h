// The host manager entry: KivConnect as KIVHostPreview. Every start that reaches it is taken. The
// argument list chooses one of four start forms (a maintenance verb, a plain start, a start in
// the notification area only, a start by the machine service); a manager start takes the
// package's manager lease, lets an unprotected copy hand over to the installed package, makes
// sure the web view runtime is there, assembles the window, the command processor, the tray and
// the menus, runs the application until it ends and stops or detaches sharing on the way out.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "base/clock/clock.h"
#include "base/error/error.h"
#include "base/sync/worker_group.h"
#include "cmd/common/page_assets.h"
#include "cmd/common/process_entry.h"
#include "cmd/kiv-connect/host_processor.h"
#include "host/hostpackage/bootstrap.h"
#include "shell/application/app.h"
#include "shell/application/window.h"

namespace kiv::cmd::kivconnect {

const Error& ErrPreviewArgumentsRefused();  // "preview arguments refused"

enum class StartKind { kMachine, kMaintenance, kTray, kPlain };
struct StartForm {
  StartKind kind = StartKind::kPlain;
  std::string verb;  // the maintenance verb, possibly empty
};
// The start form of the arguments after the program name; "preview arguments refused" for any
// other list.
Result<StartForm> ParsePreviewStart(const std::vector<std::string>& args);

inline constexpr std::string_view kHostTitle = "KIV Host — Beta";
inline constexpr std::string_view kHostWindowName = "kiv-host-preview";
inline constexpr std::string_view kHostContextID = "kiv-host-preview";

// The entry's native message boxes (no owner window, titled kHostTitle).
enum class PreviewAlert { kAlreadyOpen, kSetup, kRuntime, kRetry };
// The alert's text in the language given ("pt-PT" Portuguese, anything else English).
std::string PreviewAlertText(PreviewAlert alert, std::string_view locale);
// The message box style flags of an alert.
uint32_t PreviewAlertFlags(PreviewAlert alert);
inline constexpr int kAnswerYes = 6;
inline constexpr int kAnswerRetry = 4;

// The host manager's window as the processor's pieces reach it from any task: empty until the
// page's first load.
class WindowCell {
 public:
  void Store(std::shared_ptr<shell::application::WebviewWindow> window);
  std::shared_ptr<shell::application::WebviewWindow> Get() const;

 private:
  mutable std::mutex mu_;
  std::shared_ptr<shell::application::WebviewWindow> window_;
};

// What the entry stands on, so that each piece can be replaced in tests.
struct EntrySystem {
  // The machine service's package: opened, and closed by the returned function.
  std::function<Result<std::function<void()>>()> open_machine_package;
  std::function<Status(std::string_view verb)> maintenance;
  // Ends the process at once with the code (no lifecycle line, no flush).
  std::function<void(int code)> exit_now;
  // The manager lease, closed by the returned function (which may run more than once);
  // ErrInstalledOpened when the start was handed to the installed package.
  std::function<Result<std::function<void()>>()> acquire_manager;
  std::function<bool()> protected_manager;
  std::function<host::hostpackage::Bootstrap()> bootstrap;
  // The web view data folder of the setting (machine: true).
  std::function<Result<std::string>(bool machine)> webview_path;
  // "pt-PT" or another language, asked for every text.
  std::function<std::string()> locale;
  // Shows an alert and waits; the answer (kAnswerYes, kAnswerRetry, or another number).
  std::function<int(PreviewAlert alert, const std::string& text)> alert;
  // The version of the installed web view runtime; empty when there is none.
  std::function<std::string()> web_runtime;
  // Opens the runtime's official download page.
  std::function<void()> open_runtime_page;
  // The processor (console admission, machine setting).
  std::function<Result<std::unique_ptr<HostPreviewProcessor>>(DocumentCheck admission, bool machine)> make_processor;
  // The window check of the console admission and the management check, on the UI thread:
  // (native window, bound) → session.
  std::function<Result<std::uint32_t>(std::uint64_t window, bool bound)> check_window;
  std::function<Result<std::uint32_t>(std::uint64_t window, bool bound)> check_management_window;
  // The application's platform pieces (GTK in the program).
  std::function<shell::application::AppDeps()> app_deps;
  // The program's icon files: the base icon first, then paired, active and attention.
  std::vector<std::vector<std::uint8_t>> icons;
  // The start-at-sign-in setting, for the tray.
  std::function<Result<bool>()> autostart;
  std::function<Status(bool on)> set_autostart;
  // The product title: "KIV Host " and the link's display version.
  std::string product_title = "KIV Host";
  // Reports one quit step (path, error, exit code) as the host manager's OFF event.
  std::function<void(std::string_view path, const std::optional<Error>& err, int code)> report_off;
  // Reports a refused machine resume control (its refusal line) as the host manager's event 605.
  std::function<void(const std::string& line)> report_resume;
  // The clock of the tray's refresh and the quit's bounds.
  Clock* clock = &SystemClock();
  // Told the command of each reply the processor builds (set the function it holds); empty: nothing.
  std::shared_ptr<std::function<void(const std::string& command)>> on_answer =
      std::make_shared<std::function<void(const std::string& command)>>();
  // Told the application once it exists, and null before the entry lets it go (the program's
  // pieces that reach the shell from other tasks hold it).
  std::function<void(shell::application::App* app)> app_made;
  // Called with the application once it exists (tests drive the window through it).
  std::function<void(shell::application::App& app)> on_app;
};

// Runs the entry; always handled.
StartTaken runPreviewEntry(const AssetFolder& assets, const std::vector<std::string>& args, EntrySystem& system);

// The entry's quit: bounded, once; see host_quit.cc.
struct QuitState {
  std::atomic<std::int32_t> quitting{0};
  std::mutex mu;
  std::condition_variable cv;
  std::optional<std::optional<Error>> result;  // the quit's one value; guarded by mu
  void Put(std::optional<Error> err);
  std::optional<Error> Take();
};

struct QuitDeps {
  Clock* clock = &SystemClock();
  std::function<void(std::function<void()>)> post_ui;  // never waits
  std::function<void(std::string_view path, const std::optional<Error>& err, int code)> report_off;
  std::function<void(int code)> exit_now;
  sync::WorkerGroup* tasks = nullptr;      // where the quit task runs
  std::shared_ptr<Timer>* watchdog = nullptr;  // the 8 s watchdog, armed here
};
// Begins the quit once (a second request does nothing): closes the gate, arms the 8 s watchdog
// (exit code 0 after a clean stop, else 2), stops sharing within 6 s, puts the stop's result in
// the state and posts the finish step to the UI thread.
void beginPreviewQuit(HostPreviewProcessor& processor, hc::AdmissionGate& gate, QuitState& state, QuitDeps deps,
                      std::function<void()> finish);

}  // namespace kiv::cmd::kivconnect

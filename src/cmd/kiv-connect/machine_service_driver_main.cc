// kiv-connect's machine-service setting without its window, for the end-to-end runs against a
// running broker: the machine front end opened as the program opens it (the installed package
// under the build's publisher pins, held with its shared lifetime lock; the program's check that
// it is the package's own KIVHostPreview.exe is left out, the driver being another program), the controller bound to
// it with the program's machine pairing (the package's link program as the connector child) and
// the machine updater, and attached to the machine as the program's start attaches it. The console
// admission is the console facts' admission of this process's token user, over the login
// manager's files and bus of the platform roots (as the broker reads them); the window's own part
// of it (the window on that console) is the window tests'.
//
// Each argument is one step, run in order; each prints one line:
//   attached   once the first status frames are read: "attached <phase> machine=<0|1>"
//   start      the tray's start on the snapshot, then until the phase is "ready" or an error
//              code shows: "start <phase> <error code or ->"
//   stop       the stop: "stop <phase> <ok or the error's text>"
//   pair       the tray's pairing on the snapshot, then until a pairing code is held or an error
//              code shows: "pair <phase> code=<0|1> <error code or ->"
//   admission  the console admission: "admission session=<n>" or "admission refused <text>"
//   resume     the machine resume checkbox refreshed: "resume <label> checked=<0|1> enabled=<0|1>"
//   resume-yes, resume-no
//              a click on the checkbox, its question (if asked) answered Yes or No, then until
//              the action has ended: "resume-click asked=<n> <label> checked=<0|1> enabled=<0|1>
//              <the refusal line or ->"
// The resume checkbox is the program's resume controls over the program's command processor,
// with a page loaded; its dialogs and item run on a UI thread of the driver's, where the host
// manager's window always exists.
// A step that does not reach its end within 90 s prints its line as it stands then. The exit
// code is 0 when every step ran, 1 when the machine could not be opened.
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "cmd/kiv-connect/host_machine.h"
#include "cmd/kiv-connect/host_processor.h"
#include "cmd/kiv-connect/machine_connector.h"
#include "host/hostcontroller/controller.h"
#include "host/hostmanager/console.h"
#include "host/machinemanager/manager.h"
#include "host/machinemanager/processmachine.h"
#include "host/machinemanager/updates.h"
#include "platform/console/console.h"
#include "platform/identity/identity.h"
#include "platform/roots/roots.h"

namespace kiv::cmd::kivconnect {
namespace {

namespace hc = host::hostcontroller;
namespace hm = host::hostmanager;
namespace mm = host::machinemanager;

constexpr auto kStepLimit = std::chrono::seconds(90);
constexpr auto kPoll = std::chrono::milliseconds(50);

// Polls the controller's snapshot until done holds or the step's time is up; the last snapshot.
hc::Snapshot Await(hc::Controller& controller, const std::function<bool(const hc::Snapshot&)>& done) {
  hc::Snapshot s = controller.Snapshot();
  for (auto end = std::chrono::steady_clock::now() + kStepLimit; !done(s) && std::chrono::steady_clock::now() < end;) {
    std::this_thread::sleep_for(kPoll);
    s = controller.Snapshot();
  }
  return s;
}

const char* Or(const std::string& text) { return text.empty() ? "-" : text.c_str(); }

// The UI thread of the driver's resume checkbox: runs what is posted, in order.
class UiThread {
 public:
  UiThread() : thread_([this] { Loop(); }) {}
  ~UiThread() {
    {
      std::lock_guard lock(mu_);
      ended_ = true;
    }
    cv_.notify_all();
    thread_.join();
  }
  void Post(std::function<void()> f) {
    {
      std::lock_guard lock(mu_);
      queue_.push_back(std::move(f));
    }
    cv_.notify_all();
  }
  // Returns once everything posted so far has run.
  void Idle() {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return queue_.empty() && !running_; });
  }

 private:
  void Loop() {
    std::unique_lock lock(mu_);
    while (true) {
      cv_.wait(lock, [&] { return ended_ || !queue_.empty(); });
      if (queue_.empty()) return;
      std::function<void()> f = std::move(queue_.front());
      queue_.pop_front();
      running_ = true;
      lock.unlock();
      f();
      lock.lock();
      running_ = false;
      cv_.notify_all();
    }
  }

  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<std::function<void()>> queue_;
  bool running_ = false;
  bool ended_ = false;
  std::thread thread_;
};

// The resume checkbox as the driver shows it, and what its dialogs were asked.
struct ResumeItem {
  std::mutex mu;
  std::string label;
  bool checked = false;
  bool enabled = false;
  int asked = 0;
  std::string refusal;
  std::string Line() {
    std::lock_guard lock(mu);
    return label + " checked=" + (checked ? "1" : "0") + " enabled=" + (enabled ? "1" : "0");
  }
};

int Run(int argc, char** argv) {
  platform::IdentityConfig identity;
  if (auto m = platform::ReadMachineSubAuthorities()) {
    identity.machine = *m;
  } else {
    identity.machine_known = false;
  }
  // The console as the broker of these runs reads it: the login manager's files and bus of the
  // platform roots.
  Result<platform::Roots> roots = platform::ProcessRoots();
  if (!roots) {
    std::printf("error roots %s\n", roots.error().Text().c_str());
    return 1;
  }
  platform::LogindConsole console{identity, roots->Under("/run/systemd"),
                                  platform::UnixBusAddress(roots->Under(platform::kSystemBusSocket))};
  hm::SystemConsoleFacts facts{console, identity};

  auto [lifetime, quit] = WithCancel(Context::Background());
  auto machine = mm::NewProcessMachine(lifetime);
  if (!machine) {
    std::printf("error open %s\n", machine.error().Text().c_str());
    return 1;
  }
  auto package = (*machine)->system().open_package();
  if (!package) {
    std::printf("error package %s\n", package.error().Text().c_str());
    return 1;
  }
  mm::MachinePairing pairing = ProgramMachinePairing();
  pairing.report_failure = (*machine)->PairFailureReport();
  MachineUpdates updates((*machine)->system(), mm::ProgramUpdaterSystem());

  auto admission = [&facts]() -> Result<uint32_t> {
    Result<std::string> user = facts.TokenUser();
    if (!user) return Fail(user.error());
    return hm::consoleAdmission(facts, *user);
  };
  // The program's command processor owns the controller; the page it answers is loaded, so the
  // console admission is asked for the current document.
  ProcessorSystem processor_system;
  BindMachineSetting(processor_system, (*machine)->system(), pairing, updates);
  auto made = NewHostPreviewProcessor([&admission](const std::shared_ptr<HostDocument>&) { return admission(); }, true,
                                      std::move(processor_system));
  if (!made) {
    std::printf("error processor %s\n", made.error().Text().c_str());
    return 1;
  }
  std::unique_ptr<HostPreviewProcessor> processor = std::move(*made);
  if (auto source = processor->Source(HostWindowRef{1, "kiv-host-preview", 1},
                                      HostDocumentOptions{"kiv-host-preview", 1, 1, 1, "dravo://localhost/"});
      !source) {
    std::printf("error document %s\n", source.error().Text().c_str());
    return 1;
  }
  hc::Controller* controller = &processor->controller();
  controller->Machine();

  ResumeItem item;
  UiThread ui_thread;
  std::atomic<bool> answer_yes{false};
  MachineUi ui;
  ui.post_ui = [&ui_thread](std::function<void()> f) { ui_thread.Post(std::move(f)); };
  ui.has_window = [] { return true; };
  ui.show_window = [] { return true; };
  ui.question = [&item, &answer_yes](const std::string&, const std::string&, const std::vector<std::string>& labels) {
    {
      std::lock_guard lock(item.mu);
      ++item.asked;
    }
    return answer_yes.load() ? labels.back() : labels.front();
  };
  ui.error = [](const std::string&) {};
  MachineResumeControls resume(
      ui, processor.get(),
      {{[&item](bool checked, const std::string& label, bool enabled) {
        std::lock_guard lock(item.mu);
        item.checked = checked;
        item.label = label;
        item.enabled = enabled;
      }}},
      [] { return std::string("en"); },
      [&item](const std::string& line) {
        std::lock_guard lock(item.mu);
        item.refusal = line;
      });

  for (int i = 1; i < argc; ++i) {
    const std::string step = argv[i];
    auto [ctx, cancel] = WithTimeout(Context::Background(), kStepLimit);
    if (step == "attached") {
      const hc::Snapshot s = Await(*controller, [](const hc::Snapshot& s) { return s.MachineService && !s.Phase.empty(); });
      std::printf("attached %s machine=%d\n", Or(s.Phase), s.MachineService ? 1 : 0);
    } else if (step == "start") {
      const hc::ActionResult r = controller->StartCurrent(ctx, controller->Snapshot());
      if (r.err) {
        std::printf("start refused %s\n", r.err->Text().c_str());
        continue;
      }
      const hc::Snapshot s = Await(*controller, [](const hc::Snapshot& s) { return s.Phase == "ready" || !s.ErrorCode.empty(); });
      std::printf("start %s %s\n", Or(s.Phase), Or(s.ErrorCode));
    } else if (step == "stop") {
      const Status stopped = controller->StopContext(ctx);
      const hc::Snapshot s = controller->Snapshot();
      std::printf("stop %s %s\n", Or(s.Phase), stopped ? "ok" : stopped.error().Text().c_str());
    } else if (step == "pair") {
      const hc::ActionResult r = controller->PairCurrent(ctx, controller->Snapshot());
      if (r.err) {
        std::printf("pair refused %s\n", r.err->Text().c_str());
        continue;
      }
      const hc::Snapshot s = Await(*controller, [](const hc::Snapshot& s) { return s.CodeAvailable || !s.ErrorCode.empty(); });
      std::printf("pair %s code=%d %s\n", Or(s.Phase), s.CodeAvailable ? 1 : 0, Or(s.ErrorCode));
    } else if (step == "admission") {
      Result<uint32_t> admitted = admission();
      if (admitted) {
        std::printf("admission session=%u\n", *admitted);
      } else {
        std::printf("admission refused %s\n", admitted.error().Text().c_str());
      }
    } else if (step == "resume") {
      resume.Refresh();
      ui_thread.Idle();
      std::printf("resume %s\n", item.Line().c_str());
    } else if (step == "resume-yes" || step == "resume-no") {
      answer_yes = step == "resume-yes";
      {
        std::lock_guard lock(item.mu);
        item.asked = 0;
        item.refusal.clear();
      }
      resume.Click();
      for (auto end = std::chrono::steady_clock::now() + kStepLimit;
           resume.Busy() && std::chrono::steady_clock::now() < end;) {
        std::this_thread::sleep_for(kPoll);
      }
      resume.Refresh();
      ui_thread.Idle();
      int asked = 0;
      std::string refusal;
      {
        std::lock_guard lock(item.mu);
        asked = item.asked;
        refusal = item.refusal;
      }
      std::printf("resume-click asked=%d %s %s\n", asked, item.Line().c_str(), Or(refusal));
    } else {
      std::printf("unknown step %s\n", step.c_str());
    }
    std::fflush(stdout);
  }
  resume.Stop();
  ui_thread.Idle();
  controller->Shutdown();
  processor.reset();
  quit();
  return 0;
}

}  // namespace
}  // namespace kiv::cmd::kivconnect

int main(int argc, char** argv) {
  const int rc = kiv::cmd::kivconnect::Run(argc, argv);
  std::fflush(stdout);
  return rc;
}

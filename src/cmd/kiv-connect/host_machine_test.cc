// The machine-service setting's native controls: the attended Stream question within its 30 s,
// the unattended access items and the host update confirmation and prompts.
#include <gtest/gtest.h>

#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>

#include "cmd/kiv-connect/host_machine.h"
#include "host/authority/update.h"
#include "host/machineservice/frame.h"
#include "host/machineservice/ipcfailure.h"
#include "host/machineservice/refusal.h"
#include "host/preview/checkerror.h"
#include "platform/winerror/winerror.h"

namespace kiv::cmd::kivconnect {
namespace {

namespace mm = host::machinemanager;

// A UI thread the test runs by hand; the questions answer what the test says.
struct FakeUi {
  FakeUi() {
    ui.clock = &clock;
    ui.post_ui = [this](std::function<void()> f) {
      std::lock_guard lock(mu);
      queue.push_back(std::move(f));
      cv.notify_all();
    };
    ui.has_window = [this] { return window; };
    ui.show_window = [this] {
      if (window) ++shown;
      return window;
    };
    ui.question = [this](const std::string& title, const std::string& message, const std::vector<std::string>& labels) {
      asked.push_back(title + "|" + message.substr(0, 20) + "|" + labels[0] + "," + labels[1]);
      last_message = message;
      if (during) during();
      return answer;
    };
    ui.error = [this](const std::string& message) { errors.push_back(message); };
  }
  void WaitPosted() {
    std::unique_lock lock(mu);
    cv.wait(lock, [&] { return !queue.empty(); });
  }
  void Run() {
    std::unique_lock lock(mu);
    while (!queue.empty()) {
      auto f = std::move(queue.front());
      queue.pop_front();
      lock.unlock();
      f();
      lock.lock();
    }
  }
  // Runs the UI thread until nothing more has been posted for 300 ms (the tasks behind it are
  // quick: they wait for nothing but this thread).
  void Settle() {
    while (true) {
      {
        std::unique_lock lock(mu);
        if (!cv.wait_for(lock, std::chrono::milliseconds(300), [&] { return !queue.empty(); })) return;
      }
      Run();
    }
  }
  FakeClock clock;
  MachineUi ui;
  std::mutex mu;
  std::condition_variable cv;
  std::deque<std::function<void()>> queue;
  bool window = true;
  int shown = 0;
  std::string answer = "Yes";
  std::function<void()> during;
  std::vector<std::string> asked, errors;
  std::string last_message;
};

std::string Text(const Result<bool>& r) { return r ? (*r ? "yes" : "no") : r.error().Text(); }

TEST(AttendedStreamTest, TheQuestionWithinItsTime) {
  FakeUi f;
  AttendedConfirm confirm = bindAttendedStreamConsent(f.ui);
  auto ask = [&](const Context& ctx) {
    Result<bool> out = false;
    std::thread asker([&] { out = confirm(ctx); });
    f.WaitPosted();
    f.Run();
    asker.join();
    return out;
  };
  EXPECT_EQ(Text(ask(Context::Background(f.clock))), "yes");
  EXPECT_EQ(f.asked, std::vector<std::string>{"KIV Host — Attended Stream|Allow authorized dev|No,Yes"});
  EXPECT_EQ(f.shown, 1);
  f.answer = "No";
  EXPECT_EQ(Text(ask(Context::Background(f.clock))), "no");
  f.window = false;  // no window: not allowed, no error, no dialog
  EXPECT_EQ(Text(ask(Context::Background(f.clock))), "no");
  EXPECT_EQ(f.asked.size(), 2u);
  f.window = true;

  // Answered "Yes" after 31 s: the caller already has the deadline; the late answer is dropped.
  f.answer = "Yes";
  Result<bool> late = true;
  std::thread asker([&] { late = confirm(Context::Background(f.clock)); });
  f.WaitPosted();
  f.clock.Advance(std::chrono::seconds(31));
  asker.join();
  EXPECT_EQ(Text(late), "context deadline exceeded");
  f.Run();  // the question's context has ended: nothing is asked
  EXPECT_EQ(f.asked.size(), 2u);

  // An ended caller: no dialog, its error.
  auto [ctx, cancel] = WithCancel(Context::Background(f.clock));
  cancel();
  EXPECT_EQ(Text(confirm(ctx)), "context canceled");
  f.Run();
  EXPECT_EQ(f.asked.size(), 2u);
}

TEST(HostUpdatePromptTest, ConfirmationMessages) {
  mm::UpdateSettingsView automatic{false, false, true};
  mm::UpdateSettingsView manual{true, true, false};
  EXPECT_EQ(HostUpdateConfirmMessage("settings", automatic).rfind("Install beta updates automatically", 0), 0u);
  EXPECT_EQ(HostUpdateConfirmMessage("settings", manual).rfind("Save these update settings?", 0), 0u);
  EXPECT_EQ(HostUpdateConfirmMessage("settings", std::nullopt).rfind("Save these update settings?", 0), 0u);
  EXPECT_EQ(HostUpdateConfirmMessage("install", std::nullopt).rfind("Install this verified beta update? The", 0), 0u);
  EXPECT_EQ(HostUpdateConfirmMessage("install-now", std::nullopt).rfind("Install this verified beta update now?", 0), 0u);
  EXPECT_EQ(HostUpdateConfirmMessage("check", std::nullopt).rfind("Save these update settings?", 0), 0u);

  FakeUi f;
  UpdateConfirm confirm = HostUpdateConfirmation(f.ui);
  f.answer = "Cancel";
  Result<bool> out = true;
  std::thread asker([&] { out = confirm(Context::Background(f.clock), "install", std::string(64, 'a'), std::nullopt); });
  f.WaitPosted();
  f.Run();
  asker.join();
  EXPECT_EQ(Text(out), "no");
  EXPECT_EQ(f.asked.back(), "KIV Host — Updates|Install this verifie|Cancel,Continue");
  // No answer before the caller's context ends: not confirmed, with its error.
  auto [ctx, cancel] = WithTimeout(Context::Background(f.clock), std::chrono::seconds(60));
  std::thread waiter([&, c = ctx] { out = confirm(c, "install-now", std::string(64, 'a'), std::nullopt); });
  f.WaitPosted();
  f.clock.Advance(std::chrono::seconds(60));
  waiter.join();
  EXPECT_EQ(Text(out), "context deadline exceeded");
}

class UpdatesFake final : public mm::UpdateBackend {
 public:
  kiv::Status Command(const Context&, const mm::UpdateCommand& c) override {
    std::lock_guard lock(mu);
    commands.push_back(c.Action);
    return Ok();
  }
  Result<host::authority::UpdateStatus> Status(const Context&) override {
    std::lock_guard lock(mu);
    return status;
  }
  std::mutex mu;
  host::authority::UpdateStatus status;
  std::vector<std::string> commands;
};

TEST(HostUpdatePromptTest, OnePromptPerCandidate) {
  FakeUi f;
  UpdatesFake backend;
  ProcessorSystem sys;
  sys.controller.clock = &f.clock;
  sys.updates = &backend;
  auto made = NewHostPreviewProcessor([](const std::shared_ptr<HostDocument>&) -> Result<std::uint32_t> { return 1u; },
                                      true, std::move(sys));
  ASSERT_TRUE(made);
  auto& p = *made;
  HostUpdateWatch watch(f.ui, p.get(), [] {});
  auto set = [&](const std::string& candidate, bool live) {
    std::lock_guard lock(backend.mu);
    backend.status = host::authority::UpdateStatus{};
    backend.status.CandidateID = candidate;
    backend.status.Verified = true;
    backend.status.LiveSessions = live;
  };
  set(std::string(64, 'a'), false);
  watch.Cycle();
  f.Run();
  EXPECT_TRUE(f.asked.empty()) << "no live sessions: the broker installs";
  set(std::string(64, 'a'), true);
  f.answer = "Later";
  watch.Cycle();
  watch.Cycle();  // the prompt is still posted: no second one
  f.Run();
  ASSERT_EQ(f.asked.size(), 1u);
  EXPECT_EQ(f.asked[0], "KIV Host update available|A verified update is|Later,Install now");
  watch.Cycle();  // the same candidate again: never offered twice
  f.Run();
  EXPECT_EQ(f.asked.size(), 1u);
  set(std::string(64, 'b'), true);
  watch.Cycle();
  f.Run();
  EXPECT_EQ(f.asked.size(), 2u);
}

}  // namespace
}  // namespace kiv::cmd::kivconnect

namespace kiv::cmd::kivconnect {
namespace {

TEST(MachineResumeTest, LabelsAndRefusalTexts) {
  EXPECT_EQ(MachineResumeLabel({false, false, false, std::nullopt}, "en"), "Keep serving on console takeover (unavailable)");
  EXPECT_EQ(MachineResumeLabel({true, false, false, std::nullopt}, "en"), "Keep serving on console takeover (OFF)");
  EXPECT_EQ(MachineResumeLabel({true, true, false, std::nullopt}, "en"), "Keep serving on console takeover (ON)");
  EXPECT_EQ(MachineResumeLabel({true, false, true, std::nullopt}, "en"),
            "Keep serving on console takeover (OFF; selected for next Start)");
  EXPECT_EQ(MachineResumeLabel({true, true, false, std::nullopt}, "pt-PT"),
            "Continuar a servir quando a consola muda de sessão (ativado)");
  EXPECT_EQ(MachineResumeLine({"apply-choice", "pipe-owner", "service-denied", 5}),
            "KIVHost manager refused: manager_step=apply-choice manager_reason=service-denied ipc_check=pipe-owner "
            "ipc_os=5");
  EXPECT_EQ(MachineResumeMessage("sharing-busy", "en"),
            "Finish stopping the current sharing session before changing unattended access.");
  EXPECT_EQ(MachineResumeMessage("service-unavailable", "en"),
            "The KIV Host service is not reachable. Check that both services are running.");
  EXPECT_EQ(MachineResumeMessage("anything", "pt-PT"),
            "Não é possível contactar o serviço KIV Host. Verifique se ambos os serviços estão em execução.");
}

// A machine service that cannot be read: the items read " (unavailable)", unchecked and
// disabled, and a click reports the read's failure without asking anything. The status read
// fails as a missing machine service does; while the test holds it, a read waits, so the second
// click is made while the first click's task is in its read.
TEST(MachineResumeTest, AnUnreadableServiceIsReportedOnClick) {
  FakeUi f;
  ProcessorSystem sys;
  sys.controller.clock = &f.clock;
  std::mutex gate_mu;
  std::condition_variable gate_cv;
  bool held = false;
  int waiting = 0;
  sys.controller.machine_status = [&]() -> Result<host::machineservice::Frame> {
    std::unique_lock lock(gate_mu);
    ++waiting;
    gate_cv.notify_all();
    gate_cv.wait(lock, [&] { return !held; });
    --waiting;
    return Fail(Error::New("machine status unavailable"));
  };
  auto hold = [&](bool on) {
    std::lock_guard lock(gate_mu);
    held = on;
    gate_cv.notify_all();
  };
  auto made = NewHostPreviewProcessor([](const std::shared_ptr<HostDocument>&) -> Result<std::uint32_t> { return 1u; },
                                      true, std::move(sys));
  ASSERT_TRUE(made);
  std::vector<std::string> shown, events;
  MachineResumeControls controls(
      f.ui, made->get(),
      {{[&](bool checked, const std::string& label, bool enabled) {
        shown.push_back(label + (checked ? " checked" : "") + (enabled ? " enabled" : ""));
      }}},
      [] { return std::string("en"); }, [&](const std::string& line) { events.push_back(line); });
  controls.Refresh();
  f.Run();
  ASSERT_FALSE(shown.empty());
  EXPECT_EQ(shown.back(), "Keep serving on console takeover (unavailable)");
  hold(true);
  controls.Click();
  {
    std::unique_lock lock(gate_mu);
    gate_cv.wait(lock, [&] { return waiting == 1; });  // the first click's task is in its read
  }
  controls.Click();  // the second click while busy is ignored
  hold(false);
  controls.Stop();   // joins the click's task
  f.Run();
  EXPECT_TRUE(f.asked.empty());
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].rfind("KIVHost manager refused: manager_step=state-read ", 0), 0u) << events[0];
  ASSERT_EQ(f.errors.size(), 1u);
  EXPECT_NE(f.errors[0].find("\n\nKIVHost manager refused: manager_step=state-read"), std::string::npos);
}

// The resume controls over the program's processor and controller, with a machine front end
// of one status the test sets (no sharing runs). The preference the controller hands it becomes
// the status's resume bit, as the broker reports it once it has taken the change, unless the
// test says the broker does not take it. The page is loaded, so the console admission asks the
// test.
namespace ms = host::machineservice;

struct ResumeRig {
  struct Shown {
    bool checked = false;
    std::string label;
    bool enabled = false;
    std::string Text() const { return label + (checked ? " checked" : "") + (enabled ? " enabled" : ""); }
  };

  explicit ResumeRig(ms::Mode mode, bool on, std::string language = "en") : locale(std::move(language)) {
    SetStatus(mode, on);
    ProcessorSystem sys;
    sys.controller.clock = &f.clock;
    sys.controller.locale = [this] { return locale; };
    sys.controller.machine_status = [this]() -> Result<ms::Frame> {
      std::lock_guard lock(mu);
      if (!readable) return Fail(ms::IPCError("pipe-open", platform::WinError("connect", 231)));
      return status;
    };
    sys.controller.machine_stop = [](const Context&) { return Ok(); };
    sys.controller.machine_set_native_rdp_preference = [this](bool enable) -> Status {
      std::lock_guard lock(mu);
      preferences.push_back(enable);
      if (set_error) return Fail(*set_error);
      if (taken) status.Flags = ms::kFlagStatusFrame | (enable ? ms::kFlagNativeRDPPreference : 0);
      return Ok();
    };
    auto made = NewHostPreviewProcessor(
        [this](const std::shared_ptr<HostDocument>&) -> Result<std::uint32_t> {
          if (locked) return Fail(host::preview::NewCheckError("console-locked"));
          return 1u;
        },
        true, std::move(sys));
    EXPECT_TRUE(made);
    p = std::move(*made);
    auto source = p->Source(HostWindowRef{5, "kiv-host-preview", 0x77},
                            HostDocumentOptions{"kiv-host-preview", 1, 1, 1, "dravo://localhost/"});
    EXPECT_TRUE(source);
    p->controller().Machine();
    std::vector<MachineResumeControls::Item> items;
    for (size_t i = 0; i < shown.size(); ++i) {
      items.push_back({[this, i](bool checked, const std::string& label, bool enabled) {
        shown[i] = {checked, label, enabled};
        if (i == 0) history.push_back(shown[i].Text());
      }});
    }
    controls = std::make_unique<MachineResumeControls>(
        f.ui, p.get(), std::move(items), [this] { return locale; },
        [this](const std::string& line) {
          std::lock_guard lock(mu);
          events.push_back(line);
        });
  }
  ~ResumeRig() {
    controls.reset();
    p.reset();
  }
  void SetStatus(ms::Mode mode, bool on) {
    std::lock_guard lock(mu);
    status = {};
    status.Mode = mode;
    status.Value = 1;  // stopped
    status.Flags = ms::kFlagStatusFrame | (on ? ms::kFlagNativeRDPPreference : 0);
  }
  // What both items show: one text when they agree, else both.
  std::string Items() const {
    return shown[0].Text() == shown[1].Text() ? shown[0].Text() : shown[0].Text() + " / " + shown[1].Text();
  }

  FakeUi f;
  std::string locale;
  std::mutex mu;
  ms::Frame status;                 // guarded by mu
  bool readable = true;             // guarded by mu
  bool taken = true;                // guarded by mu
  std::optional<Error> set_error;   // guarded by mu
  std::vector<bool> preferences;    // guarded by mu
  std::vector<std::string> events;  // guarded by mu
  std::atomic<bool> locked{false};
  std::unique_ptr<HostPreviewProcessor> p;
  std::array<Shown, 2> shown;        // the "&Sharing" menu's item, then the tray's; on the UI thread
  std::vector<std::string> history;  // every change of the menu's item
  std::unique_ptr<MachineResumeControls> controls;
};

// The unattended access items over the program's processor, with a machine front end whose
// unattended action the test holds and answers. The page is loaded unless the rig says not.
struct UnattendedRig {
  explicit UnattendedRig(bool loaded = true) {
    // The log is written on the test's thread only: the item is disabled from the click, and the
    // dialogs and the re-enabling run where the test runs the UI thread.
    f.ui.error = [this](const std::string& message) { log.push_back("error: " + message); };
    ProcessorSystem sys;
    sys.controller.clock = &f.clock;
    sys.controller.locale = [] { return std::string("en"); };
    sys.controller.machine_status = []() -> Result<ms::Frame> {
      ms::Frame status;
      status.Value = 1;  // stopped
      status.Flags = ms::kFlagStatusFrame;
      return status;
    };
    sys.controller.machine_stop = [](const Context&) { return Ok(); };
    sys.controller.machine_unattended = [this](const Context&, std::uint32_t action) -> Status {
      std::unique_lock lock(mu);
      actions.push_back(action);
      cv.notify_all();
      cv.wait(lock, [&] { return !held; });
      if (refuse) return Fail(ms::ErrAuthorityRefused());
      return Ok();
    };
    auto made = NewHostPreviewProcessor(
        [](const std::shared_ptr<HostDocument>&) -> Result<std::uint32_t> { return 1u; }, true, std::move(sys));
    EXPECT_TRUE(made);
    p = std::move(*made);
    if (loaded) {
      EXPECT_TRUE(p->Source(HostWindowRef{5, "kiv-host-preview", 0x77},
                            HostDocumentOptions{"kiv-host-preview", 1, 1, 1, "dravo://localhost/"}));
    }
    enable = bindUnattendedStreamIntent(f.ui, p.get(), [this](bool on) { log.push_back(on ? "enabled" : "disabled"); });
    disable = bindUnattendedStreamDisable(f.ui, p.get());
  }
  ~UnattendedRig() {
    Hold(false);
    enable = nullptr;  // joins the click tasks
    disable = nullptr;
    p.reset();
  }
  void Hold(bool on) {
    std::lock_guard lock(mu);
    held = on;
    cv.notify_all();
  }
  // Waits until the machine was asked n times.
  void Asked(size_t n) {
    std::unique_lock lock(mu);
    ASSERT_TRUE(cv.wait_for(lock, std::chrono::seconds(30), [&] { return actions.size() >= n; }));
  }
  size_t Actions() {
    std::lock_guard lock(mu);
    return actions.size();
  }
  // Runs the UI thread until the log ends with `last` (a failure after 10 s without it).
  void RunUntil(const std::string& last) {
    const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (log.empty() || log.back() != last) {
      {
        std::unique_lock lock(f.mu);
        if (!f.cv.wait_until(lock, give_up, [&] { return !f.queue.empty(); })) {
          ADD_FAILURE() << "never shown: " << last;
          return;
        }
      }
      f.Run();
    }
  }

  FakeUi f;
  std::mutex mu;
  std::condition_variable cv;
  bool held = false;                   // guarded by mu
  bool refuse = false;                 // guarded by mu
  std::vector<std::uint32_t> actions;  // guarded by mu
  std::vector<std::string> log;
  std::unique_ptr<HostPreviewProcessor> p;
  std::function<void()> enable, disable;
};

constexpr std::string_view kEnableError =
    "error: Unattended Stream could not be enabled. Use the Host owner or an administrator, wait for pending "
    "cleanup, then retry.";
constexpr std::string_view kDisableError =
    "error: Unattended access could not be disabled. Use the Host owner or an administrator and retry.";

// Two quick clicks make one request: the item is disabled from the first click until the request
// ends, the window is shown once, and afterwards the item takes a click again.
TEST(UnattendedStreamTest, OneEnableRequestAtATime) {
  UnattendedRig rig;
  rig.Hold(true);
  rig.enable();
  rig.Asked(1);
  rig.enable();  // while the first request is in flight: ignored
  rig.f.Run();   // the show-window step
  EXPECT_EQ(rig.f.shown, 1);
  EXPECT_EQ(rig.log, std::vector<std::string>{"disabled"});
  rig.Hold(false);
  rig.RunUntil("enabled");
  EXPECT_EQ(rig.log, (std::vector<std::string>{"disabled", "enabled"}));
  EXPECT_EQ(rig.Actions(), 1u);
  {
    std::lock_guard lock(rig.mu);
    EXPECT_EQ(rig.actions[0], 3u);  // enable unattended
  }

  rig.enable();
  rig.RunUntil("enabled");
  EXPECT_EQ(rig.Actions(), 2u);
  EXPECT_EQ(rig.f.shown, 2);
  EXPECT_EQ(rig.log, (std::vector<std::string>{"disabled", "enabled", "disabled", "enabled"}));
}

// A refused enable shows its dialog, then the item is usable again; the machine is not asked
// while the page's document is not current.
TEST(UnattendedStreamTest, ARefusedEnableShowsItsDialogBeforeTheItemComesBack) {
  struct Case {
    const char* name;
    bool loaded;
    bool refuse;
    size_t asked;
  };
  for (const Case& c : {Case{"no current document", false, false, 0}, Case{"the machine refuses", true, true, 1}}) {
    SCOPED_TRACE(c.name);
    UnattendedRig rig(c.loaded);
    rig.refuse = c.refuse;
    rig.enable();
    rig.RunUntil("enabled");
    EXPECT_EQ(rig.log, (std::vector<std::string>{"disabled", std::string(kEnableError), "enabled"}));
    EXPECT_EQ(rig.Actions(), c.asked);
    rig.enable();  // usable again
    rig.RunUntil("enabled");
    EXPECT_EQ(rig.log.size(), 6u);
  }
}

// The disable item asks the machine without opening the window; only a failure shows a dialog.
TEST(UnattendedStreamTest, DisableShowsOnlyItsFailure) {
  struct Case {
    const char* name;
    bool loaded;
    bool refuse;
    size_t asked;
    std::vector<std::string> want;
  };
  const Case cases[] = {
      {"done", true, false, 1, {}},
      {"the machine refuses", true, true, 1, {std::string(kDisableError)}},
      {"no current document", false, false, 0, {std::string(kDisableError)}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    UnattendedRig rig(c.loaded);
    rig.refuse = c.refuse;
    rig.disable();
    if (c.asked) rig.Asked(c.asked);
    if (!c.want.empty()) rig.RunUntil(c.want.back());
    rig.f.Settle();
    EXPECT_EQ(rig.log, c.want);
    EXPECT_EQ(rig.Actions(), c.asked);
    if (c.asked) {
      std::lock_guard lock(rig.mu);
      EXPECT_EQ(rig.actions[0], 5u);  // disable unattended
    }
    EXPECT_EQ(rig.f.shown, 0);
  }
}

constexpr std::string_view kBase = "Keep serving on console takeover";

// What the items show for each state the machine service reports, and where they may be used:
// only for a readable service in the "windows-rdp" mode.
TEST(MachineResumeTest, TheItemsFollowTheState) {
  struct Case {
    const char* name;
    ms::Mode mode;
    bool on;
    bool readable;
    const char* language;
    std::string want;
  };
  const std::string base(kBase);
  const Case cases[] = {
      {"unreachable", 1, true, false, "en", base + " (unavailable)"},
      {"windows-rdp, on", 1, true, true, "en", base + " (ON) checked enabled"},
      {"windows-rdp, off", 0, false, true, "en", base + " (OFF) enabled"},
      {"console mode", 2, true, true, "en", base + " (ON) checked"},
      {"vnc mode", 3, false, true, "en", base + " (OFF)"},
      {"Portuguese", 1, false, true, "pt-PT", "Continuar a servir quando a consola muda de sessão (desativado) enabled"},
      {"Portuguese, unreachable", 1, false, false, "pt-PT",
       "Continuar a servir quando a consola muda de sessão (indisponível)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ResumeRig r(c.mode, c.on, c.language);
    {
      std::lock_guard lock(r.mu);
      r.readable = c.readable;
    }
    r.controls->Refresh();
    r.f.Settle();
    EXPECT_EQ(r.Items(), c.want);
  }
}

// One click on an item, from each state and answer: what is asked, what the machine service is
// told, what is reported and what the items show once the action is over. While it runs, the
// items wait disabled with the mark and label they had before the click.
TEST(MachineResumeTest, AClickFromEachState) {
  struct Case {
    const char* name;
    bool on;
    bool window;
    const char* answer;
    bool taken;
    bool locked;
    std::optional<Error> set_error;
    int asked;
    std::vector<bool> told;
    std::string event;  // "" for none
    std::string want;
  };
  const std::string base(kBase);
  const Case cases[] = {
      {"on: off at once", true, true, "Yes", true, false, std::nullopt, 0, {false}, "", base + " (OFF) enabled"},
      {"off, Yes: on", false, true, "Yes", true, false, std::nullopt, 1, {true}, "", base + " (ON) checked enabled"},
      {"off, No: unchanged", false, true, "No", true, false, std::nullopt, 1, {}, "", base + " (OFF) enabled"},
      {"off, dialog closed: unchanged", false, true, "", true, false, std::nullopt, 1, {}, "", base + " (OFF) enabled"},
      {"off, no window: unchanged", false, false, "Yes", true, false, std::nullopt, 0, {}, "", base + " (OFF) enabled"},
      {"off, Yes, not yet taken", false, true, "Yes", false, false, std::nullopt, 1, {true}, "",
       base + " (OFF; selected for next Start) enabled"},
      {"off, Yes at a locked console", false, true, "Yes", true, true, std::nullopt, 1, {},
       "KIVHost manager refused: manager_step=apply-choice manager_reason=local-console ipc_check=console-locked "
       "ipc_os=0",
       base + " (OFF) enabled"},
      {"on, refused by the service", true, true, "Yes", true, false,
       ms::IPCError("pipe-open", platform::WinError("write", 5)), 0, {false},
       "KIVHost manager refused: manager_step=apply-choice manager_reason=service-denied ipc_check=pipe-open ipc_os=5",
       base + " (ON) checked enabled"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ResumeRig r(1, c.on);
    r.f.window = c.window;
    r.f.answer = c.answer;
    r.locked = c.locked;
    {
      std::lock_guard lock(r.mu);
      r.taken = c.taken;
      r.set_error = c.set_error;
    }
    r.controls->Refresh();
    r.f.Settle();
    const std::string before = r.Items();
    std::string during;
    r.f.during = [&] { during = r.Items(); };
    r.controls->Click();
    r.f.Settle();
    EXPECT_EQ(static_cast<int>(r.f.asked.size()), c.asked);
    if (c.asked > 0) {
      // Asked with the items as they were before the click, disabled.
      EXPECT_EQ(during + " enabled", before);
      EXPECT_EQ(r.f.asked[0].substr(0, r.f.asked[0].find('|')), "KIV Host");
      EXPECT_EQ(r.f.asked[0].substr(r.f.asked[0].rfind('|')), "|No,Yes");
    }
    std::lock_guard lock(r.mu);
    EXPECT_EQ(r.preferences, c.told);
    if (c.event.empty()) {
      EXPECT_TRUE(r.events.empty()) << r.events[0];
      EXPECT_TRUE(r.f.errors.empty());
    } else {
      EXPECT_EQ(r.events, std::vector<std::string>{c.event});
      ASSERT_EQ(r.f.errors.size(), 1u);
      EXPECT_EQ(r.f.errors[0].substr(r.f.errors[0].find("\n\n") + 2), c.event);
    }
    EXPECT_EQ(r.Items(), c.want);
  }
}

// The question's text, the refusal's message and the item's label follow the language.
TEST(MachineResumeTest, TheQuestionAndRefusalInPortuguese) {
  ResumeRig r(1, false, "pt-PT");
  r.locked = true;
  r.controls->Click();
  r.f.Settle();
  ASSERT_EQ(r.f.asked.size(), 1u);
  EXPECT_EQ(r.f.last_message.substr(0, 57), "Os dispositivos emparelhados autorizados podem ligar enqu");
  EXPECT_NE(r.f.last_message.find("Esta escolha só é aplicada ao iniciar explicitamente o RDP do Windows."),
            std::string::npos);
  ASSERT_EQ(r.f.errors.size(), 1u);
  EXPECT_EQ(r.f.errors[0].substr(0, r.f.errors[0].find("\n\n")),
            "Utilize a consola local desbloqueada para permitir acesso sem sessão iniciada. Uma janela remota ou "
            "fechada não o pode aprovar.");
  EXPECT_EQ(r.Items(), "Continuar a servir quando a consola muda de sessão (desativado) enabled");
}

// The state an action reads at its start may reach the items only after the action has ended
// (the UI thread behind): it is dropped for the newer one, so the items never show the old label
// enabled.
TEST(MachineResumeTest, AStateShownLateAfterTheActionsEndIsDroppedForTheNewerOne) {
  ResumeRig r(1, false);
  {
    std::lock_guard lock(r.mu);
    r.taken = false;
  }
  r.controls->Click();
  r.f.Settle();
  const std::string selected = std::string(kBase) + " (OFF; selected for next Start)";
  ASSERT_EQ(r.Items(), selected + " enabled");
  r.history.clear();
  // The clearing click runs to its end on its task while the UI thread runs nothing: the click's
  // mark, the state read at the start and the end's state wait in order.
  r.controls->Click();
  bool queued = false;
  for (int i = 0; i < 2000 && !queued; ++i) {
    {
      std::lock_guard lock(r.f.mu);
      queued = !r.controls->Busy() && r.f.queue.size() >= 3;
    }
    if (!queued) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  ASSERT_TRUE(queued);
  r.f.Settle();
  EXPECT_EQ(r.history, (std::vector<std::string>{selected, std::string(kBase) + " (OFF) enabled"}));
}

// A choice the broker has not taken yet is "selected": a click clears it at once, without a
// question; and a click on either item while an action is in flight (the question is up) does
// nothing.
TEST(MachineResumeTest, SelectedThenClearedAndOneActionAtATime) {
  ResumeRig r(1, false);
  {
    std::lock_guard lock(r.mu);
    r.taken = false;
  }
  r.f.during = [&] { r.controls->Click(); };  // the tray's item, while the menu's question is up
  r.controls->Click();
  r.f.Settle();
  EXPECT_EQ(r.f.asked.size(), 1u);
  EXPECT_EQ(r.Items(), std::string(kBase) + " (OFF; selected for next Start) enabled");
  r.f.during = nullptr;
  r.history.clear();
  r.controls->Click();
  r.f.Settle();
  EXPECT_EQ(r.f.asked.size(), 1u);
  // The click's mark goes back at once, the label kept; the items stay disabled until the end
  // (the state read at the action's start is shown too unless the end's is already queued).
  const std::string selected = std::string(kBase) + " (OFF; selected for next Start)";
  ASSERT_GE(r.history.size(), 2u);
  EXPECT_EQ(r.history.front(), selected);
  EXPECT_EQ(r.history.back(), std::string(kBase) + " (OFF) enabled");
  for (size_t i = 0; i + 1 < r.history.size(); ++i) EXPECT_EQ(r.history[i], selected) << ::testing::PrintToString(r.history);
  std::lock_guard lock(r.mu);
  EXPECT_EQ(r.preferences, (std::vector<bool>{true, false}));
}

// The refresh runs every 1 s on the clock from Start until Stop, and picks up what the machine
// service reports meanwhile.
TEST(MachineResumeTest, TheRefreshRunsEverySecondUntilStopped) {
  ResumeRig r(1, false);
  r.controls->Start();
  r.f.WaitPosted();
  r.f.Run();
  EXPECT_EQ(r.Items(), std::string(kBase) + " (OFF) enabled");
  r.SetStatus(1, true);
  ASSERT_TRUE(r.f.clock.WaitForTimerDueIn(std::chrono::seconds(1)));
  r.f.clock.Advance(std::chrono::seconds(1));
  r.f.WaitPosted();
  r.f.Run();
  EXPECT_EQ(r.Items(), std::string(kBase) + " (ON) checked enabled");
  r.controls->Stop();
  r.SetStatus(1, false);
  r.f.clock.Advance(std::chrono::seconds(2));
  r.f.Settle();
  EXPECT_EQ(r.Items(), std::string(kBase) + " (ON) checked enabled");
}

}  // namespace
}  // namespace kiv::cmd::kivconnect

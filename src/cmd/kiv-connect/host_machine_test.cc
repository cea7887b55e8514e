// The machine-service setting's native controls: the attended Stream question within its 30 s,
// the unattended access items and the host update confirmation and prompts.
#include <gtest/gtest.h>

#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>

#include "cmd/kiv-connect/host_machine.h"
#include "host/authority/update.h"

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

}  // namespace
}  // namespace kiv::cmd::kivconnect

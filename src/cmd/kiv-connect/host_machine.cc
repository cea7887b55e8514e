#include "cmd/kiv-connect/host_machine.h"

#include <mutex>
#include <utility>

namespace kiv::cmd::kivconnect {

namespace mm = host::machinemanager;

namespace {

// One answer: the first stands, a later one is dropped, answering never waits.
struct Answer {
  std::mutex mu;
  std::optional<bool> value;
  sync::Signal given;
  void Give(bool v) {
    {
      std::lock_guard lock(mu);
      if (value) return;
      value = v;
    }
    given.Fire();
  }
  bool Get() {
    std::lock_guard lock(mu);
    return value.value_or(false);
  }
};

}  // namespace

AttendedConfirm bindAttendedStreamConsent(MachineUi ui) {
  return [ui](const Context& caller) -> Result<bool> {
    auto [ctx, cancel] = WithTimeout(caller, std::chrono::seconds(30));
    auto answer = std::make_shared<Answer>();
    ui.post_ui([ui, ctx = ctx, answer] {
      if (ctx.Done()) return;
      if (!ui.show_window()) {
        answer->Give(false);
        return;
      }
      const std::string chosen =
          ui.question("KIV Host — Attended Stream", std::string(kAttendedStreamMessage), {"No", "Yes"});
      answer->Give(chosen == "Yes");
    });
    // A late answer after the 30 s goes into the slot and is dropped.
    if (Status waited = answer->given.Wait(ctx); !waited) return Fail(waited.error());
    return answer->Get();
  };
}

std::function<void()> bindUnattendedStreamIntent(MachineUi ui, HostPreviewProcessor* processor,
                                                 std::function<void(bool enabled)> set_enabled) {
  auto busy = std::make_shared<std::atomic<bool>>(false);
  auto tasks = std::make_shared<sync::WorkerGroup>();
  return [ui, processor, set_enabled, busy, tasks] {
    bool expected = false;
    if (!busy->compare_exchange_strong(expected, true)) return;
    if (set_enabled) set_enabled(false);
    const hc::Snapshot seen = processor->Snapshot();
    ui.post_ui([ui] { (void)ui.show_window(); });
    tasks->Go([ui, processor, set_enabled, busy, seen](Context) {
      if (!processor->AllowUnattendedStreamFromNative(seen)) {
        ui.post_ui([ui] {
          ui.error("Unattended Stream could not be enabled. Use the Host owner or an administrator, wait for pending "
                   "cleanup, then retry.");
        });
      }
      busy->store(false);
      ui.post_ui([set_enabled] {
        if (set_enabled) set_enabled(true);
      });
    });
  };
}

std::function<void()> bindUnattendedStreamDisable(MachineUi ui, HostPreviewProcessor* processor) {
  auto tasks = std::make_shared<sync::WorkerGroup>();
  return [ui, processor, tasks] {
    const hc::Snapshot seen = processor->Snapshot();
    tasks->Go([ui, processor, seen](Context) {
      if (!processor->DisableUnattendedStreamFromNative(seen)) {
        ui.post_ui([ui] { ui.error("Unattended access could not be disabled. Use the Host owner or an administrator and retry."); });
      }
    });
  };
}

std::string HostUpdateConfirmMessage(const std::string& action, const std::optional<mm::UpdateSettingsView>& settings) {
  if (action == "settings" && settings && settings->AutomaticInstall) {
    return "Install beta updates automatically, including while nobody is signed in? KIV Host checks and downloads in "
           "the background and installs only when idle. Live sessions are never interrupted automatically. You can "
           "revoke this permission in Updates.";
  }
  if (action == "install") {
    return "Install this verified beta update? The service will recheck it and install only while idle.";
  }
  if (action == "install-now") {
    return "Install this verified beta update now? Live KIV sessions will end after a 60-second notice. Users "
           "reconnect normally afterward.";
  }
  return "Save these update settings? Installation asks until you explicitly enable automatic beta installation.";
}

UpdateConfirm hostUpdateConfirmation(MachineUi ui) {
  return [ui](const Context& ctx, const std::string& action, const std::string&,
              const std::optional<mm::UpdateSettingsView>& settings) -> Result<bool> {
    auto answer = std::make_shared<Answer>();
    const std::string message = HostUpdateConfirmMessage(action, settings);
    ui.post_ui([ui, answer, message] {
      if (!ui.show_window()) {
        answer->Give(false);
        return;
      }
      answer->Give(ui.question("KIV Host — Updates", message, {"Cancel", "Continue"}) == "Continue");
    });
    if (Status waited = answer->given.Wait(ctx); !waited) return Fail(waited.error());
    return answer->Get();
  };
}

HostUpdateWatch::HostUpdateWatch(MachineUi ui, HostPreviewProcessor* processor, std::function<void()> end_application)
    : ui_(std::move(ui)), processor_(processor), end_application_(std::move(end_application)) {}

HostUpdateWatch::~HostUpdateWatch() { Stop(); }

void HostUpdateWatch::Cycle() {
  auto [ctx, cancel] = WithTimeout(Context::Background(*ui_.clock), std::chrono::seconds(2));
  auto snap = processor_->UpdateSnapshot(ctx);
  if (!snap) return;
  if (snap->Suspended) {
    auto [exit_ctx, exit_cancel] = WithTimeout(Context::Background(*ui_.clock), std::chrono::seconds(2));
    if (processor_->controller().ExitForUpdate(exit_ctx)) {
      exited_.store(true);
      return;
    }
  }
  if (!snap->Verified || !snap->LiveSessions || snap->CandidateID.empty() || snap->CandidateID == last_prompted_) return;
  if (prompt_->exchange(1) != 0) return;  // another prompt is open; offered once it is gone
  last_prompted_ = snap->CandidateID;
  Prompt(snap->CandidateID);
}

void HostUpdateWatch::Prompt(const std::string& candidate) {
  ui_.post_ui([ui = ui_, prompt = prompt_, processor = processor_, candidate, tasks = &tasks_] {
    // The window is not brought forward for this prompt; without one the candidate stays recorded.
    if (!ui.has_window || !ui.has_window()) {
      prompt->store(0);
      return;
    }
    const std::string chosen = ui.question(
        "KIV Host update available",
        "A verified update is ready. Automatic installation waits until this session ends. You can choose Install "
        "now; KIV gives a 60-second notice before ending live sessions.",
        {"Later", "Install now"});
    prompt->store(0);
    if (chosen != "Install now") return;
    tasks->Go([processor, candidate, clock = ui.clock](Context) {
      auto [ctx, cancel] = WithTimeout(Context::Background(*clock), std::chrono::seconds(60));
      (void)processor->UpdateFromNative(ctx, "install-now", candidate, std::nullopt);
    });
  });
}

void HostUpdateWatch::Start() {
  tasks_.Go([this, stop = stop_](Context) {
    while (true) {
      auto [tick, cancel] = WithTimeout(Context::Background(*ui_.clock), std::chrono::seconds(2));
      if (stop->Wait(tick)) return;
      Cycle();
      if (exited_.load()) {
        ui_.post_ui(end_application_);
        return;
      }
    }
  });
}

void HostUpdateWatch::Stop() {
  stop_->Fire();
  tasks_.Close();
}

}  // namespace kiv::cmd::kivconnect

// The machine-service setting's native controls: the attended Stream question, the unattended
// access menu items and the host update prompts. Every question is asked at the console in
// front of the host manager, never by the page; the dialogs run on the UI thread and the
// waiting sides give up with their context. All texts are English in both languages.
#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/clock/clock.h"
#include "base/sync/signal.h"
#include "base/sync/worker_group.h"
#include "cmd/kiv-connect/host_processor.h"

namespace kiv::cmd::kivconnect {

// What the controls reach of the UI thread.
struct MachineUi {
  // Queues a function for the UI thread without waiting.
  std::function<void(std::function<void()>)> post_ui;
  // On the UI thread: shows, restores and focuses the host manager window; false without one.
  std::function<bool()> show_window;
  // On the UI thread: whether the host manager window exists.
  std::function<bool()> has_window;
  // On the UI thread, waited for: a question dialog attached to the window with the labels (the
  // first is the default and cancel button); the label chosen ("" when closed otherwise).
  std::function<std::string(const std::string& title, const std::string& message,
                            const std::vector<std::string>& labels)>
      question;
  // On the UI thread: an error dialog titled "KIV Host".
  std::function<void(const std::string& message)> error;
  Clock* clock = &SystemClock();
};

inline constexpr std::string_view kAttendedStreamMessage =
    "Allow authorized devices to view and control this console while you are signed in locally. KIV shows a sharing "
    "badge with Stop. Lock, sign-out, user switch or a security desktop ends sharing; Start resumes this disclosed "
    "scope. Unattended access is off.";

// The attended-stream confirmation (the processor's ConfirmAttendedStream): asks within 30 s of
// the caller's context.
AttendedConfirm bindAttendedStreamConsent(MachineUi ui);

// The click of "Enable unattended access and start (sign-in, lock and UAC)": one request at a
// time; `set_enabled` switches the item.
std::function<void()> bindUnattendedStreamIntent(MachineUi ui, HostPreviewProcessor* processor,
                                                 std::function<void(bool enabled)> set_enabled);
// The click of "Disable unattended access".
std::function<void()> bindUnattendedStreamDisable(MachineUi ui, HostPreviewProcessor* processor);

// The message of the host update confirmation for an action.
std::string HostUpdateConfirmMessage(const std::string& action,
                                     const std::optional<host::machinemanager::UpdateSettingsView>& settings);
// The processor's ConfirmHostUpdate: the question titled "KIV Host — Updates", Cancel or Continue.
UpdateConfirm hostUpdateConfirmation(MachineUi ui);

// The host update watch: every 2 s, an exit for an update once the broker suspends the manager
// (then `end_application`), and at most one prompt per candidate that waits for live sessions.
class HostUpdateWatch {
 public:
  HostUpdateWatch(MachineUi ui, HostPreviewProcessor* processor, std::function<void()> end_application);
  ~HostUpdateWatch();
  // One cycle (the task runs one every 2 s).
  void Cycle();
  void Start();
  void Stop();
  // Whether the last cycle left the loop for an update.
  bool Exited() const { return exited_.load(); }

 private:
  void Prompt(const std::string& candidate);

  MachineUi ui_;
  HostPreviewProcessor* processor_;
  std::function<void()> end_application_;
  std::string last_prompted_;  // touched by the watch only
  std::shared_ptr<std::atomic<std::uint32_t>> prompt_ = std::make_shared<std::atomic<std::uint32_t>>(0);
  std::atomic<bool> exited_{false};
  std::shared_ptr<sync::Signal> stop_ = std::make_shared<sync::Signal>();
  sync::WorkerGroup tasks_;
};

}  // namespace kiv::cmd::kivconnect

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
UpdateConfirm HostUpdateConfirmation(MachineUi ui);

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

// The machine resume label of a state: the base text and its suffix, in the language given.
std::string MachineResumeLabel(const hc::MachineResumeState& state, std::string_view locale);
// The event a refused resume control is written as, under "KIVHostPreview", at error level.
inline constexpr std::uint32_t kResumeRefusedEvent = 605;
// The refusal line of a failed resume step, and the message shown for its reason.
std::string MachineResumeLine(const hc::MachineResumeDiagnostic& d);
std::string MachineResumeMessage(std::string_view reason, std::string_view locale);

// The "Keep serving on console takeover" checkboxes of the "&Sharing" menu and the tray: their
// mark, label and enabled state follow the machine's resume state (refreshed every 1 s once
// started); a click turns the setting off at once and on only after a confirmation at the
// console; every refusal is shown and reported (`report_event` is given the refusal line). Before
// the first refresh the items show the base text, unchecked and disabled, as the entry made them.
class MachineResumeControls {
 public:
  struct Item {
    std::function<void(bool checked, const std::string& label, bool enabled)> set;  // on the UI thread
  };
  MachineResumeControls(MachineUi ui, HostPreviewProcessor* processor, std::vector<Item> items,
                        std::function<std::string()> locale,
                        std::function<void(const std::string& line)> report_event);
  ~MachineResumeControls();
  void Refresh();
  // A click on any item (its own task).
  void Click();
  void Start();
  void Stop();
  // Whether an action (from an accepted click to its end) is in flight.
  bool Busy() const { return busy_.load() != 0; }

 private:
  void Apply(const hc::MachineResumeState& state);
  void Choose(bool before_on, bool wanted);
  void Report(std::string_view step, const std::optional<Error>& err);
  std::string Locale() const;

  MachineUi ui_;
  HostPreviewProcessor* processor_;
  std::vector<Item> items_;
  std::function<std::string()> locale_;
  std::function<void(const std::string& line)> report_event_;
  std::atomic<std::uint32_t> busy_{0};
  std::atomic<std::uint32_t> shown_{0};
  // The newest state posted to the items: an older one still queued on the UI thread is dropped.
  std::atomic<std::uint64_t> applied_{0};
  std::string label_;  // the items' last label; touched on the UI thread only
  std::shared_ptr<sync::Signal> stop_ = std::make_shared<sync::Signal>();
  sync::WorkerGroup tasks_;
};

}  // namespace kiv::cmd::kivconnect

// The connector start: kiv-link as the host manager's child with the two preview pipes (the
// event pipe it writes records on, the command pipe it reads device commands and enrollment
// answers from), the event reader task and what each accepted record causes, the answers to
// enrollment approvals, the device command executor, and the single outcome the serving
// lifecycle and the machine pairing wait for.
//
// A connector runs in one of two modes, fixed at its start: serving (`run`) or pairing (`pair`,
// `machine-pair`).
//
// The outcome (Done):
//   - the reader ends first with a failure (in serving mode every end is one, a clean end of the
//     stream included): code 0 with "event-invalid" caused by that failure, at once. Only where
//     a pairing's stream ended without "pair-saved" is the child's exit waited for, at most 1 s,
//     and its code given with that same failure (so an expired machine pairing's 75 is never
//     lost to the end of the stream that comes with it); code 0 when it has not exited by then;
//   - the reader ends first after a saved pairing: the child's exit;
//   - the child exits first: the stream's end is waited for, at most 1 s, so that every record
//     the child wrote has reached the hooks before its outcome is sent; then, in pairing mode
//     with code 0 and no failure, the reader's result (none after a saved pairing), or code 0
//     with "event-invalid" when the stream has not ended; in any other case the child's exit.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "base/clock/clock.h"
#include "base/context/context.h"
#include "base/error/error.h"
#include "base/sync/queue.h"
#include "base/sync/signal.h"
#include "host/hostmanager/checkerror.h"
#include "host/hostmanager/child.h"
#include "host/preview/preview.h"

namespace kiv::host::hostmanager {

// The prepared package as the connector start uses it.
struct storage {
  std::string bundle;      // the package folder: the child's working folder
  std::string snapshot;    // the connector configuration file
  std::string executable;  // the connector program in the package
  std::shared_ptr<PreviewRuntime> preview;  // or null
  // The code's own: a delegated cgroup v2 folder for the child's job (empty: the plain job),
  // and the clock every bounded wait runs on.
  std::string cgroup_parent;
  Clock* clock = &SystemClock();
};

// The label and approval policy of a console pairing.
inline constexpr const char* kPairingLabel = "KIV Host preview";

// The waits of one connector.
inline constexpr Duration kPairingExitWait = std::chrono::seconds(1);
inline constexpr Duration kDeviceCommandDeadline = std::chrono::seconds(35);
inline constexpr Duration kChildStopLimit = std::chrono::seconds(3);

// A one-time result with room for its one value.
class StatusSlot {
 public:
  bool Set(Status status);
  sync::Signal& ready() { return ready_; }
  Status value() const;

 private:
  mutable std::mutex mu_;
  std::optional<Status> value_;
  sync::Signal ready_;
};

class previewChild final : public Child, public std::enable_shared_from_this<previewChild> {
 public:
  ExitSlot& Done() override { return *outcome_; }
  Status Stop(const Context& ctx) override;
  // The process-level child under it.
  nativeChild& native() { return *nativeChild_; }

 private:
  friend Result<std::shared_ptr<Child>> startPreviewConnector(const storage& prepared,
                                                             std::vector<std::string> arguments, bool pairing);
  previewChild() = default;
  void ReadEvents();
  Status OnRecord(const preview::Record& record);
  Status approve(const preview::EnrollmentApproval& approval);
  // The outcome, once the exit and the event stream say it; the approval prompt ends with it.
  Exit DecideOutcome();
  Result<preview::DeviceResult> RunCommand(const Context& ctx, preview::DeviceCommand command);

  std::shared_ptr<nativeChild> nativeChild_;
  // Set and fired by the reader and outcome tasks once they have let go of the child, so they
  // live apart from it.
  const std::shared_ptr<ExitSlot> outcome_ = std::make_shared<ExitSlot>();
  std::optional<std::pair<Context, Canceler>> approval_context_;  // cancelApproval: its second
  const std::shared_ptr<sync::Signal> ingressDone_ = std::make_shared<sync::Signal>();
  const std::shared_ptr<sync::Signal> outcomeDone_ = std::make_shared<sync::Signal>();
  StatusSlot reader_result_;
  sync::BoundedQueue<preview::DeviceResult> device_results_{1};
  std::shared_ptr<Stream> events;
  std::shared_ptr<Stream> commands;
  std::shared_ptr<PreviewRuntime> runtime;
  bool pairing = false;
  bool saved = false;  // the reader met "pair-saved"
  std::mutex command_lock_;
  Clock* clock_ = &SystemClock();
};

// kiv-link's arguments (after the program) for serving and for a console pairing, without the
// preview arguments.
std::vector<std::string> ServingArguments(const storage& prepared);
std::vector<std::string> PairingArguments(const storage& prepared);

// Starts the connector: through the preview pipes when the storage carries a preview runtime
// (reporting the phase "registering" first for a serving start; the writers are then not used),
// else as a plain child whose standard streams go to the writers.
Result<std::shared_ptr<Child>> startConnector(const storage& prepared, bool pairing, OutputWriter output,
                                              OutputWriter error);

// Creates both pipes, appends the preview arguments to `arguments` (the event handle, the
// generation, "--access-devices" unless the first argument is "machine-pair", the command
// handle), starts the contained child and the reader and outcome tasks.
Result<std::shared_ptr<Child>> startPreviewConnector(const storage& prepared, std::vector<std::string> arguments,
                                                     bool pairing);

}  // namespace kiv::host::hostmanager

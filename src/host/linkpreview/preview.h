// The preview pipes the host manager hands kiv-link: the arguments that name them, and opening
// the inherited descriptors.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "base/durable/durable.h"
#include "base/error/error.h"

namespace kiv::host::linkpreview {

// The preview arguments found among a command's words, and the other words in their order.
struct PreviewArguments {
  std::optional<std::uint64_t> event_handle;
  std::optional<std::uint64_t> command_handle;
  std::optional<std::uint64_t> generation;
  std::vector<std::string> rest;
};

// Recognises "--preview-event-handle", "--preview-command-handle" and "--preview-generation",
// each a word of its own followed by an unsigned decimal value that is not 0 ("=" joined or
// single-dash spellings are ordinary words). Failures: "preview pipe argument" (a missing value,
// one that does not parse, 0), "duplicate pipe", "duplicate command pipe", "duplicate generation",
// then on the combination "preview pipe incomplete" (an event handle or a generation without the
// other) and "preview command pipe without event owner".
Result<PreviewArguments> ParsePreviewArguments(const std::vector<std::string>& words);

// An inherited descriptor as the preview pipe file: it must be a pipe ("preview pipe invalid"),
// and it is marked close-on-exec so that programs kiv-link starts do not receive it.
Result<durable::UniqueFd> openPreviewPipe(std::uint64_t handle);

}  // namespace kiv::host::linkpreview

#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string_view>
#include <thread>

#include "base/clock/clock.h"
#include "host/preview/preview.h"

namespace kiv::host::linkpreview {

// The longest JSON text of one record; with its line feed a line is at most 16,383 bytes.
inline constexpr std::size_t kMaxRecordText = 16382;
inline constexpr std::size_t kPreviewQueue = 32;

// kiv-link's one writer of preview records. In the pipe form a writer thread owns the event pipe
// and writes the queued lines in order; every failure to deliver a record (refused by the wire's
// check, too long, the queue full, a failed write, a "pair-saved" or "error" line not written
// within 1 s on the clock) ends the process with exit code 2 after closing the pipe. In the hook
// form (the machine service's pairing) each stamped record goes to the hook, whose result is
// returned.
class previewPublisher {
 public:
  using Emit = std::function<Status(const host::preview::Record&)>;
  static std::shared_ptr<previewPublisher> NewPipe(durable::UniqueFd event, std::uint64_t generation, Clock& clock);
  static std::shared_ptr<previewPublisher> NewHook(bool machine_pair, std::function<void(std::string_view)> stage_hook,
                                                   Emit emit);
  ~previewPublisher();

  // Stamps "v" 1, the generation and the next sequence into record, then delivers it.
  Status Publish(host::preview::Record& record);
  void ObserveStage(std::string_view stage);
  // The generation every record is stamped with.
  std::uint64_t Generation() const { return generation; }

 private:
  previewPublisher() = default;
  void WriterLoop(std::stop_token stop);
  [[noreturn]] void Die();

  std::mutex mu;  // orders publishing: sequence order is queue order is pipe order
  bool machinePair = false;
  std::function<void(std::string_view)> observePairStage;
  Emit emit;
  Clock* clock_ = &SystemClock();
  std::uint64_t generation = 1;
  std::uint64_t sequence = 0;

  struct previewWrite {
    std::string bytes;
    bool done = false;
  };
  std::mutex queue_mu_;
  std::condition_variable_any queue_cv_;
  std::deque<std::shared_ptr<previewWrite>> queue;
  durable::UniqueFd file;
  std::jthread writer_;
};

// The process-wide slot (empty when no preview is set up).
void InstallPublisher(std::shared_ptr<previewPublisher> publisher);
std::shared_ptr<previewPublisher> CurrentPublisher();
// The command pipe, once opened (-1 when none).
int CommandPipe();

// Removes the preview arguments from words; with an event pipe given, opens it and the command
// pipe (closing the event pipe again when the command pipe fails) and installs the publisher.
Result<std::vector<std::string>> setupPreview(const std::vector<std::string>& words, Clock& clock = SystemClock());

// Sets the error-published flag for a record of type "error", then publishes through the slot's
// publisher; nothing more without one. Returns an error only in the hook form.
Status publishPreview(host::preview::Record& record);
bool ErrorPublished();
void observePairStage(std::string_view stage);

// How the process ends when a record cannot be delivered (the event pipe is already closed):
// _exit(2) by default.
void SetPreviewFailureForTest(void (*end)());

}  // namespace kiv::host::linkpreview

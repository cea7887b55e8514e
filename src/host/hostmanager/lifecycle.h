// The serving lifecycle: one sharing session of the preview package from its preparation to its
// stop. It prepares the state, samples the native RDP readiness, pairs first when the state is
// not paired yet, then keeps the connector child running while it samples readiness once a
// second, and stops and cleans up when told to stop (STOP or Ctrl+C on its stop input, or the
// end of that input), when the connector exits, or when readiness is lost.
//
// Its shape is a console loop: a banner on the output, hints on the error output, STOP read from
// the stop input. The preview run drives it with a pipe it only closes and with discarded
// outputs. Every wait runs on the context's clock.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>
#include <mutex>

#include "base/clock/clock.h"
#include "base/context/context.h"
#include "base/error/error.h"
#include "base/sync/queue.h"
#include "host/hostmanager/checkerror.h"
#include "host/hostmanager/child.h"
#include "host/hostpackage/modes.h"

namespace kiv::host::hostmanager {

using hostpackage::Mode;

struct Options {
  hostpackage::Mode Mode;
  std::string ConfigPath;
  bool Pair = false;
  bool ShadowWLog = false;
  std::shared_ptr<PreviewRuntime> preview;  // or null
};

// The prepared state as the lifecycle uses it.
class prepared {
 public:
  virtual ~prepared() = default;
  virtual Status close() = 0;
  virtual Status revalidate(bool resume) = 0;
  // Whether the state is not paired yet; none when the state cannot tell.
  virtual std::optional<bool> needsPair() { return std::nullopt; }
};

struct dependencies {
  std::function<Result<std::shared_ptr<prepared>>(const Options& options)> prepare;
  std::function<Status(const Context& ctx)> probe;
  std::function<Result<std::shared_ptr<Child>>(prepared& state, bool pairing, OutputWriter output,
                                               OutputWriter error)>
      start;
  std::string message;  // empty: the default banner
  Duration interval = std::chrono::seconds(1);
  Duration sampleLimit = std::chrono::milliseconds(500);
  Duration stopLimit = std::chrono::seconds(3);
  Duration pairLimit = std::chrono::seconds(660);
};

inline constexpr std::string_view kDefaultBanner =
    "Windows Host \u2014 native Windows RDP backend. Sharing uses paired KIV Ruri with no per-session Ruri "
    "approval. Windows NLA is required. RDP may disconnect the local console. Type STOP or press Ctrl+C to stop "
    "sharing.";
inline constexpr std::string_view kStopHint = "Type STOP or press Ctrl+C to stop sharing.";
inline constexpr size_t kStopLineLimit = 65536;
inline constexpr size_t kOutputChunkLimit = 32768;
inline constexpr size_t kOutputQueueDepth = 16;

// The stop signal: true to stop, false for a line that is not a stop command. Room for one.
using StopSignal = sync::BoundedQueue<bool>;

// Runs the lifecycle; `stop_input` is a readable descriptor (the lifecycle neither owns nor
// closes it). No error when sharing stopped because it was told to or ctx ended.
Status runLifecycle(const Context& ctx, const Options& options, int stop_input, OutputWriter output,
                    OutputWriter error, const dependencies& deps);

// The probe tasks a lifecycle's samples left behind when their limit passed first: each was given
// a context that has ended by then, and the lifecycle joins them before it returns.
class ProbeTasks {
 public:
  ProbeTasks() = default;
  ProbeTasks(const ProbeTasks&) = delete;
  ProbeTasks& operator=(const ProbeTasks&) = delete;
  ~ProbeTasks() { Join(); }
  void Add(std::thread task);
  void Join();

 private:
  std::mutex mu_;
  std::vector<std::thread> tasks_;
};

// One bounded readiness sample: "RDP readiness sample uncompleted: %w" when the limit passes
// first, "RDP readiness lost: %w" around the probe's failure. A probe still running when the
// sample gives up is handed to `strays`.
Status sample(const Context& ctx, const dependencies& deps, ProbeTasks& strays);

// The stop reader's line splitter: lines end at CR or LF (dropped); a Ctrl+C (byte 3) ends the
// line at once and is a line of its own, the bytes before it on its line dropped; the rest at
// the end of the input is a last line. Feed bytes, then Finish. False from Feed: a line grew
// past kStopLineLimit.
class stopLines {
 public:
  explicit stopLines(std::function<bool(std::string_view line)> on_line) : on_line_(std::move(on_line)) {}
  // False when reading must end (a line said so, or a line is too long).
  bool Feed(std::string_view bytes);
  void Finish();

 private:
  std::function<bool(std::string_view line)> on_line_;
  std::string line_;
  bool pending_ = false;  // bytes since the last terminator
};

// Reads the stop input until a stop line, its end, a read failure or an over-long line, or until
// ctx ends; then puts true on the signal, waiting for room while ctx runs.
void readStop(const Context& ctx, int input, StopSignal& signal);

// A writer that never blocks: each write keeps at most its first kOutputChunkLimit bytes and is
// dropped when kOutputQueueDepth chunks wait or the queue's context has ended; one task drains
// the chunks in order into `writer` until then. Destroying it ends and joins the drain.
class outputQueue {
 public:
  outputQueue(const Context& ctx, OutputWriter writer);
  ~outputQueue();
  outputQueue(const outputQueue&) = delete;
  outputQueue& operator=(const outputQueue&) = delete;
  // Always the whole length.
  size_t Write(std::string_view bytes);
  OutputWriter writer();

 private:
  struct State;
  std::shared_ptr<State> state_;
};

}  // namespace kiv::host::hostmanager

// The broker's supervision of a handed-off stream worker over the worker pipe: the broker's
// lease frames keep the hand-off current, and the worker's requests ("KIVSW001" after a request
// frame) are answered by the broker echoing the request with Window 1 (done) or 0 (refused).
//
// Tasks: the reader takes one frame at a time with a 2-s limit (so the broker must send a lease
// or a reply at least every 2 s) and the watchdog asks Current every 50 ms on the clock; either
// fences the hand-off when it stops being current. A frame out of rule, a changed server or an
// unexpected pipe error also marks the security failure the runtime fails closed on. Requests
// are one at a time: a second waits in 5-ms steps for the first to end.
#pragma once

#include <array>
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>

#include "base/clock/clock.h"
#include "base/context/context.h"
#include "base/error/error.h"
#include "base/sync/signal.h"
#include "host/machineservice/frame.h"
#include "platform/pipe/pipe.h"

namespace kiv::host::streamworker {

inline constexpr Duration kSupervisionReadLimit = std::chrono::seconds(2);
inline constexpr Duration kWatchdogInterval = std::chrono::milliseconds(50);
inline constexpr Duration kRequestRetry = std::chrono::milliseconds(5);
inline constexpr Duration kRequestWriteLimit = std::chrono::seconds(2);
// The furthest a lease may reach ahead of now, in monotonic milliseconds.
inline constexpr uint64_t kLeaseAheadMax = 5000;

class StreamWorkerSupervision {
 public:
  struct Options {
    std::unique_ptr<platform::PipeHandle> pipe;  // the worker pipe
    machineservice::Frame binding;               // the bootstrap's binding frame
    uint64_t expires = 0;                        // the first lease expiry: the setup expiry
    std::function<bool()> broker_alive;          // the broker process still runs
    std::function<uint64_t()> tick;              // monotonic milliseconds
    Clock* clock = &SystemClock();               // the watchdog's and the request retries' clock
    std::function<void()> fenced;                // runs once, when the fence has closed the pipe
  };
  // Starts the reader and the watchdog.
  static std::shared_ptr<StreamWorkerSupervision> Start(Options options);
  ~StreamWorkerSupervision();
  StreamWorkerSupervision(const StreamWorkerSupervision&) = delete;
  StreamWorkerSupervision& operator=(const StreamWorkerSupervision&) = delete;

  // False once fenced, once the lease has expired or when the broker has exited.
  bool Current() const;
  bool SecurityFailed() const { return security_failed_.load(); }
  // Marks the security failure and fences, in one step.
  void FailSecurity();
  // Closes the worker pipe once; the hand-off is never current again.
  void Fence();
  // The lease expiry now in force.
  uint64_t expires() const { return expires_.load(); }

  // One broker request of `kind` (1 to 6) for the connection id: no error only when the
  // broker's reply carried Window 1. Every failure is "machine sharing authority refused"; the
  // end of ctx while the request is outstanding fences the hand-off.
  Status Connection(const Context& ctx, uint64_t kind, uint32_t value, const std::array<uint8_t, 16>& id, uint32_t p1,
                    uint32_t p2, uint32_t p3);

  // Fences, then waits for the reader and the watchdog to end.
  void Stop();

 private:
  explicit StreamWorkerSupervision(Options options);
  void Read();
  void Watch();
  // Judges one frame from the broker; false when it is out of rule.
  bool Accept(const machineservice::Frame& frame);

  Options o_;
  std::pair<Context, Canceler> life_;  // ends with the fence
  std::atomic<uint64_t> expires_;
  std::atomic<bool> closed_{false};
  std::atomic<bool> security_failed_{false};
  sync::Signal done_;  // the reader has ended

  std::mutex rpc_mu_;  // rpcMu: one request at a time
  uint64_t rpc_sequence_ = 0;
  std::mutex pending_mu_;  // pendingMu
  std::condition_variable_any pending_cv_;
  std::optional<machineservice::Frame> pending_;
  std::optional<machineservice::Frame> reply_;

  std::thread reader_;
  std::thread watchdog_;
  std::once_flag stopped_;
};

}  // namespace kiv::host::streamworker

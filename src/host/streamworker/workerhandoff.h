// The stream worker's hand-off once the bootstrap is taken: the one object through which the
// runtime, the gate and retirement talk to the broker (the worker pipe, under its supervision)
// and to the link (the ingress pipe).
//
// Opening takes the link's ingress opening before the setup expiry and proves the connector
// behind the ingress pipe; the three setup steps follow in order (Prime, Commit, Ready), and only
// then are connector messages read. Every operation first asks Current; anything doubtful
// fences the hand-off: both pipes are closed, and it never becomes current again. Faults that
// contradict the broker's or the link's authority also mark the security failure the runtime
// fails closed on.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>

#include "base/bytes/bytes.h"
#include "base/clock/clock.h"
#include "base/context/context.h"
#include "base/error/error.h"
#include "host/machineservice/frame.h"
#include "host/machineservice/peer.h"
#include "host/streamtypes/workerrecords.h"
#include "host/streamworker/gate.h"
#include "host/streamworker/handoff.h"
#include "host/streamworker/supervision.h"
#include "platform/pipe/pipe.h"

namespace kiv::host::streamworker {

inline constexpr uint32_t kIngressFlagPrime = 1;
inline constexpr uint32_t kIngressFlagCommit = 2;
inline constexpr uint32_t kIngressFlagReady = 3;
inline constexpr uint32_t kIngressFlagOpening = 5;
// The write limit of the setup frames and of reports to the link.
inline constexpr Duration kIngressWriteLimit = std::chrono::seconds(2);
// The largest connector message and the largest report.
inline constexpr size_t kMaxConnectorMessage = 4096;
// The furthest the setup expiry may lie ahead when the bootstrap arrives.
inline constexpr uint64_t kSetupAheadMax = 5000;

// bootstrapState: handed over, primed, committed, ready (connector messages accepted).
enum class WorkerBootstrapState : uint32_t { kReady = 0, kHandedOver = 1, kPrimed = 2, kCommitted = 3 };

// AuthenticateStreamConnector: proves that the client of the ingress pipe is the link service
// process the bootstrap named (its process id and creation time) and gives the connector; its
// errors are returned as they are.
using AuthenticateStreamConnectorFn = std::function<Result<std::unique_ptr<StreamConnector>>(
    platform::PipeHandle& ingress, const machineservice::Instance& connector)>;

struct WorkerHandoffOptions {
  // The broker process still runs.
  std::function<bool()> broker_alive;
  // The monotonic milliseconds the setup expiry and the leases are judged against.
  std::function<uint64_t()> tick;
  // VerifyStreamWorkerServiceToken.
  std::function<Status()> worker_token;
  AuthenticateStreamConnectorFn authenticate;
  Clock* clock = &SystemClock();
};

// The pixel section as the hand-off holds it (the descriptor stays the hand-off's).
struct WorkerPixels {
  int section = -1;
  streamtypes::StreamPixelBinding binding;
};

// The hand-off as the worker runtime uses it (StreamWorkerHandoff below; tests stand in for it).
class WorkerHandoffPort {
 public:
  virtual ~WorkerHandoffPort() = default;
  // The bootstrap's binding frame.
  virtual const machineservice::Frame& binding() const = 0;
  virtual bool Current() const = 0;
  virtual bool SecurityFailed() const = 0;
  virtual void FailSecurity() = 0;
  virtual void fence() = 0;
  virtual Result<WorkerPixels> Pixels() = 0;
  virtual Status Prime() = 0;
  virtual Status Commit(const Context& ctx) = 0;
  virtual Status Ready() = 0;
  virtual Status ConnectorMessage(size_t maximum, const std::function<Status(StreamConnector&, ByteView)>& handler) = 0;
  virtual Status Report(ByteView bytes) = 0;
  virtual Status Connection(const Context& ctx, uint64_t kind, uint32_t value, const std::array<uint8_t, 16>& id,
                            uint32_t p1, uint32_t p2, uint32_t p3) = 0;
  virtual Status Close(const Context& ctx) = 0;
};

class StreamWorkerHandoff final : public WorkerHandoffPort {
 public:
  // Steps after the bootstrap: the connector's instance set, the ingress adopted as a pipe, the
  // ingress opening (the binding with Flags 5) read before the setup expiry, the connector proved
  // and claimed; then the supervision starts and the end of `life` fences the hand-off. Every
  // failure is "machine sharing authority refused", except the connector proof's own error; on
  // every failure both pipes are closed.
  static Result<std::shared_ptr<StreamWorkerHandoff>> Open(const Context& life, TakenStreamWorkerBootstrap taken,
                                                           WorkerHandoffOptions options);
  ~StreamWorkerHandoff() override;
  StreamWorkerHandoff(const StreamWorkerHandoff&) = delete;
  StreamWorkerHandoff& operator=(const StreamWorkerHandoff&) = delete;

  // The hand-off may still act: not fenced, the lease not expired, the broker running.
  const machineservice::Frame& binding() const override { return binding_; }
  bool Current() const override;
  bool SecurityFailed() const override;
  // Marks the security failure and fences, in one step.
  void FailSecurity() override;
  // Closes both pipes once.
  void fence() override;
  WorkerBootstrapState state() const;
  // The setup expiry, in monotonic milliseconds.
  uint64_t setupExpires() const { return setup_expires_; }

  Result<WorkerPixels> Pixels() override;
  // The three setup steps, in this order. A failed pipe write or a commit out of rule fences;
  // a step asked out of its state, late or while not current refuses without fencing.
  Status Prime() override;
  Status Commit(const Context& ctx) override;
  Status Ready() override;
  // One connector message of at most `maximum` (1 to 4,096) bytes, passed with the freshly
  // proved connector to the handler, whose result it returns. The message is wiped afterwards.
  Status ConnectorMessage(size_t maximum, const std::function<Status(StreamConnector&, ByteView)>& handler) override;
  // One message of at most 4,096 bytes to the link.
  Status Report(ByteView bytes) override;
  // One broker request (see StreamWorkerSupervision::Connection).
  Status Connection(const Context& ctx, uint64_t kind, uint32_t value, const std::array<uint8_t, 16>& id, uint32_t p1,
                    uint32_t p2, uint32_t p3) override;
  // Fences, waits for the supervision to end (or ctx to), then closes the section and confirms
  // the close of both pipes.
  Status Close(const Context& ctx) override;

 private:
  StreamWorkerHandoff() = default;
  machineservice::Frame SetupFrame(uint32_t flags) const;
  Status WriteSetup(uint32_t flags, WorkerBootstrapState from, WorkerBootstrapState to);
  bool InSetup(WorkerBootstrapState want) const;

  WorkerHandoffOptions o_;
  machineservice::Frame binding_;
  machineservice::Instance connector_;
  streamtypes::StreamPixelBinding pixel_binding_;
  durable::UniqueFd section_;
  std::unique_ptr<platform::PipeHandle> ingress_;
  std::shared_ptr<StreamWorkerSupervision> supervision_;
  uint64_t setup_expires_ = 0;
  MonoTime setup_deadline_;
  std::atomic<uint32_t> state_{static_cast<uint32_t>(WorkerBootstrapState::kHandedOver)};
  std::atomic<bool> closed_{false};
  std::atomic<bool> security_failed_{false};
  mutable std::mutex mu_;  // Current and Close
  std::mutex ingress_read_mu_;
  std::unique_ptr<std::stop_callback<std::function<void()>>> stop_;
};

}  // namespace kiv::host::streamworker

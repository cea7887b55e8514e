// The stream set-up, transitions and secure notice as the broker's stream actors: the core's
// reconcile pass, effects and reaps call them through StreamActors, and they work on the broker's
// own Stream fields (the setup and transition locks, the standby id and setup generation, the
// setup life, the start flags, the session-worker record and the notice life), reading the
// stream observer's latest observation and waking it.
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <string_view>

#include "host/broker/core/broker.h"
#include "host/broker/core/parts.h"
#include "host/broker/requests/host.h"
#include "host/broker/streamsetup/connections.h"
#include "host/broker/streamsetup/setup.h"
#include "host/broker/streamsetup/transition.h"

namespace kiv::host::broker {

// The broker's authority, read at each call (it exists once the broker's start-up ran), as the
// set-up and the transitions ask it.
class BrokerStreamAuthority final : public StreamSetupAuthority,
                                    public StreamTransitionAuthority,
                                    public StreamConnectionBook {
 public:
  explicit BrokerStreamAuthority(broker& b) : b_(&b) {}
  authority::Snapshot GetSnapshot() override { return a().GetSnapshot(); }
  authority::StreamPreparationState StreamPreparation(const machineservice::Instance& runtime, Time now,
                                                      const machineservice::Frame& scope) override {
    return a().StreamPreparation(runtime, now, scope);
  }
  bool StreamNoticePrepared(const machineservice::Instance& runtime, const machineservice::Frame& scope) override {
    return a().StreamNoticePrepared(runtime, scope);
  }
  Status WithStreamLease(const machineservice::Instance& runtime, bool agent_required,
                         const std::function<Status(Duration, const machineservice::Frame&)>& callback,
                         const machineservice::Frame& scope) override {
    return a().WithStreamLease(runtime, agent_required, callback, scope);
  }
  void ObserveStreamStandby(const std::optional<Error>& err,
                            const streamtypes::StreamConsoleSnapshot& snapshot) override {
    a().ObserveStreamStandby(err, snapshot);
  }
  Status StreamAcquired(const machineservice::Instance& runtime, const machineservice::Instance& agent,
                        const machineservice::Frame& scope) override {
    return a().StreamAcquired(runtime, agent, scope);
  }
  void StopStreamFailure(const machineservice::Frame& scope, const authority::OFFCause& cause) override {
    a().StopStreamFailure(scope, cause);
  }
  Status RetireStreamSessionConnections(const machineservice::Instance& runtime,
                                        const machineservice::Frame& scope) override {
    return a().RetireStreamSessionConnections(runtime, scope);
  }
  bool StreamCleanupPending(const machineservice::Instance& runtime, const machineservice::Frame& scope) override {
    return a().StreamCleanupPending(runtime, scope);
  }
  bool StreamTransitionPending() override { return a().StreamTransitionPending(); }
  Status RetireStreamTransition() override { return a().RetireStreamTransition(); }
  Status StreamConnectorWatchdog(const machineservice::Instance& runtime, uint64_t generation, Time now,
                                 const std::function<Status()>& action) override {
    return a().StreamConnectorWatchdog(runtime, generation, now, action);
  }
  Status CompleteStreamTransition(const machineservice::Instance& runtime, Time now,
                                  const streamtypes::StreamConsoleSnapshot& observation) override {
    return a().CompleteStreamTransition(runtime, now, observation);
  }
  bool TransitionPending() override { return a().StreamTransitionPending(); }
  bool RetirementConfirmed(const machineservice::Instance& runtime, uint64_t old_generation) override {
    return a().StreamRetirementConfirmed(runtime, old_generation);
  }
  Result<StreamConnectionID> NativeConnection(const machineservice::Instance& runtime,
                                              const machineservice::Frame& request,
                                              const StreamConnectionID& local) override {
    return a().StreamNativeConnection(runtime, request, local);
  }

 private:
  authority::Authority& a() { return *b_->authority; }
  broker* b_;
};

// What the stream parts take besides the broker.
struct StreamPartsComponents {
  StreamSetupActors* actors = nullptr;  // required
  // The notice run of a life; none: no notice is started.
  SecureNoticeRunner notice;
  // The once-per-process credential-exposure check; may be absent.
  std::function<void()> check_secret_policy;
  // The stream input trace (stage, generation, kind, accepted); may be absent.
  std::function<void(std::string_view, uint64_t, uint32_t, bool)> trace;
};

class StreamParts final : public StreamActors, public StreamRetirements {
 public:
  StreamParts(broker& b, StreamObservation& observer, StreamPartsComponents components);
  // This as the broker's stream actors.
  BrokerParts Parts() { return {.stream = this}; }

  StreamSetup& setup() { return *setup_; }
  // Operations 31 and 30 for the runtime, as the request cycle's stream retirements.
  Status RetireStreamConnection(const Context& ctx, const machineservice::Instance& runtime,
                                const machineservice::Frame& request) override;
  Status RetireStreamSessionWorker(const Context& ctx, const machineservice::Instance& runtime,
                                   const machineservice::Frame& request) override;

  // ---- Stream actors ----
  bool StreamAgentExists() override { return setup_->agent() != nullptr; }
  bool StreamWorkerExists() override { return setup_->worker() != nullptr; }
  void FenceStreamActors() override;
  Status HardKillStreamWorker() override;
  Status HardKillStreamAgent() override;
  Result<bool> StopStreamAgent(const Context& ctx) override;
  Status reapStreamWorker(const Context& ctx) override { return setup_->reapStreamWorker(ctx); }
  bool StreamAgentReconcile(const streamtypes::StreamConsoleSnapshot& snapshot) override;
  SecureNoticeCheck CheckSecureNotice(uint64_t generation, bool serving) override;
  Status ReapSecureNotice(const Context& ctx) override;
  void reconcileStreamTransition(const Context& ctx) override;
  void reconcileAttendedStream(const Context& ctx, const authority::Snapshot& snapshot) override;

 private:
  SecureNoticeBroker NoticeBroker();
  // The broker's typed fields (streamAgent, streamEndpoint, streamWorker) follow the set-up's
  // components: each change republishes all three, one change at a time, so the last change
  // leaves them as the set-up holds them.
  void PublishActors();

  broker& b_;
  StreamObservation& observer_;
  StreamPartsComponents c_;
  BrokerStreamAuthority authority_;
  std::mutex publish_mu_;
  std::unique_ptr<StreamSetup> setup_;
  StreamTransitionBroker transition_;
};

}  // namespace kiv::host::broker

// The broker's parts in front of the stream parts: the broker is handed its parts before it
// exists, and the stream parts are made over the broker, so this part stands in their place.
// Until the stream parts are bound, every call goes to `rest`; once bound, every call goes to
// them (which hand on to `rest` what is not theirs). Binding happens once, before the broker's
// tasks start; the bound parts live as long as this part.
#pragma once

#include <atomic>
#include <memory>

#include "host/broker/core/parts.h"

namespace kiv::host::broker {

class StreamPartsSlot final : public BrokerParts {
 public:
  explicit StreamPartsSlot(BrokerParts& rest) : target_(&rest) {}

  // Binds the parts every later call goes to; refused when the parts are missing or a part is
  // bound already.
  Status Bind(std::unique_ptr<BrokerParts> parts);

  void tryPeriodicCleanup(const std::function<void()>& step) override { t().tryPeriodicCleanup(step); }
  void WithManagementGate(const std::function<void()>& step) override { t().WithManagementGate(step); }
  void retireManagementTicketLocked() override { t().retireManagementTicketLocked(); }
  void retireStaleTicketLocked(const machineservice::ConsoleFacts& facts) override {
    t().retireStaleTicketLocked(facts);
  }
  void releaseExitedManagement() override { t().releaseExitedManagement(); }
  Result<machineservice::ConsoleFacts> consoleStateObserved() override { return t().consoleStateObserved(); }
  Result<machineservice::ConsoleFacts> requestConsoleStateObserved(machineservice::Endpoint endpoint,
                                                                   machineservice::Operation op,
                                                                   const machineservice::StepCallback& step) override {
    return t().requestConsoleStateObserved(endpoint, op, step);
  }
  Result<machineservice::ConsoleFacts> StreamConsoleCurrent(Time now) override { return t().StreamConsoleCurrent(now); }
  void StartStreamObserver() override { t().StartStreamObserver(); }
  StreamObservationReading latestStreamObservation() override { return t().latestStreamObservation(); }
  void DropStreamObservation() override { t().DropStreamObservation(); }
  void WakeStreamObserver() override { t().WakeStreamObserver(); }
  void CloseDesktopObservers() override { t().CloseDesktopObservers(); }
  void InvalidateStreamConsole() override { t().InvalidateStreamConsole(); }
  void StartUpdateSchedule() override { t().StartUpdateSchedule(); }
  void ServePipe(const Context& ctx, machineservice::ServerPipe& pipe, machineservice::Endpoint endpoint,
                 bool management) override {
    t().ServePipe(ctx, pipe, endpoint, management);
  }
  void ServeSessionPipe(const Context& ctx, machineservice::ServerPipe& pipe) override {
    t().ServeSessionPipe(ctx, pipe);
  }
  bool StreamAgentExists() override { return t().StreamAgentExists(); }
  bool StreamWorkerExists() override { return t().StreamWorkerExists(); }
  void FenceStreamActors() override { t().FenceStreamActors(); }
  Status HardKillStreamWorker() override { return t().HardKillStreamWorker(); }
  Status HardKillStreamAgent() override { return t().HardKillStreamAgent(); }
  Result<bool> StopStreamAgent(const Context& ctx) override { return t().StopStreamAgent(ctx); }
  Status reapStreamWorker(const Context& ctx) override { return t().reapStreamWorker(ctx); }
  bool StreamAgentReconcile(const streamtypes::StreamConsoleSnapshot& snapshot) override {
    return t().StreamAgentReconcile(snapshot);
  }
  SecureNoticeCheck CheckSecureNotice(uint64_t generation, bool serving) override {
    return t().CheckSecureNotice(generation, serving);
  }
  Status ReapSecureNotice(const Context& ctx) override { return t().ReapSecureNotice(ctx); }
  void reconcileStreamTransition(const Context& ctx) override { t().reconcileStreamTransition(ctx); }
  void reconcileAttendedStream(const Context& ctx, const authority::Snapshot& snapshot) override {
    t().reconcileAttendedStream(ctx, snapshot);
  }
  bool expireDeviceRevoke(Time now) override { return t().expireDeviceRevoke(now); }

 private:
  BrokerParts& t() { return *target_.load(std::memory_order_acquire); }

  std::unique_ptr<BrokerParts> bound_;
  std::atomic<BrokerParts*> target_;
  std::atomic<bool> binding_{false};
};

}  // namespace kiv::host::broker

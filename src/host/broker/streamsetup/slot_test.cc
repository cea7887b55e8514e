#include "host/broker/streamsetup/slot.h"

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <new>
#include <string>
#include <vector>

#include "host/machineservice/refusal.h"

namespace kiv::host::broker {
namespace {

// The pipe is only handed on, never used, so no pipe is made: the storage of one stands in and
// the calls check that the same reference arrives.
machineservice::ServerPipe& NoPipe() {
  alignas(machineservice::ServerPipe) static unsigned char storage[sizeof(machineservice::ServerPipe)];
  return *std::launder(reinterpret_cast<machineservice::ServerPipe*>(storage));
}

// Records the name of every call; each answer differs from the parts' defaults, so a call that
// fell to a default is seen.
class RecordingParts final : public BrokerParts {
 public:
  std::vector<std::string> calls;

  void tryPeriodicCleanup(const std::function<void()>&) override { calls.push_back("tryPeriodicCleanup"); }
  void WithManagementGate(const std::function<void()>&) override { calls.push_back("WithManagementGate"); }
  void retireManagementTicketLocked() override { calls.push_back("retireManagementTicketLocked"); }
  void retireStaleTicketLocked(const machineservice::ConsoleFacts&) override {
    calls.push_back("retireStaleTicketLocked");
  }
  void releaseExitedManagement() override { calls.push_back("releaseExitedManagement"); }
  Result<machineservice::ConsoleFacts> consoleStateObserved() override {
    calls.push_back("consoleStateObserved");
    return Fail(machineservice::ErrAuthorityRefused());
  }
  Result<machineservice::ConsoleFacts> requestConsoleStateObserved(machineservice::Endpoint, machineservice::Operation,
                                                                   const machineservice::StepCallback&) override {
    calls.push_back("requestConsoleStateObserved");
    return Fail(machineservice::ErrAuthorityRefused());
  }
  Result<machineservice::ConsoleFacts> StreamConsoleCurrent(Time) override {
    calls.push_back("StreamConsoleCurrent");
    return Fail(machineservice::ErrAuthorityRefused());
  }
  void StartStreamObserver() override { calls.push_back("StartStreamObserver"); }
  StreamObservationReading latestStreamObservation() override {
    calls.push_back("latestStreamObservation");
    return {{}, machineservice::ErrAuthorityRefused()};
  }
  void DropStreamObservation() override { calls.push_back("DropStreamObservation"); }
  void WakeStreamObserver() override { calls.push_back("WakeStreamObserver"); }
  void CloseDesktopObservers() override { calls.push_back("CloseDesktopObservers"); }
  void InvalidateStreamConsole() override { calls.push_back("InvalidateStreamConsole"); }
  void StartUpdateSchedule() override { calls.push_back("StartUpdateSchedule"); }
  void ServePipe(const Context&, machineservice::ServerPipe& pipe, machineservice::Endpoint, bool management) override {
    calls.push_back(&pipe == &NoPipe() && management ? "ServePipe" : "ServePipe (another pipe)");
  }
  void ServeSessionPipe(const Context&, machineservice::ServerPipe& pipe) override {
    calls.push_back(&pipe == &NoPipe() ? "ServeSessionPipe" : "ServeSessionPipe (another pipe)");
  }
  bool StreamAgentExists() override {
    calls.push_back("StreamAgentExists");
    return true;
  }
  bool StreamWorkerExists() override {
    calls.push_back("StreamWorkerExists");
    return true;
  }
  void FenceStreamActors() override { calls.push_back("FenceStreamActors"); }
  Status HardKillStreamWorker() override {
    calls.push_back("HardKillStreamWorker");
    return Fail(machineservice::ErrAuthorityRefused());
  }
  Status HardKillStreamAgent() override {
    calls.push_back("HardKillStreamAgent");
    return Fail(machineservice::ErrAuthorityRefused());
  }
  Result<bool> StopStreamAgent(const Context&) override {
    calls.push_back("StopStreamAgent");
    return true;
  }
  Status reapStreamWorker(const Context&) override {
    calls.push_back("reapStreamWorker");
    return Fail(machineservice::ErrAuthorityRefused());
  }
  bool StreamAgentReconcile(const streamtypes::StreamConsoleSnapshot&) override {
    calls.push_back("StreamAgentReconcile");
    return false;
  }
  SecureNoticeCheck CheckSecureNotice(uint64_t, bool) override {
    calls.push_back("CheckSecureNotice");
    return SecureNoticeCheck::kRunning;
  }
  Status ReapSecureNotice(const Context&) override {
    calls.push_back("ReapSecureNotice");
    return Fail(machineservice::ErrAuthorityRefused());
  }
  void reconcileStreamTransition(const Context&) override { calls.push_back("reconcileStreamTransition"); }
  void reconcileAttendedStream(const Context&, const authority::Snapshot&) override {
    calls.push_back("reconcileAttendedStream");
  }
  bool expireDeviceRevoke(Time) override {
    calls.push_back("expireDeviceRevoke");
    return true;
  }
};

struct Call {
  const char* name;
  std::function<void(BrokerParts&)> call;
};

std::vector<Call> EveryCall() {
  const Context ctx = Context::Background();
  return {
      {"tryPeriodicCleanup", [](BrokerParts& p) { p.tryPeriodicCleanup([] {}); }},
      {"WithManagementGate", [](BrokerParts& p) { p.WithManagementGate([] {}); }},
      {"retireManagementTicketLocked", [](BrokerParts& p) { p.retireManagementTicketLocked(); }},
      {"retireStaleTicketLocked", [](BrokerParts& p) { p.retireStaleTicketLocked({}); }},
      {"releaseExitedManagement", [](BrokerParts& p) { p.releaseExitedManagement(); }},
      {"consoleStateObserved", [](BrokerParts& p) { EXPECT_FALSE(p.consoleStateObserved().has_value()); }},
      {"requestConsoleStateObserved",
       [](BrokerParts& p) {
         EXPECT_FALSE(p.requestConsoleStateObserved(machineservice::Endpoint::None, {}, {}).has_value());
       }},
      {"StreamConsoleCurrent", [](BrokerParts& p) { EXPECT_FALSE(p.StreamConsoleCurrent(Time{}).has_value()); }},
      {"StartStreamObserver", [](BrokerParts& p) { p.StartStreamObserver(); }},
      {"latestStreamObservation", [](BrokerParts& p) { EXPECT_TRUE(p.latestStreamObservation().err.has_value()); }},
      {"DropStreamObservation", [](BrokerParts& p) { p.DropStreamObservation(); }},
      {"WakeStreamObserver", [](BrokerParts& p) { p.WakeStreamObserver(); }},
      {"CloseDesktopObservers", [](BrokerParts& p) { p.CloseDesktopObservers(); }},
      {"InvalidateStreamConsole", [](BrokerParts& p) { p.InvalidateStreamConsole(); }},
      {"StartUpdateSchedule", [](BrokerParts& p) { p.StartUpdateSchedule(); }},
      {"ServePipe", [ctx](BrokerParts& p) { p.ServePipe(ctx, NoPipe(), machineservice::Endpoint::None, true); }},
      {"ServeSessionPipe", [ctx](BrokerParts& p) { p.ServeSessionPipe(ctx, NoPipe()); }},
      {"StreamAgentExists", [](BrokerParts& p) { EXPECT_TRUE(p.StreamAgentExists()); }},
      {"StreamWorkerExists", [](BrokerParts& p) { EXPECT_TRUE(p.StreamWorkerExists()); }},
      {"FenceStreamActors", [](BrokerParts& p) { p.FenceStreamActors(); }},
      {"HardKillStreamWorker", [](BrokerParts& p) { EXPECT_FALSE(p.HardKillStreamWorker().has_value()); }},
      {"HardKillStreamAgent", [](BrokerParts& p) { EXPECT_FALSE(p.HardKillStreamAgent().has_value()); }},
      {"StopStreamAgent",
       [ctx](BrokerParts& p) {
         Result<bool> stopped = p.StopStreamAgent(ctx);
         EXPECT_TRUE(stopped.has_value() && *stopped);
       }},
      {"reapStreamWorker", [ctx](BrokerParts& p) { EXPECT_FALSE(p.reapStreamWorker(ctx).has_value()); }},
      {"StreamAgentReconcile", [](BrokerParts& p) { EXPECT_FALSE(p.StreamAgentReconcile({})); }},
      {"CheckSecureNotice",
       [](BrokerParts& p) { EXPECT_EQ(p.CheckSecureNotice(1, true), SecureNoticeCheck::kRunning); }},
      {"ReapSecureNotice", [ctx](BrokerParts& p) { EXPECT_FALSE(p.ReapSecureNotice(ctx).has_value()); }},
      {"reconcileStreamTransition", [ctx](BrokerParts& p) { p.reconcileStreamTransition(ctx); }},
      {"reconcileAttendedStream", [ctx](BrokerParts& p) { p.reconcileAttendedStream(ctx, {}); }},
      {"expireDeviceRevoke", [](BrokerParts& p) { EXPECT_TRUE(p.expireDeviceRevoke(Time{})); }},
  };
}

TEST(StreamPartsSlot, EveryCallGoesToRestUntilBoundThenToTheBoundParts) {
  RecordingParts rest;
  StreamPartsSlot slot(rest);
  for (const Call& c : EveryCall()) {
    SCOPED_TRACE(c.name);
    rest.calls.clear();
    c.call(slot);
    EXPECT_EQ(rest.calls, std::vector<std::string>{c.name});
  }

  auto owned = std::make_unique<RecordingParts>();
  RecordingParts& bound = *owned;
  ASSERT_TRUE(slot.Bind(std::move(owned)).has_value());
  for (const Call& c : EveryCall()) {
    SCOPED_TRACE(c.name);
    rest.calls.clear();
    bound.calls.clear();
    c.call(slot);
    EXPECT_EQ(bound.calls, std::vector<std::string>{c.name});
    EXPECT_TRUE(rest.calls.empty());
  }
}

TEST(StreamPartsSlot, BindsOnceAndNeverToNothing) {
  RecordingParts rest;
  StreamPartsSlot slot(rest);
  EXPECT_FALSE(slot.Bind(nullptr).has_value());
  auto first = std::make_unique<RecordingParts>();
  RecordingParts& bound = *first;
  ASSERT_TRUE(slot.Bind(std::move(first)).has_value());
  // A second binding is refused and leaves the first in place.
  EXPECT_FALSE(slot.Bind(std::make_unique<RecordingParts>()).has_value());
  slot.FenceStreamActors();
  EXPECT_EQ(bound.calls, std::vector<std::string>{"FenceStreamActors"});
  EXPECT_TRUE(rest.calls.empty());
}

}  // namespace
}  // namespace kiv::host::broker

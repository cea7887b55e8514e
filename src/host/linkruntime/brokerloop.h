// The machine service's broker loop: after start-up, the handler syncs with the broker and polls
// it every 250 ms, expires a lapsed grant every 100 ms, starts, renews and fences the serving run
// on each poll reply, hands tickets, device revokes and notice work to their owners, and answers
// stop and shutdown with a drain of at most 3 s.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string_view>

#include "base/clock/clock.h"
#include "base/context/context.h"
#include "base/error/error.h"
#include "base/json/lenient.h"
#include "host/machineservice/frame.h"
#include "host/machineservice/pipe.h"
#include "host/linkruntime/serviceentry.h"

namespace kiv::host::linkruntime {

inline constexpr Duration kSyncInterval = std::chrono::milliseconds(250);
inline constexpr Duration kExpireInterval = std::chrono::milliseconds(100);
inline constexpr Duration kStopDrain = std::chrono::seconds(3);
inline constexpr Duration kStopDrainPoll = std::chrono::milliseconds(50);
inline constexpr Duration kNoticeSpacing = std::chrono::seconds(5);
inline constexpr uint32_t kMaxLeaseObservations = 64;

// The runtime flags of a poll.
inline constexpr uint32_t kRuntimeNoticesCommitted = 0x1;
inline constexpr uint32_t kRuntimePrepared = 0x2;
inline constexpr uint32_t kRuntimeRegistered = 0x4;
inline constexpr uint32_t kRuntimeWaitingPair = 0x8;

// The broker phases a poll reply's Value is compared with.
inline constexpr uint64_t kPhaseRegistering = 4;
inline constexpr uint64_t kPhaseStreamTransition = 10;

// "machine waiting for pairing": what `start` gives while serving waits for a machine pairing.
const Error& ErrWaitingForPairing();

// What the loop hands to the other parts of the service. Absent hooks do nothing.
struct BrokerLoopParts {
  // Composes a serving run for the poll reply's lease generation (records it in rt.run).
  std::function<Status(const host::machineservice::Frame& poll)> start;
  // The device revoke ticket of a poll reply.
  std::function<void(const json::Value& revoke)> dispatchStreamDeviceRevoke;
  // Tickets: a management ticket, a retired one, and the Import pipe to close when a poll has
  // none while no pairing runs (`missing` reports "poll-ticket-missing" unless already closed).
  std::function<Status(host::machineservice::Client&, const json::Value& ticket)> prepareImport;
  std::function<void(host::machineservice::Client&, const json::Value& ticket)> retireImport;
  std::function<void(host::machineservice::Client&, const json::Value& ticket)> abortManagement;
  std::function<void()> close_missing_import;
  std::function<void(std::string_view source, const Error& err)> report_pair_failure;
  // Notice work, queued at most once per 5 s (the notice queue by default).
  std::function<void(const host::machineservice::Frame& reply)> queue_prepare;
  std::function<void(uint64_t seen)> queue_acknowledge;
  // The phase observer's "registering" report, with the last run error.
  std::function<void(std::string_view phase, std::string_view awaited, const std::optional<Error>& last)> report_phase;
  // Information events 606 (stage observations).
  EventWrite write_info_event;
  // The context of the broker requests (their 2 s bounds run on its clock); by default the
  // background on the runtime's clock.
  std::optional<Context> requests;
};

// The runtime flags for the broker's generation (the frame the client holds after the sync).
uint32_t RuntimeFlags(machineRuntime& rt, const host::machineservice::Frame& broker);

// Whether a name is one of the Stream lease stages the service writes as observations.
bool StreamLeaseStage(std::string_view stage);
// Writes a Stream lease stage as an information event 606; every call counts toward the 64
// observations a process writes, whatever its name.
void WriteStreamStage(machineRuntime& rt, const EventWrite& write, std::string_view stage);
// Writes a stage name as an observation while connections are admitted, at most 64 per process.
void observeStreamLease(machineRuntime& rt, const BrokerLoopParts& parts, std::string_view stage);

// The loop; gives the stop status and, for (true, 3), the exit error.
ServiceExit RunBrokerLoop(machineRuntime& rt, host::machineservice::Client& client, ServiceControls& controls,
                          const HandlerStatusSink& status, std::optional<Error>& exit_error,
                          const BrokerLoopParts& parts);

// The loop as the handler's continuation.
BrokerLoopFn BrokerLoop(BrokerLoopParts parts);

}  // namespace kiv::host::linkruntime

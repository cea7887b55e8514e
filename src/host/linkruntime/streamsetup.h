// The Stream pieces of a serving run in Stream mode: the link events and startup observer that
// turn the serving loop's Stream progress into events 606, the access-device setup that opens the
// service stream delivery for the run and installs it into the access-device manager, and the
// broker retirements of the run's stream workers (operation 30) and stream connections
// (operation 31), each on a fresh client of the Admission pipe.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string_view>

#include "base/clock/clock.h"
#include "base/context/context.h"
#include "base/error/error.h"
#include "host/authority/phase.h"
#include "host/machineservice/frame.h"
#include "host/machineservice/pipe.h"
#include "host/linkruntime/leaserunner.h"
#include "host/linkruntime/serviceentry.h"
#include "p2p/ruri/accessdevice.h"
#include "p2p/ruri/host.h"
#include "p2p/streamhost/delivery.h"

namespace kiv::host::linkruntime {

inline constexpr Duration kRetirementRetry = std::chrono::milliseconds(25);
// The broker's phase (a frame's Value) while it moves its Stream generation one step on.
inline constexpr uint64_t kStreamTransitionValue = 10;

// The three words of a retirement request.
struct RetirementWords {
  uint64_t Sequence = 0;
  uint64_t Value = 0;
  uint64_t Window = 0;
  bool operator==(const RetirementWords&) const = default;
};
// A stream worker: Sequence 0, Value its process id, Window its creation time.
RetirementWords WorkerRetirement(uint32_t pid, uint64_t created);
// A stream connection: its first 8 bytes and its last 8 bytes, each little-endian; Window 0.
RetirementWords ConnectionRetirement(const p2p::streamhost::ID16& connection);

// Sends the retirement when the client's latest broker frame still names the lease; across the
// broker's Stream transition (same epoch and revision, generation one on, Value 10) it waits
// with awaitStreamRetirement. Any other frame: "machine sharing authority refused".
Status retireStreamActor(const Context& ctx, host::machineservice::Client& client, host::machineservice::Operation op,
                         const RetirementWords& words, const host::machineservice::Frame& lease);
// Sends the retirement, every 25 ms after a refusal, while the latest frame keeps the epoch,
// revision and generation it had at the call and Value 10; refused once it moves, the context's
// error once that ends.
Status awaitStreamRetirement(const Context& ctx, host::machineservice::Client& client,
                             host::machineservice::Operation op, const RetirementWords& words);

// The manager's stream admission as the delivery consults it.
class ManagerStreamAdmission final : public p2p::streamhost::StreamAdmission {
 public:
  // keep holds whatever owns the manager for as long as the delivery may call it; gate is the
  // run's, whose pause the delivery may wait out.
  ManagerStreamAdmission(p2p::ruri::AccessDeviceManager* manager, std::shared_ptr<const void> keep,
                         std::shared_ptr<serviceTargets> gate = nullptr)
      : manager_(manager), keep_(std::move(keep)), gate_(std::move(gate)) {}
  Result<p2p::streamhost::StreamAdmissionTarget> StreamLocalAdmission(const Context& ctx, bool renew,
                                                                 const p2p::streamhost::Setup& setup) override;
  Status WithStreamAuthority(const Context& ctx, const p2p::streamhost::Setup& setup,
                             const p2p::streamhost::Step& step) override;
  bool TargetsPaused() override { return gate_ && gate_->Paused(); }

 private:
  p2p::ruri::AccessDeviceManager* manager_;
  std::shared_ptr<const void> keep_;
  std::shared_ptr<serviceTargets> gate_;
};

using StartupObserver = std::function<void(std::string_view stage, const std::optional<Error>& err)>;
// The service runtime's phase observer.
using PhaseObserver =
    std::function<void(host::authority::Phase, host::authority::Awaited, const std::optional<Error>& err)>;

// Every stage and error to the run's events; "signaling-retry" also reports the phase
// "registering", awaiting "signal-registration", with the error.
StartupObserver StreamStartupObserver(std::shared_ptr<serviceRuriEvents> events, PhaseObserver progress);

// What the Stream access-device setup opens the run's delivery with.
struct StreamServingParts {
  std::shared_ptr<p2p::streamhost::DeliveryHost> package;
  std::shared_ptr<serviceTargets> gate;
  host::machineservice::Frame lease;
  // A fresh client on the Admission pipe (NewRuntimeClientContext, the broker its server).
  std::function<Result<std::unique_ptr<host::machineservice::Client>>(const Context&)> open_admission;
};

// The access-device setup of a Stream run: reconciles through `installed` (the setup configured
// before it, if any), opens the service delivery and installs it, with `secret_policy`, into the
// serving manager. Any failure fails the serving loop's start-up.
std::function<Status(const Context&, p2p::ruri::ServingAccessDevices&)> StreamAccessDeviceSetup(
    std::shared_ptr<const StreamServingParts> parts,
    std::function<Status(const Context&, p2p::ruri::ServingAccessDevices&)> installed, StartupObserver observe,
    std::function<Status(const Context&)> secret_policy, std::shared_ptr<const void> keep);

// The run composition's Stream additions (mode 2 only; other modes leave cfg as it is).
// With the link events: a new serviceRuriEvents writing each line through emit, and its observer.
void ComposeStreamEvents(p2p::ruri::HostConfig& cfg, host::machineservice::Mode mode,
                         std::function<void(std::string_view)> emit, PhaseObserver progress);
// With the hooks, after ConfigureHostAccessDevices: the secret-policy check, and the
// access-device setup wrapped as above (observed through cfg's StartupObservation).
void ComposeStreamHooks(p2p::ruri::HostConfig& cfg, host::machineservice::Mode mode,
                        std::shared_ptr<const StreamServingParts> parts,
                        std::function<Status(const Context&)> secret_policy);

}  // namespace kiv::host::linkruntime

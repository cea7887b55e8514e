// The stream console tracker: one validated observation of the console (the serving snapshot),
// stamped with a generation that moves on whenever the console it describes changes, is
// invalidated, or can no longer be confirmed. The stream agent, the endpoint, the secure notice
// and the stream observer hold only copies of snapshots taken out of it.
//
// One observation joins the Terminal Services facts of the active console session, read twice
// around the desktop sensor's reading and required to agree, with the sensor's class of the
// session's input desktop and the sensor's process instance.
//
// Locks: `sample` serialises refreshes and is held across the sensor's round trip; `mu` guards
// the snapshot and the generation and is held only while copying or storing, never while
// sampling or while the validator runs. The readers take only `mu`.
#pragma once

#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>

#include "base/bytes/bytes.h"
#include "base/clock/clock.h"
#include "base/error/error.h"
#include "host/broker/console/observation.h"
#include "host/broker/console/streamobserver.h"
#include "host/streamtypes/streamtypes.h"

namespace kiv::host::broker {

// The WTSQuerySessionInformationW classes one console reading asks for, and the size of the
// WTSINFOEXW answer.
inline constexpr uint32_t kWTSConnectState = 8;
inline constexpr uint32_t kWTSClientProtocolType = 16;
inline constexpr uint32_t kWTSSessionInfoEx = 25;
inline constexpr size_t kWTSInfoExSize = 232;
// Fields of WTSINFOEXW level 1.
inline constexpr size_t kWTSInfoLevel = 0;
inline constexpr size_t kWTSInfoSessionId = 8;
inline constexpr size_t kWTSInfoSessionState = 12;
inline constexpr size_t kWTSInfoSessionFlags = 16;
inline constexpr size_t kWTSInfoUserName = 86;
inline constexpr size_t kWTSInfoUserNameSize = 42;
inline constexpr size_t kWTSInfoDomainName = 128;
inline constexpr size_t kWTSInfoDomainNameSize = 36;
inline constexpr size_t kWTSInfoLogonTime = 168;

// What a console reading asks of the system: the OS version, the active console session and
// the raw Terminal Services buffers of one session.
class streamConsoleSystem {
 public:
  virtual ~streamConsoleSystem() = default;
  // RtlGetVersion's major version.
  virtual uint32_t OSMajorVersion() const = 0;
  // WTSGetActiveConsoleSessionId; an error when the function cannot be bound.
  virtual Result<uint32_t> ActiveConsoleSessionId() const = 0;
  // One WTSQuerySessionInformationW on the local server: the buffer's bytes.
  virtual Result<Bytes> QueryWTS(uint32_t session, uint32_t info_class) const = 0;
};

// A fixed UTF-16LE field of a WTS buffer: the bytes before its NUL unit. A high surrogate must be
// followed inside the field by a low one; a lone low surrogate, a high one without its low half,
// or a field without a NUL is refused.
Result<ByteView> boundedWTSString(ByteView field);

// The facts of one session from its three WTS buffers (copies wiped whatever the outcome).
Result<streamtypes::StreamConsoleFacts> decodeStreamConsole(const streamConsoleSystem& system, uint32_t session);

// One pair of console-facts readings that agree, around and with the same active session; the
// absent-console facts when no session is attached (read as 0xFFFFFFFF twice).
Result<streamtypes::StreamConsoleFacts> ObserveStreamConsole(const streamConsoleSystem& system);

// What one sampling of the serving observation gives.
struct streamServingSample {
  streamtypes::StreamConsoleFacts facts;
  machineservice::DesktopClass desktop = machineservice::DesktopClass::Unknown;
  machineservice::Instance sensor;
  std::optional<Error> err;
};
// A sampler; `sensed` is the sensor callback, called with the moment the sensor answered.
using streamServingSampler = std::function<streamServingSample(const std::function<void(Time)>& sensed)>;
using streamConsoleValidator = std::function<Status(const streamtypes::StreamConsoleSnapshot&)>;

// The serving observation: console facts, the sensor's reading of that session, the facts
// again; the sensor is not asked when no session is attached.
streamServingSample observeStreamServingAt(const streamConsoleSystem& system, Clock& clock,
                                           const StreamDesktopObserver& observer,
                                           const std::function<void(Time)>& sensed);

class StreamConsoleTracker final : public streamConsoleSource {
 public:
  static constexpr uint64_t kMaxGeneration = ~uint64_t{0};
  static constexpr Duration kWindow = std::chrono::seconds(10);

  StreamConsoleTracker(Clock& clock, const streamConsoleSystem& system) : clock_(&clock), system_(&system) {}
  // Starting at another generation (for tests of the saturated generation).
  StreamConsoleTracker(Clock& clock, const streamConsoleSystem& system, uint64_t generation)
      : clock_(&clock), system_(&system), generation_(generation) {}

  // A refresh with the serving observation of `observer`, the 10 s window and no validator.
  streamConsoleRefresh RefreshServing(const StreamDesktopObserver& observer);
  streamConsoleRefresh RefreshServingValidatedWithin(const StreamDesktopObserver& observer,
                                                     const streamConsoleValidator& validator,
                                                     Duration window) override;
  // The refresh itself, with any sampler.
  streamConsoleRefresh refreshValidatedWithin(const streamServingSampler& sampler,
                                              const streamConsoleValidator& validator, Duration window);

  // A copy of the serving snapshot; the refusal unless it is fresh within 10 s as a served or as
  // an absent console.
  streamConsoleRefresh LatestServing() const;
  // Whether a snapshot still is the current, fresh serving selection.
  bool matchesWithin(Duration window, const streamtypes::StreamConsoleSnapshot& selection) const;
  // The current snapshot when it still is the selection and fresh; else the refusal.
  Result<streamtypes::StreamConsoleSnapshot> currentServingSelectionWithin(
      Duration window, const streamtypes::StreamConsoleSnapshot& selection) const;
  // Forgets the serving snapshot and moves the generation on.
  void Invalidate() override;

  uint64_t generation() const;

 private:
  void advanceLocked();

  Clock* clock_;
  const streamConsoleSystem* system_;
  std::mutex sample_;  // held for one whole refresh
  Time sensor_at_;     // sensorAt: written only by the refreshing task, under `sample_`
  mutable std::mutex mu_;
  streamtypes::StreamConsoleSnapshot current_;
  Duration age_{0};
  uint64_t generation_ = 0;
};

}  // namespace kiv::host::broker

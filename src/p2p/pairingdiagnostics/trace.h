// The pairing-diagnostics trace: where one pairing attempt stands (the stage pending, how many
// signalling frames it has received) and the one entry point, Record, through which every
// instrumented step reports a Row. Callers find the trace in the context they run under, so it
// follows the attempt through every layer; every operation accepts a missing trace and then does
// nothing. Recording is lock-free, allocates nothing and never waits.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "base/clock/clock.h"
#include "base/context/context.h"

namespace kiv::p2p::pairingdiagnostics {

enum class Mode : std::uint32_t { kLegacy = 1, kAccessDevice = 2 };
// "legacy", "access-device", and "unknown" for every other value.
std::string_view ModeText(Mode m);

// The step a row reports; one numbering shared by every caller.
enum class Stage : std::uint32_t {
  kDial = 8,
  kHello = 9,
  kSendPakeA = 10,
  kPakeB = 11,
  kPakeConfirm = 12,
  kOpenHostPayload = 13,
  kAuthenticate = 14,
  kSendDevicePayload = 15,
  kSendPairClaim = 16,
  kPairClaimAccept = 17,
  kPairOK = 18,
  kCeremonyResult = 19,
  kShutdownWire = 26,
  kTimerEvent = 27,
  kReadFrame = 28,
  kClassifyFrame = 29,
  kQueueFrame = 30,
  kTakeFrame = 31,
  kWaitOffer = 36,
};

enum class Result : std::uint8_t {
  kBegun = 1,
  kSucceeded = 2,
  kFailed = 3,
  kIgnored = 4,   // a received frame was set aside and the attempt goes on
  kRefused = 5,   // the attempt ends for a reason other than a transport failure
  kTimerArmed = 6,
  kTimerFired = 7,
  kTimerStopped = 8,
};

// A detail code; its meaning depends on the stage and result.
enum class Code : std::uint8_t {
  kNone = 0,
  kUnexpectedType = 1,
  kTransport = 3,
  kConnectErr = 4,
  kAccessDeviceSend = 8,
  kUnreadableEnvelope = 14,
  kOtherRendezvous = 15,
  kOutOfOrder = 16,
  kSignatureRefused = 17,
  kOfferWaitTimedOut = 26,
};

// The kind of a received signalling frame, by its envelope type.
enum class Frame : std::uint8_t {
  kNone = 0,
  kChallenge = 1,
  kPakeB = 2,
  kPakeConfirm = 3,
  kPakePayload = 4,
  kPairClaimAccept = 5,
  kPairOK = 6,
  kConnectErr = 7,
  kOther = 8,
};

// The service's refusal code carried by a "connect-err" frame.
enum class BackendCode : std::uint8_t {
  kNone = 0,
  kUndecodable = 1,
  kOffline = 2,
  kUnauthorized = 3,
  kNotFound = 4,
  kRateLimited = 5,
  kApprovalDenied = 6,
  kOther = 7,
};

enum class TimerSource : std::uint8_t {
  kNone = 0,
  kFrontEnd = 1,
  kCompletion = 2,
  kOfferWait = 3,
};

// One diagnostic row. A caller fills only the fields its step concerns; Record fills Mode, UTC,
// ElapsedMS, Attempt, Generation and Pending.
struct Row {
  pairingdiagnostics::Mode Mode{};
  bool Renderer = false;
  std::uint64_t UIGeneration = 0;
  pairingdiagnostics::Frame Frame = pairingdiagnostics::Frame::kNone;
  pairingdiagnostics::BackendCode BackendCode = pairingdiagnostics::BackendCode::kNone;
  Time UTC;
  std::int64_t ElapsedMS = 0;
  std::uint64_t Attempt = 0;
  std::uint64_t Generation = 0;
  pairingdiagnostics::Stage Stage{};
  pairingdiagnostics::Stage Pending{};
  pairingdiagnostics::Result Result{};
  pairingdiagnostics::Code Code = pairingdiagnostics::Code::kNone;
  TimerSource Timer = TimerSource::kNone;
  Time DeadlineUTC;
  std::int64_t RemainingMS = 0;
  std::uint64_t Sequence = 0;
  std::uint64_t Bytes = 0;
  bool RendezvousMatch = false;
  bool HostMatch = false;
  bool Accepted = false;
  bool Current = false;
  bool OperationMatch = false;
  bool GenerationMatch = false;
};

// The row as one JSON object with the row's members in field order ("deadline_utc" left out
// when zero); times in RFC 3339.
std::string RowJSON(const Row& row);

// Where completed rows go. The system adds none, so rows are completed and discarded; a sink
// must not block and is called from any of the attempt's tasks.
class Sink {
 public:
  virtual ~Sink() = default;
  virtual void Write(const Row& row) noexcept = 0;
};

class Trace {
 public:
  // `clock` gives every row's times and must outlive the trace; `sink` may be null.
  Trace(Clock& clock, std::uint64_t attempt, std::uint64_t generation, Sink* sink = nullptr);
  Trace(const Trace&) = delete;
  Trace& operator=(const Trace&) = delete;

  Mode mode() const { return static_cast<enum Mode>(mode_.load()); }
  enum Stage pending() const { return static_cast<enum Stage>(pending_.load()); }

 private:
  friend void SetMode(const Trace*, enum Mode);
  friend void Step(const Trace*, enum Stage);
  friend void Record(const Trace*, Row);
  friend std::uint64_t NextReceive(const Trace*);
  friend std::uint64_t ReceiveSequence(const Trace*);
  friend void Timer(const Trace*, TimerSource, enum Result, Time);

  mutable std::atomic<std::uint64_t> receive_{0};
  mutable std::atomic<std::uint32_t> mode_{0};
  Time start_;
  MonoTime start_mono_;
  std::uint64_t attempt_;
  std::uint64_t generation_;
  mutable std::atomic<std::uint32_t> pending_{0};
  Clock* clock_;
  Sink* sink_;
};

// A context that carries the trace; From finds it there (null when none is carried).
Context With(const Context& ctx, std::shared_ptr<Trace> trace);
std::shared_ptr<Trace> From(const Context& ctx);

// Each of these does nothing on a missing trace.
// Stores the mode when it is at most 2.
void SetMode(const Trace* t, Mode m);
// Makes the stage pending, then records it begun.
void Step(const Trace* t, Stage s);
// Records a row with those three fields; pending is unchanged.
void End(const Trace* t, Stage s, Result r, Code c = Code::kNone);
// Records a timer row (stage 27) with the deadline and the whole milliseconds left until it,
// truncated toward zero and negative once it has passed.
void Timer(const Trace* t, TimerSource source, Result r, Time deadline);
// Completes the row from the trace and hands it to the trace's sink, if any.
void Record(const Trace* t, Row row);
// Counts one received frame and returns its sequence number (1 for the first); 0 without trace.
std::uint64_t NextReceive(const Trace* t);
// The last sequence number handed out; 0 without trace.
std::uint64_t ReceiveSequence(const Trace* t);

// The frame kind of a received message's type text.
Frame FrameOf(std::string_view type);

}  // namespace kiv::p2p::pairingdiagnostics

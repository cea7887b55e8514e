// The stream control channel: small JSON control frames carried beside a stream session's bytes
// on its one data channel (kind byte 3, then the frame's JSON), their validation, the channel
// wrapper both link ends put around the data channel, and the client's protocol over it: the
// host's capabilities, short-lived desktop statuses on request, and secure attention requests
// granted only while a fresh status allows them.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <tuple>

#include "base/clock/clock.h"
#include "base/context/context.h"
#include "base/error/error.h"
#include "base/json/record.h"
#include "base/sync/queue.h"
#include "base/sync/signal.h"
#include "p2p/ruri/refusal.h"
#include "p2p/transport/channel.h"

namespace kiv::p2p::ruri {

struct LocalAdmissionTarget;

inline constexpr std::uint8_t kStreamControlKind = 3;
inline constexpr std::size_t kMaxStreamControlJSON = 1024;
inline constexpr Duration kStatusAnswerWait = std::chrono::milliseconds(250);
inline constexpr Duration kSASAnswerWait = std::chrono::seconds(4);

const Error& ErrShortWrite();        // "short write"

// "ruzozar-stream-control/2" for a "stream" session of control version 2, else "stream-1".
std::string_view StreamChannelLabel(std::string_view proto, std::uint32_t version);

struct StreamCapabilities {
  std::uint32_t Contract = 0;
  bool DesktopState = false;
  bool SASRequests = false;
  bool FullReplacement = false;
  std::uint32_t MaxClients = 0;
  bool operator==(const StreamCapabilities&) const = default;
  static const json::Table<StreamCapabilities>& JsonTable();
};

struct StreamConsent {
  bool Allowed = false;
  std::uint32_t Version = 0;
  std::uint64_t Revision = 0;
  bool operator==(const StreamConsent&) const = default;
  static const json::Table<StreamConsent>& JsonTable();
};

struct StreamSASCapability {
  std::string Support;
  bool Eligible = false;
  std::uint64_t ControlEpoch = 0;
  std::uint32_t LeaseRemainingMs = 0;
  bool operator==(const StreamSASCapability&) const = default;
  static const json::Table<StreamSASCapability>& JsonTable();
};

struct StreamControlFrame {
  std::string Epoch;
  std::uint64_t Sequence = 0;
  std::uint32_t ValidForMS = 0;
  std::optional<StreamCapabilities> Capabilities;
  std::optional<StreamConsent> Consent;
  std::optional<StreamSASCapability> SAS;
  std::uint32_t V = 0;
  std::string Kind;
  std::string Request;
  std::string State;
  std::string Attendance;
  std::uint64_t Generation = 0;
  bool Accepted = false;
  std::string Outcome;
  bool operator==(const StreamControlFrame&) const = default;
  static const json::Table<StreamControlFrame>& JsonTable();
};

// Whether a frame is valid for its version (1, or 2 through validV2).
bool valid(const StreamControlFrame& f);
bool validV2(const StreamControlFrame& f);
// 32 lower-case hexadecimal digits, not all zeros.
bool ValidRequestID(std::string_view id);
// A fresh request id from the system's random source.
Result<std::string> NewStreamRequestID();

// Sends one operation the caller authorises; returns its own error or the send's.
using StreamSend = std::function<Status()>;
using StreamAuthorizer = std::function<Status(const StreamSend& send)>;
using StreamControlObserver = std::function<void(const StreamControlFrame&)>;
// What a channel does with each inbound control frame; an error closes the channel.
using StreamControlReceive = std::function<Status(const StreamControlFrame&)>;

// The stream control exchange of a Stream session's local target, as the service runtime offers
// it: with `sas` false the stream status (epoch, generation, state, attendance, validity, consent
// and secure-attention capability), with `sas` true a secure attention request's acceptance and
// outcome. The frame is filled even when the answer carries an error.
struct StreamControlReply {
  StreamControlFrame frame;
  std::optional<Error> err;
};
using StreamControlFn = std::function<StreamControlReply(const Context&, const LocalAdmissionTarget&, bool sas)>;

// One data channel wrapped with its control state. Read hands out only messages that are not
// control frames; Write and control frames are serialised.
class streamControlChannel final : public transport::DetachedChannel {
 public:
  // `ctx` is the session's; `version` the configured control version (0: none given).
  // The control channel keeps the data channel alive: a caller that took it from the slot may
  // still use it after the session let the data channel go.
  streamControlChannel(Context ctx, std::shared_ptr<transport::DetachedChannel> dc, std::uint32_t version);

  Result<std::size_t> Read(std::span<std::byte> buf) override;
  Result<std::size_t> Write(ByteView message) override;
  Status Close() override;

  Status send(const StreamControlFrame& f);
  Status consume(std::string_view json);

  // The host's side: `receive` gets every inbound control frame.
  void InstallReceive(StreamControlReceive receive);

  // The client's side.
  void InstallClientReceive(StreamControlObserver observer);
  std::pair<StreamControlFrame, Status> requestSAS(const Context& ctx, const StreamAuthorizer* authorizer);
  std::pair<StreamControlFrame, Status> requestStatus(const Context& ctx);
  Status acceptStatus(Time now, const StreamControlFrame& f);
  std::pair<StreamControlFrame, bool> currentStatus();
  std::tuple<Time, Time, bool> statusDeadlines(const StreamControlFrame& f);
  bool sasEligible();

  bool closed() const { return closed_.Fired(); }

 private:
  bool sasEligibleLocked(Time t) const;
  bool liveLocked() const;
  Status ClientReceive(const StreamControlFrame& f);
  Time now() const { return ctx_.clock().Now(); }

  const Context ctx_;
  const std::shared_ptr<transport::DetachedChannel> dc_;
  std::mutex write_;
  mutable std::mutex mu_;
  sync::Signal closed_;
  StreamControlReceive receive_;
  StreamControlObserver observer_;
  std::uint32_t negotiated_ = 0;
  bool capabilities_ = false;
  std::string epoch_;
  std::uint64_t generation_ = 0;
  std::uint64_t last_sequence_ = 0;
  std::string status_request_;
  Time status_started_;
  std::shared_ptr<sync::BoundedQueue<StreamControlFrame>> status_result_;
  std::optional<StreamControlFrame> status_;
  Time status_until_;
  Time sas_until_;
  std::string pending_;
  std::shared_ptr<sync::BoundedQueue<StreamControlFrame>> result_;
};

// The session's slot for its control channel: set by the session, cleared only by the session
// that set it.
class StreamControlSlot {
 public:
  void set(std::shared_ptr<streamControlChannel> ch);
  void clearIf(const std::shared_ptr<streamControlChannel>& ch);
  std::shared_ptr<streamControlChannel> get() const;

  // The six operations over the attached channel, or the refusals of a missing one.
  std::pair<StreamControlFrame, Status> RequestStreamSAS(const Context& ctx);
  std::pair<StreamControlFrame, Status> RequestStreamSASAuthorized(const Context& ctx, const StreamAuthorizer& authorize);
  std::pair<StreamControlFrame, Status> RequestStreamStatus(const Context& ctx);
  std::pair<StreamControlFrame, bool> CurrentStreamStatus();
  bool StreamSASEligible();
  std::tuple<Time, Time, bool> StreamStatusDeadlines(const StreamControlFrame& f);

 private:
  mutable std::mutex mu_;
  std::shared_ptr<streamControlChannel> ch_;
};

// For a "stream" session: the control channel over `dc`, attached to `slot` until the session
// context ends, its frames given to `observer`; for any other protocol none (bridge `dc`).
std::shared_ptr<streamControlChannel> withClientStreamControl(const Context& ctx,
                                                              std::shared_ptr<transport::DetachedChannel> dc,
                                                              std::string_view proto, StreamControlObserver observer,
                                                              StreamControlSlot& slot, std::uint32_t version);

}  // namespace kiv::p2p::ruri

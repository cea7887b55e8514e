// The host's stream credential prelude: before any RDP byte of a Stream session crosses the link,
// the host reads the controller's request bound to this very session and transport, has the
// stream delivery reserve a connection, sends the one-time credential offer, waits for the
// controller's accept, commits the reservation, takes the worker's socket and tells the
// controller it is ready. Also the delivery interface the serving loop holds for Stream sessions.
//
// Every error leaving the prelude is one of the ten stream credential codes (any other becomes
// STREAM_NOT_READY). On failure the data channel is closed, any socket closed and any
// reservation retired; the controller sees only the channel close.
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "base/context/context.h"
#include "base/durable/durable.h"
#include "base/error/error.h"
#include "p2p/streamcredentialv1/streamcredential.h"

namespace kiv::p2p::ruri {

// The stream target's credential delivery. Operations a delivery does not offer refuse with
// STREAM_CREDENTIAL_UNSUPPORTED.
class HostStreamCredentials {
 public:
  virtual ~HostStreamCredentials() = default;
  // The setup with the current generation's boot id, worker id, policy revision and desktop epoch.
  virtual Result<streamcredentialv1::Setup> Prepare(const Context& ctx, const streamcredentialv1::Setup& setup);
  // Calls send at most once, when the delivery's rules let this record go out.
  virtual Status Publish(const Context& ctx, const streamcredentialv1::Setup& setup,
                         const std::shared_ptr<streamcredentialv1::Reservation>& reservation, bool committed,
                         const std::function<Status()>& send);
  virtual Result<std::shared_ptr<streamcredentialv1::Reservation>> Reserve(const Context& ctx,
                                                                         const streamcredentialv1::Setup& setup);
  virtual Status Retire(const Context& ctx) = 0;
  virtual Result<durable::UniqueFd> TakeSocket(const Context& ctx, const streamcredentialv1::Setup& setup,
                                               const std::shared_ptr<streamcredentialv1::Reservation>& reservation);
};

// The session's data channel as the prelude uses it: a byte stream that can be closed from any
// task (a close ends a pending read or write); closing twice is harmless.
class StreamDataChannel : public streamcredentialv1::ByteStream {
 public:
  virtual void Close() = 0;
};

// Runs the effect under the stream session authority; committed is false around the offer and
// true around the ready record.
using StreamPublish =
    std::function<Status(bool committed, const std::function<Status()>& effect, const streamcredentialv1::Setup& setup)>;
using StreamOnReservation = std::function<Status(const std::shared_ptr<streamcredentialv1::Reservation>&)>;
using StreamOnSocket = std::function<Status(int socket)>;

struct HostStreamPreludeResult {
  std::shared_ptr<streamcredentialv1::Reservation> reservation;
  durable::UniqueFd socket;
  streamcredentialv1::Setup setup;
};

inline constexpr Duration kStreamStageLimit = std::chrono::seconds(30);

Result<HostStreamPreludeResult> hostStreamPrelude(const Context& ctx, StreamDataChannel* channel,
                                                  HostStreamCredentials* delivery, const StreamPublish& publish,
                                                  const StreamOnReservation& onReservation,
                                                  const StreamOnSocket& onSocket,
                                                  const streamcredentialv1::VerifiedBindingInput& binding,
                                                  streamcredentialv1::Setup setup);

// Writes one record under the delivery's publication rules: `publication` receives the send
// function, which only offers the record to a one-place slot and never blocks; once the
// publication has returned, the calling thread writes it (a context that ends closes the
// channel). No record is written after the publication refused it, or while it runs.
Status writeHostStreamRecord(const Context& ctx, StreamDataChannel& channel, streamcredentialv1::Record record,
                             const std::function<Status(const std::function<Status()>& send)>& publication);

// Whether a record's summary echoes the setup's binding, request id, boot, worker and offer ids
// (the unpadded base64url texts, compared exactly).
bool streamEchoMatches(const streamcredentialv1::Info& info, const streamcredentialv1::Setup& setup);

// The error as one of the ten codes: kept when it is one, STREAM_NOT_READY otherwise.
Error StreamCodeOf(const Error& err);

}  // namespace kiv::p2p::ruri

// The last step before any bridge of a served session may carry bytes: a v3 session's lease
// continuation is attached and started (or, from a source that continues no leases, the bridge
// start is checked inside the session's live admission), then the bridge is marked started
// while the session's device authority holds.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "base/clock/clock.h"
#include "base/context/context.h"
#include "base/error/error.h"
#include "p2p/bridge/bridge.h"
#include "p2p/bridge/conn.h"
#include "p2p/bridge/gate.h"
#include "p2p/ruri/host.h"
#include "p2p/ruri/hsession.h"
#include "p2p/ruri/streambootstrap.h"
#include "p2p/transport/agent.h"
#include "p2p/transport/channel.h"

namespace kiv::p2p::ruri {

// The interval a v3 session's continuation renews at: RenewEvery, 60 s when zero or negative.
Duration ContinuationInterval(const HostConfig& c);

// Refusals are stream credential codes: STREAM_CREDENTIAL_DENIED when the continuation cannot be
// attached, the session turned terminal meanwhile (its new continuation is then closed), or the
// bridge-start check or the start fails; STREAM_DEVICE_REVOKED when the session's access was
// retired or it is terminal at the end; a refusal of the device authority itself passes through.
//
// The bridge-start check, under the session's lock, refuses ("ruri: admission refused") unless
// the session is not terminal, its bridge not yet started, and now is a valid continuation time,
// not before the last accepted one and before the deadline; it then marks the bridge started and
// accepts now.
Status activateHostBridge(const std::shared_ptr<hSession>& hs, const HostConfig& c);

// The session's peer connection as the Stream bridge uses it.
class HostStreamPeer {
 public:
  virtual ~HostStreamPeer() = default;
  virtual Result<std::string> LocalCertFingerprint() = 0;
  virtual Result<std::string> RemoteCertFingerprint() = 0;
  virtual std::uint64_t Generation() = 0;
  // The open data channel's whole-message face.
  virtual Result<std::shared_ptr<transport::DetachedChannel>> Channel() = 0;
  // The label of the data channel Channel handed out.
  virtual std::string ChannelLabel() = 0;
  // The path class of the peer connection: "direct-host", "direct-srflx", "relay" or "failed".
  virtual std::string PathClass() = 0;
  // Bytes written to the data channel Channel handed out that the peer has not yet taken.
  virtual std::uint64_t BufferedAmount() = 0;
  // Carries bytes between `channel` (the data channel, possibly wrapped) and `socket` until
  // either side ends.
  virtual Result<bridge::BridgeStats> Bridge(const bridge::BridgeAuthorization& auth, transport::DetachedChannel* channel,
                                             bridge::HalfClosableConn* socket) = 0;
};

// The peer connection's agent as the Stream bridge uses it; the data channel it hands out is the
// one its byte bridge carries, whose waits run on `clock`.
class AgentStreamPeer final : public HostStreamPeer {
 public:
  AgentStreamPeer(transport::Agent& agent, Clock& clock) : agent_(agent), clock_(clock) {}
  Result<std::string> LocalCertFingerprint() override;
  Result<std::string> RemoteCertFingerprint() override;
  std::uint64_t Generation() override;
  Result<std::shared_ptr<transport::DetachedChannel>> Channel() override;
  std::string ChannelLabel() override;
  std::string PathClass() override;
  std::uint64_t BufferedAmount() override;
  Result<bridge::BridgeStats> Bridge(const bridge::BridgeAuthorization& auth, transport::DetachedChannel* channel,
                                     bridge::HalfClosableConn* socket) override;

 private:
  transport::Agent& agent_;
  Clock& clock_;
  transport::ChannelFaces faces_;
};

// The data channel read and written as the credential prelude's byte stream: each write is one
// message, reads take messages whole and keep what was not asked for yet. Close closes the
// channel.
std::unique_ptr<StreamDataChannel> NewChannelStream(std::shared_ptr<transport::DetachedChannel> ch);

// The most the data channel's send buffer may hold when the control channel answers a request:
// the byte bridge stops reading the stream server at its buffer cap, so past that and a margin
// for one more frame and the answers a reading controller awaits, the controller is not reading
// what it asks for. A request then ends the bridge instead of queueing one more answer.
inline constexpr std::uint64_t kMaxControlSendBuffer = bridge::kDefaultBufferCap + (std::uint64_t{1} << 20);

// What a Stream bridge gives back: its statistics once the byte bridge ran, and the outcome, a
// stream credential code or none.
struct HostStreamBridgeResult {
  std::optional<bridge::BridgeStats> stats;
  Status status;
};

// The Stream target's bridge of one admitted session: its composition and local admission, the
// credential setup bound to the session and its transport, the credential prelude on the data
// channel (the reservation and the socket registered with the session, a v3 attempt committed and
// activated, then the bridge activated), the byte bridge to the stream server's socket while a
// watcher waits for the server's report of the connection's authentication, and the
// reservation's retirement. Every error is one of the ten stream credential codes. The session's
// stream retirement (its `streamCancel`, `accessSocketClose` and `streamRetire`) ends it from
// outside. With a StreamControl configured and a data channel labelled
// "ruzozar-stream-control/2", the bridge runs over a stream control channel that first sends the
// host's capabilities, then answers status requests (numbered while the status keeps its epoch
// and generation; another epoch or generation ends the bridge) and secure attention requests (a
// repeated id, or any past 64 ids, is denied without asking); otherwise over the data channel
// itself.
HostStreamBridgeResult bridgeHostStream(const Context& life, const HostConfig& c, const std::shared_ptr<hSession>& hs,
                                        const std::string& host_id, const bridge::BridgeAuthorization& auth,
                                        HostStreamPeer& peer);

}  // namespace kiv::p2p::ruri

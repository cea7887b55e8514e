// The VNC attach server: a loopback WebSocket server through which the desktop client's page
// attaches its VNC viewer to a live VNC session. After the page redeems a one-shot ticket of the
// server's own broker in its first message, the WebSocket carries the raw RFB byte stream in
// binary messages between the page's viewer and the local-viewer side of the RFB proxy.
//
// The broker's policy decides the upgrade checks: the origin policy (the page's exact origin and
// the broker's exact host), or the host-attested policy (a capability in the subprotocol offer,
// and the ticket reserved before the upgrade is accepted). At most 32 connections are admitted
// at once; one that has not yet presented its ticket yields its slot to a request that names a
// ticket waiting to be redeemed. Viewer owners tracked here are closed with the server.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/bytes/bytes.h"
#include "base/clock/clock.h"
#include "base/context/context.h"
#include "base/error/error.h"
#include "clients/localattach/broker.h"
#include "clients/localattach/wsserver.h"
#include "clients/rfbproxy/client.h"
#include "clients/rfbproxy/owner.h"
#include "p2p/outbound/conn.h"

namespace kiv::clients::localattach::vnc {

inline constexpr std::string_view kSubprotocol = "kiv-vnc-v1";
inline constexpr std::string_view kCapabilityPrefix = "kiv-vnc-cap.";
inline constexpr std::size_t kMaxAuthBytes = 256;
inline constexpr std::size_t kMaxMessageBytes = 1048576;
inline constexpr std::size_t kMaxAdmitted = 32;
inline constexpr Duration kAuthTimeout = std::chrono::seconds(5);
inline constexpr Duration kCloseWait = std::chrono::seconds(2);

// What the lookup gives for an owner: the session's remote and its relay policy, and the
// reserved viewer attachment when the session keeps its remote under a viewer owner (the
// policy's Viewer then names it).
struct LookupResult {
  std::shared_ptr<rfbproxy::Remote> remote;
  rfbproxy::RelayPolicy policy;
  std::shared_ptr<rfbproxy::ViewerAttachment> viewer;
};
using Lookup = std::function<Result<LookupResult>(const Owner&)>;
using Failure = std::function<void(const Owner&)>;

// The capability of a host-attested subprotocol offer: one header value of exactly two entries,
// "kiv-vnc-v1" and "kiv-vnc-cap." with a valid secret, in either order, each bare or after one
// space.
Result<std::string> hostAttestedCapabilityOffer(const std::vector<std::string>& values);
// The peer's address is an IP literal of a loopback address.
bool loopbackPeer(std::string_view ip);

// The byte-stream view of one attached WebSocket: each write one binary message, reads through
// the binary messages in order; a text message fails the read. Bound to the attachment's
// context: when it ends the WebSocket is dropped.
class serverWebSocketConn final : public p2p::outbound::Conn {
 public:
  serverWebSocketConn(std::shared_ptr<wsserver::Socket> ws, const Context& attachment,
                      std::optional<p2p::outbound::TCPAddress> remote);
  ~serverWebSocketConn() override;
  Result<std::size_t> Read(const Context& ctx, std::span<std::byte> buf) override;
  Status Write(const Context& ctx, ByteView data) override;
  std::optional<p2p::outbound::TCPAddress> LocalAddress() const override { return std::nullopt; }
  std::optional<p2p::outbound::TCPAddress> RemoteAddress() const override { return remote_; }
  Status Close() override;

 private:
  void closeNow() { ws_->Drop(); }

  std::shared_ptr<wsserver::Socket> ws_;
  std::optional<p2p::outbound::TCPAddress> remote_;
  std::stop_callback<std::function<void()>> bound_;
  std::mutex read_mu_;
  Bytes pending_;
  std::size_t offset_ = 0;
  std::once_flag once_;
};

class Server {
 public:
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  localattach::Broker& Broker();
  std::string WebSocketOrigin() const;
  // Keeps the owner until it reports done; closing the server closes it. ErrUnavailable while
  // closing or without an owner.
  Status TrackViewerOwner(std::shared_ptr<rfbproxy::ViewerOwner> owner);
  // Tracked viewer owners closed, every attachment ended; ErrUnavailable when connections are
  // still being served 2 s later.
  Status Close();
  // Tests only: the first Close, once its own steps are done, answers `err` instead.
  void FailCloseForTesting(Error err);

  struct Impl;

 private:
  friend Result<std::unique_ptr<Server>> ListenWithPolicy(std::string_view, AdmissionPolicy, Lookup, Failure, Clock&);
  friend Result<std::unique_ptr<Server>> ListenHostAttestedVNC(const HostProfile&, Lookup, Failure, Clock&);
  explicit Server(std::shared_ptr<Impl> impl) : impl_(std::move(impl)) {}
  std::shared_ptr<Impl> impl_;
  // The owner-tracking tasks still running; the server waits for them as it goes.
  struct Trackers {
    std::mutex mu;
    std::condition_variable cv;
    int count = 0;  // guarded by mu
  };
  const std::shared_ptr<Trackers> trackers_ = std::make_shared<Trackers>();
};

// A server under the origin policy.
Result<std::unique_ptr<Server>> Listen(std::string_view origin, Lookup lookup, Failure failure = nullptr,
                                       Clock& clock = SystemClock());
// Used with the origin policy only (another policy is refused by the broker).
Result<std::unique_ptr<Server>> ListenWithPolicy(std::string_view origin, AdmissionPolicy policy, Lookup lookup,
                                                 Failure failure = nullptr, Clock& clock = SystemClock());
Result<std::unique_ptr<Server>> ListenHostAttestedVNC(const HostProfile& profile, Lookup lookup,
                                                      Failure failure = nullptr, Clock& clock = SystemClock());

}  // namespace kiv::clients::localattach::vnc

// Test helpers of the byte bridge: an in-memory local connection, a connected loopback TCP pair,
// and both link ends' keys and certificates for passing the authorization gate.
#pragma once

#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "base/crypto/crypto.h"
#include "p2p/bridge/conn.h"
#include "p2p/bridge/gate.h"
#include "p2p/session/lease.h"
#include "p2p/session/transcript.h"
#include "p2p/transport/channel_testing.h"

namespace kiv::p2p::bridge::testing {

inline const std::string kSid = "0123456789abcdef0123456789abcdef";
inline const std::string kHost = "0123456789abcdefghjkmnpqrstvwxyz";
inline const std::string kPrincipal =
    "01234567-89ab-cdef-0123-456789abcdef:fedcba98-7654-3210-fedc-ba9876543210";

// A local connection the test drives from the other side. Each fed chunk is handed out by reads
// (at most one chunk per read); after the chunks, reads fail with the end error once one is set.
// Everything the bridge writes is kept. Waits are on the test's mutex only.
class FakeConn final : public HalfClosableConn {
 public:
  explicit FakeConn(std::function<void()> interleave = {});

  Status Close() override;
  Status CloseWrite() override;
  IOResult Read(std::span<std::byte> buf) override;
  IOResult Write(ByteView data) override;

  void Feed(ByteView chunk);
  void End(Error err = transport::ErrEndOfStream());
  void FailNextWrite(Error err);
  // The next write takes only half of its bytes, without an error.
  void ShortNextWrite();
  void FailCloseWrite(Error err);

  Bytes Received() const;
  bool WriteClosed() const;
  bool Closed() const;
  // Blocks (real time, bounded) until at least n bytes were received.
  bool WaitReceived(std::size_t n, std::chrono::milliseconds limit = std::chrono::milliseconds(10'000)) const;
  // Blocks (real time, bounded) until CloseWrite was called, whatever it returned.
  bool WaitCloseWriteCalled(std::chrono::milliseconds limit = std::chrono::milliseconds(10'000)) const;
  // Blocks (real time, bounded) until the thread that first called CloseWrite has ended, so all
  // that thread did after the call (what it made of the result) is done.
  bool WaitCloseWriteThreadEnded(std::chrono::milliseconds limit = std::chrono::milliseconds(10'000)) const;

 private:
  std::function<void()> interleave_;
  mutable std::mutex mu_;
  mutable std::condition_variable changed_;
  std::deque<Bytes> chunks_;
  std::optional<Error> end_;
  std::optional<Error> fail_write_;
  std::optional<Error> fail_close_write_;
  bool short_write_ = false;
  bool closed_ = false;
  bool write_closed_ = false;
  bool close_write_called_ = false;
  Bytes received_;

  // Set when the thread that first called CloseWrite ends; shared with that thread, which may
  // outlive this connection.
  struct ThreadEnd {
    std::mutex mu;
    std::condition_variable ended_cv;
    bool ended = false;
  };
  const std::shared_ptr<ThreadEnd> close_write_thread_ = std::make_shared<ThreadEnd>();
};

// Two connected TCP sockets on 127.0.0.1 (the first accepted, the second dialled); each fails the
// test when it cannot be made.
std::pair<int, int> LoopbackPair();

// The host's view of one session: its agent (whose peer certificate is the client's), both
// ends' identity keys and certificate fingerprints, and the replay guard.
struct GateWorld {
  GateWorld();
  crypto::Ed25519KeyPair host_key = crypto::Ed25519Generate();
  crypto::Ed25519KeyPair client_key = crypto::Ed25519Generate();
  std::string host_fp;
  std::string client_fp;
  transport::testing::FakeAgentSession host_agent{kSid};
  session::ReplayGuard replay;

  // The client's transcript for the agent's current generation, signed at `now`.
  session::Transcript ClientTranscript(Time now) const;
  // The client's SDP, advertising its fingerprint as colon-separated upper-case pairs.
  std::string ClientSDP() const;
  session::ExpectedContext HostExpects() const;
  VerifiedLeaseContext Lease(Time now) const;
  // The whole chain on the host: transcript input, then AuthorizeBridge.
  Result<BridgeAuthorization> AuthorizeHost(Time now);
};

// Both ends of a real session through the whole gate, with fresh identity keys: each signs its
// transcript over its own certificate, checks the other's against the SDP it sent and the
// certificate its handshake observed, and is authorized for its agent's session and generation.
// The client offered (offer_sdp) and the host answered (answer_sdp); both agents are of kSid.
struct SessionAuthorizations {
  BridgeAuthorization client, host;
};
Result<SessionAuthorizations> AuthorizeSession(const transport::AgentSession& client, std::string_view offer_sdp,
                                               const transport::AgentSession& host, std::string_view answer_sdp,
                                               Time now);

// "AA:BB:..." of a lower-case hexadecimal fingerprint.
std::string ColonUpper(std::string_view fp);

}  // namespace kiv::p2p::bridge::testing

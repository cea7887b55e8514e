// The signalling client: one WebSocket connection to the online signalling service, ready only
// once the service's challenge has been read. It sends v1 message records, sends validated v3
// frames unchanged, and receives one message at a time after the strict routing read.
#pragma once

#include <cstddef>
#include <memory>
#include <string>
#include <string_view>

#include "base/clock/clock.h"
#include "base/context/context.h"
#include "base/error/error.h"
#include "p2p/outbound/http.h"
#include "p2p/outbound/policy.h"
#include "p2p/outbound/websocket.h"
#include "p2p/pairingdiagnostics/trace.h"
#include "p2p/signal/envelope.h"
#include "p2p/signal/messages.h"
#include "p2p/signal/owner.h"

namespace kiv::p2p::signal {

// The largest message the client reads, and the largest v3 frame it sends.
inline constexpr std::size_t kReadLimit = 65536;
// How long a dial may take, its opening handshake and the wait for the service's challenge
// together: a service that never sends one must not hold the dial forever.
inline constexpr Duration kDialTimeout = std::chrono::seconds(10);

const Error& ErrInvalidV3FrameSize();  // "signal: invalid v3 frame size"
const Error& ErrInvalidV3Envelope();   // "signal: invalid v3 envelope"
// "signal: unsupported v3 send type %q" and "signal: expected challenge, got %q" carry the type.
inline constexpr std::string_view kUnsupportedV3SendType = "signal: unsupported v3 send type ";
inline constexpr std::string_view kExpectedChallenge = "signal: expected challenge, got ";

// One received message: its routing envelope and the whole message as received, held as a
// secret text (a message may carry a token or a credential).
struct Received {
  Envelope Env;
  SecretText Data;
};

class Client;

struct Dialed {
  std::unique_ptr<Client> client;
  Challenge challenge;
};

class Client {
 public:
  ~Client();
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  // Encodes the record with Marshal (whose refusal is returned unchanged) and, unless the owner
  // has been shut down (then the cancellation error, nothing written), writes it as one text
  // message under ctx. The encoded text is wiped once written: it may carry the token.
  template <class R>
  Status Send(const Context& ctx, const R& record) {
    auto bytes = Marshal(record);
    if (!bytes) return Fail(bytes.error());
    Status sent = Write(ctx, *bytes);
    Wipe(*bytes);
    return sent;
  }
  // Sends one v3 frame unchanged after its checks: 1 to 65,536 bytes, a v3 envelope, the type
  // "answer-v3" or "candidate-v3", and the owner's.
  Status SendValidatedV3(const Context& ctx, std::string_view frame);
  // One message after the routing read. A read failure is returned unchanged; a routing
  // refusal as Peek reports it (the message is lost). Records the trace's rows when ctx
  // carries one.
  Result<Received> Recv(const Context& ctx);
  // Sends Hello with the token.
  Status Hello(const Context& ctx, std::string_view token);
  // Closes the connection with status 1000 and an empty reason.
  Status Close();
  // Shuts down the client's owner, if it has one.
  void ShutdownTransport();

  const std::shared_ptr<TransportOwner>& owner() const { return owner_; }

 private:
  friend Result<Dialed> DialWithPolicyOwned(const Context&, std::string_view, std::shared_ptr<outbound::HttpClient>,
                                            const outbound::Policy&, std::shared_ptr<TransportOwner>);
  Client(std::unique_ptr<outbound::WebSocket> ws, std::shared_ptr<TransportOwner> owner);
  Status Write(const Context& ctx, std::string_view bytes);

  std::unique_ptr<outbound::WebSocket> ws_;
  std::shared_ptr<TransportOwner> owner_;
};

// Dials the service with DialWebSocketOwned (the HTTP client, the policy and the owner each
// optional: a null client, a default Policy, a null owner), under the owner when one is given
// (an owner already shut down fails at once with the cancellation error, dialling nothing), and
// waits for the challenge, all within kDialTimeout. A dial failure is returned unchanged;
// no message closes with 1011 "no challenge" and returns the read's error; another type closes
// with 1002 "expected challenge" and fails with the expected-challenge error; a challenge that
// does not decode closes the same way and returns the decoding error.
Result<Dialed> DialWithPolicyOwned(const Context& ctx, std::string_view url, std::shared_ptr<outbound::HttpClient> client,
                                   const outbound::Policy& policy, std::shared_ptr<TransportOwner> owner);
inline Result<Dialed> DialWithPolicy(const Context& ctx, std::string_view url, const outbound::Policy& policy) {
  return DialWithPolicyOwned(ctx, url, nullptr, policy, nullptr);
}

// ShutdownTransport on a possibly absent client.
inline void ShutdownTransport(Client* c) {
  if (c != nullptr) c->ShutdownTransport();
}

}  // namespace kiv::p2p::signal

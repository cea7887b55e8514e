// The signalling WebSocket, dialled through the outbound policy's HTTP client.
//
// DialWebSocketOwned hands the socket beneath the WebSocket to an adopter the moment the HTTP
// client has its connection (after TLS, before the opening request is written), so the owner
// can cut it at any time, even while the handshake waits for its 101 reply.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/context/context.h"
#include "base/error/error.h"
#include "base/secret/secret_text.h"
#include "p2p/outbound/conn.h"
#include "p2p/outbound/http.h"
#include "p2p/outbound/policy.h"

namespace kiv::p2p::outbound {

// What an adopter answers. accepted: the owner keeps `stream` (which stands for the adopted
// socket) and closes it when it shuts down or when `stream` is closed. Not accepted: the owner
// has already shut down and has closed the offered socket itself; `stream` may be null.
struct Adopted {
  std::shared_ptr<Socket> stream;
  bool accepted = false;
};
using Adopter = std::function<Adopted(std::shared_ptr<Socket> socket)>;

enum class MessageType { kText, kBinary };

// A message's text is held as a secret text: signalling messages carry tokens and credentials.
struct Message {
  MessageType type = MessageType::kText;
  SecretText data;
};

// WebSocket close statuses the link uses.
inline constexpr uint16_t kCloseNormal = 1000;
inline constexpr uint16_t kCloseProtocolError = 1002;
inline constexpr uint16_t kCloseInternalError = 1011;
// What a close frame without a status reads as.
inline constexpr uint16_t kCloseNoStatus = 1005;

// "websocket: message too big": a read whose message was longer than the read limit.
const Error& ErrMessageTooBig();

// The peer's close status when a read failed because the peer closed the connection with a close
// frame (kCloseNoStatus for a frame without one); none for any other failure.
std::optional<uint16_t> PeerCloseStatus(const Error& err);

// Whether a failed read or write failed in the network beneath: the peer cut the connection or
// ended the stream (with or without a TLS close), or the connection was already cut here.
bool IsNetworkFailure(const Error& err);

// Whether a failed dial failed in the network (no route, refused, reset, no such name), as
// opposed to a certificate, a protocol or a reply.
bool IsNetworkOperationError(const Error& err);

// Whether a failed dial failed to verify a certificate (the service's or the proxy's).
bool IsCertificateFailure(const Error& err);

// A client WebSocket connection. One reader at a time; writers may come from several threads
// (each message is written whole, one after another). A context that ends during a read or a
// write cuts the connection. Close may come from any thread, also during a read; destruction
// comes after every call on the connection has returned, and cuts it when Close did not.
class WebSocket {
 public:
  class Impl;
  explicit WebSocket(std::unique_ptr<Impl> impl);
  ~WebSocket();
  WebSocket(const WebSocket&) = delete;
  WebSocket& operator=(const WebSocket&) = delete;

  // The largest message Read accepts; a longer one fails the read and ends the connection.
  void SetReadLimit(std::size_t bytes);
  // One whole message, text or binary.
  Result<Message> Read(const Context& ctx);
  Status Write(const Context& ctx, MessageType type, std::string_view data);
  // Sends a close frame with the status and reason, waits for the peer's at most 5 seconds on
  // the clock of the dial's context, then cuts the connection (closing the adopted socket first
  // when there is one, and returning that close's result).
  Status Close(uint16_t code, std::string_view reason);
  // Cuts the connection at once, without a closing handshake (the adopted socket first): a
  // waiting read or write fails. Any thread.
  void Cut();

 private:
  std::unique_ptr<Impl> impl_;
};

struct WebSocketDial {
  std::unique_ptr<WebSocket> conn;
  Response response;  // the 101 reply
};

// Dials the WebSocket at url. The policy is the given one, else the client's safe transport's,
// else FromEnvironment. The opening handshake runs as one request through the policy's HTTP
// client over `client` (null: a new client), offering no subprotocol, extension or extra
// header. With an adopter, the connection is adopted before the request is written; an adopter
// that refuses after a successful upgrade fails the dial with the cancellation error.
//
// The policy's scheme rule (TLS off loopback) and no-redirect rule hold whether or not it is
// active. On failure an active policy reports RedactError's value; an inactive one passes the
// WebSocket client's own error (with the server's reply as a Response payload when one came).
Result<WebSocketDial> DialWebSocketOwned(const Context& ctx, std::string_view url,
                                         std::shared_ptr<HttpClient> client, const Policy& policy,
                                         Adopter adopt);
Result<WebSocketDial> DialWebSocket(const Context& ctx, std::string_view url,
                                    std::shared_ptr<HttpClient> client, const Policy& policy);

}  // namespace kiv::p2p::outbound

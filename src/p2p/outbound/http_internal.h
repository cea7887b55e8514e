// The transports of the outbound HTTP client, shared by the files of the component.
#pragma once

#include <memory>

#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/websocket/stream.hpp>

#include "base/secret/secret_text.h"

#include "p2p/outbound/http.h"
#include "p2p/outbound/stream.h"
#include "p2p/outbound/websocket.h"

namespace kiv::p2p::outbound {

// The connection of a 101 reply: the WebSocket stream over its chain. After the opening
// handshake every read of the stream goes through WebSocket::Read, in pieces small enough that
// the WebSocket layer reads all of them into its own read buffer, which the stream's end wipes;
// every write goes from the layer's own buffers (a client masks its frames in its write buffer),
// which are wiped as soon as sent. The messages may carry credentials.
class UpgradedStream {
 public:
  using WS = boost::beast::websocket::stream<detail::ErasedStream>;
  UpgradedStream(std::unique_ptr<detail::Chain> chain, std::unique_ptr<WS> ws)
      : chain_(std::move(chain)), ws_(std::move(ws)) {}
  ~UpgradedStream();
  detail::Chain& chain() { return *chain_; }
  WS& ws() { return *ws_; }
  // Cuts the TCP connection beneath (any thread).
  void Cut() { chain_->Cut(); }
  // The stream the adopter returned for this connection, closed first when the WebSocket closes.
  std::shared_ptr<Socket> adopted;

 private:
  std::unique_ptr<detail::Chain> chain_;
  std::unique_ptr<WS> ws_;
};

// A policy's request transport: the proxy decision made once per request, caller proxy
// credentials refused, TLS failures told apart, every failure redacted. An inactive policy's
// safe transport checks only the scheme rule and passes failures unchanged.
class SafeTransport final : public Transport {
 public:
  SafeTransport(std::shared_ptr<Transport> inner, Policy policy) : inner_(std::move(inner)), policy_(std::move(policy)) {}
  Result<Response> RoundTrip(const Context& ctx, Request& request) override;
  void CloseIdleConnections() override { inner_->CloseIdleConnections(); }
  const std::shared_ptr<Transport>& inner() const { return inner_; }
  const Policy& policy() const { return policy_; }

 private:
  std::shared_ptr<Transport> inner_;
  Policy policy_;
};

// The transport of an owned upgrade: the connection is handed to `adopt` once obtained.
std::shared_ptr<Transport> MakeOwnedUpgradeTransport(std::shared_ptr<Transport> inner,
                                                     std::function<Adopted(std::shared_ptr<Socket>)> adopt);

// The buffer a reply's header and body are read into, for a header of at most max_header_bytes;
// its room is all there from the start, so each read offers the stream a whole TLS record's room.
using ReplyBuffer = boost::beast::basic_flat_buffer<WipingAllocator<char>>;
std::shared_ptr<ReplyBuffer> ReplyReadBuffer(std::size_t max_header_bytes);

// Chains a callback after one a request's trace already has.
void AddGotConn(Request& request, std::function<void(std::shared_ptr<Socket>)> fn);
void AddTLSHandshakeDone(Request& request, std::function<void(const std::optional<Error>&)> fn);

}  // namespace kiv::p2p::outbound

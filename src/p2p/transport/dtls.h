// DTLS 1.2 over a datagram path the caller owns (OpenSSL over memory BIOs). Each endpoint has
// its own self-signed certificate; the peer's certificate is accepted during the handshake and
// checked afterwards against the fingerprint its session description announced.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/bytes/bytes.h"
#include "base/error/error.h"

namespace kiv::p2p::transport::dtls {

const Error& ErrHandshake();           // "transport: dtls handshake failed"
const Error& ErrFingerprintMismatch();  // "transport: dtls fingerprint mismatch"

// A self-signed ECDSA P-256 certificate and its key, made for one peer connection.
class Certificate {
 public:
  static Result<std::shared_ptr<const Certificate>> Generate();
  ~Certificate();
  const Bytes& der() const { return der_; }
  // SHA-256 of the DER bytes.
  const Bytes& fingerprint() const { return fingerprint_; }

 private:
  Certificate() = default;
  friend class Endpoint;
  struct Keys;
  std::unique_ptr<Keys> keys_;
  Bytes der_;
  Bytes fingerprint_;
};

// One DTLS endpoint. Not thread-safe: the caller serialises every call.
class Endpoint {
 public:
  // send carries each outgoing datagram, handed over.
  Endpoint(std::shared_ptr<const Certificate> cert, bool client, Bytes expected_peer_fingerprint,
           std::function<void(Bytes)> send);
  ~Endpoint();

  // Starts the handshake (the client sends its first flight).
  Status Start();
  struct Input {
    // The decrypted application records: the first `records` of app. Feed reuses the buffers of
    // an Input handed to it again, so a caller that keeps one allocates nothing per datagram.
    std::vector<Bytes> app;
    std::size_t records = 0;
    bool connected = false;   // the handshake finished with this datagram and the peer checked out
    bool closed = false;      // the peer sent close_notify
  };
  // One received datagram. A failed handshake, a peer certificate whose SHA-256 differs from the
  // expected fingerprint, or a fatal alert fails, and the endpoint stays failed.
  Result<Input> Feed(ByteView datagram);
  // The same into `in`, whose earlier contents are replaced.
  Status Feed(ByteView datagram, Input& in);
  // Encrypts one application record.
  Status Write(ByteView data);
  // When the handshake's retransmission timer is due next, if it runs.
  std::optional<std::chrono::milliseconds> NextTimeout();
  // Retransmits on a due timer; fails once the handshake gave up.
  Status HandleTimeout();
  // Sends close_notify.
  void Shutdown();
  // Takes back datagrams send handed over once they are sent (spent is emptied): the next
  // records are written into their buffers, so a caller that returns them allocates nothing per
  // datagram. Keeps a bounded number.
  void Recycle(std::vector<Bytes>& spent);
  bool connected() const { return connected_; }
  // The peer's certificate (DER) once seen.
  const std::optional<Bytes>& peer_der() const { return peer_der_; }

 private:
  Status Drive(Input* in);
  void Flush();
  struct Impl;
  std::unique_ptr<Impl> impl_;
  std::function<void(Bytes)> send_;
  Bytes expected_;
  bool client_;
  bool connected_ = false;
  bool failed_ = false;
  std::optional<Bytes> peer_der_;
};

}  // namespace kiv::p2p::transport::dtls

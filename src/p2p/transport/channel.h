// The data channel as the link's byte bridge uses it, and the agent's session facts the bridge and
// its authorization gate read. The WebRTC stack implements these; the bridge knows nothing else of
// it, so another stack can replace it behind the same two interfaces.
//
// One open data channel has two faces:
//   - DetachedChannel: whole-message reads and writes, in order and reliably, and close;
//   - DataChannel: the send buffer's amount, its low threshold and low event, and close.
// One object may implement both; closing either face closes the channel.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <span>
#include <string>

#include "base/bytes/bytes.h"
#include "base/error/error.h"

namespace kiv::p2p::transport {

// The peer closed the channel: every message it wrote before has been read.
inline const Error& ErrEndOfStream() {
  static const Error e = Error::New("EOF");
  return e;
}
// This end was closed (by either face); reads and writes on it fail with this from then on.
inline const Error& ErrChannelClosed() {
  static const Error e = Error::New("transport: data channel closed");
  return e;
}
// A message did not fit the reader's buffer; the message is consumed.
inline const Error& ErrShortBuffer() {
  static const Error e = Error::New("short buffer");
  return e;
}
// A write took fewer bytes than it was given.
inline const Error& ErrShortWrite() {
  static const Error e = Error::New("short write");
  return e;
}

// Whole-message reader, writer and closer of an open data channel. One reader and one writer may
// run at once, each on its own thread; Close may come from any thread and wakes both.
class DetachedChannel {
 public:
  virtual ~DetachedChannel() = default;
  // Blocks for the next message and copies it whole into buf, returning its length; a message
  // may be empty. A message longer than buf fails with ErrShortBuffer. After the peer closed
  // and every earlier message was read: ErrEndOfStream. After this end closed: ErrChannelClosed.
  virtual Result<std::size_t> Read(std::span<std::byte> buf) = 0;
  // Queues one whole message and returns its length; it never waits for the peer. The bytes
  // count in the send buffer (DataChannel::BufferedAmount) until the peer's stack acknowledged
  // them.
  virtual Result<std::size_t> Write(ByteView message) = 0;
  // Closes the channel; idempotent. Messages still in the send buffer may be lost.
  virtual Status Close() = 0;
};

// The control face of the same channel.
class DataChannel {
 public:
  virtual ~DataChannel() = default;
  // Bytes of written messages the peer's stack has not yet acknowledged. Zero means every
  // message written so far has reached the peer, so closing then loses nothing.
  virtual std::uint64_t BufferedAmount() const = 0;
  // The buffered-amount-low event fires each time BufferedAmount falls from above the threshold
  // to at or below it. The threshold starts at zero.
  virtual void SetBufferedAmountLowThreshold(std::uint64_t threshold) = 0;
  // Installs the event's handler, replacing the previous one; an empty function removes it. The
  // handler runs on the stack's own thread, without the channel's lock, and must not block. A
  // call already under way when the handler is replaced may still run the old one, so it must
  // keep alive whatever it touches.
  virtual void OnBufferedAmountLow(std::function<void()> handler) = 0;
  // Closes the channel; idempotent.
  virtual Status Close() = 0;
};

// The session id and generation of an agent's current peer connection, read together.
struct SessionGeneration {
  std::string sid;
  std::int64_t gen = 0;
  bool operator==(const SessionGeneration&) const = default;
};

// What the bridge and its authorization gate read of the agent that owns the channel.
class AgentSession {
 public:
  virtual ~AgentSession() = default;
  // The session id and generation, under the agent's lock.
  virtual SessionGeneration CurrentGeneration() const = 0;
  // SHA-256 of this side's DTLS certificate, as 64 lower-case hexadecimal digits.
  virtual Result<std::string> LocalCertFingerprint() const = 0;
  // SHA-256 of the certificate the peer presented in the DTLS handshake, the same form.
  virtual Result<std::string> RemoteCertFingerprint() const = 0;
};

}  // namespace kiv::p2p::transport

// The byte-level reads and writes every RFB exchange is made of, over a network connection.
//
// Deadlines are contexts on the caller's clock: each body read and each copy read gets 30 s of
// its own, and a read that ends early, fails or times out is "vnc invalid protocol" by identity,
// with the transport's reason in its text and chain (TransportFailure).
#pragma once

#include <cstddef>
#include <cstdint>
#include <mutex>
#include <span>

#include "base/bytes/bytes.h"
#include "base/clock/clock.h"
#include "base/context/context.h"
#include "base/error/error.h"
#include "p2p/outbound/conn.h"

namespace kiv::clients::rfbproxy {

using Conn = p2p::outbound::Conn;

// The bound of one body read or one write.
inline constexpr Duration kBodyTimeout = std::chrono::seconds(30);
// The most one copyExactly moves, and the most rectangle data one update may carry.
inline constexpr uint64_t kMaxCopy = 67'108'864;
// The buffer copyExactly streams through.
inline constexpr std::size_t kCopyBuffer = 64 * 1024;

// The connection ended in the middle of a message.
const Error& ErrUnexpectedEndOfStream();  // "unexpected end of stream"

// A read or write of the connection that failed, timed out or ended in the middle of a message:
// "vnc invalid protocol" as Is sees it (callers map it as they map any protocol failure), but its
// text is "vnc invalid protocol: " followed by the transport's reason, which stays in the chain,
// so that a stalled or lost transport never reads as a violation of the protocol.
Error TransportFailure(const Error& cause);

// Reads exactly buf.size() bytes under ctx (no deadline of its own).
Status read(const Context& ctx, Conn& conn, std::span<std::byte> buf);
// Writes all of data under ctx; a failure is a TransportFailure.
Status write(const Context& ctx, Conn& conn, ByteView data);

// Reads exactly buf.size() bytes, the read bounded by 30 s.
Status payload(const Context& ctx, Conn& conn, std::span<std::byte> buf);

// The most text one cut-text message may carry.
inline constexpr uint32_t kMaxCutText = 65'536;
// Reads the 7 bytes after a cut-text type byte, then the text (at most kMaxCutText bytes), each
// read bounded by 30 s; the text read so far is wiped when a read fails.
Result<Bytes> ReadCutText(const Context& ctx, Conn& conn);

// The end of a stream, as header reports an orderly close.
const Error& ErrEndOfStream();  // "end of stream"

// Reads one message type byte under ctx with no deadline of its own; the read's error is
// returned unchanged, and an orderly close is ErrEndOfStream.
Result<uint8_t> header(const Context& ctx, Conn& conn);

// The destination of copyExactly.
class ByteSink {
 public:
  virtual ~ByteSink() = default;
  // Takes the bytes; the count taken (which may be less than offered).
  virtual Result<std::size_t> Write(const Context& ctx, ByteView data) = 0;
};

// A sink that writes to a connection, each write bounded by 30 s.
class progressWriter final : public ByteSink {
 public:
  explicit progressWriter(Conn& conn) : conn_(conn) {}
  Result<std::size_t> Write(const Context& ctx, ByteView data) override;
  // Writes all of data (one message); a failure is a TransportFailure.
  Status writeMessage(const Context& ctx, ByteView data);

 private:
  Conn& conn_;
};

// Whole messages onto one connection from several tasks, one message at a time.
class serializedWriter final : public ByteSink {
 public:
  explicit serializedWriter(Conn& conn) : inner_(conn) {}
  Result<std::size_t> Write(const Context& ctx, ByteView data) override;
  Status writeMessage(const Context& ctx, ByteView data);

 private:
  std::mutex mu_;
  progressWriter inner_;
};

// A writer over a fixed byte range: each Write copies what fits into the front of the range and
// moves the front past it.
class sliceWriter final : public ByteSink {
 public:
  explicit sliceWriter(std::span<std::byte> b) : b_(b) {}
  Result<std::size_t> Write(const Context& ctx, ByteView data) override;
  std::size_t Left() const { return b_.size(); }

 private:
  std::span<std::byte> b_;
};

// Streams exactly n bytes from conn into sink through one 64 KiB buffer (wiped afterwards), each
// read bounded by 30 s. n above 64 MiB or a sink that takes less than offered is "vnc invalid
// protocol"; a failed or short read, or a failed sink, is a TransportFailure.
Status copyExactly(const Context& ctx, ByteSink& sink, Conn& conn, uint64_t n);

// Big-endian readers and writers over fixed buffers whose size the caller has checked.
inline uint16_t Be16(const std::byte* p) {
  return static_cast<uint16_t>((std::to_integer<uint16_t>(p[0]) << 8) | std::to_integer<uint16_t>(p[1]));
}
inline uint32_t Be32(const std::byte* p) {
  return (static_cast<uint32_t>(Be16(p)) << 16) | Be16(p + 2);
}
inline void PutBe16(std::byte* p, uint16_t v) {
  p[0] = std::byte(v >> 8);
  p[1] = std::byte(v & 0xff);
}
inline void PutBe32(std::byte* p, uint32_t v) {
  PutBe16(p, static_cast<uint16_t>(v >> 16));
  PutBe16(p + 2, static_cast<uint16_t>(v & 0xffff));
}

}  // namespace kiv::clients::rfbproxy

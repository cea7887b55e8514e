#include "clients/rfbproxy/wire.h"

#include <algorithm>
#include <array>
#include <cstring>
#include <vector>

#include "base/secret/secret.h"
#include "clients/rfbproxy/errors.h"

namespace kiv::clients::rfbproxy {

KIV_DEFINE_SENTINEL(ErrUnexpectedEndOfStream, "unexpected end of stream")

Error TransportFailure(const Error& cause) {
  return Error::Wrap("", ErrInvalidProtocol(), ": " + cause.Text()).Because(cause);
}

Status read(const Context& ctx, Conn& conn, std::span<std::byte> buf) {
  std::size_t got = 0;
  while (got < buf.size()) {
    auto n = conn.Read(ctx, buf.subspan(got));
    if (!n) return Fail(TransportFailure(n.error()));
    if (*n == 0) return Fail(TransportFailure(ErrUnexpectedEndOfStream()));
    got += *n;
  }
  return Ok();
}

Status write(const Context& ctx, Conn& conn, ByteView data) {
  if (data.empty()) return Ok();
  auto done = conn.Write(ctx, data);
  if (!done) return Fail(TransportFailure(done.error()));
  return Ok();
}

Status payload(const Context& ctx, Conn& conn, std::span<std::byte> buf) {
  if (buf.empty()) return Ok();
  auto [bounded, cancel] = WithTimeout(ctx, kBodyTimeout);
  return read(bounded, conn, buf);
}

KIV_DEFINE_SENTINEL(ErrEndOfStream, "end of stream")

Result<uint8_t> header(const Context& ctx, Conn& conn) {
  std::byte type{};
  auto n = conn.Read(ctx, std::span(&type, 1));
  if (!n) return Fail(n.error());
  if (*n == 0) return Fail(ErrEndOfStream());
  return std::to_integer<uint8_t>(type);
}

Result<std::size_t> progressWriter::Write(const Context& ctx, ByteView data) {
  auto [bounded, cancel] = WithTimeout(ctx, kBodyTimeout);
  if (auto wrote = conn_.Write(bounded, data); !wrote) return Fail(wrote.error());
  return data.size();
}

Status progressWriter::writeMessage(const Context& ctx, ByteView data) {
  if (auto wrote = Write(ctx, data); !wrote) return Fail(TransportFailure(wrote.error()));
  return Ok();
}

Result<std::size_t> serializedWriter::Write(const Context& ctx, ByteView data) {
  std::lock_guard lock(mu_);
  return inner_.Write(ctx, data);
}

Status serializedWriter::writeMessage(const Context& ctx, ByteView data) {
  std::lock_guard lock(mu_);
  return inner_.writeMessage(ctx, data);
}

Result<std::size_t> sliceWriter::Write(const Context&, ByteView data) {
  std::size_t n = std::min(data.size(), b_.size());
  if (n > 0) std::memcpy(b_.data(), data.data(), n);
  b_ = b_.subspan(n);
  return n;
}

Status copyExactly(const Context& ctx, ByteSink& sink, Conn& conn, uint64_t n) {
  if (n > kMaxCopy) return Fail(ErrInvalidProtocol());
  if (n == 0) return Ok();
  std::vector<std::byte> buffer(static_cast<std::size_t>(std::min<uint64_t>(n, kCopyBuffer)));
  Status result = Ok();
  while (n > 0) {
    std::size_t want = static_cast<std::size_t>(std::min<uint64_t>(n, buffer.size()));
    auto [bounded, cancel] = WithTimeout(ctx, kBodyTimeout);
    auto got = conn.Read(bounded, std::span(buffer.data(), want));
    if (!got) {
      result = Fail(TransportFailure(got.error()));
      break;
    }
    if (*got == 0) {
      result = Fail(TransportFailure(ErrUnexpectedEndOfStream()));
      break;
    }
    auto taken = sink.Write(ctx, ByteView(buffer.data(), *got));
    if (!taken || *taken != *got) {
      result = taken ? Fail(ErrInvalidProtocol()) : Fail(TransportFailure(taken.error()));
      break;
    }
    n -= *got;
  }
  Wipe(buffer);
  return result;
}

Result<Bytes> ReadCutText(const Context& ctx, Conn& conn) {
  std::array<std::byte, 7> head{};
  if (auto got = payload(ctx, conn, head); !got) return Fail(got.error());
  uint32_t length = Be32(head.data() + 3);
  if (length > kMaxCutText) return Fail(ErrInvalidProtocol());
  Bytes text(length);
  if (auto got = payload(ctx, conn, text); !got) {
    Wipe(text);
    return Fail(got.error());
  }
  return text;
}

}  // namespace kiv::clients::rfbproxy

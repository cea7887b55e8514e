#include "clients/rfbproxy/wire.h"

#include <algorithm>
#include <cstring>
#include <vector>

#include "base/secret/secret.h"
#include "clients/rfbproxy/errors.h"

namespace kiv::clients::rfbproxy {

Status read(const Context& ctx, Conn& conn, std::span<std::byte> buf) {
  std::size_t got = 0;
  while (got < buf.size()) {
    auto n = conn.Read(ctx, buf.subspan(got));
    if (!n) return Fail(ErrInvalidProtocol().Because(n.error()));
    if (*n == 0) return Fail(ErrInvalidProtocol());
    got += *n;
  }
  return Ok();
}

Status write(const Context& ctx, Conn& conn, ByteView data) {
  if (data.empty()) return Ok();
  auto done = conn.Write(ctx, data);
  if (!done) return Fail(ErrInvalidProtocol().Because(done.error()));
  return Ok();
}

Status payload(const Context& ctx, Conn& conn, std::span<std::byte> buf) {
  if (buf.empty()) return Ok();
  auto [bounded, cancel] = WithTimeout(ctx, kBodyTimeout);
  return read(bounded, conn, buf);
}

std::size_t sliceWriter::Write(ByteView data) {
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
      result = Fail(ErrInvalidProtocol().Because(got.error()));
      break;
    }
    if (*got == 0 || sink.Write(ByteView(buffer.data(), *got)) != *got) {
      result = Fail(ErrInvalidProtocol());
      break;
    }
    n -= *got;
  }
  Wipe(buffer);
  return result;
}

}  // namespace kiv::clients::rfbproxy

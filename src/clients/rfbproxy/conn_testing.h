// Test support: a network connection that serves fixed bytes and records what is written.
#pragma once

#include <algorithm>
#include <cstring>
#include <mutex>

#include "base/bytes/bytes.h"
#include "p2p/outbound/conn.h"

namespace kiv::clients::rfbproxy::testing {

// Reads return the script's bytes (at most `chunk` per read), then end of stream; writes are
// kept. A closed connection fails every call.
class BytesConn final : public p2p::outbound::Conn {
 public:
  explicit BytesConn(Bytes script, std::size_t chunk = 1 << 20) : script_(std::move(script)), chunk_(chunk) {}
  Result<std::size_t> Read(const Context& ctx, std::span<std::byte> buf) override {
    if (auto stopped = ctx.Check(); !stopped) return Fail(stopped.error());
    std::lock_guard lock(mu_);
    if (closed_) return Fail(Error::New("closed"));
    std::size_t n = std::min({buf.size(), script_.size() - offset_, chunk_});
    if (n > 0) std::memcpy(buf.data(), script_.data() + offset_, n);
    offset_ += n;
    return n;
  }
  Status Write(const Context&, ByteView data) override {
    std::lock_guard lock(mu_);
    if (closed_) return Fail(Error::New("closed"));
    written_.insert(written_.end(), data.begin(), data.end());
    return Ok();
  }
  Status Close() override {
    std::lock_guard lock(mu_);
    closed_ = true;
    return Ok();
  }
  std::optional<p2p::outbound::TCPAddress> LocalAddress() const override { return std::nullopt; }
  std::optional<p2p::outbound::TCPAddress> RemoteAddress() const override { return std::nullopt; }

  std::size_t Consumed() {
    std::lock_guard lock(mu_);
    return offset_;
  }
  Bytes Written() {
    std::lock_guard lock(mu_);
    return written_;
  }

 private:
  std::mutex mu_;
  Bytes script_;
  std::size_t chunk_;
  std::size_t offset_ = 0;
  Bytes written_;
  bool closed_ = false;
};

// Appends big-endian numbers and raw bytes to a message.
class Msg {
 public:
  Msg& U8(unsigned v) {
    b_.push_back(std::byte(v & 0xff));
    return *this;
  }
  Msg& U16(unsigned v) { return U8(v >> 8).U8(v); }
  Msg& U32(uint32_t v) { return U16(v >> 16).U16(v & 0xffff); }
  Msg& S32(int32_t v) { return U32(static_cast<uint32_t>(v)); }
  Msg& Text(std::string_view s) {
    for (char c : s) U8(static_cast<unsigned char>(c));
    return *this;
  }
  Msg& Fill(std::size_t n, unsigned v) {
    b_.insert(b_.end(), n, std::byte(v & 0xff));
    return *this;
  }
  Msg& Append(ByteView v) {
    b_.insert(b_.end(), v.begin(), v.end());
    return *this;
  }
  // A rectangle header: x, y, width, height, encoding.
  Msg& Rect(unsigned x, unsigned y, unsigned w, unsigned h, int32_t encoding) {
    return U16(x).U16(y).U16(w).U16(h).S32(encoding);
  }
  const Bytes& bytes() const { return b_; }
  Bytes take() { return std::move(b_); }
  std::size_t size() const { return b_.size(); }

 private:
  Bytes b_;
};

}  // namespace kiv::clients::rfbproxy::testing

// The relay between one local viewer and the server, and the local viewer handshake.
//
// The relay is a validating proxy: it forwards only the messages it understands, checks each
// against strict bounds, pins the pixel format, rewrites the viewer's encodings, keeps the
// clipboard out of the RFB stream and passes input through the caller's authorization. Up to
// three pumps run beside the caller's task; the first to end ends the relay.
#include <cerrno>

#include <algorithm>
#include <set>
#include <shared_mutex>
#include <thread>

#include "base/secret/secret.h"
#include "clients/rfbproxy/client.h"
#include "clients/rfbproxy/framebuffer.h"
#include "platform/winerror/winerror.h"

namespace kiv::clients::rfbproxy {

const std::array<std::byte, 16> kRelayPixelFormat = {
    std::byte{32}, std::byte{24}, std::byte{0}, std::byte{1}, std::byte{0},  std::byte{255}, std::byte{0}, std::byte{255},
    std::byte{0},  std::byte{255}, std::byte{0}, std::byte{8}, std::byte{16}, std::byte{0},   std::byte{0}, std::byte{0}};

namespace {

constexpr Duration kLocalHandshakeTimeout = std::chrono::seconds(15);
constexpr uint16_t kMaxViewerEncodings = 256;
constexpr int kMaxSide = 16'384;
constexpr uint64_t kMaxPixels = 16'777'216;

using AfterFunction = std::stop_callback<std::function<void()>>;

void emit(const Diagnostic& diagnostic, std::string_view event, bool ok, uint64_t value) {
  if (diagnostic) diagnostic(event, ok, value);
}

int32_t BeS32(const std::byte* p) { return static_cast<int32_t>(Be32(p)); }

// The rectangle encodings the server may use; written by the viewer pump, read by the server pump.
class encodingState {
 public:
  void replace(const std::vector<int32_t>& list) {
    std::set<int32_t> fresh(list.begin(), list.end());
    fresh.insert(kEncodingRawValue);
    std::unique_lock lock(mu_);
    allowed_.swap(fresh);
  }
  bool allows(int32_t encoding) const {
    std::shared_lock lock(mu_);
    return allowed_.count(encoding) != 0;
  }

 private:
  static constexpr int32_t kEncodingRawValue = 0;
  mutable std::shared_mutex mu_;
  std::set<int32_t> allowed_{kEncodingRawValue};
};

// The local viewer's connection as the relay sees it. A viewer that closes while an update it has
// not read is still arriving makes the system reset the connection; that reset, and the broken
// pipe a later write meets, are the viewer's close, so they end the relay as end of stream does.
class ViewerConn final : public Conn {
 public:
  explicit ViewerConn(Conn& inner) : inner_(inner) {}
  Result<std::size_t> Read(const Context& ctx, std::span<std::byte> buf) override {
    auto got = inner_.Read(ctx, buf);
    if (!got && Closed(got.error())) return Fail(ErrEndOfStream().Because(got.error()));
    return got;
  }
  Status Write(const Context& ctx, ByteView data) override {
    auto wrote = inner_.Write(ctx, data);
    if (!wrote && Closed(wrote.error())) return Fail(ErrEndOfStream().Because(wrote.error()));
    return wrote;
  }
  Status Close() override { return inner_.Close(); }
  std::optional<p2p::outbound::TCPAddress> LocalAddress() const override { return inner_.LocalAddress(); }
  std::optional<p2p::outbound::TCPAddress> RemoteAddress() const override { return inner_.RemoteAddress(); }

 private:
  static bool Closed(const Error& err) {
    const auto* code = As<platform::WinErrorCode>(err);
    return code && (code->errno_value == ECONNRESET || code->errno_value == EPIPE);
  }
  Conn& inner_;
};

bool RectInside(int x, int y, int w, int h, int fb_w, int fb_h) {
  return w >= 1 && h >= 1 && x + w <= fb_w && y + h <= fb_h;
}

Status relayClientState(const Context& ctx, Conn& local, serializedWriter& server, encodingState& encodings,
                        const RelayPolicy& policy) {
  if (!validRelayPolicy(policy)) return Fail(ErrAuthenticationUnsupported());
  for (;;) {
    auto type = header(ctx, local);
    if (!type) return Fail(type.error());
    Bytes message{std::byte{*type}};
    auto body = [&](std::size_t n) -> Status {
      message.resize(1 + n);
      return payload(ctx, local, std::span(message.data() + 1, n));
    };
    bool input = false;
    switch (*type) {
      case 0:  // SetPixelFormat
        if (auto got = body(19); !got) return got;
        if (!std::equal(kRelayPixelFormat.begin(), kRelayPixelFormat.end(), message.begin() + 4)) {
          return Fail(ErrAuthenticationUnsupported());
        }
        break;
      case 2: {  // SetEncodings
        if (auto got = body(3); !got) return got;
        uint16_t count = Be16(message.data() + 2);
        if (count > kMaxViewerEncodings) return Fail(ErrInvalidProtocol());
        Bytes list(std::size_t{count} * 4);
        if (auto got = payload(ctx, local, list); !got) return got;
        std::vector<int32_t> asked;
        for (std::size_t i = 0; i < list.size(); i += 4) asked.push_back(BeS32(list.data() + i));
        std::vector<int32_t> kept = RewriteEncodings(policy.PreferredEncodings, asked);
        encodings.replace(kept);
        message.assign(4 + kept.size() * 4, std::byte{0});
        message[0] = std::byte{2};
        PutBe16(message.data() + 2, static_cast<uint16_t>(kept.size()));
        for (std::size_t i = 0; i < kept.size(); i++) PutBe32(message.data() + 4 + 4 * i, static_cast<uint32_t>(kept[i]));
        break;
      }
      case 3:  // FramebufferUpdateRequest
        if (auto got = body(9); !got) return got;
        if (std::to_integer<unsigned>(message[1]) > 1) return Fail(ErrInvalidProtocol());
        break;
      case 4:  // KeyEvent
        if (auto got = body(7); !got) return got;
        if (std::to_integer<unsigned>(message[1]) > 1) return Fail(ErrInvalidProtocol());
        input = true;
        break;
      case 5:  // PointerEvent
        if (auto got = body(5); !got) return got;
        input = true;
        break;
      case 6: {  // ClientCutText: never reaches the server
        auto text = ReadCutText(ctx, local);
        if (!text) return Fail(text.error());
        Wipe(*text);
        continue;
      }
      default:
        return Fail(ErrAuthenticationUnsupported());
    }
    if (!input) {
      if (auto sent = server.writeMessage(ctx, message); !sent) return sent;
      continue;
    }
    if (policy.ViewOnly || !policy.AuthorizeInput) continue;
    bool ran = false;
    Status sent = Ok();
    bool authorized = policy.AuthorizeInput([&] {
      ran = true;
      sent = server.writeMessage(ctx, message);
      return sent.has_value();
    });
    if (!authorized && ran && !sent) return sent;
  }
}

Status relayServerState(const Context& ctx, Conn& remote, progressWriter& viewer, const encodingState& encodings,
                        const ServerInit& init, const RelayPolicy& policy) {
  const unsigned bytes_per_pixel = std::to_integer<unsigned>(init.PixelFormat[0]) / 8;
  if (bytes_per_pixel != 1 && bytes_per_pixel != 2 && bytes_per_pixel != 4) return Fail(ErrInvalidProtocol());
  int fb_w = init.Width;
  int fb_h = init.Height;
  for (;;) {
    auto type = header(ctx, remote);
    if (!type) return Fail(type.error());
    switch (*type) {
      case 0: {  // FramebufferUpdate
        std::array<std::byte, 4> head{std::byte{0}};
        if (auto got = payload(ctx, remote, std::span(head.data() + 1, 3)); !got) return got;
        uint16_t count = Be16(head.data() + 2);
        if (count > kMaxRectangles) return Fail(ErrInvalidProtocol());
        if (auto sent = viewer.writeMessage(ctx, head); !sent) return sent;
        uint64_t total = 0;
        for (uint16_t i = 0; i < count; i++) {
          std::array<std::byte, 16> rect{};  // the header, then a CopyRect source or a length
          if (auto got = payload(ctx, remote, std::span(rect.data(), 12)); !got) return got;
          int x = Be16(rect.data()), y = Be16(rect.data() + 2), w = Be16(rect.data() + 4), h = Be16(rect.data() + 6);
          int32_t encoding = BeS32(rect.data() + 8);
          if (!encodings.allows(encoding)) return Fail(ErrAuthenticationUnsupported());
          std::size_t forward = 12;
          uint64_t stream = 0;
          switch (encoding) {
            case 0:
              if (!RectInside(x, y, w, h, fb_w, fb_h)) return Fail(ErrInvalidProtocol());
              stream = uint64_t(w) * h * bytes_per_pixel;
              break;
            case 1: {
              if (!RectInside(x, y, w, h, fb_w, fb_h)) return Fail(ErrInvalidProtocol());
              if (auto got = payload(ctx, remote, std::span(rect.data() + 12, 4)); !got) return got;
              int sx = Be16(rect.data() + 12), sy = Be16(rect.data() + 14);
              if (sx + w > fb_w || sy + h > fb_h) return Fail(ErrInvalidProtocol());
              total += 4;
              forward = 16;
              break;
            }
            case 6:
            case 16:
              if (!RectInside(x, y, w, h, fb_w, fb_h)) return Fail(ErrInvalidProtocol());
              if (auto got = payload(ctx, remote, std::span(rect.data() + 12, 4)); !got) return got;
              stream = Be32(rect.data() + 12);
              if (stream > kMaxCopy) return Fail(ErrInvalidProtocol());
              forward = 16;
              break;
            case kEncodingCursor:
              if (w > 256 || h > 256) return Fail(ErrInvalidProtocol());
              if (!(w == 0 && h == 0 && x == 0 && y == 0) && !(w >= 1 && h >= 1 && x < w && y < h)) {
                return Fail(ErrInvalidProtocol());
              }
              stream = uint64_t(w) * h * bytes_per_pixel + uint64_t(h) * ((w + 7) / 8);
              break;
            case kEncodingDesktopSize:
              if (x != 0 || y != 0 || w < 1 || w > kMaxSide || h < 1 || h > kMaxSide || uint64_t(w) * h > kMaxPixels) {
                return Fail(ErrInvalidProtocol());
              }
              fb_w = w;
              fb_h = h;
              break;
            default:
              return Fail(ErrAuthenticationUnsupported());
          }
          total += stream;
          if (total > kMaxCopy) return Fail(ErrInvalidProtocol());
          if (auto sent = viewer.writeMessage(ctx, std::span(rect.data(), forward)); !sent) return sent;
          if (auto copied = copyExactly(ctx, viewer, remote, stream); !copied) return copied;
        }
        break;
      }
      case 2: {  // Bell
        const std::byte bell[1] = {std::byte{2}};
        if (auto sent = viewer.writeMessage(ctx, bell); !sent) return sent;
        break;
      }
      case 3: {  // ServerCutText: to the native clipboard, never to the viewer
        auto text = ReadCutText(ctx, remote);
        if (!text) return Fail(text.error());
        Status handed = Ok();
        if (policy.Clipboard.ServerCutText) handed = policy.Clipboard.ServerCutText(*text);
        Wipe(*text);
        if (!handed) return handed;
        break;
      }
      default:
        return Fail(ErrAuthenticationUnsupported());
    }
  }
}

Status relayNativeClipboard(const Context& ctx, sync::BoundedQueue<Bytes>& outbound, serializedWriter& server) {
  for (;;) {
    auto text = outbound.Receive(ctx);
    if (!text) {
      if (ctx.Done()) return Fail(*ctx.Err());
      return Fail(ErrEndOfStream());
    }
    bool bad = text->empty() || text->size() > kMaxCutText ||
               std::find(text->begin(), text->end(), std::byte{0}) != text->end();
    if (bad) {
      Wipe(*text);
      return Fail(ErrInvalidProtocol());
    }
    Bytes message(8 + text->size(), std::byte{0});
    message[0] = std::byte{6};
    PutBe32(message.data() + 4, static_cast<uint32_t>(text->size()));
    std::copy(text->begin(), text->end(), message.begin() + 8);
    Wipe(*text);
    Status sent = server.writeMessage(ctx, message);
    Wipe(message);
    if (!sent) return sent;
  }
}

}  // namespace

bool validRelayPolicy(const RelayPolicy& policy) {
  const auto& list = policy.PreferredEncodings;
  if (list.size() > 4) return false;
  std::set<int32_t> seen;
  for (int32_t e : list) {
    if (e != 0 && e != 1 && e != 6 && e != 16) return false;
    if (!seen.insert(e).second) return false;
  }
  return true;
}

std::vector<int32_t> RewriteEncodings(const std::vector<int32_t>& preferred, const std::vector<int32_t>& viewer) {
  const std::set<int32_t> asked(viewer.begin(), viewer.end());
  std::vector<int32_t> candidates = preferred.empty() ? std::vector<int32_t>{16, 6, 1, 0} : preferred;
  candidates.push_back(kEncodingCursor);
  candidates.push_back(kEncodingDesktopSize);
  std::vector<int32_t> kept;
  for (int32_t c : candidates)
    if (asked.count(c) != 0) kept.push_back(c);
  if (std::find(kept.begin(), kept.end(), 0) == kept.end()) kept.push_back(0);
  return kept;
}

Status acceptLocal(const Context& ctx, Conn& local, const ServerInit& init) {
  AfterFunction after(ctx.StopToken(), std::function<void()>([&local] { local.Close(); }));
  auto [hs, cancel] = WithTimeout(ctx, kLocalHandshakeTimeout);
  constexpr std::string_view kVersion = "RFB 003.008\n";
  if (auto sent = write(hs, local, AsBytes(kVersion)); !sent) return sent;
  std::array<std::byte, 12> version{};
  if (auto got = read(hs, local, version); !got) return got;
  if (AsText(version) != kVersion) return Fail(ErrInvalidProtocol());
  const std::byte types[2] = {std::byte{1}, std::byte{1}};
  if (auto sent = write(hs, local, types); !sent) return sent;
  std::array<std::byte, 1> byte{};
  if (auto got = read(hs, local, byte); !got) return got;
  if (byte[0] != std::byte{1}) return Fail(ErrInvalidProtocol());
  const std::byte ok[4] = {};
  if (auto sent = write(hs, local, ok); !sent) return sent;
  if (auto got = read(hs, local, byte); !got) return got;
  if (std::to_integer<unsigned>(byte[0]) > 1) return Fail(ErrInvalidProtocol());
  std::array<std::byte, 24> head{};
  PutBe16(head.data(), init.Width);
  PutBe16(head.data() + 2, init.Height);
  std::copy(init.PixelFormat.begin(), init.PixelFormat.end(), head.begin() + 4);
  PutBe32(head.data() + 20, static_cast<uint32_t>(init.Name.size()));
  if (auto sent = write(hs, local, head); !sent) return sent;
  return write(hs, local, AsBytes(init.Name));
}

Status Remote::AcceptLocal(const Context& ctx, Conn& local) { return acceptLocal(ctx, local, Init); }

Status Remote::Serve(const Context& ctx, std::shared_ptr<Conn> local, const RelayPolicy& policy) {
  if (!TakeServing()) {
    if (local) local->Close();
    return Fail(ErrInvalidProtocol());
  }
  if (!validRelayPolicy(policy)) {
    if (local) local->Close();
    closeOutcome(engine::kUnavailable);
    return Fail(ErrAuthenticationUnsupported());
  }
  if (!local) {
    closeOutcome(engine::kFailed);
    return Fail(ErrInvalidProtocol());
  }
  struct OnExit {
    Remote& remote;
    Conn& local;
    ~OnExit() {
      remote.closeOutcome(engine::kClosed);
      local.Close();
    }
  } on_exit{*this, *local};

  ViewerConn viewer_conn(*local);
  ServerInit relay_init = Init;
  relay_init.PixelFormat = kRelayPixelFormat;
  Status accepted = acceptLocal(ctx, viewer_conn, relay_init);
  emit(diagnostic_, "relay.local-init.return", accepted.has_value(), 0);
  if (!accepted) {
    closeOutcome(ctx.Done() ? engine::kCancelled : engine::kFailed);
    return accepted;
  }
  AfterFunction after(ctx.StopToken(), std::function<void()>([this, local] {
                        local->Close();
                        closeOutcome(engine::kCancelled);
                      }));
  auto [pumps, cancel_pumps] = WithCancel(ctx);
  encodingState encodings;
  serializedWriter server(conn());
  std::array<std::byte, 20> set_format{};
  std::copy(kRelayPixelFormat.begin(), kRelayPixelFormat.end(), set_format.begin() + 4);
  Status sent = server.writeMessage(pumps, set_format);
  emit(diagnostic_, "relay.format.write", sent.has_value(), 20);
  if (!sent) {
    closeOutcome(engine::kFailed);
    return sent;
  }

  sync::BoundedQueue<Status> results(3);
  progressWriter viewer(viewer_conn);
  std::vector<std::thread> tasks;
  const Context& pump_ctx = pumps;
  tasks.emplace_back([&] { results.TrySend(relayClientState(pump_ctx, viewer_conn, server, encodings, policy)); });
  tasks.emplace_back([&] { results.TrySend(relayServerState(pump_ctx, conn(), viewer, encodings, relay_init, policy)); });
  if (policy.Clipboard.Outbound) {
    tasks.emplace_back([&] { results.TrySend(relayNativeClipboard(pump_ctx, *policy.Clipboard.Outbound, server)); });
  }
  auto first = results.Receive(Context::Background());
  Status result = first ? *first : Status(Fail(first.error()));
  const bool orderly = result.has_value() || Is(result.error(), ErrEndOfStream());
  emit(diagnostic_, "relay.workers.return", orderly, 0);
  cancel_pumps();
  local->Close();
  closeOutcome(ctx.Done() ? engine::kCancelled : orderly ? engine::kClosed : engine::kFailed);
  for (auto& t : tasks) t.join();
  if (ctx.Done()) return Fail(*ctx.Err());
  return result;
}

}  // namespace kiv::clients::rfbproxy

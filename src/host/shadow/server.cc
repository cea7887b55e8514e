#include "host/shadow/server.h"

#include "host/shadow/frames.h"
#include "host/shadow/input.h"
#include "platform/io/accept.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>

#include <freerdp/codec/color.h>
#include <freerdp/constants.h>
#include <freerdp/freerdp.h>
#include <freerdp/input.h>
#include <freerdp/peer.h>
#include <freerdp/settings.h>
#include <winpr/sspi.h>
#include <winpr/synch.h>

namespace kiv::host::shadow {

namespace {

template <typename T>
T ReadLE(const std::byte* p) {
  T v{};
  std::memcpy(&v, p, sizeof(T));
  return v;
}

// Reads exactly n bytes, waiting at most limit_ms in all; false on a short read, an error, the
// limit or the fence's wake-up.
bool ReadWithin(int fd, int wake, std::byte* out, size_t n, int limit_ms) {
  size_t got = 0;
  int left = limit_ms;
  while (got < n && left > 0) {
    pollfd fds[2] = {{fd, POLLIN, 0}, {wake, POLLIN, 0}};
    const int step = left < 100 ? left : 100;
    int r = ::poll(fds, 2, step);
    if (r < 0 && errno != EINTR) return false;
    if (fds[1].revents != 0) return false;
    left -= step;
    if (r <= 0 || fds[0].revents == 0) continue;
    ssize_t k = ::recv(fd, out + got, n - got, 0);
    if (k <= 0) return false;
    got += static_cast<size_t>(k);
  }
  return got == n;
}

// What a connection has been sent of the section's frames.
struct FrameState {
  Frame next;   // the frame being read
  Frame shown;  // the last frame sent: what the client shows
  // The next frame goes whole (the first one, and after the client asked for a refresh).
  bool whole = true;
  bool suppressed = false;  // the client asked for no updates
  // A frame `view` refused is asked about again only after a pause.
  uint32_t refused = 0;
  std::chrono::steady_clock::time_point retry;
  uint32_t skipped = 0;  // a frame of a size the session cannot take
  bool resizing = false;  // the session was asked to take the size of the frames; until it is active again
  uint32_t frame_id = 0;
  std::vector<uint8_t> tile;
};

// The peer context: the base context and the socket it serves. FreeRDP allocates it zeroed.
struct PeerContext {
  rdpContext base;
  Server* server;
  int fd;
  std::byte id[kConnectionIDSize];
  bool authenticated;
  FrameState* frames;
};

PeerContext* Of(rdpInput* input) { return reinterpret_cast<PeerContext*>(input->context); }

// Each event goes to the worker once the connection authenticated; the worker decides the rest.
BOOL Forward(PeerContext* ctx, const std::vector<InputEvent>& events) {
  if (!ctx->authenticated || ctx->server->fenced()) return TRUE;
  const Callbacks& cb = ctx->server->prepared().callbacks;
  for (const InputEvent& e : events) {
    (void)cb.input(reinterpret_cast<uintptr_t>(ctx->id), e.kind, e.p1, e.p2, e.p3);
  }
  return TRUE;
}

BOOL OnKeyboard(rdpInput* input, UINT16 flags, UINT16 code) { return Forward(Of(input), KeyboardInput(flags, code)); }
BOOL OnUnicode(rdpInput* input, UINT16 flags, UINT16 code) { return Forward(Of(input), UnicodeInput(flags, code)); }
BOOL OnMouse(rdpInput* input, UINT16 flags, UINT16 x, UINT16 y) { return Forward(Of(input), MouseInput(flags, x, y)); }
BOOL OnExtendedMouse(rdpInput* input, UINT16 flags, UINT16 x, UINT16 y) {
  return Forward(Of(input), ExtendedMouseInput(flags, x, y));
}

BOOL OnSynchronize(rdpInput*, UINT32) { return TRUE; }
// The session goes active only for an authenticated connection.
BOOL OnPostConnect(freerdp_peer* peer) { return reinterpret_cast<PeerContext*>(peer->context)->authenticated ? TRUE : FALSE; }
BOOL OnActivate(freerdp_peer* peer) {
  auto* ctx = reinterpret_cast<PeerContext*>(peer->context);
  if (!ctx->authenticated) return FALSE;
  ctx->frames->whole = true;
  ctx->frames->resizing = false;
  return TRUE;
}
// Both come from the client: the next frame goes whole, or updates pause until it asks again.
BOOL OnRefreshRect(rdpContext* context, BYTE, const RECTANGLE_16*) {
  reinterpret_cast<PeerContext*>(context)->frames->whole = true;
  return TRUE;
}
// The client has shown a frame sent between frame markers.
BOOL OnFrameAcknowledge(rdpContext* context, UINT32 /*frame_id*/) {
  reinterpret_cast<PeerContext*>(context)->server->CountAcknowledged();
  return TRUE;
}
BOOL OnSuppressOutput(rdpContext* context, BYTE allow, const RECTANGLE_16*) {
  FrameState& st = *reinterpret_cast<PeerContext*>(context)->frames;
  st.suppressed = allow == 0;
  if (!st.suppressed) st.whole = true;
  return TRUE;
}

// The bytes a surface command and its fast-path framing add to its pixels, at most.
constexpr size_t kSurfaceOverhead = 1024;
// The largest update a client without multi-fragment updates takes.
constexpr size_t kUnfragmentedUpdate = 16'383;
constexpr uint32_t kTileWidth = 256;
// How long a frame the worker refused to show waits before it is asked about again.
constexpr auto kRefusedFramePause = std::chrono::milliseconds(100);

// Sends st.next as uncompressed 32-bit surface bits (lossless), tile by tile, each within the
// client's largest request; tiles equal to what the client shows are left out unless the frame
// goes whole. False when the connection failed.
bool SendFrame(freerdp_peer* peer, FrameState& st) {
  rdpUpdate* update = peer->context->update;
  const Frame& f = st.next;
  const size_t limit = std::max<size_t>(freerdp_settings_get_uint32(peer->settings, FreeRDP_MultifragMaxRequestSize),
                                        kUnfragmentedUpdate);
  const size_t budget = limit - kSurfaceOverhead;
  const uint32_t tile_w = std::min<uint32_t>(f.width, kTileWidth);
  const uint32_t tile_h = static_cast<uint32_t>(std::clamp<size_t>(budget / (size_t{tile_w} * 4), 1, f.height));
  const bool whole = st.whole || st.shown.width != f.width || st.shown.height != f.height;
  const size_t stride = size_t{f.width} * 4;
  const bool markers = freerdp_settings_get_bool(peer->settings, FreeRDP_SurfaceFrameMarkerEnabled);
  SURFACE_FRAME_MARKER marker{SURFACECMD_FRAMEACTION_BEGIN, ++st.frame_id};
  if (markers && !update->SurfaceFrameMarker(peer->context, &marker)) return false;
  for (uint32_t top = 0; top < f.height; top += tile_h) {
    const uint32_t h = std::min(tile_h, f.height - top);
    for (uint32_t left = 0; left < f.width; left += tile_w) {
      const uint32_t w = std::min(tile_w, f.width - left);
      const size_t row = size_t{w} * 4;
      bool same = !whole;
      for (uint32_t y = top; same && y < top + h; ++y) {
        const size_t at = y * stride + size_t{left} * 4;
        same = std::memcmp(f.pixels.data() + at, st.shown.pixels.data() + at, row) == 0;
      }
      if (same) continue;
      // Uncompressed bitmap data runs bottom-up.
      st.tile.resize(row * h);
      for (uint32_t y = 0; y < h; ++y) {
        std::memcpy(st.tile.data() + (h - 1 - y) * row, f.pixels.data() + (top + y) * stride + size_t{left} * 4, row);
      }
      SURFACE_BITS_COMMAND cmd{};
      cmd.cmdType = CMDTYPE_SET_SURFACE_BITS;
      cmd.destLeft = left;
      cmd.destTop = top;
      cmd.destRight = left + w;
      cmd.destBottom = top + h;
      cmd.bmp.bpp = 32;
      cmd.bmp.codecID = RDP_CODEC_ID_NONE;
      cmd.bmp.width = static_cast<UINT16>(w);
      cmd.bmp.height = static_cast<UINT16>(h);
      cmd.bmp.bitmapDataLength = static_cast<UINT32>(st.tile.size());
      cmd.bmp.bitmapData = st.tile.data();
      cmd.skipCompression = TRUE;
      if (!update->SurfaceBits(peer->context, &cmd)) return false;
    }
  }
  marker.frameAction = SURFACECMD_FRAMEACTION_END;
  if (markers && !update->SurfaceFrameMarker(peer->context, &marker)) return false;
  std::swap(st.shown, st.next);
  st.whole = false;
  reinterpret_cast<PeerContext*>(peer->context)->server->CountSent();
  return true;
}

// One step of the connection's frames: a frame published since the last one sent is read
// under the sequence lock and, once `view` allows it, sent. A cleared header or a frame being
// written (read again at the next step) sends nothing; a complete publication that is no frame
// header is the server's header failure. False when the connection failed.
bool SendNewFrame(freerdp_peer* peer) {
  auto* ctx = reinterpret_cast<PeerContext*>(peer->context);
  FrameState& st = *ctx->frames;
  Server& server = *ctx->server;
  const std::byte* section = server.section();
  if (section == nullptr || st.suppressed || server.fenced() || server.Failure() != 0) return true;
  const uint32_t sequence = FrameSequence(section);
  if (sequence == 0 || (sequence & 1U) != 0 || sequence == st.skipped) return true;
  if (sequence == st.shown.sequence && !st.whole) return true;
  if (sequence == st.refused && std::chrono::steady_clock::now() < st.retry) return true;
  switch (ReadFrame(section, st.next)) {
    case FrameRead::kCopied: break;
    case FrameRead::kEmpty:
    case FrameRead::kWriting: return true;
    case FrameRead::kMalformed: server.HeaderFailed(); return true;
  }
  // A frame of another size than the session's: the client is asked to take the frame's size
  // (it comes back through activation, and the frame is then read again); a client that cannot
  // change its size gets no frames of another size.
  rdpSettings* settings = peer->settings;
  if (st.next.width != freerdp_settings_get_uint32(settings, FreeRDP_DesktopWidth) ||
      st.next.height != freerdp_settings_get_uint32(settings, FreeRDP_DesktopHeight)) {
    if (!freerdp_settings_get_bool(settings, FreeRDP_DesktopResize)) {
      st.skipped = st.next.sequence;
      return true;
    }
    if (st.resizing) return true;
    st.resizing = true;
    return freerdp_settings_set_uint32(settings, FreeRDP_DesktopWidth, st.next.width) &&
           freerdp_settings_set_uint32(settings, FreeRDP_DesktopHeight, st.next.height) &&
           peer->context->update->DesktopResize(peer->context);
  }
  if (server.prepared().callbacks.view(reinterpret_cast<uintptr_t>(ctx->id)) != 1) {
    st.refused = st.next.sequence;
    st.retry = std::chrono::steady_clock::now() + kRefusedFramePause;
    return true;
  }
  return SendFrame(peer, st);
}

BOOL OnLogon(freerdp_peer* peer, SEC_WINNT_AUTH_IDENTITY* /*identity*/, BOOL automatic) {
  auto* ctx = reinterpret_cast<PeerContext*>(peer->context);
  // Only an NLA result (automatic: the credentials came with the security exchange) counts.
  if (!automatic || ctx->server->fenced()) return FALSE;
  const Callbacks& cb = ctx->server->prepared().callbacks;
  ctx->authenticated = cb.authenticated(static_cast<uintptr_t>(ctx->fd), reinterpret_cast<uintptr_t>(ctx->id)) == 1;
  return ctx->authenticated ? TRUE : FALSE;
}

bool Configure(freerdp_peer* peer, const Server& server) {
  rdpSettings* s = peer->settings;
  return freerdp_settings_set_string(s, FreeRDP_CertificateFile, server.cert().c_str()) &&
         freerdp_settings_set_string(s, FreeRDP_PrivateKeyFile, server.key().c_str()) &&
         freerdp_settings_set_string(s, FreeRDP_NtlmSamFile, server.sam().c_str()) &&
         freerdp_settings_set_bool(s, FreeRDP_NlaSecurity, TRUE) && freerdp_settings_set_bool(s, FreeRDP_TlsSecurity, FALSE) &&
         freerdp_settings_set_bool(s, FreeRDP_RdpSecurity, FALSE) &&
         freerdp_settings_set_bool(s, FreeRDP_ExtSecurity, FALSE) &&
         freerdp_settings_set_uint32(s, FreeRDP_DesktopWidth, server.prepared().width) &&
         freerdp_settings_set_uint32(s, FreeRDP_DesktopHeight, server.prepared().height) &&
         freerdp_settings_set_uint32(s, FreeRDP_ColorDepth, 32);
}

// How long the acceptor waits before it tries again when the process is out of descriptors.
constexpr int kAcceptPauseMs = 100;

// How often a served connection looks for a new frame, in milliseconds.
constexpr DWORD kFramePollMs = 10;

// Runs the RDP peer on fd until it ends or the fence; the descriptor stays open.
void RunPeer(freerdp_peer* peer, int wake, const Server& server) {
  auto* ctx = reinterpret_cast<PeerContext*>(peer->context);
  while (!server.fenced()) {
    HANDLE handles[32];
    DWORD count = peer->GetEventHandles(peer, handles, 32);
    if (count == 0) break;
    DWORD status = WaitForMultipleObjects(count, handles, FALSE, kFramePollMs);
    if (status == WAIT_FAILED) break;
    if (peer->CheckFileDescriptor(peer) != TRUE) break;
    pollfd f{wake, POLLIN, 0};
    if (::poll(&f, 1, 0) > 0) break;
    if (peer->activated && ctx->authenticated && !SendNewFrame(peer)) break;
  }
}

// The peer keeps a copy of the NLA identity that freeing the peer leaves behind: wiped and freed.
void ForgetIdentity(SEC_WINNT_AUTH_IDENTITY& identity) {
  if (identity.Password != nullptr) ::explicit_bzero(identity.Password, size_t{identity.PasswordLength} * 2);
  std::free(identity.User);
  std::free(identity.Domain);
  std::free(identity.Password);
  identity = SEC_WINNT_AUTH_IDENTITY{};
}

}  // namespace

bool ParsePrepareBlock(const std::byte* block, Prepared& out) {
  if (block == nullptr || ReadLE<uint32_t>(block) != kPrepareBlockSize || ReadLE<uint32_t>(block + 4) != kPrepareBlockVersion) {
    return false;
  }
  Prepared p;
  p.width = ReadLE<uint32_t>(block + 8);
  p.height = ReadLE<uint32_t>(block + 12);
  p.section = ReadLE<uint64_t>(block + 16);
  if (p.width == 0 || p.height == 0) return false;
  uint64_t cb[8];
  for (size_t i = 0; i < 8; ++i) {
    cb[i] = ReadLE<uint64_t>(block + 88 + 8 * i);
    if (cb[i] == 0) return false;
  }
  p.callbacks.begin = reinterpret_cast<uintptr_t (*)(uintptr_t)>(cb[0]);
  p.callbacks.end = reinterpret_cast<uintptr_t (*)(uintptr_t)>(cb[1]);
  p.callbacks.consume = reinterpret_cast<uintptr_t (*)(uintptr_t, uintptr_t, uintptr_t)>(cb[2]);
  p.callbacks.authenticated = reinterpret_cast<uintptr_t (*)(uintptr_t, uintptr_t)>(cb[3]);
  p.callbacks.closed = reinterpret_cast<uintptr_t (*)(uintptr_t, uintptr_t)>(cb[4]);
  p.callbacks.view = reinterpret_cast<uintptr_t (*)(uintptr_t)>(cb[5]);
  p.callbacks.input = reinterpret_cast<uintptr_t (*)(uintptr_t, uintptr_t, uintptr_t, uintptr_t, uintptr_t)>(cb[6]);
  p.callbacks.current = reinterpret_cast<uintptr_t (*)()>(cb[7]);
  out = p;
  return true;
}

Server::~Server() {
  Fence();
  if (acceptor_.joinable()) acceptor_.join();
  std::vector<SocketThread> threads;
  {
    std::lock_guard lock(mu_);
    threads.swap(threads_);
  }
  for (SocketThread& t : threads) t.thread.join();
  if (listener_ >= 0) ::close(listener_);
  if (wake_ >= 0) ::close(wake_);
  if (section_ != nullptr) ::munmap(const_cast<std::byte*>(section_), kSectionSize);
}

bool Server::Start(std::string root, std::string sam, std::string cert, std::string key) {
  if (started_ || fenced_ || sam.empty() || cert.empty() || key.empty()) return false;
  // The pixel section: a file of exactly the section's size, mapped for reading only.
  struct stat st {};
  const int section = static_cast<int>(prepared_.section);
  if (prepared_.section > INT32_MAX || ::fstat(section, &st) != 0 || !S_ISREG(st.st_mode) ||
      static_cast<uint64_t>(st.st_size) != kSectionSize) {
    return false;
  }
  if (section_ == nullptr) {
    void* mapped = ::mmap(nullptr, kSectionSize, PROT_READ, MAP_SHARED, section, 0);
    if (mapped == MAP_FAILED) return false;
    section_ = static_cast<const std::byte*>(mapped);
  }
  root_ = std::move(root);
  sam_ = std::move(sam);
  cert_ = std::move(cert);
  key_ = std::move(key);
  wake_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (wake_ < 0 || listener_ < 0) return false;
  // A previous server's connections still waiting out their close must not keep the port: on
  // Linux this never lets a second listener share it.
  int on = 1;
  (void)::setsockopt(listener_, SOL_SOCKET, SO_REUSEADDR, &on, sizeof(on));
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(kShadowPort);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::bind(listener_, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0 || ::listen(listener_, 16) != 0) {
    ::close(listener_);
    listener_ = -1;
    return false;
  }
  started_ = true;
  acceptor_ = std::thread([this] { Accept(); });
  return true;
}

void Server::Accept() {
  while (!fenced_) {
    pollfd fds[2] = {{listener_, POLLIN, 0}, {wake_, POLLIN, 0}};
    int r = ::poll(fds, 2, -1);
    if (r < 0) {
      if (errno == EINTR) continue;
      failed_ = true;
      return;
    }
    if (fds[1].revents != 0 || fenced_) return;
    if ((fds[0].revents & POLLIN) == 0) continue;
    int fd = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) {
      // Out of descriptors or memory: look again after a pause (or the fence) rather than spin.
      (void)platform::RestAfterAcceptFailure(errno, wake_, std::chrono::milliseconds(kAcceptPauseMs));
      continue;
    }
    std::lock_guard lock(mu_);
    if (fenced_ || sockets_.size() >= kMaxSockets) {
      ::close(fd);
      continue;
    }
    // Threads whose socket has ended are joined here, so they do not pile up over a session.
    for (auto it = threads_.begin(); it != threads_.end();) {
      if (it->done->load()) {
        it->thread.join();
        it = threads_.erase(it);
      } else {
        ++it;
      }
    }
    sockets_[fd] = false;
    serving_.fetch_add(1);
    auto done = std::make_shared<std::atomic<bool>>(false);
    threads_.push_back({std::thread([this, fd, done] {
                          Serve(fd);
                          done->store(true);
                        }),
                        done});
  }
}

void Server::Forget(int fd) {
  std::lock_guard lock(mu_);
  sockets_.erase(fd);
}

void Server::Serve(int fd) {
  const Callbacks& cb = prepared_.callbacks;
  auto done = [&] {
    Forget(fd);
    ::close(fd);
    serving_.fetch_sub(1);
  };
  if (fenced_ || cb.begin(static_cast<uintptr_t>(fd)) != 1) {
    done();
    return;
  }
  std::byte preface[kPrefaceSize] = {};
  auto* peer_ctx_id = new std::byte[kConnectionIDSize]();
  bool admitted = false;
  if (ReadWithin(fd, wake_, preface, kPrefaceSize, kPrefaceLimitMs) && !fenced_) {
    admitted = cb.consume(static_cast<uintptr_t>(fd), reinterpret_cast<uintptr_t>(preface),
                          reinterpret_cast<uintptr_t>(peer_ctx_id)) == 1;
  }
  std::memset(preface, 0, sizeof(preface));
  cb.end(static_cast<uintptr_t>(fd));
  if (!admitted) {
    delete[] peer_ctx_id;
    done();
    return;
  }
  {
    std::lock_guard lock(mu_);
    sockets_[fd] = true;
  }
  FrameState frames;
  // FreeRDP takes the socket over; it closes it when the peer is freed, so the close is reported
  // before that.
  freerdp_peer* peer = fenced_ ? nullptr : freerdp_peer_new(fd);
  if (peer != nullptr) {
    peer->ContextSize = sizeof(PeerContext);
    if (freerdp_peer_context_new(peer)) {
      auto* ctx = reinterpret_cast<PeerContext*>(peer->context);
      ctx->server = this;
      ctx->fd = fd;
      std::memcpy(ctx->id, peer_ctx_id, kConnectionIDSize);
      ctx->authenticated = false;
      ctx->frames = &frames;
      peer->Logon = OnLogon;
      peer->PostConnect = OnPostConnect;
      peer->Activate = OnActivate;
      rdpInput* input = peer->context->input;
      input->KeyboardEvent = OnKeyboard;
      input->UnicodeKeyboardEvent = OnUnicode;
      input->MouseEvent = OnMouse;
      input->ExtendedMouseEvent = OnExtendedMouse;
      input->SynchronizeEvent = OnSynchronize;
      peer->context->update->RefreshRect = OnRefreshRect;
      peer->context->update->SuppressOutput = OnSuppressOutput;
      peer->context->update->SurfaceFrameAcknowledge = OnFrameAcknowledge;
      if (Configure(peer, *this) && peer->Initialize(peer)) RunPeer(peer, wake_, *this);
    }
  }
  cb.closed(static_cast<uintptr_t>(fd), reinterpret_cast<uintptr_t>(peer_ctx_id));
  delete[] peer_ctx_id;
  Forget(fd);
  if (peer != nullptr) {
    if (peer->context != nullptr) {
      peer->Disconnect(peer);
      freerdp_peer_context_free(peer);
    } else {
      ::close(fd);
    }
    ForgetIdentity(peer->identity);
    freerdp_peer_free(peer);
  } else {
    ::close(fd);
  }
  serving_.fetch_sub(1);
}

void Server::Fence() {
  if (fenced_.exchange(true)) return;
  if (wake_ >= 0) {
    uint64_t one = 1;
    (void)!::write(wake_, &one, sizeof(one));
  }
  std::lock_guard lock(mu_);
  for (const auto& entry : sockets_) ::shutdown(entry.first, SHUT_RDWR);
}

bool Server::Destroy() {
  Fence();
  if (serving_.load() != 0) return false;
  if (acceptor_.joinable()) acceptor_.join();
  std::vector<SocketThread> threads;
  {
    std::lock_guard lock(mu_);
    threads.swap(threads_);
  }
  for (SocketThread& t : threads) t.thread.join();
  return true;
}

bool Server::Quiesce() {
  std::lock_guard lock(mu_);
  for (const auto& entry : sockets_) {
    if (entry.second) return false;
  }
  return true;
}

}  // namespace kiv::host::shadow

#include "host/shadow/server.h"

#include "host/shadow/input.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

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

// The peer context: the base context and the socket it serves.
struct PeerContext {
  rdpContext base;
  Server* server;
  int fd;
  std::byte id[kConnectionIDSize];
  bool authenticated;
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
BOOL OnActivate(freerdp_peer* peer) { return OnPostConnect(peer); }
BOOL OnRefreshRect(rdpContext*, BYTE, const RECTANGLE_16*) { return TRUE; }
BOOL OnSuppressOutput(rdpContext*, BYTE, const RECTANGLE_16*) { return TRUE; }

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

// Runs the RDP peer on fd until it ends or the fence; the descriptor stays open.
void RunPeer(freerdp_peer* peer, int wake, const Server& server) {
  while (!server.fenced()) {
    HANDLE handles[32];
    DWORD count = peer->GetEventHandles(peer, handles, 32);
    if (count == 0) break;
    DWORD status = WaitForMultipleObjects(count, handles, FALSE, 100);
    if (status == WAIT_FAILED) break;
    if (peer->CheckFileDescriptor(peer) != TRUE) break;
    pollfd f{wake, POLLIN, 0};
    if (::poll(&f, 1, 0) > 0) break;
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
}

bool Server::Start(std::string root, std::string sam, std::string cert, std::string key) {
  if (started_ || fenced_ || sam.empty() || cert.empty() || key.empty()) return false;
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
    if (fd < 0) continue;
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

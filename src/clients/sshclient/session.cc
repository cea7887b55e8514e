#include "clients/sshclient/session.h"

#include <fcntl.h>
#include <netdb.h>
#include <libssh/callbacks.h>
#include <libssh/server.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <utility>

#include "base/encoding/encoding.h"
#include "clients/sshclient/client_internal.h"

namespace kiv::clients::sshclient::internal {

namespace {

constexpr size_t kChunk = 32 * 1024;
constexpr size_t kBufferLimit = 256 * 1024;

// Whether the call would block: EAGAIN or EWOULDBLOCK (the same value here, but not everywhere).
bool WouldBlock(int err) {
  return err == EAGAIN || err == EWOULDBLOCK;  // NOLINT(misc-redundant-expression)
}

std::atomic<PostedWorkHook> posted_work_hook{nullptr};

// Collects the reply of the global request that is out, once it is in: while a reply is out or
// held, a global request call sends nothing and returns that reply's answer (SSH_AGAIN until it
// comes). Only for a reply known to be out; it has no effect of its own.
int CollectReply(ssh_session ss) { return ssh_channel_cancel_forward(ss, "", 0); }

void InitLibrary() {
  static const int once = [] { return ssh_init(); }();
  (void)once;
}

}  // namespace

void SetPostedWorkHookForTesting(PostedWorkHook hook) { posted_work_hook.store(hook); }

Status WaitFd(const Context& ctx, int fd, short events) {
  StopFd stop(ctx);
  if (!stop.ok()) return Fail(ErrSessionFailed());
  pollfd fds[2] = {{fd, events, 0}, {stop.fd(), POLLIN, 0}};
  while (true) {
    int n = ::poll(fds, 2, -1);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return Fail(ErrSessionFailed());
    if (fds[1].revents != 0) return Fail(ctx.Err().value_or(Canceled()));
    return Ok();
  }
}

Result<int> DialFd(const Context& ctx, const std::string& host, int port) {
  addrinfo hints{};
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* res = nullptr;
  if (::getaddrinfo(host.c_str(), std::to_string(port).c_str(), &hints, &res) != 0) return Fail(ErrSessionFailed());
  Result<int> out = Fail(ErrSessionFailed());
  for (addrinfo* ai = res; ai != nullptr && !out; ai = ai->ai_next) {
    int fd = ::socket(ai->ai_family, ai->ai_socktype | SOCK_CLOEXEC | SOCK_NONBLOCK, ai->ai_protocol);
    if (fd < 0) continue;
    int rc = ::connect(fd, ai->ai_addr, ai->ai_addrlen);
    if (rc != 0 && errno == EINPROGRESS && WaitFd(ctx, fd, POLLOUT)) {
      int err = 0;
      socklen_t len = sizeof err;
      ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len);
      rc = err == 0 ? 0 : -1;
    }
    if (rc == 0) {
      out = fd;
    } else {
      ::close(fd);
    }
  }
  ::freeaddrinfo(res);
  return out;
}

Stream::~Stream() {
  if (owns_ && fd_ >= 0) ::close(fd_);
}

Result<size_t> Stream::Read(const Context& ctx, std::span<std::byte> buf) {
  if (buf.empty()) return size_t{0};
  while (true) {
    if (shut_.load()) return Fail(ErrSessionFailed());
    if (auto err = ctx.Err()) return Fail(*err);
    ssize_t n = ::recv(fd_, buf.data(), buf.size(), MSG_DONTWAIT);
    if (n >= 0) {
      if (shut_.load()) return Fail(ErrSessionFailed());
      return static_cast<size_t>(n);
    }
    if (errno == EINTR) continue;
    if (!WouldBlock(errno)) return Fail(ErrSessionFailed());
    if (Status w = WaitFd(ctx, fd_, POLLIN); !w) return Fail(w.error());
  }
}

Status Stream::Write(const Context& ctx, ByteView data) {
  while (!data.empty()) {
    if (shut_.load()) return Fail(ErrSessionFailed());
    if (auto err = ctx.Err()) return Fail(*err);
    ssize_t n = ::send(fd_, data.data(), data.size(), MSG_DONTWAIT | MSG_NOSIGNAL);
    if (n > 0) {
      data = data.subspan(static_cast<size_t>(n));
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && !WouldBlock(errno)) return Fail(ErrSessionFailed());
    if (Status w = WaitFd(ctx, fd_, POLLOUT); !w) return Fail(w.error());
  }
  return Ok();
}

Status Stream::Close() {
  ::shutdown(fd_, SHUT_WR);
  return Ok();
}

void Stream::Shutdown() {
  shut_.store(true);
  ::shutdown(fd_, SHUT_RDWR);
}

Result<std::pair<int, int>> StreamPair() {
  int sv[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv) != 0) return Fail(ErrSessionFailed());
  int flags = ::fcntl(sv[1], F_GETFL);
  ::fcntl(sv[1], F_SETFL, flags | O_NONBLOCK);
  return std::pair<int, int>(sv[0], sv[1]);
}

struct Handshake {
  Endpoint hop;
  std::string address;
  RemoteAddr remote;
  sync::BoundedQueue<Status> result{1};
};

struct Session::Op {
  std::function<int(ssh_session)> step;
  struct State {
    std::mutex mu;
    std::condition_variable_any cv;
    bool done = false;
    int rc = SSH_ERROR;
  };
  std::shared_ptr<State> state;
  bool line = false;  // a global request's step (see RunOp)
};

struct Session::Bridge {
  uint64_t id = 0;
  ssh_channel ch = nullptr;
  int io = -1;
  int err = -1;
  std::shared_ptr<ChannelEnd> end;
  std::function<void()> finished;
  std::function<void()> half_closed;
  std::function<void()> rearm;  // half_closed, kept once it has run (CloseIdleBridge)
  ssh_channel_callbacks_struct callbacks{};

  std::string to_channel;  // read from io, not yet written to the channel
  size_t to_channel_off = 0;
  bool io_eof = false;     // io gave end of stream
  bool eof_sent = false;
  std::string out, errs;   // read from the channel, not yet written to io / err
  bool out_eof = false, err_eof = false;  // the channel's streams ended
  bool io_shut = false, err_shut = false;
  bool end_fired = false;
  Session::Ending ending = Session::Ending::kHalfClose;
};

Result<std::unique_ptr<Session>> Session::Open(const Context& hop_ctx, int fd, const Endpoint& hop,
                                               const std::string& address, const RemoteAddr& remote) {
  InitLibrary();
  std::unique_ptr<Session> s(new Session());
  s->fd_ = fd;
  s->clock_ = &hop_ctx.clock();
  s->line_wake_->session = s.get();
  s->wake_fd_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (s->wake_fd_ < 0) return Fail(ErrConnectionFailed());
  auto hs = std::make_shared<Handshake>();
  hs->hop = hop;
  hs->address = address;
  hs->remote = remote;
  Session* raw = s.get();
  s->thread_ = std::thread([raw, hs] { raw->Run(hs); });
  Result<Status> outcome = Fail(ErrConnectionFailed());
  {
    // Cutting the connection ends whatever the handshake waits for.
    std::stop_callback cut(hop_ctx.StopToken(), [fd] { ::shutdown(fd, SHUT_RDWR); });
    outcome = hs->result.Receive(Context::Background());
  }
  if (!outcome || !*outcome || hop_ctx.Done()) {
    s->Close();
    return Fail(ErrConnectionFailed());
  }
  return s;
}

Session::~Session() {
  Close();
  if (wake_fd_ >= 0) ::close(wake_fd_);
  if (fd_ >= 0) ::close(fd_);
}

void Session::Wake() {
  uint64_t one = 1;
  ssize_t n = ::write(wake_fd_, &one, sizeof one);
  (void)n;
}

void Session::Close() {
  {
    std::lock_guard lock(mu_);
    stopping_ = true;
  }
  if (fd_ >= 0) ::shutdown(fd_, SHUT_RDWR);
  Wake();
  if (thread_.joinable() && thread_.get_id() != std::this_thread::get_id()) thread_.join();
  ended_.Fire();
}

bool Session::Post(std::function<void(ssh_session)> fn) {
  {
    std::lock_guard lock(mu_);
    if (stopping_ || dead_) return false;
    posted_.push_back(std::move(fn));
  }
  Wake();
  return true;
}

Status Session::Do(const Context& ctx, std::function<int(ssh_session)> step, std::function<void()> abandon) {
  return RunOp(ctx, std::move(step), std::move(abandon), false);
}

Status Session::RunOp(const Context& ctx, std::function<int(ssh_session)> step, std::function<void()> abandon,
                      bool line) {
  if (auto err = ctx.Err()) return Fail(*err);
  auto state = std::make_shared<Op::State>();
  bool posted = Post([this, step = std::move(step), state, line](ssh_session) {
    ops_.push_back(std::make_unique<Op>(Op{step, state, line}));
  });
  if (!posted) return Fail(ErrSessionFailed());
  std::unique_lock lock(state->mu);
  Status waited = ctx.Wait(lock, state->cv, [&] { return state->done; });
  if (!waited) {
    lock.unlock();
    Post([this, state, abandon = std::move(abandon)](ssh_session) {
      ops_.erase(std::remove_if(ops_.begin(), ops_.end(), [&](const auto& op) { return op->state == state; }),
                 ops_.end());
      if (abandon) abandon();
    });
    return waited;
  }
  if (state->rc != SSH_OK) return Fail(ErrSessionFailed());
  return Ok();
}

void Session::Run(std::shared_ptr<Handshake> hs) {
  Status st = RunHandshake(*hs);
  hs->result.TrySend(st);
  if (st) Serve();
  std::vector<std::function<void(ssh_session)>> left;
  {
    std::lock_guard lock(mu_);
    dead_ = true;
    left.swap(posted_);
  }
  if (session_ != nullptr) {
    for (auto& fn : left) fn(session_);
    for (auto& op : ops_) {
      std::lock_guard lock(op->state->mu);
      op->state->done = true;
      op->state->rc = SSH_ERROR;
      op->state->cv.notify_all();
    }
    ops_.clear();
    while (!bridges_.empty()) FinishBridge(*bridges_.back(), true);
    for (auto& p : probes_) {
      p.state->sent.Fire();
      p.state->report.TrySend(false);
    }
    probes_.clear();
    pollers_.clear();
    forwards_.clear();
    opened_.clear();  // the session frees them with the others
    // Read before ssh_disconnect, which forgets the descriptor and leaves it open: one the
    // library closed on a failure it no longer names.
    bool held = lib_fd_ >= 0 && ssh_get_fd(session_) == lib_fd_;
    ssh_disconnect(session_);
    ssh_free(session_);  // frees the channels left
    session_ = nullptr;
    live_.clear();
    if (held) ::close(lib_fd_);
    lib_fd_ = -1;
  }
  {
    std::lock_guard lock(line_wake_->mu);
    line_wake_->session = nullptr;
  }
  if (line_timer_) line_timer_->Stop();
  ended_.Fire();
}

Status Session::RunHandshake(Handshake& hs) {
  session_ = ssh_new();
  if (session_ == nullptr) return Fail(ErrConnectionFailed());
  int libfd = ::fcntl(fd_, F_DUPFD_CLOEXEC, 0);
  if (libfd < 0) return Fail(ErrConnectionFailed());
  int port = hs.hop.Port;
  int no = 0;
  long timeout = 24 * 3600;  // deadlines come from the hop's context, never from the library
  bool ok = ssh_options_set(session_, SSH_OPTIONS_FD, &libfd) == 0 &&
            ssh_options_set(session_, SSH_OPTIONS_HOST, hs.hop.Host.c_str()) == 0 &&
            ssh_options_set(session_, SSH_OPTIONS_PORT, &port) == 0 &&
            ssh_options_set(session_, SSH_OPTIONS_USER, hs.hop.User.c_str()) == 0 &&
            ssh_options_set(session_, SSH_OPTIONS_PROCESS_CONFIG, &no) == 0 &&
            ssh_options_set(session_, SSH_OPTIONS_TIMEOUT, &timeout) == 0;
  if (!ok) {
    ::close(libfd);
    return Fail(ErrConnectionFailed());
  }
  ssh_set_counters(session_, &tx_, &rx_);
  ssh_set_blocking(session_, 1);
  int connected = ssh_connect(session_);
  // ssh_connect takes the descriptor once the session's options apply; from then on the library
  // holds it, or has closed it on a failure and says the session closed by an error. A connect
  // that failed before taking it leaves it ours.
  if (ssh_get_fd(session_) == libfd || (ssh_get_status(session_) & SSH_CLOSED_ERROR) != 0) {
    lib_fd_ = libfd;
  } else {
    ::close(libfd);
  }
  if (connected != SSH_OK) return Fail(ErrConnectionFailed());
  ssh_key server_key = nullptr;
  if (ssh_get_server_publickey(session_, &server_key) != SSH_OK) return Fail(ErrConnectionFailed());
  char* b64 = nullptr;
  int exported = ssh_pki_export_pubkey_base64(server_key, &b64);
  ssh_key_free(server_key);
  if (exported != SSH_OK || b64 == nullptr) return Fail(ErrConnectionFailed());
  auto wire = encoding::Base64Decode(b64);
  ssh_string_free_char(b64);
  if (!wire) return Fail(ErrConnectionFailed());
  PublicKey offered{std::move(*wire)};
  if (Status verdict = hs.hop.Verify(hs.address, hs.remote, offered); !verdict) return Fail(verdict.error());
  bool authed = false;
  for (const AuthMethod& m : hs.hop.Auth) {
    const AuthMethod::Signer& with = *m.signer();
    const int rc = with.key != nullptr
                       ? ssh_userauth_publickey(session_, nullptr, with.key)
                       : ssh_userauth_password(session_, nullptr, reinterpret_cast<const char*>(with.password.data()));
    if (rc == SSH_AUTH_SUCCESS) {
      authed = true;
      break;
    }
  }
  if (!authed) return Fail(ErrConnectionFailed());
  if (const char* c = ssh_get_cipher_out(session_)) cipher_ = c;
  ssh_set_blocking(session_, 0);
  return Ok();
}

int Session::TakeMessage(ssh_session, ssh_message msg, void* self) {
  // Every message the server sends is answered as it comes, so none waits in the library's list
  // (each round would walk it): a channel for a routed port is taken, to be handed on in the
  // round; anything else is refused, or answered as not supported. 1 has the library answer.
  auto* s = static_cast<Session*>(self);
  if (ssh_message_type(msg) != SSH_REQUEST_CHANNEL_OPEN || ssh_message_subtype(msg) != SSH_CHANNEL_FORWARDED_TCPIP) {
    return 1;
  }
  const int port = ssh_message_channel_request_open_destination_port(msg);
  if (s->forwards_.count(port) == 0) return 1;  // a port nobody routes (a cancelled forward's)
  ssh_channel ch = ssh_message_channel_request_open_reply_accept(msg);
  if (ch == nullptr) return 0;
  s->opened_.emplace_back(ch, port);
  return 0;
}

void Session::Serve() {
  ssh_set_message_callback(session_, &Session::TakeMessage, this);
  ssh_event event = ssh_event_new();
  if (event == nullptr || ssh_event_add_session(event, session_) != SSH_OK) {
    if (event != nullptr) ssh_event_free(event);
    return;
  }
  bool progress = true;
  while (true) {
    // Any call below may read packets for another channel or operation than its own (a bridge's
    // read takes in the confirmation of a channel being opened): what came in during the round
    // is looked at in another round before waiting, since the socket no longer shows it.
    const uint64_t received = rx_.in_packets;
    std::vector<std::function<void(ssh_session)>> posted;
    {
      std::lock_guard lock(mu_);
      if (stopping_) break;
      posted.swap(posted_);
    }
    if (PostedWorkHook hook = posted_work_hook.load(); hook != nullptr && !posted.empty()) hook(posted.size());
    for (auto& fn : posted) fn(session_);
    progress = progress || !posted.empty();

    for (size_t i = 0; i < ops_.size();) {
      int rc = ops_[i]->step(session_);
      if (rc == SSH_AGAIN) {
        ++i;
        continue;
      }
      progress = true;
      auto state = ops_[i]->state;
      ops_.erase(ops_.begin() + static_cast<long>(i));
      std::lock_guard lock(state->mu);
      state->done = true;
      state->rc = rc;
      state->cv.notify_all();
    }
    for (size_t i = 0; i < bridges_.size();) {
      Bridge& b = *bridges_[i];
      size_t before = bridges_.size();
      if (PumpBridge(b)) progress = true;
      if (bridges_.size() == before) ++i;
    }
    for (size_t i = 0; i < pollers_.size();) {
      if (pollers_[i](session_)) {
        ++i;
      } else {
        pollers_.erase(pollers_.begin() + static_cast<long>(i));
      }
    }
    // The channels the server opened for the remote forwards' ports (see TakeMessage).
    for (auto [ch, port] : std::exchange(opened_, {})) {
      progress = true;
      Adopt(ch);
      auto route = forwards_.find(port);
      if (route == forwards_.end()) {
        FreeChannel(ch);
      } else if (route->second.fn) {
        route->second.fn(ch);
      } else if (route->second.held.size() < route->second.limit) {
        route->second.held.push_back(ch);
      } else {
        // More than the forward could take once routed, sent before its answer.
        FreeChannel(ch);
      }
    }
    if (keepalive_unsettled_) {
      SettleKeepalive();
      progress = true;
    }
    if (global_stale_ && global_owner_ == nullptr && !keepalive_unsettled_) {
      // A reply nobody waits for is collected as soon as it is in, so that the line shows as held
      // only while a reply is really out.
      if (CollectReply(session_) != SSH_AGAIN) {
        global_stale_ = false;
        LineMaybeFreed();
        progress = true;
      }
    }
    for (size_t i = 0; i < probes_.size();) {
      PendingProbe& probe = probes_[i];
      if (!probe.sent && !LineHeld()) {
        probe.base = rx_.in_packets;
        SendKeepalive();
        probe.sent = true;
        probe.state->sent.Fire();
        progress = true;
      } else if (!probe.sent && !probe.timed && LineHeldByKeepalive()) {
        // The line waits for an earlier keepalive's reply, which a live server sends as soon as
        // it reads the request: the interval starts now.
        probe.base = rx_.in_packets;
        probe.timed = true;
        probe.state->sent.Fire();
        progress = true;
      } else if (!probe.sent && !probe.timed) {
        probe.state->held.store(true);
      }
      if (!probe.sent && probe.timed && rx_.in_packets > probe.base) probe.state->heard.store(true);
      const bool answered = probe.sent && rx_.in_packets > probe.base;
      if (answered || (!probe.sent && LineLost())) {
        // Answered, or it cannot go out: the reply holding the line has held it for its bound.
        probe.state->sent.Fire();
        probe.state->report.TrySend(answered);
        probes_.erase(probes_.begin() + static_cast<long>(i));
        progress = true;
      } else {
        ++i;
      }
    }
    if (ArmLineTimer()) progress = true;
    if (!ssh_is_connected(session_)) break;

    std::vector<pollfd> fds;
    fds.push_back({wake_fd_, POLLIN, 0});
    int sfd = ssh_get_fd(session_);
    short sev = POLLIN;
    if ((ssh_get_poll_flags(session_) & SSH_WRITE_PENDING) != 0) sev |= POLLOUT;
    fds.push_back({sfd, sev, 0});
    for (auto& b : bridges_) {
      short ev = 0;
      if (!b->io_eof && b->to_channel.empty()) ev |= POLLIN;
      if (!b->out.empty()) ev |= POLLOUT;
      if (ev != 0) fds.push_back({b->io, ev, 0});
      if (b->err >= 0 && !b->errs.empty()) fds.push_back({b->err, POLLOUT, 0});
    }
    if (rx_.in_packets != received) progress = true;
    // The pollers look at the session each round; a remote forward's connections come as packets.
    int timeout = progress ? 0 : -1;
    progress = false;
    int n = ::poll(fds.data(), fds.size(), timeout);
    if (n < 0 && errno != EINTR) break;
    if (fds[0].revents & POLLIN) {
      uint64_t v;
      ssize_t r = ::read(wake_fd_, &v, sizeof v);
      (void)r;
    }
    if (fds[1].revents != 0) {
      ssh_event_dopoll(event, 0);
      progress = true;
      if ((fds[1].revents & (POLLHUP | POLLERR | POLLNVAL)) != 0 && !(fds[1].revents & POLLIN)) break;
    }
  }
  ssh_event_remove_session(event, session_);
  ssh_event_free(event);
}

uint64_t Session::AddBridge(ssh_channel ch, int io, int err, std::shared_ptr<ChannelEnd> end,
                            std::function<void()> finished, Ending ending, std::function<void()> half_closed) {
  auto b = std::make_unique<Bridge>();
  b->id = next_bridge_++;
  b->ending = ending;
  b->half_closed = std::move(half_closed);
  b->ch = Live(ch);
  b->io = io;
  b->err = err;
  b->end = std::move(end);
  b->finished = std::move(finished);
  ssh_callbacks_init(&b->callbacks);
  b->callbacks.userdata = b->end.get();
  b->callbacks.channel_exit_status_function = [](ssh_session, ssh_channel, int status, void* ud) {
    auto* e = static_cast<ChannelEnd*>(ud);
    std::lock_guard lock(e->mu);
    e->exit_status = status;
  };
  b->callbacks.channel_exit_signal_function = [](ssh_session, ssh_channel, const char*, int, const char*,
                                                 const char*, void* ud) {
    auto* e = static_cast<ChannelEnd*>(ud);
    std::lock_guard lock(e->mu);
    e->exit_signal = true;
  };
  ssh_set_channel_callbacks(ch, &b->callbacks);
  uint64_t id = b->id;
  bridges_.push_back(std::move(b));
  return id;
}

Session::Bridge* Session::FindBridge(uint64_t id) {
  for (auto& b : bridges_) {
    if (b->id == id) return b.get();
  }
  return nullptr;
}

void Session::CloseBridge(uint64_t id) {
  Post([this, id](ssh_session) {
    if (Bridge* b = FindBridge(id)) FinishBridge(*b, false);
  });
}

void Session::CloseIdleBridge(uint64_t id) {
  Post([this, id](ssh_session) {
    Bridge* b = FindBridge(id);
    if (b == nullptr) return;
    const bool waiting = !b->out.empty() || !b->to_channel.empty();
    if (waiting && b->rearm) {
      b->rearm();
    } else {
      FinishBridge(*b, false);
    }
  });
}

ssh_channel Session::NewChannel() {
  ssh_channel ch = ssh_channel_new(session_);
  if (ch != nullptr) live_.insert(ch);
  return ch;
}

void Session::Adopt(ssh_channel ch) { live_.insert(ch); }

ssh_channel Session::Live(ssh_channel ch) const {
#if KIV_DEBUG_CHECKS
  if (live_.count(ch) == 0) {
    std::fprintf(stderr, "sshclient: a call through a freed SSH channel\n");
    std::abort();
  }
#endif
  return ch;
}

void Session::FreeChannel(ssh_channel ch) {
  Live(ch);
  if (ssh_channel_is_open(ch)) ssh_channel_close(ch);
  ssh_channel_free(ch);
  live_.erase(ch);
}

ssh_channel Session::BridgeChannel(uint64_t id) {
  Bridge* b = FindBridge(id);
  return b != nullptr ? b->ch : nullptr;
}

bool Session::HoldForward(int port, const void* key, size_t limit) {
  auto [route, added] = forwards_.try_emplace(port);
  if (added) {
    route->second.key = key;
    route->second.limit = limit;
  }
  return route->second.key == key;
}

void Session::RouteForward(int port, const void* key, std::function<void(ssh_channel)> fn) {
  auto route = forwards_.find(port);
  if (route == forwards_.end() || route->second.key != key) return;
  route->second.fn = std::move(fn);
  for (ssh_channel ch : std::exchange(route->second.held, {})) route->second.fn(ch);
}

void Session::Unroute(int port, const void* key) {
  auto route = forwards_.find(port);
  if (route == forwards_.end() || route->second.key != key) return;
  std::vector<ssh_channel> held = std::move(route->second.held);
  forwards_.erase(route);
  for (ssh_channel ch : held) FreeChannel(ch);
}

void Session::AddPoller(std::function<bool(ssh_session)> poller) { pollers_.push_back(std::move(poller)); }

void Session::Probe(std::shared_ptr<ProbeState> probe) {
  // Sent by the owning thread's round once the line is free (see GlobalStep).
  bool posted = Post([this, probe](ssh_session) {
    probe->taken.Fire();
    probes_.push_back(PendingProbe{.state = probe});
  });
  if (!posted) {
    probe->taken.Fire();
    probe->sent.Fire();
    probe->report.TrySend(false);
  }
}

bool Session::LineHeld() const { return global_owner_ != nullptr || global_stale_ || keepalive_unsettled_; }

bool Session::LineHeldByKeepalive() const {
  return keepalive_unsettled_ || (global_owner_ == nullptr && global_stale_ && stale_keepalive_);
}

bool Session::LineLost() const {
  return LineHeld() && line_since_ && clock_->Monotonic() - *line_since_ >= kGlobalReplyLimit;
}

void Session::LineSent() { line_since_ = clock_->Monotonic(); }

void Session::LineMaybeFreed() {
  if (!LineHeld()) line_since_.reset();
}

bool Session::ArmLineTimer() {
  bool waiting = std::any_of(ops_.begin(), ops_.end(), [](const auto& op) { return op->line; }) ||
                 std::any_of(probes_.begin(), probes_.end(), [](const PendingProbe& p) { return !p.sent; });
  std::optional<MonoTime> due;
  if (waiting && LineHeld() && line_since_) due = *line_since_ + kGlobalReplyLimit;
  if (due && *due <= clock_->Monotonic()) return true;  // the next round fails those waiting
  if (due == line_timer_at_) return false;
  if (line_timer_) line_timer_->Stop();
  line_timer_.reset();
  line_timer_at_ = due;
  if (due) {
    line_timer_ = clock_->AfterFunc(*due - clock_->Monotonic(), [wake = line_wake_] {
      std::lock_guard lock(wake->mu);
      if (wake->session != nullptr) wake->session->Wake();
    });
  }
  return false;
}

void Session::SendKeepalive() {
  keepalive_unsettled_ = true;
  LineSent();
  SettleKeepalive();
}

void Session::SettleKeepalive() {
  // The library sends a keepalive only when no earlier reply is out or held; otherwise the call
  // collects that reply if it is in, or finds it still out, and sends nothing. Whether the
  // keepalive's own reply came in during the call and was collected there, it does not say. So:
  // a first call collects a reply taken in since the last call (or sends the keepalive); after
  // it no reply is held, and a call that then takes in no packet leaves a reply out (its own
  // keepalive's, when none was out before it). Until such a call, no request goes out.
  (void)ssh_send_keepalive(session_);
  for (int attempt = 0; attempt < 8; ++attempt) {
    const uint64_t received = rx_.in_packets;
    (void)ssh_send_keepalive(session_);
    if (rx_.in_packets == received) {
      keepalive_unsettled_ = false;
      global_stale_ = true;
      stale_keepalive_ = true;
      LineSent();
      return;
    }
  }
}

int Session::GlobalStep(const void* who, const std::function<int(ssh_session)>& call) {
  // Another's reply holds the line: wait for it, as long as its bound allows.
  if (keepalive_unsettled_ || (global_owner_ != nullptr && global_owner_ != who)) {
    return LineLost() ? SSH_ERROR : SSH_AGAIN;
  }
  if (global_stale_) {
    // While a reply is outstanding the call sends nothing and only collects it.
    if (call(session_) == SSH_AGAIN) return LineLost() ? SSH_ERROR : SSH_AGAIN;
    global_stale_ = false;
  }
  const bool sending = global_owner_ == nullptr;
  int rc = call(session_);
  global_owner_ = rc == SSH_AGAIN ? who : nullptr;
  if (sending && rc == SSH_AGAIN) LineSent();
  LineMaybeFreed();
  return rc;
}

std::function<int(ssh_session)> Session::GlobalRequest(std::shared_ptr<char> key,
                                                       std::function<int(ssh_session)> call, bool await) {
  return [this, key = std::move(key), call = std::move(call), await](ssh_session) {
    int rc = GlobalStep(key.get(), call);
    if (rc == SSH_AGAIN && !await && global_owner_ == key.get()) {
      global_owner_ = nullptr;
      global_stale_ = true;
      stale_keepalive_ = false;
      return SSH_OK;
    }
    return rc;
  };
}

Status Session::DoGlobal(const Context& ctx, std::function<int(ssh_session)> call, std::function<void(int)> late) {
  auto key = std::make_shared<char>();
  // Owning thread only: the answer, and whether the reply was handed to a step of its own.
  auto answer = std::make_shared<int>(SSH_AGAIN);
  auto handed = std::make_shared<bool>(false);
  auto step = GlobalRequest(key, call, true);
  return RunOp(
      ctx,
      [this, step, answer, handed, key, late](ssh_session ss) {
        int rc = step(ss);
        if (rc == SSH_AGAIN && global_owner_ == key.get() && LineLost()) {
          // Its own reply has held the line for the bound: the caller is told the request
          // failed, and the reply, should it come, is still collected as this request's.
          KeepLineFor(key, late);
          *handed = true;
          rc = SSH_ERROR;
        }
        *answer = rc;
        return rc;
      },
      [this, key, answer, handed, late] {
        if (*handed) return;
        if (*answer != SSH_AGAIN) {
          // Answered in the round in which the caller gave up.
          if (late) late(*answer);
          return;
        }
        if (global_owner_ != key.get()) return;  // never sent
        // Its reply is still out: a step of its own keeps the line until the reply comes and
        // collects it, so that no other request takes it for its own.
        KeepLineFor(key, late);
      },
      true);
}

void Session::KeepLineFor(std::shared_ptr<char> key, std::function<void(int)> late) {
  // Collected without the caller's call, whose effects its caller, gone, may no longer take.
  auto drain = GlobalRequest(std::move(key), CollectReply, true);
  ops_.push_back(std::make_unique<Op>(Op{[drain, late](ssh_session ss) {
                                           int rc = drain(ss);
                                           if (rc != SSH_AGAIN && late) late(rc);
                                           return rc;
                                         },
                                         std::make_shared<Op::State>()}));
}

void Session::SendGlobal(std::function<int(ssh_session)> call) {
  // Sent now when the line is free; otherwise a round sends it. Nobody waits on its state; a
  // session that ends first drops it with the other operations.
  auto step = GlobalRequest(std::make_shared<char>(), std::move(call), false);
  if (step(session_) != SSH_AGAIN) return;
  ops_.push_back(std::make_unique<Op>(Op{std::move(step), std::make_shared<Op::State>(), true}));
}

void Session::FinishBridge(Bridge& b, bool broken) {
  if (b.ch != nullptr) {
    // The library may keep the channel until the peer confirms the close: nothing of the
    // bridge may be called back after this.
    ssh_remove_channel_callbacks(Live(b.ch), &b.callbacks);
    FreeChannel(b.ch);
    b.ch = nullptr;
  }
  if (b.io >= 0) ::close(b.io);
  if (b.err >= 0) ::close(b.err);
  b.io = b.err = -1;
  if (!b.end_fired) {
    {
      std::lock_guard lock(b.end->mu);
      b.end->broken = b.end->broken || broken;
    }
    b.end->ended.Fire();
  }
  auto finished = std::move(b.finished);
  uint64_t id = b.id;
  bridges_.erase(std::remove_if(bridges_.begin(), bridges_.end(), [&](const auto& x) { return x->id == id; }),
                 bridges_.end());
  if (finished) finished();
}

namespace {

// Moves buffered bytes to fd; false on a hard error (the reader is gone: the bytes are dropped).
bool Flush(int fd, std::string& buf, bool& progress) {
  while (!buf.empty()) {
    ssize_t n = ::send(fd, buf.data(), buf.size(), MSG_DONTWAIT | MSG_NOSIGNAL);
    if (n > 0) {
      buf.erase(0, static_cast<size_t>(n));
      progress = true;
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && WouldBlock(errno)) return true;
    buf.clear();
    progress = true;
    return false;
  }
  return true;
}

}  // namespace

void Session::HalfClosed(Bridge& b) {
  if (auto half_closed = std::exchange(b.half_closed, nullptr)) {
    b.rearm = half_closed;
    half_closed();
  }
}

bool Session::PumpBridge(Bridge& b) {
  Live(b.ch);
  const bool inbound = b.ending == Ending::kForwardInbound;
  const bool outbound = b.ending == Ending::kForwardOutbound;
  const bool forward = inbound || outbound;
  bool progress = false;
  char tmp[kChunk];
  // The user's bytes into the channel, as far as the window allows (a few chunks a round).
  for (int round = 0; round < 8; ++round) {
    if (!b.io_eof && b.to_channel.empty()) {
      ssize_t n = ::recv(b.io, tmp, sizeof tmp, MSG_DONTWAIT);
      if (n > 0) {
        if (forward) b.end->Moved();
        b.to_channel.assign(tmp, static_cast<size_t>(n));
        b.to_channel_off = 0;
        progress = true;
      } else if (n == 0 || (n < 0 && errno != EINTR && !WouldBlock(errno))) {
        b.io_eof = true;
        progress = true;
      }
    }
    if (b.to_channel.empty() || !ssh_channel_is_open(b.ch) || ssh_channel_is_closed(b.ch)) break;
    uint32_t window = ssh_channel_window_size(b.ch);
    size_t want = std::min<size_t>(b.to_channel.size() - b.to_channel_off, window);
    if (want == 0) break;
    int n = ssh_channel_write(b.ch, b.to_channel.data() + b.to_channel_off, static_cast<uint32_t>(want));
    if (n == SSH_ERROR) {
      FinishBridge(b, true);
      return true;
    }
    if (n <= 0) break;
    b.to_channel_off += static_cast<size_t>(n);
    progress = true;
    if (b.to_channel_off < b.to_channel.size()) break;
    b.to_channel.clear();
  }
  if (b.io_eof && b.to_channel.empty() && !b.eof_sent && ssh_channel_is_open(b.ch)) {
    if (forward) HalfClosed(b);
    ssh_channel_send_eof(b.ch);
    b.eof_sent = true;
    progress = true;
  }
  // The channel's bytes to the user, as far as the user reads them.
  for (int is_err = 0; is_err < 2; ++is_err) {
    std::string& buf = is_err ? b.errs : b.out;
    bool& eof = is_err ? b.err_eof : b.out_eof;
    int fd = is_err ? b.err : b.io;
    while (!eof && buf.size() < kBufferLimit) {
      int n = ssh_channel_read_nonblocking(b.ch, tmp, static_cast<uint32_t>(std::min(sizeof tmp, kBufferLimit - buf.size())),
                                           is_err);
      if (n > 0) {
        if (forward && !is_err) b.end->Moved();
        if (fd >= 0) buf.append(tmp, static_cast<size_t>(n));
        progress = true;
        continue;
      }
      if (n == SSH_EOF || n == SSH_ERROR || (n == 0 && (ssh_channel_is_eof(b.ch) || ssh_channel_is_closed(b.ch)))) {
        eof = true;
        progress = true;
      }
      break;
    }
    if (fd >= 0) {
      if (!Flush(fd, buf, progress) && (inbound || outbound)) {
        // The socket's reader is gone: nothing more can reach it.
        FinishBridge(b, true);
        return true;
      }
      bool& shut = is_err ? b.err_shut : b.io_shut;
      if (eof && buf.empty() && !shut) {
        if (forward && !is_err) HalfClosed(b);
        ::shutdown(fd, SHUT_WR);
        shut = true;
        progress = true;
      }
    }
  }
  if (forward && b.eof_sent && b.io_shut) {
    // Both streams have ended, each passed on after its bytes.
    FinishBridge(b, false);
    return true;
  }
  bool closed = ssh_channel_is_closed(b.ch) != 0;
  if (closed && !b.end_fired) {
    b.end_fired = true;
    b.end->ended.Fire();
    progress = true;
  }
  if (closed && b.out_eof && b.err_eof && b.out.empty() && b.errs.empty()) {
    FinishBridge(b, false);
    return true;
  }
  return progress;
}

}  // namespace kiv::clients::sshclient::internal

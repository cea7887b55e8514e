#include "clients/sshclient/sshclient.h"

#include <libssh/libssh.h>
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>

#include "base/crypto/crypto.h"
#include "base/encoding/encoding.h"
#include "base/secret/secret.h"
#include "base/sync/select.h"
#include "base/sync/signal.h"
#include "clients/sshclient/client_internal.h"

using namespace std::chrono_literals;

namespace kiv::clients::sshclient {

KIV_DEFINE_SENTINEL(ErrInvalidConfig, "unsupported or invalid SSH configuration")
KIV_DEFINE_SENTINEL(ErrConnectionFailed, "SSH connection failed")
KIV_DEFINE_SENTINEL(ErrConnectionClosed, "SSH connection closed")
KIV_DEFINE_SENTINEL(ErrSessionFailed, "SSH session failed")
KIV_DEFINE_SENTINEL(ErrSFTP, "SFTP operation failed")

using internal::Session;
using internal::Stream;

std::string PublicKey::Type() const {
  if (Wire.size() < 4) return {};
  uint32_t n = (std::to_integer<uint32_t>(Wire[0]) << 24) | (std::to_integer<uint32_t>(Wire[1]) << 16) |
               (std::to_integer<uint32_t>(Wire[2]) << 8) | std::to_integer<uint32_t>(Wire[3]);
  if (n == 0 || n > Wire.size() - 4) return {};
  return std::string(reinterpret_cast<const char*>(Wire.data() + 4), n);
}

std::string Fingerprint(const PublicKey& key) {
  std::string b64 = encoding::Base64Encode(crypto::Sha256(key.Wire));
  while (!b64.empty() && b64.back() == '=') b64.pop_back();
  return "SHA256:" + b64;
}

std::string JoinHostPort(std::string_view host, int port) {
  std::string h(host);
  if (h.find(':') != std::string::npos) h = "[" + h + "]";
  return h + ":" + std::to_string(port);
}

Result<AuthMethod> KeyAuth(ByteView private_key, ByteView passphrase) {
  if (private_key.empty() || private_key.size() > (1u << 20) || passphrase.size() > 65536) {
    return Fail(ErrInvalidConfig());
  }
  // The library reads NUL-terminated text; both copies live in secret memory.
  Secret key_text = Secret::Zeroed(private_key.size() + 1);
  std::memcpy(key_text.Mutable().data(), private_key.data(), private_key.size());
  Secret pass_text = Secret::Zeroed(passphrase.size() + 1);
  if (!passphrase.empty()) std::memcpy(pass_text.Mutable().data(), passphrase.data(), passphrase.size());
  auto signer = std::make_shared<AuthMethod::Signer>();
  int rc = ssh_pki_import_privkey_base64(reinterpret_cast<const char*>(key_text.data()),
                                         passphrase.empty() ? nullptr : reinterpret_cast<const char*>(pass_text.data()),
                                         nullptr, nullptr, &signer->key);
  if (rc != SSH_OK || signer->key == nullptr) return Fail(ErrInvalidConfig());
  return AuthMethod(std::move(signer));
}

Result<AuthMethod> PasswordAuth(const Secret& password) {
  const ByteView given = password.View();
  if (given.empty() || given.size() > 65536 || std::find(given.begin(), given.end(), std::byte{0}) != given.end()) {
    return Fail(ErrInvalidConfig());
  }
  // The library reads NUL-terminated text.
  auto signer = std::make_shared<AuthMethod::Signer>();
  signer->password = Secret::Zeroed(given.size() + 1);
  std::memcpy(signer->password.Mutable().data(), given.data(), given.size());
  return AuthMethod(std::move(signer));
}

namespace internal {

// Pumps the first hop's network connection into the socket pair its session reads.
class HopPump {
 public:
  HopPump(std::unique_ptr<p2p::outbound::Conn> conn, int fd)
      : conn_(std::move(conn)), stream_(fd), ctx_(WithCancel(Context::Background())) {
    up_ = std::thread([this] {
      std::vector<std::byte> buf(32 * 1024);
      while (true) {
        auto n = conn_->Read(ctx_.first, buf);
        if (!n || *n == 0) break;
        if (!stream_.Write(ctx_.first, ByteView(buf.data(), *n))) break;
      }
      // Either direction's end ends the link: the session's sends, which block, fail at once
      // rather than wait for a reader that has gone.
      stream_.Shutdown();
    });
    down_ = std::thread([this] {
      std::vector<std::byte> buf(32 * 1024);
      while (true) {
        auto n = stream_.Read(ctx_.first, buf);
        if (!n || *n == 0) break;
        if (!conn_->Write(ctx_.first, ByteView(buf.data(), *n))) break;
      }
      conn_->Close();
      stream_.Shutdown();
    });
  }
  ~HopPump() { Close(); }
  void Close() {
    ctx_.second();
    conn_->Close();
    stream_.Shutdown();
    if (up_.joinable()) up_.join();
    if (down_.joinable()) down_.join();
  }

 private:
  std::unique_ptr<p2p::outbound::Conn> conn_;
  Stream stream_;
  std::pair<Context, Canceler> ctx_;
  std::thread up_, down_;
};

Result<Bridged> OpenBridged(Session& s, const Context& ctx, std::function<int(ssh_channel)> open, bool with_stderr) {
  auto io = StreamPair();
  if (!io) return Fail(io.error());
  Result<std::pair<int, int>> err = std::pair<int, int>(-1, -1);
  if (with_stderr) err = StreamPair();
  if (!err) {
    ::close(io->first);
    ::close(io->second);
    return Fail(err.error());
  }
  Bridged b;
  b.io = std::make_unique<Stream>(io->first);
  if (with_stderr) b.err = std::make_unique<Stream>(err->first);
  b.end = std::make_shared<ChannelEnd>();
  // The step owns the pump's ends until the bridge takes them.
  struct Setup {
    ssh_channel ch = nullptr;
    int io = -1, err = -1;
    uint64_t id = 0;
    ~Setup() {
      if (io >= 0) ::close(io);
      if (err >= 0) ::close(err);
    }
  };
  auto setup = std::make_shared<Setup>();
  setup->io = io->second;
  setup->err = err->second;
  auto end = b.end;
  Session* sp = &s;
  Status st = s.Do(
      ctx,
      [setup, open, end, sp](ssh_session) {
        if (setup->ch == nullptr) {
          setup->ch = sp->NewChannel();
          if (setup->ch == nullptr) return SSH_ERROR;
        }
        int rc = open(sp->Live(setup->ch));
        if (rc == SSH_OK) {
          setup->id = sp->AddBridge(setup->ch, setup->io, setup->err, end);
          setup->io = setup->err = -1;
        } else if (rc != SSH_AGAIN) {
          sp->FreeChannel(setup->ch);
          setup->ch = nullptr;
        }
        return rc;
      },
      [setup, sp] {
        if (setup->id != 0) {
          sp->CloseBridge(setup->id);
        } else if (setup->ch != nullptr) {
          sp->FreeChannel(setup->ch);
          setup->ch = nullptr;
        }
      });
  if (!st) {
    if (auto e = ctx.Err()) return Fail(*e);
    return Fail(ErrSessionFailed());
  }
  b.id = setup->id;
  return b;
}

Status ChannelRequest(Session& s, const Context& ctx, uint64_t id, std::function<int(ssh_channel)> request) {
  Session* sp = &s;
  return s.Do(ctx, [sp, id, request](ssh_session) {
    ssh_channel ch = sp->BridgeChannel(id);
    if (ch == nullptr) return SSH_ERROR;
    return request(sp->Live(ch));
  });
}

}  // namespace internal

// ---- the client ----

Client::State::State(const Context& c) : ctx(c), life(c) {}

Client::State::~State() {
  Close();
  for (auto& t : tasks) {
    if (t.joinable()) t.join();
  }
}

Status Client::State::Track(const std::shared_ptr<Resource>& r) {
  {
    std::lock_guard lock(mu);
    if (!closed && resources.size() < kMaxResources) {
      resources.push_back(r);
      return Ok();
    }
  }
  r->CloseResource();
  return Fail(ErrConnectionClosed());
}

void Client::State::Untrack(const Resource* r) {
  std::lock_guard lock(mu);
  for (auto it = resources.begin(); it != resources.end(); ++it) {
    if (it->get() == r) {
      resources.erase(it);
      return;
    }
  }
}

void Client::State::Close() {
  std::vector<std::shared_ptr<Resource>> taken;
  {
    std::lock_guard lock(mu);
    if (closed) return;
    closed = true;
    done.Fire();
    taken.swap(resources);
  }
  if (end_life) (*end_life)();
  for (auto it = chain.rbegin(); it != chain.rend(); ++it) (*it)->Close();
  if (pump) pump->Close();
  for (auto& r : taken) r->CloseResource();
}

Client::Client(std::shared_ptr<State> state) : state_(std::move(state)) {}
Client::~Client() {
  state_->Close();
  for (auto& t : state_->tasks) {
    if (t.joinable()) t.join();
  }
}
Status Client::Close() {
  state_->Close();
  return Ok();
}
const sync::Signal& Client::Done() const { return state_->done; }
bool Client::Closed() const {
  std::lock_guard lock(state_->mu);
  return state_->closed;
}
size_t Client::TrackedResources() const {
  std::lock_guard lock(state_->mu);
  return state_->resources.size();
}

namespace {

bool ValidHop(const Endpoint& e) {
  if (e.Host.empty() || e.Port < 1 || e.Port > 65535 || e.User.empty() || e.Auth.empty() || !e.Verify) return false;
  // Both go to the library as C text: a NUL byte would cut them to another name than the one judged.
  if (e.Host.find('\0') != std::string::npos || e.User.find('\0') != std::string::npos) return false;
  for (const auto& a : e.Auth) {
    if (!a.signer()) return false;
  }
  return true;
}

Error ContextOr(const Context& ctx, const Error& fixed) {
  if (auto err = ctx.Err()) return *err;
  return fixed;
}

void KeepaliveTask(Client::State* st, KeepaliveConfig cfg, std::function<void(bool)> observe) {
  const Context& life = st->life;
  Clock& clock = life.clock();
  MonoTime next = clock.Monotonic() + cfg.Interval;
  int missed = 0;
  while (true) {
    // A ticker of period Interval: ticks missed while a probe was out are dropped.
    MonoTime now = clock.Monotonic();
    while (next <= now - cfg.Interval) next = next + cfg.Interval;
    if (!life.Sleep(next - now)) return;
    next = next + cfg.Interval;
    auto probe = std::make_shared<internal::ProbeState>();
    auto [take_ctx, cancel_take] = WithTimeout(life, cfg.Interval);
    st->final().Probe(probe);
    // A session's thread that does not take the probe within an interval is held in a send the
    // connection no longer takes (a dead link under traffic): a miss, and the close that follows
    // cuts the connection beneath that send.
    if (!probe->taken.Wait(take_ctx)) {
      if (life.Done()) return;
      if (observe) observe(false);
      if (++missed >= cfg.MaxMissed) {
        st->Close();
        return;
      }
      continue;
    }
    // The probe goes out once the connection's line of global requests is free; the session
    // bounds that wait (a probe that cannot go out in time is reported unanswered). The interval
    // for the answer runs from the send, so a server slow to answer another request (a remote
    // forward) is not taken for a silent one.
    if (!probe->sent.Wait(life)) return;
    // Sent as soon as the session took it, the interval for the answer is the one already running.
    std::optional<std::pair<Context, Canceler>> from_send;
    if (probe->held.load()) from_send.emplace(WithTimeout(life, cfg.Interval));
    auto answered = probe->report.Receive(from_send ? from_send->first : take_ctx);
    if (!answered && !life.Done() && probe->heard.load()) {
      // Still behind an earlier keepalive's reply, on a connection that brings packets: the
      // line's bound decides (the session reports once it has passed, or this wait ends).
      auto [line_ctx, cancel_line] = WithTimeout(life, internal::kGlobalReplyLimit);
      answered = probe->report.Receive(line_ctx);
    }
    if (!answered) {
      if (life.Done()) return;
      // No answer within one interval.
      if (observe) observe(false);
      st->Close();
      return;
    }
    if (observe) observe(*answered);
    if (*answered) {
      missed = 0;
      continue;
    }
    if (++missed >= cfg.MaxMissed) {
      st->Close();
      return;
    }
  }
}

}  // namespace

Result<std::shared_ptr<Client>> ConnectWithKeepalive(const Context& ctx, const std::vector<Endpoint>& hops,
                                                     DialFunc dial, KeepaliveConfig keepalive) {
  if (hops.empty() || hops.size() > 8 || keepalive.Interval <= Duration::zero() || keepalive.MaxMissed < 1 ||
      keepalive.MaxMissed > 10) {
    return Fail(ErrInvalidConfig());
  }
  for (const auto& h : hops) {
    if (!ValidHop(h)) return Fail(ErrInvalidConfig());
  }
  // Without a dial function the first hop is a plain TCP connection (within the hop's 20 s)
  // whose socket the library reads itself.
  const bool direct = !dial;
  auto st = std::make_shared<Client::State>(ctx);
  auto fail = [&](const Error& fixed) -> Result<std::shared_ptr<Client>> {
    st->Close();
    return Fail(ContextOr(ctx, fixed));
  };
  for (size_t i = 0; i < hops.size(); ++i) {
    const Endpoint& hop = hops[i];
    std::string address = JoinHostPort(hop.Host, hop.Port);
    auto [hop_ctx, cancel] = WithTimeout(ctx, 20s);
    int session_fd = -1;
    RemoteAddr remote{std::nullopt, address};
    if (i == 0 && direct) {
      auto fd = internal::DialFd(hop_ctx, hop.Host, hop.Port);
      if (!fd) return fail(ErrConnectionFailed());
      ::fcntl(*fd, F_SETFL, ::fcntl(*fd, F_GETFL) & ~O_NONBLOCK);
      int one = 1;
      ::setsockopt(*fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
      sockaddr_storage peer{};
      socklen_t len = sizeof peer;
      char text[INET6_ADDRSTRLEN] = {};
      if (::getpeername(*fd, reinterpret_cast<sockaddr*>(&peer), &len) == 0) {
        if (peer.ss_family == AF_INET) {
          auto* a = reinterpret_cast<sockaddr_in*>(&peer);
          inet_ntop(AF_INET, &a->sin_addr, text, sizeof text);
          remote.tcp = p2p::outbound::TCPAddress{text, ntohs(a->sin_port)};
        } else if (peer.ss_family == AF_INET6) {
          auto* a = reinterpret_cast<sockaddr_in6*>(&peer);
          inet_ntop(AF_INET6, &a->sin6_addr, text, sizeof text);
          remote.tcp = p2p::outbound::TCPAddress{text, ntohs(a->sin6_port)};
        }
      }
      session_fd = *fd;
    } else if (i == 0) {
      auto conn = dial(hop_ctx, "tcp", address);
      if (!conn) return fail(ErrConnectionFailed());
      remote.tcp = (*conn)->RemoteAddress();
      auto pair = internal::StreamPair();
      if (!pair) {
        (*conn)->Close();
        return fail(ErrConnectionFailed());
      }
      st->pump = std::make_unique<internal::HopPump>(std::move(*conn), pair->second);
      session_fd = pair->first;
    } else {
      // The next hop rides a direct TCP channel of the previous one.
      std::string host = hop.Host;
      int port = hop.Port;
      auto bridged = internal::OpenBridged(
          st->final(), hop_ctx,
          [host, port](ssh_channel ch) { return ssh_channel_open_forward(ch, host.c_str(), port, "127.0.0.1", 0); },
          false);
      if (!bridged) return fail(ErrConnectionFailed());
      session_fd = ::fcntl(bridged->io->fd(), F_DUPFD_CLOEXEC, 0);
      if (session_fd < 0) return fail(ErrConnectionFailed());
    }
    auto session = Session::Open(hop_ctx, session_fd, hop, address, remote);
    if (!session) return fail(ErrConnectionFailed());
    st->chain.push_back(std::move(*session));
  }
  auto [life, end_life] = WithCancel(ctx);
  st->life = life;
  st->end_life.emplace(std::move(end_life));
  auto client = std::make_shared<Client>(st);
  Client::State* raw = st.get();
  // The closer: the connect context bounds the client's whole life.
  raw->tasks.emplace_back([raw] {
    if (!raw->done.Wait(raw->ctx)) raw->Close();
  });
  // The transport watcher.
  raw->tasks.emplace_back([raw] {
    if (raw->final().Ended().Wait(raw->life)) raw->Close();
  });
  raw->tasks.emplace_back([raw, keepalive] { KeepaliveTask(raw, keepalive, keepalive.on_report); });
  return client;
}

Result<std::shared_ptr<Client>> Connect(const Context& ctx, const std::vector<Endpoint>& hops, DialFunc dial) {
  return ConnectWithKeepalive(ctx, hops, std::move(dial), KeepaliveConfig{30s, 3});
}

// ---- commands ----

namespace {

// A bridged channel as a tracked resource.
class ChannelResource final : public Resource {
 public:
  ChannelResource(Session* s, internal::Bridged* b) : s_(s), id_(b->id), io_(b->io.get()), err_(b->err.get()) {}
  void CloseResource() override {
    if (closed_.exchange(true)) return;
    if (io_ != nullptr) io_->Shutdown();
    if (err_ != nullptr) err_->Shutdown();
    s_->CloseBridge(id_);
  }

 private:
  Session* s_;
  uint64_t id_;
  Stream* io_;
  Stream* err_;
  std::atomic<bool> closed_{false};
};

Status CopyStream(const Context& ctx, Reader& from, Writer* to) {
  std::vector<std::byte> buf(32 * 1024);
  while (true) {
    auto n = from.Read(ctx, buf);
    if (!n) return Fail(n.error());
    if (*n == 0) return Ok();
    if (to != nullptr) {
      if (Status w = to->Write(ctx, ByteView(buf.data(), *n)); !w) return w;
    }
  }
}

bool CleanExit(internal::ChannelEnd& end) {
  std::lock_guard lock(end.mu);
  return end.exit_status == 0 && !end.exit_signal && !end.broken;
}

}  // namespace

Status Client::Exec(const Context& ctx, std::string_view command, Reader* input, Writer* output, Writer* errors) {
  if (command.empty() || command.size() > 65536) return Fail(ErrInvalidConfig());
  Session& s = state_->final();
  auto b = internal::OpenBridged(s, ctx, [](ssh_channel ch) { return ssh_channel_open_session(ch); }, true);
  if (!b) return Fail(b.error());
  auto res = std::make_shared<ChannelResource>(&s, &*b);
  if (Status t = state_->Track(res); !t) return t;
  std::stop_callback on_end(ctx.StopToken(), [res] { res->CloseResource(); });
  auto finish = [&](Status st) {
    res->CloseResource();
    state_->Untrack(res.get());
    return st;
  };
  std::string cmd(command);
  if (!internal::ChannelRequest(s, ctx, b->id, [cmd](ssh_channel ch) { return ssh_channel_request_exec(ch, cmd.c_str()); })) {
    return finish(Fail(ContextOr(ctx, ErrSessionFailed())));
  }
  auto [in_ctx, stop_input] = WithCancel(ctx);
  std::thread feeder([&, in_ctx = in_ctx] {
    if (input != nullptr) {
      std::vector<std::byte> buf(32 * 1024);
      while (true) {
        auto n = input->Read(in_ctx, buf);
        if (!n || *n == 0) break;
        if (!b->io->Write(in_ctx, ByteView(buf.data(), *n))) break;
      }
    }
    b->io->Close();
  });
  Status err_copy = Ok();
  std::thread err_reader([&] { err_copy = CopyStream(ctx, *b->err, errors); });
  Status out_copy = CopyStream(ctx, *b->io, output);
  err_reader.join();
  Status ended = b->end->ended.Wait(ctx);
  stop_input();
  feeder.join();
  if (!out_copy || !err_copy || !ended || !CleanExit(*b->end)) {
    return finish(Fail(ContextOr(ctx, ErrSessionFailed())));
  }
  return finish(Ok());
}

// ---- terminals ----

struct Terminal::State {
  std::shared_ptr<Client::State> owner;
  Session* session = nullptr;
  internal::Bridged bridge;
  std::shared_ptr<Resource> resource;
  std::once_flag close_once;
  sync::Signal done;
  std::once_flag wait_once;
  Status wait_result = Ok();
  std::optional<std::stop_callback<std::function<void()>>> on_ctx_end;
};

namespace {

class TerminalResource final : public Resource {
 public:
  explicit TerminalResource(std::weak_ptr<Terminal::State> t) : t_(std::move(t)) {}
  void CloseResource() override;

 private:
  std::weak_ptr<Terminal::State> t_;
};

// `cut` when the client itself closes: its terminals' channels are cut whatever they hold.
void CloseTerminal(Terminal::State& t, bool cut) {
  std::call_once(t.close_once, [&] {
    // Once the shell has ended, what it wrote still reaches the readers: the bridge drains it
    // and then ends by itself (or with the client). A live shell's channel is cut at once.
    if (cut || !t.bridge.end->ended.Fired()) {
      t.bridge.io->Shutdown();
      t.bridge.err->Shutdown();
      t.session->CloseBridge(t.bridge.id);
    }
    t.owner->Untrack(t.resource.get());
    t.done.Fire();
  });
}

void TerminalResource::CloseResource() {
  if (auto t = t_.lock()) CloseTerminal(*t, true);
}

bool ValidSize(int columns, int rows) { return columns >= 1 && columns <= 1000 && rows >= 1 && rows <= 1000; }

}  // namespace

Terminal::Terminal(std::shared_ptr<State> state) : state_(std::move(state)) {}
Terminal::~Terminal() = default;
WriteCloser& Terminal::Stdin() { return *state_->bridge.io; }
Reader& Terminal::Stdout() { return *state_->bridge.io; }
Reader& Terminal::Stderr() { return *state_->bridge.err; }
const sync::Signal& Terminal::Done() const { return state_->done; }

Status Terminal::Resize(int columns, int rows) {
  if (!ValidSize(columns, rows)) return Fail(ErrInvalidConfig());
  return internal::ChannelRequest(*state_->session, Context::Background(), state_->bridge.id,
                                  [columns, rows](ssh_channel ch) { return ssh_channel_change_pty_size(ch, columns, rows); });
}

Status Terminal::Wait() {
  std::call_once(state_->wait_once, [&] {
    auto& end = *state_->bridge.end;
    (void)sync::Select(Context::Background(), {end.ended, state_->done});
    bool remote_ended = end.ended.Fired();
    state_->wait_result = remote_ended && CleanExit(end) ? Ok() : Status(Fail(ErrSessionFailed()));
    CloseTerminal(*state_, false);
  });
  return state_->wait_result;
}

Status Terminal::Close() {
  CloseTerminal(*state_, false);
  return Ok();
}

Result<std::shared_ptr<Terminal>> Client::Terminal(std::string_view term, int columns, int rows) {
  return TerminalContext(Context::Background(), term, columns, rows);
}

Result<std::shared_ptr<Terminal>> Client::TerminalContext(const Context& ctx, std::string_view term, int columns,
                                                          int rows) {
  if (term.empty() || term.size() > 128 || !ValidSize(columns, rows)) return Fail(ErrInvalidConfig());
  if (auto err = ctx.Err()) return Fail(*err);
  Session& s = state_->final();
  auto b = internal::OpenBridged(s, ctx, [](ssh_channel ch) { return ssh_channel_open_session(ch); }, true);
  if (!b) return Fail(b.error());
  auto t = std::make_shared<Terminal::State>();
  t->owner = state_;
  t->session = &s;
  t->bridge = std::move(*b);
  t->resource = std::make_shared<TerminalResource>(t);
  if (Status tracked = state_->Track(t->resource); !tracked) return Fail(tracked.error());
  auto terminal = std::make_shared<sshclient::Terminal>(t);
  std::string term_text(term);
  uint64_t id = t->bridge.id;
  Status pty = internal::ChannelRequest(s, ctx, id, [term_text, columns, rows](ssh_channel ch) {
    return ssh_channel_request_pty_size(ch, term_text.c_str(), columns, rows);
  });
  if (pty) pty = internal::ChannelRequest(s, ctx, id, [](ssh_channel ch) { return ssh_channel_request_shell(ch); });
  if (!pty) {
    CloseTerminal(*t, true);
    return Fail(ContextOr(ctx, ErrSessionFailed()));
  }
  std::weak_ptr<Terminal::State> weak = t;
  t->on_ctx_end.emplace(ctx.StopToken(), std::function<void()>([weak] {
                          if (auto live = weak.lock()) CloseTerminal(*live, false);
                        }));
  return terminal;
}

}  // namespace kiv::clients::sshclient

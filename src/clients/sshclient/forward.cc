#include "clients/sshclient/forward.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <random>
#include <set>

#include "base/sync/select.h"
#include "base/sync/worker_group.h"
#include "clients/sshclient/client_internal.h"
#include "platform/io/accept.h"

using namespace std::chrono_literals;

namespace kiv::clients::sshclient {

namespace {

constexpr std::byte kSocksHostUnreachable[10] = {std::byte{5}, std::byte{4}, std::byte{0}, std::byte{1}};
constexpr std::byte kSocksSucceeded[10] = {std::byte{5}, std::byte{0}, std::byte{0}, std::byte{1}};

int ParsePort(std::string_view text, int min) {
  int port = -1;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), port);
  if (text.empty() || ec != std::errc() || end != text.data() + text.size() || port < min || port > 65535) return -1;
  return port;
}

// "host:port" or "[host]:port" (the brackets required when the host holds a colon).
std::optional<std::pair<std::string, std::string>> SplitHostPort(std::string_view s) {
  if (!s.empty() && s.front() == '[') {
    size_t close = s.find(']');
    if (close == std::string_view::npos || close + 1 >= s.size() || s[close + 1] != ':') return std::nullopt;
    return std::pair<std::string, std::string>(s.substr(1, close - 1), s.substr(close + 2));
  }
  size_t colon = s.rfind(':');
  if (colon == std::string_view::npos || s.substr(0, colon).find(':') != std::string_view::npos) return std::nullopt;
  return std::pair<std::string, std::string>(s.substr(0, colon), s.substr(colon + 1));
}

struct Loopback {
  int family = AF_INET;
  std::string host;
  int port = 0;
};

std::optional<Loopback> ParseLoopback(std::string_view s) {
  auto hp = SplitHostPort(s);
  if (!hp) return std::nullopt;
  int port = ParsePort(hp->second, 0);
  if (port < 0) return std::nullopt;
  in_addr v4{};
  in6_addr v6{};
  if (inet_pton(AF_INET, hp->first.c_str(), &v4) == 1) {
    if ((ntohl(v4.s_addr) >> 24) != 127) return std::nullopt;
    return Loopback{AF_INET, hp->first, port};
  }
  if (inet_pton(AF_INET6, hp->first.c_str(), &v6) == 1) {
    if (!IN6_IS_ADDR_LOOPBACK(&v6)) return std::nullopt;
    return Loopback{AF_INET6, hp->first, port};
  }
  return std::nullopt;  // host names are refused
}

std::optional<std::pair<std::string, int>> ValidDestination(std::string_view s) {
  auto hp = SplitHostPort(s);
  if (!hp || hp->first.empty()) return std::nullopt;
  // The library sends the host as C text: a NUL byte would cut it to another name.
  if (hp->first.find('\0') != std::string::npos) return std::nullopt;
  int port = ParsePort(hp->second, 1);
  if (port < 0) return std::nullopt;
  return std::pair<std::string, int>(hp->first, port);
}

using internal::Stream;
using internal::DialFd;

Status ReadExact(const Context& ctx, Reader& in, std::span<std::byte> buf) {
  while (!buf.empty()) {
    auto n = in.Read(ctx, buf);
    if (!n) return Fail(n.error());
    if (*n == 0) return Fail(ErrInvalidConfig());
    buf = buf.subspan(*n);
  }
  return Ok();
}

// A remote forward on port 0 asks for a port of the dynamic range, at most this many.
constexpr int kPortPicks = 16;
constexpr int kPickedPortLow = 49152;

Error ContextOrSession(const Context& ctx) {
  if (auto err = ctx.Err()) return *err;
  return ErrSessionFailed();
}

}  // namespace

Result<SocksTarget> ReadSocksTarget(const Context& ctx, Reader& in, Writer& out) {
  std::byte head[2];
  if (Status st = ReadExact(ctx, in, head); !st) return Fail(st.error());
  if (head[0] != std::byte{5} || head[1] == std::byte{0}) return Fail(ErrInvalidConfig());
  std::vector<std::byte> methods(std::to_integer<size_t>(head[1]));
  if (Status st = ReadExact(ctx, in, methods); !st) return Fail(st.error());
  bool none = false;
  for (std::byte m : methods) none = none || m == std::byte{0};
  if (!none) {
    const std::byte refuse[2] = {std::byte{5}, std::byte{0xFF}};
    (void)out.Write(ctx, refuse);
    return Fail(ErrInvalidConfig());
  }
  const std::byte accept[2] = {std::byte{5}, std::byte{0}};
  if (Status st = out.Write(ctx, accept); !st) return Fail(st.error());
  std::byte req[4];
  if (Status st = ReadExact(ctx, in, req); !st) return Fail(st.error());
  if (req[0] != std::byte{5} || req[1] != std::byte{1} || req[2] != std::byte{0}) return Fail(ErrInvalidConfig());
  SocksTarget t;
  switch (std::to_integer<int>(req[3])) {
    case 1: {
      std::byte a[4];
      if (Status st = ReadExact(ctx, in, a); !st) return Fail(st.error());
      char text[INET_ADDRSTRLEN];
      inet_ntop(AF_INET, a, text, sizeof text);
      t.Host = text;
      break;
    }
    case 3: {
      std::byte len[1];
      if (Status st = ReadExact(ctx, in, len); !st) return Fail(st.error());
      if (len[0] == std::byte{0}) return Fail(ErrInvalidConfig());
      std::vector<std::byte> name(std::to_integer<size_t>(len[0]));
      if (Status st = ReadExact(ctx, in, name); !st) return Fail(st.error());
      t.Host = ToString(name);
      break;
    }
    case 4: {
      std::byte a[16];
      if (Status st = ReadExact(ctx, in, a); !st) return Fail(st.error());
      char text[INET6_ADDRSTRLEN];
      inet_ntop(AF_INET6, a, text, sizeof text);
      t.Host = text;
      break;
    }
    default:
      return Fail(ErrInvalidConfig());
  }
  std::byte port[2];
  if (Status st = ReadExact(ctx, in, port); !st) return Fail(st.error());
  t.Port = (std::to_integer<int>(port[0]) << 8) | std::to_integer<int>(port[1]);
  if (!ValidDestination(JoinHostPort(t.Host, t.Port))) return Fail(ErrInvalidConfig());
  return t;
}

namespace internal {

// Ends a half-closed forwarded connection once no byte has moved on it for kHalfClosedIdle
// (while none of its bytes wait for a reader that is slow to take them): the bound runs from the
// last byte, or from the half-close when none came after it. The timer runs on the tunnel's
// clock; the bridge's end stops it.
struct HalfClosedWatch : std::enable_shared_from_this<HalfClosedWatch> {
  std::mutex mu;  // guards the members below
  Session* session = nullptr;  // null once the bridge has ended
  std::shared_ptr<Timer> timer;

  void Arm(Clock& clock, std::shared_ptr<ChannelEnd> end, uint64_t id) {
    std::lock_guard lock(mu);
    if (session == nullptr) return;
    Schedule(clock, std::move(end), id, clock.Monotonic(), kHalfClosedIdle);
  }
  void Stop() {
    std::lock_guard lock(mu);
    session = nullptr;
    if (timer) timer->Stop();
    timer.reset();
  }

 private:
  // Under mu.
  void Schedule(Clock& clock, std::shared_ptr<ChannelEnd> end, uint64_t id, MonoTime since, Duration after) {
    timer = clock.AfterFunc(after, [self = shared_from_this(), &clock, end, id, since] {
      std::lock_guard lock(self->mu);
      if (self->session == nullptr) return;
      const MonoTime due = std::max(since, end->LastMoved()) + kHalfClosedIdle;
      const MonoTime now = clock.Monotonic();
      if (now < due) {
        self->Schedule(clock, end, id, since, due - now);
      } else {
        self->session->CloseIdleBridge(id);
      }
    });
  }
};

std::atomic<TaskStartHook> task_start_hook{nullptr};

void SetTaskStartHookForTesting(TaskStartHook hook) { task_start_hook.store(hook); }

struct TunnelState {
  std::shared_ptr<Client::State> owner;
  Session* session = nullptr;
  std::string kind;
  std::string dest_host;
  int dest_port = 0;
  std::string remote_host;
  int remote_port = 0;  // remote forwards: the port the server bound
  std::shared_ptr<char> route_key;  // remote forwards: the key of the port's route
  int listen_fd = -1;
  std::string addr;
  Context ctx;
  std::optional<Canceler> cancel;
  std::shared_ptr<Resource> resource;
  std::unique_ptr<sync::WorkerGroup> workers;
  std::thread acceptor, watcher;
  std::once_flag once;

  // The connection slots, shared with the bridges' end callbacks, which may run after the tunnel
  // has gone.
  struct Slots {
    std::mutex mu;  // guards the members below
    int active = 0;
    std::set<uint64_t> bridges;
    std::set<int> negotiating;
    // Set by Close: a connection handed to the session's thread after it is given back there.
    bool closed = false;
    void Free(uint64_t bridge = 0) {
      std::lock_guard lock(mu);
      --active;
      if (bridge != 0) bridges.erase(bridge);
    }
  };
  std::shared_ptr<Slots> slots = std::make_shared<Slots>();

  explicit TunnelState(const Context& c) : ctx(c) {}
  ~TunnelState() {
    Close();
    if (acceptor.joinable()) acceptor.join();
    if (watcher.joinable()) watcher.join();
    if (workers) workers->Close();
    if (listen_fd >= 0) ::close(listen_fd);
  }

  bool TakeSlot() {
    std::lock_guard lock(slots->mu);
    if (slots->active >= kTunnelSlots) return false;
    ++slots->active;
    return true;
  }
  void FreeSlot() { slots->Free(); }

  void Close() {
    std::call_once(once, [&] {
      if (cancel) (*cancel)();
      if (listen_fd >= 0) ::shutdown(listen_fd, SHUT_RDWR);
      std::set<uint64_t> open;
      {
        std::lock_guard lock(slots->mu);
        slots->closed = true;
        open = slots->bridges;
        for (int fd : slots->negotiating) ::shutdown(fd, SHUT_RDWR);
      }
      for (uint64_t id : open) session->CloseBridge(id);
      if (kind == "remote" && remote_port != 0) {
        // Synchronous, so no channel reaches this tunnel once it is gone. The cancel waits for
        // the session's line of global requests without holding the close (a server that leaves
        // a request unanswered would hold it), no longer than the line's bound, and its answer is
        // not awaited.
        std::string host = remote_host;
        int port = remote_port;
        Session* s = session;
        (void)session->Do(Context::Background(), [s, host, port, key = route_key](ssh_session) {
          s->Unroute(port, key.get());
          s->SendGlobal(
              [host, port](ssh_session ss) { return ssh_channel_cancel_forward(ss, host.c_str(), port); });
          return SSH_OK;
        });
      }
      if (resource) owner->Untrack(resource.get());
    });
  }

  // Hands a connected channel and socket to the session's pump; the slot is freed when the
  // bridge ends. On the owning thread, from work posted there, which may run after the tunnel has
  // closed and gone: so it takes what it needs by value, and a tunnel closed by then gives the
  // channel, the socket and the slot back. A client that ends its sending side still gets the
  // reply (its end is passed on to the far end), and a far end that ends its sending side still
  // gets what the client sends; the connection then ends with the other side's stream, or once no
  // byte has moved for kHalfClosedIdle, so a side that keeps its end open holds the slot no longer
  // than that.
  struct Handover {
    Session* session = nullptr;
    std::shared_ptr<Slots> slots;
    Clock* clock = nullptr;
    Session::Ending ending = Session::Ending::kForwardInbound;
  };
  Handover ForHandover() {
    return Handover{session, slots, &ctx.clock(),
                    kind == "remote" ? Session::Ending::kForwardOutbound : Session::Ending::kForwardInbound};
  }
  static void Bridge(const Handover& h, ssh_channel ch, int fd) {
    std::unique_lock lock(h.slots->mu);
    if (h.slots->closed) {
      lock.unlock();
      h.session->FreeChannel(ch);
      ::close(fd);
      h.slots->Free();
      return;
    }
    auto end = std::make_shared<ChannelEnd>();
    end->clock = h.clock;
    auto watch = std::make_shared<HalfClosedWatch>();
    watch->session = h.session;
    auto id = std::make_shared<uint64_t>(0);
    // Under the lock, so that a Close that comes now finds the bridge; its end callbacks run on
    // this thread, never within this call.
    *id = h.session->AddBridge(
        ch, fd, -1, end,
        [s = h.slots, id, watch] {
          watch->Stop();
          s->Free(*id);
        },
        h.ending, [clock = h.clock, watch, end, id] { watch->Arm(*clock, end, *id); });
    h.slots->bridges.insert(*id);
  }

  // One accepted local connection (local and dynamic forwards).
  void Serve(const Context& wctx, int fd) {
    {
      std::lock_guard lock(slots->mu);
      slots->negotiating.insert(fd);
    }
    std::string host = dest_host;
    int port = dest_port;
    Stream stream(fd, /*owns=*/false);
    bool ok = true;
    if (kind == "dynamic") {
      auto [sctx, cancel_socks] = WithTimeout(wctx, 10s);
      auto target = ReadSocksTarget(sctx, stream, stream);
      if (target) {
        host = target->Host;
        port = target->Port;
      } else {
        ok = false;
      }
    }
    ssh_channel ch = nullptr;
    if (ok) {
      auto [dctx, cancel_dial] = WithTimeout(wctx, 20s);
      auto holder = std::make_shared<ssh_channel>(nullptr);
      Status opened = session->Do(
          dctx,
          [holder, host, port, s = session](ssh_session) {
            if (*holder == nullptr) *holder = s->NewChannel();
            if (*holder == nullptr) return SSH_ERROR;
            int rc = ssh_channel_open_forward(s->Live(*holder), host.c_str(), port, "127.0.0.1", 0);
            if (rc != SSH_OK && rc != SSH_AGAIN) {
              s->FreeChannel(*holder);
              *holder = nullptr;
            }
            return rc;
          },
          [holder, s = session] {
            if (*holder != nullptr) s->FreeChannel(*holder);
            *holder = nullptr;
          });
      if (opened) {
        ch = *holder;
      } else {
        if (kind == "dynamic") (void)stream.Write(wctx, kSocksHostUnreachable);
        ok = false;
      }
    }
    if (ok && kind == "dynamic" && !stream.Write(wctx, kSocksSucceeded)) ok = false;
    {
      std::lock_guard lock(slots->mu);
      slots->negotiating.erase(fd);
    }
    if (ok && !wctx.Done() && session->Post([h = ForHandover(), ch, fd](ssh_session) { Bridge(h, ch, fd); })) return;
    if (ch != nullptr) session->Post([ch, s = session](ssh_session) { s->FreeChannel(ch); });
    ::close(fd);
    FreeSlot();
  }

  // Starts one connection's task; false when none was started (the group is closing, or no thread
  // could be had), the caller then gives back what it holds.
  bool StartTask(std::function<void(Context)> task) {
    try {
      if (TaskStartHook hook = task_start_hook.load()) hook();
      return workers->Go(std::move(task));
    } catch (const std::exception&) {
      return false;
    }
  }

  // `stop` is made with the forward: while descriptors are out, a wait that needed one of its own
  // would fail too.
  void Accept(const StopFd& stop) {
    while (true) {
      pollfd fds[2] = {{listen_fd, POLLIN, 0}, {stop.fd(), POLLIN, 0}};
      int n = ::poll(fds, 2, -1);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0 || fds[1].revents != 0) break;
      int fd = ::accept4(listen_fd, nullptr, nullptr, SOCK_CLOEXEC);
      if (fd < 0) {
        if (errno == EINTR || errno == ECONNABORTED) continue;
        // Out of descriptors or memory: rest a little, or until the forward is closed.
        if (platform::RestAfterAcceptFailure(errno, stop.fd()) != platform::AcceptRest::kNone) {
          continue;
        }
        break;
      }
      if (!TakeSlot()) {
        ::close(fd);
        continue;
      }
      if (!StartTask([this, fd](Context wctx) { Serve(wctx, fd); })) {
        ::close(fd);
        FreeSlot();
      }
    }
    Close();
  }

  // A channel the server opened for this remote forward (on the owning thread).
  void Incoming(ssh_channel ch) {
    if (!TakeSlot()) {
      session->FreeChannel(ch);
      return;
    }
    bool started = StartTask([this, ch](Context wctx) {
      auto [dctx, cancel_dial] = WithTimeout(wctx, 20s);
      auto fd = DialFd(dctx, dest_host, dest_port);
      if (fd && !wctx.Done() && session->Post([h = ForHandover(), ch, fd = *fd](ssh_session) { Bridge(h, ch, fd); })) {
        return;
      }
      if (fd) ::close(*fd);
      session->Post([ch, s = session](ssh_session) { s->FreeChannel(ch); });
      FreeSlot();
    });
    if (!started) {
      session->FreeChannel(ch);
      FreeSlot();
    }
  }
};

class TunnelResource final : public Resource {
 public:
  explicit TunnelResource(std::weak_ptr<TunnelState> t) : t_(std::move(t)) {}
  void CloseResource() override {
    if (auto t = t_.lock()) t->Close();
  }

 private:
  std::weak_ptr<TunnelState> t_;
};

}  // namespace internal

Tunnel::Tunnel(std::shared_ptr<internal::TunnelState> state) : state_(std::move(state)) {}
Tunnel::~Tunnel() = default;
std::string Tunnel::Addr() const { return state_->addr; }
Status Tunnel::Close() {
  state_->Close();
  return Ok();
}

Result<std::shared_ptr<Tunnel>> Client::Forward(const Context& ctx, std::string_view kind, std::string_view listen,
                                                std::string_view destination) {
  auto where = ParseLoopback(listen);
  if (!where || (kind != "local" && kind != "remote" && kind != "dynamic")) return Fail(ErrInvalidConfig());
  std::optional<std::pair<std::string, int>> dest;
  if (kind != "dynamic") {
    dest = ValidDestination(destination);
    if (!dest) return Fail(ErrInvalidConfig());
  }
  auto [tctx, cancel] = WithCancel(ctx);
  auto t = std::make_shared<internal::TunnelState>(tctx);
  t->cancel.emplace(std::move(cancel));
  t->owner = state_;
  t->session = &state_->final();
  t->kind = std::string(kind);
  if (dest) {
    t->dest_host = dest->first;
    t->dest_port = dest->second;
  }
  t->workers = std::make_unique<sync::WorkerGroup>(tctx);
  std::unique_ptr<StopFd> accept_stop;  // local and dynamic forwards: their accept loop's wake
  if (kind == "remote") {
    std::string host = where->host;
    int port = where->port;
    // For port 0 the library reads the port the server chose from whatever packet came in last,
    // which on a busy connection is another channel's: it then names another forward's port (whose
    // connections this tunnel would take) or none. So the client picks an unprivileged port
    // itself, asks for that one, and tries another while the server refuses.
    const bool pick = port == 0;
    std::random_device random;
    Status listened = Fail(ErrSessionFailed());
    internal::Session* s = t->session;
    for (int attempt = 0; attempt < kPortPicks; ++attempt) {
      const int asked = pick ? kPickedPortLow + static_cast<int>(random() % (65536 - kPickedPortLow)) : port;
      // The port's connections are held from before the request goes out: one may come in before
      // the grant is seen here, and it waits for the route rather than being refused.
      auto key = std::make_shared<char>();
      auto held = std::make_shared<bool>(false);
      Status holding = s->Do(ctx, [s, asked, key, held](ssh_session) {
        *held = s->HoldForward(asked, key.get(), kTunnelSlots);
        return SSH_OK;
      });
      if (!holding) {
        s->Post([s, asked, key](ssh_session) { s->Unroute(asked, key.get()); });
        break;
      }
      if (!*held) {
        // Another forward of this connection has the port on another loopback address: the
        // server's connections name only the port, so they could not be told apart.
        if (!pick) break;
        continue;
      }
      auto refused = std::make_shared<bool>(false);
      listened = s->DoGlobal(
          ctx,
          [host, asked, refused](ssh_session ss) {
            int rc = ssh_channel_listen_forward(ss, host.c_str(), asked, nullptr);
            *refused = rc == SSH_ERROR && ssh_get_error_code(ss) == SSH_REQUEST_DENIED;
            return rc;
          },
          [s, host, asked](int rc) {
            // Granted after this call gave up on it: nothing will route the port, so it is
            // given back.
            if (rc != SSH_OK) return;
            s->SendGlobal([host, asked](ssh_session ss) { return ssh_channel_cancel_forward(ss, host.c_str(), asked); });
          });
      if (listened) {
        port = asked;
        t->route_key = key;
        break;
      }
      s->Post([s, asked, key](ssh_session) { s->Unroute(asked, key.get()); });
      // A call whose context ended may still be running on the session's thread.
      if (ctx.Err() || !pick || !*refused) break;
    }
    if (!listened) return Fail(ContextOrSession(ctx));
    t->remote_host = host;
    t->remote_port = port;
    t->addr = JoinHostPort(host, t->remote_port);
    internal::TunnelState* raw = t.get();
    s->Post([raw, port, key = t->route_key](ssh_session) {
      raw->session->RouteForward(port, key.get(), [raw](ssh_channel ch) { raw->Incoming(ch); });
    });
  } else {
    int fd = ::socket(where->family, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_storage ss{};
    socklen_t len = 0;
    if (where->family == AF_INET) {
      auto* a = reinterpret_cast<sockaddr_in*>(&ss);
      a->sin_family = AF_INET;
      a->sin_port = htons(static_cast<uint16_t>(where->port));
      inet_pton(AF_INET, where->host.c_str(), &a->sin_addr);
      len = sizeof *a;
    } else {
      auto* a = reinterpret_cast<sockaddr_in6*>(&ss);
      a->sin6_family = AF_INET6;
      a->sin6_port = htons(static_cast<uint16_t>(where->port));
      inet_pton(AF_INET6, where->host.c_str(), &a->sin6_addr);
      len = sizeof *a;
    }
    int one = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&ss), len) != 0 || ::listen(fd, 64) != 0) {
      if (fd >= 0) ::close(fd);
      return Fail(ErrSessionFailed());
    }
    t->listen_fd = fd;
    accept_stop = std::make_unique<StopFd>(tctx);
    if (!accept_stop->ok()) return Fail(ErrSessionFailed());
    len = sizeof ss;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&ss), &len);
    int port = ntohs(where->family == AF_INET ? reinterpret_cast<sockaddr_in*>(&ss)->sin_port
                                              : reinterpret_cast<sockaddr_in6*>(&ss)->sin6_port);
    t->addr = JoinHostPort(where->host, port);
  }
  t->resource = std::make_shared<internal::TunnelResource>(t);
  if (Status tracked = state_->Track(t->resource); !tracked) return Fail(tracked.error());
  internal::TunnelState* raw = t.get();
  t->watcher = std::thread([raw] {
    (void)sync::Select(Context::Background(), {sync::Case::Done(raw->ctx), raw->owner->done});
    raw->Close();
  });
  if (accept_stop) t->acceptor = std::thread([raw, stop = std::move(accept_stop)] { raw->Accept(*stop); });
  return std::make_shared<Tunnel>(t);
}

}  // namespace kiv::clients::sshclient

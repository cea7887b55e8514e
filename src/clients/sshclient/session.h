// Internal: one SSH connection and the thread that owns it. Only that thread calls the SSH
// library for the connection; other tasks post work to it (Do, Post) and exchange a channel's
// bytes through socket pairs that the owning thread pumps (bridges).
#pragma once

#include <libssh/libssh.h>

#include <atomic>
#include <cstdint>
#include <functional>
#include <limits>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "base/clock/clock.h"
#include "base/context/context.h"
#include "base/error/error.h"
#include "base/sync/queue.h"
#include "base/sync/signal.h"
#include "clients/sshclient/sshclient.h"

namespace kiv::clients::sshclient {

// A private key the library has read, or (when there is no key) a password held as NUL-terminated
// text; used read-only by the handshakes that authenticate with it.
struct AuthMethod::Signer {
  ssh_key key = nullptr;
  Secret password;
  Signer() = default;
  Signer(const Signer&) = delete;
  Signer& operator=(const Signer&) = delete;
  ~Signer() {
    if (key != nullptr) ssh_key_free(key);
  }
};

}  // namespace kiv::clients::sshclient

namespace kiv::clients::sshclient::internal {

// How a bridged channel ended, for its user.
struct ChannelEnd {
  sync::Signal ended;  // the channel closed (or the connection went)
  std::mutex mu;
  int exit_status = -1;  // -1 until an exit status arrived
  bool exit_signal = false;
  bool broken = false;  // closed by a failure rather than by the remote side's close
  // Forwarded connections: the clock of the watch on a half-closed connection (set before the
  // bridge starts; none, nothing is stamped) and when bytes last moved either way on that clock,
  // which the watch reads from another thread.
  Clock* clock = nullptr;
  std::atomic<int64_t> last_moved{std::numeric_limits<int64_t>::min()};
  void Moved() {
    if (clock != nullptr) last_moved.store(clock->Monotonic().Nanos(), std::memory_order_relaxed);
  }
  MonoTime LastMoved() const { return MonoTime::FromNanos(last_moved.load(std::memory_order_relaxed)); }
};

// The user's end of a socket pair whose other end a session pumps.
class Stream final : public Reader, public WriteCloser {
 public:
  // Closes fd when destroyed unless `owns` is false.
  explicit Stream(int fd, bool owns = true) : fd_(fd), owns_(owns) {}
  ~Stream() override;
  Stream(const Stream&) = delete;
  Stream& operator=(const Stream&) = delete;
  // 0 at the end of the stream; after Shutdown, ErrSessionFailed.
  Result<size_t> Read(const Context& ctx, std::span<std::byte> buf) override;
  Status Write(const Context& ctx, ByteView data) override;
  // Ends the writing direction.
  Status Close() override;
  // Ends both directions: readers and writers, present and future, fail.
  void Shutdown();
  int fd() const { return fd_; }

 private:
  int fd_;
  bool owns_;
  std::atomic<bool> shut_{false};
};

// A plain TCP connection from this machine (a host name is resolved first), as a non-blocking
// socket; the context's end stops the connect. Failures are ErrSessionFailed or the context's.
Result<int> DialFd(const Context& ctx, const std::string& host, int port);

// Waits until fd is ready for events, or fails with the context's error when it stops first.
Status WaitFd(const Context& ctx, int fd, short events);

// A stream socket pair: [0] for the user, [1] for the pump (non-blocking).
Result<std::pair<int, int>> StreamPair();

// A keepalive probe's progress (see Session::Probe), shared by the session and the prober.
struct ProbeState {
  sync::Signal taken;
  sync::Signal sent;
  std::atomic<bool> heard{false};
  std::atomic<bool> held{false};  // it waited for the line before it went out (set before `sent`)
  sync::BoundedQueue<bool> report{1};
};

// How long one global request's reply may hold the connection's line of global requests (see
// DoGlobal): a server may be slow to answer a remote forward, but one that leaves a reply out for
// good must not hold every later request and cancel behind it.
inline constexpr Duration kGlobalReplyLimit = std::chrono::seconds(60);

// Tests: run on a session's owning thread with each round's posted work (how many functions)
// before that work runs; it may hold the thread there. Null (the default) runs nothing.
using PostedWorkHook = void (*)(size_t posted);
void SetPostedWorkHookForTesting(PostedWorkHook hook);

class Session {
 public:
  // Starts the owning thread, which runs the SSH handshake on `fd` (taken over) with the hop's
  // user, authentication methods and host-key check, and returns once it is done. A context that
  // ends first cuts the connection beneath, and the handshake fails. The session's timers run on
  // the context's clock.
  static Result<std::unique_ptr<Session>> Open(const Context& hop_ctx, int fd, const Endpoint& hop,
                                               const std::string& address, const RemoteAddr& remote);
  ~Session();

  // Ends the connection: the owning thread frees every bridge, disconnects and ends. Idempotent;
  // never call it from the owning thread.
  void Close();
  // The cipher the handshake settled on, client to server (OpenSSH's name for it).
  const std::string& Cipher() const { return cipher_; }
  // Fired when the transport ends or Close runs.
  const sync::Signal& Ended() const { return ended_; }

  // Runs step on the owning thread, again after each wake-up while it returns SSH_AGAIN, until
  // it returns SSH_OK (Ok) or anything else (ErrSessionFailed). If ctx ends first, the call
  // returns its error and `abandon` runs on the owning thread once the step is dropped.
  Status Do(const Context& ctx, std::function<int(ssh_session)> step, std::function<void()> abandon = {});
  // Do for a global request (a remote forward or its cancel). The library keeps one request's
  // reply at a time and hands it to whichever global request call comes next, keepalives
  // included, so the session lets one request be out at a time: `call` is first run once no
  // other's reply is outstanding, and its result is its own request's answer. When ctx ends
  // while the request is out, the line stays held for it until its answer comes, so no other
  // request takes that answer; `late` then gets it on the owning thread (also when the answer
  // came just as ctx ended), so that a grant nobody waits for any more can be given back.
  //
  // A reply holds the line for kGlobalReplyLimit at most (on the session's clock), whoever waits
  // for it: then the request whose reply it is fails with ErrSessionFailed (its answer, should it
  // come after all, goes to `late` as above), and so does every request waiting for the line, and
  // every later one at once, until that reply comes and frees the line.
  Status DoGlobal(const Context& ctx, std::function<int(ssh_session)> call, std::function<void(int)> late = {});
  // On the owning thread: queues a global request whose answer nobody waits for (a remote
  // forward's cancel). It is sent at once when the line is free, else once it is, so a server
  // that leaves another request unanswered holds it and not its caller; the next request collects
  // and drops the reply. A line held past its bound drops it.
  void SendGlobal(std::function<int(ssh_session)> call);
  // Runs fn on the owning thread; false when the session has ended (fn is dropped).
  bool Post(std::function<void(ssh_session)> fn);

  // On the owning thread: pumps `ch` into io (its data) and err (its extended data; -1 discards
  // it), both taken over. `finished` runs on the owning thread once the bridge is gone.
  //
  // How it ends: kHalfClose passes each side's end of stream on to the other and lasts until the
  // channel closes (a command's output after its input ended). The two forward endings serve a
  // forwarded connection between a client and a far end: kForwardInbound when the socket is the
  // client's (local and dynamic forwards), kForwardOutbound when the channel is (remote ones).
  // Each side's end of stream is passed on to the other while the other side's bytes still flow,
  // so a client that half-closes after its request gets the reply, and a far end that half-closes
  // after its greeting still gets what the client sends; the whole bridge, channel and socket,
  // ends once both streams have ended and their bytes are passed on, once the channel closes, or
  // once writing to the socket fails. `half_closed` runs on the owning thread when the first end
  // is passed on (before the other side can see it): the caller bounds how long the connection
  // may then stay, watching ChannelEnd::LastMoved.
  enum class Ending { kHalfClose, kForwardInbound, kForwardOutbound };
  uint64_t AddBridge(ssh_channel ch, int io, int err, std::shared_ptr<ChannelEnd> end,
                     std::function<void()> finished = {}, Ending ending = Ending::kHalfClose,
                     std::function<void()> half_closed = {});
  // On the owning thread: the connection's channels are made, adopted and freed through these,
  // which keep the set of live ones; in a debug build a use of a channel not in it aborts.
  ssh_channel NewChannel();
  void Adopt(ssh_channel ch);
  // Closes (when open) and frees the channel.
  void FreeChannel(ssh_channel ch);
  // The channel itself, once checked to be live.
  ssh_channel Live(ssh_channel ch) const;

  // On the owning thread: the bridge's channel, or null once the bridge is gone.
  ssh_channel BridgeChannel(uint64_t id);
  // Closes and frees the bridge's channel (from any thread).
  void CloseBridge(uint64_t id);
  // From any thread, for a forward bridge that has fallen silent after one side's end: closes it
  // as CloseBridge does, unless bytes still wait for their reader (the sender was held back, not
  // silent); then its `half_closed` runs again to watch anew.
  void CloseIdleBridge(uint64_t id);

  // On the owning thread: called after each round with the session, for periodic work that
  // needs the session (accepting remote forwards). Removed when it returns false.
  void AddPoller(std::function<bool(ssh_session)> poller);

  // On the owning thread: the routes of remote forwards. A route is held under a key from before
  // its request goes out: the channels the server opens for its port wait (a connection may come
  // in before the requester has seen the grant), at most `limit` of them (later ones are closed
  // at once), until RouteForward hands them, and the later ones, to fn, or Unroute with the same
  // key frees them and ends the route. Channels for a port nobody routes are refused. A key that
  // finds the port held under another key changes nothing and gets false: an incoming connection
  // names only its port, so one port has one route.
  bool HoldForward(int port, const void* key, size_t limit);
  void RouteForward(int port, const void* key, std::function<void(ssh_channel)> fn);
  void Unroute(int port, const void* key);

  // The keepalive probe: fires `taken` once the owning thread has taken it in (a thread stuck in
  // a send the connection no longer takes never does), sends OpenSSH's keepalive request once the
  // line of global requests is free, fires `sent` then, and reports true once the connection
  // receives any packet after the send (OpenSSH answers the request with a failure: an answer all
  // the same). A probe that finds the line held by an earlier keepalive's reply fires `sent` at
  // once, since a live server answers that keepalive as soon as it reads it, and sets `heard`
  // when a packet comes in while it waits: a server that sends nothing at all is not given the
  // line's bound. It reports false (`taken` and `sent` fired first) when the session ends first,
  // or when the line stays held past its bound, so that the probe cannot go out.
  void Probe(std::shared_ptr<ProbeState> probe);

 private:
  Session() = default;
  struct Op;
  struct Bridge;
  void Run(std::shared_ptr<struct Handshake> hs);
  Status RunHandshake(Handshake& hs);
  void Serve();
  // The library's message callback, on the owning thread (see Serve).
  static int TakeMessage(ssh_session session, ssh_message msg, void* self);
  // On the owning thread: the bridge of that id, or nullptr once it has ended.
  Bridge* FindBridge(uint64_t id);
  bool PumpBridge(Bridge& b);
  void HalfClosed(Bridge& b);
  void FinishBridge(Bridge& b, bool broken);
  void Wake();
  // On the owning thread: send the probe's keepalive; find out whether a keepalive's reply is out.
  void SendKeepalive();
  void SettleKeepalive();
  int GlobalStep(const void* who, const std::function<int(ssh_session)>& call);
  std::function<int(ssh_session)> GlobalRequest(std::shared_ptr<char> key, std::function<int(ssh_session)> call,
                                                bool await);
  // On the owning thread: a step of the request's own that keeps the line until its reply comes
  // and hands that reply to `late`.
  void KeepLineFor(std::shared_ptr<char> key, std::function<void(int)> late);
  // The line of global requests: whether a reply holds it; whether that reply has held it for its
  // bound; a request was just sent on a free line; whether the line came free.
  bool LineHeld() const;
  // Whether what holds the line is a keepalive's reply (a probe need not wait for it to be timed).
  bool LineHeldByKeepalive() const;
  bool LineLost() const;
  void LineSent();
  void LineMaybeFreed();
  // Keeps a timer, while anything waits for a held line, that wakes the owning thread when the
  // reply reaches its bound; true when it has reached it already.
  bool ArmLineTimer();
  // Do; `line`: the step is a global request's (the line's timer runs while it waits).
  Status RunOp(const Context& ctx, std::function<int(ssh_session)> step, std::function<void()> abandon, bool line);

  ssh_session session_ = nullptr;
  Clock* clock_ = nullptr;
  std::string cipher_;  // written by the handshake, before Open returns
  int fd_ = -1;       // our copy of the connection's descriptor (for shutdown)
  // The copy handed to the library, once ssh_connect took it (-1 before). The library closes it
  // itself when it sees the connection fail and otherwise leaves it to us; whether it still
  // holds it is the library's own record (ssh_get_fd), never a look at the number.
  int lib_fd_ = -1;
  int wake_fd_ = -1;  // eventfd: posted work or a close
  std::thread thread_;
  sync::Signal ended_;
  ssh_counter_struct rx_{};  // the packets (both ways) and their payload bytes
  ssh_counter_struct tx_{};  // the bytes on the socket

  std::mutex mu_;  // guards the members below
  bool stopping_ = false;
  bool dead_ = false;
  std::vector<std::function<void(ssh_session)>> posted_;

  // Owning thread only.
  std::vector<std::unique_ptr<Op>> ops_;
  std::vector<std::unique_ptr<Bridge>> bridges_;
  std::vector<std::function<bool(ssh_session)>> pollers_;
  struct PendingProbe {
    uint64_t base = 0;  // packets received before the send
    bool sent = false;
    // Its interval started before the send (it waits behind a keepalive's reply); `base` counts
    // from then until the send.
    bool timed = false;
    std::shared_ptr<ProbeState> state;
  };
  std::vector<PendingProbe> probes_;
  const void* global_owner_ = nullptr;  // the operation whose global request's reply is out
  bool global_stale_ = false;  // a reply nobody waits for is out or held (a keepalive's or a cancel's)
  bool stale_keepalive_ = false;  // that reply is a keepalive's
  // Whether a keepalive's reply is out is not known yet: no global request goes out until it is.
  bool keepalive_unsettled_ = false;
  std::optional<MonoTime> line_since_;  // when the reply that holds the line was asked for
  // The line's timer: its callback reaches the session through `line_wake_`, which the owning
  // thread clears before it ends.
  struct LineWake {
    std::mutex mu;
    Session* session = nullptr;
  };
  std::shared_ptr<LineWake> line_wake_ = std::make_shared<LineWake>();
  std::shared_ptr<Timer> line_timer_;
  std::optional<MonoTime> line_timer_at_;
  struct Route {
    const void* key = nullptr;
    std::function<void(ssh_channel)> fn;  // null while held
    std::vector<ssh_channel> held;
    size_t limit = 0;  // of held
  };
  std::map<int, Route> forwards_;
  // Channels the server opened for a routed port, taken by TakeMessage and routed in the round.
  std::vector<std::pair<ssh_channel, int>> opened_;
  std::set<ssh_channel> live_;
  uint64_t next_bridge_ = 1;
};

}  // namespace kiv::clients::sshclient::internal

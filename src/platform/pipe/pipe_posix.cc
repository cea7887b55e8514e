#include <fcntl.h>
#include <linux/sockios.h>
#include <poll.h>
#include <sys/epoll.h>
#include <sys/ioctl.h>
#include <sys/eventfd.h>
#include <sys/random.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <map>
#include <thread>

#include <fmt/format.h>

#include "base/crypto/crypto.h"
#include "base/encoding/encoding.h"
#include "platform/io/accept.h"
#include "platform/pipe/pipe.h"
#include "platform/winerror/winerror.h"

namespace kiv::platform {
namespace {

// Transport answers a connecting client gets before anything else.
constexpr char kGreetReady = 'R';
constexpr char kGreetBusy = 'B';
constexpr char kGreetDenied = 'D';
// The ready greeting carries the instance's in-buffer size (u32, little-endian), which bounds
// what the client's writes may leave unread.
constexpr size_t kGreetReadySize = 5;
// How long a bounded wait runs before it arms its clock timer.
constexpr int kFirstSliceMs = 1;

bool NameComponentChar(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '-';
}

// The roles whose per-process pipes carry no version: the role and its dot, then the pipe's own
// components. Empty when the name starts with none of them.
std::string_view UnversionedRole(std::string_view after_service_prefix) {
  for (std::string_view role : {std::string_view("Desktop."), std::string_view("Stream.Agent."),
                                std::string_view("Notice."), std::string_view("Stream.Ingress.v1.")}) {
    if (after_service_prefix.substr(0, role.size()) == role) return role;
  }
  return {};
}

// An eventfd that wakes a waiting operation.
struct WakeFd {
  int fd = -1;
  WakeFd() : fd(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {}
  ~WakeFd() {
    if (fd >= 0) ::close(fd);
  }
  void Signal() const {
    uint64_t one = 1;
    ssize_t n;
    do {
      n = ::write(fd, &one, sizeof(one));
    } while (n < 0 && errno == EINTR);
  }
  void Drain() const {
    uint64_t v;
    while (::read(fd, &v, sizeof(v)) > 0) {
    }
  }
};

void CloseFd(int& fd) {
  if (fd >= 0) ::close(fd);
  fd = -1;
}

// The address a socket file is bound or connected at. A path that fits a socket address is used
// as it is; a longer one (a deep namespace folder) is reached through a descriptor of its folder,
// as "/proc/self/fd/<n>/<file>", which the kernel resolves as it would the path itself. The folder's
// descriptor is held until the bind or connect is done.
class SocketAddress {
 public:
  // kErrorFilenameExcedRange when neither form fits; the folder's open error when it cannot be
  // opened. `what` names the operation in errors.
  static Result<SocketAddress> Of(const std::string& path, const char* what) {
    SocketAddress a;
    std::memset(&a.addr_, 0, sizeof(a.addr_));
    a.addr_.sun_family = AF_UNIX;
    if (path.size() <= kMaxSocketPath) {
      std::memcpy(a.addr_.sun_path, path.data(), path.size());
      return a;
    }
    const size_t slash = path.rfind('/');
    if (slash == std::string::npos || slash == 0) return Fail(WinError(what, kErrorFilenameExcedRange));
    const std::string dir = path.substr(0, slash);
    a.dir_ = durable::UniqueFd(::open(dir.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
    if (!a.dir_.valid()) return Fail(ErrnoError(what, errno));
    const std::string via = fmt::format("/proc/self/fd/{}/{}", a.dir_.get(), path.substr(slash + 1));
    if (via.size() > kMaxSocketPath) return Fail(WinError(what, kErrorFilenameExcedRange));
    std::memcpy(a.addr_.sun_path, via.data(), via.size());
    return a;
  }
  const sockaddr* get() const { return reinterpret_cast<const sockaddr*>(&addr_); }
  socklen_t size() const { return sizeof(addr_); }

 private:
  sockaddr_un addr_{};
  durable::UniqueFd dir_;
};

std::optional<PeerCredentials> SocketPeer(int fd) {
  ucred c{};
  socklen_t len = sizeof(c);
  if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &c, &len) != 0 || len != sizeof(c)) return std::nullopt;
  return PeerCredentials{c.pid, c.uid, c.gid};
}

// The I/O core of one handle: a connected socket (or none, for an instance without a client),
// a wake eventfd, cancellation and once-only close.
class Core {
 public:
  // One wake is made with the handle, so that a handle never needs a new descriptor to wait
  // while its operations come one at a time.
  Core() {
    auto wake = std::make_shared<WakeFd>();
    ok_ = wake->fd >= 0;
    if (ok_) spare_wakes_.push_back(std::move(wake));
  }
  ~Core() {
    CloseFd(fd_);
    CloseFd(room_ep_);
  }

  bool ok() const { return ok_; }

  // The state an operation runs under: the socket and the cancel generation it started at.
  struct OpState {
    int fd;
    uint64_t gen;
  };
  // Ends the operation that BeginOp started.
  struct OpGuard {
    Core* core;
    explicit OpGuard(Core* c) : core(c) {}
    OpGuard(const OpGuard&) = delete;
    OpGuard& operator=(const OpGuard&) = delete;
    ~OpGuard() { core->EndOp(); }
  };

  Result<OpState> BeginOp() {
    std::lock_guard<std::mutex> lock(mu_);
    if (closed_) return Fail(WinError("pipe", kErrorInvalidHandle));
    if (fd_ < 0) return Fail(WinError("pipe", kErrorPipeNotConnected));
    ++active_;
    return OpState{fd_, cancel_gen_.load()};
  }

  // Waits until fd is ready for events (fd < 0: until ready() holds). Checked in this order on
  // every wake: the context, the time limit, cancellation, readiness.
  // The time limit is a timer of the context's clock. Most waits end within microseconds, so the
  // timer is armed only when a first short slice of waiting has passed without an answer (with
  // the time already spent taken off); the slice itself never ends a wait.
  template <class Ready>
  Status Wait(int fd, short events, const Context& ctx, Duration limit, uint64_t gen, Ready ready) {
    std::shared_ptr<std::atomic<bool>> expired;
    std::shared_ptr<Timer> timer;
    const bool bounded = limit != kWaitForever;
    if (bounded && limit <= Duration::zero()) return Fail(WinError("pipe wait", kErrorTimeout));
    const MonoTime start = bounded ? ctx.clock().Monotonic() : MonoTime();
    bool armed = !bounded;
    // A wake of this wait's own: a read and a write may wait on one handle at once, and each
    // must see its own time limit and every cancellation (a shared one would be drained by
    // whichever wait woke first).
    std::shared_ptr<WakeFd> wake = TakeWake();
    if (wake->fd < 0) return Fail(ErrnoError("pipe wait", errno));
    const WakeLease lease(this, wake);
    const WaiterGuard waiting(this, wake.get());
    std::stop_callback on_stop(ctx.StopToken(), [wake] { wake->Signal(); });
    Status result = Ok();
    for (;;) {
      if (auto err = ctx.Err()) {
        result = Fail(*err);
        break;
      }
      if (expired && expired->load()) {
        result = Fail(WinError("pipe wait", kErrorTimeout));
        break;
      }
      if (cancel_gen_.load() != gen) {
        result = Fail(WinError("pipe wait", kErrorOperationAborted));
        break;
      }
      if (fd < 0 && ready()) break;
      pollfd pfd[2] = {{fd, events, 0}, {wake->fd, POLLIN, 0}};
      int n = ::poll(pfd, 2, armed ? -1 : kFirstSliceMs);
      if (n < 0) {
        if (errno == EINTR) continue;
        result = Fail(ErrnoError("pipe wait", errno));
        break;
      }
      if (n == 0 && !armed) {
        armed = true;
        Duration left = limit - (ctx.clock().Monotonic() - start);
        if (left <= Duration::zero()) {
          result = Fail(WinError("pipe wait", kErrorTimeout));
          break;
        }
        expired = std::make_shared<std::atomic<bool>>(false);
        timer = ctx.clock().AfterFunc(left, [expired, wake] {
          expired->store(true);
          wake->Signal();
        });
        continue;
      }
      if (fd >= 0 && pfd[0].revents != 0) break;
      if (pfd[1].revents != 0) wake->Drain();
    }
    if (timer) timer->Stop();
    return result;
  }

  Result<bool> Pending() {
    auto op = BeginOp();
    if (!op) return Fail(op.error());
    OpGuard guard(this);
    pollfd pfd{op->fd, POLLIN, 0};
    int n;
    do {
      n = ::poll(&pfd, 1, 0);
    } while (n < 0 && errno == EINTR);
    if (n < 0) return Fail(ErrnoError("pipe peek", errno));
    return n > 0 && (pfd.revents & (POLLIN | POLLHUP | POLLERR)) != 0;
  }

  // Reads one message. Descriptors a peer attached are kept in `fds` when it is given, and
  // closed otherwise (a message whose protocol carries none never leaves one open here).
  Result<PipeMessage> Read(std::span<std::byte> buf, const Context& ctx, Duration limit,
                           std::vector<durable::UniqueFd>* fds = nullptr) {
    if (fds != nullptr) fds->clear();
    auto op = BeginOp();
    if (!op) return Fail(op.error());
    OpGuard guard(this);
    // A read usually waits for its message, so wait first and read once it is there.
    if (auto s = Wait(op->fd, POLLIN, ctx, limit, op->gen, [] { return false; }); !s) return Fail(s.error());
    bool reset_seen = false;
    for (;;) {
      iovec iov{buf.data(), buf.size()};
      alignas(cmsghdr) char control[CMSG_SPACE(sizeof(ucred)) + CMSG_SPACE(sizeof(int) * kMaxPipeDescriptors)];
      msghdr msg{};
      msg.msg_iov = &iov;
      msg.msg_iovlen = 1;
      msg.msg_control = control;
      msg.msg_controllen = sizeof(control);
      ssize_t n = ::recvmsg(op->fd, &msg, MSG_DONTWAIT | MSG_CMSG_CLOEXEC);
      if (n < 0) {
        if (errno == EINTR) continue;
        // A peer that closed with data of ours unread resets the connection, and the socket
        // reports that once, ahead of what the peer wrote before it left. Its messages are still
        // queued: read on, up to the end of the stream, as a pipe's reader does.
        if (errno == ECONNRESET && !reset_seen) {
          reset_seen = true;
          continue;
        }
        if (errno == EAGAIN || errno == EWOULDBLOCK) {
          if (auto s = Wait(op->fd, POLLIN, ctx, limit, op->gen, [] { return false; }); !s) {
            return Fail(s.error());
          }
          continue;
        }
        return Fail(ErrnoError("pipe read", errno));
      }
      PipeMessage m;
      // Every message carries its sender's credentials (both ends set SO_PASSCRED before
      // anything is sent); the end of the stream carries nothing.
      bool message = false;
      for (cmsghdr* c = CMSG_FIRSTHDR(&msg); c != nullptr; c = CMSG_NXTHDR(&msg, c)) {
        if (c->cmsg_level != SOL_SOCKET) continue;
        if (c->cmsg_type == SCM_CREDENTIALS && c->cmsg_len == CMSG_LEN(sizeof(ucred))) {
          ucred u;
          std::memcpy(&u, CMSG_DATA(c), sizeof(u));
          m.sender = PeerCredentials{u.pid, u.uid, u.gid};
          message = true;
        } else if (c->cmsg_type == SCM_RIGHTS) {
          size_t count = (c->cmsg_len - CMSG_LEN(0)) / sizeof(int);
          for (size_t i = 0; i < count; ++i) {
            int passed;
            std::memcpy(&passed, CMSG_DATA(c) + i * sizeof(int), sizeof(int));
            if (fds != nullptr) {
              fds->emplace_back(passed);
            } else {
              ::close(passed);
            }
          }
        }
      }
      // Descriptors that did not all fit are a message this end cannot take whole.
      if (msg.msg_flags & MSG_CTRUNC) {
        if (fds != nullptr) fds->clear();
        return Fail(WinError("pipe read", kErrorMoreData));
      }
      if (msg.msg_flags & MSG_TRUNC) {
        if (fds != nullptr) fds->clear();
        return Fail(WinError("pipe read", kErrorMoreData));
      }
      // A message may be empty, as on a message-mode pipe: it reads as 0 bytes and the
      // connection stays up. Only the peer's shutdown is the end of the stream.
      if (n == 0 && !message) return Fail(WinError("pipe read", kErrorBrokenPipe));
      m.size = static_cast<size_t>(n);
      return m;
    }
  }

  Status Write(ByteView data, const Context& ctx, Duration limit, std::span<const int> fds = {}) {
    if (fds.size() > kMaxPipeDescriptors) return Fail(WinError("pipe write", kErrorInvalidParameter));
    auto op = BeginOp();
    if (!op) return Fail(op.error());
    OpGuard guard(this);
    std::lock_guard<std::mutex> writing(write_mu_);
    const bool bounded = limit != kWaitForever;
    const MonoTime start = bounded ? ctx.clock().Monotonic() : MonoTime();
    if (unread_limit_ > 0) {
      if (auto s = WaitForRoom(op->fd, data.size(), ctx, limit, op->gen); !s) return s;
      if (bounded) limit -= ctx.clock().Monotonic() - start;
    }
    for (;;) {
      iovec iov{const_cast<std::byte*>(data.data()), data.size()};
      alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int) * kMaxPipeDescriptors)];
      msghdr msg{};
      msg.msg_iov = &iov;
      msg.msg_iovlen = 1;
      if (!fds.empty()) {
        std::memset(control, 0, sizeof(control));
        msg.msg_control = control;
        msg.msg_controllen = CMSG_SPACE(sizeof(int) * fds.size());
        cmsghdr* c = CMSG_FIRSTHDR(&msg);
        c->cmsg_level = SOL_SOCKET;
        c->cmsg_type = SCM_RIGHTS;
        c->cmsg_len = CMSG_LEN(sizeof(int) * fds.size());
        std::memcpy(CMSG_DATA(c), fds.data(), sizeof(int) * fds.size());
      }
      ssize_t n = ::sendmsg(op->fd, &msg, MSG_DONTWAIT | MSG_NOSIGNAL);
      if (n < 0) {
        if (errno == EINTR) continue;
        if (errno == EAGAIN || errno == EWOULDBLOCK) {
          if (auto s = Wait(op->fd, POLLOUT, ctx, limit, op->gen, [] { return false; }); !s) return s;
          continue;
        }
        return Fail(ErrnoError("pipe write", errno));
      }
      if (static_cast<size_t>(n) != data.size()) return Fail(WinError("pipe write", kErrorMoreData));
      unread_ += data.size();
      return Ok();
    }
  }

  // Bounds what this end's writes may leave unread at the peer, as a message-mode pipe's buffer
  // does (0: only the socket's own buffer, some hundreds of messages).
  // The handle keeps the descriptor its writes wait for room on, made here.
  void SetUnreadLimit(size_t bytes) {
    unread_limit_ = bytes;
    if (bytes > 0 && room_ep_ < 0) {
      room_ep_ = ::epoll_create1(EPOLL_CLOEXEC);
      if (room_ep_ < 0) ok_ = false;
    }
  }

  void CancelPending() {
    std::lock_guard<std::mutex> lock(mu_);
    if (closed_) return;
    cancel_gen_.fetch_add(1);
    SignalWaiters();
  }

  // Marks the handle closed, cancels, waits for operations to leave, then closes the socket.
  Status Close() {
    std::unique_lock<std::mutex> lock(mu_);
    if (closed_) return close_result_;
    closed_ = true;
    closed_flag_.store(true);
    cancel_gen_.fetch_add(1);
    SignalWaiters();
    cv_.wait(lock, [this] { return active_ == 0; });
    close_result_ = Ok();
    if (fd_ >= 0 && ::close(fd_) != 0) close_result_ = Fail(ErrnoError("pipe close", errno));
    fd_ = -1;
    return close_result_;
  }

  bool Closed() const { return closed_flag_.load(); }

  // For server instances.
  std::mutex& mu() { return mu_; }
  int fd_locked() const { return fd_; }
  bool closed_locked() const { return closed_; }
  void AssignLocked(int fd) {
    fd_ = fd;
    unread_ = 0;
    peer_ = SocketPeer(fd);
    SignalWaiters();
  }
  // Drops the client: cancels what waits on it and closes its socket once nothing uses it.
  void DropClient() {
    std::unique_lock<std::mutex> lock(mu_);
    if (fd_ < 0) return;
    cancel_gen_.fetch_add(1);
    SignalWaiters();
    cv_.wait(lock, [this] { return active_ == 0; });
    CloseFd(fd_);
    peer_.reset();
  }
  std::optional<PeerCredentials> Peer() {
    std::lock_guard<std::mutex> lock(mu_);
    return peer_;
  }
  // A descriptor of its own for the connected client's socket.
  Result<int> DuplicateClient() {
    std::lock_guard<std::mutex> lock(mu_);
    if (closed_) return Fail(WinError("pipe duplicate", kErrorInvalidHandle));
    if (fd_ < 0) return Fail(WinError("pipe duplicate", kErrorPipeNotConnected));
    int copy = ::fcntl(fd_, F_DUPFD_CLOEXEC, 3);
    if (copy < 0) return Fail(ErrnoError("pipe duplicate", errno));
    return copy;
  }
  void SetPeer(std::optional<PeerCredentials> p) { peer_ = p; }
  void SetFd(int fd) { fd_ = fd; }
  uint64_t gen() const { return cancel_gen_.load(); }

 private:
  struct WaiterGuard {
    Core* core;
    WakeFd* wake;
    WaiterGuard(Core* c, WakeFd* w) : core(c), wake(w) {
      std::lock_guard<std::mutex> lock(core->waiters_mu_);
      core->waiters_.push_back(wake);
    }
    WaiterGuard(const WaiterGuard&) = delete;
    WaiterGuard& operator=(const WaiterGuard&) = delete;
    ~WaiterGuard() {
      std::lock_guard<std::mutex> lock(core->waiters_mu_);
      auto& v = core->waiters_;
      v.erase(std::find(v.begin(), v.end(), wake));
    }
  };
  // A wake for one wait: a spare one of the handle's, or a new one while every spare is in use
  // (a read and a write waiting at once). Each goes back, drained, when its wait ends, so the
  // handle keeps as many as it ever had waits at once.
  std::shared_ptr<WakeFd> TakeWake() {
    {
      std::lock_guard<std::mutex> lock(waiters_mu_);
      if (!spare_wakes_.empty()) {
        std::shared_ptr<WakeFd> wake = std::move(spare_wakes_.back());
        spare_wakes_.pop_back();
        return wake;
      }
    }
    return std::make_shared<WakeFd>();
  }
  struct WakeLease {
    Core* core;
    std::shared_ptr<WakeFd> wake;
    WakeLease(Core* c, std::shared_ptr<WakeFd> w) : core(c), wake(std::move(w)) {}
    WakeLease(const WakeLease&) = delete;
    WakeLease& operator=(const WakeLease&) = delete;
    ~WakeLease() {
      wake->Drain();
      std::lock_guard<std::mutex> lock(core->waiters_mu_);
      core->spare_wakes_.push_back(std::move(wake));
    }
  };
  void SignalWaiters() {
    std::lock_guard<std::mutex> lock(waiters_mu_);
    for (WakeFd* w : waiters_) w->Signal();
  }

  void EndOp() {
    std::lock_guard<std::mutex> lock(mu_);
    if (--active_ == 0) cv_.notify_all();
  }

  // Waits until a message of `size` bytes may be written: while the peer has nothing of ours
  // unread, or the bytes written since it last had nothing unread and this message fit the
  // limit. The socket tells what sits unread (SIOCOUTQ: the buffer memory of what the peer has
  // not yet taken off its queue); each message the peer takes wakes an edge-triggered wait for
  // writability, so the wait needs no polling. The kernel wakes that wait while it still holds
  // one byte of the taken message's charge, which it returns just after: a count below what any
  // queued message is charged (its buffer's bookkeeping alone is hundreds of bytes) is an empty
  // queue, or the wake for the peer's last read would find the queue "not empty" and no later
  // wake would come. Called with write_mu_ held.
  // Less than any queued message's charge: what a message being released may still hold.
  static constexpr int kReleasedCharge = 64;
  Status WaitForRoom(int fd, size_t size, const Context& ctx, Duration limit, uint64_t gen) {
    const bool bounded = limit != kWaitForever;
    const MonoTime deadline = bounded ? ctx.clock().Monotonic() + limit : MonoTime();
    const int ep = room_ep_;
    bool watching = false;
    Status result = Ok();
    for (;;) {
      int queued = 0;
      if (::ioctl(fd, SIOCOUTQ, &queued) != 0) {
        result = Fail(ErrnoError("pipe write", errno));
        break;
      }
      if (queued < kReleasedCharge) unread_ = 0;
      if (unread_ == 0 || unread_ + size <= unread_limit_) break;
      if (!watching) {
        epoll_event ev{};
        ev.events = EPOLLOUT | EPOLLET;
        if (::epoll_ctl(ep, EPOLL_CTL_ADD, fd, &ev) != 0) {
          result = Fail(ErrnoError("pipe write", errno));
          break;
        }
        watching = true;
        continue;  // looked at again now that every read of the peer's wakes the wait
      }
      result = Wait(ep, POLLIN, ctx, bounded ? deadline - ctx.clock().Monotonic() : kWaitForever, gen,
                    [] { return false; });
      if (!result) break;
      epoll_event events[1];
      while (::epoll_wait(ep, events, 1, 0) > 0) {
      }
    }
    if (watching) ::epoll_ctl(ep, EPOLL_CTL_DEL, fd, nullptr);
    return result;
  }

  std::mutex mu_;
  std::condition_variable cv_;
  int fd_ = -1;
  bool closed_ = false;
  std::atomic<bool> closed_flag_{false};
  int active_ = 0;
  std::atomic<uint64_t> cancel_gen_{0};
  // The waits in progress, each woken by cancellation, close and a client's arrival.
  std::mutex waiters_mu_;
  std::vector<WakeFd*> waiters_;
  std::vector<std::shared_ptr<WakeFd>> spare_wakes_;
  bool ok_ = false;
  // Writes, one at a time, and what they left unread at the peer (see WaitForRoom).
  std::mutex write_mu_;
  size_t unread_limit_ = 0;
  size_t unread_ = 0;
  int room_ep_ = -1;  // with an unread limit: the edge-triggered watch of the peer's reads
  Status close_result_ = Ok();
  std::optional<PeerCredentials> peer_;
};

// A handle whose messages its Core carries, for either end: Close is each end's own, as a
// server instance has its name's table to leave first.
template <class Interface>
class CoreHandle : public Interface {
 public:
  bool ok() const { return core_.ok(); }
  Result<PipeMessage> Read(std::span<std::byte> buf, const Context& ctx, Duration limit) override {
    return core_.Read(buf, ctx, limit);
  }
  Status Write(ByteView data, const Context& ctx, Duration limit) override { return core_.Write(data, ctx, limit); }
  Result<PipeMessage> ReadWithDescriptors(std::span<std::byte> buf, std::vector<durable::UniqueFd>& fds, const Context& ctx,
                                          Duration limit) override {
    return core_.Read(buf, ctx, limit, &fds);
  }
  Status WriteWithDescriptors(ByteView data, std::span<const int> fds, const Context& ctx, Duration limit) override {
    return core_.Write(data, ctx, limit, fds);
  }
  Result<bool> Pending() override { return core_.Pending(); }
  void CancelPending() override { core_.CancelPending(); }
  bool Closed() const override { return core_.Closed(); }
  std::optional<PeerCredentials> Peer() const override { return const_cast<Core&>(core_).Peer(); }

 protected:
  Core core_;
};

class ClientHandle final : public CoreHandle<PipeHandle> {
 public:
  explicit ClientHandle(int fd) {
    core_.SetFd(fd);
    core_.SetPeer(SocketPeer(fd));
  }
  void SetUnreadLimit(size_t bytes) { core_.SetUnreadLimit(bytes); }
  ~ClientHandle() override { (void)core_.Close(); }
  Status Close() override { return core_.Close(); }
};

class InstanceImpl;

// What all instances of one name in this process share: the listening socket, the name lock
// and the acceptor thread.
struct NameState {
  pid_t owner = ::getpid();  // a forked child inherits the table but not the name
  std::string path;
  int lock_fd = -1;
  int listen_fd = -1;
  int max_instances = 1;
  uint32_t in_buffer_size = 0;
  uint32_t out_buffer_size = 0;
  PipeAdmit admit;
  WakeFd stop;
  std::mutex mu;
  std::vector<InstanceImpl*> instances;
  std::thread acceptor;

  ~NameState() {
    if (acceptor.joinable()) {
      stop.Signal();
      acceptor.join();
    }
    if (listen_fd >= 0) {
      ::unlink(path.c_str());
      CloseFd(listen_fd);
    }
    CloseFd(lock_fd);  // after the unlink, so a successor never loses its fresh socket
  }
  void AcceptLoop();
};

std::mutex g_names_mu;
std::map<std::string, std::weak_ptr<NameState>>& Names() {
  static auto* names = new std::map<std::string, std::weak_ptr<NameState>>();
  return *names;
}

class InstanceImpl final : public CoreHandle<PipeInstance> {
 public:
  explicit InstanceImpl(std::shared_ptr<NameState> name) : path_(name->path), name_(std::move(name)) {
    core_.SetUnreadLimit(name_->out_buffer_size);
  }
  ~InstanceImpl() override { (void)Close(); }

  const std::string& path() const override { return path_; }

  // Leaves the name's table, closes the handle, and lets the name go: the last instance's close
  // removes the socket file, stops the acceptor and drops the name lock, so the name may be
  // created anew at once, whether or not this object lives on.
  Status Close() override {
    std::shared_ptr<NameState> name;
    {
      std::lock_guard<std::mutex> lock(name_mu_);
      name = std::move(name_);
    }
    if (name && name->owner != ::getpid()) {
      // Inherited through fork: the name belongs to the parent. Leave its state alone, as
      // Create does (its destructor would unlink the parent's socket and stop its acceptor).
      new std::shared_ptr<NameState>(std::move(name));
      name.reset();
    }
    if (name) {
      std::lock_guard<std::mutex> lock(name->mu);
      auto& v = name->instances;
      for (auto it = v.begin(); it != v.end(); ++it) {
        if (*it == this) {
          v.erase(it);
          break;
        }
      }
    }
    Status closed = core_.Close();
    if (name) {
      // Under the table's lock, so that a Create of the same name waits until it is gone.
      std::lock_guard<std::mutex> lock(g_names_mu);
      name.reset();
    }
    return closed;
  }

  Status Accept(const Context& ctx, Duration limit) override {
    uint64_t gen;
    {
      std::lock_guard<std::mutex> lock(core_.mu());
      if (core_.closed_locked()) return Fail(WinError("pipe accept", kErrorInvalidHandle));
      if (core_.fd_locked() >= 0) return Ok();
      gen = core_.gen();
    }
    return core_.Wait(-1, 0, ctx, limit, gen, [this] {
      std::lock_guard<std::mutex> lock(core_.mu());
      return core_.fd_locked() >= 0 || core_.closed_locked();
    }).and_then([this]() -> Status {
      std::lock_guard<std::mutex> lock(core_.mu());
      if (core_.closed_locked()) return Fail(WinError("pipe accept", kErrorInvalidHandle));
      return Ok();
    });
  }

  void Disconnect() override { core_.DropClient(); }
  Result<int> DuplicateClient() override { return core_.DuplicateClient(); }

  bool Connected() const override {
    std::lock_guard<std::mutex> lock(const_cast<Core&>(core_).mu());
    return core_.fd_locked() >= 0;
  }

  bool Free() {
    std::lock_guard<std::mutex> lock(core_.mu());
    return !core_.closed_locked() && core_.fd_locked() < 0;
  }

  // Called by the acceptor with the name's lock held: takes the client when free.
  bool TryAssign(int fd) {
    std::lock_guard<std::mutex> lock(core_.mu());
    if (core_.closed_locked() || core_.fd_locked() >= 0) return false;
    core_.AssignLocked(fd);
    return true;
  }

 private:
  const std::string path_;
  std::mutex name_mu_;
  std::shared_ptr<NameState> name_;  // until Close
};

void SendGreeting(int fd, char g, uint32_t in_buffer_size = 0) {
  const uint8_t bytes[kGreetReadySize] = {static_cast<uint8_t>(g), static_cast<uint8_t>(in_buffer_size),
                                          static_cast<uint8_t>(in_buffer_size >> 8),
                                          static_cast<uint8_t>(in_buffer_size >> 16),
                                          static_cast<uint8_t>(in_buffer_size >> 24)};
  const size_t size = g == kGreetReady ? kGreetReadySize : 1;
  ssize_t n;
  do {
    n = ::send(fd, bytes, size, MSG_DONTWAIT | MSG_NOSIGNAL);
  } while (n < 0 && errno == EINTR);
}

void NameState::AcceptLoop() {
  for (;;) {
    pollfd pfd[2] = {{listen_fd, POLLIN, 0}, {stop.fd, POLLIN, 0}};
    if (::poll(pfd, 2, -1) < 0) {
      if (errno == EINTR) continue;
      return;
    }
    if (pfd[1].revents != 0) return;
    int c = ::accept4(listen_fd, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
    if (c < 0) {
      // Out of descriptors: back off briefly rather than spin; the stop fd still ends the wait.
      if (RestAfterAcceptFailure(errno, stop.fd, std::chrono::milliseconds(10)) == AcceptRest::kStopped) return;
      continue;
    }
    // Each message's sender comes with it, which also tells an empty message from the end of
    // the stream: a connection that cannot have it is not served.
    int on = 1;
    if (::setsockopt(c, SOL_SOCKET, SO_PASSCRED, &on, sizeof(on)) != 0) {
      ::close(c);
      continue;
    }
    std::optional<PeerCredentials> who = SocketPeer(c);
    if (!who || (admit && !admit(*who))) {
      SendGreeting(c, kGreetDenied);
      ::close(c);
      continue;
    }
    std::lock_guard<std::mutex> lock(mu);
    InstanceImpl* chosen = nullptr;
    for (InstanceImpl* inst : instances) {
      if (inst->Free()) {
        chosen = inst;
        break;
      }
    }
    if (chosen == nullptr) {
      SendGreeting(c, kGreetBusy);
      ::close(c);
      continue;
    }
    // The greeting goes first, so it precedes whatever the instance writes. An instance that
    // closed in between leaves the client with a broken pipe, as a server gone away would.
    SendGreeting(c, kGreetReady, in_buffer_size);
    if (!chosen->TryAssign(c)) ::close(c);
  }
}

}  // namespace

Result<std::string> PipePath(std::string_view root, std::string_view name) {
  if (name.substr(0, kPipeNamePrefix.size()) != kPipeNamePrefix) {
    return Fail(WinError("pipe name", kErrorInvalidParameter));
  }
  std::string_view rest = name.substr(kPipeNamePrefix.size());
  if (rest.substr(0, kPipeServicePrefix.size()) != kPipeServicePrefix) {
    return Fail(WinError("pipe name", kErrorInvalidParameter));
  }
  std::string_view middle;
  if (auto role = UnversionedRole(rest.substr(kPipeServicePrefix.size())); !role.empty()) {
    middle = rest.substr(kPipeServicePrefix.size() + role.size());
  } else if (rest.size() >= kPipeServicePrefix.size() + 4 && rest.substr(rest.size() - 3) == ".v1") {
    middle = rest.substr(kPipeServicePrefix.size(), rest.size() - kPipeServicePrefix.size() - 3);
  } else {
    return Fail(WinError("pipe name", kErrorInvalidParameter));
  }
  // One or more components, each non-empty.
  bool component_empty = true;
  for (char c : middle) {
    if (c == '.') {
      if (component_empty) return Fail(WinError("pipe name", kErrorInvalidParameter));
      component_empty = true;
    } else if (NameComponentChar(c)) {
      component_empty = false;
    } else {
      return Fail(WinError("pipe name", kErrorInvalidParameter));
    }
  }
  if (component_empty) return Fail(WinError("pipe name", kErrorInvalidParameter));
  if (root.empty() || root.front() != '/') return Fail(WinError("pipe name", kErrorInvalidParameter));
  std::string path = fmt::format("{}/{}", root, rest);
  if (path.size() <= kMaxSocketPath) return path;
  // Too long for a socket address: the name's digest, a file name no pipe name maps to directly
  // ("~" is not a name character), short enough for the folder-relative address.
  return fmt::format("{}/{}~{}", root, kPipeServicePrefix,
                     encoding::HexEncode(crypto::Sha256(AsBytes(std::string_view(rest)))));
}

std::string PublishedPipePath(std::string_view bound) {
  const size_t slash = bound.rfind('/');
  if (slash == std::string_view::npos) return std::string(bound);
  // ".<name>", the name itself no temporary name.
  const std::string_view file = bound.substr(slash + 1);
  if (file.size() < 2 || file[0] != '.' || file[1] == '.') return std::string(bound);
  return std::string(bound.substr(0, slash + 1)) + std::string(file.substr(1));
}

Result<std::unique_ptr<PipeHandle>> AdoptPipeConnection(durable::UniqueFd fd) {
  int domain = 0, type = 0;
  socklen_t len = sizeof(int);
  sockaddr_un peer{};
  socklen_t peer_len = sizeof(peer);
  if (!fd.valid() || ::getsockopt(fd.get(), SOL_SOCKET, SO_DOMAIN, &domain, &len) != 0 || domain != AF_UNIX ||
      ::getsockopt(fd.get(), SOL_SOCKET, SO_TYPE, &type, &len) != 0 || type != SOCK_SEQPACKET ||
      ::getpeername(fd.get(), reinterpret_cast<sockaddr*>(&peer), &peer_len) != 0) {
    return Fail(WinError("pipe adopt", kErrorInvalidHandle));
  }
  // Senders' credentials tell an empty message from the end of the stream, as on every handle.
  int on = 1;
  int flags = ::fcntl(fd.get(), F_GETFL);
  if (flags < 0 || ::fcntl(fd.get(), F_SETFL, flags | O_NONBLOCK) != 0 ||
      ::fcntl(fd.get(), F_SETFD, FD_CLOEXEC) != 0 ||
      ::setsockopt(fd.get(), SOL_SOCKET, SO_PASSCRED, &on, sizeof(on)) != 0) {
    return Fail(ErrnoError("pipe adopt", errno));
  }
  auto handle = std::make_unique<ClientHandle>(fd.Release());
  if (!handle->ok()) return Fail(ErrnoError("pipe adopt", errno));
  return std::unique_ptr<PipeHandle>(std::move(handle));
}

Result<std::unique_ptr<PipeHandle>> ConnectPipe(const std::string& path, const Context& ctx, Duration limit) {
  Result<SocketAddress> addr = SocketAddress::Of(path, "pipe open");
  if (!addr) return Fail(addr.error());
  if (auto err = ctx.Err()) return Fail(*err);
  int fd = ::socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) return Fail(ErrnoError("pipe open", errno));
  // The server's messages come with their sender, which also tells an empty one from the end.
  int on = 1;
  if (::setsockopt(fd, SOL_SOCKET, SO_PASSCRED, &on, sizeof(on)) != 0) {
    int e = errno;
    ::close(fd);
    return Fail(ErrnoError("pipe open", e));
  }
  int rc;
  do {
    rc = ::connect(fd, addr->get(), addr->size());
  } while (rc != 0 && errno == EINTR);
  if (rc != 0) {
    int e = errno;
    ::close(fd);
    if (e == EAGAIN) return Fail(WinError("pipe open", kErrorPipeBusy));  // the backlog is full
    return Fail(ErrnoError("pipe open", e));
  }
  auto handle = std::make_unique<ClientHandle>(fd);
  if (!handle->ok()) return Fail(ErrnoError("pipe open", errno));
  std::byte greeting[kGreetReadySize];
  auto m = handle->Read(greeting, ctx, limit);
  if (!m) {
    if (IsContextError(m.error())) return Fail(m.error());
    if (IsWinError(m.error(), kErrorBrokenPipe)) return Fail(WinError("pipe open", kErrorPipeBusy));
    return Fail(m.error());
  }
  if (m->size == 0) return Fail(WinError("pipe open", kErrorBadPipe));
  switch (static_cast<char>(greeting[0])) {
    case kGreetReady:
      if (m->size != kGreetReadySize) return Fail(WinError("pipe open", kErrorBadPipe));
      handle->SetUnreadLimit(uint32_t(greeting[1]) | uint32_t(greeting[2]) << 8 | uint32_t(greeting[3]) << 16 |
                             uint32_t(greeting[4]) << 24);
      if (!handle->ok()) return Fail(ErrnoError("pipe open", errno));
      return std::unique_ptr<PipeHandle>(std::move(handle));
    case kGreetBusy: return Fail(WinError("pipe open", kErrorPipeBusy));
    case kGreetDenied: return Fail(WinError("pipe open", kErrorAccessDenied));
    default: return Fail(WinError("pipe open", kErrorBadPipe));
  }
}

Result<std::unique_ptr<PipeInstance>> PipeInstance::Create(const PipeServerOptions& options) {
  if (options.max_instances < 1 || options.max_instances > 255) {
    return Fail(WinError("pipe create", kErrorInvalidParameter));
  }
  std::unique_lock<std::mutex> lock(g_names_mu);
  std::shared_ptr<NameState> name = Names()[options.path].lock();
  if (name && name->owner != ::getpid()) {
    // Inherited through fork: the name belongs to the parent. Leave its state alone (its
    // destructor would unlink the parent's socket) and try the name as any other process.
    new std::shared_ptr<NameState>(std::move(name));
    name.reset();
  }
  if (name) {
    if (options.first) return Fail(WinError("pipe create", kErrorAccessDenied));
    std::lock_guard<std::mutex> nlock(name->mu);
    if (static_cast<int>(name->instances.size()) >= name->max_instances) {
      return Fail(WinError("pipe create", kErrorPipeBusy));
    }
  } else {
    name = std::make_shared<NameState>();
    name->path = options.path;
    name->max_instances = options.max_instances;
    name->in_buffer_size = options.in_buffer_size;
    name->out_buffer_size = options.out_buffer_size;
    name->admit = options.admit;
    if (name->stop.fd < 0) return Fail(ErrnoError("pipe create", errno));
    std::string lock_path = options.path + ".lock";
    name->lock_fd = ::open(lock_path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (name->lock_fd < 0) return Fail(ErrnoError("pipe create", errno));
    struct flock fl {};
    fl.l_type = F_WRLCK;
    fl.l_whence = SEEK_SET;
    fl.l_start = 0;
    fl.l_len = 1;
    if (::fcntl(name->lock_fd, F_OFD_SETLK, &fl) != 0) {
      // Another process serves this name.
      return Fail(WinError("pipe create", kErrorAccessDenied));
    }
    struct stat st {};
    if (::lstat(options.path.c_str(), &st) == 0) {
      // Left behind by a server that is gone (it no longer holds the lock).
      if (!S_ISSOCK(st.st_mode) || ::unlink(options.path.c_str()) != 0) {
        return Fail(WinError("pipe create", kErrorAccessDenied));
      }
    }
    // Bind under a temporary name, set owner and access list, listen, then rename into place:
    // the name never exists without its access list.
    // The temporary name is the pipe's own file name behind a dot (PublishedPipePath): a socket
    // keeps the address it was bound to, so its accepted connections are named by this one, not
    // by the name it is renamed to. The name's lock makes it this server's alone.
    const size_t slash = options.path.rfind('/');
    std::string tmp = options.path.substr(0, slash + 1) + "." + options.path.substr(slash + 1);
    if (::lstat(tmp.c_str(), &st) == 0) {
      // Left behind by a server that ended between its bind and its rename.
      if (!S_ISSOCK(st.st_mode) || ::unlink(tmp.c_str()) != 0) {
        return Fail(WinError("pipe create", kErrorAccessDenied));
      }
    }
    Result<SocketAddress> taddr = SocketAddress::Of(tmp, "pipe create");
    if (!taddr) return Fail(taddr.error());
    int lfd = ::socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (lfd < 0) return Fail(ErrnoError("pipe create", errno));
    int on = 1;
    auto fail = [&](Error e) -> Result<std::unique_ptr<PipeInstance>> {
      ::unlink(tmp.c_str());
      ::close(lfd);
      return Fail(std::move(e));
    };
    if (::setsockopt(lfd, SOL_SOCKET, SO_PASSCRED, &on, sizeof(on)) != 0) return fail(ErrnoError("pipe create", errno));
    if (::bind(lfd, taddr->get(), taddr->size()) != 0) {
      return fail(ErrnoError("pipe create", errno));
    }
    if (auto s = ApplyPipeAccess(tmp, options.access); !s) return fail(s.error());
    if (::listen(lfd, 16) != 0) return fail(ErrnoError("pipe create", errno));
    if (::rename(tmp.c_str(), options.path.c_str()) != 0) return fail(ErrnoError("pipe create", errno));
    name->listen_fd = lfd;
    NameState* raw = name.get();
    name->acceptor = std::thread([raw] { raw->AcceptLoop(); });
    Names()[options.path] = name;
  }
  auto inst = std::make_unique<InstanceImpl>(name);
  if (!inst->ok()) {
    const int e = errno;
    lock.unlock();  // the instance's close takes the table's lock
    inst.reset();
    return Fail(ErrnoError("pipe create", e));
  }
  {
    std::lock_guard<std::mutex> nlock(name->mu);
    name->instances.push_back(inst.get());
  }
  return std::unique_ptr<PipeInstance>(std::move(inst));
}

}  // namespace kiv::platform

#include "shell/application/single_instance_posix.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <vector>

namespace kiv::shell::application {

namespace {

// A hand-over text is the sender's command line: far below this.
constexpr size_t kMaxMessage = 4u << 20;

std::string Base(const std::string& dir, const std::string& unique_id) { return dir + "/dravo-app-" + unique_id; }

bool FillAddress(const std::string& path, sockaddr_un& addr) {
  std::memset(&addr, 0, sizeof(addr));
  addr.sun_family = AF_UNIX;
  if (path.size() >= sizeof(addr.sun_path)) return false;
  std::memcpy(addr.sun_path, path.data(), path.size());
  return true;
}

Status CheckId(const std::string& unique_id) {
  if (unique_id.empty()) return Fail(Error::New("UniqueID is required for single instance lock"));
  // The id becomes part of a file name: a separator would place the lock elsewhere.
  if (unique_id.find_first_of(std::string("/\0", 2)) != std::string::npos || unique_id == "." || unique_id == "..") {
    return Fail(Error::New("UniqueID may not hold '/' or NUL"));
  }
  return Ok();
}

}  // namespace

Result<std::unique_ptr<SingleInstanceLock>> SingleInstanceLock::Acquire(const std::string& dir, const std::string& unique_id,
                                                                        std::function<bool(const std::string&)> on_message,
                                                                        Duration read_limit) {
  if (Status st = CheckId(unique_id); !st) return Fail(st.error());
  std::unique_ptr<SingleInstanceLock> lock(new SingleInstanceLock());
  lock->on_message_ = std::move(on_message);
  lock->read_limit_ = read_limit;
  std::string base = Base(dir, unique_id);
  lock->lock_fd_ = ::open((base + "-sim").c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (lock->lock_fd_ < 0) return Fail(Error::New(std::string("application is already running: ") + std::strerror(errno)));
  struct flock fl {};
  fl.l_type = F_WRLCK;
  fl.l_whence = SEEK_SET;
  if (::fcntl(lock->lock_fd_, F_OFD_SETLK, &fl) != 0) return Fail(Error::New("application is already running"));

  // The holder owns the socket name: one left by a holder that died is taken over.
  lock->socket_path_ = base + "-siw";
  sockaddr_un addr;
  if (!FillAddress(lock->socket_path_, addr)) return Fail(Error::New("single instance socket path too long"));
  ::unlink(lock->socket_path_.c_str());
  lock->listen_fd_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (lock->listen_fd_ < 0) return Fail(Error::New(std::string("socket: ") + std::strerror(errno)));
  mode_t old = ::umask(0177);
  int bound = ::bind(lock->listen_fd_, reinterpret_cast<sockaddr*>(&addr), sizeof(addr));
  ::umask(old);
  if (bound != 0 || ::listen(lock->listen_fd_, 8) != 0) return Fail(Error::New(std::string("bind: ") + std::strerror(errno)));
  if (::pipe2(lock->stop_fds_, O_CLOEXEC) != 0) return Fail(Error::New(std::string("pipe: ") + std::strerror(errno)));
  lock->spare_fd_ = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
  lock->thread_ = std::thread([raw = lock.get()] { raw->Serve(); });
  return lock;
}

namespace {

struct Pending {
  int fd;
  MonoTime deadline;
  std::string text;
};

int PollTimeout(const std::vector<Pending>& conns, MonoTime now) {
  if (conns.empty()) return -1;
  MonoTime first = conns.front().deadline;
  for (const Pending& c : conns) first = std::min(first, c.deadline);
  if (first <= now) return 0;
  auto ms = std::chrono::ceil<std::chrono::milliseconds>(first - now).count();
  return static_cast<int>(std::min<int64_t>(ms, 60'000));
}

// Sets how long a blocking connect, send or receive on `fd` may wait.
void LimitWaits(int fd, Duration limit) {
  auto us = std::chrono::duration_cast<std::chrono::microseconds>(limit).count();
  if (us <= 0) us = 1;
  timeval tv{};
  tv.tv_sec = static_cast<time_t>(us / 1'000'000);
  tv.tv_usec = static_cast<suseconds_t>(us % 1'000'000);
  (void)::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof(tv));
  (void)::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof(tv));
}

}  // namespace

bool SingleInstanceLock::ShedPending() {
  if (spare_fd_ < 0) return false;
  ::close(spare_fd_);
  spare_fd_ = -1;
  int conn = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
  if (conn >= 0) ::close(conn);
  spare_fd_ = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
  return conn >= 0;
}

void SingleInstanceLock::Serve() {
  Clock& clock = SystemClock();
  std::vector<Pending> conns;
  auto drop_all = [&] {
    for (Pending& c : conns) ::close(c.fd);
    conns.clear();
  };
  char buf[4096];
  for (;;) {
    std::vector<pollfd> fds;
    fds.push_back({stop_fds_[0], POLLIN, 0});
    fds.push_back({listen_fd_, POLLIN, 0});
    for (const Pending& c : conns) fds.push_back({c.fd, POLLIN, 0});
    if (::poll(fds.data(), fds.size(), PollTimeout(conns, clock.Monotonic())) < 0) {
      if (errno == EINTR) continue;
      drop_all();
      return;
    }
    // A client that stays silent does not hold up the release.
    if (fds[0].revents != 0) {
      drop_all();
      return;
    }
    // Each connection reads side by side with the others; one that ends or runs out of time
    // leaves the set.
    std::vector<Pending> kept;
    for (size_t i = 0; i < conns.size(); ++i) {
      Pending& c = conns[i];
      bool done = false, ok = false;
      if (fds[i + 2].revents != 0) {
        ssize_t n = ::read(c.fd, buf, sizeof(buf));
        if (n < 0 && (errno == EINTR || errno == EAGAIN)) {
        } else if (n <= 0) {
          done = true;
          ok = n == 0;
        } else if (c.text.size() + static_cast<size_t>(n) > kMaxMessage) {
          done = true;
        } else {
          c.text.append(buf, static_cast<size_t>(n));
        }
      }
      if (!done && clock.Monotonic() >= c.deadline) done = true;
      if (!done) {
        kept.push_back(std::move(c));
        continue;
      }
      if (ok && on_message_) ok = on_message_(c.text);
      if (ok) {
        // The client may be gone already: no SIGPIPE for the answer.
        char ack = 0;
        (void)!::send(c.fd, &ack, 1, MSG_NOSIGNAL | MSG_DONTWAIT);
      }
      ::close(c.fd);
    }
    conns = std::move(kept);
    if (fds[1].revents == 0) continue;
    int conn = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
    if (conn < 0) {
      if (errno == EINTR || errno == EAGAIN || errno == ECONNABORTED) continue;
      // Out of descriptors or memory: the pending connection would keep the listener awake, so
      // it is shed with the reserve descriptor, or the listener rests before it tries again.
      if ((errno == EMFILE || errno == ENFILE) && ShedPending()) continue;
      pollfd stop{stop_fds_[0], POLLIN, 0};
      (void)::poll(&stop, 1, 100);
      continue;
    }
    // Only the same user's processes may hand over.
    ucred cred{};
    socklen_t len = sizeof(cred);
    if (::getsockopt(conn, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0 || cred.uid != ::getuid()) {
      ::close(conn);
      continue;
    }
    if (conns.size() >= kMaxPendingHandOvers) {
      ::close(conn);
      continue;
    }
    conns.push_back(Pending{conn, clock.Monotonic() + read_limit_, {}});
  }
}

Status SingleInstanceLock::Notify(const std::string& dir, const std::string& unique_id, const std::string& message,
                                  Duration limit) {
  if (Status st = CheckId(unique_id); !st) return st;
  sockaddr_un addr;
  if (!FillAddress(Base(dir, unique_id) + "-siw", addr)) return Fail(Error::New("unable to notify other instance"));
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return Fail(Error::New("unable to notify other instance"));
  LimitWaits(fd, limit);
  // The command line goes only to a holder of this user: another user's socket at the name
  // is not told it.
  ucred cred{};
  socklen_t len = sizeof(cred);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0 ||
      ::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0 || cred.uid != ::getuid()) {
    ::close(fd);
    return Fail(Error::New("unable to notify other instance"));
  }
  size_t sent = 0;
  while (sent < message.size()) {
    ssize_t n = ::send(fd, message.data() + sent, message.size() - sent, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    sent += static_cast<size_t>(n);
  }
  ::shutdown(fd, SHUT_WR);
  // Waits for the holder to take the text; its answer's value is not used. A holder that closes
  // without it, or has not answered in time, did not take it.
  char ack;
  ssize_t got;
  while ((got = ::read(fd, &ack, 1)) < 0 && errno == EINTR) {
  }
  ::close(fd);
  if (got != 1) return Fail(Error::New("unable to notify other instance"));
  return Ok();
}

void SingleInstanceLock::Release() {
  if (stop_fds_[1] >= 0) {
    char b = 1;
    (void)!::write(stop_fds_[1], &b, 1);
  }
  if (thread_.joinable()) thread_.join();
  if (listen_fd_ >= 0) {
    ::close(listen_fd_);
    ::unlink(socket_path_.c_str());
    listen_fd_ = -1;
  }
  for (int& fd : stop_fds_) {
    if (fd >= 0) ::close(fd);
    fd = -1;
  }
  if (spare_fd_ >= 0) ::close(spare_fd_);
  spare_fd_ = -1;
  if (lock_fd_ >= 0) ::close(lock_fd_);
  lock_fd_ = -1;
}

SingleInstanceLock::~SingleInstanceLock() { Release(); }

}  // namespace kiv::shell::application

namespace kiv::shell::application {

namespace {

constexpr const char* kAlreadyRunning = "application is already running";

// The process's full command line, program path first.
std::vector<std::string> CommandLine() {
  std::vector<std::string> args;
  int fd = ::open("/proc/self/cmdline", O_RDONLY | O_CLOEXEC);
  if (fd < 0) return args;
  std::string text;
  char buf[4096];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof(buf));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    text.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  size_t start = 0;
  while (start < text.size()) {
    size_t end = text.find('\0', start);
    if (end == std::string::npos) end = text.size();
    args.push_back(text.substr(start, end - start));
    start = end + 1;
  }
  return args;
}

std::string WorkingDir() {
  std::vector<char> buf(4096);
  for (;;) {
    if (::getcwd(buf.data(), buf.size()) != nullptr) return buf.data();
    if (errno != ERANGE || buf.size() >= (1u << 20)) return "";
    buf.resize(buf.size() * 2);
  }
}

}  // namespace

bool IsAlreadyRunning(const Error& err) { return err.Text().rfind(kAlreadyRunning, 0) == 0; }

singleInstanceManager::singleInstanceManager(SingleInstanceOptions options, Deps deps)
    : singleInstanceManager(std::move(options), std::move(deps), WithCancel(Context::Background())) {}

singleInstanceManager::singleInstanceManager(SingleInstanceOptions options, Deps deps, std::pair<Context, Canceler> ctx)
    : options_(std::move(options)), deps_(std::move(deps)), ctx_(std::move(ctx.first)), cancel_(std::move(ctx.second)) {}

singleInstanceManager::~singleInstanceManager() { release(); }

std::pair<std::unique_ptr<singleInstanceManager>, Status> singleInstanceManager::New(SingleInstanceOptions options, Deps deps) {
  std::unique_ptr<singleInstanceManager> manager(new singleInstanceManager(std::move(options), std::move(deps)));
  singleInstanceManager* raw = manager.get();
  if (raw->deps_.start) raw->deps_.start([raw](const Context& ctx) { raw->Listen(ctx); });
  auto lock = SingleInstanceLock::Acquire(raw->deps_.dir, raw->options_.UniqueID, [raw](const std::string& text) {
    // The sender waits until the text is queued, for queue_wait at most; a release frees a
    // wait for room.
    auto [ctx, cancel] = WithTimeout(raw->ctx_, raw->deps_.queue_wait);
    bool queued = static_cast<bool>(raw->texts_.Send(ctx, text));
    cancel();
    return queued;
  });
  if (!lock) {
    if (IsAlreadyRunning(lock.error())) return {std::move(manager), Fail(lock.error())};
    return {nullptr, Fail(lock.error())};
  }
  raw->lock_ = std::move(*lock);
  return {std::move(manager), Ok()};
}

void singleInstanceManager::Listen(const Context& ctx) {
  for (;;) {
    auto text = texts_.Receive(ctx);
    if (!text) return;
    auto data = ReadSecondInstanceMessage(*text, options_.EncryptionKey);
    if (!data || !options_.OnSecondInstanceLaunch) continue;
    try {
      options_.OnSecondInstanceLaunch(*data);
    } catch (...) {
      if (deps_.on_panic) deps_.on_panic(std::current_exception());
    }
  }
}

Status singleInstanceManager::notifyFirstInstance() {
  SecondInstanceData data{CommandLine(), WorkingDir(), options_.AdditionalData};
  auto message = SecondInstanceMessage(data, options_.EncryptionKey);
  if (!message) return Fail(message.error());
  return SingleInstanceLock::Notify(deps_.dir, options_.UniqueID, *message);
}

void singleInstanceManager::release() {
  cancel_();
  if (lock_) lock_->Release();
  texts_.Close();
}

}  // namespace kiv::shell::application

#include "p2p/ownerauth/server.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <span>
#include <system_error>
#include <utility>
#include <vector>

#include "base/crypto/crypto.h"
#include "base/durable/durable.h"
#include "base/encoding/encoding.h"
#include "base/secret/secret.h"
#include "platform/io/accept.h"

namespace kiv::p2p::ownerauth {
namespace {

using namespace std::chrono_literals;

constexpr int kSlots = 4;
constexpr Duration kConnectionDeadline = 150s;
constexpr Duration kRequestDeadline = 5s;
constexpr Duration kActionLifetime = 145s;
constexpr Duration kGrantLifetime = 120s;
// How long one wait on a socket lasts before the deadline, the closing and the context are
// looked at again.
constexpr int kPollSliceMs = 20;
// How long a connect to a full backlog waits before it is tried again, on the context's clock.
constexpr Duration kConnectRetry = 20ms;
// How long the accept loop waits after running out of descriptors, on the serving context's clock.
constexpr Duration kAcceptBackoff = 50ms;

Error SysError(std::string_view what, int e) {
  return Error::New(std::string(what) + ": " + std::generic_category().message(e)).WithPayload(durable::OsError{e});
}

tl::unexpected<Error> Refused() { return Fail(ErrProfileRefused()); }

Result<sockaddr_un> SocketAddress(const std::string& path) {
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  // The path fills sun_path whole when it is exactly its size: the length passed with the
  // address ends it, no terminator needed.
  if (path.empty() || path.size() > sizeof(addr.sun_path)) return Refused();
  std::memcpy(addr.sun_path, path.data(), path.size());
  return addr;
}

// Waits until the socket is ready for `events` (or hung up). False at the deadline, once `stop`
// is raised, or when polling fails.
bool WaitReady(int fd, short events, const Clock& clock, MonoTime deadline, const std::atomic<bool>* stop) {
  while (true) {
    if ((stop != nullptr && stop->load()) || clock.Monotonic() >= deadline) return false;
    pollfd p{fd, events, 0};
    const int r = ::poll(&p, 1, kPollSliceMs);
    if (r > 0) return true;
    if (r < 0 && errno != EINTR) return false;
  }
}

// Connects a non-blocking socket. A local socket whose backlog is full refuses with EAGAIN and
// never signals readiness, so the connect is tried again every slice until the deadline or the
// context's end. The socket is blocking again once connected.
kiv::Status ConnectBounded(int fd, const sockaddr_un& addr, const Context& ctx, MonoTime deadline) {
  const Clock& clock = ctx.clock();
  while (::connect(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof(addr)) != 0) {
    if (errno != EAGAIN && errno != EINTR) return Fail(SysError("connect owner socket", errno));
    if (auto e = ctx.Err()) return Fail(*e);
    if (clock.Monotonic() >= deadline) return Fail(SysError("connect owner socket", ETIMEDOUT));
    // The pause ends early at the deadline; the checks above then say why.
    auto [pause, stop] = WithDeadline(ctx, deadline);
    (void)pause.Sleep(kConnectRetry);
  }
  const int flags = ::fcntl(fd, F_GETFL);
  if (flags < 0 || ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK) != 0) return Fail(SysError("owner socket", errno));
  return Ok();
}

// Wipes one text when it goes out of scope, so the tokens, passwords and lines that carry them
// never reach freed memory from here. Declared just after what it wipes, it ends first.
class WipeOnExit {
 public:
  explicit WipeOnExit(std::string& text) : text_(&text) {}
  explicit WipeOnExit(Bytes& bytes) : bytes_(&bytes) {}
  WipeOnExit(const WipeOnExit&) = delete;
  WipeOnExit& operator=(const WipeOnExit&) = delete;
  ~WipeOnExit() {
    if (text_ != nullptr) Wipe(*text_);
    if (bytes_ != nullptr) Wipe(*bytes_);
  }

 private:
  std::string* text_ = nullptr;
  Bytes* bytes_ = nullptr;
};

bool SameText(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  unsigned char diff = 0;
  for (std::size_t i = 0; i < a.size(); ++i) diff |= static_cast<unsigned char>(a[i] ^ b[i]);
  return diff == 0;
}

kiv::Status SendAll(int fd, std::string_view data, const Clock& clock, MonoTime deadline,
                    const std::atomic<bool>* stop) {
  while (!data.empty()) {
    if (!WaitReady(fd, POLLOUT, clock, deadline, stop)) return Fail(SysError("write owner socket", ETIMEDOUT));
    const ssize_t n = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
    if (n < 0) {
      if (errno == EINTR || errno == EAGAIN) continue;
      return Fail(SysError("write owner socket", errno));
    }
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  return Ok();
}

struct Identity {
  dev_t dev = 0;
  ino_t ino = 0;
};

// The socket entry as the stale-socket check needs it: a socket, no link, and its identity.
Result<Identity> ExamineSocket(const std::string& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0 || S_ISLNK(st.st_mode) || !S_ISSOCK(st.st_mode)) return Refused();
  return Identity{st.st_dev, st.st_ino};
}

// Removes a socket left by a server that is gone; refuses a live one or anything suspicious.
kiv::Status recoverOwnerSocket(const std::string& state_dir, const std::string& path, NamespaceVerifier& ns) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) {
    if (errno == ENOENT) return Ok();
    return Refused();
  }
  Result<Identity> first = ExamineSocket(path);
  if (!first) return Fail(first.error());
  if (kiv::Status s = ns.Verify(state_dir); !s) return s;
  auto addr = SocketAddress(path);
  if (!addr) return Fail(addr.error());
  durable::UniqueFd probe(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  if (probe.get() < 0) return Refused();
  if (::connect(probe.get(), reinterpret_cast<const sockaddr*>(&*addr), sizeof(*addr)) == 0 || errno != ECONNREFUSED) {
    // Someone answers (or the answer is not the plain refusal of a dead socket).
    return Refused();
  }
  if (kiv::Status s = verifyOwnerDirectoryPath(state_dir); !s) return s;
  if (kiv::Status s = ns.Verify(state_dir); !s) return s;
  Result<Identity> again = ExamineSocket(path);
  if (!again || again->dev != first->dev || again->ino != first->ino) return Refused();
  if (::unlink(path.c_str()) != 0) return Fail(SysError("remove " + path, errno));
  return Ok();
}

Event Refusal(std::string_view reason) {
  Event e;
  e.Outcome = "refused";
  e.Reason = std::string(reason);
  return e;
}

}  // namespace

struct Server::Conn {
  explicit Conn(int descriptor) : fd(descriptor) {}
  ~Conn() {
    if (fd >= 0) ::close(fd);
  }
  const int fd;
  std::mutex write_mu;
};

Server::Server(ServerConfig config) : config_(std::move(config)) {}

Server::~Server() {
  Close();
  if (listen_fd_ >= 0) ::close(listen_fd_);
}

std::string Server::SocketPath() const { return config_.StateDir + "/" + std::string(kOwnerSocketFile); }
std::string Server::TokenPath() const { return config_.StateDir + "/" + std::string(kOwnerTokenFile); }

Result<std::shared_ptr<Server>> Server::Listen(ServerConfig config) {
  if (!config.Namespace || !config.handler || !config.grants || config.HostID.empty() ||
      config.grants->HostID() != config.HostID) {
    return Refused();
  }
  if (kiv::Status s = verifyOwnerDirectoryPath(config.StateDir); !s) return Fail(s.error());
  if (kiv::Status s = config.Namespace->Prepare(config.StateDir); !s) return Fail(s.error());
  if (kiv::Status s = config.Namespace->Verify(config.StateDir); !s) return Fail(s.error());
  std::shared_ptr<Server> server(new Server(std::move(config)));
  const std::string path = server->SocketPath();
  auto addr = SocketAddress(path);
  if (!addr) return Fail(addr.error());
  if (kiv::Status s = recoverOwnerSocket(server->config_.StateDir, path, *server->config_.Namespace); !s) {
    return Fail(s.error());
  }
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return Fail(SysError("socket", errno));
  server->listen_fd_ = fd;
  const mode_t old_mask = ::umask(0177);
  const int bound = ::bind(fd, reinterpret_cast<const sockaddr*>(&*addr), sizeof(*addr));
  const int bind_errno = errno;
  ::umask(old_mask);
  if (bound != 0) return Fail(SysError("bind " + path, bind_errno));
  server->bound_ = true;
  if (::listen(fd, 16) != 0) {
    const int e = errno;
    server->Close();
    return Fail(SysError("listen " + path, e));
  }
  if (kiv::Status s = protectSocket(path); !s) {
    server->Close();
    return Fail(s.error());
  }
  kiv::Status first = Ok();
  {
    std::lock_guard lock(server->mu_);
    first = server->rotate();
  }
  if (!first) {
    server->Close();
    return Fail(first.error());
  }
  return server;
}

kiv::Status Server::rotate() {
  Bytes random = crypto::RandomBytes(32);
  const WipeOnExit wipe_random(random);
  std::string token = encoding::Base64UrlEncode(random);
  const WipeOnExit wipe_token(token);
  const std::string path = TokenPath();
  if (::unlink(path.c_str()) != 0 && errno != ENOENT) return Fail(SysError("remove " + path, errno));
  Result<durable::UniqueFd> file = createToken(path);
  if (!file) return Fail(file.error());
  made_token_ = true;
  TokenRecord record{1, config_.HostID, token};
  const WipeOnExit wipe_record(record.TokenBase64);
  std::string text = EncodeTokenRecord(record);
  const WipeOnExit wipe_text(text);
  kiv::Status written = Ok();
  for (std::string_view rest = text; !rest.empty();) {
    const ssize_t n = ::write(file->get(), rest.data(), rest.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      written = Fail(SysError("write " + path, errno));
      break;
    }
    rest.remove_prefix(static_cast<std::size_t>(n));
  }
  const int fd = file->Release();
  const int closed = ::close(fd);
  if (!written) return written;
  if (closed != 0) return Fail(SysError("close " + path, errno));
  if (kiv::Status s = config_.Namespace->Verify(config_.StateDir); !s) return s;
  Wipe(token_);
  token_ = token;
  return Ok();
}

kiv::Status Server::Close() {
  std::call_once(once_, [this] {
    {
      std::lock_guard lock(mu_);
      closed_ = true;
      config_.grants->invalidate();
      if (made_token_) ::unlink(TokenPath().c_str());
      Wipe(token_);
    }
    {
      std::lock_guard lock(closed_mu_);
    }
    closed_cv_.notify_all();
    {
      std::lock_guard lock(conn_mu_);
      for (const std::shared_ptr<Conn>& c : conns_) ::shutdown(c->fd, SHUT_RDWR);
    }
    if (listen_fd_ >= 0) ::shutdown(listen_fd_, SHUT_RDWR);
    if (bound_) ::unlink(SocketPath().c_str());
  });
  return Ok();
}

kiv::Status Server::Serve(const Context& ctx) {
  std::thread watcher([this, ctx] {
    std::unique_lock lock(closed_mu_);
    (void)ctx.Wait(lock, closed_cv_, [this] { return closed_.load(); });
    lock.unlock();
    Close();
  });
  struct Task {
    std::thread thread;
    std::shared_ptr<std::atomic<bool>> done;
  };
  std::vector<Task> tasks;
  kiv::Status result = Ok();
  while (!closed_) {
    // Finished connection tasks are joined as the loop goes.
    for (auto it = tasks.begin(); it != tasks.end();) {
      if (it->done->load()) {
        it->thread.join();
        it = tasks.erase(it);
      } else {
        ++it;
      }
    }
    pollfd p{listen_fd_, POLLIN, 0};
    const int r = ::poll(&p, 1, kPollSliceMs);
    if (r == 0 || (r < 0 && errno == EINTR)) continue;
    if (closed_) break;
    if (r < 0) {
      result = Fail(SysError("poll owner socket", errno));
      break;
    }
    const int c = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (c < 0) {
      if (errno == EINTR || errno == EAGAIN || errno == ECONNABORTED) continue;
      // Out of descriptors or memory for now: the connection waits in the backlog while the
      // server backs off, and is accepted once a descriptor is free again.
      if (platform::AcceptShortOfResources(errno)) {
        auto [pause, stop] = WithTimeout(ctx, kAcceptBackoff);
        std::unique_lock lock(closed_mu_);
        (void)pause.Wait(lock, closed_cv_, [this] { return closed_.load(); });
        continue;
      }
      if (!closed_) result = Fail(SysError("accept owner socket", errno));
      break;
    }
    if (slots_.load() >= kSlots) {
      ::close(c);
      continue;
    }
    auto conn = std::make_shared<Conn>(c);
    {
      std::lock_guard lock(conn_mu_);
      if (closed_) break;
      conns_.insert(conn);
    }
    ++slots_;
    auto done = std::make_shared<std::atomic<bool>>(false);
    tasks.push_back({std::thread([this, ctx, conn, done] {
                       handle(ctx, conn);
                       {
                         std::lock_guard lock(conn_mu_);
                         conns_.erase(conn);
                       }
                       --slots_;
                       done->store(true);
                     }),
                     done});
  }
  for (Task& t : tasks) t.thread.join();
  const bool was_closed = closed_.load();
  Close();
  watcher.join();
  return was_closed ? Ok() : result;
}

void Server::handle(const Context& ctx, const std::shared_ptr<Conn>& conn) {
  const Clock& clock = ctx.clock();
  const MonoTime all = clock.Monotonic() + kConnectionDeadline;
  if (config_.ExpectedUID) return;
  const MonoTime request_deadline = std::min(all, clock.Monotonic() + kRequestDeadline);
  Result<std::string> line = readLine(
      [&](char* buf, std::size_t n) -> long {
        if (!WaitReady(conn->fd, POLLIN, clock, request_deadline, &closed_)) return -1;
        return static_cast<long>(::recv(conn->fd, buf, n, 0));
      },
      kMaxRequestLine);
  if (!line) return;
  const WipeOnExit wipe_line(*line);
  std::string request_id;
  std::string action;
  auto write = [&](const Event& e) -> kiv::Status {
    Result<std::string> text = EncodeEventLine(e, request_id, action);
    if (!text) return Fail(text.error());
    const WipeOnExit wipe_text(*text);
    std::lock_guard lock(conn->write_mu);
    return SendAll(conn->fd, *text, clock, all, nullptr);
  };
  Result<Request> request = decodeRequest(*line);
  std::string no_token;
  const WipeOnExit wipe_token(request ? request->TokenBase64 : no_token);
  if (!request) {
    (void)write(Refusal("bad-request"));
    return;
  }
  request_id = request->RequestID;
  action = request->Action;
  {
    std::unique_lock lock(mu_);
    if (closed_) return;
    if (!config_.Namespace->Verify(config_.StateDir)) {
      lock.unlock();
      (void)write(Refusal("profile-refused"));
      Close();
      return;
    }
    if (request->HostID != config_.HostID) {
      lock.unlock();
      (void)write(Refusal("wrong-host"));
      return;
    }
    if (!SameText(request->TokenBase64, token_)) {
      lock.unlock();
      (void)write(Refusal("bad-token"));
      return;
    }
    if (!rotate()) {
      lock.unlock();
      Close();
      return;
    }
  }
  if (action == "status") {
    (void)write(config_.handler->Status());
    return;
  }
  std::unique_lock mutating(mutating_, std::try_to_lock);
  if (!mutating.owns_lock()) {
    (void)write(Refusal("busy"));
    return;
  }
  if (closed_) {
    (void)write(Refusal("profile-refused"));
    return;
  }
  std::vector<std::string> changes;
  if (action == "off") changes = {"set"};
  if (action == "rotate") changes = {"clear", "rotate"};
  if (action == "require") changes = {"clear"};
  Grants::Release release;
  {
    std::unique_lock lock(mu_);
    if (closed_) return;
    Result<Grants::Release> armed = config_.grants->arm(changes, kGrantLifetime);
    lock.unlock();
    if (!armed) {
      (void)write(Refusal("busy"));
      return;
    }
    release = std::move(*armed);
  }
  auto scoped = WithDeadline(ctx, clock.Monotonic() + kActionLifetime);
  const Context& action_ctx = scoped.first;
  Canceler& cancel = scoped.second;
  // Ends the action when the server closes, or when the client sends anything, closes, half-closes
  // or lets the connection's deadline pass.
  std::atomic<bool> finished{false};
  std::thread watcher([&] {
    while (!finished.load()) {
      if (closed_.load() || clock.Monotonic() >= all) break;
      pollfd p{conn->fd, POLLIN, 0};
      const int r = ::poll(&p, 1, kPollSliceMs);
      if (r > 0 || (r < 0 && errno != EINTR)) break;
    }
    if (!finished.load()) cancel();
  });
  Event result = config_.handler->HandleOwnerAction(action_ctx, action, write);
  std::string no_password;
  const WipeOnExit wipe_password(result.Password ? *result.Password : no_password);
  (void)write(result);
  finished = true;
  watcher.join();
  cancel();
  release();
}

Result<Event> Do(const Context& ctx, const std::string& state_dir, std::string_view action,
                 const std::function<void(const Event&)>& progress) {
  const std::string token_path = state_dir + "/" + std::string(kOwnerTokenFile);
  Result<Bytes> bytes = durable::ReadFileBounded(token_path, kMaxTokenFile + 1);
  if (!bytes) {
    if (Is(bytes.error(), durable::ErrTooLarge())) return Fail(ErrInvalidClosedMessage());
    return Fail(bytes.error());
  }
  const WipeOnExit wipe_file(*bytes);
  Result<TokenRecord> token = DecodeTokenRecord(AsText(*bytes));
  if (!token) return Fail(token.error());
  const WipeOnExit wipe_token(token->TokenBase64);
  Request request{1, "owner-action-request", encoding::Base64UrlEncode(crypto::RandomBytes(16)), token->HostID,
                  std::string(action), token->TokenBase64};
  const WipeOnExit wipe_request(request.TokenBase64);
  auto addr = SocketAddress(state_dir + "/" + std::string(kOwnerSocketFile));
  if (!addr) return Fail(addr.error());
  const Clock& clock = ctx.clock();
  MonoTime deadline = clock.Monotonic() + kConnectionDeadline;
  if (ctx.Deadline()) deadline = std::min(deadline, *ctx.Deadline());
  durable::UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  if (fd.get() < 0) return Fail(SysError("socket", errno));
  if (kiv::Status connected = ConnectBounded(fd.get(), *addr, ctx, deadline); !connected) {
    return Fail(connected.error());
  }
  // Closing the connection when the context ends fails whatever read or write is pending.
  std::mutex ended_mu;
  std::condition_variable_any ended_cv;
  bool ended = false;
  std::thread watcher([&] {
    std::unique_lock lock(ended_mu);
    if (!ctx.Wait(lock, ended_cv, [&] { return ended; })) ::shutdown(fd.get(), SHUT_RDWR);
  });
  auto finish = [&](Result<Event> out) {
    {
      std::lock_guard lock(ended_mu);
      ended = true;
    }
    ended_cv.notify_all();
    watcher.join();
    return out;
  };
  std::string request_line = EncodeRequestLine(request);
  const WipeOnExit wipe_request_line(request_line);
  if (kiv::Status s = SendAll(fd.get(), request_line, clock, deadline, nullptr); !s) {
    return finish(Fail(s.error()));
  }
  std::string buffer;
  const WipeOnExit wipe_buffer(buffer);
  while (true) {
    const std::size_t end = buffer.find('\n');
    if (end == std::string::npos) {
      if (buffer.size() >= kMaxEventLine + 1) return finish(Fail(ErrInvalidClosedMessage()));
      char chunk[kMaxEventLine + 1];
      if (!WaitReady(fd.get(), POLLIN, clock, deadline, nullptr)) return finish(Fail(ErrInvalidClosedMessage()));
      const ssize_t n = ::recv(fd.get(), chunk, kMaxEventLine + 1 - buffer.size(), 0);
      if (n <= 0) return finish(Fail(ErrInvalidClosedMessage()));
      // A line may carry the new password: the buffer grows in place and is wiped with the chunk.
      buffer.reserve(kMaxEventLine + 1);
      buffer.append(chunk, static_cast<std::size_t>(n));
      Wipe(std::span<std::byte>(reinterpret_cast<std::byte*>(chunk), sizeof chunk));
      continue;
    }
    std::string line = buffer.substr(0, end);
    const WipeOnExit wipe_line(line);
    std::fill(buffer.begin(), buffer.begin() + static_cast<std::ptrdiff_t>(end + 1), '\0');
    buffer.erase(0, end + 1);
    Result<Event> e = DecodeEvent(line);
    if (!e) return finish(Fail(ErrInvalidClosedMessage()));
    // An event refused here goes with whatever password it carried wiped.
    if (!validEvent(*e) || e->RequestID != request.RequestID ||
        (e->Password && !(e->Outcome == "done" && (action == "off" || action == "rotate")))) {
      if (e->Password) Wipe(*e->Password);
      return finish(Fail(ErrInvalidClosedMessage()));
    }
    if (e->Type == "owner-action-result") return finish(std::move(*e));
    if (progress) progress(*e);
  }
}

}  // namespace kiv::p2p::ownerauth

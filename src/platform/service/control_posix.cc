#include "platform/service/control.h"

#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <optional>

#include "platform/service/control_wire.h"
#include "platform/winerror/winerror.h"

namespace kiv::platform {
namespace wire {

Result<sockaddr_un> LocalAddress(const std::string& path, const char* what) {
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  if (path.empty() || path.size() >= sizeof addr.sun_path) return Fail(WinError(what, kErrorFilenameExcedRange));
  std::memcpy(addr.sun_path, path.data(), path.size());
  return addr;
}

ServiceStatus FromRecord(const StatusRecord& r) {
  ServiceStatus s;
  FromStored(s, r);
  return s;
}

StatusRecord ToRecord(const ServiceStatus& s) {
  StatusRecord r;
  ToStored(r, s);
  return r;
}

namespace {

// One sendmsg of the message; ctx null: a blocking send, else one that waits under *ctx.
Status SendMessage(const Context* ctx, int sock, std::string_view text, int pass_fd) {
  if (text.size() > kMaxMessage) return Fail(WinError("control message", kErrorMoreData));
  iovec iov{const_cast<char*>(text.data()), text.size()};
  msghdr msg{};
  msg.msg_iov = &iov;
  msg.msg_iovlen = 1;
  alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int))] = {};
  if (pass_fd >= 0) {
    msg.msg_control = control;
    msg.msg_controllen = sizeof control;
    cmsghdr* c = CMSG_FIRSTHDR(&msg);
    c->cmsg_level = SOL_SOCKET;
    c->cmsg_type = SCM_RIGHTS;
    c->cmsg_len = CMSG_LEN(sizeof(int));
    std::memcpy(CMSG_DATA(c), &pass_fd, sizeof(int));
  }
  std::optional<StopFd> stop;
  for (;;) {
    const ssize_t n = ::sendmsg(sock, &msg, MSG_NOSIGNAL | (ctx != nullptr ? MSG_DONTWAIT : 0));
    if (n >= 0) {
      if (static_cast<size_t>(n) != text.size()) return Fail(WinError("control send", kErrorGenFailure));
      return Ok();
    }
    if (errno == EINTR) continue;
    if (ctx == nullptr || (errno != EAGAIN && errno != EWOULDBLOCK)) return Fail(ErrnoError("control send", errno));
    // The peer's queue is full: wait for room, or for the end of ctx.
    if (!stop) {
      stop.emplace(*ctx);
      if (!stop->ok()) return Fail(ErrnoError("eventfd", EMFILE));
    }
    pollfd p[2] = {{sock, POLLOUT, 0}, {stop->fd(), POLLIN, 0}};
    if (::poll(p, 2, -1) < 0 && errno != EINTR) return Fail(ErrnoError("poll", errno));
    if (p[1].revents != 0) return Fail(ctx->Err().value_or(Canceled()));
  }
}

}  // namespace

Status Send(int sock, std::string_view text, int pass_fd) { return SendMessage(nullptr, sock, text, pass_fd); }

Status Send(const Context& ctx, int sock, std::string_view text, int pass_fd) {
  return SendMessage(&ctx, sock, text, pass_fd);
}

Result<Message> Receive(const Context& ctx, int sock) {
  StopFd stop(ctx);
  if (!stop.ok()) return Fail(ErrnoError("eventfd", EMFILE));
  for (;;) {
    pollfd p[2] = {{sock, POLLIN, 0}, {stop.fd(), POLLIN, 0}};
    int n = ::poll(p, 2, -1);
    if (n < 0) {
      if (errno == EINTR) continue;
      return Fail(ErrnoError("poll", errno));
    }
    if (p[0].revents != 0) break;
    if (p[1].revents != 0) return Fail(ctx.Err().value_or(Canceled()));
  }
  Message out;
  out.text.resize(kMaxMessage + 1);
  iovec iov{out.text.data(), out.text.size()};
  alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int) * 4)];
  msghdr msg{};
  msg.msg_iov = &iov;
  msg.msg_iovlen = 1;
  msg.msg_control = control;
  msg.msg_controllen = sizeof control;
  ssize_t n;
  do {
    n = ::recvmsg(sock, &msg, MSG_CMSG_CLOEXEC | MSG_DONTWAIT);
  } while (n < 0 && errno == EINTR);
  if (n < 0) return Fail(ErrnoError("control receive", errno));
  for (cmsghdr* c = CMSG_FIRSTHDR(&msg); c != nullptr; c = CMSG_NXTHDR(&msg, c)) {
    if (c->cmsg_level != SOL_SOCKET || c->cmsg_type != SCM_RIGHTS) continue;
    size_t count = (c->cmsg_len - CMSG_LEN(0)) / sizeof(int);
    for (size_t i = 0; i < count; ++i) {
      int fd;
      std::memcpy(&fd, CMSG_DATA(c) + i * sizeof(int), sizeof fd);
      if (out.fd < 0) {
        out.fd = fd;
      } else {
        ::close(fd);
      }
    }
  }
  auto refuse = [&](uint32_t code) -> Result<Message> {
    if (out.fd >= 0) ::close(out.fd);
    return Fail(WinError("control receive", code));
  };
  // A seqpacket peer that closed reads as an empty message; no message of the protocol is empty.
  if (n == 0) return refuse(kErrorBrokenPipe);
  if (static_cast<size_t>(n) > kMaxMessage || (msg.msg_flags & (MSG_TRUNC | MSG_CTRUNC)) != 0) {
    return refuse(kErrorMoreData);
  }
  out.text.resize(static_cast<size_t>(n));
  return out;
}

}  // namespace wire

namespace {

Result<int> ConnectTo(const std::string& path) {
  Result<sockaddr_un> addr = wire::LocalAddress(path, "control channel path");
  if (!addr) return Fail(addr.error());
  int s = ::socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
  if (s < 0) return Fail(ErrnoError("socket", errno));
  if (::connect(s, reinterpret_cast<sockaddr*>(&*addr), sizeof *addr) != 0) {
    int e = errno;
    ::close(s);
    return Fail(ErrnoError("connect " + path, e));
  }
  return s;
}

struct Exchanged {
  wire::Reply reply;
  int fd = -1;  // the descriptor that came with the reply, the caller's
};

// One request and its reply over a connection of its own. A refusal is the reply's Windows
// error with its text; a descriptor that came with a refusal is closed. With root_peer the
// socket's other end must be a process running as root, else nothing is sent.
Result<Exchanged> Exchange(const Context& ctx, const std::string& control_path, const wire::Request& request,
                           bool root_peer = false) {
  Result<int> sock = ConnectTo(control_path);
  if (!sock) return Fail(sock.error());
  struct Closer {
    int fd;
    ~Closer() { ::close(fd); }
  } closer{*sock};
  if (root_peer) {
    ucred peer{};
    socklen_t len = sizeof peer;
    if (::getsockopt(*sock, SOL_SOCKET, SO_PEERCRED, &peer, &len) != 0 || len != sizeof peer || peer.uid != 0) {
      return Fail(WinError(request.op + ": the control channel's peer is not the service manager", kErrorAccessDenied));
    }
  }
  if (Status s = wire::Send(*sock, wire::Encode(request)); !s) return Fail(s.error());
  Result<wire::Message> got = wire::Receive(ctx, *sock);
  if (!got) return Fail(got.error());
  Result<wire::Reply> reply = wire::Decode<wire::Reply>(got->text);
  if (!reply || reply->error != 0) {
    if (got->fd >= 0) ::close(got->fd);
    if (!reply) return Fail(reply.error());
    // The supervisor's text names the error already; the number rides as it does on WinError's.
    Error refused = reply->message.empty() ? WinError(request.op + " " + request.service, reply->error)
                                           : Error::New(reply->message).WithPayload(WinErrorCode{reply->error, 0});
    return Fail(refused.Because(Error::New("service status").WithPayload(wire::FromRecord(reply->status))));
  }
  return Exchanged{std::move(*reply), got->fd};
}

}  // namespace

Result<Job> AssignServiceToJob(const Context& ctx, const std::string& control_path, std::string_view name,
                               int32_t pid, uint64_t start) {
  if (pid <= 0 || start == 0) return Fail(WinError("assign-job", kErrorInvalidParameter));
  wire::Request r{"assign-job", std::string(name)};
  r.pid = pid;
  r.start = start;
  Result<Exchanged> got = Exchange(ctx, control_path, r, true);
  if (!got) return Fail(got.error());
  // Adopt takes the descriptor whatever it answers; without one there is no job to own.
  if (got->fd < 0) return Fail(WinError("job hand-off without its pipe", kErrorInvalidHandle));
  return Job::Adopt(JobHandOff{got->reply.job_pgid, got->reply.job_anchor_start, got->reply.job_cgroup, true}, got->fd);
}

Result<std::string> ProcessImageFromSupervisor(const Context& ctx, const std::string& control_path, int32_t pid,
                                               uint64_t start) {
  if (pid <= 0 || start == 0) return Fail(WinError("image", kErrorInvalidParameter));
  wire::Request r;
  r.op = "image";
  r.pid = pid;
  r.start = start;
  Result<Exchanged> got = Exchange(ctx, control_path, r, true);
  if (!got) return Fail(got.error());
  if (got->fd >= 0) ::close(got->fd);
  if (got->reply.image.empty() || got->reply.image[0] != '/') return Fail(WinError("image", kErrorInvalidParameter));
  return std::move(got->reply.image);
}

Result<std::vector<SupervisedListenerOwner>> ListenerOwnersFromSupervisor(const Context& ctx,
                                                                          const std::string& control_path,
                                                                          uint16_t port, bool ipv6) {
  if (port == 0) return Fail(WinError("listener-owners", kErrorInvalidParameter));
  wire::Request r;
  r.op = "listener-owners";
  r.port = port;
  r.family = ipv6 ? 6 : 4;
  auto [bounded, cancel] = WithTimeout(ctx, kListenerOwnersWait);
  Result<Exchanged> got = Exchange(bounded, control_path, r, true);
  if (!got) return Fail(got.error());
  if (got->fd >= 0) ::close(got->fd);
  if (got->reply.listeners.size() > wire::kMaxListenerOwners) {
    return Fail(WinError("listener-owners", kErrorInvalidParameter));
  }
  std::vector<SupervisedListenerOwner> owners;
  for (const wire::ListenerOwnerRecord& l : got->reply.listeners) {
    if (l.inode == 0 || l.pid <= 0 || l.start == 0) return Fail(WinError("listener-owners", kErrorInvalidParameter));
    owners.push_back({l.inode, l.pid, l.start});
  }
  return owners;
}

std::string ServiceControlPath() {
  const char* path = std::getenv(std::string(kServiceControlVariable).c_str());
  return path == nullptr ? std::string() : std::string(path);
}

Result<ServiceStatus> ControlService(const Context& ctx, const std::string& control_path, std::string_view name,
                                     const ServiceControlRequest& request) {
  wire::Request r{"control", std::string(name), request.control, request.event_type, request.session};
  Result<Exchanged> got = Exchange(ctx, control_path, r);
  if (!got) return Fail(got.error());
  if (got->fd >= 0) ::close(got->fd);
  return wire::FromRecord(got->reply.status);
}

Result<ServiceStatus> StartService(const Context& ctx, const std::string& control_path, std::string_view name) {
  Result<Exchanged> got = Exchange(ctx, control_path, {"start", std::string(name)});
  if (!got) return Fail(got.error());
  if (got->fd >= 0) ::close(got->fd);
  return wire::FromRecord(got->reply.status);
}

Result<StartedServiceInJob> StartServiceInJob(const Context& ctx, const std::string& control_path,
                                              std::string_view name, uint32_t active_process_limit) {
  wire::Request request{"start-in-job", std::string(name)};
  request.active_process_limit = active_process_limit;
  Result<Exchanged> got = Exchange(ctx, control_path, request);
  if (!got) return Fail(got.error());
  JobHandOff from{got->reply.job_pgid, got->reply.job_anchor_start, got->reply.job_cgroup, true};
  // Adopt takes the descriptor whatever it answers; without one there is no job to own.
  Result<Job> job = got->fd >= 0 ? Job::Adopt(from, got->fd)
                                 : Result<Job>(Fail(WinError("job hand-off without its pipe", kErrorInvalidHandle)));
  if (!job) return Fail(job.error());
  // A supervisor that did not limit the job as asked started the service without the limit:
  // such a job is refused (closing it ends the service).
  if (got->reply.job_active_process_limit != active_process_limit) {
    return Fail(WinError("job without the asked process limit", kErrorInvalidParameter));
  }
  if (active_process_limit != 0) {
    if (Status limited = job->LimitActiveProcesses(active_process_limit); !limited) return Fail(limited.error());
  }
  return StartedServiceInJob{wire::FromRecord(got->reply.status), std::move(*job)};
}

std::string NotifyText(const ServiceStatusReport& report) {
  std::string text;
  if (report.state == ServiceState::kRunning) text += "READY=1\n";
  if (report.state == ServiceState::kStopPending) text += "STOPPING=1\n";
  text += "X_CONTROLS_ACCEPTED=" + std::to_string(report.controls_accepted) + "\n";
  text += "X_CHECKPOINT=" + std::to_string(report.check_point) + "\n";
  text += "EXTEND_TIMEOUT_USEC=" + std::to_string(uint64_t{report.wait_hint_ms} * 1000);
  if (!report.text.empty()) text += "\nSTATUS=" + report.text;
  return text;
}

namespace {

Status SendNotify(const std::string& text, const std::string& notify_path) {
  std::string path = notify_path;
  if (path.empty()) {
    const char* env = std::getenv("NOTIFY_SOCKET");
    if (env != nullptr) path = env;
  }
  Result<sockaddr_un> addr = wire::LocalAddress(path, "notify socket path");
  if (!addr) return Fail(addr.error());
  int s = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (s < 0) return Fail(ErrnoError("socket", errno));
  ssize_t n = ::sendto(s, text.data(), text.size(), MSG_NOSIGNAL, reinterpret_cast<sockaddr*>(&*addr), sizeof *addr);
  int e = errno;
  ::close(s);
  if (n != static_cast<ssize_t>(text.size())) return Fail(ErrnoError("notify", n < 0 ? e : EIO));
  return Ok();
}

}  // namespace

Status ReportServiceStatus(const ServiceStatusReport& report, const std::string& notify_path) {
  if (report.state == ServiceState::kStopped || report.text.find('\n') != std::string::npos) {
    return Fail(WinError("service status report", kErrorInvalidParameter));
  }
  return SendNotify(NotifyText(report), notify_path);
}

Status ReportServiceExitCode(uint32_t code, const std::string& notify_path) {
  return SendNotify("X_SERVICE_EXIT_CODE=" + std::to_string(code), notify_path);
}

Result<std::unique_ptr<ServiceControlDispatcher>> ServiceControlDispatcher::Connect(const Context& ctx,
                                                                                   std::string_view name,
                                                                                   const std::string& control_path) {
  const std::string path = control_path.empty() ? ServiceControlPath() : control_path;
  Result<int> sock = ConnectTo(path);
  if (!sock) return Fail(sock.error());
  std::unique_ptr<ServiceControlDispatcher> d(new ServiceControlDispatcher(*sock));
  if (Status s = wire::Send(*sock, wire::Encode(wire::Request{"dispatch", std::string(name)})); !s) {
    return Fail(s.error());
  }
  Result<wire::Message> got = wire::Receive(ctx, *sock);
  if (!got) return Fail(got.error());
  if (got->fd >= 0) ::close(got->fd);
  Result<wire::Reply> reply = wire::Decode<wire::Reply>(got->text);
  if (!reply) return Fail(reply.error());
  if (reply->error != 0) {
    return Fail(reply->message.empty() ? WinError("dispatch", reply->error)
                                       : Error::New(reply->message).WithPayload(WinErrorCode{reply->error, 0}));
  }
  return d;
}

ServiceControlDispatcher::~ServiceControlDispatcher() {
  if (fd_ >= 0) ::close(fd_);
}

Result<ServiceControlRequest> ServiceControlDispatcher::Next(const Context& ctx) {
  Result<wire::Message> got = wire::Receive(ctx, fd_);
  if (!got) return Fail(got.error());
  if (got->fd >= 0) ::close(got->fd);
  Result<wire::Control> control = wire::Decode<wire::Control>(got->text);
  if (!control) return Fail(control.error());
  if (Status s = wire::Send(fd_, wire::Encode(wire::Taken{control->id})); !s) return Fail(s.error());
  return ServiceControlRequest{control->control, control->event_type, control->session};
}

}  // namespace kiv::platform

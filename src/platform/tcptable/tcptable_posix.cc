#include "platform/tcptable/tcptable.h"

#include <dirent.h>
#include <fcntl.h>
#include <linux/capability.h>
#include <linux/inet_diag.h>
#include <linux/netlink.h>
#include <linux/sock_diag.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <charconv>
#include <string>

#include "base/durable/durable.h"
#include "base/strings/strings.h"
#include "platform/winerror/winerror.h"

namespace kiv::platform {
namespace {

const Error& ErrMalformedTable() {
  static const Error e = Error::New("tcp table: malformed row");
  return e;
}

bool Hex(std::string_view s, uint32_t& out) {
  if (s.empty() || s.size() > 8) return false;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), out, 16);
  return ec == std::errc() && p == s.data() + s.size();
}

// An address as the kernel prints it: each 32-bit word in host order, as 8 hex digits.
bool ParseAddress(std::string_view hex, bool ipv6, std::array<uint8_t, 16>& out) {
  const size_t words = ipv6 ? 4 : 1;
  if (hex.size() != words * 8) return false;
  for (size_t w = 0; w < words; ++w) {
    uint32_t v;
    if (!Hex(hex.substr(w * 8, 8), v)) return false;
    // The word is the in-memory value of four network-order bytes read as a host integer.
    std::memcpy(&out[w * 4], &v, 4);
  }
  return true;
}

// Reading which process holds a socket needs, on this system, the right to inspect that process
// (CAP_SYS_PTRACE for one of another account, or one holding capabilities the reader lacks). A
// caller that holds the right but keeps it off has it on for the scan only, on its own thread,
// and off again after; one that does not hold it reads what it may.
class InspectRight {
 public:
  InspectRight() {
    if (::syscall(SYS_capget, &header_, saved_) != 0) return;
    const uint32_t bit = 1u << CAP_SYS_PTRACE;  // in the first word
    if ((saved_[0].permitted & bit) == 0 || (saved_[0].effective & bit) != 0) return;
    __user_cap_data_struct raised[2] = {saved_[0], saved_[1]};
    raised[0].effective |= bit;
    raised_ = ::syscall(SYS_capset, &header_, raised) == 0;
  }
  ~InspectRight() {
    // Failing to lower it again would leave the right on for whatever this thread runs next.
    if (raised_ && ::syscall(SYS_capset, &header_, saved_) != 0) ::abort();
  }
  InspectRight(const InspectRight&) = delete;
  InspectRight& operator=(const InspectRight&) = delete;

 private:
  __user_cap_header_struct header_{_LINUX_CAPABILITY_VERSION_3, 0};  // pid 0: the calling thread
  __user_cap_data_struct saved_[2] = {};
  bool raised_ = false;
};

// A socket diagnostics request for TCP sockets of family in states (a bit per state), its
// socket identity left for the caller to fill.
struct DiagRequest {
  nlmsghdr header;
  inet_diag_req_v2 request;
};
DiagRequest NewDiagRequest(uint16_t flags, uint32_t seq, uint8_t family, uint32_t states) {
  DiagRequest ask{};
  ask.header.nlmsg_len = sizeof ask;
  ask.header.nlmsg_type = SOCK_DIAG_BY_FAMILY;
  ask.header.nlmsg_flags = flags;
  ask.header.nlmsg_seq = seq;
  ask.request.sdiag_family = family;
  ask.request.sdiag_protocol = IPPROTO_TCP;
  ask.request.idiag_states = states;
  ask.request.id.idiag_cookie[0] = INET_DIAG_NOCOOKIE;
  ask.request.id.idiag_cookie[1] = INET_DIAG_NOCOOKIE;
  return ask;
}

// A socket diagnostics socket: requests go to the kernel, answers come from it alone. The kernel
// answers at once; the receive limit only bounds a kernel that does not.
class DiagSocket {
 public:
  DiagSocket() : fd_(::socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, NETLINK_SOCK_DIAG)) {
    if (fd_ < 0) {
      errno_ = errno;
      return;
    }
    const timeval limit{1, 0};
    (void)::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
  }
  ~DiagSocket() {
    if (fd_ >= 0) ::close(fd_);
  }
  DiagSocket(const DiagSocket&) = delete;
  DiagSocket& operator=(const DiagSocket&) = delete;
  bool ok() const { return fd_ >= 0; }
  // Why the socket could not be made.
  Error failure() const { return ErrnoError("socket diagnostics", errno_); }

  bool Ask(const void* request, size_t size) {
    sockaddr_nl kernel{};
    kernel.nl_family = AF_NETLINK;
    return ::sendto(fd_, request, size, 0, reinterpret_cast<sockaddr*>(&kernel), sizeof kernel) ==
           static_cast<ssize_t>(size);
  }
  // Lets the kernel answer a dump in datagrams as large as it allows (about 32 KiB; until this
  // socket has received one that large, it fills a dump's first datagram to a page): asks for
  // a socket no one holds and reads the refusal into a buffer of that size.
  bool Prime(char* buf, size_t size) {
    const DiagRequest ask = NewDiagRequest(NLM_F_REQUEST, 2, AF_INET, ~0u);
    return Ask(&ask, sizeof ask) && Receive(buf, size) >= 0;
  }
  // Whether the kernel has the TCP diagnostics of family: a lookup of one socket answers "no such
  // socket" alike where it has them and where they are absent (their module not loaded), so an
  // empty dump (of sockets in no state, which the kernel ends without walking its tables) tells
  // the two apart.
  bool AnswersTcp(uint8_t family) {
    const DiagRequest ask = NewDiagRequest(NLM_F_REQUEST | NLM_F_DUMP, 3, family, 0);
    alignas(nlmsghdr) char buf[1024];
    if (!Ask(&ask, sizeof ask)) return false;
    const ssize_t n = Receive(buf, sizeof buf);
    if (n < static_cast<ssize_t>(sizeof(nlmsghdr))) return false;
    const auto* h = reinterpret_cast<const nlmsghdr*>(buf);
    if (!NLMSG_OK(h, static_cast<unsigned>(n)) || h->nlmsg_seq != ask.header.nlmsg_seq || h->nlmsg_type != NLMSG_DONE) {
      return false;
    }
    // A dump its handler refused ends with the refusal's number in place of the count.
    int code = 0;
    if (h->nlmsg_len >= NLMSG_LENGTH(sizeof code)) std::memcpy(&code, NLMSG_DATA(h), sizeof code);
    return code >= 0;
  }
  // One datagram of the answer into buf: its length, or -1 when none came, it came from anyone
  // but the kernel, or it did not fit.
  ssize_t Receive(char* buf, size_t size) {
    sockaddr_nl from{};
    iovec v{buf, size};
    msghdr m{};
    m.msg_name = &from;
    m.msg_namelen = sizeof from;
    m.msg_iov = &v;
    m.msg_iovlen = 1;
    const ssize_t n = ::recvmsg(fd_, &m, 0);
    if (n < 0 || (m.msg_flags & MSG_TRUNC) != 0 || m.msg_namelen != sizeof from || from.nl_pid != 0) return -1;
    return n;
  }

 private:
  int fd_;
  int errno_ = 0;
};

// The most listening sockets one port's dump may hold before it is refused as unbounded.
constexpr size_t kMaxListenersOnPort = 4096;

// One dump of the sockets listening on port of one family, from the kernel's listening table
// alone; `whole` when every answer came in one datagram. The kernel fills each datagram in one
// walk, holding each bucket of the table while it reads it, so a listener there throughout is in
// it; between datagrams the walk resumes at a count of sockets, which a socket that came or went
// meanwhile shifts (as it shifts a reader of the text table between its reads).
Result<std::vector<TcpRow>> DumpListenersOnce(uint16_t port, bool ipv6, bool& whole) {
  alignas(nlmsghdr) static thread_local char buf[64 << 10];
  DiagSocket diag;
  if (!diag.ok()) return Fail(ErrDiagUnavailable().Because(diag.failure()));
  DiagRequest ask = NewDiagRequest(NLM_F_REQUEST | NLM_F_DUMP, 1, ipv6 ? AF_INET6 : AF_INET, 1u << kTcpListen);
  ask.request.id.idiag_sport = htons(port);  // the kernel's own filter; each answer is checked again
  if (!diag.Prime(buf, sizeof buf) || !diag.Ask(&ask, sizeof ask)) return Fail(ErrDiagUnavailable());
  std::vector<TcpRow> rows;
  size_t datagrams_with_rows = 0;
  bool done = false, interrupted = false;
  while (!done) {
    const ssize_t n = diag.Receive(buf, sizeof buf);
    if (n < 0) return Fail(ErrDiagUnavailable());
    auto left = static_cast<unsigned>(n);
    bool any = false;
    for (auto* h = reinterpret_cast<const nlmsghdr*>(buf); NLMSG_OK(h, left); h = NLMSG_NEXT(h, left)) {
      if (h->nlmsg_seq != ask.header.nlmsg_seq) return Fail(ErrDiagUnavailable());
      if ((h->nlmsg_flags & NLM_F_DUMP_INTR) != 0) interrupted = true;  // the kernel saw the table change
      if (h->nlmsg_type == NLMSG_DONE) {
        done = true;
        break;
      }
      if (h->nlmsg_type == NLMSG_ERROR) {
        // A kernel without the TCP diagnostics (its module absent) refuses the dump here.
        int code = EPROTO;
        if (h->nlmsg_len >= NLMSG_LENGTH(sizeof(nlmsgerr))) code = -static_cast<const nlmsgerr*>(NLMSG_DATA(h))->error;
        return Fail(ErrDiagUnavailable().Because(ErrnoError("socket diagnostics dump", code)));
      }
      if (h->nlmsg_type != SOCK_DIAG_BY_FAMILY || h->nlmsg_len < NLMSG_LENGTH(sizeof(inet_diag_msg))) {
        return Fail(ErrDiagUnavailable());
      }
      any = true;
      const auto* m = static_cast<const inet_diag_msg*>(NLMSG_DATA(h));
      if (m->idiag_family != ask.request.sdiag_family || m->idiag_state != kTcpListen ||
          ntohs(m->id.idiag_sport) != port) {
        continue;
      }
      if (rows.size() == kMaxListenersOnPort) return Fail(ErrDiagUnavailable());
      TcpRow r;
      r.ipv6 = ipv6;
      std::memcpy(r.address.data(), m->id.idiag_src, ipv6 ? 16 : 4);
      r.port = port;
      r.state = m->idiag_state;
      r.inode = m->idiag_inode;
      r.uid = m->idiag_uid;
      rows.push_back(r);
    }
    if (left != 0 && !done) return Fail(ErrDiagUnavailable());  // a torn message
    if (any) ++datagrams_with_rows;
  }
  whole = !interrupted && datagrams_with_rows <= 1;
  return rows;
}

const Error& ErrNotWhole() {
  static const Error e = Error::New("tcp table: more listeners on the port than one answer holds");
  return e;
}

// The sockets listening on port of one family, from a dump the kernel gave in one datagram (a
// few hundred listeners). A port with more than that is refused rather than answered with a list
// that may leave one out; so is one the kernel marks as changed during the dump, after retries.
Result<std::vector<TcpRow>> DumpListeners(uint16_t port, bool ipv6) {
  for (int attempt = 0; attempt < 3; ++attempt) {
    bool whole = false;
    auto rows = DumpListenersOnce(port, ipv6, whole);
    if (!rows || whole) return rows;
  }
  return Fail(ErrNotWhole());
}

// The inode of the socket a descriptor of a /proc/<pid>/fd folder is, or 0 for any other file.
uint64_t SocketInodeAt(DIR* fds, const char* name) {
  char link[64];
  const ssize_t n = ::readlinkat(::dirfd(fds), name, link, sizeof link - 1);
  if (n <= 0) return 0;
  std::string_view target(link, static_cast<size_t>(n));
  constexpr std::string_view kSocket = "socket:[";
  if (target.substr(0, kSocket.size()) != kSocket || target.back() != ']') return 0;
  uint64_t inode = 0;
  std::string_view digits = target.substr(kSocket.size(), target.size() - kSocket.size() - 1);
  auto [q, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), inode);
  return ec == std::errc() && q == digits.data() + digits.size() ? inode : 0;
}

}  // namespace

Result<std::vector<TcpRow>> ParseTcpTable(std::string_view text, bool ipv6) {
  std::vector<TcpRow> rows;
  const std::vector<std::string_view> lines = strings::SplitLines(text);
  for (size_t i = 1; i < lines.size(); ++i) {  // after the header line
    std::vector<std::string_view> f = strings::SplitFields(lines[i], " ");
    if (f.empty()) continue;
    if (f.size() < 10) return Fail(ErrMalformedTable());
    TcpRow r;
    r.ipv6 = ipv6;
    size_t colon = f[1].find(':');
    uint32_t port = 0, state = 0;
    if (colon == std::string_view::npos || !ParseAddress(f[1].substr(0, colon), ipv6, r.address) ||
        !Hex(f[1].substr(colon + 1), port) || port > 0xFFFF || !Hex(f[3], state)) {
      return Fail(ErrMalformedTable());
    }
    size_t rcolon = f[2].find(':');
    uint32_t rport = 0;
    if (rcolon == std::string_view::npos || !ParseAddress(f[2].substr(0, rcolon), ipv6, r.remote_address) ||
        !Hex(f[2].substr(rcolon + 1), rport) || rport > 0xFFFF) {
      return Fail(ErrMalformedTable());
    }
    auto [up, uec] = std::from_chars(f[7].data(), f[7].data() + f[7].size(), r.uid);
    if (uec != std::errc() || up != f[7].data() + f[7].size()) return Fail(ErrMalformedTable());
    r.remote_port = static_cast<uint16_t>(rport);
    r.port = static_cast<uint16_t>(port);
    r.state = state;
    auto [p, ec] = std::from_chars(f[9].data(), f[9].data() + f[9].size(), r.inode);
    if (ec != std::errc() || p != f[9].data() + f[9].size()) return Fail(ErrMalformedTable());
    rows.push_back(r);
  }
  return rows;
}

Result<std::optional<TcpRow>> ConnectedRow(bool ipv6, const std::array<uint8_t, 16>& local_address,
                                           uint16_t local_port, const std::array<uint8_t, 16>& remote_address,
                                           uint16_t remote_port) {
  auto rows = ReadTcpTable(ipv6);
  if (!rows) return Fail(rows.error());
  for (const TcpRow& r : *rows) {
    if (r.state != kTcpListen && r.address == local_address && r.port == local_port &&
        r.remote_address == remote_address && r.remote_port == remote_port) {
      return std::optional<TcpRow>(r);
    }
  }
  return std::optional<TcpRow>();
}

Result<std::optional<uint32_t>> ConnectedRowUid(bool ipv6, const std::array<uint8_t, 16>& local_address,
                                                uint16_t local_port, const std::array<uint8_t, 16>& remote_address,
                                                uint16_t remote_port) {
  auto row = ConnectedRow(ipv6, local_address, local_port, remote_address, remote_port);
  if (!row) return Fail(row.error());
  if (!row->has_value()) return std::optional<uint32_t>();
  return std::optional<uint32_t>((*row)->uid);
}

KIV_DEFINE_SENTINEL(ErrDiagUnavailable, "tcp table: socket diagnostics unavailable")

Result<std::optional<TcpRow>> ConnectedSocket(bool ipv6, const std::array<uint8_t, 16>& local_address,
                                              uint16_t local_port, const std::array<uint8_t, 16>& remote_address,
                                              uint16_t remote_port) {
  DiagSocket diag;
  if (!diag.ok()) return Fail(ErrDiagUnavailable().Because(diag.failure()));
  const uint8_t family = ipv6 ? AF_INET6 : AF_INET;
  const size_t size = ipv6 ? 16 : 4;
  DiagRequest ask = NewDiagRequest(NLM_F_REQUEST, 1, family, ~0u);
  ask.request.id.idiag_sport = htons(local_port);
  ask.request.id.idiag_dport = htons(remote_port);
  std::memcpy(ask.request.id.idiag_src, local_address.data(), size);
  std::memcpy(ask.request.id.idiag_dst, remote_address.data(), size);
  if (!diag.Ask(&ask, sizeof ask)) return Fail(ErrDiagUnavailable());
  alignas(nlmsghdr) char buf[8192];
  const ssize_t n = diag.Receive(buf, sizeof buf);
  if (n < static_cast<ssize_t>(sizeof(nlmsghdr))) return Fail(ErrDiagUnavailable());
  const auto* reply = reinterpret_cast<const nlmsghdr*>(buf);
  if (!NLMSG_OK(reply, static_cast<unsigned>(n))) return Fail(ErrDiagUnavailable());
  if (reply->nlmsg_type == NLMSG_ERROR) {
    if (reply->nlmsg_len < NLMSG_LENGTH(sizeof(nlmsgerr))) return Fail(ErrDiagUnavailable());
    const auto* err = static_cast<const nlmsgerr*>(NLMSG_DATA(reply));
    if (err->error != -ENOENT) return Fail(ErrDiagUnavailable().Because(ErrnoError("socket diagnostics", -err->error)));
    if (!diag.AnswersTcp(family)) return Fail(ErrDiagUnavailable());
    return std::optional<TcpRow>();
  }
  if (reply->nlmsg_type != SOCK_DIAG_BY_FAMILY || reply->nlmsg_len < NLMSG_LENGTH(sizeof(inet_diag_msg))) {
    return Fail(ErrDiagUnavailable());
  }
  const auto* found = static_cast<const inet_diag_msg*>(NLMSG_DATA(reply));
  // The kernel matched the pair (or, finding no connection, a listener on the local end, whose
  // peer is none); it is checked here again all the same.
  if (found->idiag_family != family || ntohs(found->id.idiag_sport) != local_port ||
      ntohs(found->id.idiag_dport) != remote_port || std::memcmp(found->id.idiag_src, local_address.data(), size) != 0 ||
      std::memcmp(found->id.idiag_dst, remote_address.data(), size) != 0 || found->idiag_state == kTcpListen) {
    return std::optional<TcpRow>();
  }
  TcpRow r;
  r.ipv6 = ipv6;
  r.address = local_address;
  r.port = local_port;
  r.remote_address = remote_address;
  r.remote_port = remote_port;
  r.state = found->idiag_state;
  r.inode = found->idiag_inode;
  r.uid = found->idiag_uid;
  return std::optional<TcpRow>(r);
}

Result<std::optional<uint32_t>> ConnectedSocketUid(bool ipv6, const std::array<uint8_t, 16>& local_address,
                                                   uint16_t local_port, const std::array<uint8_t, 16>& remote_address,
                                                   uint16_t remote_port) {
  auto row = ConnectedSocket(ipv6, local_address, local_port, remote_address, remote_port);
  if (!row) return Fail(row.error());
  if (!row->has_value()) return std::optional<uint32_t>();
  return std::optional<uint32_t>((*row)->uid);
}

Result<bool> ThisProcessHoldsSocket(uint64_t inode) {
  DIR* fds = ::opendir("/proc/self/fd");
  if (fds == nullptr) return Fail(ErrnoError("tcp table: reading this process's descriptors", errno));
  bool held = false;
  while (dirent* e = ::readdir(fds)) {
    if (e->d_name[0] != '.' && inode != 0 && SocketInodeAt(fds, e->d_name) == inode) {
      held = true;
      break;
    }
  }
  ::closedir(fds);
  return held;
}

Result<std::vector<TcpRow>> ReadTcpTable(bool ipv6) {
  const std::string path = ipv6 ? "/proc/net/tcp6" : "/proc/net/tcp";
  auto bytes = durable::ReadFileBounded(path, 64u << 20);
  if (!bytes) {
    if (ipv6 && durable::IsNotFound(bytes.error())) return std::vector<TcpRow>{};
    return Fail(bytes.error());
  }
  return ParseTcpTable(AsText(*bytes), ipv6);
}

std::map<uint64_t, std::vector<pid_t>> SocketOwners(const std::set<uint64_t>& inodes) {
  std::map<uint64_t, std::vector<pid_t>> out;
  if (inodes.empty()) return out;
  const InspectRight right;
  DIR* proc = ::opendir("/proc");
  if (proc == nullptr) return out;
  while (dirent* e = ::readdir(proc)) {
    pid_t pid = 0;
    std::string_view name(e->d_name);
    auto [p, ec] = std::from_chars(name.data(), name.data() + name.size(), pid);
    if (ec != std::errc() || p != name.data() + name.size() || pid <= 0) continue;
    std::string fd_dir = "/proc/" + std::string(name) + "/fd";
    DIR* fds = ::opendir(fd_dir.c_str());
    if (fds == nullptr) continue;
    std::set<uint64_t> seen;
    while (dirent* fe = ::readdir(fds)) {
      if (fe->d_name[0] == '.') continue;
      const uint64_t inode = SocketInodeAt(fds, fe->d_name);
      if (inode != 0 && inodes.count(inode) != 0 && seen.insert(inode).second) out[inode].push_back(pid);
    }
    ::closedir(fds);
  }
  ::closedir(proc);
  return out;
}

Result<std::vector<TcpListener>> ListenersOnPort(uint16_t port, bool ipv6) {
  auto rows = DumpListeners(port, ipv6);
  if (!rows) return Fail(rows.error());
  std::vector<TcpListener> out;
  std::set<uint64_t> inodes;
  for (const TcpRow& r : *rows) {
    if (r.state != kTcpListen || r.port != port) continue;
    out.push_back({r, {}});
    inodes.insert(r.inode);
  }
  auto owners = SocketOwners(inodes);
  for (TcpListener& l : out) {
    if (auto it = owners.find(l.row.inode); it != owners.end()) l.owners = it->second;
  }
  return out;
}

}  // namespace kiv::platform

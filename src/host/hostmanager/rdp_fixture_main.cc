// kiv-rdp-fixture: the computer's Remote Desktop as a development host manager (scripts/
// run-host-manager) meets it, under the platform root of KIV_PLATFORM_ROOT. It writes the
// "TermService" record of the service-manager stand-in (running, as this process) and the
// registry values of a host whose Remote Desktop takes connections with NLA, listens on
// 127.0.0.1:3389 (or --listen HOST:PORT) standing for the service, prints "ready HOST:PORT" and
// accepts and closes connections until its standard input ends or SIGTERM comes; then the record
// says stopped. The record of a fixture that was killed stays running until the next start.
//
// With --records-only a real RDP server serves the port (scripts/run-host-manager runs
// freerdp-shadow-cli there): the fixture writes the same records and listens on nothing, and
// with --certificate PEM it puts the certificate that server presents into the "Remote Desktop"
// certificate store (as "service.pem", the store's one file of the fixture's), so that the host
// manager's "certificate" fact is that server's; it prints "ready records" and holds the record
// running until its input ends or SIGTERM comes, or, with --server PID, until that process (the
// server) ends: the record then says stopped, whoever listens on the port after it.
//
//   kiv-rdp-fixture [--listen HOST:PORT]
//   kiv-rdp-fixture --records-only [--certificate PEM] [--server PID]
//
// Exit codes: 0 after its input ended or the server it stands beside ended, 2 a wrong command
// line, 1 any other failure (said on standard error).
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/signalfd.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "host/hostmanager/rdp.h"
#include "platform/filesecurity/filesecurity.h"
#include "platform/registry/registry.h"
#include "platform/roots/roots.h"
#include "platform/service/service.h"

namespace {

namespace hm = kiv::host::hostmanager;
namespace platform = kiv::platform;

int Failed(const std::string& what) {
  std::fprintf(stderr, "kiv-rdp-fixture: %s\n", what.c_str());
  return 1;
}

// The listening socket on address ("a.b.c.d:port"); -1 with errno on failure.
int Listen(std::string_view address, std::string& bound) {
  const size_t colon = address.rfind(':');
  if (colon == std::string_view::npos) return -1;
  sockaddr_in a{};
  a.sin_family = AF_INET;
  const std::string host(address.substr(0, colon));
  if (::inet_pton(AF_INET, host.c_str(), &a.sin_addr) != 1) return -1;
  a.sin_port = htons(static_cast<uint16_t>(std::stoul(std::string(address.substr(colon + 1)))));
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  const int one = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  socklen_t len = sizeof a;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(fd, 16) != 0 ||
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
    const int saved = errno;
    ::close(fd);
    errno = saved;
    return -1;
  }
  bound = host + ":" + std::to_string(ntohs(a.sin_port));
  return fd;
}

kiv::Status SetStatus(platform::FileServiceManager& services, bool running) {
  platform::ServiceStatus status;
  status.state = static_cast<uint32_t>(running ? platform::ServiceState::kRunning : platform::ServiceState::kStopped);
  status.pid = running ? static_cast<uint32_t>(::getpid()) : 0;
  return services.SetStatus("TermService", status);
}

// Puts the PEM file's certificate into the store folder, replacing the one put there before.
kiv::Status StoreCertificate(const std::string& pem, const std::string& store) {
  std::error_code ec;
  std::filesystem::create_directories(store, ec);
  if (ec) return kiv::Fail(kiv::Error::New(store + ": " + ec.message()));
  const std::string part = store + "/.service.pem.part";
  std::filesystem::copy_file(pem, part, std::filesystem::copy_options::overwrite_existing, ec);
  if (!ec) std::filesystem::permissions(part, std::filesystem::perms(0644), ec);
  if (!ec) std::filesystem::rename(part, store + "/service.pem", ec);
  if (ec) {
    std::error_code ignored;
    std::filesystem::remove(part, ignored);
    return kiv::Fail(kiv::Error::New("copy " + pem + " into " + store + ": " + ec.message()));
  }
  return kiv::Ok();
}

}  // namespace

int main(int argc, char** argv) {
  std::string address(hm::kRDPAddress);
  bool records_only = false;
  std::string certificate;
  std::string server;
  const std::vector<std::string_view> args(argv + 1, argv + argc);
  bool usage = false;
  if (args.size() == 2 && args[0] == "--listen") {
    address = args[1];
  } else if (!args.empty() && args[0] == "--records-only") {
    records_only = true;
    for (size_t i = 1; i < args.size() && !usage; i += 2) {
      std::string* value = args[i] == "--certificate" ? &certificate : args[i] == "--server" ? &server : nullptr;
      usage = value == nullptr || !value->empty() || i + 1 >= args.size() || args[i + 1].empty();
      if (!usage) *value = args[i + 1];
    }
  } else {
    usage = !args.empty();
  }
  if (!server.empty() && server.find_first_not_of("0123456789") != std::string::npos) usage = true;
  if (usage) {
    std::fprintf(stderr, "usage: kiv-rdp-fixture [--listen HOST:PORT]\n"
                         "       kiv-rdp-fixture --records-only [--certificate PEM] [--server PID]\n");
    return 2;
  }
  // The server this stands beside, watched from before its record says running: one already gone
  // is refused.
  int watched = -1;
  if (!server.empty()) {
    const long pid = std::strtol(server.c_str(), nullptr, 10);
    if (pid <= 0 || pid > 4194304) return Failed("no process " + server);
    watched = static_cast<int>(::syscall(SYS_pidfd_open, static_cast<pid_t>(pid), 0));
    if (watched < 0) return Failed("the server, process " + server + ": " + std::strerror(errno));
    pollfd gone{watched, POLLIN, 0};
    if (::poll(&gone, 1, 0) == 1) return Failed("the server, process " + server + ", has ended");
  }
  // SIGTERM is read as the end, from before the start is said.
  sigset_t term;
  sigemptyset(&term);
  sigaddset(&term, SIGTERM);
  ::sigprocmask(SIG_BLOCK, &term, nullptr);
  const int terminated = ::signalfd(-1, &term, SFD_CLOEXEC);
  if (terminated < 0) return Failed(std::string("signalfd: ") + std::strerror(errno));
  const kiv::Result<platform::Roots>& roots = platform::ProcessRoots();
  if (!roots) return Failed(roots.error().Text());

  const std::string records = roots->Under("/services");
  std::error_code ec;
  std::filesystem::create_directories(records, ec);
  if (ec) return Failed(records + ": " + ec.message());
  platform::FileServiceManager services(records);
  if (!services.QueryConfig("TermService")) {
    if (kiv::Status s = services.Install(platform::ServiceConfig{"TermService", "/usr/sbin/termservice", {}, 0, 0}); !s) {
      return Failed("TermService record: " + s.error().Text());
    }
  }
  // The registry makes its store folder; the folders above it are the root's.
  const std::string store = roots->RegistryStore();
  std::filesystem::create_directories(std::filesystem::path(store).parent_path(), ec);
  if (ec) return Failed(store + ": " + ec.message());
  platform::Registry registry(store);
  // The keys are this account's (a development root's registry is its user's), readable by all.
  const std::string me = platform::FileOwnerSID(platform::DefaultFileIdentity(), ::geteuid());
  kiv::Result<platform::SecurityDescriptor> sd = platform::ParseSDDL(
      "O:" + me + "G:" + me + "D:P(A;;GA;;;SY)(A;;GA;;;BA)(A;;GA;;;" + me + ")(A;;GR;;;BU)");
  if (!sd) return Failed(sd.error().Text());
  auto set = [&](std::string_view key, std::string_view name, uint32_t value) -> kiv::Status {
    kiv::Result<platform::RegistryKey> k = registry.Create(platform::Hive::LocalMachine(), key, *sd);
    if (!k) return kiv::Fail(k.error());
    return k->Set(name, platform::RegistryValue::Dword(value));
  };
  if (kiv::Status s = set(hm::kTerminalServerKey, "fDenyTSConnections", 0); !s) return Failed("registry: " + s.error().Text());
  if (kiv::Status s = set(hm::kRDPTcpKey, "UserAuthentication", 1); !s) return Failed("registry: " + s.error().Text());

  if (!certificate.empty()) {
    if (kiv::Status s = StoreCertificate(certificate, hm::RDPCertificateStore(*roots)); !s) return Failed(s.error().Text());
  }
  std::string bound = "records";
  const int listener = records_only ? -1 : Listen(address, bound);
  if (!records_only && listener < 0) return Failed("listen on " + address + ": " + std::strerror(errno));
  if (kiv::Status s = SetStatus(services, true); !s) return Failed("TermService status: " + s.error().Text());
  std::printf("ready %s\n", bound.c_str());
  std::fflush(stdout);

  // A negative descriptor is left out of the poll: the records alone hold no listener, and
  // without --server no process is watched.
  pollfd fds[4] = {{listener, POLLIN, 0}, {STDIN_FILENO, POLLIN, 0}, {terminated, POLLIN, 0}, {watched, POLLIN, 0}};
  for (;;) {
    if (::poll(fds, 4, -1) < 0) {
      if (errno == EINTR) continue;
      break;
    }
    if (fds[2].revents != 0) break;
    if (fds[3].revents != 0) {
      std::fprintf(stderr, "kiv-rdp-fixture: the server, process %s, ended: TermService says stopped\n", server.c_str());
      break;
    }
    if (fds[1].revents != 0) {
      char buf[256];
      const ssize_t n = ::read(STDIN_FILENO, buf, sizeof buf);
      if (n <= 0 && !(n < 0 && errno == EINTR)) break;
    }
    if (fds[0].revents != 0) {
      const int conn = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
      if (conn >= 0) ::close(conn);
    }
  }
  if (listener >= 0) ::close(listener);
  if (watched >= 0) ::close(watched);
  if (kiv::Status s = SetStatus(services, false); !s) return Failed("TermService status: " + s.error().Text());
  return 0;
}

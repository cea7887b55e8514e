// The loopback signalling service as a program, for a development host (scripts/run-host): the
// service of fixture_testing, taking the host's registration, its pairing windows and the access
// devices' changes, and standing between an enrolled device and the host for its management.
//
//   kiv-signal-fixture [--port N] [--path P] [--lease-kid K] <folder>
//
// It listens on 127.0.0.1, on a free port unless --port names one, with its WebSocket at P
// (default "/signal") and its leases naming the key id K (default "test-lease-1"): a host
// manager's development package names wss://<host>:443/ws and the key id "dev-1".
// In the folder it keeps "lease.seed", the seed of the key it signs leases and receipts with (made
// once, the owner's alone, so that a host's receipts stay verifiable across runs), and writes
// "signal-root.pem", the root of this run's certificate. Once serving it prints one line,
//   ready <wss URL> <lease public key, base64> <lease issuer> <lease key id>
// (what a host's and a client's lease configuration names: the issuer its leases carry and the key
// they are signed with), answers a session's lease renewals with the next epoch's lease, and serves
// until its standard input ends (its parent's pipe closed) or SIGINT, SIGTERM or SIGHUP
// comes.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/signalfd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <fstream>
#include <iterator>
#include <string>
#include <utility>

#include "base/crypto/crypto.h"
#include "base/encoding/encoding.h"
#include "p2p/signal/fixture_testing.h"

namespace {

namespace fx = kiv::p2p::signal::fixture;

int Fail(const std::string& what) {
  std::fprintf(stderr, "kiv-signal-fixture: %s\n", what.c_str());
  return 1;
}

// The folder's lease seed, made when it has none.
bool LeaseSeed(const std::string& path, kiv::Bytes& seed, std::string& error) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
  if (fd >= 0) {
    kiv::Bytes buf(33);
    const ssize_t n = ::read(fd, buf.data(), buf.size());
    ::close(fd);
    if (n != 32) {
      error = path + " does not hold a 32-byte seed";
      return false;
    }
    buf.resize(32);
    seed = std::move(buf);
    return true;
  }
  if (errno != ENOENT) {
    error = "cannot read " + path + ": " + std::strerror(errno);
    return false;
  }
  seed = kiv::crypto::RandomBytes(32);
  const std::string part = path + ".part";
  ::unlink(part.c_str());
  const int out = ::open(part.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (out < 0 || ::write(out, seed.data(), seed.size()) != static_cast<ssize_t>(seed.size()) || ::fsync(out) != 0 ||
      ::close(out) != 0 || ::rename(part.c_str(), path.c_str()) != 0) {
    error = "cannot write " + path + ": " + std::strerror(errno);
    return false;
  }
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  fx::Options options;
  std::string folder;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if ((arg == "--port" || arg == "--path" || arg == "--lease-kid") && i + 1 < argc) {
      const std::string value = argv[++i];
      if (arg == "--lease-kid") {
        if (value.empty()) return Fail("--lease-kid takes a key id") + 1;
        options.lease_kid = value;
        continue;
      }
      if (arg == "--path") {
        if (value.empty() || value[0] != '/') return Fail("--path takes a path beginning with /") + 1;
        options.path = value;
        continue;
      }
      char* end = nullptr;
      errno = 0;
      const unsigned long port = std::strtoul(value.c_str(), &end, 10);
      if (errno != 0 || value.empty() || *end != '\0' || port == 0 || port > 65535) {
        return Fail("--port takes a port number, not \"" + value + "\"") + 1;
      }
      options.port = static_cast<std::uint16_t>(port);
    } else if (folder.empty() && !arg.empty() && arg[0] != '-') {
      folder = arg;
    } else {
      folder.clear();
      break;
    }
  }
  if (folder.empty()) {
    std::fprintf(stderr, "usage: kiv-signal-fixture [--port N] [--path P] [--lease-kid K] <folder>\n");
    return 2;
  }
  sigset_t stop;
  sigemptyset(&stop);
  for (int sig : {SIGINT, SIGTERM, SIGHUP}) sigaddset(&stop, sig);
  ::sigprocmask(SIG_BLOCK, &stop, nullptr);
  ::signal(SIGPIPE, SIG_IGN);
  const int signals = ::signalfd(-1, &stop, SFD_CLOEXEC);
  if (signals < 0) return Fail(std::string("signalfd: ") + std::strerror(errno));

  options.access_receipts = true;
  options.access_proof_with_lease_key = true;
  options.access_management = true;
  // A session outlives its first lease only through renewals.
  options.answer_lease_renew = true;
  // Nothing reads what the connections sent.
  options.scripted = false;
  std::string error;
  if (!LeaseSeed(folder + "/lease.seed", options.lease_key_seed, error)) return Fail(error);
  try {
    fx::Service service(options);
    const std::string root = folder + "/signal-root.pem";
    {
      std::ofstream out(root + ".part", std::ios::binary | std::ios::trunc);
      out << service.RootPEM();
      if (!out.flush()) return Fail("cannot write " + root);
    }
    if (::chmod((root + ".part").c_str(), 0644) != 0 || ::rename((root + ".part").c_str(), root.c_str()) != 0) {
      return Fail("cannot write " + root + ": " + std::strerror(errno));
    }
    std::printf("ready %s %s %s %s\n", service.URL().c_str(),
                kiv::encoding::Base64Encode(service.LeasePublicKey()).c_str(), options.issuer.c_str(),
                options.lease_kid.c_str());
    std::fflush(stdout);
    pollfd watch[2] = {{0, POLLIN, 0}, {signals, POLLIN, 0}};
    for (;;) {
      if (::poll(watch, 2, -1) < 0) {
        if (errno == EINTR) continue;
        return Fail(std::string("poll: ") + std::strerror(errno));
      }
      if (watch[1].revents != 0) break;
      if (watch[0].revents != 0) {
        char buf[256];
        const ssize_t n = ::read(0, buf, sizeof buf);
        if (n <= 0 && !(n < 0 && errno == EINTR)) break;
      }
    }
  } catch (const std::exception& e) {
    return Fail(e.what());
  }
  return 0;
}

// Starting a real RDP shadow server for tests: an Xvfb display of its own and freerdp-shadow-cli
// serving it on a loopback port.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "p2p/outbound/outbound_testing.h"

namespace kiv::p2p::streamhost::testing {

// A display whose lock file no other server holds.
inline int FreeDisplay() {
  for (int d = 100 + ::getpid() % 400;; d++) {
    if (::access(("/tmp/.X" + std::to_string(d) + "-lock").c_str(), F_OK) != 0) return d;
  }
}

// Waits (real time) until something accepts TCP connections at 127.0.0.1:port.
inline bool WaitListening(std::uint16_t port, std::chrono::milliseconds limit) {
  const auto until = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < until) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    const bool up = ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
    ::close(fd);
    if (up) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return false;
}

// The display number an "Xvfb -displayfd 1" prints once it serves; empty if none came in 10 s.
inline std::string DisplayOf(outbound::testing::Process& xvfb) {
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (std::chrono::steady_clock::now() < until) {
    const std::string out = xvfb.Output();
    std::size_t start = 0;
    for (std::size_t end; (end = out.find('\n', start)) != std::string::npos; start = end + 1) {
      const std::string line = out.substr(start, end - start);
      if (!line.empty() && line.find_first_not_of("0123456789") == std::string::npos) return line;
    }
    // Reads what came meanwhile; a server that exited gives an end at once, so wait a little.
    if (!xvfb.WaitForOutput("\x01", 100)) std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return "";
}

// An Xvfb serving a 640x480 display no lock file claims; another server taking the display
// first makes it print no number, so the next free one is tried, three times at most. *display
// is the number, or empty when none started.
inline std::unique_ptr<outbound::testing::Process> StartXvfb(std::string* display) {
  std::unique_ptr<outbound::testing::Process> xvfb;
  display->clear();
  for (int attempt = 0; attempt < 3 && display->empty(); attempt++) {
    const std::string wanted = std::to_string(FreeDisplay());
    xvfb = std::make_unique<outbound::testing::Process>(std::vector<std::string>{
        "Xvfb", ":" + wanted, "-screen", "0", "640x480x24", "-nolisten", "tcp", "-displayfd", "1"});
    if (xvfb->started() && DisplayOf(*xvfb) == wanted) *display = wanted;
  }
  return xvfb;
}

// freerdp-shadow-cli on 127.0.0.1:port shadowing the display, with the extra arguments, run
// under "env" with the extra variables ("NAME=value"). On a loaded machine the server now and
// then fails to open a fresh display and exits; it is started again, three times at most.
// Returns the listening server, or null with every attempt's output in *failures.
inline std::unique_ptr<outbound::testing::Process> StartShadowServer(const std::string& display, std::uint16_t port,
                                                                     const std::vector<std::string>& args,
                                                                     const std::vector<std::string>& env,
                                                                     std::string* failures) {
  std::vector<std::string> argv{"env", "DISPLAY=:" + display};
  argv.insert(argv.end(), env.begin(), env.end());
  argv.insert(argv.end(), {"freerdp-shadow-cli", "/port:" + std::to_string(port), "/bind-address:127.0.0.1"});
  argv.insert(argv.end(), args.begin(), args.end());
  for (int attempt = 0; attempt < 3; attempt++) {
    auto server = std::make_unique<outbound::testing::Process>(argv);
    bool listening = false;
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (server->started() && !listening && std::chrono::steady_clock::now() < until) {
      listening = WaitListening(port, std::chrono::milliseconds(200));
      if (!listening && server->WaitForOutput("Server initialization failed", 1)) break;
    }
    if (listening) return server;
    *failures += server->Output();
  }
  return nullptr;
}

}  // namespace kiv::p2p::streamhost::testing

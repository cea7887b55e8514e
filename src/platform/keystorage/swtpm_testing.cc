#include "platform/keystorage/swtpm_testing.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <thread>
#include <vector>

namespace kiv::platform::testing {

namespace {

// A port on 127.0.0.1 no one listens on, whose successor is free too.
int FreePortPair() {
  for (int attempt = 0; attempt < 50; ++attempt) {
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
    socklen_t len = sizeof a;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
    int port = ntohs(a.sin_port);
    int next = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in b = a;
    b.sin_port = htons(static_cast<uint16_t>(port + 1));
    bool free = port < 65535 && ::bind(next, reinterpret_cast<sockaddr*>(&b), sizeof b) == 0;
    ::close(next);
    ::close(fd);
    if (free) return port;
  }
  return 0;
}

bool Accepts(int port) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(static_cast<uint16_t>(port));
  bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  ::close(fd);
  return ok;
}

}  // namespace

Result<std::unique_ptr<Swtpm>> Swtpm::Start() {
  std::unique_ptr<Swtpm> tpm(new Swtpm());
  char templ[] = "/tmp/kiv-swtpm-XXXXXX";
  if (::mkdtemp(templ) == nullptr) return Fail(Error::New("swtpm: no temporary folder"));
  tpm->dir_ = templ;
  std::string state = tpm->dir_ + "/state";
  ::mkdir(state.c_str(), 0700);
  for (int attempt = 0; attempt < 5; ++attempt) {
    int port = FreePortPair();
    if (port == 0) continue;
    std::string p = std::to_string(port), c = std::to_string(port + 1);
    std::vector<std::string> args = {"swtpm",    "socket",
                                     "--tpm2",   "--tpmstate",
                                     "dir=" + state,
                                     "--server", "type=tcp,port=" + p + ",bindaddr=127.0.0.1",
                                     "--ctrl",   "type=tcp,port=" + c + ",bindaddr=127.0.0.1",
                                     "--flags",  "not-need-init,startup-clear"};
    // Built before the fork: an allocation in the child of a process with other threads can wait
    // for ever on a lock one of them held.
    std::vector<char*> argv;
    for (std::string& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    pid_t pid = ::fork();
    if (pid < 0) return Fail(Error::New("swtpm: fork failed"));
    if (pid == 0) {
      ::execvp("swtpm", argv.data());
      ::_exit(127);
    }
    // Awaits the listener, or the server's exit (a port taken meanwhile, or no swtpm at all).
    for (int i = 0; i < 1000; ++i) {
      int status = 0;
      if (::waitpid(pid, &status, WNOHANG) == pid) {
        if (WIFEXITED(status) && WEXITSTATUS(status) == 127) return Fail(Error::New("swtpm: not installed"));
        pid = -1;
        break;
      }
      if (Accepts(port)) {
        tpm->pid_ = pid;
        tpm->port_ = port;
        return tpm;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    if (pid > 0) {
      ::kill(pid, SIGKILL);
      ::waitpid(pid, nullptr, 0);
    }
  }
  return Fail(Error::New("swtpm: did not come up"));
}

Swtpm::~Swtpm() {
  if (pid_ > 0) {
    ::kill(pid_, SIGTERM);
    ::waitpid(pid_, nullptr, 0);
  }
  if (!dir_.empty()) std::system(("rm -rf '" + dir_ + "'").c_str());
}

int Swtpm::Tool(const std::string& command, std::string* out) const {
  std::string line = "TPM2TOOLS_TCTI='" + Tcti() + "' " + command + " 2>&1";
  FILE* pipe = ::popen(line.c_str(), "r");
  if (pipe == nullptr) return -1;
  std::string text;
  std::array<char, 4096> buf{};
  while (std::size_t n = std::fread(buf.data(), 1, buf.size(), pipe)) text.append(buf.data(), n);
  int status = ::pclose(pipe);
  if (out != nullptr) *out = text;
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

}  // namespace kiv::platform::testing

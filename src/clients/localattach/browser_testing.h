// Test support: a page server on 127.0.0.1 (the page's origin) that also serves the system's
// noVNC modules under /novnc/ and takes the page's reports, and headless Chromium on a URL.
#pragma once

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <mutex>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

extern char** environ;

namespace kiv::clients::localattach::testing {

// Serves one page at "/" and takes the page's reports at "/report?...".
class PageServer {
 public:
  PageServer() {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
    ::listen(fd_, 16);
    socklen_t len = sizeof a;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
  }
  ~PageServer() {
    ::shutdown(fd_, SHUT_RDWR);
    if (thread_.joinable()) thread_.join();
    ::close(fd_);
  }
  std::string Origin() const { return "http://127.0.0.1:" + std::to_string(port_); }
  void Serve(std::string html) {
    html_ = std::move(html);
    thread_ = std::thread([this] {
      for (;;) {
        int c = ::accept(fd_, nullptr, nullptr);
        if (c < 0) return;
        std::string req;
        char buf[4096];
        while (req.find("\r\n\r\n") == std::string::npos) {
          ssize_t n = ::read(c, buf, sizeof buf);
          if (n <= 0) break;
          req.append(buf, static_cast<size_t>(n));
        }
        const auto sp = req.find(' ');
        const std::string target = sp == std::string::npos ? "" : req.substr(sp + 1, req.find(' ', sp + 1) - sp - 1);
        std::string body = target == "/" ? html_ : "";
        std::string type = "text/html";
        // The viewer's modules, from the system's noVNC.
        if (target.rfind("/novnc/", 0) == 0 && target.find("..") == std::string::npos) {
          std::ifstream f("/usr/share/novnc/" + target.substr(7), std::ios::binary);
          body.assign(std::istreambuf_iterator<char>(f), {});
          type = "text/javascript";
        }
        if (target.rfind("/report?", 0) == 0) {
          std::lock_guard lock(mu_);
          reports_.push_back(target.substr(8));
          cv_.notify_all();
        }
        const std::string res = (body.empty() ? std::string("HTTP/1.1 204 No Content\r\n")
                                              : "HTTP/1.1 200 OK\r\nContent-Type: " + type + "\r\n") +
                                "Connection: close\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
        (void)::write(c, res.data(), res.size());
        ::close(c);
      }
    });
  }
  // The n-th report, waiting at most 60 s (a bound for a stuck browser on a loaded machine).
  std::string Report(std::size_t n) {
    std::unique_lock lock(mu_);
    cv_.wait_for(lock, std::chrono::seconds(60), [&] { return reports_.size() >= n; });
    return reports_.size() >= n ? reports_[n - 1] : "";
  }

 private:
  int fd_ = -1;
  uint16_t port_ = 0;
  std::string html_;
  std::thread thread_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<std::string> reports_;
};

struct Browser {
  pid_t pid = -1;
  std::string dir;
  explicit Browser(const std::string& url) {
    dir = ::testing::TempDir() + "chromium-" + std::to_string(::getpid());
    std::vector<std::string> args = {"chromium", "--headless", "--disable-gpu", "--no-first-run",
                                     "--disable-background-networking", "--disable-component-update",
                                     "--disable-sync", "--user-data-dir=" + dir, url};
    if (::geteuid() == 0) args.insert(args.begin() + 1, "--no-sandbox");
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    if (::posix_spawnp(&pid, "chromium", &actions, nullptr, argv.data(), environ) != 0) pid = -1;
    posix_spawn_file_actions_destroy(&actions);
  }
  ~Browser() {
    if (pid > 0) {
      ::kill(pid, SIGTERM);
      ::waitpid(pid, nullptr, 0);
    }
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
  }
};

}  // namespace kiv::clients::localattach::testing

// The terminal attach server with a browser's WebSocket: headless Chromium on a page served from
// 127.0.0.1 (the page's origin is the broker's), with the real subprotocol and first message.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <thread>

#include "clients/localattach/terminal/server.h"
#include "clients/localattach/terminal/streamable_testing.h"

extern char** environ;

namespace kiv::clients::localattach::terminal {
namespace {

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
        if (target.rfind("/report?", 0) == 0) {
          std::lock_guard lock(mu_);
          reports_.push_back(target.substr(8));
          cv_.notify_all();
        }
        const std::string res = std::string(target == "/" ? "HTTP/1.1 200 OK\r\nContent-Type: text/html\r\n"
                                                          : "HTTP/1.1 204 No Content\r\n") +
                                "Connection: close\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
        (void)::write(c, res.data(), res.size());
        ::close(c);
      }
    });
  }
  // The first report, waiting at most 60 s (a bound for a stuck browser on a loaded machine).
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

TEST(TerminalChromium, TypesResizesAndCloses) {
  PageServer page;
  auto lifetime = WithCancel(Context::Background());
  auto term = std::make_shared<testing::FakeTerminal>();
  auto server = Listen(page.Origin(), [&](const Owner&) -> Result<std::shared_ptr<engine::Streamable>> {
    return std::shared_ptr<engine::Streamable>(term);
  });
  ASSERT_TRUE(server) << server.error().Text();
  Owner o;
  o.Document = "doc";
  o.Session = "ssh";
  o.Epoch = 1;
  o.Generation = 1;
  o.Current = [] { return true; };
  o.Lifetime = lifetime.first;
  auto d = (*server)->Broker().Mint(o);
  ASSERT_TRUE(d);
  term->out.Feed("hello from the shell");
  page.Serve(R"(<!doctype html><script>
const d = )" + d->ToJSON() + R"(;
const ws = new WebSocket(d.wsUrl, ['kiv-terminal-v1']);
ws.binaryType = 'arraybuffer';
let text = '';
const report = (q) => fetch('/report?' + q);
ws.onopen = () => ws.send(JSON.stringify({v: 1, type: 'auth', token: d.token}));
ws.onmessage = (e) => {
  text += new TextDecoder().decode(e.data);
  if (!text.includes('shell')) return;
  ws.send(new TextEncoder().encode('echo typed\n'));
  ws.send(JSON.stringify({v: 1, type: 'resize', cols: 132, rows: 43}));
  report('protocol=' + ws.protocol + '&out=' + encodeURIComponent(text));
};
ws.onclose = (e) => report('closed=' + e.code);
</script>)");
  Browser browser(page.Origin() + "/");
  ASSERT_GT(browser.pid, 0);
  EXPECT_EQ(page.Report(1), "protocol=kiv-terminal-v1&out=hello%20from%20the%20shell");
  for (int i = 0; i < 5000 && term->Sizes().empty(); i++) std::this_thread::sleep_for(std::chrono::milliseconds(2));
  EXPECT_EQ(term->in.got(), Bytes({std::byte{'e'}, std::byte{'c'}, std::byte{'h'}, std::byte{'o'}, std::byte{' '},
                                   std::byte{'t'}, std::byte{'y'}, std::byte{'p'}, std::byte{'e'}, std::byte{'d'},
                                   std::byte{'\n'}}));
  EXPECT_EQ(term->Sizes(), (std::vector<std::pair<int, int>>{{132, 43}}));
  // The terminal's session ends with the attachment: the page sees the connection go.
  (*server)->Broker().Revoke("doc", 1);
  EXPECT_EQ(page.Report(2), "closed=1006");
  EXPECT_TRUE(term->closed.Fired());
  EXPECT_TRUE((*server)->Close().has_value());
}

}  // namespace
}  // namespace kiv::clients::localattach::terminal

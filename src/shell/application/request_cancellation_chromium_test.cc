// Request cancellation against a real protocol peer: headless chromium over its developer-tools
// pipe, its page served by a loopback fixture reached under the virtual host name.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <deque>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "base/json/json.h"
#include "shell/application/request_cancellation.h"

extern char** environ;

namespace kiv::shell::application {
namespace {

using namespace std::chrono_literals;

json::Limits Bounds() {
  return json::Limits(64 << 20, 64, {json::DepthRule::Scalars::kDoNotCount, json::DepthRule::Root::kLevel0});
}

// Records each request's head and answers it with a small page.
class LoopbackFixture {
 public:
  LoopbackFixture() {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(fd_, 16) != 0) return;
    socklen_t len = sizeof a;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
    thread_ = std::thread([this] { Serve(); });
  }
  ~LoopbackFixture() {
    stop_ = true;
    ::shutdown(fd_, SHUT_RDWR);
    ::close(fd_);
    if (thread_.joinable()) thread_.join();
    for (auto& t : connections_) t.join();
  }
  int port() const { return port_; }
  bool WaitFor(size_t n, std::chrono::seconds bound) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, bound, [&] { return heads_.size() >= n; });
  }
  std::vector<std::string> heads() {
    std::lock_guard lock(mu_);
    return heads_;
  }

 private:
  void Serve() {
    while (!stop_) {
      int c = ::accept(fd_, nullptr, nullptr);
      if (c < 0) return;
      // Each connection on its own thread: an idle speculative connection must not hold the rest.
      timeval bound{10, 0};
      ::setsockopt(c, SOL_SOCKET, SO_RCVTIMEO, &bound, sizeof bound);
      connections_.emplace_back([this, c] { Answer(c); });
    }
  }
  void Answer(int c) {
    std::string head;
    char buf[4096];
    while (head.find("\r\n\r\n") == std::string::npos) {
      ssize_t n = ::read(c, buf, sizeof buf);
      if (n <= 0) break;
      head.append(buf, static_cast<size_t>(n));
    }
    if (head.find("\r\n\r\n") != std::string::npos) {
      static const std::string kReply =
          "HTTP/1.1 200 OK\r\nContent-Type: text/html\r\nContent-Length: 16\r\nConnection: close\r\n\r\n<p>fixture</p>\r\n";
      (void)!::write(c, kReply.data(), kReply.size());
    }
    ::close(c);
    if (head.empty()) return;
    std::lock_guard lock(mu_);
    heads_.push_back(head.substr(0, head.find("\r\n\r\n")));
    cv_.notify_all();
  }
  std::vector<std::thread> connections_;
  int fd_ = -1;
  int port_ = 0;
  std::atomic<bool> stop_{false};
  std::thread thread_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<std::string> heads_;
};

// Headless chromium over its developer-tools pipe. Messages are queued by the reader thread and
// handed out on the test's thread by Pump, as the web view hands them to the UI thread. The page
// target's session stands for the page's own session ("").
class ChromiumPeer final : public RequestCancellationDevTools {
 public:
  bool Launch(const std::string& profile, const std::string& resolver_rules) {
    int to_browser[2];
    int from_browser[2];
    if (::pipe(to_browser) != 0 || ::pipe(from_browser) != 0) return false;
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, to_browser[0], 3);
    posix_spawn_file_actions_adddup2(&fa, from_browser[1], 4);
    posix_spawn_file_actions_addopen(&fa, 2, (profile + ".stderr").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    std::vector<std::string> args{"/usr/bin/chromium", "--headless", "--disable-gpu", "--no-first-run",
                                  "--disable-background-networking", "--disable-component-update",
                                  "--disable-sync", "--user-data-dir=" + profile,
                                  "--host-resolver-rules=" + resolver_rules, "--remote-debugging-pipe", "about:blank"};
    if (::geteuid() == 0) args.insert(args.begin() + 1, "--no-sandbox");
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    int rc = posix_spawn(&pid_, argv[0], &fa, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&fa);
    ::close(to_browser[0]);
    ::close(from_browser[1]);
    write_fd_ = to_browser[1];
    read_fd_ = from_browser[0];
    if (rc != 0) return false;
    reader_ = std::thread([this] { Read(); });
    return true;
  }
  ~ChromiumPeer() override {
    if (pid_ > 0) {
      ::kill(pid_, SIGTERM);
      int status = 0;
      ::waitpid(pid_, &status, 0);
    }
    if (write_fd_ >= 0) ::close(write_fd_);
    if (reader_.joinable()) reader_.join();
    if (read_fd_ >= 0) ::close(read_fd_);
  }

  // Attaches to the page target; its session is the page's own session from then on.
  bool AttachPage() {
    std::string target;
    bool answered = false;
    Send("", "Target.getTargets", "{}", [&](const std::string& result, const std::optional<Error>& err) {
      answered = true;
      if (err) return;
      auto v = json::DecodeStrict(result, Bounds());
      if (!v) return;
      const json::Value* infos = v->Find("targetInfos");
      if (infos == nullptr || infos->if_array() == nullptr) return;
      for (const json::Value& info : *infos->if_array()) {
        const json::Value* type = info.Find("type");
        if (type && type->if_string() && *type->if_string() == "page") target = *info.Find("targetId")->if_string();
      }
    });
    if (!PumpUntil([&] { return answered; }, 30s) || target.empty()) return false;
    answered = false;
    Send("", "Target.attachToTarget", "{\"targetId\":\"" + target + "\",\"flatten\":true}",
         [&](const std::string& result, const std::optional<Error>& err) {
           answered = true;
           if (err) return;
           auto v = json::DecodeStrict(result, Bounds());
           if (v && v->Find("sessionId") && v->Find("sessionId")->if_string()) page_ = *v->Find("sessionId")->if_string();
         });
    return PumpUntil([&] { return answered; }, 30s) && !page_.empty();
  }

  Status CallDevTools(const std::string& method, const std::string& parameters, Done done) override {
    return CallDevToolsForSession("", method, parameters, std::move(done));
  }
  Status CallDevToolsForSession(const std::string& session, const std::string& method, const std::string& parameters,
                                Done done) override {
    Send(session.empty() ? page_ : session, method, parameters, std::move(done));
    return Ok();
  }
  Result<std::function<Status()>> OnDevTools(const std::string& name, Handler handler) override {
    handlers_[name] = std::move(handler);
    return std::function<Status()>([this, name]() -> Status {
      handlers_.erase(name);
      return Ok();
    });
  }
  const std::string& pageSession() const { return page_; }
  std::vector<std::string> methodsSent() const { return sent_; }

  // Hands queued replies and events out here until done() or the bound.
  bool PumpUntil(const std::function<bool()>& done, std::chrono::seconds bound) {
    auto until = std::chrono::steady_clock::now() + bound;
    while (!done()) {
      std::string message;
      {
        std::unique_lock lock(mu_);
        if (!cv_.wait_until(lock, until, [&] { return !inbox_.empty() || eof_; })) return false;
        if (inbox_.empty()) return done();
        message = std::move(inbox_.front());
        inbox_.pop_front();
      }
      Dispatch(message);
    }
    return true;
  }

 private:
  void Send(const std::string& session, const std::string& method, const std::string& params, Done done) {
    int id = ++next_id_;
    pending_[id] = std::move(done);
    sent_.push_back(method);
    std::string line = "{\"id\":" + std::to_string(id) + ",\"method\":\"" + method + "\",\"params\":" + params;
    if (!session.empty()) line += ",\"sessionId\":\"" + session + "\"";
    line += "}";
    line.push_back('\0');
    size_t off = 0;
    while (off < line.size()) {
      ssize_t n = ::write(write_fd_, line.data() + off, line.size() - off);
      if (n <= 0) return;
      off += static_cast<size_t>(n);
    }
  }
  void Read() {
    std::string buffer;
    char chunk[65536];
    for (;;) {
      ssize_t n = ::read(read_fd_, chunk, sizeof chunk);
      if (n <= 0) break;
      buffer.append(chunk, static_cast<size_t>(n));
      size_t end;
      while ((end = buffer.find('\0')) != std::string::npos) {
        std::lock_guard lock(mu_);
        inbox_.push_back(buffer.substr(0, end));
        buffer.erase(0, end + 1);
        cv_.notify_all();
      }
    }
    std::lock_guard lock(mu_);
    eof_ = true;
    cv_.notify_all();
  }
  void Dispatch(const std::string& message) {
    auto v = json::DecodeStrict(message, Bounds());
    if (!v) return;
    const json::Value* session = v->Find("sessionId");
    std::string sid = session && session->if_string() ? *session->if_string() : "";
    if (sid == page_) sid.clear();
    if (const json::Value* id = v->Find("id")) {
      auto it = pending_.find(std::atoi(json::Encode(*id, {}).c_str()));
      if (it == pending_.end()) return;
      Done done = std::move(it->second);
      pending_.erase(it);
      if (!done) return;
      if (const json::Value* err = v->Find("error")) {
        const json::Value* text = err->Find("message");
        done("", Error::New(text && text->if_string() ? *text->if_string() : json::Encode(*err, {})));
      } else {
        const json::Value* result = v->Find("result");
        done(result ? json::Encode(*result, {}) : "{}", std::nullopt);
      }
      return;
    }
    const json::Value* method = v->Find("method");
    if (!method || !method->if_string()) return;
    auto it = handlers_.find(*method->if_string());
    if (it == handlers_.end()) return;
    Handler handler = it->second;
    const json::Value* params = v->Find("params");
    handler(sid, params ? json::Encode(*params, {}) : "{}", std::nullopt);
  }

  pid_t pid_ = -1;
  int write_fd_ = -1;
  int read_fd_ = -1;
  std::thread reader_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<std::string> inbox_;
  bool eof_ = false;
  int next_id_ = 0;
  std::map<int, Done> pending_;
  std::map<std::string, Handler> handlers_;
  std::vector<std::string> sent_;
  std::string page_;
};

std::string HeaderValues(const std::string& head, const std::string& name) {
  std::string out;
  size_t at = 0;
  while ((at = head.find("\r\n", at)) != std::string::npos) {
    at += 2;
    size_t colon = head.find(':', at);
    size_t eol = head.find("\r\n", at);
    if (colon == std::string::npos || (eol != std::string::npos && colon > eol)) continue;
    std::string key = head.substr(at, colon - at);
    bool same = key.size() == name.size();
    for (size_t i = 0; same && i < key.size(); ++i) same = std::tolower(key[i]) == std::tolower(name[i]);
    if (!same) continue;
    std::string value = head.substr(colon + 1, (eol == std::string::npos ? head.size() : eol) - colon - 1);
    while (!value.empty() && value.front() == ' ') value.erase(0, 1);
    if (!out.empty()) out += "|";
    out += value;
  }
  return out;
}

// The heads of the requests for path, in arrival order.
std::vector<std::string> HeadsFor(const std::vector<std::string>& heads, const std::string& path) {
  std::vector<std::string> out;
  for (const std::string& head : heads) {
    if (head.rfind("GET " + path + " ", 0) == 0) out.push_back(head);
  }
  return out;
}

TEST(RequestCancellationChromium, PageAndWorkerRequestsCarryTheTrackersTokenUntilClose) {
  LoopbackFixture fixture;
  ASSERT_GT(fixture.port(), 0);
  char dir_template[] = "/tmp/kiv-cancellation-XXXXXX";
  ASSERT_NE(::mkdtemp(dir_template), nullptr);
  const std::string dir = dir_template;
  struct RemoveAtEnd {
    std::string dir;
    ~RemoveAtEnd() { (void)!std::system(("rm -rf '" + dir + "'").c_str()); }
  } remove_at_end{dir};
  auto peer = std::make_shared<ChromiumPeer>();
  ASSERT_TRUE(peer->Launch(dir + "/profile", "MAP dravo.test 127.0.0.1"));
  ASSERT_TRUE(peer->AttachPage()) << "chromium did not attach its page target";

  std::vector<std::string> reports;
  int continued = 0;
  RequestCancellationOptions options;
  options.scheme = "http";
  options.host = "dravo.test";
  options.report = [&](const Error& err) { reports.push_back(err.Text()); };
  auto cancellation = RequestCancellation::Start(peer, Context::Background(), options, [&] { ++continued; });
  ASSERT_TRUE(peer->PumpUntil([&] { return continued == 1; }, 60s)) << (reports.empty() ? "" : reports.front());
  EXPECT_TRUE(reports.empty()) << reports.front();
  EXPECT_FALSE(cancellation->closed());
  EXPECT_FALSE(cancellation->scriptID().empty()) << "chromium names the registered script";

  const std::string url = "http://dravo.test:" + std::to_string(fixture.port()) + "/index.html";
  ASSERT_TRUE(peer->CallDevToolsForSession("", "Page.navigate", "{\"url\":\"" + url + "\"}", nullptr));
  ASSERT_TRUE(peer->PumpUntil([&] { return !HeadsFor(fixture.heads(), "/index.html").empty(); }, 60s))
      << "the page never reached the fixture";
  ASSERT_EQ(HeadsFor(fixture.heads(), "/index.html").size(), 1u);
  std::string token = HeaderValues(HeadsFor(fixture.heads(), "/index.html")[0], "X-Dravo-Request-Id");
  EXPECT_EQ(token.size(), 26u) << fixture.heads()[0];

  // The page's own fetch carries a forged request-id header in upper case; the fixture must see
  // only the tracker's token, a fresh one.
  const std::string forged_fetch =
      "{\"expression\":\"fetch('/asset', {headers: {'X-DRAVO-REQUEST-ID': 'forged'}}).then(r => r.text())\","
      "\"awaitPromise\":true}";
  bool fetched = false;
  auto fetch_done = [&](const std::string&, const std::optional<Error>& err) {
    EXPECT_FALSE(err) << err->Text();
    fetched = true;
  };
  ASSERT_TRUE(peer->CallDevToolsForSession("", "Runtime.evaluate", forged_fetch, fetch_done));
  ASSERT_TRUE(peer->PumpUntil([&] { return fetched && HeadsFor(fixture.heads(), "/asset").size() == 1; }, 60s));
  std::string head = HeadsFor(fixture.heads(), "/asset")[0];
  std::string replaced = HeaderValues(head, "X-Dravo-Request-Id");
  EXPECT_EQ(replaced.size(), 26u) << head;
  EXPECT_NE(replaced, token) << "each request gets its own token";
  EXPECT_EQ(replaced.find("forged"), std::string::npos) << head;
  std::vector<std::string> methods = peer->methodsSent();
  auto resumed = std::count(methods.begin(), methods.end(), "Fetch.continueRequest");
  EXPECT_GE(resumed, 2);

  // A dedicated worker attaches paused; it is set up in its own session and released, so its
  // fetch reaches the fixture.
  const std::string worker =
      "{\"expression\":\"new Worker(URL.createObjectURL(new Blob([\\\"fetch('http://dravo.test:" +
      std::to_string(fixture.port()) + "/from-worker')\\\"], {type: 'text/javascript'}))); 1\"}";
  ASSERT_TRUE(peer->CallDevToolsForSession("", "Runtime.evaluate", worker, nullptr));
  ASSERT_TRUE(peer->PumpUntil([&] { return HeadsFor(fixture.heads(), "/from-worker").size() == 1; }, 60s))
      << "the worker never ran its fetch; " << (reports.empty() ? "" : reports.front()) << " sent "
      << peer->methodsSent().size();
  EXPECT_TRUE(reports.empty()) << reports.front();
  methods = peer->methodsSent();
  EXPECT_EQ(std::count(methods.begin(), methods.end(), "Runtime.runIfWaitingForDebugger"), 1);
  EXPECT_EQ(std::count(methods.begin(), methods.end(), "Runtime.evaluate"), 3)
      << "the page's two and the marking script in the worker";
  EXPECT_EQ(HeaderValues(HeadsFor(fixture.heads(), "/from-worker")[0], "X-Dravo-Request-Id").size(), 26u)
      << HeadsFor(fixture.heads(), "/from-worker")[0];
  resumed = std::count(methods.begin(), methods.end(), "Fetch.continueRequest");

  // Close: the tear-down commands go out, and the same fetch now reaches the fixture unpaused.
  size_t before = peer->methodsSent().size();
  cancellation->Close();
  std::vector<std::string> sent = peer->methodsSent();
  EXPECT_EQ(std::vector<std::string>(sent.begin() + static_cast<long>(before), sent.end()),
            (std::vector<std::string>{"Page.removeScriptToEvaluateOnNewDocument", "Runtime.removeBinding",
                                      "Target.setAutoAttach", "Fetch.disable"}));
  fetched = false;
  ASSERT_TRUE(peer->CallDevToolsForSession("", "Runtime.evaluate", forged_fetch, fetch_done));
  ASSERT_TRUE(peer->PumpUntil([&] { return fetched && HeadsFor(fixture.heads(), "/asset").size() == 2; }, 60s));
  EXPECT_EQ(HeaderValues(HeadsFor(fixture.heads(), "/asset")[1], "X-Dravo-Request-Id"), "forged");
  methods = peer->methodsSent();
  EXPECT_EQ(std::count(methods.begin(), methods.end(), "Fetch.continueRequest"), resumed) << "nothing resumed after close";
  EXPECT_TRUE(reports.empty()) << reports.front();
}

}  // namespace
}  // namespace kiv::shell::application

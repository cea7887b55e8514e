#include "p2p/transport/interop_testing.h"

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <set>
#include <sstream>

#include <gtest/gtest.h>

extern char** environ;

namespace kiv::p2p::transport::interop {

using std::chrono::milliseconds;

namespace json = boost::json;

namespace {

constexpr const char* kPrefix = "kivx-";

std::string Joined(const std::vector<std::string>& argv) {
  std::string s;
  for (const auto& a : argv) s += (s.empty() ? "" : " ") + a;
  return s;
}

// Runs argv and fails the test when it does not exit 0.
bool Must(const std::vector<std::string>& argv) {
  auto r = Run(argv);
  if (r.status == 0) return true;
  ADD_FAILURE() << Joined(argv) << ": status " << r.status << ": " << r.output;
  return false;
}

// Ends every process in the namespace but this one (whose threads may be in it).
void KillInside(const std::string& ns) {
  auto r = Run({"ip", "netns", "pids", ns});
  std::istringstream in(r.output);
  long pid = 0;
  while (in >> pid) {
    if (pid > 0 && pid != ::getpid()) ::kill(static_cast<pid_t>(pid), SIGKILL);
  }
}

void Remove(const std::string& ns) {
  KillInside(ns);
  (void)Run({"ip", "netns", "del", ns});
}

// Namespaces of processes that no longer run: a crashed or killed test left them.
void SweepStale() {
  DIR* d = ::opendir("/run/netns");
  if (d == nullptr) return;
  std::vector<std::string> stale;
  while (dirent* e = ::readdir(d)) {
    std::string name = e->d_name;
    if (name.rfind(kPrefix, 0) != 0) continue;
    long pid = std::strtol(name.c_str() + std::strlen(kPrefix), nullptr, 10);
    if (pid <= 0 || pid == ::getpid()) continue;
    if (::kill(static_cast<pid_t>(pid), 0) != 0 && errno == ESRCH) stale.push_back(name);
  }
  ::closedir(d);
  for (const auto& ns : stale) Remove(ns);
}

// A descriptor moved above the standard and the spawn targets' numbers.
int High(int fd) {
  int moved = ::fcntl(fd, F_DUPFD_CLOEXEC, 10);
  ::close(fd);
  return moved;
}

}  // namespace

CommandResult Run(const std::vector<std::string>& argv) {
  CommandResult out;
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return out;
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&actions, fds[1], 1);
  posix_spawn_file_actions_adddup2(&actions, fds[1], 2);
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  pid_t pid = -1;
  int rc = ::posix_spawnp(&pid, args[0], &actions, nullptr, args.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  ::close(fds[1]);
  if (rc != 0) {
    ::close(fds[0]);
    out.output = std::string("cannot start: ") + std::strerror(rc);
    return out;
  }
  char buf[4096];
  for (;;) {
    ssize_t n = ::read(fds[0], buf, sizeof(buf));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    out.output.append(buf, static_cast<std::size_t>(n));
  }
  ::close(fds[0]);
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  out.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  return out;
}

ScratchDir::ScratchDir() {
  char tmpl[] = "/tmp/kiv-interop-XXXXXX";
  if (::mkdtemp(tmpl) == nullptr) {
    ADD_FAILURE() << "mkdtemp: " << std::strerror(errno);
    return;
  }
  path_ = tmpl;
}

ScratchDir::~ScratchDir() {
  if (!path_.empty()) (void)Run({"rm", "-rf", path_});
}

NetnsLink::NetnsLink() {
  static std::atomic<int> counter{0};
  SweepStale();
  const int n = counter++;
  const std::string id = std::to_string(::getpid()) + "-" + std::to_string(n);
  agent_ns_ = kPrefix + id + "-a";
  peer_ns_ = kPrefix + id + "-p";
  // Interface names hold at most 15 characters.
  const std::string agent_if = "kx" + std::to_string(::getpid()) + "a" + std::to_string(n % 1000);
  const std::string peer_if = "kx" + std::to_string(::getpid()) + "p" + std::to_string(n % 1000);
  const std::string net = "10.77." + std::to_string(n % 250);
  agent_ip_ = net + ".1";
  peer_ip_ = net + ".2";
  // No IPv6 addresses (not even link-local ones): the link carries the two IPv4 addresses only.
  // The peer's side routes everything to the agent's: the browser, which has no media permission
  // here, offers only the address its default route leaves from.
  ok_ = Must({"ip", "netns", "add", agent_ns_}) && Must({"ip", "netns", "add", peer_ns_}) &&
        Must({"ip", "link", "add", agent_if, "netns", agent_ns_, "type", "veth", "peer", "name", peer_if, "netns",
              peer_ns_}) &&
        Must({"ip", "-n", agent_ns_, "link", "set", agent_if, "addrgenmode", "none"}) &&
        Must({"ip", "-n", peer_ns_, "link", "set", peer_if, "addrgenmode", "none"}) &&
        Must({"ip", "-n", agent_ns_, "addr", "add", agent_ip_ + "/30", "dev", agent_if}) &&
        Must({"ip", "-n", peer_ns_, "addr", "add", peer_ip_ + "/30", "dev", peer_if}) &&
        Must({"ip", "-n", agent_ns_, "link", "set", agent_if, "up"}) &&
        Must({"ip", "-n", peer_ns_, "link", "set", peer_if, "up"}) &&
        Must({"ip", "-n", peer_ns_, "route", "add", "default", "via", agent_ip_}) &&
        // Traffic to the namespace's own address passes its loopback device: a relay on the
        // agent's address serves the agent too.
        Must({"ip", "-n", agent_ns_, "link", "set", "lo", "up"});
}

NetnsLink::~NetnsLink() {
  // Deleting a namespace takes its end of the veth pair, and with it the other end.
  Remove(peer_ns_);
  Remove(agent_ns_);
}

Child::Child(const std::vector<std::string>& argv, int in_fd, int out_fd, const std::string& stderr_path)
    : stderr_path_(stderr_path) {
  // One socket carries both ways (a write to a peer that has gone fails instead of raising
  // SIGPIPE in the test).
  int sv[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv) != 0) {
    ADD_FAILURE() << "socketpair: " << std::strerror(errno);
    return;
  }
  int mine = High(sv[0]), theirs = High(sv[1]);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 2, stderr_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  if (in_fd != 0 && out_fd != 0) posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  if (in_fd != 1 && out_fd != 1) posix_spawn_file_actions_adddup2(&actions, 2, 1);
  posix_spawn_file_actions_adddup2(&actions, theirs, in_fd);
  posix_spawn_file_actions_adddup2(&actions, theirs, out_fd);
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGDEF);
  posix_spawnattr_setpgroup(&attr, 0);
  sigset_t def;
  sigemptyset(&def);
  sigaddset(&def, SIGPIPE);
  posix_spawnattr_setsigdefault(&attr, &def);
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  pid_t pid = -1;
  int rc = ::posix_spawnp(&pid, args[0], &actions, &attr, args.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attr);
  ::close(theirs);
  if (rc != 0) {
    ::close(mine);
    ADD_FAILURE() << Joined(argv) << ": cannot start: " << std::strerror(rc);
    return;
  }
  pid_ = pid;
  fd_ = mine;
}

void Child::CloseInput() {
  if (fd_ >= 0) ::shutdown(fd_, SHUT_WR);
}

Child::~Child() {
  if (pid_ > 0) {
    ::kill(-pid_, SIGTERM);
    int status = 0;
    bool reaped = false;
    for (int i = 0; i < 300 && !reaped; ++i) {
      reaped = ::waitpid(pid_, &status, WNOHANG) == pid_;
      if (!reaped) ::usleep(10'000);
    }
    ::kill(-pid_, SIGKILL);  // the rest of its group, and the leader when it did not end
    if (!reaped) ::waitpid(pid_, &status, 0);
  }
}

std::string Child::StderrTail() const {
  std::ifstream in(stderr_path_);
  std::stringstream ss;
  ss << in.rdbuf();
  std::string all = ss.str();
  return all.size() > 4000 ? all.substr(all.size() - 4000) : all;
}

// --- OutsidePeer ---

OutsidePeer::~OutsidePeer() = default;

OutsidePeer::Reply OutsidePeer::Call(json::object cmd, milliseconds limit) {
  std::int64_t id;
  {
    std::lock_guard lock(mu_);
    id = next_id_++;
    waiting_[id];
  }
  if (!Write(id, cmd)) return Reply{std::nullopt, "cannot write the command"};
  std::unique_lock lock(mu_);
  bool done = cv_.wait_for(lock, limit, [&] { return waiting_[id].has_value() || ended_.has_value(); });
  auto got = std::move(waiting_[id]);
  waiting_.erase(id);
  if (got) return std::move(*got);
  if (!done) return Reply{std::nullopt, "no reply in time to " + json::serialize(cmd)};
  return Reply{std::nullopt, "the peer ended: " + *ended_};
}

void OutsidePeer::Post(json::object cmd) {
  std::int64_t id;
  {
    std::lock_guard lock(mu_);
    id = next_id_++;
    posted_[id] = true;
  }
  if (!Write(id, cmd)) {
    std::lock_guard lock(mu_);
    failures_.push_back("cannot write " + json::serialize(cmd));
  }
}

std::optional<json::object> OutsidePeer::NextEvent(milliseconds limit) {
  std::unique_lock lock(mu_);
  if (!cv_.wait_for(lock, limit, [&] { return !events_.empty() || ended_.has_value(); })) return std::nullopt;
  if (events_.empty()) return std::nullopt;
  auto ev = std::move(events_.front());
  events_.pop_front();
  return ev;
}

std::vector<std::string> OutsidePeer::Failures() {
  std::lock_guard lock(mu_);
  return failures_;
}

void OutsidePeer::Deliver(std::int64_t id, Reply reply) {
  std::lock_guard lock(mu_);
  if (auto p = posted_.find(id); p != posted_.end()) {
    if (!reply.error.empty()) failures_.push_back(reply.error);
    posted_.erase(p);
  } else if (auto w = waiting_.find(id); w != waiting_.end()) {
    w->second = std::move(reply);
  }
  cv_.notify_all();
}

void OutsidePeer::Event(json::object ev) {
  std::lock_guard lock(mu_);
  events_.push_back(std::move(ev));
  cv_.notify_all();
}

void OutsidePeer::ReaderEnded(std::string why) {
  std::lock_guard lock(mu_);
  if (!ended_) ended_ = std::move(why);
  cv_.notify_all();
}

namespace {

bool WriteAll(int fd, const std::string& s) {
  std::size_t off = 0;
  while (off < s.size()) {
    ssize_t n = ::send(fd, s.data() + off, s.size() - off, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    off += static_cast<std::size_t>(n);
  }
  return true;
}

// Reads messages ending in `delim` until the peer ends; each goes to `on`.
template <class F>
void ReadMessages(int fd, char delim, F on) {
  std::string buf;
  char chunk[65536];
  for (;;) {
    ssize_t n = ::read(fd, chunk, sizeof(chunk));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    buf.append(chunk, static_cast<std::size_t>(n));
    std::size_t start = 0;
    for (std::size_t end; (end = buf.find(delim, start)) != std::string::npos; start = end + 1) {
      on(std::string_view(buf).substr(start, end - start));
    }
    buf.erase(0, start);
  }
}

std::optional<json::value> ParseJSON(std::string_view text) {
  boost::system::error_code ec;
  auto v = json::parse(text, ec);
  if (ec) return std::nullopt;
  return v;
}

// The program and its folder, found the way a shell would.
std::string OnPath(const std::string& name) {
  if (name.find('/') != std::string::npos) return ::access(name.c_str(), X_OK) == 0 ? name : "";
  const char* path = std::getenv("PATH");
  std::istringstream dirs(path ? path : "/usr/bin:/bin");
  for (std::string dir; std::getline(dirs, dir, ':');) {
    std::string full = dir + "/" + name;
    if (::access(full.c_str(), X_OK) == 0) return full;
  }
  return "";
}

// The page's folder: beside this file in the source tree.
std::string TestData(const std::string& file) { return std::string(KIV_TRANSPORT_TESTDATA) + "/" + file; }

class ChildPeer : public OutsidePeer {
 public:
  std::string Diagnostics() const override { return child_ ? child_->StderrTail() : std::string(); }

 protected:
  // Stops the program first, so the reader sees the end and returns.
  void Stop() {
    if (child_) child_->CloseInput();
    child_.reset();
    if (reader_.joinable()) reader_.join();
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }
  ScratchDir scratch_;
  const std::string dir_ = scratch_.path();
  std::unique_ptr<Child> child_;
  int fd_ = -1;
  std::thread reader_;
  std::mutex write_mu_;
};

class BrowserPeer final : public ChildPeer {
 public:
  ~BrowserPeer() override { Stop(); }

  bool Start(const std::string& netns) {
    const char* configured = std::getenv("KIV_CHROMIUM");
    std::string program = OnPath(configured && *configured ? configured : "chromium");
    if (program.empty()) {
      ADD_FAILURE() << "chromium not found (on PATH, or KIV_CHROMIUM)";
      return false;
    }
    std::vector<std::string> argv = {"ip", "netns", "exec", netns, program,
                                     "--headless", "--disable-gpu", "--disable-quic", "--no-first-run",
                                     "--disable-background-networking", "--disable-component-update",
                                     "--disable-sync", "--user-data-dir=" + dir_ + "/profile",
                                     // Host candidates carry their addresses, not multicast-DNS names.
                                     "--disable-features=WebRtcHideLocalIpsWithMdns",
                                     "--remote-debugging-pipe", "about:blank"};
    if (::geteuid() == 0) argv.insert(argv.begin() + 5, "--no-sandbox");
    child_ = std::make_unique<Child>(argv, 3, 4, dir_ + "/stderr");
    if (!child_->started()) return false;
    fd_ = child_->fd();
    reader_ = std::thread([this] {
      ReadMessages(fd_, '\0', [this](std::string_view m) { OnMessage(m); });
      ReaderEnded("the browser closed its pipe");
    });
    // Attach to the blank page, install the binding its events come through, and only then load
    // the peer's page, whose context is made with the binding in it.
    auto targets = Call(Raw("Target.getTargets", {}), milliseconds(30'000));
    if (!targets.value) return Failed("no targets: " + targets.error);
    std::string target;
    for (const auto& t : targets.value->at("targetInfos").as_array()) {
      if (t.at("type") == "page") target = json::value_to<std::string>(t.at("targetId"));
    }
    if (target.empty()) return Failed("no page among the targets: " + json::serialize(*targets.value));
    auto attached = Call(Raw("Target.attachToTarget", {{"targetId", target}, {"flatten", true}}));
    if (!attached.value) return Failed("attach: " + attached.error);
    {
      std::lock_guard lock(write_mu_);
      session_ = json::value_to<std::string>(attached.value->at("sessionId"));
    }
    // With the runtime enabled, a binding reaches the contexts made later too.
    auto enabled = Call(Raw("Runtime.enable", {}));
    if (!enabled.value) return Failed("runtime: " + enabled.error);
    auto binding = Call(Raw("Runtime.addBinding", {{"name", "kivEvent"}}));
    if (!binding.value) return Failed("binding: " + binding.error);
    auto navigated = Call(Raw("Page.navigate", {{"url", "file://" + TestData("interop_peer.html")}}));
    if (!navigated.value) return Failed("navigate: " + navigated.error);
    // The page answers once its script has run; until then the command finds no `kiv`.
    const auto until = std::chrono::steady_clock::now() + milliseconds(30'000);
    for (;;) {
      auto hello = Call(json::object{{"op", "hello"}});
      if (hello.value) {
        if (hello.value->at("events") != true) return Failed("the page has no event binding");
        break;
      }
      if (std::chrono::steady_clock::now() > until) return Failed("the page does not answer: " + hello.error);
      std::this_thread::sleep_for(milliseconds(50));
    }
    return true;
  }

 private:
  static json::object Raw(const std::string& method, json::object params) {
    return json::object{{"raw", method}, {"params", std::move(params)}};
  }

  bool Failed(const std::string& why) {
    ADD_FAILURE() << "browser peer: " << why << "\n" << Diagnostics();
    return false;
  }

  bool Write(std::int64_t id, const json::object& cmd) override {
    json::object m{{"id", id}};
    if (auto raw = cmd.if_contains("raw")) {
      m["method"] = *raw;
      m["params"] = cmd.at("params");
      std::lock_guard lock(mu_);
      raw_.insert(id);
    } else {
      m["method"] = "Runtime.evaluate";
      m["params"] = json::object{{"expression", "kiv.handle(" + json::serialize(json::value(json::serialize(cmd))) + ")"},
                                 {"awaitPromise", true},
                                 {"returnByValue", true}};
    }
    std::lock_guard lock(write_mu_);
    if (!session_.empty()) m["sessionId"] = session_;
    return WriteAll(fd_, json::serialize(m) + std::string(1, '\0'));
  }

  void OnMessage(std::string_view text) {
    auto v = ParseJSON(text);
    if (!v || !v->is_object()) return;
    const auto& m = v->as_object();
    if (auto id = m.if_contains("id")) {
      const std::int64_t n = id->to_number<std::int64_t>();
      bool raw;
      {
        std::lock_guard lock(mu_);
        raw = raw_.erase(n) > 0;
      }
      Deliver(n, Translate(m, raw));
      return;
    }
    auto method = m.if_contains("method");
    if (method && *method == "Runtime.bindingCalled") {
      auto payload = ParseJSON(m.at("params").at("payload").as_string());
      if (payload && payload->is_object()) Event(payload->as_object());
    }
  }

  static Reply Translate(const json::object& m, bool raw) {
    if (auto err = m.if_contains("error")) return Reply{std::nullopt, json::serialize(*err)};
    const json::value& result = m.at("result");
    if (raw) return Reply{result, ""};
    if (auto ex = result.as_object().if_contains("exceptionDetails")) {
      std::string text = json::serialize(*ex);
      if (auto e = ex->as_object().if_contains("exception")) {
        if (auto d = e->as_object().if_contains("description")) text = json::value_to<std::string>(*d);
      }
      return Reply{std::nullopt, text};
    }
    const json::value& value = result.at("result").at("value");
    auto parsed = value.is_string() ? ParseJSON(value.as_string()) : std::nullopt;
    if (!parsed) return Reply{std::nullopt, "the page answered " + json::serialize(value)};
    return Reply{*parsed, ""};
  }

  std::string session_;        // guarded by write_mu_
  std::set<std::int64_t> raw_; // guarded by mu_
};

class AiortcPeer final : public ChildPeer {
 public:
  ~AiortcPeer() override { Stop(); }

  bool Start(const std::string& netns) {
    // Debian's interpreter, whose packages hold aiortc (another python on PATH would not).
    std::vector<std::string> argv = {"ip", "netns", "exec", netns, "/usr/bin/python3", "-u",
                                     TestData("interop_peer.py")};
    child_ = std::make_unique<Child>(argv, 0, 1, dir_ + "/stderr");
    if (!child_->started()) return false;
    fd_ = child_->fd();
    reader_ = std::thread([this] {
      ReadMessages(fd_, '\n', [this](std::string_view line) { OnLine(line); });
      ReaderEnded("aiortc's peer closed its output");
    });
    auto hello = Call(json::object{{"op", "hello"}}, milliseconds(30'000));
    if (!hello.value) {
      ADD_FAILURE() << "aiortc peer does not answer: " << hello.error << "\n" << Diagnostics();
      return false;
    }
    return true;
  }

 private:
  bool Write(std::int64_t id, const json::object& cmd) override {
    json::object m = cmd;
    m["id"] = id;
    std::lock_guard lock(write_mu_);
    return WriteAll(fd_, json::serialize(m) + "\n");
  }

  void OnLine(std::string_view line) {
    auto v = ParseJSON(line);
    if (!v || !v->is_object()) return;
    auto& m = v->as_object();
    if (auto id = m.if_contains("id")) {
      const std::int64_t n = id->to_number<std::int64_t>();
      if (auto err = m.if_contains("error")) {
        Deliver(n, Reply{std::nullopt, json::value_to<std::string>(*err)});
      } else {
        Deliver(n, Reply{m.at("result"), ""});
      }
      return;
    }
    if (m.contains("event")) Event(std::move(m));
  }
};

}  // namespace

std::unique_ptr<OutsidePeer> StartBrowser(const std::string& netns) {
  auto peer = std::make_unique<BrowserPeer>();
  if (!peer->Start(netns)) return nullptr;
  return peer;
}

std::unique_ptr<OutsidePeer> StartAiortc(const std::string& netns) {
  auto peer = std::make_unique<AiortcPeer>();
  if (!peer->Start(netns)) return nullptr;
  return peer;
}

std::uint64_t ExchangeBytes() {
  if (const char* s = std::getenv("KIV_INTEROP_BYTES"); s && *s) {
    std::uint64_t n = std::strtoull(s, nullptr, 10);
    if (n > 0) return n;
  }
  return 4u << 20;
}

}  // namespace kiv::p2p::transport::interop

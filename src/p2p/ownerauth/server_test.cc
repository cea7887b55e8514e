#include "p2p/ownerauth/server.h"

#include <gtest/gtest.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <sstream>
#include <string>
#include <system_error>
#include <thread>
#include <future>
#include <vector>

#include "base/diag/stderr_capture_testing.h"
#include "base/durable/durable.h"
#include "p2p/pairing/custody.h"

namespace kiv::p2p::ownerauth {
namespace {

using namespace std::chrono_literals;

constexpr std::string_view kHost = "22x6gb4at4th75ryhdb8g6nbhfbg5ew0";

// A namespace whose verification a test can make fail; the folder is made plainly.
class TestNamespace final : public NamespaceVerifier {
 public:
  std::atomic<bool> refuse{false};
  std::atomic<int> verified{0};
  kiv::Status Prepare(const std::string& state_dir) override {
    std::filesystem::create_directories(state_dir + "/owner");
    return Ok();
  }
  kiv::Status Verify(const std::string&) override {
    ++verified;
    if (refuse) return Fail(ErrProfileRefused());
    return Ok();
  }
};

class ScriptedHandler final : public Handler {
 public:
  std::function<Event(const Context&, std::string_view, const Progress&)> act;
  Event status;
  Event HandleOwnerAction(const Context& ctx, std::string_view action, const Progress& progress) override {
    return act(ctx, action, progress);
  }
  Event Status() override { return status; }
};

Event Result(std::string outcome, std::string reason, std::optional<std::string> password = std::nullopt) {
  Event e;
  e.Outcome = std::move(outcome);
  e.Reason = std::move(reason);
  e.Password = std::move(password);
  return e;
}

int Connect(const std::string& path) {
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::memcpy(addr.sun_path, path.data(), path.size());
  if (::connect(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof(addr)) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// Everything the server sends until it closes the connection (bounded by 10 s of real time).
std::string ReadToEnd(int fd) {
  std::string out;
  char buf[4096];
  const auto until = std::chrono::steady_clock::now() + 10s;
  while (std::chrono::steady_clock::now() < until) {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, 50) <= 0) continue;
    const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) break;
    out.append(buf, static_cast<std::size_t>(n));
  }
  return out;
}

class OwnerServer : public ::testing::Test {
 protected:
  void SetUp() override {
    dir = "/tmp/kiv-owner-" + std::to_string(::getpid()) + "-" +
          ::testing::UnitTest::GetInstance()->current_test_info()->name();
    dir = dir.substr(0, 80);
    std::filesystem::remove_all(dir);
    std::filesystem::create_directories(dir);
    grants = std::make_shared<Grants>(std::string(kHost), clock);
    handler->status = Result("done", "", "never shown");
    handler->status.PolicyState = "READY_REQUIRED";
    handler->act = [](const Context&, std::string_view, const Handler::Progress&) { return Result("done", ""); };
  }
  void TearDown() override {
    if (server) server->Close();
    if (serving.joinable()) serving.join();
    std::filesystem::remove_all(dir);
  }
  ServerConfig Config() { return ServerConfig{dir, std::string(kHost), ns, std::nullopt, grants, handler}; }
  void Start() {
    auto s = Server::Listen(Config());
    ASSERT_TRUE(s) << s.error().Text();
    server = *s;
    serving = std::thread([this] { served = server->Serve(ctx); });
  }
  std::string Token() {
    std::stringstream s;
    s << std::ifstream(dir + "/owner/owner-action.token").rdbuf();
    return DecodeTokenRecord(s.str())->TokenBase64;
  }
  std::string RequestLine(std::string_view action, std::string token, std::string host = std::string(kHost)) {
    return EncodeRequestLine({1, "owner-action-request", "AAECAwQFBgcICQoLDA0ODw", std::move(host),
                              std::string(action), std::move(token)});
  }
  // Sends raw bytes as one write and gives everything answered before the server closed.
  std::string Exchange(const std::string& bytes) {
    const int fd = Connect(server->SocketPath());
    EXPECT_GE(fd, 0);
    EXPECT_EQ(::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL), static_cast<ssize_t>(bytes.size()));
    std::string out = ReadToEnd(fd);
    ::close(fd);
    return out;
  }
  std::optional<Event> Answer(const std::string& bytes) {
    const std::string out = Exchange(bytes);
    if (out.empty() || out.back() != '\n') return std::nullopt;
    auto e = DecodeEvent(out.substr(0, out.size() - 1));
    if (!e) return std::nullopt;
    return *e;
  }

  FakeClock clock;
  Context ctx = Context::Background(clock);
  std::string dir;
  std::shared_ptr<TestNamespace> ns = std::make_shared<TestNamespace>();
  std::shared_ptr<Grants> grants;
  std::shared_ptr<ScriptedHandler> handler = std::make_shared<ScriptedHandler>();
  std::shared_ptr<Server> server;
  std::thread serving;
  kiv::Status served;
};

TEST_F(OwnerServer, OffRunsUnderItsGrantAndSpendsTheToken) {
  bool granted = false;
  handler->act = [&](const Context&, std::string_view action, const Handler::Progress& progress) {
    EXPECT_EQ(action, "off");
    Event p;
    p.Type = "owner-action-progress";
    p.Stage = "reauth";
    p.AuthorizationURL = "https://id.example/authorize";
    p.ExpiresAt = 1767225900;
    EXPECT_TRUE(progress(p));
    EXPECT_FALSE(grants->AuthorizeUnattendedSecretChange(kHost, "rotate"));
    granted = static_cast<bool>(grants->AuthorizeUnattendedSecretChange(kHost, "set"));
    return Result("done", "", "ABCD-EFGH-JKMN");
  };
  Start();
  const std::string first_token = Token();
  std::vector<Event> progress;
  auto r = Do(ctx, dir, "off", [&](const Event& e) { progress.push_back(e); });
  ASSERT_TRUE(r) << r.error().Text();
  EXPECT_EQ(r->Outcome, "done");
  EXPECT_EQ(r->Password, "ABCD-EFGH-JKMN");
  ASSERT_EQ(progress.size(), 1u);
  EXPECT_EQ(progress[0].AuthorizationURL, "https://id.example/authorize");
  EXPECT_TRUE(granted);
  EXPECT_FALSE(grants->AuthorizeUnattendedSecretChange(kHost, "set")) << "released after the action";
  // The presented token is spent: replaying it is refused.
  EXPECT_NE(Token(), first_token);
  auto replay = Answer(RequestLine("off", first_token));
  ASSERT_TRUE(replay);
  EXPECT_EQ(replay->Reason, "bad-token");
  // Status never carries a password, whatever the handler puts in it.
  r = Do(ctx, dir, "status");
  ASSERT_TRUE(r) << r.error().Text();
  EXPECT_EQ(r->PolicyState, "READY_REQUIRED");
  EXPECT_FALSE(r->Password);
  // Nor does require.
  handler->act = [](const Context&, std::string_view, const Handler::Progress&) {
    return Result("done", "", "ABCD-EFGH-JKMN");
  };
  r = Do(ctx, dir, "require");
  ASSERT_TRUE(r) << r.error().Text();
  EXPECT_FALSE(r->Password);
}

TEST_F(OwnerServer, RequestsRefusedOrLeftUnanswered) {
  Start();
  // A malformed request is answered as failed/internal with no request id.
  std::string upper = RequestLine("off", Token());
  upper.replace(upper.find("\"v\""), 3, "\"V\"");
  auto bad = Answer(upper);
  ASSERT_TRUE(bad);
  EXPECT_EQ(bad->Outcome, "failed");
  EXPECT_EQ(bad->Reason, "internal");
  EXPECT_EQ(bad->RequestID, "");
  // Another host: refused, token unchanged.
  const std::string token = Token();
  auto wrong = Answer(RequestLine("off", token, "00000000000000000000000000000000"));
  ASSERT_TRUE(wrong);
  EXPECT_EQ(wrong->Reason, "wrong-host");
  EXPECT_EQ(Token(), token);
  // A line of exactly 4096 bytes is read and answered; one byte more is not.
  std::string line = RequestLine("status", token);
  line.pop_back();
  std::string full = line + std::string(kMaxRequestLine - line.size(), ' ') + "\n";
  auto answered = Answer(full);
  ASSERT_TRUE(answered);
  EXPECT_EQ(answered->Outcome, "done");
  EXPECT_EQ(Exchange(line + std::string(kMaxRequestLine - line.size() + 1, ' ') + "\n"), "");
  // Bytes after the line feed in the same write: not answered.
  EXPECT_EQ(Exchange(RequestLine("status", Token()) + "x"), "");
}

TEST_F(OwnerServer, OneMutatingActionAtATimeAndStatusMeanwhile) {
  std::mutex mu;
  std::condition_variable cv;
  bool entered = false, go = false;
  handler->act = [&](const Context&, std::string_view, const Handler::Progress&) {
    std::unique_lock lock(mu);
    entered = true;
    cv.notify_all();
    cv.wait(lock, [&] { return go; });
    return Result("done", "", "ABCD-EFGH-JKMN");
  };
  Start();
  kiv::Result<Event> first = Fail(Error::New("not run"));
  std::thread t([&] { first = Do(ctx, dir, "off"); });
  {
    std::unique_lock lock(mu);
    ASSERT_TRUE(cv.wait_for(lock, 10s, [&] { return entered; }));
  }
  auto busy = Do(ctx, dir, "rotate");
  ASSERT_TRUE(busy) << busy.error().Text();
  EXPECT_EQ(busy->Outcome, "refused");
  EXPECT_EQ(busy->Reason, "busy");
  auto status = Do(ctx, dir, "status");
  ASSERT_TRUE(status) << status.error().Text();
  EXPECT_EQ(status->Outcome, "done");
  {
    std::lock_guard lock(mu);
    go = true;
  }
  cv.notify_all();
  t.join();
  ASSERT_TRUE(first) << first.error().Text();
  EXPECT_EQ(first->Password, "ABCD-EFGH-JKMN");
}

TEST_F(OwnerServer, ClosingTheClientConnectionCancelsTheAction) {
  std::mutex mu;
  std::condition_variable_any cv;
  std::atomic<bool> cancelled{false};
  handler->act = [&](const Context& action_ctx, std::string_view, const Handler::Progress&) {
    std::unique_lock lock(mu);
    cancelled = !action_ctx.Wait(lock, cv, [] { return false; });
    return Result("failed", "disconnected");
  };
  Start();
  const int fd = Connect(server->SocketPath());
  const std::string line = RequestLine("off", Token());
  ASSERT_EQ(::send(fd, line.data(), line.size(), MSG_NOSIGNAL), static_cast<ssize_t>(line.size()));
  // Wait until the token was spent (the action is running), then hang up.
  const auto until = std::chrono::steady_clock::now() + 10s;
  while (ns->verified.load() < 4 && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(5ms);
  ::shutdown(fd, SHUT_WR);
  EXPECT_NE(ReadToEnd(fd).find("disconnected"), std::string::npos);
  ::close(fd);
  EXPECT_TRUE(cancelled.load());
}

// Closing the server during an action ends the action, the connection and Serve; the grants are
// gone and so are the socket and the token.
TEST_F(OwnerServer, ClosingMidActionEndsEverything) {
  std::mutex mu;
  std::condition_variable_any cv;
  std::atomic<bool> entered{false}, cancelled{false};
  handler->act = [&](const Context& action_ctx, std::string_view, const Handler::Progress&) {
    std::unique_lock lock(mu);
    entered = true;
    cancelled = !action_ctx.Wait(lock, cv, [] { return false; });
    return Result("failed", "disconnected");
  };
  Start();
  kiv::Result<Event> r = Fail(Error::New("not run"));
  std::thread client([&] { r = Do(ctx, dir, "rotate"); });
  const auto until = std::chrono::steady_clock::now() + 10s;
  while (!entered.load() && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(5ms);
  ASSERT_TRUE(entered.load());
  EXPECT_TRUE(grants->AuthorizeUnattendedSecretChange(kHost, "clear")) << "armed for rotate: clear first";
  server->Close();
  serving.join();
  client.join();
  EXPECT_TRUE(served);
  EXPECT_TRUE(cancelled.load());
  EXPECT_FALSE(grants->AuthorizeUnattendedSecretChange(kHost, "rotate")) << "invalidated at close";
  EXPECT_FALSE(std::filesystem::exists(dir + "/owner/owner.sock"));
  EXPECT_FALSE(std::filesystem::exists(dir + "/owner/owner-action.token"));
  // The client got the handler's answer or lost the connection; either way no password.
  if (r) {
    EXPECT_FALSE(r->Password);
  } else {
    EXPECT_TRUE(Is(r.error(), ErrInvalidClosedMessage()));
  }
}

// The grant lasts 120 s and the action 145 s, on the serving context's clock.
TEST_F(OwnerServer, TheGrantEndsBeforeTheActionDoes) {
  std::mutex mu;
  std::condition_variable_any cv;
  std::atomic<bool> entered{false};
  std::optional<Error> ended;
  handler->act = [&](const Context& action_ctx, std::string_view, const Handler::Progress&) {
    std::unique_lock lock(mu);
    entered = true;
    if (!action_ctx.Wait(lock, cv, [] { return false; })) ended = action_ctx.Err();
    return Result("failed", "reauth-timeout");
  };
  Start();
  kiv::Result<Event> r = Fail(Error::New("not run"));
  std::thread client([&] { r = Do(Context::Background(), dir, "off"); });
  const auto until = std::chrono::steady_clock::now() + 10s;
  while (!entered.load() && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(5ms);
  ASSERT_TRUE(entered.load());
  clock.Advance(120s - 1ns);
  {
    std::lock_guard lock(mu);
    EXPECT_FALSE(ended);
  }
  clock.Advance(1ns);
  EXPECT_FALSE(grants->AuthorizeUnattendedSecretChange(kHost, "set")) << "the grant is over at 120 s";
  clock.Advance(25s - 1ns);
  {
    std::lock_guard lock(mu);
    EXPECT_FALSE(ended) << "the action still runs at 145 s - 1 ns";
  }
  clock.Advance(1ns);
  client.join();
  ASSERT_TRUE(r) << r.error().Text();
  EXPECT_EQ(r->Reason, "reauth-timeout");
  ASSERT_TRUE(ended);
  EXPECT_TRUE(Is(*ended, DeadlineExceeded()));
}

// The owner cancelling during the re-authentication: the client closes the connection, and the
// server cancels the action.
TEST_F(OwnerServer, CancellingTheClientCancelsTheAction) {
  std::mutex mu;
  std::condition_variable_any cv;
  std::atomic<bool> cancelled{false};
  handler->act = [&](const Context& action_ctx, std::string_view, const Handler::Progress& progress) {
    Event p;
    p.Type = "owner-action-progress";
    p.Stage = "reauth";
    p.AuthorizationURL = "https://id.example/a";
    p.ExpiresAt = 7;
    (void)progress(p);
    std::unique_lock lock(mu);
    cancelled = !action_ctx.Wait(lock, cv, [] { return false; });
    return Result("failed", "disconnected");
  };
  Start();
  auto [client_ctx, cancel] = WithCancel(Context::Background());
  auto r = Do(client_ctx, dir, "off", [&](const Event&) { cancel(); });
  ASSERT_FALSE(r);
  EXPECT_TRUE(Is(r.error(), ErrInvalidClosedMessage()));
  const auto until = std::chrono::steady_clock::now() + 10s;
  while (!cancelled.load() && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(5ms);
  EXPECT_TRUE(cancelled.load());
}

TEST_F(OwnerServer, SlotsAndTheRequestDeadline) {
  Start();
  std::vector<int> held;
  for (int i = 0; i < 4; ++i) held.push_back(Connect(server->SocketPath()));
  // Let the server take the four before the fifth arrives.
  std::this_thread::sleep_for(200ms);
  const int fifth = Connect(server->SocketPath());
  ASSERT_GE(fifth, 0);
  EXPECT_EQ(ReadToEnd(fifth), "") << "closed without a reply";
  ::close(fifth);
  // No request line within 5 s (on the server's clock): each held connection is closed unanswered.
  clock.Advance(5s);
  for (int fd : held) {
    EXPECT_EQ(ReadToEnd(fd), "");
    ::close(fd);
  }
  auto r = Do(ctx, dir, "status");
  ASSERT_TRUE(r) << r.error().Text();
}

// A connection lasts 150 s on the serving context's clock: a handler that outlives its action's
// 145 s still writes until then, and nothing after; the result is then never written.
TEST_F(OwnerServer, TheConnectionEndsAt150Seconds) {
  std::promise<void> entered, first_written, handled;
  std::promise<void> go_first, go_second;
  auto first_go = go_first.get_future().share();
  auto second_go = go_second.get_future().share();
  kiv::Status first = Ok(), second = Ok();
  handler->act = [&](const Context&, std::string_view, const Handler::Progress& progress) {
    Event p;
    p.Type = "owner-action-progress";
    p.Stage = "reauth";
    p.AuthorizationURL = "https://id.example/a";
    p.ExpiresAt = 7;
    entered.set_value();
    first_go.wait();
    first = progress(p);
    first_written.set_value();
    second_go.wait();
    second = progress(p);
    handled.set_value();
    return Result("done", "");
  };
  Start();
  std::atomic<int> progress_seen{0};
  kiv::Result<Event> r = Fail(Error::New("not run"));
  // The client waits on the real clock: only the server's deadline is on the fake one.
  std::thread client([&] { r = Do(Context::Background(), dir, "off", [&](const Event&) { ++progress_seen; }); });
  ASSERT_EQ(entered.get_future().wait_for(10s), std::future_status::ready);
  clock.Advance(150s - 1ns);
  go_first.set_value();
  ASSERT_EQ(first_written.get_future().wait_for(10s), std::future_status::ready);
  clock.Advance(1ns);
  go_second.set_value();
  client.join();
  ASSERT_EQ(handled.get_future().wait_for(10s), std::future_status::ready);
  EXPECT_TRUE(first) << first.error().Text();
  EXPECT_FALSE(second) << "written at 150 s";
  EXPECT_EQ(progress_seen.load(), 1);
  ASSERT_FALSE(r) << "a result arrived after 150 s";
  EXPECT_TRUE(Is(r.error(), ErrInvalidClosedMessage()));
}

// Neither the token nor the new password reaches a log line while an owner runs "off".
TEST_F(OwnerServer, NoLogLineCarriesTheTokenOrThePassword) {
  const std::string password = "7QK3M-XR9TB-2HWNF-CJ4PV-D6GZA-E";
  handler->act = [&](const Context&, std::string_view, const Handler::Progress&) {
    return Result("done", "", password);
  };
  Start();
  const std::string token = Token();
  ::kiv::testing::StderrCapture log;
  ASSERT_TRUE(log.Capturing());
  auto r = Do(ctx, dir, "off");
  const std::string& lines = log.Take();
  ASSERT_TRUE(r) << r.error().Text();
  EXPECT_EQ(r->Password, password);
  const std::string next_token = Token();
  for (const std::string& secret : {token, next_token, password}) {
    EXPECT_EQ(lines.find(secret), std::string::npos) << "a log line carries a secret";
  }
}

// A server that expects another user closes every connection unread: nothing is answered and the
// token is not spent.
TEST_F(OwnerServer, AServerExpectingAnotherUserClosesEveryConnectionUnread) {
  std::atomic<int> handled{0};
  handler->act = [&](const Context&, std::string_view, const Handler::Progress&) {
    ++handled;
    return Result("done", "");
  };
  ServerConfig config = Config();
  config.ExpectedUID = ::getuid() + 1;
  auto s = Server::Listen(config);
  ASSERT_TRUE(s) << s.error().Text();
  server = *s;
  serving = std::thread([this] { served = server->Serve(ctx); });
  const std::string token = Token();
  EXPECT_EQ(Exchange(RequestLine("status", token)), "");
  // The client fails reading no answer, or writing to a connection already closed.
  auto r = Do(ctx, dir, "off");
  EXPECT_FALSE(r) << "answered";
  EXPECT_EQ(handled.load(), 0);
  EXPECT_EQ(Token(), token);
}

// A client running as another user cannot reach the socket the host's namespace protects.
TEST_F(OwnerServer, AClientOfAnotherUserIsRefused) {
  ASSERT_EQ(::geteuid(), 0u) << "the owner namespace is the system's: run as root";
  ASSERT_EQ(::chmod(dir.c_str(), 0700), 0);
  ServerConfig config = Config();
  config.Namespace = std::make_shared<platformNamespace>();
  auto s = Server::Listen(config);
  ASSERT_TRUE(s) << s.error().Text();
  server = *s;
  serving = std::thread([this] { served = server->Serve(ctx); });
  const std::string path = server->SocketPath();
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    if (::setgid(61234) != 0 || ::setuid(61234) != 0) ::_exit(10);
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) ::_exit(11);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::memcpy(addr.sun_path, path.data(), path.size());
    if (::connect(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof(addr)) == 0) ::_exit(12);
    ::_exit(errno == EACCES ? 0 : 13);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0) << "10: no other uid, 12: connected, 13: another error";
  // The owner is still served.
  auto r = Do(ctx, dir, "status");
  ASSERT_TRUE(r) << r.error().Text();
  EXPECT_EQ(r->Outcome, "done");
}

TEST_F(OwnerServer, ListenRefusesALiveServerReplacesAStaleSocketAndCloseCleansUp) {
  EXPECT_FALSE(Server::Listen(ServerConfig{dir, std::string(kHost), nullptr, std::nullopt, grants, handler}));
  EXPECT_FALSE(Server::Listen(ServerConfig{dir, "other", ns, std::nullopt, grants, handler}));
  Start();
  auto second = Server::Listen(Config());
  ASSERT_FALSE(second);
  EXPECT_TRUE(Is(second.error(), ErrProfileRefused()));
  EXPECT_TRUE(std::filesystem::exists(server->SocketPath())) << "the live server keeps its socket";
  EXPECT_TRUE(Do(ctx, dir, "status"));
  server->Close();
  server->Close();
  serving.join();
  EXPECT_TRUE(served);
  EXPECT_FALSE(std::filesystem::exists(dir + "/owner/owner.sock"));
  EXPECT_FALSE(std::filesystem::exists(dir + "/owner/owner-action.token"));
  auto gone = Do(ctx, dir, "status");
  ASSERT_FALSE(gone);
  EXPECT_TRUE(durable::IsNotFound(gone.error()));
  server.reset();

  // A socket left by a server that died is removed and replaced.
  const int stale = ::socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  const std::string path = dir + "/owner/owner.sock";
  std::memcpy(addr.sun_path, path.data(), path.size());
  ASSERT_EQ(::bind(stale, reinterpret_cast<const sockaddr*>(&addr), sizeof(addr)), 0);
  ::close(stale);
  Start();
  EXPECT_TRUE(Do(ctx, dir, "status"));
  // A failed namespace check during a request closes the whole server.
  ns->refuse = true;
  auto refused = Do(ctx, dir, "status");
  ASSERT_TRUE(refused) << refused.error().Text();
  EXPECT_EQ(refused->Reason, "profile-refused");
  serving.join();
  EXPECT_FALSE(std::filesystem::exists(path));
}

std::string RunCommand(const std::string& command) {
  FILE* pipe = ::popen(command.c_str(), "r");
  if (pipe == nullptr) return "popen failed";
  std::string out;
  char buf[512];
  while (std::fgets(buf, sizeof buf, pipe) != nullptr) out += buf;
  const int status = ::pclose(pipe);
  if (status != 0) out += "exit " + std::to_string(status);
  return out;
}

// A client written from the protocol alone (python3) is served, event members in their order.
TEST_F(OwnerServer, AnIndependentClientIsServed) {
  handler->act = [](const Context&, std::string_view, const Handler::Progress& progress) {
    Event p;
    p.Type = "owner-action-progress";
    p.Stage = "reauth";
    p.AuthorizationURL = "https://id.example/a";
    p.ExpiresAt = 7;
    (void)progress(p);
    return Result("done", "", "ABCD-EFGH-JKMN");
  };
  Start();
  const std::string out = RunCommand("/usr/bin/python3 " KIV_OWNER_CLIENT " '" + dir + "' off 2>&1");
  EXPECT_NE(out.find("\"stage\": \"reauth\""), std::string::npos) << out;
  EXPECT_NE(out.find("\"outcome\": \"done\", \"password\": \"ABCD-EFGH-JKMN\""), std::string::npos) << out;
  EXPECT_EQ(out.find("exit"), std::string::npos) << out;
  // The token it used is spent: the same request from the C++ client now needs the new token.
  auto r = Do(ctx, dir, "status");
  ASSERT_TRUE(r) << r.error().Text();
}

// With the host's own namespace the socket and the token carry the owner descriptor: owned by
// uid 0 and group 0, and open to nobody else.
TEST_F(OwnerServer, TheHostsNamespaceProtectsSocketAndToken) {
  ASSERT_EQ(::geteuid(), 0u) << "the owner namespace is the system's: run as root";
  ASSERT_EQ(::chmod(dir.c_str(), 0700), 0);
  ServerConfig config = Config();
  config.Namespace = std::make_shared<platformNamespace>();
  auto s = Server::Listen(config);
  ASSERT_TRUE(s) << s.error().Text();
  server = *s;
  serving = std::thread([this] { served = server->Serve(ctx); });
  for (const std::string& name : {std::string("owner"), std::string("owner/owner.sock"),
                                  std::string("owner/owner-action.token")}) {
    struct stat st {};
    ASSERT_EQ(::lstat((dir + "/" + name).c_str(), &st), 0) << name;
    EXPECT_EQ(st.st_uid, 0u) << name;
    EXPECT_EQ(st.st_gid, 0u) << name;
    EXPECT_EQ(st.st_mode & 0007, 0u) << name << " is open to others";
  }
  auto r = Do(ctx, dir, "status");
  ASSERT_TRUE(r) << r.error().Text();
  EXPECT_EQ(r->Outcome, "done");
}

// A server of the test's own that answers the client's request with a fixed line.
class FakeOwnerServer {
 public:
  FakeOwnerServer(const std::string& dir, std::string answer) : answer_(std::move(answer)) {
    std::filesystem::create_directories(dir + "/owner");
    std::ofstream(dir + "/owner/owner-action.token")
        << EncodeTokenRecord({1, std::string(kHost), "AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHh8"});
    fd_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    const std::string path = dir + "/owner/owner.sock";
    ::unlink(path.c_str());
    std::memcpy(addr.sun_path, path.data(), path.size());
    EXPECT_EQ(::bind(fd_, reinterpret_cast<const sockaddr*>(&addr), sizeof(addr)), 0);
    EXPECT_EQ(::listen(fd_, 1), 0);
    thread_ = std::thread([this] {
      const int c = ::accept(fd_, nullptr, nullptr);
      if (c < 0) return;
      char buf[8192];
      std::string got;
      while (got.find('\n') == std::string::npos) {
        const ssize_t n = ::recv(c, buf, sizeof buf, 0);
        if (n <= 0) break;
        got.append(buf, static_cast<std::size_t>(n));
      }
      request = got;
      std::string reply = answer_;
      if (auto r = decodeRequest(got.substr(0, got.find('\n')))) {
        for (std::size_t p; (p = reply.find("@ID")) != std::string::npos;) reply.replace(p, 3, r->RequestID);
      }
      (void)::send(c, reply.data(), reply.size(), MSG_NOSIGNAL);
      ::close(c);
    });
  }
  ~FakeOwnerServer() {
    thread_.join();
    ::close(fd_);
  }
  std::string request;

 private:
  std::string answer_;
  int fd_ = -1;
  std::thread thread_;
};

std::string ResultLine(std::string_view outcome, std::string_view reason, std::string_view password) {
  return std::string("{\"v\":1,\"type\":\"owner-action-result\",\"requestId\":\"@ID\",\"stage\":null,"
                     "\"authorizationUrl\":null,\"expiresAt\":null,\"outcome\":\"") +
         std::string(outcome) + "\",\"reason\":" + std::string(reason) + ",\"policyState\":null,\"password\":" +
         std::string(password) + "}\n";
}

TEST(OwnerClient, RefusesAnswersThatBreakTheRules) {
  FakeClock clock;
  const Context ctx = Context::Background(clock);
  const std::string dir = "/tmp/kiv-owner-client-" + std::to_string(::getpid());
  struct Case {
    const char* what;
    std::string action;
    std::string answer;
    bool ok;
  };
  const std::string progress_without_url =
      "{\"v\":1,\"type\":\"owner-action-progress\",\"requestId\":\"@ID\",\"stage\":\"reauth\","
      "\"authorizationUrl\":null,\"expiresAt\":5,\"outcome\":null,\"reason\":null,\"policyState\":null,"
      "\"password\":null}\n";
  std::string foreign = ResultLine("done", "\"\"", "null");
  foreign.replace(foreign.find("@ID"), 3, "AAECAwQFBgcICQoLDA0ODw");
  std::string long_line = ResultLine("done", "\"\"", "null");
  long_line.insert(long_line.find("\"policyState\":null"), "\"policyState\":\"" +
                                                               std::string(kMaxEventLine, 'x') + "\",");
  std::string exact = ResultLine("done", "\"\"", "null");
  // The request id is 22 characters where "@ID" stands: pad the policy state so that the line is
  // exactly 8192 bytes before its line feed.
  const std::size_t bare = exact.size() - 1 + 19 - std::string("null").size() + 2;
  exact.replace(exact.find("\"policyState\":null"), 18,
                "\"policyState\":\"" + std::string(kMaxEventLine - bare, 'x') + "\"");
  ASSERT_EQ(exact.size() - 1 + 19, kMaxEventLine);
  std::string one_more = exact;
  one_more.insert(one_more.find("\"policyState\":\"") + 15, "x");
  for (const Case& c : std::vector<Case>{
           {"a plain result", "status", ResultLine("done", "\"\"", "null"), true},
           {"a line of exactly 8192 bytes", "status", exact, true},
           {"a line of 8193 bytes", "status", one_more, false},
           {"a status result with a password", "status", ResultLine("done", "\"\"", "\"ABCD\""), false},
           {"a done off with its password", "off", ResultLine("done", "\"\"", "\"ABCD\""), true},
           {"a result without a reason", "status", ResultLine("done", "null", "null"), false},
           {"a progress event without a URL", "off", progress_without_url + ResultLine("done", "\"\"", "null"), false},
           {"a foreign request id", "status", foreign, false},
           {"a line over 8192 bytes", "status", long_line, false},
           {"no answer", "status", "", false}}) {
    std::filesystem::remove_all(dir);
    FakeOwnerServer fake(dir, c.answer);
    auto r = Do(ctx, dir, c.action);
    EXPECT_EQ(static_cast<bool>(r), c.ok) << c.what << (r ? "" : ": " + r.error().Text());
    if (!r) {
      EXPECT_TRUE(Is(r.error(), ErrInvalidClosedMessage())) << c.what;
    }
    EXPECT_NE(fake.request.find("\"action\":\"" + c.action + "\""), std::string::npos) << c.what;
  }
  std::filesystem::remove_all(dir);
  // A missing token file is the system's error.
  auto missing = Do(ctx, dir, "status");
  ASSERT_FALSE(missing);
  EXPECT_TRUE(durable::IsNotFound(missing.error()));
}

}  // namespace
}  // namespace kiv::p2p::ownerauth

namespace kiv::p2p::ownerauth {
namespace {

// A socket path of exactly sun_path's 108 bytes is served; one byte more is refused.
TEST_F(OwnerServer, ASocketPathOfExactly108BytesIsServedAndALongerOneRefused) {
  const std::string tail = "/" + std::string(kOwnerSocketFile);
  for (const std::size_t length : {std::size_t{108}, std::size_t{109}}) {
    SCOPED_TRACE(length);
    std::filesystem::remove_all(dir);
    dir = "/tmp/kiv-owner-" + std::to_string(::getpid()) + "-";
    dir += std::string(length - tail.size() - dir.size(), 'p');
    ASSERT_EQ((dir + tail).size(), length);
    std::filesystem::create_directories(dir);
    auto s = Server::Listen(Config());
    if (length == 109) {
      ASSERT_FALSE(s);
      EXPECT_EQ(s.error().Text(), "ownerauth: profile-refused");
      std::ofstream(dir + "/owner/owner-action.token")
          << EncodeTokenRecord({1, std::string(kHost), "AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHh8"});
      auto r = Do(ctx, dir, "status");
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().Text(), "ownerauth: profile-refused");
      continue;
    }
    ASSERT_TRUE(s) << s.error().Text();
    server = *s;
    serving = std::thread([this] { served = server->Serve(ctx); });
    auto r = Do(ctx, dir, "status");
    ASSERT_TRUE(r) << r.error().Text();
    EXPECT_EQ(r->Outcome, "done");
    server->Close();
    serving.join();
    server.reset();
  }
}

// A listener on the owner socket's path that never accepts, its backlog full. The token file is
// in place, so a client gets as far as its connect.
class FullBacklog {
 public:
  explicit FullBacklog(const std::string& dir) {
    std::filesystem::create_directories(dir + "/owner");
    std::ofstream(dir + "/owner/owner-action.token")
        << EncodeTokenRecord({1, std::string(kHost), "AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHh8"});
    const std::string path = dir + "/owner/owner.sock";
    listener_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::memcpy(addr.sun_path, path.data(), path.size());
    if (::bind(listener_, reinterpret_cast<const sockaddr*>(&addr), sizeof(addr)) != 0 || ::listen(listener_, 0) != 0) {
      return;
    }
    for (int i = 0; i < 16; ++i) {
      const int c = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
      waiting_.push_back(c);
      if (::connect(c, reinterpret_cast<const sockaddr*>(&addr), sizeof(addr)) != 0 && errno == EAGAIN) {
        full_ = true;
        break;
      }
    }
  }
  ~FullBacklog() {
    Release();
    for (int c : waiting_) ::close(c);
  }
  bool Full() const { return full_; }
  // Frees a client still blocked in its connect.
  void Release() {
    if (listener_ >= 0) ::close(listener_);
    listener_ = -1;
  }

 private:
  int listener_ = -1;
  bool full_ = false;
  std::vector<int> waiting_;
};

// The client's connect to a full backlog ends with its context.
TEST_F(OwnerServer, AConnectToAFullBacklogEndsWithTheClientsContext) {
  FullBacklog backlog(dir);
  ASSERT_TRUE(backlog.Full()) << "the backlog never filled";
  auto [bounded, cancel] = WithTimeout(Context::Background(), 300ms);
  std::promise<kiv::Status> result;
  auto answered = result.get_future();
  std::thread client([&, c = bounded] {
    auto r = Do(c, dir, "status");
    result.set_value(r ? kiv::Status(Ok()) : kiv::Status(Fail(r.error())));
  });
  const bool ended = answered.wait_for(5s) == std::future_status::ready;
  backlog.Release();
  client.join();
  ASSERT_TRUE(ended) << "the connect outlived its context";
  EXPECT_FALSE(answered.get());
}

// Between its tries the connect waits on the client's clock, and it gives up when that clock
// reaches the connection deadline of 150 s, not before.
TEST_F(OwnerServer, AConnectToAFullBacklogWaitsOnTheClientsClock) {
  FullBacklog backlog(dir);
  ASSERT_TRUE(backlog.Full()) << "the backlog never filled";
  const std::size_t timers = clock.PendingTimers();
  std::promise<kiv::Status> result;
  auto answered = result.get_future();
  std::thread client([&] {
    auto r = Do(ctx, dir, "status");
    result.set_value(r ? kiv::Status(Ok()) : kiv::Status(Fail(r.error())));
  });
  // The pause between tries is a timer of the clock (with the deadline's own).
  const bool paused = clock.WaitForTimers(timers + 2, 5000ms);
  bool still_trying = false;
  if (paused) {
    clock.Advance(149s);
    still_trying = clock.WaitForTimers(timers + 2, 5000ms) &&
                   answered.wait_for(0ms) != std::future_status::ready;
    clock.Advance(1s);
  }
  const bool ended = answered.wait_for(5s) == std::future_status::ready;
  backlog.Release();
  client.join();
  ASSERT_TRUE(paused) << "the connect does not wait on the clock";
  EXPECT_TRUE(still_trying) << "the connect gave up before its deadline";
  ASSERT_TRUE(ended) << "the connect outlived its deadline";
  kiv::Status got = answered.get();
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().Text(), "connect owner socket: " + std::generic_category().message(ETIMEDOUT));
}

}  // namespace
}  // namespace kiv::p2p::ownerauth

namespace kiv::p2p::ownerauth {
namespace {

// Running out of descriptors fails one accept, never the server: the connection waiting in the
// backlog is served once descriptors are free again.
TEST_F(OwnerServer, AnAcceptOutOfDescriptorsBacksOffAndKeepsServing) {
  // Threads of this process, counted from its task list.
  const auto threads = [] {
    size_t n = 0;
    for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator("/proc/self/task")) ++n;
    return n;
  };
  // The server runs on two threads of its own (the accept loop and its context's watcher), and
  // one more per connection.
  [[maybe_unused]] const size_t serving_threads = threads() + 2;
  Start();
  // One request served first, so that nothing the server runs while out of descriptors is new
  // to the sanitizers (their first look at a type needs descriptors of its own). Its task thread
  // ends after the answer is read, and its end is checked too: wait until it is gone.
  ASSERT_TRUE(Do(ctx, dir, "status"));
#if !defined(__SANITIZE_THREAD__)
  // (ThreadSanitizer runs a thread of its own, started when it likes, and checks no types here.)
  for (int i = 0; i < 500 && threads() > serving_threads; ++i) std::this_thread::sleep_for(10ms);
  ASSERT_EQ(threads(), serving_threads) << "the first request's task thread never ended";
#endif
  const std::string line = RequestLine("status", Token());
  const int client = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(client, 0);
  rlimit old{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &old), 0);
  std::vector<int> filler;
  {
    // The back-off's wait once on the clock too, for the same reason.
    std::mutex m;
    std::condition_variable_any cv;
    const std::size_t before = clock.PendingTimers();
    auto [pause, stop] = WithTimeout(ctx, 50ms);
    std::thread mover([&] {
      if (clock.WaitForTimers(before + 1)) clock.Advance(50ms);
    });
    std::unique_lock lock(m);
    EXPECT_FALSE(pause.Wait(lock, cv, [] { return false; }));
    lock.unlock();
    mover.join();
  }
  const std::size_t timers = clock.PendingTimers();
  bool backed_off = false;
  {
    // Every descriptor below a lowered limit is taken, then the client connects.
    rlimit low = old;
    low.rlim_cur = static_cast<rlim_t>(::dup(0) + 16);
    ::close(static_cast<int>(low.rlim_cur - 16));
    ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &low), 0);
    for (int fd = ::dup(0); fd >= 0; fd = ::dup(0)) filler.push_back(fd);
    ASSERT_EQ(errno, EMFILE);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    const std::string path = server->SocketPath();
    std::memcpy(addr.sun_path, path.data(), path.size());
    ASSERT_EQ(::connect(client, reinterpret_cast<const sockaddr*>(&addr), sizeof(addr)), 0);
    // The failed accept backs off on the serving context's clock.
    backed_off = clock.WaitForTimers(timers + 1, 5000ms);
  }
  for (int fd : filler) ::close(fd);
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &old), 0);
  ASSERT_TRUE(backed_off) << "the back-off does not wait on the clock";
  clock.Advance(50ms);
  ASSERT_EQ(::send(client, line.data(), line.size(), MSG_NOSIGNAL), static_cast<ssize_t>(line.size()));
  const std::string out = ReadToEnd(client);
  ::close(client);
  ASSERT_FALSE(out.empty()) << "the waiting connection was never served";
  auto e = DecodeEvent(out.substr(0, out.size() - 1));
  ASSERT_TRUE(e);
  EXPECT_EQ(e->Outcome, "done");
  auto r = Do(ctx, dir, "status");
  ASSERT_TRUE(r) << r.error().Text();
}

}  // namespace
}  // namespace kiv::p2p::ownerauth

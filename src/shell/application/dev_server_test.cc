#include "shell/application/dev_server.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <future>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "base/clock/clock.h"
#include "shell/application/app.h"

namespace kiv::shell::application {
namespace {

using namespace std::chrono_literals;

// A loopback HTTP server that hangs up on the first `silent` connections without a byte and
// answers every later GET with a 404 (any answer must count).
class DevServer {
 public:
  explicit DevServer(int silent) : silent_(silent) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_EQ(::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    EXPECT_EQ(::listen(fd_, 16), 0);
    socklen_t len = sizeof addr;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
    thread_ = std::thread([this] { Serve(); });
  }
  ~DevServer() {
    ::shutdown(fd_, SHUT_RDWR);
    thread_.join();
    ::close(fd_);
  }
  std::string URL() const { return "http://127.0.0.1:" + std::to_string(port_) + "/app/?x=1"; }
  int Connections() const { return connections_.load(); }
  std::string FirstRequestLine() {
    std::lock_guard lock(mu_);
    return request_line_;
  }

 private:
  void Serve() {
    for (;;) {
      int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (c < 0) return;
      int n = connections_.fetch_add(1) + 1;
      if (n > silent_) {
        std::string got;
        char buf[512];
        while (got.find("\r\n\r\n") == std::string::npos) {
          ssize_t r = ::recv(c, buf, sizeof buf, 0);
          if (r <= 0) break;
          got.append(buf, static_cast<size_t>(r));
        }
        {
          std::lock_guard lock(mu_);
          if (request_line_.empty()) request_line_ = got.substr(0, got.find("\r\n"));
        }
        const char reply[] = "HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\n\r\n";
        (void)::send(c, reply, sizeof reply - 1, MSG_NOSIGNAL);
      }
      ::close(c);
    }
  }

  int silent_;
  int fd_ = -1;
  int port_ = 0;
  std::atomic<int> connections_{0};
  std::mutex mu_;
  std::string request_line_;
  std::thread thread_;
};

struct Lines {
  std::mutex mu;
  std::vector<std::string> got;
  void Add(const std::string& line) {
    std::lock_guard lock(mu);
    got.push_back(line);
  }
  size_t Count(const std::string& line) {
    std::lock_guard lock(mu);
    size_t n = 0;
    for (const auto& l : got) n += l == line ? 1 : 0;
    return n;
  }
  // Waits (bounded, real time) until `line` has been written: info lines are written later.
  bool WaitFor(const std::string& line) {
    for (int i = 0; i < 2000; ++i) {
      if (Count(line) > 0) return true;
      std::this_thread::sleep_for(1ms);
    }
    return false;
  }
};

Options LoggingOptions(Lines& lines) {
  Options options;
  options.Logger = [&lines](int level, const std::string& line) {
    if (level == kLevelInfo) lines.Add(line);
  };
  return options;
}

// Runs preRun on a task of its own and moves the fake clock on by each pause it waits for.
Status RunPreRun(App& app, FakeClock& clock) {
  auto done = std::async(std::launch::async, [&app] { return app.preRun(); });
  while (done.wait_for(0ms) != std::future_status::ready) {
    if (clock.WaitForTimers(1, 20ms)) clock.Advance(std::chrono::milliseconds(kDevServerRetryMillis));
  }
  return done.get();
}

class DevServerWait : public ::testing::Test {
 protected:
  void TearDown() override { ::unsetenv("FRONTEND_DEVSERVER_URL"); }
};

TEST_F(DevServerWait, AnyAnswerEndsTheWaitAfterThePausesOfTheFailedTries) {
  struct Case {
    int silent;       // tries that get no answer
    size_t retrying;  // "Retrying..." lines: after the 1st, 3rd, 5th, 7th and 9th failures
  };
  for (const Case& c : {Case{0, 0}, Case{1, 1}, Case{2, 1}, Case{3, 2}, Case{9, 5}}) {
    SCOPED_TRACE(c.silent);
    DevServer server(c.silent);
    ::setenv("FRONTEND_DEVSERVER_URL", server.URL().c_str(), 1);
    FakeClock clock;
    Lines lines;
    AppDeps deps;
    deps.clock = &clock;
    auto app = App::Make(LoggingOptions(lines), deps);
    MonoTime start = clock.Monotonic();
    ASSERT_TRUE(RunPreRun(*app, clock));
    EXPECT_EQ(clock.Monotonic() - start, std::chrono::milliseconds(kDevServerRetryMillis) * c.silent);
    EXPECT_EQ(server.Connections(), c.silent + 1);
    EXPECT_EQ(server.FirstRequestLine(), "GET /app/?x=1 HTTP/1.1");
    ASSERT_TRUE(lines.WaitFor("Connected to frontend dev server!"));
    EXPECT_EQ(lines.Count("Waiting for frontend dev server to start... url=" + server.URL()), 1u);
    EXPECT_EQ(lines.Count("Retrying..."), c.retrying);
  }
}

TEST_F(DevServerWait, NoURLMeansNoWaitAndNoWatcherLines) {
  ::unsetenv("FRONTEND_DEVSERVER_URL");
  FakeClock clock;
  Lines lines;
  AppDeps deps;
  deps.clock = &clock;
  auto app = App::Make(LoggingOptions(lines), deps);
  ASSERT_TRUE(app->preRun());
  app->postQuit();
  app->info("marker");
  ASSERT_TRUE(lines.WaitFor("marker"));
  std::lock_guard lock(lines.mu);
  EXPECT_EQ(lines.got, std::vector<std::string>{"marker"});
}

TEST_F(DevServerWait, PostQuitTellsTheWatcherGoesOnOnceADevServerWasUsed) {
  DevServer server(0);
  ::setenv("FRONTEND_DEVSERVER_URL", server.URL().c_str(), 1);
  FakeClock clock;
  Lines lines;
  AppDeps deps;
  deps.clock = &clock;
  auto app = App::Make(LoggingOptions(lines), deps);
  ASSERT_TRUE(app->preRun());
  app->postQuit();
  ASSERT_TRUE(lines.WaitFor("To terminate the watcher, press CTRL+C"));
  EXPECT_EQ(lines.Count("The application has terminated, but the watcher is still running."), 1u);
}

TEST(StartupLine, NewWritesTheBuildInfoOnce) {
  // The process's application outlives the test, and its logger with it.
  static Lines lines;
  App* app = App::New(LoggingOptions(lines), AppDeps{});
  ASSERT_NE(app, nullptr);
  std::string expected = std::string("Build Info: Dravo=") + std::string(kShellVersion) + " Compiler=" + __VERSION__;
  for (const auto& [key, value] : BuildSettings()) expected += " " + key + "=" + value;
  ASSERT_TRUE(lines.WaitFor(expected));
  EXPECT_NE(expected.find(" std=" + std::to_string(__cplusplus)), std::string::npos);
  // A second New returns the first application and writes nothing more.
  EXPECT_EQ(App::New(LoggingOptions(lines), AppDeps{}), app);
  app->info("marker");
  ASSERT_TRUE(lines.WaitFor("marker"));
  EXPECT_EQ(lines.Count(expected), 1u);
}

TEST(DevServerWaitDeathTest, TenFailedTriesEndTheProcessWithTheURL) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        DevServer server(1000);
        ::setenv("FRONTEND_DEVSERVER_URL", server.URL().c_str(), 1);
        FakeClock clock;
        MonoTime start = clock.Monotonic();
        Options options;
        options.ErrorHandler = [&](const Error& err) {
          auto waited = std::chrono::duration_cast<std::chrono::milliseconds>(clock.Monotonic() - start).count();
          fprintf(stderr, "tries=%d waited=%lldms %s\n", server.Connections(), static_cast<long long>(waited), err.Text().c_str());
          fflush(stderr);
        };
        AppDeps deps;
        deps.clock = &clock;
        auto app = App::Make(options, deps);
        (void)RunPreRun(*app, clock);
        fprintf(stderr, "preRun returned\n");
        std::exit(0);
      },
      ::testing::ExitedWithCode(1),
      "tries=10 waited=5000ms (.|\n)*FATAL(.|\n)*unable to connect to frontend server. Please check it is running - "
      "FRONTEND_DEVSERVER_URL='http://127.0.0.1:[0-9]+/app/\\?x=1'");
}

}  // namespace
}  // namespace kiv::shell::application

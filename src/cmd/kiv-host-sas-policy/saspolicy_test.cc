// The SAS policy helper against a scripted broker on its Control pipe: the command line, the
// request it sends, and the one line and exit code of each outcome.
#include "cmd/kiv-host-sas-policy/saspolicy.h"

#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "host/machineservice/pipe_testing.h"

namespace kiv::cmd::saspolicy {
namespace {

using namespace std::chrono_literals;
namespace ms = host::machineservice;
namespace pt = host::machineservice::pipetest;

// What a stream written to a temporary file holds.
struct Captured {
  std::FILE* file = std::tmpfile();
  ~Captured() { std::fclose(file); }
  std::string Text() const {
    std::fflush(file);
    std::rewind(file);
    std::string out;
    char buf[512];
    for (size_t n; (n = std::fread(buf, 1, sizeof(buf), file)) > 0;) out.append(buf, n);
    return out;
  }
};

enum class Answer { kAccept, kRefuse, kSilent, kHangUp };

class SASPolicyTest : public pt::BrokerPipeTest {
 protected:
  void SetUp() override {
    pt::BrokerPipeTest::SetUp();
    env_.clock = &clock_;
    machine_.clock = &clock_;
    machine_.open_package = [this]() -> Result<std::function<void()>> {
      order_.push_back("package-open");
      if (!package_ok_) return Fail(Error::New("package held exclusively"));
      return std::function<void()>([this] { order_.push_back("package-close"); });
    };
    machine_.connect = [this](const Context& ctx) -> Result<std::unique_ptr<ms::Client>> {
      ++connects_;
      return ms::Client::NewClientContext(ctx, env_, kControlPipe, pt::SelfAuth());
    };
  }
  // The broker: hello, then one request with its body, answered as told.
  void Serve(Answer answer) {
    server_ = Server(kControlPipe);
    ASSERT_TRUE(server_);
    thread_ = std::thread([this, answer] {
      if (!server_->Accept()) return;
      const ms::Frame hello = pt::HelloFrame();
      if (!server_->WriteFrame(hello, 2s)) return;
      auto req = server_->ReadFrame(5s);
      if (!req) return;
      auto body = server_->ReadPublic();
      seen_op_ = req->Operation;
      seen_mode_ = req->Mode;
      seen_body_ = body.has_value();
      switch (answer) {
        case Answer::kSilent:
          // Holds the request and moves the client's clock on, a second at a time, until the
          // client has given up.
          while (!done_.load()) {
            clock_.Advance(1s);
            std::this_thread::sleep_for(1ms);  // lets the client's reader see each second
          }
          return;
        case Answer::kHangUp:
          server_->Disconnect();
          return;
        case Answer::kAccept:
        case Answer::kRefuse: {
          ms::Frame reply = pt::ReplyTo(*req, hello, 0xC2);
          if (answer == Answer::kRefuse) reply.Flags |= ms::kFlagRefused;
          if (!server_->WriteFrame(reply, 2s)) return;
          (void)server_->WritePublic(ms::PublicDetail{});
          (void)server_->ReadFrame(5s);  // until the client leaves
          return;
        }
      }
    });
  }
  FakeClock clock_;
  SASPolicyMachine machine_;
  std::unique_ptr<ms::ServerPipe> server_;
  std::thread thread_;
  std::atomic<int> connects_{0};
  std::atomic<bool> done_{false};
  bool package_ok_ = true;
  std::vector<std::string> order_;
  ms::Operation seen_op_ = 0;
  ms::Mode seen_mode_ = 99;
  bool seen_body_ = false;
  Captured out_, err_;
};

TEST_F(SASPolicyTest, AnyOtherCommandLineIsTheUsageLineWithoutAConnection) {
  const std::vector<std::vector<std::string_view>> cases = {
      {}, {"Setup"}, {"UNDO"}, {"setup", "undo"}, {"setup", "setup"}, {""}, {"setup "}, {"--undo"}};
  for (const auto& args : cases) {
    SCOPED_TRACE(args.empty() ? "(none)" : std::string(args[0]));
    Captured out, err;
    EXPECT_EQ(RunSASPolicy(args, machine_, out.file, err.file), 2);
    EXPECT_EQ(err.Text(), std::string(kUsage) + "\n");
    EXPECT_EQ(out.Text(), "");
  }
  EXPECT_EQ(connects_.load(), 0);
  EXPECT_TRUE(order_.empty()) << "the package was opened";
}

TEST_F(SASPolicyTest, AnAcceptedRequestIsTheSuccessLine) {
  struct Case {
    std::string_view arg;
    ms::Operation op;
  };
  for (const Case& c : {Case{"setup", 44}, Case{"undo", 45}}) {
    SCOPED_TRACE(std::string(c.arg));
    order_.clear();
    Captured out, err;
    Serve(Answer::kAccept);
    int code = RunSASPolicy(std::vector<std::string_view>{c.arg}, machine_, out.file, err.file);
    if (thread_.joinable()) thread_.join();
    EXPECT_EQ(code, 0);
    EXPECT_EQ(out.Text(), std::string(kDone) + "\n");
    EXPECT_EQ(err.Text(), "");
    EXPECT_EQ(seen_op_, c.op);
    EXPECT_EQ(seen_mode_, 0u);
    EXPECT_TRUE(seen_body_) << "the public detail follows the request";
    EXPECT_EQ(order_, (std::vector<std::string>{"package-open", "package-close"}));
    server_.reset();
  }
}

TEST_F(SASPolicyTest, EveryFailureIsTheSameRefusalLine) {
  struct Case {
    const char* what;
    Answer answer;
    bool serve = true;
    bool package = true;
  };
  const Case cases[] = {
      {"the broker refuses", Answer::kRefuse},
      {"the broker takes the request and never answers", Answer::kSilent},
      {"the broker hangs up", Answer::kHangUp},
      {"no broker on the pipe", Answer::kAccept, false},
      {"the package is held exclusively", Answer::kAccept, true, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    order_.clear();
    package_ok_ = c.package;
    Captured out, err;
    if (c.serve) Serve(c.answer);
    done_ = false;
    int code = RunSASPolicy(std::vector<std::string_view>{"setup"}, machine_, out.file, err.file);
    done_ = true;
    if (!c.package && server_) {
      // Nothing connected: let the server's accept go.
      auto unblock = ms::Client::NewClientContext(Context::Background(), env_, kControlPipe, pt::SelfAuth());
      if (unblock) (*unblock)->Close();
    }
    if (thread_.joinable()) thread_.join();
    EXPECT_EQ(code, 2);
    EXPECT_EQ(err.Text(), std::string(kRefused) + "\n");
    EXPECT_EQ(out.Text(), "");
    if (c.package) {
      EXPECT_EQ(order_, (std::vector<std::string>{"package-open", "package-close"})) << "the package closed";
    } else {
      EXPECT_EQ(order_, (std::vector<std::string>{"package-open"}));
    }
    server_.reset();
  }
  EXPECT_EQ(connects_.load(), 4) << "no connection without the package";
}

}  // namespace
}  // namespace kiv::cmd::saspolicy

#include "host/linkcmd/owner.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "base/clock/clock.h"
#include "base/context/context.h"
#include "host/linkcmd/owner_testing.h"
#include "p2p/ownerauth/server.h"

namespace kiv::host::linkcmd {
namespace {

constexpr std::string_view kHost = "22x6gb4at4th75ryhdb8g6nbhfbg5ew0";
constexpr char kBase[] = "https://auth.example/owner/reauth";
constexpr char kLease[] =
    R"("lease":{"issuer":"broker","kid":"k1","pubBase64":"AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHh8="})";

using testing::PlainNamespace;

// What the OFF runtime's control session would answer, scripted per test.
class ScriptedHandler final : public p2p::ownerauth::Handler {
 public:
  std::function<p2p::ownerauth::Event(std::string_view, const Progress&)> act;
  p2p::ownerauth::Event status;
  p2p::ownerauth::Event HandleOwnerAction(const Context&, std::string_view action, const Progress& progress) override {
    return act(action, progress);
  }
  p2p::ownerauth::Event Status() override { return status; }
};

p2p::ownerauth::Event Outcome(std::string outcome, std::string reason) {
  p2p::ownerauth::Event e;
  e.Outcome = std::move(outcome);
  e.Reason = std::move(reason);
  return e;
}

p2p::ownerauth::Event Reauth(std::string url) {
  p2p::ownerauth::Event p;
  p.Type = "owner-action-progress";
  p.Stage = "reauth";
  p.AuthorizationURL = std::move(url);
  p.ExpiresAt = 1767225900;
  return p;
}

class OwnerCommand : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = "/tmp/kiv-ownercmd-" + std::to_string(::getpid()) + "-" +
           ::testing::UnitTest::GetInstance()->current_test_info()->name();
    dir_ = dir_.substr(0, 80);
    std::filesystem::remove_all(dir_);
    std::filesystem::create_directories(dir_);
    config_ = dir_ + "/ruzozar.json";
    WriteConfig(std::string(R"(,"v3":{"reauthAuthorizationUrls":[")") + kBase + "\"]}");
    handler_->act = [](std::string_view, const p2p::ownerauth::Handler::Progress&) { return Outcome("done", ""); };
  }
  void TearDown() override {
    if (server_) (void)server_->Close();
    if (serving_.joinable()) serving_.join();
    std::filesystem::remove_all(dir_);
  }
  void WriteConfig(const std::string& extra) {
    std::ofstream(config_, std::ios::trunc) << R"({"signalUrl":"wss://x/ws","stateDir":")" << dir_ << "\"," << kLease
                                            << extra << "}";
  }
  void Start() {
    auto s = p2p::ownerauth::Server::Listen(p2p::ownerauth::ServerConfig{
        dir_, std::string(kHost), std::make_shared<PlainNamespace>(), std::nullopt,
        std::make_shared<p2p::ownerauth::Grants>(std::string(kHost), SystemClock()), handler_});
    ASSERT_TRUE(s) << s.error().Text();
    server_ = *s;
    serving_ = std::thread([this] { (void)server_->Serve(serve_ctx_); });
  }
  // A fresh server: one that just answered a mutating action may still be finishing it, and
  // answers "busy" to the next until it has.
  void Restart() {
    if (server_) (void)server_->Close();
    if (serving_.joinable()) serving_.join();
    server_.reset();
    Start();
  }
  struct Run {
    int code = -1;
    std::string out;
    std::vector<std::string> opened;
  };
  Run Owner(std::vector<std::string> args) {
    Run r;
    char* buf = nullptr;
    size_t size = 0;
    FILE* out = ::open_memstream(&buf, &size);
    std::mutex mu;
    r.code = cmdOwner(Context::Background(), args, out, [&](const std::string& url) {
      std::lock_guard<std::mutex> lock(mu);
      r.opened.push_back(url);
      return Ok();
    });
    std::fclose(out);
    r.out.assign(buf, size);
    std::free(buf);
    return r;
  }

  std::string dir_;
  std::string config_;
  std::shared_ptr<ScriptedHandler> handler_ = std::make_shared<ScriptedHandler>();
  std::shared_ptr<p2p::ownerauth::Server> server_;
  Context serve_ctx_ = Context::Background();
  std::thread serving_;
};

TEST_F(OwnerCommand, ArgumentErrorsAreBadRequest) {
  Start();
  const std::vector<std::vector<std::string>> cases = {
      {},
      {"stat"},
      {"STATUS", "--config", config_},
      {"status"},
      {"status", "--config"},
      {"status", "--config", config_, "extra"},
      {"status", "extra", "--config", config_},
      {"status", "--other", "x", "--config", config_},
      {"status", "-h"},
      {"status", "--config", dir_ + "/missing.json"},
  };
  for (const auto& args : cases) {
    std::string label;
    for (const std::string& a : args) label += a + " ";
    Run r = Owner(args);
    EXPECT_EQ(r.code, 2) << label;
    EXPECT_EQ(r.out, "bad-request\n") << label;
  }
  // Every spelling of the flag reaches the server.
  handler_->status = Outcome("done", "");
  handler_->status.PolicyState = "READY_REQUIRED";
  for (const std::vector<std::string>& args : std::vector<std::vector<std::string>>{
           {"status", "-config", config_}, {"status", "--config=" + config_}, {"status", "-config=" + config_},
           {"status", "--config", config_, "--"}}) {
    Run r = Owner(args);
    EXPECT_EQ(r.code, 0) << args[1];
    EXPECT_EQ(r.out, "READY_REQUIRED\n") << args[1];
  }
}

TEST_F(OwnerCommand, ResultsBecomeOneWordAndExitCode) {
  struct Case {
    const char* action;
    p2p::ownerauth::Event result;
    std::optional<std::string> password;
    std::optional<std::string> policy_state;
    int code;
    std::string out;
  };
  const Case cases[] = {
      {"rotate", Outcome("done", ""), "ABCD-EFGH-JKMN", std::nullopt, 0, "ABCD-EFGH-JKMN\n"},
      {"off", Outcome("done", ""), "WXYZ-2345-6789", std::nullopt, 0, "WXYZ-2345-6789\n"},
      {"off", Outcome("done", ""), std::nullopt, std::nullopt, 0, ""},
      {"require", Outcome("done", ""), std::nullopt, std::nullopt, 0, ""},
      {"require", Outcome("done-local", ""), std::nullopt, std::nullopt, 2, "offline\n"},
      {"rotate", Outcome("failed", "busy"), std::nullopt, std::nullopt, 2, "busy\n"},
      {"off", Outcome("refused", "not-required"), std::nullopt, std::nullopt, 2, "not-required\n"},
      {"rotate", Outcome("failed", ""), std::nullopt, std::nullopt, 2, "offline\n"},
  };
  for (const Case& c : cases) {
    Restart();
    handler_->act = [&](std::string_view action, const p2p::ownerauth::Handler::Progress&) {
      EXPECT_EQ(action, c.action);
      p2p::ownerauth::Event e = c.result;
      e.Password = c.password;
      return e;
    };
    Run r = Owner({c.action, "--config", config_});
    EXPECT_EQ(r.code, c.code) << c.action << " " << c.out;
    EXPECT_EQ(r.out, c.out) << c.action;
  }
  Restart();
  handler_->status = Outcome("done", "");
  handler_->status.PolicyState = "OFF_ACTIVE";
  Run status = Owner({"status", "--config", config_});
  EXPECT_EQ(status.code, 0);
  EXPECT_EQ(status.out, "OFF_ACTIVE\n");
}

TEST_F(OwnerCommand, NoOwnerSocketIsDisconnected) {
  Run r = Owner({"status", "--config", config_});
  EXPECT_EQ(r.code, 2);
  EXPECT_EQ(r.out, "disconnected\n");
}

TEST_F(OwnerCommand, AuthorizationURLShownAndOpenedOnlyUnderABase) {
  struct Case {
    std::string url;
    bool allowed;
  };
  const Case cases[] = {
      {std::string(kBase), true},
      {std::string(kBase) + "?state=abc&x=1", true},
      {"https://auth.example:443/owner/reauth", false},  // the port is compared as written
      {"https://other.example/owner/reauth", false},
      {"https://auth.example:8443/owner/reauth", false},
      {"https://auth.example/owner/reauth/more", false},
      {"https://auth.example/owner/Reauth", false},
      {"https://user@auth.example/owner/reauth", false},
      {"https://auth.example/owner/reauth#frag", false},
      {"http://auth.example/owner/reauth", false},
      {"not a url", false},
  };
  for (const Case& c : cases) {
    Restart();
    handler_->act = [&](std::string_view, const p2p::ownerauth::Handler::Progress& progress) {
      (void)progress(Reauth(c.url));
      p2p::ownerauth::Event e = Outcome("done", "");
      e.Password = "ABCD-EFGH-JKMN";
      return e;
    };
    Run r = Owner({"off", "--config", config_});
    if (c.allowed) {
      EXPECT_EQ(r.code, 0) << c.url;
      EXPECT_EQ(r.out, c.url + "\nABCD-EFGH-JKMN\n");
      EXPECT_EQ(r.opened, std::vector<std::string>{c.url});
    } else {
      EXPECT_EQ(r.code, 2) << c.url;
      EXPECT_EQ(r.out, "verification-failed\n") << c.url;
      EXPECT_TRUE(r.opened.empty()) << c.url;
    }
  }
}

TEST_F(OwnerCommand, WithoutBasesEveryURLIsRefused) {
  WriteConfig("");
  Start();
  handler_->act = [&](std::string_view, const p2p::ownerauth::Handler::Progress& progress) {
    (void)progress(Reauth(kBase));
    return Outcome("done", "");
  };
  Run r = Owner({"require", "--config", config_});
  EXPECT_EQ(r.code, 2);
  EXPECT_EQ(r.out, "verification-failed\n");
  EXPECT_TRUE(r.opened.empty());
}

TEST(OwnerAuthorization, BasesMustThemselvesBeValid) {
  // A base the loader would refuse never admits a URL, even an identical one.
  EXPECT_FALSE(ownerAuthorizationAllowed("https://a.example/p", {"https://a.example/p?"}));
  EXPECT_FALSE(ownerAuthorizationAllowed("https://a.example/p", {"https://u@a.example/p"}));
  EXPECT_FALSE(ownerAuthorizationAllowed("https://a.example/p", {}));
  EXPECT_TRUE(ownerAuthorizationAllowed("https://a.example/p", {"https://b.example/p", "https://a.example/p"}));
  EXPECT_FALSE(ownerAuthorizationAllowed("https:opaque", {"https:opaque"}));
  EXPECT_FALSE(ownerAuthorizationAllowed("https://:443/p", {"https://:443/p"}));
}

}  // namespace
}  // namespace kiv::host::linkcmd

namespace kiv::host::linkcmd {
namespace {

// The desktop opener runs with the URL as its one argument (no shell reads it) and is waited
// for; with no desktop, xdg-open hands the URL to $BROWSER.
class OwnerOpener : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = "/tmp/kiv-opener-" + std::to_string(::getpid());
    std::filesystem::create_directories(dir_);
    for (const char* name : {"DISPLAY", "WAYLAND_DISPLAY", "XDG_CURRENT_DESKTOP", "DESKTOP_SESSION"}) ::unsetenv(name);
  }
  void TearDown() override {
    ::unsetenv("BROWSER");
    std::filesystem::remove_all(dir_);
  }
  std::string dir_;
};

TEST_F(OwnerOpener, OpensTheURLAsItsOneArgumentAndWaits) {
  const std::string script = dir_ + "/browser";
  const std::string seen = dir_ + "/seen";
  std::ofstream(script) << "#!/bin/sh\nprintf '%s\\n' \"$#\" \"$@\" > " << seen << "\n";
  std::filesystem::permissions(script, std::filesystem::perms::owner_all);
  ::setenv("BROWSER", script.c_str(), 1);
  const std::string url = "https://auth.example/owner/reauth?x=1&y=$(id);z `id`";
  ASSERT_TRUE(openOwnerAuthorization(url));
  std::ifstream in(seen);
  const std::string got((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  EXPECT_EQ(got, "1\n" + url + "\n") << "written before the opener returned, with the URL untouched";
}

TEST_F(OwnerOpener, AFailingOpenerIsAnError) {
  ::setenv("BROWSER", "/bin/false", 1);
  EXPECT_FALSE(openOwnerAuthorization("https://auth.example/owner/reauth"));
}

}  // namespace
}  // namespace kiv::host::linkcmd

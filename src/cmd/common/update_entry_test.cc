#include "cmd/common/update_entry.h"

#include <deque>
#include <map>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/clock/clock.h"
#include "p2p/updatefeed/feed.h"
#include "shell/application/page_request_testing.h"

namespace kiv::cmd {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;

const std::string kTx = "0a1b2c3d4e5f";
const std::string kOld = std::string(64, 'a');
const std::string kNew = std::string(64, 'b');

class FakeFeed final : public UpdateFeed {
 public:
  FakeFeed() {
    installation.DataRoot = "/data";
    installation.Pending = PendingTransaction{kTx, {kOld}, {kNew}, "selected"};
    reread = installation;
  }
  Result<ProbeAdmitted> ProbeAdmission(std::string_view transaction) override {
    calls.push_back("admit " + std::string(transaction));
    if (admission_error) return Fail(*admission_error);
    return ProbeAdmitted{"/upd", [this] { calls.push_back("release"); }, installation};
  }
  Result<CompatibilityControl> ReadCompatibilityControl(std::string_view, std::string_view) override {
    calls.push_back("control");
    return control;
  }
  std::string CompatibilityFixture(std::string_view root, std::string_view tx) override {
    return std::string(root) + "/transactions/" + std::string(tx) + "/compatibility-data";
  }
  Status RunCompatibilityFixture(std::string_view folder, uint64_t step) override {
    calls.push_back("fixture " + std::string(folder) + " " + std::to_string(step));
    return fixture_result;
  }
  Result<std::string> LiveDataSeal(std::string_view root) override {
    calls.push_back("seal " + std::string(root));
    if (seals.empty()) return Fail(Error::New("seal failed"));
    std::string s = seals.front();
    seals.pop_front();
    return s;
  }
  Result<Installation> Read(std::string_view) override {
    calls.push_back("read");
    return reread;
  }
  Status WriteProbeAcknowledgement(std::string_view, std::string_view, const ProbeAcknowledgement& a) override {
    calls.push_back("ack");
    ack = a;
    return Ok();
  }
  std::string Text(std::string_view key) override { return key == "health" ? "Checking <KIV> & \"you\"" : ""; }

  Installation installation;
  std::optional<Error> admission_error;
  Result<CompatibilityControl> control = CompatibilityControl{2, ""};
  Status fixture_result;
  std::deque<std::string> seals{std::string(64, '1'), std::string(64, '1')};
  Result<Installation> reread;
  std::optional<ProbeAcknowledgement> ack;
  std::vector<std::string> calls;
};

class SelfTest : public ::testing::Test {
 protected:
  SelfTest() {
    deps.feed = &feed;
    deps.identity_probe = [this](std::string_view, uint64_t) {
      feed.calls.push_back("identity");
      return identity;
    };
    deps.platform_probe = [this](std::string_view, uint64_t) {
      feed.calls.push_back("platform");
      return Status(Ok());
    };
    deps.executable = [this]() -> Result<std::string> { return program; };
    deps.prepare_private_directory = [this](std::string_view folder) {
      feed.calls.push_back("private " + std::string(folder));
      return Status(Ok());
    };
    deps.health_window = [this](std::string_view, std::string_view tx) {
      feed.calls.push_back("window " + std::string(tx));
      return window;
    };
  }
  StartTaken Run(std::vector<std::string> args) {
    deps.args = std::move(args);
    return runClientUpdateEntry(deps);
  }
  FakeFeed feed;
  UpdateEntryDeps deps;
  Status identity;
  Status window;
  std::string program = "/upd/versions/" + kNew + "/payload/KivConnect.exe";
};

TEST_F(SelfTest, OnlyAFirstUpdateArgumentTakesTheStart) {
  for (auto args : std::vector<std::vector<std::string>>{{}, {"--tray"}, {"--connect", "--kiv-update-health"}}) {
    StartTaken t = Run(args);
    EXPECT_FALSE(t.handled);
    EXPECT_TRUE(t.error);
  }
  EXPECT_TRUE(feed.calls.empty());
  for (auto args : std::vector<std::vector<std::string>>{{"--kiv-update-health"},
                                                         {"--kiv-update-compat", kTx, "x"},
                                                         {"--kiv-update-other", kTx},
                                                         {"--kiv-update-"}}) {
    StartTaken t = Run(args);
    EXPECT_TRUE(t.handled);
    ASSERT_FALSE(t.error);
    EXPECT_TRUE(Is(t.error.error(), p2p::updatefeed::ErrStateCorrupt())) << ::testing::PrintToString(args);
  }
  EXPECT_TRUE(feed.calls.empty());
}

TEST_F(SelfTest, CompatibilityRunsTheProbesInOrderAndAcknowledgesTheStep) {
  StartTaken t = Run({"--kiv-update-compat", kTx});
  ASSERT_TRUE(t.handled);
  ASSERT_TRUE(t.error) << t.error.error().Text();
  EXPECT_THAT(feed.calls, ElementsAre("admit " + kTx, "control", "fixture /upd/transactions/" + kTx + "/compatibility-data 2",
                                      "identity", "platform", "read", "ack", "release"));
  ASSERT_TRUE(feed.ack);
  EXPECT_EQ(feed.ack->Transaction, kTx);
  EXPECT_EQ(feed.ack->Artifact, kNew);
  EXPECT_EQ(feed.ack->Contract, std::string(kCodecsContract));
  EXPECT_EQ(feed.ack->Step, 2u);
  EXPECT_EQ(feed.ack->LiveSeal, "");
}

TEST_F(SelfTest, ACompatibilityFailureWritesNoAcknowledgement) {
  feed.control = CompatibilityControl{1, std::string(64, 'f')};
  StartTaken t = Run({"--kiv-update-compat", kTx});
  ASSERT_FALSE(t.error);
  EXPECT_TRUE(Is(t.error.error(), p2p::updatefeed::ErrIncompatibleRelease()));
  EXPECT_THAT(feed.calls, ElementsAre("admit " + kTx, "control", "release"));  // before any probe

  feed.calls.clear();
  feed.control = CompatibilityControl{1, std::string(kCodecsContract)};
  identity = Fail(Error::New("identity store unreadable"));
  t = Run({"--kiv-update-compat", kTx});
  ASSERT_FALSE(t.error);
  EXPECT_EQ(t.error.error().Text(), "identity store unreadable");
  EXPECT_THAT(feed.calls, ElementsAre("admit " + kTx, "control", HasSubstr("fixture"), "identity", "release"));

  feed.calls.clear();
  identity = Ok();
  feed.reread = Installation{"/data", PendingTransaction{kTx, {kOld}, {kNew}, "committed"}};
  t = Run({"--kiv-update-compat", kTx});
  ASSERT_FALSE(t.error);
  EXPECT_TRUE(Is(t.error.error(), p2p::updatefeed::ErrStateCorrupt()));
  EXPECT_FALSE(feed.ack);

  feed.calls.clear();
  feed.admission_error = Error::New("updatefeed: incompatible release");
  t = Run({"--kiv-update-compat", kTx});
  EXPECT_FALSE(t.error);
  EXPECT_THAT(feed.calls, ElementsAre("admit " + kTx));  // nothing to release
}

TEST_F(SelfTest, HealthSealsTheLiveDataAroundTheWindow) {
  StartTaken t = Run({"--kiv-update-health", kTx});
  ASSERT_TRUE(t.error) << t.error.error().Text();
  EXPECT_THAT(feed.calls, ElementsAre("admit " + kTx, "seal /data", "private /upd/transactions/" + kTx + "/health-webview",
                                      "window " + kTx, "seal /data", "read", "ack", "release"));
  ASSERT_TRUE(feed.ack);
  EXPECT_EQ(feed.ack->LiveSeal, std::string(64, '1'));
  EXPECT_EQ(feed.ack->Step, 0u);
}

TEST_F(SelfTest, HealthRefusesChangedDataTheOldPayloadAndAFailedWindow) {
  feed.seals = {std::string(64, '1'), std::string(64, '2')};
  StartTaken t = Run({"--kiv-update-health", kTx});
  ASSERT_FALSE(t.error);
  EXPECT_TRUE(Is(t.error.error(), p2p::updatefeed::ErrIncompatibleRelease()));
  EXPECT_FALSE(feed.ack);

  program = "/UPD/Versions/" + kOld + "/PAYLOAD/kivconnect.EXE";  // compared without case
  t = Run({"--kiv-update-health", kTx});
  ASSERT_FALSE(t.error);
  EXPECT_TRUE(Is(t.error.error(), p2p::updatefeed::ErrPackageMismatch()));

  // Unless the old and the new artifacts are the same.
  feed.installation.Pending->Old.ArtifactSHA256 = kNew;
  program = "/upd/versions/" + kNew + "/payload/KivConnect.exe";
  feed.seals = {std::string(64, '1'), std::string(64, '1')};
  window = Fail(Error::New("updatefeed: incompatible release"));
  t = Run({"--kiv-update-health", kTx});
  ASSERT_FALSE(t.error);
  EXPECT_EQ(t.error.error().Text(), "updatefeed: incompatible release");
  EXPECT_FALSE(feed.ack);
}

// A window shell that runs its loop on the calling thread: the started event, then what the
// page does (`page`), then the posted functions until Destroy.
class FakeShell final : public HealthShell {
 public:
  Status Create(AppOptions o) override {
    options = std::move(o);
    return Ok();
  }
  void CreateWindow(const WindowOptions& w) override { window = w; }
  Status Run() override {
    options.on_started();
    if (page) page(*this);
    while (!destroyed && !posted.empty()) {
      auto fn = std::move(posted.front());
      posted.pop_front();
      fn();
    }
    return Ok();
  }
  void Post(std::function<void()> fn) override { posted.push_back(std::move(fn)); }
  WindowFacts Find(std::string_view name) override {
    found.emplace_back(name);
    return facts;
  }
  void Destroy() override { destroyed = true; }

  shell::application::PageRequest Get(const std::string& path, const std::string& method = "GET") {
    shell::application::PageRequest r("dravo://localhost" + path, {}, "");
    r.method = method;
    options.handler(r);
    return r;
  }

  AppOptions options;
  std::optional<WindowOptions> window;
  std::function<void(FakeShell&)> page;
  std::deque<std::function<void()>> posted;
  WindowFacts facts{true, true, true};
  std::vector<std::string> found;
  bool destroyed = false;
};

TEST(HealthWindow, APageThatCallsBackInAVisibleWindowPasses) {
  FakeFeed feed;
  FakeShell shell;
  FakeClock clock;
  shell.page = [&](FakeShell& s) {
    auto page = s.Get("/");
    EXPECT_EQ(page.reply.code, 200);
    EXPECT_EQ(page.reply.headers["Content-Security-Policy"].front(),
              "default-src 'none'; script-src 'nonce-" + kTx + "'; connect-src 'self'");
    EXPECT_EQ(page.reply.headers["Cache-Control"].front(), "no-store");
    EXPECT_EQ(page.reply.body,
              "<!doctype html><meta charset=\"utf-8\"><title>Kiv Connect</title><p>Checking &lt;KIV&gt; &amp; "
              "&#34;you&#34;</p><script nonce=\"" + kTx + "\">requestAnimationFrame(()=>requestAnimationFrame(()=>fetch('/ready/" +
                  kTx + "')))</script>");
    EXPECT_EQ(s.Get("/", "POST").reply.code, 405);
    auto wrong = s.Get("/ready/ffff");
    EXPECT_EQ(wrong.reply.code, 404);
    EXPECT_EQ(wrong.reply.body, "404 page not found\n");
    EXPECT_TRUE(s.posted.empty());  // a wrong id does not end the test
    EXPECT_EQ(s.Get("/ready/" + kTx).reply.code, 204);
    EXPECT_EQ(s.Get("/ready/" + kTx).reply.code, 204);
    EXPECT_EQ(s.posted.size(), 1u);  // a repeated call does nothing more
  };
  EXPECT_TRUE(runUpdateHealthWindow(shell, feed, "/h", kTx, clock));
  EXPECT_EQ(shell.options.name, "Kiv Connect");
  EXPECT_EQ(shell.options.user_data_folder, "/h");
  EXPECT_FALSE(shell.options.log_asset_requests);
  ASSERT_TRUE(shell.window);
  EXPECT_EQ(shell.window->name, "kiv-update-health");
  EXPECT_EQ(shell.window->title, "Kiv Connect");
  EXPECT_EQ(shell.window->width, 420);
  EXPECT_EQ(shell.window->height, 180);
  EXPECT_EQ(shell.window->url, "/");
  EXPECT_TRUE(shell.window->default_context_menu_disabled);
  EXPECT_THAT(shell.found, ElementsAre("kiv-update-health"));
  EXPECT_EQ(clock.PendingTimers(), 0u);  // the watchdog ended with the run
}

TEST(HealthWindow, AHiddenOrMissingWindowFails) {
  for (HealthShell::WindowFacts facts : {HealthShell::WindowFacts{true, true, false}, HealthShell::WindowFacts{true, false, true},
                                         HealthShell::WindowFacts{false, false, false}}) {
    FakeFeed feed;
    FakeShell shell;
    FakeClock clock;
    shell.facts = facts;
    shell.page = [](FakeShell& s) { s.Get("/ready/" + kTx); };
    Status st = runUpdateHealthWindow(shell, feed, "/h", kTx, clock);
    ASSERT_FALSE(st);
    EXPECT_TRUE(Is(st.error(), p2p::updatefeed::ErrIncompatibleRelease()));
  }
}

TEST(HealthWindow, APageThatNeverCallsBackFailsAfterThirtySeconds) {
  FakeFeed feed;
  FakeShell shell;
  FakeClock clock;
  shell.page = [&](FakeShell& s) {
    clock.Advance(std::chrono::seconds(29));
    EXPECT_TRUE(s.posted.empty());
    clock.Advance(std::chrono::seconds(1));
    EXPECT_EQ(s.posted.size(), 1u);
  };
  Status st = runUpdateHealthWindow(shell, feed, "/h", kTx, clock);
  ASSERT_FALSE(st);
  EXPECT_TRUE(Is(st.error(), p2p::updatefeed::ErrIncompatibleRelease()));
  EXPECT_TRUE(shell.destroyed);
  EXPECT_TRUE(shell.found.empty());
}

}  // namespace
}  // namespace kiv::cmd

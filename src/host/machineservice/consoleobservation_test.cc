#include "host/machineservice/consoleobservation.h"

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <thread>

#include <gtest/gtest.h>

#include "host/machineservice/ipcfailure.h"
#include "host/machineservice/refusal.h"
#include "platform/winerror/winerror.h"

namespace kiv::host::machineservice {
namespace {

using platform::ConsoleSessionInfo;
using platform::SessionUser;
using platform::TokenFacts;

platform::IdentityConfig Config() {
  platform::IdentityConfig c;
  c.machine = {4, 5, 6};
  c.admin_gids = {27};
  return c;
}

SessionUser User() { return SessionUser{54321, 54321, {54321}, "/kiv/session-7.scope"}; }

class ConsoleTest : public ::testing::Test {
 protected:
  ConsoleTest() : console_(Config()), queries_(console_) {
    console_.SetSession(7, {0, 0, "someone", 1}, User());
  }
  Result<ConsoleFacts> Observe(std::vector<std::string>* steps = nullptr) {
    auto [ctx, cancel] = WithTimeout(Context::Background(clock_), std::chrono::seconds(2));
    return queries_.Observe(ctx, [&](std::string_view s) {
      if (steps) steps->emplace_back(s);
    });
  }
  FakeClock clock_;
  platform::ScriptedConsole console_;
  ConsoleTokenQueries queries_;
};

TEST_F(ConsoleTest, AnActiveUnlockedLocalConsole) {
  std::vector<std::string> steps;
  auto facts = Observe(&steps);
  ASSERT_TRUE(facts) << facts.error().Text();
  EXPECT_TRUE(facts->Certain);
  EXPECT_TRUE(facts->Usable);
  EXPECT_EQ(facts->Identity, (ConsoleIdentity{"S-1-5-21-4-5-6-54321", "S-1-5-5-0-7", 7, 7}));
  EXPECT_EQ(facts->Desktop, DesktopClass::Unknown);
  EXPECT_EQ(steps, (std::vector<std::string>{"console-session", "console-protocol", "console-state", "console-user",
                                             "console-lock-state", "console-user-token", "console-token-identity"}));
}

TEST_F(ConsoleTest, CertainAnswersWithoutAUsableConsole) {
  struct Case {
    const char* name;
    ConsoleSessionInfo info;
    bool identity;
  } cases[] = {
      {"remote protocol", {2, 0, "someone", 1}, false},
      {"disconnected", {0, 4, "someone", 1}, false},
      {"nobody logged on", {0, 0, "", 1}, false},
      {"locked", {0, 0, "someone", 0}, true},
  };
  for (const Case& c : cases) {
    console_.SetInfo(c.info);
    auto facts = Observe();
    ASSERT_TRUE(facts) << c.name;
    EXPECT_TRUE(facts->Certain) << c.name;
    EXPECT_FALSE(facts->Usable) << c.name;
    EXPECT_EQ(facts->Identity.Valid(), c.identity) << c.name;
  }
  console_.SetNoConsole();
  auto none = Observe();
  ASSERT_TRUE(none);
  EXPECT_EQ(*none, (ConsoleFacts{{}, false, true, DesktopClass::Unknown}));
}

TEST_F(ConsoleTest, UncertainAnswersAreErrorsWithTheirStep) {
  console_.SetInfo({0, 0, "someone", 0xFFFFFFFF});
  auto r = Observe();
  ASSERT_FALSE(r);
  EXPECT_EQ(IPCCheckOf(r.error()), "console-lock-state");
  EXPECT_TRUE(Is(r.error(), ErrAuthorityRefused()));

  console_.SetInfo({0, 0, "someone", 1});
  TokenFacts other = *console_.QueryUserToken(7);
  other.session = 8;
  console_.SetToken(other);
  r = Observe();
  ASSERT_FALSE(r);
  EXPECT_EQ(IPCCheckOf(r.error()), "console-token-identity");

  TokenFacts two_logons = *console_.QueryUserToken(7);
  two_logons.groups.push_back({"S-1-5-5-0-9", 0xC0000007});
  console_.SetToken(two_logons);
  r = Observe();
  ASSERT_FALSE(r);
  EXPECT_EQ(IPCCheckOf(r.error()), "console-token-identity");

  console_.SetToken(std::nullopt);
  console_.SetSession(0, {0, 0, "someone", 1}, User());
  r = Observe();
  ASSERT_FALSE(r);
  EXPECT_EQ(IPCCheckOf(r.error()), "console-session");

  // No deadline: the token read would be unbounded, so it is refused.
  console_.SetSession(7, {0, 0, "someone", 1}, User());
  r = queries_.Observe(Context::Background(clock_), nullptr);
  ASSERT_FALSE(r);
  EXPECT_EQ(IPCCheckOf(r.error()), "console-user-token");
}

// A token call that blocks until the test opens the gate.
struct Gate {
  std::mutex mu;
  std::condition_variable cv;
  bool open = false;
  std::atomic<int> calls{0};
  void Wait() {
    ++calls;
    std::unique_lock lock(mu);
    cv.wait(lock, [&] { return open; });
  }
  void Open() {
    std::lock_guard lock(mu);
    open = true;
    cv.notify_all();
  }
};

TEST_F(ConsoleTest, HungTokenCallsAreBoundedToTwo) {
  Gate gate;
  console_.SetTokenHook([&] { gate.Wait(); });
  std::vector<std::string> steps;
  Result<ConsoleFacts> result = Fail(Error::New("not run"));
  std::thread observer([&] { result = Observe(&steps); });
  ASSERT_TRUE(clock_.WaitForTimers(2));  // the context's deadline and the first half-wait
  clock_.Advance(std::chrono::seconds(1));
  ASSERT_TRUE(clock_.WaitForTimers(2));  // the second attempt waits for the deadline
  clock_.Advance(std::chrono::seconds(1));
  observer.join();
  ASSERT_FALSE(result);
  EXPECT_EQ(IPCCheckOf(result.error()), "console-user-token");
  EXPECT_NE(std::find(steps.begin(), steps.end(), "console-token-retry"), steps.end());
  for (int i = 0; i < 15000 && gate.calls.load() < 2; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(2));
  EXPECT_EQ(gate.calls.load(), 2);
  EXPECT_EQ(queries_.guard().InFlight(), 2);

  // Both slots are held: the next observation fails at once and starts no third call.
  auto again = Observe();
  ASSERT_FALSE(again);
  EXPECT_EQ(IPCCheckOf(again.error()), "console-user-token");
  EXPECT_EQ(gate.calls.load(), 2);

  gate.Open();
  for (int i = 0; i < 1000 && queries_.guard().InFlight() != 0; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  EXPECT_EQ(queries_.guard().InFlight(), 0);
  console_.SetTokenHook(nullptr);
  EXPECT_TRUE(Observe());
}

TEST(NativeQueryGuardTest, ALateResultIsReleasedAndTheSecondAttemptCounts) {
  FakeClock clock;
  NativeQueryGuard guard;
  Gate first, entered;
  std::atomic<int> calls{0}, released{0};
  auto [ctx, cancel] = WithTimeout(Context::Background(clock), std::chrono::seconds(2));
  auto deadline = *ctx.Deadline();
  Result<TokenFacts> r = Fail(Error::New("not run"));
  std::thread t([&, c = ctx] {
    r = guard.Query(
        c, deadline,
        [&]() -> Result<TokenFacts> {
          const int call = ++calls;
          if (call == 1) {
            entered.Open();
            first.Wait();
          }
          TokenFacts tf;
          tf.user_sid = call == 1 ? "first" : "second";
          return tf;
        },
        [&](TokenFacts) { ++released; }, nullptr);
  });
  // The first attempt must be inside the query before time moves, or the half-wait could start
  // the second attempt first and the roles of the two would swap.
  entered.Wait();
  ASSERT_TRUE(clock.WaitForTimers(2));
  clock.Advance(std::chrono::milliseconds(1500));  // past the half-wait; the second call answers
  t.join();
  ASSERT_TRUE(r) << r.error().Text();
  EXPECT_EQ(r->user_sid, "second");
  first.Open();
  for (int i = 0; i < 15000 && guard.InFlight() != 0; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(2));
  EXPECT_EQ(released.load(), 1);
  EXPECT_EQ(guard.InFlight(), 0);
}

TEST(DesktopTest, ClassesOfTheInputDesktop) {
  platform::ScriptedConsole console(Config());
  struct Case {
    Result<std::string> name;
    DesktopClass want;
  } cases[] = {
      {std::string("Default"), DesktopClass::Default},
      {std::string("Winlogon"), DesktopClass::Secure},
      {std::string("winlogon"), DesktopClass::Unknown},
      {std::string("Screen-saver"), DesktopClass::SecureSaver},
      {std::string("Other"), DesktopClass::Unknown},
      {Fail(platform::WinError("desktop", platform::kErrorAccessDenied)), DesktopClass::AccessDenied},
      {Fail(platform::WinError("desktop", platform::kErrorInvalidHandle)), DesktopClass::Unknown},
  };
  for (const Case& c : cases) {
    console.SetDesktop(c.name);
    EXPECT_EQ(ObserveInputDesktop(console), c.want) << (c.name ? *c.name : c.name.error().Text());
  }
  EXPECT_EQ(DesktopClassName(DesktopClass::SecureSaver), "secure-saver");
}

TEST(InteractiveTokenTest, OnlyOrdinaryInteractiveUsers) {
  TokenFacts medium;
  medium.user_sid = "S-1-5-21-1-2-3-1000";
  medium.integrity = std::string(platform::kMediumIntegritySID);
  medium.groups = {{"S-1-1-0", 7}};
  TokenFacts medium_admin = medium;
  medium_admin.groups.push_back({"S-1-5-32-544", 7});
  TokenFacts limited_admin = medium;
  limited_admin.groups.push_back({"S-1-5-32-544", 0x10});
  TokenFacts high_admin = medium_admin;
  high_admin.integrity = std::string(platform::kHighIntegritySID);
  TokenFacts high = medium;
  high.integrity = std::string(platform::kHighIntegritySID);
  TokenFacts restricted = medium;
  restricted.restricted = true;
  TokenFacts system = medium;
  system.groups.push_back({"S-1-5-18", 7});
  TokenFacts system_integrity = medium;
  system_integrity.integrity = std::string(platform::kSystemIntegritySID);
  TokenFacts no_label = medium;
  no_label.integrity = "";
  struct Case {
    const char* name;
    TokenFacts t;
    bool ok;
  } cases[] = {
      {"medium user", medium, true},
      {"limited administrator", limited_admin, true},
      {"elevated administrator", high_admin, true},
      {"medium with Administrators", medium_admin, false},
      {"high without Administrators", high, false},
      {"restricted", restricted, false},
      {"LocalSystem enabled", system, false},
      {"system integrity", system_integrity, false},
      {"no label", no_label, false},
  };
  for (const Case& c : cases) EXPECT_EQ(InteractiveConsoleToken(c.t).has_value(), c.ok) << c.name;
}

}  // namespace
}  // namespace kiv::host::machineservice

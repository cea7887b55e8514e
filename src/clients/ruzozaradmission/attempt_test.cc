#include "clients/ruzozaradmission/attempt.h"

#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "clients/ruzozaradmission/attempt_testing.h"

namespace kiv::clients::ruzozaradmission {
namespace {

using testing::FakeAuthority;
using testing::FixedClock;
using testing::kNow;

using testing::FakeContinuation;
using testing::FakeFactor;
using testing::FakeInput;
using testing::FakeStaged;
using testing::FakeStore;
using testing::Good;
using testing::Log;
using testing::World;

TEST(AdmissionBindingTest, ValidAndLive) {
  EXPECT_TRUE(valid(Good(Mode::kHostCode)));
  EXPECT_TRUE(valid(Good(Mode::kUnattendedPassword)));
  struct Case {
    const char* name;
    std::function<void(Binding&)> change;
  };
  const std::vector<Case> refused = {
      {"no sid", [](Binding& b) { b.SID.clear(); }},
      {"target ssh", [](Binding& b) { b.Target = "ssh"; }},
      {"zero attempt", [](Binding& b) { b.Attempt = {}; }},
      {"host code unpinned", [](Binding& b) { b.Pinned = false; }},
      {"host code with a generation", [](Binding& b) { b.PasswordGeneration = 1; }},
      {"mode 3", [](Binding& b) { b.Mode = static_cast<Mode>(3); }},
      {"zero policy revision", [](Binding& b) { b.PolicyRevision = 0; }},
  };
  for (const Case& c : refused) {
    Binding b = Good(Mode::kHostCode);
    c.change(b);
    EXPECT_FALSE(valid(b)) << c.name;
  }
  Binding pw = Good(Mode::kUnattendedPassword);
  pw.Salt = {};
  EXPECT_FALSE(valid(pw));

  Binding b = Good(Mode::kHostCode);
  EXPECT_TRUE(live(b, kNow));
  b.FactorDeadline = b.IssuedAt + std::chrono::seconds(60);
  EXPECT_TRUE(live(b, kNow));
  b.FactorDeadline = b.IssuedAt + std::chrono::seconds(61);
  EXPECT_FALSE(live(b, kNow));
  b = Good(Mode::kHostCode);
  EXPECT_FALSE(live(b, b.IssuedAt - std::chrono::seconds(1)));
  EXPECT_FALSE(live(b, b.FactorDeadline));
  EXPECT_FALSE(live(b, Time()));
}

TEST(AdmissionAttemptTest, HostCodePromptsRunsThePublishesAndRunsOnce) {
  World w;
  Result<std::shared_ptr<Attempt>> a = Attempt::NewAttempt(Context::Background(), Good(Mode::kHostCode), w.Deps());
  ASSERT_TRUE(a);
  Attempt::RunResult r = (*a)->Run(false);
  ASSERT_TRUE(r.status) << r.status.error().Text();
  EXPECT_EQ(r.outcome, (Outcome{true, false, true}));
  EXPECT_EQ(w.factor->seen, "123456");
  EXPECT_EQ(w.log.Count("input.wait"), 1);
  EXPECT_EQ(w.log.Count("store.observe"), 0);
  EXPECT_EQ(w.authority->detached, 1);
  Attempt::RunResult again = (*a)->Run(false);
  ASSERT_FALSE(again.status);
  EXPECT_TRUE(Is(again.status.error(), ErrAdmissionUnavailable()));
  EXPECT_EQ(w.log.Count("input.wait"), 1);
}

TEST(AdmissionAttemptTest, FactorLengthBounds) {
  for (const auto& [typed, ok] : std::vector<std::pair<std::string, bool>>{
           {std::string(64, 'x'), true}, {std::string(65, 'x'), false}, {"", false}}) {
    World w;
    w.input->typed = typed;
    auto a = Attempt::NewAttempt(Context::Background(), Good(Mode::kHostCode), w.Deps());
    ASSERT_TRUE(a);
    Attempt::RunResult r = (*a)->Run(false);
    EXPECT_EQ(static_cast<bool>(r.status), ok) << typed.size();
    EXPECT_EQ(w.log.Count("factor.run"), ok ? 1 : 0) << typed.size();
  }
}

TEST(AdmissionAttemptTest, StoredPasswordOfAPinnedHostSkipsThePrompt) {
  World w;
  w.store->state = StoreState::kStored;
  Binding b = Good(Mode::kUnattendedPassword);
  b.Pinned = true;
  auto a = Attempt::NewAttempt(Context::Background(), b, w.Deps());
  ASSERT_TRUE(a);
  Attempt::RunResult r = (*a)->Run(false);
  ASSERT_TRUE(r.status);
  EXPECT_EQ(r.outcome, (Outcome{true, false, true}));
  EXPECT_EQ(w.factor->seen, "remembered");
  EXPECT_EQ(w.log.Count("input.wait"), 0);
  EXPECT_EQ(w.log.Count("store.stage"), 0);
}

TEST(AdmissionAttemptTest, AStoredPasswordForAnUnpinnedHostRefusesBeforeAnyPrompt) {
  World w;
  w.store->state = StoreState::kStored;
  auto a = Attempt::NewAttempt(Context::Background(), Good(Mode::kUnattendedPassword), w.Deps());
  ASSERT_TRUE(a);
  Attempt::RunResult r = (*a)->Run(true);
  ASSERT_FALSE(r.status);
  EXPECT_EQ(w.log.Count("input.wait"), 0);
  EXPECT_EQ(w.log.Count("store.load"), 0);
}

TEST(AdmissionAttemptTest, AnUnpinnedHostRemembersTheTypedPassword) {
  World w;
  auto a = Attempt::NewAttempt(Context::Background(), Good(Mode::kUnattendedPassword), w.Deps());
  ASSERT_TRUE(a);
  Attempt::RunResult r = (*a)->Run(false);
  ASSERT_TRUE(r.status) << r.status.error().Text();
  EXPECT_EQ(r.outcome, (Outcome{true, true, true}));
  ASSERT_TRUE(w.store->staged);
  EXPECT_TRUE(w.store->staged->committed);
  EXPECT_EQ(w.log.Count("staged.delete-orphan"), 1);  // after success as well
}

TEST(AdmissionAttemptTest, AChangedStoreAfterRememberingRefusesWithTheFlagsReached) {
  struct Case {
    const char* name;
    std::function<void(Observation&)> change;
  };
  const std::vector<Case> cases = {
      {"another installation", [](Observation& o) { o.State = StoreState::kStored; o.Installation = "install-2"; }},
      {"another provider epoch", [](Observation& o) { o.State = StoreState::kStored; o.ProviderEpoch = 8; }},
      {"still empty", [](Observation&) {}},
  };
  for (const Case& c : cases) {
    World w;
    w.store->after_commit = c.change;
    auto a = Attempt::NewAttempt(Context::Background(), Good(Mode::kUnattendedPassword), w.Deps());
    ASSERT_TRUE(a);
    Attempt::RunResult r = (*a)->Run(true);
    ASSERT_FALSE(r.status) << c.name;
    EXPECT_EQ(r.outcome, (Outcome{true, true, false})) << c.name;
    EXPECT_EQ(w.log.Count("continuation.publish"), 0) << c.name;
  }
}

TEST(AdmissionAttemptTest, WithoutAContinuationNothingIsPublished) {
  World w;
  auto a = Attempt::NewAttempt(Context::Background(), Good(Mode::kHostCode), w.Deps(false));
  ASSERT_TRUE(a);
  Attempt::RunResult r = (*a)->Run(false);
  ASSERT_TRUE(r.status);
  EXPECT_EQ(r.outcome, (Outcome{true, false, false}));
}

TEST(AdmissionAttemptTest, RetirementDuringThePromptRefuses) {
  World w;
  w.input->during = [&] { w.authority->Retire(); };
  auto a = Attempt::NewAttempt(Context::Background(), Good(Mode::kHostCode), w.Deps());
  ASSERT_TRUE(a);
  Attempt::RunResult r = (*a)->Run(false);
  ASSERT_FALSE(r.status);
  EXPECT_EQ(w.log.Count("factor.run"), 0);
  EXPECT_EQ(r.outcome, Outcome{});
}

TEST(AdmissionAttemptTest, NewAttemptRefusals) {
  World w;
  Binding b = Good(Mode::kHostCode);
  b.SID.clear();
  EXPECT_FALSE(Attempt::NewAttempt(Context::Background(), b, w.Deps()));
  Dependencies no_store = w.Deps();
  no_store.Store.reset();
  EXPECT_FALSE(Attempt::NewAttempt(Context::Background(), Good(Mode::kUnattendedPassword), no_store));
  EXPECT_TRUE(Attempt::NewAttempt(Context::Background(), Good(Mode::kHostCode), no_store));
  w.authority->refuse_register = true;
  EXPECT_FALSE(Attempt::NewAttempt(Context::Background(), Good(Mode::kHostCode), w.Deps()));
  w.authority->refuse_register = false;
  w.clock->now = kNow + std::chrono::seconds(60);  // past the factor deadline
  EXPECT_FALSE(Attempt::NewAttempt(Context::Background(), Good(Mode::kHostCode), w.Deps()));
}

TEST(AdmissionReceiptTest, ArmCommitFinish) {
  const Binding b = Good(Mode::kUnattendedPassword);
  const Observation o{secretKey(b), StoreState::kEmpty, 1, 1, "i"};
  auto r = RememberReceipt::newRememberReceipt(b, o);
  EXPECT_FALSE(r->Commit(o, b, [] { return Ok(); }));  // not armed
  ASSERT_TRUE(r->arm(b, o));
  EXPECT_FALSE(r->arm(b, o));
  Observation other = o;
  other.Revision = 2;
  EXPECT_FALSE(r->Commit(other, b, [] { return Ok(); }));
  const Error failed = Error::New("write failed");
  EXPECT_TRUE(Is(r->Commit(o, b, [&] { return Fail(failed); }).error(), failed));
  EXPECT_TRUE(r->finish());
  EXPECT_FALSE(r->arm(b, o));
  auto host_code = RememberReceipt::newRememberReceipt(Good(Mode::kHostCode), o);
  EXPECT_FALSE(host_code->arm(Good(Mode::kHostCode), o));
}

}  // namespace
}  // namespace kiv::clients::ruzozaradmission

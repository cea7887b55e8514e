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

Binding Good(Mode mode) {
  Binding b;
  b.Principal = "p";
  b.Document = "doc";
  b.Operation = "op";
  b.SID = "sid";
  b.HostID = "host";
  b.Fingerprint = "fp";
  b.Target = "rdp";
  b.TargetSnapshot = "1";
  b.HostGeneration = "1";
  b.AuthEpoch = b.DocumentEpoch = b.PinRevision = b.Association = b.PolicyRevision = 1;
  b.Mode = mode;
  b.Attempt[0] = b.ConnectorKey[0] = b.TransportKey[0] = b.AuthorizationDigest[0] = std::byte{1};
  if (mode == Mode::kUnattendedPassword) {
    b.PasswordGeneration = 3;
    b.Salt[0] = std::byte{9};
  } else {
    b.Pinned = true;
  }
  b.IssuedAt = kNow - std::chrono::seconds(10);
  b.FactorDeadline = kNow + std::chrono::seconds(50);
  b.SetupDeadline = kNow + std::chrono::seconds(100);
  b.LeaseDeadline = kNow + std::chrono::seconds(100);
  return b;
}

struct Log {
  std::vector<std::string> calls;
  void Add(std::string s) { calls.push_back(std::move(s)); }
  int Count(const std::string& s) const { return static_cast<int>(std::count(calls.begin(), calls.end(), s)); }
};

class FakeFactor : public Factor {
 public:
  explicit FakeFactor(Log& log) : log_(log) {}
  void Cancel() override { log_.Add("factor.cancel"); }
  Status Check(const Context&, const Binding&) override { return Ok(); }
  Status Run(const Context&, const Binding&, const Secret& f, const std::function<Status()>& current) override {
    log_.Add("factor.run");
    seen.assign(reinterpret_cast<const char*>(f.View().data()), f.size());
    return current();
  }
  std::string seen;

 private:
  Log& log_;
};

class FakeInput : public Input {
 public:
  explicit FakeInput(Log& log) : log_(log) {}
  Result<Secret> Wait(const Context&, const Binding&) override {
    log_.Add("input.wait");
    if (during) during();
    return Secret(AsBytes(typed));
  }
  std::string typed = "123456";
  std::function<void()> during;

 private:
  Log& log_;
};

class FakeStaged : public StagedSecret {
 public:
  explicit FakeStaged(Log& log) : log_(log) {}
  Status Commit(const Observation& o, const Binding& b, RememberReceipt& receipt) override {
    log_.Add("staged.commit");
    return receipt.Commit(o, b, [this] {
      committed = true;
      return Ok();
    });
  }
  Status DeleteOrphan() override {
    log_.Add("staged.delete-orphan");
    return Ok();
  }
  Status ReadBack(const Context&) override { return Ok(); }
  bool committed = false;

 private:
  Log& log_;
};

class FakeStore : public ProtectedStore {
 public:
  explicit FakeStore(Log& log) : log_(log) {}
  Result<Secret> Load(const Context&, const Observation&) override {
    log_.Add("store.load");
    return Secret(AsBytes(stored));
  }
  void MarkUnavailable() override {}
  Result<Observation> Observe(const Context&, const SecretKey& key) override {
    log_.Add("store.observe");
    Observation o{key, state, 7, 1, "install-1"};
    if (observed++ > 0 && after_commit) after_commit(o);
    return o;
  }
  Result<std::shared_ptr<StagedSecret>> Stage(const Context&, const Observation&, const Secret&) override {
    log_.Add("store.stage");
    staged = std::make_shared<FakeStaged>(log_);
    return std::shared_ptr<StagedSecret>(staged);
  }
  Result<std::shared_ptr<Deletion>> Tombstone(const Context&, const SecretKey&) override { return Fail(Error::New("no")); }
  Status Validate(const Observation&) override { return Ok(); }

  StoreState state = StoreState::kEmpty;
  std::string stored = "remembered";
  int observed = 0;
  std::function<void(Observation&)> after_commit = [](Observation& o) { o.State = StoreState::kStored; };
  std::shared_ptr<FakeStaged> staged;

 private:
  Log& log_;
};

class FakeContinuation : public Continuation {
 public:
  explicit FakeContinuation(Log& log) : log_(log) {}
  void Abort() override { log_.Add("continuation.abort"); }
  Status Prepare(const Context&, const Binding&) override {
    log_.Add("continuation.prepare");
    return Ok();
  }
  Status Publish(const Binding&) override {
    log_.Add("continuation.publish");
    return Ok();
  }

 private:
  Log& log_;
};

struct World {
  Log log;
  std::shared_ptr<FakeAuthority> authority = std::make_shared<FakeAuthority>();
  std::shared_ptr<FixedClock> clock = std::make_shared<FixedClock>();
  std::shared_ptr<FakeFactor> factor = std::make_shared<FakeFactor>(log);
  std::shared_ptr<FakeInput> input = std::make_shared<FakeInput>(log);
  std::shared_ptr<FakeStore> store = std::make_shared<FakeStore>(log);
  std::shared_ptr<FakeContinuation> continuation = std::make_shared<FakeContinuation>(log);
  Dependencies Deps(bool with_continuation = true) {
    return Dependencies{authority, clock, factor, input, store, with_continuation ? continuation : nullptr};
  }
};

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

#include "clients/ruzozaradmission/preflight.h"

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "clients/ruzozaradmission/attempt_testing.h"

namespace kiv::clients::ruzozaradmission {
namespace {

using testing::kNow;
using ScriptedAuthority = testing::FakeAuthority;
using SettableClock = testing::FixedClock;

// A store that has the password of its key stored, at provider epoch 7 of "install-1".
class StoredStore : public ProtectedStore {
 public:
  Result<Secret> Load(const Context&, const Observation&) override { return Fail(Error::New("unused")); }
  void MarkUnavailable() override {}
  Result<Observation> Observe(const Context&, const SecretKey& key) override {
    ++observed;
    return Observation{key, state, 7, 2, installation};
  }
  Result<std::shared_ptr<StagedSecret>> Stage(const Context&, const Observation&, const Secret&) override {
    return Fail(Error::New("unused"));
  }
  Result<std::shared_ptr<Deletion>> Tombstone(const Context&, const SecretKey&) override {
    return Fail(Error::New("unused"));
  }
  Status Validate(const Observation& o) override { return o.State == StoreState::kStored ? Ok() : Fail(Error::New("no")); }
  StoreState state = StoreState::kStored;
  std::string installation = "install-1";
  int observed = 0;
};

Binding SaveBinding() { return testing::Good(Mode::kUnattendedPassword); }

HostPayload Payload() {
  HostPayload p;
  p.V = 3;
  p.HostID = "host";
  p.HostName = "Office PC";
  p.Targets = {"rdp", "vnc"};
  p.AccessPolicy.PasswordGeneration = 3;
  p.AccessPolicy.KdfSaltBase64 = "c2FsdA==";
  return p;
}

TEST(PreflightSaveTest, CompleteSavedOpensAReviewOnlyForTheCommittedPin) {
  struct Case {
    const char* name;
    std::function<void(PinnedPreflightCapture&, StoredStore&, ScriptedAuthority&, Outcome&)> change;
    bool ok;
  };
  const std::vector<Case> cases = {
      {"a new pin, 60 s review", [](PinnedPreflightCapture&, StoredStore&, ScriptedAuthority&, Outcome&) {}, true},
      {"61 s review",
       [](PinnedPreflightCapture& c, StoredStore&, ScriptedAuthority&, Outcome&) {
         c.ReviewDeadline = kNow + std::chrono::seconds(61);
       },
       false},
      {"review already over",
       [](PinnedPreflightCapture& c, StoredStore&, ScriptedAuthority&, Outcome&) { c.ReviewDeadline = kNow; }, false},
      {"same pin revision",
       [](PinnedPreflightCapture& c, StoredStore&, ScriptedAuthority&, Outcome&) { c.Binding.PinRevision = 1; }, false},
      {"another field",
       [](PinnedPreflightCapture& c, StoredStore&, ScriptedAuthority&, Outcome&) { c.Binding.HostID = "other"; }, false},
      {"no authority",
       [](PinnedPreflightCapture& c, StoredStore&, ScriptedAuthority&, Outcome&) { c.Authority.reset(); }, false},
      {"not pinned",
       [](PinnedPreflightCapture& c, StoredStore&, ScriptedAuthority&, Outcome&) { c.Binding.Pinned = false; }, false},
      {"not stored",
       [](PinnedPreflightCapture&, StoredStore& s, ScriptedAuthority&, Outcome&) { s.state = StoreState::kEmpty; },
       false},
      {"another installation",
       [](PinnedPreflightCapture&, StoredStore& s, ScriptedAuthority&, Outcome&) { s.installation = "install-2"; },
       false},
      {"registration refused",
       [](PinnedPreflightCapture&, StoredStore&, ScriptedAuthority& a, Outcome&) { a.refuse_register = true; }, false},
      {"no longer current",
       [](PinnedPreflightCapture&, StoredStore&, ScriptedAuthority& a, Outcome&) { a.retired = true; }, false},
      {"not verified",
       [](PinnedPreflightCapture&, StoredStore&, ScriptedAuthority&, Outcome& f) { f.Verified = false; }, false},
  };
  for (const Case& c : cases) {
    auto clock = std::make_shared<SettableClock>();
    auto store = std::make_shared<StoredStore>();
    auto authority = std::make_shared<ScriptedAuthority>();
    preflightSaveState save(Context::Background(), clock, store, SaveBinding(), Payload());
    PinnedPreflightCapture committed;
    committed.Binding = SaveBinding();
    committed.Binding.Pinned = true;
    committed.Binding.PinRevision = 2;
    committed.Authority = authority;
    committed.ReviewDeadline = kNow + std::chrono::seconds(60);
    Outcome flags{true, true, false};
    c.change(committed, *store, *authority, flags);
    save.SetCommitted(committed);
    const Observation seen{secretKey(SaveBinding()), StoreState::kStored, 7, 2, "install-1"};
    auto [out, status] = save.completeSaved(flags, seen);
    EXPECT_EQ(out, flags) << c.name;
    EXPECT_EQ(static_cast<bool>(status), c.ok) << c.name;
    if (!c.ok) {
      EXPECT_TRUE(status.error().SameAs(ErrAdmissionUnavailable())) << c.name;
      EXPECT_FALSE(save.review()) << c.name;
      if (authority->on_retire) {
        EXPECT_EQ(authority->detached, 1) << c.name << ": a refused review lets its registration go";
      }
      continue;
    }
    ASSERT_TRUE(save.review()) << c.name;
    EXPECT_TRUE(save.review()->live());
    EXPECT_EQ(save.review()->payload(), Payload());
    EXPECT_TRUE(save.review()->binding().Pinned);
    clock->now = kNow + std::chrono::seconds(60);
    EXPECT_FALSE(save.review()->live());
    clock->now = kNow;
    authority->on_retire();
    EXPECT_FALSE(save.review()->live());
    save.review()->Close();
    save.review()->Close();
    EXPECT_EQ(authority->detached, 1);
  }
}

TEST(PreflightSaveTest, NothingIsObservedUnlessThePasswordWasRemembered) {
  auto store = std::make_shared<StoredStore>();
  preflightSaveState save(Context::Background(), std::make_shared<SettableClock>(), store, SaveBinding(), Payload());
  auto [out, status] = save.completeSaved(Outcome{true, false, false}, Observation{});
  EXPECT_FALSE(status);
  EXPECT_FALSE(out.Remembered);
  EXPECT_EQ(store->observed, 0);
}

TEST(PreflightSaveTest, TheReviewsPayloadIsACopyOfItsOwn) {
  HostPayload p = Payload();
  HostPayload copy = copyPreflightPayload(p);
  p.Targets.push_back("stream");
  p.AccessPolicy.KdfSaltBase64 = "b3RoZXI=";
  EXPECT_EQ(copy.Targets, (std::vector<std::string>{"rdp", "vnc"}));
  EXPECT_EQ(copy.AccessPolicy.KdfSaltBase64, "c2FsdA==");
}

// A completion that commits through the receipt and reports the binding pinned `bump`
// revisions on, with a review window of `window`.
class FakeCompletion : public PreflightCompletion {
 public:
  Result<PinnedPreflightCapture> CommitPinned(StagedSecret&, const Observation& o, const Binding& b,
                                              RememberReceipt& receipt) override {
    ++calls;
    if (fail) return Fail(Error::New("vault write failed"));
    Status c = receipt.Commit(o, b, [this] {
      committed = true;
      return Ok();
    });
    if (!c) return Fail(c.error());
    PinnedPreflightCapture capture;
    capture.Binding = b;
    capture.Binding.Pinned = true;
    capture.Binding.PinRevision = b.PinRevision + bump;
    capture.Authority = authority;
    capture.ReviewDeadline = kNow + window;
    return capture;
  }
  std::shared_ptr<Authority> authority;
  std::uint64_t bump = 1;
  Duration window = std::chrono::seconds(60);
  bool fail = false;
  int calls = 0;
  bool committed = false;
};

TEST(PreflightSaveTest, AnAttemptCarryingASaveEndsWithTheReviewInsteadOfPublishing) {
  struct Case {
    const char* name;
    bool pinned;
    std::uint64_t bump;
    Duration window;
    bool fail;
    bool ok;
    Outcome outcome;
  } cases[] = {
      {"a new pin", false, 1, std::chrono::seconds(60), false, true, {true, true, false}},
      {"an unpinned save whose pin did not move", false, 0, std::chrono::seconds(60), false, false, {true, true, false}},
      {"a review window too long", false, 1, std::chrono::seconds(61), false, false, {true, true, false}},
      {"the completion fails", false, 1, std::chrono::seconds(60), true, false, {true, false, false}},
      {"a pinned host keeps its revision", true, 0, std::chrono::seconds(30), false, true, {true, true, false}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    testing::World w;
    Binding b = testing::Good(Mode::kUnattendedPassword);
    b.Pinned = c.pinned;
    // A pinned host's stored password is not loaded for a save: the user types the new one.
    if (c.pinned) w.store->state = StoreState::kStored;
    auto completion = std::make_shared<FakeCompletion>();
    completion->authority = w.authority;
    completion->bump = c.bump;
    completion->window = c.window;
    completion->fail = c.fail;
    auto save = std::make_shared<preflightSaveState>(Context::Background(), w.clock, w.store, b, Payload(), completion);
    auto a = Attempt::NewAttempt(Context::Background(), b, w.Deps(), save);
    ASSERT_TRUE(a);
    Attempt::RunResult r = (*a)->Run(true);
    EXPECT_EQ(static_cast<bool>(r.status), c.ok);
    EXPECT_EQ(r.outcome, c.outcome);
    EXPECT_EQ(completion->calls, 1);
    EXPECT_EQ(completion->committed, !c.fail);
    EXPECT_EQ(w.log.Count("staged.commit"), 0);  // the completion commits, not the staged secret
    EXPECT_EQ(w.log.Count("store.load"), 0);
    EXPECT_EQ(w.log.Count("input.wait"), 1);
    EXPECT_EQ(w.log.Count("continuation.prepare"), 0);
    EXPECT_EQ(w.log.Count("continuation.publish"), 0);
    EXPECT_EQ(w.log.Count("staged.delete-orphan"), 1);
    if (c.ok) {
      ASSERT_NE(save->review(), nullptr);
      EXPECT_TRUE(save->review()->live());
      EXPECT_EQ(save->review()->payload().HostName, "Office PC");
      EXPECT_TRUE(save->review()->binding().Pinned);
    } else {
      EXPECT_EQ(save->review(), nullptr);
    }
  }
}

TEST(PreflightSaveTest, ASaveWithoutACompletionRefusesItsCommit) {
  testing::World w;
  Binding b = testing::Good(Mode::kUnattendedPassword);
  auto save = std::make_shared<preflightSaveState>(Context::Background(), w.clock, w.store, b, Payload());
  auto a = Attempt::NewAttempt(Context::Background(), b, w.Deps(), save);
  ASSERT_TRUE(a);
  Attempt::RunResult r = (*a)->Run(true);
  EXPECT_FALSE(r.status);
  EXPECT_EQ(r.outcome, (Outcome{true, false, false}));
  EXPECT_EQ(save->review(), nullptr);
}

}  // namespace
}  // namespace kiv::clients::ruzozaradmission

#include "clients/streamsessions/ruzozar_factor.h"

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <thread>

namespace kiv::clients::streamsessions {
namespace {

using std::chrono::seconds;

admission::Binding ValidBinding(Time now) {
  admission::Binding b;
  b.Principal = "p";
  b.Document = "doc";
  b.Operation = "op";
  b.SID = "sid";
  b.HostID = "host";
  b.Fingerprint = "fp";
  b.Locator = "loc";
  b.LocatorRevision = "1";
  b.Target = "Office PC";
  b.TargetSnapshot = "snap";
  b.HostGeneration = "g1";
  b.AuthEpoch = 3;
  b.DocumentEpoch = 4;
  b.Mode = admission::Mode::kHostCode;
  b.Attempt[0] = std::byte{0xAB};
  b.TransportKey[5] = std::byte{1};
  b.AuthorizationDigest[9] = std::byte{2};
  b.IssuedAt = now;
  b.FactorDeadline = now + seconds(60);
  b.SetupDeadline = now + seconds(120);
  b.LeaseDeadline = now + seconds(300);
  return b;
}

TEST(ReconcileCaptureTest, Table) {
  const Time now = Time::FromUnixSeconds(1'700'000'000);
  struct Row {
    const char* name;
    std::function<void(admission::Binding& captured, admission::Binding& observed)> change;
    bool want;
  };
  const std::vector<Row> rows = {
      {"factor window exactly 60 s", [](auto&, auto&) {}, true},
      {"factor window 61 s", [](auto&, auto& o) { o.FactorDeadline = o.IssuedAt + seconds(61); }, false},
      {"factor deadline not after issue", [](auto&, auto& o) { o.FactorDeadline = o.IssuedAt; }, false},
      {"lease deadline later than captured", [](auto&, auto& o) { o.LeaseDeadline = o.LeaseDeadline + seconds(1); }, false},
      {"lease deadline earlier than captured", [](auto&, auto& o) { o.LeaseDeadline = o.LeaseDeadline - seconds(1); }, true},
      {"setup deadline later than captured", [](auto&, auto& o) { o.SetupDeadline = o.SetupDeadline + seconds(1); }, false},
      {"captured without snapshot or generation", [](auto& c, auto&) {
         c.TargetSnapshot.clear();
         c.HostGeneration.clear();
       }, true},
      {"observed without snapshot", [](auto&, auto& o) { o.TargetSnapshot.clear(); }, false},
      {"snapshot differs", [](auto&, auto& o) { o.TargetSnapshot = "other"; }, false},
      {"host generation differs", [](auto&, auto& o) { o.HostGeneration = "g2"; }, false},
      {"session members may differ", [](auto&, auto& o) {
         o.SID = "sid2";
         o.Attempt[1] = std::byte{7};
         o.TransportKey[0] = std::byte{9};
       }, true},
      {"no session id", [](auto&, auto& o) { o.SID.clear(); }, false},
      {"zero attempt", [](auto&, auto& o) { o.Attempt = {}; }, false},
      {"zero transport key", [](auto&, auto& o) { o.TransportKey = {}; }, false},
      {"zero authorization digest", [](auto&, auto& o) { o.AuthorizationDigest = {}; }, false},
      {"unset issue time", [](auto&, auto& o) { o.IssuedAt = Time(); }, false},
      {"principal differs", [](auto&, auto& o) { o.Principal = "q"; }, false},
      {"policy revision differs", [](auto&, auto& o) { o.PolicyRevision = 1; }, false},
      {"mode differs", [](auto&, auto& o) { o.Mode = admission::Mode::kUnattendedPassword; }, false},
      {"connector key differs", [](auto&, auto& o) { o.ConnectorKey[0] = std::byte{1}; }, false},
      {"pinned differs", [](auto&, auto& o) { o.Pinned = true; }, false},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    admission::Binding c = ValidBinding(now);
    admission::Binding o = ValidBinding(now);
    row.change(c, o);
    EXPECT_EQ(reconcileRuzOzarCapture(c, o), row.want);
  }
}

TEST(RuzOzarMissingTest, NullsAreMissingValuesNever) {
  EXPECT_TRUE(ruzOzarMissing(std::shared_ptr<int>()));
  EXPECT_TRUE(ruzOzarMissing(static_cast<int*>(nullptr)));
  EXPECT_TRUE(ruzOzarMissing(std::function<void()>()));
  EXPECT_TRUE(ruzOzarMissing(nullptr));
  EXPECT_FALSE(ruzOzarMissing(std::make_shared<int>(1)));
  EXPECT_FALSE(ruzOzarMissing(std::string()));
  EXPECT_FALSE(ruzOzarMissing(0));
  EXPECT_FALSE(ruzOzarMissing(false));
}

class FakeAuthority final : public admission::Authority {
 public:
  Status CommitIfCurrent(const Context&, const admission::Binding&, const std::function<Status()>& step) override {
    ++commits;
    if (!current.load()) return Fail(Error::New("stream authority retired"));
    return step();
  }
  std::function<void()> OnRetired(const admission::Binding&, std::function<void()>) override {
    return [] {};
  }
  std::atomic<bool> current{true};
  std::atomic<int> commits{0};
};

class FakeFactor final : public admission::Factor {
 public:
  void Cancel() override { ++cancels; }
  Status Check(const Context&, const admission::Binding&) override {
    ++checks;
    return check_result;
  }
  Status Run(const Context&, const admission::Binding&, const Secret& factor,
             const std::function<Status()>&) override {
    ++runs;
    seen_size = factor.size();
    seen_data = factor.data();
    seen_first = factor.empty() ? std::byte{0} : factor.data()[0];
    return Ok();
  }
  std::atomic<int> cancels{0}, checks{0}, runs{0};
  size_t seen_size = 0;
  const std::byte* seen_data = nullptr;
  std::byte seen_first{};
  Status check_result = Ok();
};

struct BoundFixture {
  Time now = Time::FromUnixSeconds(1'700'000'000);
  admission::Binding binding = ValidBinding(now);
  std::shared_ptr<FakeAuthority> authority = std::make_shared<FakeAuthority>();
  std::shared_ptr<FakeFactor> delegate = std::make_shared<FakeFactor>();
  ruzOzarBoundFactor bound{binding, authority, delegate};
  Context ctx = Context::Background();
  std::function<Status()> publish = [] { return Ok(); };
};

Secret Bytes(size_t n) {
  Secret s = Secret::Zeroed(n);
  for (size_t i = 0; i < n; ++i) s.Mutable()[i] = std::byte{static_cast<unsigned char>('a' + i % 26)};
  return s;
}

bool Refused(const Status& s) { return !s && s.error().SameAs(admission::ErrAdmissionUnavailable()); }

TEST(BoundFactorTest, RunRefusesOutOfBoundsFactorsAndForeignBindings) {
  BoundFixture f;
  EXPECT_TRUE(f.bound.Run(f.ctx, f.binding, Bytes(64), f.publish));
  EXPECT_EQ(f.delegate->runs.load(), 1);
  EXPECT_EQ(f.delegate->seen_size, 64u);
  EXPECT_EQ(f.delegate->seen_first, std::byte{'a'});

  admission::Binding other = f.binding;
  other.PasswordGeneration = 1;
  EXPECT_TRUE(Refused(f.bound.Run(f.ctx, f.binding, Bytes(65), f.publish)));
  EXPECT_TRUE(Refused(f.bound.Run(f.ctx, f.binding, Secret(), f.publish)));
  EXPECT_TRUE(Refused(f.bound.Run(f.ctx, f.binding, Bytes(8), nullptr)));
  EXPECT_TRUE(Refused(f.bound.Run(f.ctx, other, Bytes(8), f.publish)));
  EXPECT_TRUE(Refused(f.bound.Check(f.ctx, other)));
  f.authority->current = false;
  EXPECT_TRUE(Refused(f.bound.Run(f.ctx, f.binding, Bytes(8), f.publish)));
  EXPECT_TRUE(Refused(f.bound.Check(f.ctx, f.binding)));
  EXPECT_EQ(f.delegate->runs.load(), 1);
  EXPECT_EQ(f.delegate->checks.load(), 0);
}

TEST(BoundFactorTest, CheckAndCancelReachTheDelegate) {
  BoundFixture f;
  f.delegate->check_result = Fail(Error::New("host says no"));
  const Status s = f.bound.Check(f.ctx, f.binding);
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().Text(), "host says no");
  EXPECT_EQ(f.authority->commits.load(), 1);
  f.bound.Cancel();
  EXPECT_EQ(f.delegate->cancels.load(), 1);
}

// The delegate is handed a copy of the factor, never the caller's buffer.
TEST(BoundFactorTest, DelegateGetsACopy) {
  BoundFixture f;
  const Secret factor = Bytes(6);
  ASSERT_TRUE(f.bound.Run(f.ctx, f.binding, factor, f.publish));
  EXPECT_NE(f.delegate->seen_data, factor.data());
}

class FixedClock final : public admission::AdmissionClock {
 public:
  explicit FixedClock(Clock& c) : clock_(c) {}
  Result<Time> Now() override { return clock_.Now(); }

 private:
  Clock& clock_;
};

struct InputFixture {
  FakeClock clock;
  std::unique_ptr<prompts::Broker> broker = prompts::Broker::New(nullptr, nullptr, clock);
  std::atomic<bool> current{true};
  admission::Binding binding = ValidBinding(clock.Now());
  Context ctx = Context::Background(clock);

  ruzOzarFactorInput Input(std::string display, bool remember) {
    return ruzOzarFactorInput({binding, [this] { return current.load(); }, broker.get(),
                               std::make_shared<FixedClock>(clock), std::move(display), remember});
  }
  // The one factor prompt of the binding's document, once raised.
  std::optional<prompts::Prompt> Raised() {
    for (int i = 0; i < 5000; ++i) {
      Result<prompts::FactorSnapshot> s = broker->SnapshotFactor(binding.Document, binding.DocumentEpoch);
      if (s && !s->Prompts.empty()) return s->Prompts.front();
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return std::nullopt;
  }
  prompts::Owner Owner() {
    prompts::Owner o;
    o.Document = binding.Document;
    o.Session = binding.Operation;
    o.Epoch = binding.DocumentEpoch;
    o.Generation = binding.AuthEpoch;
    o.Current = [this] { return current.load(); };
    return o;
  }
};

TEST(FactorInputTest, AsksForTheBindingsTargetAndAttempt) {
  InputFixture f;
  ruzOzarFactorInput input = f.Input("", true);  // host code: no remember option
  auto waiter = std::async(std::launch::async, [&] { return input.Wait(f.ctx, f.binding); });
  std::optional<prompts::Prompt> p = f.Raised();
  ASSERT_TRUE(p && p->Factor);
  EXPECT_EQ(p->Factor->TargetDisplay, "Office PC");
  EXPECT_EQ(p->Factor->AttemptID.size(), 32u);
  EXPECT_EQ(p->Factor->AttemptID.substr(0, 2), "ab");
  EXPECT_EQ(p->Factor->Mode, prompts::kFactorHostCode);
  EXPECT_FALSE(p->Factor->RememberRequested);
  EXPECT_EQ(p->owner.Session, "op");
  Secret entry = Bytes(6);
  ASSERT_TRUE(f.broker->SubmitFactor(p->ID, p->Factor->AttemptID, prompts::kFactorHostCode, &entry, f.Owner()));
  Result<Secret> got = waiter.get();
  ASSERT_TRUE(got);
  EXPECT_EQ(got->size(), 6u);
}

TEST(FactorInputTest, UnattendedPasswordMayBeRememberedAndShowsTheDisplay) {
  InputFixture f;
  f.binding.Mode = admission::Mode::kUnattendedPassword;
  ruzOzarFactorInput input = f.Input("Reception desk", true);
  auto waiter = std::async(std::launch::async, [&] { return input.Wait(f.ctx, f.binding); });
  std::optional<prompts::Prompt> p = f.Raised();
  ASSERT_TRUE(p && p->Factor);
  EXPECT_EQ(p->Factor->TargetDisplay, "Reception desk");
  EXPECT_TRUE(p->Factor->RememberRequested);
  f.broker->Revoke(f.binding.Document, f.binding.DocumentEpoch);
  EXPECT_FALSE(waiter.get());
}

TEST(FactorInputTest, RefusesWithoutPromptingWhenNotCurrent) {
  InputFixture f;
  ruzOzarFactorInput input = f.Input("", false);
  admission::Binding other = f.binding;
  other.Target = "elsewhere";
  Result<Secret> foreign = input.Wait(f.ctx, other);
  ASSERT_FALSE(foreign);
  EXPECT_TRUE(foreign.error().SameAs(admission::ErrAdmissionUnavailable()));
  f.current = false;  // the document was revoked
  Result<Secret> revoked = input.Wait(f.ctx, f.binding);
  ASSERT_FALSE(revoked);
  EXPECT_TRUE(revoked.error().SameAs(admission::ErrAdmissionUnavailable()));
  auto ended = WithCancel(f.ctx);
  ended.second();
  f.current = true;
  EXPECT_FALSE(input.Wait(ended.first, f.binding));
  Result<prompts::FactorSnapshot> s = f.broker->SnapshotFactor(f.binding.Document, f.binding.DocumentEpoch);
  EXPECT_TRUE(!s || s->Prompts.empty());
}

}  // namespace
}  // namespace kiv::clients::streamsessions

#include "clients/streamsessions/wire_automation.h"

#include <gtest/gtest.h>

#include <atomic>
#include <vector>

#include "clients/taskdiagnostics/taskdiagnostics.h"

namespace kiv::clients::streamsessions {
namespace {

class FakeSession final : public automation::Session {
 public:
  Result<automation::Frame> Capture(const Context&, uint64_t) override { return Fail(Error::New("unused")); }
  Status Chord(const Context&, const std::vector<automation::model::Key>&, const automation::Generation&) override { return Ok(); }
  Status DoubleClick(const Context&, int32_t, int32_t, const automation::Generation&) override { return Ok(); }
  Status Drag(const Context&, const std::vector<automation::Point>&, const automation::Generation&) override {
    return Ok();
  }
  Status Fence(const Context&) override { return Ok(); }
  Status Move(const Context&, int32_t, int32_t, const automation::Generation&) override { return Ok(); }
  Status Pointer(const Context&, int32_t, int32_t, automation::Button, bool, const automation::Generation&) override {
    return Ok();
  }
  Status Release(const Context&) override { return Ok(); }
  void Revoke() override { ++revoked; }
  Status Scroll(const Context&, int32_t, int32_t, int32_t, int32_t, const automation::Generation&) override {
    return Ok();
  }
  void SetAdmission(automation::Admission) override {}
  Status Text(const Context&, const std::string&, const automation::Generation&) override { return Ok(); }
  std::atomic<int> revoked{0};
};

class FakeTarget final : public automation::Target {
 public:
  Result<std::shared_ptr<automation::Session>> Open(const Context&, uint64_t) override {
    ++opens;
    if (during_open) during_open();
    return std::shared_ptr<automation::Session>(session);
  }
  std::string Protocol() override { return "stream"; }
  std::shared_ptr<FakeSession> session = std::make_shared<FakeSession>();
  std::function<void()> during_open;
  std::atomic<int> opens{0};
};

struct Endpoint {
  std::shared_ptr<sync::Signal> done = std::make_shared<sync::Signal>();
  std::atomic<bool> refuse{false};
  std::atomic<int> admitted{0};
  AutomationAdmit Admit() {
    return [this](const std::function<Status()>& action) -> Status {
      if (refuse) return Fail(Error::New("endpoint says no"));
      ++admitted;
      return action();
    };
  }
};

TEST(WireAutomationTest, AdmitFollowsTheEndpoint) {
  Endpoint e;
  auto target = std::make_shared<FakeTarget>();
  wireAutomationTarget wire(target, e.Admit(), e.done);
  int runs = 0;
  auto action = [&] {
    ++runs;
    return Ok();
  };
  EXPECT_TRUE(wire.Admit(action));
  EXPECT_TRUE(wire.Current());
  e.refuse = true;
  const Status refused = wire.Admit(action);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().Text(), "endpoint says no");
  e.refuse = false;
  e.done->Fire();
  EXPECT_TRUE(Is(wire.Admit(action).error(), ErrAutomationGenerationRetired()));
  EXPECT_FALSE(wire.Current());
  EXPECT_EQ(runs, 1);

  for (wireAutomationTarget incomplete : {wireAutomationTarget(nullptr, e.Admit(), e.done),
                                          wireAutomationTarget(target, nullptr, e.done),
                                          wireAutomationTarget(target, e.Admit(), nullptr)}) {
    EXPECT_TRUE(Is(incomplete.Admit(action).error(), ErrAutomationUnavailable()));
  }
}

TEST(WireAutomationTest, OpenOnlyWhileCurrentAndRevokedWhenTheEndpointRetiresMeanwhile) {
  std::vector<taskdiagnostics::Row> rows;
  const Context ctx = taskdiagnostics::NewContext(Context::Background(), [&](const taskdiagnostics::Row& r) {
    rows.push_back(r);
  });
  Endpoint e;
  auto target = std::make_shared<FakeTarget>();
  wireAutomationTarget wire(target, e.Admit(), e.done);
  Result<std::shared_ptr<automation::Session>> opened = wire.Open(ctx, 1);
  ASSERT_TRUE(opened);
  EXPECT_EQ(*opened, target->session);
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_EQ(rows[0].event, kAutomationOpenEnter);
  EXPECT_TRUE(rows[0].fields.Current);
  EXPECT_EQ(rows[1].event, kAutomationOpenExit);
  EXPECT_TRUE(rows[1].fields.PostChecked);
  EXPECT_TRUE(rows[1].fields.DrainHandle);

  // The endpoint retires while the target opens: the new session is revoked.
  target->during_open = [&] { e.done->Fire(); };
  Result<std::shared_ptr<automation::Session>> raced = wire.Open(ctx, 1);
  ASSERT_FALSE(raced);
  EXPECT_TRUE(Is(raced.error(), ErrAutomationGenerationRetired()));
  EXPECT_EQ(target->session->revoked.load(), 1);

  // Once retired, the target is not even asked.
  const int opens = target->opens.load();
  Result<std::shared_ptr<automation::Session>> late = wire.Open(ctx, 1);
  ASSERT_FALSE(late);
  EXPECT_TRUE(Is(late.error(), ErrAutomationGenerationRetired()));
  EXPECT_EQ(target->opens.load(), opens);
  EXPECT_FALSE(rows.back().fields.DrainHandle);
}

TEST(WireAutomationTest, AdmitAutomationWireByTargetKind) {
  Endpoint e;
  auto plain = std::make_shared<FakeTarget>();
  int runs = 0;
  auto action = [&] {
    ++runs;
    return Ok();
  };
  EXPECT_TRUE(admitAutomationWire(plain.get(), false, action));  // a direct session: no admission
  EXPECT_TRUE(Is(admitAutomationWire(plain.get(), true, action).error(), ErrAutomationUnavailable()));
  wireAutomationTarget wire(plain, e.Admit(), e.done);
  EXPECT_TRUE(admitAutomationWire(&wire, true, action));
  EXPECT_EQ(e.admitted.load(), 1);
  wireAutomationTarget no_done(plain, e.Admit(), nullptr);
  EXPECT_TRUE(Is(admitAutomationWire(&no_done, false, action).error(), ErrAutomationUnavailable()));
  EXPECT_EQ(runs, 2);
}

TEST(WireAutomationTest, RetirementWatchReportsOnceAndNeverAfterStop) {
  Endpoint e;
  auto plain = std::make_shared<FakeTarget>();
  wireAutomationTarget wire(plain, e.Admit(), e.done);
  std::atomic<int> retired{0};
  {
    std::function<void()> stop = watchAutomationRetirement(Context::Background(), [&] { ++retired; }, &wire);
    e.done->Fire();
    // The callback runs before the watch ends; stop after the retirement returns normally.
    stop();
    stop();
    EXPECT_EQ(retired.load(), 1);
  }
  {
    Endpoint live;
    wireAutomationTarget other(plain, live.Admit(), live.done);
    std::atomic<int> later{0};
    std::function<void()> stop = watchAutomationRetirement(Context::Background(), [&] { ++later; }, &other);
    stop();
    live.done->Fire();
    EXPECT_EQ(later.load(), 0);
    // A watch whose context ended reports nothing either.
    Endpoint third;
    wireAutomationTarget again(plain, third.Admit(), third.done);
    auto ended = WithCancel(Context::Background());
    std::function<void()> stop_ended = watchAutomationRetirement(ended.first, [&] { ++later; }, &again);
    ended.second();
    stop_ended();
    third.done->Fire();
    EXPECT_EQ(later.load(), 0);
  }
  // A target without the wire operations is not watched.
  std::function<void()> none = watchAutomationRetirement(Context::Background(), [&] { ++retired; }, plain.get());
  none();
  EXPECT_EQ(retired.load(), 1);
}

}  // namespace
}  // namespace kiv::clients::streamsessions

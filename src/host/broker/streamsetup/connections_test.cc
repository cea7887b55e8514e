#include "host/broker/streamsetup/connections.h"

#include <map>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "host/broker/streamgrants/fakeagent_testing.h"
#include "host/machineservice/refusal.h"

namespace kiv::host::broker {

using machineservice::Frame;
using machineservice::Instance;
using machineservice::LocalConnectionID;

namespace {

using testing::kRuntime;
using testing::Request;

// The authority's book of admitted connections: local id to the native id the grant bound.
class FakeBook final : public StreamConnectionBook {
 public:
  bool TransitionPending() override { return pending; }
  bool RetirementConfirmed(const Instance& runtime, uint64_t old_generation) override {
    confirmed_asked.push_back(old_generation);
    return runtime == kRuntime && old_generation == retired_generation;
  }
  Result<StreamConnectionID> NativeConnection(const Instance& runtime, const Frame&,
                                              const StreamConnectionID& local) override {
    auto it = natives.find(local);
    if (!(runtime == kRuntime) || it == natives.end()) return Fail(machineservice::ErrAuthorityRefused());
    return it->second;
  }
  bool pending = false;
  uint64_t retired_generation = 0;
  std::vector<uint64_t> confirmed_asked;
  std::map<StreamConnectionID, StreamConnectionID> natives;
};

// The request frame of operation 31 for the local id n repeated over 16 bytes.
Frame RetireRequest(uint8_t n, uint64_t generation = 7) {
  Frame f;
  f.Operation = 31;
  f.Generation = generation;
  uint64_t half = 0;
  for (int i = 0; i < 8; ++i) half |= uint64_t{n} << (8 * i);
  f.Sequence = half;
  f.Value = half;
  return f;
}

class StreamConnectionRetirement : public testing::AgentFixture {
 protected:
  void SetUp() override {
    ASSERT_TRUE(Standby());
    ASSERT_TRUE(Attend(3).granted);
    local_ = Request(3).Local;
    native_ = Request(3).Native;
    ASSERT_NE(local_, native_);
    book.natives[local_] = native_;
  }
  std::function<streamAgentRef()> Current() {
    return [this] {
      streamAgentRef ref;
      if (!present) return ref;
      ref.port = std::shared_ptr<AgentPort>(std::shared_ptr<void>(), &agent);
      ref.identity = identities.empty() ? first : identities[std::min(calls++, identities.size() - 1)];
      return ref;
    };
  }
  FakeBook book;
  StreamConnectionID local_{}, native_{};
  bool present = true;
  // The agent objects the broker names in turn: the first call's, then each later call's.
  std::shared_ptr<const void> first = std::make_shared<int>(1);
  std::vector<std::shared_ptr<const void>> identities;
  size_t calls = 0;
};

TEST_F(StreamConnectionRetirement, LocalIDIsRetiredAtTheAgentUnderItsNativeID) {
  EXPECT_EQ(LocalConnectionID(RetireRequest(3)), local_);
  const size_t before = agent.SentCount();
  ASSERT_TRUE(RetireStreamConnectionRequest(ctx, book, kRuntime, RetireRequest(3), Current()));
  EXPECT_EQ(agent.SentCount(), before + 1);
  EXPECT_EQ(agent.state.leases.count(native_), 0u);
  EXPECT_EQ(agent.state.retired.count(native_), 1u);
  ExpectAgentAgrees();
}

TEST_F(StreamConnectionRetirement, RefusalsLeaveTheLeaseInPlace) {
  const std::shared_ptr<const void> other = std::make_shared<int>(2);
  // A replacement made where the first agent object was: another owner at the same address.
  const std::shared_ptr<const void> same_address(std::make_shared<int>(3), first.get());
  ASSERT_EQ(same_address.get(), first.get());
  struct Case {
    std::string name;
    std::function<void()> arrange;
    uint8_t local;
  };
  const std::vector<Case> cases = {
      {"unknown local id", [] {}, 9},
      {"no agent", [this] { present = false; }, 3},
      {"agent replaced meanwhile", [this, &other] { identities = {first, other}; }, 3},
      {"agent replaced meanwhile at the same address", [this, &same_address] { identities = {first, same_address}; },
       3},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    present = true;
    identities.clear();
    calls = 0;
    c.arrange();
    const bool replaced = c.name.rfind("agent replaced meanwhile", 0) == 0;
    Status s = RetireStreamConnectionRequest(ctx, book, kRuntime, RetireRequest(c.local), Current());
    EXPECT_FALSE(s);
    if (!replaced) {
      EXPECT_EQ(agent.state.leases.count(native_), 1u);
    }
  }
}

TEST_F(StreamConnectionRetirement, DuringATransitionOnlyThePreviousGenerationIsConfirmed) {
  book.pending = true;
  book.retired_generation = 6;
  const size_t before = agent.SentCount();
  EXPECT_TRUE(RetireStreamConnectionRequest(ctx, book, kRuntime, RetireRequest(3, 7), Current()));
  EXPECT_FALSE(RetireStreamConnectionRequest(ctx, book, kRuntime, RetireRequest(3, 8), Current()));
  EXPECT_FALSE(RetireStreamConnectionRequest(ctx, book, kRuntime, RetireRequest(3, 0), Current()));
  EXPECT_EQ(book.confirmed_asked, (std::vector<uint64_t>{6, 7}));
  EXPECT_EQ(agent.SentCount(), before) << "a transition touches no agent";
  EXPECT_EQ(agent.state.leases.count(native_), 1u);
}

TEST(StreamWorkerInstance, PIDMustBeBelowTwoToThe32) {
  Frame f;
  f.Value = 0x100000000ull;
  f.Window = 77;
  EXPECT_FALSE(StreamWorkerInstanceOf(f));
  f.Value = 0xFFFFFFFFull;
  Result<Instance> w = StreamWorkerInstanceOf(f);
  ASSERT_TRUE(w);
  EXPECT_EQ(w->PID, 0xFFFFFFFFu);
  EXPECT_EQ(w->Start, 77u);
}

TEST(StreamWorkerRetirementRequest, NamesTheWorkerOrOnlyConfirmsDuringATransition) {
  FakeClock clock;
  Context ctx = Context::Background(clock);
  struct Case {
    std::string name;
    bool pending;
    uint64_t pid;
    uint64_t generation;
    bool admitted;
    bool retire_called;
  };
  const std::vector<Case> cases = {
      {"named worker", false, 4242, 7, true, true},
      {"PID of 2^32", false, 0x100000000ull, 7, false, false},
      {"transition, previous generation retired", true, 4242, 7, true, false},
      {"transition, another generation", true, 4242, 9, false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FakeBook book;
    book.pending = c.pending;
    book.retired_generation = 6;
    Frame f;
    f.Operation = 30;
    f.Generation = c.generation;
    f.Value = c.pid;
    f.Window = 99;
    std::optional<Instance> retired;
    Status s = RetireStreamSessionWorkerRequest(ctx, book, kRuntime, f, [&](const Context& rc, const Instance& w) {
      retired = w;
      EXPECT_TRUE(rc.Deadline().has_value()) << "the retirement runs within 3 s";
      return Ok();
    });
    EXPECT_EQ(static_cast<bool>(s), c.admitted);
    EXPECT_EQ(retired.has_value(), c.retire_called);
    if (retired) {
      EXPECT_EQ(*retired, (Instance{4242, 99}));
    }
  }
}

}  // namespace
}  // namespace kiv::host::broker

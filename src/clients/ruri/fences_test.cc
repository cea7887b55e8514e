#include "clients/ruri/fences.h"

#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "clients/ruri/authority_testing.h"
#include "clients/ruri/errors.h"
#include "p2p/registry/ledger_testing.h"

namespace kiv::clients::ruri {
namespace {

using testing::FakeAuthority;

const std::string kHost = "0123456789abcdefghjkmnpqrstvwxyz";
const std::string kP1 = p2p::registry::testing::Principal(1);
const std::string kP2 = p2p::registry::testing::Principal(2);

// Runs `f` inside the host's mutation; fails the test when WithMutation fails.
template <class F>
void Under(HostFences& fences, const std::string& principal, F f) {
  ASSERT_TRUE(fences.WithMutation(principal, kHost, [&](HostMutation& m) -> Status {
    f(m);
    return Ok();
  }));
}

std::function<void()> Reserve(HostFences& fences, const std::string& principal, std::function<void()> retire) {
  std::function<void()> release;
  Under(fences, principal, [&](HostMutation& m) {
    Result<std::function<void()>> r = m.reserveSession(std::move(retire));
    if (r) release = *r;
  });
  return release;
}

TEST(RuriHostFencesTest, WithMutationRefusesBadArguments) {
  auto fences = HostFences::New();
  auto cb = [](HostMutation&) -> Status { return Ok(); };
  std::string upper = kP1;
  upper[0] = 'A';
  std::string no_colon = kP1;
  no_colon[36] = '-';
  for (const std::string& p : {upper, no_colon, std::string()}) {
    Status s = fences->WithMutation(p, kHost, cb);
    ASSERT_FALSE(s) << p;
    EXPECT_TRUE(Is(s.error(), ErrUnavailable())) << p;
  }
  EXPECT_TRUE(Is(fences->WithMutation(kP1, "", cb).error(), ErrUnavailable()));
  EXPECT_TRUE(Is(fences->WithMutation(kP1, kHost, nullptr).error(), ErrUnavailable()));
  EXPECT_TRUE(Is(WithMutation(nullptr, kP1, kHost, cb).error(), ErrUnavailable()));
  const Error mine = Error::New("callback's own");
  Status s = fences->WithMutation(kP1, kHost, [&](HostMutation&) -> Status { return Fail(mine); });
  EXPECT_TRUE(Is(s.error(), mine));
}

TEST(RuriHostFencesTest, TrackWithoutAStepCountsNothing) {
  auto fences = HostFences::New();
  std::function<void()> release;
  Under(*fences, kP1, [&](HostMutation& m) {
    release = m.Track(nullptr);
    EXPECT_EQ(m.next, 0U);
  });
  EXPECT_FALSE(fences->HostBusy(kHost));
  release();
  EXPECT_FALSE(fences->HostBusy(kHost));
  EXPECT_TRUE(HostBusy(nullptr, kHost));
}

TEST(RuriHostFencesTest, ReleasesCountOnceAndTheCountIsPerHostId) {
  auto fences = HostFences::New();
  int retired = 0;
  std::function<void()> a = Reserve(*fences, kP1, [&] { ++retired; });
  std::function<void()> b = Reserve(*fences, kP2, [&] { ++retired; });
  ASSERT_TRUE(a && b);
  EXPECT_TRUE(fences->HostBusy(kHost));
  a();
  a();
  EXPECT_TRUE(fences->HostBusy(kHost));  // one session is left, of the other principal
  Under(*fences, kP1, [&](HostMutation& m) {
    EXPECT_TRUE(m.live.empty());
    m.Retire();
  });
  EXPECT_EQ(retired, 0);
  Under(*fences, kP2, [&](HostMutation& m) { m.Retire(); });
  EXPECT_EQ(retired, 1);
  b();
  EXPECT_FALSE(fences->HostBusy(kHost));
}

TEST(RuriHostFencesTest, ManagementAndSessionsExcludeEachOther) {
  auto fences = HostFences::New();
  auto authority = std::make_shared<FakeAuthority>();
  // A live session of another principal on the same host ID refuses management.
  std::function<void()> session = Reserve(*fences, kP2, [] {});
  Result<std::shared_ptr<ManagementReservation>> refused =
      fences->BeginManagement(Context::Background(), authority, kP1, kHost);
  ASSERT_FALSE(refused);
  EXPECT_TRUE(Is(refused.error(), ErrHostFenceBusy()));
  EXPECT_EQ(authority->Registered(), 0U);  // a failed reservation leaves nothing registered
  session();

  Result<std::shared_ptr<ManagementReservation>> held =
      fences->BeginManagement(Context::Background(), authority, kP1, kHost);
  ASSERT_TRUE(held) << held.error().Text();
  EXPECT_TRUE((*held)->Current());
  EXPECT_FALSE(fences->HostBusy(kHost));

  // A second reservation, from any principal, is refused.
  for (const std::string& p : {kP1, kP2}) {
    Result<std::shared_ptr<ManagementReservation>> second =
        fences->BeginManagement(Context::Background(), authority, p, kHost);
    ASSERT_FALSE(second);
    EXPECT_TRUE(Is(second.error(), ErrHostFenceBusy()));
  }
  // No session starts while managed, and no id is used for the refusal.
  Under(*fences, kP1, [&](HostMutation& m) {
    const std::uint64_t before = m.next;
    Result<std::function<void()>> r = m.reserveSession([] {});
    ASSERT_FALSE(r);
    EXPECT_TRUE(Is(r.error(), ErrHostFenceBusy()));
    EXPECT_EQ(m.next, before);
  });
  // A captured admission device is still counted.
  std::function<void()> captured;
  Under(*fences, kP1, [&](HostMutation& m) { captured = m.Track([] {}); });
  EXPECT_TRUE(fences->HostBusy(kHost));

  (*held)->Close();
  (*held)->Close();
  Status after = (*held)->Current();
  ASSERT_FALSE(after);
  EXPECT_TRUE(Is(after.error(), ErrAuthorityRetired()));
  // The three refused reservations unregistered as they failed; the held one as it closed.
  EXPECT_EQ(authority->unregistered.load(), 4);
  EXPECT_EQ(authority->Registered(), 0U);
  Result<std::shared_ptr<ManagementReservation>> while_captured =
      fences->BeginManagement(Context::Background(), authority, kP1, kHost);
  ASSERT_FALSE(while_captured);
  EXPECT_TRUE(Is(while_captured.error(), ErrHostFenceBusy()));
  captured();
  Result<std::shared_ptr<ManagementReservation>> again =
      fences->BeginManagement(Context::Background(), authority, kP1, kHost);
  ASSERT_TRUE(again);
  EXPECT_TRUE((*again)->Current());
}

TEST(RuriHostFencesTest, AReservationStopsBeingCurrentWithItsAuthorityOrContext) {
  auto fences = HostFences::New();
  {
    auto authority = std::make_shared<FakeAuthority>();
    auto held = fences->BeginManagement(Context::Background(), authority, kP1, kHost);
    ASSERT_TRUE(held);
    authority->Retire();
    EXPECT_TRUE((*held)->context().Done());
    EXPECT_TRUE(Is((*held)->Current().error(), ErrAuthorityRetired()));
    // Cancelled but not closed: the host stays reserved until Close.
    EXPECT_TRUE(Is(fences->BeginManagement(Context::Background(), std::make_shared<FakeAuthority>(), kP1, kHost).error(),
                   ErrHostFenceBusy()));
    (*held)->Close();
  }
  {
    auto [ctx, cancel] = WithCancel(Context::Background());
    auto authority = std::make_shared<FakeAuthority>();
    auto held = fences->BeginManagement(ctx, authority, kP1, kHost);
    ASSERT_TRUE(held);
    cancel();
    EXPECT_TRUE(Is((*held)->Current().error(), ErrAuthorityRetired()));
  }  // dropping the reservation closes it
  {
    auto authority = std::make_shared<FakeAuthority>();
    authority->refuse = true;
    auto refused = fences->BeginManagement(Context::Background(), authority, kP1, kHost);
    ASSERT_FALSE(refused);
    EXPECT_TRUE(Is(refused.error(), authority->refusal));
    authority->refuse = false;
    auto held = fences->BeginManagement(Context::Background(), authority, kP1, kHost);
    ASSERT_TRUE(held);  // the refusal left nothing behind
    authority->refuse = true;
    EXPECT_TRUE(Is((*held)->Current().error(), authority->refusal));
  }
  {
    auto authority = std::make_shared<FakeAuthority>();
    authority->Retire();
    auto refused = fences->BeginManagement(Context::Background(), authority, kP1, kHost);
    ASSERT_FALSE(refused);
    EXPECT_TRUE(Is(refused.error(), ErrAuthorityRetired()));
  }
  EXPECT_FALSE(fences->BeginManagement(Context::Background(), nullptr, kP1, kHost));
}

TEST(RuriHostFencesTest, RetireTargetReachesOnlyTheTaggedUnlessAll) {
  auto fences = HostFences::New();
  std::vector<std::string> calls;
  std::vector<std::function<void()>> releases;
  Under(*fences, kP1, [&](HostMutation& m) {
    for (const char* tag : {"rdp", "vnc", ""}) {
      Result<std::function<void()>> r = m.reserveSession([&calls, tag] { calls.push_back(std::string("live:") + tag); });
      ASSERT_TRUE(r);
      releases.push_back(*r);
      if (*tag) m.liveTargets[m.next] = tag;
    }
    for (const char* tag : {"rdp", "vnc"}) {
      const std::uint64_t id = ++m.next;
      if (!m.intents) m.intents.emplace();
      (*m.intents)[id] = [&calls, tag](const Recovery& r) {
        calls.push_back(std::string("intent:") + tag + ":" + r.State + "/" + r.Reason);
      };
      m.intentTargets[id] = tag;
    }
  });
  Under(*fences, kP1, [&](HostMutation& m) { m.retireTarget("rdp", false); });
  EXPECT_EQ(calls, (std::vector<std::string>{"intent:rdp:stopped/pinSuperseded", "live:rdp"}));
  calls.clear();
  Under(*fences, kP1, [&](HostMutation& m) { m.retireTarget("rdp", true); });
  EXPECT_EQ(calls.size(), 5U);
  calls.clear();
  Under(*fences, kP1, [&](HostMutation& m) { m.retire("blocked", "accessRevoked"); });
  ASSERT_EQ(calls.size(), 5U);
  EXPECT_EQ(calls[0], "intent:rdp:blocked/accessRevoked");
  EXPECT_EQ(calls[1], "intent:vnc:blocked/accessRevoked");
  for (auto& r : releases) r();
  EXPECT_FALSE(fences->HostBusy(kHost));
  Under(*fences, kP1, [&](HostMutation& m) {
    EXPECT_TRUE(m.live.empty());
    EXPECT_TRUE(m.liveTargets.empty());
  });
}

}  // namespace
}  // namespace kiv::clients::ruri

#include "p2p/hostadapter/policysync.h"

#include <gtest/gtest.h>

#include "p2p/hostadapter/policysession_testing.h"

namespace kiv::p2p::hostadapter {
namespace {

using namespace testing;

TEST(PolicySync, InstallsOnlyASignedRequiredStateOfThisHost) {
  SessionWorld w("sync");
  auto sink = StoreSink(w.store);
  ruri::PolicyStateSnapshot off = Service::RequiredValue(12);
  off.State = "effective-off";
  off.TwoFactorRequired = false;
  off.SecondFactor = "unattended-password";
  off.TransactionDigest = std::string(golden::kTransactionDigest);
  off.HostAckDigest = std::string(golden::kStateDigest);
  off.RelaxationExpiresAt = golden::kNow + 300;
  off.PasswordGeneration = 4;
  off.KdfSaltBase64 = std::string(golden::kSalt);
  ruri::PolicyStateSnapshot other_host = Service::RequiredValue(12);
  other_host.HostID = "0000000000000000000000000000000a";
  struct Row {
    const char* name;
    std::string frame;
    bool ok;
    bool unavailable;  // the fixed error of the sync
  };
  const std::vector<Row> rows = {
      {"required", w.service.Required(9), true, false},
      {"effective off", w.service.State(off), false, true},
      {"another host", w.service.State(other_host), false, true},
      {"not a state", w.service.Challenge(9, 1, std::string(golden::kSalt)), false, true},
      {"not a frame", "{\"v\":1}", false, false},
      {"older revision", w.service.Required(8), false, false},
      {"newer revision", w.service.Required(11), true, false},
  };
  std::uint64_t held = 0;
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    FakeDuplex ch(std::string(golden::kChannel), std::string(golden::kHostID));
    ch.Push(row.frame);
    auto got = SyncRequired(Context::Background(w.clock), &ch, sink.get(), &w.clock);
    ASSERT_EQ(got.has_value(), row.ok) << (got ? "" : got.error().Text());
    if (got) {
      held = got->PolicyRevision;
      EXPECT_EQ(got->AssociationGeneration, 3u);
      EXPECT_EQ(got->StateDigest, w.store->Availability().StateDigest);
    } else if (row.unavailable) {
      EXPECT_TRUE(Is(got.error(), ruri::ErrPolicyUnavailable())) << got.error().Text();
    }
    ASSERT_TRUE(w.store->Availability().Snapshot || held == 0);
    if (held != 0) {
      EXPECT_EQ(HeldRevision(*w.store), held);
    }
  }
  EXPECT_EQ(held, 11u);
  EXPECT_TRUE(Is(SyncRequired(Context::Background(), nullptr, sink.get(), &w.clock).error(), ruri::ErrPolicyUnavailable()));
}

TEST(PolicySync, OnceDialsSyncsAndClosesTheChannel) {
  SessionWorld w("once");
  ReceiveOnlyDialer dialer(w.dialer);
  auto sink = StoreSink(w.store);
  w.dialer->FailNext(1);
  auto refused = SyncRequiredOnce(Context::Background(w.clock), &dialer, sink.get(), &w.clock);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().Text(), "dial refused");
  std::thread service([&] { w.dialer->Channel(0)->Push(w.service.Required(9)); });
  auto got = SyncRequiredOnce(Context::Background(w.clock), &dialer, sink.get(), &w.clock);
  service.join();
  ASSERT_TRUE(got) << got.error().Text();
  EXPECT_EQ(got->PolicyRevision, 9u);
  EXPECT_TRUE(w.dialer->Channel(0)->closed.Fired());
  // A silent service: the one dial is bounded by 120 s.
  std::thread silent([&] {
    ASSERT_NE(w.dialer->Channel(1), nullptr);
    ASSERT_TRUE(w.clock.WaitForTimers(1));
    w.clock.Advance(120s);
  });
  auto timed_out = SyncRequiredOnce(Context::Background(w.clock), &dialer, sink.get(), &w.clock);
  silent.join();
  ASSERT_FALSE(timed_out);
  EXPECT_TRUE(Is(timed_out.error(), DeadlineExceeded()));
  EXPECT_TRUE(w.dialer->Channel(1)->closed.Fired());
}

TEST(PolicySync, RunBacksOffOneToThirtySecondsAndResetsAfterASync) {
  SessionWorld w("run");
  auto cancellable = WithCancel(Context::Background(w.clock));
  const Context& ctx = cancellable.first;
  const Canceler& cancel = cancellable.second;
  std::vector<Duration> waits;
  int dials_before_success = 7;
  w.dialer->FailNext(dials_before_success);
  ControlSession s{std::make_shared<ReceiveOnlyDialer>(w.dialer), StoreSink(w.store), &w.clock,
                   [&](const Context& c, Duration d) -> Status {
                     waits.push_back(d);
                     if (waits.size() == 9) cancel();
                     return c.Check();
                   }};
  std::thread service([&] {
    FakeDuplex* ch = w.dialer->Channel(0);
    ASSERT_NE(ch, nullptr);
    ch->Push(w.service.Required(9));
    ch->Push(w.service.Required(10));
    // Then silence: 120 s after the last state the channel is replaced.
    ASSERT_TRUE(Eventually([&] { return w.store->Availability().Snapshot &&
                                        HeldRevision(*w.store) == 10; }));
    ASSERT_TRUE(Eventually([&] { return ch->reads.load() == 3; }));  // waiting for a third state
    w.clock.Advance(119s);
    EXPECT_FALSE(ch->closed.Fired());
    w.dialer->FailNext(1000);
    w.clock.Advance(1s);
  });
  Status ended = s.Run(ctx);
  service.join();
  EXPECT_TRUE(Is(ended.error(), Canceled()));
  EXPECT_EQ(waits, (std::vector<Duration>{1s, 2s, 4s, 8s, 16s, 30s, 30s, 1s, 2s}));
}

}  // namespace
}  // namespace kiv::p2p::hostadapter

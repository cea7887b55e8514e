#include "p2p/hostadapter/config.h"
#include "p2p/hostadapter/config_testing.h"

#include <gtest/gtest.h>

#include <thread>

#include "base/crypto/crypto.h"
#include "p2p/hostid/hostid.h"
#include "p2p/ruri/admission.h"
#include "p2p/ruri/accesspolicy_testing.h"
#include "p2p/ruzozaractivationv1/contract_testing.h"

using namespace std::chrono_literals;

namespace kiv::p2p::hostadapter {
namespace {

namespace avt = ruzozaractivationv1::testing;

SupervisorConfig Valid(FakeClock& clock) {
  return testing::Settings(clock, "wss://127.0.0.1:4443/signal", std::make_shared<testing::UnusedStore>(),
                           std::make_shared<ruri::testing::FakePolicyStore>(), *outbound::Policy::New({}));
}

TEST(NormalizeTest, CompletesACheckedCopy) {
  FakeClock clock(Time::FromUnixSeconds(static_cast<std::int64_t>(avt::kIssuedAt)));
  SupervisorConfig in = Valid(clock);
  auto out = normalize(in);
  ASSERT_TRUE(out) << out.error().Text();
  EXPECT_EQ(out->HostID, avt::kHostID);
  ASSERT_TRUE(out->Wait);
  // The key is the copy's own secret memory, equal to the input's.
  EXPECT_NE(out->HostPriv.secret().data(), in.HostPriv.secret().data());
  EXPECT_TRUE(std::equal(out->HostPriv.View().begin(), out->HostPriv.View().end(), in.HostPriv.View().begin(),
                         in.HostPriv.View().end()));
  SupervisorConfig again = *out;
  EXPECT_NE(again.HostPriv.secret().data(), out->HostPriv.secret().data());
  // The default wait runs on the context's clock: it ends when that clock has passed the
  // duration, and at once for a cancelled context.
  Status waited = Fail(Error::New("not yet"));
  std::thread waiter([&] { waited = out->Wait(Context::Background(clock), 5s); });
  while (clock.PendingTimers() == 0) std::this_thread::yield();
  clock.Advance(5s);
  waiter.join();
  EXPECT_TRUE(waited) << waited.error().Text();
  auto [ctx, cancel] = WithCancel(Context::Background(clock));
  cancel();
  auto cancelled = out->Wait(ctx, 5s);
  ASSERT_FALSE(cancelled);
  EXPECT_TRUE(Is(cancelled.error(), Canceled()));
  // A given host id that is the key's passes.
  in.HostID = std::string(avt::kHostID);
  EXPECT_TRUE(normalize(in));
}

TEST(NormalizeTest, RefusesWhatCannotBeAgreed) {
  FakeClock clock(Time::FromUnixSeconds(static_cast<std::int64_t>(avt::kIssuedAt)));
  using Edit = std::function<void(SupervisorConfig&)>;
  const std::vector<std::pair<std::string, Edit>> rows = {
      {"ws scheme", [](SupervisorConfig& c) { c.SignalURL = "ws://127.0.0.1:4443/signal"; }},
      {"http scheme", [](SupervisorConfig& c) { c.SignalURL = "http://127.0.0.1/signal"; }},
      {"no host", [](SupervisorConfig& c) { c.SignalURL = "wss:///signal"; }},
      {"user information", [](SupervisorConfig& c) { c.SignalURL = "wss://user@127.0.0.1/signal"; }},
      {"not a URL", [](SupervisorConfig& c) { c.SignalURL = "wss://[::1/signal"; }},
      {"no store", [](SupervisorConfig& c) { c.Activation = nullptr; }},
      {"no policy", [](SupervisorConfig& c) { c.Policy = nullptr; }},
      {"no admission", [](SupervisorConfig& c) { c.Admission = nullptr; }},
      {"no clock", [](SupervisorConfig& c) { c.Now = nullptr; }},
      {"short key", [](SupervisorConfig& c) { c.HostPriv = ClonedSecret(Bytes(32, std::byte{1})); }},
      {"foreign public half",
       [](SupervisorConfig& c) {
         Bytes key = testing::ConnectorKey();
         key[40] ^= std::byte{1};
         c.HostPriv = ClonedSecret(key);
       }},
      {"empty frame pins", [](SupervisorConfig& c) { c.FramePins = {}; }},
      {"no issuer", [](SupervisorConfig& c) { c.ActivationPins.Issuer.clear(); }},
      {"no environment", [](SupervisorConfig& c) { c.ActivationPins.Environment.clear(); }},
      {"no current kid", [](SupervisorConfig& c) { c.ActivationPins.CurrentKID.clear(); }},
      {"short current key", [](SupervisorConfig& c) { c.ActivationPins.Current.resize(31); }},
      {"zero current key", [](SupervisorConfig& c) { c.ActivationPins.Current = Bytes(32); }},
      {"another host id", [](SupervisorConfig& c) { c.HostID = hostid::deriveHostID(Bytes(32, std::byte{5})); }},
  };
  for (const auto& [name, edit] : rows) {
    SCOPED_TRACE(name);
    SupervisorConfig c = Valid(clock);
    edit(c);
    auto out = normalize(c);
    ASSERT_FALSE(out);
    EXPECT_TRUE(Is(out.error(), ErrServerAgreementRequired()));
  }
}

TEST(UnixTest, WholeSecondsWithinTheContractsRange) {
  const struct {
    std::int64_t nanos;
    bool ok;
    std::uint64_t seconds;
  } rows[] = {
      {0, false, 0},
      {999'999'999, false, 0},
      {1'000'000'000, true, 1},
      {1'767'225'600'700'000'000, true, 1'767'225'600},
      {-1, false, 0},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.nanos);
    SupervisorConfig c;
    c.Now = [&] { return Time::FromUnixNanos(row.nanos); };
    auto s = c.unix();
    ASSERT_EQ(static_cast<bool>(s), row.ok);
    if (row.ok) {
      EXPECT_EQ(*s, row.seconds);
    } else {
      EXPECT_TRUE(Is(s.error(), ErrServerAgreementRequired()));
    }
  }
  // 2^53 seconds lies past what a Time holds; the bound is checked on the seconds themselves.
  SupervisorConfig none;
  EXPECT_FALSE(none.unix());
}

}  // namespace
}  // namespace kiv::p2p::hostadapter

namespace kiv::p2p::hostadapter {
namespace {

TEST(RefuseAdmissionTest, RefusesEveryFrameAndNeverForwards) {
  RefuseAdmission refuse;
  bool forwarded = false;
  auto forward = [&](std::string_view) -> Status {
    forwarded = true;
    return Ok();
  };
  for (std::string_view frame : {std::string_view(R"({"v":3,"type":"session-open-v3"})"), std::string_view("")}) {
    Status s = refuse.HandleHostFrame(Context::Background(), frame, forward);
    ASSERT_FALSE(s);
    EXPECT_TRUE(Is(s.error(), ruri::ErrAdmissionRefused()));
  }
  EXPECT_FALSE(forwarded);
}

}  // namespace
}  // namespace kiv::p2p::hostadapter

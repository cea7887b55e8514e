#include "p2p/hostchannel/factor_exchange.h"

#include <future>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/json/json.h"
#include "contract/contract.h"
#include "p2p/pairing/factorhost_testing.h"
#include "p2p/pairing/spake2.h"
#include "p2p/ruzozarwirev3/host.h"
#include "p2p/ruzozarwirev3/message.h"

namespace kiv::p2p::hostchannel {
namespace {

namespace pt = ::kiv::p2p::pairing::testing;

class CountingDisplay final : public CodeDisplay {
 public:
  std::mutex mu;
  std::vector<std::string> shown;  // sids
  std::string typed;
  bool fail = false;
  Status ShowConnectCode(const std::string& sid, const pairing::DisplayCode& code) override {
    std::lock_guard l(mu);
    shown.push_back(sid);
    typed = code.Typed;
    if (fail) return Fail(Error::New("display: unavailable"));
    return Ok();
  }
};

// A peer on the far side of the channel: the host's frames arrive in `sent`, the peer's go into
// the open's factor session.
class FactorExchangeTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(contract::InitializeContracts()); }

  FactorExchangeBegin Begin(bool required, const std::string& principal = std::string(pt::kPrincipal)) {
    FactorExchangeBegin b;
    pairing::ConnectFactorBinding binding = host.Binding(principal);
    b.Authorization.Sid = binding.SID;
    b.Authorization.AttemptIdBase64 = binding.AttemptIDBase64;
    b.Authorization.Principal = binding.Principal;
    b.Authorization.Target = binding.Target;
    b.Authorization.TwoFactorRequired = required;
    b.HostID = host.host_id;
    b.LeaseAuthorizationDigest = binding.AuthorizationDigestBase64;
    b.TargetSnapshotVersion = binding.TargetSnapshotVersion;
    b.HostSessionGeneration = binding.HostSessionGeneration;
    b.Deadline = binding.SetupExpiresAt;
    if (!required) {
      const auto s = host.secrets->ObserveUnattendedSecret();
      b.PasswordGeneration = s.PasswordGeneration;
      b.KDFSaltBase64 = s.KDFSaltBase64;
    }
    return b;
  }
  static pairing::ConnectFactorBinding BindingOf(const FactorExchangeBegin& b) {
    const auto& a = b.Authorization;
    return {a.Sid, a.AttemptIdBase64, b.HostID, a.Principal, a.Target, b.LeaseAuthorizationDigest,
            b.TargetSnapshotVersion, b.HostSessionGeneration, b.Deadline};
  }
  FactorExchangeDeps Deps() {
    FactorExchangeDeps d{nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, channel_ctx};
    d.HostPriv = &host.key.secret_key;
    d.Secrets = host.secrets;
    d.Budget = host.budget;
    d.Display = display;
    d.Now = [this] { return host.Now(); };
    d.Send = [this](const Context&, std::string_view frame) -> Status {
      if (!fail_send_kind.empty() && ruzozarwirev3::Decode(frame)->Kind() == fail_send_kind) return Fail(Error::New("send: cut"));
      sent.TrySend(std::string(frame));
      return Ok();
    };
    d.rate = &rate;
    d.Channel = channel_ctx;
    return d;
  }
  std::future<Result<FactorOutcome>> Start(const Context& open, const FactorExchangeBegin& b) {
    deps = Deps();
    return std::async(std::launch::async, [this, open, b] { return pake(open, session, deps, b); });
  }
  ruzozarwirev3::Message NextSent() {
    auto [ctx, cancel] = WithTimeout(Context::Background(), std::chrono::seconds(5));
    auto raw = sent.Receive(ctx);
    EXPECT_TRUE(raw) << "the host sent nothing";
    if (!raw) return {};
    auto m = ruzozarwirev3::Decode(*raw);
    EXPECT_TRUE(m);
    return m ? *m : ruzozarwirev3::Message{};
  }
  static std::string Encoded(Result<ruzozarwirev3::Message> m) {
    EXPECT_TRUE(m);
    if (!m) return {};
    auto raw = ruzozarwirev3::Encode(*m);
    EXPECT_TRUE(raw);
    return raw ? *raw : std::string();
  }
  static std::string Raw(const ruzozarwirev3::ConnectFactorPakeA& a) { return Encoded(ruzozarwirev3::NewFactorPakeA(a)); }
  static std::string Raw(const ruzozarwirev3::ConnectFactorConfirmA& c) {
    return Encoded(ruzozarwirev3::NewFactorConfirmA(c));
  }
  void PutPakeA(const ruzozarwirev3::ConnectFactorPakeA& a) { ASSERT_TRUE(session.frames.TrySend(Raw(a))); }
  void PutConfirmA(const ruzozarwirev3::ConnectFactorConfirmA& c) { ASSERT_TRUE(session.frames.TrySend(Raw(c))); }
  // The client of the challenge the host sent.
  std::unique_ptr<pairing::ConnectFactorClient> Client(const FactorExchangeBegin& b, bool right = true) {
    auto challenge = NextSent().AsFactorChallenge();
    EXPECT_TRUE(challenge.second);
    if (b.Authorization.TwoFactorRequired) {
      std::string typed;
      {
        std::lock_guard l(display->mu);
        typed = display->typed;
      }
      auto c = pairing::ConnectFactorClient::NewConnectFactorClient(typed, challenge.first.Value, BindingOf(b),
                                                                     host.key.public_key, host.Now());
      EXPECT_TRUE(c) << c.error().Text();
      return c ? std::move(*c) : nullptr;
    }
    const SecretText password = right ? host.password : WrongPassword();
    auto c = pairing::ConnectFactorClient::NewUnattendedFactorClient(AsBytes(password.view()), challenge.first.Value,
                                                                      BindingOf(b), b.PasswordGeneration,
                                                                      b.KDFSaltBase64, host.key.public_key, host.Now());
    EXPECT_TRUE(c) << c.error().Text();
    return c ? std::move(*c) : nullptr;
  }
  // A well-formed password that is not the host's: one character of it changed.
  std::string WrongPassword() const {
    const std::string right(host.password.view());
    for (std::size_t i = 0; i < right.size(); ++i) {
      for (char c : right) {
        std::string wrong = right;
        wrong[i] = c;
        auto a = pairing::ParseUnattendedPassword(AsBytes(wrong));
        auto b = pairing::ParseUnattendedPassword(AsBytes(right));
        if (a && b && !a->Equals(b->View())) return wrong;
      }
    }
    ADD_FAILURE() << "no other password";
    return right;
  }
  // Both legs from the peer; the peer's check of confirm-b.
  Status Drive(pairing::ConnectFactorClient& client) {
    auto a = client.MessageAAt(host.Now());
    if (!a) return Fail(a.error());
    PutPakeA(*a);
    auto b = NextSent().AsFactorPakeB();
    if (!b.second) return Fail(Error::New("no pake-b"));
    auto ca = client.ConsumeBAt(host.Now(), b.first.Value);
    if (!ca) return Fail(ca.error());
    PutConfirmA(*ca);
    auto cb = NextSent().AsFactorConfirmB();
    if (!cb.second) return Fail(Error::New("no confirm-b"));
    return client.VerifyConfirmBAt(host.Now(), cb.first.Value);
  }
  static Result<FactorOutcome> Get(std::future<Result<FactorOutcome>>& f) {
    if (f.wait_for(std::chrono::seconds(10)) != std::future_status::ready) return Fail(Error::New("exchange hung"));
    return f.get();
  }

  pt::FactorHost host;
  std::shared_ptr<CountingDisplay> display = std::make_shared<CountingDisplay>();
  RequiredFactorRate rate;
  FactorSession session;
  sync::BoundedQueue<std::string> sent{16};
  std::pair<Context, Canceler> channel = WithCancel(Context::Background(host.clock));
  Context channel_ctx = channel.first;
  FactorExchangeDeps deps{nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, Context::Background()};
  std::string fail_send_kind;
};

TEST_F(FactorExchangeTest, HostCodeExchangeEndToEnd) {
  const FactorExchangeBegin b = Begin(true);
  auto done = Start(Context::Background(host.clock), b);
  auto client = Client(b);
  ASSERT_TRUE(client);
  EXPECT_TRUE(Drive(*client));
  auto out = Get(done);
  ASSERT_TRUE(out) << out.error().Text();
  ASSERT_TRUE(out->Result);
  ASSERT_TRUE(out->Required);
  EXPECT_FALSE(out->Unattended);
  EXPECT_EQ(out->Required->SID, b.Authorization.Sid);
  EXPECT_EQ(out->Result->Stage(), pairing::FactorAttemptStage::kVerified);
  EXPECT_EQ(display->shown, std::vector<std::string>{b.Authorization.Sid});
}

TEST_F(FactorExchangeTest, UnattendedExchangeEndToEndAndAWrongPasswordCounts) {
  host.SetPassword();
  const FactorExchangeBegin b = Begin(false);
  {
    auto done = Start(Context::Background(host.clock), b);
    auto client = Client(b);
    ASSERT_TRUE(client);
    EXPECT_TRUE(Drive(*client));
    auto out = Get(done);
    ASSERT_TRUE(out) << out.error().Text();
    ASSERT_TRUE(out->Unattended);
    EXPECT_FALSE(out->Required);
    EXPECT_EQ(out->Unattended->PasswordGeneration, b.PasswordGeneration);
    EXPECT_TRUE(display->shown.empty());
    EXPECT_EQ(host.Budget().consecutive_failures, 0u);
    EXPECT_EQ(host.Budget().pending_debits, 0u);
  }
  host.Seconds(2);
  {
    auto done = Start(Context::Background(host.clock), b);
    auto client = Client(b, false);
    ASSERT_TRUE(client);
    auto a = client->MessageAAt(host.Now());
    ASSERT_TRUE(a);
    PutPakeA(*a);
    auto pb = NextSent().AsFactorPakeB();
    ASSERT_TRUE(pb.second);
    auto ca = client->ConsumeBAt(host.Now(), pb.first.Value);
    ASSERT_TRUE(ca);
    PutConfirmA(*ca);
    auto out = Get(done);
    ASSERT_FALSE(out);
    EXPECT_EQ(out.error().Text(), "p2p/pairing: pairing failed");
    EXPECT_EQ(host.Budget().consecutive_failures, 1u);
    EXPECT_EQ(host.Budget().pending_debits, 0u);
  }
}

TEST_F(FactorExchangeTest, FramesOutOfOrderEndTheExchange) {
  // The peer's first frame, in place of a pake-a.
  const std::vector<std::string> firsts = {"confirm-a", "access-device-proof-v3", "second pake-a"};
  for (const std::string& first : firsts) {
    SCOPED_TRACE(first);
    FactorSession fresh;
    const FactorExchangeBegin b = Begin(true);
    host.Seconds(1);
    deps = Deps();
    auto done = std::async(std::launch::async, [&] { return pake(Context::Background(host.clock), fresh, deps, b); });
    auto client = Client(b);
    ASSERT_TRUE(client);
    auto a = client->MessageAAt(host.Now());
    ASSERT_TRUE(a);
    ruzozarwirev3::ConnectFactorConfirmA confirm{1, a->Purpose, a->SID, a->AttemptIDBase64, "confirm-a",
                                                 pt::B64(Bytes(32, std::byte{6}))};
    std::string raw;
    if (first == "confirm-a") {
      raw = Raw(confirm);
    } else if (first == "access-device-proof-v3") {
      raw = R"({"type":"access-device-proof-v3","v":3})";
    } else {
      raw = Raw(*a);
      ASSERT_TRUE(fresh.frames.TrySend(raw));
      ASSERT_TRUE(NextSent().AsFactorPakeB().second);
    }
    ASSERT_TRUE(fresh.frames.TrySend(raw));
    auto out = Get(done);
    ASSERT_FALSE(out);
    EXPECT_EQ(out.error().Text(), "ruri: admission refused");
  }
  // One code per open, three opens.
  EXPECT_EQ(display->shown.size(), 3u);
}

TEST_F(FactorExchangeTest, SilenceEndsWithTheOpenDeadlineAndCostsAnUnattendedAttempt) {
  host.SetPassword();
  const FactorExchangeBegin b = Begin(false);
  auto [open, cancel] = WithDeadline(Context::Background(host.clock), host.clock.Monotonic() + std::chrono::seconds(60));
  auto done = Start(open, b);
  auto client = Client(b);
  ASSERT_TRUE(client);
  auto a = client->MessageAAt(host.Now());
  ASSERT_TRUE(a);
  PutPakeA(*a);
  ASSERT_TRUE(NextSent().AsFactorPakeB().second);
  host.clock.Advance(std::chrono::seconds(59));
  EXPECT_EQ(done.wait_for(std::chrono::milliseconds(50)), std::future_status::timeout);
  host.clock.Advance(std::chrono::seconds(1));
  auto out = Get(done);
  ASSERT_FALSE(out);
  EXPECT_EQ(out.error().Text(), "context deadline exceeded");
  EXPECT_EQ(host.Budget().consecutive_failures, 1u);
  EXPECT_EQ(host.Budget().pending_debits, 0u);
}

TEST_F(FactorExchangeTest, AnEndedChannelRefusesAndAFailedConfirmBDiscardsTheResult) {
  {
    const FactorExchangeBegin b = Begin(true);
    auto done = Start(Context::Background(host.clock), b);
    ASSERT_TRUE(NextSent().AsFactorChallenge().second);
    channel.second();
    auto out = Get(done);
    ASSERT_FALSE(out);
    EXPECT_EQ(out.error().Text(), "ruri: admission refused");
  }
  channel = WithCancel(Context::Background(host.clock));
  channel_ctx = channel.first;
  fail_send_kind = "confirm-b";
  const FactorExchangeBegin b = Begin(true);
  host.Seconds(1);
  auto done = Start(Context::Background(host.clock), b);
  auto client = Client(b);
  ASSERT_TRUE(client);
  auto a = client->MessageAAt(host.Now());
  ASSERT_TRUE(a);
  PutPakeA(*a);
  auto pb = NextSent().AsFactorPakeB();
  ASSERT_TRUE(pb.second);
  auto ca = client->ConsumeBAt(host.Now(), pb.first.Value);
  ASSERT_TRUE(ca);
  PutConfirmA(*ca);
  auto out = Get(done);
  ASSERT_FALSE(out);
  EXPECT_EQ(out.error().Text(), "send: cut");
}

TEST_F(FactorExchangeTest, HostCodeStartsAreRateLimitedBeforeAnyCodeIsShown) {
  for (int i = 0; i < 5; ++i) EXPECT_TRUE(rate.allowed("p1", host.Now())) << i;
  // The host-wide limit holds for every principal.
  EXPECT_FALSE(rate.allowed("p2", host.Now()));
  const FactorExchangeBegin b = Begin(true);
  deps = Deps();
  auto out = pake(Context::Background(host.clock), session, deps, b);
  ASSERT_FALSE(out);
  EXPECT_EQ(out.error().Text(), "p2p/pairing: connect factor busy");
  EXPECT_TRUE(display->shown.empty());
  host.Seconds(60);
  EXPECT_TRUE(rate.allowed("p1", host.Now()));

  // Per principal: the sixth for one principal within the window fails while another proceeds.
  RequiredFactorRate fresh;
  for (int i = 0; i < 4; ++i) EXPECT_TRUE(fresh.allowed("p1", host.Now()));
  host.Seconds(30);
  EXPECT_TRUE(fresh.allowed("p1", host.Now()));
  EXPECT_FALSE(fresh.allowed("p1", host.Now()));
  host.Seconds(30);  // the first four aged out, host-wide too
  EXPECT_TRUE(fresh.allowed("p2", host.Now()));
  EXPECT_TRUE(fresh.allowed("p1", host.Now()));
}

TEST_F(FactorExchangeTest, StartsDatedAfterAClockStepBackStillCountForAWindow) {
  for (int i = 0; i < 5; ++i) ASSERT_TRUE(rate.allowed("p1", host.Now())) << i;
  // The wall clock steps back an hour: the five starts are not forgotten.
  const Time back = host.Now() - std::chrono::hours(1);
  EXPECT_FALSE(rate.allowed("p2", back));
  EXPECT_FALSE(rate.allowed("p1", back + std::chrono::seconds(59)));
  // Re-dated to the step, they count for one window from it, not for the hour.
  EXPECT_TRUE(rate.allowed("p1", back + std::chrono::seconds(60)));
}

TEST_F(FactorExchangeTest, AHostCodeStartThatCannotBeginIsNotCounted) {
  FactorExchangeBegin b = Begin(true);
  b.Deadline = host.Now();  // a setup that has already ended: the manager refuses to begin
  for (int i = 0; i < 5; ++i) {
    deps = Deps();
    auto out = pake(Context::Background(host.clock), session, deps, b);
    ASSERT_FALSE(out);
    EXPECT_EQ(out.error().Text(), "p2p/pairing: pairing failed") << i;
  }
  EXPECT_TRUE(display->shown.empty());
  for (int i = 0; i < 5; ++i) EXPECT_TRUE(rate.allowed(b.Authorization.Principal, host.Now())) << i;
  EXPECT_FALSE(rate.allowed(b.Authorization.Principal, host.Now()));
}

TEST_F(FactorExchangeTest, UnattendedStartRefusedWithoutTheObservedSecret) {
  host.SetPassword();
  FactorExchangeBegin b = Begin(false);
  b.PasswordGeneration += 1;
  deps = Deps();
  auto out = pake(Context::Background(host.clock), session, deps, b);
  ASSERT_FALSE(out);
  EXPECT_EQ(out.error().Text(), "p2p/pairing: unattended secret unavailable");
  EXPECT_EQ(sent.Size(), 0u);
}

TEST(FactorSteps, OnlyTheFullOrderReachesDone) {
  using S = FactorStep;
  using E = FactorEvent;
  const std::vector<E> order = {E::kBegin, E::kSendChallenge, E::kPakeA, E::kConfirmA, E::kTake, E::kSendConfirmB};
  S s = S::kStart;
  for (E e : order) s = NextFactorStep(s, e);
  EXPECT_EQ(s, S::kDone);
  // Seeded random sequences: steps never go back, kDone only after the whole order in sequence,
  // kEnded and kDone are final.
  std::mt19937 rng(20261229);
  for (int run = 0; run < 2000; ++run) {
    S at = S::kStart;
    std::size_t in_order = 0;
    bool off_order = false;
    for (int i = 0; i < 8; ++i) {
      const E e = static_cast<E>(rng() % 7);
      const S next = NextFactorStep(at, e);
      if (at == S::kDone || at == S::kEnded) {
        ASSERT_EQ(next, at);
        continue;
      }
      if (in_order < order.size() && e == order[in_order]) {
        ++in_order;
        ASSERT_EQ(static_cast<int>(next), static_cast<int>(at) + 1);
      } else {
        off_order = true;
        ASSERT_EQ(next, S::kEnded);
      }
      ASSERT_TRUE(next == S::kEnded || static_cast<int>(next) > static_cast<int>(at));
      if (next == S::kDone) {
        ASSERT_FALSE(off_order);
      }
      at = next;
    }
  }
}

}  // namespace
}  // namespace kiv::p2p::hostchannel

#include <atomic>
#include <functional>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "p2p/clientadmission/factor_testing.h"

namespace kiv::p2p::clientadmission {
namespace {

using namespace testing;
using pairing::testing::At;
using pairing::testing::B64;
using pairing::testing::kIssued;
using pairing::testing::kUnattendedPassword;

TEST(FactorTest, TheHostCodeAndTheUnattendedPasswordEachCompleteOnceAndTheSecretIsZeroed) {
  for (bool unattended : {false, true}) {
    Connect c(unattended);
    auto f = c.New();
    ASSERT_TRUE(f) << unattended << ": " << f.error().Text();
    HostPeer peer(c.host);
    Bytes secret = SecretOf(unattended ? kUnattendedPassword : c.host.rendezvous + c.host.secret);
    Status s = (*f)->Execute(secret, &peer);
    EXPECT_TRUE(s) << unattended << ": " << (s ? "" : s.error().Text());
    EXPECT_EQ(peer.confirms, 1) << unattended;
    EXPECT_TRUE(AllZero(secret)) << unattended;

    // The first run retired the factor: a second one fails before reaching the host.
    Bytes again = SecretOf(unattended ? kUnattendedPassword : c.host.rendezvous + c.host.secret);
    Status second = (*f)->Execute(again, &peer);
    ASSERT_FALSE(second) << unattended;
    EXPECT_TRUE(Is(second.error(), ErrFactorUnavailable())) << unattended;
    EXPECT_EQ(peer.confirms, 1) << unattended;
    EXPECT_TRUE(AllZero(again)) << unattended;
    EXPECT_FALSE((*f)->check()) << unattended;
  }
}

TEST(FactorTest, ExecuteRefusalsAllGiveTheOneErrorAndZeroTheSecret) {
  struct Case {
    const char* name;
    std::string secret;
    bool with_peer;
    std::function<void(Connect&, HostPeer&, Factor&)> arrange;
    int exchanges;  // how far it got: pake-a sent to the host,
    int confirms;   // and confirm-a
  };
  const std::vector<Case> cases = {
      {"wrong host code", "1K3MQ8ZP4X0E", true, nullptr, 1, 1},
      {"empty secret", "", true, nullptr, 0, 0},
      {"65 bytes", std::string(65, 'Q'), true, nullptr, 0, 0},
      {"no peer", "1K3MQ8ZP4X0D", false, nullptr, 0, 0},
      {"host confirms with the wrong key", "1K3MQ8ZP4X0D", true, [](Connect&, HostPeer& p, Factor&) { p.wrong_key = true; }, 1, 1},
      {"cancelled before", "1K3MQ8ZP4X0D", true, [](Connect&, HostPeer&, Factor& f) { f.Cancel(); }, 0, 0},
      // The check runs before every leg: the setup deadline passing while the host answers ends it.
      {"setup deadline passes mid-way", "1K3MQ8ZP4X0D", true,
       [](Connect& c, HostPeer& p, Factor&) { p.on_a = [&c](const Context&) { c.clock->Set(At(kIssued + 200)); }; },
       1, 0},
      {"admission no longer current mid-way", "1K3MQ8ZP4X0D", true,
       [](Connect& c, HostPeer& p, Factor&) {
         p.on_a = [&c](const Context&) { c.current_answer = [] { return Status(Fail(Error::New("gone"))); }; };
       },
       1, 0},
      {"clock fails mid-way", "1K3MQ8ZP4X0D", true,
       [](Connect& c, HostPeer& p, Factor&) { p.on_a = [&c](const Context&) { c.clock->SetFailing(); }; }, 1, 0},
  };
  // One connect for every case (making one is the slow part); each case gets a fresh factor, a
  // fresh peer and the clock and liveness reset.
  Connect c;
  for (const Case& tc : cases) {
    c.clock->Reset(At(kIssued + 5));
    c.current_answer = [] { return Ok(); };
    auto f = c.New();
    ASSERT_TRUE(f) << tc.name;
    HostPeer peer(c.host);
    if (tc.arrange) tc.arrange(c, peer, **f);
    Bytes secret = SecretOf(tc.secret);
    Status s = (*f)->Execute(secret, tc.with_peer ? &peer : nullptr);
    ASSERT_FALSE(s) << tc.name;
    EXPECT_TRUE(Is(s.error(), ErrFactorUnavailable())) << tc.name << ": " << s.error().Text();
    EXPECT_EQ(s.error().Text(), "KIV_RURI_FACTOR_UNAVAILABLE") << tc.name;
    EXPECT_TRUE(AllZero(secret)) << tc.name;
    EXPECT_FALSE((*f)->check()) << tc.name;
    EXPECT_EQ(peer.exchanges, tc.exchanges) << tc.name;
    EXPECT_EQ(peer.confirms, tc.confirms) << tc.name;
  }
}

// What one New is given, spoilt one piece at a time.
struct Attempt {
  Expected expected;
  ruzozarwirev3::ConnectFactorChallenge challenge;
  std::shared_ptr<TestClock> clock = std::make_shared<TestClock>(At(kIssued + 5));
  Status current = Ok();
};

void SignChallenge(ruzozarwirev3::ConnectFactorChallenge& challenge, const crypto::Ed25519KeyPair& key) {
  auto bytes = pairing::ConnectFactorContextBytes(challenge.Context);
  challenge.ConnectorSigBase64 = bytes ? B64(*crypto::Ed25519Sign(key.secret_key, *bytes)) : "";
}

TEST(FactorTest, NewRefusesWhenAnyBindingOrTheTimeDoesNotHold) {
  Connect code(false);
  Connect unattended(true);
  const auto other_host = pairing::testing::KeyFromSeed(0x70);
  struct Case {
    const char* name;
    std::function<void(Attempt&)> spoil;
    bool unattended = false;
  };
  const std::vector<Case> cases = {
      {"clock at the zero time", [](Attempt& a) { a.clock->Set(Time()); }},
      {"clock fails", [](Attempt& a) { a.clock->SetFailing(); }},
      {"not current", [](Attempt& a) { a.current = Fail(Error::New("stale")); }},
      {"before the lease's start", [](Attempt& a) { a.clock->Set(At(kIssued + 2)); }},
      {"at the setup deadline", [](Attempt& a) { a.clock->Set(At(kIssued + 200)); }},
      {"after the factor context", [](Attempt& a) { a.clock->Set(At(kIssued + 60)); }},
      {"own transport key differs", [](Attempt& a) { a.expected.OwnTransportKey[0] = std::byte{0x45}; }},
      {"own transport key zero", [](Attempt& a) { a.expected.OwnTransportKey = Fill(0); }},
      {"authorization digest differs", [](Attempt& a) { a.expected.AuthorizationDigest[3] ^= std::byte{1}; }},
      {"binding for another session", [](Attempt& a) { a.expected.Factor.SID[0] = 'f'; }},
      {"binding for another target", [](Attempt& a) { a.expected.Factor.Target = "vnc"; }},
      {"binding names another digest",
       [](Attempt& a) { a.expected.Factor.AuthorizationDigestBase64 = B64(Bytes(32, std::byte{9})); }},
      // Both still ahead, but the setup outlives the lease.
      {"setup deadline after the lease", [](Attempt& a) { a.expected.Factor.SetupExpiresAt = At(kIssued + 251); }},
      {"connector key of another host",
       [&](Attempt& a) {
         std::copy(other_host.public_key.begin(), other_host.public_key.end(), a.expected.ConnectorKey.begin());
       }},
      {"connector key zero", [](Attempt& a) { a.expected.ConnectorKey = Fill(0); }},
      {"two factors expected, unattended challenge",
       [&](Attempt& a) { a.challenge.Context = unattended.host.challenge.Context; }},
      {"host-code challenge for an unattended expectation",
       [&](Attempt& a) { a.challenge.Context = code.host.challenge.Context; }, true},
      {"both contexts",
       [&](Attempt& a) { a.challenge.Context.Unattended = unattended.host.challenge.Context.Unattended; }},
      {"challenge signed by another key", [&](Attempt& a) { SignChallenge(a.challenge, other_host); }},
      {"expected second factor differs",
       [](Attempt& a) { a.expected.Authorization.SecondFactor = "unattended-password"; }},
      {"unattended without a password generation",
       [](Attempt& a) { a.expected.Authorization.PasswordGeneration = 0; }, true},
      {"unattended under another salt",
       [](Attempt& a) { a.expected.Authorization.KDFSaltBase64 = B64(Bytes(16, std::byte{7})); }, true},
  };
  for (const Case& tc : cases) {
    Connect& c = tc.unattended ? unattended : code;
    Attempt a{c.expected, c.host.challenge};
    auto run = [&] {
      return Factor::New(Context::Background(), a.clock, [&a] { return a.current; }, c.lease, a.expected,
                         a.challenge);
    };
    ASSERT_TRUE(run()) << tc.name << ": the unspoilt attempt must pass";
    tc.spoil(a);
    auto f = run();
    ASSERT_FALSE(f) << tc.name;
    EXPECT_TRUE(Is(f.error(), ErrFactorUnavailable())) << tc.name;
  }

  auto [ctx, cancel] = WithCancel(Context::Background());
  cancel();
  EXPECT_FALSE(code.New(ctx));
  EXPECT_FALSE(Factor::New(Context::Background(), nullptr, code.Current(), code.lease, code.expected,
                           code.host.challenge));
  EXPECT_FALSE(Factor::New(Context::Background(), code.clock, nullptr, code.lease, code.expected, code.host.challenge));
}

TEST(FactorTest, TheChallengeIsCopiedAtCreation) {
  Connect c;
  auto f = c.New();
  ASSERT_TRUE(f);
  c.host.challenge.Context.Required->HostNonceBase64 = B64(Bytes(16, std::byte{9}));
  c.host.challenge.Context.Required.reset();
  EXPECT_TRUE((*f)->check());
}

TEST(FactorTest, CancelFromAnotherTaskEndsAnExchangeWaitingOnTheHost) {
  Connect c;
  auto f = c.New();
  ASSERT_TRUE(f);
  HostPeer peer(c.host);
  std::promise<void> waiting;
  std::atomic<bool> signalled = false;
  auto signal = [&] {
    if (!signalled.exchange(true)) waiting.set_value();
  };
  std::atomic<bool> ended_by_cancel = false;
  peer.on_a = [&](const Context& ctx) {
    signal();
    std::mutex m;
    std::condition_variable_any cv;
    std::unique_lock lock(m);
    ended_by_cancel = !ctx.Wait(lock, cv, [] { return false; });
  };
  std::thread canceller([&] {
    waiting.get_future().wait();
    (*f)->Cancel();
    (*f)->Cancel();
  });
  Bytes secret = SecretOf(c.host.rendezvous + c.host.secret);
  Status s = (*f)->Execute(secret, &peer);
  signal();  // an Execute that failed before the host must not leave the canceller waiting
  canceller.join();
  ASSERT_FALSE(s);
  EXPECT_TRUE(Is(s.error(), ErrFactorUnavailable()));
  EXPECT_TRUE(ended_by_cancel.load());
  EXPECT_EQ(peer.confirms, 0);
  EXPECT_TRUE(AllZero(secret));
  Cancel(nullptr);
}

}  // namespace
}  // namespace kiv::p2p::clientadmission

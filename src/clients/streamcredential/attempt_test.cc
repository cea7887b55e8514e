#include "clients/streamcredential/attempt.h"

#include <stdlib.h>

#include <atomic>
#include <cstdlib>
#include <fstream>
#include <future>
#include <iterator>
#include <mutex>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "base/crypto/crypto.h"
#include "base/encoding/encoding.h"
#include "clients/streamcredential/bootstrap_testing.h"
#include "platform/roots/temp_root_testing.h"

namespace kiv::clients::streamcredential {
namespace {

namespace ssp = streamsecretpolicy;
using sc::Code;
using testing::Exchange;
using testing::HostScript;

std::string T(Code c) { return std::string(sc::CodeText(c)); }
std::string CodeOf(const kiv::Status& s) { return s ? std::string("ok") : s.error().Text(); }

using testing::MintCertificate;

class StreamCredentialAttempt : public ::testing::Test {
 protected:
  void SetUp() override {
    ::unsetenv("KIV_TRACEBACK");
    NewPolicy();
    ex_ = std::make_unique<Exchange>(clock_);
    ex_->setup.Deadline = clock_.Now() + std::chrono::minutes(10);
    ex_->ttl_ms = 5000;
    cert_ = MintCertificate();
    crypto::Sha256Digest d = crypto::Sha256(cert_);
    ex_->cert_sha256 = encoding::HexEncode(ByteView(d.data(), d.size()));
    Result<std::shared_ptr<p2p::ruriclient::clientStreamFence>> fence = p2p::ruriclient::newClientStream(
        clock_, [](const Context&, const p2p::ruriclient::Action& step) { return step(); }, ex_->input, ex_->setup);
    ASSERT_TRUE(fence);
    fence_ = *fence;
    verified_ = p2p::ruriclient::VerifiedClientStream(fence_);
  }
  void TearDown() override {
    if (attempt_) attempt_->Close();
    attempt_.reset();
    ex_.reset();
  }

  void NewPolicy() {
    ssp::Policy::Established e = ssp::EstablishWithProbes(
        [] { return std::string("none"); }, nullptr, nullptr, [this] {
          std::lock_guard<std::mutex> lock(refusal_mu_);
          return ssp::PlatformResult{ssp::Reason(refusal_), {}};
        });
    ASSERT_TRUE(e.status) << e.reason.Scalar();
    policy_ = std::move(e.policy);
  }
  void Refuse(std::string reason) {
    std::lock_guard<std::mutex> lock(refusal_mu_);
    refusal_ = std::move(reason);
  }

  OuterCommit Outer() {
    return [this](const Context&, const std::function<kiv::Status()>& step) -> kiv::Status {
      int n = ++outer_calls_;
      if (on_outer_) on_outer_(n);
      return step();
    };
  }
  std::shared_ptr<ClientAttempt> NewAttempt() {
    Result<std::shared_ptr<ClientAttempt>> a =
        ClientAttempt::New(&ctx_, Outer(), policy_.get(), true,
                           testing::TestPolicy(std::make_shared<testing::RefusingVerifier>()));
    EXPECT_TRUE(a);
    return a ? *a : nullptr;
  }
  // An attempt whose prelude succeeded against a host that confirms.
  void ReadyAttempt() {
    attempt_ = NewAttempt();
    ex_->Host(HostScript::kReady);
    ASSERT_EQ(CodeOf(attempt_->Prelude(ex_->ctx, *ex_->client, verified_)), "ok");
    ex_->JoinHost();
  }
  // Starts over with a fresh exchange, policy and ready attempt (for a table of cases).
  void FreshReadyAttempt() {
    TearDown();
    Refuse("none");
    stops_ = 0;
    SetUp();
    ReadyAttempt();
  }
  NativeStop CountingStop() {
    return [this]() -> kiv::Status {
      ++stops_;
      return Ok();
    };
  }
  // Authorizes the offered certificate and lets NLA take the password.
  kiv::Status ConsumeNLA(const ReadyLease& r) {
    if (kiv::Status a = r.Lease->AuthorizeCertificate(ex_->ctx, r.Setup, cert_); !a) return a;
    return r.Lease->ConsumeNLA(ex_->ctx, r.Setup, [](ByteView, ByteView, ByteView password) -> kiv::Status {
      return password.size() == sc::kOfferPasswordSize ? Ok() : Fail(Error::New("no password"));
    });
  }

  FakeClock clock_;
  Context ctx_ = Context::Background(clock_);
  std::mutex refusal_mu_;
  std::string refusal_ = "none";
  std::unique_ptr<ssp::Policy> policy_;
  std::unique_ptr<Exchange> ex_;
  std::shared_ptr<p2p::ruriclient::clientStreamFence> fence_;
  p2p::ruriclient::VerifiedClientStream verified_;
  std::shared_ptr<ClientAttempt> attempt_;
  Bytes cert_;
  std::atomic<int> outer_calls_{0};
  std::function<void(int)> on_outer_;
  std::atomic<int> stops_{0};
};

TEST_F(StreamCredentialAttempt, NewRefuses) {
  auto [ended, cancel] = WithCancel(ctx_);
  cancel();
  auto policy = testing::TestPolicy(std::make_shared<testing::RefusingVerifier>());
  EXPECT_EQ(ClientAttempt::New(nullptr, Outer(), policy_.get(), true, policy).error().Text(), T(Code::kCustody));
  EXPECT_EQ(ClientAttempt::New(&ended, Outer(), policy_.get(), true, policy).error().Text(), T(Code::kCustody));
  EXPECT_EQ(ClientAttempt::New(&ctx_, nullptr, policy_.get(), true, policy).error().Text(), T(Code::kCustody));
  EXPECT_EQ(ClientAttempt::New(&ctx_, Outer(), nullptr, true, policy).error().Text(), T(Code::kCustody));
  EXPECT_EQ(ClientAttempt::New(&ctx_, Outer(), policy_.get(), false, policy).error().Text(), T(Code::kUnsupported));
}

TEST_F(StreamCredentialAttempt, FromPreludeToEstablished) {
  attempt_ = NewAttempt();
  const Time t0 = clock_.Now();
  // Ready waits for the prelude.
  std::future<Result<ReadyLease>> waiting = std::async(std::launch::async, [this] { return attempt_->Ready(&ctx_); });
  EXPECT_EQ(waiting.wait_for(std::chrono::milliseconds(50)), std::future_status::timeout);
  ex_->Host(HostScript::kReady);
  ASSERT_EQ(CodeOf(attempt_->Prelude(ex_->ctx, *ex_->client, verified_)), "ok");
  ex_->JoinHost();
  EXPECT_EQ(attempt_->PreludeFailure(), std::nullopt);
  ASSERT_EQ(waiting.wait_for(std::chrono::seconds(20)), std::future_status::ready);
  Result<ReadyLease> ready = waiting.get();
  ASSERT_TRUE(ready) << ready.error().Text();
  EXPECT_EQ(ready->Setup.Deadline, t0 + std::chrono::seconds(5));
  EXPECT_FALSE(ex_->client->closed());
  // Every slot step ran through the session's commit.
  EXPECT_EQ(outer_calls_, 2);

  EXPECT_EQ(CodeOf(attempt_->AdoptNativeStop(nullptr)), T(Code::kCustody));
  EXPECT_EQ(CodeOf(attempt_->AdoptNativeStop(CountingStop())), "ok");
  EXPECT_EQ(CodeOf(attempt_->AdoptNativeStop(CountingStop())), T(Code::kDenied));
  // Before NLA took the password the session is not established, and the attempt stays ready.
  EXPECT_EQ(CodeOf(attempt_->Established()), T(Code::kDenied));
  ASSERT_TRUE(attempt_->Ready(&ctx_));
  ASSERT_EQ(CodeOf(ConsumeNLA(*ready)), "ok");
  EXPECT_EQ(attempt_->CertificateFailure(), std::nullopt);
  EXPECT_EQ(CodeOf(attempt_->Established()), "ok");
  // The credential's deadline no longer ends the session.
  clock_.Advance(std::chrono::seconds(6));
  EXPECT_EQ(stops_, 0);
  // The link stream's retirement still ends it.
  fence_->retire();
  EXPECT_EQ(stops_, 1);
  attempt_->Close();
  attempt_->Close();
  EXPECT_EQ(stops_, 1);
}

TEST_F(StreamCredentialAttempt, EveryRetirementSourceStopsTheNativeSession) {
  enum Source { kLeaseTimer, kLinkStream, kCustody, kExplicit, kClose };
  for (Source source : {kLeaseTimer, kLinkStream, kCustody, kExplicit, kClose}) {
    SCOPED_TRACE(static_cast<int>(source));
    ASSERT_NO_FATAL_FAILURE(FreshReadyAttempt());
    ASSERT_EQ(CodeOf(attempt_->AdoptNativeStop(CountingStop())), "ok");
    Result<ReadyLease> ready = attempt_->Ready(&ctx_);
    ASSERT_TRUE(ready);
    switch (source) {
      case kLeaseTimer:
        clock_.Advance(std::chrono::milliseconds(4999));
        EXPECT_EQ(stops_, 0);
        clock_.Advance(std::chrono::milliseconds(1));
        break;
      case kLinkStream:
        fence_->retire();
        break;
      case kCustody:
        Refuse("wer-localdumps");
        EXPECT_FALSE(ssp::Policy::RecheckWithReason(policy_.get()).IsNone());
        break;
      case kExplicit:
        attempt_->Retire();
        break;
      case kClose:
        attempt_->Close();
        break;
    }
    EXPECT_EQ(stops_, 1);
    // The password is gone and the lease is over.
    auto* slot = dynamic_cast<Slot*>(ready->Lease.get());
    ASSERT_NE(slot, nullptr);
    EXPECT_TRUE(slot->Status().Retired);
    EXPECT_FALSE(slot->Status().Sealed);
    EXPECT_FALSE(ConsumeNLA(*ready));
    Result<ReadyLease> after = attempt_->Ready(&ctx_);
    ASSERT_FALSE(after);
    EXPECT_EQ(after.error().Text(), T(Code::kExpired));
    EXPECT_EQ(CodeOf(attempt_->Established()), T(Code::kDenied));
    attempt_->Retire();
    EXPECT_EQ(stops_, 1);
  }
}

// The owner may let go of the attempt while a retirement runs: the last reference then goes inside
// the link stream's or the custody policy's callback, which holds its own lock.
TEST_F(StreamCredentialAttempt, TheLastReferenceMayGoInsideARetirementCallback) {
  enum Source { kLinkStream, kCustody };
  for (Source source : {kLinkStream, kCustody}) {
    SCOPED_TRACE(static_cast<int>(source));
    ASSERT_NO_FATAL_FAILURE(FreshReadyAttempt());
    std::weak_ptr<ClientAttempt> weak = attempt_;
    ASSERT_EQ(CodeOf(attempt_->AdoptNativeStop([this]() -> kiv::Status {
                ++stops_;
                attempt_.reset();
                return Ok();
              })),
              "ok");
    if (source == kLinkStream) {
      fence_->retire();
    } else {
      Refuse("wer-localdumps");
      EXPECT_FALSE(ssp::Policy::RecheckWithReason(policy_.get()).IsNone());
    }
    EXPECT_EQ(stops_, 1);
    EXPECT_TRUE(weak.expired());
    // The other source's table no longer calls the attempt, and still works.
    if (source == kLinkStream) {
      Refuse("wer-localdumps");
      EXPECT_FALSE(ssp::Policy::RecheckWithReason(policy_.get()).IsNone());
    } else {
      fence_->retire();
    }
    EXPECT_EQ(stops_, 1);
  }
}

TEST_F(StreamCredentialAttempt, CustodyRefusalCarriesItsReason) {
  struct Case {
    const char* probe;
    const char* reason;
  } cases[] = {{"wer-localdumps", "wer-localdumps"}, {"something-new", "unreadable"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.probe);
    Refuse("none");
    NewPolicy();
    attempt_ = NewAttempt();
    Refuse(c.probe);
    kiv::Status s = attempt_->Prelude(ex_->ctx, *ex_->client, verified_);
    EXPECT_EQ(CodeOf(s), T(Code::kCustody));
    std::optional<Error> outcome = attempt_->PreludeFailure();
    ASSERT_TRUE(outcome);
    EXPECT_EQ(outcome->Text(), T(Code::kCustody));
    EXPECT_TRUE(Is(*outcome, sc::CodeError(Code::kCustody)));
    const LocalCustodyRefusal* refusal = FindLocalCustodyRefusal(*outcome);
    ASSERT_NE(refusal, nullptr);
    EXPECT_EQ(refusal->Reason().Scalar(), c.reason);
    // Retired: the opener's wait ends with the outcome.
    Result<ReadyLease> ready = attempt_->Ready(&ctx_);
    ASSERT_FALSE(ready);
    EXPECT_NE(FindLocalCustodyRefusal(ready.error()), nullptr);
    EXPECT_EQ(outer_calls_, 0);  // no slot step ran
  }
  EXPECT_EQ(LocalCustodyRefusal(ssp::Reason("anything")).Reason().Scalar(), "unreadable");
}

TEST_F(StreamCredentialAttempt, SecondPreludeRetiresButKeepsTheFirstOutcome) {
  ASSERT_NO_FATAL_FAILURE(ReadyAttempt());
  ASSERT_EQ(CodeOf(attempt_->AdoptNativeStop(CountingStop())), "ok");
  EXPECT_EQ(CodeOf(attempt_->Prelude(ex_->ctx, *ex_->client, verified_)), T(Code::kDenied));
  EXPECT_EQ(attempt_->PreludeFailure(), std::nullopt);
  EXPECT_EQ(stops_, 1);
  EXPECT_EQ(attempt_->Ready(&ctx_).error().Text(), T(Code::kExpired));
}

TEST_F(StreamCredentialAttempt, HostFailureIsRecordedAsItsCode) {
  attempt_ = NewAttempt();
  ex_->Host(HostScript::kErrorOnRequest);
  EXPECT_EQ(CodeOf(attempt_->Prelude(ex_->ctx, *ex_->client, verified_)), T(Code::kDeviceRevoked));
  ex_->JoinHost();
  std::optional<Error> outcome = attempt_->PreludeFailure();
  ASSERT_TRUE(outcome);
  EXPECT_EQ(outcome->Text(), T(Code::kDeviceRevoked));
  EXPECT_EQ(FindLocalCustodyRefusal(*outcome), nullptr);
  EXPECT_EQ(attempt_->Ready(&ctx_).error().Text(), T(Code::kDeviceRevoked));
  EXPECT_TRUE(ex_->client->closed());
}

TEST_F(StreamCredentialAttempt, RetireDuringTheExchangeFailsTheNextSlotStep) {
  attempt_ = NewAttempt();
  // The opener gives up while the offer is being sealed.
  on_outer_ = [this](int n) {
    if (n == 1) attempt_->Retire();
  };
  ex_->Host(HostScript::kReady);
  kiv::Status s = attempt_->Prelude(ex_->ctx, *ex_->client, verified_);
  ex_->JoinHost();
  EXPECT_FALSE(s);
  EXPECT_TRUE(attempt_->PreludeFailure());
  EXPECT_EQ(ex_->host_seen_accept, 0);
  EXPECT_TRUE(ex_->client->closed());
  EXPECT_FALSE(attempt_->Ready(&ctx_));
}

TEST_F(StreamCredentialAttempt, ReadyEndsWithTheCallersContext) {
  attempt_ = NewAttempt();
  auto [caller, cancel] = WithCancel(ctx_);
  std::future<Result<ReadyLease>> waiting =
      std::async(std::launch::async, [this, c = caller] { return attempt_->Ready(&c); });
  EXPECT_EQ(waiting.wait_for(std::chrono::milliseconds(50)), std::future_status::timeout);
  cancel();
  ASSERT_EQ(waiting.wait_for(std::chrono::seconds(20)), std::future_status::ready);
  EXPECT_EQ(waiting.get().error().Text(), T(Code::kDenied));
  EXPECT_EQ(attempt_->Ready(nullptr).error().Text(), T(Code::kDenied));
  // Without a prelude there is nothing to adopt a stop for.
  EXPECT_EQ(CodeOf(attempt_->AdoptNativeStop(CountingStop())), T(Code::kDenied));
}

TEST_F(StreamCredentialAttempt, RetirementSourcesRaceAndStopOnce) {
  for (int round = 0; round < 20; ++round) {
    SCOPED_TRACE(round);
    ASSERT_NO_FATAL_FAILURE(FreshReadyAttempt());
    ASSERT_EQ(CodeOf(attempt_->AdoptNativeStop(CountingStop())), "ok");
    std::atomic<bool> go{false};
    std::vector<std::thread> sources;
    auto start = [&](std::function<void()> f) {
      sources.emplace_back([&go, f = std::move(f)] {
        while (!go) std::this_thread::yield();
        f();
      });
    };
    start([this] { clock_.Advance(std::chrono::seconds(5)); });
    start([this] { fence_->retire(); });
    start([this] {
      Refuse("wer-localdumps");
      (void)ssp::Policy::RecheckWithReason(policy_.get());
    });
    start([this] { attempt_->Retire(); });
    start([this] { attempt_->Close(); });
    start([this] { (void)attempt_->Ready(&ctx_); });
    go = true;
    for (std::thread& t : sources) t.join();
    EXPECT_EQ(stops_, 1);
    EXPECT_EQ(attempt_->Ready(&ctx_).error().Text(), T(Code::kExpired));
  }
}

// The prelude the link client runs: the exchange over the data channel it hands over, which
// stays open for the session.
TEST_F(StreamCredentialAttempt, TheLinkClientsPreludeRunsTheExchangeOnItsChannel) {
  attempt_ = NewAttempt();
  p2p::ruriclient::ClientStreamPrelude prelude = PreludeOf(attempt_);
  ex_->Host(HostScript::kReady);
  sc::ByteStream& channel = *ex_->client;
  ASSERT_EQ(CodeOf(prelude(ex_->ctx, channel, verified_)), "ok");
  ex_->JoinHost();
  EXPECT_EQ(attempt_->PreludeFailure(), std::nullopt);
  Result<ReadyLease> ready = attempt_->Ready(&ctx_);
  ASSERT_TRUE(ready) << ready.error().Text();
  EXPECT_FALSE(ex_->client->closed());
  // A second run refuses and retires, as the attempt's own prelude does.
  EXPECT_EQ(CodeOf(prelude(ex_->ctx, channel, verified_)), T(Code::kDenied));
  EXPECT_EQ(attempt_->PreludeFailure(), std::nullopt);
  EXPECT_EQ(attempt_->Ready(&ctx_).error().Text(), T(Code::kExpired));
}

// The exchange closes its stream when the setup's deadline passes: through the link client's
// channel that ends the read waiting for the host's ready record, and leaves the channel open.
TEST_F(StreamCredentialAttempt, TheLinkClientsPreludeEndsAWaitingReadAtTheDeadline) {
  attempt_ = NewAttempt();
  p2p::ruriclient::ClientStreamPrelude prelude = PreludeOf(attempt_);
  ex_->Host(HostScript::kOfferThenSilent);
  std::promise<kiv::Status> ran;
  std::future<kiv::Status> done = ran.get_future();
  std::thread link([&] { ran.set_value(prelude(ex_->ctx, *ex_->client, verified_)); });
  for (int i = 0; i < 10000 && !ex_->host_waiting; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  const bool waiting = ex_->host_waiting && clock_.WaitForTimers(2);
  if (waiting) clock_.Advance(std::chrono::seconds(5));
  const bool returned = waiting && done.wait_for(std::chrono::seconds(20)) == std::future_status::ready;
  if (!returned) ex_->client->Close();  // the read still waits: end it so the test can fail
  link.join();
  ASSERT_TRUE(waiting) << "the host never offered";
  ASSERT_TRUE(returned) << "the read waiting on the channel outlived the deadline";
  EXPECT_FALSE(done.get());
  EXPECT_TRUE(attempt_->PreludeFailure());
  EXPECT_FALSE(ex_->client->closed()) << "the channel is the link client's to close";
}

// Once the attempt is gone the link client's prelude is refused, and nothing reads the channel.
TEST_F(StreamCredentialAttempt, TheLinkClientsPreludeOfAnAttemptGoneIsRefused) {
  std::shared_ptr<ClientAttempt> gone = NewAttempt();
  p2p::ruriclient::ClientStreamPrelude prelude = PreludeOf(gone);
  gone.reset();
  EXPECT_EQ(CodeOf(prelude(ex_->ctx, *ex_->client, verified_)), T(Code::kCustody));
  EXPECT_FALSE(ex_->client->closed());
}

}  // namespace
}  // namespace kiv::clients::streamcredential

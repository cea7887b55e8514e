#include "clients/ruri/pairing.h"

#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "clients/ruri/authority_testing.h"
#include "clients/ruri/custody_testing.h"
#include "clients/ruri/errors.h"
#include "clients/ruri/owned_testing.h"
#include "p2p/pairingdiagnostics/trace.h"

namespace kiv::clients::ruri {
namespace {

namespace diag = p2p::pairingdiagnostics;
using testing::CountingLease;
using testing::ScriptedTokens;

class Rows final : public diag::Sink {
 public:
  void Write(const diag::Row& row) noexcept override {
    std::lock_guard lock(mu_);
    rows_.push_back(row);
  }
  // The run's end rows (stage 32): result and code of each.
  std::vector<std::pair<int, int>> Ends() {
    std::lock_guard lock(mu_);
    std::vector<std::pair<int, int>> out;
    for (const diag::Row& r : rows_) {
      if (static_cast<int>(r.Stage) == 32) out.emplace_back(static_cast<int>(r.Result), static_cast<int>(r.Code));
    }
    return out;
  }

 private:
  std::mutex mu_;
  std::vector<diag::Row> rows_;
};

class RuriPairingTest : public testing::CustodyFixture {
 protected:
  void SetUp() override {
    CustodyFixture::SetUp();
    env_.SignalURL = "wss://127.0.0.1:1/signal";
    env_.OutboundPolicy.emplace();
    lease_ = std::make_shared<CountingLease>(f_.principal, SystemClock().Now() + std::chrono::hours(1));
    tokens_->next = lease_;
    ctx_ = diag::With(Context::Background(), trace_);
  }

  Result<PairOutcome> RunWith(const Environment& env, std::string operation, std::shared_ptr<Authority> authority) {
    Result<std::shared_ptr<Pairing>> pairing = Pairing::NewPairing(tokens_, custody_, env);
    EXPECT_TRUE(pairing);
    if (!pairing) return Fail(pairing.error());
    code_ = "ab12-cd34";
    PairRequest request;
    request.Operation = std::move(operation);
    request.Code = std::span<std::byte>(reinterpret_cast<std::byte*>(code_.data()), code_.size());
    request.DeviceLabel = "Laptop";
    return (*pairing)->Run(ctx_, authority, std::move(request));
  }
  bool CodeWiped() const { return code_.find_first_not_of('\0') == std::string::npos; }

  Environment env_;
  std::shared_ptr<ScriptedTokens> tokens_ = std::make_shared<ScriptedTokens>();
  std::shared_ptr<CountingLease> lease_;
  Rows rows_;
  std::shared_ptr<diag::Trace> trace_ = std::make_shared<diag::Trace>(SystemClock(), 1, 1, &rows_);
  Context ctx_ = Context::Background();
  std::string code_;
};

TEST_F(RuriPairingTest, NewPairingNeedsEndpointTokensAndCustody) {
  EXPECT_TRUE(Pairing::NewPairing(tokens_, custody_, env_));
  Environment no_url = env_;
  no_url.SignalURL.clear();
  EXPECT_TRUE(Is(Pairing::NewPairing(tokens_, custody_, no_url).error(), ErrUnavailable()));
  EXPECT_TRUE(Is(Pairing::NewPairing(nullptr, custody_, env_).error(), ErrUnavailable()));
  EXPECT_TRUE(Is(Pairing::NewPairing(tokens_, nullptr, env_).error(), ErrUnavailable()));
}

// Refused before any token is leased; the code is wiped all the same.
TEST_F(RuriPairingTest, BadOperationsAndNoAuthorityAreRefusedFirst) {
  struct Case {
    const char* name;
    std::string operation;
    bool authority;
  };
  const std::vector<Case> cases = {
      {"version 6", "9a8b7c6d-5e4f-6a3b-9c2d-1e0f9a8b7c6d", true},
      {"upper case", "9A8B7C6D-5E4F-4A3B-9C2D-1E0F9A8B7C6D", true},
      {"variant", "9a8b7c6d-5e4f-4a3b-7c2d-1e0f9a8b7c6d", true},
      {"empty", "", true},
      {"no authority", testing::kOperation, false},
  };
  for (const Case& c : cases) {
    Result<PairOutcome> r = RunWith(env_, c.operation, c.authority ? authority_ : nullptr);
    ASSERT_FALSE(r) << c.name;
    EXPECT_TRUE(Is(r.error(), ErrUnavailable())) << c.name << ": " << r.error().Text();
    EXPECT_TRUE(CodeWiped()) << c.name;
  }
  EXPECT_EQ(tokens_->asked.load(), 0);
  EXPECT_EQ(authority_->Registered(), 0u);
}

TEST_F(RuriPairingTest, ARetiredAuthorityEndsTheRunWithCode10) {
  authority_->Retire();
  Result<PairOutcome> r = RunWith(env_, testing::kOperation, authority_);
  ASSERT_FALSE(r);
  EXPECT_TRUE(Is(r.error(), ErrAuthorityRetired())) << r.error().Text();
  EXPECT_EQ(tokens_->asked.load(), 0);
  EXPECT_TRUE(CodeWiped());
  // The retirement step's refusal, then the run's failure, both with code 10.
  EXPECT_EQ(rows_.Ends(), (std::vector<std::pair<int, int>>{{5, 10}, {3, 10}}));
}

// Refused once the token is leased: the lease is closed once and no pin is written.
TEST_F(RuriPairingTest, LeaseAndModeRefusals) {
  struct Case {
    const char* name;
    std::function<void(CountingLease&, Environment&)> change;
    const Error& want;
  };
  const std::vector<Case> cases = {
      {"bad principal", [](CountingLease& l, Environment&) { l.principal = "someone"; }, ErrUnavailable()},
      {"expired", [](CountingLease& l, Environment&) { l.expires_at = SystemClock().Now() - std::chrono::seconds(1); },
       ErrUnavailable()},
      {"no retirement signal", [](CountingLease& l, Environment&) { l.retired.reset(); }, ErrUnavailable()},
      {"lease retired", [](CountingLease& l, Environment&) { l.retired->Fire(); }, ErrAuthorityRetired()},
      {"mode 3", [](CountingLease&, Environment& e) { e.EnrollmentMode = 3; }, ErrUnavailable()},
      {"mode 2 without enrolment custody", [](CountingLease&, Environment& e) { e.EnrollmentMode = 2; }, ErrUnavailable()},
  };
  for (const Case& c : cases) {
    auto lease = std::make_shared<CountingLease>(f_.principal, SystemClock().Now() + std::chrono::hours(1));
    Environment env = env_;
    c.change(*lease, env);
    tokens_->next = lease;
    Result<PairOutcome> r = RunWith(env, testing::kOperation, authority_);
    ASSERT_FALSE(r) << c.name;
    EXPECT_TRUE(Is(r.error(), c.want)) << c.name << ": " << r.error().Text();
    EXPECT_EQ(lease->closed.load(), 1) << c.name;
    EXPECT_TRUE(CodeWiped()) << c.name;
    EXPECT_EQ(authority_->Registered(), 0u) << c.name;
  }
  Result<VaultCustody::PinRecords> none = custody_->records(f_.principal);
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->pins.empty());
  EXPECT_TRUE(none->pending.empty());

  // A missing lease is refused.
  tokens_->next = nullptr;
  EXPECT_TRUE(Is(RunWith(env_, testing::kOperation, authority_).error(), ErrUnavailable()));
}

}  // namespace
}  // namespace kiv::clients::ruri

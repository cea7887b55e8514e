// Pairing runs against the test signalling service, the host played through a real pairing
// window, the pins stored in the real vault.
#include <chrono>
#include <future>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "clients/ruri/custody_testing.h"
#include "clients/ruri/enrollment.h"
#include "clients/ruri/errors.h"
#include "clients/ruri/owned_testing.h"
#include "clients/ruri/pairing.h"
#include "p2p/clientpairing/ceremony_testing.h"
#include "p2p/clientpairing/failure.h"
#include "p2p/pairingdiagnostics/trace.h"

namespace kiv::clients::ruri {
namespace {

namespace diag = p2p::pairingdiagnostics;
namespace cp = p2p::clientpairing;
using namespace std::chrono_literals;

class RuriPairingCeremonyTest : public testing::CustodyFixture {
 protected:
  void SetUp() override {
    CustodyFixture::SetUp();
    env_.SignalURL = service_.URL();
    env_.OutboundPolicy = cp::testing::fixture::Trusting(service_);
    lease_ = std::make_shared<testing::CountingLease>(std::string(p2p::pairing::testing::kPrincipal),
                                                      clock_.Now() + std::chrono::hours(1));
    tokens_->next = lease_;
    code_ = host_.code().Typed;
  }

  std::future<Result<PairOutcome>> Start(const std::string& operation = testing::kOperation) {
    Result<std::shared_ptr<Pairing>> made = Pairing::NewPairing(tokens_, custody_, env_);
    EXPECT_TRUE(made);
    pairing_ = *made;
    return std::async(std::launch::async, [this, operation] {
      PairRequest request;
      request.Operation = operation;
      request.Code = std::span<std::byte>(reinterpret_cast<std::byte*>(code_.data()), code_.size());
      request.DeviceLabel = "Laptop";
      request.Observe = [this](cp::Stage s) { stages_.push_back(static_cast<int>(s)); };
      return pairing_->Run(ctx_, authority_, std::move(request));
    });
  }
  static std::optional<Result<PairOutcome>> Wait(std::future<Result<PairOutcome>>& f) {
    if (f.wait_for(std::chrono::seconds(20)) != std::future_status::ready) return std::nullopt;
    return f.get();
  }
  bool CodeWiped() const { return code_.find_first_not_of('\0') == std::string::npos; }
  bool FrontEndTimer(diag::Result r) {
    return rows_.WaitFor([r](const diag::Row& row) { return row.Timer == diag::TimerSource::kFrontEnd && row.Result == r; });
  }

  cp::testing::fixture::Service service_{cp::testing::fixture::Options{.tls = false}};
  FakeClock clock_;
  cp::testing::Rows rows_;
  std::shared_ptr<diag::Trace> trace_ = std::make_shared<diag::Trace>(clock_, 1, 1, &rows_);
  cp::testing::ScriptedHost host_{clock_, service_};
  Context ctx_ = diag::With(Context::Background(clock_), trace_);
  Environment env_;
  std::shared_ptr<testing::ScriptedTokens> tokens_ = std::make_shared<testing::ScriptedTokens>();
  std::shared_ptr<testing::CountingLease> lease_;
  std::shared_ptr<Pairing> pairing_;
  std::string code_;
  std::vector<int> stages_;
};

TEST_F(RuriPairingCeremonyTest, ALegacyPairingCommitsTheHostsPin) {
  auto run = Start();
  ASSERT_TRUE(host_.ThroughHostPayload());
  ASSERT_TRUE(host_.ReadDevicePayload());
  auto claim = host_.ReadClaim();
  ASSERT_TRUE(claim);
  host_.SendAccept(claim->second);
  host_.SendPairOK();
  std::optional<Result<PairOutcome>> r = Wait(run);
  ASSERT_TRUE(r);
  ASSERT_TRUE(*r) << r->error().Text();
  EXPECT_EQ((*r)->HostName, "Lab Box");
  EXPECT_EQ((*r)->Targets, (std::vector<std::string>{"rdp", "vnc"}));
  EXPECT_FALSE((*r)->replaced);
  Result<HostPinRecord> pin = custody_->Pin(Context::Background(), p2p::pairing::testing::kPrincipal, (*r)->RuriRef);
  ASSERT_TRUE(pin) << pin.error().Text();
  EXPECT_EQ(pin->HostID, host_.HostID());
  EXPECT_EQ(pin->Enrollment.Label, "Laptop");
  EXPECT_EQ(pin->State, PinState::kServing);
  EXPECT_TRUE(custody_->records(p2p::pairing::testing::kPrincipal)->pending.empty());

  EXPECT_TRUE(CodeWiped());
  EXPECT_EQ(lease_->closed.load(), 1);
  EXPECT_EQ(authority_->Registered(), 0u);
  EXPECT_EQ(stages_, (std::vector<int>{1, 2}));
  EXPECT_TRUE(rows_.Has(static_cast<diag::Stage>(20), diag::Result::kSucceeded));
  EXPECT_TRUE(rows_.Has(diag::Stage::kAuthenticate, diag::Result::kSucceeded));
  EXPECT_TRUE(rows_.Has(diag::Stage::kTimerEvent, diag::Result::kTimerStopped));
  EXPECT_FALSE(rows_.Has(static_cast<diag::Stage>(32), diag::Result::kFailed));
  EXPECT_EQ(trace_->mode(), diag::Mode::kLegacy);
}

TEST_F(RuriPairingCeremonyTest, ALegacyCeremonyUnfinishedAfterFifteenSecondsIsAWrongOrExpiredCode) {
  auto run = Start();
  ASSERT_TRUE(host_.AnswerPakeA());
  ASSERT_TRUE(FrontEndTimer(diag::Result::kTimerArmed));
  clock_.Advance(14s);
  EXPECT_NE(run.wait_for(200ms), std::future_status::ready) << "ended before its deadline";
  clock_.Advance(1s);
  std::optional<Result<PairOutcome>> r = Wait(run);
  ASSERT_TRUE(r);
  ASSERT_FALSE(*r);
  EXPECT_EQ(cp::ClassOf(r->error()), cp::FailureClass::kCompletionTimedOut);
  EXPECT_EQ(r->error().Text(), "pairing code incorrect or expired");
  EXPECT_TRUE(rows_.Has(diag::Stage::kTimerEvent, diag::Result::kTimerFired));
  EXPECT_TRUE(rows_.Has(diag::Stage::kTimerEvent, diag::Result::kTimerStopped));
  EXPECT_TRUE(rows_.Has(static_cast<diag::Stage>(32), diag::Result::kFailed, static_cast<diag::Code>(cp::Failure{cp::FailureClass::kCompletionTimedOut}.DiagnosticCode())));
  EXPECT_TRUE(CodeWiped());
  EXPECT_EQ(lease_->closed.load(), 1);
}

TEST_F(RuriPairingCeremonyTest, RetirementDuringTheCeremonyEndsItAndLeavesThePendingPin) {
  auto run = Start();
  ASSERT_TRUE(host_.ThroughHostPayload());
  ASSERT_TRUE(host_.ReadDevicePayload());
  authority_->Retire();
  std::optional<Result<PairOutcome>> r = Wait(run);
  ASSERT_TRUE(r);
  ASSERT_FALSE(*r);
  EXPECT_TRUE(Is(r->error(), ErrAuthorityRetired())) << r->error().Text();
  EXPECT_TRUE(rows_.Has(static_cast<diag::Stage>(32), diag::Result::kRefused, static_cast<diag::Code>(10)));
  EXPECT_TRUE(rows_.Has(static_cast<diag::Stage>(32), diag::Result::kFailed, static_cast<diag::Code>(10)));
  Result<VaultCustody::PinRecords> records = custody_->records(p2p::pairing::testing::kPrincipal);
  ASSERT_TRUE(records);
  EXPECT_TRUE(records->pins.empty());
  EXPECT_EQ(records->pending.size(), 1u);
  EXPECT_TRUE(CodeWiped());
}

TEST_F(RuriPairingCeremonyTest, ARetiredTokenLeaseEndsTheCeremony) {
  auto run = Start();
  ASSERT_TRUE(host_.AnswerPakeA());
  lease_->retired->Fire();
  std::optional<Result<PairOutcome>> r = Wait(run);
  ASSERT_TRUE(r);
  ASSERT_FALSE(*r);
  EXPECT_TRUE(Is(r->error(), ErrAuthorityRetired())) << r->error().Text();
  EXPECT_EQ(lease_->closed.load(), 1);
}

// Pairing as an access device: a custody that protects its keys, the service's receipt key.
class RuriAccessPairingCeremonyTest : public RuriPairingCeremonyTest {
 protected:
  void SetUp() override {
    RuriPairingCeremonyTest::SetUp();
    Result<std::shared_ptr<VaultCustody>> made = VaultCustody::NewProtectedVaultCustody(
        NewServiceVaultPort(testing::CustodyFixture::service_, epoch_), fences_, testing::NewTestProtection(qualified_));
    ASSERT_TRUE(made);
    custody_ = *made;
    env_.EnrollmentMode = 2;
    env_.Lease.Pub = cp::testing::SignalKey().pub;
  }

  // Through the device's signed claim of the host's offer against the empty ledger.
  struct Offered {
    registry::HostAccessState ledger;
    p2p::pairing::AccessDeviceRequest request;
    cp::testing::HostMoves::AccessClaim claim;
  };
  std::optional<Offered> ThroughAccessClaim() {
    if (!host_.ThroughHostPayload()) return std::nullopt;
    std::optional<p2p::pairing::DeviceOffer> device = host_.ReadDevicePayload();
    if (!device) return std::nullopt;
    Offered o{host_.EmptyLedger(), {}, {}};
    o.request = host_.OfferFor(*device, o.ledger, "enroll-transaction-0001");
    if (!host_.SendOffer(o.request)) return std::nullopt;
    auto claim = host_.ReadAccessClaim(o.request);
    if (!claim) return std::nullopt;
    o.claim = std::move(*claim);
    return o;
  }
  // Whether a management reservation of the host can be taken now (under an authority of its own).
  bool ManagementFree() {
    Result<std::shared_ptr<ManagementReservation>> r =
        fences_->BeginManagement(Context::Background(), std::make_shared<testing::FakeAuthority>(),
                                 p2p::pairing::testing::kPrincipal, host_.HostID());
    if (!r) return false;
    (*r)->Close();
    return true;
  }

  std::shared_ptr<std::atomic<bool>> qualified_ = std::make_shared<std::atomic<bool>>(true);
};

TEST_F(RuriAccessPairingCeremonyTest, AnAccessDevicePairingCommitsTheGrantedPin) {
  auto run = Start();
  std::optional<Offered> o = ThroughAccessClaim();
  ASSERT_TRUE(o);
  // The host is held for management while the enrolment runs.
  EXPECT_FALSE(ManagementFree());
  const registry::HostAccessEvent event = host_.EnrollEvent(o->ledger, o->request);
  p2p::signal::AccessDeviceCommit commit{o->claim.authorization, event, {}};
  host_.SendAccept(o->claim.accept, &commit);
  const p2p::signal::AccessDeviceBundle bundle = host_.BundleFor(event, cp::testing::SignalKey());
  host_.SendPairOK(&bundle);
  std::optional<Result<PairOutcome>> r = Wait(run);
  ASSERT_TRUE(r);
  ASSERT_TRUE(*r) << r->error().Text();
  const std::string principal(p2p::pairing::testing::kPrincipal);
  Result<HostPinRecord> pin = custody_->AccessPin(Context::Background(), principal, (*r)->RuriRef);
  ASSERT_TRUE(pin) << pin.error().Text();
  EXPECT_EQ(pin->State, PinState::kServing);
  EXPECT_EQ(pin->Enrollment.Kind, cp::EnrollmentKind::kHostGranted);
  ASSERT_TRUE(pin->Enrollment.Request);
  EXPECT_EQ(*pin->Enrollment.Request, o->request);
  // The device enrolled with its default key, which is protected here.
  EXPECT_EQ(pin->KeyRef, keyReference(pin->Enrollment.DevicePub));
  const std::string p = *principalPrefix(principal);
  EXPECT_FALSE(Has(p + "access-pending/" + (*r)->RuriRef));
  EXPECT_TRUE(Has(p + "access-pending-history/" + (*r)->RuriRef + "/" + testing::kOperation));
  EXPECT_TRUE(custody_->records(principal)->pending.empty());
  EXPECT_TRUE(ManagementFree());
  EXPECT_TRUE(CodeWiped());
  EXPECT_EQ(lease_->closed.load(), 1);
  EXPECT_EQ(trace_->mode(), diag::Mode::kAccessDevice);
  // No legacy completion timer in this mode.
  for (const diag::Row& row : rows_.Take()) EXPECT_NE(row.Timer, diag::TimerSource::kFrontEnd);
}

TEST_F(RuriAccessPairingCeremonyTest, AnEnrolmentStagedButNotConfirmedAwaitsRecovery) {
  auto run = Start();
  std::optional<Offered> o = ThroughAccessClaim();
  ASSERT_TRUE(o);
  authority_->Retire();
  std::optional<Result<PairOutcome>> r = Wait(run);
  ASSERT_TRUE(r);
  ASSERT_FALSE(*r);
  EXPECT_EQ(r->error().Text(), "enrollment not confirmed; retry recovery or use a fresh Host code");
  EXPECT_EQ(cp::ClassOf(r->error()), cp::FailureClass::kEnrollmentUnconfirmed);
  const std::string principal(p2p::pairing::testing::kPrincipal);
  Result<VaultCustody::PinRecords> records = custody_->records(principal);
  ASSERT_TRUE(records);
  ASSERT_EQ(records->pending.size(), 1u);
  const std::string ref = records->pending[0].Candidate.RuriRef;
  EXPECT_EQ(EnrollmentPendingRef(r->error()), ref);
  Result<PendingAccess> staged = custody_->LoadPending(Context::Background(), principal, ref);
  ASSERT_TRUE(staged) << staged.error().Text();
  EXPECT_EQ(staged->Request, o->request);
  EXPECT_TRUE(ManagementFree());
  EXPECT_TRUE(CodeWiped());
}

TEST_F(RuriAccessPairingCeremonyTest, AccessDeviceModeNeedsTheReceiptKeyAndASigningKey) {
  env_.Lease.Pub.resize(31);
  Result<std::shared_ptr<Pairing>> made = Pairing::NewPairing(tokens_, custody_, env_);
  ASSERT_TRUE(made);
  PairRequest request;
  request.Operation = testing::kOperation;
  request.Code = std::span<std::byte>(reinterpret_cast<std::byte*>(code_.data()), code_.size());
  Result<PairOutcome> r = (*made)->Run(ctx_, authority_, std::move(request));
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().SameAs(ErrUnavailable())) << r.error().Text();
  EXPECT_TRUE(CodeWiped());
}

}  // namespace
}  // namespace kiv::clients::ruri

// Whole pairings: the host's pairing window on a host connection of its own, the device's
// ceremony on another, both through the test signalling service over TLS, which relays their
// legs by rendezvous. The host records what it grants in its paired store; the device's result
// must verify for its ceremony.
#include <chrono>
#include <memory>
#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "base/durable/test_dir.h"
#include "p2p/clientpairing/ceremony.h"
#include "p2p/clientpairing/ceremony_testing.h"
#include "p2p/ruri/hostaccess.h"
#include "p2p/ruri/paired.h"
#include "p2p/signal/client.h"

namespace kiv::p2p::clientpairing {

using pairing::testing::kPrincipal;

namespace {

using namespace std::chrono_literals;
using namespace testing;

// The host: its own connection to the service, on which it has opened its pairing window.
class ConnectedHost final : public HostMoves {
 public:
  ConnectedHost(Clock& clock, fixture::Service& service) : HostMoves(clock, 0x10), service_(service) {}

  // Dials, says hello and registers the window; true once the service has taken it.
  bool Open() {
    auto [ctx, cancel] = WithTimeout(Context::Background(), fixture::kWait);
    auto dialed = signal::DialWithPolicy(ctx, service_.URL(), Trusting(service_));
    if (!dialed) {
      ADD_FAILURE() << "host dial: " << dialed.error().Text();
      return false;
    }
    client_ = std::move(dialed->client);
    if (!client_->Hello(ctx, "host-token")) return false;
    const signal::RegisterPairingWindow reg = signal::fixture::WindowRegistration(
        identity(), dialed->challenge.Nonce, rendezvous(), (opened_at_ + 600s).UnixSeconds(), true);
    if (reg.HostId != HostID() || !client_->Send(ctx, reg)) return false;
    // The service answers a window registered with the capability.
    auto ok = client_->Recv(ctx);
    return ok && ok->Env.Type == signal::kTypeRegisterOK;
  }

  void Send(const std::string& text) override {
    auto [ctx, cancel] = WithTimeout(Context::Background(), fixture::kWait);
    auto env = signal::Peek(text);
    ASSERT_TRUE(env);
    Status sent = Fail(kiv::Error::New("unsent"));
    if (env->Type == signal::kTypePairClaimAccept) {
      sent = client_->Send(ctx, *signal::Unmarshal<signal::PairClaimAccept>(text));
    } else if (env->Type == signal::kTypePairOK) {
      sent = client_->Send(ctx, *signal::Unmarshal<signal::PairOK>(text));
    } else {
      sent = client_->Send(ctx, *signal::Unmarshal<signal::PakeLeg>(text));
    }
    EXPECT_TRUE(sent) << env->Type;
  }

  std::optional<Sent> Next() override {
    auto [ctx, cancel] = WithTimeout(Context::Background(), fixture::kWait);
    auto got = client_->Recv(ctx);
    if (!got) return std::nullopt;
    return ParseSent(std::string(got->Data.view()));
  }

 private:
  fixture::Service& service_;
  std::unique_ptr<signal::Client> client_;
};

class PairingEndToEndTest : public ::testing::Test {
 protected:
  fixture::Service service;  // TLS under the test's own root
  FakeClock clock{SystemClock().Now()};  // the service's windows end by the system clock
  ConnectedHost host{clock, service};
  durable::testing::TestDir dir;
  std::string store_path = dir / "paired.json";
  Rows rows;
  Context ctx = pairingdiagnostics::With(Context::Background(clock),
                                         std::make_shared<pairingdiagnostics::Trace>(clock, 1, 1, &rows));

  void SetUp() override { ASSERT_TRUE(host.Open()); }

  // A device given the host's QR text (with this service's address) or its typed code.
  std::unique_ptr<Prepared> Device(Mode mode, bool qr) {
    Input input(qr ? *pairing::EncodeQR(2, host.code().Rendezvous, host.code().Secret, service.URL())
                   : host.code().Typed);
    Config cfg = mode == Mode::kAccessDevice ? AccessConfig(service, input) : LegacyConfig(service, input);
    auto p = Prepare(std::move(cfg));
    EXPECT_TRUE(p);
    EXPECT_TRUE(input.Zeroed());
    return p ? std::move(*p) : nullptr;
  }

  ruri::HostAccessStore Store() const { return ruri::HostAccessStore{store_path, true, host.ConnectorPub()}; }
};

TEST_F(PairingEndToEndTest, LegacyPairingEndsInAStoredPairingAndAVerifiedResult) {
  auto device = Device(Mode::kLegacy, false);
  ASSERT_TRUE(device);
  Running run = Start(*device, ctx);

  ASSERT_TRUE(host.ThroughHostPayload());
  auto payload = host.ReadDevicePayload();
  ASSERT_TRUE(payload);
  auto claim = host.ReadClaim();
  ASSERT_TRUE(claim);
  // The host stores the device it accepted, then answers.
  const Bytes device_pub(payload->DevicePub.begin(), payload->DevicePub.end());
  auto stored = ruri::AppendPairedEntry(store_path, claim->first.Principal, device_pub, payload->DeviceLabel,
                                        clock.Now().UnixSeconds(), "");
  ASSERT_TRUE(stored) << stored.error().Text();
  host.SendAccept(claim->second);
  host.SendPairOK();

  auto r = run.Wait();
  ASSERT_TRUE(r);
  ASSERT_TRUE(*r) << (*r).error().Text();
  EXPECT_TRUE((*r)->VerifiedFor(device->CeremonyID()));
  EXPECT_EQ((*r)->Host.HostID, host.HostID());
  EXPECT_EQ((*r)->Enrollment.Kind, EnrollmentKind::kLegacyUnenrolled);

  auto loaded = ruri::LoadPairedStore(store_path);
  ASSERT_TRUE(loaded);
  auto entry = loaded->Lookup(kPrincipal);
  ASSERT_TRUE(entry);
  EXPECT_EQ(entry->DevicePub, (*r)->Enrollment.DevicePub);
  EXPECT_EQ(entry->Label, "Office laptop");
}

TEST_F(PairingEndToEndTest, AccessDevicePairingEndsInACommittedAcknowledgedEnrollmentAndAVerifiedResult) {
  ASSERT_TRUE(Store().MigrateV1(host.identity(), {}));  // an empty paired-access file
  auto device = Device(Mode::kAccessDevice, true);
  ASSERT_TRUE(device);
  Running run = Start(*device, ctx);

  ASSERT_TRUE(host.ThroughHostPayload());
  auto payload = host.ReadDevicePayload();
  ASSERT_TRUE(payload);
  EXPECT_EQ(host.window().AccessDevicePrincipal(), kPrincipal);
  // The driver offers against the principal's ledger as stored (none yet: revision 0).
  auto before = ruri::LoadPairedStore(store_path);
  ASSERT_TRUE(before);
  EXPECT_FALSE(before->LookupBinding(kPrincipal, host.HostID()));
  const registry::HostAccessState ledger = host.EmptyLedger();
  const pairing::AccessDeviceRequest request = host.OfferFor(*payload, ledger, "enroll-transaction-0001");
  ASSERT_TRUE(host.SendOffer(request));
  auto claim = host.ReadAccessClaim(request);
  ASSERT_TRUE(claim);

  // Committed to the ledger, receipted by the service, acknowledged by the host.
  const registry::HostAccessEvent event = host.EnrollEvent(ledger, request);
  auto committed = Store().CommitEnrollment(ledger.Revision, request.Label, event, "", {claim->authorization});
  ASSERT_TRUE(committed) << committed.error().Text();
  const signal::AccessDeviceBundle bundle = host.BundleFor(event, SignalKey());
  auto acknowledged = Store().Acknowledge(SignalKey().pub, bundle.Receipt, *bundle.Acknowledgment);
  ASSERT_TRUE(acknowledged) << acknowledged.error().Text();
  signal::AccessDeviceCommit commit{claim->authorization, event, {}};
  host.SendAccept(claim->accept, &commit);
  host.SendPairOK(&bundle);

  auto r = run.Wait();
  ASSERT_TRUE(r);
  ASSERT_TRUE(*r) << (*r).error().Text();
  const Result& res = **r;
  EXPECT_TRUE(res.VerifiedFor(device->CeremonyID()));
  EXPECT_EQ(res.Enrollment.Kind, EnrollmentKind::kHostGranted);
  EXPECT_EQ(res.Enrollment.EnrollmentID, "enroll-transaction-0001");

  // The host's store holds the device as active, its ledger one event on, nothing pending.
  auto after = ruri::LoadPairedStore(store_path);
  ASSERT_TRUE(after);
  auto active = after->LookupActiveDevice(kPrincipal, host.HostID(), res.Enrollment.DeviceID);
  ASSERT_TRUE(active);
  EXPECT_EQ(active->Grant.DevicePub, res.Enrollment.DevicePub);
  EXPECT_EQ(active->Label, "Office laptop");
  auto binding = after->LookupBinding(kPrincipal, host.HostID());
  ASSERT_TRUE(binding);
  EXPECT_EQ(binding->Access.Revision, 1u);
  EXPECT_TRUE(binding->Access.Events.back() == res.Enrollment.Bundle->Event);
  EXPECT_TRUE(after->PendingHostAccess().empty());
  auto outbox = after->HostAccessOutbox("enroll-transaction-0001");
  ASSERT_TRUE(outbox);
  EXPECT_EQ(outbox->Phase, ruri::kPhaseCommitted);
}

TEST_F(PairingEndToEndTest, ALegacyDeviceRefusesTheHostsOfferAndNothingIsStored) {
  ASSERT_TRUE(Store().MigrateV1(host.identity(), {}));
  auto device = Device(Mode::kLegacy, false);
  ASSERT_TRUE(device);
  Running run = Start(*device, ctx);

  ASSERT_TRUE(host.ThroughHostPayload());
  auto payload = host.ReadDevicePayload();
  ASSERT_TRUE(payload);
  ASSERT_TRUE(host.SendOffer(host.OfferFor(*payload, host.EmptyLedger(), "enroll-transaction-0001")));
  ASSERT_TRUE(host.Expect(signal::kTypePairClaim));  // sent at once by a legacy device, and ignored
  auto refusal = host.Expect(signal::kTypePakePayload);
  ASSERT_TRUE(refusal);
  auto members = signal::Unmarshal<pairing::PakePayload>(refusal->payload);
  ASSERT_TRUE(members);
  EXPECT_TRUE(Is(host.window().HandleProtocolRefusal(
                     pairing::PayloadMembers{members->Rendezvous, members->From, members->Sealed}, clock.Now()),
                 pairing::ErrProtocolUnsupported()));
  EXPECT_EQ(host.window().State(), pairing::WindowState::kClosed);
  EXPECT_FALSE(host.window().HoldsSecretsForTest());

  auto r = run.Wait();
  EXPECT_EQ(ClassOfOutcome(r), 6);
  auto stored = ruri::LoadPairedStore(store_path);
  ASSERT_TRUE(stored);
  EXPECT_FALSE(stored->LookupBinding(kPrincipal, host.HostID()));
}

TEST_F(PairingEndToEndTest, AnAccessDeviceGivesUpFifteenSecondsAfterItsPayloadWhenNoOfferComes) {
  ASSERT_TRUE(Store().MigrateV1(host.identity(), {}));
  auto device = Device(Mode::kAccessDevice, false);
  ASSERT_TRUE(device);
  Running run = Start(*device, ctx);

  ASSERT_TRUE(host.ThroughHostPayload());
  ASSERT_TRUE(host.ReadDevicePayload());
  // This host never offers.
  ASSERT_TRUE(rows.WaitFor([](const pairingdiagnostics::Row& row) {
    return row.Timer == pairingdiagnostics::TimerSource::kOfferWait &&
           row.Result == pairingdiagnostics::Result::kTimerArmed;
  }));
  clock.Advance(14s);
  EXPECT_FALSE(run.Wait(300ms));
  clock.Advance(1s);
  auto r = run.Wait();
  ASSERT_EQ(ClassOfOutcome(r), 11);
  EXPECT_EQ(DiagnosticCode(r->error()), 26);
  auto stored = ruri::LoadPairedStore(store_path);
  ASSERT_TRUE(stored);
  EXPECT_FALSE(stored->LookupBinding(kPrincipal, host.HostID()));
  EXPECT_EQ(host.window().State(), pairing::WindowState::kConfirmed);  // the host's own deadline is its affair
}

}  // namespace
}  // namespace kiv::p2p::clientpairing

// The first VNC connect over the link, end to end: kiv-link pairs with this device by its host
// code through the test signalling service and then serves x11vnc on Xvfb; the desktop client
// resolves the pinned host, opens an owned endpoint and runs the RFB client through it. The
// screen the client decodes must equal what xwd reads from the X server, pixel for pixel.
#include <signal.h>

#include <chrono>
#include <memory>
#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "clients/ruri/e2e/e2e_testing.h"
#include "clients/ruri/e2e/vnc_fixture_testing.h"

namespace kiv::clients::ruri {
namespace {

namespace fx = p2p::signal::fixture;
using e2e::kPrincipal;
using e2e::RuriVncEndToEnd;
using e2e::RuriVncRelayEndToEnd;
using namespace std::chrono_literals;

TEST_F(RuriVncEndToEnd, LegacyPairingThenADirectConnectShowsTheScreen) {
  std::optional<PairOutcome> paired = PairLegacy();
  ASSERT_TRUE(paired);
  Result<HostPinRecord> pin = custody_->Pin(Context::Background(), kPrincipal, paired->RuriRef);
  ASSERT_TRUE(pin) << pin.error().Text();
  EXPECT_EQ(pin->State, PinState::kServing);
  EXPECT_EQ(pin->Enrollment.Kind, clientpairing::EnrollmentKind::kLegacyUnenrolled);
  std::unique_ptr<e2e::LinkProcess> run = Serve(false);
  ASSERT_TRUE(run);
  ConnectAndSee(paired->RuriRef, 11, "ruri-direct");
}

// Pairing as an access device: a custody that protects its keys, enrolled by kiv-link once its
// operator types the approval token it shows.
TEST_F(RuriVncEndToEnd, AccessDevicePairingEnrolsThisDeviceWithKivLink) {
  ASSERT_TRUE(UseProtectedCustody());
  std::optional<PairOutcome> paired = PairAccessDevice();
  ASSERT_TRUE(paired);
  Result<HostPinRecord> pin = custody_->AccessPin(Context::Background(), kPrincipal, paired->RuriRef);
  ASSERT_TRUE(pin) << pin.error().Text();
  EXPECT_EQ(pin->State, PinState::kServing);
  EXPECT_EQ(pin->Enrollment.Kind, clientpairing::EnrollmentKind::kHostGranted);
  EXPECT_EQ(pin->KeyRef, keyReference(pin->Enrollment.DevicePub));
}

// An enrolled access device connects with its enrolment key and sees the host's screen.
TEST_F(RuriVncEndToEnd, AccessDeviceConnectShowsTheScreen) {
  ASSERT_TRUE(UseProtectedCustody());
  std::optional<PairOutcome> paired = PairAccessDevice();
  ASSERT_TRUE(paired);
  std::unique_ptr<e2e::LinkProcess> run = Serve(true);
  ASSERT_TRUE(run);
  ConnectAndSee(paired->RuriRef, 21, "ruri-direct");
  if (HasFailure()) ADD_FAILURE() << run->Output();
}

// kiv-link killed while a session runs: the endpoint sees the link go, classifies it as a
// network error, dies and finalises, and the host is free again.
TEST_F(RuriVncEndToEnd, KivLinkKilledMidSessionEndsTheEndpointAndFreesTheHost) {
  std::optional<PairOutcome> paired = PairLegacy();
  ASSERT_TRUE(paired);
  std::unique_ptr<e2e::LinkProcess> run = Serve(false);
  ASSERT_TRUE(run);
  std::shared_ptr<Gate> gate = NewGate();
  ASSERT_TRUE(gate);
  screen_.PaintRandom(41, 0, 0, width_, height_);
  std::pair<Context, Canceler> session = WithCancel(Context::Background());
  Result<Connected> c = Connect(session.first, gate, paired->RuriRef);
  ASSERT_TRUE(c) << c.error().Text();
  e2e::FrameReader reader(*c->remote);
  ASSERT_TRUE(reader.Start(session.first));
  ASSERT_TRUE(reader.Request(session.first, false));
  ASSERT_TRUE(reader.NextUpdate(session.first));
  EXPECT_TRUE(HostBusy(fences_, c->host_id));

  ASSERT_EQ(::kill(run->pid(), SIGKILL), 0);
  EXPECT_EQ(run->Wait(), 128 + SIGKILL);
  auto bounded = WithTimeout(Context::Background(), 60s);
  ASSERT_TRUE(c->endpoint->Done()->Wait(bounded.first)) << "the endpoint outlived its link";
  const std::optional<Error> lost = c->endpoint->NetworkError();
  ASSERT_TRUE(lost) << "no network error recorded";
  EXPECT_EQ(NetworkOutcome(lost).Code, "KIV_RURI_TRANSPORT_LOST") << lost->Text();
  EXPECT_EQ(c->endpoint->DialAddress().port, 0);
  EXPECT_TRUE(testing::Eventually([&] { return !HostBusy(fences_, c->host_id) && !gate->HasLive(kPrincipal, c->host_id); }));
  c->remote->Close();
  session.second();
}

TEST_F(RuriVncRelayEndToEnd, ALegacyPairedHostsScreenThroughCoturn) {
  std::optional<PairOutcome> paired = PairLegacy();
  ASSERT_TRUE(paired);
  std::unique_ptr<e2e::LinkProcess> run = Serve(false);
  ASSERT_TRUE(run);
  ConnectAndSee(paired->RuriRef, 31, "ruri-relay-forced");
  EXPECT_TRUE(coturn_->WaitForOutput("user <relayuser>: incoming packet ALLOCATE processed, success", 10'000))
      << coturn_->Output();
}

}  // namespace
}  // namespace kiv::clients::ruri

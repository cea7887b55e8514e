// The first VNC connect over the link, end to end: kiv-link pairs with this device by its host
// code through the test signalling service and then serves x11vnc on Xvfb; the desktop client
// resolves the pinned host, opens an owned endpoint and runs the RFB client through it. The
// screen the client decodes must equal what xwd reads from the X server, pixel for pixel.
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <system_error>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "clients/ruri/accessdevices.h"
#include "clients/ruri/e2e/e2e_testing.h"
#include "clients/ruri/e2e/vnc_fixture_testing.h"
#include "clients/ruri/errors.h"
#include "clients/ruri/forget.h"
#include "clients/vault/devicekey/userroot.h"

namespace kiv::clients::ruri {
namespace {

namespace fx = p2p::signal::fixture;
using e2e::kPrincipal;
using e2e::kVncPassword;
using e2e::RuriVncEndToEnd;
using e2e::RuriVncRelayEndToEnd;
using e2e::RuriVncStrictProxyEndToEnd;
using e2e::RuriXvncEndToEnd;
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
  // The enrolment key is stored only wrapped, under the user-scope root made in the data root.
  std::optional<Bytes> stored = Get(*principalPrefix(std::string(kPrincipal)) + "keys/" + pin->KeyRef);
  ASSERT_TRUE(stored);
  EXPECT_NE(stored->size(), 32u);
  EXPECT_NE(AsText(*stored).find("\"Ciphertext\""), std::string::npos);
  struct stat st {};
  ASSERT_EQ(lstat(vault::devicekey::UserScopeRootPath(vault::testing::VaultFolderTest::dir_).c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0600u);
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

// Sessions that end in order record no network failure, so the session's own outcome stands:
// the viewer leaving, an explicit close, and the host's VNC server refusing the password.
TEST_F(RuriVncEndToEnd, OrderlyEndsRecordNoLostTransport) {
  std::optional<PairOutcome> paired = PairLegacy();
  ASSERT_TRUE(paired);
  std::unique_ptr<e2e::LinkProcess> run = Serve(false);
  ASSERT_TRUE(run);
  std::shared_ptr<Gate> gate = NewGate();
  ASSERT_TRUE(gate);
  Screen().PaintRandom(71, 0, 0, width_, height_);
  struct Row {
    const char* name;
    bool wrong_password;
    bool owner_closes;  // else the viewer closes its connection
  };
  const Row rows[] = {
      {"the viewer leaves", false, false},
      {"an explicit close", false, true},
      {"a refused VNC password", true, false},
  };
  std::string host_id;  // known from the first connect; the refused password comes last
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    std::pair<Context, Canceler> session = WithCancel(Context::Background());
    std::shared_ptr<OwnedEndpoint> endpoint;
    if (row.wrong_password) {
      Result<std::shared_ptr<OwnedEndpoint>> opened = OpenEndpoint(session.first, gate, paired->RuriRef);
      ASSERT_TRUE(opened) << opened.error().Text();
      endpoint = *opened;
      rfbproxy::Options o = VncOptions(rfbproxy::kPolicyRequire);
      o.PasswordProvider = [](const Context&) {
        const std::string_view wrong = "not-the-password";
        return rfbproxy::PasswordGrant{
            Secret(Bytes(reinterpret_cast<const std::byte*>(wrong.data()), reinterpret_cast<const std::byte*>(wrong.data()) + wrong.size())),
            [] {}, Ok()};
      };
      Result<std::shared_ptr<rfbproxy::Remote>> remote = rfbproxy::ConnectOverRuri(session.first, endpoint, std::move(o));
      ASSERT_FALSE(remote);
      EXPECT_TRUE(Is(remote.error(), rfbproxy::ErrAuthenticationFailed())) << remote.error().Text();
    } else {
      Result<Connected> c = Connect(session.first, gate, paired->RuriRef);
      ASSERT_TRUE(c) << c.error().Text();
      endpoint = c->endpoint;
      host_id = c->host_id;
      e2e::FrameReader reader(*c->remote);
      ASSERT_TRUE(reader.Start(session.first));
      ASSERT_TRUE(reader.Request(session.first, false));
      ASSERT_TRUE(reader.NextUpdate(session.first));
      if (row.owner_closes) {
        endpoint->Close();
        c->remote->Close();
      } else {
        c->remote->Close();
      }
    }
    auto bounded = WithTimeout(Context::Background(), 60s);
    ASSERT_TRUE(endpoint->Done()->Wait(bounded.first)) << "the endpoint outlived its session";
    endpoint->Close();
    const std::optional<Error> recorded = endpoint->NetworkError();
    EXPECT_FALSE(recorded) << recorded->Text();
    EXPECT_EQ(NetworkOutcome(recorded).Code, "");
    session.second();
    ASSERT_FALSE(host_id.empty());
    EXPECT_TRUE(testing::Eventually([&] { return !HostBusy(fences_, host_id) && !gate->HasLive(kPrincipal, host_id); }));
  }
}

// The management of an enrolled device's access at the host, through the service to kiv-link.
class RuriAccessDevicesEndToEnd : public RuriVncEndToEnd {
 protected:
  // Pairs as an access device and serves; the ruri ref of the pin, or empty.
  std::string EnrolAndServe() {
    if (!UseProtectedCustody()) {
      ADD_FAILURE() << "no protected custody";
      return {};
    }
    std::optional<PairOutcome> paired = PairAccessDevice();
    if (!paired) return {};
    run_ = Serve(true);
    if (!run_) return {};
    env_.ManagementEnabled = true;
    Result<std::shared_ptr<AccessDevices>> made = AccessDevices::NewAccessDevices(tokens_, custody_, fences_, env_);
    EXPECT_TRUE(made) << made.error().Text();
    if (!made) return {};
    devices_ = *made;
    return paired->RuriRef;
  }
  HostPinRecord Retained(const std::string& ruri_ref) {
    Result<HostPinRecord> pin = custody_->RetainedPin(Context::Background(), kPrincipal, ruri_ref);
    EXPECT_TRUE(pin) << pin.error().Text();
    return pin ? *pin : HostPinRecord{};
  }
  // The messages kiv-link's serving connection sent so far, by type.
  std::vector<boost::json::object> HostSent(std::string_view type) {
    std::vector<boost::json::object> out;
    for (std::optional<std::string> m; host_run_ && (m = host_run_->Next(0ms));) {
      boost::json::object o = boost::json::parse(*m).as_object();
      if (e2e::Member(o, "type") == type) out.push_back(std::move(o));
    }
    return out;
  }

  // Whether a file of kiv-link's state folder holds the text.
  bool HostStateHolds(const std::string& text) {
    for (const auto& entry : std::filesystem::recursive_directory_iterator(dir_ / "state")) {
      if (!entry.is_regular_file()) continue;
      std::ifstream in(entry.path(), std::ios::binary);
      const std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
      if (bytes.find(text) != std::string::npos) return true;
    }
    return false;
  }

  // While lose_revoked_ holds, the host's next revocation answer is taken out (kept in lost_) and
  // a refusal of the same request goes to the device instead.
  void Adjust(fx::Options& o) override {
    o.management_answer = [this](std::string answer) {
      std::lock_guard lock(mu_);
      boost::json::object m = boost::json::parse(answer).as_object();
      if (!lose_revoked_ || e2e::Member(m, "type") != "access-device-management-revoked") return answer;
      lose_revoked_ = false;
      lost_.push_back(answer);
      m.erase("revocation");
      m["type"] = "access-device-management-refused";
      m["error"] = "unavailable";
      return std::string(boost::json::serialize(m));
    };
  }

  std::unique_ptr<e2e::LinkProcess> run_;
  std::shared_ptr<AccessDevices> devices_;
  std::mutex mu_;
  bool lose_revoked_ = false;      // guarded by mu_
  std::vector<std::string> lost_;  // guarded by mu_
};

// The host lists this device, alone and active, and the listing catches up on the host's
// notifications: this device's own enrolment, settled by the service, is retained with its
// revision as the cursor, and the pin records the host's state as its checkpoint.
TEST_F(RuriAccessDevicesEndToEnd, ListShowsThisDeviceActive) {
  const std::string principal_prefix = *principalPrefix(kPrincipal);
  const std::string ruri_ref = EnrolAndServe();
  ASSERT_FALSE(ruri_ref.empty());
  const HostPinRecord before = Retained(ruri_ref);
  ASSERT_EQ(before.State, PinState::kServing);
  Result<std::uint64_t> cursor = custody_->accessNotificationCursor(before);
  ASSERT_TRUE(cursor) << cursor.error().Text();
  EXPECT_EQ(*cursor, 0u);

  Result<std::vector<AccessDeviceView>> views = devices_->List(Context::Background(), authority_, ruri_ref);
  ASSERT_TRUE(views) << views.error().Text() << "\n" << run_->Output();
  ASSERT_EQ(views->size(), 1u);
  const AccessDeviceView& me = views->front();
  EXPECT_TRUE(me.CurrentDevice);
  EXPECT_EQ(me.State, "active");
  EXPECT_EQ(me.Label, "Desk");
  EXPECT_EQ(me.DeviceID, before.Enrollment.DeviceID);
  EXPECT_EQ(me.Fingerprint, before.Enrollment.DeviceID);
  EXPECT_EQ(me.EnrollmentID, before.Enrollment.EnrollmentID);

  const HostPinRecord after = Retained(ruri_ref);
  EXPECT_EQ(after.State, PinState::kServing);
  ASSERT_TRUE(after.ObservedCheckpoint) << "the host's state was not observed";
  EXPECT_EQ(after.ObservedCheckpoint->DeviceID, before.Enrollment.DeviceID);
  cursor = custody_->accessNotificationCursor(after);
  ASSERT_TRUE(cursor) << cursor.error().Text();
  EXPECT_EQ(*cursor, after.ObservedCheckpoint->Revision) << "the enrolment notice was not retained";
  EXPECT_GT(*cursor, 0u);
  const std::string notice = principal_prefix + "notification/" + ruri_ref + "/" + after.ObservedCheckpoint->TransactionID;
  EXPECT_TRUE(Has(notice)) << notice;

  // A second listing finds nothing new and the same device.
  Result<std::vector<AccessDeviceView>> again = devices_->List(Context::Background(), authority_, ruri_ref);
  ASSERT_TRUE(again) << again.error().Text();
  EXPECT_EQ(*again, *views);
  // Both catch-ups proved this device's key to the service, the second from the cursor.
  EXPECT_EQ(signal_->WatchesVerified(), 2u);
}

// Revoking this device: refused without a word to the host while a session runs; once it has
// ended the host revokes the enrolment, the pin carries the host's revoke event, and the next
// connect is refused as revoked.
TEST_F(RuriAccessDevicesEndToEnd, RevokeThisDeviceEndsItsAccess) {
  const std::string ruri_ref = EnrolAndServe();
  ASSERT_FALSE(ruri_ref.empty());
  const HostPinRecord before = Retained(ruri_ref);
  std::shared_ptr<Gate> gate = NewGate();
  ASSERT_TRUE(gate);
  std::pair<Context, Canceler> session = WithCancel(Context::Background());
  Result<Connected> live = Connect(session.first, gate, ruri_ref);
  ASSERT_TRUE(live) << live.error().Text();
  (void)HostSent("");  // what kiv-link sent until now
  const std::string pin_key = *principalPrefix(kPrincipal) + "pin/" + ruri_ref;
  const std::optional<Bytes> serving = Get(pin_key);
  ASSERT_TRUE(serving);

  const std::string operation = "5b6c7d8e-9f0a-4b1c-8d2e-3f4a5b6c7d8e";
  Result<RevokeOutcome> busy = devices_->RevokeThisDevice(Context::Background(), authority_, ruri_ref, operation);
  ASSERT_FALSE(busy);
  EXPECT_TRUE(Is(busy.error(), ErrHostFenceBusy())) << busy.error().Text();
  Result<std::vector<AccessDeviceView>> listed = devices_->List(Context::Background(), authority_, ruri_ref);
  ASSERT_FALSE(listed);
  EXPECT_TRUE(Is(listed.error(), ErrHostFenceBusy())) << listed.error().Text();
  EXPECT_EQ(Retained(ruri_ref).State, PinState::kServing);
  EXPECT_TRUE(HostSent("access-device-management-challenge").empty()) << "the host was asked while a session ran";

  EXPECT_TRUE(live->remote->Close());
  EXPECT_TRUE(live->endpoint->Close());
  session.second();
  ASSERT_TRUE(testing::Eventually([&] { return !HostBusy(fences_, live->host_id); }));

  Result<RevokeOutcome> revoked = devices_->RevokeThisDevice(Context::Background(), authority_, ruri_ref, operation);
  ASSERT_TRUE(revoked) << revoked.error().Text() << "\n" << run_->Output();
  EXPECT_TRUE(revoked->revoked);
  std::vector<boost::json::object> answers = HostSent("access-device-management-revoked");
  ASSERT_EQ(answers.size(), 1u) << "kiv-link did not answer the revocation itself";
  const boost::json::object& revocation = answers.front().at("revocation").as_object();
  EXPECT_EQ(revocation.at("pendingSync").as_bool(), revoked->pending_sync);
  const boost::json::object& event = revocation.at("event").as_object();
  EXPECT_EQ(e2e::Member(event, "operation"), "revoke");
  EXPECT_EQ(e2e::Member(event, "deviceId"), before.Enrollment.DeviceID);
  EXPECT_EQ(e2e::Member(event, "enrollmentId"), before.Enrollment.EnrollmentID);

  const std::string transaction = e2e::Member(event, "transactionId");
  ASSERT_FALSE(transaction.empty());
  EXPECT_TRUE(HostStateHolds(transaction)) << "kiv-link kept no record of the revocation";

  const HostPinRecord after = Retained(ruri_ref);
  EXPECT_EQ(after.State, PinState::kRevoked);
  EXPECT_EQ(after.KeyRef, before.KeyRef);

  Result<Connected> refused = Connect(Context::Background(), gate, ruri_ref);
  ASSERT_FALSE(refused) << "a revoked device connected";
  EXPECT_TRUE(Is(refused.error(), ErrAccessRevoked())) << refused.error().Text();
  EXPECT_EQ(NetworkOutcome(refused.error()).Code, "KIV_RURI_ACCESS_REVOKED") << refused.error().Text();
  Result<std::vector<AccessDeviceView>> gone = devices_->List(Context::Background(), authority_, ruri_ref);
  EXPECT_FALSE(gone) << "a revoked device listed the host's devices";

  // This device's serving pin put back, as from a copy of the vault taken before: the connect
  // reaches kiv-link, which refuses the revoked device itself; the service ends the session, and
  // the endpoint ends soon after with the refusal, long before the client's own 65 s wait for an
  // answer would end it.
  ASSERT_TRUE(Put(pin_key, *serving));
  (void)HostSent("");
  auto bounded = WithTimeout(Context::Background(), 60s);
  std::shared_ptr<OwnedEndpoint> opened;
  const auto started = std::chrono::steady_clock::now();
  Result<Connected> stale = Connect(bounded.first, gate, ruri_ref, nullptr, &opened);
  EXPECT_FALSE(stale) << "kiv-link served a revoked device";
  if (stale) stale->remote->Close();
  ASSERT_TRUE(opened) << "the endpoint did not open";
  EXPECT_TRUE(testing::Eventually([&] { return opened->Done()->Fired(); }))
      << "the endpoint did not end after the host refused it";
  EXPECT_LT(std::chrono::steady_clock::now() - started, 30s) << "the refusal took as long as the client's own waits";
  std::optional<Error> ended = opened->NetworkError();
  ASSERT_TRUE(ended) << "the endpoint recorded no network error";
  EXPECT_EQ(NetworkOutcome(*ended).Code, "KIV_RURI_ACCESS_REVOKED") << ended->Text();
  EXPECT_TRUE(opened->Close());
  std::vector<boost::json::object> byes;
  EXPECT_TRUE(testing::Eventually([&] {
    for (boost::json::object& bye : HostSent("bye")) byes.push_back(std::move(bye));
    return !byes.empty();
  }));
  ASSERT_EQ(byes.size(), 1u);
  EXPECT_EQ(e2e::Member(byes.front(), "reason"), "identity");

  // A listing from that copy: the host refuses to list for a revoked device, then answers the
  // receipt request with its revoke event, and the pin ends revoked again.
  ASSERT_EQ(Retained(ruri_ref).State, PinState::kServing);
  (void)HostSent("");
  Result<std::vector<AccessDeviceView>> receipted = devices_->List(Context::Background(), authority_, ruri_ref);
  ASSERT_FALSE(receipted);
  EXPECT_TRUE(Is(receipted.error(), ErrEnrollmentNonServing())) << receipted.error().Text();
  EXPECT_EQ(Retained(ruri_ref).State, PinState::kRevoked);
  std::vector<boost::json::object> receipts = HostSent("access-device-management-revoked");
  ASSERT_EQ(receipts.size(), 1u);
  const boost::json::object& receipt = receipts.front().at("revocation").as_object();
  EXPECT_EQ(e2e::Member(receipt.at("request").as_object(), "operation"), "self-revoke-receipt");
  EXPECT_EQ(receipt.at("event"), revocation.at("event"));
}

// A revocation whose answer never reached this device: the host has revoked it and the pin
// holds the retained intent; the next call, with another operation id, resumes that intent and
// ends with the host's revoke event.
TEST_F(RuriAccessDevicesEndToEnd, ARevocationWhoseAnswerWasLostIsResumed) {
  const std::string ruri_ref = EnrolAndServe();
  ASSERT_FALSE(ruri_ref.empty());
  const HostPinRecord before = Retained(ruri_ref);
  {
    std::lock_guard lock(mu_);
    lose_revoked_ = true;
  }
  Result<RevokeOutcome> first =
      devices_->RevokeThisDevice(Context::Background(), authority_, ruri_ref, "5b6c7d8e-9f0a-4b1c-8d2e-3f4a5b6c7d8e");
  ASSERT_FALSE(first) << "the revocation's answer was not taken out";
  std::string lost;
  {
    std::lock_guard lock(mu_);
    ASSERT_EQ(lost_.size(), 1u);
    lost = lost_.front();
  }
  const boost::json::object lost_event =
      boost::json::parse(lost).as_object().at("revocation").as_object().at("event").as_object();
  EXPECT_EQ(e2e::Member(lost_event, "deviceId"), before.Enrollment.DeviceID);
  EXPECT_TRUE(HostStateHolds(e2e::Member(lost_event, "transactionId"))) << "kiv-link did not revoke";
  EXPECT_EQ(Retained(ruri_ref).State, PinState::kRevocationRetained);

  Result<RevokeOutcome> resumed =
      devices_->RevokeThisDevice(Context::Background(), authority_, ruri_ref, "6c7d8e9f-0a1b-4c2d-9e3f-4a5b6c7d8e9f");
  ASSERT_TRUE(resumed) << resumed.error().Text() << "\n" << run_->Output();
  EXPECT_TRUE(resumed->revoked);
  const HostPinRecord after = Retained(ruri_ref);
  EXPECT_EQ(after.State, PinState::kRevoked);
  EXPECT_EQ(after.KeyRef, before.KeyRef);
  std::vector<boost::json::object> answers = HostSent("access-device-management-revoked");
  ASSERT_EQ(answers.size(), 2u);
  const boost::json::object& event = answers.back().at("revocation").as_object().at("event").as_object();
  EXPECT_EQ(e2e::Member(event, "deviceId"), before.Enrollment.DeviceID);
  EXPECT_EQ(e2e::Member(event, "enrollmentId"), before.Enrollment.EnrollmentID);
  EXPECT_EQ(event, lost_event) << "the host revoked the device twice";
}

// A profile deletion forgets what the profile needed on this device: first the target alone (a
// live session of it ends, the pin stays and the target is refused), then the whole host (every
// record of the link ref goes). The second forget is finished from the intent left behind, as
// the purge worker finds it.
TEST_F(RuriVncEndToEnd, ATargetForgetThenAWholeHostForget) {
  const std::string principal_prefix = *principalPrefix(kPrincipal);
  std::optional<PairOutcome> paired = PairLegacy();
  ASSERT_TRUE(paired);
  const std::string& ruri_ref = paired->RuriRef;
  std::unique_ptr<e2e::LinkProcess> run = Serve(false);
  ASSERT_TRUE(run);
  std::shared_ptr<Gate> gate = NewGate();
  ASSERT_TRUE(gate);
  std::pair<Context, Canceler> session = WithCancel(Context::Background());
  Result<Connected> live = Connect(session.first, gate, ruri_ref);
  ASSERT_TRUE(live) << live.error().Text();

  LocalForgetIntent target;
  target.Scope = std::string(64, 'a');
  target.ProfileID = "profile-1";
  target.ProfileLogicalID = "logical-1";
  target.Principal = std::string(kPrincipal);
  target.CredentialLogicalID = "credential-1";
  target.DeviceCredentialID = "device-credential-1";
  target.ExpectedGeneration = 2;
  target.RuriRef = ruri_ref;
  target.Tag = "vnc";
  target.ForgetTarget = true;
  Result<LocalForgetIntent> begun = custody_->BeginLocalForget(Context::Background(), target);
  ASSERT_TRUE(begun) << begun.error().Text();
  EXPECT_EQ(begun->HostID, live->host_id);
  EXPECT_EQ(begun->V, 1);
  auto bounded = WithTimeout(Context::Background(), 60s);
  EXPECT_TRUE(live->endpoint->Done()->Wait(bounded.first)) << "the forgotten target's session lives on";
  EXPECT_TRUE(testing::Eventually([&] { return !gate->HasLive(kPrincipal, live->host_id); }));
  live->remote->Close();
  session.second();
  Result<std::vector<LocalForgetIntent>> pending = custody_->LocalForgetIntents(Context::Background());
  ASSERT_TRUE(pending) << pending.error().Text();
  EXPECT_EQ(*pending, std::vector<LocalForgetIntent>{*begun});
  ASSERT_TRUE(custody_->FinishLocalForget(Context::Background(), *begun));
  pending = custody_->LocalForgetIntents(Context::Background());
  ASSERT_TRUE(pending);
  EXPECT_TRUE(pending->empty());

  Result<HostPinRecord> kept = custody_->RetainedPin(Context::Background(), kPrincipal, ruri_ref);
  ASSERT_TRUE(kept) << kept.error().Text();
  EXPECT_EQ(kept->State, PinState::kServing);
  EXPECT_TRUE(Has(principal_prefix + "local-forgotten/" + live->host_id + "/vnc"));
  Result<Connected> refused = Connect(Context::Background(), gate, ruri_ref);
  ASSERT_FALSE(refused) << "a forgotten target connected";
  EXPECT_TRUE(Is(refused.error(), ErrUnavailable())) << refused.error().Text();

  LocalForgetIntent host = target;
  host.ProfileID = "profile-2";
  host.ForgetHost = true;
  begun = custody_->BeginLocalForget(Context::Background(), host);
  ASSERT_TRUE(begun) << begun.error().Text();
  EXPECT_TRUE(Has(principal_prefix + "local-forgotten/" + live->host_id + "/*"));
  // Left behind, as by a crash before the profile was deleted; the purge worker finds it.
  pending = custody_->LocalForgetIntents(Context::Background());
  ASSERT_TRUE(pending) << pending.error().Text();
  ASSERT_EQ(pending->size(), 1u);
  ASSERT_TRUE(custody_->FinishLocalForget(Context::Background(), pending->front()));
  EXPECT_FALSE(Has(principal_prefix + "pin/" + ruri_ref));
  EXPECT_FALSE(Has(principal_prefix + "local-forgotten/" + live->host_id + "/*"));
  EXPECT_FALSE(Has(LocalForgetKey(host)));
  EXPECT_FALSE(custody_->RetainedPin(Context::Background(), kPrincipal, ruri_ref));
  EXPECT_FALSE(Has(principal_prefix + "local-forgotten/" + live->host_id + "/vnc"));
  Result<std::map<std::string, std::string>> pins = custody_->Pins(Context::Background(), kPrincipal);
  ASSERT_TRUE(pins) << pins.error().Text();
  EXPECT_TRUE(pins->empty());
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

// The UDP sockets and listening TCP sockets among process pid's descriptors (what an ICE agent
// opens for its host and relay candidates); -1 when they cannot be read.
int AgentSockets(int pid) {
  std::set<std::string> inodes;
  std::error_code ec;
  for (std::filesystem::directory_iterator it("/proc/" + std::to_string(pid) + "/fd", ec), end; !ec && it != end;
       it.increment(ec)) {
    std::error_code link_ec;
    const std::string target = std::filesystem::read_symlink(it->path(), link_ec).string();
    if (!link_ec && target.rfind("socket:[", 0) == 0) inodes.insert(target.substr(8, target.size() - 9));
  }
  if (ec) return -1;
  int n = 0;
  for (const char* table : {"udp", "udp6", "tcp", "tcp6"}) {
    std::ifstream in(std::string("/proc/net/") + table);
    std::string line;
    std::getline(in, line);  // the heading
    const bool tcp = table[0] == 't';
    while (std::getline(in, line)) {
      std::istringstream fields(line);
      std::string slot, local, remote, state, queues, timer, retransmits, uid, timeout, inode;
      fields >> slot >> local >> remote >> state >> queues >> timer >> retransmits >> uid >> timeout >> inode;
      if (tcp && state != "0A") continue;  // listening only
      if (inodes.count(inode)) ++n;
    }
  }
  return n;
}

// coturn killed under a relayed session: the endpoint sees the link go and records a lost
// transport, and once both ends have let the session go, neither this process nor kiv-link holds
// a UDP or listening TCP socket more than after an earlier relayed session that closed normally.
TEST_F(RuriVncRelayEndToEnd, CoturnKilledMidSessionLeavesNoSocketOpen) {
  std::optional<PairOutcome> paired = PairLegacy();
  ASSERT_TRUE(paired);
  std::unique_ptr<e2e::LinkProcess> run = Serve(false);
  ASSERT_TRUE(run);
  std::shared_ptr<Gate> gate = NewGate();
  ASSERT_TRUE(gate);
  Screen().PaintRandom(61, 0, 0, width_, height_);
  auto seen = [&](const Context& session) -> Result<Connected> {
    Result<Connected> c = Connect(session, gate, paired->RuriRef);
    if (!c) return c;
    e2e::FrameReader reader(*c->remote);
    Status s = reader.Start(session);
    if (s) s = reader.Request(session, false);
    if (s) s = reader.NextUpdate(session);
    if (!s) return Fail(s.error());
    EXPECT_EQ(c->endpoint->NetworkStatus().transport, "ruri-relay-forced");
    return c;
  };
  const int link = run->pid();
  const int mine = static_cast<int>(::getpid());
  // The link's sockets with no session: a session's own are given back after it closes, in the
  // background, so the count after the first session is taken once they are all back.
  const int link_idle = AgentSockets(link);
  ASSERT_GE(link_idle, 0);
  {
    std::pair<Context, Canceler> session = WithCancel(Context::Background());
    Result<Connected> c = seen(session.first);
    ASSERT_TRUE(c) << c.error().Text();
    c->remote->Close();
    c->endpoint->Close();
    ASSERT_TRUE(testing::Eventually([&] { return !HostBusy(fences_, c->host_id) && !gate->HasLive(kPrincipal, c->host_id); }));
    session.second();
  }
  ASSERT_TRUE(testing::Eventually([&] { return AgentSockets(link) == link_idle; }))
      << AgentSockets(link) << " open in kiv-link after a session closed normally, " << link_idle << " before it";
  const int link_before = AgentSockets(link), mine_before = AgentSockets(mine);
  ASSERT_GE(link_before, 0);
  ASSERT_GE(mine_before, 0);
  std::pair<Context, Canceler> session = WithCancel(Context::Background());
  Result<Connected> c = seen(session.first);
  ASSERT_TRUE(c) << c.error().Text();
  ASSERT_GT(AgentSockets(mine), mine_before);
  ASSERT_GT(AgentSockets(link), link_before);
  ASSERT_EQ(::kill(coturn_->pid(), SIGKILL), 0);
  auto bounded = WithTimeout(Context::Background(), 60s);
  ASSERT_TRUE(c->endpoint->Done()->Wait(bounded.first)) << "the endpoint outlived its relay";
  const std::optional<Error> lost = c->endpoint->NetworkError();
  ASSERT_TRUE(lost) << "no network error recorded";
  EXPECT_EQ(NetworkOutcome(lost).Code, "KIV_RURI_TRANSPORT_LOST") << lost->Text();
  c->remote->Close();
  c->endpoint->Close();
  session.second();
  EXPECT_TRUE(testing::Eventually([&] { return !HostBusy(fences_, c->host_id) && !gate->HasLive(kPrincipal, c->host_id); }));
  EXPECT_TRUE(testing::Eventually([&] { return AgentSockets(mine) == mine_before; }))
      << AgentSockets(mine) << " open here, " << mine_before << " before";
  EXPECT_TRUE(testing::Eventually([&] { return AgentSockets(link) == link_before; }))
      << AgentSockets(link) << " open in kiv-link, " << link_before << " before";
}

// coturn stopped (SIGSTOP) while an update crosses it: the RFB read in the middle of the update
// ends when the link gives up on the stalled relay, and its error names that end of the
// transport, not a violation of the protocol; the endpoint records the lost transport.
TEST_F(RuriVncRelayEndToEnd, ARelayStoppedMidUpdateEndsTheReadWithTheTransportsReason) {
  std::optional<PairOutcome> paired = PairLegacy();
  ASSERT_TRUE(paired);
  std::unique_ptr<e2e::LinkProcess> run = Serve(false);
  ASSERT_TRUE(run);
  std::shared_ptr<Gate> gate = NewGate();
  ASSERT_TRUE(gate);
  Screen().PaintRandom(81, 0, 0, width_, height_);
  std::pair<Context, Canceler> session = WithCancel(Context::Background());
  Result<Connected> c = Connect(session.first, gate, paired->RuriRef);
  ASSERT_TRUE(c) << c.error().Text();
  e2e::FrameReader reader(*c->remote);
  ASSERT_TRUE(reader.Start(session.first));
  ASSERT_TRUE(reader.Request(session.first, false));
  ASSERT_TRUE(reader.NextUpdate(session.first));  // the relayed path carries whole updates
  ASSERT_TRUE(reader.Request(session.first, false));
  // The update's bytes, whatever its messages, until the relay is stopped a part of the way in
  // and the transport ends under the read.
  struct StopRelayPartway final : rfbproxy::ByteSink {
    int relay = 0;
    std::size_t seen = 0;
    bool stopped = false;
    Result<std::size_t> Write(const Context&, ByteView data) override {
      seen += data.size();
      if (!stopped && seen >= 64 * 1024) stopped = ::kill(relay, SIGSTOP) == 0;
      return data.size();
    }
  } sink;
  sink.relay = coturn_->pid();
  Status read = rfbproxy::copyExactly(session.first, sink, c->remote->conn(), rfbproxy::kMaxCopy);
  ASSERT_TRUE(sink.stopped) << sink.seen << " bytes came";
  ASSERT_FALSE(read);
  const Error& err = read.error();
  EXPECT_TRUE(Is(err, rfbproxy::ErrInvalidProtocol())) << err.Text();
  EXPECT_NE(err.Text(), rfbproxy::ErrInvalidProtocol().Text());
  EXPECT_EQ(err.Text().rfind("vnc invalid protocol: ", 0), 0u) << err.Text();
  auto bounded = WithTimeout(Context::Background(), 60s);
  ASSERT_TRUE(c->endpoint->Done()->Wait(bounded.first)) << "the endpoint outlived its relay";
  EXPECT_EQ(NetworkOutcome(c->endpoint->NetworkError()).Code, "KIV_RURI_TRANSPORT_LOST");
  ::kill(coturn_->pid(), SIGCONT);
  c->remote->Close();
  c->endpoint->Close();
  session.second();
}

// vncsnapshot, a VNC viewer this project did not write, dials an endpoint of its own and takes
// the screen through the link. It speaks RFB 3.3 with VNC authentication, asks for Raw
// rectangles (no lossy transmission) and stores a JPEG (quality 100, no chroma subsampling):
// random pixels come back within 4 of xwd's in every channel, and within 0.5 on average.
TEST_F(RuriVncEndToEnd, VncsnapshotTakesTheScreenThroughAnEndpointOfItsOwn) {
  std::optional<PairOutcome> paired = PairLegacy();
  ASSERT_TRUE(paired);
  std::unique_ptr<e2e::LinkProcess> run = Serve(false);
  ASSERT_TRUE(run);
  std::shared_ptr<Gate> gate = NewGate();
  ASSERT_TRUE(gate);
  Screen().PaintRandom(51, 0, 0, width_, height_);
  std::pair<Context, Canceler> session = WithCancel(Context::Background());
  Result<std::shared_ptr<OwnedEndpoint>> endpoint = OpenEndpoint(session.first, gate, paired->RuriRef);
  ASSERT_TRUE(endpoint) << endpoint.error().Text();
  const p2p::outbound::TCPAddress at = (*endpoint)->DialAddress();
  ASSERT_EQ(at.ip, "127.0.0.1");
  ASSERT_NE(at.port, 0);
  ASSERT_NE(at.port, TargetPort());
  // The link is up before the consumer comes: once vncsnapshot has gone, the endpoint may end.
  EXPECT_TRUE(testing::Eventually([&] { return (*endpoint)->NetworkStatus().transport == "ruri-direct"; }))
      << "transport \"" << (*endpoint)->NetworkStatus().transport << "\"";

  const std::string typed = dir_ / "vncpasswd.in", passwd = dir_ / "vncpasswd", shot = dir_ / "shot.jpg";
  std::ofstream(typed) << kVncPassword << "\n";
  ASSERT_EQ(std::system(("/usr/bin/vncpasswd -f < '" + typed + "' > '" + passwd + "'").c_str()), 0)
      << "vncpasswd (tigervnc-tools) could not write the password file";
  e2e::LinkProcess snapshot("/usr/bin/vncsnapshot", {"-passwd", passwd, "-nojpeg", "-encodings", "raw",
                                                     at.ip + "::" + std::to_string(at.port), shot});
  ASSERT_TRUE(snapshot.started()) << "vncsnapshot is required";
  ASSERT_EQ(snapshot.Wait(60'000), 0) << snapshot.Output() << "\n" << run->Output();
  EXPECT_NE(snapshot.Output().find("VNC authentication succeeded"), std::string::npos) << snapshot.Output();
  EXPECT_NE(snapshot.Output().find("320x240 screen"), std::string::npos) << snapshot.Output();

  const e2e::Image taken = e2e::ReadImageFile(shot);
  ASSERT_FALSE(taken.rgb.empty()) << "no JPEG from vncsnapshot: " << snapshot.Output();
  const ::testing::AssertionResult near = e2e::NearImage(taken, e2e::ReadXwd(TargetDisplay()), 4, 0.5);
  EXPECT_TRUE(near);
  std::printf("vncsnapshot's JPEG against xwd: %s\n", near.message());
  // A screen vncsnapshot did not see is far from its picture.
  Screen().PaintRandom(52, 0, 0, width_, height_);
  EXPECT_FALSE(e2e::NearImage(taken, e2e::ReadXwd(TargetDisplay()), 4, 0.5));
  EXPECT_TRUE((*endpoint)->Close());
  session.second();
}

// TigerVNC's Xvnc as the host's VNC target: the first framebuffer the RFB client decodes over the
// link equals xwd of the Xvnc display, pixel for pixel, and a repainted region arrives.
TEST_F(RuriXvncEndToEnd, XvncAsTheHostsTargetShowsTheScreen) {
  std::optional<PairOutcome> paired = PairLegacy();
  ASSERT_TRUE(paired);
  std::unique_ptr<e2e::LinkProcess> run = Serve(false);
  ASSERT_TRUE(run);
  std::shared_ptr<Gate> gate = NewGate();
  ASSERT_TRUE(gate);
  Screen().PaintRandom(61, 0, 0, width_, height_);
  std::pair<Context, Canceler> session = WithCancel(Context::Background());
  Result<Connected> c = Connect(session.first, gate, paired->RuriRef);
  ASSERT_TRUE(c) << c.error().Text() << "\n" << run->Output();
  EXPECT_EQ(c->endpoint->NetworkStatus().transport, "ruri-direct");
  EXPECT_EQ(c->remote->Init.Width, width_);
  EXPECT_EQ(c->remote->Init.Height, height_);
  e2e::FrameReader reader(*c->remote);
  ASSERT_TRUE(reader.Start(session.first));
  ASSERT_TRUE(reader.Request(session.first, false));
  ASSERT_TRUE(reader.NextUpdate(session.first));
  EXPECT_TRUE(e2e::SameImage(reader.Committed(), e2e::ReadXwd(TargetDisplay()))) << "the first framebuffer";
  Screen().PaintRandom(62, 40, 30, 120, 90);
  EXPECT_TRUE(ReachesScreen(session.first, reader, true, e2e::ReadXwd(TargetDisplay())));
  EXPECT_TRUE(c->remote->Close());
  EXPECT_TRUE(c->endpoint->Close());
  session.second();
  EXPECT_NE(xvnc_.Output().find("Connections: accepted: 127.0.0.1"), std::string::npos) << xvnc_.Output();
}

// Strict proxy only: pairing, signalling and the relay of the session all go through tinyproxy's
// CONNECT; the session runs through coturn and the screen arrives whole.
TEST_F(RuriVncStrictProxyEndToEnd, EverythingTheClientDialsGoesThroughTinyproxy) {
  std::optional<PairOutcome> paired = PairLegacy();
  ASSERT_TRUE(paired) << tinyproxy_->Output();
  std::unique_ptr<e2e::LinkProcess> run = Serve(false);
  ASSERT_TRUE(run);
  ConnectAndSee(paired->RuriRef, 71, "ruri-relay");
  if (HasFailure()) ADD_FAILURE() << tinyproxy_->Output() << coturn_->Output() << run->Output();
  EXPECT_TRUE(coturn_->WaitForOutput("user <relayuser>: incoming packet ALLOCATE processed, success", 10'000))
      << coturn_->Output();

  const std::vector<std::string> connects = ProxiedConnects();
  const auto count = [&](const std::string& line) { return std::count(connects.begin(), connects.end(), line); };
  EXPECT_GE(count("CONNECT signal.test:443 HTTP/1.1"), 2) << "the pairing's and the session's signalling";
  EXPECT_GE(count("CONNECT relay.test:443 HTTP/1.1"), 1) << "the relay";
  EXPECT_EQ(count("CONNECT signal.test:443 HTTP/1.1") + count("CONNECT relay.test:443 HTTP/1.1"),
            static_cast<std::ptrdiff_t>(connects.size()))
      << tinyproxy_->Output();
  // Every tunnel tinyproxy opened went on to one of the two names the client may reach.
  for (const std::string& request : names_->Requests()) {
    EXPECT_TRUE(request.rfind("CONNECT signal.test:443 ", 0) == 0 || request.rfind("CONNECT relay.test:443 ", 0) == 0)
        << request;
  }
}

}  // namespace
}  // namespace kiv::clients::ruri

#include "clients/accountcomposition/access_devices.h"

#include <condition_variable>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/json/lenient.h"
#include "clients/currentstate/frontier.h"
#include "clients/identity/account_writes_testing.h"
#include "clients/identity/permits_testing.h"
#include "clients/nativeconnect/catalog.h"
#include "clients/ruri/errors.h"
#include "clients/uiprocessor/processor_testing.h"
#include "clients/vault/store/store_testing.h"

namespace kiv::clients::accountcomposition {
namespace {

namespace ad = contract::ruzozaraccessdevicesv1;
namespace devicekey = vault::devicekey;

constexpr std::string_view kOp1 = "9a8b7c6d-5e4f-4a3b-9c2d-1e0f9a8b7c6d";
constexpr std::string_view kOp2 = "1a8b7c6d-5e4f-4a3b-9c2d-1e0f9a8b7c6d";
constexpr std::string_view kRef = "0b1c2d3e-4f50-4172-8394-a5b6c7d8e9f0";
constexpr std::string_view kHost = "host-1";

devicekey::DeviceKeyProperties QualifiedTPM() {
  devicekey::DeviceKeyProperties p;
  p.Purpose = std::string(devicekey::kDeviceKeyPurpose);
  p.Mechanism = "windows-tpm";
  p.HardwareBacked = p.UserScoped = p.Available = p.LocalOnly = p.DeviceOnly = p.NonSynchronizing = p.NonBackup = true;
  return p;
}

struct FakeProtection final : devicekey::DeviceKeyProtection {
  devicekey::Inspection Inspect(const Context&) override { return {QualifiedTPM(), std::nullopt}; }
  Result<Secret> Unwrap(const Context&, ByteView, ByteView) override { return Fail(devicekey::ErrUnavailable()); }
  Result<Bytes> Wrap(const Context&, const Secret&, ByteView) override { return Fail(devicekey::ErrUnavailable()); }
};

using TestAccount = identity::permits_testing::FakeAccountWrites;

struct NoTokens final : identity::SignalTokenSource {
  Result<std::shared_ptr<identity::SignalTokenLease>> LeaseSignalToken(const Context&) override {
    return std::shared_ptr<identity::SignalTokenLease>();
  }
};

// The host as the management client reaches it: scripted answers, optionally held until released.
struct FakeHost final : AccessDevicesClient {
  Result<std::vector<ruri::AccessDeviceView>> List(const Context&, const std::shared_ptr<ruri::Authority>&,
                                                  std::string_view ref) override {
    Hold();
    std::lock_guard hold(mu);
    refs.push_back(std::string(ref));
    return list;
  }
  Result<ruri::RevokeOutcome> RevokeThisDevice(const Context&, const std::shared_ptr<ruri::Authority>&,
                                               std::string_view ref, std::string_view) override {
    Hold();
    std::lock_guard hold(mu);
    refs.push_back(std::string(ref));
    ++revokes;
    return revoke;
  }
  void Hold() {
    std::unique_lock hold(mu);
    ++entered;
    changed.notify_all();
    changed.wait(hold, [this] { return !held; });
  }
  void AwaitEntered(int n) {
    std::unique_lock hold(mu);
    changed.wait(hold, [&] { return entered >= n; });
  }
  void Release() {
    std::lock_guard hold(mu);
    held = false;
    changed.notify_all();
  }

  std::mutex mu;
  std::condition_variable changed;
  bool held = false;
  int entered = 0;
  int revokes = 0;
  std::vector<std::string> refs;
  Result<std::vector<ruri::AccessDeviceView>> list = std::vector<ruri::AccessDeviceView>{};
  Result<ruri::RevokeOutcome> revoke = ruri::RevokeOutcome{true, false};
};

std::vector<ruri::AccessDeviceView> Devices(int n) {
  std::vector<ruri::AccessDeviceView> out;
  for (int i = 0; i < n; ++i) {
    ruri::AccessDeviceView v;
    v.DeviceID = "device-" + std::to_string(i);
    v.EnrollmentID = "enrollment-" + std::to_string(i);
    v.Fingerprint = "fp-" + std::to_string(i);
    v.Label = "Laptop " + std::to_string(i);
    v.State = "active";
    if (i % 2 == 0) v.EnrolledAt = "2026-03-01T09:15:00.250Z";
    v.CurrentDevice = i == 0;
    v.PendingSync = i == 1;
    out.push_back(std::move(v));
  }
  return out;
}

class AccessDevicesTest : public vault::testing::VaultFolderTest {
 protected:
  void SetUp() override {
    VaultFolderTest::SetUp();
    if (HasFatalFailure()) return;
    runtime_ = std::make_unique<desktopstate::Runtime>(currentstate::NewFrontier(), currentstate::NewFrontier());
    runtime_->Vault = std::make_unique<vault::Service>(path_, vault::testing::kCheap);
    ASSERT_TRUE(runtime_->Vault->Unlock(Context::Background(), true, AsBytes("correct horse battery")));
    account_->coordinator->SignIn(identity::permits_testing::kObject, std::chrono::hours(1));
    RuzOzarDependencies deps;
    deps.DeviceKeyProtection = std::make_shared<FakeProtection>();
    deps.EnableAccessDevices = true;
    deps.Account = account_;
    deps.Tokens = std::make_shared<NoTokens>();
    deps.Deployment = {"signal.test", "stun.test", "https://signal.test", ""};
    (void)ConfigureRuzOzar(*runtime_, deps);
    ASSERT_TRUE(RuzOzarAccessDevicesAvailable(*runtime_));
    pin_.HostID = std::string(kHost);
    pin_.HostName = "Studio PC";
    pin_.State = ruri::PinState::kServing;
    pin_.Enrollment.DeviceID = "enrolled-device-1";
    native_ = uiprocessor::testing::Rig::NewDocument(std::make_shared<uiprocessor::testing::FakeWindow>(1, "main"));
    document_ = desktopstate::DocumentForNative(native_);
  }
  void TearDown() override {
    if (exposure_) exposure_->Close();
  }

  AccessDevicesLink Link() {
    AccessDevicesLink link = RuzOzarAccessDevicesLink();
    link.pin = [this](const Context&, ruri::VaultCustody&, std::string_view, std::string_view ref)
        -> Result<ruri::HostPinRecord> {
      std::lock_guard hold(pinMu_);
      if (pinError_) return Fail(*pinError_);
      ruri::HostPinRecord pin = pin_;
      pin.RuriRef = std::string(ref);
      return pin;
    };
    link.client = [this](std::shared_ptr<ruri::TokenSource>, std::shared_ptr<ruri::VaultCustody> custody,
                         const ruzOzarRuntime&) -> Result<std::shared_ptr<AccessDevicesClient>> {
      EXPECT_TRUE(custody) << "the operation's protected custody";
      return std::shared_ptr<AccessDevicesClient>(host_);
    };
    return link;
  }
  std::shared_ptr<RuzOzarAccessDevicesExposure> Expose() {
    Result<std::shared_ptr<RuzOzarAccessDevicesExposure>> made =
        newRuzOzarAccessDevicesExposure(*runtime_, native_, document_, Link());
    EXPECT_TRUE(made) << (made ? "" : made.error().Text());
    exposure_ = made ? *made : nullptr;
    return exposure_;
  }
  static ad::Request Req(std::string_view op, std::string_view ref = kRef, std::uint64_t page = 0) {
    ad::Request r;
    r.Operation = std::string(op);
    r.RuriRef = std::string(ref);
    r.Page = page;
    return r;
  }
  ad::StatusRecord Record(std::string_view op, std::uint64_t page = 0) {
    auto snap = exposure_->Snapshot(Req(op, kRef, page));
    EXPECT_TRUE(snap) << (snap ? "" : snap.error().Text());
    EXPECT_TRUE(snap && snap->record);
    return snap && snap->record ? *snap->record : ad::StatusRecord{};
  }
  // Runs one command to its end.
  void Run(std::string_view command, std::string_view op) {
    Status s = exposure_->Execute(Context::Background(), command, Req(op));
    ASSERT_TRUE(s) << s.error().Text();
    exposure_->WaitIdleForTesting();
  }
  // A session counted on the host until the returned release runs.
  std::function<void()> BusyHost() {
    std::function<void()> release;
    EXPECT_TRUE(RuzOzarRuntimeOf(*runtime_)->hosts->WithMutation(
        std::string(identity::permits_testing::kTenant) + ":" + std::string(identity::permits_testing::kObject), kHost, [&](ruri::HostMutation& m) {
          release = m.Track([] {});
          return Ok();
        }));
    return release;
  }

  std::shared_ptr<TestAccount> account_ = std::make_shared<TestAccount>();
  std::unique_ptr<desktopstate::Runtime> runtime_;
  std::shared_ptr<uiprocessor::NativeDocument> native_;
  std::shared_ptr<desktopstate::Document> document_;
  std::shared_ptr<FakeHost> host_ = std::make_shared<FakeHost>();
  std::mutex pinMu_;
  ruri::HostPinRecord pin_;
  std::optional<Error> pinError_;
  std::shared_ptr<RuzOzarAccessDevicesExposure> exposure_;
};

bool Fails(const Status& s, const Error& e) { return !s && Is(s.error(), e); }
template <class T>
bool Fails(const Result<T>& r, const Error& e) {
  return !r && Is(r.error(), e);
}

TEST(AccessDeviceIDs, OnlyLowerCaseUUIDsOfVersionOneToFive) {
  struct Row {
    std::string_view id;
    bool ok;
  } rows[] = {
      {"9a8b7c6d-5e4f-4a3b-9c2d-1e0f9a8b7c6d", true},
      {"9a8b7c6d-5e4f-1a3b-8c2d-1e0f9a8b7c6d", true},
      {"9a8b7c6d-5e4f-5a3b-bc2d-1e0f9a8b7c6d", true},
      {"9A8B7C6D-5E4F-4A3B-9C2D-1E0F9A8B7C6D", false},  // upper case
      {"9a8b7c6d-5e4f-6a3b-9c2d-1e0f9a8b7c6d", false},  // version 6
      {"9a8b7c6d-5e4f-0a3b-9c2d-1e0f9a8b7c6d", false},  // version 0
      {"9a8b7c6d-5e4f-4a3b-cc2d-1e0f9a8b7c6d", false},  // variant c
      {"9a8b7c6d-5e4f-4a3b-7c2d-1e0f9a8b7c6d", false},  // variant 7
      {"9a8b7c6d5e4f-4a3b-9c2d-1e0f9a8b7c6d-", false},
      {"9a8b7c6d-5e4f-4a3b-9c2d-1e0f9a8b7c6", false},
      {"", false},
  };
  for (const Row& row : rows) EXPECT_EQ(WellFormedAccessDeviceID(row.id), row.ok) << row.id;
}

profile::LibrarySnapshot Library(const std::vector<std::string>& profiles) {
  std::string text = R"({"profiles":[)";
  for (std::size_t i = 0; i < profiles.size(); ++i) text += (i ? "," : "") + profiles[i];
  text += R"(],"folders":[],"tags":[],"favorites":[],"templates":[]})";
  Result<profile::LibrarySnapshot> decoded = json::DecodeLenient<profile::LibrarySnapshot>(text);
  EXPECT_TRUE(decoded) << (decoded ? "" : decoded.error().Text());
  return decoded ? *decoded : profile::LibrarySnapshot{};
}

std::string Profile(std::string_view id, std::string_view provider, std::string_view target,
                    std::string_view deleted = "") {
  std::string doc = R"({"id":")" + std::string(id) + R"(","schemaVersion":1,"provider":")" + std::string(provider) +
                    R"(","name":"N","folderId":null,"tags":[],"target":)" + std::string(target) +
                    R"(,"promptPolicy":"ifMissing","templateId":null,"settings":{")" + std::string(provider) +
                    R"(":{}},"session":{"reconnect":"off","onClose":"keep"},)"
                    R"("automotive":{"exposed":false,"allowedActions":[]},"connectCount":0,)"
                    R"("updatedAt":"2026-03-01T09:15:00.250Z")";
  if (!deleted.empty()) doc += R"(,"deleted":)" + std::string(deleted);
  return doc + "}";
}

std::string LinkTarget(std::string_view tag, std::string_view device = kRef) {
  return R"({"kind":"ruri","deviceId":")" + std::string(device) + R"(","tag":")" + std::string(tag) + R"("})";
}

TEST(AccessDevicesRuriRef, OnlyALiveLinkProfileWhoseTagIsItsProvider) {
  const std::string computer = std::string(kOp2);
  struct Row {
    const char* name;
    std::string profile;
    std::string want;
  } rows[] = {
      {"rdp over the link", Profile(computer, "rdp", LinkTarget("rdp")), std::string(kRef)},
      {"deleted false", Profile(computer, "rdp", LinkTarget("rdp"), "false"), std::string(kRef)},
      {"deleted", Profile(computer, "rdp", LinkTarget("rdp"), "true"), ""},
      {"tag differs from provider", Profile(computer, "rdp", LinkTarget("stream")), ""},
      {"vnc over the link", Profile(computer, "vnc", LinkTarget("vnc")), ""},
      {"direct target", Profile(computer, "rdp", R"({"kind":"direct","host":"10.0.0.1","port":3389})"), ""},
      {"device id not well formed", Profile(computer, "rdp", LinkTarget("rdp", "HOST-1")), ""},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(accessDevicesRuriRef(computer, Library({row.profile})), row.want);
  }
  EXPECT_EQ(accessDevicesRuriRef(kOp1, Library({Profile(computer, "rdp", LinkTarget("rdp"))})), "") << "no such id";
}

TEST_F(AccessDevicesTest, ListServesPagesOfEightWithTheTotal) {
  host_->list = Devices(20);
  auto exposure = Expose();
  ASSERT_TRUE(exposure);
  auto none = exposure->Snapshot(Req(kOp1));
  ASSERT_TRUE(none);
  EXPECT_FALSE(none->record);
  EXPECT_EQ(none->watermark, 1u);

  Run(kAccessDevicesList, kOp1);
  const std::size_t sizes[] = {8, 8, 4};
  for (std::uint64_t page = 0; page < 3; ++page) {
    ad::StatusRecord r = Record(kOp1, page);
    EXPECT_EQ(r.State, "ready");
    EXPECT_TRUE(r.CanRevoke);
    EXPECT_EQ(r.Total, 20u);
    EXPECT_EQ(r.Page, page);
    EXPECT_EQ(r.HostName, "Studio PC");
    EXPECT_EQ(r.Fingerprint, "enrolled-device-1");
    EXPECT_EQ(r.ProtectionMechanism, "windows-tpm");
    EXPECT_FALSE(r.PendingSync);
    ASSERT_EQ(r.Rows.size(), sizes[page]);
    EXPECT_EQ(r.Rows[0].DeviceID, "device-" + std::to_string(page * 8));
  }
  ad::StatusRecord first = Record(kOp1, 0);
  EXPECT_EQ(first.Rows[0].EnrolledAt, "2026-03-01T09:15:00.250Z");
  EXPECT_FALSE(first.Rows[1].EnrolledAt);
  EXPECT_TRUE(first.Rows[0].CurrentDevice);
  EXPECT_TRUE(first.Rows[1].PendingSync);
  EXPECT_TRUE(Fails(exposure->Snapshot(Req(kOp1, kRef, 3)), ruri::ErrPairingStale()));
  EXPECT_TRUE(Fails(exposure->Snapshot(Req(kOp1, kRef, 32)), ruri::ErrUnavailable()));
  EXPECT_TRUE(Fails(exposure->Snapshot(Req(kOp2)), ruri::ErrPairingStale())) << "another operation";
  EXPECT_EQ(exposure->WatermarkForTesting(), 3u) << "started, then loaded";
  EXPECT_EQ(runtime_->updateWork.load(), 0);
}

#if KIV_DEBUG_CHECKS
// The exposure's lock is taken before the Runtime's source lock: a snapshot reads the installed
// link runtime under it, which passes the debug lock-order check, and a snapshot asked for while
// the source lock is held aborts naming both.
TEST_F(AccessDevicesTest, TheExposuresLockRanksBeforeTheSourceLock) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  host_->list = Devices(3);
  auto exposure = Expose();
  ASSERT_TRUE(exposure);
  Run(kAccessDevicesList, kOp1);
  {
    std::lock_guard install(runtime_->deviceInstallMu);
    EXPECT_EQ(Record(kOp1, 0).Total, 3u);
  }
  EXPECT_DEATH(
      {
        runtime_->mu.ReadLock();
        (void)exposure->Snapshot(Req(kOp1));
      },
      "taking \"accountcomposition.access-devices\" \\(rank 24\\) while holding \"desktop.source\" \\(rank 30\\)");
}
#endif

TEST_F(AccessDevicesTest, RequestsWithIdsNotWellFormedOrUnknownCommandsAreRefused) {
  auto exposure = Expose();
  ASSERT_TRUE(exposure);
  ad::Request upper = Req("9A8B7C6D-5E4F-4A3B-9C2D-1E0F9A8B7C6D");
  ad::Request v6 = Req("9a8b7c6d-5e4f-6a3b-9c2d-1e0f9a8b7c6d");
  ad::Request no_target = Req(kOp1, "");
  for (const ad::Request& r : {upper, v6, no_target}) {
    EXPECT_TRUE(Fails(exposure->Execute(Context::Background(), kAccessDevicesList, r), ruri::ErrUnavailable()));
  }
  EXPECT_TRUE(Fails(exposure->Execute(Context::Background(), "ruzozar.access-devices.delete", Req(kOp1)),
                    ruri::ErrUnavailable()));
  EXPECT_TRUE(exposure->Execute(Context::Background(), kAccessDevicesStatus, Req(kOp1)));
  EXPECT_TRUE(Fails(exposure->Execute(Context::Background(), kAccessDevicesCancel, Req(kOp1)),
                    ruri::ErrPairingStale()));
  EXPECT_EQ(exposure->WatermarkForTesting(), 1u);
}

TEST_F(AccessDevicesTest, ASecondListWhileLoadingIsRefusedAndCancelDropsTheLateResult) {
  host_->list = Devices(3);
  host_->held = true;
  auto exposure = Expose();
  ASSERT_TRUE(exposure->Execute(Context::Background(), kAccessDevicesList, Req(kOp1)));
  host_->AwaitEntered(1);
  EXPECT_EQ(Record(kOp1).State, "loading");
  EXPECT_EQ(runtime_->updateWork.load(), 1) << "the updater waits for a running operation";
  EXPECT_TRUE(Fails(exposure->Execute(Context::Background(), kAccessDevicesRefresh, Req(kOp2)),
                    ruri::ErrHostFenceBusy()));
  ASSERT_TRUE(exposure->Execute(Context::Background(), kAccessDevicesCancel, Req(kOp1)));
  const std::uint64_t cancelled = exposure->WatermarkForTesting();
  host_->Release();
  exposure->WaitIdleForTesting();
  ad::StatusRecord r = Record(kOp1);
  EXPECT_EQ(r.State, "cancelled");
  EXPECT_TRUE(r.Rows.empty());
  EXPECT_EQ(r.Total, 0u);
  EXPECT_EQ(exposure->WatermarkForTesting(), cancelled) << "the late list changed nothing";
  EXPECT_EQ(runtime_->updateWork.load(), 0);
  EXPECT_TRUE(Fails(exposure->Execute(Context::Background(), kAccessDevicesRevokeThis, Req(kOp1)),
                    ruri::ErrUnavailable()))
      << "no revocation after a cancelled list";
}

TEST_F(AccessDevicesTest, RevokeAfterReadyAndAgainAfterPending) {
  host_->list = Devices(2);
  auto exposure = Expose();
  Run(kAccessDevicesList, kOp1);
  ASSERT_TRUE(Record(kOp1).CanRevoke);
  EXPECT_TRUE(Fails(exposure->Execute(Context::Background(), kAccessDevicesRevokeThis, Req(kOp2)),
                    ruri::ErrUnavailable()))
      << "revokeThis continues the listed operation";

  host_->revoke = Fail(ruri::ErrUnavailable());
  Run(kAccessDevicesRevokeThis, kOp1);
  ad::StatusRecord failed = Record(kOp1);
  EXPECT_EQ(failed.State, "revocationPending");
  EXPECT_FALSE(failed.CanRevoke);

  host_->revoke = ruri::RevokeOutcome{true, true};
  Run(kAccessDevicesRevokeThis, kOp1);
  ad::StatusRecord revoked = Record(kOp1);
  EXPECT_EQ(revoked.State, "revoked");
  EXPECT_TRUE(revoked.PendingSync);
  EXPECT_EQ(host_->revokes, 2);
}

TEST_F(AccessDevicesTest, CancelDuringRevokingLeavesTheRevocationPending) {
  auto exposure = Expose();
  Run(kAccessDevicesList, kOp1);
  host_->held = true;
  ASSERT_TRUE(exposure->Execute(Context::Background(), kAccessDevicesRevokeThis, Req(kOp1)));
  host_->AwaitEntered(2);
  EXPECT_EQ(Record(kOp1).State, "revoking");
  ASSERT_TRUE(exposure->Execute(Context::Background(), kAccessDevicesCancel, Req(kOp1)));
  host_->Release();
  exposure->WaitIdleForTesting();
  EXPECT_EQ(Record(kOp1).State, "revocationPending") << "the late success does not overwrite it";
}

TEST_F(AccessDevicesTest, ARevocationWhosePinNowShowsAnotherDeviceIsUnavailable) {
  auto exposure = Expose();
  Run(kAccessDevicesList, kOp1);
  {
    std::lock_guard hold(pinMu_);
    pin_.Enrollment.DeviceID = "enrolled-device-2";
  }
  Run(kAccessDevicesRevokeThis, kOp1);
  EXPECT_EQ(Record(kOp1).State, "unavailable");
  EXPECT_EQ(host_->revokes, 0);
}

TEST_F(AccessDevicesTest, ListOutcomesOfThePinAndTheHost) {
  struct Row {
    const char* name;
    ruri::PinState pin;
    std::optional<Error> list_error;
    std::string state;
    bool pending_sync;
  } rows[] = {
      {"retained revocation", ruri::PinState::kRevocationRetained, std::nullopt, "revocationPending", true},
      {"committed revocation", ruri::PinState::kRevoked, std::nullopt, "revoked", true},
      {"enrolment not serving", ruri::PinState::kServing, ruri::ErrEnrollmentNonServing(), "revoked", true},
      {"host busy", ruri::PinState::kServing, ruri::ErrHostFenceBusy(), "sessionBusy", false},
      {"other failure", ruri::PinState::kServing, ruri::ErrAuthorityRetired(), "unavailable", false},
  };
  auto exposure = Expose();
  std::string_view ops[] = {kOp1, kOp2};
  int i = 0;
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    {
      std::lock_guard hold(pinMu_);
      pin_.State = row.pin;
    }
    if (row.list_error) {
      host_->list = Fail(*row.list_error);
    } else {
      host_->list = Devices(1);
    }
    const std::string_view op = ops[i++ % 2];
    Run(kAccessDevicesList, op);
    ad::StatusRecord r = Record(op);
    EXPECT_EQ(r.State, row.state);
    EXPECT_EQ(r.PendingSync, row.pending_sync);
    EXPECT_FALSE(r.CanRevoke);
    EXPECT_TRUE(r.Rows.empty());
  }
}

TEST_F(AccessDevicesTest, ASessionToTheHostTurnsTheNextSnapshotBusy) {
  host_->list = Devices(3);
  auto exposure = Expose();
  Run(kAccessDevicesList, kOp1);
  const std::uint64_t before = exposure->WatermarkForTesting();
  std::function<void()> release = BusyHost();
  ad::StatusRecord r = Record(kOp1);
  EXPECT_EQ(r.State, "sessionBusy");
  EXPECT_FALSE(r.CanRevoke);
  EXPECT_TRUE(r.Rows.empty());
  EXPECT_EQ(r.Total, 0u);
  EXPECT_EQ(exposure->WatermarkForTesting(), before + 1);
  (void)Record(kOp1);
  EXPECT_EQ(exposure->WatermarkForTesting(), before + 1) << "already busy";
  EXPECT_TRUE(Fails(exposure->Execute(Context::Background(), kAccessDevicesRefresh, Req(kOp2)),
                    ruri::ErrHostFenceBusy()));
  release();
  Run(kAccessDevicesRefresh, kOp2);
  EXPECT_EQ(Record(kOp2).State, "ready");
}

TEST_F(AccessDevicesTest, AComputerWithoutALibrarySelectorEndsUnavailable) {
  auto exposure = Expose();
  ad::Request r = Req(kOp1, "");
  r.ComputerID = std::string(kOp2);
  ASSERT_TRUE(exposure->Execute(Context::Background(), kAccessDevicesList, r));
  exposure->WaitIdleForTesting();
  auto snap = exposure->Snapshot(r);
  ASSERT_TRUE(snap && snap->record);
  EXPECT_EQ(snap->record->State, "unavailable");
  EXPECT_TRUE(host_->refs.empty());
}

TEST_F(AccessDevicesTest, AnIdleExposureIsNoLongerHeldByItsWorkers) {
  // Whoever saw no operation running may tear down the Runtime and the documents at once, so by
  // then no worker may still hold the exposure or its operation: the last reference would be let
  // go late, on the worker's thread, after what they refer to was gone.
  auto exposure = Expose();
  const long held = exposure.use_count();
  for (int i = 0; i < 2000; ++i) {
    Run(kAccessDevicesList, i % 2 == 0 ? kOp1 : kOp2);
    ASSERT_EQ(exposure.use_count(), held) << "round " << i;
  }
}

TEST_F(AccessDevicesTest, LockingTheVaultDuringAnOperationRetiresTheExposure) {
  host_->held = true;
  auto exposure = Expose();
  ASSERT_TRUE(exposure->Execute(Context::Background(), kAccessDevicesList, Req(kOp1)));
  host_->AwaitEntered(1);
  ASSERT_TRUE(runtime_->Vault->Lock());
  host_->Release();
  exposure->WaitIdleForTesting();
  EXPECT_TRUE(Fails(exposure->Snapshot(Req(kOp1)), ruri::ErrAuthorityRetired()));
  EXPECT_TRUE(Fails(exposure->Execute(Context::Background(), kAccessDevicesList, Req(kOp2)),
                    ruri::ErrAuthorityRetired()));
}

TEST_F(AccessDevicesTest, SigningOutRetiresTheExposureAndCloseUnregisters) {
  auto exposure = Expose();
  EXPECT_EQ(account_->Registered(), 1u);
  account_->RetireWrites();
  EXPECT_TRUE(Fails(exposure->Snapshot(Req(kOp1)), ruri::ErrAuthorityRetired()));
  EXPECT_TRUE(Fails(exposure->Execute(Context::Background(), kAccessDevicesList, Req(kOp1)),
                    ruri::ErrAuthorityRetired()));
  exposure->Close();
  EXPECT_EQ(account_->Registered(), 0u);
}

TEST_F(AccessDevicesTest, TheDocumentRetiringRetiresTheExposure) {
  auto exposure = Expose();
  document_->Revoke();
  EXPECT_TRUE(Fails(exposure->Snapshot(Req(kOp1)), ruri::ErrAuthorityRetired()));
}

TEST_F(AccessDevicesTest, AnExposureNeedsItsOwnCurrentDocuments) {
  auto other = uiprocessor::testing::Rig::NewDocument(std::make_shared<uiprocessor::testing::FakeWindow>(2, "other"));
  EXPECT_TRUE(Fails(newRuzOzarAccessDevicesExposure(*runtime_, other, document_, Link()), ruri::ErrUnavailable()));
  EXPECT_TRUE(Fails(newRuzOzarAccessDevicesExposure(*runtime_, native_, nullptr, Link()), ruri::ErrUnavailable()));
  auto retired = desktopstate::DocumentForNative(native_);
  retired->Revoke();
  EXPECT_TRUE(Fails(newRuzOzarAccessDevicesExposure(*runtime_, native_, retired, Link()), ruri::ErrUnavailable()));
  runtime_->mu.Lock();
  runtime_->closed = true;
  runtime_->mu.Unlock();
  EXPECT_FALSE(RuzOzarAccessDevicesAvailable(*runtime_));
  EXPECT_TRUE(Fails(newRuzOzarAccessDevicesExposure(*runtime_, native_, document_, Link()), ruri::ErrUnavailable()));
}

TEST_F(AccessDevicesTest, TheCompanionInstallsOnlyOnThePlacedHostWithEveryPart) {
  int placed_host = 0, other_host = 0;
  auto* host = reinterpret_cast<desktop::DomainHost*>(&placed_host);  // compared, never used
  auto* other = reinterpret_cast<desktop::DomainHost*>(&other_host);
  {
    std::lock_guard hold(runtime_->domainHostMu);
    runtime_->placement = host;
  }
  auto transport = [] {
    const std::vector<nativeconnect::Method> rows{
        {0xC3020001, "Bootstrap", "desktop.bootstrap", "ipc.desktop-connect-v2.bootstrap"},
        {0xC3020007, "Read", "desktop.delivery.read", "ipc.desktop-connect-v2.delivery-read"}};
    auto catalog = nativeconnect::NewNativeCatalog(3, "entries/desktop-connect/v2/command", rows, {0xC3020007});
    EXPECT_TRUE(catalog) << (catalog ? "" : catalog.error().Text());
    if (!catalog) return std::shared_ptr<nativeconnect::DravoTransport>();
    auto ok = [](std::string_view, std::string_view, ByteView, const nativeconnect::NativeDocumentIdentity&) {
      return Ok();
    };
    auto made = nativeconnect::NewCatalogDravoTransport(std::move(*catalog), "entries/desktop-connect/v2/reply", ok, ok);
    EXPECT_TRUE(made);
    return made ? *made : nullptr;
  };
  auto parts = [&](const desktop::DomainHost* h, std::shared_ptr<nativeconnect::DravoTransport> t) {
    RuzOzarAccessDevicesParts p;
    p.host = h;
    p.document = [](const std::shared_ptr<uiprocessor::NativeDocument>& n)
        -> Result<std::shared_ptr<desktopstate::Document>> { return desktopstate::DocumentForNative(n); };
    p.native = [](const nativeconnect::NativeDocumentIdentity&) { return std::shared_ptr<uiprocessor::NativeDocument>(); };
    p.transport = std::move(t);
    p.authority = [](const nativeconnect::NativeDocumentIdentity& id) { return uiprocessor::testing::DesktopAuthority(id); };
    p.link = Link();
    return p;
  };
  const Error& unavailable = ingress::ErrRuzOzarAccessDevicesUnavailable();
  EXPECT_TRUE(Fails(InstallRuzOzarAccessDevices(*runtime_, parts(nullptr, transport())), unavailable));
  EXPECT_TRUE(Fails(InstallRuzOzarAccessDevices(*runtime_, parts(other, transport())), unavailable));
  EXPECT_TRUE(Fails(InstallRuzOzarAccessDevices(*runtime_, parts(host, nullptr)), unavailable));
  RuzOzarAccessDevicesParts no_native = parts(host, transport());
  no_native.native = nullptr;
  EXPECT_TRUE(Fails(InstallRuzOzarAccessDevices(*runtime_, no_native), unavailable));

  std::shared_ptr<nativeconnect::DravoTransport> installed = transport();
  Status ok = InstallRuzOzarAccessDevices(*runtime_, parts(host, installed));
  ASSERT_TRUE(ok) << ok.error().Text();
  EXPECT_EQ(installed->catalog().CompanionOwner(0xC3070084), "ruzozar-access-devices");
  EXPECT_TRUE(installed->catalog().ReadyCompanionDigests().contains("ruzozar-access-devices"));
  runtime_->mu.Lock();
  runtime_->closed = true;
  runtime_->mu.Unlock();
  EXPECT_FALSE(installed->catalog().ReadyCompanionDigests().contains("ruzozar-access-devices"))
      << "ready only while management is available";
}

}  // namespace
}  // namespace kiv::clients::accountcomposition

#include "clients/accountcomposition/link_runtime.h"

#include <atomic>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/encoding/encoding.h"
#include "clients/credentials/credentials_testing.h"
#include "clients/currentstate/frontier.h"
#include "clients/ruri/authority_testing.h"
#include "clients/ruri/errors.h"
#include "clients/signin/errors.h"

namespace kiv::clients::accountcomposition {
namespace {

namespace devicekey = vault::devicekey;

Bytes Filled(std::size_t n, std::uint8_t v) { return Bytes(n, static_cast<std::byte>(v)); }

std::string LeaseKeyText() { return encoding::Base64Encode(Filled(32, 0x5a)); }

RuzOzarDeployment Deployment() { return {"signal.test", "stun.test", "https://signal.test", LeaseKeyText()}; }

devicekey::DeviceKeyProperties QualifiedTPM() {
  devicekey::DeviceKeyProperties p;
  p.Purpose = std::string(devicekey::kDeviceKeyPurpose);
  p.Mechanism = "windows-tpm";
  p.HardwareBacked = p.UserScoped = p.Available = p.LocalOnly = p.DeviceOnly = p.NonSynchronizing = p.NonBackup = true;
  return p;
}

struct FakeProtection final : devicekey::DeviceKeyProtection {
  devicekey::Inspection Inspect(const Context&) override {
    ++inspections;
    return inspection;
  }
  Result<Secret> Unwrap(const Context&, ByteView, ByteView) override { return Fail(devicekey::ErrUnavailable()); }
  Result<Bytes> Wrap(const Context&, const Secret&, ByteView) override { return Fail(devicekey::ErrUnavailable()); }
  devicekey::Inspection inspection{QualifiedTPM(), std::nullopt};
  std::atomic<int> inspections{0};
};

struct FakeAccount final : identity::AccountWriteSource {
  identity::PreparedAccountWrite PrepareAccountWrite(const Context*) override { return {}; }
  std::function<void()> OnAccountWriteRetired(std::function<void()>) override { return [] {}; }
};
struct FakeSignalTokens final : identity::SignalTokenSource {
  Result<std::shared_ptr<identity::SignalTokenLease>> LeaseSignalToken(const Context&) override {
    return std::shared_ptr<identity::SignalTokenLease>();
  }
};

std::unique_ptr<desktopstate::Runtime> OpenRuntime() {
  return std::make_unique<desktopstate::Runtime>(currentstate::NewFrontier(), currentstate::NewFrontier());
}

TEST(LinkEnvironment, CompiledFromTheDeployment) {
  ruri::Environment env = compiledRuzOzarEnvironment(Deployment());
  EXPECT_EQ(env.SignalURL, "wss://signal.test:443/ws");
  ASSERT_TRUE(env.StunURLs);
  EXPECT_EQ(*env.StunURLs, std::vector<std::string>{"stun:stun.test:3478"});
  EXPECT_EQ(env.Lease.Issuer, "https://signal.test");
  EXPECT_EQ(env.Lease.KID, "dev-1");
  EXPECT_EQ(env.Lease.Pub, Filled(32, 0x5a));
  EXPECT_FALSE(env.Lease.Previous);
  EXPECT_EQ(env.EnrollmentMode, 0);
  EXPECT_FALSE(env.ManagementEnabled);

  const std::string good = LeaseKeyText();
  for (const std::string& key : std::vector<std::string>{good.substr(0, 43), encoding::Base64Encode(Filled(31, 1)) + "AAAA",
                                 good.substr(0, 42) + "a=", std::string(44, '*'), std::string()}) {
    SCOPED_TRACE(key);
    RuzOzarDeployment d = Deployment();
    d.lease_key = key;
    EXPECT_TRUE(compiledRuzOzarEnvironment(d).Lease.Pub.empty());
  }
}

TEST(ConfigureLink, InstallsOnceOnlyBeforeAnyDocument) {
  {
    auto runtime = OpenRuntime();
    auto document = desktopstate::NewDocument("d", 1, nullptr);
    runtime->documents.insert(document);
    Status refused = ConfigureRuzOzar(*runtime, RuzOzarDependencies{.Deployment = Deployment()});
    ASSERT_FALSE(refused);
    EXPECT_TRUE(Is(refused.error(), desktopstate::ErrSessionEngineUnavailable()));
    EXPECT_FALSE(RuzOzarRuntimeOf(*runtime));
  }
  {
    auto runtime = OpenRuntime();
    runtime->closed = true;
    EXPECT_FALSE(ConfigureRuzOzar(*runtime, RuzOzarDependencies{.Deployment = Deployment()}));
    EXPECT_FALSE(RuzOzarRuntimeOf(*runtime));
  }
  auto runtime = OpenRuntime();
  Status first = ConfigureRuzOzar(*runtime, RuzOzarDependencies{.Deployment = Deployment()});
  ASSERT_FALSE(first) << "no link sessions in this build";
  EXPECT_TRUE(Is(first.error(), desktopstate::ErrSessionEngineUnavailable()));
  auto installed = RuzOzarRuntimeOf(*runtime);
  ASSERT_TRUE(installed) << "the runtime stays for custody and pairing";
  EXPECT_EQ(installed->env.EnrollmentMode, kPairingEnrollmentMode);
  ASSERT_TRUE(installed->hosts);
  RuzOzarDeployment other = Deployment();
  other.signal_host = "other.test";
  EXPECT_FALSE(ConfigureRuzOzar(*runtime, RuzOzarDependencies{.Deployment = other}));
  EXPECT_EQ(RuzOzarRuntimeOf(*runtime), installed);
  EXPECT_EQ(RuzOzarRuntimeOf(*runtime)->env.SignalURL, "wss://signal.test:443/ws");
}

TEST(ConfigureLink, ManagementNeedsTheRequestAndAQualifiedProtection) {
  devicekey::DeviceKeyProperties unqualified = QualifiedTPM();
  unqualified.NonBackup = false;
  struct Row {
    const char* name;
    bool enable;
    devicekey::Inspection inspection;
    bool protection;
    bool want;
  } rows[] = {
      {"asked, qualified", true, {QualifiedTPM(), std::nullopt}, true, true},
      {"not asked", false, {QualifiedTPM(), std::nullopt}, true, false},
      {"asked, not qualified", true, {unqualified, std::nullopt}, true, false},
      {"asked, inspection failed", true, {QualifiedTPM(), devicekey::ErrUnavailable()}, true, false},
      {"asked, no protection", true, {}, false, false},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    auto runtime = OpenRuntime();
    RuzOzarDependencies deps{.Deployment = Deployment()};
    deps.EnableAccessDevices = row.enable;
    if (row.protection) {
      auto protection = std::make_shared<FakeProtection>();
      protection->inspection = row.inspection;
      deps.DeviceKeyProtection = protection;
    }
    (void)ConfigureRuzOzar(*runtime, deps);
    auto installed = RuzOzarRuntimeOf(*runtime);
    ASSERT_TRUE(installed);
    EXPECT_EQ(installed->env.ManagementEnabled, row.want);
  }
}

TEST(ConfigureLink, StrictProxyOnlyMakesAStrictCopyOfThePolicy) {
  auto runtime = OpenRuntime();
  RuzOzarDependencies deps{.Deployment = Deployment()};
  auto policy = p2p::outbound::Policy::New({});
  ASSERT_TRUE(policy);
  ASSERT_FALSE(policy->StrictProxyOnly());
  deps.OutboundPolicy = *policy;
  deps.Network.StrictProxyOnly = true;
  (void)ConfigureRuzOzar(*runtime, deps);
  EXPECT_FALSE(policy->StrictProxyOnly()) << "the caller's policy is not changed";
  auto installed = RuzOzarRuntimeOf(*runtime);
  ASSERT_TRUE(installed && installed->env.OutboundPolicy);
  EXPECT_TRUE(installed->env.OutboundPolicy->StrictProxyOnly());
}

TEST(ConfigureLink, SessionsAreConfiguredOnlyWithEveryPart) {
  struct Row {
    const char* name;
    bool eligible, account, tokens, key;
    bool want;
  } rows[] = {
      {"everything", true, true, true, true, true},
      {"engine not eligible", false, true, true, true, false},
      {"no account", true, false, true, true, false},
      {"no tokens", true, true, false, true, false},
      {"lease key of 31 bytes", true, true, true, false, false},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    auto runtime = OpenRuntime();
    runtime->SetNativeEngineEligibleForTesting(row.eligible);
    RuzOzarDependencies deps{.Deployment = Deployment()};
    if (!row.key) deps.Deployment.lease_key = encoding::Base64Encode(Filled(31, 1)) + "AAAA";
    if (row.account) deps.Account = std::make_shared<FakeAccount>();
    if (row.tokens) deps.Tokens = std::make_shared<FakeSignalTokens>();
    int configured = 0;
    Status status = ConfigureRuzOzar(*runtime, deps, [&](const std::shared_ptr<const ruzOzarRuntime>& r) {
      ++configured;
      EXPECT_EQ(r, RuzOzarRuntimeOf(*runtime));
      return Ok();
    });
    EXPECT_EQ(configured, row.want ? 1 : 0);
    EXPECT_EQ(static_cast<bool>(status), row.want);
    EXPECT_TRUE(RuzOzarRuntimeOf(*runtime));
  }
}

class LinkCustodyTest : public credentials::testing::UnlockedVaultTest {
 protected:
  std::shared_ptr<const ruzOzarRuntime> Runtime(std::shared_ptr<devicekey::DeviceKeyProtection> protection,
                                                std::uint8_t mode = kPairingEnrollmentMode) {
    auto r = std::make_shared<ruzOzarRuntime>();
    r->env = compiledRuzOzarEnvironment(Deployment());
    r->env.EnrollmentMode = mode;
    r->deps.DeviceKeyProtection = std::move(protection);
    r->hosts = ruri::HostFences::New();
    return r;
  }
};

TEST_F(LinkCustodyTest, PairingCustodyNeedsAQualifiedProtection) {
  auto none = captureConfiguredRuzOzarCustody(service_.get(), epoch_, nullptr);
  ASSERT_FALSE(none);
  EXPECT_TRUE(Is(none.error(), ruri::ErrUnavailable()));

  auto missing = captureConfiguredRuzOzarCustody(service_.get(), epoch_, Runtime(nullptr));
  ASSERT_FALSE(missing);
  EXPECT_TRUE(Is(missing.error(), ruri::ErrDeviceProtectionUnavailable()));
  EXPECT_TRUE(Is(missing.error(), ruri::ErrUnavailable()));
  EXPECT_EQ(missing.error().Text(), "RUZOZAR_DEVICE_PROTECTION_UNAVAILABLE: ruri unavailable");

  auto weak = std::make_shared<FakeProtection>();
  weak->inspection.properties.HardwareBacked = false;
  auto unqualified = captureConfiguredRuzOzarCustody(service_.get(), epoch_, Runtime(weak));
  ASSERT_FALSE(unqualified);
  EXPECT_TRUE(Is(unqualified.error(), ruri::ErrDeviceProtectionUnavailable()));

  auto good = captureConfiguredRuzOzarCustody(service_.get(), epoch_, Runtime(std::make_shared<FakeProtection>()));
  ASSERT_TRUE(good) << good.error().Text();
  EXPECT_TRUE(*good);

  auto stale = captureConfiguredRuzOzarCustody(service_.get(), epoch_ + 1, Runtime(std::make_shared<FakeProtection>()));
  ASSERT_FALSE(stale);
  EXPECT_TRUE(Is(stale.error(), vault::ErrLocked())) << stale.error().Text();
}

TEST_F(LinkCustodyTest, OtherModesGivePlainOrCompatibleCustody) {
  auto plain = captureConfiguredRuzOzarCustody(service_.get(), epoch_, Runtime(nullptr, 0));
  ASSERT_TRUE(plain) << plain.error().Text();
  auto compatible = captureConfiguredRuzOzarCustody(service_.get(), epoch_, Runtime(std::make_shared<FakeProtection>(), 0));
  ASSERT_TRUE(compatible) << compatible.error().Text();
  auto locked = captureConfiguredRuzOzarCustody(service_.get(), epoch_ + 1, Runtime(std::make_shared<FakeProtection>(), 0));
  ASSERT_FALSE(locked);
  EXPECT_TRUE(Is(locked.error(), vault::ErrLocked()));

  EXPECT_FALSE(newRuzOzarCustody(nullptr, epoch_, ruri::HostFences::New()));
  auto no_fences = newRuzOzarCustody(service_.get(), epoch_, nullptr);
  ASSERT_FALSE(no_fences);
  EXPECT_TRUE(Is(no_fences.error(), ruri::ErrUnavailable()));
  auto no_protection = newProtectedRuzOzarCustody(service_.get(), epoch_, ruri::HostFences::New(), nullptr);
  ASSERT_FALSE(no_protection);
  EXPECT_TRUE(Is(no_protection.error(), ruri::ErrUnavailable()));
}

TEST_F(LinkCustodyTest, MechanismOnlyOfAQualifiedProtection) {
  auto tpm = std::make_shared<FakeProtection>();
  EXPECT_TRUE(ruzOzarProtectionQualified(Context::Background(), Runtime(tpm)));
  EXPECT_EQ(ruzOzarProtectionMechanism(Context::Background(), Runtime(tpm)), "windows-tpm");
  auto dpapi = std::make_shared<FakeProtection>();
  dpapi->inspection.properties.Mechanism = "windows-dpapi";
  dpapi->inspection.properties.HardwareBacked = false;
  EXPECT_EQ(ruzOzarProtectionMechanism(Context::Background(), Runtime(dpapi)), "windows-dpapi");
  auto bare = std::make_shared<FakeProtection>();
  bare->inspection.properties.Mechanism.clear();
  EXPECT_TRUE(ruzOzarProtectionQualified(Context::Background(), Runtime(bare)));
  EXPECT_EQ(ruzOzarProtectionMechanism(Context::Background(), Runtime(bare)), "");
  auto failing = std::make_shared<FakeProtection>();
  failing->inspection.error = devicekey::ErrUnavailable();
  EXPECT_FALSE(ruzOzarProtectionQualified(Context::Background(), Runtime(failing)));
  EXPECT_EQ(ruzOzarProtectionMechanism(Context::Background(), Runtime(failing)), "");
  EXPECT_FALSE(ruzOzarProtectionQualified(Context::Background(), Runtime(nullptr)));
}

TEST(AccessDeviceProtection, PrefersTheLiveReportOverTheStartupFailure) {
  auto bare = OpenRuntime();
  EXPECT_FALSE(accessDeviceProtectionStatus(*bare)) << "no link runtime";

  const devicekey::RuzOzarCustodyDiagnostic startup{"unavailable", "none", "tpm-absent", "initialization", ""};
  auto runtime = OpenRuntime();
  RuzOzarDependencies deps{.Deployment = Deployment()};
  deps.DeviceKeyProtectionFailure = startup;
  (void)ConfigureRuzOzar(*runtime, deps);
  auto status = accessDeviceProtectionStatus(*runtime);
  ASSERT_TRUE(status);
  EXPECT_EQ(status->State, "unavailable");
  EXPECT_EQ(status->Reason, "tpm-absent");
  EXPECT_EQ(status->Stage, "initialization");
  EXPECT_EQ(status->Status, "");

  auto diagnostic = std::make_shared<devicekey::RuzOzarDiagnostic>();
  diagnostic->Set("none", {"ready", "windows-tpm", "none", "ready", "0000002A"});
  auto live = OpenRuntime();
  RuzOzarDependencies with_live{.Deployment = Deployment()};
  with_live.DeviceKeyProtection =
      std::make_shared<devicekey::DiagnosedRuzOzarProtection>(std::make_unique<FakeProtection>(), diagnostic);
  with_live.DeviceKeyProtectionFailure = startup;
  (void)ConfigureRuzOzar(*live, with_live);
  auto shown = accessDeviceProtectionStatus(*live);
  ASSERT_TRUE(shown);
  EXPECT_EQ(shown->State, "ready");
  EXPECT_EQ(shown->Mechanism, "windows-tpm");
  EXPECT_EQ(shown->Status, "0000002A");

  auto neither = OpenRuntime();
  RuzOzarDependencies plain{.Deployment = Deployment()};
  plain.DeviceKeyProtection = std::make_shared<FakeProtection>();
  (void)ConfigureRuzOzar(*neither, plain);
  EXPECT_FALSE(accessDeviceProtectionStatus(*neither));
}

struct FakeLease final : ruri::TokenLease {
  explicit FakeLease(std::string principal) : principal_(std::move(principal)) {}
  std::string Bearer() override { return "bearer"; }
  void Close() override { ++closes; }
  Time ExpiresAt() override { return Time{}; }
  std::string Principal() override { return principal_; }
  std::shared_ptr<const sync::Signal> Retired() override { return retired_; }
  std::atomic<int> closes{0};

 private:
  std::string principal_;
  std::shared_ptr<sync::Signal> retired_ = std::make_shared<sync::Signal>();
};

struct FakeLinkTokens final : ruri::TokenSource {
  Result<std::shared_ptr<ruri::TokenLease>> LeaseSignalToken(const Context&) override {
    ++leases;
    if (fail) return Fail(*fail);
    return std::shared_ptr<ruri::TokenLease>(lease);
  }
  std::shared_ptr<FakeLease> lease;
  std::optional<Error> fail;
  int leases = 0;
};

constexpr std::string_view kPrincipal = "11111111-2222-3333-4444-555555555555:aaaaaaaa-bbbb-cccc-dddd-eeeeeeeeeeee";

TEST(CapturedTokens, LeaseOnlyForTheCapturedPrincipalWhileCurrent) {
  auto authority = std::make_shared<ruri::testing::FakeAuthority>();
  auto source = std::make_shared<FakeLinkTokens>();
  std::vector<bool> rows;
  capturedRuzOzarTokens tokens(source, authority, std::string(kPrincipal),
                               [&](const Context&, bool equal) { rows.push_back(equal); });
  const Context ctx = Context::Background();

  source->lease = std::make_shared<FakeLease>(std::string(kPrincipal));
  auto same = tokens.LeaseSignalToken(ctx);
  ASSERT_TRUE(same) << same.error().Text();
  EXPECT_EQ(same->get(), source->lease.get());
  EXPECT_EQ(source->lease->closes.load(), 0);

  source->lease = std::make_shared<FakeLease>("99999999-2222-3333-4444-555555555555:aaaaaaaa-bbbb-cccc-dddd-eeeeeeeeeeee");
  auto other = tokens.LeaseSignalToken(ctx);
  ASSERT_FALSE(other);
  EXPECT_TRUE(Is(other.error(), ruri::ErrAuthorityRetired())) << other.error().Text();
  EXPECT_EQ(source->lease->closes.load(), 1) << "a lease for another principal is closed";
  EXPECT_EQ(rows, (std::vector<bool>{true, false}));

  source->lease = nullptr;
  auto empty = tokens.LeaseSignalToken(ctx);
  ASSERT_FALSE(empty);
  EXPECT_TRUE(Is(empty.error(), ruri::ErrUnavailable()));

  source->fail = Error::New("token source down");
  auto failed = tokens.LeaseSignalToken(ctx);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().Text(), "token source down");

  authority->Retire();
  const int before = source->leases;
  auto retired = tokens.LeaseSignalToken(ctx);
  ASSERT_FALSE(retired);
  EXPECT_TRUE(Is(retired.error(), ruri::ErrAuthorityRetired()));
  EXPECT_EQ(source->leases, before) << "no token is leased for a retired authority";
}

// An authority that retires while the token is being leased.
struct RetiringSource final : ruri::TokenSource {
  Result<std::shared_ptr<ruri::TokenLease>> LeaseSignalToken(const Context&) override {
    authority->Retire();
    return std::shared_ptr<ruri::TokenLease>(lease);
  }
  std::shared_ptr<ruri::testing::FakeAuthority> authority;
  std::shared_ptr<FakeLease> lease;
};

TEST(CapturedTokens, AuthorityRetiredDuringTheLeaseClosesIt) {
  auto source = std::make_shared<RetiringSource>();
  source->authority = std::make_shared<ruri::testing::FakeAuthority>();
  source->lease = std::make_shared<FakeLease>(std::string(kPrincipal));
  capturedRuzOzarTokens tokens(source, source->authority, std::string(kPrincipal), [](const Context&, bool) {});
  auto lease = tokens.LeaseSignalToken(Context::Background());
  ASSERT_FALSE(lease);
  EXPECT_TRUE(Is(lease.error(), ruri::ErrAuthorityRetired()));
  EXPECT_EQ(source->lease->closes.load(), 1);
}

TEST(AccountTokens, NoSourceIsTheProviderRefusal) {
  ruzOzarTokens tokens(nullptr);
  auto lease = tokens.LeaseSignalToken(Context::Background());
  ASSERT_FALSE(lease);
  EXPECT_TRUE(Is(lease.error(), signin::ErrTokenProviderUnavailable()));
}

}  // namespace
}  // namespace kiv::clients::accountcomposition

// One v3 admission against the scripted service and host on loopback: the opening with and
// without an access device, each check of the opening that must refuse a record, the
// configuration refused before any dial, and the factor run once.
#include <atomic>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <chrono>
#include <functional>
#include <future>
#include <optional>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/context/context.h"
#include "base/sync/signal.h"
#include "p2p/ruri/refusal.h"
#include "p2p/ruriclient/admissionv3.h"
#include "p2p/ruriclient/admissionv3_testing.h"
#include "p2p/streamcredentialv1/streamcredential.h"

namespace kiv::p2p::ruriclient {
namespace {

using testing::AdmissionService;
using testing::Script;
namespace wire = ruzozarwirev3;

const Error& Refused() { return ruri::ErrAdmissionRefused(); }

Bytes SecretBytes(const std::string& s) { return Bytes(AsBytes(s).begin(), AsBytes(s).end()); }

bool Fired(sync::Signal& s, std::chrono::milliseconds limit = std::chrono::milliseconds(10'000)) {
  auto [ctx, cancel] = WithTimeout(Context::Background(), limit);
  return static_cast<bool>(s.Wait(ctx));
}

// An opened admission and what the service saw of it: the service's script runs on until its
// end (the factor's legs included), so Served waits for it.
struct Opened {
  Result<std::shared_ptr<ClientAdmissionV3>> admission = Fail(Error::New("not started"));
  std::future<testing::Served> serving;
  std::optional<testing::Served> seen;
  const testing::Served& Served() {
    if (!seen) seen = serving.get();
    return *seen;
  }
};

Opened Open(AdmissionService& svc, const Script& script, ClientAdmissionConfigV3 cfg) {
  Opened o;
  o.serving = svc.Serve(script);
  o.admission = StartClientAdmissionV3(Context::Background(svc.Clock()), std::move(cfg));
  return o;
}

TEST(AdmissionOpenTest, OpensAndRunsTheFactorOnceForEitherSecondFactor) {
  struct Case {
    const char* name;
    bool unattended;
    bool device;
  };
  for (const Case& tc : std::vector<Case>{{"host code, device proven", false, true},
                                          {"unattended password, no device", true, false}}) {
    SCOPED_TRACE(tc.name);
    AdmissionService svc(tc.unattended);
    ClientAdmissionConfigV3 cfg = svc.Config();
    if (tc.device) cfg.Device = svc.Device();
    Opened o = Open(svc, {.device = tc.device}, std::move(cfg));
    ASSERT_TRUE(o.admission) << o.admission.error().Text();
    ClientAdmissionV3& c = **o.admission;
    const ClientAdmissionCaptureV3 capture = c.Capture();
    EXPECT_EQ(capture.DeviceAuthorization.Type, tc.device ? "access-device-authorized-v3" : "");
    EXPECT_EQ(capture.SetupDeadline, capture.Factor.SetupExpiresAt);
    EXPECT_LE(capture.FactorDeadline, capture.SetupDeadline);
    EXPECT_LE(capture.SetupDeadline, capture.LeaseDeadline);
    // The continuation's first deadline keeps its margin below the capture's lease deadline.
    const clientLiveV3 live = c.LiveSnapshot();
    EXPECT_EQ(live.deadline, capture.LeaseDeadline - std::chrono::milliseconds(10));
    EXPECT_EQ(live.generation, 1u);
    EXPECT_TRUE(c.Check(Context::Background(), capture));

    Bytes secret = SecretBytes(svc.FactorSecret());
    auto check = [] { return Ok(); };
    ASSERT_TRUE(c.RunFactor(Context::Background(), secret, check, capture));
    EXPECT_TRUE(std::all_of(secret.begin(), secret.end(), [](std::byte b) { return b == std::byte{0}; }));
    EXPECT_TRUE(c.FactorComplete());
    ASSERT_EQ(o.Served().error, "");
    EXPECT_EQ(capture.Authorization.SID, o.Served().sid);
    EXPECT_EQ(capture.Authorization.AttemptIDBase64, o.Served().attempt);
    EXPECT_EQ(testing::Enc(capture.Attempt), o.Served().attempt);
    EXPECT_EQ(testing::Enc(capture.TransportKey), o.Served().transport_pub);
    EXPECT_EQ(capture.Factor.SID, o.Served().sid);
    EXPECT_EQ(live.socket, o.Served().request_id);
    EXPECT_EQ(live.channel, o.Served().channel_id);
    // A second run is refused even after the first succeeded, and leaves the admission live.
    Bytes again = SecretBytes(svc.FactorSecret());
    auto second = c.RunFactor(Context::Background(), again, check, capture);
    ASSERT_FALSE(second);
    EXPECT_TRUE(second.error().SameAs(Refused()));
    EXPECT_TRUE(c.Check(Context::Background(), capture));

    c.Retire();
    EXPECT_TRUE(Fired(c.Done()));
    EXPECT_TRUE(o.Served().session->WaitClosed().closed);
    EXPECT_FALSE(c.Check(Context::Background(), capture));
  }
}

TEST(AdmissionOpenTest, EachRefusedRecordEndsTheOpening) {
  struct Case {
    const char* name;
    Script script;
    std::function<void(AdmissionService&, ClientAdmissionConfigV3&)> config;
    bool opens;
  };
  const std::vector<Case> cases = {
      {"the lease authorizes another transport key",
       {.authorization = [](session::SessionAuthorization& a) { a.TransportPubBase64 = testing::Enc(Bytes(32, std::byte{9})); }},
       nullptr, false},
      {"an access-device challenge of generation 2",
       {.device = true, .device_challenge = [](wire::AccessDeviceAdmission& a) { a.Gen = 2; }}, nullptr, false},
      {"an access-device challenge for another transport key",
       {.device = true,
        .device_challenge = [](wire::AccessDeviceAdmission& a) { a.TransportPubBase64 = testing::Enc(Bytes(32, std::byte{9})); }},
       nullptr, false},
      {"the checkpoint's revision with another head",
       {.device = true, .device_challenge = [](wire::AccessDeviceAdmission& a) { a.HeadBase64 = testing::Enc(Bytes(32, std::byte{1})); }},
       nullptr, false},
      {"a revision above the checkpoint's is taken without the head",
       {.device = true,
        .device_challenge = [](wire::AccessDeviceAdmission& a) {
          a.Revision += 1;
          a.HeadBase64 = testing::Enc(Bytes(32, std::byte{1}));
        }},
       nullptr, true},
      {"a revision below the checkpoint's",
       {.device = true, .device_challenge = [](wire::AccessDeviceAdmission& a) { a.Revision -= 1; }}, nullptr, false},
      {"an access-device challenge outliving the lease",
       {.device = true,
        .device_challenge = [](wire::AccessDeviceAdmission& a) { a.ExpiresAt = a.IssuedAt + 31; },
        .factor_challenge = [](wire::ConnectFactorChallenge& c) { c.Context.Required->ExpiresAt = c.Context.Required->IssuedAt + 20; },
        .lease_lifetime = 30},
       nullptr, false},
      {"an access-device challenge expiring with the lease",
       {.device = true,
        .device_challenge = [](wire::AccessDeviceAdmission& a) { a.ExpiresAt = a.IssuedAt + 30; },
        .factor_challenge = [](wire::ConnectFactorChallenge& c) { c.Context.Required->ExpiresAt = c.Context.Required->IssuedAt + 20; },
        .lease_lifetime = 30},
       nullptr, true},
      {"a host-code admission given an unattended challenge",
       {.factor_challenge =
            [](wire::ConnectFactorChallenge& c) {
              wire::UnattendedFactorContext u;
              u.PasswordGeneration = 3;
              c.Context.Unattended = u;
              c.Context.Required.reset();
            }},
       nullptr, false},
      {"a factor challenge for another attempt",
       {.factor_challenge = [](wire::ConnectFactorChallenge& c) { c.Context.Required->AttemptIDBase64 = testing::Enc(Bytes(16, std::byte{3})); }},
       nullptr, false},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.name);
    AdmissionService svc;
    ClientAdmissionConfigV3 cfg = svc.Config();
    if (tc.script.device) cfg.Device = svc.Device();
    if (tc.config) tc.config(svc, cfg);
    Opened o = Open(svc, tc.script, std::move(cfg));
    if (tc.opens) {
      ASSERT_TRUE(o.admission) << o.admission.error().Text();
      (*o.admission)->Retire();
      EXPECT_TRUE(Fired((*o.admission)->Done()));
      continue;
    }
    ASSERT_FALSE(o.admission);
    EXPECT_TRUE(o.admission.error().SameAs(Refused())) << o.admission.error().Text();
    // The refused opening retired the admission: its clean-up closed the connection.
    ASSERT_TRUE(o.Served().session);
    EXPECT_TRUE(o.Served().session->WaitClosed().closed);
  }
}

// A refused opening hands its caller nothing to wait on: the owner's undo is its one notice that
// the admission ended, so by then its channels and the admission itself (its configuration with
// them) are released, and an owner that ends on the undo finds nothing of it still being freed.
TEST(AdmissionOpenTest, TheOwnersUndoOfARefusedOpeningComesOnceTheAdmissionIsReleased) {
  for (int round = 0; round < 10; ++round) {
    SCOPED_TRACE(round);
    AdmissionService svc;
    ClientAdmissionConfigV3 cfg = svc.Config();
    auto held = std::make_shared<int>(0);
    const std::weak_ptr<int> config_alive = held;
    cfg.Current = [held] { return Status(Ok()); };
    held.reset();
    auto start_returned = std::make_shared<std::atomic<bool>>(false);
    auto released_at_undo = std::make_shared<std::atomic<bool>>(false);
    auto undone = std::make_shared<sync::Signal>();
    cfg.OnRetired = [=](std::function<void()>) {
      return std::function<void()>([=] {
        // Until the start returned, its caller's thread may hold the last reference; it lets it
        // go before it returns.
        *released_at_undo = config_alive.expired() || !start_returned->load();
        undone->Fire();
      });
    };
    const Script spoiled{.authorization = [](session::SessionAuthorization& a) {
      a.TransportPubBase64 = testing::Enc(Bytes(32, std::byte{9}));
    }};
    Opened o = Open(svc, spoiled, std::move(cfg));
    start_returned->store(true);
    ASSERT_FALSE(o.admission);
    ASSERT_TRUE(Fired(*undone));
    EXPECT_TRUE(released_at_undo->load()) << "the undo ran while the admission was still held";
    EXPECT_TRUE(config_alive.expired());
    ASSERT_TRUE(o.Served().session);
    EXPECT_TRUE(o.Served().session->WaitClosed().closed);
  }
}

TEST(AdmissionOpenTest, ConfigurationsRefusedBeforeAnyDial) {
  using Edit = std::function<void(AdmissionService&, ClientAdmissionConfigV3&)>;
  struct Case {
    const char* name;
    Edit edit;
    bool unsupported = false;  // STREAM_CREDENTIAL_UNSUPPORTED rather than the refusal
  };
  const std::vector<Case> cases = {
      {"a stream target without a prelude", [](auto&, auto& c) { c.Authorization.Target = "stream"; }, true},
      {"a stream target without a device",
       [](auto&, auto& c) {
         c.Authorization.Target = "stream";
         c.StreamPrelude = [](const Context&, streamcredentialv1::ByteStream&, VerifiedClientStream) { return Ok(); };
       }},
      {"a session id given", [](auto&, auto& c) { c.Authorization.SID = "0123456789abcdef0123456789abcdef"; }},
      {"two factors with the unattended password",
       [](auto&, auto& c) {
         c.Authorization.SecondFactor = "unattended-password";
         c.Authorization.PasswordGeneration = 3;
         c.Authorization.KDFSaltBase64 = "c2FsdA";
       }},
      {"a host id not of the connector key", [](auto&, auto& c) { c.Authorization.HostID = std::string(32, 'a'); }},
      {"an all-zero connector key", [](auto&, auto& c) { c.ConnectorKey = Bytes(32); }},
      {"no clock", [](auto&, auto& c) { c.Clock = nullptr; }},
      {"no liveness check", [](auto&, auto& c) { c.Current = nullptr; }},
      {"no owner registration", [](auto&, auto& c) { c.OnRetired = nullptr; }},
      {"an owner that cannot register", [](auto&, auto& c) { c.OnRetired = [](std::function<void()>) { return std::function<void()>(); }; }},
      {"no lease verifier", [](auto&, auto& c) { c.LeaseVerifier = nullptr; }},
      {"no token", [](auto&, auto& c) { c.Token = ""; }},
      {"no setup deadline", [](auto&, auto& c) { c.SetupDeadline = Time(); }},
      {"no owner deadline", [](auto&, auto& c) { c.OwnerDeadline = Time(); }},
      {"a device without a signer",
       [](AdmissionService& s, auto& c) {
         c.Device = s.Device();
         c.Device->Sign = nullptr;
       }},
      {"a device whose grant is not the host's",
       [](AdmissionService& s, auto& c) {
         c.Device = s.Device();
         c.Device->Grant.Rights = "manage";
       }},
      {"a checkpoint the host did not sign",
       [](AdmissionService& s, auto& c) {
         c.Device = s.Device();
         c.Device->Checkpoint->TransactionID += "x";
       }},
  };
  AdmissionService svc;
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.name);
    ClientAdmissionConfigV3 cfg = svc.Config();
    tc.edit(svc, cfg);
    auto c = StartClientAdmissionV3(Context::Background(svc.Clock()), std::move(cfg));
    ASSERT_FALSE(c);
    const Error& want = tc.unsupported ? streamcredentialv1::CodeError(streamcredentialv1::Code::kUnsupported) : Refused();
    EXPECT_TRUE(c.error().SameAs(want)) << c.error().Text();
    EXPECT_EQ(svc.Fixture().Accepted(), 0u);
  }
}

TEST(AdmissionOpenTest, AFailedOrCancelledFactorRetiresTheAdmission) {
  struct Case {
    const char* name;
    bool wrong_confirm;
    bool cancel;
  };
  for (const Case& tc : std::vector<Case>{{"the host's confirmation fails", true, false},
                                          {"the factor is cancelled while it runs", false, true}}) {
    SCOPED_TRACE(tc.name);
    AdmissionService svc;
    std::atomic<ClientAdmissionV3*> running = nullptr;
    Script script{.wrong_confirm = tc.wrong_confirm};
    if (tc.cancel) {
      script.before_pake_b = [&running] {
        if (auto* c = running.load()) c->CancelFactor();
      };
    }
    Opened o = Open(svc, script, svc.Config());
    ASSERT_TRUE(o.admission) << o.admission.error().Text();
    ClientAdmissionV3& c = **o.admission;
    running = &c;
    Bytes secret = SecretBytes(svc.FactorSecret());
    auto ran = c.RunFactor(Context::Background(), secret, [] { return Ok(); }, c.Capture());
    ASSERT_FALSE(ran);
    EXPECT_TRUE(ran.error().SameAs(Refused()));
    EXPECT_TRUE(std::all_of(secret.begin(), secret.end(), [](std::byte b) { return b == std::byte{0}; }));
    EXPECT_TRUE(Fired(c.Done()));
    EXPECT_FALSE(c.FactorComplete());
  }
}

TEST(AdmissionOpenTest, RefusalsBeforeTheFactorStartsLeaveTheAdmissionAsItWas) {
  AdmissionService svc;
  Opened o = Open(svc, {}, svc.Config());
  ASSERT_TRUE(o.admission) << o.admission.error().Text();
  ClientAdmissionV3& c = **o.admission;
  ClientAdmissionCaptureV3 other = c.Capture();
  other.IssuedAt = other.IssuedAt + std::chrono::seconds(1);
  Bytes secret = SecretBytes(svc.FactorSecret());
  EXPECT_FALSE(c.Check(Context::Background(), other));
  EXPECT_FALSE(c.RunFactor(Context::Background(), secret, [] { return Ok(); }, other));
  EXPECT_FALSE(c.RunFactor(Context::Background(), secret, [] { return Fail(Error::New("gone")); }, c.Capture()));
  auto [ended, end] = WithCancel(Context::Background());
  end();
  EXPECT_FALSE(c.Check(ended, c.Capture()));
  // None of them started the factor: it still runs once.
  Bytes fresh = SecretBytes(svc.FactorSecret());
  EXPECT_TRUE(c.RunFactor(Context::Background(), fresh, [] { return Ok(); }, c.Capture()));
  c.Retire();
  EXPECT_TRUE(Fired(c.Done()));
}

// Whoever saw Done fire may tear down at once what the admission refers to (its configuration's
// callbacks, the clock), so by then neither the clean-up nor a worker (the watch) may still hold
// the admission: its last reference would be let go late, on their threads.
TEST(AdmissionOpenTest, ADoneAdmissionIsNoLongerHeldByItsTasks) {
  for (int round = 0; round < 40; ++round) {
    AdmissionService svc;
    Opened o = Open(svc, {.serve_factor = false}, svc.Config());
    ASSERT_TRUE(o.admission) << o.admission.error().Text();
    ASSERT_TRUE(svc.Clock().WaitForTimers(1));  // the watch runs
    (*o.admission)->Retire();
    ASSERT_TRUE(Fired((*o.admission)->Done()));
    ASSERT_EQ(o.admission->use_count(), 1) << "round " << round;
  }
}

TEST(AdmissionOpenTest, TheWatchRetiresWhenTheClockStepsBack) {
  AdmissionService svc;
  Opened o = Open(svc, {.serve_factor = false}, svc.Config());
  ASSERT_TRUE(o.admission) << o.admission.error().Text();
  ClientAdmissionV3& c = **o.admission;
  ASSERT_TRUE(svc.Clock().WaitForTimers(1));
  svc.AdmissionTime()->Step(-std::chrono::seconds(1));
  EXPECT_FALSE(Fired(c.Done(), std::chrono::milliseconds(50)));  // no tick yet
  svc.Clock().Advance(std::chrono::milliseconds(10));
  EXPECT_TRUE(Fired(c.Done()));
  EXPECT_TRUE(o.Served().session->WaitClosed().closed);
}

TEST(AdmissionOpenTest, AbortAndTheOwnersRetirementEndTheAdmission) {
  for (bool by_owner : {false, true}) {
    SCOPED_TRACE(by_owner ? "the owner retires" : "abort before publication");
    AdmissionService svc;
    ClientAdmissionConfigV3 cfg = svc.Config();
    std::function<void()> owner_retire;
    auto detached = std::make_shared<std::atomic<int>>(0);
    cfg.OnRetired = [&owner_retire, detached](std::function<void()> retire) {
      owner_retire = std::move(retire);
      return std::function<void()>([detached] { ++*detached; });
    };
    Opened o = Open(svc, {.serve_factor = false}, std::move(cfg));
    ASSERT_TRUE(o.admission) << o.admission.error().Text();
    ClientAdmissionV3& c = **o.admission;
    if (by_owner) owner_retire();
    else c.Abort();
    EXPECT_TRUE(Fired(c.Done()));
    EXPECT_EQ(detached->load(), 1);
    EXPECT_TRUE(o.Served().session->WaitClosed().closed);
  }
}

TEST(AdmissionOpenTest, CleanUpWaitsForARunningFactorBeforeItEnds) {
  AdmissionService svc;
  Opened o = Open(svc, {}, svc.Config());
  ASSERT_TRUE(o.admission) << o.admission.error().Text();
  ClientAdmissionV3& c = **o.admission;
  // The factor's own check passes once before the run starts, then holds the run inside its
  // first leg until the test lets it go.
  std::mutex mu;
  std::condition_variable cv;
  int calls = 0;
  bool release = false;
  auto check = [&]() -> Status {
    std::unique_lock lock(mu);
    if (++calls == 2) {
      cv.notify_all();
      cv.wait(lock, [&] { return release; });
    }
    return Ok();
  };
  std::thread run([&] {
    Bytes secret = SecretBytes(svc.FactorSecret());
    (void)c.RunFactor(Context::Background(), secret, check, c.Capture());
  });
  {
    std::unique_lock lock(mu);
    ASSERT_TRUE(cv.wait_for(lock, std::chrono::seconds(10), [&] { return calls >= 2; }));
  }
  c.Retire();
  // The run still counts as a worker: the clean-up (and the key's wipe) waits for it.
  EXPECT_FALSE(Fired(c.Done(), std::chrono::milliseconds(100)));
  {
    std::lock_guard lock(mu);
    release = true;
  }
  cv.notify_all();
  run.join();
  EXPECT_TRUE(Fired(c.Done()));
}

}  // namespace
}  // namespace kiv::p2p::ruriclient

#include <atomic>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "p2p/registry/ledger.h"
#include "p2p/ruri/accessdevice.h"
#include "p2p/ruri/accessdevice_testing.h"
#include "p2p/ruri/localadmission.h"

namespace kiv::p2p::ruri {
namespace {

using registry::HostAccessEvent;
using registry::testing::DevicePub;
using registry::testing::Principal;
using std::chrono::microseconds;
using std::chrono::milliseconds;
using std::chrono::seconds;

constexpr std::string_view kDisabled = "ruri: Host access storage activation disabled";
constexpr std::string_view kBlocked = "End remote sessions, then manage devices on the Host.";
constexpr std::string_view kInvalid = "registry: invalid Host access authority";

// An attached manager with served sessions; each session's stop releases its reservation, as the
// serving loop's does.
struct StreamFixture : testing::ManagerFixture {
  std::shared_ptr<AccessDeviceManager> m;
  std::vector<SessionReservation> held;
  std::vector<std::shared_ptr<AccessSession>> served;
  std::vector<int> stops;

  void SetUp() {
    m = Attached();
    ASSERT_TRUE(m);
  }
  std::shared_ptr<AccessSession> Serve(const std::string& principal, unsigned device, const std::string& proto) {
    auto s = std::make_shared<AccessSession>();
    const std::size_t i = served.size();
    s->sid = "sid-" + std::to_string(i);
    s->principal = principal;
    s->deviceID = registry::DeviceID(DevicePub(device));
    s->devicePub = DevicePub(device);
    s->proto = proto;
    stops.push_back(0);
    held.push_back(m->reserveSession(s->sid));
    s->stop = [this, i] {
      ++stops[i];
      held[i].release();
    };
    EXPECT_TRUE(m->bindSession(s));
    served.push_back(s);
    return s;
  }
  // Whether device management is free again: a stream listing goes ahead.
  bool ManagementFree() { return m->ListStreamAccessDevices().has_value(); }
};

std::string Text(const Status& s) { return s ? std::string() : s.error().Text(); }

TEST(StreamDeviceRevoke, RefusalsComeInTheirOrderAndChangeNothing) {
  struct Case {
    const char* name;
    bool no_context, ended, detached, managing, other_device, other_enrollment, rdp_beside;
    std::string_view want;
  };
  const Case cases[] = {
      {"no context", true, false, false, true, true, true, true, kDisabled},
      {"ended context before every other check", false, true, true, false, true, true, true, kDisabled},
      {"detached", false, false, true, false, false, false, false, kBlocked},
      {"management held before the device check", false, false, false, true, true, false, true, kBlocked},
      {"unknown device before the session walk", false, false, false, false, true, false, true, kInvalid},
      {"another enrolment of the device", false, false, false, false, false, true, true, kInvalid},
      {"a non-stream session is served", false, false, false, false, false, false, true, kBlocked},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    StreamFixture f;
    ASSERT_NO_FATAL_FAILURE(f.SetUp());
    const std::string p = Principal(1);
    const HostAccessEvent one = f.Active(p, 1);
    f.Active(p, 2);
    f.Serve(p, 2, "stream");
    // Management held by an earlier revoke, begun before the rdp session was served.
    std::shared_ptr<StreamDeviceRevoke> earlier;
    if (c.managing) {
      earlier = f.m->BeginStreamDeviceRevoke(Context::Background(f.clock), p, one.DeviceID, one.EnrollmentID).handle;
      ASSERT_TRUE(earlier);
    }
    if (c.rdp_beside) {
      auto rdp = std::make_shared<AccessSession>();
      rdp->sid = "rdp";
      rdp->principal = p;
      rdp->deviceID = one.DeviceID;
      rdp->devicePub = DevicePub(1);
      rdp->proto = "rdp";
      if (!c.managing) {
        f.held.push_back(f.m->reserveSession(rdp->sid));
        ASSERT_TRUE(f.m->bindSession(rdp));
      }
    }
    std::optional<Context> ctx = Context::Background(f.clock);
    if (c.ended) {
      auto [child, stop] = WithCancel(*ctx);
      stop();
      ctx = child;
    }
    if (c.no_context) ctx.reset();
    if (c.detached) f.m->detach();
    const std::vector<int> stops_before = f.stops;
    StreamDeviceRevokeStart r = f.m->BeginStreamDeviceRevoke(
        ctx, p, c.other_device ? registry::DeviceID(DevicePub(9)) : one.DeviceID,
        c.other_enrollment ? std::string(32, 'e') : one.EnrollmentID);
    EXPECT_FALSE(r.handle);
    EXPECT_EQ(Text(r.status), c.want);
    EXPECT_EQ(f.stops, stops_before) << "no session is stopped by a refusal";
    if (earlier) {
      earlier->Close();
      EXPECT_TRUE(f.ManagementFree()) << "the refused revoke took nothing of the earlier one's";
    } else if (!c.detached) {
      EXPECT_NE(f.m->Phase(), AccessPhase::kManaging) << "management is not left held";
    }
  }
}

TEST(StreamDeviceRevoke, EndsEveryStreamSessionHoldsManagementAndRecordsOnCommit) {
  StreamFixture f;
  ASSERT_NO_FATAL_FAILURE(f.SetUp());
  const std::string p = Principal(1);
  const HostAccessEvent one = f.Active(p, 1);
  f.Active(p, 2);
  f.Serve(p, 1, "stream");
  f.Serve(p, 2, "stream");  // another device's stream session is ended too
  StreamDeviceRevokeStart r = f.m->BeginStreamDeviceRevoke(Context::Background(f.clock), p, one.DeviceID,
                                                           one.EnrollmentID);
  ASSERT_TRUE(r.handle);
  ASSERT_TRUE(r.status) << r.status.error().Text();
  EXPECT_EQ(f.stops, (std::vector<int>{1, 1}));

  // Held: no listing, no reservation, no second revoke, no removal.
  EXPECT_EQ(Text(f.m->ListStreamAccessDevices().transform([](auto&&) { return; })), kBlocked);
  EXPECT_EQ(Text(f.m->ListAccessDevices().transform([](auto&&) { return; })), kBlocked);
  EXPECT_FALSE(f.m->reserveSession("late").accepted);
  EXPECT_EQ(Text(f.m->BeginStreamDeviceRevoke(Context::Background(f.clock), p, one.DeviceID, one.EnrollmentID).status),
            kBlocked);

  RevocationResult committed = r.handle->Commit(Context::Background(f.clock), [] { return Ok(); });
  ASSERT_TRUE(committed.status) << committed.status.error().Text();
  ASSERT_TRUE(committed.event);
  EXPECT_EQ(committed.event->Operation, "revoke");
  EXPECT_EQ(committed.event->DeviceID, one.DeviceID);
  EXPECT_EQ(committed.event->EnrollmentID, one.EnrollmentID);
  Result<PairedStore> s = LoadPairedStore(f.path);
  ASSERT_TRUE(s);
  EXPECT_FALSE(s->LookupActiveDevice(p, f.h.host_id, one.DeviceID));
  EXPECT_FALSE(f.ManagementFree()) << "commit alone does not release management";

  r.handle->Close();
  EXPECT_TRUE(f.ManagementFree());
  r.handle->Close();
  EXPECT_TRUE(f.ManagementFree());
  EXPECT_TRUE(f.m->reserveSession("after").accepted);
}

TEST(StreamDeviceRevoke, StopErrorsAndAnEndedContextStillGiveTheHandle) {
  for (const bool cancel_during_stop : {false, true}) {
    SCOPED_TRACE(cancel_during_stop ? "context ends while stopping" : "retirement error");
    StreamFixture f;
    ASSERT_NO_FATAL_FAILURE(f.SetUp());
    const std::string p = Principal(1);
    const HostAccessEvent one = f.Active(p, 1);
    auto [ctx, cancel] = WithCancel(Context::Background(f.clock));
    std::shared_ptr<AccessSession> s = f.Serve(p, 1, "stream");
    std::function<void()> stop = s->stop;
    s->stop = [stop, &cancel, cancel_during_stop] {
      stop();
      if (cancel_during_stop) cancel();
    };
    if (!cancel_during_stop) s->streamRetireErr = [] { return std::optional<Error>(Error::New("retire failed")); };
    StreamDeviceRevokeStart r = f.m->BeginStreamDeviceRevoke(ctx, p, one.DeviceID, one.EnrollmentID);
    ASSERT_TRUE(r.handle);
    ASSERT_FALSE(r.status);
    EXPECT_NE(r.status.error().Text().find(cancel_during_stop ? "context canceled" : "retire failed"),
              std::string::npos)
        << r.status.error().Text();
    EXPECT_FALSE(f.ManagementFree());
    r.handle->Close();
    EXPECT_TRUE(f.ManagementFree());
  }
}

TEST(StreamDeviceRevoke, CommitRefusalsAndAFailingFinalStep) {
  struct Case {
    const char* name;
    bool close_first, commit_twice, ended, no_step, step_fails;
    std::string_view want;  // of the last commit
    bool recorded;
  };
  const Case cases[] = {
      {"commit after close", true, false, false, false, false, kBlocked, false},
      {"second commit", false, true, false, false, false, kBlocked, true},
      {"ended context", false, false, true, false, false, kBlocked, false},
      {"no final step", false, false, false, true, false, kDisabled, false},
      {"the final step fails", false, false, false, false, true, "broker left its commit phase", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    StreamFixture f;
    ASSERT_NO_FATAL_FAILURE(f.SetUp());
    const std::string p = Principal(1);
    const HostAccessEvent one = f.Active(p, 1);
    StreamDeviceRevokeStart r =
        f.m->BeginStreamDeviceRevoke(Context::Background(f.clock), p, one.DeviceID, one.EnrollmentID);
    ASSERT_TRUE(r.handle && r.status);
    std::optional<Context> ctx = Context::Background(f.clock);
    if (c.ended) {
      auto [child, stop] = WithCancel(*ctx);
      stop();
      ctx = child;
    }
    if (c.close_first) r.handle->Close();
    int steps = 0;
    std::function<Status()> step = [&]() -> Status {
      ++steps;
      if (c.step_fails) return Fail(Error::New("broker left its commit phase"));
      return Ok();
    };
    if (c.no_step) step = nullptr;
    if (c.commit_twice) {
      ASSERT_TRUE(r.handle->Commit(ctx, step).status);
    }
    RevocationResult last = r.handle->Commit(ctx, step);
    EXPECT_EQ(Text(last.status), c.want);
    EXPECT_FALSE(last.event) << "a refused commit gives no event";
    EXPECT_EQ(steps, (c.step_fails || c.commit_twice) ? 1 : 0) << "the final step runs only once admitted";
    Result<PairedStore> s = LoadPairedStore(f.path);
    ASSERT_TRUE(s);
    EXPECT_EQ(!s->LookupActiveDevice(p, f.h.host_id, one.DeviceID), c.recorded);
    r.handle->Close();
    EXPECT_TRUE(f.ManagementFree()) << "close releases management in every case";
  }
}

TEST(StreamDeviceRevoke, AFailedFinalStepLeavesTheRevokeOpenForAnotherCommit) {
  StreamFixture f;
  ASSERT_NO_FATAL_FAILURE(f.SetUp());
  const std::string p = Principal(1);
  const HostAccessEvent one = f.Active(p, 1);
  StreamDeviceRevokeStart r =
      f.m->BeginStreamDeviceRevoke(Context::Background(f.clock), p, one.DeviceID, one.EnrollmentID);
  ASSERT_TRUE(r.handle && r.status);
  EXPECT_FALSE(r.handle->Commit(Context::Background(f.clock), [] { return Status(Fail(Error::New("x"))); }).status);
  RevocationResult again = r.handle->Commit(Context::Background(f.clock), [] { return Ok(); });
  EXPECT_TRUE(again.status && again.event);
  r.handle->Close();
}

class RecordingQuiescer final : public StreamPresenceQuiescer {
 public:
  Status QuiesceForPresence(const Context& ctx, const PresenceID& presence) override {
    ++calls;
    seen = presence;
    deadline = ctx.Deadline();
    return result;
  }
  int calls = 0;
  PresenceID seen{};
  std::optional<MonoTime> deadline;
  Status result = Ok();
};

TEST(StreamDeviceRevoke, QuiesceNeedsTheProviderHeldManagementAndAPresence) {
  PresenceID presence{};
  presence[15] = 7;
  struct Case {
    const char* name;
    bool provider, begin, zero_presence, fails;
    std::string_view want;
  };
  const Case cases[] = {
      {"no provider", false, true, false, false, kBlocked},
      {"no revoke under way", true, false, false, false, kBlocked},
      {"zero presence", true, true, true, false, kBlocked},
      {"the provider's answer", true, true, false, true, "presence busy"},
      {"quiesced", true, true, false, false, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    StreamFixture f;
    auto q = std::make_shared<RecordingQuiescer>();
    if (c.fails) q->result = Fail(Error::New("presence busy"));
    f.cfg = f.Config();
    if (c.provider) f.cfg.StreamCredentials = q;
    ASSERT_TRUE(ConfigureHostAccessDevices(f.cfg, {}));
    ASSERT_TRUE(f.cfg.AccessDevices->attach(f.cfg));
    f.m = f.cfg.AccessDevices;
    const HostAccessEvent one = f.Active(Principal(1), 1);
    std::shared_ptr<StreamDeviceRevoke> handle;
    if (c.begin) {
      handle = f.m->BeginStreamDeviceRevoke(Context::Background(f.clock), Principal(1), one.DeviceID, one.EnrollmentID)
                   .handle;
      ASSERT_TRUE(handle);
    }
    EXPECT_EQ(Text(f.m->QuiesceStreamForPresence(Context::Background(f.clock), c.zero_presence ? PresenceID{} : presence)),
              c.want);
    const bool called = c.provider && c.begin && !c.zero_presence;
    EXPECT_EQ(q->calls, called ? 1 : 0);
    if (called) {
      EXPECT_EQ(q->seen, presence);
      ASSERT_TRUE(q->deadline);
      EXPECT_EQ(*q->deadline - f.clock.Monotonic(), kPresenceQuiesceTimeout);
    }
    if (handle) handle->Close();
  }
}

// The served stream session's record as the stream credential exchange reads it.
struct StreamRecord {
  std::mutex mu;
  std::shared_ptr<LocalAdmissionLease> lease;
  Time deadline;
};

TEST(StreamLocalAdmission, TheLeaseMustNameTheSetupAndTimeMustRemain) {
  struct Case {
    const char* name;
    std::string target;
    bool other_enrollment, other_device, closed, no_lease, unknown_sid, rdp_session;
    Duration session_left, setup_left;
    std::string_view want;
    Duration remaining;
  };
  const Duration h = seconds(3600);
  const Case cases[] = {
      {"1 ms left succeeds", "stream", false, false, false, false, false, false, milliseconds(1), h, "",
       milliseconds(1)},
      {"999 us left is expired", "stream", false, false, false, false, false, false, microseconds(999), h,
       "STREAM_CREDENTIAL_EXPIRED", {}},
      {"the setup's deadline is the shorter", "stream", false, false, false, false, false, false, h, seconds(5), "",
       seconds(5)},
      {"the setup's deadline passed", "stream", false, false, false, false, false, false, h, -seconds(1),
       "STREAM_CREDENTIAL_EXPIRED", {}},
      {"another enrolment of the same device", "stream", true, false, false, false, false, false, h, h,
       "STREAM_CREDENTIAL_DENIED", {}},
      {"another device", "stream", false, true, false, false, false, false, h, h, "STREAM_CREDENTIAL_DENIED", {}},
      {"a released lease", "stream", false, false, true, false, false, false, h, h, "STREAM_CREDENTIAL_DENIED", {}},
      {"no lease", "stream", false, false, false, true, false, false, h, h, "STREAM_CREDENTIAL_DENIED", {}},
      {"a lease of another target", "rdp", false, false, false, false, false, false, h, h,
       "STREAM_CREDENTIAL_DENIED", {}},
      {"an unknown session", "stream", false, false, false, false, true, false, h, h, "STREAM_CREDENTIAL_DENIED", {}},
      {"not a stream session", "stream", false, false, false, false, false, true, h, h, "STREAM_CREDENTIAL_DENIED",
       {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    StreamFixture f;
    ASSERT_NO_FATAL_FAILURE(f.SetUp());
    const std::string p = Principal(1);
    const HostAccessEvent one = f.Active(p, 1);
    std::shared_ptr<AccessSession> s = f.Serve(p, 1, c.rdp_session ? "rdp" : "stream");
    auto record = std::make_shared<StreamRecord>();
    s->localAdmission = [record] {
      std::lock_guard lock(record->mu);
      return AccessSession::LocalAdmissionState{record->lease, record->deadline};
    };
    LocalAdmissionTarget t;
    t.connection[0] = 1;
    t.target = c.target;
    t.endpoint = "127.0.0.1:3391";
    t.version = "E:1";
    t.sid = s->sid;
    t.device = s->deviceID;
    t.enrollment = one.EnrollmentID;
    if (!c.no_lease) record->lease = std::make_shared<LocalAdmissionLease>(t, nullptr);
    if (c.closed) record->lease->Release();
    const Time now = f.clock.Now();
    record->deadline = now + c.session_left;
    streamcredentialv1::Setup setup;
    setup.SID = c.unknown_sid ? "sid-unknown" : s->sid;
    setup.DeviceID = c.other_device ? registry::DeviceID(DevicePub(2)) : s->deviceID;
    setup.EnrollmentID = c.other_enrollment ? std::string(32, 'e') : one.EnrollmentID;
    setup.Deadline = now + c.setup_left;
    StreamLocalAdmissionResult r = f.m->StreamLocalAdmission(Context::Background(f.clock), setup);
    EXPECT_EQ(Text(r.status), c.want);
    if (c.want.empty()) {
      EXPECT_EQ(r.target, t);
      EXPECT_EQ(r.remaining, c.remaining);
    }
  }
}

TEST(StreamLocalAdmission, ARevokedDeviceIsDeniedThroughTheSessionsAuthority) {
  StreamFixture f;
  ASSERT_NO_FATAL_FAILURE(f.SetUp());
  const std::string p = Principal(1);
  const HostAccessEvent one = f.Active(p, 1);
  std::shared_ptr<AccessSession> s = f.Serve(p, 1, "stream");
  LocalAdmissionTarget t;
  t.connection[0] = 1;
  t.target = "stream";
  t.endpoint = "127.0.0.1:3391";
  t.version = "E:1";
  t.sid = s->sid;
  t.device = s->deviceID;
  t.enrollment = one.EnrollmentID;
  auto lease = std::make_shared<LocalAdmissionLease>(t, nullptr);
  const Time deadline = f.clock.Now() + seconds(60);
  s->localAdmission = [lease, deadline] { return AccessSession::LocalAdmissionState{lease, deadline}; };
  streamcredentialv1::Setup setup;
  setup.SID = s->sid;
  setup.DeviceID = s->deviceID;
  setup.EnrollmentID = one.EnrollmentID;
  setup.Deadline = deadline;
  ASSERT_TRUE(f.m->StreamLocalAdmission(Context::Background(f.clock), setup).status);
  // The device is revoked while the record stays bound and still holds its lease.
  s->stop = nullptr;
  StreamDeviceRevokeStart r = f.m->BeginStreamDeviceRevoke(Context::Background(f.clock), p, one.DeviceID, one.EnrollmentID);
  ASSERT_TRUE(r.handle);
  ASSERT_TRUE(r.handle->Commit(Context::Background(f.clock), [] { return Ok(); }).status);
  r.handle->Close();
  ASSERT_EQ(f.m->AuthoritiesForTest(), 1u);
  EXPECT_EQ(Text(f.m->StreamLocalAdmission(Context::Background(f.clock), setup).status), "STREAM_CREDENTIAL_DENIED");
}

TEST(LocalAdmissionLease, ReleasedOnceFromManyTasks) {
  std::atomic<int> released{0};
  LocalAdmissionTarget t;
  auto lease = std::make_shared<LocalAdmissionLease>(t, [&] { ++released; });
  EXPECT_FALSE(lease->closed());
  std::vector<std::thread> tasks;
  for (int i = 0; i < 8; ++i) tasks.emplace_back([lease] { Release(lease); });
  for (auto& task : tasks) task.join();
  EXPECT_EQ(released.load(), 1);
  EXPECT_TRUE(lease->closed());
  Release(nullptr);  // a missing lease is left alone
}

TEST(LocalAdmissionTarget, ValidNeedsAConnectionAndEveryNamingField) {
  LocalAdmissionTarget full;
  full.connection[3] = 9;
  full.target = "vnc";
  full.endpoint = "127.0.0.1:5900";
  full.version = "E:1";
  full.sid = "s";
  EXPECT_TRUE(full.valid()) << "device and enrolment may be empty";
  const std::vector<std::function<void(LocalAdmissionTarget&)>> breaks = {
      [](LocalAdmissionTarget& t) { t.connection = {}; }, [](LocalAdmissionTarget& t) { t.target.clear(); },
      [](LocalAdmissionTarget& t) { t.endpoint.clear(); }, [](LocalAdmissionTarget& t) { t.version.clear(); },
      [](LocalAdmissionTarget& t) { t.sid.clear(); }};
  for (std::size_t i = 0; i < breaks.size(); ++i) {
    LocalAdmissionTarget t = full;
    breaks[i](t);
    EXPECT_FALSE(t.valid()) << i;
  }
}

}  // namespace
}  // namespace kiv::p2p::ruri

#include "p2p/ruri/hostbridge.h"

#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <thread>

#include <gtest/gtest.h>

#include "base/clock/clock.h"
#include "p2p/registry/ledger_testing.h"
#include "p2p/ruri/accessdevice_testing.h"
#include "p2p/ruri/hostaccessdevices.h"
#include "p2p/ruri/hostbridge_testing.h"
#include "p2p/ruri/streamauthority.h"
#include "p2p/ruri/streambootstrap_testing.h"
#include "p2p/streamcredentialv1/streamcredential.h"

namespace kiv::p2p::ruri {
namespace {

namespace sc = streamcredentialv1;
using std::chrono::milliseconds;
using std::chrono::seconds;
using namespace std::chrono_literals;

const Time kT0 = Time::FromUnixSeconds(1'800'000'000);

using testing::ContinuingSource;
using testing::ScriptedContinuation;

// A device authority that refuses, or runs the operation while counting.
class Devices final : public ServingAccessDevices {
 public:
  Status attach() override { return Ok(); }
  void detach() override {}
  void repairRevocations(const Context&) override {}
  Status sessionAuthority(const hSession&) override { return refuse ? Fail(Refusal()) : Ok(); }
  Status WithSessionAuthority(const hSession& hs, const std::function<Status()>& op) override {
    runs++;
    if (Status held = sessionAuthority(hs); !held) return held;
    return op();
  }
  SessionReservation reserveSession(const std::string&) override { return {}; }
  bool bindSession(const std::shared_ptr<hSession>&) override { return true; }
  static const Error& Refusal() {
    static const Error e = Error::New("registry: invalid Host access authority");
    return e;
  }
  bool refuse = false;
  int runs = 0;
};

const HostLeaseV3 kLease{1, static_cast<std::uint64_t>(kT0.UnixSeconds()),
                         static_cast<std::uint64_t>(kT0.UnixSeconds() + 120), "ZA"};

std::shared_ptr<hSession> V3Session() {
  auto hs = std::make_shared<hSession>();
  hs->sid = "0123456789abcdef0123456789abcdef";
  hs->family = kFamilyV3;
  std::lock_guard lock(hs->mu);
  hs->offsetKnown = true;
  hs->verifiedV3 = kLease;
  hs->deadline = kT0 + seconds(120) - kLeaseGuard;
  hs->v3LastTime = kT0 - seconds(1);
  return hs;
}

struct Fixture {
  Fixture() {
    c.Now = [this] { return clock.Now(); };
    c.SessionAuthorizationSource = source;
  }
  FakeClock clock{kT0};
  HostConfig c;
  std::shared_ptr<ContinuingSource> source = std::make_shared<ContinuingSource>();
};

bool Is(const Status& s, sc::Code code) { return !s && kiv::Is(s.error(), sc::CodeError(code)); }

// The attachment's interval and hooks; once started, a renewal installed through it moves the
// live session's lease and deadline, and the session's stop closes the continuation.
TEST(ActivateHostBridge, AttachesAndStartsTheContinuationThatRenewalsReach) {
  struct Row {
    Duration renew_every, want_every;
  };
  for (const Row& r : {Row{Duration::zero(), seconds(60)}, Row{seconds(-5), seconds(60)}, Row{seconds(90), seconds(90)}}) {
    Fixture f;
    f.c.RenewEvery = r.renew_every;
    auto hs = V3Session();
    ASSERT_TRUE(activateHostBridge(hs, f.c));
    ASSERT_TRUE(f.source->Attachment());
    EXPECT_EQ(f.source->Attachment()->Every, r.want_every);
    EXPECT_TRUE(f.source->Continuation()->guarded);
    EXPECT_TRUE(f.source->Continuation()->started);
    {
      std::lock_guard lock(hs->mu);
      EXPECT_TRUE(hs->bridgeStarted);
      EXPECT_EQ(hs->v3LastTime, kT0);
      EXPECT_EQ(hs->continuation, f.source->Continuation());
    }
    HostContinuationLiveV3 live = f.source->Attachment()->Snapshot();
    EXPECT_TRUE(live.Active);
    EXPECT_EQ(live.Lease, kLease);

    // A renewal sent at T0 + 50 s for a lease issued then, expiring 60 s later.
    f.clock.Advance(seconds(50));
    const HostLeaseV3 next{2, kLease.Iat + 50, kLease.Iat + 110, "ZA"};
    bridge::VerifiedLeaseContext transport{true, hs->sid, "host", "principal", 2, kT0 + seconds(50), kT0 + seconds(110)};
    ASSERT_TRUE(f.source->Attachment()->Install(kLease, next, transport, kT0 + seconds(50), kT0 + seconds(50)));
    live = f.source->Attachment()->Snapshot();
    EXPECT_EQ(live.Lease, next);
    EXPECT_EQ(live.Deadline, kT0 + seconds(109) - kLeaseGuard);
    EXPECT_EQ(hs->getLease().epoch, 2);
    // The old lease is no longer the current one.
    EXPECT_FALSE(f.source->Attachment()->Install(kLease, next, transport, kT0 + seconds(50), kT0 + seconds(50)));

    hs->stop();
    EXPECT_TRUE(f.source->Continuation()->closed);
    EXPECT_FALSE(f.source->Attachment()->Install(next, next, transport, kT0 + seconds(50), kT0 + seconds(50)))
        << "a stopped session took a renewal";
  }
}

// Every way the activation of a v3 session is refused, and what it leaves behind.
TEST(ActivateHostBridge, RefusalsOfAV3Session) {
  enum class Setup { kAttachRefused, kTerminalDuringAttach, kActivationMoved, kStartRefused, kDeadlinePassed,
                     kClockBehind, kBridgeStarted, kRetiredAtTheEnd, kAuthorityRefused };
  struct Row {
    std::string name;
    Setup setup;
    std::optional<sc::Code> code;  // none: the device authority's own refusal
    bool stored, closed;
  };
  const Row rows[] = {
      {"attach refused", Setup::kAttachRefused, sc::Code::kDenied, false, false},
      {"terminal while attaching", Setup::kTerminalDuringAttach, sc::Code::kDenied, false, true},
      {"activation moved", Setup::kActivationMoved, sc::Code::kDenied, true, false},
      {"start refused", Setup::kStartRefused, sc::Code::kDenied, true, false},
      {"deadline passed", Setup::kDeadlinePassed, sc::Code::kDenied, true, false},
      {"clock behind the last reading", Setup::kClockBehind, sc::Code::kDenied, true, false},
      {"bridge already started", Setup::kBridgeStarted, sc::Code::kDenied, true, false},
      {"access retired once started", Setup::kRetiredAtTheEnd, sc::Code::kDeviceRevoked, true, false},
      {"device authority refused", Setup::kAuthorityRefused, std::nullopt, true, false},
  };
  for (const Row& r : rows) {
    Fixture f;
    auto hs = V3Session();
    auto devices = std::make_shared<Devices>();
    f.c.AccessDevices = devices;
    switch (r.setup) {
      case Setup::kAttachRefused: f.source->SetContinuation(nullptr); break;
      case Setup::kTerminalDuringAttach:
        f.source->OnAttach([hs] {
          std::lock_guard lock(hs->mu);
          hs->v3Terminal = true;
        });
        break;
      case Setup::kActivationMoved: f.source->Continuation()->activation_moved = true; break;
      case Setup::kStartRefused: f.source->Continuation()->refuse_start = true; break;
      case Setup::kDeadlinePassed: f.clock.Advance(seconds(120) - kLeaseGuard); break;
      case Setup::kClockBehind: f.clock.SetWallTime(kT0 - seconds(2)); break;
      case Setup::kBridgeStarted: {
        std::lock_guard lock(hs->mu);
        hs->bridgeStarted = true;
        break;
      }
      case Setup::kRetiredAtTheEnd:
        f.source->OnAttach([hs] {
          std::lock_guard lock(hs->mu);
          hs->accessRetired = true;
        });
        break;
      case Setup::kAuthorityRefused: devices->refuse = true; break;
    }
    Status got = activateHostBridge(hs, f.c);
    ASSERT_FALSE(got) << r.name;
    if (r.code) {
      EXPECT_TRUE(Is(got, *r.code)) << r.name << ": " << got.error().Text();
    } else {
      EXPECT_TRUE(kiv::Is(got.error(), Devices::Refusal())) << r.name << ": " << got.error().Text();
    }
    std::lock_guard lock(hs->mu);
    EXPECT_EQ(hs->continuation != nullptr, r.stored) << r.name;
    if (f.source->Continuation()) {
      EXPECT_EQ(f.source->Continuation()->closed, r.closed) << r.name;
    }
  }
}

// A second activation after the bridge started is refused by the bridge-start check, and the
// continuation is not started twice.
TEST(ActivateHostBridge, ASecondActivationIsRefused) {
  Fixture f;
  auto hs = V3Session();
  ASSERT_TRUE(activateHostBridge(hs, f.c));
  auto second = std::make_shared<ScriptedContinuation>();
  f.source->SetContinuation(second);
  EXPECT_TRUE(Is(activateHostBridge(hs, f.c), sc::Code::kDenied));
  EXPECT_TRUE(second->guarded);
  EXPECT_FALSE(second->started);
}

// From a source that continues no leases, the bridge-start check runs inside the session's live
// admission; without one the activation is refused. A legacy session only needs its authority.
TEST(ActivateHostBridge, WithoutContinuationsAndForLegacySessions) {
  {
    Fixture f;
    f.c.SessionAuthorizationSource = nullptr;
    auto hs = V3Session();
    EXPECT_TRUE(Is(activateHostBridge(hs, f.c), sc::Code::kDenied)) << "no live admission";
    int runs = 0;
    hs->with_live_continuation = [&runs](const std::function<Status()>& check) {
      runs++;
      return check();
    };
    ASSERT_TRUE(activateHostBridge(hs, f.c));
    EXPECT_EQ(runs, 1);
    std::lock_guard lock(hs->mu);
    EXPECT_TRUE(hs->bridgeStarted);
    EXPECT_EQ(hs->continuation, nullptr);
  }
  {
    Fixture f;
    auto hs = V3Session();
    hs->with_live_continuation = [](const std::function<Status()>&) { return Status(Fail(ErrAdmissionRefused())); };
    f.c.SessionAuthorizationSource = std::make_shared<SessionAuthorizationAdmissionSource>();
    EXPECT_TRUE(Is(activateHostBridge(hs, f.c), sc::Code::kDenied)) << "the live admission refused";
    std::lock_guard lock(hs->mu);
    EXPECT_FALSE(hs->bridgeStarted);
  }
  for (bool retired : {false, true}) {
    Fixture f;
    auto hs = std::make_shared<hSession>();
    hs->family = kFamilyLegacy;
    auto devices = std::make_shared<Devices>();
    f.c.AccessDevices = devices;
    {
      std::lock_guard lock(hs->mu);
      hs->accessRetired = retired;
    }
    Status got = activateHostBridge(hs, f.c);
    EXPECT_EQ(devices->runs, 1);
    EXPECT_FALSE(f.source->Attachment()) << "a legacy session has no continuation";
    if (retired) {
      EXPECT_TRUE(Is(got, sc::Code::kDeviceRevoked));
    } else {
      EXPECT_TRUE(got);
    }
    std::lock_guard lock(hs->mu);
    EXPECT_EQ(hs->bridgeStarted, !retired);
  }
}


// ---- The Stream bridge

// One end of a socket pair as the data channel: a read takes what has arrived as one message, a
// close shuts the socket down.
class SocketMessages final : public transport::DetachedChannel {
 public:
  explicit SocketMessages(int fd) : fd_(fd) {}
  ~SocketMessages() override { ::close(fd_); }
  Result<std::size_t> Read(std::span<std::byte> buf) override {
    const ssize_t n = ::read(fd_, buf.data(), buf.size());
    if (n <= 0) return Fail(Error::New("test: channel ended"));
    return static_cast<std::size_t>(n);
  }
  Result<std::size_t> Write(ByteView message) override {
    std::size_t done = 0;
    while (done < message.size()) {
      const ssize_t n = ::send(fd_, message.data() + done, message.size() - done, MSG_NOSIGNAL);
      if (n <= 0) return Fail(Error::New("test: channel closed"));
      done += static_cast<std::size_t>(n);
    }
    return message.size();
  }
  Status Close() override {
    ::shutdown(fd_, SHUT_RDWR);
    return Ok();
  }

 private:
  const int fd_;
};

// The peer connection: fixed fingerprints and generation, the data channel over a socket pair,
// and a byte bridge that copies both ways until the channel ends.
class FakeStreamPeer final : public HostStreamPeer {
 public:
  FakeStreamPeer() {
    int fds[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) == 0) {
      channel = std::make_shared<SocketMessages>(fds[0]);
      controller = fds[1];
    }
  }
  ~FakeStreamPeer() override {
    if (controller >= 0) ::close(controller);
  }
  Result<std::string> LocalCertFingerprint() override {
    if (no_fingerprint) return Fail(Error::New("test: no fingerprint"));
    return std::string(64, 'a');
  }
  Result<std::string> RemoteCertFingerprint() override { return std::string(64, 'b'); }
  std::uint64_t Generation() override { return 7; }
  Result<std::shared_ptr<transport::DetachedChannel>> Channel() override {
    if (no_channel) return Fail(Error::New("test: no channel"));
    return std::shared_ptr<transport::DetachedChannel>(channel);
  }
  std::string PathClass() override { return "direct-host"; }
  Result<bridge::BridgeStats> Bridge(const bridge::BridgeAuthorization&, transport::DetachedChannel* ch,
                                     bridge::HalfClosableConn* socket) override {
    bridged = true;
    bridge::BridgeStats stats;
    std::thread back([&] {
      std::array<std::byte, 4096> buf{};
      while (true) {
        bridge::IOResult n = socket->Read(buf);
        if (n.n == 0) break;
        if (!ch->Write(ByteView(buf.data(), n.n))) break;
        stats.ConnToChanBytes += n.n;
      }
    });
    std::array<std::byte, 4096> buf{};
    while (true) {
      Result<std::size_t> n = ch->Read(buf);
      if (!n || *n == 0) break;
      if (socket->Write(ByteView(buf.data(), *n)).n != *n) break;
      stats.ChanToConnBytes += *n;
    }
    (void)socket->CloseWrite();
    back.join();
    return stats;
  }
  std::shared_ptr<SocketMessages> channel;
  int controller = -1;
  bool no_fingerprint = false, no_channel = false;
  std::atomic<bool> bridged{false};
};

const std::string kStreamSid = "0123456789abcdef0123456789abcdef";

// The session's agent as the publication gate compares it: the peer's generation.
class GenerationAgent final : public SessionAgent {
 public:
  void Close() override {}
  std::optional<std::uint64_t> Generation() const override { return 7; }
};

// A served host with the delivery and an admitted legacy Stream session of an active device.
struct StreamHost : testing::ManagerFixture {
  std::string principal = registry::testing::Principal(1);
  registry::HostAccessEvent device;
  HostConfig c;
  std::shared_ptr<MutableEnabledTargetProvider> targets;
  std::shared_ptr<hSession> hs;
  std::shared_ptr<testing::FakeDelivery> delivery = std::make_shared<testing::FakeDelivery>();
  FakeStreamPeer peer;
  std::vector<std::string> observed;
  std::mutex observed_mu;

  void Make() {
    c.ServingBaseline = ServingBaseline::kLegacyM1C;
    c.HostPriv = std::make_shared<Secret>(h.key.priv.Clone());
    c.PairedPath = path;
    c.Lease.Pub = signal.pub;
    c.Now = [this] { return clock.Now(); };
    targets = *MutableEnabledTargetProvider::New("E", {"stream"}, {{"stream", std::string(kStreamEndpoint)}});
    c.EnabledTargets = targets;
    c.StreamCredentials = delivery;
    c.StreamSecretPolicyReady = [](const Context&) { return Ok(); };
    c.LocalAdmission = [](const Context&, const LocalAdmissionTarget& want) -> Result<std::shared_ptr<LocalAdmissionLease>> {
      return std::make_shared<LocalAdmissionLease>(want, [] {});
    };
    c.PreviewObservation = [this](std::string_view kind, std::string_view value) {
      std::lock_guard lock(observed_mu);
      observed.push_back(std::string(kind) + (value.empty() ? "" : " " + std::string(value)));
    };
    ASSERT_TRUE(ConfigureHostAccessDevices(c, {}, clock));
    ASSERT_TRUE(c.AccessDevices->AttachFor(c));
    device = Active(principal, 1);
    hs = std::make_shared<hSession>();
    hs->sid = kStreamSid;
    hs->family = kFamilyLegacy;
    hs->proto = "stream";
    hs->target = std::string(kStreamEndpoint);
    hs->targetSnapshotVersion = targets->Snapshot().Version();
    hs->principal = principal;
    hs->deviceID = device.DeviceID;
    hs->enrollmentID = device.EnrollmentID;
    hs->devicePub = registry::testing::DevicePub(1);
    hs->agent = std::make_shared<GenerationAgent>();
    {
      std::lock_guard lock(hs->mu);
      hs->offsetKnown = true;
      hs->deadline = clock.Now() + 60s;
    }
    SessionReservation reserved = c.AccessDevices->reserveSession(hs->sid);
    ASSERT_TRUE(reserved.accepted);
    hs->managementRelease = reserved.release;
    ASSERT_TRUE(c.AccessDevices->bindSession(hs));
  }
  sc::VerifiedBindingInput Binding() const {
    return {"m1c", h.host_id, hs->sid, hs->deviceID, hs->enrollmentID, "", std::string(64, 'a'), std::string(64, 'b')};
  }
  HostStreamBridgeResult Run() {
    return bridgeHostStream(Context::Background(clock), c, hs, h.host_id, bridge::BridgeAuthorization(), peer);
  }
  std::vector<std::string> Observed() {
    std::lock_guard lock(observed_mu);
    return observed;
  }
};

// The whole Stream bridge: the prelude on the data channel, the session's registrations, the
// bridge activated, the bytes both ways between the controller and the stream server's socket,
// and the reservation retired at the end.
TEST(BridgeHostStream, ThePreludeThenTheBytesThenTheRetirement) {
  StreamHost f;
  ASSERT_NO_FATAL_FAILURE(f.Make());
  f.delivery->keep_server_end = true;
  std::string echoed;
  std::thread controller([&] {
    testing::ControllerResult r = testing::RunController(f.peer.controller, f.Binding(), {});
    if (r.ready_kind != sc::kKindReady) return;
    const std::string hello = "rdp-bytes";
    if (::write(f.peer.controller, hello.data(), hello.size()) != static_cast<ssize_t>(hello.size())) return;
    char buf[64];
    const ssize_t n = ::read(f.peer.controller, buf, sizeof buf);
    if (n > 0) echoed.assign(buf, static_cast<std::size_t>(n));
    ::shutdown(f.peer.controller, SHUT_WR);
  });
  HostStreamBridgeResult r;
  std::thread run([&] { r = f.Run(); });
  // The stream server's end answers what it received, reversed.
  for (int i = 0; i < 20'000 && f.delivery->server_end.load() < 0; ++i) std::this_thread::sleep_for(1ms);
  const int server_end = f.delivery->server_end.load();
  if (server_end < 0) {
    ::shutdown(f.peer.controller, SHUT_RDWR);
    controller.join();
    run.join();
    FAIL() << "no socket was taken";
  }
  std::thread echo([fd = server_end] {
    char buf[64];
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n <= 0) return;
    std::string back(buf, static_cast<std::size_t>(n));
    std::reverse(back.begin(), back.end());
    (void)::write(fd, back.data(), back.size());
    ::shutdown(fd, SHUT_WR);
  });
  controller.join();
  echo.join();
  run.join();
  ASSERT_TRUE(r.status) << r.status.error().Text();
  ASSERT_TRUE(r.stats);
  EXPECT_EQ(r.stats->ChanToConnBytes, 9U);
  EXPECT_EQ(echoed, "setyb-pdr");
  EXPECT_EQ(f.delivery->published, (std::vector<bool>{false, true}));
  ASSERT_TRUE(f.delivery->reservation);
  EXPECT_EQ(f.delivery->reservation->commits.load(), 1);
  EXPECT_GE(f.delivery->reservation->retires.load(), 1);
  {
    std::lock_guard lock(f.hs->mu);
    EXPECT_TRUE(f.hs->bridgeStarted);
    EXPECT_TRUE(f.hs->streamCancel && f.hs->streamRetire && f.hs->accessSocketClose);
    EXPECT_TRUE(f.hs->localAdmission && f.hs->localAdmission->closed()) << "the local admission is released at the end";
  }
  EXPECT_EQ(f.Observed(), (std::vector<std::string>{"stream-stage composition", "stream-stage local-admission",
                                                    "stream-stage transport-binding", "stream-stage device-authority",
                                                    "stream-stage credential-prelude", "client-open direct-host",
                                                    "client-closed"}));
  // One session carries one Stream bridge.
  HostStreamBridgeResult again = f.Run();
  ASSERT_FALSE(again.status);
  EXPECT_TRUE(Is(again.status, sc::Code::kDenied));
  EXPECT_EQ(f.delivery->published.size(), 2U) << "a second bridge exchanged a record";
}

// Each refusal before the bytes, and the end's own codes, with what the session holds after.
TEST(BridgeHostStream, RefusalsAndTheirCodes) {
  struct Case {
    const char* name;
    std::function<void(StreamHost&)> spoil;
    sc::Code want;
    bool prelude;  // the controller takes part
  };
  const std::vector<Case> cases = {
      {"no delivery", [](StreamHost& f) { f.c.StreamCredentials = nullptr; }, sc::Code::kUnsupported, false},
      {"the secret-policy check fails",
       [](StreamHost& f) { f.c.StreamSecretPolicyReady = [](const Context&) { return Status(Fail(Error::New("x"))); }; },
       sc::Code::kCustody, false},
      {"no local admission configured", [](StreamHost& f) { f.c.LocalAdmission = nullptr; }, sc::Code::kCustody, false},
      {"a session without an enrolment", [](StreamHost& f) { f.hs->enrollmentID.clear(); }, sc::Code::kDenied, false},
      {"local admission refused",
       [](StreamHost& f) {
         f.c.LocalAdmission = [](const Context&, const LocalAdmissionTarget&) -> Result<std::shared_ptr<LocalAdmissionLease>> {
           return Fail(Error::New("test: refused"));
         };
       },
       sc::Code::kDenied, false},
      {"offset unknown",
       [](StreamHost& f) {
         std::lock_guard lock(f.hs->mu);
         f.hs->offsetKnown = false;
       },
       sc::Code::kExpired, false},
      {"deadline passed",
       [](StreamHost& f) {
         std::lock_guard lock(f.hs->mu);
         f.hs->deadline = f.clock.Now();
       },
       sc::Code::kExpired, false},
      {"no DTLS fingerprint", [](StreamHost& f) { f.peer.no_fingerprint = true; }, sc::Code::kDenied, false},
      {"the device revoked",
       [](StreamHost& f) {
         ASSERT_TRUE(f.c.AccessDevices->manager()
                         ->EnforceDeviceRevocation(f.principal, f.device.DeviceID, f.device.EnrollmentID)
                         .status);
       },
       sc::Code::kDenied, false},
      {"no data channel", [](StreamHost& f) { f.peer.no_channel = true; }, sc::Code::kNotReady, false},
      {"the server never authenticates the connection",
       [](StreamHost& f) {
         f.delivery->on_reserve = [](testing::FakeReservation& r) {
           r.authenticated = [](const Context&) { return Status(Fail(sc::CodeError(sc::Code::kNLAFailed))); };
         };
       },
       sc::Code::kNLAFailed, true},
      {"the reservation's retirement fails",
       [](StreamHost& f) { f.delivery->on_reserve = [](testing::FakeReservation& r) { r.retire_fails = true; }; },
       sc::Code::kCustody, true},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    StreamHost f;
    ASSERT_NO_FATAL_FAILURE(f.Make());
    ASSERT_NO_FATAL_FAILURE(k.spoil(f));
    std::thread controller;
    if (k.prelude) {
      controller = std::thread([&f] {
        testing::ControllerResult r = testing::RunController(f.peer.controller, f.Binding(), {});
        if (r.ready_kind == sc::kKindReady) ::shutdown(f.peer.controller, SHUT_WR);
      });
    }
    HostStreamBridgeResult r = f.Run();
    if (controller.joinable()) controller.join();
    ASSERT_FALSE(r.status);
    EXPECT_TRUE(Is(r.status, k.want)) << r.status.error().Text();
    EXPECT_EQ(r.stats.has_value(), k.prelude) << "statistics only once the byte bridge ran";
    if (!k.prelude) {
      EXPECT_FALSE(f.peer.bridged);
      EXPECT_TRUE(f.delivery->published.empty());
    }
  }
}

}  // namespace
}  // namespace kiv::p2p::ruri

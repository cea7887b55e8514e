#include "p2p/ruri/hostbridge.h"

#include <algorithm>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <thread>

#include <gtest/gtest.h>

#include "base/clock/clock.h"
#include "base/json/record.h"
#include "p2p/registry/ledger_testing.h"
#include "p2p/ruri/accessdevice_testing.h"
#include "p2p/ruri/hostaccessdevices.h"
#include "p2p/ruri/hostbridge_testing.h"
#include "p2p/ruri/streamauthority.h"
#include "p2p/ruri/streambootstrap_testing.h"
#include "p2p/ruri/streambridge_testing.h"
#include "p2p/ruri/streamcontrol.h"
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
  // `own`: the channel closes the descriptor when it goes.
  explicit SocketMessages(int fd, bool own = true) : fd_(fd), own_(own) {}
  ~SocketMessages() override {
    if (own_) ::close(fd_);
  }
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
  const bool own_;
};

// The peer connection: fixed fingerprints and generation, the data channel over a socket pair,
// and a byte bridge that copies both ways until the channel ends.
class FakeStreamPeer final : public HostStreamPeer {
 public:
  FakeStreamPeer() { Open(SOCK_STREAM); }
  ~FakeStreamPeer() override {
    if (controller >= 0) ::close(controller);
  }
  // A data channel that keeps message boundaries (a sequenced-packet socket pair), labelled
  // `with_label`.
  void UseMessages(std::string with_label) {
    if (controller >= 0) ::close(controller);
    Open(SOCK_SEQPACKET);
    label = std::move(with_label);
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
  std::string ChannelLabel() override { return label; }
  std::string PathClass() override { return "direct-host"; }
  std::uint64_t BufferedAmount() override { return buffered.load(); }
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
  std::string label = "stream-1";
  bool no_fingerprint = false, no_channel = false;
  std::atomic<bool> bridged{false};
  std::atomic<std::uint64_t> buffered{0};  // the data channel's unsent bytes

 private:
  void Open(int type) {
    int fds[2];
    channel.reset();
    controller = -1;
    if (::socketpair(AF_UNIX, type | SOCK_CLOEXEC, 0, fds) == 0) {
      channel = std::make_shared<SocketMessages>(fds[0]);
      controller = fds[1];
    }
  }
};

using testing::kStreamSid;

// The served host's Stream session over the fake peer.
struct StreamHost : testing::StreamHost {
  FakeStreamPeer peer;
  void Make() { ASSERT_TRUE(testing::StreamHost::Make()); }
  sc::VerifiedBindingInput Binding() const { return BindingFor(std::string(64, 'a'), std::string(64, 'b')); }
  HostStreamBridgeResult Run() { return RunOver(peer); }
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

// A serving run installs its delivery in the access-device manager after the host's
// configuration is made: the bridge takes it from there, and the exchange and the bytes run on it.
TEST(BridgeHostStream, TheDeliveryTheServingRunInstalledServesTheSession) {
  StreamHost f;
  f.delivery_in_manager = true;
  ASSERT_NO_FATAL_FAILURE(f.Make());
  ASSERT_FALSE(f.c.StreamCredentials);
  f.delivery->keep_server_end = true;
  std::string ready;
  std::thread controller([&] {
    testing::ControllerResult r = testing::RunController(f.peer.controller, f.Binding(), {});
    ready = r.ready_kind;
    if (r.ready_kind == sc::kKindReady) ::shutdown(f.peer.controller, SHUT_WR);
  });
  HostStreamBridgeResult r;
  std::thread run([&] { r = f.Run(); });
  for (int i = 0; i < 20'000 && f.delivery->server_end.load() < 0; ++i) std::this_thread::sleep_for(1ms);
  if (const int server_end = f.delivery->server_end.load(); server_end >= 0) {
    ::shutdown(server_end, SHUT_WR);
  } else {
    ::shutdown(f.peer.controller, SHUT_RDWR);
  }
  controller.join();
  run.join();
  EXPECT_EQ(ready, sc::kKindReady);
  ASSERT_TRUE(r.status) << r.status.error().Text();
  EXPECT_EQ(f.delivery->published, (std::vector<bool>{false, true}));
  ASSERT_TRUE(f.delivery->reservation);
  EXPECT_EQ(f.delivery->reservation->commits.load(), 1);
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


// ---- The stream control channel

using testing::kEpoch;
using testing::StatusBroker;

// The controller's end of a message-keeping data channel: the prelude's byte stream over whole
// messages, then single messages.
class ControllerEnd final : public sc::ByteStream {
 public:
  explicit ControllerEnd(int fd) : fd_(fd), messages_(std::make_shared<SocketMessages>(fd, false)),
                                   stream_(NewChannelStream(messages_)) {}
  Status ReadFull(const Context& ctx, std::span<std::byte> out) override { return stream_->ReadFull(ctx, out); }
  Status WriteAll(const Context& ctx, ByteView data) override { return stream_->WriteAll(ctx, data); }
  bool Send(ByteView message) {
    return ::send(fd_, message.data(), message.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(message.size());
  }
  bool SendText(std::string_view text) { return Send(AsBytes(text)); }
  // A control message: the kind byte, then the JSON.
  bool SendControl(std::string_view json) {
    Bytes m{std::byte{kStreamControlKind}};
    m.insert(m.end(), AsBytes(json).begin(), AsBytes(json).end());
    return Send(m);
  }
  bool SendFrame(const StreamControlFrame& f) { return SendControl(json::EncodeRecord(f, json::WriteOptions{})); }
  // The next whole message; none once the host ended the channel.
  std::optional<Bytes> Next() {
    Bytes m(65'536);
    Result<std::size_t> n = messages_->Read(m);
    if (!n) return std::nullopt;
    m.resize(*n);
    return m;
  }
  // The next message as a control frame; none when it is not one.
  std::optional<StreamControlFrame> NextFrame() {
    std::optional<Bytes> m = Next();
    if (!m || m->empty() || (*m)[0] != std::byte{kStreamControlKind}) return std::nullopt;
    const std::string_view text(reinterpret_cast<const char*>(m->data()) + 1, m->size() - 1);
    auto f = json::DecodeRecord<StreamControlFrame>(
        text, json::Limits(kMaxStreamControlJSON, 8,
                           {json::DepthRule::Scalars::kDoNotCount, json::DepthRule::Root::kLevel0}));
    if (!f) return std::nullopt;
    return *f;
  }

 private:
  const int fd_;
  const std::shared_ptr<SocketMessages> messages_;
  const std::unique_ptr<StreamDataChannel> stream_;
};

StreamControlFrame Request(std::string_view kind, std::string id) {
  StreamControlFrame f;
  f.V = 2;
  f.Kind = std::string(kind);
  f.Request = std::move(id);
  return f;
}

// A request id: n + 1 in 32 hexadecimal digits.
std::string RequestID(int n) {
  std::string id(32, '0');
  for (unsigned v = static_cast<unsigned>(n) + 1, i = 32; v != 0 && i > 0; v >>= 4) id[--i] = "0123456789abcdef"[v & 15];
  return id;
}

// The stream server's end, once the prelude handed the socket out (none after 20 s).
int ServerEnd(StreamHost& f) {
  for (int i = 0; i < 20'000 && f.delivery->server_end.load() < 0; ++i) std::this_thread::sleep_for(1ms);
  return f.delivery->server_end.load();
}

// The control channel's whole protocol: the capabilities first, numbered statuses (an
// unavailable one leaves its request unanswered and takes no number), secure attention requests
// answered once each and at most 64 of them asked, while the RDP bytes pass around the frames.
TEST(BridgeHostStream, TheControlChannelServesStatusAndSecureAttention) {
  StreamHost f;
  ASSERT_NO_FATAL_FAILURE(f.Make());
  f.peer.UseMessages("ruzozar-stream-control/2");
  f.delivery->keep_server_end = true;
  StatusBroker broker;
  broker.fail_status_call = 2;
  f.c.StreamControl = broker.Fn();
  ControllerEnd end(f.peer.controller);
  std::vector<StreamControlFrame> got;  // every frame the controller read, in order
  std::string echoed;
  std::thread controller([&] {
    if (testing::RunController(end, f.Binding(), {}).ready_kind != sc::kKindReady) return;
    auto take = [&]() -> bool {
      std::optional<StreamControlFrame> fr = end.NextFrame();
      if (fr) got.push_back(*fr);
      return fr.has_value();
    };
    if (!take()) return;                                                           // capabilities
    if (!end.SendFrame(Request("status-request", RequestID(1))) || !take()) return;  // status 1
    // The second is unanswered: the answer read next is the third's.
    if (!end.SendFrame(Request("status-request", RequestID(2)))) return;
    if (!end.SendFrame(Request("status-request", RequestID(3))) || !take()) return;
    if (!end.SendFrame(Request("sas-request", RequestID(100))) || !take()) return;  // asked
    if (!end.SendFrame(Request("sas-request", RequestID(100))) || !take()) return;  // repeated
    for (int i = 101; i < 164; ++i) {
      if (!end.SendFrame(Request("sas-request", RequestID(i))) || !take()) return;
    }
    if (!end.SendFrame(Request("sas-request", RequestID(164))) || !take()) return;  // the 65th
    if (!end.SendText("rdp-bytes")) return;
    std::optional<Bytes> back = end.Next();
    if (back) echoed = std::string(reinterpret_cast<const char*>(back->data()), back->size());
    ::shutdown(f.peer.controller, SHUT_WR);
  });
  HostStreamBridgeResult r;
  std::thread run([&] { r = f.Run(); });
  const int server_end = ServerEnd(f);
  std::string served;
  std::thread echo([&served, fd = server_end] {
    if (fd < 0) return;
    char buf[64];
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n <= 0) return;
    served.assign(buf, static_cast<std::size_t>(n));
    std::string back = served;
    std::reverse(back.begin(), back.end());
    (void)::write(fd, back.data(), back.size());
    ::shutdown(fd, SHUT_WR);
  });
  if (server_end < 0) ::shutdown(f.peer.controller, SHUT_RDWR);
  controller.join();
  echo.join();
  run.join();
  ASSERT_GE(server_end, 0) << "no socket was taken";
  ASSERT_TRUE(r.status) << r.status.error().Text();

  ASSERT_EQ(got.size(), 69U);
  StreamControlFrame caps;
  caps.V = 2;
  caps.Kind = "stream-capabilities";
  caps.Epoch = kEpoch;
  caps.Generation = 9;
  caps.Capabilities = StreamCapabilities{2, true, true, true, 1};
  EXPECT_EQ(got[0], caps);
  for (auto [i, id, seq] : {std::tuple{1, 1, 1}, std::tuple{2, 3, 2}}) {
    const StreamControlFrame& st = got[i];
    EXPECT_EQ(st.Kind, "stream-status");
    EXPECT_EQ(st.V, 2U);
    EXPECT_EQ(st.Request, RequestID(id));
    EXPECT_EQ(st.Sequence, static_cast<std::uint64_t>(seq));
    EXPECT_EQ(st.Epoch, kEpoch);
    EXPECT_EQ(st.Generation, 9U);
    EXPECT_EQ(st.State, "default");
    EXPECT_EQ(st.Attendance, "attended");
    EXPECT_EQ(st.ValidForMS, 200U);
    EXPECT_EQ(st.Consent, (StreamConsent{true, 1, 5}));
    EXPECT_EQ(st.SAS, (StreamSASCapability{"supported", true, 3, 100}));
  }
  auto sas_result = [](int id, bool accepted) {
    StreamControlFrame want = Request("sas-result", RequestID(id));
    want.Accepted = accepted;
    want.Outcome = accepted ? "accepted" : "denied";
    return want;
  };
  EXPECT_EQ(got[3], sas_result(100, true));
  EXPECT_EQ(got[4], sas_result(100, false)) << "a repeated id is denied";
  for (int i = 101; i < 164; ++i) EXPECT_EQ(got[static_cast<std::size_t>(i) - 96], sas_result(i, true));
  EXPECT_EQ(got[68], sas_result(164, false)) << "the 65th id is denied";
  {
    std::lock_guard lock(broker.mu);
    EXPECT_EQ(broker.sas_calls, 64) << "a denied request reached the broker";
    EXPECT_EQ(broker.status_calls, 4);
    for (const LocalAdmissionTarget& t : broker.targets) {
      EXPECT_EQ(t.target, "stream");
      EXPECT_EQ(t.sid, kStreamSid);
    }
  }
  // The frames never reach the stream server, nor count as bridged bytes.
  EXPECT_EQ(served, "rdp-bytes");
  EXPECT_EQ(echoed, "setyb-pdr");
  ASSERT_TRUE(r.stats);
  EXPECT_EQ(r.stats->ChanToConnBytes, 9U);
}

// A frame the host does not take, or a status whose epoch or generation moved, ends the bridge
// with no answer sent.
TEST(BridgeHostStream, TheControlChannelEndsTheBridgeOnAFrameItRefuses) {
  struct Case {
    const char* name;
    std::function<void(StatusBroker&)> broker;
    std::string message;  // the control message's JSON
  };
  const std::string id = RequestID(7);
  const std::vector<Case> cases = {
      {"a status of another epoch", [](StatusBroker& b) { b.later_epoch = "ffeeddccbbaa99887766554433221100"; },
       R"({"v":2,"kind":"status-request","request":")" + id + R"("})"},
      {"a status of another generation", [](StatusBroker& b) { b.later_generation = 10; },
       R"({"v":2,"kind":"status-request","request":")" + id + R"("})"},
      {"a first-version frame", nullptr, R"({"v":1,"kind":"sas-request","request":")" + id + R"("})"},
      {"a result from the controller", nullptr,
       R"({"v":2,"kind":"sas-result","request":")" + id + R"(","outcome":"denied"})"},
      {"an unknown member", nullptr, R"({"v":2,"kind":"status-request","request":")" + id + R"(","x":1})"},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    StreamHost f;
    ASSERT_NO_FATAL_FAILURE(f.Make());
    f.peer.UseMessages("ruzozar-stream-control/2");
    StatusBroker broker;
    if (k.broker) k.broker(broker);
    f.c.StreamControl = broker.Fn();
    ControllerEnd end(f.peer.controller);
    bool capabilities = false, answered = true;
    std::thread controller([&] {
      if (testing::RunController(end, f.Binding(), {}).ready_kind != sc::kKindReady) return;
      std::optional<StreamControlFrame> caps = end.NextFrame();
      capabilities = caps && caps->Kind == "stream-capabilities";
      if (!end.SendControl(k.message)) return;
      answered = end.Next().has_value();
      // A host that answered would bridge on: end the channel from here.
      ::shutdown(f.peer.controller, SHUT_RDWR);
    });
    HostStreamBridgeResult r = f.Run();
    ::shutdown(f.peer.controller, SHUT_RDWR);
    controller.join();
    EXPECT_TRUE(capabilities);
    EXPECT_FALSE(answered) << "the host answered, or its channel stayed open";
    EXPECT_TRUE(f.peer.bridged);
    ASSERT_TRUE(r.stats) << "the byte bridge reports how it ended";
    EXPECT_EQ(r.stats->ChanToConnBytes, 0U);
  }
}

// A controller that leaves the host's answers unread while it keeps asking: the data channel
// queues every write without waiting, so each request would grow the host's send buffer. Once
// that buffer holds more than the byte bridge ever leaves in it, the next request is not
// answered and ends the bridge.
TEST(BridgeHostStream, TheControlChannelEndsTheBridgeOfAControllerThatDoesNotRead) {
  for (std::uint64_t buffered : {kMaxControlSendBuffer, kMaxControlSendBuffer + 1}) {
    const bool over = buffered > kMaxControlSendBuffer;
    SCOPED_TRACE(over ? "over the bound" : "at the bound");
    StreamHost f;
    ASSERT_NO_FATAL_FAILURE(f.Make());
    f.peer.UseMessages("ruzozar-stream-control/2");
    StatusBroker broker;
    f.c.StreamControl = broker.Fn();
    ControllerEnd end(f.peer.controller);
    std::optional<StreamControlFrame> status, sas;
    std::thread controller([&] {
      if (testing::RunController(end, f.Binding(), {}).ready_kind != sc::kKindReady) return;
      if (!end.NextFrame()) return;  // the capabilities
      f.peer.buffered = buffered;
      if (!end.SendFrame(Request("status-request", RequestID(1)))) return;
      status = end.NextFrame();
      if (!end.SendFrame(Request("sas-request", RequestID(2)))) return;
      sas = end.NextFrame();
      ::shutdown(f.peer.controller, SHUT_RDWR);
    });
    HostStreamBridgeResult r = f.Run();
    ::shutdown(f.peer.controller, SHUT_RDWR);
    controller.join();
    EXPECT_TRUE(f.peer.bridged);
    EXPECT_EQ(status.has_value(), !over);
    EXPECT_FALSE(sas.has_value() && over) << "the bridge went on";
    std::lock_guard lock(broker.mu);
    EXPECT_EQ(broker.status_calls, over ? 1 : 2) << "the opening status, then one per answered request";
    EXPECT_EQ(broker.sas_calls, over ? 0 : 1);
  }
}

// The control channel opens only on the channel labelled for it, and only with a status of an
// epoch and a generation the capabilities can carry; on any other channel the bytes pass raw.
TEST(BridgeHostStream, TheControlChannelOpensOnlyWhenAskedForAndWithAStatus) {
  struct Case {
    const char* name;
    std::string label;
    std::function<void(StatusBroker&)> broker;
    bool denied;
  };
  const std::vector<Case> cases = {
      {"the status unavailable", "ruzozar-stream-control/2", [](StatusBroker& b) { b.fail_status_call = 0; }, true},
      {"no epoch", "ruzozar-stream-control/2", [](StatusBroker& b) { b.epoch.clear(); }, true},
      {"no generation", "ruzozar-stream-control/2", [](StatusBroker& b) { b.generation = 0; }, true},
      {"an epoch no frame carries", "ruzozar-stream-control/2", [](StatusBroker& b) { b.epoch = "epoch"; }, true},
      {"a plain stream channel", "stream-1", nullptr, false},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    StreamHost f;
    ASSERT_NO_FATAL_FAILURE(f.Make());
    f.peer.UseMessages(k.label);
    f.delivery->keep_server_end = !k.denied;
    StatusBroker broker;
    if (k.broker) k.broker(broker);
    f.c.StreamControl = broker.Fn();
    ControllerEnd end(f.peer.controller);
    std::optional<Bytes> first;  // the first message after the prelude
    // A message that looks like a control frame: on a plain channel it is the stream's bytes.
    const std::string raw = std::string(1, '\x03') + R"({"v":2,"kind":"status-request","request":")" + RequestID(1) +
                            R"("})";
    std::thread controller([&] {
      if (testing::RunController(end, f.Binding(), {}).ready_kind != sc::kKindReady) return;
      if (!k.denied) {
        if (!end.SendText(raw)) return;
        ::shutdown(f.peer.controller, SHUT_WR);
      }
      first = end.Next();
    });
    HostStreamBridgeResult r;
    std::thread run([&] { r = f.Run(); });
    std::string served;
    if (!k.denied) {
      const int fd = ServerEnd(f);
      char buf[256];
      ssize_t n;
      while (fd >= 0 && (n = ::read(fd, buf, sizeof buf)) > 0) served.append(buf, static_cast<std::size_t>(n));
      if (fd >= 0) ::shutdown(fd, SHUT_WR);
    }
    run.join();
    ::shutdown(f.peer.controller, SHUT_RDWR);
    controller.join();
    EXPECT_FALSE(first.has_value()) << "the host sent a message after the prelude";
    if (k.denied) {
      EXPECT_TRUE(Is(r.status, sc::Code::kDenied));
      EXPECT_FALSE(r.stats);
      EXPECT_FALSE(f.peer.bridged);
      continue;
    }
    ASSERT_TRUE(r.status) << r.status.error().Text();
    EXPECT_EQ(served, raw);
    std::lock_guard lock(broker.mu);
    EXPECT_EQ(broker.status_calls + broker.sas_calls, 0) << "a plain channel asked for the stream status";
  }
}

}  // namespace
}  // namespace kiv::p2p::ruri

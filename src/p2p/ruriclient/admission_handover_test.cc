// A v3 admission past its factor, against the scripted service and a host on the project's own
// transport: the peer connection prepared, published and taken as a loopback connection whose
// bytes reach the host's echo and come back, a lease renewal on the fake clock, the order of the
// hand-over's steps, and the loopback pair that takes only the socket it dialled.
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <atomic>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "base/context/context.h"
#include "base/crypto/crypto.h"
#include "p2p/clientadmission/clientadmission.h"
#include "p2p/ruri/refusal.h"
#include "p2p/ruriclient/admissionv3.h"
#include "p2p/ruriclient/admissionv3_testing.h"
#include "p2p/ruri/streamcontrol.h"
#include "p2p/streamcredentialv1/streamcredential.h"

namespace kiv::p2p::ruriclient {
namespace {

using testing::AdmissionService;
using testing::Script;

Bytes SecretBytes(const std::string& s) { return Bytes(AsBytes(s).begin(), AsBytes(s).end()); }

bool Fired(sync::Signal& s, std::chrono::milliseconds limit = std::chrono::milliseconds(10'000)) {
  auto [ctx, cancel] = WithTimeout(Context::Background(), limit);
  return static_cast<bool>(s.Wait(ctx));
}

template <class F>
bool Eventually(F f) {
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (std::chrono::steady_clock::now() < until) {
    if (f()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return f();
}

// Writes `data` on the connection and reads as many bytes back.
Bytes EchoThrough(clientOwnedConnectionV3& conn, const Bytes& data) {
  std::thread writer([&] {
    for (std::size_t off = 0; off < data.size();) {
      auto w = conn.Write(ByteView(data.data() + off, std::min<std::size_t>(16384, data.size() - off)));
      if (w.err || w.n == 0) return;
      off += w.n;
    }
  });
  Bytes back;
  std::byte buf[16384];
  while (back.size() < data.size()) {
    auto r = conn.Read(buf);
    if (r.err || r.n == 0) break;
    back.insert(back.end(), buf, buf + r.n);
  }
  writer.join();
  return back;
}

// An admission opened and past its factor, with the host ready to answer its offer.
struct Admitted {
  testing::EchoServer echo;
  AdmissionService svc;
  std::future<testing::Served> serving;
  std::shared_ptr<ClientAdmissionV3> c;
  ClientAdmissionCaptureV3 capture;

  explicit Admitted(bool device, Script script = {},
                    const std::function<void(ClientAdmissionConfigV3&)>& configure = nullptr, bool plain = false)
      : svc(/*unattended=*/false, plain) {
    ClientAdmissionConfigV3 cfg = svc.Config();
    if (device) cfg.Device = svc.Device();
    if (configure) configure(cfg);
    // The peer connection's silence limits run on the admission's (fake) clock, which the
    // renewal test moves by a minute at once: they lie beyond what it moves.
    cfg.Transport.DisconnectedTimeout = std::chrono::hours(1);
    cfg.Transport.FailedTimeout = std::chrono::hours(1);
    script.device = device;
    script.echo = &echo;
    serving = svc.Serve(std::move(script));
    auto opened = StartClientAdmissionV3(Context::Background(svc.Clock()), std::move(cfg));
    EXPECT_TRUE(opened) << opened.error().Text();
    if (!opened) return;
    c = *opened;
    capture = c->Capture();
    Bytes secret = SecretBytes(svc.FactorSecret());
    EXPECT_TRUE(c->RunFactor(Context::Background(), secret, [] { return Ok(); }, capture));
  }
  ~Admitted() {
    if (c) {
      c->Retire();
      EXPECT_TRUE(Fired(c->Done()));
    }
  }
};

TEST(AdmissionHandoverTest, AdmittedWithDeviceAndHostCodeToTakeConnectionThenRenewedAndResumed) {
  Admitted a(/*device=*/true);
  ASSERT_TRUE(a.c);
  ClientAdmissionV3& c = *a.c;
  ASSERT_TRUE(c.Prepare(Context::Background(), a.capture));
  testing::Served served = a.serving.get();
  ASSERT_EQ(served.error, "");
  EXPECT_EQ(c.NetworkTransport(), "");  // nothing to report before publication
  ASSERT_TRUE(c.Publish(a.capture));
  auto conn = c.TakeConnection();
  ASSERT_TRUE(conn) << conn.error().Text();
  EXPECT_FALSE(c.TakeConnection());  // once
  EXPECT_EQ(c.NetworkTransport(), "ruri-direct");

  const Bytes data = crypto::RandomBytes(200'000);
  const Bytes back = EchoThrough(**conn, data);
  EXPECT_EQ(crypto::Sha256(back), crypto::Sha256(data));
  EXPECT_TRUE(a.svc.Session()->bridged_ok.load());  // the host verified the client's transcript
  // Not a stream target: no control channel, and every stream operation says so.
  EXPECT_FALSE(c.RequestStreamStatus(Context::Background()).second);
  EXPECT_FALSE(c.CurrentStreamStatus().second);
  EXPECT_FALSE(c.StreamSASEligible());

  // No renewal before 60 s since the connect; the first tick at 60 s renews, and the renewed
  // lease moves the session's deadline.
  const clientLiveV3 before = c.LiveSnapshot();
  a.svc.Clock().Advance(std::chrono::seconds(59));
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_EQ(a.svc.Session()->renewals.load(), 0);
  ASSERT_TRUE(Eventually([&] {
    a.svc.Clock().Advance(std::chrono::milliseconds(10));  // the ticks from 59 s on
    return c.LiveSnapshot().deadline > before.deadline;
  }));
  EXPECT_EQ(a.svc.Session()->renewals.load(), 1);
  EXPECT_EQ(c.LiveSnapshot().lease.Claims().Epoch, 2u);
  const Bytes more = crypto::RandomBytes(10'000);
  EXPECT_EQ(EchoThrough(**conn, more), more);

  // The signalling socket is cut: the session resumes on a new one, as the next generation, and
  // renews there at its first tick; the bytes keep flowing.
  auto resuming = a.svc.ServeResume(served);
  served.session->Cut();
  EXPECT_EQ(resuming.get(), "");
  ASSERT_TRUE(Eventually([&] { return c.LiveSnapshot().generation == 2; }));
  EXPECT_FALSE(c.LiveSnapshot().detached);
  EXPECT_TRUE(Eventually([&] {
    a.svc.Clock().Advance(std::chrono::milliseconds(10));  // the ticks after the resume
    return a.svc.Session()->renewals.load() == 2;
  }));
  EXPECT_EQ(a.svc.Session()->resumes.load(), 1);
  EXPECT_EQ(EchoThrough(**conn, more), more);

  // Closing the connection retires the admission.
  EXPECT_TRUE((*conn)->Close());
  EXPECT_TRUE(Fired(c.Done()));
}

TEST(AdmissionHandoverTest, EachStepRunsOnceAndInItsOrder) {
  Admitted a(/*device=*/false);
  ASSERT_TRUE(a.c);
  ClientAdmissionV3& c = *a.c;
  EXPECT_FALSE(c.Publish(a.capture));  // not prepared: refused, and nothing to retire
  EXPECT_FALSE(c.TakeConnection());
  EXPECT_TRUE(c.Check(Context::Background(), a.capture));
  ASSERT_TRUE(c.Prepare(Context::Background(), a.capture));
  EXPECT_FALSE(c.Prepare(Context::Background(), a.capture));
  EXPECT_FALSE(c.TakeConnection());  // before publication: refused, the admission stays prepared
  EXPECT_TRUE(c.Check(Context::Background(), a.capture));
  ClientAdmissionCaptureV3 other = a.capture;
  other.LeaseDeadline = other.LeaseDeadline - std::chrono::seconds(1);
  EXPECT_FALSE(c.Publish(other));  // a capture differing in one member retires a prepared admission
  EXPECT_TRUE(Fired(c.Done()));
  EXPECT_FALSE(c.Publish(a.capture));
}

TEST(AdmissionHandoverTest, PrepareBeforeTheFactorIsRefusedWithoutRetiring) {
  AdmissionService svc;
  auto serving = svc.Serve({.serve_factor = false});
  auto c = StartClientAdmissionV3(Context::Background(svc.Clock()), svc.Config());
  ASSERT_TRUE(c) << c.error().Text();
  const ClientAdmissionCaptureV3 capture = (*c)->Capture();
  auto prepared = (*c)->Prepare(Context::Background(), capture);
  ASSERT_FALSE(prepared);
  EXPECT_TRUE(prepared.error().SameAs(ruri::ErrAdmissionRefused()));
  EXPECT_TRUE((*c)->Check(Context::Background(), capture));
  (*c)->Retire();
  EXPECT_TRUE(Fired((*c)->Done()));
}

TEST(LoopbackPairTest, OnlyTheDialledSocketIsAccepted) {
  for (bool stranger : {false, true}) {
    SCOPED_TRACE(stranger ? "a stranger connects first" : "alone");
    int intruder = -1;
    auto pair = clientTCPPairV3(Context::Background(), [&](std::uint16_t port) {
      if (!stranger) return;
      intruder = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
      sockaddr_in at{};
      at.sin_family = AF_INET;
      at.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      at.sin_port = htons(port);
      ASSERT_EQ(::connect(intruder, reinterpret_cast<sockaddr*>(&at), sizeof at), 0);
    });
    ASSERT_TRUE(pair) << pair.error().Text();
    auto& [dialled, accepted] = *pair;
    ASSERT_TRUE(dialled->Write(AsBytes("ping")).n == 4);
    std::byte buf[8];
    pollfd ready{accepted->fd(), POLLIN, 0};
    ASSERT_EQ(::poll(&ready, 1, 5000), 1);  // the accepted end is the dialled socket's peer
    auto r = accepted->Read(buf);
    ASSERT_EQ(r.n, 4u);
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(buf), 4), "ping");
    if (stranger) {
      // The stranger's connection was accepted only to be closed: it reads the end.
      EXPECT_EQ(::read(intruder, buf, sizeof buf), 0);
      ::close(intruder);
    }
  }
}

TEST(LoopbackPairTest, AnEndedContextEndsTheWait) {
  auto [ctx, cancel] = WithCancel(Context::Background());
  cancel();
  auto pair = clientTCPPairV3(ctx);
  EXPECT_FALSE(pair);
}

// With every later connection closed at once, the lost session's resume attempts come at once,
// then after 1, 2, 4 and 4 s: none comes earlier.
void ExpectAttemptsAfterNoneOneTwoFourFour(Admitted& a, std::size_t before) {
  ASSERT_TRUE(Eventually([&] { return a.svc.Fixture().Accepted() == before + 1; }));  // the first at once
  for (int wait_s : {1, 2, 4, 4}) {
    SCOPED_TRACE(wait_s);
    const std::size_t seen = a.svc.Fixture().Accepted();
    // The attempt has failed (its connection ended) and its wait has begun: its timer is armed.
    ASSERT_TRUE(Eventually([&] { return a.svc.Fixture().Ended() >= seen; }));
    ASSERT_TRUE(a.svc.Clock().WaitForTimerDueIn(std::chrono::seconds(wait_s)));
    a.svc.Clock().Advance(std::chrono::seconds(wait_s) - std::chrono::milliseconds(10));
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    EXPECT_EQ(a.svc.Fixture().Accepted(), seen);
    // Due now. On a loaded machine the wait may have been armed after the step above, and so
    // falls due later: the clock keeps moving in small steps until the next attempt arrives.
    a.svc.Clock().Advance(std::chrono::milliseconds(10));
    ASSERT_TRUE(Eventually([&] {
      if (a.svc.Fixture().Accepted() == seen + 1) return true;
      a.svc.Clock().Advance(std::chrono::milliseconds(10));
      return false;
    }));
  }
  EXPECT_TRUE(a.c->ContinuationSnapshotV3().Detached);
  EXPECT_EQ(a.c->ContinuationSnapshotV3().Generation, 1u);
}

// Prepared, published and taken.
std::unique_ptr<clientOwnedConnectionV3> TakeAdmitted(Admitted& a, testing::Served& served) {
  EXPECT_TRUE(a.c->Prepare(Context::Background(), a.capture));
  served = a.serving.get();
  EXPECT_EQ(served.error, "");
  EXPECT_TRUE(a.c->Publish(a.capture));
  auto conn = a.c->TakeConnection();
  EXPECT_TRUE(conn) << conn.error().Text();
  return conn ? std::move(*conn) : nullptr;
}

// Moves the clock in 10 ms steps from 59 s on until the service has seen the session's renewal.
bool RenewalSent(Admitted& a) {
  a.svc.Clock().Advance(std::chrono::seconds(59));
  return Eventually([&] {
    a.svc.Clock().Advance(std::chrono::milliseconds(10));
    return a.svc.Session()->renewals.load() == 1;
  });
}

TEST(AdmissionHandoverTest, ResumeAttemptsWaitNoneThenOneTwoAndFourSeconds) {
  Admitted a(/*device=*/false);
  ASSERT_TRUE(a.c);
  testing::Served served;
  auto conn = TakeAdmitted(a, served);
  ASSERT_TRUE(conn);
  // Every later connection is closed at once (an orderly close: a loss worth another attempt).
  a.svc.Fixture().SetOpening(signal::fixture::Opening::kCloseAtOnce);
  const std::size_t before = a.svc.Fixture().Accepted();
  served.session->Cut();
  ExpectAttemptsAfterNoneOneTwoFourFour(a, before);
}

// A renewal the service leaves unanswered for 30 s loses the socket: the session is detached,
// not ended, and its resume attempts follow with their waits.
TEST(AdmissionHandoverTest, ARenewalUnansweredFor30sIsASocketLossAndResumes) {
  Admitted a(/*device=*/false, {.hold_renewals = true});
  ASSERT_TRUE(a.c);
  testing::Served served;
  auto conn = TakeAdmitted(a, served);
  ASSERT_TRUE(conn);
  ASSERT_TRUE(RenewalSent(a));
  EXPECT_TRUE(a.c->ContinuationSnapshotV3().Pending);
  a.svc.Fixture().SetOpening(signal::fixture::Opening::kCloseAtOnce);
  const std::size_t before = a.svc.Fixture().Accepted();
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  // The renewal went out within the last moves of the clock (the service saw it a little later).
  a.svc.Clock().Advance(std::chrono::seconds(29));
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  EXPECT_EQ(a.svc.Fixture().Accepted(), before);  // not yet timed out
  EXPECT_FALSE(a.c->ContinuationSnapshotV3().Detached);
  Duration moved{0};
  ASSERT_TRUE(Eventually([&] {
    a.svc.Clock().Advance(std::chrono::milliseconds(10));
    moved += std::chrono::milliseconds(10);
    return a.c->ContinuationSnapshotV3().Detached;
  }));
  EXPECT_LE(moved, std::chrono::milliseconds(1200));  // lost once 30 s had passed
  EXPECT_FALSE(a.c->ContinuationSnapshotV3().Pending);
  EXPECT_FALSE(a.c->ContinuationSnapshotV3().Retired);
  ExpectAttemptsAfterNoneOneTwoFourFour(a, before);
}

// An answer to the renewal checked 30 s after it was sent is not applied: it counts as a timeout,
// so the socket is lost and the session resumes on a new one with the resume's lease.
TEST(AdmissionHandoverTest, ALateRenewalAnswerIsATimeoutAndTheSessionResumes) {
  Admitted a(/*device=*/false, {.hold_renewals = true});
  ASSERT_TRUE(a.c);
  testing::Served served;
  auto conn = TakeAdmitted(a, served);
  ASSERT_TRUE(conn);
  ASSERT_TRUE(RenewalSent(a));
  std::this_thread::sleep_for(std::chrono::milliseconds(100));  // the ticks due have run
  // Only the admission's time and the service's move: no tick runs, so the answer is what finds
  // the renewal late.
  a.svc.AdmissionTime()->Step(std::chrono::seconds(30));
  a.svc.Skew(30);
  auto resuming = a.svc.ServeResume(served);
  a.svc.Session()->ReleaseRenewal();
  EXPECT_EQ(resuming.get(), "");
  ASSERT_TRUE(Eventually([&] { return a.c->ContinuationSnapshotV3().Generation == 2; }));
  const ClientContinuationSnapshotV3 snap = a.c->ContinuationSnapshotV3();
  EXPECT_FALSE(snap.Detached);
  EXPECT_FALSE(snap.Retired);
  EXPECT_EQ(snap.Epoch, 3u);  // the resume's lease; the late renewal's (epoch 2) was never applied
  const Bytes more = crypto::RandomBytes(10'000);
  EXPECT_EQ(EchoThrough(*conn, more), more);
}

// A resume dialled directly that the service turns away for now with "Retry-After: 5" waits those
// 5 s and then its back-off of 1 s before the next attempt; the session stays detached meanwhile.
TEST(AdmissionHandoverTest, AResumeTurnedAwayWaitsItsRetryAfterBesideTheBackOff) {
  Admitted a(/*device=*/false, {}, nullptr, /*plain=*/true);
  ASSERT_TRUE(a.c);
  testing::Served served;
  auto conn = TakeAdmitted(a, served);
  ASSERT_TRUE(conn);
  a.svc.Fixture().SetOpening(signal::fixture::Opening::kRefuseUpgrade, "5");
  const std::size_t before = a.svc.Fixture().Accepted();
  served.session->Cut();
  ASSERT_TRUE(Eventually([&] { return a.svc.Fixture().Accepted() == before + 1; }));  // the first at once
  ASSERT_TRUE(Eventually([&] { return a.svc.Fixture().Ended() >= before + 1; }));
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  a.svc.Clock().Advance(std::chrono::seconds(5) - std::chrono::milliseconds(10));
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  EXPECT_EQ(a.svc.Fixture().Accepted(), before + 1);  // the Retry-After wait
  a.svc.Clock().Advance(std::chrono::milliseconds(10));
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  a.svc.Clock().Advance(std::chrono::seconds(1) - std::chrono::milliseconds(20));
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  EXPECT_EQ(a.svc.Fixture().Accepted(), before + 1);  // then the back-off
  ASSERT_TRUE(Eventually([&] {
    if (a.svc.Fixture().Accepted() == before + 2) return true;
    a.svc.Clock().Advance(std::chrono::milliseconds(10));
    return false;
  }));
  const ClientContinuationSnapshotV3 snap = a.c->ContinuationSnapshotV3();
  EXPECT_TRUE(snap.Detached);
  EXPECT_FALSE(snap.Retired);
  EXPECT_EQ(snap.Generation, 1u);
}

// The admission's time source, which can hold one reading of the test's thread back: that
// reading is taken, the fake clock moves on by two of the admission's watch ticks, and the
// reading is returned only once the admission's other threads have read the clock after each
// move (or, when they cannot, after a short wait). An admission that lets them read and store
// meanwhile judges the held reading against a later one.
class HeldReadingClock final : public clientadmission::Clock {
 public:
  explicit HeldReadingClock(std::shared_ptr<clientadmission::Clock> inner) : inner_(std::move(inner)) {}
  void HoldNextOfThisThread(FakeClock& clock) {
    std::lock_guard lock(mu_);
    clock_ = &clock;
    holder_ = std::this_thread::get_id();
    armed_ = true;
  }
  Result<Time> Now() override {
    std::unique_lock lock(mu_);
    if (!armed_ || std::this_thread::get_id() != holder_) {
      ++others_;
      cv_.notify_all();
      return inner_->Now();
    }
    armed_ = false;
    auto held = inner_->Now();
    for (int moved = 1; moved <= 2; ++moved) {
      const int before = others_;
      lock.unlock();
      clock_->Advance(kAdmissionWatchTick);
      lock.lock();
      (void)cv_.wait_for(lock, std::chrono::milliseconds(500), [&] { return others_ > before; });
    }
    return held;
  }

 private:
  std::shared_ptr<clientadmission::Clock> inner_;
  std::mutex mu_;
  std::condition_variable cv_;
  FakeClock* clock_ = nullptr;
  std::thread::id holder_;
  bool armed_ = false;
  int others_ = 0;
};

// The admission's own threads read the clock while the owner publishes: a reading the owner took
// first and another thread's later one stored before the owner's is judged is still time moving
// forward, not a clock set back, and the publication goes through with the admission live.
TEST(AdmissionHandoverTest, AReadingOvertakenByAnotherThreadsIsNotAClockSetBack) {
  std::shared_ptr<HeldReadingClock> held;
  Admitted a(/*device=*/true, {}, [&](ClientAdmissionConfigV3& cfg) {
    held = std::make_shared<HeldReadingClock>(cfg.Clock);
    cfg.Clock = held;
  });
  ASSERT_TRUE(a.c);
  ASSERT_TRUE(a.c->Prepare(Context::Background(), a.capture));
  testing::Served served = a.serving.get();
  ASSERT_EQ(served.error, "");
  held->HoldNextOfThisThread(a.svc.Clock());
  EXPECT_TRUE(a.c->Publish(a.capture));
  EXPECT_FALSE(a.c->Done().Fired());
  auto conn = a.c->TakeConnection();
  EXPECT_TRUE(conn) << conn.error().Text();
}

// A resume-ok-v3 naming another session is a refused resume: the session ends at once, with no
// further attempt.
TEST(AdmissionHandoverTest, AResumeAnsweredForAnotherSessionEndsIt) {
  Admitted a(/*device=*/false);
  ASSERT_TRUE(a.c);
  testing::Served served;
  auto conn = TakeAdmitted(a, served);
  ASSERT_TRUE(conn);
  auto resuming = a.svc.ServeResume(served, std::string(32, 'f'));
  served.session->Cut();
  EXPECT_EQ(resuming.get(), "");
  EXPECT_TRUE(Fired(a.c->Done()));
  const std::size_t accepted = a.svc.Fixture().Accepted();
  a.svc.Clock().Advance(std::chrono::seconds(10));
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  EXPECT_EQ(a.svc.Fixture().Accepted(), accepted);
  EXPECT_EQ(a.c->ContinuationSnapshotV3().Generation, 1u);
  EXPECT_TRUE(a.c->ContinuationSnapshotV3().Retired);
}

TEST(AdmissionHandoverTest, RecreationRetiresAndSnapshotsShowTheContinuation) {
  EXPECT_EQ(ContinuationSnapshotV3(nullptr).Generation, 0u);
  EXPECT_FALSE(ContinuationSnapshotV3(nullptr).Present);
  EXPECT_TRUE(ContinuationSnapshotV3(nullptr).OwnerDeadline.IsZero());
  Admitted a(/*device=*/false);
  ASSERT_TRUE(a.c);
  ClientContinuationSnapshotV3 snap = ContinuationSnapshotV3(a.c);
  EXPECT_TRUE(snap.Present);
  EXPECT_FALSE(snap.Taken || snap.Retired || snap.Canceled || snap.Detached || snap.Pending);
  EXPECT_EQ(snap.Generation, 1u);
  EXPECT_EQ(snap.Epoch, 1u);
  EXPECT_EQ(snap.Exp - snap.IAT, 250u);
  EXPECT_FALSE(snap.OwnerDeadline.IsZero());
  EXPECT_LT(snap.Deadline, Time::FromUnixSeconds(static_cast<std::int64_t>(snap.Exp)));
  Status recreated = a.c->RequestRecreation(Context::Background());
  ASSERT_FALSE(recreated);
  EXPECT_EQ(recreated.error().Text(), "p2p/session: new connect required");
  EXPECT_TRUE(Fired(a.c->Done()));
  snap = a.c->ContinuationSnapshotV3();
  EXPECT_TRUE(snap.Retired);
  EXPECT_TRUE(snap.Canceled);
  EXPECT_FALSE(a.c->Check(Context::Background(), a.capture));
}

// A "stream" target: its prelude runs on the data channel behind the fence the admission
// filled in, and its control channel carries the host's frames and the client's requests.
struct StreamSeen {
  std::mutex mu;
  std::vector<std::string> kinds;  // the frames the observer saw
  VerifiedClientStream stream;
  streamcredentialv1::VerifiedBindingInput binding;
  streamcredentialv1::Setup setup;
  bool committed = false;
  std::atomic<int> retired{0};
};

std::function<void(ClientAdmissionConfigV3&)> StreamTarget(StreamSeen& seen, ClientStreamPrelude prelude = nullptr) {
  return [&seen, prelude](ClientAdmissionConfigV3& cfg) {
    cfg.Authorization.Target = "stream";
    cfg.StreamControlVersion = 2;
    cfg.StreamControl = [&seen](const ruri::StreamControlFrame& f) {
      std::lock_guard lock(seen.mu);
      seen.kinds.push_back(f.Kind);
    };
    cfg.StreamPrelude = prelude ? prelude : [&seen](const Context& ctx, streamcredentialv1::ByteStream& channel,
                                                    const VerifiedClientStream& stream) -> Status {
      if (Status w = channel.WriteAll(ctx, AsBytes(std::string_view("cred"))); !w) return w;
      std::byte ok[2];
      if (Status r = channel.ReadFull(ctx, ok); !r) return r;
      if (std::string_view(reinterpret_cast<const char*>(ok), 2) != "ok") return Fail(Error::New("host said no"));
      auto undo = stream.OnRetired([&seen] { ++seen.retired; });
      if (!undo) return Fail(undo.error());
      std::lock_guard lock(seen.mu);
      seen.stream = stream;
      seen.binding = stream.Binding();
      seen.setup = stream.Setup();
      return stream.Commit(ctx, seen.setup, [&seen] {
        seen.committed = true;
        return Ok();
      });
    };
  };
}

TEST(AdmissionStreamTest, ThePreludeCommitsBehindTheFenceAndStreamControlRuns) {
  StreamSeen seen;
  Admitted a(/*device=*/true, {.target = "stream"}, StreamTarget(seen));
  ASSERT_TRUE(a.c);
  testing::Served served;
  auto conn = TakeAdmitted(a, served);
  ASSERT_TRUE(conn);
  auto host = a.svc.Session();
  EXPECT_TRUE(host->prelude_ok.load());
  {
    std::lock_guard lock(seen.mu);
    EXPECT_TRUE(seen.committed);
    EXPECT_EQ(seen.binding.Family, "v3");
    EXPECT_EQ(seen.binding.SID, served.sid);
    EXPECT_EQ(seen.binding.AttemptID, served.attempt);
    EXPECT_EQ(seen.binding.HostID, a.svc.HostID());
    EXPECT_FALSE(seen.binding.DeviceID.empty());
    EXPECT_EQ(seen.binding.EnrollmentID, "enrollment-000000000001");
    EXPECT_FALSE(seen.binding.HostDTLSSHA256.empty());
    EXPECT_NE(seen.binding.HostDTLSSHA256, seen.binding.ClientDTLSSHA256);
    EXPECT_EQ(seen.setup.PolicyRevision, 9u);
    EXPECT_EQ(seen.setup.AccessRevision, a.svc.Checkpoint().Revision);
    EXPECT_EQ(seen.setup.Deadline,
              std::min({a.capture.FactorDeadline, a.capture.SetupDeadline, a.capture.LeaseDeadline}));
  }
  // Bytes pass the control channel untouched; the host's capabilities reach the observer.
  const Bytes data = crypto::RandomBytes(50'000);
  EXPECT_EQ(crypto::Sha256(EchoThrough(*conn, data)), crypto::Sha256(data));
  ASSERT_TRUE(Eventually([&] {
    std::lock_guard lock(seen.mu);
    return !seen.kinds.empty();
  }));
  auto [status, asked] = a.c->RequestStreamStatus(Context::Background());
  ASSERT_TRUE(asked) << asked.error().Text();
  EXPECT_EQ(status.Kind, "stream-status");
  EXPECT_TRUE(a.c->CurrentStreamStatus().second);
  EXPECT_TRUE(std::get<2>(a.c->StreamStatusDeadlines(status)));
  EXPECT_TRUE(a.c->StreamSASEligible());
  int authorized = 0;
  auto [result, sent] = a.c->RequestStreamSASAuthorized(Context::Background(), [&](const ruri::StreamSend& send) {
    ++authorized;
    return send();
  });
  ASSERT_TRUE(sent) << sent.error().Text();
  EXPECT_EQ(result.Outcome, "accepted");
  EXPECT_EQ(authorized, 1);
  EXPECT_EQ(host->control->control_frames.load(), 2);
  {
    std::lock_guard lock(seen.mu);
    EXPECT_EQ(seen.kinds, (std::vector<std::string>{"stream-capabilities", "stream-status"}));
  }
  EXPECT_EQ(EchoThrough(*conn, data), data);

  // Closing the connection retires the admission and its stream: the retirement callback ran,
  // a later commit is refused, and the control operations report no channel.
  EXPECT_TRUE(conn->Close());
  EXPECT_TRUE(Fired(a.c->Done()));
  EXPECT_EQ(seen.retired.load(), 1);
  Status late = seen.stream.Commit(Context::Background(), seen.setup, [] { return Ok(); });
  ASSERT_FALSE(late);
  EXPECT_TRUE(Is(late.error(), streamcredentialv1::CodeError(streamcredentialv1::Code::kDenied)));
  EXPECT_FALSE(a.c->CurrentStreamStatus().second);
  auto [none, refused] = a.c->RequestStreamSAS(Context::Background());
  EXPECT_FALSE(refused);
  EXPECT_EQ(none.Outcome, "denied");
}

// One bad control frame from the host ends the stream: the bridge ends while the admission is
// live, so the owner hears the transport was lost, and the admission retires.
TEST(AdmissionStreamTest, ABadControlFrameEndsTheStreamAndReportsTheLoss) {
  StreamSeen seen;
  std::atomic<int> lost = 0;
  auto stream = StreamTarget(seen);
  Admitted a(/*device=*/true, {.target = "stream"}, [&](ClientAdmissionConfigV3& cfg) {
    stream(cfg);
    cfg.StreamTransportLost = [&lost] { ++lost; };
  });
  ASSERT_TRUE(a.c);
  testing::Served served;
  auto conn = TakeAdmitted(a, served);
  ASSERT_TRUE(conn);
  const Bytes data = crypto::RandomBytes(1000);
  ASSERT_EQ(EchoThrough(*conn, data), data);
  a.svc.Session()->control->SendRaw(R"({"v":2,"kind":"sas-result","Request":"x"})");
  EXPECT_TRUE(Fired(a.c->Done()));
  EXPECT_EQ(lost.load(), 1);
  EXPECT_EQ(seen.retired.load(), 1);
}

// What the prelude returns reaches the caller as the closed code vocabulary only, and its
// failure retires the admission.
TEST(AdmissionStreamTest, PreludeFailuresAreStreamCodes) {
  namespace sc = streamcredentialv1;
  struct Case {
    const char* name;
    Error returned;
    sc::Code want;
  };
  const std::vector<Case> cases = {
      {"a code of the list", sc::CodeError(sc::Code::kCertMismatch), sc::Code::kCertMismatch},
      {"another code of the list", sc::CodeError(sc::Code::kDeviceRevoked), sc::Code::kDeviceRevoked},
      {"any other error", Error::New("prelude broke"), sc::Code::kNotReady},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.name);
    StreamSeen seen;
    Admitted a(/*device=*/true, {.target = "stream"},
               StreamTarget(seen, [&tc](const Context&, sc::ByteStream&, const VerifiedClientStream&) -> Status {
                 return Fail(tc.returned);
               }));
    ASSERT_TRUE(a.c);
    Status prepared = a.c->Prepare(Context::Background(), a.capture);
    ASSERT_FALSE(prepared);
    EXPECT_TRUE(Is(prepared.error(), sc::CodeError(tc.want))) << prepared.error().Text();
    EXPECT_TRUE(Fired(a.c->Done()));
    (void)a.serving.get();
  }
}

}  // namespace
}  // namespace kiv::p2p::ruriclient

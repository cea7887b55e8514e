// A v3 admission past its factor, against the scripted service and a host on the project's own
// transport: the peer connection prepared, published and taken as a loopback connection whose
// bytes reach the host's echo and come back, a lease renewal on the fake clock, the order of the
// hand-over's steps, and the loopback pair that takes only the socket it dialled.
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "base/context/context.h"
#include "base/crypto/crypto.h"
#include "p2p/ruri/refusal.h"
#include "p2p/ruriclient/admissionv3.h"
#include "p2p/ruriclient/admissionv3_testing.h"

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

  explicit Admitted(bool device) {
    ClientAdmissionConfigV3 cfg = svc.Config();
    if (device) cfg.Device = svc.Device();
    // The peer connection's silence limits run on the admission's (fake) clock, which the
    // renewal test moves by a minute at once: they lie beyond what it moves.
    cfg.Transport.DisconnectedTimeout = std::chrono::hours(1);
    cfg.Transport.FailedTimeout = std::chrono::hours(1);
    serving = svc.Serve({.device = device, .echo = &echo});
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

TEST(AdmissionHandoverTest, ResumeAttemptsWaitNoneThenOneTwoAndFourSeconds) {
  Admitted a(/*device=*/false);
  ASSERT_TRUE(a.c);
  ClientAdmissionV3& c = *a.c;
  ASSERT_TRUE(c.Prepare(Context::Background(), a.capture));
  testing::Served served = a.serving.get();
  ASSERT_TRUE(c.Publish(a.capture));
  auto conn = c.TakeConnection();
  ASSERT_TRUE(conn) << conn.error().Text();
  // Every later connection is closed at once (an orderly close: a loss worth another attempt).
  a.svc.Fixture().SetOpening(signal::fixture::Opening::kCloseAtOnce);
  const std::size_t before = a.svc.Fixture().Accepted();
  served.session->Cut();
  ASSERT_TRUE(Eventually([&] { return a.svc.Fixture().Accepted() == before + 1; }));  // the first at once
  for (int wait_s : {1, 2, 4, 4}) {
    SCOPED_TRACE(wait_s);
    const std::size_t seen = a.svc.Fixture().Accepted();
    // The attempt has failed (its connection ended) and its wait has begun.
    ASSERT_TRUE(Eventually([&] { return a.svc.Fixture().Ended() >= seen; }));
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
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
  EXPECT_TRUE(c.LiveSnapshot().detached);
  EXPECT_EQ(c.LiveSnapshot().generation, 1u);
}

}  // namespace
}  // namespace kiv::p2p::ruriclient

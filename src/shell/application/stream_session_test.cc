#include "shell/application/stream_session.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <future>
#include <random>
#include <stdexcept>
#include <thread>

#include "shell/application/stream_testing.h"

namespace kiv::shell::application {
namespace {

using namespace std::chrono_literals;

const PayloadOrigin kNoOrigin{};

std::shared_ptr<streamSession> Admit(streamManager& m, const std::string& id, uint64_t window, uint64_t generation, bool poll = true,
                                     const std::shared_ptr<resourceRequest>& r = nullptr) {
  return m.admitSession(id, window, generation, poll, poll, r, kNoOrigin).session;
}

// A session of window 1 with connection 1 open on "hold", and the connection its handler got.
std::pair<std::shared_ptr<streamSession>, std::shared_ptr<StreamConn>> OpenHeld(StreamFixture& f) {
  auto s = Admit(f.mgr, "p", 1, 1);
  EXPECT_TRUE(s->open(1, "hold"));
  return {s, f.captured.Get(0)};
}

TEST(StreamAdmission, AReloadRetiresTheOlderPageWhoseRequestsCannotComeBack) {
  StreamFixture f;
  auto old_page = Admit(f.mgr, "old", 7, 100);
  ASSERT_NE(old_page, nullptr);
  auto reloaded = Admit(f.mgr, "new", 7, 200);
  ASSERT_NE(reloaded, nullptr);
  EXPECT_TRUE(old_page->closed()) << "the reload's first poll retires the older generation";
  EXPECT_EQ(f.mgr.RetiredThrough(7), 199u);
  // The old page polls again: no session, and none is made (the caller answers 410).
  auto again = f.mgr.admitSession("old", 7, 100, true, true, nullptr, kNoOrigin);
  EXPECT_EQ(again.session, nullptr);
  EXPECT_FALSE(again.capacity);
  // Another window is not fenced by window 7's mark.
  EXPECT_NE(Admit(f.mgr, "other", 8, 100), nullptr);
}

TEST(StreamAdmission, ASessionIdWithAnotherGenerationOrWindowComesBackUnchanged) {
  StreamFixture f;
  auto s = Admit(f.mgr, "page", 3, 50);
  ASSERT_NE(s, nullptr);
  auto other_gen = Admit(f.mgr, "page", 3, 51, false);
  EXPECT_EQ(other_gen, s) << "the caller sees the generation differ";
  EXPECT_EQ(s->generation, 50u);
  auto other_window = Admit(f.mgr, "page", 4, 50, false);
  EXPECT_EQ(other_window, s);
  EXPECT_EQ(s->windowID, 3u);
}

TEST(StreamAdmission, CapacityRefusals) {
  {
    StreamFixture f;
    for (int i = 0; i < 16; ++i) ASSERT_NE(Admit(f.mgr, "w" + std::to_string(i), 9, 5), nullptr) << i;
    auto seventeenth = f.mgr.admitSession("w16", 9, 5, false, true, nullptr, kNoOrigin);
    EXPECT_EQ(seventeenth.session, nullptr);
    EXPECT_TRUE(seventeenth.capacity) << "the 17th session of one window";
    // A request without a window id is not limited per window.
    for (int i = 0; i < 20; ++i) EXPECT_NE(Admit(f.mgr, "nowin" + std::to_string(i), 0, 5), nullptr) << i;
  }
  {
    StreamFixture f;
    for (int i = 0; i < 1024; ++i) ASSERT_NE(Admit(f.mgr, "s" + std::to_string(i), 0, 5), nullptr) << i;
    auto next = f.mgr.admitSession("s1024", 0, 5, false, true, nullptr, kNoOrigin);
    EXPECT_EQ(next.session, nullptr);
    EXPECT_TRUE(next.capacity) << "the 1,025th session";
  }
  {
    StreamFixture f;
    std::vector<std::shared_ptr<resourceRequest>> held;
    auto s = Admit(f.mgr, "busy", 1, 5);
    for (int i = 0; i < 8; ++i) {
      held.push_back(f.mgr.reserveResourceRequest(0));
      ASSERT_EQ(Admit(f.mgr, "busy", 1, 5, false, held.back()), s) << i;
    }
    auto ninth = f.mgr.reserveResourceRequest(0);
    auto refused = f.mgr.admitSession("busy", 1, 5, false, false, ninth, kNoOrigin);
    EXPECT_EQ(refused.session, nullptr);
    EXPECT_TRUE(refused.capacity) << "the 9th request of a session";
    held[0]->complete(true, false);
    EXPECT_EQ(Admit(f.mgr, "busy", 1, 5, false, ninth), s) << "a completed request makes room";
  }
  {
    StreamFixture f;
    for (uint64_t w = 1; w <= 1024; ++w) {
      auto s = Admit(f.mgr, "c" + std::to_string(w), w, 5);
      ASSERT_NE(s, nullptr) << w;
      f.mgr.removeOriginalSession(s);
    }
    auto next = f.mgr.admitSession("c1025", 1025, 5, true, true, nullptr, kNoOrigin);
    EXPECT_EQ(next.session, nullptr);
    EXPECT_TRUE(next.capacity) << "a 1,025th distinct window id";
  }
}

TEST(StreamAdmission, UnknownAccountingAndCloseAdmitNothing) {
  StreamFixture f;
  f.mgr.releaseInbound(1, 1);
  ASSERT_TRUE(f.mgr.resourceUnknown());
  EXPECT_EQ(Admit(f.mgr, "x", 1, 1), nullptr);

  StreamFixture g;
  auto s = Admit(g.mgr, "y", 1, 1);
  g.mgr.close();
  EXPECT_TRUE(s->closed());
  EXPECT_EQ(Admit(g.mgr, "z", 1, 1), nullptr);
  EXPECT_FALSE(g.mgr.reserveOutbound(kFrameData, 1, true, nullptr)) << "waits end with the close";
  g.mgr.HandleStream("late", [](const std::shared_ptr<StreamConn>&) {});
  EXPECT_TRUE(g.mgr.handler("late").has_value());
}

TEST(StreamAdmission, HandlerNames) {
  StreamFixture f;
  auto none = [](const std::shared_ptr<StreamConn>&) {};
  f.mgr.HandleStream(std::string(256, 'n'), none);
  f.mgr.HandleStream(std::string(257, 'n'), none);
  f.mgr.HandleStream("", none);
  f.mgr.HandleStream("absent", nullptr);
  EXPECT_TRUE(f.mgr.handler(std::string(256, 'n')).has_value());
  EXPECT_FALSE(f.mgr.handler(std::string(257, 'n')).has_value());
  EXPECT_FALSE(f.mgr.handler("").has_value());
  EXPECT_FALSE(f.mgr.handler("absent").has_value());
}

TEST(StreamReaper, IdleSessionsGoWithinEightySecondsAndOpenOnesLast) {
  StreamFixture f;
  auto idle = Admit(f.mgr, "idle", 1, 1);
  auto busy = Admit(f.mgr, "busy", 2, 1);
  ASSERT_TRUE(busy->open(1, "hold"));
  ASSERT_NE(f.captured.Get(0), nullptr);
  f.clock.Advance(60s);
  EXPECT_FALSE(idle->closed()) << "60 s exactly keeps it";
  f.clock.Advance(20s);
  EXPECT_TRUE(idle->closed()) << "61 s idle is gone by the tick at 80 s";
  EXPECT_FALSE(busy->closed());
  f.clock.Advance(520s);
  EXPECT_FALSE(busy->closed()) << "600 s with a connection";
  f.clock.Advance(20s);
  EXPECT_TRUE(busy->closed());
}

TEST(StreamConnections, OpenWithoutAHandlerQueuesTheErrorFrame) {
  StreamFixture f;
  auto s = Admit(f.mgr, "p", 1, 1);
  ASSERT_TRUE(s->open(4, "chat"));
  PollFrames got = s->awaitFrames(Context::Background(f.clock), 20s, kPollBatchLimit, nullptr);
  ASSERT_EQ(got.frames.size(), 1u);
  EXPECT_EQ(got.frames[0].connID, 4u);
  EXPECT_EQ(got.frames[0].kind, kFrameError);
  EXPECT_EQ(got.frames[0].data, "no handler registered for stream chat");
  EXPECT_EQ(s->connCount(), 0u);
}

TEST(StreamConnections, FrameSizeAndQueueRoom) {
  StreamFixture f;
  auto [s, c] = OpenHeld(f);
  ASSERT_NE(c, nullptr);
  EXPECT_TRUE(Is(c->TrySend(std::string(kMaxStreamFrame + 1, 'x')).error(), ErrStreamFrameTooLarge()));
  PollFrames ack = s->awaitFrames(Context::Background(f.clock), 20s, kPollBatchLimit, nullptr);
  ASSERT_EQ(ack.frames.size(), 1u);
  EXPECT_EQ(ack.frames[0].kind, kFrameOpen);
  // Alone in the queue, a 9 MiB frame is taken; while it waits, another data frame has no room.
  ASSERT_TRUE(c->TrySend(std::string(9 << 20, 'a')));
  EXPECT_TRUE(Is(c->TrySend("b").error(), ErrStreamSendBufferFull()));
  auto waiting = std::async(std::launch::async, [&] { return c->Send("b"); });
  CloseAtExit close_waiting{f.mgr};
  EXPECT_EQ(waiting.wait_for(50ms), std::future_status::timeout);
  PollFrames first = s->awaitFrames(Context::Background(f.clock), 20s, kPollBatchLimit, nullptr);
  ASSERT_EQ(waiting.wait_for(10s), std::future_status::ready);
  EXPECT_TRUE(waiting.get()) << "the drained queue makes room";
  // The big frame alone: the first is taken whatever its size.
  ASSERT_EQ(first.frames.size(), 1u);
  EXPECT_EQ(first.frames[0].data.size(), size_t{9} << 20);
  PollFrames second = s->awaitFrames(Context::Background(f.clock), 20s, kPollBatchLimit, nullptr);
  ASSERT_EQ(second.frames.size(), 1u);
  // Exactly 64 MiB is a frame.
  EXPECT_TRUE(c->TrySend(std::string(kMaxStreamFrame, 'z')));
}

TEST(StreamConnections, TheTwoHundredFiftySeventhDataFrameWaits) {
  StreamFixture f;
  auto [s, c] = OpenHeld(f);
  ASSERT_NE(c, nullptr);
  for (int i = 0; i < 256; ++i) ASSERT_TRUE(c->TrySend("x")) << i;
  EXPECT_TRUE(Is(c->TrySend("x").error(), ErrStreamSendBufferFull()));
  auto waiting = std::async(std::launch::async, [&] { return c->Send("y"); });
  CloseAtExit close_waiting{f.mgr};
  EXPECT_EQ(waiting.wait_for(50ms), std::future_status::timeout);
  EXPECT_EQ(s->queued().data, 256);
  (void)s->awaitFrames(Context::Background(f.clock), 20s, kPollBatchLimit, nullptr);
  ASSERT_EQ(waiting.wait_for(10s), std::future_status::ready);
  EXPECT_TRUE(waiting.get());
}

TEST(StreamConnections, ClosingTwiceSendsOneCloseFrame) {
  StreamFixture f;
  auto [s, c] = OpenHeld(f);
  ASSERT_NE(c, nullptr);
  EXPECT_TRUE(c->Close());
  EXPECT_TRUE(c->Close());
  EXPECT_EQ(s->queued().closes, 1);
  EXPECT_TRUE(Is(c->Receive().error(), ErrStreamConnectionClosed()));
  EXPECT_TRUE(Is(c->TrySend("late").error(), ErrStreamConnectionClosed()));
}

TEST(StreamConnections, APageCloseDropsUnreceivedFramesAndSendsNothingBack) {
  StreamFixture f;
  auto [s, c] = OpenHeld(f);
  ASSERT_NE(c, nullptr);
  ASSERT_TRUE(c->deliverWithBackpressure("one", false));
  ASSERT_TRUE(c->deliverWithBackpressure("two", false));
  EXPECT_EQ(f.mgr.budgets().inFrames, 2);
  c->closedByPeer();
  EXPECT_EQ(f.mgr.budgets().inFrames, 0) << "the dropped frames' budget comes back";
  EXPECT_EQ(f.mgr.budgets().inBytes, 0);
  EXPECT_TRUE(Is(c->Receive().error(), ErrStreamConnectionClosed()));
  EXPECT_TRUE(c->Close());
  EXPECT_EQ(s->queued().closes, 0);
}

TEST(StreamConnections, InboundQueueLimitsAndOrder) {
  StreamFixture f;
  auto [s, c] = OpenHeld(f);
  ASSERT_NE(c, nullptr);
  ASSERT_TRUE(c->deliverWithBackpressure(std::string(9 << 20, 'a'), false)) << "alone it fits";
  EXPECT_TRUE(Is(c->deliverWithBackpressure("b", false).error(), ErrStreamSendBufferFull()));
  Result<std::string> big = c->Receive();
  ASSERT_TRUE(big);
  EXPECT_EQ(big->size(), size_t{9} << 20);
  for (int i = 0; i < 256; ++i) ASSERT_TRUE(c->deliverWithBackpressure(std::to_string(i), false)) << i;
  EXPECT_TRUE(Is(c->deliverWithBackpressure("x", false).error(), ErrStreamSendBufferFull()));
  EXPECT_EQ(*c->Receive(), "0");
  EXPECT_EQ(*c->Receive(), "1");
  EXPECT_EQ(f.mgr.budgets().inFrames, 254);
}

TEST(StreamConnections, ASessionCloseReleasesQueuedBudgetAndEndsThePoll) {
  StreamFixture f;
  auto [s, c] = OpenHeld(f);
  ASSERT_NE(c, nullptr);
  (void)s->awaitFrames(Context::Background(f.clock), 20s, kPollBatchLimit, nullptr);  // the acknowledgement
  ASSERT_TRUE(c->TrySend("abc"));
  ASSERT_TRUE(c->TrySend("defg"));
  EXPECT_EQ(f.mgr.budgets().outBytes, 7);
  s->close();
  EXPECT_EQ(f.mgr.budgets().outBytes, 0);
  EXPECT_EQ(f.mgr.budgets().outFrames, 0);
  PollFrames after = s->awaitFrames(Context::Background(f.clock), 20s, kPollBatchLimit, nullptr);
  EXPECT_FALSE(after.live);
  // The handler returns, its lifecycle ends and the session is removed once retired.
  f.mgr.removeOriginalSession(s);
  for (int i = 0; i < 1000 && f.mgr.SessionCount() != 0; ++i) std::this_thread::sleep_for(10ms);
  EXPECT_EQ(f.mgr.SessionCount(), 0u);
  EXPECT_EQ(f.mgr.budgets().lifecycles, 0);
}

TEST(StreamConnections, AWaitingPollEndsOnCloseAndOnANewerPoll) {
  StreamFixture f;
  auto s = Admit(f.mgr, "p", 1, 1);
  auto older = std::async(std::launch::async, [&] { return s->awaitFrames(Context::Background(f.clock), 20s, kPollBatchLimit, nullptr); });
  CloseAtExit close_older{f.mgr};
  // The reaper's and the poll's: the poll arms its timer once it has taken its turn, so the one
  // started next is the newer.
  ASSERT_TRUE(f.clock.WaitForTimers(2));
  auto newer = std::async(std::launch::async, [&] { return s->awaitFrames(Context::Background(f.clock), 20s, kPollBatchLimit, nullptr); });
  CloseAtExit close_newer{f.mgr};
  ASSERT_EQ(older.wait_for(10s), std::future_status::ready);
  PollFrames o = older.get();
  EXPECT_TRUE(o.live);
  EXPECT_TRUE(o.frames.empty()) << "superseded by the newer poll";
  s->close();
  ASSERT_EQ(newer.wait_for(10s), std::future_status::ready);
  EXPECT_FALSE(newer.get().live);
}

// The real clock, except that a timer due at once runs inside AfterFunc: before its caller has
// gone on to anything else.
class EagerClock final : public Clock {
 public:
  Time Now() const override { return SystemClock().Now(); }
  MonoTime Monotonic() const override { return SystemClock().Monotonic(); }
  std::shared_ptr<Timer> AfterFunc(Duration d, std::function<void()> fn) override {
    if (d > Duration::zero()) return SystemClock().AfterFunc(d, std::move(fn));
    fn();
    return SystemClock().AfterFunc(std::chrono::hours(1), [] {});
  }
};

TEST(StreamConnections, APollWhoseTimerFiredBeforeItWaitedStillEnds) {
  EagerClock clock;
  streamManager m(clock, [](std::function<void()>) {});
  auto s = Admit(m, "p", 1, 1);
  auto polled = std::async(std::launch::async, [&] { return s->awaitFrames(Context::Background(), 0s, kPollBatchLimit, nullptr); });
  if (polled.wait_for(10s) != std::future_status::ready) {
    m.close();  // ends the stuck poll, so that the test fails instead of hanging
    FAIL() << "the poll never ended";
  }
  PollFrames got = polled.get();
  EXPECT_TRUE(got.live);
  EXPECT_TRUE(got.frames.empty());
}

TEST(StreamConnections, APollTakesFramesUpToAboutOneMebibyte) {
  StreamFixture f;
  auto s = Admit(f.mgr, "p", 1, 1);
  for (int i = 0; i < 10; ++i) ASSERT_TRUE(s->enqueue(nullptr, 1, kFrameData, std::string(200 << 10, 'a' + i), false)) << i;
  auto r = f.mgr.reserveResourceRequest(0);
  PollFrames got = s->awaitFrames(Context::Background(f.clock), 20s, kPollBatchLimit, r);
  ASSERT_EQ(got.frames.size(), 5u) << "the sixth would pass 1,048,576 encoded bytes";
  EXPECT_TRUE(got.more);
  EXPECT_EQ(r->encodingSize(), 9 + 5 * (9 + (200 << 10)));
  EXPECT_EQ(f.mgr.budgets().outFrames, 10) << "taken frames stay reserved in the reply";
  r->complete(true, false);
  EXPECT_EQ(f.mgr.budgets().outFrames, 5);
  EXPECT_EQ(f.mgr.budgets().outBytes, 5 * (200 << 10));
}

TEST(StreamConnections, WindowIsNoneWithoutAnOriginWindow) {
  StreamFixture f;
  auto [s, c] = OpenHeld(f);
  ASSERT_NE(c, nullptr);
  EXPECT_EQ(c->Window(), nullptr);
  EXPECT_EQ(c->WindowID(), 1u);
  EXPECT_EQ(c->Name(), "hold");
}

TEST(StreamConnections, AHandlerPanicClosesItsConnectionAndTheTransportGoesOn) {
  StreamFixture f;
  f.mgr.HandleStream("boom", [](const std::shared_ptr<StreamConn>&) { throw std::runtime_error("handler failed"); });
  auto s = Admit(f.mgr, "p", 1, 1);
  ASSERT_TRUE(s->open(1, "boom"));
  for (int i = 0; i < 1000 && s->connCount() != 0; ++i) std::this_thread::sleep_for(10ms);
  EXPECT_EQ(s->connCount(), 0u) << "closed and its lifecycle ended";
  EXPECT_EQ(s->queued().closes, 1) << "the close frame to the page";
  EXPECT_EQ(f.mgr.budgets().lifecycles, 0);
  ASSERT_TRUE(s->open(2, "hold"));
  EXPECT_NE(f.captured.Get(0), nullptr);
}

TEST(StreamConnections, DuplicateAndClosedOpens) {
  StreamFixture f;
  auto s = Admit(f.mgr, "p", 1, 1);
  ASSERT_TRUE(s->open(1, "hold"));
  EXPECT_TRUE(Is(s->open(1, "hold").error(), ErrDuplicateStreamConnection()));
  s->close();
  EXPECT_TRUE(Is(s->open(2, "hold").error(), ErrStreamConnectionClosed()));
  for (int i = 0; i < 1000 && f.mgr.budgets().lifecycles != 0; ++i) std::this_thread::sleep_for(10ms);
  EXPECT_EQ(f.mgr.budgets().lifecycles, 0) << "refused opens give their reservation back";
  EXPECT_EQ(f.mgr.budgets().outControls, 0);
}

// Seeded sequences of admissions, reloads, opens, frames both ways, polls with and without a
// request, closes from either side, reaping and window drops: the global outbound budgets are
// at every step what the sessions have queued plus what uncompleted poll replies hold, and once
// the manager closed and the handlers returned nothing is held and no session is left.
TEST(StreamSessions, SeededSequencesKeepTheBudgetsAndEndEmpty) {
  for (uint32_t seed = 1; seed <= 40; ++seed) {
    SCOPED_TRACE(::testing::Message() << "seed " << seed);
    std::mt19937 rng(seed);
    auto pick = [&](uint32_t n) { return rng() % n; };
    auto f = std::make_unique<StreamFixture>();
    std::vector<std::shared_ptr<streamSession>> sessions;  // every session ever admitted
    std::vector<std::shared_ptr<StreamConn>> conns;        // every connection a handler got
    struct Held {
      std::shared_ptr<resourceRequest> request;
      std::vector<outFrame> frames;
    };
    std::vector<Held> pending;
    auto [done_ctx, cancel_now] = WithCancel(Context::Background());
    cancel_now();
    for (int step = 0; step < 200; ++step) {
      const uint32_t op = pick(12);
      std::shared_ptr<streamSession> s = sessions.empty() ? nullptr : sessions[pick(static_cast<uint32_t>(sessions.size()))];
      std::shared_ptr<StreamConn> c = conns.empty() ? nullptr : conns[pick(static_cast<uint32_t>(conns.size()))];
      if (op <= 1) {
        auto admitted = Admit(f->mgr, std::string(1, static_cast<char>('a' + pick(5))), 1 + pick(2), 1 + pick(3), pick(2) == 0);
        if (admitted && std::find(sessions.begin(), sessions.end(), admitted) == sessions.end()) sessions.push_back(admitted);
      } else if (op == 2 && s) {
        // A name without a handler is answered with an error frame, and no handler runs.
        const bool handled = pick(4) != 0;
        if (s->open(1 + pick(4), handled ? "hold" : "nobody") && handled) {
          auto got = f->captured.Get(conns.size());
          ASSERT_NE(got, nullptr);
          conns.push_back(got);
        }
      } else if (op == 3 && c) {
        (void)c->TrySend(std::string(pick(64), 'x'));
      } else if (op == 4 && s) {
        if (auto target = s->conn(1 + pick(4))) (void)target->deliverWithBackpressure(std::string(pick(64), 'y'), false);
      } else if (op == 5 && s) {
        auto r = f->mgr.reserveResourceRequest(0);
        ASSERT_NE(r, nullptr);
        PollFrames polled = s->awaitFrames(done_ctx, std::chrono::seconds(20), 1 + pick(200), r);
        if (pick(2) == 0) {
          r->complete(true, false);
        } else {
          pending.push_back(Held{r, std::move(polled.frames)});
        }
      } else if (op == 6 && s) {
        (void)s->awaitFrames(done_ctx, std::chrono::seconds(20), 1 + pick(200), nullptr);
      } else if (op == 7 && c) {
        if (pick(2) == 0) {
          (void)c->Close();
        } else {
          c->closedByPeer();
        }
      } else if (op == 8 && s) {
        if (pick(2) == 0) {
          s->close();
        } else {
          f->mgr.removeOriginalSession(s);
        }
      } else if (op == 9) {
        f->clock.Advance(std::chrono::seconds(pick(90)));
        f->mgr.reapStale(f->clock.Monotonic());
      } else if (op == 10) {
        const uint64_t window = 1 + pick(2);
        f->mgr.dropMatching([window](const streamSession& each) { return each.windowID == window; });
      } else if (op == 11 && !pending.empty()) {
        size_t at = pick(static_cast<uint32_t>(pending.size()));
        pending[at].request->complete(true, pick(3) == 0);
        pending.erase(pending.begin() + static_cast<std::ptrdiff_t>(at));
      }
      // The global outbound budgets against the queues and the replies that hold frames.
      // A session's queued bytes count error texts too; the global byte budget only data.
      int64_t bytes = 0, data = 0, controls = 0, closes = 0;
      for (const auto& each : sessions) {
        auto q = each->queued();
        bytes += q.bytes;
        data += q.data;
        controls += q.controls;
        closes += q.closes;
      }
      for (const auto& h : pending) {
        for (const outFrame& frame : h.frames) {
          bytes += static_cast<int64_t>(frame.data.size());
          if (frame.kind == kFrameData) {
            ++data;
          } else if (frame.kind == kFrameClose) {
            ++closes;
          } else {
            ++controls;
          }
        }
      }
      int64_t inbound = 0;
      for (const auto& each : conns) inbound += static_cast<int64_t>(each->InFrames());
      auto b = f->mgr.budgets();
      ASSERT_EQ(b.inFrames, inbound) << "step " << step << " op " << op;
      ASSERT_LE(b.outBytes, bytes) << "step " << step << " op " << op;
      ASSERT_EQ(b.outFrames, data) << "step " << step << " op " << op;
      ASSERT_EQ(b.outControls, controls) << "step " << step << " op " << op;
      ASSERT_EQ(b.outCloses, closes) << "step " << step << " op " << op;
      ASSERT_FALSE(f->mgr.resourceUnknown()) << "step " << step << " op " << op;
    }
    for (auto& h : pending) h.request->complete(true, false);
    pending.clear();
    f->mgr.close();
    f->tasks.Close();  // every handler has returned
    auto b = f->mgr.budgets();
    EXPECT_EQ(b.outBytes + b.outFrames + b.outControls + b.outCloses, 0);
    EXPECT_EQ(b.inBytes + b.inFrames, 0);
    EXPECT_EQ(b.lifecycles, 0);
    EXPECT_EQ(f->mgr.SessionCount(), 0u);
    EXPECT_EQ(f->mgr.OccupiedSlots(), 0u);
    EXPECT_FALSE(f->mgr.resourceUnknown());
    for (const auto& each : conns) EXPECT_TRUE(each->LifecycleEnded());
  }
}

}  // namespace
}  // namespace kiv::shell::application

#include "clients/engine/diagnostic.h"

#include <unistd.h>

#include <mutex>
#include <thread>

#include <gtest/gtest.h>

#include "base/sync/signal.h"

using namespace std::chrono_literals;

namespace kiv::clients::engine {
namespace {

// Collects every line a logger is handed, formatted.
struct Lines {
  std::mutex mu;
  std::vector<std::string> lines;
  size_t want = 0;
  sync::Signal reached;  // fires when `want` lines have arrived
  DiagnosticLogger Logger(std::string tag = "") {
    return [this, tag](std::string_view format, std::span<const DiagnosticValue> values) {
      std::lock_guard lock(mu);
      lines.push_back(tag + FormatDiagnostic(format, values));
      if (want != 0 && lines.size() >= want) reached.Fire();
    };
  }
  std::vector<std::string> Get() {
    std::lock_guard lock(mu);
    return lines;
  }
};

TEST(EngineDiagnosticWriter, FullQueueCountsAndReportsOmittedOnce) {
  FakeClock clock;
  Lines out;
  DiagnosticWriter w(out.Logger(), clock);
  auto gate = std::make_shared<sync::Signal>();
  auto entered = std::make_shared<sync::Signal>();
  ASSERT_TRUE(w.Submit([gate, entered] {
    entered->Fire();
    (void)gate->Wait(Context::Background());
  }));
  ASSERT_TRUE(entered->Wait(Context::Background()));  // the writer is busy; the queue is empty
  for (int i = 0; i < 128; ++i) ASSERT_TRUE(w.Emit("line %d", {int64_t{i}})) << i;
  EXPECT_FALSE(w.Emit("lost", {}));
  EXPECT_FALSE(w.Submit([] {}));
  EXPECT_FALSE(w.Flush(1s));  // full: refused and counted
  EXPECT_EQ(w.Dropped(), 3u);
  {
    std::lock_guard lock(out.mu);
    out.want = 129;
  }
  gate->Fire();
  ASSERT_TRUE(out.reached.Wait(Context::Background()));
  ASSERT_TRUE(w.Emit("after %s", {std::string("drain")}));
  ASSERT_TRUE(w.Flush(1s));
  std::vector<std::string> lines = out.Get();
  ASSERT_EQ(lines.size(), 130u);
  EXPECT_EQ(lines[0], "KIV_DIAGNOSTIC_QUEUE omitted-total=3\n");
  EXPECT_EQ(lines[1], "line 0");
  EXPECT_EQ(lines[128], "line 127");
  EXPECT_EQ(lines[129], "after drain");  // no further drops: no second omitted line
}

TEST(EngineDiagnosticWriter, FlushLimits) {
  FakeClock clock;
  Lines out;
  DiagnosticWriter w(out.Logger(), clock);
  EXPECT_FALSE(w.Flush(0s));
  EXPECT_FALSE(w.Flush(-1s));
  EXPECT_EQ(w.Dropped(), 0u);
  int ran = 0;
  EXPECT_TRUE(w.Flush(100ms, [&] { ++ran; }));
  EXPECT_EQ(ran, 1);
  // A busy writer: the flush gives up when its limit passes on the clock.
  auto gate = std::make_shared<sync::Signal>();
  ASSERT_TRUE(w.Submit([gate] { (void)gate->Wait(Context::Background()); }));
  bool flushed = true;
  std::thread t([&] { flushed = w.Flush(100ms); });
  ASSERT_TRUE(clock.WaitForTimers(1));
  clock.Advance(100ms);
  t.join();
  EXPECT_FALSE(flushed);
  EXPECT_EQ(clock.PendingTimers(), 0u);
  gate->Fire();
}

TEST(EngineDiagnosticWriter, LoggerIsTakenAtQueueTime) {
  FakeClock clock;
  Lines out;
  DiagnosticWriter w(nullptr, clock);
  EXPECT_FALSE(w.HasLogger());
  EXPECT_FALSE(w.Emit("discarded", {}));
  EXPECT_EQ(w.Dropped(), 0u);  // no logger: not counted
  auto gate = std::make_shared<sync::Signal>();
  ASSERT_TRUE(w.Submit([gate] { (void)gate->Wait(Context::Background()); }));
  w.SetLogger(out.Logger("a:"));
  EXPECT_TRUE(w.HasLogger());
  ASSERT_TRUE(w.Emit("one", {}));
  w.SetLogger(out.Logger("b:"));
  ASSERT_TRUE(w.Emit("two", {}));
  w.SetLogger(nullptr);
  EXPECT_FALSE(w.HasLogger());
  EXPECT_FALSE(w.Emit("three", {}));
  gate->Fire();
  ASSERT_TRUE(w.Flush(1s));
  EXPECT_EQ(out.Get(), (std::vector<std::string>{"a:one", "b:two"}));
}

TEST(EngineDiagnosticFormat, Verbs) {
  const DiagnosticValue v[] = {int64_t{-3}, uint64_t{18446744073709551615u}, std::string("x")};
  EXPECT_EQ(FormatDiagnostic("a=%d b=%d c=%s 100%% %d", v), "a=-3 b=18446744073709551615 c=x 100% %!");
}

class EngineSessionTraces : public ::testing::Test {
 protected:
  FakeClock clock{Time::FromUnixNanos(1'700'000'000'123'400'000)};
  SessionTraces traces{clock};
  Lines out;
  std::vector<std::string> Flushed() {
    EXPECT_TRUE(traces.Writer().Flush(1s));
    return out.Get();
  }
};

TEST_F(EngineSessionTraces, AliasesAndOrdinals) {
  SessionDiagnostic a1 = traces.NewSessionDiagnostic("profile-secret-a");
  SessionDiagnostic b = traces.NewSessionDiagnostic("profile-secret-b");
  SessionDiagnostic a2 = traces.NewSessionDiagnostic("profile-secret-a");
  SessionDiagnostic empty = traces.NewSessionDiagnostic("");
  EXPECT_EQ(a1.Profile, a2.Profile);
  EXPECT_NE(a1.Ordinal, a2.Ordinal);
  EXPECT_NE(a1.Profile, b.Profile);
  EXPECT_NE(empty.Profile, 0u);
  EXPECT_EQ(a1.Ordinal, 1u);
  EXPECT_EQ(empty.Ordinal, 4u);
  EXPECT_EQ(a2.String(), "session=3 profile-alias=1");
}

TEST_F(EngineSessionTraces, EventLineLabelsAndSequence) {
  SessionDiagnostic d = traces.NewSessionDiagnostic("alice@example-host");
  d.Generation = 3;
  // No logger: a sequence number is used, nothing is written.
  traces.Event(d, "connect", "ok", "none", "user", 0, 1);
  EXPECT_EQ(traces.Sequence(), 1u);
  traces.SetLogger(out.Logger());
  clock.Advance(1500ms);
  traces.Event(d, "connect", "ok", "none", "user", 7, 42);
  struct Bad {
    const char* step;
    const char* result;
    const char* reason;
    const char* initiator;
  };
  const Bad bad[] = {{"connect", "success", "none", "user"},
                     {"Connect", "ok", "none", "user"},
                     {"connect", "ok", "nothing", "user"},
                     {"connect", "ok", "none", "admin"}};
  for (const Bad& b : bad) traces.Event(d, b.step, b.result, b.reason, b.initiator, 0, 0);
  EXPECT_EQ(traces.Sequence(), 2u);  // refused labels use no number
  traces.Event(d, "rdp-state", "skipped", "superseded", "projection", 0, 0);
  std::vector<std::string> lines = Flushed();
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0], fmt::format("session.trace pid={} seq=2 utc=2023-11-14T22:13:21.6234Z elapsed-ms=1500 session=1 "
                                  "profile-alias=1 generation=7 step=connect result=ok reason=none initiator=user "
                                  "fact=42",
                                  ::getpid()));
  EXPECT_NE(lines[1].find(" generation=3 step=rdp-state result=skipped reason=superseded initiator=projection"),
            std::string::npos);
  for (const std::string& line : lines) {
    EXPECT_EQ(line.find("alice"), std::string::npos);
    EXPECT_EQ(line.find("example-host"), std::string::npos);
  }
  traces.SetLogger(nullptr);
  traces.Event(d, "connect", "ok", "none", "user", 0, 0);
  EXPECT_EQ(traces.Sequence(), 4u);
  EXPECT_EQ(Flushed().size(), 2u);
}

TEST_F(EngineSessionTraces, ZeroDiagnosticStillWrites) {
  traces.SetLogger(out.Logger());
  traces.Event(SessionDiagnosticFrom(nullptr), "disconnect", "enter", "owner-close", "owner", 0, 0);
  std::vector<std::string> lines = Flushed();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_NE(lines[0].find(" session=0 profile-alias=0 generation=0 "), std::string::npos);
}

TEST(EngineSessionDiagnosticContext, CarriedAndAbsent) {
  Context bg = Context::Background();
  EXPECT_EQ(SessionDiagnosticFrom(&bg).Ordinal, 0u);
  Context with = WithSessionDiagnostic(bg, SessionDiagnostic{5, 2, 1});
  auto [child, cancel] = WithCancel(with);
  SessionDiagnostic got = SessionDiagnosticFrom(&child);
  EXPECT_EQ(got.Ordinal, 5u);
  EXPECT_EQ(got.Profile, 2u);
  EXPECT_EQ(got.Generation, 1u);
}

}  // namespace
}  // namespace kiv::clients::engine

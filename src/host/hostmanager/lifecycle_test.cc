#include "host/hostmanager/lifecycle.h"

#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "base/clock/clock.h"

namespace kiv::host::hostmanager {
namespace {

using namespace std::chrono_literals;

struct FakeChild final : Child {
  ExitSlot slot;
  std::atomic<int> stops{0};
  std::optional<Error> stop_error;
  ExitSlot& Done() override { return slot; }
  Status Stop(const Context&) override {
    ++stops;
    slot.Set(Exit{1, std::nullopt});
    if (stop_error) return Fail(*stop_error);
    return Ok();
  }
};

struct FakeState final : prepared {
  std::atomic<int> closes{0};
  std::atomic<int> resumes{0};
  std::optional<bool> unpaired;
  std::optional<Error> close_error;
  Status close() override {
    ++closes;
    if (close_error) return Fail(*close_error);
    return Ok();
  }
  Status revalidate(bool resume) override {
    if (resume) ++resumes;
    return Ok();
  }
  std::optional<bool> needsPair() override { return unpaired; }
};

// What a scripted connector does right after its start.
struct Script {
  std::optional<uint32_t> exit_code;  // none: runs until stopped
  std::optional<Error> exit_error;
};

// One lifecycle on a fake clock in its own thread, with a pipe as its stop input.
struct Harness {
  FakeClock clock;
  Context root = Context::Background(clock);
  int pipe_fds[2] = {-1, -1};
  std::shared_ptr<FakeState> state = std::make_shared<FakeState>();
  std::deque<Script> scripts;
  std::mutex mu;
  std::condition_variable cv;
  std::vector<std::shared_ptr<FakeChild>> children;
  std::vector<bool> pairing_starts;
  std::vector<std::string> phases;
  std::string errors;
  std::string outputs;
  std::optional<Error> stop_error;
  std::function<Status(const Context&)> probe = [](const Context&) { return Ok(); };
  dependencies deps;
  Options options;
  std::thread runner;
  std::optional<Status> result;

  Harness() {
    EXPECT_EQ(::pipe2(pipe_fds, O_CLOEXEC), 0);
    deps.prepare = [this](const Options&) -> Result<std::shared_ptr<prepared>> { return state; };
    deps.probe = [this](const Context& ctx) { return probe(ctx); };
    deps.start = [this](prepared&, bool pairing, OutputWriter, OutputWriter) -> Result<std::shared_ptr<Child>> {
      auto child = std::make_shared<FakeChild>();
      child->stop_error = stop_error;
      std::lock_guard lock(mu);
      Script s = scripts.empty() ? Script{} : scripts.front();
      if (!scripts.empty()) scripts.pop_front();
      if (s.exit_code || s.exit_error) child->slot.Set(Exit{s.exit_code.value_or(0), s.exit_error});
      children.push_back(child);
      pairing_starts.push_back(pairing);
      cv.notify_all();
      return std::shared_ptr<Child>(child);
    };
    options.preview = std::make_shared<PreviewRuntime>();
    options.preview->Phase = [this](std::string_view phase) {
      std::lock_guard lock(mu);
      phases.emplace_back(phase);
    };
  }
  ~Harness() {
    CloseInput();
    if (runner.joinable()) runner.join();
    if (pipe_fds[0] >= 0) ::close(pipe_fds[0]);
  }
  void Start() {
    runner = std::thread([this] {
      Status s = runLifecycle(
          root, options, pipe_fds[0],
          [this](std::string_view b) {
            std::lock_guard lock(mu);
            outputs.append(b);
            cv.notify_all();
          },
          [this](std::string_view b) {
            std::lock_guard lock(mu);
            errors.append(b);
            cv.notify_all();
          },
          deps);
      std::lock_guard lock(mu);
      result = s;
      cv.notify_all();
    });
  }
  void CloseInput() {
    if (pipe_fds[1] >= 0) ::close(pipe_fds[1]);
    pipe_fds[1] = -1;
  }
  void Type(std::string_view text) { ASSERT_EQ(::write(pipe_fds[1], text.data(), text.size()), ssize_t(text.size())); }
  template <class Pred>
  bool Await(Pred pred) {
    std::unique_lock lock(mu);
    return cv.wait_for(lock, 20s, pred);
  }
  bool AwaitChildren(size_t n) { return Await([&] { return children.size() >= n; }); }
  Status Finish() {
    EXPECT_TRUE(Await([&] { return result.has_value(); }));
    runner.join();
    return result.value_or(Fail(Error::New("no result")));
  }
};

std::string Text(const Status& s) { return s ? std::string("ok") : s.error().Text(); }

TEST(ServingLifecycle, ConnectorExits) {
  struct Case {
    const char* name;
    bool pair;
    std::optional<bool> unpaired;
    std::vector<Script> scripts;
    std::string want;
    std::vector<std::string> phases;
    std::vector<bool> starts;  // pairing flag of each start
  };
  const Error own = Error::New("connector child failed");
  const Case cases[] = {
      {"a pairing that succeeds goes on to serve; a serving exit 0 fails", true, std::nullopt, {{0u, {}}, {0u, {}}},
       "connector exited unexpectedly (code 0)", {"pairing", "starting"}, {true, false}},
      {"a pairing that exits 1", true, std::nullopt, {{1u, {}}}, "connector exited unexpectedly (code 1)",
       {"pairing"}, {true}},
      {"an unpaired state pairs first without Pair", false, true, {{0u, {}}, {2u, {}}},
       "connector exited unexpectedly (code 2)", {"pairing", "starting"}, {true, false}},
      {"a paired state serves at once", false, false, {{0u, {}}}, "connector exited unexpectedly (code 0)",
       {"starting"}, {false}},
      {"an exit that carries an error", false, std::nullopt, {{0u, own}}, "connector child failed", {"starting"},
       {false}},
  };
  for (const Case& c : cases) {
    Harness h;
    h.options.Pair = c.pair;
    h.state->unpaired = c.unpaired;
    h.scripts.assign(c.scripts.begin(), c.scripts.end());
    h.Start();
    Status s = h.Finish();
    EXPECT_EQ(Text(s), c.want) << c.name;
    EXPECT_EQ(h.phases, c.phases) << c.name;
    EXPECT_EQ(h.pairing_starts, c.starts) << c.name;
    EXPECT_EQ(h.state->closes.load(), 1) << c.name;
    for (const auto& child : h.children) EXPECT_EQ(child->stops.load(), 1) << c.name;
    EXPECT_EQ(h.state->resumes.load(), c.phases.back() == "starting" ? 1 : 0) << c.name;
  }
}

TEST(ServingLifecycle, StopInput) {
  struct Case {
    const char* name;
    std::vector<std::string> typed;  // each after the previous one's hint, if any
    bool close;
    size_t hints;
  };
  const Case cases[] = {
      {"the input ends", {}, true, 0},
      {"STOP", {"STOP\n"}, false, 0},
      {"STOP with a carriage return", {"STOP\r\n"}, false, 0},
      {"Ctrl+C after other bytes", {"abc\x03"}, false, 0},
      {"lower-case stop is no stop", {"stop\n", "STOP\n"}, false, 1},
      {"STOP without a line end, then the end", {"STOP"}, true, 0},
  };
  for (const Case& c : cases) {
    Harness h;
    h.state->unpaired = false;
    h.Start();
    ASSERT_TRUE(h.AwaitChildren(1)) << c.name;
    size_t hints = 0;
    for (const std::string& t : c.typed) {
      h.Type(t);
      if (t == "stop\n") {
        ++hints;
        ASSERT_TRUE(h.Await([&] { return h.errors.size() >= hints * (kStopHint.size() + 1); })) << c.name;
      }
    }
    if (c.close) h.CloseInput();
    Status s = h.Finish();
    EXPECT_TRUE(s) << c.name << ": " << Text(s);
    std::string want_errors;
    for (size_t i = 0; i < c.hints; ++i) want_errors += std::string(kStopHint) + "\n";
    EXPECT_EQ(h.errors, want_errors) << c.name;
    EXPECT_EQ(h.children[0]->stops.load(), 1) << c.name;
    EXPECT_EQ(h.state->closes.load(), 1) << c.name;
    EXPECT_NE(h.outputs.find(std::string(kDefaultBanner) + "\n"), std::string::npos) << c.name;
    EXPECT_NE(h.outputs.find("connector running; awaiting client connection\n"), std::string::npos) << c.name;
  }
}

TEST(ServingLifecycle, AnEndedInputStartsNoConnector) {
  Harness h;
  h.state->unpaired = false;
  h.CloseInput();
  // The sample before the serving run lasts until the end of the input has ended the lifecycle.
  std::atomic<int> calls{0};
  h.probe = [&](const Context& ctx) -> Status {
    if (++calls == 2) return ctx.Sleep(1h);
    return Ok();
  };
  h.Start();
  Status s = h.Finish();
  EXPECT_TRUE(s) << Text(s);
  EXPECT_EQ(calls.load(), 2);
  EXPECT_TRUE(h.children.empty());
  EXPECT_EQ(h.state->closes.load(), 1);
}

TEST(ServingLifecycle, ReadinessSamples) {
  // A probe slower than the sample limit, at the first sample and while serving, and a probe that
  // fails while serving.
  struct Case {
    const char* name;
    int slow_from;      // the probe call (1-based) from which it outlasts the limit; 0 never
    int failing_from;   // likewise for a refusal
    std::string want;
    size_t children;
  };
  const Case cases[] = {
      {"the first sample outlasts the limit", 1, 0, "RDP readiness sample uncompleted: context deadline exceeded", 0},
      {"a serving sample outlasts the limit", 3, 0, "RDP readiness sample uncompleted: context deadline exceeded", 1},
      {"a serving sample is refused", 0, 3, "RDP readiness lost: rdp-listener: connection refused", 1},
  };
  for (const Case& c : cases) {
    Harness h;
    h.state->unpaired = false;
    std::atomic<int> calls{0};
    h.probe = [&](const Context& ctx) -> Status {
      const int n = ++calls;
      if (c.slow_from != 0 && n >= c.slow_from) return ctx.Sleep(1h);
      if (c.failing_from != 0 && n >= c.failing_from) {
        return Fail(NewCheckError("rdp-listener", Error::New("connection refused")));
      }
      return Ok();
    };
    h.Start();
    if (c.children == 0) {
      ASSERT_TRUE(h.clock.WaitForTimerDueIn(500ms)) << c.name;
      h.clock.Advance(500ms);
    } else {
      ASSERT_TRUE(h.AwaitChildren(1)) << c.name << " " << (h.result ? Text(*h.result) : "running") << " calls " << calls.load();
      ASSERT_TRUE(h.clock.WaitForTimerDueIn(1s)) << c.name;
      h.clock.Advance(1s);
      if (c.slow_from != 0) {
        ASSERT_TRUE(h.clock.WaitForTimerDueIn(500ms)) << c.name;
        h.clock.Advance(500ms);
      }
    }
    Status s = h.Finish();
    EXPECT_EQ(Text(s), c.want) << c.name;
    if (c.failing_from != 0) {
      EXPECT_EQ(CheckCode(s.error()), "rdp-listener") << c.name;
    }
    EXPECT_EQ(h.children.size(), c.children) << c.name;
    for (const auto& child : h.children) EXPECT_EQ(child->stops.load(), 1) << c.name;
    EXPECT_EQ(h.state->closes.load(), 1) << c.name;
  }
}

TEST(ServingLifecycle, PairingWallDeadline) {
  Harness h;
  h.options.Pair = true;
  h.deps.interval = 1000h;  // no readiness tick within the pairing limit
  h.Start();
  ASSERT_TRUE(h.AwaitChildren(1));
  ASSERT_TRUE(h.clock.WaitForTimerDueIn(660s));
  h.clock.Advance(659s);
  EXPECT_FALSE(h.result.has_value());
  h.clock.Advance(1s);
  Status s = h.Finish();
  EXPECT_EQ(Text(s), "pairing wall deadline exceeded");
  EXPECT_EQ(h.children[0]->stops.load(), 1);
}

TEST(ServingLifecycle, CleanupFailuresAreReported) {
  struct Case {
    const char* name;
    bool stop_fails;
    bool close_fails;
    std::vector<std::string> parts;  // of the joined result, in order
  };
  const Case cases[] = {
      {"the child's stop", true, false, {"cleanup-failed: kill refused"}},
      {"the state's release", false, true, {"cleanup-failed: handle busy"}},
      {"both", true, true, {"cleanup-failed: kill refused", "cleanup-failed: handle busy"}},
  };
  for (const Case& c : cases) {
    Harness h;
    h.state->unpaired = false;
    if (c.stop_fails) h.stop_error = Error::New("kill refused");
    if (c.close_fails) h.state->close_error = Error::New("handle busy");
    h.Start();
    ASSERT_TRUE(h.AwaitChildren(1)) << c.name;
    h.CloseInput();
    Status s = h.Finish();
    ASSERT_FALSE(s) << c.name;
    EXPECT_TRUE(Is(s.error(), ErrCleanupFailed())) << c.name;
    std::string want;
    for (const std::string& p : c.parts) want += (want.empty() ? "" : "\n") + p;
    EXPECT_EQ(s.error().Text(), want) << c.name;
  }
}

TEST(ServingLifecycle, StopLines) {
  struct Case {
    std::string input;
    std::vector<std::string> lines;
  };
  const Case cases[] = {
      {"a\r\nb", {"a", "", "b"}},
      {"ab\x03" "cd\n", {"\x03", "cd"}},
      {"\n", {""}},
      {"x", {"x"}},
  };
  for (const Case& c : cases) {
    std::vector<std::string> got;
    stopLines lines([&](std::string_view l) {
      got.emplace_back(l);
      return true;
    });
    EXPECT_TRUE(lines.Feed(c.input));
    lines.Finish();
    EXPECT_EQ(got, c.lines) << c.input;
  }
  stopLines longer([](std::string_view) { return true; });
  EXPECT_TRUE(longer.Feed(std::string(kStopLineLimit, 'a')));
  EXPECT_FALSE(longer.Feed("a"));
}

TEST(ServingLifecycle, OutputQueueNeverBlocks) {
  std::mutex mu;
  std::condition_variable cv;
  std::vector<size_t> written;
  bool entered = false;
  bool release = false;
  {
    outputQueue q(Context::Background(), [&](std::string_view b) {
      std::unique_lock lock(mu);
      written.push_back(b.size());
      entered = true;
      cv.notify_all();
      cv.wait(lock, [&] { return release; });
    });
    EXPECT_EQ(q.Write(std::string(40000, 'x')), 40000u);
    {
      std::unique_lock lock(mu);
      ASSERT_TRUE(cv.wait_for(lock, 20s, [&] { return entered; }));
    }
    // The drain is held in the first write: 16 more wait, the rest are dropped.
    for (int i = 0; i < 20; ++i) EXPECT_EQ(q.Write("line\n"), 5u);
    {
      std::unique_lock lock(mu);
      release = true;
      cv.notify_all();
      ASSERT_TRUE(cv.wait_for(lock, 20s, [&] { return written.size() == 1 + kOutputQueueDepth; }));
    }
  }
  ASSERT_FALSE(written.empty());
  EXPECT_EQ(written[0], kOutputChunkLimit);
  EXPECT_EQ(written.size(), 1 + kOutputQueueDepth);
}

}  // namespace
}  // namespace kiv::host::hostmanager

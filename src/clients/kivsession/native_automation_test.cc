#include "clients/kivsession/native_automation.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <deque>
#include <set>
#include <random>
#include <thread>
#include <utility>

#include "base/clock/clock.h"
#include "clients/kivsession/utf8.h"
#include "clients/taskdiagnostics/taskdiagnostics.h"

namespace kiv::clients::kivsession {
namespace {

using automation::Generation;
using automation::Point;

// An engine that records the automation input it is given and answers as scripted.
struct AutomationEngine : nativeRunner {
  sync::Signal done;
  std::mutex mu;
  std::vector<InputEvent> inputs;
  std::vector<bool> released;
  std::vector<std::string> calls;
  uint64_t seq = 0;
  int fail_input_at = -1;  // the index of the input that fails
  std::optional<Error> fence_err, revoke_err;
  int stops = 0;
  std::deque<std::pair<rawSnapshot, std::optional<Error>>> snapshots;
  bool offers = true;
  uint64_t begin_epoch = 9;
  std::optional<Error> begin_err;
  std::function<void(const Context&)> on_fence;

  sync::Signal& Done() override { return done; }
  std::optional<Error> Result() override { return std::nullopt; }
  Status Stop() override {
    std::lock_guard l(mu);
    ++stops;
    return Ok();
  }
  bool Offers(Op op) const override { return offers && op == Op::kAutomation; }
  std::pair<uint64_t, std::optional<Error>> automationBegin(const Context&, uint64_t) override { return {begin_epoch, begin_err}; }
  Status automationEnd(const Context&, uint64_t epoch, uint64_t through) override {
    std::lock_guard l(mu);
    calls.push_back("end " + std::to_string(epoch) + " " + std::to_string(through));
    return Ok();
  }
  Status automationFence(const Context& ctx, uint64_t, uint64_t through, uint32_t timeout) override {
    std::lock_guard l(mu);
    calls.push_back("fence " + std::to_string(through) + " " + std::to_string(timeout));
    if (on_fence) on_fence(ctx);
    if (fence_err) return Fail(*fence_err);
    return Ok();
  }
  std::pair<uint64_t, std::optional<Error>> automationInput(const InputEvent& e, const Generation&, uint64_t, bool release) override {
    std::lock_guard l(mu);
    const int index = static_cast<int>(inputs.size());
    inputs.push_back(e);
    released.push_back(release);
    if (index == fail_input_at) return {0, Error::New("input refused")};
    return {++seq, std::nullopt};
  }
  std::pair<uint64_t, std::optional<Error>> automationRevoke(const Context&, uint64_t) override {
    std::lock_guard l(mu);
    calls.push_back("revoke");
    return {++seq, revoke_err};
  }
  std::pair<rawSnapshot, std::optional<Error>> automationSnapshot(uint64_t) override {
    std::lock_guard l(mu);
    if (snapshots.empty()) return {rawSnapshot{}, Error::New("no snapshot scripted")};
    auto s = snapshots.front();  // the last one repeats
    if (snapshots.size() > 1) snapshots.pop_front();
    return s;
  }
};

const Generation kGen{5, 1, 1, 1};

struct AutomationTest : ::testing::Test {
  FakeClock clock;
  std::shared_ptr<AutomationEngine> engine = std::make_shared<AutomationEngine>();
  std::shared_ptr<automation::Session> session;

  void SetUp() override {
    rdpTarget target(engine);
    EXPECT_EQ(target.Protocol(), "rdp");
    auto opened = target.Open(Context::Background(clock), 5);
    ASSERT_TRUE(opened) << opened.error().Text();
    session = *opened;
  }
  Context ctx() { return Context::Background(clock); }
};

TEST(AutomationKeys, TheKeyTable) {
  struct Row {
    model::Key key;
    uint16_t code;
    bool extended;
  } rows[] = {
      {1, 0x38, false},  {5, 0x38, false},  {6, 0x38, true},   {2, 0x1D, false}, {8, 0x1D, true},   {3, 0x2A, false}, {10, 0x36, false},
      {4, 0x5B, true},   {11, 0x5B, true},  {12, 0x5C, true},  {13, 0x1C, false}, {18, 0x53, true},  {23, 0x51, true},  {24, 0x48, true},
      {27, 0x4D, true},  {28, 0x3A, false}, {29, 0x45, false}, {30, 0x37, true},  {31, 0x46, true},  {32, 0x3B, false}, {42, 0x57, false},
      {43, 0x58, false}, {44, 0x1E, false}, {69, 0x2C, false}, {70, 0x0B, false}, {71, 0x02, false}, {79, 0x0A, false}, {80, 0x29, false},
      {85, 0x2B, false}, {90, 0x35, false},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.key);
    auto e = automationKey(r.key);
    ASSERT_TRUE(e);
    EXPECT_EQ(e->Kind, 4);
    EXPECT_TRUE(e->Make);
    EXPECT_EQ(e->Code, r.code);
    EXPECT_EQ(e->Extended, r.extended);
  }
  EXPECT_FALSE(automationKey(0));
  EXPECT_FALSE(automationKey(91));
  // Every key but the generic/left pairs has a code of its own.
  std::set<std::pair<uint16_t, bool>> codes;
  for (model::Key k = 1; k <= 90; ++k) codes.insert({automationKey(k)->Code, automationKey(k)->Extended});
  EXPECT_EQ(codes.size(), 90u - 4u);
}

TEST(AutomationShapes, TextRunsAndDragPaths) {
  std::string text;
  for (int i = 0; i < 300; ++i) text += i % 2 ? "a" : "\xC3\xA9";  // é and a
  auto runs = TextRuns(text);
  ASSERT_EQ(runs.size(), 3u);
  EXPECT_EQ(CodePointStarts(runs[0]).size(), 128u);
  EXPECT_EQ(CodePointStarts(runs[1]).size(), 128u);
  EXPECT_EQ(CodePointStarts(runs[2]).size(), 44u);
  EXPECT_EQ(runs[0] + runs[1] + runs[2], text);
  EXPECT_EQ(DragPath({{0, 0}, {10, 3}}), (std::vector<Point>{{2, 0}, {5, 1}, {7, 2}, {10, 3}}));
  EXPECT_EQ(DragPath({{10, 3}, {0, 0}}), (std::vector<Point>{{8, 3}, {5, 2}, {3, 1}, {0, 0}}));  // truncating toward zero
}

TEST_F(AutomationTest, PointerChecksAndButtons) {
  EXPECT_TRUE(Is(session->Pointer(ctx(), 4096, 0, 1, true, kGen).error(), automation::ErrActionInvalid()));
  EXPECT_TRUE(Is(session->Pointer(ctx(), 0, -1, 1, true, kGen).error(), automation::ErrActionInvalid()));
  EXPECT_TRUE(Is(session->Pointer(ctx(), 1, 1, 4, true, kGen).error(), automation::ErrActionInvalid()));
  EXPECT_TRUE(engine->inputs.empty());
  ASSERT_TRUE(session->Pointer(ctx(), 4095, 7, 1, true, kGen));
  ASSERT_TRUE(session->Pointer(ctx(), 4095, 7, 2, true, kGen));
  ASSERT_TRUE(session->Pointer(ctx(), 4095, 7, 3, false, kGen));
  ASSERT_EQ(engine->inputs.size(), 3u);
  EXPECT_EQ(engine->inputs[0].Button, 1);
  EXPECT_EQ(engine->inputs[1].Button, 4);  // right
  EXPECT_EQ(engine->inputs[2].Button, 2);  // middle
  EXPECT_FALSE(engine->inputs[2].Down);
  EXPECT_EQ(engine->inputs[0].Point, (Point{4095, 7}));
  // Each step is fenced up to the highest sequence, within 2 s.
  EXPECT_EQ(engine->calls.back(), "fence 3 2000");
  // Another connection's generation, or a zero canvas, is not this session's.
  EXPECT_TRUE(Is(session->Move(ctx(), 1, 1, Generation{6, 1, 1, 1}).error(), automation::ErrUnavailable()));
  EXPECT_TRUE(Is(session->Move(ctx(), 1, 1, Generation{5, 0, 1, 1}).error(), automation::ErrUnavailable()));
  EXPECT_EQ(engine->inputs.size(), 3u);
}

TEST_F(AutomationTest, ScrollSkipsAZeroAmount) {
  ASSERT_TRUE(session->Scroll(ctx(), 10, 20, 0, -240, kGen));
  ASSERT_EQ(engine->inputs.size(), 2u);
  EXPECT_EQ(engine->inputs[0].Kind, 1);
  EXPECT_EQ(engine->inputs[1].Kind, 3);
  EXPECT_EQ(engine->inputs[1].Axis, 1);
  EXPECT_EQ(engine->inputs[1].Rotation, -240);
  ASSERT_TRUE(session->Scroll(ctx(), 10, 20, 120, 360, kGen));
  ASSERT_EQ(engine->inputs.size(), 5u);
  EXPECT_EQ(engine->inputs[3].Axis, 2);  // horizontal first
  EXPECT_EQ(engine->inputs[4].Axis, 1);
  EXPECT_TRUE(Is(session->Scroll(ctx(), 10, 20, 491521, 0, kGen).error(), automation::ErrActionInvalid()));
}

TEST_F(AutomationTest, ChordsReleaseWhatTheyPressed) {
  EXPECT_TRUE(Is(session->Chord(ctx(), {2, 7}, kGen).error(), automation::ErrActionInvalid()));  // CTRL and LCTRL
  EXPECT_TRUE(Is(session->Chord(ctx(), std::vector<model::Key>(17, 44), kGen).error(), automation::ErrActionInvalid()));
  EXPECT_TRUE(Is(session->Chord(ctx(), {2, 91}, kGen).error(), automation::ErrActionInvalid()));
  EXPECT_TRUE(engine->inputs.empty());
  ASSERT_TRUE(session->Chord(ctx(), {2, 3, 46}, kGen));  // CTRL+SHIFT+C
  ASSERT_EQ(engine->inputs.size(), 6u);
  std::vector<std::pair<uint16_t, bool>> seen;
  for (auto& e : engine->inputs) seen.push_back({e.Code, e.Make});
  EXPECT_EQ(seen, (std::vector<std::pair<uint16_t, bool>>{{0x1D, true}, {0x2A, true}, {0x2E, true}, {0x2E, false}, {0x2A, false}, {0x1D, false}}));
  EXPECT_EQ(engine->released, (std::vector<bool>{false, false, false, true, true, true}));
}

TEST_F(AutomationTest, AChordWhosePressFailsStillReleasesTheFirstKey) {
  engine->fail_input_at = 1;
  auto result = session->Chord(ctx(), {2, 3}, kGen);
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().Text(), "input refused");
  ASSERT_EQ(engine->inputs.size(), 3u);
  EXPECT_EQ(engine->inputs[2].Code, 0x1D);
  EXPECT_FALSE(engine->inputs[2].Make);
  EXPECT_TRUE(engine->released[2]);
  // The failed input revoked the epoch: later actions are refused, release-flagged input is not.
  EXPECT_NE(std::find(engine->calls.begin(), engine->calls.end(), "revoke"), engine->calls.end());
  EXPECT_TRUE(Is(session->Move(ctx(), 1, 1, kGen).error(), automation::ErrUnavailable()));
}

TEST_F(AutomationTest, AFailedReleaseStopsTheEngineAndIsTheChordsResult) {
  engine->fail_input_at = 2;  // the release of the second key
  auto result = session->Chord(ctx(), {2, 3}, kGen);
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().Text(), "input refused");
  EXPECT_GE(engine->stops, 1);
  ASSERT_EQ(engine->inputs.size(), 4u);  // the first key is released all the same
  EXPECT_EQ(engine->inputs[3].Code, 0x1D);
  EXPECT_FALSE(engine->inputs[3].Make);
}

TEST_F(AutomationTest, DragsAndDoubleClicks) {
  ASSERT_TRUE(session->Drag(ctx(), {{0, 0}, {10, 3}}, kGen));
  ASSERT_EQ(engine->inputs.size(), 6u);
  EXPECT_TRUE(engine->inputs[0].Down);
  EXPECT_EQ(engine->inputs[4].Point, (Point{10, 3}));
  EXPECT_EQ(engine->inputs[5].Point, (Point{10, 3}));
  EXPECT_FALSE(engine->inputs[5].Down);
  EXPECT_TRUE(engine->released[5]);
  EXPECT_TRUE(Is(session->Drag(ctx(), {{0, 0}}, kGen).error(), automation::ErrActionInvalid()));
  EXPECT_TRUE(Is(session->Drag(ctx(), {{0, 0}, {4096, 0}}, kGen).error(), automation::ErrActionInvalid()));
  engine->inputs.clear();
  engine->released.clear();
  ASSERT_TRUE(session->DoubleClick(ctx(), 30, 40, kGen));
  ASSERT_EQ(engine->inputs.size(), 4u);
  EXPECT_EQ(engine->released, (std::vector<bool>{false, true, false, true}));
  EXPECT_EQ(engine->inputs[0].deadline, clock.Now() + std::chrono::milliseconds(200));
  // A failed move in a drag still releases at the last position that went out.
  engine->inputs.clear();
  engine->released.clear();
  engine->fail_input_at = 3;
  auto failed = session->Drag(ctx(), {{0, 0}, {10, 3}}, kGen);
  ASSERT_FALSE(failed);
  EXPECT_EQ(engine->inputs.back().Point, (Point{5, 1}));
  EXPECT_FALSE(engine->inputs.back().Down);
  EXPECT_TRUE(engine->released.back());
}

TEST_F(AutomationTest, ReleaseEndsTheEpochOnce) {
  ASSERT_TRUE(session->Move(ctx(), 1, 1, kGen));
  ASSERT_TRUE(session->Release(ctx()));
  EXPECT_EQ(engine->calls.back(), "end 9 2");  // the move, then the revocation's sequence
  size_t calls = engine->calls.size();
  ASSERT_TRUE(session->Release(ctx()));
  EXPECT_EQ(engine->calls.size(), calls);
  EXPECT_TRUE(Is(session->Move(ctx(), 1, 1, kGen).error(), automation::ErrUnavailable()));
}

TEST_F(AutomationTest, ReleaseOfAnEndedEngineSucceedsWithoutIt) {
  engine->done.Fire();
  ASSERT_TRUE(session->Release(ctx()));
  ASSERT_TRUE(session->Release(ctx()));
  EXPECT_TRUE(engine->calls.empty());
  EXPECT_TRUE(Is(session->Fence(ctx()).error(), automation::ErrSessionTerminal()));
}

rawSnapshot Snapshot(uint32_t w, uint32_t h, uint64_t capture) {
  rawSnapshot s;
  s.width = w;
  s.height = h;
  s.stride = 4ull * w;
  for (uint32_t i = 0; i < w * h; ++i) {
    // blue, green, red, and a fourth byte the encoder replaces with 255
    s.bgra.insert(s.bgra.end(), {std::byte(i % 256), std::byte(100), std::byte(200), std::byte(7)});
  }
  s.connection = 5;
  s.canvas = 2;
  s.source = 3;
  s.canvasID = 4;
  s.presented = 11;
  s.capture = capture;
  s.capturedAt = Time::FromUnixSeconds(1'800'000'000);
  s.diagnostic.CanvasOrdinal = 1;
  s.diagnostic.Epoch = 2;
  s.diagnostic.Source = 3;
  s.diagnostic.CanvasGeneration = 4;
  s.diagnostic.ConnectionGeneration = 5;
  return s;
}

TEST_F(AutomationTest, CapturesEncodeThePresentedCanvas) {
  engine->snapshots.push_back({Snapshot(3, 2, 12), std::nullopt});
  auto frame = session->Capture(ctx(), 11);
  ASSERT_TRUE(frame) << frame.error().Text();
  EXPECT_EQ(frame->Width, 3u);
  EXPECT_EQ(frame->Height, 2u);
  EXPECT_EQ(frame->Generation, (Generation{5, 2, 3, 4}));
  EXPECT_EQ(frame->CaptureSeq, 12u);
  // An independent decoder reads the pixels back as RGBA.
  auto path = std::filesystem::temp_directory_path() / ("kivsession-capture-" + std::to_string(getpid()) + ".png");
  {
    std::ofstream out(path, std::ios::binary);
    out.write(reinterpret_cast<const char*>(frame->PNG.data()), static_cast<std::streamsize>(frame->PNG.size()));
  }
  std::string command = "/usr/bin/python3 -c \"import PIL.Image as I; im=I.open('" + path.string() +
                        "'); print(im.mode, im.size, list(im.getdata())[4])\" 2>&1";
  FILE* pipe = popen(command.c_str(), "r");
  ASSERT_NE(pipe, nullptr);
  char buf[256] = {};
  std::string decoded;
  while (fgets(buf, sizeof buf, pipe) != nullptr) decoded += buf;
  EXPECT_EQ(pclose(pipe), 0) << decoded;
  std::filesystem::remove(path);
  EXPECT_EQ(decoded, "RGBA (3, 2) (200, 100, 4, 255)\n");
  // The next capture within 200 ms is refused; after them it goes through.
  engine->snapshots = {{Snapshot(3, 2, 13), std::nullopt}};
  clock.Advance(std::chrono::milliseconds(150));
  EXPECT_TRUE(Is(session->Capture(ctx(), 12).error(), automation::ErrUnavailable()));
  clock.Advance(std::chrono::milliseconds(50));
  EXPECT_TRUE(session->Capture(ctx(), 12));
}

TEST_F(AutomationTest, SnapshotsOutsideTheirRulesAreRefused) {
  struct Case {
    const char* name;
    std::function<void(rawSnapshot&)> spoil;
    uint64_t floor;
  } cases[] = {
      {"stride", [](rawSnapshot& s) { s.stride += 4; }, 0},
      {"short pixels", [](rawSnapshot& s) { s.bgra.pop_back(); }, 0},
      {"other connection", [](rawSnapshot& s) { s.connection = 6; }, 0},
      {"no canvas id", [](rawSnapshot& s) { s.canvasID = 0; }, 0},
      {"not presented", [](rawSnapshot& s) { s.presented = 0; }, 0},
      {"a capture already held", [](rawSnapshot&) {}, 12},
      {"no capture time", [](rawSnapshot& s) { s.capturedAt = Time(); }, 0},
      {"too wide", [](rawSnapshot& s) { s.width = 4097; s.stride = 4 * 4097; }, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto s = Snapshot(3, 2, 12);
    c.spoil(s);
    engine->snapshots = {{s, std::nullopt}};
    clock.Advance(std::chrono::milliseconds(200));
    EXPECT_TRUE(Is(session->Capture(ctx(), c.floor).error(), automation::ErrUnavailable()));
  }
}

TEST_F(AutomationTest, APendingPresentationIsAwaitedWhileItsIdentityHolds) {
  auto pending = Snapshot(3, 2, 12);
  pending.bgra.clear();
  engine->snapshots = {{pending, ErrCurrentPresentationPending()}, {pending, ErrCurrentPresentationPending()}, {Snapshot(3, 2, 12), std::nullopt}};
  std::atomic<bool> done{false};
  std::thread ticker([&] {
    while (!done) {
      if (clock.WaitForTimers(1, std::chrono::milliseconds(50))) clock.Advance(std::chrono::milliseconds(10));
    }
  });
  auto frame = session->Capture(ctx(), 0);
  EXPECT_TRUE(frame) << frame.error().Text();
  // Another presentation while waiting: the frame the task based its decision on is gone.
  clock.Advance(std::chrono::milliseconds(200));
  auto moved = Snapshot(3, 2, 13);
  moved.diagnostic.Epoch = 99;
  engine->snapshots = {{pending, ErrCurrentPresentationPending()}, {moved, std::nullopt}};
  EXPECT_TRUE(Is(session->Capture(ctx(), 0).error(), automation::ErrGenerationRetired()));
  // A presentation that never comes: unavailable after 1.5 s.
  clock.Advance(std::chrono::milliseconds(200));
  engine->snapshots = {{pending, ErrCurrentPresentationPending()}};
  EXPECT_TRUE(Is(session->Capture(ctx(), 0).error(), automation::ErrUnavailable()));
  done = true;
  ticker.join();
}

TEST(AutomationTarget, OpenRefusals) {
  auto engine = std::make_shared<AutomationEngine>();
  rdpTarget target(engine);
  EXPECT_TRUE(Is(target.Open(Context::Background(), 0).error(), automation::ErrUnavailable()));
  auto [ended, cancel] = WithCancel(Context::Background());
  cancel();
  EXPECT_TRUE(Is(target.Open(ended, 5).error(), automation::ErrUnavailable()));
  // A handle offers the target only while the engine offers automation and runs.
  auto sink = std::make_shared<eventSink>();
  NativeHandle handle(engine, sink);
  EXPECT_NE(handle.AutomationTarget(), nullptr);
  EXPECT_TRUE(handle.Capabilities().Automation);
  engine->done.Fire();
  EXPECT_EQ(handle.AutomationTarget(), nullptr);
}

// The rows a task trace receives.
struct TraceRows {
  std::mutex mu;
  std::vector<taskdiagnostics::Row> rows;
  Context Traced(Clock& clock) {
    return taskdiagnostics::NewContext(Context::Background(clock), [this](const taskdiagnostics::Row& r) {
      std::lock_guard l(mu);
      rows.push_back(r);
    });
  }
  std::vector<taskdiagnostics::Row> Take() {
    std::lock_guard l(mu);
    return std::exchange(rows, {});
  }
  std::vector<taskdiagnostics::Code> Events() {
    std::vector<taskdiagnostics::Code> events;
    for (const auto& r : Take()) events.push_back(r.event);
    return events;
  }
};

TEST(AutomationTrace, OpenRecordsItsStartAndTheStepThatEndedIt) {
  struct Case {
    const char* name;
    uint64_t connection;
    std::function<void(AutomationEngine&)> script;
    bool opened;
    uint64_t subreason, error_class;
  } cases[] = {
      {"opened", 5, [](AutomationEngine&) {}, true, 0, 0},
      {"connection 0", 0, [](AutomationEngine&) {}, false, 1, 5},
      {"no automation operations", 5, [](AutomationEngine& e) { e.offers = false; }, false, 2, 5},
      {"no epoch", 5, [](AutomationEngine& e) { e.begin_epoch = 0; e.begin_err = Error::New("engine busy"); }, false, 3, 8},
      {"no epoch and no error", 5, [](AutomationEngine& e) { e.begin_epoch = 0; }, false, 3, 5},
      {"an epoch with an error", 5, [](AutomationEngine& e) { e.begin_err = automation::ErrGenerationRetired(); }, false, 4, 3},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeClock clock;
    auto engine = std::make_shared<AutomationEngine>();
    c.script(*engine);
    TraceRows trace;
    auto opened = rdpTarget(engine).Open(trace.Traced(clock), c.connection);
    EXPECT_EQ(opened.has_value(), c.opened);
    auto rows = trace.Take();
    ASSERT_EQ(rows.size(), 2u);
    EXPECT_EQ(rows[0].event, 39u);
    EXPECT_EQ(rows[0].fields.GenerationMatch, c.connection != 0);
    EXPECT_EQ(rows[1].event, 40u);
    EXPECT_EQ(rows[1].fields.Subreason, c.subreason);
    EXPECT_EQ(rows[1].fields.ErrorClass, c.error_class);
    EXPECT_EQ(rows[1].fields.DrainHandle, c.opened);
    EXPECT_FALSE(rows[1].fields.Cancelled);
  }
}

TEST(AutomationTrace, OpenOnAnEndedContextRecordsTheCancellation) {
  FakeClock clock;
  TraceRows trace;
  auto [ended, cancel] = WithCancel(trace.Traced(clock));
  cancel();
  EXPECT_FALSE(rdpTarget(std::make_shared<AutomationEngine>()).Open(ended, 5));
  auto rows = trace.Take();
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_TRUE(rows[1].fields.Cancelled);
  EXPECT_FALSE(rows[1].fields.Deadline);
  EXPECT_EQ(rows[1].fields.Subreason, 1u);
}

TEST_F(AutomationTest, TheFirstReleaseRecordsItsDrainWithWhatTheEngineAdded) {
  engine->on_fence = [](const Context& c) {
    if (auto row = DrainDiagnostic(c)) row->Pending = 3;  // the engine's own note while draining
  };
  ASSERT_TRUE(session->Move(ctx(), 1, 1, kGen));  // an action's fence carries no drain record
  TraceRows trace;
  Context traced = trace.Traced(clock);
  EXPECT_EQ(DrainDiagnostic(traced), nullptr);
  ASSERT_TRUE(session->Release(traced));
  auto rows = trace.Take();
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_EQ(rows[0].event, 45u);
  EXPECT_TRUE(rows[0].fields.EpochPresent);
  EXPECT_EQ(rows[1].event, 46u);
  EXPECT_EQ(rows[1].fields.Pending, 3u);
  EXPECT_EQ(rows[1].fields.ErrorClass, 0u);
  // Only the first Release is traced.
  ASSERT_TRUE(session->Release(traced));
  EXPECT_TRUE(trace.Take().empty());
}

TEST_F(AutomationTest, AFailedDrainRecordsItsErrorClass) {
  engine->fence_err = Error::New("engine stalled");
  TraceRows trace;
  EXPECT_FALSE(session->Release(trace.Traced(clock)));
  auto rows = trace.Take();
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_EQ(rows[1].event, 46u);
  EXPECT_EQ(rows[1].fields.ErrorClass, 8u);
}

TEST_F(AutomationTest, CaptureRowsNameTheStepThatEndedIt) {
  TraceRows trace;
  Context traced = trace.Traced(clock);
  engine->snapshots = {{Snapshot(3, 2, 12), std::nullopt}};
  ASSERT_TRUE(session->Capture(traced, 0));
  auto rows = trace.Take();
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_EQ(rows[0].event, 25u);
  EXPECT_EQ(rows[1].event, 26u);
  EXPECT_TRUE(rows[1].fields.Current);
  EXPECT_EQ(rows[1].fields.Subreason, 0u);
  // 150 ms later: too soon, with the interval.
  clock.Advance(std::chrono::milliseconds(150));
  EXPECT_FALSE(session->Capture(traced, 12));
  rows = trace.Take();
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_FALSE(rows[1].fields.Current);
  EXPECT_EQ(rows[1].fields.Subreason, 21u);
  EXPECT_EQ(rows[1].fields.IntervalMS, 150u);
  // A snapshot outside its rules: the encoder's refusal (17, with its size and connection check),
  // then the capture's end as an encoding error (23).
  clock.Advance(std::chrono::milliseconds(200));
  auto spoiled = Snapshot(3, 2, 13);
  spoiled.connection = 6;
  engine->snapshots = {{spoiled, std::nullopt}};
  EXPECT_FALSE(session->Capture(traced, 12));
  rows = trace.Take();
  ASSERT_EQ(rows.size(), 3u);
  EXPECT_EQ(rows[1].event, 26u);
  EXPECT_EQ(rows[1].fields.Subreason, 17u);
  EXPECT_EQ(rows[1].fields.Width, 3u);
  EXPECT_EQ(rows[1].fields.Height, 2u);
  EXPECT_FALSE(rows[1].fields.GenerationMatch);
  EXPECT_EQ(rows[2].fields.Subreason, 23u);
  // A revoked session.
  clock.Advance(std::chrono::milliseconds(200));
  session->Revoke();
  EXPECT_FALSE(session->Capture(traced, 12));
  rows = trace.Take();
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_EQ(rows[1].fields.Subreason, 20u);
}

TEST_F(AutomationTest, AWaitedPresentationIsTracedOnceAndItsWaitRecorded) {
  auto pending = Snapshot(3, 2, 12);
  pending.bgra.clear();
  pending.diagnostic.Presented = 77;  // the engine's own fields travel with row 33
  engine->snapshots = {{pending, ErrCurrentPresentationPending()}};
  std::atomic<bool> done{false};
  std::thread ticker([&] {
    while (!done) {
      if (clock.WaitForTimers(1, std::chrono::milliseconds(50))) clock.Advance(std::chrono::milliseconds(10));
    }
  });
  TraceRows trace;
  EXPECT_TRUE(Is(session->Capture(trace.Traced(clock), 0).error(), automation::ErrUnavailable()));
  done = true;
  ticker.join();
  auto rows = trace.Take();
  ASSERT_EQ(rows.size(), 3u);
  EXPECT_EQ(rows[1].event, 33u);
  EXPECT_EQ(rows[1].fields, pending.diagnostic);
  EXPECT_EQ(rows[2].event, 26u);
  EXPECT_GE(rows[2].fields.WaitMS, 1500u);
  EXPECT_LT(rows[2].fields.WaitMS, 1600u);
}

// Pixels no compressor can shrink, from a fixed seed.
Bytes Noise(size_t n) {
  std::mt19937_64 rng(42);
  Bytes out(n);
  for (auto& b : out) b = std::byte(rng() & 0xFF);
  return out;
}

TEST(AutomationPNG, OutputIsBoundedAt16MiB) {
  struct Case {
    uint32_t width, height;
    bool fits;
  } cases[] = {
      {2000, 2000, true},   // 16,000,000 pixel bytes: the PNG stays just under the bound
      {2048, 2048, false},  // 16,777,216 pixel bytes: the PNG's own framing pushes it over
      {4096, 4096, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.width) + "x" + std::to_string(c.height));
    auto png = EncodePNG(Noise(size_t{c.width} * c.height * 4), c.width, c.height);
    ASSERT_EQ(png.has_value(), c.fits);
    if (c.fits) {
      EXPECT_GT(png->size(), 16'000'000u);
      EXPECT_LE(png->size(), kMaxPNGBytes);
    } else {
      EXPECT_TRUE(Is(png.error(), automation::ErrActionInvalid()));
    }
  }
}

TEST_F(AutomationTest, ACaptureWhosePNGOutgrowsTheBoundIsRefused) {
  auto big = Snapshot(1, 1, 12);
  big.width = big.height = 4096;
  big.stride = 4 * 4096;
  big.bgra = Noise(size_t{4096} * 4096 * 4);  // three noisy bytes a pixel once the fourth is 255: 48 MiB
  engine->snapshots = {{big, std::nullopt}};
  TraceRows trace;
  EXPECT_TRUE(Is(session->Capture(trace.Traced(clock), 0).error(), automation::ErrUnavailable()));
  auto rows = trace.Take();
  ASSERT_EQ(rows.size(), 3u);
  EXPECT_EQ(rows[1].fields.Subreason, 18u);
  EXPECT_EQ(rows[2].fields.Subreason, 23u);
}

}  // namespace
}  // namespace kiv::clients::kivsession

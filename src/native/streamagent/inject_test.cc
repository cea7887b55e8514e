#include "native/streamagent/inject.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "native/streamagent/agent_testing.h"
#include "native/streamagent/grants.h"

namespace kiv::native::streamagent {
namespace {

using testing::IdOf;

// Records every event; refuses while `refuse` is set.
class RecordingSink final : public InputSink {
 public:
  bool Key(uint32_t scan, bool extended, bool up) override { return Note("key " + std::to_string(scan) + (extended ? "e" : "") + (up ? " up" : " down")); }
  bool Unicode(uint16_t unit, bool up) override { return Note("unicode " + std::to_string(unit) + (up ? " up" : " down")); }
  bool Move(uint32_t dx, uint32_t dy) override { return Note("move " + std::to_string(dx) + "," + std::to_string(dy)); }
  bool Button(uint32_t b, bool up) override { return Note("button " + std::to_string(b) + (up ? " up" : " down")); }
  bool Wheel(bool h, int32_t d) override { return Note(std::string(h ? "hwheel " : "wheel ") + std::to_string(d)); }
  std::vector<std::string> events;
  bool refuse = false;

 private:
  bool Note(std::string e) {
    if (refuse) return false;
    events.push_back(std::move(e));
    return true;
  }
};

class InjectTest : public ::testing::Test {
 public:
  void SetUp() override {
    current_ = publishable_ = true;
    scene_ = InjectionScene{};
    scene_.capture_proven = true;
    scene_.frame_width = 1920;
    scene_.frame_height = 1080;
    scene_.virtual_width = 1920;
    scene_.virtual_height = 1080;
    scene_.desktop_current = [this] { return current_; };
    scene_.publishable = [this] { return publishable_; };
  }
  static AgentRecord Event(uint8_t connection, uint32_t kind, uint32_t a0, uint32_t a1) {
    AgentRecord r;
    r.operation = kOpInput;
    r.connection = IdOf(connection);
    r.kind = kind;
    r.args[0] = a0;
    r.args[1] = a1;
    return r;
  }
  InjectOutcome Do(const AgentRecord& r) { return injector_.Inject(r, scene_); }
  RecordingSink sink_;
  InputInjector injector_{sink_};
  InjectionScene scene_;
  bool current_ = true, publishable_ = true;
};

TEST_F(InjectTest, EventsReachTheSinkAndTheLastPixelIsTheTopOfTheRange) {
  EXPECT_EQ(Do(Event(1, kInputScan, 0x48, 2)).result, InjectResult::kInjected);
  EXPECT_EQ(Do(Event(1, kInputUnicode, 0xe9, 0)).result, InjectResult::kInjected);
  EXPECT_EQ(Do(Event(1, kInputMove, 1919, 1079)).result, InjectResult::kInjected);
  EXPECT_EQ(Do(Event(1, kInputMove, 0, 540)).result, InjectResult::kInjected);
  EXPECT_EQ(Do(Event(1, kInputButton, 4, 0)).result, InjectResult::kInjected);
  EXPECT_EQ(Do(Event(1, kInputWheel, 1, static_cast<uint32_t>(-240))).result, InjectResult::kInjected);
  EXPECT_EQ(sink_.events, (std::vector<std::string>{"key 72e down", "unicode 233 down", "move 65535,65535",
                                                    "move 0,32797", "button 4 down", "hwheel -240"}));
  EXPECT_EQ(injector_.held(), 3u);
}

TEST_F(InjectTest, SuppressionsAndFailures) {
  struct Case {
    const char* what;
    std::function<void(InjectTest&)> set;
    AgentRecord event;
    InjectResult result;
    std::string_view reason;
    uint32_t failure;
  } cases[] = {
      {"capture unproven", [](InjectTest& t) { t.scene_.capture_proven = false; }, Event(1, kInputScan, 30, 0),
       InjectResult::kSuppressed, "capture-unproven", 0},
      {"x at the frame width", [](InjectTest& t) { t.scene_.frame_width = 1280; }, Event(1, kInputMove, 1280, 0),
       InjectResult::kSuppressed, "obsolete-geometry", 0},
      {"outside the virtual screen", [](InjectTest& t) { t.scene_.origin_x = 1000; }, Event(1, kInputMove, 1000, 0),
       InjectResult::kSuppressed, "virtual-bounds", 0},
      {"a one-pixel virtual screen", [](InjectTest& t) { t.scene_.virtual_width = 1; }, Event(1, kInputMove, 0, 0),
       InjectResult::kSuppressed, "virtual-bounds", 0},
      {"desktop not current", [](InjectTest& t) { t.current_ = false; }, Event(1, kInputScan, 30, 0),
       InjectResult::kFailed, "desktop-currentness", 66},
      {"currentness unproved capture",
       [](InjectTest& t) { t.scene_.desktop_current = [&t] { t.scene_.capture_proven = false; return true; }; },
       Event(1, kInputScan, 30, 0), InjectResult::kSuppressed, "capture-recheck", 0},
      {"no publishable grant", [](InjectTest& t) { t.publishable_ = false; }, Event(1, kInputScan, 30, 0),
       InjectResult::kFailed, "connection-grant", 67},
      {"kind 6", [](InjectTest&) {}, Event(1, 6, 0, 0), InjectResult::kFailed, "invalid", 64},
  };
  for (const auto& c : cases) {
    SetUp();
    sink_.events.clear();
    c.set(*this);
    auto out = Do(c.event);
    EXPECT_EQ(out.result, c.result) << c.what;
    EXPECT_EQ(out.reason, c.reason) << c.what;
    EXPECT_EQ(out.failure, c.failure) << c.what;
    EXPECT_TRUE(sink_.events.empty()) << c.what;
  }
}

TEST_F(InjectTest, TheSixtyFifthHeldKeyIsSuppressedAndItsReleasePasses) {
  for (uint32_t code = 1; code <= 64; ++code) ASSERT_EQ(Do(Event(1, kInputScan, code, 0)).result, InjectResult::kInjected);
  auto out = Do(Event(1, kInputScan, 65, 0));
  EXPECT_EQ(out.result, InjectResult::kSuppressed);
  EXPECT_EQ(out.reason, "pressed-capacity");
  EXPECT_EQ(Do(Event(1, kInputScan, 65, 1)).result, InjectResult::kInjected) << "its release frees nothing";
  EXPECT_EQ(injector_.held(), 64u);
  EXPECT_EQ(Do(Event(1, kInputScan, 3, 1)).result, InjectResult::kInjected);
  EXPECT_EQ(injector_.held(), 63u);
  EXPECT_EQ(Do(Event(1, kInputScan, 3, 0)).result, InjectResult::kInjected);
  EXPECT_EQ(Do(Event(1, kInputScan, 3, 0)).result, InjectResult::kInjected) << "a repeat takes no second slot";
  EXPECT_EQ(injector_.held(), 64u);
}

TEST_F(InjectTest, RetiringAConnectionReleasesExactlyItsHeldKeysOnce) {
  ASSERT_EQ(Do(Event(1, kInputScan, 0x1e, 0)).result, InjectResult::kInjected);
  ASSERT_EQ(Do(Event(1, kInputButton, 1, 0)).result, InjectResult::kInjected);
  ASSERT_EQ(Do(Event(2, kInputScan, 0x1f, 0)).result, InjectResult::kInjected);
  ASSERT_EQ(Do(Event(1, kInputScan, 0x20, 0)).result, InjectResult::kInjected);
  ASSERT_EQ(Do(Event(1, kInputScan, 0x20, 1)).result, InjectResult::kInjected);
  sink_.events.clear();
  Id16 one = IdOf(1);
  EXPECT_TRUE(injector_.ReleasePressed(&one, false, true, [] { return true; }));
  EXPECT_EQ(sink_.events, (std::vector<std::string>{"key 30 up", "button 1 up"}));
  sink_.events.clear();
  EXPECT_TRUE(injector_.ReleasePressed(&one, false, true, [] { return true; }));
  EXPECT_TRUE(sink_.events.empty());
  EXPECT_EQ(injector_.held(), 1u);
  // A replaced agent, another monitor, or a desktop no longer current keeps the slot.
  EXPECT_FALSE(injector_.ReleasePressed(nullptr, true, true, [] { return true; }));
  EXPECT_FALSE(injector_.ReleasePressed(nullptr, false, false, [] { return true; }));
  EXPECT_FALSE(injector_.ReleasePressed(nullptr, false, true, [] { return false; }));
  EXPECT_TRUE(sink_.events.empty());
  EXPECT_EQ(injector_.held(), 1u);
  EXPECT_TRUE(injector_.ReleasePressed(nullptr, false, true, [] { return true; }));
  EXPECT_EQ(sink_.events, (std::vector<std::string>{"key 31 up"}));
}

TEST_F(InjectTest, AfterARefusedSendTheNextEventIsNeverInjected) {
  ASSERT_EQ(Do(Event(1, kInputScan, 0x1e, 0)).result, InjectResult::kInjected);
  sink_.refuse = true;
  auto refused = Do(Event(1, kInputScan, 0x1f, 0));
  EXPECT_EQ(refused.result, InjectResult::kSuppressed);
  EXPECT_EQ(refused.reason, "refused");
  EXPECT_TRUE(injector_.release_pending());
  auto pending = Do(Event(1, kInputScan, 0x20, 0));
  EXPECT_EQ(pending.reason, "release-pending");
  sink_.refuse = false;
  auto recovered = Do(Event(1, kInputScan, 0x21, 0));
  EXPECT_EQ(recovered.reason, "release-recovered");
  EXPECT_FALSE(injector_.release_pending());
  EXPECT_EQ(sink_.events, (std::vector<std::string>{"key 30 down", "key 30 up"}));
  EXPECT_EQ(Do(Event(1, kInputScan, 0x22, 0)).result, InjectResult::kInjected);
}

// The lines a send, a refused send and the releases around it leave: each outcome's, and one
// per release sent, which names no event of its own.
TEST_F(InjectTest, SendsSuppressionsAndReleasesLeaveTheirTraceLines) {
  std::vector<std::string> lines;
  auto text = [](const TraceLine& l) {
    return std::string(l.stage) + " " + std::string(l.reason) + " kind=" + std::to_string(l.kind) +
           " seq=" + std::to_string(l.sequence) + " " + std::to_string(l.attempted) + "/" + std::to_string(l.inserted) +
           " " + std::string(l.route) + (l.connection == Id16{} ? "" : " conn");
  };
  injector_.SetTrace([&](const TraceLine& l) { lines.push_back(text(l)); });
  auto inject = [&](AgentRecord r, uint64_t seq) {
    r.sequence = seq;
    auto outcome = Do(r);
    TraceLine line;
    if (OutcomeLine(r, outcome, &line)) lines.push_back(text(line));
    return outcome;
  };
  inject(Event(1, kInputScan, 0x1e, 0), 1);
  sink_.refuse = true;
  inject(Event(1, kInputUnicode, 0x41, 0), 2);
  inject(Event(1, kInputButton, 1, 0), 3);
  sink_.refuse = false;
  inject(Event(1, kInputWheel, 0, 120), 4);
  EXPECT_EQ(inject(Event(1, 9, 0, 0), 5).failure, 64u);
  publishable_ = false;
  EXPECT_EQ(inject(Event(1, kInputMove, 5, 5), 6).failure, 67u);
  EXPECT_EQ(lines, (std::vector<std::string>{
                       "agent-sendinput inserted kind=1 seq=1 1/1 physical-scan conn",
                       "agent-sendinput refused kind=2 seq=2 1/0 unicode conn",
                       "agent-release release-refused kind=0 seq=0 1/0 none",
                       "agent-suppress release-pending kind=4 seq=3 0/0 none conn",
                       "agent-release released kind=0 seq=0 1/1 none",
                       "agent-suppress release-recovered kind=5 seq=4 0/0 none conn",
                       "agent-suppress connection-grant kind=3 seq=6 0/0 none conn",
                   }));
}

}  // namespace
}  // namespace kiv::native::streamagent

#include "clients/aitasks/run.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <optional>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "base/clock/clock.h"
#include "clients/aitasks/png_testing.h"
#include "clients/automation/automation.h"

namespace kiv::clients::aitasks {
namespace {

using model::Action;

constexpr uint32_t kW = 40;
constexpr uint32_t kH = 30;

Frame TestFrame(uint64_t seq, uint8_t shade = 0) {
  Frame f;
  f.PNG = testing::GreyPNG(kW, kH, static_cast<png_byte>(0x80 + shade));
  f.Width = kW;
  f.Height = kH;
  f.ConnectionGeneration = 7;
  f.CanvasGeneration = 2;
  f.SourceGeneration = 3;
  f.PresentedSeq = 1;
  f.CaptureSeq = seq;
  f.CapturedAt = Time::FromUnixSeconds(1);
  f.CanvasID = 9;
  return f;
}

model::Response Call(std::vector<Action> actions, std::string id = "resp") {
  model::Response r;
  r.ID = std::move(id);
  r.CallID = "call";
  r.Actions = std::move(actions);
  return r;
}
model::Response Message(std::string text) {
  model::Response r;
  r.ID = "resp_m";
  r.Candidate = std::move(text);
  return r;
}
Action Click(int64_t x, int64_t y) { return Action{.Type = "click", .X = x, .Y = y, .Button = "left"}; }
Action Of(std::string type) { return Action{.Type = std::move(type)}; }

// ---- Batch validation ----------------------------------------------------------------------------

TEST(RunValidBatch, Edges) {
  Frame f = TestFrame(1);
  auto keys = [](std::vector<model::Key> k) { return Call({Action{.Type = "keypress", .Keys = std::move(k)}}); };
  auto text = [](std::string t) { return Call({Action{.Type = "type", .Text = std::move(t)}}); };
  auto drag = [](size_t n) { return Call({Action{.Type = "drag", .Path = std::vector<model::Point>(n, {1, 1})}}); };
  auto scroll = [](int64_t sy) { return Call({Action{.Type = "scroll", .X = 0, .Y = 0, .ScrollY = sy}}); };
  auto with_checks = [](std::vector<model::SafetyCheck> c) {
    auto r = Call({});
    r.Checks = std::move(c);
    return r;
  };
  auto message_with = [](auto change) {
    auto r = Message("done");
    change(r);
    return r;
  };
  std::vector<model::SafetyCheck> nine;
  for (int i = 0; i < 9; ++i) nine.push_back({"c" + std::to_string(i), "", ""});
  struct Case {
    const char* what;
    model::Response r;
    bool ok;
  } cases[] = {
      {"click at width-1", Call({Click(kW - 1, kH - 1)}), true},
      {"click at width", Call({Click(kW, 0)}), false},
      {"click at -1", Call({Click(-1, 0)}), false},
      {"click button wheel", Call({Action{.Type = "click", .X = 1, .Y = 1, .Button = "wheel"}}), false},
      {"move carrying a button", Call({Action{.Type = "move", .X = 1, .Y = 1, .Button = "back"}}), true},
      {"CTRL and LCTRL", keys({2, 7}), false},
      {"CTRL and RCTRL", keys({2, 8}), true},
      {"PAUSE", keys({31}), false},
      {"key 91", keys({91}), false},
      {"key 0", keys({0}), false},
      {"no keys", keys({}), false},
      {"type NUL", text(std::string("a\0b", 3)), false},
      {"type 4097 bytes", text(std::string(4097, 'a')), false},
      {"type 4096 bytes", text(std::string(4096, 'a')), true},
      {"type bad UTF-8", text("\xc3"), false},
      {"drag 1 point", drag(1), false},
      {"drag 257 points", drag(257), false},
      {"drag 256 points", drag(256), true},
      {"scroll -32768", scroll(-32768), false},
      {"scroll -32767", scroll(-32767), true},
      {"unknown type", Call({Of("hover")}), false},
      {"wait and screenshot", Call({Of("wait"), Of("screenshot")}), true},
      {"call with no actions", Call({}), true},
      {"33 actions", Call(std::vector<Action>(33, Of("wait"))), false},
      {"32 actions", Call(std::vector<Action>(32, Of("wait"))), true},
      {"message with an action", message_with([](auto& r) { r.Actions = {Of("wait")}; }), false},
      {"message with a call id", message_with([](auto& r) { r.CallID = "c"; }), false},
      {"message too long", Message(std::string(4097, 'm')), false},
      {"message", Message("done"), true},
      {"no id", message_with([](auto& r) { r.ID.clear(); }), false},
      {"call without call id", [] { auto r = Call({}); r.CallID.clear(); return r; }(), false},
      {"checks sharing an id", with_checks({{"a", "", ""}, {"a", "", ""}}), false},
      {"nine checks", with_checks(nine), false},
      {"check code 129 bytes", with_checks({{"a", std::string(129, 'c'), ""}}), false},
      {"two checks", with_checks({{"a", "x", "y"}, {"b", "", ""}}), true},
  };
  for (const auto& c : cases) EXPECT_EQ(validBatch(c.r, f), c.ok) << c.what;
}

// ---- Scripted runs on a fake clock -------------------------------------------------------------

class FakeEffect final : public RunEffect {
 public:
  Status Current() const override { return Ok(); }
  Status WithIDToken(const Context* ctx, const std::function<Status(const Context&, const std::string&)>& fn) const override {
    return fn(*ctx, "token");
  }
  Status Admit(const std::function<Status()>& fn) const override { return fn(); }
  bool Binds(const identity::TaskBinding&) const override { return true; }
  identity::Epoch SignInEpoch() const override { return {}; }
};

// Frames with a fresh capture sequence each time; `next` can replace what comes.
class FakeScreen final : public ScreenSource {
 public:
  Result<Frame> Screenshot(const Context&, uint64_t after) override {
    std::lock_guard lock(mu);
    Frame f = TestFrame(after + 1, shade);
    if (stale_seq) f.CaptureSeq = after;
    return f;
  }
  std::mutex mu;
  uint8_t shade = 0;
  bool stale_seq = false;
};

class FakeInput final : public InputSink {
 public:
  Status Chord(const Context&, const std::vector<model::Key>&, Generation g) override { return Note("chord", g); }
  Status DoubleClick(const Context&, int32_t, int32_t, Generation g) override { return Note("double", g); }
  Status Drag(const Context&, const std::vector<model::Point>&, Generation g) override { return Note("drag", g); }
  Status Fence(const Context&) override { return Note("fence", {}); }
  Status Move(const Context&, int32_t, int32_t, Generation g) override { return Note("move", g); }
  Status Pointer(const Context&, int32_t x, int32_t y, const std::string& b, bool down, Generation g) override {
    return Note("pointer " + std::to_string(x) + "," + std::to_string(y) + " " + b + (down ? " down" : " up"), g);
  }
  Status Release(const Context&) override {
    std::lock_guard lock(mu);
    calls.push_back("release");
    if (release_failures > 0) {
      --release_failures;
      return Fail(release_error);
    }
    return Ok();
  }
  void Revoke() override {
    std::lock_guard lock(mu);
    calls.push_back("revoke");
  }
  Status Scroll(const Context&, int32_t, int32_t, int32_t, int32_t, Generation g) override { return Note("scroll", g); }
  Status Text(const Context&, const std::string& t, Generation g) override { return Note("text " + t, g); }
  std::vector<std::string> Calls() {
    std::lock_guard lock(mu);
    return calls;
  }

  std::mutex mu;
  std::vector<std::string> calls;
  int release_failures = 0;
  Error release_error = Error::New("busy");
  Generation last;

 private:
  Status Note(std::string what, Generation g) {
    std::lock_guard lock(mu);
    calls.push_back(std::move(what));
    if (g != Generation{}) last = g;
    return Ok();
  }
};

class ScriptedModel final : public Model {
 public:
  using Step = std::function<Result<model::Response>(const Context&, const model::ComputeRequest&)>;
  Result<model::Response> Compute(const Context& ctx, const model::Effect&, const model::ComputeRequest& r) override {
    Step step;
    {
      std::lock_guard lock(mu);
      requests.push_back(r);
      if (steps.empty()) return fallback(ctx, r);
      step = steps.front();
      if (steps.size() > 1 || !repeat_last) steps.pop_front();
    }
    return step(ctx, r);
  }
  std::vector<model::ComputeRequest> Requests() {
    std::lock_guard lock(mu);
    return requests;
  }
  std::mutex mu;
  std::deque<Step> steps;
  bool repeat_last = false;
  Step fallback = [](const Context&, const model::ComputeRequest&) -> Result<model::Response> { return Message("done"); };
  std::vector<model::ComputeRequest> requests;
};

class ScriptedJudge final : public JudgePort {
 public:
  Result<model::JudgeVerdict> Evaluate(const Context&, const model::Effect&, const model::JudgeRequest&) override {
    std::lock_guard lock(mu);
    ++calls;
    return verdict;
  }
  std::mutex mu;
  int calls = 0;
  model::JudgeVerdict verdict{true, "finished"};
};

class RunEngineTest : public ::testing::Test {
 protected:
  RunSpec Spec() {
    RunSpec s;
    s.RunID = "0b7c2d4e-1f2a-4b3c-8d4e-5f6a7b8c9d0e";
    s.TaskID = "1b7c2d4e-1f2a-4b3c-9d4e-5f6a7b8c9d0e";
    s.SessionID = "2b7c2d4e-1f2a-4b3c-ad4e-5f6a7b8c9d0e";
    s.DocumentID = "doc";
    s.DocumentGeneration = 1;
    s.ConnectionGeneration = 7;
    s.TaskRevision = 1;
    s.Instruction = "press the button";
    s.TargetOS = "linux";
    s.Binding = identity::TaskBinding(std::make_shared<identity::taskEffectState>(identity::taskEffectState{nullptr, nullptr, {}, Context::Background(), nullptr, false}));
    return s;
  }
  Ports MakePorts() {
    Ports p;
    p.Effect = std::make_shared<FakeEffect>();
    p.Screen = screen_;
    p.Input = input_;
    p.Model = model_;
    p.Judge = judge_;
    p.Current = [] { return true; };
    p.Publish = [this](const Event& e) {
      std::lock_guard lock(mu_);
      events_.push_back(e);
      cv_.notify_all();
    };
    p.Pause = [this](const Context&) {
      ++pauses_;
      return Ok();
    };
    p.Resume = [this](const Context&) {
      ++resumes_;
      return Ok();
    };
    p.Now = [this] { return clock_.Now(); };
    // Sleeps pass at once on the fake clock.
    p.Sleep = [this](const Context& ctx, Duration d) -> Status {
      if (auto st = ctx.Check(); !st) return st;
      clock_.Advance(d);
      return ctx.Check();
    };
    return p;
  }
  std::shared_ptr<aitasks::Run> Start(RunSpec spec, Ports ports) {
    auto run = Executor::Start(&ctx_, std::move(spec), std::move(ports));
    EXPECT_TRUE(run) << run.error().Text();
    return run ? *run : nullptr;
  }
  std::shared_ptr<aitasks::Run> Start() { return Start(Spec(), MakePorts()); }
  RunResult Finish(aitasks::Run& run) {
    auto r = run.Done().Receive(Context::Background());
    EXPECT_TRUE(r);
    EXPECT_FALSE(run.Done().Receive(Context::Background()));  // one result, then closed
    EXPECT_FALSE(run.Joined().Receive(Context::Background()));
    return r ? *r : RunResult{};
  }
  // The first published event with a prompt.
  Event WaitForPrompt(size_t nth = 1) {
    std::unique_lock lock(mu_);
    Event found;
    EXPECT_TRUE(cv_.wait_for(lock, std::chrono::seconds(30), [&] {
      size_t seen = 0;
      for (const auto& e : events_) {
        if (e.Prompt && ++seen == nth) {
          found = e;
          return true;
        }
      }
      return false;
    }));
    return found;
  }
  std::vector<Event> Events() {
    std::lock_guard lock(mu_);
    return events_;
  }
  void ExpectSeqIncreasing() {
    auto events = Events();
    for (size_t i = 1; i < events.size(); ++i) EXPECT_GT(events[i].Seq, events[i - 1].Seq);
  }

  FakeClock clock_;
  Context ctx_ = Context::Background(clock_);
  std::shared_ptr<FakeScreen> screen_ = std::make_shared<FakeScreen>();
  std::shared_ptr<FakeInput> input_ = std::make_shared<FakeInput>();
  std::shared_ptr<ScriptedModel> model_ = std::make_shared<ScriptedModel>();
  std::shared_ptr<ScriptedJudge> judge_ = std::make_shared<ScriptedJudge>();
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<Event> events_;
  std::atomic<int> pauses_{0}, resumes_{0};
};

TEST_F(RunEngineTest, StartRefusals) {
  auto with = [&](auto change) {
    auto s = Spec();
    change(s);
    return Executor::Start(&ctx_, s, MakePorts());
  };
  std::vector<std::pair<const char*, kiv::Result<std::shared_ptr<aitasks::Run>>>> refused;
  refused.emplace_back("upper-case run id", with([](RunSpec& s) { s.RunID = "0B7C2D4E-1f2a-4b3c-8d4e-5f6a7b8c9d0e"; }));
  refused.emplace_back("version 1 uuid", with([](RunSpec& s) { s.TaskID = "1b7c2d4e-1f2a-1b3c-9d4e-5f6a7b8c9d0e"; }));
  refused.emplace_back("Windows", with([](RunSpec& s) { s.TargetOS = "Windows"; }));
  refused.emplace_back("8193 bytes", with([](RunSpec& s) { s.Instruction.assign(8193, 'i'); }));
  refused.emplace_back("revision 2^53", with([](RunSpec& s) { s.TaskRevision = kMaxSafeInteger + 1; }));
  refused.emplace_back("no document", with([](RunSpec& s) { s.DocumentID.clear(); }));
  refused.emplace_back("no binding", with([](RunSpec& s) { s.Binding = identity::TaskBinding(); }));
  auto no_pause = MakePorts();
  no_pause.Pause = nullptr;
  refused.emplace_back("no pause", Executor::Start(&ctx_, Spec(), no_pause));
  auto not_current = MakePorts();
  not_current.Current = [] { return false; };
  refused.emplace_back("not current", Executor::Start(&ctx_, Spec(), not_current));
  for (auto& [what, got] : refused) {
    ASSERT_FALSE(got) << what;
    EXPECT_TRUE(got.error().SameAs(ErrExecutionUnavailable())) << what;
  }
  auto s = Spec();
  s.Instruction.assign(8192, 'i');
  auto run = Start(s, MakePorts());
  ASSERT_TRUE(run);
  EXPECT_EQ(Finish(*run).State, "done");
}

TEST_F(RunEngineTest, Success) {
  model_->steps = {[](const Context&, const model::ComputeRequest&) -> kiv::Result<model::Response> { return Call({Click(5, 6)}); },
                   [](const Context&, const model::ComputeRequest&) -> kiv::Result<model::Response> { return Message("It is pressed."); }};
  judge_->verdict = {true, "pressed"};
  std::mutex lines_mu;
  std::vector<std::string> lines;
  SetLifecycleLogger([&](std::string_view format, std::span<const engine::DiagnosticValue> values) {
    std::lock_guard lock(lines_mu);
    lines.push_back(engine::FormatDiagnostic(format, values));
  });
  auto run = Start();
  auto result = Finish(*run);
  EXPECT_EQ(result.State, "done");
  EXPECT_EQ(result.Reason, "");
  ASSERT_TRUE(FlushLifecycleLog(std::chrono::seconds(10)));
  SetLifecycleLogger(nullptr);
  {
    std::lock_guard lock(lines_mu);
    ASSERT_GE(lines.size(), 3u);
    EXPECT_EQ(lines[0], "aitask.lifecycle stage=preparing reason=");
    EXPECT_EQ(lines[1], "aitask.lifecycle stage=preflight reason=");
    EXPECT_EQ(lines.back(), "aitask.lifecycle stage=done reason=");
  }
  // The message response, with no actions, is fenced too before it is judged.
  auto calls = input_->Calls();
  EXPECT_EQ(calls, (std::vector<std::string>{"pointer 5,6 left down", "pointer 5,6 left up", "fence", "fence", "release"}));
  EXPECT_EQ(input_->last, (Generation{7, 2, 3, 9}));
  auto requests = model_->Requests();
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(requests[0].Instruction, "press the button");
  EXPECT_EQ(requests[1].PreviousResponseID, "resp");
  EXPECT_EQ(requests[1].CallID, "call");
  EXPECT_TRUE(requests[1].Instruction.empty());
  auto events = Events();
  ASSERT_FALSE(events.empty());
  EXPECT_EQ(events.back().State, "done");
  EXPECT_EQ(events.back().ActionCount, 1u);
  EXPECT_EQ(events.back().Turn, 3u);  // two model calls and one judge call
  EXPECT_EQ(events.front().State, "preparing");
  ExpectSeqIncreasing();
  EXPECT_EQ(EventJSON(events.back()),
            R"({"runId":"0b7c2d4e-1f2a-4b3c-8d4e-5f6a7b8c9d0e","sessionId":"2b7c2d4e-1f2a-4b3c-ad4e-5f6a7b8c9d0e",)"
            R"("connectionGeneration":7,"seq":)" + std::to_string(events.back().Seq) +
                R"(,"state":"done","turn":3,"actionCount":1,"inputReleased":false,"slotReleased":false})");
}

TEST_F(RunEngineTest, FortyFirstCallExceedsTheBudget) {
  model_->fallback = [](const Context&, const model::ComputeRequest&) -> kiv::Result<model::Response> {
    return Call({Of("wait")});
  };
  judge_->verdict = {false, "not yet"};
  auto run = Start();
  auto result = Finish(*run);
  EXPECT_EQ(result.State, "failed");
  EXPECT_EQ(result.Reason, "budgetExceeded");
  size_t computes = model_->Requests().size();
  EXPECT_EQ(computes + static_cast<size_t>(judge_->calls), 40u);
  EXPECT_EQ(judge_->calls, static_cast<int>(computes / 8));  // only every eighth response without a message is judged
  // The judge's reason goes back to the model with the previous response and call ids.
  auto requests = model_->Requests();
  EXPECT_EQ(requests[8].Answer, "not yet");
  EXPECT_EQ(requests[8].CallID, "call");
  EXPECT_EQ(requests[7].Answer, "");
}

TEST_F(RunEngineTest, FourHundredActions) {
  model_->fallback = [](const Context&, const model::ComputeRequest&) -> kiv::Result<model::Response> {
    return Call(std::vector<Action>(32, Of("screenshot")));
  };
  judge_->verdict = {false, "more"};
  auto run = Start();
  auto result = Finish(*run);
  EXPECT_EQ(result.State, "failed");
  EXPECT_EQ(result.Reason, "invalidActions");
  EXPECT_EQ(Events().back().ActionCount, 384u);  // 12 batches of 32; the 13th would pass 400
}

TEST_F(RunEngineTest, ScreenChangedDuringTheSafetyPromptDropsTheActions) {
  auto checked = Call({Click(1, 1)}, "resp_c");
  checked.Checks = {{"sc_1", "malicious_instructions", "Check the target."}};
  model_->steps = {[&](const Context&, const model::ComputeRequest&) -> kiv::Result<model::Response> { return checked; },
                   [](const Context&, const model::ComputeRequest&) -> kiv::Result<model::Response> { return Message("Done."); }};
  auto run = Start();
  Event e = WaitForPrompt();
  ASSERT_TRUE(e.Prompt);
  EXPECT_EQ(e.State, "awaitingUser");
  EXPECT_EQ(e.Prompt->Kind, "safety");
  EXPECT_EQ(e.Prompt->Text, "Approval is required for all safety checks.\nmalicious_instructions: Check the target.");
  EXPECT_EQ(e.Prompt->Token.size(), 43u);
  EXPECT_TRUE(IsUUIDv4(e.Prompt->ID));
  {
    std::lock_guard lock(screen_->mu);
    screen_->shade = 1;
  }
  ASSERT_TRUE(run->Respond(&ctx_, Spec().RunID, e.Prompt->ID, e.Prompt->Token, "approve", ""));
  auto result = Finish(*run);
  EXPECT_EQ(result.State, "done");
  for (const auto& c : input_->Calls()) EXPECT_EQ(c.rfind("pointer", 0), std::string::npos) << c;
  auto requests = model_->Requests();
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(requests[1].Instruction, "press the button");  // a fresh start on the new screen
  EXPECT_TRUE(requests[1].PreviousResponseID.empty());
  EXPECT_TRUE(requests[1].AcknowledgedChecks.empty());
  EXPECT_EQ(pauses_.load(), 1);
  EXPECT_EQ(resumes_.load(), 1);
}

TEST_F(RunEngineTest, ApprovedChecksAreAcknowledged) {
  auto checked = Call({Click(1, 1)}, "resp_c");
  checked.Checks = {{"sc_1", "code", "msg"}};
  model_->steps = {[&](const Context&, const model::ComputeRequest&) -> kiv::Result<model::Response> { return checked; },
                   [](const Context&, const model::ComputeRequest&) -> kiv::Result<model::Response> { return Message("Done."); }};
  judge_->verdict = {false, "keep going"};
  model_->fallback = [this](const Context&, const model::ComputeRequest&) -> kiv::Result<model::Response> {
    judge_->verdict = {true, "ok"};
    return Message("Done now.");
  };
  auto run = Start();
  Event e = WaitForPrompt();
  ASSERT_TRUE(run->Respond(&ctx_, Spec().RunID, e.Prompt->ID, e.Prompt->Token, "approve", ""));
  Finish(*run);
  auto requests = model_->Requests();
  ASSERT_GE(requests.size(), 2u);
  EXPECT_EQ(requests[1].AcknowledgedChecks, checked.Checks);
  EXPECT_EQ(requests[1].CallID, "call");
  EXPECT_EQ(input_->Calls()[0], "pointer 1,1 left down");
}

TEST_F(RunEngineTest, QuestionOpensAnAnswerPromptEvenWhenJudgedComplete) {
  model_->steps = {[](const Context&, const model::ComputeRequest&) -> kiv::Result<model::Response> { return Message("Which colour?  "); },
                   [](const Context&, const model::ComputeRequest&) -> kiv::Result<model::Response> { return Message("Done."); }};
  judge_->verdict = {true, "complete"};
  auto run = Start();
  Event e = WaitForPrompt();
  ASSERT_TRUE(e.Prompt);
  EXPECT_EQ(e.Prompt->Kind, "answer");
  EXPECT_EQ(e.Prompt->Text, "Which colour?  ");
  ASSERT_TRUE(run->Respond(&ctx_, Spec().RunID, e.Prompt->ID, e.Prompt->Token, "answer", "blue"));
  auto result = Finish(*run);
  EXPECT_EQ(result.State, "done");
  auto requests = model_->Requests();
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(requests[1].Answer, "blue");
  EXPECT_EQ(requests[1].PreviousResponseID, "resp_m");
  EXPECT_TRUE(requests[1].CallID.empty());
}

TEST_F(RunEngineTest, RespondRefusals) {
  model_->steps = {[](const Context&, const model::ComputeRequest&) -> kiv::Result<model::Response> { return Message("Which one?"); },
                   [](const Context&, const model::ComputeRequest&) -> kiv::Result<model::Response> { return Message("Which other?"); },
                   [](const Context&, const model::ComputeRequest&) -> kiv::Result<model::Response> { return Message("Done."); }};
  judge_->verdict = {true, "complete"};
  auto run = Start();
  Event first = WaitForPrompt(1);
  const std::string id = Spec().RunID;
  const auto& p = *first.Prompt;
  std::string flipped = p.Token;
  flipped[5] = flipped[5] == 'A' ? 'B' : 'A';
  auto [ended, end] = WithCancel(Context::Background());
  end();
  struct Case {
    const char* what;
    Status got;
  } cases[] = {
      {"no context", run->Respond(nullptr, id, p.ID, p.Token, "answer", "x")},
      {"ended context", run->Respond(&ended, id, p.ID, p.Token, "answer", "x")},
      {"other run", run->Respond(&ctx_, "1b7c2d4e-1f2a-4b3c-8d4e-5f6a7b8c9d0e", p.ID, p.Token, "answer", "x")},
      {"other prompt", run->Respond(&ctx_, id, "3b7c2d4e-1f2a-4b3c-8d4e-5f6a7b8c9d0e", p.Token, "answer", "x")},
      {"one byte changed", run->Respond(&ctx_, id, p.ID, flipped, "answer", "x")},
      {"short token", run->Respond(&ctx_, id, p.ID, p.Token.substr(1), "answer", "x")},
      {"approve to an answer prompt", run->Respond(&ctx_, id, p.ID, p.Token, "approve", "")},
      {"answer without text", run->Respond(&ctx_, id, p.ID, p.Token, "answer", "")},
      {"answer with NUL", run->Respond(&ctx_, id, p.ID, p.Token, "answer", std::string("a\0", 2))},
      {"reject with text", run->Respond(&ctx_, id, p.ID, p.Token, "reject", "no")},
      {"unknown decision", run->Respond(&ctx_, id, p.ID, p.Token, "maybe", "x")},
  };
  for (const auto& c : cases) {
    ASSERT_FALSE(c.got) << c.what;
    EXPECT_TRUE(c.got.error().SameAs(ErrExecutionUnavailable())) << c.what;
  }
  // The open prompt is checked under the run's lock; a nested check finds the lock held.
  bool inner = true;
  EXPECT_TRUE(run->TryWithPendingPrompt(p.ID, p.Token, [&] {
    inner = run->TryWithPendingPrompt(p.ID, p.Token, [] { return true; });
    return true;
  }));
  EXPECT_FALSE(inner);
  EXPECT_FALSE(run->TryWithPendingPrompt(p.ID, flipped, [] { return true; }));

  ASSERT_TRUE(run->Respond(&ctx_, id, p.ID, p.Token, "answer", "the first"));
  EXPECT_FALSE(run->Respond(&ctx_, id, p.ID, p.Token, "answer", "again"));  // one answer per prompt
  Event second = WaitForPrompt(2);
  ASSERT_TRUE(second.Prompt);
  EXPECT_NE(second.Prompt->Token, p.Token);
  EXPECT_FALSE(run->Respond(&ctx_, id, second.Prompt->ID, p.Token, "answer", "x"));  // an earlier prompt's token
  ASSERT_TRUE(run->Respond(&ctx_, id, second.Prompt->ID, second.Prompt->Token, "answer", "the second"));
  EXPECT_EQ(Finish(*run).State, "done");
}

TEST_F(RunEngineTest, RejectCancels) {
  model_->steps = {[](const Context&, const model::ComputeRequest&) -> kiv::Result<model::Response> { return Message("Shall I?"); }};
  judge_->verdict = {false, "asking"};
  auto run = Start();
  Event e = WaitForPrompt();
  ASSERT_TRUE(run->Respond(&ctx_, Spec().RunID, e.Prompt->ID, e.Prompt->Token, "reject", ""));
  auto result = Finish(*run);
  EXPECT_EQ(result.State, "cancelled");
  EXPECT_EQ(result.Reason, "cancelled");
}

TEST_F(RunEngineTest, ExpiredPromptFails) {
  model_->steps = {[](const Context&, const model::ComputeRequest&) -> kiv::Result<model::Response> { return Message("Which?"); }};
  judge_->verdict = {false, "asking"};
  auto run = Start();
  Event e = WaitForPrompt();
  ASSERT_TRUE(clock_.WaitForTimerDueIn(kPromptLifetime));
  clock_.Advance(kPromptLifetime);
  EXPECT_FALSE(run->Respond(&ctx_, Spec().RunID, e.Prompt->ID, e.Prompt->Token, "answer", "late"));
  auto result = Finish(*run);
  EXPECT_EQ(result.State, "failed");
  EXPECT_EQ(result.Reason, "promptUnavailable");
}

TEST_F(RunEngineTest, TwentyMinutesPassDuringAModelCall) {
  model_->steps = {[this](const Context& ctx, const model::ComputeRequest&) -> kiv::Result<model::Response> {
    clock_.Advance(kRunLimit);
    if (auto st = ctx.Check(); !st) return tl::unexpected(model::ErrUnrecognizedResponse());
    return Message("done");
  }};
  auto run = Start();
  auto result = Finish(*run);
  EXPECT_EQ(result.State, "cancelled");
  EXPECT_EQ(result.Reason, "interrupted");
}

TEST_F(RunEngineTest, StaleFrameFails) {
  screen_->stale_seq = true;
  auto run = Start();
  auto result = Finish(*run);
  EXPECT_EQ(result.State, "failed");
  EXPECT_EQ(result.Reason, "snapshotStale");
}

TEST_F(RunEngineTest, ReleaseRetriedUntilItSucceeds) {
  input_->release_failures = 3;
  auto run = Start();
  auto result = Finish(*run);
  EXPECT_EQ(result.State, "done");
  auto calls = input_->Calls();
  EXPECT_EQ(std::count(calls.begin(), calls.end(), "release"), 4);
  // Each failed attempt republished "cancelling"; the terminal state came after the release.
  auto events = Events();
  ASSERT_GE(events.size(), 4u);
  for (size_t i = events.size() - 4; i < events.size() - 1; ++i) EXPECT_EQ(events[i].State, "cancelling");
  EXPECT_EQ(events.back().State, "done");
}

// A session that is terminal cannot hold input any more: the release is not retried.
TEST_F(RunEngineTest, ReleaseOfATerminalSessionIsNotRetried) {
  input_->release_failures = 1000;
  input_->release_error = automation::ErrSessionTerminal();
  auto run = Start();
  (void)Finish(*run);
  auto calls = input_->Calls();
  EXPECT_EQ(std::count(calls.begin(), calls.end(), "release"), 1);
}

TEST_F(RunEngineTest, CancelReasons) {
  for (auto [given, want] : std::vector<std::pair<std::string, std::string>>{{"interrupted", "interrupted"},
                                                                              {"user", "cancelled"}}) {
    model_->steps = {[](const Context&, const model::ComputeRequest&) -> kiv::Result<model::Response> { return Message("Which?"); }};
    judge_->verdict = {false, "asking"};
    {
      std::lock_guard lock(mu_);
      events_.clear();
    }
    auto run = Start();
    WaitForPrompt();
    run->Cancel(given);
    run->Cancel("something else");
    auto result = Finish(*run);
    EXPECT_EQ(result.State, "cancelled");
    EXPECT_EQ(result.Reason, want);
    run->Cancel("after the end");
    EXPECT_EQ(run->Snapshot().State, "cancelled");
  }
}

// ---- Seeded runs -------------------------------------------------------------------------------

// A seeded screen: now and then a changed picture, a failed capture or a stale one.
class SeededScreen final : public ScreenSource {
 public:
  explicit SeededScreen(uint32_t seed) : rng_(seed) {}
  Result<Frame> Screenshot(const Context&, uint64_t after) override {
    std::lock_guard lock(mu_);
    const unsigned roll = rng_() % 100;
    if (roll < 2) return tl::unexpected(ErrExecutionUnavailable());
    if (roll < 3) return tl::unexpected(ErrFrameGenerationRetired());
    if (roll < 15) shade_ = static_cast<uint8_t>(shade_ + 1);
    return TestFrame(after + 1, shade_);
  }

 private:
  std::mutex mu_;
  std::mt19937 rng_;
  uint8_t shade_ = 0;
};

// Seeded input: an action call fails now and then and is then not recorded; a release fails a few
// times, or for good with the session terminal. It records what was dispatched.
class SeededInput final : public InputSink {
 public:
  explicit SeededInput(uint32_t seed) : rng_(seed) { release_failures_ = static_cast<int>(rng_() % 4); }
  Status Chord(const Context&, const std::vector<model::Key>&, Generation) override { return Note("chord"); }
  Status DoubleClick(const Context&, int32_t, int32_t, Generation) override { return Note("double"); }
  Status Drag(const Context&, const std::vector<model::Point>&, Generation) override { return Note("drag"); }
  Status Fence(const Context&) override {
    std::lock_guard lock(mu_);
    if (rng_() % 40 == 0) return Fail(Error::New("fence failed"));
    return Ok();
  }
  Status Move(const Context&, int32_t, int32_t, Generation) override { return Note("move"); }
  Status Pointer(const Context&, int32_t, int32_t, const std::string&, bool down, Generation) override {
    return Note(down ? "down" : "up");
  }
  Status Release(const Context&) override {
    std::lock_guard lock(mu_);
    ++releases;
    if (terminal_) return Fail(automation::ErrSessionTerminal());
    if (release_failures_ > 0) {
      --release_failures_;
      if (rng_() % 3 == 0) terminal_ = true;
      return Fail(Error::New("busy"));
    }
    return Ok();
  }
  void Revoke() override {}
  Status Scroll(const Context&, int32_t, int32_t, int32_t, int32_t, Generation) override { return Note("scroll"); }
  Status Text(const Context&, const std::string& text, Generation) override { return Note("text " + text); }
  // Whole actions dispatched (a click counts at its release).
  uint64_t Completed() {
    std::lock_guard lock(mu_);
    uint64_t n = 0;
    for (const std::string& c : calls) n += c != "down";
    return n;
  }
  std::vector<std::string> Calls() {
    std::lock_guard lock(mu_);
    return calls;
  }
  int releases = 0;  // guarded by mu_
  std::vector<std::string> calls;

 private:
  Status Note(std::string what) {
    std::lock_guard lock(mu_);
    if (rng_() % 60 == 0) return Fail(Error::New("input failed"));
    calls.push_back(std::move(what));
    return Ok();
  }
  std::mutex mu_;
  std::mt19937 rng_;
  int release_failures_ = 0;
  bool terminal_ = false;
};

// A seeded model: actions (text typed is "ok-<n>"), batches the run must refuse (their text is
// "refused-<n>"), safety checks, questions, messages, time-outs and filtered answers.
class SeededModel final : public Model {
 public:
  explicit SeededModel(uint32_t seed) : rng_(seed) {}
  Result<model::Response> Compute(const Context&, const model::Effect&, const model::ComputeRequest&) override {
    std::lock_guard lock(mu_);
    const unsigned roll = rng_() % 100;
    const std::string n = std::to_string(++calls_);
    if (roll < 3) return tl::unexpected(model::ErrModelResponseTimeout());
    if (roll < 5) return tl::unexpected(model::ErrContentFiltered());
    if (roll < 15) {
      // Refused: a click outside the frame after a typed text, 33 actions, a message with an
      // action, or a call without its call id.
      model::Response r;
      switch (rng_() % 4) {
        case 0: r = Call({Action{.Type = "type", .Text = "refused-" + n}, Click(kW, 0)}); break;
        case 1: r = Call(std::vector<Action>(33, Action{.Type = "type", .Text = "refused-" + n})); break;
        case 2: r = Message("done"); r.Actions = {Action{.Type = "type", .Text = "refused-" + n}}; break;
        default: r = Call({Action{.Type = "type", .Text = "refused-" + n}}); r.CallID.clear(); break;
      }
      return r;
    }
    if (roll < 25) return Message(rng_() % 2 ? "Which one?" : "It is done.");
    std::vector<Action> actions;
    const unsigned count = rng_() % 4;
    for (unsigned i = 0; i < count; ++i) {
      switch (rng_() % 6) {
        case 0: actions.push_back(Click(rng_() % kW, rng_() % kH)); break;
        case 1: actions.push_back(Action{.Type = "type", .Text = "ok-" + n}); break;
        case 2:
          actions.push_back(Action{.Type = "keypress", .Keys = {static_cast<model::Key>(20 + rng_() % 10)}});
          break;
        case 3: actions.push_back(Action{.Type = "scroll", .X = 1, .Y = 1, .ScrollY = 3}); break;
        case 4: actions.push_back(Action{.Type = "double_click", .X = 3, .Y = 3}); break;
        default: actions.push_back(Action{.Type = "move", .X = 2, .Y = 2}); break;
      }
    }
    model::Response r = Call(std::move(actions), "resp-" + n);
    if (roll < 35) r.Checks = {{"check-" + n, "code", "message"}};
    return r;
  }

 private:
  std::mutex mu_;
  std::mt19937 rng_;
  uint64_t calls_ = 0;
};

class SeededJudge final : public JudgePort {
 public:
  explicit SeededJudge(uint32_t seed) : rng_(seed) {}
  Result<model::JudgeVerdict> Evaluate(const Context&, const model::Effect&, const model::JudgeRequest&) override {
    std::lock_guard lock(mu_);
    const unsigned roll = rng_() % 10;
    if (roll == 0) return tl::unexpected(model::ErrModelResponseTimeout());
    return model::JudgeVerdict{roll < 4, "verdict"};
  }

 private:
  std::mutex mu_;
  std::mt19937 rng_;
};

// Seeded runs with the user answering, rejecting, mistyping or ignoring prompts, cancelling, and
// the clock jumping: every run ends, in one outcome delivered once, its terminal event the last
// of its record (by Seq) and the only one, a known reason, its action count what the input
// received, no action of a refused batch dispatched and the input released (or its session
// terminal).
TEST_F(RunEngineTest, SeededRunsEndInOneRecordedOutcome) {
  const std::set<std::string> failed = {"budgetExceeded", "executionUnavailable", "computeUnavailable",
                                        "responseTimeout", "responseFiltered",    "invalidActions",
                                        "promptUnavailable", "snapshotUnavailable", "snapshotStale",
                                        "snapshotInvalid",  "actionUnavailable",   "judgeUnavailable"};
  for (uint32_t seed = 1; seed <= 60; ++seed) {
    SCOPED_TRACE("seed " + std::to_string(seed));
    {
      std::lock_guard lock(mu_);
      events_.clear();
    }
    std::mt19937 rng(seed);
    auto input = std::make_shared<SeededInput>(seed * 31);
    Ports ports = MakePorts();
    ports.Screen = std::make_shared<SeededScreen>(seed * 17);
    ports.Input = input;
    ports.Model = std::make_shared<SeededModel>(seed * 13);
    ports.Judge = std::make_shared<SeededJudge>(seed * 11);
    auto run = Start(Spec(), ports);
    ASSERT_TRUE(run);
    const std::string id = Spec().RunID;
    std::optional<RunResult> result;
    std::string answered;  // the last prompt handled
    const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (!result) {
      ASSERT_LT(std::chrono::steady_clock::now(), limit) << "the run did not end; last state " << run->Snapshot().State;
      if (std::optional<RunResult> got = run->Done().TryReceive()) {
        result = std::move(got);
        break;
      }
      const Event now = run->Snapshot();
      const unsigned roll = rng() % 1000;
      if (now.Prompt && now.Prompt->ID != answered) {
        const Prompt& p = *now.Prompt;
        std::string wrong = p.Token;
        wrong[0] = wrong[0] == 'A' ? 'B' : 'A';
        if (roll < 100) {
          EXPECT_FALSE(run->Respond(&ctx_, id, p.ID, wrong, p.Kind == "safety" ? "approve" : "answer",
                                    p.Kind == "safety" ? "" : "x"));
        } else if (roll < 150) {
          (void)run->Respond(&ctx_, id, p.ID, p.Token, "reject", "");
          answered = p.ID;
        } else if (roll < 200) {
          clock_.Advance(kPromptLifetime);
          answered = p.ID;
        } else if (roll < 220) {
          run->Cancel(rng() % 2 ? "user" : "interrupted");
        } else {
          (void)run->Respond(&ctx_, id, p.ID, p.Token, p.Kind == "safety" ? "approve" : "answer",
                             p.Kind == "safety" ? "" : "blue");
          answered = p.ID;
        }
      } else if (roll < 3) {
        run->Cancel("user");
      } else if (roll < 5) {
        clock_.Advance(kRunLimit);
      }
      std::this_thread::sleep_for(std::chrono::microseconds(100));
    }
    EXPECT_FALSE(run->Done().Receive(Context::Background())) << "a second outcome";
    EXPECT_FALSE(run->Joined().Receive(Context::Background()));
    const Event last = run->Snapshot();
    EXPECT_EQ(last.State, result->State);
    EXPECT_EQ(last.Reason, result->Reason);
    if (result->State == "done") {
      EXPECT_EQ(result->Reason, "");
    } else if (result->State == "failed") {
      EXPECT_TRUE(failed.contains(result->Reason)) << result->Reason;
    } else {
      EXPECT_EQ(result->State, "cancelled");
      EXPECT_TRUE(result->Reason == "cancelled" || result->Reason == "interrupted") << result->Reason;
    }
    // Copies are handed to Publish outside the run's lock, so a Cancel racing the worker may
    // reach it before an earlier state: the record's own order is the events' Seq.
    std::vector<Event> events = Events();
    ASSERT_FALSE(events.empty());
    std::stable_sort(events.begin(), events.end(), [](const Event& a, const Event& b) { return a.Seq < b.Seq; });
    for (size_t i = 1; i < events.size(); ++i) EXPECT_GT(events[i].Seq, events[i - 1].Seq) << "a Seq published twice";
    for (size_t i = 0; i + 1 < events.size(); ++i) {
      EXPECT_TRUE(events[i].State != "done" && events[i].State != "failed" && events[i].State != "cancelled")
          << "event " << i << " of " << events.size() << " is terminal: " << events[i].State;
    }
    EXPECT_EQ(events.back().State, result->State);
    EXPECT_EQ(events.back().Seq, last.Seq);
    EXPECT_EQ(last.ActionCount, input->Completed());
    for (const std::string& call : input->Calls()) EXPECT_EQ(call.find("refused-"), std::string::npos) << call;
    EXPECT_GE(input->releases, 1);
    run->Cancel("after the end");
    EXPECT_EQ(run->Snapshot().State, result->State);
  }
}

}  // namespace
}  // namespace kiv::clients::aitasks

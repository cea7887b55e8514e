// One run of an AI computer-use task: what it is given, what it observes and publishes, its
// prompts, the check and dispatch of the model's actions, and the engine that drives its turns.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "base/bytes/bytes.h"
#include "base/clock/clock.h"
#include "base/context/context.h"
#include "base/error/error.h"
#include "base/sync/queue.h"
#include "base/sync/ranked_mutex.h"
#include "clients/aitasks/client.h"
#include "clients/aitasks/model.h"
#include "clients/identity/tasks.h"

namespace kiv::clients::aitasks {

const Error& ErrExecutionUnavailable();    // "task execution unavailable"
const Error& ErrFrameGenerationRetired();  // "task frame generation retired"

// The run's lock is a leaf: only its own fields and the context's cancel are touched under it. The
// sign-in's task effect takes it under the sign-in's session lock (the terminal decision's admission).
inline constexpr int kRunLockRank = 2975;

inline constexpr uint64_t kMaxSafeInteger = 9007199254740991ULL;
inline constexpr Duration kRunLimit = std::chrono::minutes(20);
inline constexpr Duration kPromptLifetime = std::chrono::seconds(120);
inline constexpr uint64_t kMaxModelCalls = 40;
inline constexpr uint64_t kMaxRunActions = 400;

// Whether text is a lower-case UUID version 4.
bool IsUUIDv4(std::string_view text);
// A fresh UUID version 4 text from the system's secure random source.
Result<std::string> newID();

struct Generation {
  uint64_t Connection = 0;
  uint64_t Canvas = 0;
  uint64_t Source = 0;
  uint64_t CanvasID = 0;
  bool operator==(const Generation&) const = default;
};

struct Frame {
  Bytes PNG;
  uint32_t Width = 0;
  uint32_t Height = 0;
  uint64_t ConnectionGeneration = 0;
  uint64_t CanvasGeneration = 0;
  uint64_t SourceGeneration = 0;
  uint64_t PresentedSeq = 0;
  uint64_t CaptureSeq = 0;
  std::optional<Time> CapturedAt;
  uint64_t CanvasID = 0;
  Generation generation() const { return {ConnectionGeneration, CanvasGeneration, SourceGeneration, CanvasID}; }
};

// The run's sign-in effect: the model calls' effect, with the terminal decision's admission, the
// binding it belongs to and its sign-in epoch.
class RunEffect : public model::Effect {
 public:
  virtual Status Admit(const std::function<Status()>& fn) const = 0;
  virtual bool Binds(const identity::TaskBinding& binding) const = 0;
  virtual identity::Epoch SignInEpoch() const = 0;
};

// The sign-in coordinator's task effect as a RunEffect.
class SignInRunEffect final : public RunEffect {
 public:
  explicit SignInRunEffect(identity::TaskEffect effect) : effect_(std::move(effect)) {}
  Status Current() const override { return effect_.Current(); }
  Status WithIDToken(const Context* ctx,
                     const std::function<Status(const Context&, const std::string&)>& fn) const override {
    return effect_.WithIDToken(ctx, fn);
  }
  Status Admit(const std::function<Status()>& fn) const override { return effect_.Admit(fn); }
  bool Binds(const identity::TaskBinding& binding) const override { return effect_.Binding().Equal(binding); }
  identity::Epoch SignInEpoch() const override { return effect_.Binding().Epoch(); }

 private:
  identity::TaskEffect effect_;
};

class ScreenSource {
 public:
  virtual ~ScreenSource() = default;
  virtual Result<Frame> Screenshot(const Context& ctx, uint64_t after) = 0;
};

class InputSink {
 public:
  virtual ~InputSink() = default;
  virtual Status Chord(const Context& ctx, const std::vector<model::Key>& keys, Generation g) = 0;
  virtual Status DoubleClick(const Context& ctx, int32_t x, int32_t y, Generation g) = 0;
  virtual Status Drag(const Context& ctx, const std::vector<model::Point>& path, Generation g) = 0;
  virtual Status Fence(const Context& ctx) = 0;
  virtual Status Move(const Context& ctx, int32_t x, int32_t y, Generation g) = 0;
  virtual Status Pointer(const Context& ctx, int32_t x, int32_t y, const std::string& button, bool down, Generation g) = 0;
  virtual Status Release(const Context& ctx) = 0;
  virtual void Revoke() = 0;
  virtual Status Scroll(const Context& ctx, int32_t x, int32_t y, int32_t sx, int32_t sy, Generation g) = 0;
  virtual Status Text(const Context& ctx, const std::string& text, Generation g) = 0;
};

class Model {
 public:
  virtual ~Model() = default;
  virtual Result<model::Response> Compute(const Context& ctx, const model::Effect& effect,
                                          const model::ComputeRequest& request) = 0;
};

class JudgePort {
 public:
  virtual ~JudgePort() = default;
  virtual Result<model::JudgeVerdict> Evaluate(const Context& ctx, const model::Effect& effect,
                                               const model::JudgeRequest& request) = 0;
};

// The model client as the run's Model, and a judge around the same client.
class ClientModel final : public Model {
 public:
  explicit ClientModel(std::shared_ptr<const model::Client> client) : client_(std::move(client)) {}
  Result<model::Response> Compute(const Context& ctx, const model::Effect& effect,
                                  const model::ComputeRequest& request) override;

 private:
  std::shared_ptr<const model::Client> client_;
};
class Judge final : public JudgePort {
 public:
  explicit Judge(std::shared_ptr<const model::Client> client) : client_(std::move(client)) {}
  Result<model::JudgeVerdict> Evaluate(const Context& ctx, const model::Effect& effect,
                                       const model::JudgeRequest& request) override;

 private:
  std::shared_ptr<const model::Client> client_;
};

struct RunSpec {
  std::string RunID;
  std::string TaskID;
  std::string DocumentID;
  std::string SessionID;
  uint64_t DocumentGeneration = 0;
  uint64_t ConnectionGeneration = 0;
  uint64_t TaskRevision = 0;
  std::string Instruction;
  std::string TargetOS;
  identity::TaskBinding Binding;
};

struct Prompt {
  std::string ID;
  std::string Token;
  std::string Kind;  // "safety" or "answer"
  std::string Text;
  bool operator==(const Prompt&) const = default;
};

struct Event {
  std::string RunID;
  std::string SessionID;
  uint64_t ConnectionGeneration = 0;
  uint64_t Seq = 0;
  std::string State;
  uint64_t Turn = 0;
  uint64_t ActionCount = 0;
  std::string Reason;
  std::optional<aitasks::Prompt> Prompt;
  bool InputReleased = false;
  bool SlotReleased = false;
};
struct Ports {
  std::shared_ptr<const RunEffect> Effect;
  std::shared_ptr<ScreenSource> Screen;
  std::shared_ptr<InputSink> Input;
  std::shared_ptr<aitasks::Model> Model;
  std::shared_ptr<JudgePort> Judge;
  std::function<bool()> Current;
  std::function<void(const Event&)> Publish;
  std::function<Status(const Context&)> Pause;
  std::function<Status(const Context&)> Resume;
  std::function<Time()> Now;
  std::function<Status(const Context&, Duration)> Sleep;
};

// The event's JSON form for the UI.
std::string EventJSON(const Event& event);

// The terminal state and reason, delivered once.
struct RunResult {
  std::string State;
  std::string Reason;
};

// An answer from the UI.
struct Response {
  std::string RunID;
  std::string PromptID;
  std::string AckToken;
  std::string Decision;  // "approve", "reject" or "answer"
  std::string Text;
};

// Writes "aitask.lifecycle stage=%s reason=%s" to the process log.
void Diagnostic(std::string_view stage, std::string_view reason);
void SetLifecycleLogger(engine::DiagnosticLogger logger);
bool FlushLifecycleLog(Duration limit);

// The check of a whole response against the frame the model saw.
bool validBatch(const model::Response& response, const Frame& frame);

class Executor;

class Run : public std::enable_shared_from_this<Run> {
 public:
  // Receives the one Result, then is closed.
  sync::BoundedQueue<RunResult>& Done() { return done_; }
  // Closed after Done.
  sync::BoundedQueue<bool>& Joined() { return joined_; }
  Event Snapshot() const;
  void Cancel(std::string_view reason);
  Status Respond(const Context* ctx, const std::string& run_id, const std::string& prompt_id, const std::string& ack_token,
                 const std::string& decision, const std::string& text);
  bool TryWithPendingPrompt(const std::string& prompt_id, const std::string& token, const std::function<bool()>& callback);

  // Internal steps, reachable for tests.
  Status act(const Context& ctx, const model::Action& action, const Frame& frame);
  kiv::Result<aitasks::Response> prompt(const Context& ctx, const std::string& kind, const std::string& text,
                                            const model::Response& response, const Frame& frame);
  Status current() const;

 private:
  friend class Executor;
  struct pendingPrompt {
    aitasks::Prompt prompt;
    Time expires;
    bool consumed = false;
    std::shared_ptr<sync::BoundedQueue<aitasks::Response>> reply;
  };
  Run() : ctx_(Context::Background()), done_(1), joined_(1), finished_(1) {}
  void emit(const std::string& state);
  void execute();
  void watch();
  bool request();
  Status observe(Frame& out);
  void ending(bool succeeded);
  Time now() const { return ports_.Now(); }
  Status sleep(Duration d) { return ports_.Sleep(ctx_, d); }

  RunSpec spec_;
  Ports ports_;
  Context ctx_;
  std::function<void()> cancel_;
  mutable sync::RankedMutex mu_{kRunLockRank, "aitasks.run"};
  Event event_;                          // guarded by mu_
  std::optional<pendingPrompt> pending_;  // guarded by mu_
  std::string reason_;                   // guarded by mu_
  std::string failureReason_;             // executor worker only
  Bytes key_;
  sync::BoundedQueue<RunResult> done_;
  sync::BoundedQueue<bool> joined_;
  // Closed by the worker once it has ended the run; wakes the watcher, which the worker then
  // joins before closing joined_, so no thread of the run is left running once Joined closes.
  sync::BoundedQueue<bool> finished_;
  std::thread watcher_;
  uint64_t turn_ = 0, actions_ = 0, capture_ = 0;  // executor worker only
  Time deadline_;
};

class Executor {
 public:
  static kiv::Result<std::shared_ptr<Run>> Start(const Context* ctx, RunSpec spec, Ports ports);
};

}  // namespace kiv::clients::aitasks

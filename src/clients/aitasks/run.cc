#include "clients/aitasks/run.h"

#include <algorithm>
#include <regex>
#include <thread>

#include "base/crypto/crypto.h"
#include "base/encoding/encoding.h"
#include "base/encoding/utf8.h"
#include "base/json/json.h"
#include "base/secret/secret.h"
#include "clients/automation/automation.h"
#include "clients/taskdiagnostics/taskdiagnostics.h"

namespace kiv::clients::aitasks {

KIV_DEFINE_SENTINEL(ErrExecutionUnavailable, "task execution unavailable")
KIV_DEFINE_SENTINEL(ErrFrameGenerationRetired, "task frame generation retired")

namespace {

constexpr taskdiagnostics::Code kFirstObservation = 4;
constexpr taskdiagnostics::Code kRunEnded = 10;
constexpr Duration kCaptureWait = std::chrono::milliseconds(200);
constexpr Duration kWaitAction = std::chrono::milliseconds(200);
constexpr Duration kAfterAction = std::chrono::milliseconds(150);
constexpr Duration kAfterTyping = std::chrono::milliseconds(500);
constexpr Duration kReleaseLimit = std::chrono::seconds(2);
constexpr Duration kReleaseRetry = std::chrono::milliseconds(200);
constexpr uint64_t kJudgeEvery = 8;

tl::unexpected<Error> Unavailable() { return tl::unexpected(ErrExecutionUnavailable()); }

engine::DiagnosticWriter& ProcessLog() {
  static auto* writer = new engine::DiagnosticWriter(nullptr);  // lives for the whole process
  return *writer;
}

bool Terminal(const std::string& state) { return state == "done" || state == "failed" || state == "cancelled"; }

bool ValidText(std::string_view s, size_t min, size_t max) {
  return s.size() >= min && s.size() <= max && encoding::IsValidUtf8(s);
}

void Zero(Frame& f) { Wipe(f.PNG); }

// A key of a chord as the session sees it: the generic modifiers are their left-hand keys.
model::Key Canonical(model::Key k) {
  switch (k) {
    case 1: return 5;
    case 2: return 7;
    case 3: return 9;
    case 4: return 11;
    default: return k;
  }
}

bool InFrame(int64_t x, int64_t y, const Frame& f) {
  return x >= 0 && y >= 0 && x < static_cast<int64_t>(f.Width) && y < static_cast<int64_t>(f.Height);
}

bool ValidAction(const model::Action& a, const Frame& f) {
  const std::string& t = a.Type;
  if (t == "click") return InFrame(a.X, a.Y, f) && (a.Button == "left" || a.Button == "right" || a.Button == "middle");
  if (t == "double_click" || t == "move") return InFrame(a.X, a.Y, f);
  if (t == "scroll") {
    return InFrame(a.X, a.Y, f) && a.ScrollX >= -model::kMaxScroll && a.ScrollX <= model::kMaxScroll &&
           a.ScrollY >= -model::kMaxScroll && a.ScrollY <= model::kMaxScroll;
  }
  if (t == "drag") {
    if (a.Path.size() < model::kMinPath || a.Path.size() > model::kMaxPath) return false;
    return std::all_of(a.Path.begin(), a.Path.end(), [&](const model::Point& p) { return InFrame(p.X, p.Y, f); });
  }
  if (t == "keypress") {
    if (a.Keys.empty() || a.Keys.size() > model::kMaxKeys) return false;
    std::vector<model::Key> seen;
    for (model::Key k : a.Keys) {
      if (k < 1 || k > 90 || k == 31) return false;
      model::Key c = Canonical(k);
      if (std::find(seen.begin(), seen.end(), c) != seen.end()) return false;
      seen.push_back(c);
    }
    return true;
  }
  if (t == "type") {
    return ValidText(a.Text, 1, model::kMaxTypeText) && a.Text.find('\0') == std::string::npos;
  }
  return t == "wait" || t == "screenshot";
}

int32_t I32(int64_t v) { return static_cast<int32_t>(v); }

bool SameScreen(const Frame& a, const Frame& b, bool bytes) {
  if (a.generation() != b.generation() || a.Width != b.Width || a.Height != b.Height) return false;
  return !bytes || a.PNG == b.PNG;
}

std::string Trimmed(std::string_view s) {
  auto space = [](char c) { return c == ' ' || (c >= '\t' && c <= '\r'); };
  while (!s.empty() && space(s.front())) s.remove_prefix(1);
  while (!s.empty() && space(s.back())) s.remove_suffix(1);
  return std::string(s);
}

json::Value CheckRecord(const model::SafetyCheck& c) {
  json::Object o{{"id", c.ID}};
  if (!c.Code.empty()) o.push_back({"code", c.Code});
  if (!c.Message.empty()) o.push_back({"message", c.Message});
  return o;
}

json::Value ActionRecord(const model::Action& a) {
  json::Array keys, path;
  for (auto k : a.Keys) keys.push_back(static_cast<uint64_t>(k));
  for (const auto& p : a.Path) path.push_back(json::Object{{"X", p.X}, {"Y", p.Y}});
  return json::Object{{"Type", a.Type},   {"X", a.X},       {"Y", a.Y},       {"Button", a.Button}, {"ScrollX", a.ScrollX},
                      {"ScrollY", a.ScrollY}, {"Text", a.Text}, {"Keys", std::move(keys)}, {"Path", std::move(path)}};
}

}  // namespace

bool IsUUIDv4(std::string_view text) {
  static const std::regex kPattern("^[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}$");
  return std::regex_match(text.begin(), text.end(), kPattern);
}

Result<std::string> newID() {
  Bytes b = crypto::RandomBytes(16);
  b[6] = (b[6] & std::byte{0x0f}) | std::byte{0x40};
  b[8] = (b[8] & std::byte{0x3f}) | std::byte{0x80};
  std::string hex = encoding::HexEncode(b);
  return hex.substr(0, 8) + "-" + hex.substr(8, 4) + "-" + hex.substr(12, 4) + "-" + hex.substr(16, 4) + "-" + hex.substr(20);
}

std::string EventJSON(const Event& e) {
  json::Object o{{"runId", e.RunID},
                 {"sessionId", e.SessionID},
                 {"connectionGeneration", e.ConnectionGeneration},
                 {"seq", e.Seq},
                 {"state", e.State},
                 {"turn", e.Turn},
                 {"actionCount", e.ActionCount}};
  if (!e.Reason.empty()) o.push_back({"reason", e.Reason});
  if (e.Prompt) {
    o.push_back({"prompt", json::Object{{"promptId", e.Prompt->ID},
                                        {"ackToken", e.Prompt->Token},
                                        {"kind", e.Prompt->Kind},
                                        {"text", e.Prompt->Text}}});
  }
  o.push_back({"inputReleased", e.InputReleased});
  o.push_back({"slotReleased", e.SlotReleased});
  return json::Encode(json::Value(std::move(o)), json::WriteOptions{});
}

void Diagnostic(std::string_view stage, std::string_view reason) {
  (void)ProcessLog().Emit("aitask.lifecycle stage=%s reason=%s",
                          {engine::DiagnosticValue{std::string(stage)}, engine::DiagnosticValue{std::string(reason)}});
}
void SetLifecycleLogger(engine::DiagnosticLogger logger) { ProcessLog().SetLogger(std::move(logger)); }
bool FlushLifecycleLog(Duration limit) { return ProcessLog().Flush(limit); }

Result<model::Response> ClientModel::Compute(const Context& ctx, const model::Effect& effect,
                                             const model::ComputeRequest& request) {
  if (!client_) return tl::unexpected(model::ErrUnrecognizedResponse());
  return client_->Compute(ctx, effect, request);
}

Result<model::JudgeVerdict> Judge::Evaluate(const Context& ctx, const model::Effect& effect,
                                            const model::JudgeRequest& request) {
  if (!client_) return tl::unexpected(model::ErrUnrecognizedResponse());
  return client_->Judge(ctx, effect, request);
}

bool validBatch(const model::Response& r, const Frame& f) {
  if (r.ID.empty() || r.ID.size() > model::kMaxWireID) return false;
  if (r.Actions.size() > model::kMaxActions || r.Checks.size() > model::kMaxChecks) return false;
  if (!r.Candidate.empty()) {
    return r.Candidate.size() <= model::kMaxCandidate && r.Actions.empty() && r.Checks.empty() && r.CallID.empty();
  }
  if (r.CallID.empty() || r.CallID.size() > model::kMaxWireID) return false;
  for (size_t i = 0; i < r.Checks.size(); ++i) {
    const auto& c = r.Checks[i];
    if (c.ID.empty() || c.ID.size() > model::kMaxWireID || c.Code.size() > model::kMaxCheckCode ||
        c.Message.size() > model::kMaxCheckMessage) {
      return false;
    }
    for (size_t j = 0; j < i; ++j) {
      if (r.Checks[j].ID == c.ID) return false;
    }
  }
  return std::all_of(r.Actions.begin(), r.Actions.end(), [&](const model::Action& a) { return ValidAction(a, f); });
}

// ---- The run record ----------------------------------------------------------------------------

Event Run::Snapshot() const {
  std::lock_guard lock(mu_);
  return event_;
}

Status Run::current() const {
  if (now() >= deadline_ || ctx_.Done() || !ports_.Current() || !ports_.Effect->Current()) return Unavailable();
  return Ok();
}

void Run::emit(const std::string& state) {
  Diagnostic(state, "");
  Event copy;
  {
    std::lock_guard lock(mu_);
    std::string s = state;
    if (ctx_.Done() && s != "cancelled" && s != "failed") s = "cancelling";
    event_.State = s;
    event_.Reason.clear();
    event_.Prompt.reset();
    if (s == "awaitingUser" && pending_) event_.Prompt = pending_->prompt;
    event_.Turn = turn_;
    event_.ActionCount = actions_;
    ++event_.Seq;
    copy = event_;
  }
  if (ports_.Publish) ports_.Publish(copy);
}

void Run::Cancel(std::string_view reason) {
  Event copy;
  {
    std::lock_guard lock(mu_);
    if (Terminal(event_.State)) return;
    if (reason_.empty()) reason_ = reason == "interrupted" ? "interrupted" : "cancelled";
    pending_.reset();
    cancel_();
    event_.State = "cancelling";
    event_.Prompt.reset();
    ++event_.Seq;
    copy = event_;
  }
  ports_.Input->Revoke();
  if (ports_.Publish) ports_.Publish(copy);
}

// ---- Actions -----------------------------------------------------------------------------------

Status Run::act(const Context& ctx, const model::Action& a, const Frame& frame) {
  if (auto st = current(); !st) return st;
  Generation g = frame.generation();
  auto& in = *ports_.Input;
  const std::string& t = a.Type;
  if (t == "click") {
    if (auto st = in.Pointer(ctx, I32(a.X), I32(a.Y), a.Button, true, g); !st) return st;
    return in.Pointer(ctx, I32(a.X), I32(a.Y), a.Button, false, g);
  }
  if (t == "double_click") return in.DoubleClick(ctx, I32(a.X), I32(a.Y), g);
  if (t == "move") return in.Move(ctx, I32(a.X), I32(a.Y), g);
  if (t == "scroll") return in.Scroll(ctx, I32(a.X), I32(a.Y), I32(a.ScrollX), I32(a.ScrollY), g);
  if (t == "drag") return in.Drag(ctx, a.Path, g);
  if (t == "keypress") return in.Chord(ctx, a.Keys, g);
  if (t == "type") return in.Text(ctx, a.Text, g);
  if (t == "wait") return ports_.Sleep(ctx, kWaitAction);
  if (t == "screenshot") return Ok();
  return Fail(ErrExecutionUnavailable());
}

// ---- Prompts -----------------------------------------------------------------------------------

Result<Response> Run::prompt(const Context& ctx, const std::string& kind, const std::string& text,
                             const model::Response& response, const Frame& frame) {
  if (!ValidText(text, 1, model::kMaxAnswer)) return Unavailable();
  if (auto st = ports_.Pause(ctx); !st) return tl::unexpected(st.error());
  auto id = newID();
  if (!id) return tl::unexpected(id.error());
  auto checks = response.Checks;
  std::sort(checks.begin(), checks.end(), [](const auto& a, const auto& b) { return a.ID < b.ID; });
  Time expires = now() + kPromptLifetime;

  identity::Epoch epoch = ports_.Effect->SignInEpoch();
  Generation g = frame.generation();
  json::Array check_records, action_records;
  for (const auto& c : checks) check_records.push_back(CheckRecord(c));
  for (const auto& a : response.Actions) action_records.push_back(ActionRecord(a));
  json::Value record = json::Object{
      {"Run", spec_.RunID},
      {"Session", spec_.SessionID},
      {"Document", spec_.DocumentID},
      {"Epoch", json::Object{{"Generation", epoch.Generation},
                             {"ProcessIncarnation", encoding::HexEncode(epoch.ProcessIncarnation)}}},
      {"DocumentGeneration", spec_.DocumentGeneration},
      {"Frame", json::Object{{"Connection", g.Connection}, {"Canvas", g.Canvas}, {"Source", g.Source}, {"CanvasID", g.CanvasID}}},
      {"Response", response.ID},
      {"Call", response.CallID},
      {"Prompt", *id},
      {"Kind", kind},
      {"Text", text},
      {"Checks", std::move(check_records)},
      {"Actions", std::move(action_records)},
      {"Expiry", static_cast<int64_t>(expires.UnixNanos())}};
  std::string serialised = json::Encode(record, json::WriteOptions{});
  auto mac = crypto::HmacSha256(key_, AsBytes(serialised));
  Wipe(serialised);

  pendingPrompt pending;
  pending.prompt = Prompt{*id, encoding::Base64UrlEncode(mac), kind, text};
  pending.expires = expires;
  pending.reply = std::make_shared<sync::BoundedQueue<Response>>(1);
  auto reply = pending.reply;
  {
    std::lock_guard lock(mu_);
    if (ctx_.Done()) return Unavailable();
    pending_ = std::move(pending);
  }
  emit("awaitingUser");

  auto bounded = WithTimeout(ctx_, kPromptLifetime);
  const Context& wait = bounded.first;
  auto answer = reply->Receive(wait);
  {
    std::lock_guard lock(mu_);
    if (pending_ && pending_->reply == reply) pending_.reset();
  }
  if (!answer) {
    if (ctx_.Done()) return tl::unexpected(*ctx_.Err());
    return Unavailable();
  }
  if (answer->Decision == "reject") {
    Cancel("cancelled");
    return Unavailable();
  }
  if (auto st = current(); !st) return tl::unexpected(st.error());
  if (auto st = ports_.Resume(ctx); !st) return tl::unexpected(st.error());
  return answer;
}

Status Run::Respond(const Context* ctx, const std::string& run_id, const std::string& prompt_id,
                    const std::string& ack_token, const std::string& decision, const std::string& text) {
  if (!ctx || ctx->Done() || !current()) return Fail(ErrExecutionUnavailable());
  std::lock_guard lock(mu_);
  if (!pending_ || pending_->consumed || ctx_.Done()) return Fail(ErrExecutionUnavailable());
  if (run_id != spec_.RunID || prompt_id != pending_->prompt.ID) return Fail(ErrExecutionUnavailable());
  if (!crypto::ConstantTimeEqual(AsBytes(ack_token), AsBytes(pending_->prompt.Token))) return Fail(ErrExecutionUnavailable());
  if (!(now() < pending_->expires)) return Fail(ErrExecutionUnavailable());
  const std::string& kind = pending_->prompt.Kind;
  bool fits = (decision == "reject" && text.empty()) || (kind == "safety" && decision == "approve" && text.empty()) ||
              (kind == "answer" && decision == "answer" && ValidText(text, 1, model::kMaxAnswer) &&
               text.find('\0') == std::string::npos);
  if (!fits) return Fail(ErrExecutionUnavailable());
  pending_->consumed = true;
  (void)pending_->reply->TrySend(Response{run_id, prompt_id, ack_token, decision, text});
  return Ok();
}

bool Run::TryWithPendingPrompt(const std::string& prompt_id, const std::string& token, const std::function<bool()>& callback) {
  if (!callback) return false;
  std::unique_lock lock(mu_, std::try_to_lock);
  if (!lock.owns_lock()) return false;
  if (!pending_ || pending_->consumed || ctx_.Done() || pending_->prompt.ID != prompt_id) return false;
  if (!crypto::ConstantTimeEqual(AsBytes(token), AsBytes(pending_->prompt.Token))) return false;
  if (!(now() < pending_->expires)) return false;
  return callback();
}

// ---- The engine --------------------------------------------------------------------------------

Result<std::shared_ptr<Run>> Executor::Start(const Context* ctx, RunSpec spec, Ports ports) {
  if (!ctx || ctx->Done()) return Unavailable();
  if (!IsUUIDv4(spec.RunID) || !IsUUIDv4(spec.TaskID) || !IsUUIDv4(spec.SessionID)) return Unavailable();
  if (spec.DocumentID.empty() || spec.DocumentGeneration == 0 || spec.ConnectionGeneration == 0 || spec.TaskRevision == 0) {
    return Unavailable();
  }
  if (!spec.Binding.Valid() || !ports.Effect || !ports.Effect->Binds(spec.Binding) || !ports.Effect->Current()) {
    return Unavailable();
  }
  if (!ports.Screen || !ports.Input || !ports.Model || !ports.Judge || !ports.Current || !ports.Current()) return Unavailable();
  if (!ports.Pause || !ports.Resume) return Unavailable();
  if (spec.TargetOS != "windows" && spec.TargetOS != "mac" && spec.TargetOS != "linux") return Unavailable();
  if (!ValidText(spec.Instruction, 1, model::kMaxInstruction)) return Unavailable();
  if (spec.TaskRevision > kMaxSafeInteger || spec.DocumentGeneration > kMaxSafeInteger ||
      spec.ConnectionGeneration > kMaxSafeInteger) {
    return Unavailable();
  }
  Clock* clock = &ctx->clock();
  if (!ports.Now) ports.Now = [clock] { return clock->Now(); };
  if (!ports.Sleep) ports.Sleep = [](const Context& c, Duration d) { return c.Sleep(d); };

  auto run = std::shared_ptr<Run>(new Run());
  auto bounded = WithTimeout(*ctx, kRunLimit);
  run->ctx_ = bounded.first;
  run->cancel_ = [c = std::make_shared<Canceler>(std::move(bounded.second))] { (*c)(); };
  run->spec_ = std::move(spec);
  run->ports_ = std::move(ports);
  run->event_.RunID = run->spec_.RunID;
  run->event_.SessionID = run->spec_.SessionID;
  run->event_.ConnectionGeneration = run->spec_.ConnectionGeneration;
  run->event_.State = "preparing";
  run->key_ = crypto::RandomBytes(32);
  run->deadline_ = run->now() + kRunLimit;
  // The watcher is the worker's to join; the worker itself is detached and touches nothing of
  // the run once it has closed Joined.
  run->watcher_ = std::thread([run] { run->watch(); });
  std::thread([run] { run->execute(); }).detach();
  return run;
}

void Run::watch() {
  (void)finished_.Receive(ctx_);
  if (ctx_.Done()) Cancel("interrupted");
}

bool Run::request() {
  if (turn_ >= kMaxModelCalls) {
    failureReason_ = "budgetExceeded";
    return false;
  }
  ++turn_;
  if (!current()) {
    failureReason_ = "executionUnavailable";
    return false;
  }
  return true;
}

Status Run::observe(Frame& out) {
  if (capture_ == 0) taskdiagnostics::Record(ctx_, kFirstObservation, taskdiagnostics::ContextFields(ctx_));
  failureReason_ = "snapshotUnavailable";
  if (auto st = current(); !st) {
    failureReason_ = "executionUnavailable";
    return st;
  }
  if (auto st = sleep(kCaptureWait); !st) return st;
  auto frame = ports_.Screen->Screenshot(ctx_, capture_);
  if (!frame) {
    if (Is(frame.error(), ErrFrameGenerationRetired())) failureReason_ = "snapshotStale";
    return Fail(frame.error());
  }
  bool fresh = frame->ConnectionGeneration == spec_.ConnectionGeneration && frame->CanvasGeneration != 0 &&
               frame->SourceGeneration != 0 && frame->CanvasID != 0 && frame->PresentedSeq != 0 &&
               frame->CaptureSeq > capture_ && frame->CapturedAt.has_value();
  if (!fresh) {
    Zero(*frame);
    failureReason_ = "snapshotStale";
    return Fail(ErrFrameGenerationRetired());
  }
  auto encoded = model::EncodeJudge(spec_.Instruction, frame->PNG, frame->Width, frame->Height);
  if (!encoded) {
    Zero(*frame);
    failureReason_ = "snapshotInvalid";
    return Fail(ErrExecutionUnavailable());
  }
  Wipe(*encoded);
  capture_ = frame->CaptureSeq;
  if (auto st = current(); !st) {
    Zero(*frame);
    failureReason_ = "executionUnavailable";
    return st;
  }
  Zero(out);
  out = std::move(*frame);
  return Ok();
}

void Run::execute() {
  Frame frame;
  model::ComputeRequest req;
  auto fresh_request = [&] {
    req = model::ComputeRequest{};
    req.Instruction = spec_.Instruction;
    req.TargetOS = spec_.TargetOS;
    req.Image = model::Image{frame.PNG, frame.Width, frame.Height};
  };
  bool succeeded = false;
  uint64_t validated = 0;
  [&] {
    emit("preparing");
    Diagnostic("preflight", "");
    {
      Frame preflight;
      if (!observe(preflight)) return;
      Zero(preflight);
    }
    emit("observing");
    if (!observe(frame)) return;
    fresh_request();
    for (;;) {
      if (!request()) return;
      failureReason_ = "computeUnavailable";
      emit("infer");
      auto response = ports_.Model->Compute(ctx_, *ports_.Effect, req);
      Wipe(req.Image.PNG);
      if (!response) {
        if (response.error().SameAs(model::ErrModelResponseTimeout())) failureReason_ = "responseTimeout";
        if (response.error().SameAs(model::ErrContentFiltered())) failureReason_ = "responseFiltered";
        return;
      }
      if (!current()) {
        failureReason_ = "executionUnavailable";
        return;
      }
      failureReason_ = "invalidActions";
      emit("validate");
      if (!validBatch(*response, frame) || actions_ + response->Actions.size() > kMaxRunActions) return;
      ++validated;
      std::vector<model::SafetyCheck> acknowledged;
      if (!response->Checks.empty()) {
        std::string text = "Approval is required for all safety checks.";
        for (const auto& c : response->Checks) text += "\n" + c.Code + ": " + c.Message;
        if (text.size() > model::kMaxAnswer) return;
        failureReason_ = "promptUnavailable";
        if (!prompt(ctx_, "safety", text, *response, frame)) return;
        Frame fresh;
        if (!observe(fresh)) return;
        if (!SameScreen(fresh, frame, true)) {
          Zero(frame);
          frame = std::move(fresh);
          fresh_request();
          continue;
        }
        Zero(frame);
        frame = std::move(fresh);
        acknowledged = response->Checks;
      }
      {
        Frame check;
        if (!observe(check)) return;
        bool may_run = SameScreen(check, frame, !acknowledged.empty());
        Zero(check);
        if (!may_run) {
          Zero(frame);
          if (!observe(frame)) return;
          fresh_request();
          continue;
        }
      }
      failureReason_ = "actionUnavailable";
      emit("act");
      bool stopped = false;
      for (const auto& a : response->Actions) {
        Status st = act(ctx_, a, frame);
        if (!st && Is(st.error(), ErrFrameGenerationRetired())) {
          stopped = true;
          break;
        }
        if (!st) return;
        ++actions_;
        if (!sleep(a.Type == "type" || a.Type == "keypress" ? kAfterTyping : kAfterAction)) return;
      }
      Status settled = stopped ? ports_.Resume(ctx_) : ports_.Input->Fence(ctx_);
      if (!settled) {
        failureReason_ = "actionUnavailable";
        return;
      }
      emit("observe");
      Zero(frame);
      if (!observe(frame)) return;
      if (stopped) {
        fresh_request();
        continue;
      }
      std::string candidate = Trimmed(response->Candidate);
      bool question = !candidate.empty() && candidate.back() == '?';
      std::string judge_reason;
      bool judged = false;
      if (!response->Candidate.empty() || validated % kJudgeEvery == 0) {
        if (!request()) return;
        failureReason_ = "judgeUnavailable";
        emit("judge");
        auto verdict = ports_.Judge->Evaluate(ctx_, *ports_.Effect,
                                              model::JudgeRequest{spec_.Instruction, {frame.PNG, frame.Width, frame.Height}});
        if (!verdict) {
          if (verdict.error().SameAs(model::ErrModelResponseTimeout())) failureReason_ = "responseTimeout";
          if (verdict.error().SameAs(model::ErrContentFiltered())) failureReason_ = "responseFiltered";
        }
        if (!current()) {
          if (verdict) failureReason_ = "executionUnavailable";
          return;
        }
        if (!verdict || verdict->Reason.empty() || verdict->Reason.size() > model::kMaxCandidate) return;
        if (verdict->Complete && !question) {
          succeeded = true;
          return;
        }
        judge_reason = verdict->Reason;
        judged = true;
      }
      if (question) {
        failureReason_ = "promptUnavailable";
        auto answer = prompt(ctx_, "answer", response->Candidate, *response, frame);
        if (!answer) return;
        Zero(frame);
        if (!observe(frame)) return;
        req = model::ComputeRequest{};
        req.PreviousResponseID = response->ID;
        req.Image = model::Image{frame.PNG, frame.Width, frame.Height};
        req.Answer = answer->Text;
      } else {
        req = model::ComputeRequest{};
        req.PreviousResponseID = response->ID;
        req.CallID = response->CallID;
        req.Image = model::Image{frame.PNG, frame.Width, frame.Height};
        req.AcknowledgedChecks = std::move(acknowledged);
        req.Answer = judged ? judge_reason : std::string();
      }
    }
  }();
  Zero(frame);
  Wipe(req.Image.PNG);
  ending(succeeded);
}

void Run::ending(bool succeeded) {
  {
    std::lock_guard lock(mu_);
    pending_.reset();
  }
  if (!succeeded || !current()) {
    if (succeeded) failureReason_ = "executionUnavailable";
    succeeded = false;
    emit("cancelling");
  }
  for (;;) {
    auto bounded = WithTimeout(WithoutCancel(ctx_), kReleaseLimit);
    Status released = ports_.Input->Release(bounded.first);
    // A terminal session holds no input any more.
    if (released || Is(released.error(), automation::ErrSessionTerminal())) break;
    emit("cancelling");
    (void)ports_.Sleep(WithoutCancel(ctx_), kReleaseRetry);
  }
  if (succeeded && !current()) {
    failureReason_ = "executionUnavailable";
    succeeded = false;
  }
  taskdiagnostics::Record(ctx_, kRunEnded, taskdiagnostics::ContextFields(ctx_));

  RunResult result;
  Event copy;
  auto decide = [&] {
    std::lock_guard lock(mu_);
    if (succeeded && !ctx_.Done()) {
      event_.State = "done";
      event_.Reason.clear();
    } else if (ctx_.Done() || !reason_.empty()) {
      event_.State = "cancelled";
      event_.Reason = reason_.empty() ? "interrupted" : reason_;
    } else {
      event_.State = "failed";
      event_.Reason = failureReason_.empty() ? "executionUnavailable" : failureReason_;
    }
    event_.Turn = turn_;
    event_.ActionCount = actions_;
    event_.Prompt.reset();
    ++event_.Seq;
    copy = event_;
    result = RunResult{event_.State, event_.Reason};
  };
  if (succeeded) {
    Status admitted = ports_.Effect->Admit([&]() -> Status {
      decide();
      return Ok();
    });
    if (!admitted) {
      succeeded = false;
      failureReason_ = "executionUnavailable";
      decide();
    }
  } else {
    decide();
  }
  Diagnostic(copy.State, copy.Reason);
  if (ports_.Publish) ports_.Publish(copy);
  cancel_();
  Wipe(key_);
  (void)done_.TrySend(std::move(result));
  done_.Close();
  finished_.Close();
  if (watcher_.joinable()) watcher_.join();
  joined_.Close();
}

}  // namespace kiv::clients::aitasks

#include "clients/kivsession/native.h"

#include <thread>

#include <fmt/format.h>

#include "base/secret/secret.h"
#include "base/sync/select.h"
#include "clients/automation/automation.h"
#include "clients/kivsession/diagnostics.h"
#include "clients/kivsession/utf8.h"

namespace kiv::clients::kivsession {

namespace {

constexpr size_t kMaxClipboardText = 65536;

void Line(std::string text) { Diagnostics().Emit("%s", {engine::DiagnosticValue{std::move(text)}}); }

const void* Ptr(const void* p) { return p; }

// What %T prints of an engine error.
std::string TypeName(const std::optional<Error>& err) {
  if (!err) return "<nil>";
  if (As<nativeFailure>(*err) != nullptr) return "nativeFailure";
  return "kiv::Error";
}

bool validText(const std::string& text, size_t limit, bool empty_allowed) {
  if (text.empty()) return empty_allowed;
  if (text.size() > limit || text.find('\0') != std::string::npos) return false;
  return ValidUTF8(text);
}

// The failure values an engine error carries, when within bounds.
engine::RDPFailureDiagnostic failureOutcome(const std::optional<Error>& err) {
  if (err) {
    if (const auto* failure = As<nativeFailure>(*err); failure && failure->Diagnostic.Phase <= 9 && failure->Diagnostic.Credential <= 6) {
      return failure->Diagnostic;
    }
  }
  return {};
}

Error OpenFailure(const engine::Outcome& outcome) { return engine::NewOpenError(outcome); }

std::mutex start_mu;
NativeStart& StartSlot() {
  static auto* slot = new NativeStart();
  return *slot;
}

NativeStart CurrentStart() {
  std::lock_guard lock(start_mu);
  NativeStart start = StartSlot();
  if (start) return start;
  return [](const Config&, const std::shared_ptr<eventSink>&) -> kiv::Result<std::shared_ptr<nativeRunner>> {
    return Fail(automation::ErrUnavailable());
  };
}

// Waits for the runner to end (its Done fires on its own once stopped).
void AwaitEnd(nativeRunner& runner) { (void)runner.Done().Wait(Context::Background()); }

void RunEvents(Context ctx, std::shared_ptr<nativeRunner> runner, std::shared_ptr<eventSink> sink, Config callbacks) {
  auto& sig = runner->Done();
  for (;;) {
    auto ready = sync::Select(ctx, {sink->clipboardResults, sink->clipboardOffers, sink->clipboardData, sink->display, sig});
    if (!ready || *ready == 4) break;
    switch (*ready) {
      case 0:
        if (auto r = sink->clipboardResults.TryReceive()) {
          if (callbacks.ClipboardResult) callbacks.ClipboardResult(r->id, r->value);
          Wipe(r->value);
        }
        break;
      case 1:
        if (sink->clipboardOffers.TryReceive() && callbacks.ClipboardOffer && !ctx.Done()) callbacks.ClipboardOffer();
        break;
      case 2:
        if (auto data = sink->clipboardData.TryReceive()) {
          if (callbacks.Clipboard && !ctx.Done()) callbacks.Clipboard(*data);
          Wipe(*data);
        }
        break;
      case 3:
        if (sink->display.TryReceive() && callbacks.DisplayChanged && !ctx.Done()) callbacks.DisplayChanged();
        break;
    }
  }
  while (auto data = sink->clipboardData.TryReceive()) Wipe(*data);
  while (auto r = sink->clipboardResults.TryReceive()) Wipe(r->value);
}

void RunCertificates(Context ctx, std::shared_ptr<nativeRunner> runner, std::shared_ptr<eventSink> sink,
                     std::function<bool(const Context&, const CertificateRequest&)> certificate) {
  for (;;) {
    auto ready = sync::Select(ctx, {sink->certificates, runner->Done()});
    if (!ready || *ready == 1) return;
    auto request = sink->certificates.TryReceive();
    if (!request) continue;
    Line(fmt::format("cert.go.dispatch token={} callback={} current={}", request->Token, static_cast<bool>(certificate), !ctx.Done()));
    const bool accepted = certificate && !ctx.Done() && certificate(ctx, *request);
    Line(fmt::format("cert.go.reply token={} accepted={}", request->Token, accepted));
    Wipe(request->ChainPEM);
    if (runner->Offers(nativeRunner::Op::kReplyCertificate)) (void)runner->ReplyCertificate(request->Token, accepted);
  }
}

}  // namespace

void SetNativeStartForTesting(NativeStart start) {
  std::lock_guard lock(start_mu);
  StartSlot() = std::move(start);
}

GraphicsConfig DefaultGraphicsConfig() { return {true, true, true, true, false, true}; }

bool Config::valid() const {
  if (SealedCredential && (Security != 1 || !Credential || !Username.empty() || !Domain.empty() || !Password.empty())) return false;
  if (Security > 1 || !validText(Host, 255, false)) return false;
  if (Port == 0) return false;
  if (!validText(Username, 1024, false) && !(Username.empty() && Credential)) return false;
  if (!validText(Domain, 1024, true)) return false;
  if (!((!Password.empty() && Password.size() <= 16384) || Credential)) return false;
  if (Width < 1 || Width > 8192 || Height < 1 || Height > 8192) return false;
  return static_cast<uint64_t>(Width) * Height <= 16777216;
}

kiv::Result<std::shared_ptr<Engine>> New(Config config) {
  if (!config.valid()) return Fail(automation::ErrActionInvalid());
  return std::make_shared<Engine>(std::move(config));
}

engine::Outcome OpenErrorOutcome(const std::optional<Error>& err) {
  if (!err || Is(*err, automation::ErrUnavailable())) return {std::string(engine::kUnavailable), {}};
  if (Is(*err, Canceled())) return {std::string(engine::kCancelled), {}};
  return {std::string(engine::kFailed), failureOutcome(err)};
}

kiv::Result<std::shared_ptr<engine::Handle>> Engine::Open(const kiv::Context& ctx) {
  const bool valid = Config.valid();
  Line(fmt::format("engine.open enter engine={} config-valid={} context-nil=false context-error={} display={}x{} credential-callback={}",
                   Ptr(this), valid, ctx.Done(), Config.Width, Config.Height, static_cast<bool>(Config.Credential)));
  if (!valid) {
    Line("engine.open rejected reason=invalid-engine-or-config");
    return Fail(OpenFailure({std::string(engine::kUnavailable), {}}));
  }
  struct WipeOnReturn {
    Bytes& password;
    ~WipeOnReturn() { Wipe(std::span<std::byte>(password)); }
  } wipe{Config.Password};
  if (ctx.Done()) {
    Line("engine.open rejected reason=nil-or-cancelled-context");
    return Fail(OpenFailure({std::string(engine::kCancelled), {}}));
  }
  auto sink = std::make_shared<eventSink>();
  sink->generation = Config.ConnectionGeneration;
  sink->credentialContext = ctx;
  sink->credential = Config.Credential;
  sink->clipboardSend = Config.ClipboardSend;

  auto started = CurrentStart()(Config, sink);
  if (!started) {
    Line(fmt::format("engine.open native-start failed error={}", TypeName(started.error())));
    return Fail(OpenFailure(OpenErrorOutcome(started.error())));
  }
  std::shared_ptr<nativeRunner> runner = *started;
  Line(fmt::format("engine.open native-start success runner={} sink={} next=wait-native-state", Ptr(runner.get()), Ptr(sink.get())));
  auto [openCtx, cancelOpen] = WithCancel(ctx);

  kivsession::Config callbacks;
  callbacks.Clipboard = Config.Clipboard;
  callbacks.ClipboardOffer = Config.ClipboardOffer;
  callbacks.ClipboardResult = Config.ClipboardResult;
  callbacks.DisplayChanged = Config.DisplayChanged;
  std::thread(RunEvents, ctx, runner, sink, std::move(callbacks)).detach();
  std::thread certificates(RunCertificates, openCtx, runner, sink, Config.Certificate);
  struct JoinOnReturn {
    Canceler& cancel;
    std::thread& thread;
    ~JoinOnReturn() {
      cancel();
      thread.join();
    }
  } join{cancelOpen, certificates};

  for (;;) {
    auto ready = sync::Select(Context::Background(ctx.clock()), {runner->Done(), sync::Case::Done(ctx), sink->state});
    const size_t which = ready ? *ready : 1;
    if (which == 0) {
      auto result = runner->Result();
      Line(fmt::format("engine.open runner-ended-before-connected runner={} result={}", Ptr(runner.get()), TypeName(result)));
      return Fail(OpenFailure(OpenErrorOutcome(result)));
    }
    if (which == 1) {
      Line(fmt::format("engine.open cancelled runner={}", Ptr(runner.get())));
      (void)runner->Stop();
      AwaitEnd(*runner);
      auto result = runner->Result();
      if (result) {
        if (const auto* failure = As<nativeFailure>(*result); failure && failure->Diagnostic.Phase >= 3 && failure->Diagnostic.Phase <= 7 &&
                                                             failure->Diagnostic.Credential <= 6) {
          return Fail(OpenFailure(OpenErrorOutcome(result)));
        }
      }
      return Fail(OpenFailure({std::string(engine::kCancelled), {}}));
    }
    auto state = sink->state.TryReceive();
    if (!state) continue;
    Line(fmt::format("engine.open state-received runner={} state={}", Ptr(runner.get()), *state));
    if (*state == kNativeConnected) {
      auto handle = std::make_shared<NativeHandle>(runner, sink);
      Line(fmt::format("engine.open success handle={} runner={} surface=canvas capabilities=canvas,input", Ptr(handle.get()), Ptr(runner.get())));
      return std::shared_ptr<engine::Handle>(handle);
    }
    if (*state == kNativeEndedUnavailable) {
      AwaitEnd(*runner);
      return Fail(OpenFailure({std::string(engine::kUnavailable), {}}));
    }
    if (*state == kNativeFailed) {
      (void)runner->Stop();
      AwaitEnd(*runner);
      auto result = runner->Result();
      if (result) return Fail(OpenFailure(OpenErrorOutcome(result)));
      return Fail(OpenFailure({std::string(engine::kFailed), {}}));
    }
  }
}

// ---- runner defaults ----

Status nativeRunner::ReplyCertificate(uint64_t, bool) { return Fail(automation::ErrUnavailable()); }
Status nativeRunner::Resize(uint32_t, uint32_t) { return Fail(automation::ErrUnavailable()); }
Status nativeRunner::SubmitClipboard(const Bytes&) { return Fail(automation::ErrUnavailable()); }
Status nativeRunner::RequestClipboard() { return Fail(automation::ErrUnavailable()); }
Status nativeRunner::OfferClipboard(uint64_t) { return Fail(automation::ErrUnavailable()); }
Status nativeRunner::RequestClipboardTransfer(uint64_t) { return Fail(automation::ErrUnavailable()); }
Status nativeRunner::CancelClipboardRequest(uint64_t) { return Fail(automation::ErrUnavailable()); }
std::pair<bool, bool> nativeRunner::AudioState() { return {false, false}; }
Status nativeRunner::SetAudioEnabled(bool) { return Fail(automation::ErrUnavailable()); }
Status nativeRunner::SendRemoteKey(const std::string&, const std::vector<std::string>&) { return Fail(automation::ErrUnavailable()); }
std::pair<uint64_t, std::optional<Error>> nativeRunner::automationBegin(const Context&, uint64_t) { return {0, automation::ErrUnavailable()}; }
Status nativeRunner::automationEnd(const Context&, uint64_t, uint64_t) { return Fail(automation::ErrUnavailable()); }
Status nativeRunner::automationFence(const Context&, uint64_t, uint64_t, uint32_t) { return Fail(automation::ErrUnavailable()); }
std::pair<uint64_t, std::optional<Error>> nativeRunner::automationInput(const InputEvent&, const automation::Generation&, uint64_t, bool) {
  return {0, automation::ErrUnavailable()};
}
std::pair<uint64_t, std::optional<Error>> nativeRunner::automationRevoke(const Context&, uint64_t) { return {0, automation::ErrUnavailable()}; }
std::pair<rawSnapshot, std::optional<Error>> nativeRunner::automationSnapshot(uint64_t) { return {rawSnapshot{}, automation::ErrUnavailable()}; }

// ---- handle ----

namespace {

class canvasCapability final : public CanvasCapability {
 public:
  explicit canvasCapability(std::shared_ptr<NativeHandle> handle) : handle_(std::move(handle)) {}
  void kivsessionCanvasCapability() override {}

 private:
  std::shared_ptr<NativeHandle> handle_;
};

}  // namespace

engine::Capabilities NativeHandle::Capabilities() {
  engine::Capabilities caps;
  caps.Canvas = true;
  caps.Input = true;
  caps.Resize = sink_ && sink_->resizeAvailable.load();
  caps.Automation = AutomationTarget() != nullptr;
  return caps;
}

Status NativeHandle::Close() {
  std::call_once(once_, [this] {
    if (runner_) closeErr_ = runner_->Stop();
  });
  return closeErr_;
}

std::shared_ptr<engine::OutcomeQueue> NativeHandle::Done() {
  std::call_once(doneOnce_, [this] {
    done_ = std::make_shared<engine::OutcomeQueue>(1);
    // The task lets go of the runner before it gives the outcome: whoever received it may tear
    // down at once what the runner refers to.
    std::thread([runner = runner_, done = done_]() mutable {
      engine::Outcome outcome{std::string(engine::kClosed), {}};
      if (runner) {
        AwaitEnd(*runner);
        if (auto result = runner->Result()) outcome = {std::string(engine::kFailed), failureOutcome(result)};
      }
      runner.reset();
      done->TrySend(outcome);
      done->Close();
    }).detach();
  });
  return done_;
}

std::shared_ptr<CanvasCapability> NativeHandle::CanvasCapability() {
  if (!runner_ || runner_->Done().Fired()) return nullptr;
  return std::make_shared<canvasCapability>(shared_from_this());
}

Status NativeHandle::Resize(uint32_t width, uint32_t height) {
  if (!runner_ || !sink_ || !sink_->resizeAvailable.load() || width < 200 || width > 16384 || height < 200 || height > 16384 ||
      !runner_->Offers(nativeRunner::Op::kResize)) {
    return Fail(automation::ErrUnavailable());
  }
  return runner_->Resize(width, height);
}

Status NativeHandle::SubmitClipboard(const Bytes& text) {
  if (text.empty() || text.size() > kMaxClipboardText) return Fail(automation::ErrActionInvalid());
  if (!runner_ || !runner_->Offers(nativeRunner::Op::kSubmitClipboard)) return Fail(automation::ErrUnavailable());
  return runner_->SubmitClipboard(text);
}

Status NativeHandle::RequestClipboard() {
  if (!runner_ || !runner_->Offers(nativeRunner::Op::kRequestClipboard)) return Fail(automation::ErrUnavailable());
  return runner_->RequestClipboard();
}

Status NativeHandle::OfferClipboard(uint64_t id) {
  if (!runner_ || !runner_->Offers(nativeRunner::Op::kOfferClipboard)) return Fail(automation::ErrUnavailable());
  return runner_->OfferClipboard(id);
}

Status NativeHandle::RequestClipboardTransfer(uint64_t id) {
  if (!runner_ || !runner_->Offers(nativeRunner::Op::kRequestClipboardTransfer)) return Fail(automation::ErrUnavailable());
  return runner_->RequestClipboardTransfer(id);
}

Status NativeHandle::CancelClipboardRequest(uint64_t id) {
  if (!runner_ || !runner_->Offers(nativeRunner::Op::kCancelClipboardRequest)) return Fail(automation::ErrUnavailable());
  return runner_->CancelClipboardRequest(id);
}

std::pair<bool, bool> NativeHandle::AudioState() {
  if (!runner_ || !runner_->Offers(nativeRunner::Op::kAudio)) return {false, false};
  return runner_->AudioState();
}

Status NativeHandle::SetAudioEnabled(bool enabled) {
  if (!runner_ || !runner_->Offers(nativeRunner::Op::kAudio)) return Fail(automation::ErrUnavailable());
  return runner_->SetAudioEnabled(enabled);
}

Status NativeHandle::SendRemoteKey(const std::string& key, const std::vector<std::string>& modifiers) {
  if (!runner_ || !runner_->Offers(nativeRunner::Op::kSendRemoteKey)) return Fail(automation::ErrUnavailable());
  return runner_->SendRemoteKey(key, modifiers);
}

std::pair<std::shared_ptr<CanvasCapability>, bool> CanvasCapabilityFor(const std::shared_ptr<engine::Handle>& handle) {
  auto* source = dynamic_cast<CanvasCapabilitySource*>(handle.get());
  if (source == nullptr) return {nullptr, false};
  auto capability = source->CanvasCapability();
  if (!capability) return {nullptr, false};
  return {capability, true};
}

}  // namespace kiv::clients::kivsession

// The host's operations after start-up, its plain (non-product) events, composition hosting
// and embedded chrome, and developer-tools calls.
#include <thread>

#include <fmt/format.h>

#include "shell/nativeerror/nativeerror.h"
#include "shell/webview/chromium.h"

namespace kiv::shell::webview {

namespace ne = nativeerror;

namespace {
constexpr const char* kNonClientVersion = "131.0.2903.40";
std::string ErrText(HRESULT hr) { return ne::PlatformError(static_cast<uint32_t>(hr)).Text(); }
}  // namespace

void Chromium::SetPadding(Rect padding) {
  if (padding == padding_) return;
  padding_ = padding;
  Resize();
}

void Chromium::Resize() {
  if (hwnd_.value == 0) return;
  Rect client;
  if (HRESULT hr = runtime_.GetClientRect(hwnd_, &client); hr != kSOk) {
    Log("[WebView2] Resize failed to get client rect: " + ErrText(hr));
  }
  ResizeWithBounds(client);
}

std::optional<Rect> Chromium::Bounds() {
  if (!controller_) return std::nullopt;
  Rect bounds;
  if (auto st = Check(Rule::kNonZero, runtime_.GetBounds(&bounds)); !st) Fatal(st.error());
  return bounds;
}

Status Chromium::NotifyParentWindowPositionChanged() {
  return Check(Rule::kNonZero, runtime_.NotifyParentWindowPositionChanged());
}

void Chromium::SetCursorChangedCallback(std::function<void(uint64_t, uint32_t)> callback) {
  if (callback) cursor_changed_callback_ = std::move(callback);
}

HRESULT Chromium::CursorChanged() {
  if (!cursor_changed_callback_) return kSOk;
  uint64_t cursor = 0;
  uint32_t id = 0;
  if (auto st = Check(Rule::kNegative, runtime_.GetCursor(&cursor)); !st) Fatal(st.error());
  if (auto st = Check(Rule::kNegative, runtime_.GetSystemCursorId(&id)); !st) Fatal(st.error());
  cursor_changed_callback_(cursor, id);
  return kSOk;
}

HRESULT Chromium::ContainsFullScreenElementChanged() {
  if (ContainsFullScreenElementChangedCallback) ContainsFullScreenElementChangedCallback(runtime_);
  return kSOk;
}

void Chromium::ResizeWithBounds(Rect rect) {
  if (hwnd_.value == 0) return;
  rect.Left += padding_.Left;
  rect.Top += padding_.Top;
  rect.Right -= padding_.Right;
  rect.Bottom -= padding_.Bottom;
  SetSize(rect);
}

void Chromium::SetSize(Rect bounds) {
  if (!controller_) return;
  if (HRESULT hr = runtime_.PutBounds(bounds); hr != kSOk) Log("[WebView2] SetSize failed: " + ErrText(hr));
}

void Chromium::Navigate(const std::string& url) {
  auto text = ToUtf16(url);
  HRESULT hr = text ? runtime_.Navigate(*text) : kEInvalidArg;
  if (hr != kSOk) Log("[WebView2] Navigate failed: " + ErrText(hr));
}

void Chromium::NavigateToString(const std::string& html) {
  auto text = ToUtf16(html);
  HRESULT hr = text ? runtime_.NavigateToString(*text) : kEInvalidArg;
  if (hr != kSOk) Log("[WebView2] NavigateToString failed: " + ErrText(hr));
}

void Chromium::Init(const std::string& script) {
  auto text = ToUtf16(script);
  HRESULT hr = text ? runtime_.AddScriptToExecuteOnDocumentCreated(*text, false) : kEInvalidArg;
  if (hr != kSOk) Log("[WebView2] Init script registration failed: " + ErrText(hr));
}

void Chromium::Eval(const std::string& script) {
  if (!webview_ || shuttingDown_) return;
  auto text = ToUtf16(script);
  HRESULT hr = text ? runtime_.ExecuteScript(*text) : kEInvalidArg;
  if (hr != kSOk && hr != 997) Log("[WebView2] Eval failed: " + ErrText(hr));
}

Status Chromium::Show() { return Check(Rule::kNonZero, runtime_.PutIsVisible(true)); }
Status Chromium::Hide() { return Check(Rule::kNonZero, runtime_.PutIsVisible(false)); }

void Chromium::Focus() {
  if (!IsReady()) return;
  if (HRESULT hr = runtime_.MoveFocus(0); hr != kSOk) Log("[WebView2] Focus failed: " + ErrText(hr));
}

void Chromium::PutZoomFactor(double factor) {
  if (HRESULT hr = runtime_.PutZoomFactor(factor); hr != kSOk) Log("[WebView2] PutZoomFactor failed: " + ErrText(hr));
}

Result<double> Chromium::GetZoomFactor() {
  double factor = 0;
  if (auto st = Check(Rule::kNonZero, runtime_.GetZoomFactor(&factor)); !st) return Fail(st.error());
  return factor;
}

void Chromium::SetBackgroundColour(uint8_t r, uint8_t g, uint8_t b, uint8_t a) {
  uint8_t alpha = (a == 0 || a == 255) ? a : 255;
  if (auto st = Check(Rule::kNonZero, runtime_.PutDefaultBackgroundColor(alpha, r, g, b)); !st) Fatal(st.error());
}

void Chromium::OpenDevToolsWindow() {
  if (HRESULT hr = runtime_.OpenDevToolsWindow(); hr != kSOk) Log("[WebView2] OpenDevToolsWindow failed: " + ErrText(hr));
}

void Chromium::SetPermission(int32_t kind, uint32_t state) { permissions_[kind] = state; }
void Chromium::SetGlobalPermission(uint32_t state) { globalPermission_ = state; }

void Chromium::AddWebResourceRequestedFilter(const std::string& pattern, uint32_t context) {
  auto text = ToUtf16(pattern);
  HRESULT hr = text ? runtime_.AddWebResourceRequestedFilter(*text, context) : kEInvalidArg;
  if (auto st = Check(Rule::kNonZero, hr); !st) Fatal(st.error());
}

bool Chromium::HasCapability(const std::string& version) const {
  auto c = CompareVersions(webview2RuntimeVersion_, version);
  return c && *c >= 0;
}

namespace {
constexpr const char* kSwipeVersion = "94.0.992.31";
constexpr const char* kAutofillVersion = "100.0.1185.39";
}  // namespace

Result<bool> Chromium::GetIsSwipeNavigationEnabled() {
  if (!HasCapability(kSwipeVersion)) return Fail(ErrUnsupportedCapability());
  bool value = false;
  if (auto st = Check(Rule::kNonZero, runtime_.GetSettingBool(WebRuntime::Setting::kSwipeNavigation, &value)); !st) {
    return Fail(st.error());
  }
  return value;
}

Status Chromium::PutIsSwipeNavigationEnabled(bool enabled) {
  if (!HasCapability(kSwipeVersion)) return Fail(ErrUnsupportedCapability());
  return Check(Rule::kNonZero, runtime_.PutSettingBool(WebRuntime::Setting::kSwipeNavigation, enabled));
}

Status Chromium::PutIsGeneralAutofillEnabled(bool enabled) {
  if (!HasCapability(kAutofillVersion)) return Fail(ErrUnsupportedCapability());
  return Check(Rule::kNonZero, runtime_.PutSettingBool(WebRuntime::Setting::kGeneralAutofill, enabled));
}

Status Chromium::PutIsPasswordAutosaveEnabled(bool enabled) {
  if (!HasCapability(kAutofillVersion)) return Fail(ErrUnsupportedCapability());
  return Check(Rule::kNonZero, runtime_.PutSettingBool(WebRuntime::Setting::kPasswordAutosave, enabled));
}

Status Chromium::AllowExternalDrag(bool allow) {
  if (!HasCapability(kAutofillVersion)) return Fail(ErrUnsupportedCapability());
  return Check(Rule::kNonZero, runtime_.PutSettingBool(WebRuntime::Setting::kAllowExternalDrop, allow));
}

Result<bool> Chromium::GetAllowExternalDrag() {
  if (!HasCapability(kAutofillVersion)) return Fail(ErrUnsupportedCapability());
  bool value = false;
  if (auto st = Check(Rule::kNonZero, runtime_.GetSettingBool(WebRuntime::Setting::kAllowExternalDrop, &value)); !st) {
    return Fail(st.error());
  }
  return value;
}

HRESULT Chromium::PermissionRequested(PermissionArgs* args) {
  if (args == nullptr) return kSOk;
  int32_t kind = 0;
  if (auto st = Check(Rule::kNonZero, args->GetPermissionKind(&kind)); !st) Fatal(st.error());
  uint32_t state = 0;
  if (globalPermission_) {
    state = *globalPermission_;
  } else if (auto it = permissions_.find(kind); it != permissions_.end()) {
    state = it->second;
  }
  if (auto st = Check(Rule::kNonZero, args->PutState(state)); !st) Fatal(st.error());
  return kSOk;
}

HRESULT Chromium::WebResourceRequested(WebResourceRequestedArgs* args) {
  std::shared_ptr<RuntimeRequest> request;
  HRESULT hr = args != nullptr ? args->GetRequest(&request) : kEPointer;
  if (hr != kSOk) {
    Log("[WebView2] WebResourceRequested failed to get request: " + ErrText(hr));
    return kSOk;
  }
  if (!request) {
    Log("[WebView2] WebResourceRequested failed to get request: no error, but the request out pointer "
        "was not set (#1103)");
    return kSOk;
  }
  if (WebResourceRequestedCallback) WebResourceRequestedCallback(request, args);
  return kSOk;
}

HRESULT Chromium::AcceleratorKeyPressed(AcceleratorKeyArgs* args) {
  if (!AcceleratorKeyCallback || args == nullptr) return kSOk;
  uint32_t kind = 0;
  args->GetKeyEventKind(&kind);
  if (kind == 0 || kind == 2) {
    uint32_t key = 0;
    PhysicalKeyStatus status;
    if (args->GetVirtualKey(&key) != kSOk || args->GetPhysicalKeyStatus(&status) != kSOk) return kSOk;
    if (status.was_key_down) return kSOk;
    bool handled = AcceleratorKeyCallback(key, 0);
    if (auto st = Check(Rule::kNonZero, args->PutHandled(handled)); !st) Fatal(st.error());
    return kSOk;
  }
  if (auto st = Check(Rule::kNonZero, args->PutHandled(false)); !st) Fatal(st.error());
  return kSOk;
}

// ---- Composition hosting and embedded chrome ---------------------------------------------------

Status Chromium::NewCompositionHost(WindowHandle hwnd) {
  CompositionHost host;
  auto step = [&](const char* operation, HRESULT hr, ObjectRef object, const char* nil) -> Status {
    Status st = Check(Rule::kNonZero, hr);
    if (st && object == 0) st = Fail(Error::New(nil));
    startupCOMResult("controller", operation, st ? std::nullopt : std::optional<Error>(st.error()));
    return st;
  };
  HRESULT hr = runtime_.DCompositionCreateDevice2(&host.device);
  if (auto st = step("dcomp-device", hr, host.device, "nil dcomp-device interface"); !st) return st;
  hr = runtime_.CreateTargetForHwnd(host.device, hwnd, true, &host.target);
  if (auto st = step("dcomp-target", hr, host.target, "nil dcomp-target interface"); !st) {
    runtime_.Release(host.device);
    return st;
  }
  hr = runtime_.CreateVisual(host.device, &host.visual);
  if (auto st = step("dcomp-visual", hr, host.visual, "nil dcomp-visual interface"); !st) {
    runtime_.Release(host.target);
    runtime_.Release(host.device);
    return st;
  }
  compositionHost_ = host;
  return Ok();
}

Status Chromium::AttachController() {
  if (!compositionHost_ || !compositionController_) return Fail(Error::New("direct composition host is not initialized"));
  Status st = Check(Rule::kNegative, runtime_.PutRootVisualTarget(compositionHost_->visual));
  startupCOMResult("controller", "root-visual-target", st ? std::nullopt : std::optional<Error>(st.error()));
  if (!st) return st;
  st = Check(Rule::kNonZero, runtime_.SetRoot(compositionHost_->target, compositionHost_->visual));
  startupCOMResult("controller", "set-root", st ? std::nullopt : std::optional<Error>(st.error()));
  if (!st) return st;
  st = Check(Rule::kNonZero, runtime_.Commit(compositionHost_->device));
  startupCOMResult("controller", "commit", st ? std::nullopt : std::optional<Error>(st.error()));
  return st;
}

void Chromium::ReleaseCompositionHost() {
  if (!compositionHost_) return;
  runtime_.Release(compositionHost_->visual);
  runtime_.Release(compositionHost_->target);
  runtime_.Release(compositionHost_->device);
  compositionHost_.reset();
}

bool Chromium::NonClientRegionHitTestReady() const {
  return compositionController4_ && HasCapability(kNonClientVersion);
}

Result<Chromium::RegionHit> Chromium::GetNonClientRegionAtPoint(int32_t x, int32_t y) {
  if (!NonClientRegionHitTestReady()) return RegionHit{};
  uint32_t kind = 0;
  if (auto st = Check(Rule::kNonZero, runtime_.GetNonClientRegionAtPoint(x, y, &kind)); !st) return Fail(st.error());
  return RegionHit{kind, true};
}

Status Chromium::SendMouseInput(uint32_t kind, uint32_t keys, uint32_t data, int32_t x, int32_t y) {
  if (!compositionHost_ || !compositionController_) {
    return Fail(Error::New("webview2 composition controller is not initialized"));
  }
  return Check(Rule::kNegative, runtime_.SendMouseInput(kind, keys, data, x, y));
}

Status Chromium::PutIsNonClientRegionSupportEnabled(bool enabled) {
  if (!HasCapability(kNonClientVersion) || !runtime_.HasSettings9()) return Fail(ErrUnsupportedCapability());
  return Check(Rule::kNonZero, runtime_.PutIsNonClientRegionSupportEnabled(enabled));
}

std::optional<EmbeddedChromeError> Chromium::Sample(EmbeddedChromeObservation& out) {
  out.Runtime = webview2RuntimeVersion_;
  out.DocumentEpoch = productDocumentEpoch_;
  out.Retired = productRevoked_;
  out.Ready = CompositionControllerEnabled && compositionController_ && controller_ && compositionHost_ &&
              compositionHost_->device != 0 && compositionHost_->target != 0 && compositionHost_->visual != 0;
  if (!out.Ready) return EmbeddedChromeError{"composition-unavailable", "composition", std::nullopt};
  auto failed = [](const char* operation, HRESULT hr) {
    return EmbeddedChromeError{"native-call-failed", operation, ne::PlatformError(static_cast<uint32_t>(hr))};
  };
  if (HRESULT hr = runtime_.GetBounds(&out.Bounds); hr != kSOk) return failed("bounds", hr);
  if (HRESULT hr = runtime_.GetIsVisible(&out.ControllerVisible); hr != kSOk) return failed("controller-visible", hr);
  if (HRESULT hr = runtime_.GetZoomFactor(&out.Zoom); hr != kSOk) return failed("zoom", hr);
  if (!runtime_.HasController3()) return EmbeddedChromeError{"composition-unavailable", "controller3", std::nullopt};
  if (HRESULT hr = runtime_.GetRasterizationScale(&out.Scale); hr != kSOk) return failed("scale", hr);
  if (HRESULT hr = runtime_.GetShouldDetectMonitorScaleChanges(&out.Detect); hr != kSOk) {
    return failed("detect-monitor-scale", hr);
  }
  if (HRESULT hr = runtime_.GetBoundsMode(&out.Mode); hr != kSOk) return failed("bounds-mode", hr);
  return std::nullopt;
}

Status Chromium::SampleEmbeddedChrome(EmbeddedChromeObservation& out) {
  if (auto err = Sample(out)) return Fail(err->ToError());
  return Ok();
}

Result<std::shared_ptr<EmbeddedChromeTarget>> Chromium::RetainEmbeddedChrome() {
  EmbeddedChromeObservation sample;
  auto err = Sample(sample);
  if (err && !(err->Reason == "composition-unavailable" && err->Operation == "composition")) {
    return Fail(err->ToError());
  }
  auto refuse = [](const char* reason, const char* operation) {
    return Fail(EmbeddedChromeError{reason, operation, std::nullopt}.ToError());
  };
  if (productRevoked_) return refuse("document-revoked", "document");
  if (!productDocument_ || productDocumentEpoch_ == 0) return refuse("document-unavailable", "document");
  if (!productScriptDone_ || !productScriptOK_) return refuse("script-unavailable", "document-script");
  if (err) return Fail(err->ToError());
  auto target = std::make_shared<EmbeddedChromeTarget>();
  auto& s = *target->state_;
  s.runtime = &runtime_;
  s.device = compositionHost_->device;
  s.target = compositionHost_->target;
  s.visual = compositionHost_->visual;
  runtime_.AddRef(s.device);
  runtime_.AddRef(s.target);
  runtime_.AddRef(s.visual);
  return target;
}

Result<std::shared_ptr<sync::BoundedQueue<Status>>> EmbeddedChromeTarget::Commit() {
  std::shared_ptr<State> s = state_;
  ObjectRef device = 0;
  {
    std::lock_guard lock(s->mu);
    if (s->closed || s->pending) return Fail(ErrCompositionFenceUnavailable());
    s->pending = true;
    device = s->device;
  }
  if (auto st = Check(Rule::kNonZero, s->runtime->Commit(device)); !st) {
    {
      std::lock_guard lock(s->mu);
      s->pending = false;
    }
    s->settled.notify_all();
    return Fail(st.error());
  }
  s->runtime->AddRef(device);
  auto queue = std::make_shared<sync::BoundedQueue<Status>>(1);
  std::thread([s, device, queue] {
    Status result = Check(Rule::kNonZero, s->runtime->WaitForCommitCompletion(device));
    s->runtime->Release(device);
    {
      std::lock_guard lock(s->mu);
      s->pending = false;
    }
    s->settled.notify_all();
    queue->TrySend(std::move(result));
  }).detach();
  return queue;
}

Status EmbeddedChromeTarget::Close() {
  ObjectRef device = 0, target = 0, visual = 0;
  WebRuntime* runtime = nullptr;
  {
    std::lock_guard lock(state_->mu);
    if (state_->closed) return Ok();
    if (state_->pending) return Fail(ErrCompositionFencePending());
    state_->closed = true;
    std::swap(device, state_->device);
    std::swap(target, state_->target);
    std::swap(visual, state_->visual);
    runtime = state_->runtime;
  }
  runtime->Release(visual);
  runtime->Release(target);
  runtime->Release(device);
  return Ok();
}

Status EmbeddedChromeTarget::CloseWhenSettled(const Context& ctx) {
  {
    std::unique_lock lock(state_->mu);
    (void)ctx.Wait(lock, state_->settled, [this] { return !state_->pending; });
  }
  return Close();
}

bool EmbeddedChromeTarget::Matches(const Chromium& host) const {
  std::lock_guard lock(state_->mu);
  return !state_->closed && host.compositionHost_ && host.compositionHost_->device == state_->device &&
         host.compositionHost_->target == state_->target && host.compositionHost_->visual == state_->visual;
}

// ---- Developer-tools protocol ------------------------------------------------------------------

Status Chromium::CallDevTools(const std::string& method, const std::string& parameters, DevToolsDone done) {
  return CallDevToolsForSession("", method, parameters, std::move(done));
}

Status Chromium::CallDevToolsForSession(const std::string& session_id, const std::string& method,
                                        const std::string& parameters, DevToolsDone done) {
  auto m = ToUtf16(method);
  if (!m) return Fail(m.error());
  auto p = ToUtf16(parameters);
  if (!p) return Fail(p.error());
  auto s = ToUtf16(session_id);
  if (!s) return Fail(s.error());
  HRESULT hr = runtime_.CallDevToolsProtocolMethod(*s, *m, *p, [done](HRESULT code, const Text& result) {
    if (code < 0) {
      done("", ne::PlatformError(static_cast<uint32_t>(code)));
    } else {
      done(FromUtf16(result), std::nullopt);
    }
  });
  // A runtime without the protocol answers E_NOTIMPL: the capability is not there.
  if (hr == kENotImpl) return Fail(ErrUnsupportedCapability().Because(ne::PlatformError(static_cast<uint32_t>(hr))));
  if (hr < 0) return Fail(ne::PlatformError(static_cast<uint32_t>(hr)));
  return Ok();
}

Result<std::function<Status()>> Chromium::OnDevTools(const std::string& event_name, DevToolsHandler handler) {
  auto name = ToUtf16(event_name);
  if (!name) return Fail(name.error());
  int64_t token = 0;
  HRESULT hr = runtime_.AddDevToolsProtocolEventReceived(*name, [handler](DevToolsEventArgs* args) {
    Text session;
    HRESULT shr = args->GetSessionId(&session);
    if (shr == kENoInterface) {
      session.reset();  // an older runtime: no session ids
    } else if (shr < 0) {
      handler("", "", ne::PlatformError(static_cast<uint32_t>(shr)));
      return;
    }
    Text parameters;
    HRESULT phr = args->GetParameterObjectAsJson(&parameters);
    std::optional<Error> err;
    if (phr < 0) {
      parameters.reset();
      err = ne::PlatformError(static_cast<uint32_t>(phr));
    }
    handler(FromUtf16(session), FromUtf16(parameters), err);
  }, &token);
  if (hr == kENotImpl) return Fail(ErrUnsupportedCapability().Because(ne::PlatformError(static_cast<uint32_t>(hr))));
  if (hr < 0) return Fail(ne::PlatformError(static_cast<uint32_t>(hr)));
  auto held = std::make_shared<bool>(true);
  WebRuntime* runtime = &runtime_;
  std::u16string event = *name;
  return std::function<Status()>([held, runtime, event, token]() -> Status {
    if (!*held) return Ok();
    *held = false;
    HRESULT rhr = runtime->RemoveDevToolsProtocolEventReceived(event, token);
    if (rhr < 0) return Fail(ne::PlatformError(static_cast<uint32_t>(rhr)));
    return Ok();
  });
}

}  // namespace kiv::shell::webview

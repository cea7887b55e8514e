// An in-memory web view runtime for tests: completions arrive asynchronously as messages of a
// message loop on a FakeClock (a wait with nothing queued moves the clock by the whole wait),
// every operation's result word can be injected by name, and the composition commit fence is
// held until the test lets it go.
#pragma once

#include <condition_variable>
#include <deque>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "base/clock/clock.h"
#include "shell/webview/bindings.h"
#include "shell/webview/runtime.h"

namespace kiv::shell::webview {

class FakeMessageLoop final : public MessageLoop {
 public:
  explicit FakeMessageLoop(FakeClock& clock) : clock_(clock) {}
  Clock& clock() override { return clock_; }
  WaitResult Wait(uint32_t timeout_ms) override;
  std::optional<LoopMessage> Peek() override;
  void Dispatch(LoopMessage& message) override;
  void PostQuit(int exit_code) override;

  void Post(std::function<void()> run);
  void PostQuitMessage(int exit_code);  // as another part of the program would
  // Runs every queued message (and those they queue).
  void RunPending();

  std::optional<uint32_t> fail_wait;  // the next waits fail with this last-error code
  int waits = 0;
  std::vector<int> reposted_quits;

 private:
  FakeClock& clock_;
  std::deque<LoopMessage> queue_;
};

struct FakeWebMessage final : WebMessageArgs {
  HRESULT json_hr = kSOk;
  Text json;
  HRESULT source_hr = kSOk;
  Text source = u"dravo://localhost/";
  HRESULT string_hr = kSOk;
  Text string;
  HRESULT objects_hr = kENoInterface;
  int json_reads = 0;
  HRESULT GetWebMessageAsJson(Text* out) override { ++json_reads; *out = json; return json_hr; }
  HRESULT GetSource(Text* out) override { *out = source; return source_hr; }
  HRESULT TryGetWebMessageAsString(Text* out) override { *out = string; return string_hr; }
  HRESULT GetAdditionalObjects(uint32_t* count) override { *count = 1; return objects_hr; }
  // A message of a page: its JSON form and its string form.
  static FakeWebMessage String(const std::string& text);
};

struct FakeNavigation final : NavigationStartingArgs {
  Text uri = u"dravo://localhost/";
  bool redirected = false;
  uint64_t id = 1;
  HRESULT cancel_hr = kSOk;
  bool cancelled = false;
  HRESULT GetUri(Text* out) override { *out = uri; return kSOk; }
  HRESULT GetIsRedirected(bool* out) override { *out = redirected; return kSOk; }
  HRESULT GetNavigationId(uint64_t* out) override { *out = id; return kSOk; }
  HRESULT PutCancel(bool c) override { if (cancel_hr == kSOk) cancelled = c; return cancel_hr; }
};

struct FakeNavigationCompleted final : NavigationCompletedArgs {
  bool success = true;
  HRESULT GetIsSuccess(bool* out) override { *out = success; return kSOk; }
};

struct FakeNewWindow final : NewWindowArgs {
  bool handled = false;
  HRESULT PutHandled(bool h) override { handled = h; return kSOk; }
};

struct FakeProcessFailed final : ProcessFailedArgs {
  int32_t kind = 1;  // -1: the runtime leaves the cell as it was
  int32_t exit_code = 9;
  HRESULT exit_hr = kSOk;  // kENoInterface: a runtime without exit codes
  HRESULT GetProcessFailedKind(int32_t* out) override {
    if (kind != -1) *out = kind;
    return kSOk;
  }
  HRESULT GetExitCode(int32_t* out) override {
    if (exit_hr == kSOk) *out = exit_code;
    return exit_hr;
  }
};

// A response as the runtime keeps it.
struct FakeResponse final : RuntimeResponse {
  int32_t status = 0;
  std::u16string reason;
  std::vector<std::pair<std::u16string, std::u16string>> headers;
  std::optional<std::optional<std::vector<std::byte>>> content;  // outer: set at all
  std::map<std::string, HRESULT> codes;
  int releases = 0;
  uint32_t release_error = 0;
  HRESULT Code(const std::string& name) const {
    auto it = codes.find(name);
    return it == codes.end() ? kSOk : it->second;
  }
  HRESULT PutStatusCode(int32_t c) override {
    if (Code("PutStatusCode") == kSOk) status = c;
    return Code("PutStatusCode");
  }
  HRESULT PutReasonPhrase(const std::u16string& r) override { reason = r; return kSOk; }
  HRESULT AppendHeader(const std::u16string& n, const std::u16string& v) override {
    headers.emplace_back(n, v);
    return Code("AppendHeader");
  }
  HRESULT PutContent(std::optional<std::vector<std::byte>> body) override {
    content = std::move(body);
    return Code("PutContent");
  }
  uint32_t Release() override { ++releases; return release_error; }
};

struct FakeDeferral final : RuntimeDeferral {
  int completions = 0;
  int releases = 0;
  HRESULT Complete() override { ++completions; return kSOk; }
  uint32_t Release() override { ++releases; return 0; }
};

struct FakeRequest final : RuntimeRequest {
  Text uri = u"dravo://localhost/app.js";
  Text method = u"GET";
  std::vector<std::pair<Text, Text>> headers;
  std::shared_ptr<RuntimeStream> body;
  HRESULT GetUri(Text* out) override { *out = uri; return kSOk; }
  HRESULT GetMethod(Text* out) override { *out = method; return kSOk; }
  HRESULT GetHeaders(std::vector<std::pair<Text, Text>>* out) override { *out = headers; return kSOk; }
  HRESULT GetContent(std::shared_ptr<RuntimeStream>* out) override { *out = body; return kSOk; }
};

struct FakeResourceArgs final : WebResourceRequestedArgs {
  std::shared_ptr<FakeRequest> request = std::make_shared<FakeRequest>();
  std::shared_ptr<RuntimeResponse> response;
  std::shared_ptr<FakeDeferral> deferral = std::make_shared<FakeDeferral>();
  HRESULT GetRequest(std::shared_ptr<RuntimeRequest>* out) override { *out = request; return kSOk; }
  HRESULT PutResponse(std::shared_ptr<RuntimeResponse> r) override { response = std::move(r); return kSOk; }
  HRESULT GetDeferral(std::shared_ptr<RuntimeDeferral>* out) override { *out = deferral; return kSOk; }
  FakeResponse& fake_response() { return static_cast<FakeResponse&>(*response); }
};

struct FakePermission final : PermissionArgs {
  int32_t kind = 0;
  std::optional<uint32_t> state;
  HRESULT GetPermissionKind(int32_t* out) override { *out = kind; return kSOk; }
  HRESULT PutState(uint32_t s) override { state = s; return kSOk; }
};

struct FakeKey final : AcceleratorKeyArgs {
  uint32_t kind = 0;
  uint32_t key = 'D';
  bool was_down = false;
  std::optional<bool> handled;
  HRESULT GetKeyEventKind(uint32_t* out) override { *out = kind; return kSOk; }
  HRESULT GetVirtualKey(uint32_t* out) override { *out = key; return kSOk; }
  HRESULT GetPhysicalKeyStatus(PhysicalKeyStatus* out) override { out->was_key_down = was_down; return kSOk; }
  HRESULT PutHandled(bool h) override { handled = h; return kSOk; }
};

class FakeRuntime final : public WebRuntime {
 public:
  explicit FakeRuntime(FakeClock& clock) : loop_(clock) {}

  // Injected result words by operation name ("CreateEnvironment", "AddHandler:3", ...).
  std::map<std::string, HRESULT> codes;
  // The asynchronous completions: each is posted to the loop when its request returns 0.
  HRESULT environment_hr = kSOk;
  bool environment_present = true;
  bool environment3 = false;
  bool complete_controller = true;
  HRESULT controller_hr = kSOk;
  bool controller_present = true;
  HRESULT composition_hr = kSOk;
  bool composition_present = true;
  bool base_controller = true;
  bool complete_script = true;
  HRESULT script_hr = kSOk;
  Text script_id = u"script-1";
  std::string version = "120.0.2210.91";
  bool controller3 = true;

  // What the host did.
  std::vector<Event> handlers;
  std::vector<std::u16string> scripts;
  std::vector<std::u16string> navigations;
  std::vector<std::u16string> posted;
  std::vector<std::u16string> executed;
  EnvironmentOptions environment_options;
  int controller_requests = 0;
  int composition_requests = 0;
  int stops = 0;
  bool visible = false;
  Rect bounds;
  std::map<ObjectRef, int> references;

  // The composition fence: WaitForCommitCompletion blocks until ReleaseFence.
  void ReleaseFence(HRESULT result);

  RuntimeEvents* events() const { return events_; }
  FakeMessageLoop& fake_loop() { return loop_; }

  void SetEvents(RuntimeEvents* events) override { events_ = events; }
  MessageLoop& loop() override { return loop_; }
  HRESULT CreateEnvironment(const EnvironmentOptions& options) override;
  HRESULT GetAvailableBrowserVersion(const std::string&, Text* version) override;
  HRESULT QueryEnvironment3(bool* found) override;
  HRESULT CreateCoreWebView2Controller(WindowHandle) override;
  HRESULT CreateCoreWebView2CompositionController(WindowHandle) override;
  HRESULT CreateWebResourceResponse(int32_t status, const std::u16string& reason, const std::u16string&,
                                    std::shared_ptr<RuntimeResponse>* out) override {
    auto r = std::make_shared<FakeResponse>();
    r->status = status;
    r->reason = reason;
    *out = r;
    return kSOk;
  }
  HRESULT GetClientRect(WindowHandle, Rect* rect) override {
    *rect = client;
    return Code("GetClientRect");
  }
  Rect client{0, 0, 800, 600};
  HRESULT GetCoreWebView2(bool* webview) override;
  bool HasController3() override { return controller3; }
  bool HasController4() override { return false; }
  HRESULT PutIsVisible(bool v) override { return Code("PutIsVisible", [&] { visible = v; }); }
  HRESULT GetIsVisible(bool* v) override { *v = visible; return Code("GetIsVisible"); }
  HRESULT GetBounds(Rect* b) override { *b = bounds; return Code("GetBounds"); }
  HRESULT PutBounds(const Rect& b) override { return Code("PutBounds", [&] { bounds = b; ++resizes; }); }
  HRESULT GetZoomFactor(double* z) override { *z = zoom; return Code("GetZoomFactor"); }
  HRESULT PutZoomFactor(double z) override { return Code("PutZoomFactor", [&] { zoom = z; }); }
  HRESULT MoveFocus(uint32_t) override { return Code("MoveFocus"); }
  HRESULT NotifyParentWindowPositionChanged() override { return Code("NotifyParentWindowPositionChanged"); }
  HRESULT PutDefaultBackgroundColor(uint8_t a, uint8_t, uint8_t, uint8_t) override {
    return Code("PutDefaultBackgroundColor", [&] { background_alpha = a; });
  }
  HRESULT GetRasterizationScale(double* s) override { *s = 1.5; return Code("GetRasterizationScale"); }
  HRESULT GetShouldDetectMonitorScaleChanges(bool* d) override { *d = true; return Code("GetShouldDetectMonitorScaleChanges"); }
  HRESULT GetBoundsMode(uint32_t* m) override { *m = 0; return Code("GetBoundsMode"); }
  HRESULT PutBoundsMode(uint32_t) override { return Code("PutBoundsMode"); }
  HRESULT Close() override { return Code("Close"); }
  bool HasCompositionController4() override { return false; }
  HRESULT QueryBaseController(bool* found) override { *found = base_controller; return kSOk; }
  HRESULT PutRootVisualTarget(ObjectRef) override { return Code("PutRootVisualTarget"); }
  HRESULT SendMouseInput(uint32_t, uint32_t, uint32_t, int32_t, int32_t) override { return Code("SendMouseInput"); }
  HRESULT GetNonClientRegionAtPoint(int32_t, int32_t, uint32_t* kind) override { *kind = 2; return Code("GetNonClientRegionAtPoint"); }
  HRESULT GetCursor(uint64_t* cursor) override { *cursor = 0x1234; return Code("GetCursor"); }
  HRESULT GetSystemCursorId(uint32_t* id) override { *id = 32512; return Code("GetSystemCursorId"); }
  HRESULT DCompositionCreateDevice2(ObjectRef* device) override { return NewObject("DCompositionCreateDevice2", device); }
  HRESULT CreateTargetForHwnd(ObjectRef, WindowHandle, bool, ObjectRef* target) override {
    return NewObject("CreateTargetForHwnd", target);
  }
  HRESULT CreateVisual(ObjectRef, ObjectRef* visual) override { return NewObject("CreateVisual", visual); }
  HRESULT SetRoot(ObjectRef, ObjectRef) override { return Code("SetRoot"); }
  HRESULT Commit(ObjectRef) override { return Code("Commit"); }
  HRESULT WaitForCommitCompletion(ObjectRef) override;
  void AddRef(ObjectRef o) override;
  void Release(ObjectRef o) override;
  HRESULT AddHandler(Event event) override;
  HRESULT AddScriptToExecuteOnDocumentCreated(const std::u16string& script, bool with_completion) override;
  HRESULT Navigate(const std::u16string& uri) override { return Code("Navigate", [&] { navigations.push_back(uri); }); }
  HRESULT NavigateToString(const std::u16string&) override { return Code("NavigateToString"); }
  HRESULT ExecuteScript(const std::u16string& s) override { return Code("ExecuteScript", [&] { executed.push_back(s); }); }
  HRESULT PostWebMessageAsString(const std::u16string& m) override {
    return Code("PostWebMessageAsString", [&] { posted.push_back(m); });
  }
  HRESULT OpenDevToolsWindow() override { return Code("OpenDevToolsWindow"); }
  HRESULT Stop() override { ++stops; return kSOk; }
  HRESULT AddWebResourceRequestedFilter(const std::u16string&, uint32_t) override { return Code("AddWebResourceRequestedFilter"); }
  HRESULT GetSettingBool(Setting setting, bool* value) override {
    *value = settings[setting];
    return Code("GetSettingBool");
  }
  HRESULT PutSettingBool(Setting setting, bool value) override {
    return Code("PutSettingBool", [&] { settings[setting] = value; });
  }
  std::map<Setting, bool> settings;
  HRESULT PutIsNonClientRegionSupportEnabled(bool) override { return Code("PutIsNonClientRegionSupportEnabled"); }
  bool HasSettings9() override { return false; }
  HRESULT CallDevToolsProtocolMethod(const std::u16string&, const std::u16string&, const std::u16string&,
                                     DevToolsCompletion done) override;
  HRESULT AddDevToolsProtocolEventReceived(const std::u16string& event, DevToolsEventHandler handler,
                                           int64_t* token) override;
  HRESULT RemoveDevToolsProtocolEventReceived(const std::u16string& event, int64_t token) override;
  // Delivers one event to every handler of `event`.
  void DeliverDevToolsEvent(const std::u16string& event, DevToolsEventArgs& args);
  std::map<int64_t, std::pair<std::u16string, DevToolsEventHandler>> devtools_handlers;
  int devtools_removals = 0;

  int resizes = 0;
  double zoom = 1;
  uint8_t background_alpha = 0;

 private:
  HRESULT Code(const std::string& name, const std::function<void()>& effect = {});
  HRESULT NewObject(const std::string& name, ObjectRef* out);

  FakeMessageLoop loop_;
  RuntimeEvents* events_ = nullptr;
  ObjectRef next_object_ = 100;
  std::mutex mu_;
  std::condition_variable cv_;
  std::optional<HRESULT> fence_;
};

}  // namespace kiv::shell::webview

// The seam between the web view host and the system web view runtime.
//
// Every operation the host makes of the runtime is one method here and answers the runtime's
// raw 32-bit result word (an HRESULT); the bindings (bindings.h) turn that word into an error by
// the operation's rule. Texts the runtime hands out are UTF-16, zero-terminated as the runtime
// would give them (`Text`, nullopt for a null pointer), so the bounded reads see exactly what a
// page sent. Completions and events come back through `RuntimeEvents`, always on the window's UI
// thread, while that thread runs its message loop (`MessageLoop`).
//
// Two implementations exist: an in-memory fake for tests (fake_runtime_testing.h) and the
// WebKitGTK one (runtime_posix.cc).
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "base/clock/clock.h"

namespace kiv::shell::webview {

using HRESULT = int32_t;
inline constexpr HRESULT kSOk = 0;
inline constexpr HRESULT kSFalse = 1;
inline constexpr HRESULT kENotImpl = static_cast<HRESULT>(0x80004001u);
inline constexpr HRESULT kENoInterface = static_cast<HRESULT>(0x80004002u);
inline constexpr HRESULT kEPointer = static_cast<HRESULT>(0x80004003u);
inline constexpr HRESULT kEAbort = static_cast<HRESULT>(0x80004004u);
inline constexpr HRESULT kEFail = static_cast<HRESULT>(0x80004005u);
// The data is not there yet: nothing was read, and a later read may take it.
inline constexpr HRESULT kEPending = static_cast<HRESULT>(0x8000000Au);
inline constexpr HRESULT kEInvalidArg = static_cast<HRESULT>(0x80070057u);

// A zero-terminated UTF-16 text as the runtime hands it out; nullopt is a null pointer.
using Text = std::optional<std::u16string>;

// The host window (an X11 window id, or a fake's number).
struct WindowHandle {
  uint64_t value = 0;
};

// An object of the runtime the host holds (0 is null). Identity only.
using ObjectRef = uint64_t;

struct Rect {
  int32_t Left = 0, Top = 0, Right = 0, Bottom = 0;
  bool operator==(const Rect&) const = default;
};

struct EnvironmentOptions {
  std::string browser_folder;
  std::string user_data_folder;
  std::string additional_browser_arguments;  // joined with one space
};

// The events a handler can be registered for (the registration order of the host).
enum class Event {
  kWebMessageReceived,
  kPermissionRequested,
  kWebResourceRequested,
  kNavigationStarting,
  kNavigationCompleted,
  kProcessFailed,
  kContainsFullScreenElementChanged,
  kAcceleratorKeyPressed,
  kCursorChanged,
  kFrameNavigationStarting,
  kNewWindowRequested,
};

// Event arguments. A null pointer where the host receives one means the runtime gave none.
class WebMessageArgs {
 public:
  virtual ~WebMessageArgs() = default;
  virtual HRESULT GetWebMessageAsJson(Text* json) = 0;
  virtual HRESULT GetSource(Text* uri) = 0;
  virtual HRESULT TryGetWebMessageAsString(Text* message) = 0;
  // ICoreWebView2WebMessageReceivedEventArgs2: the count of additional objects, or
  // kENoInterface on a runtime without them.
  virtual HRESULT GetAdditionalObjects(uint32_t* count) = 0;
};

class NavigationStartingArgs {
 public:
  virtual ~NavigationStartingArgs() = default;
  virtual HRESULT GetUri(Text* uri) = 0;
  virtual HRESULT GetIsRedirected(bool* redirected) = 0;
  virtual HRESULT GetNavigationId(uint64_t* id) = 0;
  virtual HRESULT PutCancel(bool cancel) = 0;
};

class NavigationCompletedArgs {
 public:
  virtual ~NavigationCompletedArgs() = default;
  virtual HRESULT GetIsSuccess(bool* success) = 0;
};

class NewWindowArgs {
 public:
  virtual ~NewWindowArgs() = default;
  virtual HRESULT PutHandled(bool handled) = 0;
};

class ProcessFailedArgs {
 public:
  virtual ~ProcessFailedArgs() = default;
  // The cell starts at -1; a runtime that leaves it so gave no kind.
  virtual HRESULT GetProcessFailedKind(int32_t* kind) = 0;
  // ICoreWebView2ProcessFailedEventArgs2: kENoInterface on a runtime without it.
  virtual HRESULT GetExitCode(int32_t* code) = 0;
};

class PermissionArgs {
 public:
  virtual ~PermissionArgs() = default;
  virtual HRESULT GetPermissionKind(int32_t* kind) = 0;
  virtual HRESULT PutState(uint32_t state) = 0;
};

struct PhysicalKeyStatus {
  uint32_t repeat_count = 0, scan_code = 0;
  bool is_extended_key = false, is_menu_key_down = false, was_key_down = false, is_key_released = false;
};

class AcceleratorKeyArgs {
 public:
  virtual ~AcceleratorKeyArgs() = default;
  virtual HRESULT GetKeyEventKind(uint32_t* kind) = 0;
  virtual HRESULT GetVirtualKey(uint32_t* key) = 0;
  virtual HRESULT GetPhysicalKeyStatus(PhysicalKeyStatus* status) = 0;
  virtual HRESULT PutHandled(bool handled) = 0;
};

// A request body: ISequentialStream::Read. S_FALSE marks the end.
class RuntimeStream {
 public:
  virtual ~RuntimeStream() = default;
  virtual HRESULT Read(std::span<std::byte> buffer, uint32_t* count) = 0;
  // The reference given back; answers the thread's last-error code (0 for none).
  virtual uint32_t Release() = 0;
};

class RuntimeRequest {
 public:
  virtual ~RuntimeRequest() = default;
  virtual HRESULT GetUri(Text* uri) = 0;
  virtual HRESULT GetMethod(Text* method) = 0;
  // The headers in the runtime's order (the iterator walk of the platform folded into one).
  virtual HRESULT GetHeaders(std::vector<std::pair<Text, Text>>* headers) = 0;
  // A null stream for a request without a body.
  virtual HRESULT GetContent(std::shared_ptr<RuntimeStream>* body) = 0;
};

class RuntimeResponse {
 public:
  virtual ~RuntimeResponse() = default;
  virtual HRESULT PutStatusCode(int32_t code) = 0;
  virtual HRESULT PutReasonPhrase(const std::u16string& reason) = 0;
  virtual HRESULT AppendHeader(const std::u16string& name, const std::u16string& value) = 0;
  // nullopt sets a null content stream.
  virtual HRESULT PutContent(std::optional<std::vector<std::byte>> body) = 0;
  virtual uint32_t Release() = 0;  // last-error
};

class RuntimeDeferral {
 public:
  virtual ~RuntimeDeferral() = default;
  virtual HRESULT Complete() = 0;
  virtual uint32_t Release() = 0;  // last-error
};

class WebResourceRequestedArgs {
 public:
  virtual ~WebResourceRequestedArgs() = default;
  virtual HRESULT GetRequest(std::shared_ptr<RuntimeRequest>* request) = 0;
  virtual HRESULT PutResponse(std::shared_ptr<RuntimeResponse> response) = 0;
  virtual HRESULT GetDeferral(std::shared_ptr<RuntimeDeferral>* deferral) = 0;
};

// What the runtime reports to its host. Each answers the result word the runtime receives.
class RuntimeEvents {
 public:
  virtual ~RuntimeEvents() = default;
  virtual HRESULT EnvironmentCompleted(HRESULT hr, bool environment) = 0;
  virtual HRESULT CreateCoreWebView2ControllerCompleted(HRESULT hr, bool controller) = 0;
  virtual HRESULT CreateCoreWebView2CompositionControllerCompleted(HRESULT hr, bool controller) = 0;
  virtual HRESULT AddScriptToExecuteOnDocumentCreatedCompleted(HRESULT hr, const Text& id) = 0;
  virtual HRESULT MessageReceived(WebMessageArgs* args) = 0;
  virtual HRESULT NavigationStarting(NavigationStartingArgs* args) = 0;
  virtual HRESULT FrameNavigationStarting(NavigationStartingArgs* args) = 0;
  virtual HRESULT NavigationCompleted(NavigationCompletedArgs* args) = 0;
  virtual HRESULT NewWindowRequested(NewWindowArgs* args) = 0;
  virtual HRESULT ProcessFailed(ProcessFailedArgs* args) = 0;
  virtual HRESULT PermissionRequested(PermissionArgs* args) = 0;
  virtual HRESULT WebResourceRequested(WebResourceRequestedArgs* args) = 0;
  virtual HRESULT AcceleratorKeyPressed(AcceleratorKeyArgs* args) = 0;
  virtual HRESULT ContainsFullScreenElementChanged() = 0;
  virtual HRESULT CursorChanged() = 0;  // composition hosting only
};

// The UI thread's message loop, as the start-up pump drives it.
struct LoopMessage {
  bool quit = false;
  int exit_code = 0;
  std::function<void()> run;  // what dispatching it does
};

class MessageLoop {
 public:
  static constexpr uint32_t kWaitObject0 = 0;      // input is available
  static constexpr uint32_t kWaitTimeout = 258;    // WAIT_TIMEOUT
  static constexpr uint32_t kWaitFailed = 0xFFFFFFFFu;
  struct WaitResult {
    uint32_t result = kWaitTimeout;
    uint32_t error = 0;  // the last-error code for kWaitFailed
  };
  virtual ~MessageLoop() = default;
  virtual Clock& clock() = 0;
  // Waits for input at most `timeout_ms`.
  virtual WaitResult Wait(uint32_t timeout_ms) = 0;
  // Removes the next message, if any.
  virtual std::optional<LoopMessage> Peek() = 0;
  virtual void Dispatch(LoopMessage& message) = 0;
  virtual void PostQuit(int exit_code) = 0;
};

// A completion of a developer-tools call: (error code, result JSON).
using DevToolsCompletion = std::function<void(HRESULT error_code, const Text& result)>;

// One developer-tools protocol event.
class DevToolsEventArgs {
 public:
  virtual ~DevToolsEventArgs() = default;
  // ICoreWebView2DevToolsProtocolEventReceivedEventArgs2: kENoInterface on an older runtime.
  virtual HRESULT GetSessionId(Text* session_id) = 0;
  virtual HRESULT GetParameterObjectAsJson(Text* parameters) = 0;
};
using DevToolsEventHandler = std::function<void(DevToolsEventArgs* args)>;

class WebRuntime {
 public:
  virtual ~WebRuntime() = default;
  virtual void SetEvents(RuntimeEvents* events) = 0;
  virtual MessageLoop& loop() = 0;

  // The loader.
  virtual HRESULT CreateEnvironment(const EnvironmentOptions& options) = 0;
  virtual HRESULT GetAvailableBrowserVersion(const std::string& browser_folder, Text* version) = 0;

  // The environment.
  virtual HRESULT QueryEnvironment3(bool* found) = 0;  // rule: none
  virtual HRESULT CreateCoreWebView2Controller(WindowHandle parent) = 0;
  virtual HRESULT CreateCoreWebView2CompositionController(WindowHandle parent) = 0;
  virtual HRESULT CreateWebResourceResponse(int32_t status, const std::u16string& reason,
                                            const std::u16string& headers,
                                            std::shared_ptr<RuntimeResponse>* response) = 0;

  // The host window's client area.
  virtual HRESULT GetClientRect(WindowHandle window, Rect* rect) = 0;

  // The controller (ICoreWebView2Controller and versions 2 to 4).
  virtual HRESULT GetCoreWebView2(bool* webview) = 0;
  virtual bool HasController3() = 0;
  virtual bool HasController4() = 0;
  virtual HRESULT PutIsVisible(bool visible) = 0;
  virtual HRESULT GetIsVisible(bool* visible) = 0;
  virtual HRESULT GetBounds(Rect* bounds) = 0;
  virtual HRESULT PutBounds(const Rect& bounds) = 0;
  virtual HRESULT GetZoomFactor(double* zoom) = 0;
  virtual HRESULT PutZoomFactor(double zoom) = 0;
  virtual HRESULT MoveFocus(uint32_t reason) = 0;
  virtual HRESULT NotifyParentWindowPositionChanged() = 0;
  virtual HRESULT PutDefaultBackgroundColor(uint8_t a, uint8_t r, uint8_t g, uint8_t b) = 0;
  virtual HRESULT GetRasterizationScale(double* scale) = 0;
  virtual HRESULT GetShouldDetectMonitorScaleChanges(bool* detect) = 0;
  virtual HRESULT GetBoundsMode(uint32_t* mode) = 0;
  virtual HRESULT PutBoundsMode(uint32_t mode) = 0;
  virtual HRESULT Close() = 0;
  // The top documents the view has committed so far, counted from 1 on the UI thread: a request
  // the view hands over comes from the document of that number (or a later one's navigation).
  // 0 on a runtime that does not count them.
  virtual uint64_t CommittedDocuments() const { return 0; }

  // The composition controller and DirectComposition.
  virtual bool HasCompositionController4() = 0;
  virtual HRESULT QueryBaseController(bool* found) = 0;
  virtual HRESULT PutRootVisualTarget(ObjectRef visual) = 0;  // rule: <0
  virtual HRESULT SendMouseInput(uint32_t kind, uint32_t keys, uint32_t data, int32_t x,
                                 int32_t y) = 0;  // rule: <0
  virtual HRESULT GetNonClientRegionAtPoint(int32_t x, int32_t y, uint32_t* kind) = 0;
  virtual HRESULT GetCursor(uint64_t* cursor) = 0;           // rule: <0
  virtual HRESULT GetSystemCursorId(uint32_t* id) = 0;       // rule: <0
  virtual HRESULT DCompositionCreateDevice2(ObjectRef* device) = 0;
  virtual HRESULT CreateTargetForHwnd(ObjectRef device, WindowHandle hwnd, bool topmost,
                                      ObjectRef* target) = 0;
  virtual HRESULT CreateVisual(ObjectRef device, ObjectRef* visual) = 0;
  virtual HRESULT SetRoot(ObjectRef target, ObjectRef visual) = 0;
  virtual HRESULT Commit(ObjectRef device) = 0;
  // Blocks until the last commit has reached the screen; called on a task of its own.
  virtual HRESULT WaitForCommitCompletion(ObjectRef device) = 0;
  virtual void AddRef(ObjectRef object) = 0;
  virtual void Release(ObjectRef object) = 0;

  // The web view (ICoreWebView2).
  virtual HRESULT AddHandler(Event event) = 0;
  virtual HRESULT AddScriptToExecuteOnDocumentCreated(const std::u16string& script,
                                                      bool with_completion) = 0;
  virtual HRESULT Navigate(const std::u16string& uri) = 0;
  virtual HRESULT NavigateToString(const std::u16string& html) = 0;
  virtual HRESULT ExecuteScript(const std::u16string& script) = 0;
  virtual HRESULT PostWebMessageAsString(const std::u16string& message) = 0;
  virtual HRESULT OpenDevToolsWindow() = 0;
  virtual HRESULT Stop() = 0;
  virtual HRESULT AddWebResourceRequestedFilter(const std::u16string& pattern, uint32_t context) = 0;
  // The optional settings of later settings and controller versions. A runtime without the
  // version answers kENoInterface.
  enum class Setting {
    kSwipeNavigation,       // ICoreWebView2Settings6
    kGeneralAutofill,       // ICoreWebView2Settings4
    kPasswordAutosave,      // ICoreWebView2Settings4
    kAllowExternalDrop,     // ICoreWebView2Controller4
  };
  virtual HRESULT GetSettingBool(Setting setting, bool* value) = 0;
  virtual HRESULT PutSettingBool(Setting setting, bool value) = 0;
  virtual HRESULT PutIsNonClientRegionSupportEnabled(bool enabled) = 0;  // ICoreWebView2Settings9
  virtual bool HasSettings9() = 0;

  // The developer-tools protocol. A negative result: the call was refused and `done` is dropped.
  virtual HRESULT CallDevToolsProtocolMethod(const std::u16string& session_id,
                                             const std::u16string& method,
                                             const std::u16string& parameters,
                                             DevToolsCompletion done) = 0;
  // Adds a handler to the event's receiver; the runtime writes its registration token.
  virtual HRESULT AddDevToolsProtocolEventReceived(const std::u16string& event, DevToolsEventHandler handler,
                                                   int64_t* token) = 0;
  virtual HRESULT RemoveDevToolsProtocolEventReceived(const std::u16string& event, int64_t token) = 0;
};

}  // namespace kiv::shell::webview

// The host of the system web view in one window.
//
// `Chromium` creates the runtime's environment and a controller for its window (windowed, or
// composition-hosted with a windowed fallback), registers the runtime's events and then carries
// the web view's operations and events for the rest of the window's life. A window may carry a
// product document: the program's own page, installed and guarded here (product.cc) and revoked
// once and for good at the first sign of anything outside it. Start-up leaves one
// `StartupDiagnostic` per step (diagnostics.cc); any start-up failure ends the process with exit
// code 1 after the error callback has run.
//
// Everything here runs on the window's UI thread, except an embedded-chrome target's commit
// fence, which waits on a task of its own.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "base/clock/clock.h"
#include "base/context/context.h"
#include "base/error/error.h"
#include "base/sync/queue.h"
#include "shell/webview/bindings.h"
#include "shell/webview/runtime.h"

namespace kiv::shell::webview {

// One fact of the web view's start-up. Its error form (ToError) reads "webview startup: " then
// Phase "/" Operation "/" Reason, carries the fact as payload and unwraps to Cause.
struct StartupDiagnostic {
  std::string Phase;
  std::string Operation;
  std::string Reason;
  std::string CodeKind = "none";
  int PID = 0;
  int64_t ElapsedMS = 0;
  bool CodePresent = false;
  uint32_t Code = 0;
  bool Nonnil = false;
  bool Initialized = false;
  bool RequestReturned = false;
  bool CallbackEntered = false;
  bool Done = false;
  bool OK = false;
  bool Revoked = false;
  uint32_t LastWait = 0;
  uint32_t WakeCount = 0;
  uint32_t DispatchCount = 0;
  bool ProcessKindPresent = false;
  uint32_t ProcessKind = 0;
  bool ProcessExitCodePresent = false;
  uint32_t ProcessExitCode = 0;
  bool Failed = false;
  bool FirstFailure = false;
  bool Terminal = false;
  std::optional<Error> Cause;

  std::string Text() const;
  std::string Key() const;
  Error ToError() const;
};

// At most this many distinct facts are recorded per host.
inline constexpr size_t kMaxStartupFacts = 96;
inline constexpr Duration kStartupPumpTimeout = std::chrono::seconds(60);

struct ProductDocumentOptions {
  std::function<bool(const std::string& uri, bool redirected, uint64_t navigation_id)> Navigate;
  std::string Source;
  std::function<void(const std::string& message, const std::string& source)> Message;
  std::function<void()> Invalidate;
};
inline constexpr size_t kMaxProductSourceBytes = 65'536;
inline constexpr int64_t kProductMessageLimit = 65'536;
inline constexpr int64_t kProductTextLimit = 4'096;

const Error& ErrInvalidProductDocument();   // "invalid product document"
const Error& ErrProductEpochExhausted();    // "product document epoch exhausted"
const Error& ErrCompositionFenceUnavailable();  // "composition fence unavailable"
const Error& ErrCompositionFencePending();      // "composition fence pending"

struct EmbeddedChromeObservation {
  bool ControllerVisible = false;
  bool Ready = false;
  bool Retired = false;
  uint64_t DocumentEpoch = 0;
  Rect Bounds;
  double Scale = 0;
  bool Detect = false;
  uint32_t Mode = 0;
  double Zoom = 0;
  std::string Runtime;
};

// "embedded chrome: <Reason>/<Operation>", unwrapping to Cause.
struct EmbeddedChromeError {
  std::string Reason;
  std::string Operation;
  std::optional<Error> Cause;
  Error ToError() const;
};

class Chromium;

// A retained composition target with its commit fence.
class EmbeddedChromeTarget {
 public:
  // A queue holding the fence's one result once the commit has completed.
  Result<std::shared_ptr<sync::BoundedQueue<Status>>> Commit();
  Status Close();
  // Close once the commit's fence has been waited for (at once when none is pending), waiting for
  // it until ctx ends; a fence still pending then is ErrCompositionFencePending.
  Status CloseWhenSettled(const Context& ctx);
  bool Matches(const Chromium& host) const;

 private:
  friend class Chromium;
  struct State {
    std::mutex mu;
    std::condition_variable_any settled;  // pending was cleared
    WebRuntime* runtime = nullptr;
    ObjectRef device = 0, target = 0, visual = 0;
    bool pending = false;
    bool closed = false;
  };
  std::shared_ptr<State> state_ = std::make_shared<State>();
};

class Chromium final : public RuntimeEvents {
 public:
  using ErrorCallback = std::function<void(const Error&)>;
  // Ends the process; a hook that returns is followed by std::_Exit.
  using ExitFunction = std::function<void(int)>;
  using LogFunction = std::function<void(const std::string&)>;

  // NewChromium: a host over `runtime` (held for the host's life), error callback
  // globalErrorHandler, every option empty.
  explicit Chromium(WebRuntime& runtime);
  ~Chromium() override;
  Chromium(const Chromium&) = delete;
  Chromium& operator=(const Chromium&) = delete;

  // Options, set before Embed.
  std::string DataPath;
  std::string BrowserPath;
  std::vector<std::string> AdditionalBrowserArgs;
  bool NonClientRegionSupportEnabled = false;
  bool CompositionControllerEnabled = false;

  // Callbacks (Part of the window shell).
  std::function<void(const std::string& message, WebRuntime& webview, WebMessageArgs* args)> MessageCallback;
  std::function<void(const std::string& message, WebRuntime& webview, WebMessageArgs* args)>
      MessageWithAdditionalObjectsCallback;
  std::function<void(std::shared_ptr<RuntimeRequest> request, WebResourceRequestedArgs* args)>
      WebResourceRequestedCallback;
  std::function<void(WebRuntime& webview)> NavigationStartingCallback;
  std::function<void(WebRuntime& webview, NavigationCompletedArgs* args)> NavigationCompletedCallback;
  std::function<void(WebRuntime& webview, ProcessFailedArgs* args)> ProcessFailedCallback;
  std::function<bool(uint32_t virtual_key, uint32_t)> AcceleratorKeyCallback;
  std::function<void(WebRuntime& webview)> ContainsFullScreenElementChangedCallback;

  void SetErrorCallback(ErrorCallback callback);
  // (cursor handle, system cursor id); composition hosting only. A null callback is ignored.
  void SetCursorChangedCallback(std::function<void(uint64_t cursor, uint32_t id)> callback);
  // Test and embedding hooks: where the process ends, where lines are logged, the program's path.
  void SetExitFunction(ExitFunction exit);
  void SetLogFunction(LogFunction log);
  void SetExecutablePath(std::function<Result<std::string>()> path);
  void SetAppDataFolder(std::function<Result<std::string>()> folder);
  void SetPathExists(std::function<Status(const std::string&)> exists);

  // Start-up: true when it completed; on failure the process ends.
  bool Embed(WindowHandle hwnd);
  bool IsReady() const { return inited_.load() != 0; }
  void ShuttingDown();

  // Product documents.
  Status ConfigureProductDocument(ProductDocumentOptions options);
  uint64_t ProductDocumentEpoch() const { return productDocumentEpoch_; }
  bool ProductRevoked() const { return productRevoked_; }

  // Operations (the window shell's handle on its web view).
  void SetPadding(Rect padding);
  void Resize();
  // The controller's bounds; none without a controller. A failed read is fatal.
  std::optional<Rect> Bounds();
  Status NotifyParentWindowPositionChanged();
  void ResizeWithBounds(Rect rect);
  void SetSize(Rect bounds);
  void Navigate(const std::string& url);
  void NavigateToString(const std::string& html);
  void Init(const std::string& script);
  void Eval(const std::string& script);
  Status Show();
  Status Hide();
  void Focus();
  void PutZoomFactor(double factor);
  // The view's own zoom factor; an error when it cannot be read.
  Result<double> GetZoomFactor();
  void SetBackgroundColour(uint8_t r, uint8_t g, uint8_t b, uint8_t a);
  void OpenDevToolsWindow();
  void SetPermission(int32_t kind, uint32_t state);
  void SetGlobalPermission(uint32_t state);
  void AddWebResourceRequestedFilter(const std::string& pattern, uint32_t context);
  bool HasCapability(const std::string& version) const;
  // Optional features behind their minimum runtime versions: "unsupported capability" below.
  Result<bool> GetIsSwipeNavigationEnabled();
  Status PutIsSwipeNavigationEnabled(bool enabled);
  Status PutIsGeneralAutofillEnabled(bool enabled);
  Status PutIsPasswordAutosaveEnabled(bool enabled);
  Status AllowExternalDrag(bool allow);
  Result<bool> GetAllowExternalDrag();
  const std::string& RuntimeVersion() const { return webview2RuntimeVersion_; }

  // Composition hosting and embedded chrome.
  bool CompositionControllerReady() const { return compositionController_; }
  bool NonClientRegionHitTestReady() const;
  struct RegionHit {
    uint32_t kind = 0;
    bool found = false;
  };
  Result<RegionHit> GetNonClientRegionAtPoint(int32_t x, int32_t y);
  Status SendMouseInput(uint32_t kind, uint32_t keys, uint32_t data, int32_t x, int32_t y);
  Status PutIsNonClientRegionSupportEnabled(bool enabled);
  Status SampleEmbeddedChrome(EmbeddedChromeObservation& out);
  Result<std::shared_ptr<EmbeddedChromeTarget>> RetainEmbeddedChrome();

  // The developer-tools protocol.
  using DevToolsDone = std::function<void(const std::string& result, const std::optional<Error>& err)>;
  Status CallDevTools(const std::string& method, const std::string& parameters, DevToolsDone done);
  Status CallDevToolsForSession(const std::string& session_id, const std::string& method,
                                const std::string& parameters, DevToolsDone done);
  using DevToolsHandler = std::function<void(const std::string& session_id, const std::string& parameters,
                                             const std::optional<Error>& err)>;
  // Subscribes to a protocol event; the function returned unsubscribes (once; later calls do
  // nothing and succeed).
  Result<std::function<Status()>> OnDevTools(const std::string& event_name, DevToolsHandler handler);

  // Start-up facts (exposed for the window shell's diagnostics and for tests).
  StartupDiagnostic startupFact(const std::string& phase, const std::string& operation,
                                const std::string& reason);
  void emitStartup(StartupDiagnostic fact);
  void startupResult(const std::string& phase, const std::string& operation, const std::optional<Error>& err);
  void startupCOMResult(const std::string& phase, const std::string& operation, const std::optional<Error>& err);
  void startupHRESULT(const std::string& phase, const std::string& operation, HRESULT hr, bool nonnil);
  // The bounded start-up pump; true only for "ready".
  bool pumpStartup(const std::string& phase, Duration timeout, const std::function<std::string()>& condition);
  [[noreturn]] void errorCallback(const Error& err);
  const std::optional<StartupDiagnostic>& StartupFirst() const { return startupFirst_; }
  const std::optional<StartupDiagnostic>& StartupPump() const { return startupPump_; }
  size_t StartupFactCount() const { return startupSeen_.size(); }

  // RuntimeEvents.
  HRESULT EnvironmentCompleted(HRESULT hr, bool environment) override;
  HRESULT CreateCoreWebView2ControllerCompleted(HRESULT hr, bool controller) override;
  HRESULT CreateCoreWebView2CompositionControllerCompleted(HRESULT hr, bool controller) override;
  HRESULT AddScriptToExecuteOnDocumentCreatedCompleted(HRESULT hr, const Text& id) override;
  HRESULT MessageReceived(WebMessageArgs* args) override;
  HRESULT NavigationStarting(NavigationStartingArgs* args) override;
  HRESULT FrameNavigationStarting(NavigationStartingArgs* args) override;
  HRESULT NavigationCompleted(NavigationCompletedArgs* args) override;
  HRESULT NewWindowRequested(NewWindowArgs* args) override;
  HRESULT ProcessFailed(ProcessFailedArgs* args) override;
  HRESULT PermissionRequested(PermissionArgs* args) override;
  HRESULT WebResourceRequested(WebResourceRequestedArgs* args) override;
  HRESULT AcceleratorKeyPressed(AcceleratorKeyArgs* args) override;
  HRESULT ContainsFullScreenElementChanged() override;
  HRESULT CursorChanged() override;

 private:
  friend class EmbeddedChromeTarget;
  friend struct ChromiumTestPeer;
  void Log(const std::string& line);
  [[noreturn]] void Fatal(const Error& err);
  Status RequestController();
  Status RequestCompositionController();
  Status Fallback(const Error& cause);
  void ReleaseComposition();
  HRESULT InitialiseController();
  Status NewCompositionHost(WindowHandle hwnd);
  Status AttachController();
  void ReleaseCompositionHost();
  bool installProductDocument();
  void invalidateProduct();
  std::optional<EmbeddedChromeError> Sample(EmbeddedChromeObservation& out);

  WebRuntime& runtime_;
  ErrorCallback globalErrorCallback_;
  ExitFunction exit_;
  LogFunction log_;
  std::function<Result<std::string>()> executable_path_;
  std::function<Result<std::string>()> app_data_;
  std::function<Status(const std::string&)> path_exists_;

  // Start-up state.
  bool startupComplete_ = false;
  std::optional<MonoTime> startupStarted_;
  std::set<std::string> startupSeen_;
  std::optional<StartupDiagnostic> startupFirst_;
  std::string startupPhase_, startupOperation_;
  bool startupRequestReturned_ = false;
  bool startupCallbackEntered_ = false;
  std::optional<StartupDiagnostic> startupPump_;

  // Product document state.
  std::optional<ProductDocumentOptions> productDocument_;
  uint64_t productDocumentEpoch_ = 0;
  bool productRevoked_ = false;
  bool productScriptDone_ = false;
  bool productScriptOK_ = false;

  WindowHandle hwnd_;
  Rect padding_;
  bool controller_ = false;
  bool compositionController_ = false;
  bool compositionController4_ = false;
  bool webview_ = false;
  std::atomic<int> inited_{0};
  bool environment_ = false;
  std::string webview2RuntimeVersion_;
  struct CompositionHost {
    ObjectRef device = 0, target = 0, visual = 0;
  };
  std::optional<CompositionHost> compositionHost_;
  std::map<int32_t, uint32_t> permissions_;
  std::optional<uint32_t> globalPermission_;
  std::function<void(uint64_t, uint32_t)> cursor_changed_callback_;
  bool shuttingDown_ = false;
};

// The default error callback: "[WebView2 Error] <error>", an empty line, "Stack trace:" and the
// caller's frames, to the process's standard log.
void globalErrorHandler(const Error& err);

}  // namespace kiv::shell::webview

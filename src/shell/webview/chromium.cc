#include "shell/webview/chromium.h"

#include <execinfo.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>

#include <fmt/format.h>

#include "platform/roots/roots.h"
#include "shell/nativeerror/nativeerror.h"

namespace kiv::shell::webview {

namespace ne = nativeerror;

KIV_DEFINE_SENTINEL(ErrInvalidProductDocument, "invalid product document")
KIV_DEFINE_SENTINEL(ErrProductEpochExhausted, "product document epoch exhausted")
KIV_DEFINE_SENTINEL(ErrCompositionFenceUnavailable, "composition fence unavailable")
KIV_DEFINE_SENTINEL(ErrCompositionFencePending, "composition fence pending")

namespace {
constexpr uint32_t kCountCap = 1'000'000;
const char* Bool(bool b) { return b ? "true" : "false"; }
}  // namespace

std::string StartupDiagnostic::Text() const {
  return fmt::format("webview startup: {}/{}/{}", Phase, Operation, Reason);
}

std::string StartupDiagnostic::Key() const {
  std::string key = fmt::format("{}/{}/{}", Phase, Operation, Reason);
  if (Operation == "process-failed") {
    key += fmt::format("/{}/{}/{}/{}/{:08x}", Bool(ProcessKindPresent), ProcessKind, CodeKind,
                       Bool(CodePresent), Code);
    key += fmt::format("/{}/{:08x}", Bool(ProcessExitCodePresent), ProcessExitCode);
  }
  return key;
}

Error StartupDiagnostic::ToError() const {
  Error e = Cause ? Error::WithCause(Text(), *Cause) : Error::New(Text());
  return e.WithPayload(*this);
}

Error EmbeddedChromeError::ToError() const {
  std::string text = fmt::format("embedded chrome: {}/{}", Reason, Operation);
  Error e = Cause ? Error::WithCause(text, *Cause) : Error::New(text);
  return e.WithPayload(*this);
}

Chromium::Chromium(WebRuntime& runtime) : runtime_(runtime) {
  globalErrorCallback_ = globalErrorHandler;
  exit_ = [](int code) { std::exit(code); };
  log_ = [](const std::string& line) { std::fprintf(stderr, "%s\n", line.c_str()); };
  executable_path_ = []() -> Result<std::string> {
    std::error_code ec;
    auto p = std::filesystem::read_symlink("/proc/self/exe", ec);
    if (ec) return Fail(ne::PlatformError(2));
    return p.string();
  };
  app_data_ = []() -> Result<std::string> {
    const char* root = std::getenv(std::string(platform::kPlatformRootVariable).c_str());
    auto roots = platform::Roots::FromRoot(root != nullptr && *root != 0 ? root : "/");
    if (!roots) return Fail(roots.error());
    return roots->LocalAppData();
  };
  path_exists_ = [](const std::string& path) -> Status {
    std::error_code ec;
    if (std::filesystem::exists(path, ec)) return Ok();
    return Fail(ne::PlatformError(ec ? 5 : 2));
  };
  runtime_.SetEvents(this);
}

Chromium::~Chromium() { runtime_.SetEvents(nullptr); }

void Chromium::SetErrorCallback(ErrorCallback callback) {
  if (callback) globalErrorCallback_ = std::move(callback);
}
void Chromium::SetExitFunction(ExitFunction exit) {
  if (exit) exit_ = std::move(exit);
}
void Chromium::SetLogFunction(LogFunction log) {
  if (log) log_ = std::move(log);
}
void Chromium::SetExecutablePath(std::function<Result<std::string>()> path) {
  if (path) executable_path_ = std::move(path);
}
void Chromium::SetAppDataFolder(std::function<Result<std::string>()> folder) {
  if (folder) app_data_ = std::move(folder);
}
void Chromium::SetPathExists(std::function<Status(const std::string&)> exists) {
  if (exists) path_exists_ = std::move(exists);
}

void Chromium::Log(const std::string& line) { log_(line); }

// ---- Start-up facts ---------------------------------------------------------------------------

StartupDiagnostic Chromium::startupFact(const std::string& phase, const std::string& operation,
                                        const std::string& reason) {
  Clock& clock = runtime_.loop().clock();
  if (!startupStarted_) startupStarted_ = clock.Monotonic();
  StartupDiagnostic f;
  f.Phase = phase;
  f.Operation = operation;
  f.Reason = reason;
  f.PID = static_cast<int>(::getpid());
  f.ElapsedMS = std::chrono::duration_cast<std::chrono::milliseconds>(clock.Monotonic() - *startupStarted_).count();
  f.CodeKind = "none";
  f.Initialized = IsReady();
  f.RequestReturned = startupRequestReturned_;
  f.CallbackEntered = startupCallbackEntered_;
  f.Done = productScriptDone_;
  f.OK = productScriptOK_;
  f.Revoked = productRevoked_;
  return f;
}

void Chromium::emitStartup(StartupDiagnostic fact) {
  startupPhase_ = fact.Phase;
  startupOperation_ = fact.Operation;
  std::string key = fact.Key();
  if (startupSeen_.count(key) != 0) return;
  if (startupSeen_.size() >= kMaxStartupFacts) return;
  startupSeen_.insert(key);
  if (fact.Failed && !startupFirst_) {
    fact.FirstFailure = true;
    startupFirst_ = fact;
  }
  if (globalErrorCallback_) globalErrorCallback_(fact.ToError());
}

void Chromium::startupResult(const std::string& phase, const std::string& operation,
                             const std::optional<Error>& err) {
  StartupDiagnostic f = startupFact(phase, operation, "ok");
  f.Cause = err;
  if (err) {
    f.Reason = "api-failed";
    f.Failed = true;
  }
  ne::FactCodes codes = ne::Facts(err);
  f.CodeKind = codes.kind;
  f.CodePresent = codes.present;
  f.Code = codes.code;
  emitStartup(std::move(f));
}

void Chromium::startupCOMResult(const std::string& phase, const std::string& operation,
                                const std::optional<Error>& err) {
  if (err) {
    startupResult(phase, operation, ne::Wrap(ne::kHresult, err));
    return;
  }
  StartupDiagnostic f = startupFact(phase, operation, "ok");
  f.CodeKind = "hresult";
  f.CodePresent = true;
  f.Code = 0;
  emitStartup(std::move(f));
}

void Chromium::startupHRESULT(const std::string& phase, const std::string& operation, HRESULT hr,
                              bool nonnil) {
  StartupDiagnostic f = startupFact(phase, operation, "ok");
  f.CodeKind = "hresult";
  f.CodePresent = true;
  f.Code = static_cast<uint32_t>(hr);
  f.Nonnil = nonnil;
  if (hr < 0 || !nonnil) {
    f.Reason = "api-failed";
    f.Failed = true;
  }
  if (hr < 0) f.Cause = ne::New(ne::kHresult, ne::PlatformError(static_cast<uint32_t>(hr)));
  emitStartup(std::move(f));
}

bool Chromium::pumpStartup(const std::string& phase, Duration timeout,
                           const std::function<std::string()>& condition) {
  MessageLoop& loop = runtime_.loop();
  Clock& clock = loop.clock();
  const MonoTime deadline = clock.Monotonic() + timeout;
  StartupDiagnostic fact = startupFact(phase, "pump", "");
  auto finish = [&](const std::string& reason, std::optional<Error> err) {
    fact.Reason = reason;
    fact.Cause = err;
    if (reason == "wait-failed" && err) {
      fact.Cause = ne::Wrap(ne::kWin32, err);
      fact.CodeKind = "win32";
      fact.CodePresent = true;
      fact.Code = ne::CodeOf(*err).value_or(0);
    }
    fact.Failed = reason != "ready";
    StartupDiagnostic fresh = startupFact(phase, "pump", reason);
    fact.ElapsedMS = fresh.ElapsedMS;
    fact.Initialized = fresh.Initialized;
    fact.RequestReturned = fresh.RequestReturned;
    fact.CallbackEntered = fresh.CallbackEntered;
    fact.Done = fresh.Done;
    fact.OK = fresh.OK;
    fact.Revoked = fresh.Revoked;
    startupPump_ = fact;
    emitStartup(fact);
    return reason == "ready";
  };
  while (clock.Monotonic() < deadline) {
    if (std::string reason = condition(); !reason.empty()) return finish(reason, std::nullopt);
    Duration left = deadline - clock.Monotonic();
    if (left < Duration(1)) return finish("timeout", std::nullopt);
    auto ms = std::chrono::ceil<std::chrono::milliseconds>(left).count();
    MessageLoop::WaitResult w = loop.Wait(static_cast<uint32_t>(std::min<int64_t>(ms, 0xFFFFFFFEll)));
    fact.LastWait = w.result;
    if (w.result == MessageLoop::kWaitFailed) return finish("wait-failed", ne::PlatformError(w.error));
    if (w.result == MessageLoop::kWaitTimeout) continue;
    if (fact.WakeCount < kCountCap) ++fact.WakeCount;
    while (true) {
      if (clock.Monotonic() >= deadline) return finish("timeout", std::nullopt);
      if (std::string reason = condition(); !reason.empty()) return finish(reason, std::nullopt);
      std::optional<LoopMessage> message = loop.Peek();
      if (!message) break;
      if (message->quit) {
        loop.PostQuit(message->exit_code);
        return finish("quit", std::nullopt);
      }
      loop.Dispatch(*message);
      if (fact.DispatchCount < kCountCap) ++fact.DispatchCount;
    }
  }
  return finish("timeout", std::nullopt);
}

void Chromium::errorCallback(const Error& err) {
  if (!startupComplete_) {
    if (!startupFirst_) startupResult(startupPhase_, startupOperation_, err);
  }
  if (!startupComplete_ && startupFirst_) {
    StartupDiagnostic terminal = *startupFirst_;
    terminal.Terminal = true;
    if (globalErrorCallback_) globalErrorCallback_(terminal.ToError());
  } else if (globalErrorCallback_) {
    globalErrorCallback_(err);
  }
  exit_(1);
  std::_Exit(1);
}

void Chromium::Fatal(const Error& err) { errorCallback(err); }

void globalErrorHandler(const Error& err) {
  std::string out = fmt::format("[WebView2 Error] {}\n\nStack trace:\n", err.Text());
  void* frames[65];
  int n = ::backtrace(frames, 65);
  char** names = ::backtrace_symbols(frames, n);
  for (int i = 1; i < n && i <= 64; ++i) {
    // The file and line are unknown without debug-information lookup: "??:0", as addr2line says.
    out += fmt::format("{}: {}\n\t{}:{}\n", i, names != nullptr ? names[i] : "??", "??", 0);
  }
  std::free(names);
  std::fputs(out.c_str(), stderr);
}

// ---- Embed ------------------------------------------------------------------------------------

bool Chromium::Embed(WindowHandle hwnd) {
  hwnd_ = hwnd;
  startupStarted_ = runtime_.loop().clock().Monotonic();
  startupPhase_ = "controller";
  startupOperation_ = "environment-request";
  std::string data_folder = DataPath;
  if (data_folder.empty()) {
    startupOperation_ = "module-filename";
    auto exe = executable_path_();
    if (!exe) Fatal(*ne::Wrap(ne::kWin32, exe.error()));
    auto base = app_data_();
    if (!base) Fatal(*ne::Wrap(ne::kWin32, base.error()));
    data_folder = (std::filesystem::path(*base) / std::filesystem::path(*exe).filename()).string();
  }
  if (!BrowserPath.empty()) {
    startupOperation_ = "browser-path";
    if (auto st = path_exists_(BrowserPath); !st && ne::CodeOf(st.error()) == 2u) {
      Fatal(Error::Wrap("browser path unavailable: ", *ne::Wrap(ne::kWin32, st.error())));
    }
  }
  startupOperation_ = "environment-request";
  EnvironmentOptions options;
  options.browser_folder = BrowserPath;
  options.user_data_folder = data_folder;
  for (size_t i = 0; i < AdditionalBrowserArgs.size(); ++i) {
    if (i > 0) options.additional_browser_arguments += ' ';
    options.additional_browser_arguments += AdditionalBrowserArgs[i];
  }
  if (auto st = Check(Rule::kNonZero, runtime_.CreateEnvironment(options)); !st) {
    Fatal(Error::Wrap("error calling Webview2Loader: ", st.error()));
  }
  startupOperation_ = "runtime-version";
  Text version;
  if (auto st = Check(Rule::kNonZero, runtime_.GetAvailableBrowserVersion(BrowserPath, &version)); !st) {
    Fatal(Error::Wrap("error getting Webview2 runtime version: ", st.error()));
  }
  webview2RuntimeVersion_ = FromUtf16(version);
  if (!pumpStartup("controller", kStartupPumpTimeout, [this] { return IsReady() ? "ready" : ""; })) {
    Fatal(startupPump_->ToError());
  }
  if (!productDocument_) {
    Init("window.external={invoke:s=>window.chrome.webview.postMessage(s)}");
  } else if (!installProductDocument()) {
    invalidateProduct();
    Fatal(startupFirst_ ? startupFirst_->ToError() : Error::New("product document installation failed"));
  }
  startupComplete_ = true;
  return true;
}

HRESULT Chromium::EnvironmentCompleted(HRESULT hr, bool environment) {
  startupHRESULT("controller", "environment-completion", hr, environment);
  if (hr < 0 || !environment) {
    Error native = ne::New(ne::kHresult, ne::PlatformError(static_cast<uint32_t>(hr)));
    Log(fmt::format("[WebView2] Environment creation failed with error code {}: {}", hr, native.Text()));
    Fatal(Error::Wrap("failed to create WebView2 environment: ", native));
  }
  Log("[WebView2] Environment created successfully");
  environment_ = true;
  Status st;
  if (CompositionControllerEnabled) {
    if (auto req = RequestCompositionController(); !req) {
      st = Fallback(Error::Wrap("composition controller setup failed: ", req.error()));
    }
  } else {
    st = RequestController();
  }
  if (!st) Fatal(st.error());
  return kSOk;
}

Status Chromium::RequestController() {
  startupRequestReturned_ = false;
  startupCallbackEntered_ = false;
  emitStartup(startupFact("controller", "ordinary-request-entry", "ok"));
  HRESULT hr = runtime_.CreateCoreWebView2Controller(hwnd_);
  startupRequestReturned_ = true;
  startupHRESULT("controller", "ordinary-request-return", hr, true);
  if (hr != 0) return Fail(ne::New(ne::kHresult, ne::PlatformError(static_cast<uint32_t>(hr))));
  return Ok();
}

Status Chromium::RequestCompositionController() {
  bool found = false;
  HRESULT qhr = runtime_.QueryEnvironment3(&found);
  startupHRESULT("controller", "environment3-interface", qhr, found);
  if (!found) return Fail(ErrUnsupportedCapability());
  if (auto st = NewCompositionHost(hwnd_); !st) return st;
  startupRequestReturned_ = false;
  startupCallbackEntered_ = false;
  emitStartup(startupFact("controller", "composition-request-entry", "ok"));
  HRESULT hr = runtime_.CreateCoreWebView2CompositionController(hwnd_);
  startupRequestReturned_ = true;
  startupHRESULT("controller", "composition-request-return", hr, true);
  if (hr != 0) return Fail(ne::New(ne::kHresult, ne::PlatformError(static_cast<uint32_t>(hr))));
  return Ok();
}

HRESULT Chromium::CreateCoreWebView2ControllerCompleted(HRESULT hr, bool controller) {
  startupCallbackEntered_ = true;
  startupHRESULT("controller", "ordinary-completion", hr, controller);
  if (hr < 0) {
    Fatal(Error::Wrap(fmt::format("error creating controller with {:08x}: ", static_cast<uint32_t>(hr)),
                      ne::New(ne::kHresult, ne::PlatformError(static_cast<uint32_t>(hr)))));
  }
  controller_ = controller;
  return InitialiseController();
}

HRESULT Chromium::CreateCoreWebView2CompositionControllerCompleted(HRESULT hr, bool controller) {
  startupCallbackEntered_ = true;
  startupHRESULT("controller", "composition-completion", hr, controller);
  Status st;
  if (hr < 0) {
    st = Fallback(Error::Wrap(fmt::format("error creating composition controller with {:08x}: ",
                                          static_cast<uint32_t>(hr)),
                              ne::New(ne::kHresult, ne::PlatformError(static_cast<uint32_t>(hr)))));
  } else if (controller) {
    compositionController_ = true;
    compositionController4_ = runtime_.HasCompositionController4();
    if (auto attach = AttachController(); !attach) {
      st = Fallback(Error::Wrap("attaching composition controller failed: ", attach.error()));
    } else {
      bool base = false;
      runtime_.QueryBaseController(&base);
      if (!base) {
        startupResult("controller", "controller-interface", Error::New("nil base controller"));
        st = Fallback(Error::New("error getting controller from composition controller"));
      } else {
        controller_ = true;
        return InitialiseController();
      }
    }
  } else {
    st = Fallback(Error::New("composition controller completed without a controller"));
  }
  if (!st) Fatal(st.error());
  return kSOk;
}

Status Chromium::Fallback(const Error& cause) {
  Log(fmt::format("[WebView2] Composition hosting unavailable, falling back to HWND controller: {}", cause.Text()));
  ReleaseComposition();
  if (!environment_) {
    return Fail(Error::Wrap("cannot fall back to WebView2 HWND controller without an environment: ", cause));
  }
  if (auto st = RequestController(); !st) {
    return Fail(Error::Wrap(fmt::format("composition hosting failed ({}), and HWND controller fallback failed: ",
                                        cause.Text()),
                            st.error()));
  }
  return Ok();
}

void Chromium::ReleaseComposition() {
  if (compositionController_) runtime_.Close();
  compositionController4_ = false;
  compositionController_ = false;
  controller_ = false;
  ReleaseCompositionHost();
  CompositionControllerEnabled = false;
}

HRESULT Chromium::InitialiseController() {
  if (!controller_) {
    startupResult("controller", "controller-interface", Error::New("nil controller"));
    Fatal(startupFirst_->ToError());
  }
  if (runtime_.HasController3() && !CompositionControllerEnabled) {
    startupOperation_ = "put-bounds-mode";
    if (auto st = Check(Rule::kNonZero, runtime_.PutBoundsMode(0)); !st) Fatal(*ne::Wrap(ne::kHresult, st.error()));
  }
  startupOperation_ = "get-core-webview";
  bool webview = false;
  if (auto st = Check(Rule::kNonZero, runtime_.GetCoreWebView2(&webview)); !st) {
    Fatal(*ne::Wrap(ne::kHresult, st.error()));
  }
  if (!webview) Fatal(Error::New("nil webview"));
  webview_ = true;
  if (NonClientRegionSupportEnabled) {
    startupOperation_ = "nonclient-support";
    if (auto st = PutIsNonClientRegionSupportEnabled(true); !st && !Is(st.error(), ErrUnsupportedCapability())) {
      Fatal(st.error());
    }
  }
  struct Registration {
    const char* operation;
    Event event;
    bool wanted;
  };
  const bool plain = !productDocument_;
  const Registration registrations[] = {
      {"add-web-message-received", Event::kWebMessageReceived, plain},
      {"add-permission-requested", Event::kPermissionRequested, true},
      {"add-web-resource-requested", Event::kWebResourceRequested, true},
      {"add-navigation-starting", Event::kNavigationStarting, plain},
      {"add-navigation-completed", Event::kNavigationCompleted, plain},
      {"add-process-failed", Event::kProcessFailed, plain},
      {"add-contains-full-screen-element-changed", Event::kContainsFullScreenElementChanged, true},
      {"add-accelerator-key-pressed", Event::kAcceleratorKeyPressed, true},
      {"add-cursor-changed", Event::kCursorChanged, CompositionControllerEnabled},
  };
  for (const Registration& r : registrations) {
    if (!r.wanted) continue;
    startupOperation_ = r.operation;
    if (auto st = Check(Rule::kNonZero, runtime_.AddHandler(r.event)); !st) {
      Fatal(*ne::Wrap(ne::kHresult, st.error()));
    }
  }
  inited_.exchange(1);
  emitStartup(startupFact("controller", "controller-initialized", "ready"));
  return kSOk;
}

void Chromium::ShuttingDown() {
  shuttingDown_ = true;
  invalidateProduct();
}

}  // namespace kiv::shell::webview

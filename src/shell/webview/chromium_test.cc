#include "shell/webview/chromium.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <limits>
#include <thread>

#include "base/context/context.h"
#include "shell/nativeerror/nativeerror.h"
#include "shell/webview/fake_runtime_testing.h"

namespace kiv::shell::webview {

struct ChromiumTestPeer {
  static void SetEpoch(Chromium& host, uint64_t epoch) { host.productDocumentEpoch_ = epoch; }
};

namespace {

struct ExitCalled {
  int code;
};

class WebViewHost : public ::testing::Test {
 protected:
  void SetUp() override {
    host.reset();  // the runtime reports to one host at a time
    host = std::make_unique<Chromium>(runtime);
    host->SetErrorCallback([this](const Error& e) {
      errors.push_back(e);
      if (const auto* f = As<StartupDiagnostic>(e)) facts.push_back(*f);
    });
    host->SetExitFunction([](int code) { throw ExitCalled{code}; });
    host->SetLogFunction([this](const std::string& line) { logs.push_back(line); });
    host->DataPath = "/data";
  }

  // Embed, answering the exit code when start-up ends the process (-1 when it returned).
  int EmbedExit() {
    try {
      EXPECT_TRUE(host->Embed({7}));
    } catch (const ExitCalled& e) {
      return e.code;
    }
    return -1;
  }

  const StartupDiagnostic* Terminal() const {
    for (const auto& f : facts) {
      if (f.Terminal) return &f;
    }
    return nullptr;
  }

  int Count(const std::string& operation, const std::string& reason) const {
    int n = 0;
    for (const auto& f : facts) n += f.Operation == operation && f.Reason == reason;
    return n;
  }

  // A product document whose navigations pass while `approve` holds.
  void Configure() {
    ProductDocumentOptions o;
    o.Source = "bootstrap()";
    o.Navigate = [this](const std::string& uri, bool, uint64_t) {
      asked.push_back(uri);
      return approve;
    };
    o.Message = [this](const std::string& m, const std::string& s) { messages.emplace_back(m, s); };
    o.Invalidate = [this] { ++invalidations; };
    ASSERT_TRUE(host->ConfigureProductDocument(std::move(o)));
  }

  FakeClock clock;
  FakeRuntime runtime{clock};
  std::unique_ptr<Chromium> host;
  std::vector<Error> errors;
  std::vector<StartupDiagnostic> facts;
  std::vector<std::string> logs;
  std::vector<std::string> asked;
  std::vector<std::pair<std::string, std::string>> messages;
  bool approve = true;
  int invalidations = 0;
};

TEST_F(WebViewHost, FactsAreDeduplicatedAndCapped) {
  host->startupResult("controller", "commit", nativeerror::PlatformError(5));
  host->startupResult("controller", "commit", nativeerror::PlatformError(6));
  EXPECT_EQ(facts.size(), 1u);
  ASSERT_TRUE(host->StartupFirst());
  EXPECT_EQ(host->StartupFirst()->Operation, "commit");
  EXPECT_TRUE(facts[0].FirstFailure);
  EXPECT_EQ(facts[0].ToError().Text(), "webview startup: controller/commit/api-failed");

  // Fill up to 96 distinct keys, then a new failure on a fresh host is neither reported nor first.
  auto fresh = std::make_unique<Chromium>(runtime);
  std::vector<StartupDiagnostic> seen;
  fresh->SetErrorCallback([&](const Error& e) { seen.push_back(*As<StartupDiagnostic>(e)); });
  for (int i = 0; i < 96; ++i) fresh->emitStartup(fresh->startupFact("controller", "op" + std::to_string(i), "ok"));
  EXPECT_EQ(seen.size(), 96u);
  fresh->startupResult("controller", "late", Error::New("late failure"));
  EXPECT_EQ(seen.size(), 96u);
  EXPECT_FALSE(fresh->StartupFirst());
  EXPECT_EQ(fresh->StartupFactCount(), 96u);
}

TEST_F(WebViewHost, FatalPathPassesTheFirstFailureAsTerminal) {
  host->startupHRESULT("controller", "ordinary-completion", kSOk, false);  // S_OK, null interface
  ASSERT_EQ(facts.size(), 1u);
  EXPECT_EQ(facts[0].Reason, "api-failed");
  EXPECT_FALSE(facts[0].Cause.has_value());
  int code = -1;
  try {
    host->errorCallback(Error::New("a later failure"));
  } catch (const ExitCalled& e) {
    code = e.code;
  }
  EXPECT_EQ(code, 1);
  ASSERT_NE(Terminal(), nullptr);
  EXPECT_EQ(Terminal()->Operation, "ordinary-completion");
  EXPECT_EQ(errors.back().Text(), "webview startup: controller/ordinary-completion/api-failed");
}

#if !defined(__SANITIZE_THREAD__)  // a death test forks; ThreadSanitizer refuses threads in the child
TEST(WebViewHostExit, StartupFailureEndsTheProcessWithCode1) {
  EXPECT_EXIT(
      {
        FakeClock clock;
        FakeRuntime runtime(clock);
        runtime.codes["CreateEnvironment"] = kEFail;
        Chromium host(runtime);
        host.SetErrorCallback([](const Error& e) { std::fprintf(stderr, "callback: %s\n", e.Text().c_str()); });
        host.DataPath = "/data";
        host.Embed({1});
      },
      ::testing::ExitedWithCode(1), "callback: webview startup: controller/environment-request/api-failed");
}
#endif

TEST(WebViewHostDefaultCallback, LogsTheErrorAndTheCallersFrames) {
  ::testing::internal::CaptureStderr();
  globalErrorHandler(Error::New("controller failed"));
  std::string out = ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(out.rfind("[WebView2 Error] controller failed\n\nStack trace:\n1: ", 0), 0u) << out;
  EXPECT_NE(out.find("\n\t??:0\n2: "), std::string::npos) << out;
}

TEST_F(WebViewHost, PumpOutcomes) {
  // Met before any wait.
  EXPECT_TRUE(host->pumpStartup("controller", kStartupPumpTimeout, [] { return "ready"; }));
  EXPECT_EQ(runtime.fake_loop().waits, 0);
  // A quit is posted again for the outer loop and fails the pump.
  runtime.fake_loop().PostQuitMessage(3);
  EXPECT_FALSE(host->pumpStartup("document", kStartupPumpTimeout, [] { return ""; }));
  EXPECT_EQ(host->StartupPump()->Reason, "quit");
  EXPECT_TRUE(host->StartupPump()->Failed);
  EXPECT_EQ(runtime.fake_loop().reposted_quits, std::vector<int>{3});
  EXPECT_EQ(host->StartupPump()->WakeCount, 1u);
  // Nothing arrives: 60 s on the fake clock, then "timeout".
  MonoTime before = clock.Monotonic();
  EXPECT_FALSE(host->pumpStartup("controller", kStartupPumpTimeout, [] { return ""; }));
  EXPECT_EQ(host->StartupPump()->Reason, "timeout");
  EXPECT_EQ(clock.Monotonic() - before, kStartupPumpTimeout);
  EXPECT_EQ(host->StartupPump()->LastWait, MessageLoop::kWaitTimeout);
  // A failed wait.
  runtime.fake_loop().fail_wait = 6;
  EXPECT_FALSE(host->pumpStartup("document", kStartupPumpTimeout, [] { return ""; }));
  EXPECT_EQ(host->StartupPump()->Reason, "wait-failed");
  EXPECT_EQ(host->StartupPump()->CodeKind, "win32");
  EXPECT_EQ(host->StartupPump()->Code, 6u);
}

TEST_F(WebViewHost, ControllerThatNeverCompletesTimesOutTerminally) {
  runtime.complete_controller = false;
  EXPECT_EQ(EmbedExit(), 1);
  ASSERT_NE(Terminal(), nullptr);
  EXPECT_EQ(Terminal()->Operation, "pump");
  EXPECT_EQ(Terminal()->Reason, "timeout");
  EXPECT_GE(Terminal()->ElapsedMS, 60'000);
}

TEST_F(WebViewHost, PlainStartup) {
  host->AdditionalBrowserArgs = {"--a", "--b"};
  ASSERT_EQ(EmbedExit(), -1);
  EXPECT_TRUE(host->IsReady());
  EXPECT_EQ(runtime.environment_options.additional_browser_arguments, "--a --b");
  EXPECT_EQ(runtime.scripts, std::vector<std::u16string>{u"window.external={invoke:s=>window.chrome.webview.postMessage(s)}"});
  EXPECT_EQ(runtime.handlers,
            (std::vector<Event>{Event::kWebMessageReceived, Event::kPermissionRequested, Event::kWebResourceRequested,
                                Event::kNavigationStarting, Event::kNavigationCompleted, Event::kProcessFailed,
                                Event::kContainsFullScreenElementChanged, Event::kAcceleratorKeyPressed}));
  EXPECT_EQ(Terminal(), nullptr);
  EXPECT_EQ(Count("controller-initialized", "ready"), 1);
}

TEST_F(WebViewHost, DefaultDataFolderIsNamedAfterTheProgram) {
  host->DataPath.clear();
  host->SetExecutablePath([]() -> Result<std::string> { return std::string("/opt/kiv/KivConnect"); });
  host->SetAppDataFolder([]() -> Result<std::string> { return std::string("/home/u/.local/share"); });
  ASSERT_EQ(EmbedExit(), -1);
  EXPECT_EQ(runtime.environment_options.user_data_folder, "/home/u/.local/share/KivConnect");
}

TEST_F(WebViewHost, MissingBrowserPathEndsStartupBeforeTheEnvironment) {
  host->BrowserPath = "/nonexistent/browser";
  EXPECT_EQ(EmbedExit(), 1);
  ASSERT_NE(Terminal(), nullptr);
  EXPECT_EQ(Terminal()->Operation, "browser-path");
  EXPECT_EQ(runtime.environment_options.user_data_folder, "");
}

TEST_F(WebViewHost, CompositionFallbacks) {
  struct Case {
    const char* name;
    bool environment3;
    bool composition_present;
    int composition_requests;
  } cases[] = {
      {"no Environment3", false, true, 0},
      {"S_OK without a controller", true, false, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SetUp();
    logs.clear();
    runtime.environment3 = c.environment3;
    runtime.composition_present = c.composition_present;
    runtime.controller_requests = runtime.composition_requests = 0;
    host->CompositionControllerEnabled = true;
    ASSERT_EQ(EmbedExit(), -1);
    EXPECT_TRUE(host->IsReady());
    EXPECT_FALSE(host->CompositionControllerEnabled);
    EXPECT_EQ(runtime.composition_requests, c.composition_requests);
    EXPECT_EQ(runtime.controller_requests, 1);
    ASSERT_FALSE(logs.empty());
    EXPECT_NE(logs.back().find("falling back to HWND controller"), std::string::npos) << logs.back();
    EmbeddedChromeObservation o;
    auto st = host->SampleEmbeddedChrome(o);
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().Text(), "embedded chrome: composition-unavailable/composition");
    EXPECT_FALSE(o.Ready);
    EXPECT_EQ(o.Runtime, runtime.version);
    for (const auto& [object, count] : runtime.references) EXPECT_EQ(count, 0) << object;
  }
}

TEST_F(WebViewHost, ProductDocumentRefusals) {
  ProductDocumentOptions good;
  good.Source = "x";
  good.Navigate = [](const std::string&, bool, uint64_t) { return true; };
  good.Message = [](const std::string&, const std::string&) {};
  good.Invalidate = [] {};
  struct Case {
    const char* name;
    std::function<void(ProductDocumentOptions&)> change;
    const Error* err;
  } cases[] = {
      {"empty source", [](auto& o) { o.Source.clear(); }, &ErrInvalidProductDocument()},
      {"65,537 bytes", [](auto& o) { o.Source.assign(65537, 'a'); }, &ErrInvalidProductDocument()},
      {"no invalidate hook", [](auto& o) { o.Invalidate = nullptr; }, &ErrInvalidProductDocument()},
      {"65,536 bytes", [](auto& o) { o.Source.assign(65536, 'a'); }, nullptr},
  };
  for (const Case& c : cases) {
    ProductDocumentOptions o = good;
    c.change(o);
    Status st = host->ConfigureProductDocument(o);
    if (c.err == nullptr) {
      EXPECT_TRUE(st) << c.name;
    } else {
      ASSERT_FALSE(st) << c.name;
      EXPECT_TRUE(Is(st.error(), *c.err)) << c.name;
    }
  }
  EXPECT_EQ(host->ProductDocumentEpoch(), 1u);
  ChromiumTestPeer::SetEpoch(*host, std::numeric_limits<uint64_t>::max());
  EXPECT_TRUE(Is(host->ConfigureProductDocument(good).error(), ErrProductEpochExhausted()));
  // After Embed the web view exists.
  ChromiumTestPeer::SetEpoch(*host, 1);
  ASSERT_EQ(EmbedExit(), -1);
  EXPECT_TRUE(Is(host->ConfigureProductDocument(good).error(), ErrInvalidProductDocument()));
}

TEST_F(WebViewHost, ProductStartupRegistersGuardedHandlersAfterTheController) {
  Configure();
  ASSERT_EQ(EmbedExit(), -1);
  EXPECT_EQ(runtime.handlers,
            (std::vector<Event>{Event::kPermissionRequested, Event::kWebResourceRequested,
                                Event::kContainsFullScreenElementChanged, Event::kAcceleratorKeyPressed,
                                Event::kWebMessageReceived, Event::kNavigationStarting, Event::kNavigationCompleted,
                                Event::kProcessFailed, Event::kFrameNavigationStarting, Event::kNewWindowRequested}));
  EXPECT_EQ(runtime.scripts, std::vector<std::u16string>{u"bootstrap()"});
  EXPECT_EQ(Count("script-completion", "ok"), 1);
  EXPECT_FALSE(host->ProductRevoked());
  // A second completion is observed and changes nothing.
  host->AddScriptToExecuteOnDocumentCreatedCompleted(kEFail, std::nullopt);
  EXPECT_EQ(Count("script-completion-ignored", "observed"), 1);
  EXPECT_FALSE(host->ProductRevoked());
}

TEST_F(WebViewHost, ScriptRegistrationWithAnEmptyIdFailsStartup) {
  Configure();
  runtime.script_id = u"";
  EXPECT_EQ(EmbedExit(), 1);
  ASSERT_NE(Terminal(), nullptr);
  EXPECT_EQ(Terminal()->Operation, "script-completion");
  EXPECT_EQ(Terminal()->Reason, "script-failed");
  EXPECT_TRUE(host->ProductRevoked());
  EXPECT_EQ(invalidations, 1);
}

TEST_F(WebViewHost, MessagesReachTheDocumentOnlyWhileCurrent) {
  Configure();
  runtime.complete_script = false;
  // Deliver a message while the script registration is still pending: dropped. Then complete.
  runtime.fake_loop().Post([&] {
    FakeWebMessage early = FakeWebMessage::String("early");
    host->MessageReceived(&early);
    host->AddScriptToExecuteOnDocumentCreatedCompleted(kSOk, Text(u"id"));
  });
  // The fake posts the controller completion first, then this message.
  runtime.fake_loop().RunPending();
  ASSERT_EQ(EmbedExit(), -1);
  EXPECT_TRUE(messages.empty());
  FakeWebMessage m = FakeWebMessage::String("hello");
  m.source = u"dravo://localhost/index.html";
  host->MessageReceived(&m);
  ASSERT_EQ(messages.size(), 1u);
  EXPECT_EQ(messages[0], std::make_pair(std::string("hello"), std::string("dravo://localhost/index.html")));
  FakeWebMessage too_big = FakeWebMessage::String(std::string(65537, 'x'));
  host->MessageReceived(&too_big);
  EXPECT_EQ(messages.size(), 1u);
  EXPECT_TRUE(runtime.posted.empty());  // nothing is echoed to a product document
}

TEST_F(WebViewHost, RevokedDocumentIsHeldShut) {
  Configure();
  ASSERT_EQ(EmbedExit(), -1);
  int completed = 0;
  host->NavigationCompletedCallback = [&](WebRuntime&, NavigationCompletedArgs*) { ++completed; };
  int starting = 0;
  host->NavigationStartingCallback = [&](WebRuntime&) { ++starting; };

  approve = false;
  FakeNavigation first;
  first.uri = u"https://elsewhere.example/";
  host->NavigationStarting(&first);
  EXPECT_TRUE(first.cancelled);
  EXPECT_TRUE(host->ProductRevoked());
  EXPECT_EQ(asked, std::vector<std::string>{"https://elsewhere.example/"});

  // Every later navigation, frame and pop-up is refused without asking the program.
  approve = true;
  FakeNavigation second;
  host->NavigationStarting(&second);
  EXPECT_TRUE(second.cancelled);
  EXPECT_EQ(asked.size(), 1u);
  FakeNavigation frame1, frame2;
  host->FrameNavigationStarting(&frame1);
  host->FrameNavigationStarting(&frame2);
  EXPECT_TRUE(frame1.cancelled);
  EXPECT_TRUE(frame2.cancelled);
  FakeNewWindow popup;
  host->NewWindowRequested(&popup);
  EXPECT_TRUE(popup.handled);
  // A cancel that cannot be written stops the web view.
  FakeNavigation stuck;
  stuck.cancel_hr = kEFail;
  host->NavigationStarting(&stuck);
  EXPECT_EQ(runtime.stops, 1);
  FakeNavigationCompleted done;
  host->NavigationCompleted(&done);
  FakeProcessFailed crash;
  host->ProcessFailed(&crash);
  FakeWebMessage late = FakeWebMessage::String("late");
  host->MessageReceived(&late);
  host->ShuttingDown();

  EXPECT_EQ(invalidations, 1);
  EXPECT_EQ(completed, 0);
  EXPECT_EQ(starting, 0);
  EXPECT_TRUE(messages.empty());
  EXPECT_EQ(Count("revocation", "revoked"), 1);
}

TEST_F(WebViewHost, FrameOrPopupRevokesACurrentDocument) {
  struct Case {
    const char* name;
    std::function<void(Chromium&)> event;
  } cases[] = {
      {"iframe", [](Chromium& h) { FakeNavigation n; h.FrameNavigationStarting(&n); EXPECT_TRUE(n.cancelled); }},
      {"window.open", [](Chromium& h) { FakeNewWindow w; h.NewWindowRequested(&w); EXPECT_TRUE(w.handled); }},
      {"failed navigation", [](Chromium& h) { FakeNavigationCompleted c; c.success = false; h.NavigationCompleted(&c); }},
      {"process failure", [](Chromium& h) { FakeProcessFailed p; h.ProcessFailed(&p); }},
      {"missing navigation facts", [](Chromium& h) { h.NavigationStarting(nullptr); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SetUp();
    invalidations = 0;
    Configure();
    ASSERT_EQ(EmbedExit(), -1);
    ASSERT_FALSE(host->ProductRevoked());
    c.event(*host);
    EXPECT_TRUE(host->ProductRevoked());
    EXPECT_EQ(invalidations, 1);
  }
}

TEST_F(WebViewHost, ProcessFailureFactCarriesKindAndExitCode) {
  ASSERT_EQ(EmbedExit(), -1);
  int failures = 0;
  host->ProcessFailedCallback = [&](WebRuntime&, ProcessFailedArgs*) { ++failures; };
  FakeProcessFailed a, b;
  b.exit_code = 11;
  host->ProcessFailed(&a);
  host->ProcessFailed(&a);
  host->ProcessFailed(&b);
  EXPECT_EQ(failures, 3);
  EXPECT_EQ(Count("process-failed", "observed"), 2);  // keys include the exit code
  EXPECT_TRUE(facts.back().ProcessKindPresent);
  EXPECT_EQ(facts.back().ProcessExitCode, 11u);
  // A kind the runtime left untouched and no exit code: both absent, the kind's "unknown error"
  // as the cause.
  FakeProcessFailed bare;
  bare.kind = -1;
  bare.exit_hr = kENoInterface;
  host->ProcessFailed(&bare);
  EXPECT_EQ(failures, 4);
  EXPECT_FALSE(facts.back().ProcessKindPresent);
  EXPECT_FALSE(facts.back().ProcessExitCodePresent);
  ASSERT_TRUE(facts.back().Cause);
  EXPECT_TRUE(Is(*facts.back().Cause, ErrUnknown()));
  EXPECT_EQ(facts.back().CodeKind, "none");
}

TEST_F(WebViewHost, PlainMessagesAreEchoedAfterTheCallback) {
  ASSERT_EQ(EmbedExit(), -1);
  std::vector<std::string> got;
  host->MessageCallback = [&](const std::string& m, WebRuntime&, WebMessageArgs*) {
    got.push_back(m);
    EXPECT_TRUE(runtime.posted.empty());
  };
  FakeWebMessage m = FakeWebMessage::String("ping");
  host->MessageReceived(&m);
  EXPECT_EQ(got, std::vector<std::string>{"ping"});
  EXPECT_EQ(runtime.posted, std::vector<std::u16string>{u"ping"});
}

TEST_F(WebViewHost, OperationsAfterStartup) {
  ASSERT_EQ(EmbedExit(), -1);
  host->SetPadding({});
  EXPECT_EQ(runtime.resizes, 0);
  host->SetPadding({1, 2, 3, 4});
  EXPECT_EQ(runtime.bounds, (Rect{1, 2, 797, 596}));
  EXPECT_EQ(runtime.resizes, 1);
  host->SetPadding({1, 2, 3, 4});
  EXPECT_EQ(runtime.resizes, 1);
  EXPECT_EQ(host->Bounds(), (Rect{1, 2, 797, 596}));
  runtime.codes["GetClientRect"] = kEFail;
  host->Resize();
  EXPECT_EQ(logs.back(), "[WebView2] Resize failed to get client rect: winapi error #2147500037");
  host->SetBackgroundColour(1, 2, 3, 128);
  EXPECT_EQ(runtime.background_alpha, 255);
  host->SetBackgroundColour(1, 2, 3, 0);
  EXPECT_EQ(runtime.background_alpha, 0);
  host->ShuttingDown();
  host->Eval("1");
  EXPECT_TRUE(runtime.executed.empty());
}

TEST_F(WebViewHost, DevToolsCalls) {
  ASSERT_EQ(EmbedExit(), -1);
  runtime.codes["CallDevToolsProtocolMethod"] = kENotImpl;
  int calls = 0;
  auto refused = host->CallDevTools("Network.enable", "{}", [&](const std::string&, const std::optional<Error>&) { ++calls; });
  ASSERT_FALSE(refused);
  EXPECT_TRUE(Is(refused.error(), ErrUnsupportedCapability()));
  runtime.codes["CallDevToolsProtocolMethod"] = kEAbort;
  refused = host->CallDevToolsForSession("s1", "Network.enable", "{}", [&](const std::string&, const std::optional<Error>&) { ++calls; });
  ASSERT_FALSE(refused);
  EXPECT_EQ(nativeerror::CodeOf(refused.error()), static_cast<uint32_t>(kEAbort));
  runtime.codes.erase("CallDevToolsProtocolMethod");
  runtime.codes["DevToolsCompletion"] = kEFail;
  std::optional<Error> got;
  std::string result = "unset";
  ASSERT_TRUE(host->CallDevTools("Network.enable", "{}", [&](const std::string& r, const std::optional<Error>& e) {
    ++calls;
    result = r;
    got = e;
  }));
  runtime.fake_loop().RunPending();
  EXPECT_EQ(calls, 1);
  EXPECT_EQ(result, "");
  ASSERT_TRUE(got);
  EXPECT_EQ(nativeerror::CodeOf(*got), static_cast<uint32_t>(kEFail));
}

struct DevToolsEvent final : DevToolsEventArgs {
  HRESULT session_hr = kSOk;
  Text session = u"S1";
  HRESULT parameters_hr = kSOk;
  HRESULT GetSessionId(Text* out) override { *out = session; return session_hr; }
  HRESULT GetParameterObjectAsJson(Text* out) override { *out = u"{\"requestId\":\"7\"}"; return parameters_hr; }
};

TEST_F(WebViewHost, DevToolsEvents) {
  ASSERT_EQ(EmbedExit(), -1);
  struct Got {
    std::string session, parameters;
    bool failed;
  };
  std::vector<Got> got;
  auto unsubscribe = host->OnDevTools("Network.requestWillBeSent",
                                      [&](const std::string& s, const std::string& p, const std::optional<Error>& e) {
                                        got.push_back({s, p, e.has_value()});
                                      });
  ASSERT_TRUE(unsubscribe);
  struct Case {
    HRESULT session_hr, parameters_hr;
    std::string session, parameters;
    bool failed;
  } cases[] = {
      {kSOk, kSOk, "S1", "{\"requestId\":\"7\"}", false},
      {kENoInterface, kSOk, "", "{\"requestId\":\"7\"}", false},  // an older runtime
      {kEFail, kSOk, "", "", true},
      {kSOk, kEFail, "S1", "", true},
  };
  for (const Case& c : cases) {
    DevToolsEvent e;
    e.session_hr = c.session_hr;
    e.parameters_hr = c.parameters_hr;
    runtime.DeliverDevToolsEvent(u"Network.requestWillBeSent", e);
    ASSERT_FALSE(got.empty());
    EXPECT_EQ(got.back().session, c.session);
    EXPECT_EQ(got.back().parameters, c.parameters);
    EXPECT_EQ(got.back().failed, c.failed);
  }
  EXPECT_EQ(got.size(), 4u);
  runtime.codes["RemoveDevToolsProtocolEventReceived"] = kEFail;
  EXPECT_FALSE((*unsubscribe)());
  EXPECT_TRUE((*unsubscribe)());
  EXPECT_EQ(runtime.devtools_removals, 1);
  runtime.codes["AddDevToolsProtocolEventReceived"] = kENotImpl;
  auto refused = host->OnDevTools("Network.loadingFinished", [](auto&, auto&, auto&) {});
  ASSERT_FALSE(refused);
  EXPECT_TRUE(Is(refused.error(), ErrUnsupportedCapability()));
}

TEST_F(WebViewHost, VersionGatedSettings) {
  struct Case {
    const char* version;
    bool swipe, autofill;
  } cases[] = {
      {"94.0.992.30", false, false},
      {"94.0.992.31", true, false},
      {"100.0.1185.39", true, true},
      {"not a version", false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.version);
    SetUp();
    runtime.settings.clear();
    runtime.version = c.version;
    ASSERT_EQ(EmbedExit(), -1);
    Status swipe = host->PutIsSwipeNavigationEnabled(true);
    Status autofill = host->PutIsGeneralAutofillEnabled(true);
    Status drag = host->AllowExternalDrag(true);
    EXPECT_EQ(bool(swipe), c.swipe);
    EXPECT_EQ(bool(autofill), c.autofill);
    EXPECT_EQ(bool(drag), c.autofill);
    if (!autofill) {
      EXPECT_TRUE(Is(autofill.error(), ErrUnsupportedCapability()));
    }
    // Below its version a feature leaves the settings untouched.
    EXPECT_EQ(runtime.settings.count(WebRuntime::Setting::kGeneralAutofill), c.autofill ? 1u : 0u);
    EXPECT_EQ(runtime.settings.count(WebRuntime::Setting::kSwipeNavigation), c.swipe ? 1u : 0u);
    auto read = host->GetIsSwipeNavigationEnabled();
    EXPECT_EQ(bool(read), c.swipe);
    if (read) {
      EXPECT_TRUE(*read);
    }
  }
}

TEST_F(WebViewHost, PermissionAnswers) {
  ASSERT_EQ(EmbedExit(), -1);
  struct Case {
    int32_t kind;
    std::optional<uint32_t> global;
    uint32_t want;
  } cases[] = {
      {3, std::nullopt, 1},  // the per-kind answer
      {4, std::nullopt, 0},  // no answer: the runtime's default state
      {3, 2u, 2},            // the global answer wins
      {4, 2u, 2},
  };
  host->SetPermission(3, 1);
  for (const Case& c : cases) {
    if (c.global) host->SetGlobalPermission(*c.global);
    FakePermission p;
    p.kind = c.kind;
    host->PermissionRequested(&p);
    EXPECT_EQ(p.state, c.want) << c.kind;
  }
}

TEST_F(WebViewHost, AcceleratorKeys) {
  ASSERT_EQ(EmbedExit(), -1);
  std::vector<uint32_t> seen;
  host->AcceleratorKeyCallback = [&](uint32_t key, uint32_t) {
    seen.push_back(key);
    return true;
  };
  struct Case {
    const char* name;
    uint32_t kind;
    bool was_down;
    std::optional<bool> handled;
    size_t calls;
  } cases[] = {
      {"key down", 0, false, true, 1},
      {"system key down", 2, false, true, 2},
      {"auto-repeat", 0, true, std::nullopt, 2},
      {"key up", 1, false, false, 2},
  };
  for (const Case& c : cases) {
    FakeKey k;
    k.kind = c.kind;
    k.was_down = c.was_down;
    host->AcceleratorKeyPressed(&k);
    EXPECT_EQ(k.handled, c.handled) << c.name;
    EXPECT_EQ(seen.size(), c.calls) << c.name;
  }
}

TEST_F(WebViewHost, CompositionOnlyOperationsOnAWindowedHost) {
  ASSERT_EQ(EmbedExit(), -1);
  auto hit = host->GetNonClientRegionAtPoint(5, 5);  // runtime 120: below the hit tests' version
  ASSERT_TRUE(hit);
  EXPECT_FALSE(hit->found);
  Status mouse = host->SendMouseInput(0x200, 0, 0, 5, 5);
  ASSERT_FALSE(mouse);
  EXPECT_EQ(mouse.error().Text(), "webview2 composition controller is not initialized");
  EXPECT_TRUE(Is(host->PutIsNonClientRegionSupportEnabled(true).error(), ErrUnsupportedCapability()));
  auto retained = host->RetainEmbeddedChrome();
  ASSERT_FALSE(retained);
  EXPECT_EQ(retained.error().Text(), "embedded chrome: document-unavailable/document");
}

TEST_F(WebViewHost, EmbeddedChromeFence) {
  runtime.environment3 = true;
  host->CompositionControllerEnabled = true;
  Configure();
  ASSERT_EQ(EmbedExit(), -1);
  ASSERT_TRUE(host->CompositionControllerEnabled);
  EmbeddedChromeObservation o;
  ASSERT_TRUE(host->SampleEmbeddedChrome(o));
  EXPECT_TRUE(o.Ready);
  EXPECT_EQ(o.DocumentEpoch, 1u);
  EXPECT_EQ(o.Scale, 1.5);
  auto target = host->RetainEmbeddedChrome();
  ASSERT_TRUE(target) << target.error().Text();
  EXPECT_TRUE((*target)->Matches(*host));
  auto other_runtime = std::make_unique<FakeRuntime>(clock);
  Chromium other(*other_runtime);
  EXPECT_FALSE((*target)->Matches(other));

  auto fence = (*target)->Commit();
  ASSERT_TRUE(fence);
  auto second = (*target)->Commit();
  ASSERT_FALSE(second);
  EXPECT_TRUE(Is(second.error(), ErrCompositionFenceUnavailable()));
  auto pending = (*target)->Close();
  ASSERT_FALSE(pending);
  EXPECT_TRUE(Is(pending.error(), ErrCompositionFencePending()));
  // A close that waits for the fence waits until its context ends, then gives up with the target
  // still open.
  {
    FakeClock waits;
    auto [settling, stop] = WithTimeout(Context::Background(waits), std::chrono::seconds(5));
    std::atomic<bool> returned{false};
    Status waited = Ok();
    std::thread closer([&, &settling = settling] {
      waited = (*target)->CloseWhenSettled(settling);
      returned = true;
    });
    waits.Advance(std::chrono::seconds(4));
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    EXPECT_FALSE(returned.load()) << "the close did not wait for its context";
    waits.Advance(std::chrono::seconds(1));
    closer.join();
    ASSERT_FALSE(waited);
    EXPECT_TRUE(Is(waited.error(), ErrCompositionFencePending()));
    EXPECT_TRUE((*target)->Matches(*host));
  }
  runtime.ReleaseFence(kSOk);
  auto ctx = Context::Background();
  auto result = (*fence)->Receive(ctx);
  ASSERT_TRUE(result);
  EXPECT_TRUE(*result);
  // The fence task clears its mark before it reports, so the close after the result succeeds.
  EXPECT_TRUE((*target)->Close());
  EXPECT_TRUE((*target)->Close());
  EXPECT_FALSE((*target)->Matches(*host));
  EXPECT_TRUE(Is((*target)->Commit().error(), ErrCompositionFenceUnavailable()));

  // A close waiting for a fence that is painted meanwhile closes as soon as it is.
  auto waiting = host->RetainEmbeddedChrome();
  ASSERT_TRUE(waiting) << waiting.error().Text();
  auto painted = (*waiting)->Commit();
  ASSERT_TRUE(painted);
  std::thread painter([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    runtime.ReleaseFence(kSOk);
  });
  const auto began = std::chrono::steady_clock::now();
  Status settled = (*waiting)->CloseWhenSettled(Context::Background());  // no end of its own
  const auto took = std::chrono::steady_clock::now() - began;
  painter.join();
  EXPECT_TRUE(settled) << settled.error().Text();
  EXPECT_LT(took, std::chrono::seconds(60));
  EXPECT_FALSE((*waiting)->Matches(*host));
  ASSERT_TRUE((*painted)->Receive(ctx));

  // Cursor changes reach the callback; S_FALSE counts as success under the composition rule.
  std::vector<std::pair<uint64_t, uint32_t>> cursors;
  host->SetCursorChangedCallback([&](uint64_t c, uint32_t id) { cursors.emplace_back(c, id); });
  runtime.codes["GetSystemCursorId"] = kSFalse;
  host->CursorChanged();
  EXPECT_EQ(cursors, (std::vector<std::pair<uint64_t, uint32_t>>{{0x1234, 32512}}));
  EXPECT_NE(std::find(runtime.handlers.begin(), runtime.handlers.end(), Event::kCursorChanged), runtime.handlers.end());

  // Revocation: retaining is refused even though composition is ready.
  host->ShuttingDown();
  auto revoked = host->RetainEmbeddedChrome();
  ASSERT_FALSE(revoked);
  EXPECT_EQ(revoked.error().Text(), "embedded chrome: document-revoked/document");
}

}  // namespace
}  // namespace kiv::shell::webview

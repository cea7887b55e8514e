// Product documents: configuration, installation during start-up, the guarded event paths and
// revocation. Once revoked, a document's web view is held shut: every later navigation, frame
// navigation and pop-up is cancelled without asking the program, so a revoked window can never
// browse on.
#include <limits>

#include "shell/nativeerror/nativeerror.h"
#include "shell/webview/chromium.h"

namespace kiv::shell::webview {

namespace ne = nativeerror;

Status Chromium::ConfigureProductDocument(ProductDocumentOptions options) {
  if (webview_ || options.Source.empty() || options.Source.size() > kMaxProductSourceBytes ||
      !options.Navigate || !options.Message || !options.Invalidate) {
    return Fail(ErrInvalidProductDocument());
  }
  if (productDocumentEpoch_ == std::numeric_limits<uint64_t>::max()) return Fail(ErrProductEpochExhausted());
  ++productDocumentEpoch_;
  productDocument_ = std::move(options);
  return Ok();
}

bool Chromium::installProductDocument() {
  if (!webview_ || productRevoked_) {
    StartupDiagnostic f = startupFact("document", "install", "revoked");
    f.Failed = true;
    emitStartup(std::move(f));
    return false;
  }
  struct Step {
    const char* operation;
    Event event;
  };
  for (const Step& s : {Step{"register-message", Event::kWebMessageReceived},
                        Step{"register-navigation-start", Event::kNavigationStarting},
                        Step{"register-navigation-complete", Event::kNavigationCompleted},
                        Step{"register-process-failed", Event::kProcessFailed}}) {
    Status st = Check(Rule::kNonZero, runtime_.AddHandler(s.event));
    startupCOMResult("document", s.operation, st ? std::nullopt : std::optional<Error>(st.error()));
    if (!st) return false;
  }
  for (const Step& s : {Step{"register-frame", Event::kFrameNavigationStarting},
                        Step{"register-new-window", Event::kNewWindowRequested}}) {
    HRESULT hr = runtime_.AddHandler(s.event);
    startupHRESULT("document", s.operation, hr, true);
    if (hr < 0) return false;
  }
  startupRequestReturned_ = false;
  startupCallbackEntered_ = false;
  emitStartup(startupFact("document", "script-request-entry", "ok"));
  auto script = ToUtf16(productDocument_->Source);
  Status st = script ? Check(Rule::kNonZero, runtime_.AddScriptToExecuteOnDocumentCreated(*script, true))
                     : Status(Fail(script.error()));
  startupRequestReturned_ = true;
  startupCOMResult("document", "script-request-return", st ? std::nullopt : std::optional<Error>(st.error()));
  if (!st) return false;
  bool ready = pumpStartup("document", kStartupPumpTimeout, [this]() -> std::string {
    if (productRevoked_) return "revoked";
    if (!productScriptDone_) return "";
    return productScriptOK_ ? "ready" : "script-failed";
  });
  if (ready && productScriptDone_ && productScriptOK_ && !productRevoked_) return true;
  invalidateProduct();
  return false;
}

HRESULT Chromium::AddScriptToExecuteOnDocumentCreatedCompleted(HRESULT hr, const Text& id) {
  if (productScriptDone_ || productRevoked_) {
    StartupDiagnostic f = startupFact("document", "script-completion-ignored", "observed");
    f.CodeKind = "hresult";
    f.CodePresent = true;
    f.Code = static_cast<uint32_t>(hr);
    f.Nonnil = id.has_value();
    emitStartup(std::move(f));
    return kSOk;
  }
  startupCallbackEntered_ = true;
  productScriptDone_ = true;
  auto text = BoundedUtf16(id ? id->c_str() : nullptr, kProductTextLimit);
  productScriptOK_ = hr >= 0 && text && !text->empty();
  StartupDiagnostic f = startupFact("document", "script-completion", "ok");
  f.CodeKind = "hresult";
  f.CodePresent = true;
  f.Code = static_cast<uint32_t>(hr);
  f.Nonnil = id.has_value();
  if (!productScriptOK_) {
    f.Reason = "script-failed";
    f.Failed = true;
    if (hr < 0) f.Cause = ne::New(ne::kHresult, ne::PlatformError(static_cast<uint32_t>(hr)));
  }
  emitStartup(std::move(f));
  if (!productScriptOK_) invalidateProduct();
  return kSOk;
}

void Chromium::invalidateProduct() {
  if (!productDocument_ || productRevoked_) return;
  productRevoked_ = true;
  emitStartup(startupFact("document", "revocation", "revoked"));
  productDocument_->Invalidate();
}

namespace {

// Cancels a navigation; the web view is stopped when the cancel cannot be written.
void CancelNavigation(WebRuntime& runtime, NavigationStartingArgs* args) {
  if (args == nullptr || args->PutCancel(true) != kSOk) runtime.Stop();
}

}  // namespace

HRESULT Chromium::NavigationStarting(NavigationStartingArgs* args) {
  if (!productDocument_) {
    if (NavigationStartingCallback) NavigationStartingCallback(runtime_);
    return kSOk;
  }
  if (productRevoked_) {
    CancelNavigation(runtime_, args);
    return kSOk;
  }
  bool approved = false;
  if (args != nullptr) {
    Text uri;
    bool redirected = false;
    uint64_t id = 0;
    if (args->GetUri(&uri) == kSOk && args->GetIsRedirected(&redirected) == kSOk &&
        args->GetNavigationId(&id) == kSOk) {
      auto text = BoundedUtf16(uri ? uri->c_str() : nullptr, kProductTextLimit);
      approved = text && productDocument_->Navigate(*text, redirected, id);
    }
  }
  if (!approved) {
    invalidateProduct();
    CancelNavigation(runtime_, args);
  }
  return kSOk;
}

HRESULT Chromium::FrameNavigationStarting(NavigationStartingArgs* args) {
  if (!productDocument_) return kSOk;
  invalidateProduct();
  CancelNavigation(runtime_, args);
  return kSOk;
}

HRESULT Chromium::NewWindowRequested(NewWindowArgs* args) {
  if (!productDocument_) return kSOk;
  invalidateProduct();
  if (args != nullptr) args->PutHandled(true);
  return kSOk;
}

HRESULT Chromium::NavigationCompleted(NavigationCompletedArgs* args) {
  if (productDocument_) {
    if (productRevoked_) return kSOk;
    if (args == nullptr) {
      invalidateProduct();
      return kSOk;
    }
    bool success = false;
    if (args->GetIsSuccess(&success) != kSOk || !success) invalidateProduct();
  }
  if (NavigationCompletedCallback) NavigationCompletedCallback(runtime_, args);
  return kSOk;
}

HRESULT Chromium::ProcessFailed(ProcessFailedArgs* args) {
  if (args != nullptr) {
    StartupDiagnostic f = startupFact("document", "process-failed", "observed");
    int32_t kind = -1;
    HRESULT khr = args->GetProcessFailedKind(&kind);
    std::optional<Error> kind_err;
    if (khr != kSOk) {
      kind_err = ne::PlatformError(static_cast<uint32_t>(khr));
    } else if (kind == -1) {
      kind_err = ErrUnknown();
    } else {
      f.ProcessKindPresent = true;
      f.ProcessKind = static_cast<uint32_t>(kind);
    }
    int32_t exit_code = 0;
    if (args->GetExitCode(&exit_code) >= 0) {
      f.ProcessExitCodePresent = true;
      f.ProcessExitCode = static_cast<uint32_t>(exit_code);
    }
    f.Cause = ne::Wrap(ne::kHresult, kind_err);
    ne::FactCodes codes = ne::Facts(f.Cause);
    f.CodeKind = codes.kind;
    f.CodePresent = codes.present;
    f.Code = codes.code;
    emitStartup(std::move(f));
  }
  if (productDocument_ && productRevoked_) return kSOk;
  invalidateProduct();
  if (ProcessFailedCallback) ProcessFailedCallback(runtime_, args);
  return kSOk;
}

HRESULT Chromium::MessageReceived(WebMessageArgs* args) {
  if (args == nullptr) return kSOk;
  if (productDocument_) {
    if (productRevoked_ || !productScriptOK_) return kSOk;
    auto message = GetWebMessageStringBounded(*args, kProductMessageLimit);
    if (!message) return kSOk;
    auto source = GetSourceBounded(*args, kProductTextLimit);
    if (!source) return kSOk;
    productDocument_->Message(*message, *source);
    return kSOk;
  }
  auto message = TryGetWebMessageAsString(*args);
  if (!message) {
    Log("[WebView2] dropping malformed web message: " + message.error().Text());
    return kSOk;
  }
  if (!HasCapability("113.0.1774.30")) {
    if (MessageCallback) MessageCallback(*message, runtime_, args);
  } else {
    uint32_t count = 0;
    HRESULT hr = args->GetAdditionalObjects(&count);
    bool objects = hr == kSOk;
    if (!objects) {
      Log("[WebView2] failed to read additional objects, delivering message without them: " +
          ne::PlatformError(static_cast<uint32_t>(hr)).Text());
    }
    if (objects && MessageWithAdditionalObjectsCallback) {
      MessageWithAdditionalObjectsCallback(*message, runtime_, args);
    } else if (MessageCallback) {
      MessageCallback(*message, runtime_, args);
    }
  }
  auto echo = ToUtf16(*message);
  HRESULT post = echo ? runtime_.PostWebMessageAsString(*echo) : kEInvalidArg;
  if (post != kSOk && post != 997) {
    Log("[WebView2] PostWebMessageAsString failed: " + ne::PlatformError(static_cast<uint32_t>(post)).Text());
  }
  return kSOk;
}

}  // namespace kiv::shell::webview

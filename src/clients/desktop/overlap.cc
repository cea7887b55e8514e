#include "clients/desktop/overlap.h"

#include <algorithm>
#include <atomic>
#include <memory>
#include <array>

#include <fmt/format.h>

#include "platform/winerror/winerror.h"
#include "shell/application/embedded_chrome.h"
#include "shell/webview/chromium.h"

namespace kiv::clients::desktop {

namespace {

constexpr std::array<std::string_view, 2> kPhases = {"controller", "document"};
constexpr std::array<std::string_view, 9> kReasons = {"ok",      "api-failed", "observed",    "ready",        "timeout",
                                                      "quit",    "wait-failed", "revoked",    "script-failed"};
constexpr std::array<std::string_view, 3> kCodeKinds = {"hresult", "win32", "none"};
constexpr std::array<std::string_view, 46> kOperations = {
    "add-accelerator-key-pressed", "add-contains-full-screen-element-changed", "add-cursor-changed",
    "add-navigation-completed", "add-navigation-starting", "add-permission-requested", "add-process-failed",
    "add-web-message-received", "add-web-resource-requested", "commit", "composition-completion",
    "composition-request-entry", "composition-request-return", "controller-initialized", "controller-interface",
    "dcomp-device", "dcomp-target", "dcomp-visual", "environment3-interface", "get-core-webview", "put-bounds-mode",
    "nonclient-support", "ordinary-request-entry", "ordinary-request-return", "environment-completion",
    "environment-request", "module-filename", "browser-path", "runtime-version", "install", "ordinary-completion",
    "process-failed", "pump", "register-frame", "register-message", "register-navigation-complete",
    "register-navigation-start", "register-new-window", "register-process-failed", "revocation",
    "root-visual-target", "script-completion", "script-completion-ignored", "script-request-entry",
    "script-request-return", "set-root"};

template <std::size_t N>
bool In(const std::array<std::string_view, N>& set, std::string_view v) {
  return std::find(set.begin(), set.end(), v) != set.end();
}

std::string_view Tf(bool b) { return b ? "true" : "false"; }

void Write(const OverlapDiagnostics& out, std::string line) {
  if (out.write) out.write(std::move(line));
}

}  // namespace

std::string OverlapStartLine(std::string_view step, std::string_view state, std::string_view reason) {
  return fmt::format("KIV_OVERLAP_START step={} state={} reason={}\n", step, state, reason);
}

void WriteOverlap(const OverlapDiagnostics& out, std::string_view step, std::string_view state,
                  std::string_view reason) {
  Write(out, OverlapStartLine(step, state, reason));
}

OverlapRecognition overlapStartupDiagnostic(const OverlapDiagnostics& out, const Error& err) {
  const auto* d = As<shell::webview::StartupDiagnostic>(err);
  if (d == nullptr) return {};
  if (d->Operation == "process-failed" && out.webview_failure) {
    out.webview_failure(d->ProcessKindPresent, d->ProcessKind, d->ProcessExitCodePresent, d->ProcessExitCode);
  }
  if (d->Terminal) return {true, true};
  // A step that went as it should (every step of a normal start) writes nothing.
  const bool routine = !d->Failed && (d->Reason == "ok" || d->Reason == "ready");
  if (!routine && In(kPhases, d->Phase) && In(kReasons, d->Reason) && In(kCodeKinds, d->CodeKind) &&
      In(kOperations, d->Operation)) {
    Write(out, fmt::format("KIV_OVERLAP_WEBVIEW phase={} operation={} reason={} pid={} elapsed-ms={} code-kind={} "
                           "code-present={} code={:08x} nonnil={} initialized={} request-returned={} "
                           "callback-entered={} done={} ok={} revoked={} last-wait={:08x} wakes={} dispatches={} "
                           "process-kind-present={} process-kind={} failed={} first-failure={}\n",
                           d->Phase, d->Operation, d->Reason, d->PID, d->ElapsedMS, d->CodeKind, Tf(d->CodePresent),
                           d->Code, Tf(d->Nonnil), Tf(d->Initialized), Tf(d->RequestReturned),
                           Tf(d->CallbackEntered), Tf(d->Done), Tf(d->OK), Tf(d->Revoked), d->LastWait, d->WakeCount,
                           d->DispatchCount, Tf(d->ProcessKindPresent), d->ProcessKind, Tf(d->Failed),
                           Tf(d->FirstFailure)));
  }
  return {true, false};
}

void overlapStartupError(const OverlapDiagnostics& out, std::string_view step, const Error& err) {
  // A fatal frame wraps its inner error, so the chain searched below is the inner one's too.
  const std::uint32_t code = platform::WinErrorOf(err);
  const std::string os = code != 0 ? fmt::format("os-code-{:08x}", code) : std::string("unknown-os-code");
  namespace app = shell::application;
  if (const auto* c = As<app::EmbeddedChromeAcquisitionError>(err)) {
    Write(out, OverlapStartLine(step, "failed", fmt::format("{}-{}-{}", c->Stage, c->Reason, os)));
    Write(out, fmt::format("KIV_OVERLAP_CHROME stage={} reason={} operation={} resource-unknown={} owner-closed={} "
                           "owner-destroyed={} composition-observed={} composition-ready={}\n",
                           c->Stage, c->Reason, c->Operation.empty() ? "none" : c->Operation, Tf(c->ResourceUnknown),
                           Tf(c->OwnerClosed), Tf(c->OwnerDestroyed), Tf(c->CompositionObserved),
                           Tf(c->CompositionReady)));
    return;
  }
  std::string_view cls = "unclassified";
  if (Is(err, app::ErrEmbeddedCompositionStale())) {
    cls = "stale-owner";
  } else if (Is(err, app::ErrEmbeddedCompositionUnresolved())) {
    cls = "duplicate-or-pending-lease";
  } else if (Is(err, app::ErrEmbeddedCompositionUnsupported())) {
    cls = "composition-unavailable";
  }
  Write(out, OverlapStartLine(step, "failed", fmt::format("{}-{}", cls, os)));
}

std::function<void(const Error&)> FrameworkErrorHandler(OverlapDiagnostics out, FrameworkBreadcrumb breadcrumb,
                                                        std::function<void(const Error&)> previous) {
  auto count = std::make_shared<std::atomic<std::uint32_t>>(0);
  return [out = std::move(out), breadcrumb = std::move(breadcrumb), previous = std::move(previous),
          count](const Error& err) {
    const OverlapRecognition seen = overlapStartupDiagnostic(out, err);
    if (!seen.recognised) {
      if (count->fetch_add(1) + 1 <= kMaxFrameworkLines) overlapStartupError(out, "framework", err);
      if (previous) {
        if (breadcrumb) breadcrumb("framework-error", "framework-error-dispatch", 1);
        previous(err);
      }
    } else if (seen.terminal && previous) {
      if (breadcrumb) breadcrumb("framework-error", "terminal-startup-failure", 1);
      previous(err);
    }
  };
}

}  // namespace kiv::clients::desktop

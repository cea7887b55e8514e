// Start-up failures of the desktop client's window, web view and native composition as single
// diagnostic lines: a web-view start-up fact carried by an error, and the failed state of a named
// start-up step with a short classified reason. Neither waits or fails: lines go to the writer
// given, which must not block (a full queue drops the line).
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "base/error/error.h"

namespace kiv::clients::desktop {

struct OverlapDiagnostics {
  // One line, ending in "\n"; must not block.
  std::function<void(std::string line)> write;
  // The process's record of a failed web view process.
  std::function<void(bool kind_present, std::uint32_t kind, bool exit_code_present, std::uint32_t exit_code)>
      webview_failure;
};

// "KIV_OVERLAP_START step=<step> state=<state> reason=<reason>\n"
std::string OverlapStartLine(std::string_view step, std::string_view state, std::string_view reason);
void WriteOverlap(const OverlapDiagnostics& out, std::string_view step, std::string_view state,
                  std::string_view reason);

struct OverlapRecognition {
  bool recognised = false;
  bool terminal = false;
  bool operator==(const OverlapRecognition&) const = default;
};

// A web-view start-up fact in the error's chain: a "process-failed" fact is recorded as a web
// view failure; a terminal fact answers (true, true) without a line; a fact inside the accepted
// vocabularies that failed, or whose reason is other than "ok" and "ready", writes one
// "KIV_OVERLAP_WEBVIEW" line (the steps of a start that went well write none). No fact:
// (false, false).
OverlapRecognition overlapStartupDiagnostic(const OverlapDiagnostics& out, const Error& err);

// The failed state of a start-up step: with an embedded chrome acquisition refusal in the chain,
// "KIV_OVERLAP_START" with stage-reason-oscode and a "KIV_OVERLAP_CHROME" line; otherwise
// "KIV_OVERLAP_START" with the embedded composition class (or "unclassified") and the OS code
// text ("os-code-%08x" of a Windows error number in the chain, else "unknown-os-code").
void overlapStartupError(const OverlapDiagnostics& out, std::string_view step, const Error& err);

// The window shell's error handler in front of `previous`: an error carrying a web-view start-up
// fact is recorded by overlapStartupDiagnostic and passed on only when terminal; any other error
// counts as a framework error, whose first 16 get a "framework" step line, and is passed on. Each
// error passed on gets the breadcrumb ("framework-error", why, 1) first.
inline constexpr std::uint32_t kMaxFrameworkLines = 16;
using FrameworkBreadcrumb = std::function<void(std::string_view step, std::string_view reason, std::uint32_t code)>;
std::function<void(const Error&)> FrameworkErrorHandler(OverlapDiagnostics out, FrameworkBreadcrumb breadcrumb,
                                                        std::function<void(const Error&)> previous);

}  // namespace kiv::clients::desktop

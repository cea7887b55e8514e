#include "clients/desktop/overlap.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/winerror/winerror.h"
#include "shell/application/diagnostics.h"
#include "shell/application/embedded_chrome.h"
#include "shell/webview/chromium.h"

namespace kiv::clients::desktop {
namespace {

struct Capture {
  std::vector<std::string> lines;
  std::vector<std::string> failures;
  OverlapDiagnostics out() {
    OverlapDiagnostics d;
    d.write = [this](std::string line) { lines.push_back(std::move(line)); };
    d.webview_failure = [this](bool kp, std::uint32_t k, bool ep, std::uint32_t e) {
      failures.push_back(std::to_string(kp) + "/" + std::to_string(k) + "/" + std::to_string(ep) + "/" +
                         std::to_string(e));
    };
    return d;
  }
};

shell::webview::StartupDiagnostic Fact() {
  shell::webview::StartupDiagnostic d;
  d.Phase = "document";
  d.Operation = "script-request-entry";
  d.Reason = "timeout";
  d.CodeKind = "hresult";
  d.PID = 42;
  d.ElapsedMS = 1500;
  d.CodePresent = true;
  d.Code = 0x80070005;
  d.Initialized = true;
  d.LastWait = 0x102;
  d.WakeCount = 3;
  d.DispatchCount = 7;
  d.FirstFailure = true;
  return d;
}

TEST(OverlapStartupDiagnosticTest, WritesOneLineForAFactInsideTheVocabularies) {
  Capture c;
  const Error err = Error::Wrap("composition: ", Fact().ToError());
  EXPECT_EQ(overlapStartupDiagnostic(c.out(), err), (OverlapRecognition{true, false}));
  ASSERT_EQ(c.lines.size(), 1u);
  EXPECT_EQ(c.lines[0],
            "KIV_OVERLAP_WEBVIEW phase=document operation=script-request-entry reason=timeout pid=42 elapsed-ms=1500 "
            "code-kind=hresult code-present=true code=80070005 nonnil=false initialized=true request-returned=false "
            "callback-entered=false done=false ok=false revoked=false last-wait=00000102 wakes=3 dispatches=7 "
            "process-kind-present=false process-kind=0 failed=false first-failure=true\n");
  EXPECT_TRUE(c.failures.empty());
}

TEST(OverlapStartupDiagnosticTest, RecognisesWithoutALineOutsideTheVocabulariesOrWhenTerminal) {
  struct Row {
    const char* name;
    void (*change)(shell::webview::StartupDiagnostic&);
    OverlapRecognition want;
  } rows[] = {
      {"unknown operation", [](shell::webview::StartupDiagnostic& d) { d.Operation = "navigate"; }, {true, false}},
      {"unknown phase", [](shell::webview::StartupDiagnostic& d) { d.Phase = "window"; }, {true, false}},
      {"unknown reason", [](shell::webview::StartupDiagnostic& d) { d.Reason = "late"; }, {true, false}},
      {"unknown code kind", [](shell::webview::StartupDiagnostic& d) { d.CodeKind = "errno"; }, {true, false}},
      {"terminal", [](shell::webview::StartupDiagnostic& d) { d.Terminal = true; }, {true, true}},
      // The steps of a start that goes well.
      {"ok", [](shell::webview::StartupDiagnostic& d) { d.Reason = "ok"; }, {true, false}},
      {"ready", [](shell::webview::StartupDiagnostic& d) { d.Reason = "ready"; }, {true, false}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    Capture c;
    auto d = Fact();
    row.change(d);
    EXPECT_EQ(overlapStartupDiagnostic(c.out(), d.ToError()), row.want);
    EXPECT_TRUE(c.lines.empty());
  }
  // A failed step, and a step the start saw happen, keep their line whatever the reason.
  for (const char* reason : {"ok", "ready", "observed", "revoked"}) {
    SCOPED_TRACE(reason);
    Capture c;
    auto d = Fact();
    d.Reason = reason;
    d.Failed = d.Reason == "ok" || d.Reason == "ready";
    EXPECT_EQ(overlapStartupDiagnostic(c.out(), d.ToError()), (OverlapRecognition{true, false}));
    ASSERT_EQ(c.lines.size(), 1u);
    EXPECT_NE(c.lines[0].find(std::string(" reason=") + reason + " "), std::string::npos) << c.lines[0];
  }
  Capture none;
  EXPECT_EQ(overlapStartupDiagnostic(none.out(), Error::New("window gone")), (OverlapRecognition{false, false}));
  EXPECT_TRUE(none.lines.empty());
}

TEST(OverlapStartupDiagnosticTest, RecordsAFailedWebViewProcessEvenWhenTerminal) {
  Capture c;
  auto d = Fact();
  d.Operation = "process-failed";
  d.Terminal = true;
  d.ProcessKindPresent = true;
  d.ProcessKind = 2;
  d.ProcessExitCodePresent = true;
  d.ProcessExitCode = 9;
  EXPECT_EQ(overlapStartupDiagnostic(c.out(), d.ToError()), (OverlapRecognition{true, true}));
  EXPECT_EQ(c.failures, std::vector<std::string>{"1/2/1/9"});
  EXPECT_TRUE(c.lines.empty());
}

TEST(OverlapStartupErrorTest, ClassifiesTheStepFailure) {
  namespace app = shell::application;
  struct Row {
    const char* name;
    Error err;
    std::string want;
  } rows[] = {
      {"windows error only", platform::WinError("open", 5),
       "KIV_OVERLAP_START step=engine state=failed reason=unclassified-os-code-00000005\n"},
      {"plain", Error::New("boom"), "KIV_OVERLAP_START step=engine state=failed reason=unclassified-unknown-os-code\n"},
      {"stale owner inside a fatal frame", app::FatalError(Error::Wrap("x: ", app::ErrEmbeddedCompositionStale()), false),
       "KIV_OVERLAP_START step=engine state=failed reason=stale-owner-unknown-os-code\n"},
      {"unresolved", Error::Wrap("y: ", app::ErrEmbeddedCompositionUnresolved()),
       "KIV_OVERLAP_START step=engine state=failed reason=duplicate-or-pending-lease-unknown-os-code\n"},
      {"unsupported with an os code",
       Error::Join({app::ErrEmbeddedCompositionUnsupported(), platform::WinError("map", 0x57)}),
       "KIV_OVERLAP_START step=engine state=failed reason=composition-unavailable-os-code-00000057\n"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    Capture c;
    overlapStartupError(c.out(), "engine", row.err);
    EXPECT_EQ(c.lines, std::vector<std::string>{row.want});
  }
}

TEST(OverlapStartupErrorTest, AnEmbeddedChromeRefusalWritesTheChromeLine) {
  shell::application::EmbeddedChromeAcquisitionError refusal;
  refusal.Stage = "acquire";
  refusal.Reason = "owner-closed";
  refusal.OwnerClosed = true;
  refusal.CompositionReady = true;
  refusal.Cause = platform::WinError("attach", 6);
  Capture c;
  overlapStartupError(c.out(), "document-source", refusal.ToError());
  EXPECT_EQ(c.lines, (std::vector<std::string>{
                         "KIV_OVERLAP_START step=document-source state=failed reason=acquire-owner-closed-os-code-00000006\n",
                         "KIV_OVERLAP_CHROME stage=acquire reason=owner-closed operation=none resource-unknown=false "
                         "owner-closed=true owner-destroyed=false composition-observed=false composition-ready=true\n"}));
}

TEST(FrameworkErrorHandlerTest, CapsTheFrameworkLinesAndPassesOnWhatMatters) {
  Capture c;
  std::vector<std::string> passed, crumbs;
  auto handler = FrameworkErrorHandler(
      c.out(), [&](std::string_view step, std::string_view reason, std::uint32_t code) {
        crumbs.push_back(std::string(step) + ":" + std::string(reason) + ":" + std::to_string(code));
      },
      [&](const Error& err) { passed.push_back(err.Text()); });
  for (int i = 1; i <= 17; ++i) handler(Error::New("frame " + std::to_string(i)));
  EXPECT_EQ(c.lines.size(), 16u) << "the seventeenth framework error gets no line";
  EXPECT_EQ(passed.size(), 17u) << "every framework error is passed on";
  EXPECT_EQ(passed.back(), "frame 17");
  EXPECT_EQ(crumbs.back(), "framework-error:framework-error-dispatch:1");

  // A start-up fact is only recorded; a terminal one is passed on.
  c.lines.clear();
  passed.clear();
  crumbs.clear();
  handler(Fact().ToError());
  EXPECT_EQ(c.lines.size(), 1u);
  EXPECT_NE(c.lines[0].find("KIV_OVERLAP_WEBVIEW"), std::string::npos);
  EXPECT_TRUE(passed.empty());
  auto terminal = Fact();
  terminal.Terminal = true;
  handler(terminal.ToError());
  EXPECT_EQ(passed.size(), 1u);
  EXPECT_EQ(crumbs, std::vector<std::string>{"framework-error:terminal-startup-failure:1"});

  // Without a previous handler nothing is passed on and no breadcrumb is written.
  Capture alone;
  std::vector<std::string> none;
  auto bare = FrameworkErrorHandler(alone.out(), [&](std::string_view, std::string_view, std::uint32_t) {
    none.push_back("crumb");
  }, nullptr);
  bare(Error::New("frame"));
  EXPECT_EQ(alone.lines.size(), 1u);
  EXPECT_TRUE(none.empty());
}

}  // namespace
}  // namespace kiv::clients::desktop

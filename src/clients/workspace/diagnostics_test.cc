// The producer's stop line and the native stage refusal line: their words and their budgets.
#include "clients/workspace/diagnostics.h"

#include <gtest/gtest.h>

#include "clients/canvas/coordinator.h"
#include "clients/kivsession/diagnostics_testing.h"
#include "clients/workspace/placement.h"

namespace kiv::clients::workspace {
namespace {

std::string Bare(const std::string& line) { return line.substr(0, line.find(" source-utc=")); }

TEST(ProducerDiagnostics, TheCauseWordFollowsTheFirstMatchingError) {
  struct Case {
    std::string phase;
    std::optional<Error> cause;
    std::string word;
  } cases[] = {
      {"replay", canvas::OutcomeUnknown(), "replay"},
      {"commit", Error::Join({errWorkspaceOwnerJoinIncomplete(), DeadlineExceeded()}), "deadline"},
      {"stage", Error::Join({Canceled(), canvas::CurrentnessChanged()}), "cancelled"},
      {"batch", Error::Join({errWorkspaceOwnerJoinIncomplete(), canvas::CurrentnessChanged()}), "snapshot-stale"},
      {"currentness", Error::Wrap("bind: ", ErrWorkspaceMutationNotAdmitted()), "mutation-not-admitted"},
      {"prepare", canvas::CurrentnessSourceUnavailable(), "canvas-source-unavailable"},
      {"prepare", errWorkspaceOwnerJoinIncomplete(), "join-incomplete"},
      {"sideways", Error::New("boom"), "unknown"},
      {"chrome", std::nullopt, "chrome"},
  };
  for (const Case& c : cases) EXPECT_EQ(WorkspaceProducerStopCause(c.phase, c.cause), c.word) << c.phase;
}

TEST(ProducerDiagnostics, StopLinesStopAfterTheBudget) {
  kivsession::CapturedDiagnostics captured;
  ResetWorkspaceDiagnosticsForTesting();
  workspaceProducerStopDiagnostic("later", canvas::OutcomeUnknown());
  kivsession::Diagnostics().Flush(std::chrono::seconds(10));
  std::vector<std::string> lines = captured.Lines("KIV_WORKSPACE_PRODUCER");
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(Bare(lines[0]), "KIV_WORKSPACE_PRODUCER stage=stop phase=unknown cause=unknown");
  for (int i = 0; i < 140; ++i) {
    workspaceProducerStopDiagnostic("stage", errWorkspaceOwnerJoinIncomplete());
    if (i % 32 == 0) kivsession::Diagnostics().Flush(std::chrono::seconds(10));
  }
  kivsession::Diagnostics().Flush(std::chrono::seconds(10));
  EXPECT_EQ(captured.Lines("KIV_WORKSPACE_PRODUCER").size(), size_t(kWorkspaceDiagnosticLines));
}

TEST(StageDiagnostics, RefusalCauses) {
  struct Case {
    std::optional<Error> err;
    std::string word;
  } cases[] = {
      {workspaceStageRefusal{"execution-fence"}.error(), "execution-fence"},
      {Error::Wrap("turn: ", workspaceStageRefusal{"stage-start"}.error()), "stage-start"},
      {workspaceStageRefusal{"elsewhere"}.error(), "native-completion"},
      {Error::New("DOCUMENT_AUTHORITY_REVOKED"), "owner-retired"},
      {ErrWorkspaceMutationNotAdmitted(), "mutation-not-admitted"},
      {canvas::CurrentnessChanged(), "geometry-stale"},
      {canvas::OutcomeUnsupported(), "operation-unsupported"},
      {canvas::OutcomeUnknown(), "receipt-mismatch"},
      {errWorkspaceOwnerJoinIncomplete(), "stage-chain-incomplete"},
      {Canceled(), "cancelled"},
      {DeadlineExceeded(), "deadline"},
      {Error::New("automation unavailable"), "native-unavailable"},
      {Error::New("surface gone"), "native-completion"},
      {std::nullopt, "native-state"},
  };
  for (const Case& c : cases) EXPECT_EQ(WorkspaceStageRefusalCause(c.err), c.word) << c.word;
}

TEST(StageDiagnostics, SuccessWritesNothingAndIsNotCounted) {
  kivsession::CapturedDiagnostics captured;
  ResetWorkspaceDiagnosticsForTesting();
  for (int i = 0; i < 200; ++i) workspaceStageRefusalDiagnostic(kStagePrepare, 2, std::nullopt);
  workspaceStageRefusalDiagnostic(kStageReveal, 3, std::nullopt);
  workspaceStageRefusalDiagnostic(9, 6, workspaceStageRefusal{"processor-fence"}.error());
  kivsession::Diagnostics().Flush(std::chrono::seconds(10));
  std::vector<std::string> lines = captured.Lines("KIV_WORKSPACE_STAGE");
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(Bare(lines[0]), "KIV_WORKSPACE_STAGE stage=refused operation=reveal state=3 cause=native-state");
  EXPECT_EQ(Bare(lines[1]), "KIV_WORKSPACE_STAGE stage=refused operation=unknown state=6 cause=processor-fence");
}

}  // namespace
}  // namespace kiv::clients::workspace

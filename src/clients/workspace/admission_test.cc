#include <gtest/gtest.h>

#include <cmath>

#include "clients/workspace/workspace_testing.h"

namespace kiv::clients::workspace {
namespace {

using testing::Rig;

v3::HistoricalSnapshot BaseSnapshot() {
  v3::HistoricalSnapshot s;
  s.Historical = true;
  s.State = "uninitialised";
  s.ContextGeneration = 4;
  s.Sessions = {{"a", 1, "rdp", "connected", false, true}, {"b", 1, "stream", "connected", false, true}, {"c", 1, "ssh", "connected", true, true},
                {"d", 1, "rdp", "connected", false, false}};
  s.OwnerCoverage = {"incomplete", 0, "not-initialized"};
  s.PresentationEvidence.Status = "unknown";
  s.PresentationEvidence.ReasonCode = "not-initialized";
  s.GeometryEvidence.Status = "unknown";
  s.GeometryEvidence.ReasonCode = "not-initialized";
  s.PreparationGeometry = {"known", 5, 2.0, ""};
  return s;
}

v3::MutationIntent Intent() {
  v3::MutationIntent i;
  i.RendererIntent = 1;
  i.Route = "session";
  i.Foreground = true;
  i.LayoutGeneration = 1;
  i.NativeGeometryRevision = 5;
  i.BackingScale = 2;
  i.Layout.Arrangement = "1x2";
  i.Layout.FocusedSessionID = "a";
  i.Layout.DevicePixelRatio = 2;
  i.CSSToPointRatio = 1;
  i.Layout.Canvases = {testing::NativeCanvas("a", 0), testing::NativeCanvas("b", 800)};
  return i;
}

TEST(ArrangementProposal, OneFieldChangedARow) {
  struct Case {
    const char* name;
    std::function<void(v3::MutationIntent&)> change;
    bool valid;
  } cases[] = {
      {"as sent", [](v3::MutationIntent&) {}, true},
      {"device pixel ratio 8", [](v3::MutationIntent& i) { i.Layout.DevicePixelRatio = 8, i.CSSToPointRatio = 4; }, true},
      {"device pixel ratio 8.0000001", [](v3::MutationIntent& i) { i.Layout.DevicePixelRatio = 8.0000001, i.CSSToPointRatio = 8.0000001 / 2; }, false},
      {"CSS ratio off by one ulp", [](v3::MutationIntent& i) { i.CSSToPointRatio = std::nextafter(1.0, 2.0); }, false},
      {"backing scale not the preparation's", [](v3::MutationIntent& i) { i.BackingScale = 1, i.CSSToPointRatio = 2; }, false},
      {"five canvases",
       [](v3::MutationIntent& i) {
         for (const char* s : {"c", "d", "e"}) i.Layout.Canvases.push_back(testing::NativeCanvas(s));
       },
       false},
      {"a canvas that is not native", [](v3::MutationIntent& i) { i.Layout.Canvases[1].Kind = "dom"; }, false},
      {"two canvases for one session", [](v3::MutationIntent& i) { i.Layout.Canvases[1].SessionID = "a"; }, false},
      {"a canvas for an ssh session", [](v3::MutationIntent& i) { i.Layout.Canvases[1].SessionID = "c"; }, false},
      {"a canvas for an ineligible session", [](v3::MutationIntent& i) { i.Layout.Canvases[1].SessionID = "d"; }, false},
      {"a canvas for another generation", [](v3::MutationIntent& i) { i.Layout.Canvases[1].Generation = 2; }, false},
      {"a canvas for an unknown session", [](v3::MutationIntent& i) { i.Layout.Canvases[1].SessionID = "z"; }, false},
      {"focus on an unselected session", [](v3::MutationIntent& i) { i.Layout.FocusedSessionID = "c"; }, false},
      {"the manager route", [](v3::MutationIntent& i) { i.Route = "manager"; }, false},
      {"protected", [](v3::MutationIntent& i) { i.Protected = true; }, false},
      {"another expected head", [](v3::MutationIntent& i) { i.Expected.AuthorityRevision = 1; }, false},
      {"another geometry revision", [](v3::MutationIntent& i) { i.NativeGeometryRevision = 6; }, false},
      {"renderer intent 0", [](v3::MutationIntent& i) { i.RendererIntent = 0; }, false},
      {"layout generation above the limit", [](v3::MutationIntent& i) { i.LayoutGeneration = kCounterLimit + 1; }, false},
      {"unknown arrangement", [](v3::MutationIntent& i) { i.Layout.Arrangement = "3x1"; }, false},
  };
  for (const Case& c : cases) {
    v3::MutationIntent intent = Intent();
    c.change(intent);
    Result<workspaceMutationProposal> p = validateWorkspaceArrangementProposal("sessions.arrange", BaseSnapshot(), intent);
    EXPECT_EQ(bool(p), c.valid) << c.name;
    if (!p) {
      EXPECT_EQ(p.error().Text(), "workspace mutation basis unavailable") << c.name;
    }
  }
  Result<workspaceMutationProposal> p = validateWorkspaceArrangementProposal("sessions.arrange", BaseSnapshot(), Intent());
  ASSERT_TRUE(p);
  ASSERT_EQ(p->sessions.size(), 4u);
  EXPECT_TRUE(p->sessions[0].Selected && p->sessions[1].Selected);
  EXPECT_FALSE(p->sessions[2].Selected) << "a session without a canvas is not selected";
  EXPECT_FALSE(validateWorkspaceArrangementProposal("sessions.dock", BaseSnapshot(), Intent())) << "only an arrangement is a proposal";
  v3::HistoricalSnapshot broken = BaseSnapshot();
  broken.Historical = false;
  EXPECT_FALSE(validateWorkspaceArrangementProposal("sessions.arrange", broken, Intent()));
}

struct Sources final : WorkspaceAdmissionSources {
  v3::HistoricalSnapshot snapshot = BaseSnapshot();
  bool can_present = true;
  nativeconnect::PresentationVector vector;
  Result<WorkspaceAdmissionSnapshot> Snapshot(const Context&, const std::shared_ptr<desktopstate::Document>&) override {
    return WorkspaceAdmissionSnapshot{snapshot, true, vector};
  }
  Result<bool> Presentation(const Context&, const std::shared_ptr<desktopstate::Document>&) override { return can_present; }
  Result<uiprocessor::NativeWorkspaceFence> Fence(const std::shared_ptr<desktopstate::Document>&, const std::shared_ptr<placementMutation>&) override {
    uiprocessor::NativeWorkspaceFence f;
    f.controlGeneration = 3;
    return f;
  }
};

struct AdmissionRig : Rig {
  std::shared_ptr<Sources> sources = std::make_shared<Sources>();
  std::vector<std::shared_ptr<workspaceLayoutExecution>> produced;
  std::vector<v3::AcceptanceIntent> accepted;
  std::vector<std::string> accepted_nonces;  // the mutation's request nonce as the acceptance got it

  AdmissionRig() {
    WorkspaceProducers p;
    p.produce = [this](const Context&, const std::shared_ptr<desktopstate::Document>&, const std::shared_ptr<placementMutation>&,
                       const std::shared_ptr<workspaceLayoutExecution>& e) -> Result<v3::HistoricalReceipt> {
      produced.push_back(e);
      v3::HistoricalReceipt r;
      r.Outcome = "committed";
      return r;
    };
    p.accept = [this](const Context&, const std::shared_ptr<desktopstate::Document>&, const std::shared_ptr<placementMutation>& m, const std::string&,
                      const v3::AcceptanceIntent& a) -> Result<v3::HistoricalReceipt> {
      accepted.push_back(a);
      {
        std::lock_guard lock(host->placementMu);
        accepted_nonces.push_back(m->requestNonce);
      }
      v3::HistoricalReceipt r;
      r.Outcome = "offer-enqueued";
      return r;
    };
    host->SetAdmissionSources(sources, std::move(p));
  }

  Result<v3::HistoricalReceipt> Send(const std::string& command, const v3::MutationIntent& intent, std::shared_ptr<placementMutation> m = nullptr) {
    if (!m) m = Command(command);
    WorkspaceCommand c{command, v3::MutationRequest{4, "ref", {intent, std::nullopt}, "nonce"}, std::nullopt};
    return host->workspaceHistoricalReceipt(WithPlacementTicket(Context::Background(), m), document, c);
  }
};

TEST(ArrangementAdmission, AnArrangementIsHandedToTheProducer) {
  AdmissionRig rig;
  std::shared_ptr<placementMutation> m = rig.Command("sessions.arrange");
  Result<v3::HistoricalReceipt> r = rig.Send("sessions.arrange", Intent(), m);
  ASSERT_TRUE(r) << r.error().Text();
  EXPECT_EQ(r->Outcome, "committed");
  ASSERT_EQ(rig.produced.size(), 1u);
  std::shared_ptr<workspaceLayoutExecution> e = rig.produced[0];
  std::shared_ptr<placementRecord> record = rig.Record();
  EXPECT_EQ(record->admittedExecution, e);
  EXPECT_EQ(m->execution, e);
  EXPECT_EQ(record->rendererIntentFloor, 1u);
  EXPECT_EQ(record->head.AdmittedGeneration, 1u);
  EXPECT_EQ(e->intent, 1u);
  EXPECT_EQ(e->controlGeneration, 3u);
  EXPECT_TRUE(e->firstJoinOpen && e->producerStarted);
  EXPECT_EQ(e->preparationGeometryRevision, 5u);

  Result<v3::HistoricalReceipt> replay = rig.Send("sessions.arrange", Intent(), m);
  ASSERT_TRUE(replay);
  EXPECT_EQ(replay->Outcome, "rejected");
  EXPECT_EQ(replay->Head, v3::Head{}) << "a continuation is admitted once";
  EXPECT_EQ(rig.produced.size(), 1u);
}

TEST(ArrangementAdmission, ReceiptsWithoutAnExecution) {
  struct Case {
    const char* name;
    std::string command;
    std::function<void(AdmissionRig&, v3::MutationIntent&)> setup;
    std::string outcome;
    v3::Head head;
    uint64_t floor;
  } cases[] = {
      {"a dock raises the floor but is no proposal", "sessions.dock", [](AdmissionRig&, v3::MutationIntent&) {}, "rejected", {1, 0, 0}, 1},
      {"an intent not above the floor", "sessions.arrange",
       [](AdmissionRig& rig, v3::MutationIntent&) {
         std::shared_ptr<placementRecord> record = rig.Record();
         std::lock_guard lock(rig.host->placementMu);
         record->rendererIntentFloor = 1;
       },
       "stale", {0, 0, 0}, 1},
      {"another expected head", "sessions.arrange", [](AdmissionRig&, v3::MutationIntent& i) { i.Expected.AdmittedGeneration = 7; }, "stale", {1, 0, 0}, 1},
      {"a captured snapshot without a committed layout", "sessions.arrange",
       [](AdmissionRig& rig, v3::MutationIntent&) { rig.sources->snapshot.State = "captured"; }, "rejected", {1, 0, 0}, 1},
  };
  for (const Case& c : cases) {
    AdmissionRig rig;
    v3::MutationIntent intent = Intent();
    c.setup(rig, intent);
    Result<v3::HistoricalReceipt> r = rig.Send(c.command, intent);
    ASSERT_TRUE(r) << c.name << ": " << r.error().Text();
    EXPECT_EQ(r->Outcome, c.outcome) << c.name;
    EXPECT_EQ(r->Head, c.head) << c.name;
    EXPECT_TRUE(r->Historical) << c.name;
    EXPECT_EQ(rig.Record()->rendererIntentFloor, c.floor) << c.name;
    EXPECT_TRUE(rig.produced.empty()) << c.name;
    EXPECT_EQ(rig.Record()->admittedExecution, nullptr) << c.name;
  }
}

TEST(ArrangementAdmission, APresentationThatCannotPresentFailsTheExecutionAtOnce) {
  AdmissionRig rig;
  rig.sources->can_present = false;
  Result<v3::HistoricalReceipt> r = rig.Send("sessions.arrange", Intent());
  ASSERT_TRUE(r);
  EXPECT_EQ(r->Outcome, "rejected");
  EXPECT_EQ(r->Head.AdmittedGeneration, 1u);
  EXPECT_TRUE(rig.produced.empty());
  std::shared_ptr<workspaceLayoutExecution> e = rig.Record()->admittedExecution;
  ASSERT_NE(e, nullptr);
  EXPECT_TRUE(e->cancelled && e->completed);
  EXPECT_EQ(e->resultState, 4);
  EXPECT_EQ(e->resultErr->Text(), "workspace owner join incomplete");
  EXPECT_TRUE(e->done->Fired());
  EXPECT_TRUE(workspaceExecutionHasNoOutstandingEffects(e.get())) << "the next arrangement may replace it";
}

TEST(ArrangementAdmission, Refusals) {
  AdmissionRig rig;
  std::shared_ptr<placementMutation> m = rig.Command("sessions.arrange");
  WorkspaceCommand c{"sessions.arrange", v3::MutationRequest{4, "ref", {Intent(), std::nullopt}, "nonce"}, std::nullopt};
  Result<v3::HistoricalReceipt> no_ticket = rig.host->workspaceHistoricalReceipt(Context::Background(), rig.document, c);
  ASSERT_FALSE(no_ticket);
  EXPECT_EQ(no_ticket.error().Text(), "WORKSPACE_MUTATION_NOT_ADMITTED");
  WorkspaceCommand other = c;
  other.name = "sessions.focus";
  Result<v3::HistoricalReceipt> wrong = rig.host->workspaceHistoricalReceipt(WithPlacementTicket(Context::Background(), m), rig.document, other);
  ASSERT_FALSE(wrong) << "the ticket is for another command";
  WorkspaceCommand old = c;
  old.WorkspaceMutation->ContextGeneration = 3;
  Result<v3::HistoricalReceipt> stale = rig.host->workspaceHistoricalReceipt(WithPlacementTicket(Context::Background(), m), rig.document, old);
  ASSERT_FALSE(stale);
  EXPECT_EQ(stale.error().Text(), "WORKSPACE_MUTATION_NOT_ADMITTED");
  rig.runtime->eligible = false;
  Result<v3::HistoricalReceipt> disabled = rig.host->workspaceHistoricalReceipt(WithPlacementTicket(Context::Background(), m), rig.document, c);
  ASSERT_FALSE(disabled);
  EXPECT_EQ(disabled.error().Text(), "WORKSPACE_DISABLED");
}

TEST(ArrangementAdmission, AcceptanceMustMatchTheRecord) {
  AdmissionRig rig;
  std::shared_ptr<placementRecord> record = rig.Record();
  {
    std::lock_guard lock(rig.host->placementMu);
    record->head = {2, 2, 1};
    record->rendererIntentFloor = 3;
    record->committedLayout = workspaceCommittedLayout{};
    record->joined = std::make_shared<workspaceJoinProof>();
    record->joined->historical.Head = record->head;
    record->joined->historical.RendererIntentFloor = 3;
    record->joined->historical.AdmittedRendererPresentation = v3::HistoricalRendererPresentation{3, 1, "session", true, false};
  }
  v3::AcceptanceIntent a;
  a.RendererIntent = 3;
  a.ProtectionCycle = 1;
  a.Expected = record->head;
  a.Fingerprint.DocumentID = "doc";
  a.Fingerprint.ContextGeneration = 4;
  a.Fingerprint.RendererIntent = 3;
  a.Fingerprint.ProtectionCycle = 1;
  a.Fingerprint.Head = record->head;
  auto send = [&](const v3::AcceptanceIntent& intent) {
    std::shared_ptr<placementMutation> m = rig.Command("workspace.accept");
    WorkspaceCommand c{"workspace.accept", std::nullopt, v3::AcceptRequest{4, "ref", {intent}, "nonce"}};
    Result<v3::HistoricalReceipt> r = rig.host->workspaceHistoricalReceipt(WithPlacementTicket(Context::Background(), m), rig.document, c);
    rig.host->finishPlacementMutation(m);
    return r;
  };
  v3::AcceptanceIntent moved = a;
  moved.Fingerprint.Head.AuthorityRevision = 2;
  uint64_t version = record->version;
  Result<v3::HistoricalReceipt> refused = send(moved);
  ASSERT_TRUE(refused);
  EXPECT_EQ(refused->Outcome, "rejected");
  EXPECT_EQ(refused->Head, record->head) << "the record's head";
  EXPECT_TRUE(rig.accepted.empty());
  EXPECT_EQ(record->version, version + 2) << "only the mutation's own queue and finish moved it";

  Result<v3::HistoricalReceipt> ok = send(a);
  ASSERT_TRUE(ok);
  EXPECT_EQ(ok->Outcome, "offer-enqueued");
  ASSERT_EQ(rig.accepted.size(), 1u);
  // The acceptance's reservation checks the mutation's nonce against the command's.
  EXPECT_EQ(rig.accepted_nonces, std::vector<std::string>{"nonce"});
}

}  // namespace
}  // namespace kiv::clients::workspace

#include "clients/kivsession/diagnostics_testing.h"
#include "clients/workspace/diagnostics.h"

namespace kiv::clients::workspace {
namespace {

TEST(AdmissionDiagnostics, CauseWords) {
  struct Case {
    std::optional<Error> admission, presentation;
    bool failed;
    std::string cause;
  } cases[] = {
      {ErrWorkspaceMutationBasisUnavailable(), nativeconnect::ErrPresentationCurrentnessChanged(), true, "proposal-basis"},
      {std::nullopt, Error::Wrap("capture: ", nativeconnect::ErrPresentationCurrentnessCoverageUnavailable()), false, "presentation-unsupported"},
      {std::nullopt, nativeconnect::ErrPresentationCurrentnessChanged(), false, "presentation-stale"},
      {std::nullopt, errWorkspaceOwnerJoinIncomplete(), false, "presentation-ineligible"},
      {std::nullopt, std::nullopt, true, "presentation-ineligible"},
      {std::nullopt, std::nullopt, false, "proposal-refused"},
  };
  for (const Case& c : cases) EXPECT_EQ(workspaceAdmissionRefusalCause(c.admission, c.presentation, c.failed), c.cause);
}

TEST(AdmissionDiagnostics, ARefusedArrangementWritesOneLineWithinTheBudget) {
  kivsession::CapturedDiagnostics captured;
  ResetWorkspaceDiagnosticsForTesting();
  AdmissionRig rig;
  rig.sources->vector.WindowSampleKnown = true;
  rig.sources->vector.Window.Supported = true;
  ASSERT_TRUE(rig.Send("sessions.dock", Intent()));
  std::vector<std::string> lines = captured.Lines("KIV_WORKSPACE_ADMISSION");
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0].substr(0, lines[0].find(" source-utc=")),
            "KIV_WORKSPACE_ADMISSION stage=refused cause=proposal-basis window-supported=true window-sample-known=true protection-known=false "
            "restrictive-duty-known=false callback-coverage-known=false");
  for (int i = 0; i < 140; ++i) {
    workspaceAdmissionRefusalDiagnostic(std::nullopt, std::nullopt, false, {});
    if (i % 32 == 0) kivsession::Diagnostics().Flush(std::chrono::seconds(10));
  }
  EXPECT_EQ(captured.Lines("KIV_WORKSPACE_ADMISSION").size(), size_t(kWorkspaceDiagnosticLines));
}

}  // namespace
}  // namespace kiv::clients::workspace

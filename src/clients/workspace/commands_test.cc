// The routing of the page's workspace commands: the refusals before any receipt, the ack and
// withdrawal behind the control generation, the protected-chrome action's own route and the
// admission's answer as the reply's member.
#include "clients/workspace/commands.h"

#include <gtest/gtest.h>

#include "clients/contract/workspacev3/codec.h"
#include "clients/workspace/workspace_testing.h"

namespace kiv::clients::workspace {
namespace {

struct CommandRig : testing::Rig {
  bool control_granted = true;
  int protected_calls = 0;
  ProtectedChromeReceipts receipts = [this](const Context&, const std::shared_ptr<desktopstate::Document>& d, const v3::MutationRequest& r) {
    ++protected_calls;
    EXPECT_EQ(d, document);
    v3::HistoricalReceipt out;
    out.RequestNonce = r.RequestNonce;
    out.Outcome = "rejected";
    out.Historical = true;
    return Result<v3::HistoricalReceipt>(out);
  };
  CommandRig() {
    host->SetControlSource([this](const Context&, const std::shared_ptr<uiprocessor::NativeDocument>&, std::string_view) {
      return std::pair<uint64_t, bool>{granted_control, control_granted};
    });
  }
  Result<contract::desktopconnectv2::DesktopReplyResult> Run(const WorkspacePageCommand& c, PlacementHost* h = nullptr, bool with_receipts = true) {
    return ExecuteWorkspaceCommand(Context::Background(), h ? h : host.get(), native, document, c, with_receipts ? receipts : nullptr);
  }
};

WorkspacePageCommand Ack() {
  WorkspacePageCommand c{"workspace.ack"};
  c.WorkspaceAck = v3::AckRequest{4, "nonce-1", {}};
  c.WorkspaceAck->Ack.Kind = "offer";
  c.WorkspaceAck->Ack.Outcome = "accepted";
  c.WorkspaceAck->Ack.OfferID = "offer-1";
  return c;
}

WorkspacePageCommand ProtectedMutation(std::string name) {
  WorkspacePageCommand c{std::move(name)};
  c.WorkspaceMutation = v3::MutationRequest{};
  c.WorkspaceMutation->ContextGeneration = 4;
  c.WorkspaceMutation->RequestNonce = "nonce-2";
  c.WorkspaceMutation->Action.ProtectedChrome = v3::ProtectedChromeAction{};
  return c;
}

TEST(WorkspaceCommands, RefusedBeforeAnyRecordWhileDisabled) {
  CommandRig rig;
  for (const char* name :
       {"workspace.ack", "workspace.withdraw", "sessions.arrange", "sessions.dock", "sessions.focus", "chrome.regions", "workspace.accept"}) {
    SCOPED_TRACE(name);
    WorkspacePageCommand c{name};
    Result<contract::desktopconnectv2::DesktopReplyResult> none =
        ExecuteWorkspaceCommand(Context::Background(), nullptr, rig.native, rig.document, c, rig.receipts);
    ASSERT_FALSE(none);
    EXPECT_EQ(none.error().Text(), "WORKSPACE_DISABLED");
    rig.runtime->eligible = false;
    Result<contract::desktopconnectv2::DesktopReplyResult> off = rig.Run(c);
    rig.runtime->eligible = true;
    ASSERT_FALSE(off);
    EXPECT_EQ(off.error().Text(), "WORKSPACE_DISABLED");
  }
  EXPECT_EQ(rig.host->record_count(), 0u);
  EXPECT_EQ(rig.protected_calls, 0);
}

TEST(WorkspaceCommands, RefusalsBeforeAReceipt) {
  struct Case {
    const char* name;
    WorkspacePageCommand command;
    std::function<void(CommandRig&)> apply;
    std::string error;
  };
  const Case cases[] = {
      {"a retired document", Ack(), [](CommandRig& r) { r.document->Revoke(); }, "DOCUMENT_AUTHORITY_REVOKED"},
      {"an ack without the control grant", Ack(), [](CommandRig& r) { r.control_granted = false; }, "DOCUMENT_AUTHORITY_REVOKED"},
      {"a withdrawal without the control grant",
       {"workspace.withdraw"},
       [](CommandRig& r) { r.control_granted = false; },
       "DOCUMENT_AUTHORITY_REVOKED"},
      {"a protected-chrome action under another command", ProtectedMutation("sessions.arrange"), [](CommandRig&) {}, "DOCUMENT_AUTHORITY_REVOKED"},
      {"an arrangement without its placement ticket", {"sessions.arrange"}, [](CommandRig&) {}, "WORKSPACE_MUTATION_NOT_ADMITTED"},
      {"an ack with no request", {"workspace.ack"}, [](CommandRig&) {}, "WORKSPACE_MUTATION_NOT_ADMITTED"},
      {"a name that is not a workspace command", {"sessions.connect"}, [](CommandRig&) {}, "desktop command unavailable"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    CommandRig rig;
    c.apply(rig);
    Result<contract::desktopconnectv2::DesktopReplyResult> got = rig.Run(c.command);
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().Text(), c.error);
    EXPECT_EQ(rig.protected_calls, 0);
  }
}

TEST(WorkspaceCommands, AnAckAndAWithdrawalAnswerTheirReceipts) {
  CommandRig rig;
  Result<contract::desktopconnectv2::DesktopReplyResult> acked = rig.Run(Ack());
  ASSERT_TRUE(acked) << acked.error().Text();
  ASSERT_TRUE(acked->WorkspaceControl);
  EXPECT_FALSE(acked->WorkspaceHistorical || acked->WorkspaceLocalWithdrawal);
  // No record holds that offer: the ledger answers "stale" with the granted generation.
  v3::ControlReceipt expected;
  expected.RequestNonce = "nonce-1";
  expected.OfferID = "offer-1";
  expected.ControlGeneration = rig.granted_control;
  expected.Outcome = "stale";
  EXPECT_EQ(*acked->WorkspaceControl, v3::EncodeControlReceipt(expected));

  WorkspacePageCommand withdraw{"workspace.withdraw"};
  withdraw.WorkspaceWithdrawal = v3::LocalWithdrawalRequest{4, "nonce-3", 0, 0, rig.granted_control};
  Result<contract::desktopconnectv2::DesktopReplyResult> withdrawn = rig.Run(withdraw);
  ASSERT_TRUE(withdrawn) << withdrawn.error().Text();
  ASSERT_TRUE(withdrawn->WorkspaceLocalWithdrawal);
  const json::Value* nonce = withdrawn->WorkspaceLocalWithdrawal->Find("requestNonce");
  ASSERT_NE(nonce, nullptr);
  EXPECT_EQ(*nonce, json::Value("nonce-3"));
}

TEST(WorkspaceCommands, AProtectedChromeActionGoesToItsReceipts) {
  CommandRig rig;
  Result<contract::desktopconnectv2::DesktopReplyResult> got = rig.Run(ProtectedMutation("chrome.regions"));
  ASSERT_TRUE(got) << got.error().Text();
  EXPECT_EQ(rig.protected_calls, 1);
  ASSERT_TRUE(got->WorkspaceHistorical);
  v3::HistoricalReceipt expected;
  expected.RequestNonce = "nonce-2";
  expected.Outcome = "rejected";
  expected.Historical = true;
  EXPECT_EQ(*got->WorkspaceHistorical, v3::EncodeHistoricalReceipt(expected));

  Result<contract::desktopconnectv2::DesktopReplyResult> unanswered = rig.Run(ProtectedMutation("chrome.regions"), nullptr, false);
  ASSERT_FALSE(unanswered);
  EXPECT_EQ(unanswered.error().Text(), "WORKSPACE_MUTATION_NOT_ADMITTED");
}

TEST(WorkspaceCommands, AnArrangementUnderItsTicketAnswersTheAdmissionsReceipt) {
  CommandRig rig;
  std::shared_ptr<testing::FakeContinuation> continuation = rig.Continuation("sessions.arrange");
  std::shared_ptr<placementMutation> m = rig.Command("sessions.arrange", continuation);
  ASSERT_TRUE(m);
  WorkspacePageCommand c{"sessions.arrange"};
  c.WorkspaceMutation = v3::MutationRequest{};
  c.WorkspaceMutation->ContextGeneration = 4;
  c.WorkspaceMutation->RequestNonce = "nonce-4";
  Context ticketed = WithPlacementTicket(Context::Background(), m);
  Result<contract::desktopconnectv2::DesktopReplyResult> got =
      ExecuteWorkspaceCommand(ticketed, rig.host.get(), rig.native, rig.document, c, rig.receipts);
  // The admission has no sources installed: its receipt is "stale" (the owner join incomplete).
  ASSERT_TRUE(got) << got.error().Text();
  ASSERT_TRUE(got->WorkspaceHistorical);
  const json::Value* nonce = got->WorkspaceHistorical->Find("requestNonce");
  ASSERT_NE(nonce, nullptr);
  EXPECT_EQ(*nonce, json::Value("nonce-4"));
  const json::Value* outcome = got->WorkspaceHistorical->Find("outcome");
  ASSERT_NE(outcome, nullptr);
  EXPECT_EQ(*outcome, json::Value("stale"));
  EXPECT_EQ(rig.protected_calls, 0);
}

}  // namespace
}  // namespace kiv::clients::workspace

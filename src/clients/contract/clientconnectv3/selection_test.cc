#include "clients/contract/clientconnectv3/selection.h"

#include <gtest/gtest.h>

#include "clients/contract/desktopconnectv2/selection_testing.h"
#include "contract/contract.h"

namespace kiv::clients::contract::clientconnectv3 {
namespace {

class ClientConnectV3SelectionTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(kiv::contract::InitializeContracts()); }
};

template <class T>
std::string Outcome(const Result<T>& r, const std::string& ok) {
  return desktopconnectv2::testing::SelectionOutcome(r, ok, ErrEntrySelectionRejected());
}

std::string Command(const std::string& command, const std::string& request = R"({"requestNonce":"n-1"})",
                    const std::string& message_type = "\"command\"") {
  return R"({"v":3,"messageType":)" + message_type + R"(,"opId":"o","command":")" + command + R"(","request":)" +
         request + "}";
}

TEST_F(ClientConnectV3SelectionTest, CommandEntrySelection) {
  const std::string p = "ipc.client-connect-v3.";
  struct Case {
    const char* name;
    std::string raw;
    std::string operation;
    std::string variant;
    std::string want;
  };
  const Case cases[] = {
      {"connect", Command("sessions.connect"), p + "session-connect", "desktop-rdp-v3", "ok:ConnectSession"},
      {"AI form", Command("sessions.get"), p + "session-read", "mobile-vnc-ai-v3", "ok:GetSession"},
      {"certificate response", Command("prompt.certificate.respond"), p + "certificate-response", "desktop-vnc-v3",
       "ok:RespondCertificate"},
      {"another known operation", Command("sessions.connect"), p + "session-read", "desktop-rdp-v3",
       "IPC_OPERATION_ARM_MISMATCH"},
      {"an unknown operation", Command("sessions.connect"), p + "session-teleport", "desktop-rdp-v3",
       "UNKNOWN_BOUNDARY_OPERATION"},
      {"entry the variant lacks", Command("sessions.canvasRect"), p + "canvas-layout", "desktop-ssh-v3",
       "ENTRY_SELECTION_REJECTED"},
      {"unknown variant", Command("sessions.connect"), p + "session-connect", "Desktop-rdp-v3", "ENTRY_SELECTION_REJECTED"},
      {"empty command", Command(""), p + "session-connect", "desktop-rdp-v3", "ENTRY_SELECTION_REJECTED"},
      {"command not a text", R"({"messageType":"command","command":7,"request":{"requestNonce":"n"}})",
       p + "session-connect", "desktop-rdp-v3", "ENTRY_SELECTION_REJECTED"},
      {"an event", Command("sessions.connect", R"({"requestNonce":"n-1"})", "\"event\""), p + "session-connect",
       "desktop-rdp-v3", "ENTRY_SELECTION_REJECTED"},
      {"message type not a text", Command("sessions.connect", R"({"requestNonce":"n-1"})", "1"), p + "session-connect",
       "desktop-rdp-v3", "ENTRY_SELECTION_REJECTED"},
      {"empty nonce", Command("sessions.connect", R"({"requestNonce":""})"), p + "session-connect", "desktop-rdp-v3",
       "ENTRY_SELECTION_REJECTED"},
      {"nonce not a text", Command("sessions.connect", R"({"requestNonce":5})"), p + "session-connect",
       "desktop-rdp-v3", "ENTRY_SELECTION_REJECTED"},
      {"request not an object", Command("sessions.connect", R"(["n-1"])"), p + "session-connect", "desktop-rdp-v3",
       "ENTRY_SELECTION_REJECTED"},
      {"not an object", "[1]", p + "session-connect", "desktop-rdp-v3",
       "client-connect v3 entry selection rejected\npre-parse:RAW_OBJECT_REQUIRED"},
      {"not JSON", "{\"command\":", p + "session-connect", "desktop-rdp-v3",
       "client-connect v3 entry selection rejected\npre-parse:RAW_DISCRIMINATOR_REJECTED"},
      {"over the operation's bytes", "{\"a\":\"" + std::string(16400, 'a') + "\"}", p + "session-connect",
       "desktop-rdp-v3", "client-connect v3 entry selection rejected\npre-parse:RAW_LIMIT_EXCEEDED"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto selection = SelectCommandEntry(c.raw, c.operation, c.variant);
    EXPECT_EQ(Outcome(selection, selection ? selection->Method() : ""), c.want);
    if (selection) {
      EXPECT_EQ(selection->EntryURI(), "entries/client-connect/v3/command");
      EXPECT_EQ(selection->Class(), EntryClass::kCommand);
      EXPECT_EQ(selection->ReplyPolicy(), ReplyPolicy::kBase);
      EXPECT_EQ(selection->RequestNonce(), "n-1");
      EXPECT_EQ(selection->RequestedCommand(), "");
      EXPECT_EQ(selection->Variant(), c.variant);
    }
  }
}

std::string Replace(std::string text, const std::string& from, const std::string& to) {
  text.replace(text.find(from), from.size(), to);
  return text;
}

std::string Reply(const std::string& result, bool ok = true, const std::string& reply = "sessions.connect.reply",
                  const std::string& nonce = "n-1", const std::string& method = "ConnectSession") {
  return R"({"v":3,"messageType":"reply","reply":")" + reply + R"(","command":"sessions.connect","method":")" + method +
         R"(","requestNonce":")" + nonce + R"(","ok":)" + (ok ? "true" : "false") + R"(,"result":)" + result + "}";
}

CommandEntrySelection Selection(ReplyPolicy policy, EntryClass entry_class = EntryClass::kCommand,
                                std::string requested = "") {
  return CommandEntrySelection({.entry_uri = "entries/client-connect/v3/command",
                                .entry_class = entry_class,
                                .reply_policy = policy,
                                .command = "sessions.connect",
                                .method = "ConnectSession",
                                .request_nonce = "n-1",
                                .requested_command = std::move(requested),
                                .variant = "desktop-rdp-v3"});
}

TEST_F(ClientConnectV3SelectionTest, ReplyEntrySelection) {
  const std::string failure = R"({"class":"internal","code":"X","retryable":false})";
  struct Case {
    const char* name;
    std::string raw;
    CommandEntrySelection selection;
    std::string want;
  };
  const Case cases[] = {
      {"base reply", Reply(R"({"session":{}})"), Selection(ReplyPolicy::kBase), "ok:entries/client-connect/v3/reply"},
      {"base failure", Reply(failure, false), Selection(ReplyPolicy::kBase), "ok:entries/client-connect/v3/reply"},
      {"never selected", Reply("{}"), CommandEntrySelection(), "ENTRY_SELECTION_REJECTED"},
      {"class 0", Reply("{}"), Selection(ReplyPolicy::kBase, EntryClass::kNone), "ENTRY_SELECTION_REJECTED"},
      {"trailing space in reply", Reply("{}", true, "sessions.connect.reply "), Selection(ReplyPolicy::kBase),
       "ENTRY_SELECTION_REPLY_MISMATCH"},
      {"other nonce", Reply("{}", true, "sessions.connect.reply", "n-2"), Selection(ReplyPolicy::kBase),
       "ENTRY_SELECTION_REPLY_MISMATCH"},
      {"empty nonce", Reply("{}", true, "sessions.connect.reply", ""), Selection(ReplyPolicy::kBase),
       "ENTRY_SELECTION_REPLY_MISMATCH"},
      {"other method", Reply("{}", true, "sessions.connect.reply", "n-1", "GetSession"), Selection(ReplyPolicy::kBase),
       "ENTRY_SELECTION_REPLY_MISMATCH"},
      {"ok not a bool", Replace(Reply("{}"), "\"ok\":true", "\"ok\":1"), Selection(ReplyPolicy::kBase),
       "ENTRY_SELECTION_REPLY_SHAPE"},
      {"result not an object", Reply("[]"), Selection(ReplyPolicy::kBase), "ENTRY_SELECTION_REPLY_SHAPE"},
      {"ok with a domain failure", Reply(failure, true), Selection(ReplyPolicy::kBase),
       "ENTRY_SELECTION_REPLY_RESULT_OK_MISMATCH"},
      {"failure with a fourth member", Reply(R"({"class":"internal","code":"X","retryable":false,"more":1})", false),
       Selection(ReplyPolicy::kBase), "ENTRY_SELECTION_REPLY_RESULT_OK_MISMATCH"},
      {"qualification policy", Reply("{}"), Selection(ReplyPolicy::kQualification), "ENTRY_SELECTION_PROFILE_DISABLED"},
      {"prepare reply for another command", Reply(R"({"requestedCommand":"sessions.get"})"),
       Selection(ReplyPolicy::kPrepare, EntryClass::kPrepare, "sessions.connect"), "ENTRY_SELECTION_PREPARE_REPLY_MISMATCH"},
      {"prepare reply without a requested command", Reply(R"({"requestedCommand":""})"),
       Selection(ReplyPolicy::kPrepare, EntryClass::kPrepare, ""), "ENTRY_SELECTION_PREPARE_REPLY_MISMATCH"},
      {"prepare reply that matches", Reply(R"({"requestedCommand":"sessions.connect"})"),
       Selection(ReplyPolicy::kPrepare, EntryClass::kPrepare, "sessions.connect"), "ENTRY_SELECTION_PROFILE_DISABLED"},
      {"read reply", Reply(R"({"deliveries":[{"endpoint":"reply"}],"resyncRequired":false})"),
       Selection(ReplyPolicy::kDeliveryRead), "ok:entries/client-connect/v3/reply"},
      {"read reply failure", Reply(failure, false), Selection(ReplyPolicy::kDeliveryRead),
       "ok:entries/client-connect/v3/reply"},
      {"read reply naming workspace acceptance",
       Reply(R"({"deliveries":[{"endpoint":"reply"},{"endpoint":"desktopWorkspaceAcceptance"}]})"),
       Selection(ReplyPolicy::kDeliveryRead), "ENTRY_SELECTION_PROFILE_DISABLED"},
      {"read reply without a list", Reply(R"({"deliveries":{}})"), Selection(ReplyPolicy::kDeliveryRead),
       "ENTRY_SELECTION_READ_REPLY_SHAPE"},
      {"policy out of range", Reply("{}"), Selection(static_cast<ReplyPolicy>(9)), "ENTRY_SELECTION_REPLY_POLICY"},
      {"not an object", "7", Selection(ReplyPolicy::kBase),
       "client-connect v3 entry selection rejected\npre-parse:RAW_OBJECT_REQUIRED"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto entry = SelectReplyEntry(c.raw, c.selection);
    EXPECT_EQ(Outcome(entry, entry ? *entry : ""), c.want);
  }
}

}  // namespace
}  // namespace kiv::clients::contract::clientconnectv3

#include "clients/contract/desktopconnectv3/selection.h"

#include <gtest/gtest.h>

#include "base/json/json.h"
#include "clients/contract/desktopconnectv2/selection_testing.h"
#include "contract/contract.h"

namespace kiv::clients::contract::desktopconnectv3 {
namespace {

class DesktopV3SelectionTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(kiv::contract::InitializeContracts()); }
};

template <class T>
std::string Outcome(const Result<T>& r, const std::string& ok) {
  return desktopconnectv2::testing::SelectionOutcome(r, ok, ErrEntrySelectionRejected());
}

std::string Command(const std::string& command, const std::string& request = R"({"requestNonce":"n-1"})") {
  return R"({"v":3,"messageType":"command","opId":"o","command":")" + command + R"(","request":)" + request + "}";
}

TEST_F(DesktopV3SelectionTest, CommandEntrySelection) {
  const std::string p = "ipc.desktop-connect-v3.";
  const bool yes[] = {true};
  const bool no[] = {false};
  const bool two[] = {true, true};
  struct Case {
    const char* name;
    std::string raw;
    std::string operation;
    std::span<const bool> ai;
    std::string want;
    const std::string* reply_entry = nullptr;
  };
  const Case cases[] = {
      {"library read", Command("library.snapshot"), p + "library-read", {}, "ok:LibrarySnapshot", &ReplyEntryID()},
      {"account status with the AI flag", Command("account.status"), p + "account-status", yes, "ok:AccountStatus",
       &AIReplyEntryID()},
      {"a false AI flag", Command("sessions.key"), p + "session-key", no, "ok:SendSessionKey", &ReplyEntryID()},
      {"tasks.list with the AI flag", Command("tasks.list"), "ipc.desktop-connect-ai-v3.tasks-read", yes,
       "ENTRY_SELECTION_REJECTED"},
      {"under another known operation", Command("library.snapshot"), p + "library-write", {}, "IPC_OPERATION_ARM_MISMATCH"},
      {"under an unknown operation", Command("library.snapshot"), p + "library-teleport", {},
       "UNKNOWN_BOUNDARY_OPERATION"},
      {"numeric nonce", Command("library.snapshot", R"({"requestNonce":7})"), p + "library-read", {},
       "ENTRY_SELECTION_REJECTED"},
      {"two flags", Command("library.snapshot"), p + "library-read", two, "ENTRY_SELECTION_REJECTED"},
      {"an event", R"({"v":3,"messageType":"event","command":"library.snapshot","request":{"requestNonce":"n"}})",
       p + "library-read", {}, "ENTRY_SELECTION_REJECTED"},
      {"no command", R"({"v":3,"messageType":"command","request":{"requestNonce":"n"}})", p + "library-read", {},
       "ENTRY_SELECTION_REJECTED"},
      {"not an object", "[]", p + "library-read", {},
       "desktop-connect v3 entry selection rejected\npre-parse:RAW_OBJECT_REQUIRED"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto selection = SelectCommandEntry(c.raw, c.operation, c.ai);
    EXPECT_EQ(Outcome(selection, selection ? selection->Method() : ""), c.want);
    if (selection && c.reply_entry != nullptr) {
      EXPECT_EQ(selection->BaseReplyEntry(), *c.reply_entry);
      EXPECT_EQ(selection->Class(), EntryClass::kCommand);
      EXPECT_EQ(selection->ReplyPolicy(), ReplyPolicy::kBase);
      // A selection returns its own reply entry for a well-formed reply.
      const std::string reply = R"({"v":3,"messageType":"reply","reply":")" + selection->Command() +
                                R"(.reply","command":")" + selection->Command() + R"(","method":")" +
                                selection->Method() + R"(","requestNonce":"n-1","ok":true,"result":{}})";
      auto entry = SelectReplyEntry(reply, *selection);
      ASSERT_TRUE(entry) << entry.error().Text();
      EXPECT_EQ(*entry, *c.reply_entry);
    }
  }
}

TEST_F(DesktopV3SelectionTest, ReplyRulesAreTheSharedOnes) {
  CommandEntrySelection s({ReplyEntryID(), CommandEntryID(), EntryClass::kCommand, ReplyPolicy::kDeliveryRead,
                           "desktop.delivery.read", "DesktopReadDeliveries", "n", ""});
  auto reply = [](const std::string& result, bool ok) {
    return R"({"v":3,"messageType":"reply","reply":"desktop.delivery.read.reply","command":"desktop.delivery.read","method":"DesktopReadDeliveries","requestNonce":"n","ok":)" +
           std::string(ok ? "true" : "false") + R"(,"result":)" + result + "}";
  };
  EXPECT_EQ(Outcome(SelectReplyEntry(reply(R"({"deliveries":[]})", true), s), "x"), "ok:x");
  EXPECT_EQ(Outcome(SelectReplyEntry(reply(R"({"deliveries":[{"endpoint":"desktopWorkspaceAcceptance"}]})", true), s), ""),
            "ENTRY_SELECTION_PROFILE_DISABLED");
  EXPECT_EQ(Outcome(SelectReplyEntry(reply(R"({"class":"internal","code":"X","retryable":true})", true), s), ""),
            "ENTRY_SELECTION_REPLY_RESULT_OK_MISMATCH");
  EXPECT_EQ(Outcome(SelectReplyEntry(reply(R"({"class":"internal","code":"X","retryable":true,"y":1})", true), s), ""),
            "ENTRY_SELECTION_READ_REPLY_SHAPE");  // not failure-shaped, so a read result without deliveries
  EXPECT_EQ(Outcome(SelectReplyEntry(reply("{}", true), CommandEntrySelection()), ""), "ENTRY_SELECTION_REJECTED");
}

TransportMessage Message(const std::string& json) {
  auto value = json::DecodeStrict(json, json::Limits(4096, 8, {json::DepthRule::Scalars::kDoNotCount, json::DepthRule::Root::kLevel1}));
  EXPECT_TRUE(value);
  auto m = json::FromValue<TransportMessage>(*value);
  EXPECT_TRUE(m) << m.error().Text();
  return m ? std::move(*m) : TransportMessage{};
}

TEST(DesktopV3TransportTest, Discriminator) {
  const std::string op = "ipc.desktop-connect-v3.session-connect";
  struct Case {
    const char* name;
    std::string message;
    bool tavrin;
    std::string want;  // empty: accepted
  };
  const Case cases[] = {
      {"command", R"({"v":3,"messageType":"command","command":"sessions.connect","request":{}})", false, ""},
      {"command without request", R"({"v":3,"messageType":"command","command":"sessions.connect"})", false,
       "C303_COMMAND_OPERATION_MISMATCH"},
      {"command of another operation", R"({"v":3,"messageType":"command","command":"sessions.get","request":{}})", false,
       "C303_COMMAND_OPERATION_MISMATCH"},
      {"workspace command at the qualification entry", R"({"v":3,"messageType":"command","command":"sessions.dock","request":{}})",
       true, "C303_COMMAND_OPERATION_MISMATCH"},
      {"version 2", R"({"v":2,"messageType":"command","command":"sessions.connect","request":{}})", false,
       "C303_VERSION_MISMATCH"},
      {"event on its topic", R"({"v":3,"messageType":"event","event":"prompt.closed","topic":"desktop.prompts"})", false, ""},
      {"account event", R"({"v":3,"messageType":"event","event":"account.changed","topic":"account"})", false, ""},
      {"event on another topic", R"({"v":3,"messageType":"event","event":"sessions.snapshot","topic":"desktop.library"})",
       false, "C303_EVENT_ROUTE_MISMATCH"},
      {"unknown event", R"({"v":3,"messageType":"event","event":"tasks.changed","topic":"tasks"})", false,
       "C303_EVENT_ROUTE_MISMATCH"},
      {"reply", R"({"v":3,"messageType":"reply","reply":"sessions.key.reply","command":"sessions.key","method":"SendSessionKey"})",
       false, ""},
      {"reply of another method", R"({"v":3,"messageType":"reply","reply":"sessions.key.reply","command":"sessions.key","method":"SetSessionAudio"})",
       false, "C303_REPLY_ROUTE_MISMATCH"},
      {"reply name", R"({"v":3,"messageType":"reply","reply":"sessions.key","command":"sessions.key","method":"SendSessionKey"})",
       false, "C303_REPLY_ROUTE_MISMATCH"},
      {"prompt", R"({"v":3,"messageType":"prompt","topic":"desktop.prompts"})", false, ""},
      {"prompt elsewhere", R"({"v":3,"messageType":"prompt","topic":"desktop.sessions"})", false, "C303_PROMPT_ROUTE_MISMATCH"},
      {"other type", R"({"v":3,"messageType":"envelope"})", false, "C303_MESSAGE_TYPE_MISMATCH"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = validateTransportDiscriminator(op, c.tavrin, Message(c.message));
    EXPECT_EQ(r.OK, c.want.empty());
    EXPECT_EQ(r.Code, c.want);
  }
}

}  // namespace
}  // namespace kiv::clients::contract::desktopconnectv3

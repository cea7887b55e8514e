#include "clients/contract/desktopconnectv3/validate.h"

#include <gtest/gtest.h>

#include "clients/contract/desktopconnectv3/command_fixtures_testing.h"
#include "contract/boundary/inbound_error.h"
#include "contract/contract.h"

namespace kiv::clients::contract::desktopconnectv3 {
namespace {

namespace boundary = kiv::contract::boundary;

const std::optional<boundary::AuthenticatedInputContext> kCtx{{"acct", "peer", "sess", "1", "att"}};

class DesktopV3ValidateTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(kiv::contract::InitializeContracts()); }
};

std::string Outcome(const Status& s, const TransportMessage& m) {
  if (s) return "ok:" + m.Command;
  const boundary::InboundError* e = boundary::AsInbound(s.error());
  return e ? e->Text() : s.error().Text();
}

TEST_F(DesktopV3ValidateTest, EveryCommandPassesAtTheV3AndAIEntries) {
  for (const auto& f : testing::V3Fixtures()) {
    SCOPED_TRACE(f.command + " " + f.request);
    for (const std::string* entry : {&CommandEntryID(), &AICommandEntryID()}) {
      TransportMessage m;
      const std::string doc = testing::V3Document(f);
      const Status s = validate(AsBytes(doc), *entry, f.operation, kCtx, kCtx, m);
      // The boundary admits the credential-write operation at the v3 entry alone.
      if (f.command == "credentials.delete" && entry == &AICommandEntryID()) {
        EXPECT_EQ(Outcome(s, m), "semantic-before-commit:BOUNDARY_OPERATION_ENTRY_MISMATCH");
        continue;
      }
      EXPECT_EQ(Outcome(s, m), "ok:" + f.command);
      EXPECT_EQ(m.V, 3);
      EXPECT_EQ(m.MessageType, "command");
      EXPECT_FALSE(m.Request.is_null());
    }
  }
}

TEST_F(DesktopV3ValidateTest, Refusals) {
  const std::string p = "ipc.desktop-connect-v3.";
  auto doc = [](const std::string& command, const std::string& request, const char* v = "3") {
    return R"({"v":)" + std::string(v) + R"(,"messageType":"command","opId":"o","command":")" + command +
           R"(","request":)" + request + "}";
  };
  const std::string ctx = R"({"contextGeneration":4,"requestNonce":"n-1"})";
  const std::string ssh_empty_credential = desktopconnectv2::testing::Intent(
      R"({"mode":"create","expectedLibraryRevision":1,"draft":)" + desktopconnectv2::testing::kSshDraft + "}");
  const boundary::AuthenticatedInputContext auth{"acct", "peer", "sess", "1", "att"};
  struct Case {
    const char* name;
    std::string raw;
    std::string operation;
    std::string want;
    bool one_context = false;
  };
  const Case cases[] = {
      {"a v2 document", doc("sessions.list", ctx, "2"), p + "session-read", "pre-parse:NUMERIC_POLICY_VIOLATION"},
      {"an empty credential id in a draft", doc("library.sshProfile.save", ssh_empty_credential), p + "library-write",
       "schema:INVALID_SCHEMA"},
      {"a topic outside the v3 set",
       doc("desktop.subscribe", R"({"contextGeneration":4,"topics":["desktop.workspace"],"requestNonce":"n-1"})"),
       p + "subscription", "schema:INVALID_SCHEMA"},
      {"a command the family lacks", doc("tasks.list", ctx), p + "session-read", "pre-parse:NUMERIC_POLICY_VIOLATION"},
      {"a key outside the key set",
       doc("sessions.key", desktopconnectv2::testing::Intent(R"({"sessionId":"s","generation":1,"key":"f13","modifiers":[]})")),
       p + "session-key", "schema:INVALID_SCHEMA"},
      {"five modifiers",
       doc("sessions.key", desktopconnectv2::testing::Intent(
                               R"({"sessionId":"s","generation":1,"key":"a","modifiers":["ctrl","alt","shift","meta","ctrl"]})")),
       p + "session-key", "schema:INVALID_SCHEMA"},
      {"a service id with spare bits set",
       doc("sync.settle", R"({"contextGeneration":4,"requestNonce":"n-1","intentId":"AbCdEfGhIjKlMnOpQrS_-x","decision":"confirm"})"),
       p + "sync-settle", "schema:INVALID_SCHEMA"},
      {"an arm that does not carry the command", doc("sessions.list", ctx), p + "library-read",
       "semantic-before-commit:IPC_OPERATION_ARM_MISMATCH"},
      {"only one context", doc("sessions.list", ctx), p + "session-read",
       "pre-parse:AUTHENTICATED_CONTEXT_REQUIRED", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TransportMessage m;
    m.Command = "left over";
    const auto expected = c.one_context ? std::nullopt : kCtx;
    EXPECT_EQ(Outcome(validate(AsBytes(c.raw), CommandEntryID(), c.operation, auth, expected, m), m), c.want);
    EXPECT_EQ(m.Command, "");
  }
}

}  // namespace
}  // namespace kiv::clients::contract::desktopconnectv3

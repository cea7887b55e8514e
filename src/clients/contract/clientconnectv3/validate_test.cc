#include "clients/contract/clientconnectv3/validate.h"

#include <gtest/gtest.h>

#include <iterator>
#include <string>
#include <tuple>
#include <vector>

#include "clients/contract/desktopconnectv3/command_fixtures_testing.h"
#include "base/json/json.h"
#include "clients/contract/clientconnectv3/selection.h"
#include "contract/boundary/inbound_error.h"
#include "contract/contract.h"

namespace kiv::clients::contract::clientconnectv3 {
namespace {

namespace boundary = kiv::contract::boundary;
namespace v3testing = desktopconnectv3::testing;

const Context kCtx{{"acct", "peer", "sess", "1", "att"}};

class ClientConnectValidateTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(kiv::contract::InitializeContracts()); }
};

template <class T>
std::string Outcome(const Result<T>& r) {
  if (r) return "ok";
  const boundary::InboundError* e = boundary::AsInbound(r.error());
  return e ? e->Text() : r.error().Text();
}

std::string Doc(const std::string& command, const std::string& request) {
  return R"({"v":3,"messageType":"command","opId":"o","command":")" + command + R"(","request":)" + request + "}";
}

std::string Certificate(const std::string& action, const std::string& ctx = "4") {
  return Doc("prompt.certificate.respond", R"({"contextGeneration":)" + ctx + R"(,"intentRef":"i-1","action":)" +
                                               action + R"(,"requestNonce":"n-1"})");
}

std::string PrepareCertificate(const std::string& action, const std::string& requested = "prompt.certificate.respond") {
  return Doc("desktop.intent.prepare", R"({"contextGeneration":4,"requestedCommand":")" + requested +
                                           R"(","action":)" + action + R"(,"requestNonce":"n-1"})");
}

TEST_F(ClientConnectValidateTest, EveryCommandThroughItsValidator) {
  for (const auto& f : v3testing::ClientConnectFixtures()) {
    SCOPED_TRACE(f.command + " " + f.request);
    const std::string doc = v3testing::V3Document(f);
    if (f.command == "prompt.certificate.respond") {
      auto r = ValidateCertificateResponse(AsBytes(doc), kCtx, kCtx);
      ASSERT_EQ(Outcome(r), "ok");
      EXPECT_EQ(r->Request.Action.AttemptID, "att-1");
      EXPECT_EQ(r->Request.Action.Generation, 3u);
      // Never through the generic check, even in the full variant: the command record has no
      // branch for it, so it stops at the decode before its route is looked at.
      EXPECT_EQ(Outcome(ValidateCommand(AsBytes(doc), f.operation, "desktop-rdp-vnc-v3", kCtx, kCtx)),
                "semantic-before-commit:CLIENT_CONNECT_V3_COMMAND_DECODE");
    } else if (f.request.find("prompt.certificate.respond") != std::string::npos) {
      auto r = ValidatePrepareCertificateResponse(AsBytes(doc), kCtx, kCtx);
      ASSERT_EQ(Outcome(r), "ok");
      EXPECT_EQ(r->Request.RequestedCommand, "prompt.certificate.respond");
      EXPECT_EQ(r->Request.Action.Decision, "acceptOnce");
    } else {
      auto r = ValidateCommand(AsBytes(doc), f.operation, "desktop-rdp-vnc-v3", kCtx, kCtx);
      ASSERT_EQ(Outcome(r), "ok");
      EXPECT_EQ(r->Command, f.command);
      EXPECT_EQ(r->V, 3);
    }
  }
}

TEST_F(ClientConnectValidateTest, CommandRefusals) {
  const std::string p = "ipc.client-connect-v3.";
  const std::string connect =
      desktopconnectv2::testing::Intent(R"({"kind":"initial","profileId":"p-1","expectedLibraryRevision":1})");
  const std::string canvas =
      R"({"contextGeneration":4,"sessionId":"s","generation":3,"layoutGeneration":9,"visible":false,"requestNonce":"n-1"})";
  struct Case {
    const char* name;
    std::string raw;
    std::string operation;
    std::string variant;
    std::string want;
  };
  const Case cases[] = {
      {"connect under the read operation", Doc("sessions.connect", connect), p + "session-read", "desktop-rdp-vnc-v3",
       "semantic-before-commit:CLIENT_CONNECT_V3_COMMAND_ROUTE"},
      {"canvas in the SSH variant", Doc("sessions.canvasRect", canvas), p + "canvas-layout", "desktop-ssh-v3",
       "semantic-before-commit:CLIENT_CONNECT_V3_COMMAND_ROUTE"},
      {"canvas in the RDP variant", Doc("sessions.canvasRect", canvas), p + "canvas-layout", "desktop-rdp-v3", "ok"},
      {"an unknown variant", Doc("sessions.connect", connect), p + "session-connect", "Desktop-rdp-v3",
       "semantic-before-commit:CLIENT_CONNECT_V3_COMMAND_ROUTE"},
      {"a v3-only command", Doc("sessions.key", connect), p + "session-key", "desktop-rdp-vnc-v3",
       "pre-parse:NUMERIC_POLICY_VIOLATION"},
      {"version 2", R"({"v":2,"messageType":"command","opId":"o","command":"sessions.connect","request":)" + connect + "}",
       p + "session-connect", "desktop-rdp-vnc-v3", "pre-parse:NUMERIC_POLICY_VIOLATION"},
      {"a certificate prepare through the generic check", PrepareCertificate(v3testing::kCertificateAction),
       p + "intent-prepare", "desktop-rdp-vnc-v3", "semantic-before-commit:CLIENT_CONNECT_V3_COMMAND_DECODE"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(Outcome(ValidateCommand(AsBytes(c.raw), c.operation, c.variant, kCtx, kCtx)), c.want);
  }
}

std::string SelectionText(const Result<CommandEntrySelection>& s) {
  if (!s) return Outcome(s);
  return s->EntryURI() + " " + std::to_string(static_cast<int>(s->Class())) + " " +
         std::to_string(static_cast<int>(s->ReplyPolicy())) + " " + s->Command() + " " + s->Method() + " " +
         s->RequestNonce() + " " + s->RequestedCommand() + " " + s->Variant();
}

std::string CommandText(const Result<desktopconnectv2::DesktopConnectCommand>& c) {
  if (!c) return Outcome(c);
  auto encoded = desktopconnectv2::EncodeDesktopConnectCommand(*c);
  return encoded ? json::Encode(*encoded, {}) : "unencodable: " + encoded.error().Text();
}

// The combined check reads one parse for both, so each half must give exactly the verdict it gives
// alone: commands that pass, refusals before the semantic stage (the selection then reads the
// bytes itself) and refusals of one half only.
TEST_F(ClientConnectValidateTest, SelectionAndCheckTogetherGiveTheirVerdictsAlone) {
  const std::string p = "ipc.client-connect-v3.";
  struct Case {
    std::string raw;
    std::string operation;
    std::string variant;
  };
  std::vector<Case> cases;
  for (const auto& f : v3testing::ClientConnectFixtures()) {
    for (const char* variant : {"desktop-rdp-vnc-v3", "desktop-ssh-v3"}) {
      cases.push_back({v3testing::V3Document(f), f.operation, variant});
    }
  }
  const std::string read = R"({"contextGeneration":4,"requestNonce":"n-1"})";
  const std::string connect =
      desktopconnectv2::testing::Intent(R"({"kind":"initial","profileId":"p-1","expectedLibraryRevision":1})");
  const Case more[] = {
      {Doc("sessions.connect", connect), p + "session-read", "desktop-rdp-vnc-v3"},
      {Doc("sessions.connect", connect), p + "session-teleport", "desktop-rdp-vnc-v3"},
      {Doc("sessions.list", read), p + "session-read", "Desktop-rdp-v3"},
      {Doc("sessions.list", R"({"contextGeneration":4,"requestNonce":""})"), p + "session-read", "desktop-ssh-v3"},
      {Doc("sessions.list", R"({"contextGeneration":4})"), p + "session-read", "desktop-ssh-v3"},
      {R"({"v":3,"messageType":"event","opId":"o","command":"sessions.list","request":)" + read + "}",
       p + "session-read", "desktop-ssh-v3"},
      {R"({"v":2,"messageType":"command","opId":"o","command":"sessions.list","request":)" + read + "}",
       p + "session-read", "desktop-ssh-v3"},
      {PrepareCertificate(v3testing::kCertificateAction), p + "intent-prepare", "desktop-rdp-vnc-v3"},
      {"[1]", p + "session-read", "desktop-ssh-v3"},
      {"{\"command\":", p + "session-read", "desktop-ssh-v3"},
      {"{\"a\":\"" + std::string(16400, 'a') + "\"}", p + "session-read", "desktop-ssh-v3"},
      {Doc("sessions.list", read), "ui.view", "desktop-ssh-v3"},
  };
  cases.insert(cases.end(), std::begin(more), std::end(more));
  int both_passed = 0, only_one_refused = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.operation + " " + c.variant + " " + c.raw.substr(0, 160));
    const SelectedCommand together = SelectAndValidateCommand(AsBytes(c.raw), c.operation, c.variant, kCtx, kCtx);
    const auto selection = SelectCommandEntry(c.raw, c.operation, c.variant);
    const auto command = ValidateCommand(AsBytes(c.raw), c.operation, c.variant, kCtx, kCtx);
    EXPECT_EQ(SelectionText(together.selection), SelectionText(selection));
    EXPECT_EQ(CommandText(together.command), CommandText(command));
    both_passed += selection && command;
    only_one_refused += !selection != !command;
  }
  // The table reaches both kinds of case.
  EXPECT_GT(both_passed, 10);
  EXPECT_GE(only_one_refused, 2);
}

// The binding checks alone: the schema already refuses most of these, so the checks are shown on
// the bytes directly.
TEST(ClientConnectChecks, CertificateBindings) {
  const std::string good = v3testing::kCertificateAction;
  auto without = [&](const std::string& member, const std::string& value) {
    std::string a = good;
    const std::size_t at = a.find("\"" + member + "\":");
    const std::size_t start = at + member.size() + 3;
    const std::size_t end = a.find_first_of(",}", start);
    return a.replace(start, end - start, value);
  };
  struct Case {
    const char* name;
    std::string action;
    std::string ctx;
    bool want;
  } cases[] = {
      {"bound", good, "4", true},
      {"no prompt", without("promptId", "\"\""), "4", false},
      {"no session", without("sessionId", "\"\""), "4", false},
      {"no attempt", without("attemptId", "\"\""), "4", false},
      {"generation 0", without("generation", "0"), "4", false},
      {"context generation 0", good, "0", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(CheckCertificateResponse(Certificate(c.action, c.ctx)).OK, c.want);
    const std::string prepare =
        Doc("desktop.intent.prepare", R"({"contextGeneration":)" + c.ctx +
                                          R"(,"requestedCommand":"prompt.certificate.respond","action":)" + c.action +
                                          R"(,"requestNonce":"n-1"})");
    EXPECT_EQ(CheckPrepareCertificateResponse(prepare).OK, c.want);
  }
  EXPECT_EQ(CheckCertificateResponse(Certificate(good)).Code, "");
  EXPECT_EQ(CheckCertificateResponse(Certificate(without("generation", "0"))).Code, "CERTIFICATE_RESPONSE_BINDING");
  EXPECT_EQ(CheckPrepareCertificateResponse(PrepareCertificate(good, "sessions.key")).Code, "CERTIFICATE_INTENT_BINDING");
  std::string no_nonce = PrepareCertificate(good);
  no_nonce.replace(no_nonce.find("\"n-1\""), 5, "\"\"");
  EXPECT_FALSE(CheckPrepareCertificateResponse(no_nonce).OK);
  // The response leaves the nonce to the schema.
  std::string response_no_nonce = Certificate(good);
  response_no_nonce.replace(response_no_nonce.find("\"n-1\""), 5, "\"\"");
  EXPECT_TRUE(CheckCertificateResponse(response_no_nonce).OK);
  // Member names match without regard to case.
  std::string shouting = Certificate(good);
  shouting.replace(shouting.find("\"attemptId\""), 11, "\"ATTEMPTID\"");
  EXPECT_TRUE(CheckCertificateResponse(shouting).OK);
}

std::string Reply(const std::string& command, const std::string& method, const std::string& suffix = ".reply",
                  const std::string& nonce = "n-1", const std::string& v = "3", const std::string& result = "{}") {
  return R"({"v":)" + v + R"(,"messageType":"reply","reply":")" + command + suffix + R"(","command":")" + command +
         R"(","method":")" + method + R"(","requestNonce":")" + nonce + R"(","ok":true,"result":)" + result + "}";
}

TEST(ClientConnectChecks, ReplyRoute) {
  struct Case {
    const char* name;
    std::string raw;
    bool want;
  } cases[] = {
      {"a canvas reply", Reply("sessions.canvasRect", "SetCanvasRect"), true},
      {"a certificate reply", Reply("prompt.certificate.respond", "RespondCertificate"), true},
      {"another method", Reply("sessions.canvasRect", "GetSession"), false},
      {"a trailing space", Reply("sessions.canvasRect", "SetCanvasRect", ".reply "), false},
      {"no nonce", Reply("sessions.canvasRect", "SetCanvasRect", ".reply", ""), false},
      {"version 2", Reply("sessions.canvasRect", "SetCanvasRect", ".reply", "n-1", "2"), false},
      {"a command outside the catalogue", Reply("sessions.key", "SendSessionKey"), false},
      {"a number for the nonce", R"({"v":3,"messageType":"reply","reply":"sessions.list.reply","command":"sessions.list","method":"ListSessions","requestNonce":7})", false},
      {"not an object", "[]", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto r = CheckReply(c.raw);
    EXPECT_EQ(r.OK, c.want);
    EXPECT_EQ(r.Code, c.want ? "" : "CLIENT_CONNECT_V3_REPLY_ROUTE");
  }
}

std::string ListReply(const std::string& method = "ListSessions", const std::string& suffix = ".reply",
                      const std::string& v = "3") {
  return Reply("sessions.list", method, suffix, "n-1", v, R"({"revision":1,"sessions":[]})");
}

// The whole reply check hands the boundary's parse to the route check, which refuses a method
// that is not the command's; what the earlier stages refuse never reaches it.
TEST_F(ClientConnectValidateTest, TheReplyCheckRoutesTheBoundarysParse) {
  const std::string route = "semantic-before-commit:CLIENT_CONNECT_V3_REPLY_ROUTE";
  struct Case {
    const char* name;
    std::string raw;
    std::string want;
  } cases[] = {
      {"a list reply", ListReply(), "ok"},
      {"another method", ListReply("GetSession"), route},
      {"a canvas method", ListReply("SetCanvasRect"), route},
      {"version 2", ListReply("ListSessions", ".reply", "2"), "pre-parse:NUMERIC_POLICY_VIOLATION"},
      {"not JSON", ListReply() + "}", "pre-parse:INVALID_RAW_JSON"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto whole = ValidateReply(AsBytes(c.raw), kCtx, kCtx);
    const std::string outcome = Outcome(whole);
    EXPECT_EQ(outcome, c.want);
    EXPECT_EQ(Outcome(CheckReplyDocument(AsBytes(c.raw), kCtx, kCtx)), c.want);
    if (whole) {
      EXPECT_EQ(AsText(*whole), c.raw);
    }
    // Past the earlier stages, the verdict is the route check's over its own decode.
    if (outcome == "ok" || outcome == route) {
      EXPECT_EQ(CheckReply(c.raw).OK, outcome == "ok");
    }
  }
  // The sender's contexts reach the provenance stage of both forms.
  Context other = kCtx;
  other->SessionEpoch += "1";
  for (const auto& [authenticated, expected, want] :
       {std::tuple{kCtx, other, "pre-parse:AUTHENTICATED_CONTEXT_MISMATCH"},
        std::tuple{Context(), Context(), "pre-parse:AUTHENTICATED_CONTEXT_REQUIRED"}}) {
    EXPECT_EQ(Outcome(ValidateReply(AsBytes(ListReply()), authenticated, expected)), want);
    EXPECT_EQ(Outcome(CheckReplyDocument(AsBytes(ListReply()), authenticated, expected)), want);
  }
}

}  // namespace
}  // namespace kiv::clients::contract::clientconnectv3

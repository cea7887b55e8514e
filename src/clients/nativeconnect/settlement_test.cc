#include "clients/nativeconnect/settlement.h"

#include <gtest/gtest.h>

#include <string>

namespace kiv::clients::nativeconnect {
namespace {

TEST(Settlement, StatementsEscapeEveryCallID) {
  struct Row {
    std::string id;
    std::string want;
  };
  const Row rows[] = {
      {"c-1", R"(globalThis.__KIV_C3_V2_RAW_SETTLE__({"id":"c-1","ok":false,"error":"runtime call rejected"});)"},
      {"a\"b\\c", R"(globalThis.__KIV_C3_V2_RAW_SETTLE__({"id":"a\"b\\c","ok":false,"error":"runtime call rejected"});)"},
      // A line break in an id cannot end the statement early.
      {"x\ny\x01", R"(globalThis.__KIV_C3_V2_RAW_SETTLE__({"id":"x\ny\u0001","ok":false,"error":"runtime call rejected"});)"},
      {"p\u2028q\u2029", R"(globalThis.__KIV_C3_V2_RAW_SETTLE__({"id":"p\u2028q\u2029","ok":false,"error":"runtime call rejected"});)"},
      {"</script>", R"(globalThis.__KIV_C3_V2_RAW_SETTLE__({"id":"</script>","ok":false,"error":"runtime call rejected"});)"},
  };
  for (const Row& row : rows) {
    EXPECT_EQ(SettleStatement(kRawSettle, row.id, std::nullopt, Error::New("desktop reply rejected: x")), row.want)
        << row.id;
  }
  EXPECT_EQ(SettleStatement(kRawSettle, "c-2", json::Value("carrier \"text\""), std::nullopt),
            R"(globalThis.__KIV_C3_V2_RAW_SETTLE__({"id":"c-2","ok":true,"value":"carrier \"text\""});)");
  EXPECT_EQ(SettleStatement(kSessionWindowSettle, "w", json::Value(true), std::nullopt),
            R"(globalThis.__KIV_SESSION_WINDOW_SETTLE__({"id":"w","ok":true,"value":true});)");
  EXPECT_EQ(SettleStatement(kRawSettle, "c-3", std::nullopt, std::nullopt),
            R"(globalThis.__KIV_C3_V2_RAW_SETTLE__({"id":"c-3","ok":true});)");
  // The first generation never passes a settlement code on.
  EXPECT_EQ(PlainSettleStatement(kFirstGenerationSettle, "c-4", std::nullopt, true),
            R"(globalThis.__KIV_C3_RAW_SETTLE__({"id":"c-4","ok":false,"error":"runtime call rejected"});)");
}

TEST(Settlement, OnlyTheTwoCodesReachThePage) {
  const Error cause = Error::New("sign-in attempt cancelled");
  struct Row {
    const char* name;
    Error err;
    const char* want;
  };
  const Row rows[] = {
      {"plain", Error::New("snapshot unavailable"), "runtime call rejected"},
      {"cancelled", NewFixedSettlementError("ATTEMPT_CANCELLED", cause), "ATTEMPT_CANCELLED"},
      {"deadline, wrapped", Error::Wrap("dispatch: ", NewFixedSettlementError("CONTEXT_DEADLINE", cause)),
       "CONTEXT_DEADLINE"},
      {"another code", NewFixedSettlementError("SIGN_IN_FAILED", cause), "runtime call rejected"},
      {"no cause", NewFixedSettlementError("ATTEMPT_CANCELLED", std::nullopt), "runtime call rejected"},
      {"a payload with a foreign code", Error::New("x").WithPayload(SettlementCode{"SIGN_IN_FAILED"}),
       "runtime call rejected"},
  };
  for (const Row& row : rows) EXPECT_EQ(settlementErrorCode(row.err), row.want) << row.name;
  const Error fixed = NewFixedSettlementError("ATTEMPT_CANCELLED", cause);
  EXPECT_EQ(fixed.Text(), "runtime call rejected");
  EXPECT_TRUE(Is(fixed, cause));
}

TEST(Settlement, ReplyRouteMustMatchTheCall) {
  Route route;
  route.Command = "desktop.snapshot";
  route.RequestNonce = "n-1";
  const Method method{0xC3020002, "Snapshot", "desktop.snapshot", "ipc.x"};
  struct Row {
    const char* reply;
    const char* want;
  };
  const Row rows[] = {
      {R"({"messageType":"reply","command":"desktop.snapshot","method":"Snapshot","requestNonce":"n-1","x":1})", "ok"},
      {R"([1])", "reply payload"},
      {R"({"messageType":"reply")", "reply payload"},
      {R"({"messageType":"event","command":"desktop.snapshot","method":"Snapshot","requestNonce":"n-1"})", "reply route"},
      {R"({"messageType":"reply","command":"desktop.resync","method":"Snapshot","requestNonce":"n-1"})", "reply route"},
      {R"({"messageType":"reply","command":"desktop.snapshot","method":"Resync","requestNonce":"n-1"})", "reply route"},
      {R"({"messageType":"reply","command":"desktop.snapshot","method":"Snapshot","requestNonce":"n-2"})", "reply route"},
      {R"({"messageType":"reply","command":"desktop.snapshot","method":"Snapshot"})", "reply route"},
      {R"({"messageType":"reply","command":"desktop.snapshot","method":"Snapshot","requestNonce":1})", "reply route"},
  };
  for (const Row& row : rows) {
    Status s = validateReplyPayloadRoute(row.reply, route, method);
    EXPECT_EQ(s ? "ok" : s.error().Text(), row.want) << row.reply;
  }
  // A call with an empty nonce still needs the member.
  route.RequestNonce.clear();
  EXPECT_FALSE(validateReplyPayloadRoute(R"({"messageType":"reply","command":"desktop.snapshot","method":"Snapshot"})",
                                         route, method));
}

}  // namespace
}  // namespace kiv::clients::nativeconnect

#include "clients/nativeconnect/route.h"

#include <gtest/gtest.h>

#include "base/encoding/encoding.h"

namespace kiv::clients::nativeconnect {
namespace {

std::string Call(const std::string& call_id, const std::string& method_id, const std::string& wire) {
  return R"({"object":0,"method":0,"args":{"call-id":)" + call_id + R"(,"methodID":)" + method_id +
         R"(,"args":[")" + wire + R"("]}})";
}

std::string Wire(const std::string& envelope) { return encoding::Base64Encode(AsBytes(envelope)); }

const std::string kRead = "3271557128";  // 0xC3000008
const std::string kEnvelope =
    R"({"v":1,"messageType":"command","opId":"op-1","command":"ipc.delivery.read","request":{"requestNonce":"n-1"}})";

std::string Outcome(const Result<Route>& r) { return r ? "ok" : r.error().Text(); }

TEST(RouteScan, Table) {
  const std::string wire = Wire(kEnvelope);
  struct Case {
    const char* name;
    std::string message;
    std::string want;
  } cases[] = {
      {"a read call", Call("\"c-1\"", kRead, wire), "ok"},
      {"members in another order with white space",
       " {\"args\" :\t{\"args\":[\"" + wire + "\"],\r\n\"methodID\":" + kRead + ",\"call-id\":\"c\"},\"method\":0,\"object\":0}\n",
       "ok"},
      {"method id 0", Call("\"c\"", "0", wire), "method id"},
      // A leading zero is not JSON: the outer scan refuses it before the id is read.
      {"method id 007", Call("\"c\"", "007", wire), "outer scan: MALFORMED_NUMBER"},
      {"method id -1", Call("\"c\"", "-1", wire), "method id"},
      {"method id 1.0", Call("\"c\"", "1.0", wire), "method id"},
      {"a quoted method id", Call("\"c\"", "\"" + kRead + "\"", wire), "method id"},
      {"method id 2^32", Call("\"c\"", "4294967296", wire), "method id"},
      {"method id 2^32 - 1, unbound", Call("\"c\"", "4294967295", wire), "unbound method"},
      {"a call id of 129 bytes", Call("\"" + std::string(129, 'c') + "\"", kRead, wire), "call id"},
      {"a call id of 128 bytes", Call("\"" + std::string(128, 'c') + "\"", kRead, wire), "ok"},
      {"an empty call id", Call("\"\"", kRead, wire), "call id"},
      {"a numeric call id", Call("7", kRead, wire), "call id"},
      {"a repeated member", R"({"object":0,"object":0,"method":0})", "outer scan: DUPLICATE_KEY"},
      {"a seventh member",
       R"({"object":0,"method":0,"args":{"call-id":"c","methodID":1,"args":[{"x":1}]}})", "outer scan: OBJECT_MEMBERS_LIMIT"},
      {"a second element", R"({"object":0,"method":0,"args":{"call-id":"c","methodID":1,"args":["a","b"]}})",
       "outer scan: ARRAY_ELEMENTS_LIMIT"},
      {"object written 0.0", R"({"object":0.0,"method":0,"args":{}})", "outer route"},
      {"object written -0", R"({"object":-0,"method":0,"args":{}})", "outer route"},
      {"a missing member", R"({"object":0,"method":0})", "outer shape"},
      {"args not an object", R"({"object":0,"method":0,"args":[]})", "outer args shape"},
      {"no arguments", R"({"object":0,"method":0,"args":{"call-id":"c","methodID":)" + kRead + R"(,"args":[]}})",
       "argument count"},
      {"a numeric argument", R"({"object":0,"method":0,"args":{"call-id":"c","methodID":)" + kRead + R"(,"args":[7]}})",
       "argument type"},
      {"not JSON", "{", "outer scan: OBJECT_KEY"},
      {"cut short", R"({"object":0,)", "outer scan: OBJECT_KEY"},
      {"text after the object", R"({"object":0} 1)", "outer scan: TRAILING_JSON"},
      {"a wire of 21,848 characters", Call("\"c\"", kRead, std::string(21848, 'A')), "ok"},
      {"a wire of 21,849 characters", Call("\"c\"", kRead, std::string(21849, 'A')), "outer scan: STRING_BYTES_LIMIT"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(Outcome(ScanRoute(c.message)), c.want);
  }
  auto r = ScanRoute(Call("\"c-1\"", kRead, wire));
  ASSERT_TRUE(r);
  EXPECT_EQ(r->CallID, "c-1");
  EXPECT_EQ(r->MethodID, 0xC3000008u);
  EXPECT_EQ(r->WireBase64, wire);
  EXPECT_EQ(AsText(r->RuntimeArgs), R"({"call-id":"c-1","methodID":)" + kRead + R"(,"args":[")" + wire + "\"]}");
  EXPECT_TRUE(r->CommandBytes.empty());
  EXPECT_EQ(r->Command, "");
}

TEST(RouteScan, AIBound) {
  auto any = [](std::uint32_t) { return true; };
  EXPECT_TRUE(scanRoute(Call("\"c\"", "7", std::string(43692, 'A')), any, true));
  EXPECT_EQ(Outcome(scanRoute(Call("\"c\"", "7", std::string(43693, 'A')), any, true)),
            "outer scan: STRING_BYTES_LIMIT");
  EXPECT_EQ(Outcome(scanRoute(Call("\"c\"", "7", std::string(21849, 'A')), any, false)),
            "outer scan: STRING_BYTES_LIMIT");
}

Route Scanned(const std::string& wire, std::uint32_t method = 0xC3000008) {
  Route r;
  r.CallID = "c";
  r.MethodID = method;
  r.WireBase64 = wire;
  return r;
}

TEST(RouteCommand, Table) {
  auto envelope = [](const std::string& v, const std::string& command, const std::string& request) {
    return R"({"v":)" + v + R"(,"messageType":"command","opId":"op-1","command":")" + command + R"(","request":)" +
           request + "}";
  };
  const MethodCommand any = [](std::uint32_t, std::string_view) { return true; };
  struct Case {
    const char* name;
    std::uint16_t version;
    bool ai;
    std::string wire;
    std::string want;
  } cases[] = {
      {"version 1", 1, false, Wire(kEnvelope), "ok"},
      {"version 2 without a nonce", 2, false, Wire(envelope("2", "x", "{}")), "command request nonce"},
      {"version 3 without a nonce", 3, false, Wire(envelope("3", "x", "{}")), "ok"},
      {"version 3 with a nonce of 256 bytes", 3, false,
       Wire(envelope("3", "x", R"({"requestNonce":")" + std::string(256, 'n') + "\"}")), "command request nonce"},
      {"a numeric nonce", 3, false, Wire(envelope("3", "x", R"({"requestNonce":7})")), "command request nonce"},
      {"another version", 2, false, Wire(envelope("3", "x", R"({"requestNonce":"n"})")), "command envelope"},
      {"v written 03", 3, false, Wire(envelope("03", "x", R"({"requestNonce":"n"})")), "decoded command: MALFORMED_NUMBER"},
      {"v written as text", 3, false, Wire(envelope("\"3\"", "x", R"({"requestNonce":"n"})")), "command envelope"},
      {"v past 16 bits", 3, false, Wire(envelope("65539", "x", R"({"requestNonce":"n"})")), "command envelope"},
      {"a null request", 3, false, Wire(envelope("3", "x", "null")), "command envelope"},
      {"a list request", 3, false, Wire(envelope("3", "x", "[]")), "command request"},
      {"an empty command", 3, false, Wire(envelope("3", "", "{}")), "command envelope"},
      {"a sixth member", 3, false, Wire(R"({"v":3,"messageType":"command","opId":"o","command":"x","request":{},"z":1})"),
       "command shape"},
      {"another message type", 3, false, Wire(R"({"v":3,"messageType":"event","opId":"o","command":"x","request":{}})"),
       "command envelope"},
      {"padding missing", 3, false, "eyJ2Ijo", "BASE64_PADDING"},
      {"empty", 3, false, "", "BASE64_PADDING"},
      {"a byte above 127", 3, false, "eyJ2Ij\xc3\xa9", "BASE64_ASCII"},
      {"a line break", 3, false, "eyJ2\nIjo", "BASE64_CANONICAL"},
      {"spare bits set", 3, false, "eyJ=", "BASE64_CANONICAL"},
      {"not JSON inside", 3, false, "eyJ2Ijoz", "decoded command: MALFORMED_JSON"},
      {"AI: spare bits set", 3, true, "eyJ=", "invalid base64"},
      {"AI: a line break", 3, true, "eyJ2\nIjo", "invalid base64"},
      {"AI: not JSON inside", 3, true, "eyJ2Ijoz", "MALFORMED_JSON"},
      {"AI: too long", 3, true, std::string(43693, 'A'), "AI wire size"},
      {"AI: version 3", 3, true, Wire(envelope("3", "x", "{}")), "ok"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(Outcome(validateRouteCommand(c.version, any, c.ai, Scanned(c.wire))), c.want);
  }
}

TEST(RouteCommand, FixedMethods) {
  auto r = ValidateRouteCommand(Scanned(Wire(kEnvelope)));
  ASSERT_TRUE(r) << r.error().Text();
  EXPECT_EQ(AsText(r->CommandBytes), kEnvelope);
  EXPECT_EQ(r->Command, "ipc.delivery.read");
  EXPECT_EQ(r->OpID, "op-1");
  EXPECT_EQ(r->RequestNonce, "n-1");
  // The command of another method id.
  EXPECT_EQ(Outcome(ValidateRouteCommand(Scanned(Wire(kEnvelope), 0xC3000001))), "method command mismatch");
  ASSERT_EQ(fixedMethods().size(), 10u);
  EXPECT_EQ(methodByID(0xC300000A)->Command, "prompt.credentialAuthorization.respond");
  EXPECT_FALSE(methodByID(0xC300000B));
}

}  // namespace
}  // namespace kiv::clients::nativeconnect

#include "clients/contract/boundary/raw_check.h"

#include <gtest/gtest.h>

#include "clients/contract/boundary/inbound_error.h"
#include "clients/contract/contractset/files.h"

namespace kiv::clients::contract::boundary {
namespace {

using contractset::ContractId;

const std::string kProfile = ContractId("/contracts/client/entries/v1/connection-profile");
const std::string kCommand = ContractId("/contracts/client/entries/desktop-connect/v3/tavrin-b1/command");
const std::string kClientCommand = ContractId("/contracts/client/entries/client-connect/v3/command");
const std::string kLibrary = ContractId("/contracts/client/entries/v1/library-snapshot");

// Rows modelled on the shipped policy: colour depth per provider, a canonical generation with
// two required selectors, a device pixel ratio with an exclusive minimum, and integer rows for
// the lexeme tests.
NumericPolicy TestPolicy() {
  std::string rows = R"({"schemaVersion":1,"rawLexemeRequired":true,"exactDecimalMath":true,"arrayWildcard":"*","rows":[)";
  for (const char* provider : {"avd", "proxmox"}) {
    rows += R"({"entryUri":")" + kProfile + R"(","instancePointerPattern":"/settings/display/colorDepth",
      "canonicalSchemaUri":"x","canonicalSchemaPointer":"y","numericKind":"integer",
      "allowedNumericValues":[8,15,16,24,32],"unionSelector":{"instancePointer":"/provider","const":")" +
            provider + R"("}},)";
  }
  rows += R"({"entryUri":")" + kCommand + R"(","instancePointerPattern":"/request/action/workspaceIntent/layout/canvases/*/generation",
      "numericKind":"integer","minimum":1,"maximum":9007199254740991,"canonicalUnsignedInteger":true,
      "requiredSelectors":[{"instancePointer":"/command","const":"desktop.intent.prepare"},
                           {"instancePointer":"/request/requestedCommand","const":"sessions.arrange"}]},
    {"entryUri":")" + kClientCommand + R"(","instancePointerPattern":"/request/devicePixelRatio","numericKind":"number",
      "exclusiveMinimum":0,"maximum":"8"},
    {"entryUri":")" + kClientCommand + R"(","instancePointerPattern":"/request/rect/left","numericKind":"number",
      "minimum":-16384,"maximum":16384},
    {"entryUri":")" + kClientCommand + R"(","instancePointerPattern":"/canvases/*/index","numericKind":"integer",
      "minimum":0,"unionSelector":{"instancePointer":"/canvases/*/kind","const":"pane"}},
    {"entryUri":")" + kClientCommand + R"(","instancePointerPattern":"/big","numericKind":"number","minimum":0},
    {"entryUri":")" + kLibrary + R"(","instancePointerPattern":"/count","numericKind":"integer","allowedNumericValues":[24]},
    {"entryUri":")" + kLibrary + R"(","instancePointerPattern":"/canonical","numericKind":"integer",
      "allowedNumericValues":[24],"canonicalUnsignedInteger":true},
    {"entryUri":")" + kLibrary + R"(","instancePointerPattern":"/zero","numericKind":"integer","minimum":0,"maximum":0},
    {"entryUri":")" + kLibrary + R"(","instancePointerPattern":"/mode","numericKind":"number"},
    {"entryUri":")" + kLibrary + R"(","instancePointerPattern":"/flag","numericKind":"integer",
      "unionSelector":{"instancePointer":"/mode","const":1}},
    {"entryUri":")" + kLibrary + R"(","instancePointerPattern":"/profiles/*/securityPolicy","numericKind":"integer","maximum":1}
  ]})";
  kiv::Result<NumericPolicy> p = NumericPolicy::Decode(rows);
  EXPECT_TRUE(p) << (p ? "" : p.error().Text());
  return p ? std::move(*p) : NumericPolicy();
}

TEST(NumericPolicyTest, ValidateRawTable) {
  const NumericPolicy policy = TestPolicy();
  struct Case {
    std::string entry, operation, raw, code;
  } cases[] = {
      {kProfile, "profile.local-write", R"({"provider":"avd","settings":{"display":{"colorDepth":24}}})", ""},
      {kProfile, "profile.local-write", R"({"provider":"avd","settings":{"display":{"colorDepth":23}}})", "RAW_NUMBER_POLICY"},
      {kProfile, "profile.local-write", R"({"provider":"proxmox","settings":{"display":{"colorDepth":32}}})", ""},
      {kProfile, "profile.local-write", R"({"provider":"rdp","settings":{"display":{"colorDepth":24}}})", "NUMERIC_POLICY_MISSING"},
      {kProfile, "profile.local-write", R"({"settings":{"display":{"colorDepth":24}}})", "NUMERIC_POLICY_MISSING"},
      {kProfile, "profile.local-write", R"({"provider":"avd"})", ""},
      // A document without numbers passes whatever its entry; an entry without rows fails.
      {ContractId("/contracts/client/entries/v1/sync-blob"), "sync.download", R"({"a":["b",null,true]})", ""},
      {ContractId("/contracts/client/entries/v1/sync-blob"), "sync.download", R"({"a":1})", "NUMERIC_POLICY_MISSING"},
      // Both required selectors must hold; the canonical flag refuses other spellings.
      {kCommand, "ipc.desktop-connect-v3.intent-prepare",
       R"({"command":"desktop.intent.prepare","request":{"requestedCommand":"sessions.arrange","action":{"workspaceIntent":{"layout":{"canvases":[{"generation":7}]}}}}})", ""},
      {kCommand, "ipc.desktop-connect-v3.intent-prepare",
       R"({"command":"desktop.intent.prepare","request":{"requestedCommand":"sessions.arrange","action":{"workspaceIntent":{"layout":{"canvases":[{"generation":7.0}]}}}}})", "RAW_NUMBER_POLICY"},
      {kCommand, "ipc.desktop-connect-v3.intent-prepare",
       R"({"command":"desktop.intent.prepare","request":{"requestedCommand":"sessions.close","action":{"workspaceIntent":{"layout":{"canvases":[{"generation":7}]}}}}})", "NUMERIC_POLICY_MISSING"},
      {kCommand, "ipc.desktop-connect-v3.intent-prepare",
       R"({"command":"desktop.intent.prepare","request":{"requestedCommand":"sessions.arrange","action":{"workspaceIntent":{"layout":{"canvases":[{"generation":9007199254740992}]}}}}})", "RAW_NUMBER_POLICY"},
      {kClientCommand, "ipc.client-connect-v3.canvas-layout", R"({"request":{"devicePixelRatio":0}})", "RAW_NUMBER_POLICY"},
      {kClientCommand, "ipc.client-connect-v3.canvas-layout", R"({"request":{"devicePixelRatio":-0}})", "RAW_NUMBER_POLICY"},
      {kClientCommand, "ipc.client-connect-v3.canvas-layout", R"({"request":{"devicePixelRatio":1e-9}})", ""},
      {kClientCommand, "ipc.client-connect-v3.canvas-layout", R"({"request":{"devicePixelRatio":8.0000000000000001}})", "RAW_NUMBER_POLICY"},
      {kClientCommand, "ipc.client-connect-v3.canvas-layout", R"({"request":{"rect":{"left":-16384}}})", ""},
      {kClientCommand, "ipc.client-connect-v3.canvas-layout", R"({"request":{"rect":{"left":-16384.5}}})", "RAW_NUMBER_POLICY"},
      // A union selector below a "*" takes the number's own index.
      {kClientCommand, "ipc.client-connect-v3.canvas-layout", R"({"canvases":[{"kind":"chrome"},{"kind":"pane","index":3}]})", ""},
      {kClientCommand, "ipc.client-connect-v3.canvas-layout", R"({"canvases":[{"kind":"pane"},{"kind":"chrome","index":3}]})", "NUMERIC_POLICY_MISSING"},
      // Exponent range: 1e10000 is parsed and judged, 1e10001 is out of range.
      {kClientCommand, "ipc.client-connect-v3.canvas-layout", R"({"big":1e10000})", ""},
      {kClientCommand, "ipc.client-connect-v3.canvas-layout", R"({"big":-1e10000})", "RAW_NUMBER_POLICY"},
      {kClientCommand, "ipc.client-connect-v3.canvas-layout", R"({"big":1e10001})", "RAW_NUMBER_OUT_OF_RANGE"},
      // Lexemes of one integer value.
      {kLibrary, "sync.upload", R"({"count":24})", ""},
      {kLibrary, "sync.upload", R"({"count":24.0})", ""},
      {kLibrary, "sync.upload", R"({"count":2.4e1})", ""},
      {kLibrary, "sync.upload", R"({"count":24.5})", "RAW_NUMBER_POLICY"},
      {kLibrary, "sync.upload", R"({"canonical":24})", ""},
      {kLibrary, "sync.upload", R"({"canonical":24.0})", "RAW_NUMBER_POLICY"},
      {kLibrary, "sync.upload", R"({"canonical":2.4e1})", "RAW_NUMBER_POLICY"},
      {kLibrary, "sync.upload", R"({"zero":-0})", ""},
      {kLibrary, "sync.upload", R"({"zero":-0.0e3})", ""},
      // A selector compares canonical JSON: 1 and 1.0 differ, and a number never equals a string.
      {kLibrary, "sync.upload", R"({"mode":1,"flag":5})", ""},
      {kLibrary, "sync.upload", R"({"mode":1.0,"flag":5})", "NUMERIC_POLICY_MISSING"},
      {kLibrary, "sync.upload", R"({"mode":"1","flag":5})", "NUMERIC_POLICY_MISSING"},
      // Opaque descendants of the local library operations are not judged; the node itself is.
      {kLibrary, "library.local-write", R"({"profiles":[{},{},{},{"securityPolicy":{"x":99}}]})", ""},
      {kLibrary, "library.local-write", R"({"profiles":[{},{},{},{"securityPolicy":99}]})", "RAW_NUMBER_POLICY"},
      {kLibrary, "sync.upload", R"({"profiles":[{"securityPolicy":{"x":99}}]})", "NUMERIC_POLICY_MISSING"},
      // The first failing number in document order decides.
      {kLibrary, "sync.upload", R"({"count":23,"zero":1e10001})", "RAW_NUMBER_POLICY"},
      {kLibrary, "sync.upload", R"({"zero":1e10001,"count":23})", "RAW_NUMBER_OUT_OF_RANGE"},
      // Raw reader failures.
      {kLibrary, "sync.upload", R"({"a":1,"a":2})", "INVALID_RAW_JSON"},
      {kLibrary, "sync.upload", "{} {}", "INVALID_RAW_JSON"},
      {kLibrary, "sync.upload", "\xEF\xBB\xBF{}", "INVALID_RAW_JSON"},
      {kLibrary, "sync.upload", "\"\xFF\"", "INVALID_RAW_JSON"},
      {kLibrary, "sync.upload", "", "INVALID_RAW_JSON"},
  };
  for (const auto& c : cases) {
    RawOutcome out = ValidateRawWithPolicy(c.raw, c.entry, c.operation, 0, 0, policy);
    EXPECT_EQ(out.result.Code, c.code) << c.raw;
    EXPECT_EQ(out.result.OK, c.code.empty()) << c.raw;
    EXPECT_EQ(out.result.Pointer, "") << c.raw;
    if (c.code.empty()) {
      EXPECT_FALSE(out.value.is_null()) << c.raw;
    }
  }
}

TEST(NumericPolicyTest, LimitsOfThePolicyCheck) {
  const NumericPolicy policy = TestPolicy();
  // No caps and no requests: 1,048,576 bytes and depth 128.
  std::string big = "\"" + std::string(1048574, 'a') + "\"";
  EXPECT_TRUE(ValidateRawWithPolicy(big, kLibrary, "library.local-write", 0, 0, policy).result.OK);
  big.insert(1, "a");
  EXPECT_EQ(ValidateRawWithPolicy(big, kLibrary, "library.local-write", 0, 0, policy).result.Code, "DOCUMENT_TOO_LARGE");
  // The root and 128 levels below it.
  std::string deep = std::string(129, '[') + std::string(129, ']');
  EXPECT_TRUE(ValidateRawWithPolicy(deep, kLibrary, "library.local-write", 0, 0, policy).result.OK);
  deep = "[" + deep + "]";
  EXPECT_EQ(ValidateRawWithPolicy(deep, kLibrary, "library.local-write", 0, 0, policy).result.Code, "INVALID_RAW_JSON");
  // Depth limit 1: scalars and empty containers below the root pass, anything deeper fails.
  EXPECT_TRUE(ValidateRawWithPolicy(R"({"a":"x","b":{},"c":[]})", kLibrary, "x", 0, 1, policy).result.OK);
  EXPECT_EQ(ValidateRawWithPolicy(R"({"a":{"b":null}})", kLibrary, "x", 0, 1, policy).result.Code, "INVALID_RAW_JSON");
  EXPECT_EQ(ValidateRawWithPolicy(R"({"a":["b"]})", kLibrary, "x", 0, 1, policy).result.Code, "INVALID_RAW_JSON");
}

TEST(NumericPolicyTest, CheckRawFoldsTheNumberCodes) {
  const NumericPolicy policy = TestPolicy();
  struct Case {
    std::string raw, code;
  } cases[] = {
      {R"({"count":23})", "NUMERIC_POLICY_VIOLATION"},
      {R"({"other":1})", "NUMERIC_POLICY_VIOLATION"},
      {R"({"zero":1e10001})", "NUMERIC_POLICY_VIOLATION"},
      {R"({"count":24})", ""},
      {R"({"count":)", "INVALID_RAW_JSON"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(CheckRawWithPolicy(c.raw, kLibrary, "ruzozar.lease-validate", policy).Code, c.code) << c.raw;
  }
  // ruzozar.factor-validate caps documents at 4,096 bytes and depth 3.
  std::string large = R"({"s":")" + std::string(4090, 'a') + R"("})";
  EXPECT_EQ(CheckRawWithPolicy(large, kLibrary, "ruzozar.factor-validate", policy).Code, "DOCUMENT_TOO_LARGE");
  EXPECT_EQ(CheckRawWithPolicy(R"({"a":{"b":{"c":{}}}})", kLibrary, "ruzozar.factor-validate", policy).Code, "");
  EXPECT_EQ(CheckRawWithPolicy(R"({"a":{"b":{"c":{"d":1}}}})", kLibrary, "ruzozar.factor-validate", policy).Code,
            "INVALID_RAW_JSON");
}

TEST(NumericPolicyTest, DecodeRefusals) {
  struct Case {
    std::string file, error;
  } cases[] = {
      {R"({"rows":[]} {})", "trailing numeric policy data"},
      {R"({"rows":[{"requiredSelectors":"x"}]})", "requiredSelectors must be a nonempty array"},
      {R"({"rows":[{"requiredSelectors":[]}]})", "requiredSelectors must be a nonempty array"},
      {R"({"rows":[{"requiredSelectors":[{"instancePointer":"/a"}]}]})", "required selector must contain exactly two members"},
      {R"({"rows":[{"requiredSelectors":[{"instancePointer":"/a","const":1,"x":2}]}]})", "required selector must contain exactly two members"},
      {R"({"rows":[{"requiredSelectors":[{"instancePointer":"a","const":1}]}]})", "required selector fields or pointer are invalid"},
      {R"({"rows":[{"requiredSelectors":[{"instancePointer":"/a~2","const":1}]}]})", "required selector fields or pointer are invalid"},
      {R"({"rows":[{"requiredSelectors":[{"pointer":"/a","const":1}]}]})", "required selector fields or pointer are invalid"},
      {R"({"rows":[{"requiredSelectors":[{"instancePointer":"/a","const":[1]}]}]})", "required selector const must be primitive"},
  };
  for (const auto& c : cases) {
    kiv::Result<NumericPolicy> p = NumericPolicy::Decode(c.file);
    ASSERT_FALSE(p) << c.file;
    EXPECT_EQ(p.error().Text(), c.error) << c.file;
  }
  // Unknown members are ignored; an unparsable bound is absent.
  kiv::Result<NumericPolicy> p = NumericPolicy::Decode(
      R"({"extra":1,"rows":[{"entryUri":"e","instancePointerPattern":"/a","numericKind":"integer","maximum":"abc","other":true}]})");
  ASSERT_TRUE(p);
  ASSERT_EQ(p->Rows().size(), 1u);
  EXPECT_FALSE(p->Rows()[0].Maximum.has_value());
}

TEST(NumericPolicyTest, ConcreteSelector) {
  struct Case {
    std::string selector, pattern, pointer, want;
  } cases[] = {
      {"/provider", "/settings/display/colorDepth", "/settings/display/colorDepth", "/provider"},
      {"/canvases/*/kind", "/canvases/*/index", "/canvases/3/index", "/canvases/3/kind"},
      {"/a/*/b/*/c", "/a/*/b/x/d", "/a/1/b/x/d", "/a/1/b/*/c"},  // the pattern has no "*" at the second place
      {"/a/*/b/*", "/a/*", "/a/7", "/a/7/b/*"},                // past the pattern's end nothing is taken
      {"", "/a", "/a", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(ConcreteSelector(c.selector, c.pattern, c.pointer), c.want) << c.selector;
}

TEST(InspectTest, Table) {
  struct Case {
    std::string raw, operation, code;
  } cases[] = {
      {"{}", "library.local-write", "RAW_LIMIT_EXCEEDED"},
      {"{}", "ipc.desktop-connect-v2.event", ""},
      {std::string(65537, ' '), "ipc.desktop-connect-v2.event", "RAW_LIMIT_EXCEEDED"},
      {"{", "ipc.desktop-connect-v2.event", "RAW_DISCRIMINATOR_REJECTED"},
      {"[]", "ipc.desktop-connect-v2.event", "RAW_OBJECT_REQUIRED"},
      {R"({"a":{"b":{"c":{"d":1}}}})", "ruzozar.factor-validate", "RAW_DISCRIMINATOR_REJECTED"},
  };
  for (const auto& c : cases) {
    kiv::Result<json::Value> v = InspectInboundObject(c.raw, c.operation);
    if (c.code.empty()) {
      EXPECT_TRUE(v) << c.raw;
      continue;
    }
    ASSERT_FALSE(v) << c.raw.substr(0, 20);
    const InboundError* e = AsInbound(v.error());
    ASSERT_NE(e, nullptr);
    EXPECT_EQ(e->Code, c.code);
    EXPECT_EQ(e->Stage, "pre-parse");
    EXPECT_EQ(v.error().Text(), "pre-parse:" + c.code);
  }
  EXPECT_TRUE(InspectInboundValue("[]", "ipc.x"));
  // The desktop-connect-ai v3 reply entry raises the byte limit over its operation's cap.
  const std::string reply = ContractId("/contracts/client/entries/desktop-connect-ai/v3/reply");
  const std::string doc = R"({"s":")" + std::string(100000, 'a') + R"("})";
  EXPECT_FALSE(InspectInboundObject(doc, "ipc.desktop-connect-ai-v3.reply"));
  EXPECT_TRUE(InspectInboundObjectAtEntry(doc, "ipc.desktop-connect-ai-v3.reply", reply));
}

}  // namespace
}  // namespace kiv::clients::contract::boundary

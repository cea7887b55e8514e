#include "contract/boundary/raw_check.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <map>
#include <random>

#include "base/json/json.h"
#include "contract/boundary/inbound_error.h"
#include "contract/boundary/pointer.h"
#include "contract/contractset/files.h"

namespace kiv::contract::boundary {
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
  // Each document with a judge of its own, then all through one pool in table order and in the
  // reverse order: a judge kept from one document (another operation of the entry, other
  // selector targets, a refusal) judges the next exactly as a fresh one.
  NumberWalkPool pool;
  for (NumberWalkPool* walks : {static_cast<NumberWalkPool*>(nullptr), &pool, &pool}) {
    SCOPED_TRACE(walks ? "kept judges" : "fresh judges");
    for (const auto& c : cases) {
      RawOutcome out = ValidateRawWithPolicy(c.raw, c.entry, c.operation, 0, 0, policy, walks);
      EXPECT_EQ(out.result.Code, c.code) << c.raw;
      EXPECT_EQ(out.result.OK, c.code.empty()) << c.raw;
      EXPECT_EQ(out.result.Pointer, "") << c.raw;
      if (c.code.empty()) {
        EXPECT_FALSE(out.value.is_null()) << c.raw;
      }
    }
    std::reverse(std::begin(cases), std::end(cases));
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

// A canonical row whose bounds allow zero takes the lexeme "0" (a sync record's first revision
// counter), and still refuses every other spelling of zero and any leading zero.
TEST(NumericPolicyTest, CanonicalRowTakesZeroWhenItsBoundsDo) {
  kiv::Result<NumericPolicy> policy = NumericPolicy::Decode(
      R"({"schemaVersion":1,"rawLexemeRequired":true,"exactDecimalMath":true,"arrayWildcard":"*","rows":[)"
      R"({"entryUri":")" + kLibrary + R"(","instancePointerPattern":"/counter","numericKind":"integer","minimum":0,)"
      R"("maximum":9007199254740991,"canonicalUnsignedInteger":true},)"
      R"({"entryUri":")" + kLibrary + R"(","instancePointerPattern":"/positive","numericKind":"integer","minimum":1,)"
      R"("canonicalUnsignedInteger":true}]})");
  ASSERT_TRUE(policy) << policy.error().Text();
  struct Case {
    std::string raw, code;
  } cases[] = {
      {R"({"counter":0})", ""},          {R"({"counter":7})", ""},
      {R"({"counter":10})", ""},         {R"({"counter":00})", "INVALID_RAW_JSON"},
      {R"({"counter":-0})", "RAW_NUMBER_POLICY"}, {R"({"counter":0.0})", "RAW_NUMBER_POLICY"},
      {R"({"counter":0e0})", "RAW_NUMBER_POLICY"}, {R"({"positive":0})", "RAW_NUMBER_POLICY"},
      {R"({"positive":1})", ""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(ValidateRawWithPolicy(c.raw, kLibrary, "library.local-write", 0, 0, *policy).result.Code, c.code) << c.raw;
  }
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

TEST(RawReaderTest, NumbersByLocation) {
  kiv::Result<RawScan> scan = ScanRaw(R"({"a":[1,{"b/c":2e0,"m~n":[-3]}],"s":"x","t":{"u":null},"":4})", 8);
  ASSERT_TRUE(scan);
  struct Want {
    std::string pointer, lexeme;
  } want[] = {{"/a/0", "1"}, {"/a/1/b~1c", "2e0"}, {"/a/1/m~0n/0", "-3"}, {"/", "4"}};
  ASSERT_EQ(scan->numbers.size(), std::size(want));
  for (size_t i = 0; i < std::size(want); ++i) {
    EXPECT_EQ(scan->Pointer(scan->numbers[i].location), want[i].pointer);
    EXPECT_EQ(scan->Lexeme(scan->numbers[i]), want[i].lexeme);
  }
  // Only numbers and the containers hold locations: the root, a, a/1, a/1/m~n, t and the four
  // numbers; the string and the null do not.
  EXPECT_EQ(scan->locations.size(), 9u);
  kiv::Result<RawScan> root = ScanRaw("5", 0);
  ASSERT_TRUE(root);
  ASSERT_EQ(root->numbers.size(), 1u);
  EXPECT_EQ(root->Pointer(root->numbers[0].location), "");
  EXPECT_EQ(root->Lexeme(root->numbers[0]), "5");
}

// The check as first written, to compare against: every number with its own pointer text, the
// rows found by matching each pattern, each selector looked up through its concrete pointer.
namespace reference {

void Numbers(const json::Value& v, const std::string& pointer, std::vector<std::pair<std::string, std::string>>& out) {
  if (const json::NumberView n = v.if_number()) out.emplace_back(*n, pointer);
  if (const json::Array* a = v.if_array()) {
    for (size_t i = 0; i < a->size(); ++i) Numbers((*a)[i], pointer + "/" + std::to_string(i), out);
  }
  if (const json::Object* o = v.if_object()) {
    for (const json::Member& m : *o) Numbers(m.value, pointer + "/" + EscapePointer(m.name), out);
  }
}

const json::Value* ValueAt(const json::Value& document, const std::string& pointer) {
  if (pointer.empty()) return &document;
  if (pointer[0] != '/') return nullptr;
  const json::Value* cur = &document;
  std::vector<std::string_view> tokens = SplitPointer(pointer);
  for (size_t i = 1; i < tokens.size() && cur; ++i) {
    const std::string_view t = tokens[i];
    if (const json::Array* a = cur->if_array()) {
      const bool digits = !t.empty() && t.size() <= 18 && t.find_first_not_of("0123456789") == std::string_view::npos;
      const size_t idx = digits ? std::stoull(std::string(t)) : a->size();
      cur = idx < a->size() ? &(*a)[idx] : nullptr;
    } else {
      cur = cur->Find(UnescapePointerToken(t));
    }
  }
  return cur;
}

bool Holds(const json::Value& doc, const std::string& pointer, const NumericPolicyRow& row, const NumericSelector& s) {
  const json::Value* at = ValueAt(doc, ConcreteSelector(s.Pointer, row.Pattern, pointer));
  return at && json::Encode(*at, {}) == json::Encode(s.Const, {});
}

bool Applicable(const json::Value& doc, const std::string& pointer, const NumericPolicyRow& row) {
  if (row.Selector && !Holds(doc, pointer, row, *row.Selector)) return false;
  if (row.has_required_selectors_text && row.RequiredSelectors.empty()) return false;
  for (const NumericSelector& s : row.RequiredSelectors) {
    if (!Holds(doc, pointer, row, s)) return false;
  }
  return true;
}

bool Opaque(const std::string& operation, const std::string& pointer) {
  std::vector<std::string> prefixes;
  if (operation == "library.local-write") prefixes = {"/profiles/*/securityPolicy", "/profiles/*/target/identity"};
  const std::vector<std::string_view> p = SplitPointer(pointer);
  for (const std::string& prefix : prefixes) {
    const std::vector<std::string_view> q = SplitPointer(prefix);
    bool match = q.size() < p.size();
    for (size_t i = 0; match && i < q.size(); ++i) match = q[i] == "*" || q[i] == p[i];
    if (match) return true;
  }
  return false;
}

// The outcome's code.
std::string Check(const std::string& raw, const std::string& entry, const std::string& operation,
                  const NumericPolicy& policy) {
  kiv::Result<RawScan> scan = ScanRaw(raw, 128);
  if (!scan) return "INVALID_RAW_JSON";
  std::vector<std::pair<std::string, std::string>> numbers;
  Numbers(scan->value, "", numbers);
  for (const auto& [lexeme, pointer] : numbers) {
    if (Opaque(operation, pointer)) continue;
    std::vector<const NumericPolicyRow*> rows;
    for (const NumericPolicyRow& r : policy.Rows()) {
      if (r.EntryURI == entry && PointerMatches(r.Pattern, pointer) && Applicable(scan->value, pointer, r)) {
        rows.push_back(&r);
      }
    }
    if (rows.empty()) return "NUMERIC_POLICY_MISSING";
    kiv::Result<validation::Decimal> d = validation::ParseDecimal(lexeme);
    if (!d) return "RAW_NUMBER_OUT_OF_RANGE";
    for (const NumericPolicyRow* r : rows) {
      if (!RowAccepts(*d, lexeme, *r)) return "RAW_NUMBER_POLICY";
    }
  }
  return "";
}

}  // namespace reference

// Selectors judged on the location tree, one row each: the numbers of one container share what
// the selector depends on, but never a target that differs between them.
TEST(NumericPolicyTest, SelectorsAlongTheLocationTree) {
  const std::string entry = ContractId("/contracts/client/entries/v1/library-snapshot");
  const std::string long_name(300, 'k');
  struct Case {
    std::string pattern, selector, constant, raw, code;
  } cases[] = {
      // Along the path: each element of the array has its own kind.
      {"/p/*/v", "/p/*/kind", R"("n")", R"({"p":[{"kind":"n","v":1},{"v":2,"kind":"n"}]})", ""},
      {"/p/*/v", "/p/*/kind", R"("n")", R"({"p":[{"kind":"n","v":1},{"kind":"x","v":2}]})", "NUMERIC_POLICY_MISSING"},
      {"/p/*/v", "/p/*/kind", R"("n")", R"({"p":[{"kind":"x","v":1},{"kind":"n","v":2}]})", "NUMERIC_POLICY_MISSING"},
      // Off the path, then a segment taken from it.
      {"/a/*", "/b/*", R"("y")", R"({"a":{"k":5,"j":5},"b":{"k":"y","j":"y"}})", ""},
      {"/a/*", "/b/*", R"("y")", R"({"a":{"k":5,"j":5},"b":{"k":"y","j":"z"}})", "NUMERIC_POLICY_MISSING"},
      // A member name taken as an array index (leading zeros read as decimal), and back.
      {"/c/*", "/d/*", R"("y")", R"({"c":{"1":5},"d":["x","y"]})", ""},
      {"/c/*", "/d/*", R"("y")", R"({"c":{"01":5},"d":["x","y"]})", ""},
      {"/c/*", "/d/*", R"("y")", R"({"c":{"0":5},"d":["x","y"]})", "NUMERIC_POLICY_MISSING"},
      {"/c/*", "/d/*", R"("y")", R"({"c":{"b":5},"d":["x","y"]})", "NUMERIC_POLICY_MISSING"},
      {"/g/*", "/h/*", R"("y")", R"({"g":[5,5],"h":{"0":"y","1":"y"}})", ""},
      {"/g/*", "/h/*", R"("y")", R"({"g":[5,5],"h":{"0":"y"}})", "NUMERIC_POLICY_MISSING"},
      // Escaped names, taken and written.
      {"/*/q", "/*/m~0n", R"("a")", R"({"x/y":{"q":5,"m~n":"a"}})", ""},
      {"/*/q", "/*/m~0n", R"("a")", R"({"x/y":{"q":5,"m~n":"b"}})", "NUMERIC_POLICY_MISSING"},
      {"/*/q", "/*/m~0n", R"("a")", R"({"x/y":{"q":5,"m~0n":"a"}})", "NUMERIC_POLICY_MISSING"},
      // The empty name, and a "*" the pattern does not have, which names the member "*".
      {"/*", "/", R"("y")", R"({"":"y","k":5})", ""},
      {"/*", "/", R"("y")", R"({"k":5})", "NUMERIC_POLICY_MISSING"},
      {"/k", "/*", R"("y")", R"({"*":"y","k":5})", ""},
      {"/k", "/*", R"("y")", R"({"z":"y","k":5})", "NUMERIC_POLICY_MISSING"},
      // The number itself, and the whole document.
      {"/*/*", "/*/*", "1", R"({"a":[1,1]})", ""},
      {"/*/*", "/*/*", "1", R"({"a":[1,2]})", "NUMERIC_POLICY_MISSING"},
      {"", "", "5", "5", ""},
      {"", "", "5", "5.0", "NUMERIC_POLICY_MISSING"},
      // Past the number, and past the pattern's end (where "*" stays itself).
      {"/s/*", "/s/*/t", "1", R"({"s":[5]})", "NUMERIC_POLICY_MISSING"},
      {"/s/*", "/t/*/*", R"("y")", R"({"s":{"a":5},"t":{"a":{"*":"y"}}})", ""},
      // A long name along the path, shared by every number below it.
      {"/*/*", "/*/0", "1", R"({")" + long_name + R"(":[1,2,3]})", ""},
      {"/*/*", "/*/0", "1", R"({")" + long_name + R"(":[0,1,1]})", "NUMERIC_POLICY_MISSING"},
  };
  for (const Case& c : cases) {
    kiv::Result<NumericPolicy> p = NumericPolicy::Decode(R"({"rows":[{"entryUri":")" + entry +
                                                         R"(","instancePointerPattern":")" + c.pattern +
                                                         R"(","numericKind":"number","unionSelector":{"instancePointer":")" +
                                                         c.selector + R"(","const":)" + c.constant + "}}]}");
    ASSERT_TRUE(p) << c.raw;
    EXPECT_EQ(ValidateRawWithPolicy(c.raw, entry, "sync.upload", 0, 0, *p).result.Code, c.code)
        << c.pattern << " " << c.selector << " " << c.raw.substr(0, 80);
  }
}

// Array indexes past one digit, with elements the check skips (strings, null) between the
// numbers: each number's index is its own, for a pattern that names an index and for a selector
// that takes the index from the number's path into another array.
TEST(NumericPolicyTest, IndexesOfLongArrays) {
  const std::string entry = ContractId("/contracts/client/entries/v1/library-snapshot");
  auto policy = [&](const std::string& rows) {
    kiv::Result<NumericPolicy> p = NumericPolicy::Decode(R"({"rows":[)" + rows + "]}");
    EXPECT_TRUE(p);
    return p ? std::move(*p) : NumericPolicy();
  };
  auto row = [&](const std::string& pattern, const std::string& rest) {
    return R"({"entryUri":")" + entry + R"(","instancePointerPattern":")" + pattern + R"(","numericKind":"integer")" +
           rest + "}";
  };
  // Every element of "a" may be anything but the eleventh (index 10), which must be 7; and a
  // number at /s/N applies only where /k/N is "y".
  const NumericPolicy named = policy(row("/a/*", "") + "," + row("/a/10", R"(,"const":7)"));
  const NumericPolicy taken = policy(row("/s/*", R"(,"unionSelector":{"instancePointer":"/k/*","const":"y"})"));
  auto array = [](const std::vector<std::string>& items) {
    std::string out = "[";
    for (const std::string& i : items) out += (out.size() > 1 ? "," : "") + i;
    return out + "]";
  };
  auto padding = [](size_t n) {
    std::string out;
    for (size_t i = 0; i < n; ++i) out += R"("",)";
    return out;
  };
  std::vector<std::string> k(120, R"("n")");
  k[9] = k[10] = k[99] = k[100] = k[101] = R"("y")";
  struct Case {
    const NumericPolicy* policy;
    std::string raw, code;
  } cases[] = {
      {&named, R"({"a":[0,1,2,3,4,5,6,7,8,9,7,11]})", ""},
      {&named, R"({"a":[0,1,2,3,4,5,6,7,8,9,10,11]})", "RAW_NUMBER_POLICY"},
      {&named, R"({"a":[0,"x",2,null,4,5,"x",7,8,9,7,11]})", ""},
      {&named, R"({"a":[0,"x",2,null,4,5,"x",7,8,9,10,11]})", "RAW_NUMBER_POLICY"},
      {&named, R"({"a":[0,1,2,3,4,5,6,7,8,"x",10,11]})", "RAW_NUMBER_POLICY"},
      {&named, R"({"a":[0,1,2,3,4,5,6,7,8,9,"x",11,7]})", ""},
      // At 9 and 10, where "k" holds "y"; then at 10 and 11, where 11 holds "n".
      {&taken, R"({"k":)" + array(k) + R"(,"s":[)" + padding(9) + "1,2]}", ""},
      {&taken, R"({"k":)" + array(k) + R"(,"s":[)" + padding(10) + "1,2]}", "NUMERIC_POLICY_MISSING"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(ValidateRawWithPolicy(c.raw, entry, "sync.upload", 0, 0, *c.policy).result.Code, c.code) << c.raw;
  }
  // Up past 99 and 100, with a gap the walk writes afresh.
  std::vector<std::string> s(102, R"("")");
  s[99] = s[100] = s[101] = "1";
  EXPECT_EQ(ValidateRawWithPolicy(R"({"k":)" + array(k) + R"(,"s":)" + array(s) + "}", entry, "sync.upload", 0, 0, taken)
                .result.Code,
            "");
  s[98] = "1";
  EXPECT_EQ(ValidateRawWithPolicy(R"({"k":)" + array(k) + R"(,"s":)" + array(s) + "}", entry, "sync.upload", 0, 0, taken)
                .result.Code,
            "NUMERIC_POLICY_MISSING");
}

// The path of a number as the raw check walks it: tokens, names, values and locations.
struct TreePath {
  std::vector<std::string> tokens;
  std::vector<PathSegment> path;
};

TreePath PathOf(const RawScan& scan, uint32_t location) {
  std::vector<uint32_t> chain;
  for (uint32_t x = location; x != RawLocation::kNone; x = scan.locations[x].parent) chain.insert(chain.begin(), x);
  TreePath t;
  t.tokens.reserve(chain.size());
  for (uint32_t x : chain) {
    PathSegment seg;
    seg.location = x;
    seg.value = &scan.ValueOf(x);
    if (x != 0) {
      const json::Value& in = scan.ValueOf(scan.locations[x].parent);
      if (const json::Object* o = in.if_object()) {
        seg.name = &(*o)[scan.locations[x].place].name;
        t.tokens.push_back(EscapePointer(*seg.name));
      } else {
        t.tokens.push_back(std::to_string(scan.locations[x].place));
      }
      seg.token = t.tokens.back();
    }
    t.path.push_back(seg);
  }
  return t;
}

// Random documents over a small vocabulary of names (escapes, digits, the empty name, "*") and
// values, judged by rows whose selectors run along the number's path, leave it, take segments
// from it before and after leaving it, use member names as array indexes, name the document, or
// repeat another row's selector.
TEST(NumericPolicyTest, SameOutcomesAsPointerTexts) {
  const std::string entry = ContractId("/contracts/client/entries/v1/library-snapshot");
  // Pattern and selectors of each row with selectors.
  const char* kSelectorRows[] = {
      R"("/*","unionSelector":{"instancePointer":"/kind","const":"pane"})",
      R"("/*/*","unionSelector":{"instancePointer":"/*/kind","const":"n"})",
      R"("/a/*","unionSelector":{"instancePointer":"/b/*","const":1})",
      R"("/*/*/*","requiredSelectors":[{"instancePointer":"/*/0","const":1},{"instancePointer":"/*/*/kind","const":"a"}])",
      R"("/x~1y/*","unionSelector":{"instancePointer":"/*/m~0n","const":"a"})",
      R"("/*/*","unionSelector":{"instancePointer":"/*/*","const":1})",
      R"("/*/*","unionSelector":{"instancePointer":"/kind/*","const":"a"})",
      R"("/","unionSelector":{"instancePointer":"/","const":3})",
      R"("","unionSelector":{"instancePointer":"","const":1})",
      R"("/*/*/*","unionSelector":{"instancePointer":"/b/*/*/kind","const":"n"})",
      R"("/*/*/*/*","unionSelector":{"instancePointer":"/*/b/*","const":"pane"})",
      R"("/*/*/*","unionSelector":{"instancePointer":"/*/*","const":"a"})",
      // A selector of another row again: under the same pattern with another constant, and
      // under patterns that take fewer of its segments.
      R"("/*/*","unionSelector":{"instancePointer":"/*/kind","const":"a"})",
      R"("/a/*","unionSelector":{"instancePointer":"/*/kind","const":"n"})",
      R"("/*/*/*","unionSelector":{"instancePointer":"/*/*/kind","const":"a"})",
      R"("/a/*/*","unionSelector":{"instancePointer":"/*/*/kind","const":"a"})",
  };
  // Rows without selectors: every number above the deepest level has one, which refuses some of
  // the values, so the outcome tells which number was judged where.
  const char* kPlainRows[] = {
      R"("","numericKind":"integer")", R"("/*","numericKind":"number","maximum":20)",
      R"("/*/*","numericKind":"number","minimum":-1)", R"("/*/*/*","numericKind":"integer")",
      R"("/profiles/*/securityPolicy","numericKind":"integer","maximum":1)",
      R"("/*/0","numericKind":"integer","allowedNumericValues":[24])",
  };
  auto policy_of = [&](const std::vector<std::string>& rows) {
    std::string file = R"({"rows":[)";
    for (const std::string& r : rows) {
      if (file.back() != '[') file += ",";
      file += R"({"entryUri":")" + entry + R"(","instancePointerPattern":)" + r + "}";
    }
    kiv::Result<NumericPolicy> p = NumericPolicy::Decode(file + "]}");
    EXPECT_TRUE(p) << p.error().Text();
    return p ? std::move(*p) : NumericPolicy();
  };
  // All rows at once, the selector rows with bounds that refuse some of the values below; then
  // each selector row alone beside the plain rows, refusing every number it applies to.
  std::vector<std::string> all(std::begin(kPlainRows), std::end(kPlainRows));
  const char* kBounds[] = {R"(,"numericKind":"integer","minimum":0)", R"(,"numericKind":"number","maximum":5)",
                           R"(,"numericKind":"integer","canonicalUnsignedInteger":true)"};
  std::vector<NumericPolicy> alone;
  for (size_t i = 0; i < std::size(kSelectorRows); ++i) {
    all.push_back(std::string(kSelectorRows[i]) + kBounds[i % std::size(kBounds)]);
    std::vector<std::string> rows(std::begin(kPlainRows), std::end(kPlainRows));
    rows.push_back(std::string(kSelectorRows[i]) + R"(,"numericKind":"number","maximum":-1000)");
    alone.push_back(policy_of(rows));
  }
  const NumericPolicy policy = policy_of(all);

  std::mt19937 rng(20240611);
  auto pick = [&](size_t n) { return static_cast<size_t>(rng() % n); };
  // Objects hold each name of a small set by chance, so that the selectors' members are often
  // there; "kind" mostly holds one of the selectors' constants.
  const char* kNames[] = {"a", "b", "kind", "0", "1", "x/y", "m~n", "~1", "*", "", "profiles", "securityPolicy"};
  const char* kScalars[] = {"1", "1", "1", "3", "0", "-0", "24", "24.0", "2.4e1", "7", "1e10001", "-5", "0.5",
                            "\"n\"", "\"a\"", "\"pane\"", "\"1\"", "true", "null"};
  const char* kKinds[] = {"\"pane\"", "\"n\"", "\"a\""};
  std::function<std::string(int)> value = [&](int depth) -> std::string {
    const size_t kind = depth >= 4 ? 9 : depth == 0 ? pick(7) : pick(10);
    if (kind >= 6) return kScalars[pick(std::size(kScalars))];
    std::string out;
    if (kind >= 4) {
      for (size_t i = 0, n = pick(4); i < n; ++i) out += (out.empty() ? "" : ",") + value(depth + 1);
      return "[" + out + "]";
    }
    for (size_t i = 0, first = pick(std::size(kNames)); i < std::size(kNames); ++i) {
      const std::string name = kNames[(first + i) % std::size(kNames)];
      if (pick(100) >= 35) continue;
      out += (out.empty() ? "" : ",") + json::Encode(json::Value(name), {}) + ":";
      out += name == "kind" && pick(10) < 7 ? kKinds[pick(std::size(kKinds))] : value(depth + 1);
    }
    return "{" + out + "}";
  };
  std::map<std::string, size_t> codes;
  size_t applied = 0, refused_alone = 0;
  for (int i = 0; i < 600; ++i) {
    const std::string raw = value(0);
    kiv::Result<RawScan> scan = ScanRaw(raw, 128);
    ASSERT_TRUE(scan) << raw;
    // Each number and each row its pattern matches: the selectors on the location tree, on the
    // pointer's text, and through the concrete pointer's text agree.
    SelectorLookup lookup(scan->value);
    for (const RawNumber& n : scan->numbers) {
      const std::string pointer = scan->Pointer(n.location);
      const TreePath tree = PathOf(*scan, n.location);
      for (const NumericPolicyRow& r : policy.Rows()) {
        if (!PointerMatches(r.Pattern, pointer)) continue;
        const bool want = reference::Applicable(scan->value, pointer, r);
        EXPECT_EQ(lookup.RowApplicable(tree.path, r), want) << raw << " " << pointer << " " << r.Pattern;
        EXPECT_EQ(RowApplicable(scan->value, pointer, r), want) << raw << " " << pointer << " " << r.Pattern;
        applied += want && (r.Selector || r.has_required_selectors_text);
      }
    }
    for (const char* operation : {"sync.upload", "library.local-write"}) {
      const std::string want = reference::Check(raw, entry, operation, policy);
      EXPECT_EQ(ValidateRawWithPolicy(raw, entry, operation, 0, 0, policy).result.Code, want) << raw << " " << operation;
      ++codes[want];
    }
    for (const NumericPolicy& p : alone) {
      const std::string want = reference::Check(raw, entry, "sync.upload", p);
      EXPECT_EQ(ValidateRawWithPolicy(raw, entry, "sync.upload", 0, 0, p).result.Code, want) << raw;
      refused_alone += want == "RAW_NUMBER_POLICY";
    }
  }
  // The documents reach the rows: selectors that hold, and every outcome.
  EXPECT_GT(applied, 200u);
  EXPECT_GT(refused_alone, 200u);
  for (const char* code : {"", "NUMERIC_POLICY_MISSING", "RAW_NUMBER_OUT_OF_RANGE", "RAW_NUMBER_POLICY"}) {
    EXPECT_GT(codes[code], 30u) << code;
  }
}

// Many rows at one location told apart by the text one selector asks for (the command's name,
// an element's kind), as the shipped entries' rows are: with the texts first, last or beside
// another target, several rows per text, and rows among them asking for a number instead.
// Random documents are judged as the reference judges them, by fresh and kept judges.
TEST(NumericPolicyTest, RowsToldApartBySelectorTexts) {
  const std::string entry = ContractId("/contracts/client/entries/v1/library-snapshot");
  std::vector<std::string> rows;
  auto row = [&](const std::string& pattern, const std::string& rest) {
    rows.push_back(R"({"entryUri":")" + entry + R"(","instancePointerPattern":")" + pattern +
                   R"(","numericKind":"number")" + rest + "}");
  };
  auto sel = [](const std::string& pointer, const std::string& constant) {
    return R"({"instancePointer":")" + pointer + R"(","const":)" + constant + "}";
  };
  for (int i = 0; i < 6; ++i) {
    const std::string c = "\"c" + std::to_string(i) + "\"";
    // The text first; the rows of one text differ by "/ok" and their bounds.
    row("/v", R"(,"maximum":)" + std::to_string(i) + R"(,"requiredSelectors":[)" + sel("/command", c) + "," +
                  sel("/ok", "true") + "]");
    row("/v", R"(,"minimum":)" + std::to_string(i) + R"(,"requiredSelectors":[)" + sel("/command", c) + "," +
                  sel("/ok", "false") + "]");
    // The text after another target's constant.
    row("/r", R"(,"maximum":)" + std::to_string(i + 1) + R"(,"requiredSelectors":[)" + sel("/ok", "true") + "," +
                  sel("/command", c) + "]");
    // One row a number asks for among the texts: no text tells these rows apart.
    row("/m", R"(,"maximum":)" + std::to_string(i) + R"(,"unionSelector":)" + sel("/command", i == 3 ? "7" : c));
    // An element's kind, beside the element's own numbers.
    row("/items/*/n", R"(,"maximum":)" + std::to_string(10 * i) + R"(,"unionSelector":)" +
                          sel("/items/*/kind", "\"k" + std::to_string(i % 4) + "\""));
  }
  // A union selector on the text and a required one elsewhere; a row of the same text again.
  row("/v", R"(,"maximum":2,"unionSelector":)" + sel("/command", "\"c1\"") + R"(,"requiredSelectors":[)" +
                sel("/kind", "\"x\"") + "]");
  std::string file = R"({"rows":[)";
  for (const std::string& r : rows) file += (file.back() == '[' ? "" : ",") + r;
  kiv::Result<NumericPolicy> decoded = NumericPolicy::Decode(file + "]}");
  ASSERT_TRUE(decoded) << decoded.error().Text();
  const NumericPolicy& policy = *decoded;

  std::mt19937 rng(5501);
  auto pick = [&](size_t n) { return static_cast<size_t>(rng() % n); };
  const char* kCommands[] = {"\"c0\"", "\"c1\"", "\"c2\"", "\"c3\"", "\"c4\"",
                             "\"c5\"", "\"c9\"", "7",        "null",     "\"C1\""};
  const char* kOk[] = {"true", "false", "\"true\"", "1"};
  const char* kNumbers[] = {"0", "1", "2", "3", "4", "5", "6", "1.5", "-1", "35", "1e10001"};
  const char* kKinds[] = {"\"k0\"", "\"k1\"", "\"k2\"", "\"k3\"", "\"k7\"", "3"};
  NumberWalkPool pool;
  std::map<std::string, size_t> codes;
  for (int i = 0; i < 2000; ++i) {
    std::string raw;
    auto member = [&](const std::string& name, const std::string& value) {
      raw += (raw.empty() ? "" : ",") + ("\"" + name + "\":") + value;
    };
    if (pick(8) > 0) member("command", kCommands[pick(std::size(kCommands))]);
    if (pick(8) > 0) member("ok", kOk[pick(std::size(kOk))]);
    if (pick(2) > 0) member("kind", pick(2) ? "\"x\"" : "\"y\"");
    for (const char* name : {"v", "r", "m"}) {
      if (pick(3) > 0) member(name, kNumbers[pick(std::size(kNumbers))]);
    }
    if (pick(2) > 0) {
      std::string items;
      for (size_t k = 0, n = pick(4); k < n; ++k) {
        std::string item;
        if (pick(5) > 0) item += std::string(R"("kind":)") + kKinds[pick(std::size(kKinds))];
        if (pick(5) > 0) {
          item += (item.empty() ? "" : ",") + std::string(R"("n":)") + kNumbers[pick(std::size(kNumbers))];
        }
        items += (items.empty() ? "{" : ",{") + item + "}";
      }
      member("items", "[" + items + "]");
    }
    raw = "{" + raw + "}";
    const std::string want = reference::Check(raw, entry, "sync.upload", policy);
    EXPECT_EQ(ValidateRawWithPolicy(raw, entry, "sync.upload", 0, 0, policy).result.Code, want) << raw;
    EXPECT_EQ(ValidateRawWithPolicy(raw, entry, "sync.upload", 0, 0, policy, &pool).result.Code, want)
        << raw << " (kept)";
    ++codes[want];
  }
  for (const char* code : {"", "NUMERIC_POLICY_MISSING", "RAW_NUMBER_OUT_OF_RANGE", "RAW_NUMBER_POLICY"}) {
    EXPECT_GT(codes[code], 40u) << code;
  }
}

// Pattern states where many names lead on from one location (more than a short list holds,
// so the next state is found by search), with the empty name, escaped names and "*" beside
// them, and several entries: random documents are judged as the reference judges them.
TEST(NumericPolicyTest, ManyNamesAtOneLocation) {
  const std::string entry = ContractId("/contracts/client/entries/v1/library-snapshot");
  const std::string other = ContractId("/contracts/client/entries/v1/connection-profile");
  std::vector<std::string> rows;
  auto row = [&](const std::string& for_entry, const std::string& pattern, const std::string& rest) {
    rows.push_back(R"({"entryUri":")" + for_entry + R"(","instancePointerPattern":")" + pattern +
                   R"(","numericKind":"integer")" + rest + "}");
  };
  // Each name's own maximum, so the outcome shows which row judged a number.
  for (int i = 0; i < 12; ++i) row(entry, "/n" + std::to_string(i), R"(,"maximum":)" + std::to_string(i));
  for (int i = 0; i < 12; ++i) row(entry, "/n" + std::to_string(i) + "/*", R"(,"minimum":)" + std::to_string(i));
  row(entry, "/", R"(,"maximum":3)");
  row(entry, "/a~1b", R"(,"maximum":4)");
  row(entry, "/m~0n/*", R"(,"maximum":5)");
  row(entry, "/*/k", R"(,"minimum":2)");
  row(entry, "/n5/k", R"(,"maximum":6)");
  // Another entry names the same segments with other bounds: its rows must not apply.
  for (int i = 0; i < 12; ++i) row(other, "/n" + std::to_string(i), R"(,"maximum":100)");
  std::string file = R"({"rows":[)";
  for (const std::string& r : rows) file += (file.back() == '[' ? "" : ",") + r;
  kiv::Result<NumericPolicy> policy = NumericPolicy::Decode(file + "]}");
  ASSERT_TRUE(policy) << policy.error().Text();

  std::mt19937 rng(20261227);
  auto pick = [&](size_t n) { return static_cast<size_t>(rng() % n); };
  const char* kNames[] = {"n0", "n1", "n2", "n3", "n4", "n5", "n6", "n7", "n8", "n9", "n10", "n11",
                          "", "a/b", "m~n", "k", "n", "n12", "zz"};
  const char* kNumbers[] = {"0", "1", "2", "3", "4", "5", "6", "7", "11", "12", "-1", "2.5", "\"s\""};
  std::function<std::string(int)> value = [&](int depth) -> std::string {
    const size_t kind = depth >= 3 ? 3 : pick(6);
    if (kind >= 3) return kNumbers[pick(std::size(kNumbers))];
    std::string out;
    if (kind == 2) {
      for (size_t i = 0, n = pick(4); i < n; ++i) out += (out.empty() ? "" : ",") + value(depth + 1);
      return "[" + out + "]";
    }
    for (size_t i = 0, first = pick(std::size(kNames)); i < std::size(kNames); ++i) {
      if (pick(100) >= 30) continue;
      const std::string name = kNames[(first + i) % std::size(kNames)];
      out += (out.empty() ? "" : ",") + json::Encode(json::Value(name), {}) + ":" + value(depth + 1);
    }
    return "{" + out + "}";
  };
  std::map<std::string, size_t> codes;
  for (int i = 0; i < 800; ++i) {
    const std::string raw = value(0);
    const std::string want = reference::Check(raw, entry, "sync.upload", *policy);
    EXPECT_EQ(ValidateRawWithPolicy(raw, entry, "sync.upload", 0, 0, *policy).result.Code, want) << raw;
    ++codes[want];
  }
  for (const char* code : {"", "NUMERIC_POLICY_MISSING", "RAW_NUMBER_POLICY"}) EXPECT_GT(codes[code], 40u) << code;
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
}  // namespace kiv::contract::boundary

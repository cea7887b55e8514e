#include "contract/validation/jsonschema.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <iterator>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "base/json/json.h"

namespace kiv::contract::validation {
namespace {

json::Value J(std::string_view text) {
  Result<json::Value> v = json::DecodeStrict(
      text, json::Limits(1 << 20, 256, {json::DepthRule::Scalars::kCount, json::DepthRule::Root::kLevel0}));
  EXPECT_TRUE(v) << text << ": " << (v ? "" : v.error().Text());
  return v ? *v : json::Value();
}

constexpr std::string_view kBase = "https://contracts.kiv.invalid/contracts/client/test/";

std::shared_ptr<const CompiledSchema> CompileOne(std::string_view schema) {
  SchemaCompiler c;
  EXPECT_TRUE(c.AddResource(std::string(kBase) + "s", J(schema)));
  Result<std::shared_ptr<const CompiledSchema>> s = c.Compile(std::string(kBase) + "s");
  EXPECT_TRUE(s) << schema << ": " << (s ? "" : s.error().Text());
  return s ? *s : nullptr;
}

TEST(JsonSchemaTest, KeywordTable) {
  struct Case {
    std::string schema, instance;
    bool valid;
  } cases[] = {
      {R"({"type":"integer"})", "24", true},
      {R"({"type":"integer"})", "24.0", true},
      {R"({"type":"integer"})", "2.4e1", true},
      {R"({"type":"integer"})", "24.5", false},
      {R"({"type":"integer"})", "\"24\"", false},
      {R"({"type":["string","null"]})", "null", true},
      {R"({"type":["string","null"]})", "1", false},
      {R"({"const":1})", "1.0", true},
      {R"({"const":1})", "true", false},
      {R"({"const":{"a":[1,2]}})", R"({"a":[1,2.0]})", true},
      {R"({"enum":["a",2,null]})", "2e0", true},
      {R"({"enum":["a",2,null]})", "\"b\"", false},
      {R"({"minimum":0.000001,"maximum":16384})", "0.000001", true},
      {R"({"minimum":0.000001,"maximum":16384})", "0.0000009", false},
      {R"({"minimum":0.000001,"maximum":16384})", "16384.0000000001", false},
      {R"({"maximum":9007199254740991})", "9007199254740992", false},
      {R"({"maximum":9007199254740991})", "9007199254740991", true},
      {R"({"exclusiveMinimum":0})", "0", false},
      {R"({"exclusiveMinimum":0})", "-0", false},
      {R"({"exclusiveMinimum":0})", "1e-400", true},
      {R"({"exclusiveMaximum":8})", "8", false},
      {R"({"multipleOf":0.01})", "1.23", true},
      {R"({"multipleOf":0.01})", "1.234", false},
      {R"({"maximum":1e3})", "1e400", false},
      {R"({"minLength":2,"maxLength":3})", "\"\xc3\xa9\xc3\xa9\xc3\xa9\"", true},
      {R"({"maxLength":2})", "\"\xc3\xa9\xc3\xa9\xc3\xa9\"", false},
      {R"({"pattern":"b+"})", "\"abbc\"", true},
      {R"({"pattern":"^b+$"})", "\"abbc\"", false},
      {R"({"pattern":"^[0-9a-f]{32}$"})", "\"0123456789abcdef0123456789abcdef\"", true},
      {R"({"format":"uri"})", "\"https://example.test/a?b#c\"", true},
      {R"({"format":"uri"})", "\"/only/a/path\"", false},
      {R"({"format":"uri"})", "\"https://ex ample.test\"", false},
      {R"({"format":"date-time"})", "\"2026-02-29T10:00:00Z\"", false},
      {R"({"format":"date-time"})", "\"2024-02-29T10:00:00.5+01:00\"", true},
      {R"({"format":"uuid"})", "\"0f8fad5b-d9cb-469f-a165-70867728950e\"", true},
      {R"({"format":"uuid"})", "\"0f8fad5b-d9cb-469f-a165-70867728950\"", false},
      {R"({"format":"ipv4"})", "\"127.0.0.1\"", true},
      {R"({"format":"ipv4"})", "\"127.0.0.01\"", false},
      {R"({"format":"ipv6"})", "\"::1\"", true},
      {R"({"format":"uuid"})", "5", true},  // formats judge strings only
      {R"({"properties":{"a":{"type":"string"}},"required":["a"]})", R"({"a":"x"})", true},
      {R"({"properties":{"a":{"type":"string"}},"required":["a"]})", R"({"b":"x"})", false},
      {R"({"properties":{"a":{"type":"string"}},"required":["a"]})", R"({"a":1})", false},
      {R"({"properties":{"a":true},"additionalProperties":false})", R"({"a":1,"b":2})", false},
      {R"({"properties":{"a":true},"additionalProperties":false})", R"({"a":1})", true},
      {R"({"patternProperties":{"^x-":{"type":"integer"}},"additionalProperties":false})", R"({"x-a":1})", true},
      {R"({"patternProperties":{"^x-":{"type":"integer"}},"additionalProperties":false})", R"({"x-a":"s"})", false},
      {R"({"patternProperties":{"^x-":{"type":"integer"}},"additionalProperties":false})", R"({"y":1})", false},
      {R"({"propertyNames":{"maxLength":2}})", R"({"abc":1})", false},
      {R"({"minProperties":1,"maxProperties":1})", R"({})", false},
      {R"({"dependentRequired":{"a":["b"]}})", R"({"a":1})", false},
      {R"({"dependentRequired":{"a":["b"]}})", R"({"a":1,"b":1})", true},
      {R"({"prefixItems":[{"type":"string"}],"items":{"type":"integer"}})", R"(["a",1,2])", true},
      {R"({"prefixItems":[{"type":"string"}],"items":{"type":"integer"}})", R"(["a",1,"b"])", false},
      {R"({"prefixItems":[{"type":"string"}],"items":false})", R"(["a",1])", false},
      {R"({"minItems":1,"maxItems":2})", "[]", false},
      {R"({"uniqueItems":true})", "[1,1.0]", false},
      {R"({"uniqueItems":true})", R"([{"a":1,"b":2},{"b":2,"a":1}])", false},
      {R"({"uniqueItems":true})", "[1,\"1\"]", true},
      {R"({"uniqueItems":true})", "[-0,0.0]", false},
      {R"({"uniqueItems":true})", "[1e2,100,10e1]", false},
      {R"({"uniqueItems":true})", "[[1,2],[2,1],{\"a\":[1]},{\"a\":[1.0]}]", false},
      {R"({"uniqueItems":true})", "[[1,2],[2,1],{\"a\":[1]},{\"a\":1}]", true},
      {R"({"uniqueItems":true})", "[\"a:b\",\"a\",\"b\"]", true},
      {R"({"contains":{"const":3}})", "[1,2]", false},
      {R"({"contains":{"const":3},"maxContains":1})", "[3,3]", false},
      {R"({"contains":{"const":3},"minContains":2})", "[3,3]", true},
      {R"({"allOf":[{"minimum":1},{"maximum":2}]})", "3", false},
      {R"({"anyOf":[{"type":"string"},{"minimum":5}]})", "6", true},
      {R"({"anyOf":[{"type":"string"},{"minimum":5}]})", "4", false},
      {R"({"oneOf":[{"minimum":1},{"minimum":2}]})", "3", false},
      {R"({"oneOf":[{"minimum":1},{"minimum":2}]})", "1", true},
      {R"({"not":{"type":"null"}})", "null", false},
      {R"({"if":{"properties":{"k":{"const":"a"}}},"then":{"required":["x"]},"else":{"required":["y"]}})", R"({"k":"a","y":1})", false},
      {R"({"if":{"properties":{"k":{"const":"a"}}},"then":{"required":["x"]},"else":{"required":["y"]}})", R"({"k":"b","y":1})", true},
      {R"({"$defs":{"p":{"type":"integer","minimum":1}},"properties":{"n":{"$ref":"#/$defs/p"}}})", R"({"n":0})", false},
      {R"({"$defs":{"p":{"type":"integer","minimum":1}},"properties":{"n":{"$ref":"#/$defs/p"}}})", R"({"n":1})", true},
      {R"({"$ref":"#/$defs/p","maximum":3,"$defs":{"p":{"minimum":1}}})", "4", false},
      {R"({"$defs":{"t":{"type":"array","items":{"$ref":"#/$defs/t"}}},"$ref":"#/$defs/t"})", "[[[]],[]]", true},
      {R"({"$defs":{"t":{"type":"array","items":{"$ref":"#/$defs/t"}}},"$ref":"#/$defs/t"})", "[[[1]]]", false},
      {R"({"$defs":{"a~b":{"const":1}},"$ref":"#/$defs/a~0b"})", "1", true},
      {R"({"$defs":{"a b":{"const":1}},"$ref":"#/$defs/a%20b"})", "2", false},
      {R"({"x-kiv-sensitive":true,"writeOnly":true,"title":"t","$comment":"c"})", "1", true},
      {"false", "1", false},
      {"true", "1", true},
  };
  for (const auto& c : cases) {
    std::shared_ptr<const CompiledSchema> s = CompileOne(c.schema);
    ASSERT_NE(s, nullptr) << c.schema;
    ValidationError err;
    EXPECT_EQ(s->Validate(J(c.instance), &err), c.valid) << c.schema << " with " << c.instance;
  }
}

TEST(JsonSchemaTest, CountsWrittenAsIntegralDecimalsAndTheEmptyEnum) {
  // A count is a non-negative integer by value, however it is written; an empty enum admits
  // nothing.
  struct Case {
    std::string schema, instance;
    bool valid;
  } cases[] = {
      {R"({"maxItems":2.0})", "[1,2]", true},
      {R"({"maxItems":2.0})", "[1,2,3]", false},
      {R"({"minItems":2e0})", "[1]", false},
      {R"({"minItems":2e0})", "[1,2]", true},
      {R"({"maxLength":2.0})", "\"ab\"", true},
      {R"({"maxLength":2.0})", "\"abc\"", false},
      {R"({"minLength":0.2e1})", "\"a\"", false},
      {R"({"minLength":20E-1})", "\"ab\"", true},
      {R"({"maxProperties":1.000})", R"({"a":1,"b":2})", false},
      {R"({"minProperties":1e0})", "{}", false},
      {R"({"minProperties":1e0})", R"({"a":1})", true},
      {R"({"contains":{"const":3},"maxContains":1.0})", "[3,3]", false},
      {R"({"contains":{"const":3},"maxContains":1.0})", "[3,1]", true},
      {R"({"contains":{"const":3},"minContains":2e0})", "[3,1]", false},
      {R"({"contains":{"const":3},"minContains":2e0})", "[3,3]", true},
      {R"({"contains":{"const":3},"minContains":0.0})", "[]", true},
      {R"({"maxLength":-0})", "\"\"", true},
      {R"({"maxLength":-0.0})", "\"a\"", false},
      // Counts beyond any size: every length is below the first, none reaches the second.
      {R"({"maxLength":1e30})", "\"abc\"", true},
      {R"({"minItems":18446744073709551616})", "[1]", false},
      {R"({"enum":[]})", "null", false},
      {R"({"enum":[]})", "[]", false},
      {R"({"properties":{"a":{"enum":[]}}})", "{}", true},
      {R"({"properties":{"a":{"enum":[]}}})", R"({"a":1})", false},
  };
  for (const auto& c : cases) {
    std::shared_ptr<const CompiledSchema> s = CompileOne(c.schema);
    if (s) {
      EXPECT_EQ(s->Validate(J(c.instance)), c.valid) << c.schema << " with " << c.instance;
    }
  }
}

TEST(JsonSchemaTest, OutermostErrorStandsAtTheRoot) {
  std::shared_ptr<const CompiledSchema> s =
      CompileOne(R"({"properties":{"a":{"items":{"properties":{"b/c":{"type":"string"}}}}}})");
  ASSERT_NE(s, nullptr);
  ValidationError err;
  ASSERT_FALSE(s->Validate(J(R"({"a":[{"b/c":"x"},{"b/c":5}]})"), &err));
  EXPECT_EQ(err.instance_location, "");
  EXPECT_EQ(err.cause_instance_location, "/a/1/b~1c");
  EXPECT_EQ(err.cause, "type");
}

// The cause is the first failure outside the branches judged quietly (anyOf, oneOf, not, if): a
// branch that failed before it leaves nothing behind, and a referenced schema that reaches
// other schemas, met again, gives the verdict it had, also over a document with more values
// than the first table of verdicts. A referenced schema that reads the value alone is judged
// again, with its own cause.
TEST(JsonSchemaTest, CauseSkipsQuietBranchesAndRemembersVerdicts) {
  auto s = CompileOne(R"({"$defs":{"n":{"allOf":[{"type":"integer"}]},"leaf":{"type":"integer"}},"properties":{
      "a":{"anyOf":[{"required":["x"]},{"type":"object"}]},
      "b":{"type":"integer"},
      "c":{"required":["y"]},
      "d":{"anyOf":[{"$ref":"#/$defs/n"},{"type":"string"}]},
      "e":{"if":{"$ref":"#/$defs/n"},"then":{"minimum":0},"else":{"$ref":"#/$defs/n"}},
      "f":{"if":{"$ref":"#/$defs/leaf"},"then":{"minimum":0},"else":{"$ref":"#/$defs/leaf"}},
      "list":{"items":{"$ref":"#/$defs/n"}}}})");
  ASSERT_NE(s, nullptr);
  std::string many = "[";
  for (int i = 0; i < 5000; ++i) many += std::to_string(i) + ",";
  struct Case {
    std::string instance;
    bool valid;
    std::string cause, location;
  } cases[] = {
      {R"({"a":{},"b":1})", true, "", ""},
      {R"({"a":{},"b":"x"})", false, "type", "/b"},
      {R"({"a":{},"c":{}})", false, "required: y", "/c"},
      {R"({"d":"s","b":true})", false, "type", "/b"},
      {R"({"e":"s"})", false, "refused (as before)", "/e"},
      {R"({"e":-1})", false, "minimum", "/e"},
      {R"({"f":"s"})", false, "type", "/f"},
      {R"({"f":-1})", false, "minimum", "/f"},
      {R"({"list":)" + many + "1]}", true, "", ""},
      {R"({"list":)" + many + R"("x"]})", false, "type", "/list/5000"},
  };
  for (const Case& c : cases) {
    ValidationError error;
    EXPECT_EQ(s->Validate(J(c.instance), &error), c.valid) << c.instance.substr(0, 40);
    if (!c.valid) {
      EXPECT_EQ(error.cause, c.cause) << c.instance.substr(0, 40);
      EXPECT_EQ(error.cause_instance_location, c.location) << c.instance.substr(0, 40);
    }
  }
}

TEST(JsonSchemaTest, CompileRefusals) {
  struct Case {
    std::string schema, error_part;
  } cases[] = {
      {R"({"unevaluatedProperties":false})", "unsupported keyword \"unevaluatedProperties\""},
      {R"({"properties":{"a":{"$dynamicRef":"#x"}}})", "unsupported keyword \"$dynamicRef\""},
      {R"({"pattern":"(?<=a)b"})", "does not compile"},
      {R"({"pattern":"a(b"})", "does not compile"},
      {R"({"patternProperties":{"[":true}})", "does not compile"},
      {R"({"format":"idn-hostname"})", "unsupported format"},
      {R"({"type":"int"})", "unknown type"},
      {R"({"minLength":-1})", "non-negative integer"},
      {R"({"maxItems":2.5})", "non-negative integer"},
      {R"({"maxContains":-1.0})", "non-negative integer"},
      {R"({"minProperties":1e-1})", "non-negative integer"},
      {R"({"maxLength":"2"})", "non-negative integer"},
      {R"({"enum":{}})", "enum must be an array"},
      {R"({"multipleOf":0})", "multipleOf must be positive"},
      {R"({"allOf":[]})", "non-empty array"},
      {R"({"$defs":{"a":{"$id":"https://other.test/x"}}})", "$id must equal"},
      {R"({"$ref":"#/$defs/missing"})", "does not resolve"},
      {R"({"$ref":"#anchor"})", "unsupported fragment"},
      {R"({"$schema":"http://json-schema.org/draft-07/schema#"})", "unsupported $schema"},
      {R"(5)", "must be an object or a boolean"},
  };
  for (const auto& c : cases) {
    SchemaCompiler comp;
    ASSERT_TRUE(comp.AddResource(std::string(kBase) + "s", J(c.schema)));
    Result<std::shared_ptr<const CompiledSchema>> r = comp.Compile(std::string(kBase) + "s");
    ASSERT_FALSE(r) << c.schema;
    EXPECT_NE(r.error().Text().find(c.error_part), std::string::npos) << r.error().Text();
  }
}

TEST(JsonSchemaTest, ReferencesAcrossResourcesAndTheRefusingLoader) {
  SchemaCompiler comp;
  const std::string a = std::string(kBase) + "a";
  const std::string b = std::string(kBase) + "b";
  ASSERT_TRUE(comp.AddResource(a, J(R"({"$id":")" + a + R"(","$defs":{"ID":{"type":"string","pattern":"^[A-Z]$"}}})")));
  ASSERT_TRUE(comp.AddResource(b, J(R"({"properties":{"id":{"$ref":"a#/$defs/ID"},"abs":{"$ref":")" + a +
                                    R"(#/$defs/ID"},"root":{"$ref":"/contracts/client/test/a#/$defs/ID"}}})")));
  Result<std::shared_ptr<const CompiledSchema>> s = comp.Compile(b);
  ASSERT_TRUE(s) << s.error().Text();
  EXPECT_TRUE((*s)->Validate(J(R"({"id":"Q","abs":"R","root":"S"})")));
  EXPECT_FALSE((*s)->Validate(J(R"({"id":"q"})")));
  EXPECT_FALSE((*s)->Validate(J(R"({"root":"q"})")));

  // A fragment id compiles the named sub-schema.
  Result<std::shared_ptr<const CompiledSchema>> frag = comp.Compile(a + "#/$defs/ID");
  ASSERT_TRUE(frag);
  EXPECT_TRUE((*frag)->Validate(J("\"Z\"")));
  EXPECT_FALSE((*frag)->Validate(J("\"ZZ\"")));

  // Anything outside the added resources reaches the loader, which refuses.
  const std::string c = std::string(kBase) + "c";
  ASSERT_TRUE(comp.AddResource(c, J(R"({"$ref":"https://elsewhere.test/schema"})")));
  Result<std::shared_ptr<const CompiledSchema>> outside = comp.Compile(c);
  ASSERT_FALSE(outside);
  EXPECT_TRUE(Is(outside.error(), ErrExternalLoadingDisabled()));
  EXPECT_FALSE(comp.Compile(std::string(kBase) + "missing"));

  // Ids must be absolute, fragment-free and new.
  EXPECT_FALSE(comp.AddResource(a, J("true")));
  EXPECT_FALSE(comp.AddResource("/contracts/client/test/rel", J("true")));
  EXPECT_FALSE(comp.AddResource(std::string(kBase) + "d#x", J("true")));
}

TEST(JsonSchemaTest, LoaderSuppliesDocumentsWhenAllowed) {
  const std::string outside = "https://elsewhere.test/schema";
  int loads = 0;
  SchemaCompiler comp([&](std::string_view uri) -> Result<json::Value> {
    ++loads;
    EXPECT_EQ(uri, outside);
    return J(R"({"type":"string"})");
  });
  ASSERT_TRUE(comp.AddResource(std::string(kBase) + "s", J(R"({"items":{"$ref":")" + outside + R"("}})")));
  Result<std::shared_ptr<const CompiledSchema>> s = comp.Compile(std::string(kBase) + "s");
  ASSERT_TRUE(s);
  EXPECT_EQ(loads, 1);
  EXPECT_TRUE((*s)->Validate(J(R"(["a"])")));
  EXPECT_FALSE((*s)->Validate(J(R"([1])")));
}

TEST(JsonSchemaTest, RecursiveBranchesStayLinear) {
  // Both branches of every level validate the child through the same definition before their
  // own test fails: without remembering verdicts the work doubles per level (2^40 here).
  std::shared_ptr<const CompiledSchema> s = CompileOne(R"({"$defs":{"Node":{"oneOf":[
      {"properties":{"child":{"$ref":"#/$defs/Node"}},"allOf":[{"properties":{"kind":{"const":"a"}}}]},
      {"properties":{"child":{"$ref":"#/$defs/Node"}},"allOf":[{"properties":{"kind":{"const":"b"}}}]}]}},
    "$ref":"#/$defs/Node"})");
  ASSERT_NE(s, nullptr);
  std::string deep = R"({"kind":"a"})";
  for (int i = 0; i < 40; ++i) deep = R"({"child":)" + deep + R"(,"kind":")" + std::string(i % 2 ? "a" : "b") + "\"}";
  EXPECT_TRUE(s->Validate(J(deep)));
  std::string bad = R"({"kind":"c"})";
  for (int i = 0; i < 40; ++i) bad = R"({"child":)" + bad + R"(,"kind":"a"})";
  EXPECT_FALSE(s->Validate(J(bad)));
}

TEST(JsonSchemaTest, PropertyNamesThroughReferencesJudgeEveryName) {
  // Each member name is judged on its own, also when the name schema is reached through "$ref"
  // (whose verdicts are remembered per value when it reaches other schemas, as "short" does): a
  // short name judged first must not vouch for a long one after it, in the same object or in
  // another.
  constexpr std::string_view kShort = R"("$defs":{"short":{"allOf":[{"maxLength":2}]},"leaf":{"maxLength":2}})";
  struct Case {
    std::string schema, instance;
    bool valid;
  } cases[] = {
      {R"({"propertyNames":{"$ref":"#/$defs/short"},)", R"({"ab":1,"abcdef":2})", false},
      {R"({"propertyNames":{"$ref":"#/$defs/short"},)", R"({"ab":1,"cd":2,"e":3})", true},
      {R"({"propertyNames":{"allOf":[{"$ref":"#/$defs/short"}]},)", R"({"a":1,"b":2,"abc":3})", false},
      {R"({"items":{"propertyNames":{"$ref":"#/$defs/short"}},)", R"([{"ab":1},{"abcdef":1}])", false},
      {R"({"items":{"propertyNames":{"$ref":"#/$defs/short"}},)", R"([{"ab":1},{"cd":1}])", true},
      {R"({"additionalProperties":{"propertyNames":{"$ref":"#/$defs/short"}},)",
       R"({"x":{"ab":1},"y":{"abcdef":1}})", false},
      {R"({"additionalProperties":{"$ref":"#/$defs/obj"},"$defs":{"obj":{"propertyNames":{"$ref":"#/$defs/short"}},)"
       R"("short":{"allOf":[{"maxLength":2}]}}})",
       R"({"x":{"ab":1},"y":{"abcdef":1}})", false},
      {R"({"anyOf":[{"propertyNames":{"$ref":"#/$defs/short"}},{"required":["zzz"]}],)", R"({"ab":1,"abcdef":2})",
       false},
      {R"({"propertyNames":{"$ref":"#/$defs/leaf"},)", R"({"ab":1,"abcdef":2})", false},
      {R"({"propertyNames":{"$ref":"#/$defs/leaf"},)", R"({"ab":1,"cd":2})", true},
      // The name's verdict is not the value's: a name that fits and a value that does not.
      {R"({"propertyNames":{"$ref":"#/$defs/short"},"additionalProperties":{"$ref":"#/$defs/short"},)",
       R"({"ab":"abcdef"})", false},
  };
  for (const auto& c : cases) {
    const std::string schema = c.schema.back() == ',' ? c.schema + std::string(kShort) + "}" : c.schema;
    std::shared_ptr<const CompiledSchema> s = CompileOne(schema);
    ASSERT_NE(s, nullptr) << schema;
    EXPECT_EQ(s->Validate(J(c.instance)), c.valid) << schema << " with " << c.instance;
  }
}

TEST(JsonSchemaTest, SelfReferenceWithoutProgressFailsInsteadOfLooping) {
  std::shared_ptr<const CompiledSchema> s = CompileOne(R"({"$ref":"#"})");
  ASSERT_NE(s, nullptr);
  EXPECT_FALSE(s->Validate(J("1")));
}

// Objects whose members come in any order, some unknown, some of the wrong kind, against
// properties each with a rule of its own (closed, and open to booleans only): the verdict is
// the one each member's own rule gives, wherever the member stands.
TEST(JsonSchemaTest, PropertiesFoundInAnyOrder) {
  constexpr int kProperties = 20;
  std::string props;
  for (int i = 0; i < kProperties; ++i) {
    props += (props.empty() ? "" : ",") + ("\"p" + std::to_string(i) + "\":") +
             (i % 2 ? R"({"type":"integer","maximum":)" + std::to_string(i) + "}" : R"({"type":"string"})");
  }
  const auto closed = CompileOne(R"({"type":"object","additionalProperties":false,"properties":{)" + props + "}}");
  const auto open = CompileOne(R"({"type":"object","additionalProperties":{"type":"boolean"},"properties":{)" + props + "}}");
  ASSERT_TRUE(closed && open);
  std::mt19937 rng(27);
  int valid = 0, invalid = 0;
  for (int round = 0; round < 400; ++round) {
    std::vector<int> names;  // a property's number, or kProperties and above for unknown names
    for (int i = 0; i < kProperties + 2; ++i) {
      if (rng() % 3 == 0) names.push_back(i);
    }
    std::shuffle(names.begin(), names.end(), rng);
    std::string doc;
    bool closed_ok = true, open_ok = true;
    for (int i : names) {
      const bool good = rng() % 8 != 0;
      std::string value;
      if (i >= kProperties) {
        value = good ? "true" : "1";
        closed_ok = false;
        open_ok = open_ok && good;
      } else {
        value = i % 2 ? (good ? std::to_string(i) : std::to_string(i + 1)) : (good ? "\"s\"" : "1");
        closed_ok = closed_ok && good;
        open_ok = open_ok && good;
      }
      const std::string name = i >= kProperties ? "q" + std::to_string(i) : "p" + std::to_string(i);
      doc += (doc.empty() ? "" : ",") + ("\"" + name + "\":") + value;
    }
    const json::Value v = J("{" + doc + "}");
    EXPECT_EQ(closed->Validate(v), closed_ok) << doc;
    EXPECT_EQ(open->Validate(v), open_ok) << doc;
    (closed_ok ? valid : invalid) += 1;
  }
  EXPECT_GT(valid, 20);
  EXPECT_GT(invalid, 100);
}

// A oneOf whose branches fix one member to constants is judged as if every branch ran: only the
// branches another constant rules out are passed over, and never when the member is absent.
TEST(JsonSchemaTest, OneOfBranchesFixingAMemberJudgeAsIfEveryBranchRan) {
  auto s = CompileOne(R"({"oneOf":[
      {"type":"object","properties":{"kind":{"const":"a"},"n":{"type":"integer"}},"required":["kind"]},
      {"properties":{"kind":{"const":"b"}},"required":["kind","x"]},
      {"properties":{"kind":{"const":"b"},"x":{"type":"string"}}},
      {"properties":{"kind":{"const":"c"},"v":{"const":2}}}]})");
  auto mixed = CompileOne(R"({"oneOf":[{"type":"object","properties":{"kind":{"const":"a"}}},{"type":"string"}]})");
  // Branches that fix the member through "$ref" (one hop, two hops, and a branch whose own
  // property sets no constant while its reference does), beside one that fixes it itself.
  auto referenced = CompileOne(R"({"$defs":{
      "B":{"properties":{"kind":{"const":"b"},"x":{"type":"string"}},"required":["x"]},
      "C":{"$ref":"#/$defs/C2"},"C2":{"properties":{"kind":{"const":"c"},"v":{"const":2}}},
      "D":{"properties":{"kind":{"const":"d"}},"required":["w"]}},
    "oneOf":[{"properties":{"kind":{"const":"a"}},"required":["kind"]},{"$ref":"#/$defs/B"},{"$ref":"#/$defs/C"},
      {"properties":{"kind":{"type":"string"}},"$ref":"#/$defs/D"}]})");
  ASSERT_TRUE(s && mixed && referenced);
  struct Case {
    const CompiledSchema* schema;
    std::string instance;
    bool valid;
    std::string cause;
  } cases[] = {
      {s.get(), R"({"kind":"a","n":1})", true, ""},
      {s.get(), R"({"kind":"a","n":"1"})", false, "oneOf: no branch"},
      {s.get(), R"({"kind":"b","x":"s"})", false, "oneOf: several branches"},
      {s.get(), R"({"kind":"b"})", true, ""},
      {s.get(), R"({"kind":"c","v":2})", true, ""},
      {s.get(), R"({"kind":"c","v":3})", false, "oneOf: no branch"},
      {s.get(), R"({"kind":"d"})", false, "oneOf: no branch"},
      {s.get(), R"({"kind":1})", false, "oneOf: no branch"},
      {s.get(), R"({"kind":"B"})", false, "oneOf: no branch"},
      {s.get(), R"({"kind":["a"]})", false, "oneOf: no branch"},
      // Without the member the branches that do not require it match it.
      {s.get(), R"({"n":1})", false, "oneOf: several branches"},
      {s.get(), R"("x")", false, "oneOf: several branches"},
      {mixed.get(), R"({"kind":"b"})", false, "oneOf: no branch"},
      {mixed.get(), R"({"kind":"a"})", true, ""},
      {mixed.get(), R"("s")", true, ""},
      {referenced.get(), R"({"kind":"a"})", true, ""},
      {referenced.get(), R"({"kind":"b","x":"s"})", true, ""},
      {referenced.get(), R"({"kind":"b","x":1})", false, "oneOf: no branch"},
      {referenced.get(), R"({"kind":"c","v":2})", true, ""},
      {referenced.get(), R"({"kind":"c","v":3})", false, "oneOf: no branch"},
      {referenced.get(), R"({"kind":"d","w":0})", true, ""},
      {referenced.get(), R"({"kind":"d"})", false, "oneOf: no branch"},
      {referenced.get(), R"({"kind":"e","x":"s","w":0})", false, "oneOf: no branch"},
      // Without the member every branch is judged: those that do not require it match.
      {referenced.get(), R"({"x":"s","v":2,"w":0})", false, "oneOf: several branches"},
      {referenced.get(), R"({"v":2})", true, ""},
  };
  for (const Case& c : cases) {
    ValidationError error;
    EXPECT_EQ(c.schema->Validate(J(c.instance), &error), c.valid) << c.instance;
    if (!c.valid) {
      EXPECT_EQ(error.cause, c.cause) << c.instance;
    }
  }
}

// The branches a oneOf looks up by the text of the member they fix are judged as when every
// branch runs: the same branches with each constant inside an "allOf" (which the look-up does not
// read, so every branch is evaluated) give every random document the same verdict and cause.
TEST(JsonSchemaTest, OneOfLookUpJudgesAsEveryBranchEvaluated) {
  struct Branch {
    std::string kind, properties, rest;  // the branch's other properties and keywords
  };
  const Branch branches[] = {
      {"a", R"("n":{"type":"integer"})", R"("required":["kind"])"},
      {"b", "", R"("required":["kind","x"])"},
      {"b", R"("x":{"type":"string"})", ""},
      {"c", R"("v":{"const":2})", ""},
      {"c", R"("v":{"const":3})", R"("required":["v"])"},
      {"d", R"("n":{"maximum":4})", R"("additionalProperties":false)"},
      {"", R"("w":{"type":"boolean"})", R"("required":["w"])"},
  };
  std::string looked_up = R"({"oneOf":[)", every = R"({"oneOf":[)";
  for (const Branch& b : branches) {
    const std::string sep = looked_up.back() == '[' ? "" : ",";
    const std::string kind = R"("kind":{"const":")" + b.kind + R"("})";
    const std::string rest = b.rest.empty() ? "" : "," + b.rest;
    looked_up += sep + R"({"properties":{)" + kind + (b.properties.empty() ? "" : ",") + b.properties + "}" + rest + "}";
    // The kind beside the other properties still, so that "additionalProperties" judges alike.
    every += sep + R"({"allOf":[{"properties":{)" + kind + R"(}}],"properties":{"kind":true)" +
             (b.properties.empty() ? "" : ",") + b.properties + "}" + rest + "}";
  }
  looked_up += "]}";
  every += "]}";
  auto indexed = CompileOne(looked_up);
  auto plain = CompileOne(every);
  ASSERT_TRUE(indexed && plain);

  std::mt19937 rng(2911);
  auto pick = [&](size_t n) { return static_cast<size_t>(rng() % n); };
  const char* kKinds[] = {R"("a")", R"("b")", R"("c")", R"("d")", R"("")", R"("e")", R"("B")", "1", "null", R"(["a"])"};
  const char* kValues[] = {"1", "2", "3", "5", R"("s")", "true", "null"};
  std::map<std::string, int> causes;
  for (int i = 0; i < 3000; ++i) {
    std::string doc;
    if (pick(12) == 0) {
      doc = kValues[pick(std::size(kValues))];
    } else {
      for (const char* name : {"kind", "n", "x", "v", "w"}) {
        if (pick(std::string_view(name) == "kind" ? 6 : 3) != 0) continue;
        const char* value =
            std::string_view(name) == "kind" ? kKinds[pick(std::size(kKinds))] : kValues[pick(std::size(kValues))];
        doc += (doc.empty() ? "" : ",") + ("\"" + std::string(name) + "\":") + value;
      }
      doc = "{" + doc + "}";
    }
    ValidationError got, want;
    const bool got_valid = indexed->Validate(J(doc), &got);
    const bool want_valid = plain->Validate(J(doc), &want);
    EXPECT_EQ(got_valid, want_valid) << doc;
    if (!got_valid && !want_valid) {
      EXPECT_EQ(got.cause, want.cause) << doc;
    }
    ++causes[want_valid ? "valid" : want.cause];
  }
  for (const char* outcome : {"valid", "oneOf: no branch", "oneOf: several branches"}) {
    EXPECT_GT(causes[outcome], 100) << outcome;
  }
}

}  // namespace
}  // namespace kiv::contract::validation

// Differential test of the validator against an independent one: Debian's python3-jsonschema
// (Draft 2020-12), run by /usr/bin/python3 over the real contract set. Valid documents of the
// link contracts and the v3 framing document are mutated member by member (removed, added,
// replaced by values of other types and forms) and both validators must agree on every case.
//
// Differences by design, checked separately rather than compared:
//   - Python's "$" also matches before a final line break, so "…\n" passes its patterns; JSON
//     Schema patterns are ECMA-262, where "$" is the end of the text, as in RE2 here.
//   - That package has no checker for "uri", so a malformed "issuer" passes there.
//   - Python's "\d" and "\w" match Unicode digits and letters; RE2's match ASCII only. The
//     contract set spells classes out ([0-9], [A-Za-z0-9_-]) so no case depends on it.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>

#include "base/json/json.h"
#include "contract/contractset/contractset.h"
#include "contract/validation/jsonschema.h"
#include "contract/validation/registry.h"

#ifndef KIV_CONTRACTS_ROOT
#error "KIV_CONTRACTS_ROOT must name the contract set source tree"
#endif

namespace kiv::contract::validation {
namespace {

using contractset::ContractId;

const std::string kSid = "0123456789abcdef0123456789abcdef";
const std::string kId16 = "AAECAwQFBgcICQoLDA0ODw";
const std::string kD32 = "AQEBAQEBAQEBAQEBAQEBAQEBAQEBAQEBAQEBAQEBAQE";
const std::string kS64 = std::string(85, 'B') + "A";
const std::string kPrincipal = "01234567-89ab-cdef-0123-456789abcdef:fedcba98-7654-3210-fedc-ba9876543210";
const std::string kHost = "0123456789abcdefghjkmnpqrstvwxyz";

std::string Sub(std::string text) {
  const std::pair<std::string, std::string> vars[] = {{"$SID", kSid}, {"$ID16", kId16}, {"$D32", kD32},
                                                      {"$S64", kS64}, {"$PRINCIPAL", kPrincipal}, {"$HOST", kHost}};
  for (const auto& [k, v] : vars) {
    for (size_t p = text.find(k); p != std::string::npos; p = text.find(k, p + v.size())) text.replace(p, k.size(), v);
  }
  return text;
}

const std::string kSetup = R"({"v":3,"continuation":"metadata-only","sid":"$SID","attemptIdBase64":"$ID16",
  "principal":"$PRINCIPAL","hostId":"$HOST","target":"rdp","associationGeneration":7,"policyRevision":9,
  "twoFactorRequired":false,"secondFactor":"unattended-password","policyAckState":"effective-off",
  "hostCapabilityDigest":"$D32","transportPubBase64":"$D32","passwordGeneration":4,"kdfSaltBase64":"$ID16",
  "issuedAt":1700000000,"expiresAt":1700000060})";
const std::string kPolicyOff = R"({"twoFactorRequired":false,"policyRevision":9,"associationGeneration":7,
  "secondFactor":"unattended-password","passwordGeneration":4,"kdfSaltBase64":"$ID16"})";
const std::string kMetadata = R"({"v":1,"contextDigestBase64":"$D32","hostPayload":{"v":3,"associationState":"associated",
  "hostId":"$HOST","connectorVersion":"1.2.3","hostOs":"windows","hostName":"desk-01","targets":["rdp","vnc"],
  "accessPolicy":)" + kPolicyOff + R"(},"connectorSigBase64":"$S64"})";
const std::string kAdmission = R"("v":3,"capability":"host-access-device-v1","sid":"$SID","hostId":"$HOST",
  "principal":"$PRINCIPAL","attemptIdBase64":"$ID16","gen":1,"transportPubBase64":"$D32","target":"vnc",
  "leaseDigestBase64":"$D32","authorizationDigestBase64":"$D32","revision":3,"headBase64":"$D32","nonceBase64":"$D32",
  "issuedAt":1700000000,"expiresAt":1700000030)";

struct Seed {
  std::string id;  // path below the contract base
  std::string doc;
};

std::vector<Seed> Seeds() {
  const std::string framing = "/contracts/client/ruzozar/v1/signal-framing";
  return {
      {"/contracts/client/entries/v1/ruzozar-session-authorization",
       R"({"v":3,"sid":"$SID","attemptIdBase64":"$ID16","principal":"$PRINCIPAL","hostId":"$HOST","target":"rdp",
          "associationGeneration":7,"policyRevision":9,"twoFactorRequired":true,"secondFactor":"host-code",
          "policyAckState":"required","hostCapabilityDigest":"$D32","transportPubBase64":"$D32",
          "passwordGeneration":null,"kdfSaltBase64":null})"},
      {"/contracts/client/entries/v1/ruzozar-session-authorization",
       R"({"v":3,"sid":"$SID","attemptIdBase64":"$ID16","principal":"$PRINCIPAL","hostId":"$HOST","target":"stream",
          "associationGeneration":7,"policyRevision":9,"twoFactorRequired":false,"secondFactor":"unattended-password",
          "policyAckState":"effective-off","hostCapabilityDigest":"$D32","transportPubBase64":"$D32",
          "passwordGeneration":4,"kdfSaltBase64":"$ID16"})"},
      {"/contracts/client/entries/v1/ruzozar-unattended-host-metadata", kMetadata},
      {"/contracts/client/entries/v1/ruzozar-connect-factor",
       R"({"v":1,"purpose":"kiv-connect-factor-v1","sid":"$SID","attemptIdBase64":"$ID16","type":"challenge",
          "context":{"purpose":"kiv-connect-factor-v1","sid":"$SID","attemptIdBase64":"$ID16","hostId":"$HOST",
            "principal":"$PRINCIPAL","target":"rdp","sessionAuthorizationDigestBase64":"$D32",
            "targetSnapshotVersion":"v1","hostSessionGeneration":"g1","hostNonceBase64":"$ID16","rendezvous":"7K2Q",
            "issuedAt":1700000000,"expiresAt":1700000060},"connectorSigBase64":"$S64"})"},
      {"/contracts/client/entries/v1/ruzozar-connect-factor",
       R"({"v":1,"purpose":"kiv-connect-unattended-v1","sid":"$SID","attemptIdBase64":"$ID16","type":"pake-a","pA":"$D32"})"},
      {"/contracts/client/entries/v1/ruzozar-access-device-admission",
       "{\"type\":\"access-device-proof-v3\"," + kAdmission +
           R"(,"deviceId":"0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef",
              "enrollmentId":"enrol_0123456789","challengeSigBase64":"$S64","sigBase64":"$S64"})"},
      {"/contracts/client/entries/v1/ruzozar-policy-control",
       R"({"value":{"v":1,"hostId":"$HOST","associationGeneration":3,"policyRevision":10,"state":"effective-off",
          "twoFactorRequired":false,"secondFactor":"unattended-password","transactionDigest":"$D32",
          "hostAckDigest":"$D32","relaxationExpiresAt":1700000300,"passwordGeneration":4,"kdfSaltBase64":"$ID16"},
          "kid":"ctl-2026.a","sigBase64":"$S64"})"},
      {"/contracts/client/entries/v1/ruzozar-set-host-access-policy",
       R"({"v":1,"challengeId":"$ID16","challengeDigestBase64":"$D32","reauthBindingDigestBase64":"$D32",
          "connectorSigBase64":"$S64"})"},
      {framing, R"({"v":3,"type":"wire-error-v3","body":{"requestId":null,"code":"rate-limited"}})"},
      {framing, R"({"v":3,"type":"session-cancel-v3","body":{"sid":"$SID","authorizationDigestBase64":"$D32","reason":"cancelled"}})"},
      {framing, R"({"v":3,"type":"host-auth-ok-v3","body":{"value":{"v":3,"type":"host-auth-ok-v3","requestId":"$ID16",
          "hostId":"$HOST","channelId":"$ID16","scope":"control","challengeDigestBase64":"$D32","associationGeneration":5,
          "policyRevision":null,"policyStateDigestBase64":null,"hostCapabilityDigestBase64":null,"issuedAt":10,
          "expiresAt":20},"kid":"server-2026.a","sigBase64":"$S64"}})"},
      {framing, R"({"v":3,"type":"register-challenge-v3","body":{"value":{"v":3,"issuer":"https://signal.kiv.invalid/v3",
          "environment":"prod","hostId":"$HOST","channelId":"$ID16","nonce":"$ID16","associationGeneration":5,
          "policyRevision":6,"policyStateDigest":"$D32","issuedAt":10,"expiresAt":40},"kid":"k1","sigBase64":"$S64"}})"},
      {framing, R"({"v":3,"type":"offer-v3","sid":"$SID","gen":1,"sdp":"v=0","transcript":{"sid":"$SID","c":{"v":1,
          "sid":"$SID","gen":1,"role":"client","selfFp":"0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef",
          "selfId":"client-1","peerId":"host-1","proto":"rdp","iat":1,"exp":2},
          "sig":")" + std::string(85, 'A') + R"(A=="}})"},
      {framing, R"({"v":3,"type":"connect-init-v3","hostId":"$HOST","target":"vnc","attemptIdBase64":"$ID16","transportPubBase64":"$D32"})"},
      {framing, R"({"v":1,"purpose":"kiv-connect-unattended-v1","sid":"$SID","attemptIdBase64":"$ID16","type":"confirm-b","mac":"$D32"})"},
      {framing, R"({"v":3,"type":"unattended-preflight-ok-v3","body":{"value":{"v":3,"type":"unattended-preflight-ok-v3",
          "requestId":"$ID16","channelId":"$ID16","setup":)" + kSetup + R"(,"setupDigestBase64":"$D32",
          "issuedAt":1700000000,"expiresAt":1700000060},"kid":"k1","sigBase64":"$S64"}})"},
      {framing, R"({"v":3,"type":"unattended-host-metadata-v3","body":)" + kMetadata + "}"},
      {framing, "{\"type\":\"access-device-challenge-v3\"," + kAdmission + R"(,"sigBase64":"$S64"})"},
      {framing, R"({"v":3,"type":"client-auth-v3","body":{"requestId":"$ID16","token":"abc.DEF-123_~+/=="}})"},
  };
}

enum class Kind { kCompare, kTrailingNewline, kUriField, kNotAUri };

struct Case {
  std::string id;
  std::string instance;
  Kind kind;
};

// Every mutation of one value at every place in the document.
void Mutate(const json::Value& root, json::Value& cur, const std::string& id, std::vector<Case>& out) {
  const json::WriteOptions w;
  auto emit = [&](Kind kind = Kind::kCompare) { out.push_back(Case{id, json::Encode(root, w), kind}); };
  if (json::Object* obj = cur.if_object()) {
    for (size_t i = 0; i < obj->size(); ++i) {
      json::Member saved = (*obj)[i];
      obj->erase(obj->begin() + static_cast<long>(i));
      emit();
      obj->insert(obj->begin() + static_cast<long>(i), saved);
    }
    obj->push_back(json::Member{"zz", json::Value(1)});
    emit();
    obj->pop_back();
    for (json::Member& m : *obj) Mutate(root, m.value, id, out);
  } else if (json::Array* arr = cur.if_array()) {
    arr->push_back(json::Value("rdp"));
    emit();
    arr->pop_back();
    for (json::Value& v : *arr) Mutate(root, v, id, out);
  }
  const json::Value saved = cur;
  // Texts in a "uri" field are judged by that format, which the other side does not check.
  const bool uri_field = saved.if_string() && saved.if_string()->rfind("https://", 0) == 0;
  const std::vector<std::string> replacements = {"null", "true", "0", "-1", "1.5", "2.0", "9007199254740992", "\"\"",
                                                 "\"x\"", "[]", "{}"};
  for (const std::string& r : replacements) {
    cur = DecodeJSONValue(r).value();
    emit(uri_field && cur.is_string() ? Kind::kUriField : Kind::kCompare);
  }
  if (const std::string* s = saved.if_string()) {
    for (const std::string& variant : {*s + "A", s->substr(0, s->size() / 2), *s + "=", std::string("Z") + *s}) {
      cur = json::Value(variant);
      emit(uri_field ? Kind::kUriField : Kind::kCompare);
    }
    cur = json::Value(*s + "\n");
    emit(Kind::kTrailingNewline);
    if (uri_field) {
      cur = json::Value("no scheme here");
      emit(Kind::kNotAUri);
    }
  }
  cur = saved;
}

std::string ReadFile(const std::string& path) {
  std::ifstream in(path);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

TEST(DifferentialTest, AgreesWithPythonJsonschemaOnTheContractSet) {
  if (std::system("/usr/bin/python3 -c 'import jsonschema' 2>/dev/null") != 0) {
    GTEST_SKIP() << "python3-jsonschema is not installed (scripts/install-deps installs it)";
  }
  // Our side: the registry for entries; the framing document over its four contract documents.
  auto reg = DefaultRegistry();
  ASSERT_TRUE(reg) << reg.error().Text();
  SchemaCompiler framing_compiler;
  for (const char* name : {"account-computers", "session-authorization", "pairing", "access-device-admission"}) {
    auto doc = DecodeJSONValue(*contractset::Find(std::string("schemas/ruzozar/v1/") + name + ".schema.json"));
    ASSERT_TRUE(doc);
    const std::string id = *doc->Find("$id")->if_string();
    ASSERT_TRUE(framing_compiler.AddResource(id, std::move(*doc)));
  }
  const std::string framing_id = ContractId("/contracts/client/ruzozar/v1/signal-framing");
  auto framing_doc = contractset::Find("schemas/ruzozar/v1/signal-framing.schema.json");
  ASSERT_TRUE(framing_doc);
  ASSERT_TRUE(framing_compiler.AddResource(framing_id, DecodeJSONValue(*framing_doc).value()));
  auto framing = framing_compiler.Compile(framing_id);
  ASSERT_TRUE(framing) << framing.error().Text();
  auto ours = [&](const Case& c, ValidationError* why) {
    json::Value v = DecodeJSONValue(c.instance).value();
    if (c.id == framing_id) return (*framing)->Validate(v, why);
    auto compiled = (*reg)->Compile(c.id);
    EXPECT_TRUE(compiled) << c.id;
    return compiled && (*compiled)->Validate(v, why);
  };

  std::vector<Case> cases;
  for (const Seed& seed : Seeds()) {
    const std::string id = ContractId(seed.id);
    json::Value doc = DecodeJSONValue(Sub(seed.doc)).value();
    cases.push_back(Case{id, json::Encode(doc, json::WriteOptions{}), Kind::kCompare});
    ValidationError why;
    ASSERT_TRUE(ours(cases.back(), &why)) << seed.id << " seed refused: " << why.cause << " at "
                                          << why.cause_instance_location << " (" << why.cause_keyword_location << ")";
    json::Value work = doc;
    Mutate(work, work, id, cases);
  }

  const std::string dir = ::testing::TempDir();
  const std::string cases_path = dir + "/contract_cases.json";
  const std::string out_path = dir + "/contract_verdicts.json";
  {
    json::Array list;
    for (const Case& c : cases) list.push_back(json::Object{{"id", c.id}, {"instance", c.instance}});
    std::ofstream(cases_path) << json::Encode(json::Value(std::move(list)), json::WriteOptions{});
  }
  const std::string cmd = std::string("/usr/bin/python3 ") + KIV_ORACLE_SCRIPT + " " + KIV_CONTRACTS_ROOT + " " +
                          cases_path + " " + out_path;
  ASSERT_EQ(std::system(cmd.c_str()), 0) << cmd;
  auto verdicts = DecodeJSONValue(ReadFile(out_path));
  ASSERT_TRUE(verdicts);
  ASSERT_EQ(verdicts->if_array()->size(), cases.size());

  size_t compared = 0, refused = 0, newline_cases = 0, uri_cases = 0;
  for (size_t i = 0; i < cases.size(); ++i) {
    const bool theirs = *(*verdicts->if_array())[i].if_bool();
    ValidationError why;
    const bool mine = ours(cases[i], &why);
    switch (cases[i].kind) {
      case Kind::kCompare:
        ++compared;
        refused += mine ? 0 : 1;
        EXPECT_EQ(mine, theirs) << cases[i].instance << "\n ours: " << why.cause << " at " << why.cause_instance_location
                                << " (" << why.cause_keyword_location << ")";
        break;
      case Kind::kTrailingNewline:
        // A line break after a patterned text: refused here whenever the text had a pattern or
        // enumeration; Python may accept it. Where Python refuses, so must we.
        ++newline_cases;
        if (!theirs) {
          EXPECT_FALSE(mine) << cases[i].instance;
        }
        break;
      case Kind::kUriField:
        break;
      case Kind::kNotAUri:
        ++uri_cases;
        EXPECT_FALSE(mine) << cases[i].instance;
        break;
    }
  }
  std::printf("differential: %zu cases compared (%zu refused), %zu line-break and %zu uri cases\n", compared, refused,
              newline_cases, uri_cases);
  // The mutations must exercise both verdicts in quantity, or the comparison proves little.
  EXPECT_GT(compared, 1000u);
  EXPECT_GT(refused, compared / 2);
  EXPECT_LT(refused, compared);
  EXPECT_GT(newline_cases, 100u);
  EXPECT_GE(uri_cases, 1u);
}

// The same comparison over the keywords themselves: every schema of a table of keyword uses
// against every instance of a pool, with references across two resources. Formats the other
// side does not check ("uri", "uri-reference", "date-time", "time", "hostname") and "email",
// which it checks only for an "@", are left out, as are basic-form dates (19850412), which its
// "date" accepts and RFC 3339 does not; numbers are ones a double holds exactly, since the
// other side reads floats.
TEST(DifferentialTest, AgreesOnKeywordsAcrossAnInstancePool) {
  if (std::system("/usr/bin/python3 -c 'import jsonschema' 2>/dev/null") != 0) {
    GTEST_SKIP() << "python3-jsonschema is not installed (scripts/install-deps installs it)";
  }
  const std::vector<std::string> schemas = {
      R"({"type":"integer"})", R"({"type":"number","minimum":-1,"exclusiveMaximum":2.5})",
      R"({"type":["string","null"],"minLength":1,"maxLength":3})", R"({"const":1})", R"({"const":{"a":[1,"x"]}})",
      R"({"enum":[1,"1",null,[1],{"a":1}]})", R"({"multipleOf":0.5})", R"({"exclusiveMinimum":0,"maximum":100})",
      R"({"pattern":"^[a-c]+$"})", R"({"pattern":"b"})", R"({"format":"ipv4"})", R"({"format":"ipv6"})",
      R"({"format":"uuid"})", R"({"format":"date"})",
      R"({"properties":{"a":{"type":"integer"},"b":{"type":"string"}},"required":["a"],"additionalProperties":false})",
      R"({"patternProperties":{"^x":{"type":"integer"}},"additionalProperties":{"type":"string"}})",
      R"({"propertyNames":{"pattern":"^[a-z]+$"},"minProperties":1,"maxProperties":2})",
      R"({"dependentRequired":{"a":["b"]}})", R"({"prefixItems":[{"type":"integer"},{"type":"string"}],"items":false})",
      R"({"items":{"type":["integer","string"]},"minItems":1,"maxItems":3,"uniqueItems":true})",
      R"({"contains":{"type":"string"},"minContains":1,"maxContains":2})", R"({"allOf":[{"type":"array"},{"maxItems":2}]})",
      R"({"anyOf":[{"type":"string"},{"type":"integer","minimum":10}]})",
      R"({"oneOf":[{"type":"integer"},{"type":"number","minimum":0}]})", R"({"not":{"type":["object","array"]}})",
      R"({"if":{"type":"object","required":["a"]},"then":{"properties":{"a":{"const":1}}},"else":{"type":"object"}})",
      R"({"$ref":"other#/$defs/Pos"})", R"({"items":{"$ref":"other#/$defs/Pos"}})",
      R"({"$defs":{"t":{"type":"array","items":{"$ref":"#/$defs/t"}}},"$ref":"#/$defs/t"})", "{}", R"({"not":{}})",
      R"({"properties":{"a":{"$ref":"other"}}})",
  };
  const std::vector<std::string> pool = {
      "null", "true", "false", "0", "-0", "1", "1.0", "-1", "2.5", "3", "10", "100", "100.5", "1e2", "0.5", "-1.5",
      "\"\"", "\"a\"", "\"abc\"", "\"abcd\"", "\"ab1\"", "\"1\"", "\"\u00e9\u00e9\"", "\"127.0.0.1\"",
      "\"256.0.0.1\"", "\"::1\"", "\"0f8fad5b-d9cb-469f-a165-70867728950e\"", "\"2024-02-29\"", "\"2023-02-29\"",
      "\"01.2.3.4\"", "\"1:2:3:4:5:6:1.2.3.4\"", "\"::ffff:1.2.3.4\"", "\"1::2::3\"", "\"1:2:3:4:5:6:7\"",
      "\"::1.2.3.04\"", "\"1900-02-29\"", "\"0F8FAD5B-D9CB-469F-A165-70867728950E\"",
      "[]", "[1]", "[1,\"a\"]", "[1,\"a\",2]", "[\"a\",\"a\"]", "[1,1.0]", "[[],[[]]]", "[[1]]", "[\"a\",\"b\",\"c\"]",
      "{}", R"({"a":1})", R"({"a":1,"b":"x"})", R"({"a":1,"c":2})", R"({"a":"1"})", R"({"x1":1,"y":"s"})",
      R"({"x1":"s"})", R"({"A":1})", R"({"a":1,"b":2,"c":3})", R"({"a":[1,"x"]})", R"({"b":1})",
  };
  const std::string base = "https://contracts.kiv.invalid/contracts/client/test/";
  const std::string dir = ::testing::TempDir() + "/contract_keywords";
  std::system(("rm -rf '" + dir + "' && mkdir -p '" + dir + "/schemas'").c_str());
  std::ofstream(dir + "/schemas/other.schema.json")
      << R"({"$id":")" + base + R"(other","$defs":{"Pos":{"type":"integer","minimum":1}},"type":"object"})";
  SchemaCompiler compiler;
  ASSERT_TRUE(compiler.AddResource(base + "other", DecodeJSONValue(R"({"$defs":{"Pos":{"type":"integer","minimum":1}},"type":"object"})").value()));
  std::vector<std::shared_ptr<const CompiledSchema>> compiled;
  for (size_t i = 0; i < schemas.size(); ++i) {
    const std::string id = base + "s" + std::to_string(i);
    json::Value doc = DecodeJSONValue(schemas[i]).value();
    if (json::Object* o = doc.if_object()) o->insert(o->begin(), json::Member{"$id", json::Value(id)});
    std::ofstream(dir + "/schemas/s" + std::to_string(i) + ".schema.json") << json::Encode(doc, json::WriteOptions{});
    ASSERT_TRUE(compiler.AddResource(id, std::move(doc)));
    auto c = compiler.Compile(id);
    ASSERT_TRUE(c) << schemas[i] << ": " << c.error().Text();
    compiled.push_back(*c);
  }
  json::Array cases;
  for (size_t i = 0; i < schemas.size(); ++i) {
    for (const std::string& inst : pool) {
      cases.push_back(json::Object{{"id", base + "s" + std::to_string(i)}, {"instance", inst}});
    }
  }
  const std::string cases_path = dir + "/cases.json";
  const std::string out_path = dir + "/verdicts.json";
  std::ofstream(cases_path) << json::Encode(json::Value(cases), json::WriteOptions{});
  const std::string cmd =
      std::string("/usr/bin/python3 ") + KIV_ORACLE_SCRIPT + " '" + dir + "' '" + cases_path + "' '" + out_path + "'";
  ASSERT_EQ(std::system(cmd.c_str()), 0) << cmd;
  auto verdicts = DecodeJSONValue(ReadFile(out_path));
  ASSERT_TRUE(verdicts);
  ASSERT_EQ(verdicts->if_array()->size(), cases.size());
  size_t k = 0, accepted = 0;
  for (size_t i = 0; i < schemas.size(); ++i) {
    for (const std::string& inst : pool) {
      const bool theirs = *(*verdicts->if_array())[k++].if_bool();
      const bool mine = compiled[i]->Validate(DecodeJSONValue(inst).value());
      accepted += mine ? 1 : 0;
      EXPECT_EQ(mine, theirs) << schemas[i] << " with " << inst;
    }
  }
  EXPECT_GT(accepted, cases.size() / 5);
  EXPECT_LT(accepted, cases.size() * 4 / 5);
}

}  // namespace
}  // namespace kiv::contract::validation

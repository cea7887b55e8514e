#include "contract/boundary/inbound.h"
#include "contract/boundary/raw_check.h"

#include <unistd.h>

#include <cstdio>
#include <optional>

#include <gtest/gtest.h>

#include "base/json/json.h"
#include "contract/contract.h"
#include "contract/contractset/contractset.h"
#include "contract/contractset/files.h"

namespace kiv::contract::boundary {
namespace {

using contractset::ContractId;

const std::string kEntry = ContractId("/contracts/client/entries/client-connect/v3/command");
const std::string kOp = "ipc.client-connect-v3.session-connect";
const AuthenticatedInputContext kCtx{"acct", "peer", "sess", "1", "attempt"};

// A small contract set: the client-connect v3 command entry is registered but not trusted.
struct Fixture {
  Fixture() {
    const std::string entry_schema = R"({"type":"object","additionalProperties":false,"required":["command"],
      "properties":{"command":{"type":"string","enum":["sessions.connect"]},
        "request":{"type":"object","additionalProperties":false,"properties":{
          "port":{"type":"integer","minimum":1,"maximum":65535},
          "secret":{"type":"string","x-kiv-sensitive":true}}}}})";
    files = contractset::InMemory({
        {"schemas/tooling/schema-registry.json",
         R"({"offlineOnly":true,"resources":[{"id":")" + kEntry +
             R"(","path":"clients/contract/entries/client-connect/v3/command.schema.json"}],"trustedEntries":[]})"},
        {"schemas/entries/client-connect/v3/command.schema.json", entry_schema},
    });
    registry = validation::Registry::Load(files);
    EXPECT_TRUE(registry);
    policy = NumericPolicy::Decode(R"({"rows":[{"entryUri":")" + kEntry +
                                   R"(","instancePointerPattern":"/request/port","numericKind":"integer","minimum":1,"maximum":65535}]})")
                 .value();
    schemas = LoadSecuritySchemas(files).value();
  }
  Contracts Get() const { return Contracts{registry ? kiv::Result<const validation::Registry*>(registry->get()) : Fail(registry.error()), &policy, &schemas}; }

  contractset::FileSource files;
  kiv::Result<std::unique_ptr<validation::Registry>> registry = nullptr;
  NumericPolicy policy;
  SecuritySchemas schemas;
};

InboundOptions<std::string> Options() {
  InboundOptions<std::string> o;
  o.Operation = kOp;
  o.Authenticated = kCtx;
  o.ExpectedAuthenticated = kCtx;
  o.SemanticChecks = [](Bytes&) { return validation::Valid(); };
  o.Decode = [](Bytes& raw) -> kiv::Result<std::string> { return ToString(raw); };
  return o;
}

std::string TextOf(const kiv::Result<std::string>& r) { return r ? "ok:" + *r : r.error().Text(); }

TEST(InboundTest, StagesInOrder) {
  Fixture f;
  const Contracts c = f.Get();
  struct Case {
    std::string name, raw;
    std::function<void(InboundOptions<std::string>&)> tweak;
    std::string text;
  } cases[] = {
      {"passes", R"({"command":"sessions.connect","request":{"port":22}})", nullptr,
       R"(ok:{"command":"sessions.connect","request":{"port":22}})"},
      {"provenance", R"({"command":"sessions.connect"})", [](auto& o) { o.Authenticated.reset(); },
       "pre-parse:AUTHENTICATED_CONTEXT_REQUIRED"},
      {"provenance mismatch", R"({"command":"sessions.connect"})", [](auto& o) { o.ExpectedAuthenticated->SessionEpoch = "2"; },
       "pre-parse:AUTHENTICATED_CONTEXT_MISMATCH"},
      {"too large for the caller", R"({"command":"sessions.connect"})", [](auto& o) { o.MaxBytes = 10; },
       "pre-parse:DOCUMENT_TOO_LARGE"},
      {"too large for the operation", R"({"command":"sessions.connect","pad":")" + std::string(16384, 'x') + "\"}", nullptr,
       "pre-parse:DOCUMENT_TOO_LARGE"},
      {"too deep for the caller", R"({"command":"sessions.connect","request":{}})", [](auto& o) { o.MaxDepth = 1; }, ""},
      {"too deep for the caller (nested)", R"({"command":"sessions.connect","request":{"port":1}})", [](auto& o) { o.MaxDepth = 1; },
       "pre-parse:INVALID_RAW_JSON"},
      {"not JSON", R"({"command":)", nullptr, "pre-parse:INVALID_RAW_JSON"},
      // A number without a policy row fails before the schema is consulted, even though the
      // schema would refuse the member too.
      {"number without a row", R"({"command":"sessions.connect","other":5})", nullptr, "pre-parse:NUMERIC_POLICY_VIOLATION"},
      {"number out of policy", R"({"command":"sessions.connect","request":{"port":0}})", nullptr,
       "pre-parse:NUMERIC_POLICY_VIOLATION"},
      {"schema", R"({"command":"sessions.other"})", nullptr, "schema:INVALID_SCHEMA"},
      {"schema before the missing callback", R"({"command":"sessions.other"})", [](auto& o) { o.SemanticChecks = nullptr; },
       "schema:INVALID_SCHEMA"},
      {"security shape", R"({"command":"sessions.connect","request":{"secret":"s"}})", nullptr,
       "semantic-before-commit:FORBIDDEN_SECURITY_NODE:/request/secret"},
      {"wrong entry for the operation", R"({"command":"sessions.connect"})", [](auto& o) { o.Operation = "ipc.devices-list"; },
       "semantic-before-commit:BOUNDARY_OPERATION_ENTRY_MISMATCH"},
      {"no semantic callback", R"({"command":"sessions.connect"})", [](auto& o) { o.SemanticChecks = nullptr; },
       "semantic-before-commit:SEMANTIC_CALLBACK_REQUIRED"},
      {"semantic refusal", R"({"command":"sessions.connect"})",
       [](auto& o) { o.SemanticChecks = [](Bytes&) { return validation::Invalid("PORT_CLOSED", "/request/port"); }; },
       "semantic-before-commit:PORT_CLOSED:/request/port"},
      // The check over the raw stage's parse is taken instead of the text one, after every stage
      // before it, and sees the document the bytes hold.
      {"parsed check sees the document", R"({"command":"sessions.connect","request":{"port":22}})",
       [](auto& o) {
         o.SemanticChecks = [](Bytes&) { return validation::Invalid("TEXT_CHECK_RAN", ""); };
         o.semantic_checks_parsed = [](Bytes& raw, const json::Value& parsed) {
           const json::Value* request = parsed.Find("request");
           const json::Value* port = request ? request->Find("port") : nullptr;
           const bool same = port && json::Encode(parsed, {}) == ToString(raw) && json::Encode(*port, {}) == "22";
           return same ? validation::Valid() : validation::Invalid("PARSE_DIFFERS", "");
         };
       },
       R"(ok:{"command":"sessions.connect","request":{"port":22}})"},
      {"parsed check refusal", R"({"command":"sessions.connect"})",
       [](auto& o) {
         o.SemanticChecks = nullptr;
         o.semantic_checks_parsed = [](Bytes&, const json::Value&) { return validation::Invalid("PORT_CLOSED", "/request/port"); };
       },
       "semantic-before-commit:PORT_CLOSED:/request/port"},
      {"schema before the parsed check", R"({"command":"sessions.other"})",
       [](auto& o) { o.semantic_checks_parsed = [](Bytes&, const json::Value&) { return validation::Invalid("RAN", ""); }; },
       "schema:INVALID_SCHEMA"},
      {"no decode callback", R"({"command":"sessions.connect"})", [](auto& o) { o.Decode = nullptr; },
       "semantic-before-commit:DECODE_CALLBACK_REQUIRED"},
      {"decode failure", R"({"command":"sessions.connect"})",
       [](auto& o) { o.Decode = [](Bytes&) -> kiv::Result<std::string> { return Fail(Error::New("bad record at /x")); }; },
       "semantic-before-commit:DECODE_FAILED"},
  };
  for (const auto& cs : cases) {
    InboundOptions<std::string> o = Options();
    if (cs.tweak) cs.tweak(o);
    kiv::Result<std::string> r = ValidateInboundBeforeDecodeWith(c, AsBytes(cs.raw), kEntry, o);
    if (cs.text.empty()) {
      EXPECT_TRUE(r) << cs.name << ": " << TextOf(r);
      continue;
    }
    EXPECT_EQ(TextOf(r), cs.text) << cs.name;
    if (!r) {
      const InboundError* e = AsInbound(r.error());
      ASSERT_NE(e, nullptr) << cs.name;
      EXPECT_EQ(e->Text(), cs.text) << cs.name;
      EXPECT_TRUE(HasCode(r.error(), e->Code)) << cs.name;
    }
  }
}

TEST(InboundTest, DecodeErrorIsNotPassedOn) {
  Fixture f;
  InboundOptions<std::string> o = Options();
  o.Decode = [](Bytes&) -> kiv::Result<std::string> { return Fail(Error::New("secret detail")); };
  kiv::Result<std::string> r =
      ValidateInboundBeforeDecodeWith(f.Get(), AsBytes(std::string(R"({"command":"sessions.connect"})")), kEntry, o);
  ASSERT_FALSE(r);
  EXPECT_EQ(AsInbound(r.error())->Pointer, "");
  EXPECT_FALSE(HasCode(r.error(), "secret detail"));
}

TEST(InboundTest, CallbacksGetAPrivateCopy) {
  Fixture f;
  std::string raw = R"({"command":"sessions.connect"})";
  const std::string original = raw;
  InboundOptions<std::string> o = Options();
  o.SemanticChecks = [](Bytes& b) {
    b[0] = std::byte{'X'};
    return validation::Valid();
  };
  kiv::Result<std::string> r = ValidateInboundBeforeDecodeWith(f.Get(), AsBytes(raw), kEntry, o);
  ASSERT_TRUE(r);
  EXPECT_EQ((*r)[0], 'X');  // the decoder saw the callback's copy
  EXPECT_EQ(raw, original);
}

TEST(InboundTest, RegistryBuildErrorStopsAtTheSchemaStage) {
  Fixture f;
  Contracts c = f.Get();
  c.registry = Fail(Error::New("schema registry is not offline-only"));
  kiv::Result<std::string> r =
      ValidateInboundBeforeDecodeWith(c, AsBytes(std::string(R"({"command":"sessions.connect"})")), kEntry, Options());
  EXPECT_EQ(TextOf(r), "schema:SCHEMA_REGISTRY_INVALID");
}

TEST(InboundTest, EmbeddedSet) {
  ASSERT_TRUE(InitializeContracts());
  ASSERT_TRUE(InitializeContracts());  // the first outcome stands
  EXPECT_EQ(ProcessSecuritySchemas().size(), 167u);
  // Decoded on first use, they are the documents of the set.
  kiv::Result<SecuritySchemas> loaded = LoadSecuritySchemas(contractset::Embedded());
  ASSERT_TRUE(loaded) << loaded.error().Text();
  EXPECT_TRUE(ProcessSecuritySchemas() == *loaded);
  EXPECT_NE(ProcessShapeWalks(), nullptr);
  // The device-authority entry of the link operation is not an id of the set.
  EXPECT_EQ(ValidateInboundSecurity(json::Value(json::Object{}),
                                    ContractId("/contracts/client/entries/v1/ruzozar-device-authority"),
                                    "ruzozar.device-authority-validate", nullptr, nullptr, nullptr),
            validation::Invalid("MISSING_SECURITY_ENTRY_SCHEMA"));
  // A family not defined yet refuses every document at the schema stage.
  InboundOptions<std::string> o = Options();
  kiv::Result<std::string> r =
      ValidateInboundBeforeDecode(AsBytes(std::string(R"({"command":"sessions.connect"})")), kEntry, o);
  EXPECT_EQ(TextOf(r), "schema:INVALID_SCHEMA");
}

// The generated policy over the real link contracts: documents the schema accepts pass the raw
// stage, and numbers the schema bounds are refused before it.
TEST(InboundTest, GeneratedPolicyOnTheLinkContracts) {
  ASSERT_TRUE(InitializeContracts());
  const std::string authorization = ContractId("/contracts/client/entries/v1/ruzozar-session-authorization");
  auto doc = [](const std::string& tail) {
    return R"({"v":3,"sid":"0123456789abcdef0123456789abcdef","attemptIdBase64":"AAECAwQFBgcICQoLDA0ODw",
      "principal":"01234567-89ab-cdef-0123-456789abcdef:fedcba98-7654-3210-fedc-ba9876543210",
      "hostId":"0123456789abcdefghjkmnpqrstvwxyz","target":"rdp","hostCapabilityDigest":"AQEBAQEBAQEBAQEBAQEBAQEBAQEBAQEBAQEBAQEBAQE",
      "transportPubBase64":"AgICAgICAgICAgICAgICAgICAgICAgICAgICAgICAgI",)" + tail + "}";
  };
  const std::string host_code =
      R"("associationGeneration":7,"policyRevision":9,"twoFactorRequired":true,"secondFactor":"host-code","policyAckState":"required","passwordGeneration":null,"kdfSaltBase64":null)";
  const std::string unattended =
      R"("twoFactorRequired":false,"secondFactor":"unattended-password","policyAckState":"effective-off","kdfSaltBase64":"AwMDAwMDAwMDAwMDAwMDAw","associationGeneration":7,"policyRevision":9,"passwordGeneration":)";
  struct Case {
    std::string raw, code;
  } cases[] = {
      {doc(host_code), ""},
      {doc(unattended + "4"), ""},
      {doc(unattended + "0"), "NUMERIC_POLICY_VIOLATION"},
      {doc(unattended + "4.0"), "NUMERIC_POLICY_VIOLATION"},       // canonical unsigned integers only
      {doc(unattended + "9007199254740992"), "NUMERIC_POLICY_VIOLATION"},
      {doc(unattended + "4,\"extra\":1"), "NUMERIC_POLICY_VIOLATION"},  // a number no row covers
  };
  for (const auto& c : cases) {
    EXPECT_EQ(CheckRaw(c.raw, authorization, "ruzozar.authorization-validate").Code, c.code) << c.raw;
    if (c.code.empty()) {
      // The same documents pass the whole pipeline up to the caller's checks.
      InboundOptions<std::string> o = Options();
      o.Operation = "ruzozar.authorization-validate";
      o.Authenticated.reset();
      o.ExpectedAuthenticated.reset();
      kiv::Result<std::string> r = ValidateInboundBeforeDecode(AsBytes(c.raw), authorization, o);
      EXPECT_TRUE(r) << TextOf(r);
    }
  }
  // The policy check runs before the schema: a document the schema would refuse for its branch
  // still fails on its number first.
  kiv::Result<std::string> r = ValidateInboundBeforeDecode(
      AsBytes(doc(unattended + "0")), authorization,
      [] {
        InboundOptions<std::string> o = Options();
        o.Operation = "ruzozar.authorization-validate";
        o.Authenticated.reset();
        o.ExpectedAuthenticated.reset();
        return o;
      }());
  EXPECT_EQ(TextOf(r), "pre-parse:NUMERIC_POLICY_VIOLATION");
}

// Valid link documents pass every stage of the pipeline under their operations, and a member the
// schema does not know is refused at the schema stage.
TEST(InboundTest, LinkEntriesPassThePipeline) {
  ASSERT_TRUE(InitializeContracts());
  const std::string sid = "0123456789abcdef0123456789abcdef";
  const std::string id16 = "AAECAwQFBgcICQoLDA0ODw";
  const std::string d32 = "AQEBAQEBAQEBAQEBAQEBAQEBAQEBAQEBAQEBAQEBAQE";
  const std::string s64 = std::string(85, 'B') + "A";
  const std::string host = "0123456789abcdefghjkmnpqrstvwxyz";
  const std::string principal = "01234567-89ab-cdef-0123-456789abcdef:fedcba98-7654-3210-fedc-ba9876543210";
  const std::string context = R"({"purpose":"kiv-connect-unattended-v1","sid":")" + sid + R"(","attemptIdBase64":")" + id16 +
                              R"(","hostId":")" + host + R"(","principal":")" + principal +
                              R"(","target":"rdp","sessionAuthorizationDigestBase64":")" + d32 +
                              R"(","targetSnapshotVersion":"v1","hostSessionGeneration":"g1","hostNonceBase64":")" + id16 +
                              R"(","passwordGeneration":4,"kdfSaltBase64":")" + id16 +
                              R"(","issuedAt":1700000000,"expiresAt":1700000060})";
  const std::string challenge = R"({"v":1,"purpose":"kiv-connect-unattended-v1","sid":")" + sid +
                                R"(","attemptIdBase64":")" + id16 + R"(","type":"challenge","context":)" + context +
                                R"(,"connectorSigBase64":")" + s64 + "\"}";
  const std::string metadata = R"({"v":1,"contextDigestBase64":")" + d32 + R"(","hostPayload":{"v":3,"associationState":"associated","hostId":")" +
                               host + R"(","connectorVersion":"1.2.3","hostOs":"windows","hostName":"desk-01","targets":["rdp","vnc"],)" +
                               R"("accessPolicy":{"twoFactorRequired":false,"policyRevision":9,"associationGeneration":7,)" +
                               R"("secondFactor":"unattended-password","passwordGeneration":4,"kdfSaltBase64":")" + id16 +
                               R"("}},"connectorSigBase64":")" + s64 + "\"}";
  struct Case {
    std::string entry, operation, raw, text;
  } cases[] = {
      {"/contracts/client/entries/v1/ruzozar-connect-factor", "ruzozar.factor-validate", challenge, "ok"},
      {"/contracts/client/entries/v1/ruzozar-connect-factor", "ruzozar.factor-validate",
       std::string(challenge).insert(1, R"("zz":"x",)"), "schema:INVALID_SCHEMA"},
      // The context's purpose must be the frame's.
      {"/contracts/client/entries/v1/ruzozar-connect-factor", "ruzozar.factor-validate",
       std::string(challenge).replace(challenge.find("kiv-connect-unattended-v1"), 25, "kiv-connect-factor-v1"),
       "schema:INVALID_SCHEMA"},
      {"/contracts/client/entries/v1/ruzozar-unattended-host-metadata", "ruzozar.unattended-metadata-validate", metadata, "ok"},
      {"/contracts/client/entries/v1/ruzozar-unattended-host-metadata", "ruzozar.unattended-metadata-validate",
       std::string(metadata).replace(metadata.find(R"(["rdp","vnc"])"), 13, R"(["vnc","rdp"])"), "schema:INVALID_SCHEMA"},
  };
  for (const auto& c : cases) {
    InboundOptions<std::string> o = Options();
    o.Operation = c.operation;
    o.Authenticated.reset();
    o.ExpectedAuthenticated.reset();
    kiv::Result<std::string> r = ValidateInboundBeforeDecode(AsBytes(c.raw), ContractId(c.entry), o);
    EXPECT_EQ(r ? std::string("ok") : r.error().Text(), c.text) << c.raw;
  }
}

// The process's tables over a small set, each case in a fresh process of its own (the tables are
// the process's once): the registry, the assets' presence and the ids are judged when the tables
// are installed; a schema document is decoded when a check first needs it, and one that does not
// decode leaves no schema, so the check refuses.
TEST(InboundTest, ProcessSchemasListedAtStartAndDecodedOnFirstUse) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  const std::string registry = R"({"resources":[{"id":")" + kEntry + R"(","path":"x/a.json"}]})";
  const std::string twice = R"({"resources":[{"id":")" + kEntry + R"(","path":"x/a.json"},{"id":")" + kEntry +
                            R"(","path":"x/a.json"}]})";
  const std::string good = R"({"type":"object","additionalProperties":false,"required":["command"],
    "properties":{"command":{"type":"string","enum":["sessions.connect"]}}})";
  struct Case {
    const char* name;
    std::string registry;
    std::optional<std::string> asset;
    std::string said;  // what the process reports, as a regular expression
  };
  const Case cases[] = {
      {"decodes", registry, good, "check: schemas:1 walks:1"},
      {"does not decode", registry, R"({"type":)", "check:MISSING_SECURITY_ENTRY_SCHEMA schemas:0 walks:0"},
      {"asset missing", registry, std::nullopt, "init:security schemas: schemas/x/a[.]json missing"},
      {"id twice", twice, good, "init:duplicate security schema"},
      {"registry does not decode", "{", good, "init:.+"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto run = [&] {
      std::vector<std::pair<std::string, std::string>> files = {
          {"schemas/tooling/numeric-policy.json", R"({"rows":[]})"}, {"schemas/tooling/schema-registry.json", c.registry}};
      if (c.asset) files.emplace_back("schemas/x/a.json", *c.asset);
      std::string said;
      if (Status s = InitializeBoundary(contractset::InMemory(std::move(files))); !s) {
        said = "init:" + s.error().Text();
      } else {
        kiv::Result<json::Value> doc = validation::DecodeJSONValue(R"({"command":"sessions.connect"})");
        const validation::Result r = ValidateInboundSecurity(*doc, kEntry, kOp, nullptr, &kCtx, &kCtx);
        said = "check:" + r.Code + " schemas:" + std::to_string(ProcessSecuritySchemas().size()) +
               " walks:" + (ProcessShapeWalks() ? "1" : "0");
      }
      std::fprintf(stderr, "SAID[%s]\n", said.c_str());
      std::fflush(stderr);
      ::_exit(0);
    };
    EXPECT_EXIT(run(), ::testing::ExitedWithCode(0), "SAID\\[" + c.said + "\\]");
  }
}

}  // namespace
}  // namespace kiv::contract::boundary

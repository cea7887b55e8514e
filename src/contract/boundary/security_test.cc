#include "contract/boundary/security.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <iterator>
#include <map>
#include <random>
#include <string>

#include "base/json/json.h"
#include "contract/boundary/rules.h"
#include "contract/contractset/files.h"
#include "contract/validation/registry.h"

namespace kiv::contract::boundary {

using validation::Result;

namespace {

using contractset::ContractId;
using validation::Invalid;
using validation::Valid;

json::Value J(std::string_view text) {
  auto v = validation::DecodeJSONValue(text);
  EXPECT_TRUE(v) << text;
  return v ? *v : json::Value();
}

std::string Entry(const std::string& path) { return ContractId("/contracts/client/entries/" + path); }

const AuthenticatedInputContext kCtx{"acct", "peer", "sess", "7", "attempt"};

// A closed object schema with the given properties.
std::string Closed(const std::string& props) {
  return R"({"type":"object","additionalProperties":false,"properties":{)" + props + "}}";
}

SecuritySchemas Schemas(std::vector<std::pair<std::string, std::string>> docs) {
  SecuritySchemas out;
  for (auto& [id, text] : docs) out.emplace(id, J(text));
  return out;
}

TEST(ProvenanceTest, Table) {
  AuthenticatedInputContext no_attempt = kCtx;
  no_attempt.AttemptID.clear();
  AuthenticatedInputContext other_epoch = kCtx;
  other_epoch.SessionEpoch = "8";
  struct Case {
    std::string op;
    const AuthenticatedInputContext* a;
    const AuthenticatedInputContext* e;
    std::string code;
  } cases[] = {
      {"library.local-write", nullptr, nullptr, ""},
      {"library.local-write", &kCtx, nullptr, "AUTHENTICATED_CONTEXT_REQUIRED"},
      {"library.local-write", nullptr, &kCtx, "AUTHENTICATED_CONTEXT_REQUIRED"},
      {"library.local-write", &no_attempt, &no_attempt, "AUTHENTICATED_CONTEXT_INCOMPLETE"},
      {"library.local-write", &kCtx, &kCtx, ""},
      {"ipc.devices-list", nullptr, nullptr, "AUTHENTICATED_CONTEXT_REQUIRED"},
      {"ipc.devices-list", &kCtx, &other_epoch, "AUTHENTICATED_CONTEXT_MISMATCH"},
      {"ipc.devices-list", &kCtx, &no_attempt, "AUTHENTICATED_CONTEXT_INCOMPLETE"},
      {"ipc.devices-list", &kCtx, &kCtx, ""},
      {"unknown.op", nullptr, nullptr, ""},
  };
  for (const auto& c : cases) {
    Result r = ValidateProvenance(c.op, c.a, c.e);
    EXPECT_EQ(r.Code, c.code) << c.op;
    EXPECT_EQ(r.Pointer, "");
  }
}

TEST(SecurityStageTest, StepsBeforeTheWalk) {
  const std::string envelope = Entry("v1/ipc-envelope");
  const SecuritySchemas schemas = Schemas({{envelope, Closed(R"("messageType":{"type":"string"},"command":{"type":"string"},"event":{"type":"string"})")},
                                           {Entry("client-connect/v3/command"), Closed(R"("request":{"type":"string"})")}});
  struct Case {
    std::string doc, entry, op;
    bool with_context;
    std::string code;
  } cases[] = {
      {"{}", envelope, "ipc.no-such-operation", false, "UNKNOWN_BOUNDARY_OPERATION"},
      {"{}", envelope + "/", "ipc.devices-list", true, "BOUNDARY_OPERATION_ENTRY_MISMATCH"},
      {"{}", envelope, "ipc.devices-list", false, "AUTHENTICATED_CONTEXT_REQUIRED"},
      {R"({"messageType":"command","command":"devices.selectAccountComputer"})", envelope, "ipc.devices-list", true,
       "IPC_OPERATION_ARM_MISMATCH"},
      {R"({"command":"devices.listAccountComputers"})", envelope, "ipc.devices-list", true, "IPC_OPERATION_ARM_MISMATCH"},
      {R"({"messageType":"command","command":7})", envelope, "ipc.devices-list", true, "IPC_OPERATION_ARM_MISMATCH"},
      {R"([])", envelope, "ipc.devices-list", true, "IPC_OPERATION_ARM_MISMATCH"},
      {R"({"messageType":"command","command":"devices.listAccountComputers"})", envelope, "ipc.devices-list", true, ""},
      // ui.view's arm applies on the envelope, not on the vault snapshot (which has no schema here).
      {R"({"messageType":"event","event":"shell.snapshot"})", envelope, "ui.view", true, ""},
      {R"({"messageType":"event","event":"nope"})", envelope, "ui.view", true, "IPC_OPERATION_ARM_MISMATCH"},
      {R"({"messageType":"event","event":"nope"})", Entry("v1/vault-snapshot"), "ui.view", true,
       "MISSING_SECURITY_ENTRY_SCHEMA"},
      // Client-connect v3 commands are never arm-checked.
      {R"({"request":"x"})", Entry("client-connect/v3/command"), "ipc.client-connect-v3.session-connect", true, ""},
      {"{}", Entry("v1/ruzozar-device-authority"), "ruzozar.device-authority-validate", false,
       "MISSING_SECURITY_ENTRY_SCHEMA"},
  };
  for (const auto& c : cases) {
    Result r = ValidateInboundSecurityWith(schemas, J(c.doc), c.entry, c.op, nullptr, c.with_context ? &kCtx : nullptr,
                                           c.with_context ? &kCtx : nullptr);
    EXPECT_EQ(r.Code, c.code) << c.op << " " << c.doc;
    EXPECT_EQ(r.Pointer, "") << c.op << " " << c.doc;
  }
}

// Every arm value of the desktop IPC families' operations (desktop-connect v2 and v3, its AI form,
// the link pairing and access-device families) passes the arm check at each entry the operation
// is checked against, and a value of none of its arms, or another message type, is refused. The
// schema here is built from the arm it checks; that the authored schemas admit each value is
// shown by the families' own tests (the v2 commands, events and prompt, the v3 families, and the
// link pairing and access-device commands).
TEST(SecurityStageTest, DesktopFamilyArmsAdmitTheirValuesOnly) {
  std::size_t operations = 0, values = 0;
  for (const std::string& op : rules::Operations()) {
    const bool family = op.starts_with("ipc.desktop-connect-") || op.starts_with("ipc.ruzozar-pairing.") ||
                        op.starts_with("ipc.ruzozar-access-devices.");
    const IpcArm* arm = family ? rules::OperationArm(op) : nullptr;
    if (arm == nullptr) continue;
    ASSERT_FALSE(arm->values.empty()) << op;
    const std::vector<std::string>* entries = rules::OperationEntries(op);
    ASSERT_NE(entries, nullptr) << op;
    std::size_t checked_entries = 0;
    for (const std::string& entry : *entries) {
      if (!rules::ArmCheckedEntry(entry)) continue;
      ++checked_entries;
      const SecuritySchemas schemas = Schemas(
          {{entry, Closed(R"("messageType":{"type":"string"},")" + arm->discriminator + R"(":{"type":"string"})")}});
      const bool ctx = rules::ProvenanceRequired(op);
      auto code = [&](const std::string& message_type, const std::string& value) {
        json::Object doc{{"messageType", json::Value(message_type)}, {arm->discriminator, json::Value(value)}};
        return ValidateInboundSecurityWith(schemas, json::Value(std::move(doc)), entry, op, nullptr,
                                           ctx ? &kCtx : nullptr, ctx ? &kCtx : nullptr)
            .Code;
      };
      for (const std::string& value : arm->values) {
        EXPECT_EQ(code(arm->messageType, value), "") << op << " at " << entry << ": " << value;
        ++values;
      }
      std::string outside = arm->values.front() + ".other";
      EXPECT_EQ(code(arm->messageType, outside), "IPC_OPERATION_ARM_MISMATCH") << op << " at " << entry;
      EXPECT_EQ(code(arm->messageType == "command" ? "event" : "command", arm->values.front()),
                "IPC_OPERATION_ARM_MISMATCH")
          << op << " at " << entry;
    }
    EXPECT_GT(checked_entries, 0u) << op;
    ++operations;
  }
  // The families' operations with arms: the v2 and v3 commands, the AI tasks, events, prompts and
  // the link families' inward commands.
  EXPECT_GT(operations, 60u);
  EXPECT_GT(values, operations);
}

struct WalkCase {
  std::string name, schema, doc, op;
  OriginMap origins;
  Result want;
};

// Runs the walk with a synthetic entry schema registered under the operation's first entry.
void RunWalk(const WalkCase& c, std::vector<std::pair<std::string, std::string>> extra = {}) {
  const std::vector<std::string>* entries = rules::OperationEntries(c.op);
  ASSERT_NE(entries, nullptr) << c.op;
  extra.emplace_back(entries->front(), c.schema);
  const SecuritySchemas schemas = Schemas(extra);
  const bool ctx = rules::ProvenanceRequired(c.op);
  Result r = ValidateInboundSecurityWith(schemas, J(c.doc), entries->front(), c.op, c.origins.empty() ? nullptr : &c.origins,
                                         ctx ? &kCtx : nullptr, ctx ? &kCtx : nullptr);
  EXPECT_EQ(r, c.want) << c.name << ": got " << r.Code << " at " << r.Pointer;
}

TEST(SecurityWalkTest, ForbiddenNodesAndAllowances) {
  const std::string sensitive = Closed(R"("name":{"type":"string"},"secret":{"type":"string","x-kiv-sensitive":true})");
  const std::string write_only = Closed(R"("password":{"type":"string","writeOnly":true})");
  const std::string local = Closed(R"("note":{"type":"string","x-kiv-syncable":false})");
  const std::string pairing = Closed(
      R"("messageType":{"type":"string"},"command":{"type":"string"},"request":)" +
      Closed(R"("code":{"type":"string","x-kiv-sensitive":true})"));
  const std::string pairing_doc = R"({"messageType":"command","command":"ruzozar.pairing.begin","request":{"code":"123456"}})";
  const WalkCase cases[] = {
      {"sensitive value", sensitive, R"({"name":"a","secret":"s"})", "sync.upload", {}, Invalid("FORBIDDEN_SECURITY_NODE", "/secret")},
      {"sensitive absent", sensitive, R"({"name":"a"})", "sync.upload", {}, Valid()},
      {"write-only", write_only, R"({"password":"p"})", "sync.upload", {}, Invalid("FORBIDDEN_SECURITY_NODE", "/password")},
      {"local-only outside retention", local, R"({"note":"n"})", "sync.upload", {}, Invalid("FORBIDDEN_SECURITY_NODE", "/note")},
      {"local-only in retention", local, R"({"note":"n"})", "library.local-write", {}, Valid()},
      {"pairing code without origin", pairing, pairing_doc, "ipc.ruzozar-pairing.begin", {},
       Invalid("SENSITIVE_ORIGIN_FORBIDDEN", "/request/code")},
      {"pairing code user-authored", pairing, pairing_doc, "ipc.ruzozar-pairing.begin", {{"/request/code", "user-authored"}}, Valid()},
      {"pairing code wrong origin", pairing, pairing_doc, "ipc.ruzozar-pairing.begin", {{"/request/code", "model-derived"}},
       Invalid("SENSITIVE_ORIGIN_FORBIDDEN", "/request/code")},
      {"unknown member securityPolicy", Closed(R"("a":{"type":"string"})"), R"({"b":{"securityPolicy":1}})", "sync.upload", {},
       Invalid("SECURITY_UNKNOWN_MEMBER", "")},
      {"securityPolicy member", Closed(R"("b":)" + Closed(R"("x":{"type":"string"})")), R"({"b":{"securityPolicy":1}})", "sync.upload", {},
       Invalid("FORBIDDEN_SECURITY_NODE", "/b")},
      {"colour member", Closed(R"("b":)" + Closed(R"("x":{"type":"string"})")), R"({"b":{"colour":1}})", "sync.upload", {},
       Invalid("SECURITY_UNKNOWN_MEMBER", "/b")},
      {"identity member", Closed(R"("x":{"type":"string"})"), R"({"identity":1})", "sync.upload", {},
       Invalid("FORBIDDEN_SECURITY_NODE", "")},
      {"open object", Closed(R"("meta":{"type":"object"})"), R"({"meta":{}})", "sync.upload", {}, Invalid("FORBIDDEN_SECURITY_NODE", "/meta")},
      {"pattern properties", Closed(R"("meta":{"type":"object","additionalProperties":false,"patternProperties":{"^x":{"type":"string"}}})"),
       R"({"meta":{}})", "sync.upload", {}, Invalid("FORBIDDEN_SECURITY_NODE", "/meta")},
      {"empty schema", Closed(R"("any":{})"), R"({"any":5})", "sync.upload", {}, Invalid("FORBIDDEN_SECURITY_NODE", "/any")},
      {"true schema", Closed(R"("any":true)"), R"({"any":5})", "sync.upload", {}, Invalid("FORBIDDEN_SECURITY_NODE", "/any")},
      {"empty schema in allOf", Closed(R"("any":{"allOf":[{},{"type":"integer"}]})"), R"({"any":5})", "sync.upload", {}, Valid()},
      {"false schema", Closed(R"("never":false)"), R"({"never":5})", "sync.upload", {}, Invalid("SECURITY_SCHEMA_FALSE", "/never")},
      {"dynamic", Closed(R"("d":{"$dynamicRef":"#x"})"), R"({"d":5})", "sync.upload", {}, Invalid("UNSUPPORTED_DYNAMIC_SECURITY_SCHEMA", "/d")},
      {"summary without origin", Closed(R"("messageType":{"type":"string"},"event":{"type":"string"},"data":)" + Closed(R"("summary":{"type":"string"})")),
       R"({"messageType":"event","event":"tasks.executionStarted","data":{"summary":"free text"}})", "ipc.event", {},
       Invalid("SENSITIVE_ORIGIN_FORBIDDEN", "/data/summary")},
      {"summary fixed template", Closed(R"("messageType":{"type":"string"},"event":{"type":"string"},"data":)" + Closed(R"("summary":{"type":"string"})")),
       R"({"messageType":"event","event":"tasks.executionStarted","data":{"summary":"Started"}})", "ipc.event",
       {{"/data/summary", "fixed-safe-template"}}, Valid()},
      {"model-derived anywhere", Closed(R"("name":{"type":"string"})"), R"({"name":"x"})", "sync.upload", {{"/name", "model-derived"}},
       Invalid("SENSITIVE_ORIGIN_FORBIDDEN", "/name")},
      {"model-derived at the root", Closed(R"("name":{"type":"string"})"), R"({"name":"x"})", "sync.upload", {{"", "model-derived"}},
       Invalid("SENSITIVE_ORIGIN_FORBIDDEN", "")},
      {"minted capability admitted", Closed(R"("capability":{"type":"string","x-kiv-sensitive":true})"), R"({"capability":"c"})",
       "host.task-request", {{"/capability", "minted-execution-capability"}}, Valid()},
      {"minted capability elsewhere", Closed(R"("capability":{"type":"string"},"other":{"type":"string"})"), R"({"other":"c"})",
       "host.task-request", {{"/other", "minted-execution-capability"}}, Invalid("SENSITIVE_ORIGIN_FORBIDDEN", "/other")},
      {"structural allowance", R"({"type":"object","properties":{"tasks":{"type":"array","items":{"type":"string"}}}})",
       R"({"tasks":["a"]})", "task-library.local-write", {}, Valid()},
      {"sensitive allowance admits the whole node", Closed(R"("securityPolicy":{"type":"object"})"),
       R"({"securityPolicy":{"anything":{"deep":[1]}}})", "profile.local-write", {{"/securityPolicy", "inert-local-opaque"}}, Valid()},
      {"sensitive allowance demands its origin", Closed(R"("securityPolicy":{"type":"object"})"),
       R"({"securityPolicy":{"anything":{"deep":[1]}}})", "profile.local-write", {}, Invalid("SENSITIVE_ORIGIN_FORBIDDEN", "/securityPolicy")},
  };
  for (const auto& c : cases) RunWalk(c);
}

TEST(SecurityWalkTest, ReferencesAndBranches) {
  const std::string defs_id = ContractId("/contracts/client/t/defs");
  const std::string defs = R"({"$defs":{
      "Node":{"type":"object","additionalProperties":false,"properties":{"child":{"$ref":"#/$defs/Node"},"v":{"type":"integer"}}},
      "Leaf":{"type":"string"}}})";
  const WalkCase cases[] = {
      {"recursion shallow", R"({"$ref":"/contracts/client/t/defs#/$defs/Node"})", R"({"v":1})", "sync.upload", {}, Valid()},
      {"recursion deep", R"({"$ref":"/contracts/client/t/defs#/$defs/Node"})", R"({"child":{"v":1}})", "sync.upload", {},
       Invalid("RECURSIVE_SECURITY_SCHEMA", "/child")},
      {"siblings share a definition", Closed(R"("a":{"$ref":"/contracts/client/t/defs#/$defs/Leaf"},"b":{"$ref":"/contracts/client/t/defs#/$defs/Leaf"})"),
       R"({"a":"x","b":"y"})", "sync.upload", {}, Valid()},
      {"missing definition", Closed(R"("a":{"$ref":"/contracts/client/t/defs#/$defs/Missing"})"), R"({"a":"x"})", "sync.upload", {},
       Invalid("UNRESOLVED_SECURITY_SCHEMA_REF", "/a")},
      {"outside document", Closed(R"("a":{"$ref":"https://elsewhere.test/x"})"), R"({"a":"x"})", "sync.upload", {},
       Invalid("UNRESOLVED_SECURITY_SCHEMA_REF", "/a")},
      {"prefix items only", Closed(R"("list":{"type":"array","prefixItems":[{"type":"string"}]})"), R"({"list":["a",{"secret":1}]})",
       "sync.upload", {}, Valid()},
      {"items walk", Closed(R"("list":{"type":"array","items":)" + Closed(R"("k":{"type":"string"})") + "}"), R"({"list":[{"k":"a"},{"z":1}]})",
       "sync.upload", {}, Invalid("SECURITY_UNKNOWN_MEMBER", "/list/1")},
      {"oneOf walks the matching branch",
       R"({"oneOf":[)" + Closed(R"("kind":{"const":"a"},"x":{"type":"string"})") + "," +
           Closed(R"("kind":{"const":"b"},"x":{"type":"string","x-kiv-sensitive":true})") + "]}",
       R"({"kind":"a","x":"v"})", "sync.upload", {}, Valid()},
      {"oneOf refuses in the matching branch",
       R"({"oneOf":[)" + Closed(R"("kind":{"const":"a"},"x":{"type":"string"})") + "," +
           Closed(R"("kind":{"const":"b"},"x":{"type":"string","x-kiv-sensitive":true})") + "]}",
       R"({"kind":"b","x":"v"})", "sync.upload", {}, Invalid("FORBIDDEN_SECURITY_NODE", "/x")},
      {"no branch matches: all are tried",
       R"({"anyOf":[)" + Closed(R"("kind":{"const":"a"},"y":{"type":"string","writeOnly":true})") + "," +
           Closed(R"("kind":{"const":"b"},"x":{"type":"string"})") + "]}",
       R"({"kind":"c","x":"v"})", "sync.upload", {}, Valid()},
      {"no branch passes: the last forbidding failure",
       R"({"anyOf":[)" + Closed(R"("kind":{"const":"a"})") + "," + Closed(R"("x":{"writeOnly":true,"type":"string"})") + "," +
           Closed(R"("kind":{"type":"string"})") + "]}",
       R"({"x":"v"})", "sync.upload", {}, Invalid("FORBIDDEN_SECURITY_NODE", "/x")},
      {"const members compare regardless of member order",
       R"({"oneOf":[)" + Closed(R"("kind":{"const":{"a":1,"b":[1,{"c":2,"d":3}]}},"x":{"type":"string","x-kiv-sensitive":true})") + "," +
           Closed(R"("kind":{"const":{"e":1}},"x":{"type":"string"})") + "]}",
       R"({"kind":{"b":[1,{"d":3,"c":2}],"a":1},"x":"v"})", "sync.upload", {}, Invalid("FORBIDDEN_SECURITY_NODE", "/x")},
      {"const numbers compare as written",
       R"({"oneOf":[)" + Closed(R"("kind":{"const":{"a":1}},"x":{"type":"string"})") + "," +
           Closed(R"("kind":{"const":{"a":1.0}},"x":{"type":"string","x-kiv-sensitive":true})") + "]}",
       R"({"kind":{"a":1.0},"x":"v"})", "sync.upload", {}, Invalid("FORBIDDEN_SECURITY_NODE", "/x")},
      {"null branch", R"({"oneOf":[{"type":"null"},)" + Closed(R"("a":{"type":"string"})") + "]}", "null", "sync.upload", {}, Valid()},
      {"allOf member open object passes", R"({"allOf":[{"type":"object","properties":{"a":{"type":"string"}}},)" +
           Closed(R"("a":{"type":"string"})") + "]}",
       R"({"a":"x"})", "sync.upload", {}, Valid()},
  };
  for (const auto& c : cases) RunWalk(c, {{defs_id, defs}});
  // More branches than are kept in place: every one is still tried, in order, and the last passes.
  std::string many = R"({"anyOf":[)";
  for (int i = 0; i < 11; ++i) {
    const std::string x = i < 10 ? R"({"type":"string","x-kiv-sensitive":true})" : R"({"type":"string"})";
    many += (i ? "," : "") + Closed(R"("kind":{"const":"k)" + std::to_string(i) + R"("},"x":)" + x);
  }
  many += "]}";
  RunWalk({"the last of eleven branches passes", many, R"({"kind":"z","x":"v"})", "sync.upload", {}, Valid()});
  RunWalk({"none of eleven branches passes", many, R"({"kind":"z","x":"v","q":1})", "sync.upload", {},
           Invalid("SECURITY_UNKNOWN_MEMBER", "")});
}

// Allowance patterns meet the walk's locations segment by segment: "*" takes any token (an index,
// an empty name, an escaped one), a pattern admits only pointers of its own length, and the
// pointers of refusals and origins are the escaped texts.
TEST(SecurityWalkTest, AllowancesFollowTheLocation) {
  const std::string policy = Closed(R"("securityPolicy":{"type":"object"})");
  const std::string profiles_list = Closed(R"("profiles":{"type":"array","items":)" + policy + "}");
  const std::string profiles_named =
      Closed(R"("profiles":{"type":"object","additionalProperties":false,"properties":{"":)" + policy +
             R"(,"a/b~c":)" + policy + "}}");
  const std::string binding = Closed(R"("credentials":{"type":"array","items":)" +
                                     Closed(R"("binding":{"type":"object","properties":{"x":{"type":"object"}}})") + "}");
  const std::string open_entry = Closed(R"("credentials":{"type":"array","items":{"type":"object"}})");
  const std::string data = Closed(R"("messageType":{"type":"string"},"event":{"type":"string"},"data":)" +
                                  Closed(R"("summary":{"type":"array","items":{"type":"string"}},"error":)" +
                                         Closed(R"("message":{"type":"string"})")));
  const std::string event = R"("messageType":"event","event":"tasks.executionStarted")";
  const std::string inert = "inert-local-opaque";
  const WalkCase cases[] = {
      {"star takes an index", profiles_list, R"({"profiles":[{"securityPolicy":{"k":1}}]})", "library.local-write",
       {{"/profiles/0/securityPolicy", inert}}, Valid()},
      {"star at an index demands the origin", profiles_list, R"({"profiles":[{},{"securityPolicy":{"k":1}}]})",
       "library.local-write", {}, Invalid("SENSITIVE_ORIGIN_FORBIDDEN", "/profiles/1/securityPolicy")},
      {"star takes an empty name", profiles_named, R"({"profiles":{"":{"securityPolicy":{}}}})", "library.local-write", {},
       Invalid("SENSITIVE_ORIGIN_FORBIDDEN", "/profiles//securityPolicy")},
      {"star takes an escaped name", profiles_named, R"({"profiles":{"a/b~c":{"securityPolicy":{}}}})",
       "library.local-write", {{"/profiles/a~1b~0c/securityPolicy", inert}}, Valid()},
      {"the origin is looked up by the escaped pointer", profiles_named, R"({"profiles":{"a/b~c":{"securityPolicy":{}}}})",
       "library.local-write", {{"/profiles/a/b~c/securityPolicy", inert}},
       Invalid("SENSITIVE_ORIGIN_FORBIDDEN", "/profiles/a~1b~0c/securityPolicy")},
      {"structural allowance at its own length", binding, R"({"credentials":[{"binding":{}}]})",
       "credential-store.local-write", {}, Valid()},
      {"structural allowance not below it", binding, R"({"credentials":[{"binding":{"x":{}}}]})",
       "credential-store.local-write", {}, Invalid("FORBIDDEN_SECURITY_NODE", "/credentials/0/binding/x")},
      {"structural allowance not above it", open_entry, R"({"credentials":[{}]})", "credential-store.local-write", {},
       Invalid("FORBIDDEN_SECURITY_NODE", "/credentials/0")},
      {"the empty pattern admits the root", R"({"type":"object"})", R"({"a":{"b":1}})", "task-library.local-write", {},
       Valid()},
      {"the empty pattern admits the root only", R"({"type":"object","properties":{"a":{"type":"object"}}})",
       R"({"a":{"b":1}})", "task-library.local-write", {}, Invalid("FORBIDDEN_SECURITY_NODE", "/a")},
      {"summary elements are not the summary", data, "{" + event + R"(,"data":{"summary":["x"]}})", "ipc.event", {},
       Invalid("SENSITIVE_ORIGIN_FORBIDDEN", "/data/summary")},
      {"error message without origin", data, "{" + event + R"(,"data":{"error":{"message":"m"}}})", "ipc.event", {},
       Invalid("SENSITIVE_ORIGIN_FORBIDDEN", "/data/error/message")},
      {"error message fixed template", data, "{" + event + R"(,"data":{"error":{"message":"m"}}})", "ipc.event",
       {{"/data/error/message", "fixed-safe-template"}}, Valid()},
  };
  for (const auto& c : cases) RunWalk(c);
}

// Walkers kept between documents: each document of a sequence, through one pool, is judged as a
// fresh walker judges it (another document's origins, refusal or operation never carry over).
TEST(SecurityWalkTest, KeptWalkersJudgeEachDocumentAsAFreshOne) {
  const std::string pairing_op = "ipc.ruzozar-pairing.begin", upload_op = "sync.upload";
  const std::string pairing_entry = rules::OperationEntries(pairing_op)->front();
  const std::string upload_entry = rules::OperationEntries(upload_op)->front();
  ASSERT_NE(pairing_entry, upload_entry);
  const SecuritySchemas schemas = Schemas(
      {{pairing_entry, Closed(R"("messageType":{"type":"string"},"command":{"type":"string"},"request":)" +
                              Closed(R"("code":{"type":"string","x-kiv-sensitive":true})"))},
       {upload_entry, R"({"oneOf":[)" + Closed(R"("kind":{"const":"a"},"x":{"type":"string"})") + "," +
                          Closed(R"("kind":{"const":"b"},"x":{"type":"string","x-kiv-sensitive":true})") + "]}"}});
  const std::string pairing_doc =
      R"({"messageType":"command","command":"ruzozar.pairing.begin","request":{"code":"123456"}})";
  const OriginMap user{{"/request/code", "user-authored"}};
  const WalkCase sequence[] = {
      {"code without origin", "", pairing_doc, pairing_op, {}, Invalid("SENSITIVE_ORIGIN_FORBIDDEN", "/request/code")},
      {"code user-authored", "", pairing_doc, pairing_op, user, Valid()},
      {"code without origin again", "", pairing_doc, pairing_op, {}, Invalid("SENSITIVE_ORIGIN_FORBIDDEN", "/request/code")},
      {"unknown member", "", R"({"messageType":"command","command":"ruzozar.pairing.begin","request":{"code":"1","more":2}})",
       pairing_op, user,
       Invalid("SECURITY_UNKNOWN_MEMBER", "/request")},
      {"branch a", "", R"({"kind":"a","x":"v"})", upload_op, {}, Valid()},
      {"branch b", "", R"({"kind":"b","x":"v"})", upload_op, {}, Invalid("FORBIDDEN_SECURITY_NODE", "/x")},
      {"code user-authored after the other operation", "", pairing_doc, pairing_op, user, Valid()},
      {"branch a again", "", R"({"kind":"a","x":"v"})", upload_op, {}, Valid()},
  };
  ShapeWalkPool pool;
  for (int round = 0; round < 2; ++round) {
    for (const WalkCase& c : sequence) {
      const std::string& entry = c.op == pairing_op ? pairing_entry : upload_entry;
      const bool ctx = rules::ProvenanceRequired(c.op);
      const OriginMap* origins = c.origins.empty() ? nullptr : &c.origins;
      const json::Value doc = J(c.doc);
      for (ShapeWalkPool* walks : {static_cast<ShapeWalkPool*>(nullptr), &pool}) {
        Result r = ValidateInboundSecurityWith(schemas, doc, entry, c.op, origins, ctx ? &kCtx : nullptr,
                                               ctx ? &kCtx : nullptr, walks);
        EXPECT_EQ(r, c.want) << c.name << (walks ? " (kept)" : " (fresh)") << ": got " << r.Code << " at " << r.Pointer;
      }
    }
  }
}

// Branches told apart by the text one member is fixed to in each: only the branches fixing it to
// the value's text are walked (several in their order), and a value whose text no branch fixes,
// or that is no text, or that lacks the member, has every branch tried. Fresh and kept walkers
// alike, each document twice.
TEST(SecurityWalkTest, BranchesPickedByTheirFixedText) {
  const std::string sensitive_x = R"("x":{"type":"string","x-kiv-sensitive":true})";
  const std::string branches = R"({"oneOf":[)" + Closed(R"("kind":{"const":"a"},"x":{"type":"string"})") + "," +
                               Closed(R"("kind":{"const":"b"},)" + sensitive_x) + "," +
                               Closed(R"("kind":{"const":"c"},"tag":{"const":"one"},)" + sensitive_x) + "," +
                               Closed(R"("kind":{"const":"c"},"tag":{"const":"two"},)" + sensitive_x) + "," +
                               Closed(R"("kind":{"const":"c"},"tag":{"const":"three"},"x":{"type":"string"})") + "," +
                               Closed(R"("kind":{"const":"d"},"x":{"type":"string","writeOnly":true})") + "]}";
  // The same with one branch fixing the member to a number: the texts no longer tell all apart.
  const std::string mixed = R"({"anyOf":[)" + Closed(R"("kind":{"const":"a"},"x":{"type":"string"})") + "," +
                            Closed(R"("kind":{"const":7},"x":{"type":"string","x-kiv-sensitive":true})") + "," +
                            Closed(R"("kind":{"const":"c"},"x":{"type":"string","x-kiv-sensitive":true})") + "," +
                            Closed(R"("kind":{"const":"d"},"x":{"type":"string"})") + "]}";
  const std::string op = "sync.upload";
  ASSERT_TRUE(rules::ProvenanceRequired(op));
  const WalkCase cases[] = {
      {"the one branch of its text", branches, R"({"kind":"a","x":"v"})", op, {}, Valid()},
      {"the one branch refuses", branches, R"({"kind":"b","x":"v"})", op, {}, Invalid("FORBIDDEN_SECURITY_NODE", "/x")},
      // Were the branch of its text passed over, every branch would be tried and "three" would pass.
      {"first of three branches of its text", branches, R"({"kind":"c","tag":"one","x":"v"})", op, {},
       Invalid("FORBIDDEN_SECURITY_NODE", "/x")},
      {"second of three branches of its text", branches, R"({"kind":"c","tag":"two","x":"v"})", op, {},
       Invalid("FORBIDDEN_SECURITY_NODE", "/x")},
      {"third of three branches of its text", branches, R"({"kind":"c","tag":"three","x":"v"})", op, {}, Valid()},
      {"members in another order", branches, R"({"x":"v","tag":"two","kind":"c"})", op, {},
       Invalid("FORBIDDEN_SECURITY_NODE", "/x")},
      {"write-only branch", branches, R"({"kind":"d","x":"v"})", op, {}, Invalid("FORBIDDEN_SECURITY_NODE", "/x")},
      {"a text no branch fixes: all tried", branches, R"({"kind":"e","x":"v"})", op, {}, Valid()},
      {"not a text: all tried", branches, R"({"kind":5,"x":"v"})", op, {}, Valid()},
      {"member absent: all tried", branches, R"({"x":"v"})", op, {}, Valid()},
      {"not an object: all tried", branches, R"(["a"])", op, {}, Valid()},
      {"a number among the constants", mixed, R"({"kind":7,"x":"v"})", op, {},
       Invalid("FORBIDDEN_SECURITY_NODE", "/x")},
      {"a text among a number", mixed, R"({"kind":"c","x":"v"})", op, {}, Invalid("FORBIDDEN_SECURITY_NODE", "/x")},
      {"the plain branch among a number", mixed, R"({"kind":"d","x":"v"})", op, {}, Valid()},
  };
  const std::string entry = rules::OperationEntries(op)->front();
  for (const std::string* schema : {&branches, &mixed}) {
    const SecuritySchemas schemas = Schemas({{entry, *schema}});
    ShapeWalkPool pool;
    for (int round = 0; round < 2; ++round) {
      for (const WalkCase& c : cases) {
        if (c.schema != *schema) continue;
        for (ShapeWalkPool* walks : {static_cast<ShapeWalkPool*>(nullptr), &pool}) {
          Result r = ValidateInboundSecurityWith(schemas, J(c.doc), entry, op, nullptr, &kCtx, &kCtx, walks);
          EXPECT_EQ(r, c.want) << c.name << (walks ? " (kept)" : " (fresh)") << ": got " << r.Code << " at "
                               << r.Pointer;
        }
      }
    }
  }
}

// The branches found by the text their member is fixed to are walked as when every branch's
// constants are compared: the same list with one more branch fixing the member to a number (which
// no document here names, and which turns the look-up off) gives every random document the same
// verdict, for oneOf and anyOf, fresh and kept walkers. The extra branch comes last and declares
// only the member, so where every branch is tried it passes only what the first branch passes.
TEST(SecurityWalkTest, BranchLookUpWalksAsEveryBranchCompared) {
  const std::string sensitive = R"({"type":"string","x-kiv-sensitive":true})";
  const std::string branches[] = {
      Closed(R"("kind":{"const":"a"},"x":{"type":"string"},"y":{"type":"string"})"),
      Closed(R"("kind":{"const":"b"},"x":)" + sensitive),
      Closed(R"("kind":{"const":"c"},"tag":{"const":"one"},"x":)" + sensitive),
      Closed(R"("kind":{"const":"c"},"tag":{"const":"two"},"y":)" + sensitive),
      Closed(R"("kind":{"const":"c"},"tag":{"const":"three"},"x":{"type":"string"})"),
      Closed(R"("kind":{"const":"d"},"x":{"type":"string","writeOnly":true})"),
      Closed(R"("kind":{"const":"d"},"tag":{"const":"one"},"x":{"type":"string"},"y":{"type":"string"})"),
  };
  const std::string op = "sync.upload";
  ASSERT_TRUE(rules::ProvenanceRequired(op));
  const std::string entry = rules::OperationEntries(op)->front();
  std::mt19937 rng(4417);
  auto pick = [&](size_t n) { return static_cast<size_t>(rng() % n); };
  const char* kKinds[] = {R"("a")", R"("b")", R"("c")", R"("d")", R"("e")", R"("C")", "5"};
  const char* kTags[] = {R"("one")", R"("two")", R"("three")", R"("four")", "1"};
  for (const char* keyword : {"oneOf", "anyOf"}) {
    std::string list;
    for (const std::string& b : branches) list += (list.empty() ? "" : ",") + b;
    const std::string looked_up = "{\"" + std::string(keyword) + "\":[" + list + "]}";
    const std::string compared =
        "{\"" + std::string(keyword) + "\":[" + list + "," + Closed(R"("kind":{"const":7})") + "]}";
    const SecuritySchemas fast = Schemas({{entry, looked_up}});
    const SecuritySchemas slow = Schemas({{entry, compared}});
    ShapeWalkPool fast_pool, slow_pool;
    std::map<std::string, int> codes;
    for (int i = 0; i < 1500; ++i) {
      std::string doc;
      auto member = [&](const std::string& name, const std::string& value) {
        doc += (doc.empty() ? "" : ",") + ("\"" + name + "\":") + value;
      };
      if (pick(8) > 0) member("kind", kKinds[pick(std::size(kKinds))]);
      if (pick(2) > 0) member("tag", kTags[pick(std::size(kTags))]);
      if (pick(2) > 0) member("x", R"("v")");
      if (pick(2) > 0) member("y", R"("v")");
      if (pick(10) == 0) member("z", "1");
      doc = pick(20) == 0 ? R"(["a"])" : "{" + doc + "}";
      const json::Value value = J(doc);
      const Result want = ValidateInboundSecurityWith(slow, value, entry, op, nullptr, &kCtx, &kCtx, nullptr);
      for (int kept = 0; kept < 2; ++kept) {
        const Result got = ValidateInboundSecurityWith(fast, value, entry, op, nullptr, &kCtx, &kCtx,
                                                       kept ? &fast_pool : nullptr);
        EXPECT_EQ(got, want) << keyword << " " << doc << (kept ? " (kept)" : " (fresh)") << ": got " << got.Code
                             << " at " << got.Pointer << ", want " << want.Code << " at " << want.Pointer;
      }
      EXPECT_EQ(ValidateInboundSecurityWith(slow, value, entry, op, nullptr, &kCtx, &kCtx, &slow_pool), want) << doc;
      ++codes[want.OK ? "valid" : want.Code];
    }
    for (const char* code : {"valid", "FORBIDDEN_SECURITY_NODE", "SECURITY_UNKNOWN_MEMBER"}) {
      EXPECT_GT(codes[code], 25) << keyword << " " << code;
    }
  }
}

// A kept walker serves every entry of its operation, each walked against its own schema.
TEST(SecurityWalkTest, KeptWalkerWalksEachEntryByItsOwnSchema) {
  std::string op;
  for (const std::string& candidate : rules::Operations()) {
    const std::vector<std::string>* entries = rules::OperationEntries(candidate);
    if (entries && entries->size() >= 2 && !rules::ProvenanceRequired(candidate) && !rules::OperationArm(candidate)) {
      op = candidate;
      break;
    }
  }
  ASSERT_FALSE(op.empty()) << "no operation of two entries without provenance or message arm";
  const std::string first = (*rules::OperationEntries(op))[0], second = (*rules::OperationEntries(op))[1];
  // An entry may name a definition inside its document ("...#/$defs/Name"): the schema is placed there.
  auto placed = [](const std::string& entry, std::string schema) -> std::pair<std::string, std::string> {
    const size_t hash = entry.find('#');
    if (hash == std::string::npos) return {entry, schema};
    std::string rest = entry.substr(hash + 1);
    std::vector<std::string> segments;
    for (size_t at = 1; at <= rest.size();) {
      const size_t slash = std::min(rest.find('/', at), rest.size());
      segments.push_back(rest.substr(at, slash - at));
      at = slash + 1;
    }
    for (auto it = segments.rbegin(); it != segments.rend(); ++it) schema = "{\"" + *it + "\":" + schema + "}";
    return {entry.substr(0, hash), schema};
  };
  auto [first_doc, first_schema] = placed(first, Closed(R"("x":{"type":"string"})"));
  auto [second_doc, second_schema] = placed(second, Closed(R"("x":{"type":"string","x-kiv-sensitive":true})"));
  ASSERT_NE(first_doc, second_doc) << op;
  const SecuritySchemas schemas = Schemas({{first_doc, first_schema}, {second_doc, second_schema}});
  const json::Value doc = J(R"({"x":"v"})");
  ShapeWalkPool pool;
  for (int round = 0; round < 3; ++round) {
    EXPECT_EQ(ValidateInboundSecurityWith(schemas, doc, first, op, nullptr, nullptr, nullptr, &pool), Valid()) << op;
    EXPECT_EQ(ValidateInboundSecurityWith(schemas, doc, second, op, nullptr, nullptr, nullptr, &pool),
              Invalid("FORBIDDEN_SECURITY_NODE", "/x"))
        << op;
  }
  const SecuritySchemas without_second = Schemas({{first_doc, first_schema}});
  EXPECT_EQ(ValidateInboundSecurityWith(without_second, doc, second, op, nullptr, nullptr, nullptr, &pool),
            Invalid("MISSING_SECURITY_ENTRY_SCHEMA"));
}

// One referenced node met inside allOf and outside it: each meeting is judged by its own place.
TEST(SecurityWalkTest, SharedNodeJudgedPerMeeting) {
  const std::string defs_id = ContractId("/contracts/client/t/open");
  const std::string defs = R"({"$defs":{"Any":{}}})";
  const std::string schema = Closed(R"("a":{"$ref":"/contracts/client/t/open#/$defs/Any"},)"
                                    R"("b":{"allOf":[{"$ref":"/contracts/client/t/open#/$defs/Any"},{"type":"integer"}]})");
  const WalkCase cases[] = {
      {"inside allOf", schema, R"({"b":5})", "sync.upload", {}, Valid()},
      {"outside after inside", schema, R"({"b":5,"a":5})", "sync.upload", {}, Invalid("FORBIDDEN_SECURITY_NODE", "/a")},
      {"outside first", schema, R"({"a":5,"b":5})", "sync.upload", {}, Invalid("FORBIDDEN_SECURITY_NODE", "/a")},
  };
  for (const auto& c : cases) RunWalk(c, {{defs_id, defs}});
}

// A closed object with more properties than the walk keeps the nodes of, members in any order,
// some unknown, some forbidden: the first member in the document's order that the properties
// lack decides, then the first sensitive one, wherever each stands.
TEST(SecurityWalkTest, ClosedObjectMembersInAnyOrder) {
  constexpr int kProperties = 24;
  std::string props;
  for (int i = 0; i < kProperties; ++i) {
    props += (props.empty() ? "" : ",") + ("\"p" + std::to_string(i) + "\":") +
             (i % 5 == 4 ? R"({"type":"string","x-kiv-sensitive":true})" : R"({"type":"string"})");
  }
  const std::string schema = Closed(props);
  std::mt19937 rng(1227);
  std::map<std::string, int> codes;
  for (int round = 0; round < 300; ++round) {
    // A property's number, or an unknown name: kProperties for "securityPolicy", above for others.
    std::vector<int> names;
    for (int i = 0; i < kProperties; ++i) {
      if (i % 5 == 4 ? rng() % 12 == 0 : rng() % 2 == 0) names.push_back(i);
    }
    if (rng() % 6 == 0) names.push_back(kProperties);
    if (rng() % 6 == 0) names.push_back(kProperties + 1);
    std::shuffle(names.begin(), names.end(), rng);
    std::string doc;
    Result want = Valid();
    for (int i : names) {
      const std::string name = i < kProperties ? "p" + std::to_string(i) : i == kProperties ? "securityPolicy" : "q";
      doc += (doc.empty() ? "" : ",") + ("\"" + name + "\":\"v\"");
    }
    auto unknown = std::find_if(names.begin(), names.end(), [](int i) { return i >= kProperties; });
    auto sensitive = std::find_if(names.begin(), names.end(), [](int i) { return i < kProperties && i % 5 == 4; });
    if (unknown != names.end()) {
      want = Invalid(*unknown == kProperties ? "FORBIDDEN_SECURITY_NODE" : "SECURITY_UNKNOWN_MEMBER", "");
    } else if (sensitive != names.end()) {
      want = Invalid("FORBIDDEN_SECURITY_NODE", "/p" + std::to_string(*sensitive));
    }
    RunWalk({"members in any order", schema, "{" + doc + "}", "sync.upload", {}, want});
    ++codes[want.Code];
  }
  for (const char* code : {"", "FORBIDDEN_SECURITY_NODE", "SECURITY_UNKNOWN_MEMBER"}) EXPECT_GT(codes[code], 30) << code;
}

}  // namespace
}  // namespace kiv::contract::boundary

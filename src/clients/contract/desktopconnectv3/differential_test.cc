// The command schemas of the v3 families (desktop-connect v3, its AI form, client-connect v3, and
// the workspace profiles of desktop-connect v3 and client-connect v3) and
// the link pairing and access-device documents judged three ways on the same cases, each oracle run once over all of
// them: the project's validator through the registry, npm ajv 8 with ajv-formats asserting formats, and Debian's
// python3-jsonschema. Cases are the fixtures of every command and their mutations: each member
// removed, an unknown member added, each value replaced by one of another type, numbers moved
// past their bounds, texts at and past their lengths.
//
// Python's "$" also matches before a final line break, so a text ending in "\n" is left out of
// the Python comparison. Python takes some milliseconds a case over these unions, so in the
// sanitized and unoptimised builds it judges every tenth case of the commands, every eightieth of
// the larger state documents (and every seed), in the optimised build every command case and
// every eighth of the state documents; ajv and the registry judge them all.
#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <map>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "base/json/json.h"
#include "clients/contract/desktopconnectv2/oracles_testing.h"
#include "clients/contract/desktopconnectv3/command_fixtures_testing.h"
#include "contract/boundary/rules.h"
#include "contract/contractset/files.h"
#include "contract/validation/registry.h"

#ifndef KIV_CONTRACTS_ROOT
#error "KIV_CONTRACTS_ROOT must name the contract set source tree"
#endif

namespace kiv::clients::contract::desktopconnectv3 {
namespace {

using kiv::contract::validation::DecodeJSONValue;

using Case = contract::testing::OracleCase;
using contract::testing::OracleReadFile;

json::Value Parse(const std::string& text) { return DecodeJSONValue(text).value(); }

// Mutations of `cur` inside `root`, each written out whole.
void Mutate(const std::string& id, const json::Value& root, json::Value& cur, std::vector<Case>& out) {
  auto emit = [&](bool python = true) { out.push_back(Case{id, json::Encode(root, {}), python}); };
  if (json::Object* obj = cur.if_object()) {
    for (std::size_t i = 0; i < obj->size(); ++i) {
      json::Member saved = (*obj)[i];
      obj->erase(obj->begin() + static_cast<long>(i));
      emit();
      obj->insert(obj->begin() + static_cast<long>(i), saved);
    }
    obj->push_back(json::Member{"zz", json::Value(true)});
    emit();
    obj->pop_back();
    for (json::Member& m : *obj) Mutate(id, root, m.value, out);
    return;
  }
  if (json::Array* arr = cur.if_array()) {
    if (!arr->empty()) {
      arr->push_back((*arr)[0]);
      emit();
      arr->pop_back();
    }
    for (json::Value& v : *arr) Mutate(id, root, v, out);
  }
  const json::Value saved = cur;
  std::vector<std::string> others;
  if (saved.if_string()) {
    others = {"null", "7", "\"\""};
  } else if (saved.ToInt64()) {
    others = {"\"1\"", "1.5", "0", "-1", "9007199254740992"};
  } else {
    others = {"null", "\"x\"", "{}"};
  }
  for (const std::string& r : others) {
    cur = Parse(r);
    emit();
  }
  if (const std::string* s = saved.if_string()) {
    for (const std::string& variant : {*s + "A", *s + "\n", std::string(128, 'n'), std::string(129, 'n'),
                                       std::string(255, 'n'), std::string(256, 'n'), std::string(257, 'n')}) {
      cur = json::Value(std::string(variant));
      emit(variant.back() != '\n');
    }
  }
  if (auto n = saved.ToInt64()) {
    cur = json::Value(*n + 1);
    emit();
  }
  cur = saved;
}

TEST(DesktopV3Differential, RegistryAjvAndPythonAgree) {
  ASSERT_EQ(contract::testing::OracleProblem(), "");
  auto reg = kiv::contract::validation::DefaultRegistry();
  ASSERT_TRUE(reg) << reg.error().Text();
  using kiv::contract::contractset::ContractId;
  const std::string v3 = ContractId("/contracts/client/entries/desktop-connect/v3/command");
  const std::string ai = ContractId("/contracts/client/entries/desktop-connect-ai/v3/command");
  const std::string cc = ContractId("/contracts/client/entries/client-connect/v3/command");

  // Every v3 command at its entry, the task commands at the AI entry, and the client-connect
  // commands its set has that the shared fixtures do not show elsewhere.
  std::vector<std::pair<std::string, std::string>> seeds;
  for (const auto& f : testing::V3Fixtures()) seeds.emplace_back(v3, testing::V3Document(f));
  for (const auto& f : testing::TaskFixtures()) seeds.emplace_back(ai, testing::V3Document(f));
  for (const auto& f : testing::ClientConnectFixtures()) {
    if (f.command == "prompt.certificate.respond" || f.command == "desktop.intent.prepare" ||
        f.command == "library.sshProfile.save") {
      seeds.emplace_back(cc, testing::V3Document(f));
    }
  }
  // The link families: a command of each shape, a status snapshot and a reply.
  const std::string link = "/contracts/client/entries/";
  const std::string op = "0b6f5c1e-8d2a-4c3b-9e4f-1a2b3c4d5e6f";
  const std::string head = R"({"v":3,"messageType":"command","opId":"op-1","command":")";
  const std::string ctx = R"(","request":{"contextGeneration":5,"requestNonce":"n-1")";
  for (const std::string& doc :
       {head + "ruzozar.pairing.begin" + ctx + R"(,"operation":")" + op + R"(","kind":"begin","code":"123"}})",
        head + "ruzozar.pairing.cancel" + ctx + R"(,"operation":")" + op + R"(","kind":"cancel"}})",
        head + "desktop.resync" + ctx + "}}",
        head + "ruzozar.pairing.credential" + ctx + R"(,"operation":")" + op +
            R"(","computerId":"c","credentialId":"k","expectedLibraryRevision":4}})"}) {
    seeds.emplace_back(ContractId(link + "ruzozar-pairing/v1/command"), doc);
  }
  seeds.emplace_back(
      ContractId(link + "ruzozar-pairing/v1/status"),
      R"({"protectionMechanism":"windows-dpapi","watermark":3,"subscriptionGeneration":1,"record":{"target":"vnc","mode":"legacy","operation":")" +
          op + R"(","state":"paired","reason":"none","computerId":"c-1","hostName":"Desk"}})");
  seeds.emplace_back(ContractId(link + "ruzozar-pairing/v1/status"),
                     R"({"watermark":3,"subscriptionGeneration":1,"record":{"ruriRef":")" + op + R"(","operation":")" +
                         op + R"(","state":"pendingRecovery","reason":"enrollmentPending"}})");
  seeds.emplace_back(
      ContractId(link + "ruzozar-pairing/v1/reply"),
      R"({"v":3,"messageType":"reply","method":"RuzOzarPairingStatus","opId":"op-1","command":"ruzozar.pairing.status","requestNonce":"n-1","contextGeneration":5,"status":"ok","result":{"watermark":1,"subscriptionGeneration":1,"record":null}})");
  seeds.emplace_back(ContractId(link + "ruzozar-access-devices/v1/command"),
                     head + "ruzozar.access-devices.status" + ctx + R"(,"operation":")" + op + R"(","ruriRef":")" + op +
                         R"(","page":2}})");
  seeds.emplace_back(
      ContractId(link + "ruzozar-access-devices/v1/status"),
      R"({"watermark":1,"subscriptionGeneration":2,"record":{"protectionMechanism":"windows-tpm","operation":")" + op +
          R"(","state":"ready","hostName":"Desk","fingerprint":"f","canRevoke":true,"rows":[{"deviceId":")" +
          std::string(64, 'a') + R"(","enrollmentId":"e-1","fingerprint":")" + std::string(64, 'b') +
          R"(","label":"Laptop","enrolledAt":"2026-01-01","state":"active","currentDevice":true,"pendingSync":false}],"page":0,"total":1,"pendingSync":false}})");
  seeds.emplace_back(
      ContractId(link + "ruzozar-access-devices/v1/reply"),
      R"({"v":3,"messageType":"reply","method":"CancelRuzOzarAccessDevices","opId":"op-1","command":"ruzozar.access-devices.cancel","requestNonce":"n-1","contextGeneration":5,"status":"unavailable","failure":"unavailable"})");

  // The replies, events, prompts and delivery frames of the v3 families with the state records
  // they carry (the fixture file); the largest, a subscription with a whole snapshot, is mutated
  // at one family only.
  // Rows with "expect" are edge cases the registry must judge so (and the oracles alike); every
  // other row is a document the contract admits.
  std::vector<bool> mutated(seeds.size(), true);
  std::vector<bool> expected;
  const json::Value state = Parse(OracleReadFile(KIV_STATE_SEEDS));
  ASSERT_TRUE(state.if_array()) << "cannot read " KIV_STATE_SEEDS;
  const std::size_t first_state_seed = seeds.size();
  for (const json::Value& row : *state.if_array()) {
    const json::Value* entry = row.Find("entry");
    const json::Value* doc = row.Find("document");
    const json::Value* mutate = row.Find("mutate");
    ASSERT_TRUE(entry && entry->if_string() && doc && mutate && mutate->if_bool());
    seeds.emplace_back(ContractId(*entry->if_string()), json::Encode(*doc, {}));
    mutated.push_back(*mutate->if_bool());
    const json::Value* expect = row.Find("expect");
    expected.push_back(!expect || (expect->if_bool() && *expect->if_bool()));
  }
  for (std::size_t i = 0; i < expected.size(); ++i) {
    const auto& [entry, text] = seeds[first_state_seed + i];
    EXPECT_EQ((*reg)->Validate(entry, Parse(text)).OK, expected[i]) << entry << ": " << text;
  }
  // The shapes the v3 families share: each desktop-connect v3 event, prompt, envelope and delivery
  // frame of the fixture file also at client-connect v3's entry of its kind and at the workspace
  // profiles' delivery frames, judged there by the oracles as by the registry, admitted or not.
  const std::string dc3 = "/contracts/client/entries/desktop-connect/v3/";
  const std::pair<std::string, std::vector<std::string>> shared[] = {
      {"event", {"client-connect/v3/event"}},
      {"prompt", {"client-connect/v3/prompt"}},
      {"envelope", {"client-connect/v3/envelope"}},
      {"delivery-frame",
       {"client-connect/v3/delivery-frame", "desktop-connect/v3/tavrin-b1/delivery-frame",
        "desktop-connect/v3/windows-overlap/delivery-frame", "client-connect/v3/tavrin-b1/delivery-frame",
        "client-connect/v3/windows-overlap/delivery-frame"}},
  };
  const std::size_t state_seeds_end = seeds.size();
  // The v3 commands at the AI entry too, where the boundary checks them as well.
  for (const auto& f : testing::V3Fixtures()) {
    seeds.emplace_back(ai, testing::V3Document(f));
    mutated.push_back(false);
  }
  for (std::size_t i = first_state_seed; i < state_seeds_end; ++i) {
    for (const auto& [kind, targets] : shared) {
      if (seeds[i].first != ContractId(dc3 + kind)) continue;
      for (const std::string& target : targets) {
        seeds.emplace_back(ContractId("/contracts/client/entries/" + target), std::string(seeds[i].second));
        mutated.push_back(mutated[i]);
      }
    }
  }

  // Every entry document of these families has a seed here or in the workspace seed file, and
  // each that is not a refusing placeholder admits one of them.
  {
    std::map<std::string, std::size_t> admitted;
    // The discriminator values (command, event) of the admitted seeds, by entry.
    std::map<std::string, std::set<std::string>> arms;
    auto judge = [&](const std::string& entry, const std::string& text) {
      const json::Value doc = Parse(text);
      const bool ok = (*reg)->Validate(entry, doc).OK;
      admitted[entry] += ok ? 1 : 0;
      for (const char* member : {"command", "event"}) {
        const json::Value* v = ok ? doc.Find(member) : nullptr;
        if (v != nullptr && v->if_string()) arms[entry].insert(*v->if_string());
      }
    };
    for (const auto& [entry, text] : seeds) judge(entry, text);
    const json::Value workspace = Parse(OracleReadFile(KIV_WORKSPACE_SEEDS));
    ASSERT_TRUE(workspace.if_array()) << "cannot read " KIV_WORKSPACE_SEEDS;
    for (const json::Value& row : *workspace.if_array()) {
      judge(ContractId(*row.Find("entry")->if_string()), json::Encode(*row.Find("document"), {}));
    }
    std::size_t entries = 0;
    for (const char* family :
         {"desktop-connect/v3", "desktop-connect-ai/v3", "client-connect/v3", "ruzozar-pairing/v1", "ruzozar-access-devices/v1"}) {
      const std::filesystem::path dir = std::filesystem::path(KIV_CONTRACTS_ROOT) / "schemas/entries" / family;
      for (const auto& file : std::filesystem::directory_iterator(dir)) {
        const json::Value schema = Parse(OracleReadFile(file.path().string()));
        const std::string id = *schema.Find("$id")->if_string();
        const bool placeholder = schema.Find("not") != nullptr;
        ++entries;
        if (placeholder) continue;
        const auto at = admitted.find(id);
        EXPECT_GT(at == admitted.end() ? 0u : at->second, 0u) << "no seed admitted at " << id;
      }
    }
    EXPECT_GE(entries, 40u);
    // Each value of the boundary's arms for the v3 families' operations is admitted by the
    // authored schema of every entry the arm is checked at.
    std::size_t values = 0;
    for (const std::string& op : kiv::contract::boundary::rules::Operations()) {
      if (!op.starts_with("ipc.desktop-connect-v3.") && !op.starts_with("ipc.desktop-connect-ai-v3.")) continue;
      const kiv::contract::boundary::IpcArm* arm = kiv::contract::boundary::rules::OperationArm(op);
      if (arm == nullptr) continue;
      for (const std::string& entry : *kiv::contract::boundary::rules::OperationEntries(op)) {
        if (!kiv::contract::boundary::rules::ArmCheckedEntry(entry)) continue;
        for (const std::string& value : arm->values) {
          EXPECT_TRUE(arms[entry].contains(value)) << op << ": no admitted seed with " << value << " at " << entry;
          ++values;
        }
      }
    }
    EXPECT_GT(values, 100u);
  }

  std::vector<Case> cases;
  std::vector<bool> is_seed;
  std::size_t first_state_case = 0;
  for (std::size_t s = 0; s < seeds.size(); ++s) {
    const auto& [entry, text] = seeds[s];
    if (s == first_state_seed) first_state_case = cases.size();
    json::Value doc = Parse(text);
    is_seed.resize(cases.size(), false);
    is_seed.push_back(true);
    cases.push_back(Case{entry, json::Encode(doc, {})});
    json::Value work = doc;
    if (mutated[s]) Mutate(entry, work, work, cases);
  }
  // A seed of each family at the others' entries: v3-only and task commands are not shared.
  cases.push_back(Case{cc, testing::V3Document(testing::V3Fixtures().back())});
  cases.push_back(Case{v3, testing::V3Document(testing::TaskFixtures().front())});

  // The two oracles run side by side, each once over its cases, while the registry judges here.
  const auto run = contract::testing::JudgeWithOracles(*reg, cases, is_seed, [&](std::size_t i) {
    return i < first_state_case ? contract::testing::PythonStride(10, 1) : contract::testing::PythonStride(80, 8);
  });
  ASSERT_TRUE(run.ran);
  const std::size_t accepted = run.accepted, disagreements = run.disagreements;
  const auto& verdicts = run.verdicts;
  std::printf(
      "differential: %zu cases (%zu judged by python), %zu accepted, %zu disagreements; registry %lld ms, "
      "oracles %lld ms\n",
      cases.size(), verdicts.python_cases, accepted, disagreements,
      static_cast<long long>(verdicts.meanwhile_time.count()), static_cast<long long>(verdicts.oracle_time.count()));
  EXPECT_EQ(disagreements, 0u);
  EXPECT_GT(accepted, 2 * seeds.size());
  EXPECT_GT(cases.size() - accepted, cases.size() / 2);
}

// The two workspace profiles of desktop-connect v3 and client-connect v3 (commands, replies,
// events, envelopes) and the workspace projection of the families' snapshots, from the seed file
// of the workspace records: its rows with "expect" are edges the registry must judge so, the
// others documents the contract admits; the rows marked "mutate" are mutated as above.
TEST(DesktopV3Differential, WorkspaceProfilesAgree) {
  ASSERT_EQ(contract::testing::OracleProblem(), "");
  auto reg = kiv::contract::validation::DefaultRegistry();
  ASSERT_TRUE(reg) << reg.error().Text();
  const json::Value rows = Parse(OracleReadFile(KIV_WORKSPACE_SEEDS));
  ASSERT_TRUE(rows.if_array()) << "cannot read " KIV_WORKSPACE_SEEDS;
  std::vector<Case> cases;
  std::vector<bool> is_seed;
  std::size_t seeds = 0, edges = 0;
  for (const json::Value& row : *rows.if_array()) {
    const json::Value* entry = row.Find("entry");
    const json::Value* doc = row.Find("document");
    const json::Value* mutate = row.Find("mutate");
    ASSERT_TRUE(entry && entry->if_string() && doc && mutate && mutate->if_bool());
    const std::string id = kiv::contract::contractset::ContractId(*entry->if_string());
    const json::Value* expect = row.Find("expect");
    const bool want = !expect || (expect->if_bool() && *expect->if_bool());
    EXPECT_EQ((*reg)->Validate(id, *doc).OK, want) << id << ": " << json::Encode(*doc, {});
    edges += expect ? 1 : 0;
    ++seeds;
    is_seed.resize(cases.size(), false);
    is_seed.push_back(true);
    cases.push_back(Case{id, json::Encode(*doc, {})});
    json::Value work = *doc;
    if (*mutate->if_bool()) Mutate(id, work, work, cases);
  }
  const auto run = contract::testing::JudgeWithOracles(
      *reg, cases, is_seed, [](std::size_t) { return contract::testing::PythonStride(6, 1); });
  ASSERT_TRUE(run.ran);
  const std::size_t accepted = run.accepted, disagreements = run.disagreements;
  const auto& verdicts = run.verdicts;
  std::printf(
      "workspace differential: %zu seeds (%zu edges), %zu cases (%zu judged by python), %zu accepted, %zu "
      "disagreements; registry %lld ms, oracles %lld ms\n",
      seeds, edges, cases.size(), verdicts.python_cases, accepted, disagreements,
      static_cast<long long>(verdicts.meanwhile_time.count()), static_cast<long long>(verdicts.oracle_time.count()));
  EXPECT_EQ(disagreements, 0u);
  EXPECT_GT(accepted, seeds);
  EXPECT_GT(cases.size() - accepted, cases.size() / 2);
}

}  // namespace
}  // namespace kiv::clients::contract::desktopconnectv3

// The v2 command and delivery-frame schemas judged three ways on the same cases: the project's validator (through the
// registry), npm ajv 8 with ajv-formats asserting formats, and Debian's python3-jsonschema. Cases
// are the fixtures of every command and a delivery frame, and their mutations: each member removed, an unknown member
// added, each value replaced by values of other types and bounds, texts lengthened and shortened,
// numbers moved by one.
//
// One difference by design, left out of the Python comparison: Python's "$" also matches before a
// final line break, so a text ending in "\n" passes its anchored patterns.
#include <gtest/gtest.h>

#include <cstdio>
#include <set>
#include <string>
#include <vector>

#include "base/json/json.h"
#include "clients/contract/desktopconnectv2/command_fixtures_testing.h"
#include "clients/contract/desktopconnectv2/oracles_testing.h"
#include "contract/boundary/rules.h"
#include "contract/contractset/files.h"
#include "contract/validation/registry.h"

#ifndef KIV_CONTRACTS_ROOT
#error "KIV_CONTRACTS_ROOT must name the contract set source tree"
#endif

namespace kiv::clients::contract::desktopconnectv2 {
namespace {

using kiv::contract::validation::DecodeJSONValue;

using Case = contract::testing::OracleCase;

json::Value Parse(const std::string& text) { return DecodeJSONValue(text).value(); }

void Mutate(const std::string& id, const json::Value& root, json::Value& cur, std::vector<Case>& out) {
  auto emit = [&](bool python = true) { out.push_back(Case{id, json::Encode(root, {}), python}); };
  if (json::Object* obj = cur.if_object()) {
    for (std::size_t i = 0; i < obj->size(); ++i) {
      json::Member saved = (*obj)[i];
      obj->erase(obj->begin() + static_cast<long>(i));
      emit();
      obj->insert(obj->begin() + static_cast<long>(i), saved);
    }
    obj->push_back(json::Member{"zz", json::Value("x")});
    emit();
    obj->pop_back();
    for (json::Member& m : *obj) Mutate(id, root, m.value, out);
  } else if (json::Array* arr = cur.if_array()) {
    if (!arr->empty()) {
      arr->push_back((*arr)[0]);
      emit();
      arr->pop_back();
    }
    for (json::Value& v : *arr) Mutate(id, root, v, out);
  }
  const json::Value saved = cur;
  for (const char* r : {"null", "true", "false", "0", "-1", "1.5", "8", "64", "65", "65536", "9007199254740991",
                        "9007199254740992", "\"\"", "\"x\"", "{}", "[]"}) {
    cur = Parse(r);
    emit();
  }
  if (const std::string* s = saved.if_string()) {
    for (const std::string& variant :
         {*s + "A", s->substr(0, s->size() / 2), " " + *s, *s + "\n", std::string(253, 'h'), std::string(254, 'h'),
          std::string(255, 'n'), std::string(256, 'n')}) {
      cur = json::Value(std::string(variant));
      emit(variant.empty() || variant.back() != '\n');
    }
  }
  if (auto n = saved.ToInt64()) {
    for (std::int64_t d : {-1, 1}) {
      cur = json::Value(*n + d);
      emit();
    }
  }
  cur = saved;
}

TEST(DesktopV2Differential, RegistryAjvAndPythonAgree) {
  ASSERT_EQ(contract::testing::OracleProblem(), "");
  auto reg = kiv::contract::validation::DefaultRegistry();
  ASSERT_TRUE(reg) << reg.error().Text();
  const std::string command_entry =
      kiv::contract::contractset::ContractId("/contracts/client/entries/desktop-connect/v2/command");
  const std::string frame_entry =
      kiv::contract::contractset::ContractId("/contracts/client/entries/desktop-connect/v2/delivery-frame");

  std::vector<std::pair<std::string, std::string>> seeds;
  for (const auto& f : testing::CommandFixtures()) seeds.emplace_back(command_entry, f.Document());
  // Every value of the boundary's command arms for the v2 operations is the command of a fixture
  // the authored command schema admits, and no admitted fixture carries a command outside them.
  {
    std::set<std::string> admitted;
    for (const auto& [entry, text] : seeds) {
      const json::Value doc = Parse(text);
      if ((*reg)->Validate(entry, doc).OK) admitted.insert(*doc.Find("command")->if_string());
    }
    std::set<std::string> armed;
    for (const std::string& op : kiv::contract::boundary::rules::Operations()) {
      if (!op.starts_with("ipc.desktop-connect-v2.")) continue;
      const kiv::contract::boundary::IpcArm* arm = kiv::contract::boundary::rules::OperationArm(op);
      if (arm == nullptr || arm->messageType != "command") continue;
      armed.insert(arm->values.begin(), arm->values.end());
    }
    EXPECT_EQ(armed, admitted);
    EXPECT_EQ(admitted.size(), 22u);
  }
  seeds.emplace_back(frame_entry, testing::DeliveryFrame({testing::SignedReply(), testing::SignedEvent()}));
  std::vector<Case> cases;
  std::vector<bool> is_seed;
  for (const auto& [entry, text] : seeds) {
    json::Value doc = Parse(text);
    is_seed.resize(cases.size(), false);
    is_seed.push_back(true);
    cases.push_back(Case{entry, json::Encode(doc, {})});
    json::Value work = doc;
    Mutate(entry, work, work, cases);
  }
  // Python judges every seed and a share of the mutations (all of them in the optimised build),
  // in a process of its own beside ajv's, while the registry judges here.
  const auto run = contract::testing::JudgeWithOracles(
      *reg, cases, is_seed, [](std::size_t) { return contract::testing::PythonStride(4, 1); });
  ASSERT_TRUE(run.ran);
  const std::size_t accepted = run.accepted, disagreements = run.disagreements;
  const auto& verdicts = run.verdicts;
  std::printf(
      "differential: %zu cases (%zu judged by python), %zu accepted, %zu disagreements; registry %lld ms, oracles %lld "
      "ms\n",
      cases.size(), verdicts.python_cases, accepted, disagreements,
      static_cast<long long>(verdicts.meanwhile_time.count()), static_cast<long long>(verdicts.oracle_time.count()));
  EXPECT_EQ(disagreements, 0u);
  // Both verdicts in quantity, or the comparison proves little.
  EXPECT_GT(accepted, 2 * seeds.size());
  EXPECT_GT(cases.size() - accepted, cases.size() / 2);
}

}  // namespace
}  // namespace kiv::clients::contract::desktopconnectv2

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
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "base/json/json.h"
#include "clients/contract/desktopconnectv2/command_fixtures_testing.h"
#include "contract/contractset/files.h"
#include "contract/validation/registry.h"

#ifndef KIV_CONTRACTS_ROOT
#error "KIV_CONTRACTS_ROOT must name the contract set source tree"
#endif

namespace kiv::clients::contract::desktopconnectv2 {
namespace {

using kiv::contract::validation::DecodeJSONValue;

struct Case {
  std::string id;
  std::string instance;
  bool python_compares = true;
};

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
    for (const std::string& variant : {*s + "A", s->substr(0, s->size() / 2), " " + *s, *s + "\n", std::string(253, 'h'),
                                       std::string(254, 'h'), std::string(255, 'n'), std::string(256, 'n')}) {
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

std::string ReadFile(const std::string& path) {
  std::ifstream in(path);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// An oracle's verdicts, one per case, from the file its run (exit status given) wrote.
std::vector<bool> Verdicts(int status, const std::string& cases_path, const std::string& out_path) {
  std::vector<bool> out;
  if (status != 0) return out;
  json::Value verdicts = Parse(ReadFile(out_path));
  std::remove(out_path.c_str());
  if (const json::Array* list = verdicts.if_array()) {
    for (const json::Value& v : *list) out.push_back(v.if_bool() && *v.if_bool());
  }
  (void)cases_path;
  return out;
}

std::string AjvModules() {
  const char* env = std::getenv("KIV_AJV_MODULES");
  return env && *env ? env : "/opt/kiv-test-peers/node_modules";
}

TEST(DesktopV2Differential, RegistryAjvAndPythonAgree) {
  const std::string modules = AjvModules();
  ASSERT_EQ(std::system(("test -f " + modules + "/ajv/dist/2020.js -a -f " + modules + "/ajv-formats/package.json").c_str()), 0)
      << "ajv and ajv-formats are not installed in " << modules << " (scripts/install-deps installs them)";
  ASSERT_EQ(std::system("/usr/bin/python3 -c 'import jsonschema' 2>/dev/null"), 0) << "python3-jsonschema is not installed";
  auto reg = kiv::contract::validation::DefaultRegistry();
  ASSERT_TRUE(reg) << reg.error().Text();
  const std::string command_entry =
      kiv::contract::contractset::ContractId("/contracts/client/entries/desktop-connect/v2/command");
  const std::string frame_entry =
      kiv::contract::contractset::ContractId("/contracts/client/entries/desktop-connect/v2/delivery-frame");

  std::vector<std::pair<std::string, std::string>> seeds;
  for (const auto& f : testing::CommandFixtures()) seeds.emplace_back(command_entry, f.Document());
  seeds.emplace_back(frame_entry, testing::DeliveryFrame({testing::SignedReply(), testing::SignedEvent()}));
  std::vector<Case> cases;
  for (const auto& [entry, text] : seeds) {
    json::Value doc = Parse(text);
    cases.push_back(Case{entry, json::Encode(doc, {})});
    json::Value work = doc;
    Mutate(entry, work, work, cases);
  }
  const std::string dir = ::testing::TempDir();
  const std::string cases_path = dir + "/desktop_v2_cases.json";
  {
    json::Array list;
    for (const Case& c : cases) list.push_back(json::Object{{"id", json::Value(std::string(c.id))}, {"instance", json::Value(std::string(c.instance))}});
    std::ofstream(cases_path) << json::Encode(json::Value(std::move(list)), {});
  }
  // The two oracles judge the cases in processes of their own, side by side, while the registry
  // judges them here.
  const std::string ajv_command = "node " KIV_AJV_ORACLE " " + modules + " " KIV_CONTRACTS_ROOT " " + cases_path + " " +
                                  dir + "/desktop_v2_ajv.json --formats";
  const std::string python_command = "/usr/bin/python3 " KIV_PYTHON_ORACLE " " KIV_CONTRACTS_ROOT " " + cases_path + " " +
                                     dir + "/desktop_v2_python.json";
  int ajv_status = -1, python_status = -1;
  std::thread ajv_run([&] { ajv_status = std::system(ajv_command.c_str()); });
  std::thread python_run([&] { python_status = std::system(python_command.c_str()); });
  std::vector<bool> mine;
  mine.reserve(cases.size());
  for (const Case& c : cases) mine.push_back((*reg)->Validate(c.id, Parse(c.instance)).OK);
  ajv_run.join();
  python_run.join();
  const std::vector<bool> ajv = Verdicts(ajv_status, cases_path, dir + "/desktop_v2_ajv.json");
  const std::vector<bool> python = Verdicts(python_status, cases_path, dir + "/desktop_v2_python.json");
  std::remove(cases_path.c_str());
  ASSERT_EQ(ajv.size(), cases.size()) << "the ajv oracle did not run";
  ASSERT_EQ(python.size(), cases.size()) << "the python oracle did not run";

  std::size_t accepted = 0, disagreements = 0;
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const bool ours = mine[i];
    accepted += ours ? 1 : 0;
    bool agree = ours == ajv[i] && (!cases[i].python_compares || ours == python[i]);
    if (!agree && ++disagreements <= 20) {
      ADD_FAILURE() << "ours " << ours << ", ajv " << ajv[i] << ", python " << python[i] << ": " << cases[i].instance;
    }
  }
  std::printf("differential: %zu cases, %zu accepted, %zu disagreements\n", cases.size(), accepted, disagreements);
  EXPECT_EQ(disagreements, 0u);
  // Both verdicts in quantity, or the comparison proves little.
  EXPECT_GT(accepted, 2 * seeds.size());
  EXPECT_GT(cases.size() - accepted, cases.size() / 2);
}

}  // namespace
}  // namespace kiv::clients::contract::desktopconnectv2

// Differential test of the library contract against an independent validator: ajv (JSON Schema
// 2020-12, from npm, run by node) over the real contract set. The record fixtures and documents
// made from them are mutated member by member (removed, added, replaced by values of other types
// and forms) and both validators must agree on every case.
//
// Scope, by design: numbers are ones a double holds exactly (ajv reads doubles); the "x-kiv-*"
// keywords are declared to ajv as annotations; formats are left out on ajv's side (they have their
// own tables), so a changed text at a member judged only by a format ("vmId", "clientId",
// "apiUrl", "feedUrl") is not compared.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "base/json/json.h"
#include "contract/contractset/contractset.h"
#include "contract/validation/registry.h"
#include "clients/profile/library.h"
#include "clients/profile/profile.h"
#include "clients/profile/records_testing.h"
#include "clients/profile/snapshot_testing.h"

#ifndef KIV_CONTRACTS_ROOT
#error "KIV_CONTRACTS_ROOT must name the contract set source tree"
#endif

namespace kiv::clients::profile {
namespace {

using contract::contractset::ContractId;
using contract::validation::DecodeJSONValue;
using contract::validation::DefaultRegistry;

// Where scripts/install-deps puts the npm test peers; KIV_AJV_MODULES overrides it.
std::string AjvModules() {
  const char* env = std::getenv("KIV_AJV_MODULES");
  return env && *env ? env : "/opt/kiv-test-peers/node_modules";
}

bool IsPredecessorStream(const json::Value& p) {
  const json::Value* prov = p.Find("provider");
  const json::Value* v = p.Find("schemaVersion");
  return prov && prov->if_string() && *prov->if_string() == "stream" && v && json::Encode(*v, {}) == "1";
}

struct Case {
  std::string id;
  std::string instance;
  bool compare;
};

const std::set<std::string> kFormatOnly = {"vmId", "clientId", "apiUrl", "feedUrl"};

// Every mutation of one value at every place in the document.
void Mutate(const json::Value& root, json::Value& cur, const std::string& key, const std::string& id,
            std::vector<Case>& out, bool items = true) {
  auto emit = [&](bool compare = true) { out.push_back(Case{id, json::Encode(root, {}), compare}); };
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
    for (json::Member& m : *obj) {
      // The snapshots' profiles are the profile fixtures, mutated as seeds of their own.
      if (m.name == "profiles" && &cur == &root) {
        Mutate(root, m.value, m.name, id, out, /*items=*/false);
      } else {
        Mutate(root, m.value, m.name, id, out);
      }
    }
  } else if (json::Array* arr = cur.if_array()) {
    if (!arr->empty()) {
      arr->push_back((*arr)[0]);  // a repeated item: refused where items are unique
      emit();
      arr->pop_back();
    }
    arr->push_back(json::Value("rdp"));
    emit();
    arr->pop_back();
    if (items) {
      for (json::Value& v : *arr) Mutate(root, v, key, id, out);
    }
  }
  const json::Value saved = cur;
  const bool format_only = kFormatOnly.count(key) > 0;
  const std::vector<std::string> replacements = {"null", "true", "false", "0", "-1", "1.5", "2.0", "1e2", "65536",
                                                 "9007199254740992", "\"\"", "\"off\"", "\"auto\"", "\"single\"",
                                                 "{}", "[]", "[1]", "{\"credentialId\":\"c\"}"};
  for (const std::string& r : replacements) {
    cur = Parse(r);
    emit(!(format_only && cur.is_string()));
  }
  if (const std::string* s = saved.if_string()) {
    for (const std::string& variant : {*s + "A", s->substr(0, s->size() / 2), std::string(" ") + *s, *s + "\n",
                                       std::string(300, 'x')}) {
      cur = json::Value(variant);
      emit(!format_only);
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

struct Seed {
  std::string entry;
  json::Value doc;
};

std::vector<Seed> Seeds() {
  const std::string profile_entry = ContractId("/contracts/client/entries/v1/connection-profile");
  std::vector<Seed> seeds;
  for (const char* name : {"profile-rdp.json", "profile-vnc.json", "profile-ssh.json", "profile-stream.json",
                           "profile-stream-v1.json", "profile-proxmox.json", "profile-avd.json",
                           "profile-windows365.json"}) {
    seeds.push_back({profile_entry, Parse(Fixture(name))});
  }
  json::Value lib = Parse(Fixture("library-snapshot.json"));
  json::Array& profiles = *lib.Find("profiles")->if_array();
  json::Array current;
  for (const json::Value& p : profiles) {
    if (!IsPredecessorStream(p)) current.push_back(p);
  }
  profiles = current;
  seeds.push_back({ContractId("/contracts/client/entries/v1/library-snapshot"), lib});
  // The safe snapshot as the records project it.
  LibrarySnapshot decoded = Decode<LibrarySnapshot>(json::Encode(lib, {}));
  json::Value safe = lib;
  ProjectSafeItems(safe, decoded);
  seeds.push_back({ContractId("/contracts/client/entries/v1/safe-library-snapshot"), safe});
  // A sync blob with one record of each kind the snapshot holds, a tombstone and a restore.
  const std::string rev = R"({"wallTime":"2026-03-01T09:15:00.250Z","counter":7,"actorId":"dev-1"})";
  std::string blob =
      R"({"v":1,"generatedAt":"2026-03-01T09:15:00.250Z","deviceId":"dev-1","libraryVersion":12,"records":[)";
  auto add = [&](const char* type, const char* list, const char* ident) {
    const json::Value& doc = (*safe.Find(list)->if_array())[0];
    json::Value d = doc;
    if (json::Object* o = d.if_object()) {
      for (size_t i = 0; i < o->size(); ++i) {
        if ((*o)[i].name == "deleted") o->erase(o->begin() + static_cast<long>(i));
      }
    }
    blob += std::string(R"({"type":")") + type + R"(","id":")" + *doc.Find(ident)->if_string() +
            R"(","revision":)" + rev + R"(,"deleted":false,"doc":)" + json::Encode(d, {}) + "},";
  };
  add("profile", "profiles", "id");
  add("folder", "folders", "id");
  add("template", "templates", "id");
  add("providerFolderOverlay", "providerFolderOverlays", "id");
  blob += R"({"type":"tag","id":"gone","revision":)" + rev + R"(,"deleted":true,"doc":null},)";
  blob += R"({"type":"favorite","id":"p-rdp","revision":)" + rev + R"(,"deleted":false,"restore":{"tombstoneRevision":)" +
          rev + R"(,"grantId":"g-1"},"doc":{"profileId":"p-rdp","sort":0,"updatedAt":"2026-03-01T09:15:00.250Z"}}]})";
  seeds.push_back({ContractId("/contracts/client/entries/v1/sync-blob"), Parse(blob)});
  return seeds;
}

TEST(ProfileDifferential, AgreesWithAjvOnTheCorpusAndMutatedDocuments) {
  const std::string modules = AjvModules();
  // A missing peer fails the test: scripts/install-deps installs it.
  ASSERT_EQ(std::system("node --version >/dev/null 2>&1"), 0) << "node is not installed";
  ASSERT_EQ(std::system(("test -f " + modules + "/ajv/dist/2020.js -a -f " + modules +
                         "/ajv-formats/package.json").c_str()),
            0)
      << "ajv and ajv-formats are not installed in " << modules << " (scripts/install-deps installs them)";
  auto reg = DefaultRegistry();
  ASSERT_TRUE(reg) << reg.error().Text();

  std::vector<Case> cases;
  size_t seeds_valid = 0;
  for (Seed& seed : Seeds()) {
    cases.push_back(Case{seed.entry, json::Encode(seed.doc, {}), true});
    seeds_valid += (*reg)->Validate(seed.entry, seed.doc).OK ? 1 : 0;
    json::Value work = seed.doc;
    Mutate(work, work, "", seed.entry, cases);
  }
  EXPECT_EQ(seeds_valid, Seeds().size() - 1) << "every seed but the predecessor stream profile passes";

  const std::string dir = ::testing::TempDir();
  const std::string cases_path = dir + "/profile_cases.json";
  const std::string out_path = dir + "/profile_verdicts.json";
  {
    json::Array list;
    for (const Case& c : cases) list.push_back(json::Object{{"id", c.id}, {"instance", c.instance}});
    std::ofstream(cases_path) << json::Encode(json::Value(std::move(list)), {});
  }
  const std::string cmd = std::string("node ") + KIV_AJV_ORACLE + " " + modules + " " + KIV_CONTRACTS_ROOT + " " +
                          cases_path + " " + out_path;
  // ajv judges the cases in its own process while the registry judges them here.
  int ajv_status = -1;
  std::thread ajv([&] { ajv_status = std::system(cmd.c_str()); });
  std::vector<contract::validation::Result> mine;
  mine.reserve(cases.size());
  for (const Case& c : cases) {
    mine.push_back(c.compare ? (*reg)->Validate(c.id, Parse(c.instance)) : contract::validation::Result{});
  }
  ajv.join();
  ASSERT_EQ(ajv_status, 0) << cmd;
  json::Value verdicts = Parse(ReadFile(out_path));
  std::remove(cases_path.c_str());
  std::remove(out_path.c_str());
  ASSERT_TRUE(verdicts.if_array());
  ASSERT_EQ(verdicts.if_array()->size(), cases.size());

  size_t compared = 0, refused = 0, disagreements = 0;
  for (size_t i = 0; i < cases.size(); ++i) {
    if (!cases[i].compare) continue;
    const bool theirs = *(*verdicts.if_array())[i].if_bool();
    ++compared;
    refused += mine[i].OK ? 0 : 1;
    if (mine[i].OK != theirs && ++disagreements <= 20) {
      ADD_FAILURE() << "ours " << mine[i] << ", ajv " << (theirs ? "valid" : "invalid") << ": " << cases[i].instance;
    }
  }
  std::printf("differential: %zu cases compared (%zu refused), %zu disagreements\n", compared, refused,
              disagreements);
  EXPECT_EQ(disagreements, 0u);
  // The mutations must exercise both verdicts in quantity, or the comparison proves little.
  EXPECT_GT(compared, 10000u);
  EXPECT_GT(refused, compared / 2);
  EXPECT_LT(refused, compared - compared / 20);
}

// A tag name is 1 to 64 characters with no white space (Unicode's White_Space) at either end;
// white space inside it, line breaks too, is allowed. The registry and ajv judge alike.
TEST(ProfileDifferential, TagNamesFollowTheRecordRule) {
  struct Case {
    std::string name;
    bool rule;  // 1 to 64 characters, no white space at either end
  };
  const std::string smile = "\xF0\x9F\x98\x80";
  std::string s64, s65;
  for (int i = 0; i < 64; ++i) s64 += smile;
  s65 = s64 + smile;
  const std::vector<Case> cases = {
      {"a\nb", true},           {"a\tb", true},          {"a\xC2\xA0", false},
      {"\xE2\x80\xA8" "a", false}, {std::string(64, 'x'), true}, {std::string(65, 'x'), false},
      {s64, true},               {s65, false},             {" a", false}, {"a", true},
      {"a\r\nb", true},         {"\xE3\x80\x80" "a", false}, {"a\xC2\x85", false}, {"a\n", false},
  };
  auto reg = DefaultRegistry();
  ASSERT_TRUE(reg);
  const std::string id = ContractId("/contracts/client/profile/v1/library") + "#/$defs/Tag";
  json::Array list;
  std::vector<bool> mine;
  for (const Case& c : cases) {
    std::string text = json::Encode(json::Value(json::Object{{"name", c.name}, {"updatedAt", "2026-03-01T09:15:00.250Z"}}), {});
    auto doc = DecodeJSONValue(text);
    ASSERT_TRUE(doc);
    mine.push_back((*reg)->Validate(id, *doc).OK);
    list.push_back(json::Object{{"id", id}, {"instance", text}});
  }
  const std::string dir = ::testing::TempDir();
  const std::string in = dir + "/tag_name_cases.json", out = dir + "/tag_name_verdicts.json";
  std::ofstream(in) << json::Encode(json::Value(std::move(list)), {});
  const std::string cmd = std::string("node ") + KIV_AJV_ORACLE + " " + AjvModules() + " " +
                          KIV_CONTRACTS_ROOT + " " + in + " " + out;
  ASSERT_EQ(std::system(cmd.c_str()), 0) << cmd;
  std::stringstream got;
  got << std::ifstream(out).rdbuf();
  std::remove(in.c_str());
  std::remove(out.c_str());
  auto verdicts = DecodeJSONValue(got.str());
  ASSERT_TRUE(verdicts && verdicts->if_array());
  for (std::size_t i = 0; i < cases.size(); ++i) {
    bool theirs = *(*verdicts->if_array())[i].if_bool();
    std::printf("case %zu: rule %d registry %d ajv %d\n", i, cases[i].rule, static_cast<int>(mine[i]), theirs);
    EXPECT_EQ(mine[i], theirs) << "registry and ajv disagree on case " << i;
    EXPECT_EQ(mine[i], cases[i].rule) << "the registry departs from the rule on case " << i;
  }
}

}  // namespace
}  // namespace kiv::clients::profile

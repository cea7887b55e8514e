// Review demonstrations against the contract set: does the registry refuse the case-variant
// discriminators that the lenient reader lets change a record's branch?
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "base/json/json.h"

#include <gtest/gtest.h>

#include "clients/contract/contractset/contractset.h"
#include "clients/contract/validation/registry.h"
#include "clients/profile/records_testing.h"

namespace kiv::clients::profile {
namespace {

using contract::contractset::ContractId;
using contract::validation::DecodeJSONValue;
using contract::validation::DefaultRegistry;

bool Passes(const std::string& entry, const std::string& text) {
  auto reg = DefaultRegistry();
  EXPECT_TRUE(reg);
  auto doc = DecodeJSONValue(text);
  EXPECT_TRUE(doc) << text;
  if (!reg || !doc) return false;
  return (*reg)->Validate(ContractId(entry), *doc).OK;
}

TEST(ReviewContractTest, CaseVariantDiscriminatorsAreRefused) {
  std::string rdp = Fixture("profile-rdp.json");
  ASSERT_TRUE(Passes("/contracts/client/entries/v1/connection-profile", rdp));
  EXPECT_FALSE(Passes("/contracts/client/entries/v1/connection-profile",
                      rdp.substr(0, rdp.size() - 1) + ",\"PROVIDER\":\"vnc\"}"));
  std::string blob =
      R"({"v":1,"generatedAt":"2026-03-01T09:15:00.250Z","deviceId":"d1","libraryVersion":1,"records":[)"
      R"({"type":"tag","id":"t1","revision":{"wallTime":"2026-03-01T09:15:00.250Z","counter":1,)"
      R"("actorId":"a"},"deleted":false,"doc":{"name":"t1","updatedAt":"2026-03-01T09:15:00.250Z"}%s}]})";
  auto with = [&](const std::string& extra) {
    std::string b = blob;
    return b.replace(b.find("%s"), 2, extra);
  };
  ASSERT_TRUE(Passes("/contracts/client/entries/v1/sync-blob", with("")));
  EXPECT_FALSE(Passes("/contracts/client/entries/v1/sync-blob", with(",\"TYPE\":\"profile\"")));
}

// Tag names the record rule allows (white space only at neither end) and the registry and an
// independent validator must judge alike; the verdicts are printed against what the rule says.
TEST(ReviewContractTest, TagNamesAgreeWithTheRuleAndWithAjv) {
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
  const std::string in = dir + "/review_tag_cases.json", out = dir + "/review_tag_verdicts.json";
  std::ofstream(in) << json::Encode(json::Value(std::move(list)), {});
  const std::string cmd = std::string("node ") + KIV_AJV_ORACLE + " /opt/kiv-test-peers/node_modules " +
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

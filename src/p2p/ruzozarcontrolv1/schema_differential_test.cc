// The contract schema as the project's validator applies it, against Debian's python3-jsonschema
// over the same schema text: every golden document, and every document one edit away from one
// (a member removed, added, or replaced by a value of another type or form), must get the same
// verdict from both.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "base/json/json.h"
#include "p2p/ruzozarcontrolv1/contract_testing.h"
#include "p2p/ruzozarcontrolv1/internal.h"

#ifndef KIV_CONTROL_SOURCE_DIR
#error "KIV_CONTROL_SOURCE_DIR must name this component's source folder"
#endif

namespace kiv::p2p::ruzozarcontrolv1 {
namespace {

using namespace testing;  // NOLINT(google-build-using-namespace)

const json::Value kReplacements[] = {
    json::Value(),
    json::Value(true),
    json::Value(false),
    json::Value(0),
    json::Value(1),
    json::Value(3),
    json::Value(int64_t{9007199254740991}),
    *json::Value::NumberText("9007199254740992"),
    json::Value(""),
    json::Value("x"),
    json::Value("AQEBAQEBAQEBAQEBAQEBAQ"),
    json::Value("AQEBAQEBAQEBAQEBAQEBAR"),
    json::Value("AQEBAQEBAQEBAQEBAQEBAQEBAQEBAQEBAQEBAQEBAQE"),
    json::Value("22x6gb4at4th75ryhdb8g6nbhfbg5ewi"),
    json::Value("absent"),
    json::Value("required"),
    json::Value("unattended-password"),
    json::Value(std::string(129, 'a')),
    json::Object{},
    json::Array{},
    json::Array{json::Value("rdp")},
};

void Mutate(const json::Value& root, json::Value& at, std::vector<std::string>& out) {
  auto emit = [&] { out.push_back(json::Encode(root, json::WriteOptions{})); };
  if (json::Object* obj = at.if_object()) {
    for (std::size_t i = 0; i < obj->size(); ++i) {
      json::Member saved = (*obj)[i];
      obj->erase(obj->begin() + static_cast<std::ptrdiff_t>(i));
      emit();
      obj->insert(obj->begin() + static_cast<std::ptrdiff_t>(i), saved);
    }
    obj->push_back(json::Member{"extra", json::Value(1)});
    emit();
    obj->pop_back();
    // Each member is replaced by null and by three of the other values, taken in turn, so that
    // every value meets many members while the case count stays small.
    for (json::Member& m : *obj) {
      const json::Value saved = m.value;
      static std::size_t turn = 0;
      for (std::size_t k = 0; k < 4; ++k) {
        const json::Value& r = k == 0 ? kReplacements[0] : kReplacements[1 + turn++ % (std::size(kReplacements) - 1)];
        if (r == saved) continue;
        m.value = r;
        emit();
      }
      m.value = saved;
      Mutate(root, m.value, out);
    }
  } else if (json::Array* arr = at.if_array()) {
    for (json::Value& e : *arr) Mutate(root, e, out);
  }
}

std::vector<bool> Oracle(const std::vector<std::string>& cases) {
  const std::string dir = ::testing::TempDir();
  const std::string in = dir + "/control_cases.json";
  const std::string out = dir + "/control_verdicts.json";
  {
    json::Array texts;
    for (const std::string& c : cases) texts.emplace_back(c);
    std::ofstream(in) << json::Encode(json::Value(std::move(texts)), json::WriteOptions{});
  }
  const std::string src = KIV_CONTROL_SOURCE_DIR;
  const std::string cmd = "/usr/bin/python3 " + src + "/testdata/schema_oracle.py " + src + "/schema.inc " + in +
                          " " + out;
  EXPECT_EQ(std::system(cmd.c_str()), 0) << cmd;
  std::stringstream text;
  text << std::ifstream(out).rdbuf();
  auto verdicts = json::DecodeStrict(text.str(), json::Limits(1 << 24, 4, {json::DepthRule::Scalars::kDoNotCount,
                                                                         json::DepthRule::Root::kLevel0}));
  std::vector<bool> result;
  if (!verdicts || !verdicts->is_array()) return result;
  for (const json::Value& v : *verdicts->if_array()) result.push_back(v.if_bool() != nullptr && *v.if_bool());
  return result;
}

TEST(ControlSchemaDifferential, AgreesWithPythonJsonschema) {
  std::vector<std::string> cases;
  for (const GoldenDocument& d : kGoldenDocuments) {
    auto tree = json::DecodeStrict(d.json, json::Limits(1 << 16, 16, {json::DepthRule::Scalars::kDoNotCount,
                                                                      json::DepthRule::Root::kLevel0}));
    ASSERT_TRUE(tree);
    cases.emplace_back(d.json);
    json::Value work = *tree;
    Mutate(work, work, cases);
  }
  const std::vector<bool> oracle = Oracle(cases);
  ASSERT_EQ(oracle.size(), cases.size());
  std::size_t valid = 0;
  for (std::size_t i = 0; i < cases.size(); ++i) {
    auto tree = json::DecodeStrict(cases[i], json::Limits(1 << 16, 16, {json::DepthRule::Scalars::kDoNotCount,
                                                                        json::DepthRule::Root::kLevel0}));
    ASSERT_TRUE(tree);
    const bool ours = static_cast<bool>(ValidateRoot(*tree));
    EXPECT_EQ(ours, oracle[i]) << cases[i];
    valid += ours ? 1 : 0;
  }
  // The goldens are valid and most edits are not: both verdicts occur.
  EXPECT_GE(valid, std::size(kGoldenDocuments));
  EXPECT_LT(valid, cases.size() / 2);
}

}  // namespace
}  // namespace kiv::p2p::ruzozarcontrolv1

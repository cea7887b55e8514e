#include "contract/validation/registry.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "base/json/json.h"

namespace kiv::contract::validation {
namespace {

using contractset::ContractId;
using contractset::FileSource;
using contractset::InMemory;

json::Value J(std::string_view text) { return DecodeJSONValue(text).value(); }

std::string RegistryFile(const std::vector<std::pair<std::string, std::string>>& resources,
                         const std::vector<std::string>& trusted, bool offline = true) {
  std::string out = std::string(R"({"schemaVersion":1,"offlineOnly":)") + (offline ? "true" : "false") +
                    R"(,"wireUriPolicy":{"aliasesAllowed":false},"resources":[)";
  for (size_t i = 0; i < resources.size(); ++i) {
    out += (i ? "," : "") + std::string(R"({"id":")") + ContractId(resources[i].first) + R"(","path":")" +
           resources[i].second + R"("})";
  }
  out += R"(],"trustedEntries":[)";
  for (size_t i = 0; i < trusted.size(); ++i) {
    out += (i ? "," : "") + std::string(R"({"uri":")") + ContractId(trusted[i]) + R"(","path":"x"})";
  }
  return out + "]}";
}

// A small set: a trusted entry that refers to a shared definition, and a resource that is not a
// trusted entry.
FileSource SmallSet() {
  const std::string common = R"({"$id":")" + ContractId("/contracts/client/t/v1/common") +
                             R"(","$defs":{"Port":{"type":"integer","minimum":1,"maximum":65535},
                               "Deep":{"type":"object","properties":{"a":{"type":"array","items":{"$ref":"#/$defs/Port"}}}}}})";
  const std::string entry = R"({"type":"object","required":["port"],"additionalProperties":false,
      "properties":{"port":{"$ref":"/contracts/client/t/v1/common#/$defs/Port"},
                    "deep":{"$ref":"/contracts/client/t/v1/common#/$defs/Deep"}}})";
  const std::string outside = R"({"$ref":"https://elsewhere.test/x"})";
  return InMemory({
      {"schemas/tooling/schema-registry.json",
       RegistryFile({{"/contracts/client/t/v1/common", "clients/contract/t/v1/common.schema.json"},
                     {"/contracts/client/entries/t/v1/entry", "clients/contract/entries/t/v1/entry.schema.json"},
                     {"/contracts/client/entries/t/v1/outside", "clients/contract/entries/t/v1/outside.schema.json"}},
                    {"/contracts/client/entries/t/v1/entry"})},
      {"schemas/t/v1/common.schema.json", common},
      {"schemas/entries/t/v1/entry.schema.json", entry},
      {"schemas/entries/t/v1/outside.schema.json", outside},
  });
}

TEST(RegistryTest, ValidatesEntriesResourcesAndFragments) {
  auto reg = Registry::Load(SmallSet());
  ASSERT_TRUE(reg) << reg.error().Text();
  const std::string entry = ContractId("/contracts/client/entries/t/v1/entry");
  const std::string common = ContractId("/contracts/client/t/v1/common");
  EXPECT_EQ((*reg)->Validate(entry, J(R"({"port":22})")), Valid());
  EXPECT_EQ((*reg)->Validate(entry, J(R"({"port":0})")), Invalid("INVALID_SCHEMA"));
  // A constraint that fails deep inside the document still reports the root.
  EXPECT_EQ((*reg)->Validate(entry, J(R"({"port":22,"deep":{"a":[1,2,70000]}})")), Invalid("INVALID_SCHEMA"));
  // A resource that is not a trusted entry validates like one.
  EXPECT_EQ((*reg)->Validate(common, J(R"(5)")), Valid());
  // A fragment id validates against the named sub-schema and is cached on its own.
  const size_t before = (*reg)->CompiledCount();
  EXPECT_EQ((*reg)->Validate(common + "#/$defs/Port", J("22")), Valid());
  EXPECT_EQ((*reg)->Validate(common + "#/$defs/Port", J("\"22\"")), Invalid("INVALID_SCHEMA"));
  EXPECT_EQ((*reg)->CompiledCount(), before + 1);
  EXPECT_TRUE((*reg)->IsKnown(common + "#/$defs/Nothing"));
  EXPECT_EQ((*reg)->Validate(common + "#/$defs/Nothing", J("1")), Invalid("UNKNOWN_TRUSTED_ENTRY"));
}

TEST(RegistryTest, UnknownIds) {
  auto reg = Registry::Load(SmallSet());
  ASSERT_TRUE(reg);
  for (const std::string& id :
       {std::string("/contracts/client/entries/t/v1/entry"), std::string("entries/t/v1/entry"),
        std::string("https://other.test/contracts/client/entries/t/v1/entry"),
        ContractId("/contracts/client/entries/t/v1/missing"), ContractId("/contracts/client/entries/t/v1/entry/"),
        std::string("not a uri")}) {
    EXPECT_FALSE((*reg)->IsKnown(id)) << id;
    EXPECT_EQ((*reg)->Validate(id, J("{}")), Invalid("UNKNOWN_TRUSTED_ENTRY")) << id;
  }
}

TEST(RegistryTest, ACompileFailureIsReportedAndNotCached) {
  auto reg = Registry::Load(SmallSet());
  ASSERT_TRUE(reg);
  const std::string outside = ContractId("/contracts/client/entries/t/v1/outside");
  ASSERT_TRUE((*reg)->IsKnown(outside));
  const size_t before = (*reg)->CompiledCount();
  EXPECT_EQ((*reg)->Validate(outside, J("1")), Invalid("UNKNOWN_TRUSTED_ENTRY"));
  EXPECT_EQ((*reg)->Validate(outside, J("1")), Invalid("UNKNOWN_TRUSTED_ENTRY"));
  EXPECT_EQ((*reg)->CompiledCount(), before);
  auto err = (*reg)->Compile(outside);
  ASSERT_FALSE(err);
  EXPECT_TRUE(Is(err.error(), ErrExternalLoadingDisabled()));
}

TEST(RegistryTest, BuildFailures) {
  const std::string reg_path = "schemas/tooling/schema-registry.json";
  const std::pair<std::string, std::string> a = {"/contracts/client/t/a", "clients/contract/t/a.schema.json"};
  struct Case {
    std::vector<std::pair<std::string, std::string>> files;
    std::string error;
  } cases[] = {
      {{}, "schema registry missing: schemas/tooling/schema-registry.json"},
      {{{reg_path, RegistryFile({a}, {}, false)}, {"schemas/t/a.schema.json", "true"}},
       "schema registry is not offline-only"},
      {{{reg_path, RegistryFile({a}, {})}}, "schema asset missing: clients/contract/t/a.schema.json"},
      {{{reg_path, RegistryFile({a}, {})}, {"schemas/t/a.schema.json", "{"}},
       "schema asset invalid: clients/contract/t/a.schema.json"},
      {{{reg_path, RegistryFile({a, {"/contracts/client/t/a", "clients/contract/t/b.schema.json"}}, {})},
        {"schemas/t/a.schema.json", "true"},
        {"schemas/t/b.schema.json", "true"}},
       "schema registry duplicate: " + ContractId("/contracts/client/t/a")},
  };
  for (const auto& c : cases) {
    auto reg = Registry::Load(InMemory(c.files));
    ASSERT_FALSE(reg) << c.error;
    EXPECT_EQ(reg.error().Text(), c.error);
  }
  // The asset path is cleaned after the prefix is cut.
  auto cleaned = Registry::Load(InMemory({{reg_path, RegistryFile({{"/contracts/client/t/a", "clients/contract/t/x/../a.schema.json"}}, {})},
                                          {"schemas/t/a.schema.json", "true"}}));
  EXPECT_TRUE(cleaned) << cleaned.error().Text();
}

TEST(RegistryTest, BuildOutcomeIsKeptForEveryLaterCall) {
  std::atomic<int> reads{0};
  FileSource dup = InMemory({{"schemas/tooling/schema-registry.json",
                              RegistryFile({{"/contracts/client/t/a", "clients/contract/t/a.schema.json"},
                                            {"/contracts/client/t/a", "clients/contract/t/a.schema.json"}},
                                           {})},
                             {"schemas/t/a.schema.json", "true"}});
  RegistryOnce once([&](std::string_view path) {
    ++reads;
    return dup(path);
  });
  std::vector<std::thread> threads;
  std::vector<std::string> texts(4);
  for (int i = 0; i < 4; ++i) {
    threads.emplace_back([&, i] {
      auto r = once.Get();
      texts[i] = r ? "ok" : r.error().Text();
    });
  }
  for (auto& t : threads) t.join();
  const int after_first = reads.load();
  for (const std::string& t : texts) EXPECT_EQ(t, "schema registry duplicate: " + ContractId("/contracts/client/t/a"));
  EXPECT_FALSE(once.Get());
  EXPECT_EQ(reads.load(), after_first);  // never built again
}

TEST(RegistryTest, ConcurrentCompilesAndValidations) {
  auto reg = Registry::Load(SmallSet());
  ASSERT_TRUE(reg);
  const std::string entry = ContractId("/contracts/client/entries/t/v1/entry");
  const std::string port = ContractId("/contracts/client/t/v1/common#/$defs/Port");
  const json::Value good = J(R"({"port":22,"deep":{"a":[1,2,3]}})");
  const json::Value bad = J(R"({"port":22,"deep":{"a":[1,0]}})");
  std::atomic<int> wrong{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 200; ++i) {
        const std::string& id = (i + t) % 2 ? entry : port;
        if (id == entry) {
          if (!(*reg)->Validate(id, good).OK || (*reg)->Validate(id, bad).OK) ++wrong;
        } else if (!(*reg)->Validate(id, J("80")).OK) {
          ++wrong;
        }
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(wrong.load(), 0);
  EXPECT_EQ((*reg)->CompiledCount(), 2u);  // each id compiled once
}

TEST(RegistryTest, ResultAsJSON) {
  const json::WriteOptions w;
  EXPECT_EQ(json::Encode(ToJSON(Valid()), w), R"({"valid":true})");
  EXPECT_EQ(json::Encode(ToJSON(Invalid("INVALID_SCHEMA")), w), R"({"valid":false,"code":"INVALID_SCHEMA"})");
  EXPECT_EQ(json::Encode(ToJSON(Invalid("FORBIDDEN_SECURITY_NODE", "/a")), w),
            R"({"valid":false,"code":"FORBIDDEN_SECURITY_NODE","pointer":"/a"})");
}

TEST(RegistryTest, SafePointerAndDecode) {
  EXPECT_EQ(SafePointer({"a/b~c", "0"}), "/a~1b~0c/0");
  EXPECT_EQ(SafePointer({}), "");
  auto trailing = DecodeJSONValue("1 2");
  ASSERT_FALSE(trailing);
  EXPECT_EQ(trailing.error().Text(), "trailing json value");
  EXPECT_TRUE(Is(trailing.error(), ErrTrailingJSONValue()));
  auto ok = DecodeJSONValue("{}  \n");
  ASSERT_TRUE(ok);
  EXPECT_TRUE(ok->is_object());
  EXPECT_FALSE(DecodeJSONValue(""));
  EXPECT_FALSE(DecodeJSONValue("[1,"));
  auto number = DecodeJSONValue("1.50e+3");
  ASSERT_TRUE(number);
  EXPECT_EQ(*number->if_number(), "1.50e+3");
}

TEST(RegistryTest, DefaultRegistryOverTheEmbeddedSet) {
  auto a = DefaultRegistry();
  auto b = DefaultRegistry();
  ASSERT_TRUE(a) << a.error().Text();
  ASSERT_TRUE(b);
  EXPECT_EQ(*a, *b);
  EXPECT_EQ((*a)->Resources().size(), 167u);  // with the local graph documents
  // The client-connect v3 command and reply entries among them.
  EXPECT_EQ((*a)->TrustedEntries().size(), 85u);
  EXPECT_NE((*a)->Validate(ContractId("/contracts/client/entries/client-connect/v3/command"), J("{}")),
            Invalid("UNKNOWN_TRUSTED_ENTRY"));
  EXPECT_NE((*a)->Validate(ContractId("/contracts/client/entries/client-connect/v3/reply"), J("{}")),
            Invalid("UNKNOWN_TRUSTED_ENTRY"));
  // A family that is not defined yet refuses every document.
  EXPECT_EQ((*a)->Validate(ContractId("/contracts/client/entries/v1/sync-blob"), J("{}")), Invalid("INVALID_SCHEMA"));
}

}  // namespace
}  // namespace kiv::contract::validation

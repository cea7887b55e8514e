#include "p2p/rdpcapability/rdpcapability.h"

#include <optional>

#include <gtest/gtest.h>

#include "platform/filesecurity/filesecurity.h"
#include "platform/roots/temp_root_testing.h"

namespace kiv::p2p::rdpcapability {
namespace {

const std::map<std::string, std::string> kAll = {
    {"rdp", "127.0.0.1:3389"}, {"vnc", "127.0.0.1:5900"}, {"stream", "127.0.0.1:3391"}};

// A registry store whose CurrentVersion key holds `edition` (the key without the value for none;
// no key at all without make_key).
struct EditionStore {
  platform::TempRoot root;
  platform::Registry registry;
  explicit EditionStore(platform::TempRoot r) : root(std::move(r)), registry(root.roots().RegistryStore()) {}
};

EditionStore Make(std::optional<platform::RegistryValue> edition, bool make_key = true) {
  auto root = platform::TempRoot::Make(true);
  EXPECT_TRUE(root);
  EditionStore s(std::move(*root));
  if (make_key) {
    auto sd = platform::ParseSDDL("O:SYG:SYD:P(A;;GA;;;SY)(A;;GA;;;BA)(A;;GR;;;BU)");
    EXPECT_TRUE(sd);
    auto key = s.registry.Create(platform::Hive::LocalMachine(), kCurrentVersionKey, *sd);
    EXPECT_TRUE(key) << key.error().Text();
    if (edition) {
      EXPECT_TRUE(key->Set("EditionID", *edition));
    }
  }
  return s;
}

TEST(RdpCapability, EditionsTable) {
  struct Row {
    const char* edition;
    bool unsupported;
  };
  const Row rows[] = {
      {"Core", true},           {" CORE ", true},         {"core", true},
      {"CoreN", true},          {"\tcoren\n", true},      {"CoreSingleLanguage", true},
      {"CoreCountrySpecific", true},                      {"Professional", false},
      {"Enterprise", false},    {"ServerStandard", false}, {"", false},
      {"Core Single", false},   {"CoreNX", false},        {"Cor", false},
  };
  for (const Row& r : rows) EXPECT_EQ(IsUnsupportedEdition(r.edition), r.unsupported) << "edition " << r.edition;
}

TEST(RdpCapability, TargetsReadTheRegistryEachCall) {
  struct Row {
    const char* name;
    std::optional<platform::RegistryValue> value;
    bool make_key;
    bool rdp_kept;
  };
  const Row rows[] = {
      {"core with spaces", platform::RegistryValue::String(" CORE "), true, false},
      {"CoreN", platform::RegistryValue::String("CoreN"), true, false},
      {"Professional", platform::RegistryValue::String("Professional"), true, true},
      {"value absent", std::nullopt, true, true},
      {"key absent", std::nullopt, false, true},
      {"value of another type", platform::RegistryValue::Dword(1), true, true},
  };
  for (const Row& r : rows) {
    EditionStore s = Make(r.value, r.make_key);
    std::map<std::string, std::string> got = Targets(s.registry, kAll);
    EXPECT_EQ(got.count("rdp") == 1, r.rdp_kept) << r.name;
    EXPECT_EQ(got.count("vnc"), 1u) << r.name;
    EXPECT_EQ(got.count("stream"), 1u) << r.name;
    EXPECT_EQ(UnsupportedEdition(s.registry), !r.rdp_kept) << r.name;
  }
  // The edition is read again at each call: changing it changes the next answer.
  EditionStore s = Make(platform::RegistryValue::String("Professional"));
  EXPECT_EQ(Targets(s.registry, kAll).count("rdp"), 1u);
  auto key = s.registry.Open(platform::Hive::LocalMachine(), kCurrentVersionKey);
  ASSERT_TRUE(key);
  ASSERT_TRUE(key->Set("EditionID", platform::RegistryValue::String("Core")));
  EXPECT_EQ(Targets(s.registry, kAll).count("rdp"), 0u);
  EXPECT_EQ(EditionID(s.registry), "Core");
}

}  // namespace
}  // namespace kiv::p2p::rdpcapability

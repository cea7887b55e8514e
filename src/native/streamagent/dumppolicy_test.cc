#include "native/streamagent/dumppolicy.h"

#include <functional>

#include <gtest/gtest.h>

#include "platform/filesecurity/filesecurity.h"
#include "platform/roots/temp_root_testing.h"

namespace kiv::native::streamagent {
namespace {

using platform::Hive;
using platform::RegistryValue;

constexpr std::string_view kAgent = "KIVHostStreamAgent.exe";
constexpr std::string_view kNotice = "KIVHostSecureNotice.exe";
const std::string kWer = "Software\\Microsoft\\Windows\\Windows Error Reporting";
const std::string kNt = "Software\\Microsoft\\Windows NT\\CurrentVersion";

class DumpPolicyTest : public ::testing::Test {
 public:
  void SetUp() override {
    auto root = platform::TempRoot::Make();
    ASSERT_TRUE(root.has_value());
    root_.emplace(std::move(*root));
    registry_.emplace(root_->roots().RegistryStore());
  }
  platform::RegistryKey Key(const std::string& path) {
    auto key = registry_->Create(Hive::LocalMachine(), path, *platform::ParseSDDL("O:SYD:P(A;;GA;;;SY)"));
    EXPECT_TRUE(key.has_value()) << path;
    return *key;
  }
  // The settings under which both probes pass.
  void Clean() {
    ASSERT_TRUE(Key(kWer + "\\ExcludedApplications").Set(kAgent, RegistryValue::String("1")).has_value());
    ASSERT_TRUE(Key(kWer + "\\ExcludedApplications").Set(kNotice, RegistryValue::String("1")).has_value());
    ASSERT_TRUE(Key(kNt + "\\AeDebug\\AutoExclusionList").Set(kNotice, RegistryValue::Dword(1)).has_value());
    Key(kNt + "\\Image File Execution Options");
    Key(kNt + "\\SilentProcessExit");
  }
  std::optional<platform::TempRoot> root_;
  std::optional<platform::Registry> registry_;
};

TEST_F(DumpPolicyTest, ExcludedAndNotCollectedIsClean) {
  Clean();
  EXPECT_TRUE(DumpPolicyClean(*registry_, kAgent));
  EXPECT_TRUE(DumpPolicyClean(*registry_, kNotice));
  EXPECT_TRUE(NoticeDebuggerPolicyClean(*registry_, kNotice));
  // An empty LocalDumps key, or one for other programs, is still clean.
  Key(kWer + "\\LocalDumps\\other.exe");
  EXPECT_TRUE(DumpPolicyClean(*registry_, kAgent));
}

TEST_F(DumpPolicyTest, EachExposureIsSeen) {
  struct Case {
    const char* what;
    std::function<void(DumpPolicyTest&)> change;
    bool agent_clean, notice_clean;
  } cases[] = {
      {"LocalDumps holds a value",
       [](DumpPolicyTest& t) { (void)t.Key(kWer + "\\LocalDumps").Set("DumpType", RegistryValue::Dword(2)); }, false, false},
      {"LocalDumps has the agent's key", [](DumpPolicyTest& t) { t.Key(kWer + "\\LocalDumps\\kivhoststreamagent.exe"); },
       false, true},
      {"not excluded",
       [](DumpPolicyTest& t) { (void)t.Key(kWer + "\\ExcludedApplications").DeleteValue(kAgent); }, false, true},
      {"excluded by a DWORD",
       [](DumpPolicyTest& t) { (void)t.Key(kWer + "\\ExcludedApplications").Set(kAgent, RegistryValue::Dword(1)); }, false,
       true},
      {"excluded by an over-long text",
       [](DumpPolicyTest& t) {
         (void)t.Key(kWer + "\\ExcludedApplications").Set(kAgent, RegistryValue::String(std::string(32767, 'x')));
       },
       false, true},
      {"auto-exclusion 0",
       [](DumpPolicyTest& t) { (void)t.Key(kNt + "\\AeDebug\\AutoExclusionList").Set(kNotice, RegistryValue::Dword(0)); },
       true, false},
      {"an image options key", [](DumpPolicyTest& t) { t.Key(kNt + "\\Image File Execution Options\\" + std::string(kNotice)); },
       true, false},
      {"a silent exit key", [](DumpPolicyTest& t) { t.Key(kNt + "\\SilentProcessExit\\" + std::string(kNotice)); }, true,
       false},
  };
  for (const auto& c : cases) {
    SetUp();
    Clean();
    c.change(*this);
    EXPECT_EQ(DumpPolicyClean(*registry_, kAgent), c.agent_clean) << c.what;
    EXPECT_EQ(DumpPolicyClean(*registry_, kNotice) && NoticeDebuggerPolicyClean(*registry_, kNotice), c.notice_clean)
        << c.what;
  }
  SetUp();
  EXPECT_FALSE(DumpPolicyClean(*registry_, kAgent)) << "no exclusion key at all";
  EXPECT_FALSE(NoticeDebuggerPolicyClean(*registry_, kNotice));
}

}  // namespace
}  // namespace kiv::native::streamagent

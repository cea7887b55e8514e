#include "host/streamtarget/dumppolicy.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "p2p/streamcredentialv1/streamcredential.h"
#include "platform/filesecurity/filesecurity.h"
#include "platform/registry/registry.h"
#include "platform/roots/temp_root_testing.h"

namespace kiv::host::streamtarget {
namespace {

using platform::AccessEntry;
using platform::Hive;
using platform::Registry;
using platform::RegistryValue;
using platform::RegistryView;
using platform::SecurityDescriptor;

std::string InView(std::string_view path, RegistryView view) { return platform::RegistryViewPath(path, view); }

SecurityDescriptor MachineKey() {
  Result<SecurityDescriptor> sd = platform::ParseSDDL("O:SYG:SYD:P(A;;KA;;;SY)(A;;KA;;;BA)(A;;KR;;;BU)");
  EXPECT_TRUE(sd);
  return *sd;
}

AccessEntry Entry(std::string sid, uint32_t mask, uint8_t flags = 0, uint8_t type = platform::kAceAccessAllowed) {
  return AccessEntry{type, static_cast<uint16_t>(8 + platform::SidLength(sid)), sid, mask, flags};
}

// A machine whose settings expose nothing, in both views: every program excluded from error
// reporting and from the debugger, and no capture key.
class DumpPolicyTest : public ::testing::Test {
 public:
  void SetUp() override {
    Result<platform::TempRoot> made = platform::TempRoot::Make(true);
    ASSERT_TRUE(made);
    root_.emplace(std::move(*made));
    registry_.emplace(root_->roots().RegistryStore());
    for (RegistryView view : {RegistryView::k64, RegistryView::k32}) {
      Result<platform::RegistryKey> wer = registry_->Create(Hive::LocalMachine(), InView(kWERExcludedKey, view), MachineKey());
      ASSERT_TRUE(wer);
      Result<platform::RegistryKey> dbg =
          registry_->Create(Hive::LocalMachine(), InView(kDebuggerExcludedKey, view), MachineKey());
      ASSERT_TRUE(dbg);
      for (std::string_view program : kProtectedPrograms) {
        ASSERT_TRUE(wer->Set(program, RegistryValue::String("1")));
        ASSERT_TRUE(dbg->Set(program, RegistryValue::Dword(1)));
      }
    }
  }

  platform::RegistryKey Key(std::string_view path, RegistryView view = RegistryView::k64) {
    Result<platform::RegistryKey> key = registry_->Create(Hive::LocalMachine(), InView(path, view), MachineKey());
    EXPECT_TRUE(key);
    return *key;
  }

  bool Warns() {
    return serviceDumpWarning([&](RegistryView view) { return serviceDumpPolicyView(*registry_, view); });
  }

  std::optional<platform::TempRoot> root_;
  std::optional<Registry> registry_;
};

TEST_F(DumpPolicyTest, AMachineExcludingEveryProgramDoesNotWarn) {
  EXPECT_FALSE(Warns());
  Result<DumpPolicyFacts> facts = serviceDumpPolicyView(*registry_, RegistryView::k32);
  ASSERT_TRUE(facts);
  for (size_t i = 0; i < kProtectedPrograms.size(); ++i) {
    EXPECT_TRUE(facts->wer_excluded[i] && facts->debugger_excluded[i] && !facts->captured[i]);
  }
  EXPECT_FALSE(facts->machine_capture);
}

// Each change alone, against the machine above.
TEST_F(DumpPolicyTest, EachExposingSettingWarns) {
  struct Case {
    std::string name;
    std::function<void(DumpPolicyTest&)> change;
    bool warns;
  };
  const std::vector<Case> cases = {
      {"no error-reporting exclusions key",
       [](DumpPolicyTest& t) {
         for (std::string_view p : kProtectedPrograms) ASSERT_TRUE(t.Key(kWERExcludedKey).DeleteValue(p));
         ASSERT_TRUE(t.registry_->DeleteKey(Hive::LocalMachine(), kWERExcludedKey));
       },
       true},
      {"an exclusion as a number, not text",
       [](DumpPolicyTest& t) { ASSERT_TRUE(t.Key(kWERExcludedKey).Set("kiv-ruri.exe", RegistryValue::Dword(1))); }, true},
      {"an exclusion text over 16,384 bytes",
       [](DumpPolicyTest& t) {
         ASSERT_TRUE(t.Key(kWERExcludedKey).Set("kiv-ruri.exe", RegistryValue::String(std::string(16385, 'x'))));
       },
       true},
      {"an exclusion text of 16,384 bytes",
       [](DumpPolicyTest& t) {
         ASSERT_TRUE(t.Key(kWERExcludedKey).Set("kiv-ruri.exe", RegistryValue::String(std::string(16384, 'x'))));
       },
       false},
      {"a debugger exclusion of 2",
       [](DumpPolicyTest& t) {
         ASSERT_TRUE(t.Key(kDebuggerExcludedKey).Set("KIVHostSecureNotice.exe", RegistryValue::Dword(2)));
       },
       true},
      {"a missing debugger exclusion",
       [](DumpPolicyTest& t) { ASSERT_TRUE(t.Key(kDebuggerExcludedKey).DeleteValue("KIVHostStreamWorker.exe")); }, true},
      {"an image options key for the agent",
       [](DumpPolicyTest& t) { t.Key(std::string(kImageOptionsKey) + "\\KIVHostStreamAgent.exe"); }, true},
      {"an image options key for another program",
       [](DumpPolicyTest& t) { t.Key(std::string(kImageOptionsKey) + "\\notepad.exe"); }, false},
      {"an empty local-dumps key", [](DumpPolicyTest& t) { t.Key(kLocalDumpsKey); }, false},
      {"a local-dumps key with a value",
       [](DumpPolicyTest& t) { ASSERT_TRUE(t.Key(kLocalDumpsKey).Set("DumpType", RegistryValue::Dword(2))); }, true},
      {"a local-dumps subkey for the worker",
       [](DumpPolicyTest& t) { t.Key(std::string(kLocalDumpsKey) + "\\KIVHostStreamWorker.exe"); }, true},
      {"a silent-exit subkey for the link",
       [](DumpPolicyTest& t) { t.Key(std::string(kSilentProcessExitKey) + "\\kiv-ruri.exe"); }, true},
      {"a silent-exit value in the 32-bit view only",
       [](DumpPolicyTest& t) {
         ASSERT_TRUE(t.Key(kSilentProcessExitKey, RegistryView::k32).Set("ReportingMode", RegistryValue::Dword(1)));
       },
       true},
      {"users may set values on the exclusions",
       [](DumpPolicyTest& t) {
         SecurityDescriptor sd = MachineKey();
         sd.dacl.push_back(Entry("S-1-5-32-545", 0x2));
         ASSERT_TRUE(t.Key(kWERExcludedKey).SetSecurity(sd));
       },
       true},
      {"a deny entry on the debugger exclusions",
       [](DumpPolicyTest& t) {
         SecurityDescriptor sd = MachineKey();
         sd.dacl.push_back(Entry("S-1-5-32-545", 0x2, 0, platform::kAceAccessDenied));
         ASSERT_TRUE(t.Key(kDebuggerExcludedKey).SetSecurity(sd));
       },
       true},
      {"an inherit-only writer entry",
       [](DumpPolicyTest& t) {
         SecurityDescriptor sd = MachineKey();
         sd.dacl.push_back(Entry("S-1-5-32-545", platform::kAccessGenericAll, 0x0A));
         ASSERT_TRUE(t.Key(kWERExcludedKey).SetSecurity(sd));
       },
       false},
      {"an owner that is a user",
       [](DumpPolicyTest& t) {
         SecurityDescriptor sd = MachineKey();
         sd.owner = "S-1-5-21-1-2-3-1001";
         ASSERT_TRUE(t.Key(kDebuggerExcludedKey).SetSecurity(sd));
       },
       true},
      {"an empty access list",
       [](DumpPolicyTest& t) {
         SecurityDescriptor sd = MachineKey();
         sd.dacl.clear();
         ASSERT_TRUE(t.Key(kWERExcludedKey).SetSecurity(sd));
       },
       true},
      {"the installer's inherited entries on the debugger exclusions",
       [](DumpPolicyTest& t) {
         SecurityDescriptor sd = MachineKey();
         sd.dacl.push_back(Entry(std::string(kTrustedInstallerSID), 0xF003F, 0x10));
         sd.dacl.push_back(Entry(std::string(kTrustedInstallerSID), platform::kAccessGenericAll, 0x1A));
         ASSERT_TRUE(t.Key(kDebuggerExcludedKey).SetSecurity(sd));
       },
       false},
      {"the installer's entry, not inherited, on the debugger exclusions",
       [](DumpPolicyTest& t) {
         SecurityDescriptor sd = MachineKey();
         sd.dacl.push_back(Entry(std::string(kTrustedInstallerSID), 0xF003F, 0));
         ASSERT_TRUE(t.Key(kDebuggerExcludedKey).SetSecurity(sd));
       },
       true},
      {"the installer's inherited entry on the error-reporting exclusions",
       [](DumpPolicyTest& t) {
         SecurityDescriptor sd = MachineKey();
         sd.dacl.push_back(Entry(std::string(kTrustedInstallerSID), 0xF003F, 0x10));
         ASSERT_TRUE(t.Key(kWERExcludedKey).SetSecurity(sd));
       },
       true},
  };
  for (const Case& c : cases) {
    TearDown();
    SetUp();
    ASSERT_FALSE(Warns()) << "baseline before " << c.name;
    c.change(*this);
    EXPECT_EQ(Warns(), c.warns) << c.name;
  }
}

TEST_F(DumpPolicyTest, AReadErrorIsCustodyAndWarns) {
  Result<DumpPolicyFacts> facts = serviceCapturePolicyFacts([](std::string_view path) -> Result<KeyPresence> {
    if (path == kSilentProcessExitKey) return Fail(Error::New("access denied"));
    return KeyPresence{};
  });
  ASSERT_FALSE(facts);
  EXPECT_TRUE(Is(facts.error(), p2p::streamcredentialv1::CodeError(p2p::streamcredentialv1::Code::kCustody)));
  EXPECT_TRUE(serviceDumpWarning(nullptr));
  // A view that fails after a clean one still warns; so does one failing only in the 32-bit view.
  EXPECT_TRUE(serviceDumpWarning([&](RegistryView view) -> Result<DumpPolicyFacts> {
    if (view == RegistryView::k32) return Fail(Error::New("unreadable"));
    return serviceDumpPolicyView(*registry_, view);
  }));
}

TEST(SanitizeEnvironmentTest, RemovesTheListedNamesAsSpelled) {
  std::vector<std::string> removed;
  sanitizeServiceLoggingEnvironment({"SSLKEYLOGFILE=/k", "sslkeylogfile=/k2", "kiv_trace=1", "PATH=/bin",
                                     "=C:=C:\\", "WLOG_LEVEL=TRACE", "Openssl_Conf=/x", "FREERDPX=1", "NOVALUE"},
                                    [&](const std::string& name) { removed.push_back(name); });
  EXPECT_EQ(removed, (std::vector<std::string>{"SSLKEYLOGFILE", "sslkeylogfile", "kiv_trace", "WLOG_LEVEL",
                                               "Openssl_Conf"}));
}

}  // namespace
}  // namespace kiv::host::streamtarget

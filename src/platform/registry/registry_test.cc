#include "platform/registry/registry.h"

#include <sys/wait.h>
#include <unistd.h>

#include <optional>
#include <thread>

#include <gtest/gtest.h>

#include "base/clock/clock.h"
#include "base/durable/durable.h"
#include "base/durable/lock_file.h"
#include "platform/roots/temp_root_testing.h"
#include "platform/winerror/winerror.h"

namespace kiv::platform {
namespace {

constexpr std::string_view kKey = "Software\\KIV\\Host\\ServiceBootstrap";

TEST(Registry, TypedValuesSurviveAReopen) {
  Result<TempRoot> root = TempRoot::Make(true);
  ASSERT_TRUE(root);
  Registry reg(root->roots().RegistryStore());
  Result<SecurityDescriptor> sd = ParseSDDL("O:SYG:SYD:P(A;;GA;;;SY)(A;;GA;;;BA)(A;;GR;;;BU)");
  ASSERT_TRUE(sd);
  Result<RegistryKey> key = reg.Create(Hive::LocalMachine(), kKey, *sd);
  ASSERT_TRUE(key) << key.error().Text();
  ASSERT_TRUE(key->Set("SourcePID", RegistryValue::String("4242")));
  ASSERT_TRUE(key->Set("Path", {kRegExpandSz, ToBytes("%ProgramFiles%\\KIV")}));
  ASSERT_TRUE(key->Set("Count", RegistryValue::Dword(0x01020304)));
  ASSERT_TRUE(key->Set("Big", RegistryValue::Qword(0x1122334455667788ull)));
  ASSERT_TRUE(key->Set("Blob", {kRegBinary, ToBytes(std::string("\0\1\2", 3))}));
  ASSERT_TRUE(key->Flush());

  Result<RegistryKey> again = reg.Open(Hive::LocalMachine(), "software\\kiv\\HOST\\servicebootstrap");
  ASSERT_TRUE(again) << "key names ignore case";
  EXPECT_EQ(*again->QueryString("sourcepid"), "4242");
  EXPECT_EQ(*again->QueryString("Path"), "%ProgramFiles%\\KIV");
  EXPECT_EQ(*again->QueryDword("Count"), 0x01020304u);
  EXPECT_EQ(again->Query("Big")->data, RegistryValue::Qword(0x1122334455667788ull).data);
  EXPECT_EQ(again->Query("Big")->type, kRegQword);
  EXPECT_EQ(again->Query("Blob")->data.size(), 3u);
  Result<std::string> wrong = again->QueryString("Count");
  ASSERT_FALSE(wrong);
  EXPECT_EQ(WinErrorOf(wrong.error()), 1804u);

  ASSERT_TRUE(again->DeleteValue("SourcePID"));
  Result<RegistryValue> gone = again->Query("SourcePID");
  ASSERT_FALSE(gone);
  EXPECT_EQ(WinErrorOf(gone.error()), kErrorFileNotFound);
  EXPECT_EQ(WinErrorOf(again->DeleteValue("SourcePID").error()), kErrorFileNotFound);
  EXPECT_EQ(*again->ValueNames(), (std::vector<std::string>{"Path", "Count", "Big", "Blob"}));

  Result<SecurityDescriptor> back = again->Security();
  ASSERT_TRUE(back);
  EXPECT_EQ(back->owner, "S-1-5-18");
  EXPECT_TRUE(back->dacl_protected);
  EXPECT_EQ(back->dacl, sd->dacl);
  // Parents were created with the same descriptor.
  EXPECT_EQ(reg.Open(Hive::LocalMachine(), "Software\\KIV")->Security()->dacl, sd->dacl);
}

TEST(Registry, MissingKeysAndBadPaths) {
  Result<TempRoot> root = TempRoot::Make(true);
  ASSERT_TRUE(root);
  Registry reg(root->roots().RegistryStore());
  Result<RegistryKey> missing = reg.Open(Hive::LocalMachine(), kKey);
  ASSERT_FALSE(missing);
  EXPECT_EQ(WinErrorOf(missing.error()), kErrorFileNotFound);
  SecurityDescriptor sd = *ParseSDDL("O:SYD:P(A;;GA;;;SY)");
  for (const char* bad : {"", "Software\\\\KIV", "Software\\..\\x", "Software/KIV", "\\Software"}) {
    EXPECT_FALSE(reg.Create(Hive::LocalMachine(), bad, sd)) << bad;
  }
  // User hives are separate trees.
  ASSERT_TRUE(reg.Create(Hive::User("S-1-5-21-1-2-3-1000"), "Software\\KIV", sd));
  EXPECT_FALSE(reg.Open(Hive::LocalMachine(), "Software\\KIV"));
  EXPECT_FALSE(reg.Open(Hive::User("not-a-sid"), "Software\\KIV"));
  // A key with subkeys is not deleted; a leaf is.
  ASSERT_TRUE(reg.Create(Hive::LocalMachine(), "Software\\KIV\\Host", sd));
  EXPECT_EQ(*reg.Open(Hive::LocalMachine(), "Software\\KIV")->SubkeyNames(), std::vector<std::string>{"Host"});
  EXPECT_TRUE(reg.Open(Hive::LocalMachine(), "Software\\KIV\\Host")->SubkeyNames()->empty());
  {
    // A subkey whose record is damaged is not hidden from the listing.
    std::string record = root->roots().RegistryStore() + "/hklm/software/kiv/host/key.json";
    Result<Bytes> good = durable::ReadFileBounded(record, 1 << 20, durable::Links::kRefuse);
    ASSERT_TRUE(good);
    ASSERT_TRUE(durable::WriteFileAtomic(record, AsBytes(std::string_view("{\"name\":"))));
    EXPECT_FALSE(reg.Open(Hive::LocalMachine(), "Software\\KIV")->SubkeyNames());
    ASSERT_TRUE(durable::WriteFileAtomic(record, *good));
  }
  EXPECT_FALSE(reg.DeleteKey(Hive::LocalMachine(), "Software\\KIV"));
  EXPECT_TRUE(reg.DeleteKey(Hive::LocalMachine(), "Software\\KIV\\Host"));
  EXPECT_FALSE(reg.Open(Hive::LocalMachine(), "Software\\KIV\\Host"));
}

TEST(Registry, AWriteTooLargeToReadBackIsRefusedAndTheKeyKept) {
  Result<TempRoot> root = TempRoot::Make(true);
  ASSERT_TRUE(root);
  Registry reg(root->roots().RegistryStore());
  SecurityDescriptor sd = *ParseSDDL("O:SYD:P(A;;GA;;;SY)");
  Result<RegistryKey> key = reg.Create(Hive::LocalMachine(), "Software\\KIV", sd);
  ASSERT_TRUE(key);
  ASSERT_TRUE(key->Set("Kept", RegistryValue::Dword(7)));
  Status big = key->Set("Big", {kRegBinary, Bytes(1 << 20)});
  ASSERT_FALSE(big);
  EXPECT_EQ(WinErrorOf(big.error()), kErrorInvalidParameter);
  EXPECT_EQ(*key->QueryDword("Kept"), 7u);
  EXPECT_EQ(*key->ValueNames(), std::vector<std::string>{"Kept"});
  ASSERT_TRUE(key->Set("Fits", {kRegBinary, Bytes(1 << 16)}));
  EXPECT_EQ(key->Query("Fits")->data.size(), size_t{1} << 16);
}

TEST(Registry, KeySecurityReadsBackAsSet) {
  Result<TempRoot> root = TempRoot::Make(true);
  ASSERT_TRUE(root);
  Registry reg(root->roots().RegistryStore());
  Result<SecurityDescriptor> inherit = ParseSDDL("O:BAG:SYD:(A;CI;KA;;;SY)(A;OICI;KR;;;BU)");
  ASSERT_TRUE(inherit);
  ASSERT_EQ(inherit->dacl[1].flags, 3u);
  Result<RegistryKey> key = reg.Create(Hive::LocalMachine(), "Software\\KIV", *inherit);
  ASSERT_TRUE(key);
  Result<SecurityDescriptor> back = key->Security();
  ASSERT_TRUE(back);
  EXPECT_EQ(back->owner, "S-1-5-32-544");
  EXPECT_TRUE(back->dacl_present);
  EXPECT_FALSE(back->dacl_protected);
  EXPECT_EQ(back->dacl, inherit->dacl) << "inheritance flags are part of the access list";

  // A NULL DACL grants everyone everything; it must not read back as an empty one, which grants nothing.
  SecurityDescriptor null_dacl;
  null_dacl.owner = "S-1-5-18";
  null_dacl.dacl_present = false;
  ASSERT_TRUE(key->SetSecurity(null_dacl));
  back = reg.Open(Hive::LocalMachine(), "Software\\KIV")->Security();
  ASSERT_TRUE(back);
  EXPECT_FALSE(back->dacl_present);
  EXPECT_TRUE(back->dacl.empty());
}

TEST(Registry, AForeignEntryInAKeyFailsItsListingAndDeletion) {
  Result<TempRoot> root = TempRoot::Make(true);
  ASSERT_TRUE(root);
  Registry reg(root->roots().RegistryStore());
  SecurityDescriptor sd = *ParseSDDL("O:SYD:P(A;;GA;;;SY)");
  ASSERT_TRUE(reg.Create(Hive::LocalMachine(), "Software\\KIV", sd));
  // A link that cannot be resolved: neither call may throw, and neither may take it for nothing.
  std::string loop = root->roots().RegistryStore() + "/hklm/software/kiv/loop";
  ASSERT_EQ(symlink("loop", loop.c_str()), 0);
  EXPECT_FALSE(reg.Open(Hive::LocalMachine(), "Software\\KIV")->SubkeyNames());
  EXPECT_FALSE(reg.DeleteKey(Hive::LocalMachine(), "Software\\KIV"));
  EXPECT_TRUE(reg.Open(Hive::LocalMachine(), "Software\\KIV"));
  ASSERT_EQ(unlink(loop.c_str()), 0);
  EXPECT_TRUE(reg.Open(Hive::LocalMachine(), "Software\\KIV")->SubkeyNames()->empty());
  EXPECT_TRUE(reg.DeleteKey(Hive::LocalMachine(), "Software\\KIV"));
}

TEST(Registry, ConcurrentWritersLoseNoValue) {
  Result<TempRoot> root = TempRoot::Make(true);
  ASSERT_TRUE(root);
  Registry reg(root->roots().RegistryStore());
  SecurityDescriptor sd = *ParseSDDL("O:SYD:P(A;;GA;;;SY)");
  ASSERT_TRUE(reg.Create(Hive::LocalMachine(), "Software\\KIV", sd));
  std::vector<pid_t> children;
  for (int c = 0; c < 4; ++c) {
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      Result<RegistryKey> k = reg.Open(Hive::LocalMachine(), "Software\\KIV");
      for (int i = 0; i < 20; ++i) {
        if (!k || !k->Set("v" + std::to_string(c) + "-" + std::to_string(i), RegistryValue::Dword(i))) _exit(1);
      }
      _exit(0);
    }
    children.push_back(pid);
  }
  for (pid_t pid : children) {
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  }
  EXPECT_EQ(reg.Open(Hive::LocalMachine(), "Software\\KIV")->ValueNames()->size(), 80u);
}

// A writer stuck holding a key's lock fails the others after ten seconds instead of hanging them.
TEST(Registry, AKeyLockHeldTooLongFailsTheChange) {
  Result<TempRoot> root = TempRoot::Make(true);
  ASSERT_TRUE(root);
  FakeClock clock;
  Registry reg(root->roots().RegistryStore(), &clock);
  Result<SecurityDescriptor> sd = ParseSDDL("O:SYG:SYD:P(A;;GA;;;SY)(A;;GA;;;BA)");
  ASSERT_TRUE(sd);
  Result<RegistryKey> key = reg.Create(Hive::LocalMachine(), "Software\\KIV", *sd);
  ASSERT_TRUE(key) << key.error().Text();
  Result<durable::LockFile> held =
      durable::LockFile::TryLock(root->roots().RegistryStore() + "/hklm/software/kiv/key.lock");
  ASSERT_TRUE(held) << held.error().Text();

  std::optional<Status> result;
  std::thread writer([&] { result = key->Set("Value", RegistryValue::Dword(1)); });
  Duration waited{};
  while (waited < std::chrono::seconds(10)) {
    ASSERT_TRUE(clock.WaitForTimers(1));
    clock.Advance(std::chrono::milliseconds(500));
    waited += std::chrono::milliseconds(500);
  }
  writer.join();
  ASSERT_TRUE(result.has_value());
  ASSERT_FALSE(*result);
  EXPECT_EQ(WinErrorOf(result->error()), kErrorLockViolation);
  EXPECT_FALSE(key->Query("Value")) << "nothing was written";

  // Released, the change goes through.
  held->Unlock();
  EXPECT_TRUE(key->Set("Value", RegistryValue::Dword(1)));
  EXPECT_EQ(*key->QueryDword("Value"), 1u);
}

// The 32-bit view of HKLM\Software lies under WOW6432Node; a key made only there is not in the
// 64-bit view, and keys outside Software are the same in both.
TEST(Registry, TheThirtyTwoBitViewOfSoftware) {
  EXPECT_EQ(RegistryViewPath("Software\\A\\B", RegistryView::k32), "Software\\WOW6432Node\\A\\B");
  EXPECT_EQ(RegistryViewPath("SOFTWARE", RegistryView::k32), "SOFTWARE\\WOW6432Node");
  EXPECT_EQ(RegistryViewPath("Software\\A", RegistryView::k64), "Software\\A");
  EXPECT_EQ(RegistryViewPath("SoftwareX\\A", RegistryView::k32), "SoftwareX\\A");
  EXPECT_EQ(RegistryViewPath("System\\A", RegistryView::k32), "System\\A");

  Result<TempRoot> root = TempRoot::Make(true);
  ASSERT_TRUE(root);
  Registry reg(root->roots().RegistryStore());
  Result<SecurityDescriptor> sd = ParseSDDL("O:SYG:SYD:P(A;;GA;;;SY)");
  ASSERT_TRUE(sd);
  ASSERT_TRUE(reg.Create(Hive::LocalMachine(), "Software\\WOW6432Node\\Only32", *sd));
  ASSERT_TRUE(reg.Create(Hive::LocalMachine(), "System\\Shared", *sd));
  EXPECT_TRUE(reg.Open("Software\\Only32", RegistryView::k32));
  Result<RegistryKey> native = reg.Open("Software\\Only32", RegistryView::k64);
  ASSERT_FALSE(native);
  EXPECT_TRUE(IsWinError(native.error(), kErrorFileNotFound));
  EXPECT_TRUE(reg.Open("System\\Shared", RegistryView::k32));
  EXPECT_TRUE(reg.Open("System\\Shared", RegistryView::k64));
}

}  // namespace
}  // namespace kiv::platform

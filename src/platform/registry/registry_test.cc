#include "platform/registry/registry.h"

#include <grp.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cstdio>
#include <optional>
#include <thread>

#include <gtest/gtest.h>

#include "base/clock/clock.h"
#include "base/durable/durable.h"
#include "base/durable/lock_file.h"
#include "platform/filesecurity/filesecurity.h"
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

// Someone who may make subkeys of a key can swap a subkey's folder for a link to another folder:
// no operation through that name may make or remove a file where the link leads.
TEST(Registry, AKeyFolderSwappedForALinkTouchesNothingWhereItLeads) {
  // By path the link is refused; a handle opened before the swap still reaches its own key, now
  // under the name it was moved to, as a handle reaches the key it opened.
  struct Case {
    const char* name;
    Status (*run)(const Registry& reg, const RegistryKey& planted);
    bool through_handle;
  };
  const Case cases[] = {
      {"create below it",
       [](const Registry& reg, const RegistryKey&) -> Status {
         Result<RegistryKey> k = reg.Create(Hive::LocalMachine(), "Software\\KIV\\Planted\\Sub", *ParseSDDL("O:SYD:P(A;;GA;;;SY)"));
         if (!k) return Fail(k.error());
         return Ok();
       },
       false},
      {"set a value through a key opened before",
       [](const Registry&, const RegistryKey& planted) { return planted.Set("V", RegistryValue::Dword(1)); }, true},
      {"set its security",
       [](const Registry&, const RegistryKey& planted) { return planted.SetSecurity(*ParseSDDL("O:SYD:P(A;;GA;;;SY)")); },
       true},
      {"delete it",
       [](const Registry& reg, const RegistryKey&) { return reg.DeleteKey(Hive::LocalMachine(), "Software\\KIV\\Planted"); },
       false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Result<TempRoot> root = TempRoot::Make(true);
    ASSERT_TRUE(root);
    Registry reg(root->roots().RegistryStore());
    SecurityDescriptor sd = *ParseSDDL("O:SYD:P(A;;GA;;;SY)");
    Result<RegistryKey> planted = reg.Create(Hive::LocalMachine(), "Software\\KIV\\Planted", sd);
    ASSERT_TRUE(planted) << planted.error().Text();
    const std::string elsewhere = root->path() + "/elsewhere";
    ASSERT_EQ(mkdir(elsewhere.c_str(), 0700), 0);
    const std::string folder = root->roots().RegistryStore() + "/hklm/software/kiv/planted";
    const std::string moved = root->path() + "/moved";
    ASSERT_EQ(rename(folder.c_str(), moved.c_str()), 0);
    ASSERT_EQ(symlink(elsewhere.c_str(), folder.c_str()), 0);
    EXPECT_EQ(static_cast<bool>(c.run(reg, *planted)), c.through_handle);
    struct stat st {};
    EXPECT_NE(lstat((elsewhere + "/key.lock").c_str(), &st), 0) << "a lock file was made through the link";
    EXPECT_NE(lstat((elsewhere + "/key.json").c_str(), &st), 0);
    EXPECT_NE(lstat((elsewhere + "/sub").c_str(), &st), 0);
    EXPECT_EQ(lstat((moved + "/key.json").c_str(), &st), 0) << "the key itself was lost";
  }
}

TEST(Registry, AHandleChangesItsOwnKeyAfterAnotherKeyIsRenamedIntoItsPlace) {
  Result<TempRoot> root = TempRoot::Make(true);
  ASSERT_TRUE(root);
  Registry reg(root->roots().RegistryStore());
  SecurityDescriptor sd = *ParseSDDL("O:SYD:P(A;;GA;;;SY)");
  Result<RegistryKey> open = reg.Create(Hive::LocalMachine(), "Software\\KIV\\Open", sd);
  Result<RegistryKey> guarded = reg.Create(Hive::LocalMachine(), "Software\\KIV\\Guarded", sd);
  ASSERT_TRUE(open && guarded);
  ASSERT_TRUE(guarded->Set("Keep", RegistryValue::Dword(7)));
  // Someone who may rename entries of the parent folder moves the guarded key's folder to the
  // open key's name: the open key's handle must not change, nor delete, the guarded key's values.
  const std::string kiv = root->roots().RegistryStore() + "/hklm/software/kiv";
  ASSERT_EQ(rename((kiv + "/open").c_str(), (kiv + "/was-open").c_str()), 0);
  ASSERT_EQ(rename((kiv + "/guarded").c_str(), (kiv + "/open").c_str()), 0);
  ASSERT_TRUE(open->Set("Keep", RegistryValue::Dword(1)));
  ASSERT_TRUE(open->SetSecurity(*ParseSDDL("O:SYD:P(A;;GA;;;SY)(A;;KR;;;BU)")));
  Result<RegistryKey> swapped = reg.Open(Hive::LocalMachine(), "Software\\KIV\\Open");
  ASSERT_TRUE(swapped) << swapped.error().Text();
  EXPECT_EQ(*swapped->QueryDword("Keep"), 7u);
  Result<SecurityDescriptor> guarded_sd = swapped->Security();
  ASSERT_TRUE(guarded_sd);
  EXPECT_EQ(guarded_sd->dacl.size(), 1u);
  EXPECT_EQ(*open->QueryDword("Keep"), 1u);
  Result<RegistryKey> own = reg.Open(Hive::LocalMachine(), "Software\\KIV\\Was-Open");
  ASSERT_TRUE(own) << own.error().Text();
  EXPECT_EQ(*own->QueryDword("Keep"), 1u);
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


// Accounts no one on the machine uses, to read the store as.
constexpr uid_t kReader = 4242;
constexpr uid_t kStranger = 4243;

// What an account other than the store's owner gets from a key: the Windows number of its open
// and first value read, of listing its subkeys and of a value write (0 for success).
struct Outcome {
  uint32_t read = 0;
  uint32_t list = 0;
  uint32_t write = 0;
  bool operator==(const Outcome&) const = default;
};

std::ostream& operator<<(std::ostream& os, const Outcome& o) {
  return os << "read " << o.read << ", list " << o.list << ", write " << o.write;
}

// Runs the three calls on the key in a child process running as uid (and its own gid, no
// supplementary groups). A read that succeeds must see the value 7 of "Value".
Outcome AsAccount(const Registry& reg, std::string_view path, uid_t uid) {
  int fds[2];
  if (pipe(fds) != 0) return {9999, 9999, 9999};
  pid_t pid = fork();
  if (pid == 0) {
    close(fds[0]);
    std::array<uint32_t, 3> out{9998, 9998, 9998};
    if (setgroups(0, nullptr) == 0 && setresgid(uid, uid, uid) == 0 && setresuid(uid, uid, uid) == 0) {
      Result<RegistryKey> key = reg.Open(Hive::LocalMachine(), path);
      if (!key) {
        out = {WinErrorOf(key.error()), WinErrorOf(key.error()), WinErrorOf(key.error())};
      } else {
        Result<uint32_t> v = key->QueryDword("Value");
        out[0] = v ? (*v == 7 ? 0 : 9997) : WinErrorOf(v.error());
        Result<std::vector<std::string>> names = key->SubkeyNames();
        out[1] = names ? (*names == std::vector<std::string>{"sub"} ? 0 : 9996) : WinErrorOf(names.error());
        Status set = key->Set("Written", RegistryValue::Dword(1));
        out[2] = set ? 0 : WinErrorOf(set.error());
      }
    }
    (void)!write(fds[1], out.data(), sizeof(out));
    _exit(0);
  }
  close(fds[1]);
  std::array<uint32_t, 3> got{9999, 9999, 9999};
  if (pid < 0 || read(fds[0], got.data(), sizeof(got)) != sizeof(got)) got = {9999, 9999, 9999};
  close(fds[0]);
  if (pid > 0) waitpid(pid, nullptr, 0);
  return {got[0], got[1], got[2]};
}

// A store made by an account other than root (a development platform root's registry) takes keys
// below keys: each new key folder is its owner's to open, whatever default list its parent has.
TEST(Registry, AStoreOwnerOtherThanRootMakesNestedKeys) {
  ASSERT_EQ(geteuid(), 0u) << "the store's owner runs as another account";
  auto root = TempRoot::Make(false);
  ASSERT_TRUE(root);
  const std::string store = root->path() + "/registry";
  constexpr uid_t kNobody = 65534;
  pid_t pid = fork();
  if (pid == 0) {
    int code = 10;
    if (chown(root->path().c_str(), kNobody, kNobody) == 0 && setgroups(0, nullptr) == 0 &&
        setresgid(kNobody, kNobody, kNobody) == 0 && setresuid(kNobody, kNobody, kNobody) == 0) {
      Registry reg(store);
      auto sd = ParseSDDL("O:SYG:SYD:P(A;;GA;;;SY)(A;;GA;;;BA)(A;;GR;;;BU)");
      Result<RegistryKey> key = reg.Create(Hive::LocalMachine(), "SYSTEM\\CurrentControlSet\\Control", *sd);
      if (!key) {
        std::fprintf(stderr, "create: %s\n", key.error().Text().c_str());
        code = 1;
      } else if (Status set = key->Set("Value", RegistryValue::Dword(7)); !set) {
        std::fprintf(stderr, "set: %s\n", set.error().Text().c_str());
        code = 2;
      } else {
        Result<RegistryKey> again = reg.Open(Hive::LocalMachine(), "system\\currentcontrolset\\control");
        Result<uint32_t> v = again ? again->QueryDword("Value") : Result<uint32_t>(Fail(again.error()));
        code = v && *v == 7 ? 0 : 3;
      }
    }
    _exit(code);
  }
  ASSERT_GT(pid, 0);
  int status = 0;
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
}

// A key's access list decides what other accounts may do with it, whatever its parents grant;
// the store's owner may do anything.
TEST(Registry, AKeysAccessListDecidesWhoMayReadAndWriteIt) {
  ASSERT_EQ(geteuid(), 0u) << "the readers run as other accounts";
  const std::string reader = FileOwnerSID(DefaultFileIdentity(), kReader);
  const std::string stranger = FileOwnerSID(DefaultFileIdentity(), kStranger);
  const std::string readers_group = FileGroupSID(DefaultFileIdentity(), kReader);  // the reader's own gid
  constexpr Outcome kAll{0, 0, 0};
  constexpr Outcome kReadOnly{0, 0, kErrorAccessDenied};
  constexpr Outcome kNone{kErrorAccessDenied, kErrorAccessDenied, kErrorAccessDenied};
  const struct {
    std::string dacl;
    Outcome reader, stranger;
  } cases[] = {
      // The Terminal Server key's list: everyone reads, only SYSTEM and Administrators write.
      {"(A;;GA;;;SY)(A;;GA;;;BA)(A;;GR;;;BU)", kReadOnly, kReadOnly},
      {"(A;;KR;;;WD)", kReadOnly, kReadOnly},
      {"(A;;KR;;;S-1-5-11)", kReadOnly, kReadOnly},
      // No entry for anyone else: owner-only.
      {"(A;;GA;;;SY)(A;;GA;;;BA)", kNone, kNone},
      {"", kNone, kNone},
      // A named account, and no one else.
      {"(A;;KR;;;" + reader + ")", kReadOnly, kNone},
      {"(A;;GA;;;" + reader + ")", kAll, kNone},
      {"(A;;KA;;;" + reader + ")", kAll, kNone},
      {"(A;;KR;;;" + readers_group + ")", kReadOnly, kNone},
      // Values only, subkeys only.
      {"(A;;0x1;;;BU)", {0, kErrorAccessDenied, kErrorAccessDenied}, {0, kErrorAccessDenied, kErrorAccessDenied}},
      {"(A;;0x8;;;BU)", {kErrorAccessDenied, kErrorAccessDenied, kErrorAccessDenied},
       {kErrorAccessDenied, kErrorAccessDenied, kErrorAccessDenied}},
      // Everyone writes.
      {"(A;;GA;;;BU)", kAll, kAll},
      // A deny entry takes its rights from the account it names, wherever it stands.
      {"(A;;GR;;;BU)(D;;GA;;;" + reader + ")", kNone, kReadOnly},
      {"(A;;GA;;;" + reader + ")(D;;GW;;;BU)", kReadOnly, kNone},
      // A deny for a group holds against its members' own allow entries.
      {"(A;;GR;;;" + reader + ")(D;;GA;;;" + readers_group + ")", kNone, kNone},
      {"(A;;GA;;;" + reader + ")(D;;GW;;;" + readers_group + ")", kReadOnly, kNone},
      {"(A;;GR;;;BU)(D;;GA;;;" + readers_group + ")", kNone, kReadOnly},
      // Nothing left to any named entry's group class but the deny still holds.
      {"(A;;GR;;;BU)(D;;GR;;;BA)(D;;GA;;;" + reader + ")", kNone, kReadOnly},
      // A SID no local account has grants nothing.
      {"(A;;GA;;;S-1-5-21-9-9-9-4242)", kNone, kNone},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.dacl);
    Result<TempRoot> root = TempRoot::Make(true);
    ASSERT_TRUE(root);
    Registry reg(root->roots().RegistryStore());
    // The parents grant no one: a key is opened by its path whatever they grant.
    ASSERT_TRUE(reg.Create(Hive::LocalMachine(), "SYSTEM\\Locked", *ParseSDDL("O:SYD:P(A;;GA;;;SY)")));
    Result<SecurityDescriptor> sd = ParseSDDL("O:SYG:SYD:P" + c.dacl);
    ASSERT_TRUE(sd) << sd.error().Text();
    Result<RegistryKey> key = reg.Create(Hive::LocalMachine(), "SYSTEM\\Locked\\Key", *sd);
    ASSERT_TRUE(key) << key.error().Text();
    ASSERT_TRUE(key->Set("Value", RegistryValue::Dword(7)));
    ASSERT_TRUE(reg.Create(Hive::LocalMachine(), "SYSTEM\\Locked\\Key\\Sub", *ParseSDDL("O:SYD:P(A;;GA;;;SY)")));

    EXPECT_EQ(AsAccount(reg, "SYSTEM\\Locked\\Key", kReader), c.reader);
    EXPECT_EQ(AsAccount(reg, "SYSTEM\\Locked\\Key", kStranger), c.stranger);
    // The owner is never refused, and a refused write left nothing behind.
    Result<std::vector<std::string>> names = key->ValueNames();
    ASSERT_TRUE(names);
    const bool written = c.reader.write == 0 || c.stranger.write == 0;
    EXPECT_EQ(*names, written ? (std::vector<std::string>{"Value", "Written"}) : std::vector<std::string>{"Value"});
    EXPECT_EQ(*key->QueryDword("Value"), 7u);
    EXPECT_EQ(*key->SubkeyNames(), std::vector<std::string>{"Sub"});
    // The parent grants no one: it is neither read nor listed.
    Outcome parent = AsAccount(reg, "SYSTEM\\Locked", kReader);
    EXPECT_EQ(parent.read, kErrorAccessDenied);
  }
}

// Setting a key's security changes who may read it, both ways, and keeps its values.
TEST(Registry, SettingAKeysSecurityChangesWhoMayReadIt) {
  ASSERT_EQ(geteuid(), 0u) << "the readers run as other accounts";
  Result<TempRoot> root = TempRoot::Make(true);
  ASSERT_TRUE(root);
  Registry reg(root->roots().RegistryStore());
  Result<RegistryKey> key = reg.Create(Hive::LocalMachine(), "SYSTEM\\Key", *ParseSDDL("O:SYD:P(A;;GA;;;SY)"));
  ASSERT_TRUE(key);
  ASSERT_TRUE(key->Set("Value", RegistryValue::Dword(7)));
  EXPECT_EQ(AsAccount(reg, "SYSTEM\\Key", kReader).read, kErrorAccessDenied);

  ASSERT_TRUE(key->SetSecurity(*ParseSDDL("O:SYD:P(A;;GA;;;SY)(A;;GR;;;BU)")));
  EXPECT_EQ(AsAccount(reg, "SYSTEM\\Key", kReader).read, 0u);
  // A later value write keeps the key readable.
  ASSERT_TRUE(key->Set("Other", RegistryValue::Dword(8)));
  EXPECT_EQ(AsAccount(reg, "SYSTEM\\Key", kReader).read, 0u);

  // A NULL DACL grants everyone everything.
  SecurityDescriptor null_dacl;
  null_dacl.owner = std::string(kSystemSID);
  ASSERT_TRUE(key->SetSecurity(null_dacl));
  EXPECT_EQ(AsAccount(reg, "SYSTEM\\Key", kStranger).write, 0u);

  ASSERT_TRUE(key->SetSecurity(*ParseSDDL("O:SYD:P(A;;GA;;;SY)")));
  EXPECT_EQ(AsAccount(reg, "SYSTEM\\Key", kReader).read, kErrorAccessDenied);
  EXPECT_EQ(AsAccount(reg, "SYSTEM\\Key", kStranger).write, kErrorAccessDenied);
  EXPECT_EQ(*key->QueryDword("Value"), 7u);
  Result<uint32_t> written = key->QueryDword("Written");
  ASSERT_TRUE(written) << "the write under the NULL DACL was kept";
  EXPECT_EQ(*written, 1u);
}

}  // namespace
}  // namespace kiv::platform

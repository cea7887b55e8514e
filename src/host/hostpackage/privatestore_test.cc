#include "host/hostpackage/privatestore.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <functional>
#include <string>

#include <gtest/gtest.h>

#include "host/hostpackage/hostpackage_testing.h"
#include "platform/files/files.h"

namespace kiv::host::hostpackage {
namespace {

using testing::Folder;
using testing::kUser;
using testing::PackageFixture;
using testing::Put;
using testing::UserSID;

constexpr uid_t kForeign = 4242;

void Shell(const std::string& command) { ASSERT_EQ(std::system(command.c_str()), 0) << command; }

// The reason a check gave, the path in front taken off.
std::string Reason(const Status& s) {
  if (s) return "ok";
  const std::string& text = s.error().Text();
  size_t at = text.rfind(": ");
  return at == std::string::npos ? text : text.substr(at + 2);
}

TEST(CleanLocalPathTest, CanonicalAbsolutePathsOnly) {
  struct Case {
    std::string path;
    std::string want;
  } cases[] = {
      {"/", "ok"},
      {"/home/u/.local/share/KIV/HostPreview", "ok"},
      {"home/u", "nonlocal/device/ADS path"},
      {"", "nonlocal/device/ADS path"},
      {std::string("/a\0b", 4), "nonlocal/device/ADS path"},
      {"/a//b", "noncanonical path"},
      {"/a/b/", "noncanonical path"},
      {"/a/./b", "noncanonical path component"},
      {"/a/../b", "noncanonical path component"},
      {"/..", "noncanonical path component"},
  };
  for (const Case& c : cases) EXPECT_EQ(Reason(cleanLocalPath(c.path)), c.want) << c.path;
}

// The object checks on files and folders of every kind the package meets.
TEST(OpenObjectTest, FileAndFolderCases) {
  PackageFixture fx;
  const std::string d = fx.home() + "/objects";
  Folder(d);
  struct Case {
    std::string name;
    std::function<void(const std::string& path)> make;
    bool folder;
    bool protected_required;
    std::string want;
  } cases[] = {
      {"a private file", [](const std::string& p) { Put(p, "x"); }, false, true, "ok"},
      {"a symbolic link to a private file",
       [&](const std::string& p) {
         Put(d + "/target", "x");
         ASSERT_EQ(symlink((d + "/target").c_str(), p.c_str()), 0);
       },
       false, false, "reparse point refused"},
      {"a hard-linked file",
       [&](const std::string& p) {
         Put(p, "x");
         ASSERT_EQ(link(p.c_str(), (p + ".second").c_str()), 0);
       },
       false, false, "multiply linked file refused"},
      {"a file of mode 0644", [](const std::string& p) { Put(p, "x", 0644); }, false, false, "foreign allow ACE"},
      {"a file its group may read", [](const std::string& p) { Put(p, "x", 0640); }, false, false, "foreign allow ACE"},
      {"a file of a foreign owner", [](const std::string& p) { Put(p, "x", 0600, kForeign); }, false, false, "foreign owner"},
      {"a file only SYSTEM may use", [](const std::string& p) { Put(p, "x", 0600, 0); }, false, false, "no effective user allow"},
      {"a file with a foreign user's ACL entry",
       [](const std::string& p) {
         Put(p, "x");
         Shell("setfacl -m u:4242:r " + p);
       },
       false, false, "foreign allow ACE"},
      {"a pipe", [](const std::string& p) { ASSERT_EQ(mkfifo(p.c_str(), 0600), 0); ASSERT_EQ(chown(p.c_str(), kUser, kUser), 0); },
       false, false, "unexpected object type"},
      {"a folder opened as a file", [](const std::string& p) { Folder(p); }, false, false, "unexpected object type"},
      {"a file opened as a folder", [](const std::string& p) { Put(p, "x"); }, true, false, "unexpected object type"},
      {"a private folder", [](const std::string& p) { Folder(p); }, true, true, "ok"},
      {"a folder whose children inherit entries, protected list required",
       [](const std::string& p) {
         Folder(p);
         Shell("setfacl -d -m u::rwx,g::-,o::- " + p);
       },
       true, true, "SE_DACL_PROTECTED required"},
      {"a folder whose children inherit entries, no protected list required",
       [](const std::string& p) {
         Folder(p);
         Shell("setfacl -d -m u::rwx,g::-,o::- " + p);
       },
       true, false, "ok"},
      {"a sticky-bit folder everyone may write", [](const std::string& p) { Folder(p, 01777); }, true, false,
       "foreign allow ACE"},
      {"a sticky-bit private folder", [](const std::string& p) { Folder(p, 01700); }, true, true, "ok"},
      {"a folder of a foreign owner", [](const std::string& p) { Folder(p, 0700, kForeign); }, true, false, "foreign owner"},
      {"a file below a symbolic link to its folder",
       [&](const std::string& p) {
         Folder(d + "/real");
         Put(d + "/real/f", "x");
         ASSERT_EQ(symlink((d + "/real").c_str(), (d + "/linked").c_str()), 0);
         (void)p;
       },
       false, false, "reparse point refused"},
  };
  int i = 0;
  for (const Case& c : cases) {
    std::string path = d + "/case" + std::to_string(i++);
    c.make(path);
    if (c.name == "a file below a symbolic link to its folder") path = d + "/linked/f";
    Result<PinnedHandle> h = openObject(path, UserSID(), c.folder, c.protected_required, false);
    EXPECT_EQ(Reason(h ? Status(Ok()) : Status(Fail(h.error()))), c.want) << c.name;
    if (!h && c.want != "ok") {
      // The path leads the reason, which stays testable.
      EXPECT_EQ(h.error().Text().rfind(path, 0), 0u) << c.name << ": " << h.error().Text();
    }
  }
}

TEST(InspectAncestorsTest, FoldersAboveThePackage) {
  PackageFixture fx;
  struct Case {
    std::string name;
    mode_t mode;
    uid_t owner;
    std::string acl;  // setfacl -m argument, or empty
    std::string want;
  } cases[] = {
      {"a sticky-bit folder everyone may write", 01777, 0, "", "ok"},
      {"a folder everyone may write", 0777, 0, "", "ancestor writable by foreign SID"},
      {"a folder its foreign group may write", 0770, kUser, "", "ancestor writable by foreign SID"},
      {"a folder of SYSTEM others may read", 0755, 0, "", "ok"},
      // Its owner may always change its mode: the Windows owner's WRITE_DAC.
      {"a folder of a foreign owner", 0755, kForeign, "", "ancestor writable by foreign SID"},
      {"a folder a foreign user's ACL entry may write", 0755, 0, "u:4242:rwx", "ancestor writable by foreign SID"},
      {"a folder a foreign user may only pass", 0755, 0, "u:4242:x", "ok"},
  };
  int i = 0;
  for (const Case& c : cases) {
    const std::string above = fx.home() + "/above" + std::to_string(i++);
    Folder(above, c.mode, c.owner);
    if (!c.acl.empty()) Shell("setfacl -m " + c.acl + " " + above);
    Folder(above + "/pkg");
    Put(above + "/pkg/f", "x");
    EXPECT_EQ(Reason(inspectAncestors(above + "/pkg/f", UserSID())), c.want) << c.name;
  }
}

// A folder that exists is checked, never made again: one whose children inherit entries fails
// with the access-list refusal and stays as it is.
TEST(EnsurePrivateDirTest, ExistingFolderIsCheckedNotRemade) {
  PackageFixture fx;
  const std::string dir = fx.home() + "/made";
  EXPECT_EQ(testing::RunAs([&]() -> Status {
              Result<PinnedHandle> h = ensurePrivateDir(dir, userSID());
              return h ? Status(Ok()) : Status(Fail(h.error()));
            }),
            "ok");
  Put(dir + "/inside", "x");
  Shell("setfacl -d -m u::rwx,g::-,o::- " + dir);
  std::string got = testing::RunAs([&]() -> Status {
    Result<PinnedHandle> h = ensurePrivateDir(dir, userSID());
    return h ? Status(Ok()) : Status(Fail(h.error()));
  });
  EXPECT_EQ(got, dir + ": SE_DACL_PROTECTED required");
  EXPECT_TRUE(testing::Exists(dir + "/inside"));
}

TEST(StorageTest, LauncherLockIsExclusiveAndReleasedByClose) {
  PackageFixture fx;
  const std::string root = fx.home() + "/pkg";
  Folder(root);
  std::string first = testing::RunAs([&]() -> Status {
    storage a;
    a.root = root;
    a.self = userSID();
    if (Status s = a.takeLock(); !s) return s;
    storage b;
    b.root = root;
    b.self = userSID();
    Status second = b.takeLock();
    if (second) return Fail(Error::New("a second holder took the lock"));
    if (!Is(second.error(), ErrLauncherLock())) return second;
    if (Status s = a.close(); !s) return s;
    return b.takeLock();
  });
  EXPECT_EQ(first, "ok");
}

TEST(StorageTest, PublishWithoutReplaceKeepsTheExistingFileAndLeavesNoTemporary) {
  PackageFixture fx;
  const std::string state = fx.home() + "/state";
  Folder(state);
  Put(state + "/prefs.json", "old");
  std::string result = testing::RunAs([&]() -> Status {
    storage s;
    s.state = state;
    s.self = userSID();
    const std::string text = "new";
    ByteView bytes(reinterpret_cast<const std::byte*>(text.data()), text.size());
    Status refused = s.publish("prefs.json", bytes, false);
    if (refused) return Fail(Error::New("published over an existing file"));
    if (Status ok = s.publish("fresh.json", bytes, false); !ok) return ok;
    return s.publish("prefs.json", bytes, true);
  });
  EXPECT_EQ(result, "ok");
  EXPECT_EQ(testing::Read(state + "/prefs.json"), "new");
  EXPECT_EQ(testing::Read(state + "/fresh.json"), "new");
  int entries = 0;
  Result<platform::FolderReader> r = platform::FolderReader::Open(state);
  ASSERT_TRUE(r);
  while (std::optional<std::string> n = r->Next()) {
    ++entries;
    EXPECT_EQ(n->find(".native-"), std::string::npos) << *n;
  }
  EXPECT_EQ(entries, 2);
}

TEST(StorageTest, RevalidateStateFolder) {
  PackageFixture fx;
  const std::string marker = "native-rdp-origin-v1.json";
  struct Case {
    std::string name;
    std::function<void(const std::string& state)> make;
    std::string want;
  } cases[] = {
      {"the mode's marker", [&](const std::string& s) { Put(s + "/" + marker, OriginMarker(Mode{0})); }, "ok"},
      {"the marker's members in the other order",
       [&](const std::string& s) { Put(s + "/" + marker, "{\"profile\":\"native-windows-dev-slice1\",\"v\":1}"); }, "ok"},
      {"no marker", [](const std::string&) {}, "origin marker required: "},
      {"another mode's profile", [&](const std::string& s) { Put(s + "/" + marker, OriginMarker(Mode{1})); }, "invalid origin marker"},
      {"an extra member",
       [&](const std::string& s) { Put(s + "/" + marker, "{\"v\":1,\"profile\":\"native-windows-dev-slice1\",\"x\":2}"); },
       "invalid origin marker"},
      {"v as a decimal fraction",
       [&](const std::string& s) { Put(s + "/" + marker, "{\"v\":1.0,\"profile\":\"native-windows-dev-slice1\"}"); },
       "invalid origin marker"},
      {"a second value", [&](const std::string& s) { Put(s + "/" + marker, OriginMarker(Mode{0}) + "{}"); },
       "trailing origin marker data"},
      {"a null member", [&](const std::string& s) { Put(s + "/" + marker, "{\"v\":null}"); },
       "invalid origin marker: null config value"},
      {"a marker over 256 bytes", [&](const std::string& s) { Put(s + "/" + marker, OriginMarker(Mode{0}) + std::string(250, ' ')); },
       "origin marker exceeds 256 bytes"},
      {"activation evidence",
       [&](const std::string& s) {
         Put(s + "/" + marker, OriginMarker(Mode{0}));
         Put(s + "/Activation-state.v1", "");
       },
       "activation evidence refused"},
      {"a non-empty activation.lock",
       [&](const std::string& s) {
         Put(s + "/" + marker, OriginMarker(Mode{0}));
         Put(s + "/activation.lock", "x");
       },
       "invalid activation.lock"},
      {"an empty activation.lock",
       [&](const std::string& s) {
         Put(s + "/" + marker, OriginMarker(Mode{0}));
         Put(s + "/activation.lock", "");
       },
       "ok"},
      {"a nested file of mode 0644",
       [&](const std::string& s) {
         Put(s + "/" + marker, OriginMarker(Mode{0}));
         Folder(s + "/sub");
         Put(s + "/sub/f", "x", 0644);
       },
       "foreign allow ACE"},
  };
  int i = 0;
  for (const Case& c : cases) {
    const std::string state = fx.home() + "/state" + std::to_string(i++);
    Folder(state);
    c.make(state);
    storage s;
    s.state = state;
    s.self = UserSID();
    Status got = s.revalidate(false);
    const std::string text = got ? "ok" : got.error().Text();
    EXPECT_NE(text.find(c.want), std::string::npos) << c.name << ": " << text;
    if (c.want == "ok") {
      EXPECT_EQ(text, "ok") << c.name;
    }
  }
}

TEST(StorageTest, ResumeNeedsBothIdentityFiles) {
  PackageFixture fx;
  const std::string state = fx.home() + "/state";
  Folder(state);
  Put(state + "/native-rdp-origin-v1.json", OriginMarker(Mode{0}));
  storage s;
  s.state = state;
  s.self = UserSID();
  EXPECT_EQ(Reason(s.revalidate(false)), "ok");
  Status resumed = s.revalidate(true);
  ASSERT_FALSE(resumed);
  EXPECT_EQ(resumed.error().Text().rfind("resume requires safe host.key: ", 0), 0u) << resumed.error().Text();
  // A paired.json without host.key is unsafe state.
  Put(state + "/paired.json", "{\"v\":1,\"entries\":[]}");
  s.preview = true;
  Status unsafe = s.revalidate(true);
  ASSERT_FALSE(unsafe);
  EXPECT_TRUE(Is(unsafe.error(), ErrStateUnsafe())) << unsafe.error().Text();
  Put(state + "/host.key", std::string(63, 'k'));
  unsafe = s.revalidate(true);
  ASSERT_FALSE(unsafe);
  EXPECT_TRUE(Is(unsafe.error(), ErrStateUnsafe())) << unsafe.error().Text();
}

}  // namespace
}  // namespace kiv::host::hostpackage

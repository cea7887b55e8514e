#include "host/hostpackage/staging.h"

#include <unistd.h>

#include <fstream>
#include <set>
#include <string>

#include <gtest/gtest.h>

#include "base/durable/kill_points_testing.h"
#include "host/hostpackage/hostpackage_testing.h"
#include "host/hostpackage/maintenance.h"

namespace kiv::host::hostpackage {
namespace {

using testing::Exists;
using testing::Folder;
using testing::PackageFixture;
using testing::Put;
using testing::Read;
using testing::RunAs;
using testing::SetupFiles;

std::string Verb(const Setting& s, const char* verb) {
  return RunAs([&] { return PreviewMaintenance(s, verb); });
}

const char* const kPackageFiles[] = {"KIVHostPreview.exe", "KIVHostPreviewLauncher.exe", "kiv-ruri.exe", "notes.md",
                                     "sub/blob.bin"};

// Whether the package folder holds exactly the extraction folder's files.
bool Complete(const std::string& bundle, const std::string& setup) {
  for (const char* f : kPackageFiles) {
    std::optional<std::string> got = Read(bundle + "/" + f);
    if (!got || got != Read(setup + "/" + f)) return false;
  }
  return true;
}

SetupFiles Generation(int n) {
  SetupFiles f;
  const std::string tag = " of generation " + std::to_string(n);
  f.manager += tag;
  f.launcher += tag;
  f.uninstaller += tag;
  f.ruri += tag;
  f.notes += tag;
  f.blob += tag;
  return f;
}

// An older package installed, then the install of a newer one ended by SIGKILL at each step
// boundary of its staging and activation: the installed record names the old package or the new
// one, and the package folder it names is whole; a package folder exists under its final name
// only when whole; each root entry is whole. A second install then completes from what the
// killed one left.
TEST(StagingKillTest, KilledInstallLeavesTheOldOrTheNewPackage) {
  std::set<std::string> seen;
  bool completed = false;
  for (int kill_at = 1; kill_at < 200 && !completed; ++kill_at) {
    PackageFixture fx;
    const Setting old_build = fx.Setup("setup1", "install-tray-t1", "0.3.0-preview.1", Generation(1));
    const Setting new_build = fx.Setup("setup2", "install-tray-t2", "0.3.0-preview.2", Generation(2));
    const std::string root = fx.PackageRoot();
    ASSERT_EQ(Verb(old_build, "install"), "ok");
    const std::string old_record = *Read(root + "/installed.json");

    std::optional<std::string> label = durable::testing::RunKilledAt(
        kill_at, [&] { return static_cast<bool>(PreviewMaintenance(new_build, "install")); },
        [] { return testing::BecomeUser(); });
    if (!label) {
      completed = true;
    } else {
      seen.insert(label->substr(0, label->find(' ')));
    }
    const std::string at = label ? *label : "the end";

    std::optional<std::string> record = Read(root + "/installed.json");
    ASSERT_TRUE(record) << at;
    const std::string old_bundle = root + "/bin/install-tray-t1";
    const std::string new_bundle = root + "/bin/install-tray-t2";
    EXPECT_TRUE(Complete(old_bundle, fx.home() + "/setup1")) << at;
    if (*record == old_record) {
      EXPECT_FALSE(completed) << at;
    } else {
      EXPECT_EQ(*record, InstalledRecordText(new_build.build)) << at;
      EXPECT_TRUE(Exists(new_bundle)) << at;
    }
    if (Exists(new_bundle)) {
      EXPECT_TRUE(Complete(new_bundle, fx.home() + "/setup2")) << at;
    }
    std::optional<std::string> launcher = Read(root + "/KIVHostPreviewLauncher.exe");
    std::optional<std::string> uninstaller = Read(root + "/Uninstall.exe");
    EXPECT_TRUE(launcher == Generation(1).launcher || launcher == Generation(2).launcher) << at;
    EXPECT_TRUE(uninstaller == Generation(1).uninstaller || uninstaller == Generation(2).uninstaller) << at;

    // What the killed install left does not block the next one.
    ASSERT_EQ(Verb(new_build, "install"), "ok") << at;
    EXPECT_EQ(Read(root + "/installed.json"), InstalledRecordText(new_build.build)) << at;
    EXPECT_TRUE(Complete(new_bundle, fx.home() + "/setup2")) << at;
    EXPECT_EQ(Read(root + "/KIVHostPreviewLauncher.exe"), Generation(2).launcher) << at;
    EXPECT_EQ(Read(root + "/Uninstall.exe"), Generation(2).uninstaller) << at;
    EXPECT_FALSE(Exists(new_bundle + ".staging")) << at;
  }
  EXPECT_TRUE(completed);
  // Every kind of boundary was reached: the staging folder made, each copy, its flush, the
  // rename into place, the root entries and the record.
  for (const char* kind : {"staging-created", "copied", "before", "after", "staged", "entry-replaced", "record-published"}) {
    EXPECT_EQ(seen.count(kind), 1u) << kind;
  }
}

TEST(StagingTest, ActivationCases) {
  struct Case {
    std::string name;
    std::function<void(PackageFixture& fx, Setting& s, const std::string& root)> change;
    std::string want;
  } cases[] = {
      {"a newer version of another package installed",
       [](PackageFixture& fx, Setting& s, const std::string&) {
         Setting newer = fx.Setup("newer", "install-tray-t3", "0.3.12-preview.3", Generation(3));
         ASSERT_EQ(Verb(newer, "install"), "ok");
         s.build.previewVersion = "0.3.9-preview.7";
       },
       "downgrade refused"},
      {"an older version of another package installed",
       [](PackageFixture& fx, Setting& s, const std::string&) {
         Setting older = fx.Setup("older", "install-tray-t3", "0.3.0-preview.1", Generation(3));
         ASSERT_EQ(Verb(older, "install"), "ok");
         s.build.previewVersion = "0.3.1-preview.1";
       },
       "ok"},
      {"the package folder exists with another launcher",
       [](PackageFixture& fx, Setting& s, const std::string&) {
         ASSERT_EQ(Verb(s, "install"), "ok");
         Put(fx.home() + "/setup/KIVHostPreviewLauncher.exe", "a new launcher", 0700);
       },
       "existing package launcher differs"},
      {"the package folder exists with a changed payload file",
       [](PackageFixture&, Setting& s, const std::string& root) {
         ASSERT_EQ(Verb(s, "install"), "ok");
         Put(root + "/bin/install-tray-t1/notes.md", "changed");
       },
       "package-incomplete"},
      {"a leftover pending launcher copy",
       [](PackageFixture& fx, Setting&, const std::string& root) {
         fx.LayRoot();
         Put(root + "/KIVHostPreviewLauncher.exe.pending", "half a copy");
       },
       "ok"},
      {"a leftover staging folder",
       [](PackageFixture& fx, Setting&, const std::string& root) {
         fx.LayRoot();
         Folder(root + "/bin/install-tray-t1.staging");
         Put(root + "/bin/install-tray-t1.staging/notes.md", "half");
       },
       "ok"},
      {"a leftover staging folder holding activation evidence",
       [](PackageFixture& fx, Setting&, const std::string& root) {
         fx.LayRoot();
         Folder(root + "/bin/install-tray-t1.staging");
         Put(root + "/bin/install-tray-t1.staging/ACTIVATION-state.v1", "");
       },
       "activation evidence refused"},
      {"a source manager program that differs from the running one's digest",
       [](PackageFixture& fx, Setting& s, const std::string&) {
         // The running program is another file than the one in the extraction folder.
         Put(fx.home() + "/setup/other.exe", "another program", 0700);
         s.program = fx.home() + "/setup/other.exe";
       },
       "package-incomplete"},
  };
  for (Case& c : cases) {
    PackageFixture fx;
    Setting s = fx.Setup("setup", "install-tray-t1", "0.3.0-preview.1");
    const std::string root = fx.PackageRoot();
    c.change(fx, s, root);
    const std::string got = Verb(s, "install");
    EXPECT_NE(got.find(c.want), std::string::npos) << c.name << ": " << got;
    if (c.want == "ok") {
      EXPECT_EQ(got, "ok") << c.name;
      EXPECT_FALSE(Exists(root + "/KIVHostPreviewLauncher.exe.pending")) << c.name;
      EXPECT_FALSE(Exists(root + "/bin/install-tray-t1.staging")) << c.name;
      EXPECT_TRUE(Complete(root + "/bin/install-tray-t1", fx.home() + "/setup")) << c.name;
    }
  }
}

// When the uninstaller cannot be copied, the launcher already replaced is written back and the
// record keeps its content.
TEST(StagingTest, FailedActivationRollsTheRootEntriesBack) {
  PackageFixture fx;
  Setting first = fx.Setup("setup1", "install-tray-t1", "0.3.0-preview.1", Generation(1));
  Setting second = fx.Setup("setup2", "install-tray-t2", "0.3.0-preview.2", Generation(2));
  const std::string root = fx.PackageRoot();
  ASSERT_EQ(Verb(first, "install"), "ok");
  const std::string record = *Read(root + "/installed.json");
  ASSERT_EQ(unlink((fx.home() + "/setup2/Uninstall.exe").c_str()), 0);
  ASSERT_EQ(symlink((fx.home() + "/setup1/Uninstall.exe").c_str(), (fx.home() + "/setup2/Uninstall.exe").c_str()), 0);
  EXPECT_NE(Verb(second, "install").find("reparse point refused"), std::string::npos);
  EXPECT_EQ(Read(root + "/KIVHostPreviewLauncher.exe"), Generation(1).launcher);
  EXPECT_EQ(Read(root + "/Uninstall.exe"), Generation(1).uninstaller);
  EXPECT_EQ(Read(root + "/installed.json"), record);
  // The fully staged package folder stays.
  EXPECT_TRUE(Complete(root + "/bin/install-tray-t2", fx.home() + "/setup2"));

  // With no earlier install the entries are taken away again.
  PackageFixture fresh;
  Setting lone = fresh.Setup("setup", "install-tray-t1", "0.3.0-preview.1");
  ASSERT_EQ(unlink((fresh.home() + "/setup/Uninstall.exe").c_str()), 0);
  Folder(fresh.home() + "/setup/Uninstall.exe");
  EXPECT_NE(Verb(lone, "install").find("unexpected object type"), std::string::npos);
  EXPECT_FALSE(Exists(fresh.PackageRoot() + "/KIVHostPreviewLauncher.exe"));
  EXPECT_FALSE(Exists(fresh.PackageRoot() + "/installed.json"));
}

// The source file is written between its check and its copy (its owner still may: a held file
// is not read-only to others here): the copy is refused, and no package folder appears.
std::string g_changed_source;
void ChangeSourceAfterItsCheck(std::string_view step) {
  if (step == "source-digested " + g_changed_source) {
    std::ofstream(g_changed_source, std::ios::binary | std::ios::trunc) << "written after the check";
  }
}

TEST(StagingTest, SourceChangedBetweenCheckAndCopyIsRefused) {
  PackageFixture fx;
  Setting s = fx.Setup("setup", "install-tray-t1", "0.3.0-preview.1");
  g_changed_source = fx.home() + "/setup/notes.md";
  const std::string got = RunAs([&] {
    durable::internal::SetStepObserverForTest(ChangeSourceAfterItsCheck);
    return PreviewMaintenance(s, "install");
  });
  EXPECT_EQ(got, "package-incomplete");
  EXPECT_FALSE(Exists(fx.PackageRoot() + "/bin/install-tray-t1"));
  EXPECT_FALSE(Exists(fx.PackageRoot() + "/installed.json"));
}

TEST(LayoutTest, InstalledRecord) {
  PackageFixture fx;
  const std::string root = fx.home() + "/pkg";
  Folder(root);
  const std::string good = "{\"v\":1,\"packageId\":\"install-tray-t1\",\"version\":\"0.3.0-preview.1\"}";
  struct Case {
    std::string name;
    std::string text;
    std::string want;
  } cases[] = {
      {"the record", good, "ok"},
      {"1,024 bytes with trailing blanks", good + std::string(1024 - good.size(), ' '), "ok"},
      {"1,025 bytes", good + std::string(1025 - good.size(), ' '), "package pointer invalid"},
      {"a second object", good + "{}", "package pointer invalid"},
      {"an unknown member", "{\"v\":1,\"packageId\":\"t\",\"version\":\"0.3.0-preview.1\",\"x\":1}", "unknown member"},
      {"v of 2", "{\"v\":2,\"packageId\":\"t\",\"version\":\"0.3.0-preview.1\"}", "package pointer invalid"},
      {"a token with a dot", "{\"v\":1,\"packageId\":\"a.b\",\"version\":\"0.3.0-preview.1\"}", "package pointer invalid"},
      {"another version form", "{\"v\":1,\"packageId\":\"t\",\"version\":\"0.4.0-preview.1\"}", "package pointer version invalid"},
      {"a member named in another case", "{\"V\":1,\"packageId\":\"t\",\"version\":\"0.3.0-preview.1\"}", "unknown member"},
  };
  for (const Case& c : cases) {
    Put(root + "/installed.json", c.text);
    std::string got = RunAs([&]() -> Status {
      Result<installedPackage> r = readInstalled(root, userSID());
      if (!r) return Fail(r.error());
      return r->PackageID.empty() ? Status(Fail(Error::New("empty"))) : Status(Ok());
    });
    EXPECT_NE(got.find(c.want), std::string::npos) << c.name << ": " << got;
  }
}

TEST(LayoutTest, PreviewVersionsCompareAsNumbers) {
  struct Case {
    std::string a, b;
    int want;  // 2: refused
  } cases[] = {
      {"0.3.12-preview.3", "0.3.9-preview.7", 1},
      {"0.3.9-preview.7", "0.3.12-preview.3", -1},
      {"0.3.1-preview.2", "0.3.1-preview.10", -1},
      {"0.3.0-preview.1", "0.3.0-preview.1", 0},
      {"0.3.18446744073709551615-preview.1", "0.3.0-preview.1", 1},
      {"0.3.18446744073709551616-preview.1", "0.3.0-preview.1", 2},
      {"0.4.0-preview.1", "0.3.0-preview.1", 2},
      {"0.3.1", "0.3.0-preview.1", 2},
  };
  for (const Case& c : cases) {
    Result<int> got = comparePreviewVersions(c.a, c.b);
    if (c.want == 2) {
      ASSERT_FALSE(got) << c.a;
      EXPECT_TRUE(Is(got.error(), ErrInvalidVersion()));
    } else {
      ASSERT_TRUE(got) << c.a;
      EXPECT_EQ(*got, c.want) << c.a << " " << c.b;
    }
  }
}

TEST(LayoutTest, ManifestPathsAndDigests) {
  const std::string digest(64, 'a');
  struct Case {
    std::string name;
    std::string manifest;
    bool ok;
  } cases[] = {
      {"plain paths", "{\"kiv-ruri.exe\":\"" + digest + "\",\"shadow/x.dll\":\"" + digest + "\"}", true},
      {"a path with ..", "{\"kiv-ruri.exe\":\"" + digest + "\",\"a/../b\":\"" + digest + "\"}", false},
      {"a path with a colon", "{\"kiv-ruri.exe\":\"" + digest + "\",\"c:x\":\"" + digest + "\"}", false},
      {"an absolute path", "{\"kiv-ruri.exe\":\"" + digest + "\",\"/x\":\"" + digest + "\"}", false},
      {"a digest of 63 characters", "{\"kiv-ruri.exe\":\"" + digest + "\",\"x\":\"" + digest.substr(1) + "\"}", false},
      {"a required path missing", "{\"x\":\"" + digest + "\"}", false},
  };
  for (const Case& c : cases) {
    Build b;
    b.manifest = c.manifest;
    b.required = {"kiv-ruri.exe"};
    Result<Manifest> m = manifest(b);
    EXPECT_EQ(static_cast<bool>(m), c.ok) << c.name;
    if (!m) {
      EXPECT_TRUE(Is(m.error(), ErrPackageIncompleteCheck())) << c.name;
    }
  }
  Build unpackaged;
  Setting s;
  s.build = unpackaged;
  Result<PreviewPaths> paths = installedPreviewPaths(s, 0);
  ASSERT_FALSE(paths);
  EXPECT_TRUE(Is(paths.error(), ErrPackageIncompleteCheck()));
}

TEST(LayoutTest, NormalTokenRefusesLocalSystem) {
  EXPECT_EQ(RunAs([] { return normalToken(); }, 0), "use machine-service Setup for SYSTEM deployment");
  EXPECT_EQ(RunAs([] { return normalToken(); }), "ok");
}

}  // namespace
}  // namespace kiv::host::hostpackage

#include <dirent.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>

#include <gtest/gtest.h>

#include "host/custody/custody.h"
#include "host/custody/fixture_testing.h"
#include "host/custody/records.h"
#include "platform/elf/elf_builder_testing.h"
#include "platform/pe/pe_builder_testing.h"
#include "host/machineservice/ipcfailure.h"
#include "host/machineservice/refusal.h"
#include "platform/winerror/winerror.h"

namespace kiv::host::custody {

using authority::UnattendedConsentDigest;

namespace {

using machineservice::ErrAuthorityRefused;
using machineservice::IPCCheckOf;
using testing::PackageFixture;

TEST(OpenPackage, IntactTreeOpensAndPinsEveryMember) {
  auto f = PackageFixture::Make();
  ASSERT_TRUE(f);
  Result<Package> p = OpenPackage(f->env, "installed.json", true);
  ASSERT_TRUE(p) << p.error().Text() << " " << IPCCheckOf(p.error());
  EXPECT_EQ(p->installed(), f->installed);
  EXPECT_EQ(p->manifest(), f->manifest);
  EXPECT_EQ(p->Directory(), f->dir);
  EXPECT_TRUE(p->holds_lifetime());
  EXPECT_FALSE(p->exclusive());
  EXPECT_EQ(f->publisher->calls, 5) << "each of the five programs is checked once";
  for (const auto& [member, digest] : f->manifest.Files) EXPECT_TRUE(p->RequireMember(member)) << member;
  EXPECT_TRUE(p->RequireMember("manifest.json"));
  for (const char* bad : {"KIVHostMaintenance.exe", "../Host/installed.json", "/KIVHostBroker.exe", "kivhostbroker.exe/",
                          "./KIVHostBroker.exe", "", "."}) {
    Status s = p->RequireMember(bad);
    ASSERT_FALSE(s) << bad;
    EXPECT_TRUE(Is(s.error(), machineservice::ErrStreamSecurityBoundary())) << bad;
    EXPECT_TRUE(Is(s.error(), ErrAuthorityRefused())) << bad;
  }
  // What was verified is what a launcher reads, through the held descriptor.
  const platform::PinnedHandle* broker = p->Member("KIVHostBroker.exe");
  ASSERT_NE(broker, nullptr);
  EXPECT_TRUE(broker->Recheck());
  // A member whose name no longer leads to the pinned file is no member any more.
  std::string preview = f->dir + "/KIVHostPreview.exe";
  ASSERT_EQ(rename(preview.c_str(), (f->install + "/moved.exe").c_str()), 0);
  f->WriteFile(preview, "\x7f" "ELF other");
  EXPECT_EQ(p->Member("KIVHostPreview.exe"), nullptr);
  Status moved = p->RequireMember("KIVHostPreview.exe");
  ASSERT_FALSE(moved);
  EXPECT_TRUE(Is(moved.error(), machineservice::ErrStreamSecurityBoundary()));
  EXPECT_TRUE(p->RequireMember("KIVHostSession.exe"));
  p->Close();
  EXPECT_TRUE(p->held().empty());
  EXPECT_FALSE(p->holds_lifetime());
  p->Close();
  EXPECT_FALSE(p->RequireMember("KIVHostBroker.exe"));
}

// The descriptors this process holds open now.
size_t OpenDescriptors() {
  size_t n = 0;
  DIR* d = opendir("/proc/self/fd");
  if (d == nullptr) return 0;
  while (dirent* e = readdir(d)) n += e->d_name[0] != '.';
  closedir(d);
  return n;
}

// Each folder is pinned once and shared by the members below it, which are opened relative to
// it: a package of 256 members opens under the usual soft limit of 1,024 descriptors, and holds
// one handle per folder and per file.
TEST(OpenPackage, FoldersArePinnedOnceForAllTheirMembers) {
  auto f = PackageFixture::Make();
  ASSERT_TRUE(f);
  for (size_t i = 0; f->manifest.Files.size() < 256; ++i) {
    f->AddMember("data/" + std::to_string(i % 5) + "/" + std::to_string(i) + ".txt", "data " + std::to_string(i));
  }
  f->Publish();
  // KIV, the install root, bin, the package folder, data and its five folders; installed.json,
  // manifest.json and the 256 members.
  const size_t folders = 10, files = 2 + 256;

  // Under the limit, in a child of its own: a descriptor shortage is then the child's alone.
  pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    rlimit limited{};
    if (getrlimit(RLIMIT_NOFILE, &limited) != 0) _exit(10);
    limited.rlim_cur = 1024;
    if (setrlimit(RLIMIT_NOFILE, &limited) != 0) _exit(11);
    const size_t open_before = OpenDescriptors();
    Result<Package> p = OpenPackage(f->env, "installed.json", false);
    if (!p) _exit(1);
    if (p->held().size() != folders + files) _exit(2);
    if (OpenDescriptors() - open_before != folders + files) _exit(3);
    _exit(0);
  }
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status)) << "the opening child ended by signal " << WTERMSIG(status);
  EXPECT_EQ(WEXITSTATUS(status), 0) << "1: the package does not open under 1,024 descriptors; 2: it holds more "
                                       "than one handle per folder and file; 3: it keeps more descriptors open";

  Result<Package> p = OpenPackage(f->env, "installed.json", false);
  ASSERT_TRUE(p) << p.error().Text() << " " << IPCCheckOf(p.error());
  EXPECT_EQ(p->held().size(), folders + files);
  for (const auto& [member, digest] : f->manifest.Files) EXPECT_TRUE(p->RequireMember(member)) << member;

  // The shared folder is still checked by name: once it is replaced by a faithful copy, its
  // members are no members any more, and the others stay.
  const std::string folder = f->dir + "/data/3";
  std::filesystem::copy(folder, folder + ".copy");
  ASSERT_EQ(rename(folder.c_str(), (f->install + "/moved").c_str()), 0);
  ASSERT_EQ(rename((folder + ".copy").c_str(), folder.c_str()), 0);
  EXPECT_FALSE(p->RequireMember("data/3/3.txt"));
  EXPECT_TRUE(p->RequireMember("data/2/2.txt"));
}

struct Mutation {
  const char* name;
  std::function<void(PackageFixture&)> apply;
  const char* check;  // the first IPC check the failure carries
  bool refused;       // ErrAuthorityRefused (else an operating-system error)
};

std::string Member(PackageFixture& f, const std::string& m) { return f.dir + "/" + m; }

TEST(OpenPackage, MutationsAreRefused) {
  const Mutation cases[] = {
      {"hard link to a member",
       [](PackageFixture& f) {
         ASSERT_EQ(link(Member(f, "KIVHostSession.exe").c_str(), (f.install + "/hidden").c_str()), 0);
       },
       "pin-metadata", true},
      {"member replaced by a symbolic link",
       [](PackageFixture& f) {
         std::string m = Member(f, "ruzozar-service.json");
         ASSERT_EQ(rename(m.c_str(), (f.install + "/real.json").c_str()), 0);
         ASSERT_EQ(symlink((f.install + "/real.json").c_str(), m.c_str()), 0);
       },
       "pin-open", false},
      {"package folder reached through a symbolic link",
       [](PackageFixture& f) {
         ASSERT_EQ(rename(f.dir.c_str(), (f.install + "/bin/real").c_str()), 0);
         ASSERT_EQ(symlink("real", f.dir.c_str()), 0);
       },
       "pin-open", false},
      {"extra file in the package", [](PackageFixture& f) { f.WriteFile(Member(f, "extra.dll"), "x"); },
       "package-inventory", true},
      {"extra file in a subfolder", [](PackageFixture& f) { f.WriteFile(Member(f, "sub/notes.txt"), "x"); },
       "package-inventory", true},
      {"symbolic link beside the members",
       [](PackageFixture& f) { ASSERT_EQ(symlink("KIVHostBroker.exe", Member(f, "alias").c_str()), 0); },
       "package-inventory", true},
      {"upper-case member digest",
       [](PackageFixture& f) {
         std::string& d = f.manifest.Files["ruzozar-service.json"];
         for (char& c : d) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
         f.Publish();
       },
       "package-manifest", true},
      {"upper-case manifest digest",
       [](PackageFixture& f) {
         std::string d = f.installed.ManifestSHA256;
         for (char& c : d) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
         Installed i = f.installed;
         i.ManifestSHA256 = d;
         f.WriteFile(f.install + "/installed.json", EncodeDurable(i, Installed::JsonTable()));
       },
       "package-manifest", true},
      {"member owned by another user",
       [](PackageFixture& f) { ASSERT_EQ(chown(Member(f, "kiv-ruri.exe").c_str(), 1234, 0), 0); },
       "pin-acl-owner", true},
      {"member writable by Users",
       [](PackageFixture& f) { ASSERT_EQ(chmod(Member(f, "kiv-ruri.exe").c_str(), 0646), 0); }, "pin-acl-ace",
       true},
      {"member writable through a named ACL entry",
       [](PackageFixture& f) {
         Result<platform::PinnedHandle> h = platform::PinnedHandle::Open(Member(f, "kiv-ruri.exe"), false);
         ASSERT_TRUE(h);
         Result<platform::SecurityDescriptor> sd =
             platform::ParseSDDL("O:SYG:SYD:P(A;;FA;;;SY)(A;;0x00120089;;;BU)(A;;0x00120116;;;S-1-5-21-7-8-9-4321)");
         ASSERT_TRUE(sd);
         ASSERT_TRUE(platform::ApplySecurity(h->fd(), *sd, false, f.env.ids));
       },
       "pin-acl-ace", true},
      {"bin folder writable by Users", [](PackageFixture& f) { ASSERT_EQ(chmod((f.install + "/bin").c_str(), 0757), 0); },
       "pin-acl-ace", true},
      {"missing member", [](PackageFixture& f) { ASSERT_EQ(unlink(Member(f, "KIVHostPreview.exe").c_str()), 0); },
       "pin-open", false},
      {"member whose bytes differ from its digest",
       [](PackageFixture& f) { f.WriteFile(Member(f, "ruzozar-service.json"), "{\"profile\":2}"); },
       "package-payload-file", true},
      {"folder where a member file is expected",
       [](PackageFixture& f) {
         ASSERT_EQ(unlink(Member(f, "ruzozar-service.json").c_str()), 0);
         ASSERT_EQ(mkdir(Member(f, "ruzozar-service.json").c_str(), 0755), 0);
       },
       "pin-metadata", true},
      {"file where a folder is expected",
       [](PackageFixture& f) {
         ASSERT_EQ(rename(f.dir.c_str(), (f.install + "/bin/moved").c_str()), 0);
         f.WriteFile(f.dir, "x");
       },
       "pin-metadata", true},
      {"program whose signature does not match",
       [](PackageFixture& f) {
         f.WriteFile(Member(f, "KIVHostBroker.exe.p7s"), "signed:0000");
         f.manifest.Files["KIVHostBroker.exe.p7s"] = testing::Sha256Hex("signed:0000");
         f.Publish();
       },
       "package-publisher", false},
      {"native-RDP package with a shadow member",
       [](PackageFixture& f) {
         f.AddMember("shadow/readme.txt", "x");
         f.Publish();
       },
       "package-manifest", true},
      {"installed.json with an unknown member",
       [](PackageFixture& f) {
         std::string text = EncodeDurable(f.installed, Installed::JsonTable());
         text.insert(text.size() - 1, ",\"Extra\":1");
         f.WriteFile(f.install + "/installed.json", text);
       },
       "package-installed-pointer", true},
      {"installed.json writable by Users",
       [](PackageFixture& f) { ASSERT_EQ(chmod((f.install + "/installed.json").c_str(), 0666), 0); }, "pin-acl-ace",
       true},
  };
  for (const Mutation& c : cases) {
    SCOPED_TRACE(c.name);
    auto f = PackageFixture::Make();
    ASSERT_TRUE(f);
    c.apply(*f);
    Result<Package> p = OpenPackage(f->env, "installed.json", false);
    ASSERT_FALSE(p);
    EXPECT_EQ(IPCCheckOf(p.error()), c.check) << p.error().Text();
    EXPECT_EQ(Is(p.error(), ErrAuthorityRefused()), c.refused) << p.error().Text();
    if (!c.refused && std::string(c.check) == "package-publisher") {
      EXPECT_TRUE(Is(p.error(), machineservice::ErrStreamSecurityBoundary()));
    }
    if (std::string(c.name) == "missing member") {
      EXPECT_TRUE(platform::IsNotFoundError(p.error()));
    }
  }
}

TEST(VerifyInventory, WalksThePinnedFolder) {
  auto f = PackageFixture::Make();
  ASSERT_TRUE(f);
  Result<Package> p = OpenPackage(f->env, "installed.json", false);
  ASSERT_TRUE(p);
  EXPECT_TRUE(VerifyInventory(*p));
  // The pinned folder gains an unlisted file after moving away; a faithful copy takes its name.
  std::string copy = f->install + "/bin/copy", moved = f->install + "/bin/moved";
  std::filesystem::copy(f->dir, copy, std::filesystem::copy_options::recursive);
  ASSERT_EQ(rename(f->dir.c_str(), moved.c_str()), 0);
  f->WriteFile(moved + "/extra.dll", "x");
  ASSERT_EQ(rename(copy.c_str(), f->dir.c_str()), 0);
  Status s = VerifyInventory(*p);
  ASSERT_FALSE(s);
  EXPECT_TRUE(Is(s.error(), ErrAuthorityRefused())) << s.error().Text();
}

TEST(OpenPackage, PackageIDRules) {
  struct Case {
    std::string id;
    bool ok;
  } cases[] = {{".", false},  {"..", false},         {std::string(81, 'a'), false}, {"Upper-1", false},
               {"a_b", false}, {"-leading", true},   {".dot", true},                {std::string(80, 'a'), true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.id);
    auto f = PackageFixture::Make();
    ASSERT_TRUE(f);
    if (c.ok) {
      std::string dir = f->install + "/bin/" + c.id;
      ASSERT_EQ(rename(f->dir.c_str(), dir.c_str()), 0);
    }
    f->installed.PackageID = c.id;
    f->Publish();
    if (c.ok) std::filesystem::remove_all(f->dir);
    Result<Package> p = OpenPackage(f->env, "installed.json", false);
    EXPECT_EQ(static_cast<bool>(p), c.ok) << (p ? "" : p.error().Text());
    if (!c.ok) {
      EXPECT_EQ(IPCCheckOf(p.error()), "package-installed-pointer");
    }
  }
}

TEST(OpenPackage, LifetimeLockSharedAndExclusive) {
  auto f = PackageFixture::Make();
  ASSERT_TRUE(f);
  Result<Package> broker = OpenPackage(f->env, "installed.json", true);
  ASSERT_TRUE(broker);
  Result<Package> other = OpenPackage(f->env, "installed.json", true);
  ASSERT_TRUE(other) << "shared holders coexist";
  Result<Package> maint = OpenMaintenancePackage(f->env);
  ASSERT_TRUE(maint);
  EXPECT_FALSE(maint->holds_lifetime());
  Status s = maint->TakeLifetime(true);
  ASSERT_FALSE(s);
  EXPECT_TRUE(platform::IsWinError(s.error(), platform::kErrorLockViolation)) << s.error().Text();
  broker->Close();
  EXPECT_FALSE(maint->TakeLifetime(true)) << "one shared holder is still running";
  other->Close();
  ASSERT_TRUE(maint->TakeLifetime(true));
  EXPECT_TRUE(maint->exclusive());
  EXPECT_FALSE(maint->TakeLifetime(false)) << "a held lock is never taken again";
  Result<Package> late = OpenPackage(f->env, "installed.json", true);
  ASSERT_FALSE(late);
  EXPECT_EQ(IPCCheckOf(late.error()), "package-lifetime-lock");

  // A caller without a maintenance token may not take the exclusive lock nor open for maintenance.
  maint->Close();
  Environment user = f->env;
  user.process_token = [] { return Result<platform::TokenFacts>(testing::UserToken()); };
  Result<Package> p = OpenPackage(user, "installed.json", false);
  ASSERT_TRUE(p);
  Status x = p->TakeLifetime(true);
  ASSERT_FALSE(x);
  EXPECT_TRUE(Is(x.error(), ErrAuthorityRefused()));
  EXPECT_FALSE(OpenMaintenancePackage(user));
  EXPECT_FALSE(OpenPreviousPackage(user));
}

TEST(OpenPackage, PublishSelectionReplacesThePointer) {
  auto f = PackageFixture::Make();
  ASSERT_TRUE(f);
  Result<Package> p = OpenMaintenancePackage(f->env);
  ASSERT_TRUE(p);
  Installed next = f->installed;
  next.Release += 1;
  EXPECT_FALSE(p->PublishSelection(next)) << "refused without the lifetime lock";
  ASSERT_TRUE(p->TakeLifetime(true));
  Installed other = next;
  other.InstallationID[0] ^= 0xff;
  EXPECT_FALSE(p->PublishSelection(other)) << "another installation";
  ASSERT_TRUE(p->PublishSelection(next));
  EXPECT_EQ(p->installed(), f->installed) << "the package's own record is unchanged";
  Result<platform::PinnedHandle> h = platform::PinnedHandle::Open(f->install + "/installed.json", false);
  ASSERT_TRUE(h);
  Result<platform::SecurityDescriptor> sd = platform::ReadSecurity(h->fd(), f->env.ids);
  ASSERT_TRUE(sd);
  EXPECT_EQ(sd->owner, "S-1-5-18");
  EXPECT_TRUE(ValidateDescriptor(*sd, true, ""));
  EXPECT_EQ(ToString(*h->ReadPrefix(100000)), EncodeDurable(next, Installed::JsonTable()));
  // No temporary file is left beside it.
  for (const auto& e : std::filesystem::directory_iterator(f->install)) {
    EXPECT_EQ(e.path().string().find(".tmp"), std::string::npos) << e.path();
  }
}

TEST(OpenPackage, StreamPackageImportClosure) {
  {
    auto f = PackageFixture::Make(std::string(kScopeAttendedStream));
    ASSERT_TRUE(f);
    Result<Package> p = OpenPackage(f->env, "installed.json", false);
    ASSERT_TRUE(p) << p.error().Text() << " " << IPCCheckOf(p.error());
    EXPECT_TRUE(p->RequireMember("shadow/providers/legacy.dll"));
    for (const char* folder : {"shadow", "shadow/providers", "shadow/licenses"}) {
      EXPECT_FALSE(p->RequireMember(folder)) << "a folder is no member: " << folder;
    }
  }
  struct Case {
    const char* name;
    std::function<void(PackageFixture&)> apply;
  } cases[] = {
      {"a library importing from another folder",
       [](PackageFixture& f) { f.AddMember("shadow/z.dll", testing::SignedPE({"KIVHostStreamAgent.exe"})); }},
      {"a FreeRDP library importing the provider of another folder",
       [](PackageFixture& f) { f.AddMember("shadow/freerdp3.dll", testing::SignedPE({"legacy.dll", "kernel32.dll"})); }},
      {"a program importing an unknown library",
       [](PackageFixture& f) { f.AddMember("KIVHostStreamWorker.exe", testing::SignedPE({"missing.dll"})); }},
      {"a delay-load import",
       [](PackageFixture& f) {
         platform::testing::PESpec spec;
         spec.delay_import = true;
         spec.trailer = std::string(testing::kPEMarker);
         f.AddMember("shadow/cjson.dll", platform::testing::BuildPE(spec));
       }},
      {"an image without NX",
       [](PackageFixture& f) {
         platform::testing::PESpec spec;
         spec.dll_characteristics = platform::kDllDynamicBase;
         spec.trailer = std::string(testing::kPEMarker);
         f.AddMember("shadow/cjson.dll", platform::testing::BuildPE(spec));
       }},
      {"an import list without its end",
       [](PackageFixture& f) {
         platform::testing::PESpec spec;
         spec.imports = {"kernel32.dll"};
         spec.terminate = false;
         spec.trailer = std::string(testing::kPEMarker);
         f.AddMember("shadow/cjson.dll", platform::testing::BuildPE(spec));
       }},
      {"a short import name", [](PackageFixture& f) { f.AddMember("shadow/z.dll", testing::SignedPE({"a.dl"})); }},
      {"openssl.cnf with a carriage return",
       [](PackageFixture& f) {
         std::string text(kShadowOpenSSLConfig);
         text.insert(text.size() - 1, "\r");
         f.AddMember("shadow/openssl.cnf", text);
       }},
      {"a program that starts like ELF but is no ELF image",
       [](PackageFixture& f) { f.AddMember("KIVHostStreamAgent.exe", "\x7f" "ELF agent"); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto f = PackageFixture::Make(std::string(kScopeAttendedStream));
    ASSERT_TRUE(f);
    c.apply(*f);
    f->Publish();
    Result<Package> p = OpenPackage(f->env, "installed.json", false);
    ASSERT_FALSE(p);
    EXPECT_EQ(IPCCheckOf(p.error()), "package-stream-closure") << p.error().Text();
  }
  // An import of an OS library or an api-ms-win- set passes; the provider may import from shadow.
  std::vector<std::string> ok = {"KERNEL32.dll", "api-ms-win-core-synch-l1-2-0.dll"};
  EXPECT_TRUE(StreamPEImports(AsBytes(testing::SignedPE(ok))));
}

// A member that is a Linux program or library is held to the Linux rule; PE members beside it
// keep theirs.
TEST(OpenPackage, StreamPackageELFClosure) {
  using platform::testing::BuildELF;
  using platform::testing::ELFSpec;
  using platform::testing::ELFStack;
  auto elf = [](std::vector<std::string> needed) {
    ELFSpec spec;
    spec.needed = std::move(needed);
    return spec;
  };
  auto with = [](ELFSpec spec, const std::function<void(ELFSpec&)>& change) {
    change(spec);
    return spec;
  };
  const ELFSpec program = elf({"libc.so.6", "libstdc++.so.6"});
  struct Case {
    const char* name;
    std::string member;
    ELFSpec spec;
    bool ok;
  } cases[] = {
      {"a program needing system libraries", "KIVHostStreamAgent.exe", program, true},
      {"a program needing nothing", "KIVHostStreamWorker.exe", elf({}), true},
      {"a library needing a library of its folder", "shadow/freerdp3.dll", elf({"winpr3.dll", "libc.so.6"}), true},
      {"the provider needing a FreeRDP library", "shadow/providers/legacy.dll", elf({"libcrypto-3-x64.dll"}), true},
      {"a program at a fixed address", "KIVHostStreamAgent.exe",
       with(program, [](ELFSpec& s) { s.type = platform::kELFTypeExecutable; }), false},
      {"no stack segment", "KIVHostStreamAgent.exe", with(program, [](ELFSpec& s) { s.stack = ELFStack::kNone; }),
       false},
      {"an executable stack", "KIVHostStreamAgent.exe",
       with(program, [](ELFSpec& s) { s.stack = ELFStack::kExecutable; }), false},
      {"a run path", "KIVHostStreamAgent.exe", with(program, [](ELFSpec& s) { s.runpath = true; }), false},
      {"an rpath", "shadow/z.dll", with(elf({"libc.so.6"}), [](ELFSpec& s) { s.rpath = true; }), false},
      {"another machine", "KIVHostStreamAgent.exe", with(program, [](ELFSpec& s) { s.machine = 183; }), false},
      {"an unknown library", "KIVHostStreamAgent.exe", elf({"libc.so.6", "libkiv-missing.so.1"}), false},
      {"a library named by its path", "KIVHostStreamAgent.exe", elf({"/usr/lib/x86_64-linux-gnu/libc.so.6"}), false},
      {"a member of another folder", "KIVHostStreamWorker.exe", elf({"winpr3.dll"}), false},
      {"a member named in another case", "shadow/freerdp3.dll", elf({"WinPR3.dll"}), false},
      {"a system library's name in another case", "KIVHostStreamAgent.exe", elf({"LIBC.so.6"}), false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto f = PackageFixture::Make(std::string(kScopeAttendedStream));
    ASSERT_TRUE(f);
    f->AddMember(c.member, BuildELF(c.spec));
    f->Publish();
    Result<Package> p = OpenPackage(f->env, "installed.json", false);
    EXPECT_EQ(static_cast<bool>(p), c.ok) << (p ? "" : p.error().Text());
    if (!c.ok && !p) {
      EXPECT_EQ(IPCCheckOf(p.error()), "package-stream-closure") << p.error().Text();
    }
  }
}

// A library the system holds: found by its plain name in a folder root holds, as a file root
// holds or a link to one.
TEST(StreamSystemLibrary, RootHeldFoldersAndFiles) {
  EXPECT_TRUE(StreamSystemLibrary("libc.so.6"));
  for (const char* name : {"", ".", "..", "libkiv-missing.so.1", "x86_64-linux-gnu", "../lib/libc.so.6",
                           "x86_64-linux-gnu/libc.so.6", "libc.so.6 "}) {
    EXPECT_FALSE(StreamSystemLibrary(name)) << name;
  }

  char templ[] = "/tmp/kiv-libs-XXXXXX";
  ASSERT_NE(::mkdtemp(templ), nullptr);
  const std::string top = templ;
  struct Remove {
    std::string path;
    ~Remove() { std::filesystem::remove_all(path); }
  } remove{top};
  const std::string held = top + "/held", open = top + "/open", other = top + "/other";
  for (const std::string& d : {held, open, other}) ASSERT_TRUE(std::filesystem::create_directory(d));
  ASSERT_EQ(::chmod(top.c_str(), 0755), 0);
  ASSERT_EQ(::chmod(held.c_str(), 0755), 0);
  ASSERT_EQ(::chmod(open.c_str(), 0775), 0);
  ASSERT_EQ(::chmod(other.c_str(), 0755), 0);
  ASSERT_EQ(::chown(other.c_str(), 65534, 65534), 0);
  auto file = [](const std::string& path, mode_t mode, uid_t uid) {
    { std::ofstream(path) << "library"; }
    ASSERT_EQ(::chmod(path.c_str(), mode), 0);
    ASSERT_EQ(::chown(path.c_str(), uid, 0), 0);
  };
  file(held + "/libheld.so.1", 0644, 0);
  file(held + "/libwritable.so.1", 0666, 0);
  file(held + "/libforeign.so.1", 0644, 65534);
  file(open + "/libopen.so.1", 0644, 0);
  file(other + "/libother.so.1", 0644, 0);
  ASSERT_EQ(::symlink("libheld.so.1", (held + "/libheld.so").c_str()), 0);
  ASSERT_EQ(::symlink((open + "/libopen.so.1").c_str(), (held + "/libopen-link.so").c_str()), 0);
  ASSERT_EQ(::symlink("libgone.so.1", (held + "/libdangling.so").c_str()), 0);
  ASSERT_TRUE(std::filesystem::create_directory(held + "/libfolder.so"));
  const std::vector<std::string> folders = {open, other, held};
  struct Case {
    const char* name;
    bool ok;
  } cases[] = {
      {"libheld.so.1", true},
      {"libheld.so", true},          // a link to a held file beside it
      {"libwritable.so.1", false},   // others may write the file
      {"libforeign.so.1", false},    // another user owns the file
      {"libopen.so.1", false},       // its folder is group writable
      {"libother.so.1", false},      // another user owns its folder
      {"libopen-link.so", false},    // a held link to a file in a writable folder
      {"libdangling.so", false},
      {"libfolder.so", false},
  };
  for (const Case& c : cases) EXPECT_EQ(StreamSystemLibrary(c.name, folders), c.ok) << c.name;
  EXPECT_FALSE(StreamSystemLibrary("libheld.so.1", {held + "/missing", open}));
}

TEST(VerifyPublisher, OpensOnlyTheNamedSingleLinkFile) {
  auto f = PackageFixture::Make();
  ASSERT_TRUE(f);
  std::string broker = f->dir + "/KIVHostBroker.exe";
  ASSERT_EQ(link((f->dir + "/KIVHostSession.exe").c_str(), (f->install + "/session-link").c_str()), 0);
  ASSERT_EQ(symlink(broker.c_str(), (f->install + "/broker-alias").c_str()), 0);
  struct Case {
    std::string path;
    bool ok;
  } cases[] = {
      {broker, true},
      // Paths are compared cleaned.
      {f->dir + "/./KIVHostBroker.exe", true},
      {f->install + "/bin/../bin/" + f->installed.PackageID + "/KIVHostBroker.exe", true},
      {f->install + "//bin/" + f->installed.PackageID + "/KIVHostBroker.exe", true},
      {f->install + "/broker-alias", false},
      {f->dir + "/KIVHostSession.exe", false},
      {f->dir, false},
      {f->dir + "/ruzozar-service.json", false},
      {"KIVHostBroker.exe", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    Result<platform::PinnedHandle> h = VerifyPublisher(f->env, c.path);
    ASSERT_EQ(static_cast<bool>(h), c.ok) << (h ? "" : h.error().Text());
    if (c.ok) {
      EXPECT_EQ(h->path(), c.path);
      EXPECT_TRUE(h->Recheck());
    } else {
      EXPECT_TRUE(Is(h.error(), ErrAuthorityRefused())) << h.error().Text();
    }
  }
}

TEST(StreamPEImports, ANameDoesNotWrapPastTheTopOfTheAddressSpace) {
  std::string img = testing::SignedPE({"kernel32.dll"});
  auto put16 = [&](size_t at, uint16_t v) {
    for (size_t i = 0; i < 2; ++i) img[at + i] = static_cast<char>((v >> (8 * i)) & 0xff);
  };
  auto put32 = [&](size_t at, uint32_t v) {
    for (size_t i = 0; i < 4; ++i) img[at + i] = static_cast<char>((v >> (8 * i)) & 0xff);
  };
  ASSERT_TRUE(StreamPEImports(AsBytes(img)));
  // "kern" at the last four addresses, "el32.dll" from address 0, each in a section of its own,
  // and the import's name pointing at the first.
  const uint32_t top = static_cast<uint32_t>(img.size());
  img += "kern";
  img += std::string("el32.dll\0", 9);
  const size_t coff = 0x44, sections = coff + 20 + 240;
  put16(coff + 2, 3);
  const uint32_t layout[2][3] = {{0xFFFFFFFCu, 4, top}, {0, 9, top + 4}};
  for (size_t s = 0; s < 2; ++s) {
    size_t at = sections + 40 * (s + 1);
    put32(at + 8, layout[s][1]);
    put32(at + 12, layout[s][0]);
    put32(at + 16, layout[s][1]);
    put32(at + 20, layout[s][2]);
  }
  put32(0x200 + 12, 0xFFFFFFFCu);
  EXPECT_FALSE(StreamPEImports(AsBytes(img)));
}

TEST(ValidateDescriptor, Rules) {
  struct Case {
    const char* sddl;
    bool immutable;
    const char* owner;
    const char* check;  // empty when it passes
  } cases[] = {
      {"O:SYG:SYD:P(A;;FA;;;SY)(A;;FA;;;BA)(A;;0x001200A9;;;BU)", true, "", ""},
      {"O:BAG:SYD:P(A;;FA;;;SY)", true, "", ""},
      {"O:SYG:SYD:P(A;;FA;;;SY)(A;;0x00120089;;;BU)(A;;0x2;;;BU)", true, "", "pin-acl-ace"},
      {"O:SYG:SYD:P(A;;FA;;;SY)(D;;0x1;;;BU)", true, "", "pin-acl-ace"},
      {"O:SYG:SYD:P(A;;FA;;;SY)(A;;GA;;;BU)", true, "", "pin-acl-ace"},
      {"O:SYG:SYD:P(A;;FA;;;SY)(A;;0x10000;;;BU)", true, "", "pin-acl-ace"},
      {"O:S-1-5-21-1-2-3-1000G:SYD:P(A;;FA;;;SY)", true, "S-1-5-21-1-2-3-1000", "pin-acl-owner"},
      {"O:S-1-5-21-1-2-3-1000G:SYD:P(A;;FA;;;S-1-5-21-1-2-3-1000)", false, "S-1-5-21-1-2-3-1000", ""},
      {"O:S-1-5-21-1-2-3-1000G:SYD:P(A;;FA;;;SY)", false, "S-1-5-21-1-2-3-1001", "pin-acl-owner"},
      {"O:SYG:SYD:P(A;;FA;;;SY)(A;;0x00120089;;;BU)", false, "S-1-5-18", "pin-acl-ace"},
      {"O:SYG:SYD:(A;;FA;;;SY)", true, "", "pin-acl-protected"},
      {"O:SYG:SY", true, "", "pin-acl-protected"},
      {"O:SYG:SYD:P", true, "", "pin-acl-dacl"},
      {"G:SYD:P(A;;FA;;;SY)", true, "", "pin-acl-owner"},
  };
  for (const Case& c : cases) {
    Result<platform::SecurityDescriptor> sd = platform::ParseSDDL(c.sddl);
    ASSERT_TRUE(sd) << c.sddl;
    Status s = ValidateDescriptor(*sd, c.immutable, c.owner);
    if (*c.check == '\0') {
      EXPECT_TRUE(s) << c.sddl;
    } else {
      ASSERT_FALSE(s) << c.sddl;
      EXPECT_EQ(IPCCheckOf(s.error()), c.check) << c.sddl;
      EXPECT_TRUE(Is(s.error(), ErrAuthorityRefused()));
    }
  }
  // A malformed entry: shorter than its SID needs.
  platform::SecurityDescriptor sd = *platform::ParseSDDL("O:SYG:SYD:P(A;;FA;;;SY)");
  sd.dacl[0].size = 12;
  EXPECT_EQ(IPCCheckOf(ValidateDescriptor(sd, true, "").error()), "pin-acl-ace");
}

PayloadManifest BaseManifest(const Installed& installed) {
  PayloadManifest m{1, installed.Release, installed.StateSchema, {}};
  for (const char* n : {"KIVHostBroker.exe", "KIVHostSession.exe", "kiv-ruri.exe", "KIVHostPreview.exe",
                        "KIVHostServiceSetup.exe", "ruzozar-service.json"}) {
    m.Files[n] = std::string(64, 'a');
  }
  return m;
}

Installed BaseInstalled(std::string scope) {
  Installed i;
  i.Scope = std::move(scope);
  i.Version = 1;
  i.PackageID = "p";
  i.Release = 20261101;
  i.StateSchema = 3;
  i.InstallationID[3] = 9;
  return i;
}

PayloadManifest StreamManifest(const Installed& installed) {
  PayloadManifest m = BaseManifest(installed);
  for (const char* n : {"KIVHostStreamAgent.exe", "KIVHostSASPolicy.exe", "KIVHostSecureNotice.exe",
                        "KIVHostStreamWorker.exe", "ruzozar-service-stream.json", "stream-identity.pending",
                        "shadow/freerdp-shadow3.dll", "shadow/freerdp-shadow-subsystem3.dll", "shadow/freerdp3.dll",
                        "shadow/freerdp-server3.dll", "shadow/winpr3.dll", "shadow/winpr-tools3.dll",
                        "shadow/libcrypto-3-x64.dll", "shadow/libssl-3-x64.dll", "shadow/providers/legacy.dll",
                        "shadow/cjson.dll", "shadow/z.dll", "shadow/vcruntime140.dll", "shadow/openssl.cnf",
                        "shadow/licenses/FreeRDP-Apache-2.0.txt", "shadow/licenses/openssl.txt",
                        "shadow/licenses/zlib.txt", "shadow/licenses/cjson.txt",
                        "shadow/licenses/msvc-runtime.txt"}) {
    m.Files[n] = std::string(64, 'b');
  }
  return m;
}

TEST(ValidatePackagePolicy, Table) {
  using Edit = std::function<void(PayloadManifest&, Installed&)>;
  struct Case {
    const char* name;
    bool stream;
    Edit edit;
    bool ok;
  } cases[] = {
      {"native base", false, [](PayloadManifest&, Installed&) {}, true},
      {"stream base", true, [](PayloadManifest&, Installed&) {}, true},
      {"unknown scope", false, [](PayloadManifest&, Installed& i) { i.Scope = "other"; }, false},
      {"release mismatch", false, [](PayloadManifest& m, Installed&) { m.Release += 1; }, false},
      {"zero installation", false, [](PayloadManifest&, Installed& i) { i.InstallationID = {}; }, false},
      {"missing required", false, [](PayloadManifest& m, Installed&) { m.Files.erase("kiv-ruri.exe"); m.Files["x"] = std::string(64, 'c'); }, false},
      {"empty component", false, [](PayloadManifest& m, Installed&) { m.Files["a//b"] = std::string(64, 'c'); }, false},
      {"leading dot component", false, [](PayloadManifest& m, Installed&) { m.Files["./a"] = std::string(64, 'c'); }, false},
      {"dot-dot component", false, [](PayloadManifest& m, Installed&) { m.Files["a/../b"] = std::string(64, 'c'); }, false},
      {"drive letter", false, [](PayloadManifest& m, Installed&) { m.Files["C:a"] = std::string(64, 'c'); }, false},
      {"backslash", false, [](PayloadManifest& m, Installed&) { m.Files["a\\b"] = std::string(64, 'c'); }, false},
      {"case-folded duplicate", false, [](PayloadManifest& m, Installed&) { m.Files["KIVHOSTBROKER.exe"] = std::string(64, 'c'); }, false},
      {"short digest", false, [](PayloadManifest& m, Installed&) { m.Files["ruzozar-service.json"] = std::string(62, 'c'); }, false},
      {"stream agent in native package", false, [](PayloadManifest& m, Installed&) { m.Files["KIVHostStreamAgent.exe"] = std::string(64, 'c'); }, false},
      {"stream release too low", true, [](PayloadManifest& m, Installed& i) { i.Release = 20261015; m.Release = i.Release; }, false},
      {"stream schema too low", true, [](PayloadManifest& m, Installed& i) { i.StateSchema = 2; m.StateSchema = 2; }, false},
      {"stream encoder library", true, [](PayloadManifest& m, Installed&) { m.Files["shadow/avcodec-60.dll"] = std::string(64, 'c'); }, false},
      {"stream openh264 licence", true, [](PayloadManifest& m, Installed&) { m.Files["shadow/licenses/openh264.txt"] = std::string(64, 'c'); }, false},
      {"stream OS module shipped", true, [](PayloadManifest& m, Installed&) { m.Files["shadow/kernel32.dll"] = std::string(64, 'c'); }, false},
      {"stream dll outside shadow", true, [](PayloadManifest& m, Installed&) { m.Files["lib/extra.dll"] = std::string(64, 'c'); }, false},
      {"stream provider other than legacy", true, [](PayloadManifest& m, Installed&) { m.Files["shadow/providers/fips.dll"] = std::string(64, 'c'); }, false},
      {"stream unknown program", true, [](PayloadManifest& m, Installed&) { m.Files["Tool.exe"] = std::string(64, 'c'); }, false},
      {"stream maintenance program", true, [](PayloadManifest& m, Installed&) { m.Files["KIVHostMaintenance.exe"] = std::string(64, 'c'); }, true},
  };
  for (const Case& c : cases) {
    Installed i = BaseInstalled(std::string(c.stream ? kScopeAttendedStream : kScopeFreshDevNativeRDP));
    PayloadManifest m = c.stream ? StreamManifest(i) : BaseManifest(i);
    c.edit(m, i);
    Status s = ValidatePackagePolicy(m, i);
    EXPECT_EQ(static_cast<bool>(s), c.ok) << c.name;
    if (!s) {
      EXPECT_TRUE(Is(s.error(), ErrAuthorityRefused()));
    }
  }
}

TEST(StreamModules, Names) {
  EXPECT_TRUE(StreamOSModule("KERNEL32.dll"));
  EXPECT_TRUE(StreamOSModule("api-ms-win-crt-runtime-l1-1-0.dll"));
  EXPECT_TRUE(StreamOSModule("msmpeg2venc.dll"));
  EXPECT_FALSE(StreamOSModule("freerdp3.dll"));
  EXPECT_FALSE(StreamOSModule("kernel32.dll.evil"));
  EXPECT_TRUE(StreamEncoderPayload("shadow/libavutil-58.dll"));
  EXPECT_FALSE(StreamEncoderPayload("shadow/avcodec.txt"));
  EXPECT_FALSE(StreamEncoderPayload("shadow/freerdp3.dll"));
}

Policy BasePolicy() {
  Policy p;
  p.Scope = std::string(kScopeFreshDevNativeRDP);
  p.Version = 1;
  p.InstallationID[3] = 9;
  p.Revision = 5;
  p.OwnerSID = "S-1-5-21-1-2-3-1000";
  p.OperatorGroupSID = "S-1-5-21-1-2-3-2147484648";
  p.SelectedMode = kModeNativeRDP;
  p.ResumeNativeRDP = true;
  p.OffRevision = 4;
  p.NotificationPolicyDigest[0] = 1;
  p.MinimumStateSchema = 2;
  p.MinimumSecurityRelease = 20260101;
  return p;
}

TEST(PackagePolicyOFF, Table) {
  Installed native = BaseInstalled(std::string(kScopeFreshDevNativeRDP));
  Result<Policy> off = PackagePolicyOFF(BasePolicy(), native);
  ASSERT_TRUE(off);
  EXPECT_EQ(off->Revision, 6u);
  EXPECT_EQ(off->OffRevision, 6u);
  EXPECT_FALSE(off->ResumeNativeRDP);
  EXPECT_TRUE(off->RunDirty);
  EXPECT_EQ(off->MinimumStateSchema, 3u);
  EXPECT_EQ(off->MinimumSecurityRelease, 20261101u);
  EXPECT_EQ(off->Scope, kScopeFreshDevNativeRDP);

  Installed unattended = BaseInstalled(std::string(kScopeUnattendedStream));
  Result<Policy> u = PackagePolicyOFF(BasePolicy(), unattended);
  ASSERT_TRUE(u);
  EXPECT_EQ(u->Scope, kScopeUnattendedStream);
  EXPECT_EQ(u->Version, 3u);
  EXPECT_EQ(u->NotificationPolicyDigest, UnattendedConsentDigest());
  EXPECT_TRUE(Valid(*u));

  struct Case {
    const char* name;
    std::function<void(Policy&, Installed&)> edit;
  } refused[] = {
      {"invalid base", [](Policy& p, Installed&) { p.OwnerSID.clear(); }},
      {"other installation", [](Policy& p, Installed&) { p.InstallationID[0] = 1; }},
      {"revision at the top", [](Policy& p, Installed&) { p.Revision = UINT64_MAX; }},
      {"release below the floor", [](Policy& p, Installed& i) { p.MinimumSecurityRelease = i.Release + 1; }},
      {"schema below the floor", [](Policy& p, Installed& i) { p.MinimumStateSchema = i.StateSchema + 1; }},
      {"stream base for a native package",
       [](Policy& p, Installed&) {
         p.Scope = std::string(kScopeAttendedStream);
         p.Version = 2;
       }},
      {"stream package of an old release",
       [](Policy&, Installed& i) {
         i.Scope = std::string(kScopeAttendedStream);
         i.Release = 20261015;
       }},
      {"unknown scope", [](Policy&, Installed& i) { i.Scope = "x"; }},
  };
  for (const Case& c : refused) {
    Policy p = BasePolicy();
    Installed i = native;
    c.edit(p, i);
    Result<Policy> r = PackagePolicyOFF(p, i);
    ASSERT_FALSE(r) << c.name;
    EXPECT_TRUE(Is(r.error(), ErrAuthorityRefused())) << c.name;
  }
}

TEST(RequireMaintenanceToken, Table) {
  platform::TokenFacts system = testing::SystemToken();
  EXPECT_TRUE(RequireMaintenanceToken(system));
  platform::TokenFacts system_in_session = system;
  system_in_session.session = 2;
  EXPECT_FALSE(RequireMaintenanceToken(system_in_session));
  platform::TokenFacts admin = testing::UserToken();
  admin.elevated = true;
  admin.groups = {{std::string(platform::kAdministratorsSID), platform::kGroupEnabled}};
  EXPECT_TRUE(RequireMaintenanceToken(admin));
  platform::TokenFacts limited = testing::UserToken();
  EXPECT_FALSE(RequireMaintenanceToken(limited));
  platform::TokenFacts elevated_no_admin = testing::UserToken();
  elevated_no_admin.elevated = true;
  EXPECT_FALSE(RequireMaintenanceToken(elevated_no_admin));
}

}  // namespace
}  // namespace kiv::host::custody

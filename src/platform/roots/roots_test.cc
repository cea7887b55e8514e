#include "platform/roots/roots.h"

#include <gtest/gtest.h>

#include <pwd.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>

#include "platform/roots/open_fault_testing.h"
#include "platform/roots/temp_root_testing.h"

namespace kiv::platform {
namespace {

TEST(RootsTest, FromRootCleansOrRefuses) {
  struct Case {
    std::string in;
    const char* want;  // null: refused
  };
  const Case cases[] = {
      {"/", "/"},
      {"//", "/"},
      {"/./", "/"},
      {"/tmp/kiv.abc/", "/tmp/kiv.abc"},
      {"/tmp//kiv.abc///", "/tmp/kiv.abc"},
      {"/a/./b/c", "/a/b/c"},
      {"", nullptr},
      {"relative/root", nullptr},
      {"./x", nullptr},
      {"/a/../b", nullptr},
      {"/..", nullptr},
      {std::string("/a\0b", 4), nullptr},
  };
  for (const Case& c : cases) {
    Result<Roots> r = Roots::FromRoot(c.in);
    if (c.want == nullptr) {
      ASSERT_FALSE(r.has_value()) << c.in;
      EXPECT_TRUE(Is(r.error(), ErrInvalidRoot()));
    } else {
      ASSERT_TRUE(r.has_value()) << c.in;
      EXPECT_EQ(r->Root(), c.want) << c.in;
    }
  }
}

TEST(RootsTest, LayoutUnderRealAndTestRoots) {
  struct Case {
    const char* root;
    const char* program_files;
    const char* program_data;
    const char* pipes;
    const char* registry;
    const char* eventlog;
    const char* trusted_roots;
    const char* system_folder;
  };
  const Case cases[] = {
      {"/", "/opt", "/var/lib", "/run/kiv/pipe", "/var/lib/kiv/registry", "/var/log/kiv/eventlog",
       "/etc/ssl/certs/ca-certificates.crt", "/System32"},
      {"/tmp/kiv.x1", "/tmp/kiv.x1/opt", "/tmp/kiv.x1/var/lib", "/tmp/kiv.x1/run/kiv/pipe",
       "/tmp/kiv.x1/var/lib/kiv/registry", "/tmp/kiv.x1/var/log/kiv/eventlog",
       "/tmp/kiv.x1/etc/ssl/certs/ca-certificates.crt", "/tmp/kiv.x1/System32"},
  };
  for (const Case& c : cases) {
    Result<Roots> r = Roots::FromRoot(c.root);
    ASSERT_TRUE(r.has_value());
    EXPECT_EQ(r->ProgramFiles(), c.program_files);
    EXPECT_EQ(r->ProgramData(), c.program_data);
    EXPECT_EQ(r->PipeNamespace(), c.pipes);
    EXPECT_EQ(r->RegistryStore(), c.registry);
    EXPECT_EQ(r->EventLogStore(), c.eventlog);
    EXPECT_EQ(r->TrustedRootCertificates(), c.trusted_roots);
    EXPECT_EQ(r->SystemFolder(), c.system_folder);
  }
}

TEST(RootsTest, UnderNeverLeavesTheRoot) {
  Result<Roots> r = Roots::FromRoot("/tmp/kiv.x1");
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(r->Under("/etc/passwd"), "/tmp/kiv.x1/etc/passwd");
  EXPECT_EQ(r->Under("etc/passwd"), "/tmp/kiv.x1/etc/passwd");
  EXPECT_EQ(r->Under("/../../etc/passwd"), "/tmp/kiv.x1/etc/passwd");
  EXPECT_EQ(r->Under("/a/b/../../../c"), "/tmp/kiv.x1/c");
  EXPECT_EQ(r->Under("/a//./b/"), "/tmp/kiv.x1/a/b");
  EXPECT_EQ(r->Under("/"), "/tmp/kiv.x1");
  EXPECT_EQ(r->Under(".."), "/tmp/kiv.x1");
}

TEST(RootsTest, UserProfileFromPasswordDatabaseOrUid) {
  Result<Roots> real = Roots::FromRoot("/");
  Result<Roots> test = Roots::FromRoot("/tmp/kiv.x1");
  ASSERT_TRUE(real.has_value() && test.has_value());

  struct passwd* pw = getpwuid(0);
  ASSERT_NE(pw, nullptr);
  std::string home = pw->pw_dir;
  EXPECT_EQ(*real->UserProfile(0), home);
  EXPECT_EQ(*test->UserProfile(0), "/tmp/kiv.x1" + home);
  EXPECT_EQ(*test->LocalAppData(0), "/tmp/kiv.x1" + home + "/.local/share");

  // A uid with no entry (as tests drop to) still gets a profile of its own.
  constexpr uid_t kUnused = 3'999'917;
  ASSERT_EQ(getpwuid(kUnused), nullptr);
  EXPECT_EQ(*test->UserProfile(kUnused), "/tmp/kiv.x1/home/3999917");
  EXPECT_EQ(*test->LocalAppData(kUnused), "/tmp/kiv.x1/home/3999917/.local/share");
  EXPECT_EQ(*real->UserProfile(kUnused), "/home/3999917");

  EXPECT_EQ(*test->UserProfile(), *test->UserProfile(geteuid()));
  EXPECT_EQ(*test->LocalAppData(), *test->LocalAppData(geteuid()));
}

// A password lookup that fails (the name service's configuration cannot be read: a disk error, a
// descriptor limit) is an error, never a uid without an entry, so no profile is made up for it;
// the next lookup that succeeds gives the profile again.
TEST(RootsTest, AFailedPasswordLookupIsAnErrorNotAProfile) {
  // A fresh process for each case, whose name service has not read its configuration yet.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  Result<Roots> test = Roots::FromRoot("/tmp/kiv.x1");
  ASSERT_TRUE(test.has_value());
  for (int error : {EIO, EMFILE}) {
    SCOPED_TRACE(error);
    auto child = [&] {
      static testing::OpenFault fault{"/etc/nsswitch.conf", error, 1};
      if (!testing::InjectOpenFault(&fault)) _exit(20);
      Result<std::string> failed = test->LocalAppData(0);
      if (fault.failed.load() != 1) _exit(21);  // the configuration was read before
      if (failed || !Is(failed.error(), ErrUserProfile())) _exit(22);
      Result<std::string> again = test->UserProfile(0);
      struct passwd* pw = getpwuid(0);
      if (!again || pw == nullptr || *again != "/tmp/kiv.x1" + std::string(pw->pw_dir)) _exit(23);
      _exit(0);
    };
    EXPECT_EXIT(child(), ::testing::ExitedWithCode(0), "");
  }
}

// A failed read of the password file itself is an error too, for a user who has an entry there
// (the name service may go on to a later source that reports the entry absent, without an
// error) and for a uid without one; once the file reads again, so does the profile.
TEST(RootsTest, AnUnreadablePasswordFileIsAnErrorNotAProfile) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  Result<Roots> test = Roots::FromRoot("/tmp/kiv.x1");
  ASSERT_TRUE(test.has_value());
  // A listed user whose home is not the folder made for a uid without an entry (root and nobody
  // are left out: a later source may make up their entries).
  uid_t listed = 0;
  std::string listed_home;
  setpwent();
  while (struct passwd* pw = getpwent()) {
    std::string home = pw->pw_dir != nullptr ? pw->pw_dir : "";
    if (pw->pw_uid != 0 && pw->pw_uid != 65534 && home.size() > 1 && home[0] == '/' &&
        home != "/home/" + std::to_string(pw->pw_uid)) {
      listed = pw->pw_uid;
      listed_home = home;
      break;
    }
  }
  endpwent();
  ASSERT_NE(listed, 0u) << "the password file lists no user to try";
  ASSERT_EQ(*test->UserProfile(listed), "/tmp/kiv.x1" + listed_home);
  constexpr uid_t kUnused = 3'999'917;
  struct Case {
    uid_t uid;
    int error;
    int nth;  // 0: every open of the file fails
  };
  const Case cases[] = {
      {listed, EIO, 0}, {listed, EMFILE, 0}, {listed, ENOENT, 0}, {listed, EACCES, 0},
      {listed, EIO, 1}, {listed, ENOENT, 1}, {kUnused, EIO, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << "uid " << c.uid << " " << std::strerror(c.error) << (c.nth ? " once" : ""));
    auto child = [&] {
      static testing::OpenFault fault{"/etc/passwd", c.error, c.nth};
      if (!testing::InjectOpenFault(&fault)) _exit(20);
      Result<std::string> failed = test->UserProfile(c.uid);
      if (fault.failed.load() == 0) _exit(21);  // the file was never read
      if (failed) {
        std::fprintf(stderr, "made up: %s\n", failed->c_str());
        _exit(22);
      }
      if (!Is(failed.error(), ErrUserProfile())) _exit(23);
      if (c.nth == 0) _exit(0);
      Result<std::string> again = test->UserProfile(c.uid);
      if (!again || *again != "/tmp/kiv.x1" + listed_home) _exit(24);
      _exit(0);
    };
    EXPECT_EXIT(child(), ::testing::ExitedWithCode(0), "");
  }
}

// ProcessRoots reads the environment once, so each case runs in a fresh child process.
TEST(RootsTest, ProcessRootsFromEnvironment) {
  struct Case {
    const char* value;  // null: unset
    const char* want;   // null: an error
  };
  const Case cases[] = {
      {nullptr, "/"},
      {"", "/"},
      {"/tmp/kiv.env//", "/tmp/kiv.env"},
      {"relative", nullptr},
  };
  for (const Case& c : cases) {
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      if (c.value == nullptr) {
        unsetenv("KIV_PLATFORM_ROOT");
      } else {
        setenv("KIV_PLATFORM_ROOT", c.value, 1);
      }
      const Result<Roots>& first = ProcessRoots();
      setenv("KIV_PLATFORM_ROOT", "/changed", 1);
      const Result<Roots>& second = ProcessRoots();
      bool ok;
      if (c.want == nullptr) {
        ok = !first.has_value() && Is(first.error(), ErrInvalidRoot()) && !second.has_value();
      } else {
        ok = first.has_value() && first->Root() == c.want && second.has_value() && second->Root() == c.want;
      }
      _exit(ok ? 0 : 1);
    }
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0) << (c.value ? c.value : "(unset)");
  }
}

TEST(TempRootTest, ShortMadeAndRemovedWithoutFollowingLinks) {
  // A file outside the root, linked from inside it, must survive the removal.
  char outside_templ[] = "/tmp/kiv-outside.XXXXXX";
  int fd = mkstemp(outside_templ);
  ASSERT_GE(fd, 0);
  close(fd);
  std::string outside = outside_templ;

  std::string path;
  {
    Result<TempRoot> root = TempRoot::Make();
    ASSERT_TRUE(root.has_value()) << root.error().Text();
    path = root->path();
    EXPECT_EQ(path.rfind("/tmp/kiv.", 0), 0u) << path;
    EXPECT_LE(path.size(), 15u) << path;
    EXPECT_EQ(root->roots().Root(), path);
    for (const std::string& dir : {root->roots().ProgramFiles(), root->roots().ProgramData(),
                                   root->roots().PipeNamespace(), root->roots().RegistryStore(),
                                   root->roots().EventLogStore()}) {
      struct stat st {};
      ASSERT_EQ(stat(dir.c_str(), &st), 0) << dir;
      EXPECT_TRUE(S_ISDIR(st.st_mode)) << dir;
    }
    struct stat st {};
    ASSERT_EQ(stat(path.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0755u);
    std::ofstream(root->roots().ProgramData() + "/file") << "x";
    ASSERT_EQ(symlink(outside.c_str(), (root->roots().ProgramData() + "/link").c_str()), 0);
    ASSERT_EQ(symlink("/tmp", (root->roots().ProgramData() + "/dirlink").c_str()), 0);

    // Moving hands the folder over; only the last owner removes it.
    TempRoot moved(std::move(*root));
    EXPECT_EQ(moved.path(), path);
  }
  struct stat st {};
  EXPECT_NE(lstat(path.c_str(), &st), 0) << path << " still exists";
  EXPECT_EQ(stat(outside.c_str(), &st), 0) << "removal followed a link";
  EXPECT_EQ(stat("/tmp", &st), 0);
  unlink(outside.c_str());
}

TEST(TempRootTest, WithoutFoldersHoldsNothing) {
  Result<TempRoot> root = TempRoot::Make(false);
  ASSERT_TRUE(root.has_value());
  struct stat st {};
  EXPECT_NE(stat(root->roots().ProgramData().c_str(), &st), 0);
}

}  // namespace
}  // namespace kiv::platform

#include "p2p/keyfile/keyfile.h"

#include <grp.h>
#include <sys/acl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "base/crypto/crypto.h"
#include "base/durable/test_dir.h"
#include "platform/filesecurity/filesecurity.h"

namespace kiv::p2p::keyfile {
namespace {

using durable::testing::TestDir;
using durable::testing::WriteWhole;

TEST(KeyFile, CreateExclusiveMakesANewFileOnlyTheOwnerMayUse) {
  TestDir dir;
  const mode_t old = umask(0);
  Result<durable::UniqueFd> fd = createExclusive(dir / "key");
  umask(old);
  ASSERT_TRUE(fd) << fd.error().Text();
  struct stat st {};
  ASSERT_EQ(stat((dir / "key").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  EXPECT_EQ(st.st_uid, geteuid());
  EXPECT_TRUE(verifyProtectedPath(dir / "key", false));
  // Opened for writing only.
  char c;
  EXPECT_EQ(read(fd->get(), &c, 1), -1);

  Result<durable::UniqueFd> again = createExclusive(dir / "key");
  ASSERT_FALSE(again);
  EXPECT_TRUE(IsAlreadyExists(again.error()));
  Result<durable::UniqueFd> missing = createExclusive(dir / "no/such/key");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().Text().rfind("create " + (dir / "no/such/key") + ": ", 0), 0u) << missing.error().Text();
  Result<durable::UniqueFd> nul = createExclusive(std::string("a\0b", 3));
  ASSERT_FALSE(nul);
  EXPECT_EQ(nul.error().Text().rfind("encode path: ", 0), 0u);
}

TEST(KeyFile, VerifyProtectedPathRefusals) {
  TestDir dir;
  ASSERT_TRUE(WriteWhole(dir / "open", "x"));
  ASSERT_EQ(chmod((dir / "open").c_str(), 0644), 0);
  ASSERT_TRUE(WriteWhole(dir / "closed", "x"));
  ASSERT_EQ(chmod((dir / "closed").c_str(), 0600), 0);
  ASSERT_EQ(symlink((dir / "closed").c_str(), (dir / "link").c_str()), 0);
  struct Case {
    std::string path;
    bool directory;
    std::string want;  // empty: accepted; else the start of the error text
  };
  const Case cases[] = {
      {dir / "closed", false, ""},
      {dir.path(), true, ""},
      {dir / "missing", false, "stat protected path " + (dir / "missing") + ": "},
      {dir.path(), false, "protected path " + dir.path() + " is not a regular file"},
      {dir / "closed", true, "protected path " + (dir / "closed") + " is not a directory"},
      {dir / "link", false, "protected path " + (dir / "link") + " is not a regular file"},
      {dir / "open", false, dir / "open" + std::string(": dacl grants access to unexpected SID S-1-5-32-545")},
  };
  for (const Case& c : cases) {
    Status s = verifyProtectedPath(c.path, c.directory);
    if (c.want.empty()) {
      EXPECT_TRUE(s) << c.path << ": " << s.error().Text();
    } else {
      ASSERT_FALSE(s) << c.path;
      EXPECT_EQ(s.error().Text().rfind(c.want, 0), 0u) << s.error().Text();
    }
  }
  // An owner that is neither the current account, SYSTEM nor the Administrators.
  if (geteuid() == 0) {
    ASSERT_EQ(chown((dir / "closed").c_str(), 4242, 4242), 0);
    Status s = verifyProtectedPath(dir / "closed", false);
    ASSERT_FALSE(s);
    EXPECT_NE(s.error().Text().find("is not current user, SYSTEM, or Administrators"), std::string::npos)
        << s.error().Text();
  }
}


struct Facts {
  mode_t mode = 0;
  uid_t uid = 0;
  gid_t gid = 0;
};
Facts FactsOf(const std::string& path) {
  struct stat st {};
  if (lstat(path.c_str(), &st) != 0) return {static_cast<mode_t>(-1), 0, 0};
  return {static_cast<mode_t>(st.st_mode & 07777), st.st_uid, st.st_gid};
}

bool StartsWith(const Error& e, const std::string& prefix) { return e.Text().rfind(prefix, 0) == 0; }

TEST(KeyFile, CreateProtectedDirMakesTheFolderAndItsParentsOnce) {
  TestDir dir;
  const std::string path = dir / "a/b/state";
  const mode_t old = umask(077);
  ProtectedDirCreation made = CreateProtectedDir(path);
  umask(old);
  ASSERT_TRUE(made.status) << made.status.error().Text();
  EXPECT_TRUE(made.created);
  EXPECT_EQ(FactsOf(path).mode, 0700u);
  EXPECT_EQ(FactsOf(path).uid, geteuid());
  EXPECT_EQ(FactsOf(dir / "a").mode, 0755u);
  EXPECT_EQ(FactsOf(dir / "a/b").mode, 0755u);
  EXPECT_TRUE(verifyProtectedPath(path, true));

  // Found there: not created, no failure, whatever it is (it is not checked here).
  ASSERT_EQ(chmod(path.c_str(), 0755), 0);
  ProtectedDirCreation again = CreateProtectedDir(path);
  EXPECT_FALSE(again.created);
  EXPECT_TRUE(again.status) << again.status.error().Text();
  EXPECT_EQ(FactsOf(path).mode, 0755u);
  ASSERT_TRUE(WriteWhole(dir / "file", "x"));
  EXPECT_TRUE(CreateProtectedDir(dir / "file").status);

  struct Case {
    std::string path;
    std::string want;
  };
  const Case refusals[] = {
      {"", "protected directory path must not be empty"},
      {dir / "file/under/state", "create protected directory parent: "},
      {std::string(dir / "nul") + std::string("\0x", 2), "encode protected directory path: "},
  };
  for (const Case& c : refusals) {
    ProtectedDirCreation r = CreateProtectedDir(c.path);
    EXPECT_FALSE(r.created) << c.path;
    ASSERT_FALSE(r.status) << c.path;
    EXPECT_TRUE(StartsWith(r.status.error(), c.want)) << r.status.error().Text();
  }
}

TEST(KeyFile, HardenProtectedDirReplacesTheAccessListOfAnOwnFolderOnly) {
  TestDir dir;
  const std::string open = dir / "open";
  ASSERT_EQ(mkdir(open.c_str(), 0777), 0);
  ASSERT_EQ(chmod(open.c_str(), 0777), 0);
  ASSERT_EQ(chown(open.c_str(), geteuid(), 3'999'031), 0);
  ASSERT_FALSE(verifyProtectedPath(open, true));
  ASSERT_TRUE(HardenProtectedDir(open));
  EXPECT_EQ(FactsOf(open).mode, 0700u);
  EXPECT_EQ(FactsOf(open).uid, geteuid());
  EXPECT_EQ(FactsOf(open).gid, 3'999'031u) << "the group is kept";
  EXPECT_TRUE(verifyProtectedPath(open, true));

  // An access list entry for another account, beside an owner-only mode: dropped as well.
  const std::string shared = dir / "shared";
  ASSERT_EQ(mkdir(shared.c_str(), 0700), 0);
  acl_t acl = acl_from_text("u::rwx,u:3999035:rwx,g::---,m::rwx,o::---");
  ASSERT_NE(acl, nullptr);
  ASSERT_EQ(acl_set_file(shared.c_str(), ACL_TYPE_ACCESS, acl), 0);
  acl_free(acl);
  Status before = verifyProtectedPath(shared, true);
  ASSERT_FALSE(before);
  EXPECT_NE(before.error().Text().find(": dacl grants access to unexpected SID S-1-5-21-"), std::string::npos) << before.error().Text();
  ASSERT_TRUE(HardenProtectedDir(shared));
  EXPECT_TRUE(verifyProtectedPath(shared, true));
  acl = acl_get_file(shared.c_str(), ACL_TYPE_ACCESS);
  ASSERT_NE(acl, nullptr);
  int entries = 0;
  acl_entry_t entry;
  for (int id = ACL_FIRST_ENTRY; acl_get_entry(acl, id, &entry) == 1; id = ACL_NEXT_ENTRY) ++entries;
  acl_free(acl);
  EXPECT_EQ(entries, 3) << "only the owner, group and other entries are left";

  ASSERT_TRUE(WriteWhole(dir / "file", "x"));
  ASSERT_EQ(symlink(open.c_str(), (dir / "link").c_str()), 0);
  ASSERT_EQ(mkdir((dir / "foreign").c_str(), 0755), 0);
  ASSERT_EQ(chown((dir / "foreign").c_str(), 3'999'032, 3'999'032), 0);
  ASSERT_EQ(chmod((dir / "foreign").c_str(), 0755), 0);
  struct Case {
    std::string path;
    std::string want;
  };
  const Case refusals[] = {
      {dir / "missing", "stat directory to harden " + (dir / "missing") + ": "},
      {dir / "file", "directory to harden " + (dir / "file") + " is not a directory"},
      {dir / "link", "directory to harden " + (dir / "link") + " is not a directory"},
      {dir / "foreign", (dir / "foreign") + ": refusing to harden foreign owner S-1-5-21-"},
  };
  for (const Case& c : refusals) {
    Status s = HardenProtectedDir(c.path);
    ASSERT_FALSE(s) << c.path;
    EXPECT_TRUE(StartsWith(s.error(), c.want)) << s.error().Text();
  }
  EXPECT_EQ(FactsOf(dir / "foreign").mode, 0755u) << "a refused folder is left as it was";
  EXPECT_EQ(FactsOf(dir / "foreign").uid, 3'999'032u);
}

// The same helpers for an account that is not root: its own folders are its own, and a folder of
// root's (SYSTEM, a trusted owner) that it cannot change fails to harden instead of passing.
TEST(KeyFile, ProtectedDirsOfAnAccountThatIsNotRoot) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to drop to a spare uid";
  TestDir dir;
  constexpr uid_t kUser = 3'999'033;
  ASSERT_EQ(chmod(dir.path().c_str(), 0755), 0);
  ASSERT_EQ(mkdir((dir / "home").c_str(), 0700), 0);
  ASSERT_EQ(chown((dir / "home").c_str(), kUser, kUser), 0);
  ASSERT_EQ(mkdir((dir / "home/open").c_str(), 0755), 0);
  ASSERT_EQ(chmod((dir / "home/open").c_str(), 0755), 0);
  ASSERT_EQ(chown((dir / "home/open").c_str(), kUser, kUser), 0);
  ASSERT_EQ(mkdir((dir / "home/roots").c_str(), 0755), 0);
  ASSERT_EQ(chmod((dir / "home/roots").c_str(), 0755), 0);
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    if (setresgid(kUser, kUser, kUser) != 0 || setresuid(kUser, kUser, kUser) != 0) _exit(10);
    ProtectedDirCreation made = CreateProtectedDir(dir / "home/state/link");
    if (!made.created || !made.status) {
      fprintf(stderr, "%s\n", made.status ? "not created" : made.status.error().Text().c_str());
      _exit(11);
    }
    const Facts f = FactsOf(dir / "home/state/link");
    if (f.uid != kUser || f.mode != 0700) _exit(12);
    if (!HardenProtectedDir(dir / "home/open") || FactsOf(dir / "home/open").mode != 0700) _exit(13);
    Status roots = HardenProtectedDir(dir / "home/roots");
    if (roots || !StartsWith(roots.error(), "harden directory " + (dir / "home/roots") + ": ")) _exit(14);
    // Outside a folder it may write in, creation fails and says where.
    ProtectedDirCreation denied = CreateProtectedDir(dir / "elsewhere");
    if (denied.created || denied.status ||
        !StartsWith(denied.status.error(), "create protected directory " + (dir / "elsewhere") + ": "))
      _exit(15);
    _exit(0);
  }
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
}

// A folder or file of root's, reached by an account that is not root only through the Administrators
// group: every entry names a trusted account, yet none is the account's own, so it is refused.
TEST(KeyFile, VerifyProtectedPathRefusesAPathWithoutAnEntryForTheCurrentAccount) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to drop to a spare uid";
  TestDir dir;
  constexpr uid_t kUser = 3'999'034;
  ASSERT_EQ(chmod(dir.path().c_str(), 0755), 0);
  ASSERT_EQ(mkdir((dir / "roots").c_str(), 0750), 0);
  ASSERT_EQ(chmod((dir / "roots").c_str(), 0750), 0);
  ASSERT_EQ(chown((dir / "roots").c_str(), 0, 0), 0);
  ASSERT_TRUE(WriteWhole(dir / "roots-file", "x"));
  ASSERT_EQ(chmod((dir / "roots-file").c_str(), 0640), 0);
  ASSERT_EQ(chown((dir / "roots-file").c_str(), 0, 0), 0);
  ASSERT_TRUE(WriteWhole(dir / "own", "x"));
  ASSERT_EQ(chmod((dir / "own").c_str(), 0600), 0);
  ASSERT_EQ(chown((dir / "own").c_str(), kUser, 0), 0);
  int pipe_fds[2];
  ASSERT_EQ(pipe(pipe_fds), 0);
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    close(pipe_fds[0]);
    if (setgroups(0, nullptr) != 0 || setresgid(0, 0, 0) != 0 || setresuid(kUser, kUser, kUser) != 0) _exit(10);
    const std::string me = platform::FileOwnerSID(platform::DefaultFileIdentity(), kUser);
    std::string out;
    struct Probe {
      std::string path;
      bool directory;
    };
    for (const Probe& p : {Probe{dir / "roots", true}, Probe{dir / "roots-file", false}}) {
      Status s = verifyProtectedPath(p.path, p.directory);
      const std::string want = p.path + ": dacl grants no access to the current user (SID " + me + ")";
      if (s) {
        out += p.path + " accepted\n";
      } else if (s.error().Text() != want) {
        out += s.error().Text() + "\n";
      }
    }
    if (Status own = verifyProtectedPath(dir / "own", false); !own) out += own.error().Text() + "\n";
    if (write(pipe_fds[1], out.data(), out.size()) != static_cast<ssize_t>(out.size())) _exit(11);
    _exit(0);
  }
  close(pipe_fds[1]);
  std::string got;
  char buf[512];
  for (ssize_t n; (n = read(pipe_fds[0], buf, sizeof buf)) > 0;) got.append(buf, static_cast<std::size_t>(n));
  close(pipe_fds[0]);
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
  EXPECT_EQ(got, "");
}

TEST(HostKey, CreatedOnceProtectedThenLoadedAsWritten) {
  TestDir dir;
  const std::string path = dir / "state/inner/host.key";
  Result<Secret> made = LoadOrCreate(path);
  ASSERT_TRUE(made) << made.error().Text();
  ASSERT_EQ(made->size(), 64u);
  // The public half belongs to the seed.
  Result<crypto::Ed25519KeyPair> pair = crypto::Ed25519FromSecretKey(*made);
  ASSERT_TRUE(pair);
  EXPECT_TRUE(verifyProtectedPath(path, false));
  struct stat st {};
  ASSERT_EQ(stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_size, 64);

  Result<Secret> loaded = LoadOrCreate(path);
  ASSERT_TRUE(loaded) << loaded.error().Text();
  EXPECT_TRUE(std::equal(made->View().begin(), made->View().end(), loaded->View().begin(), loaded->View().end()));
  // A second creation in another folder is another key.
  Result<Secret> other = LoadOrCreate(dir / "other/host.key");
  ASSERT_TRUE(other);
  EXPECT_FALSE(std::equal(made->View().begin(), made->View().end(), other->View().begin(), other->View().end()));
}

TEST(HostKey, Refusals) {
  TestDir dir;
  ASSERT_EQ(mkdir((dir / "folder").c_str(), 0700), 0);
  auto file = [&](const std::string& name, size_t size, mode_t mode) {
    const std::string path = dir / name;
    EXPECT_TRUE(WriteWhole(path, std::string(size, 'k')));
    EXPECT_EQ(chmod(path.c_str(), mode), 0);
    return path;
  };
  struct Case {
    std::string path;
    std::string want;  // the error text
  };
  const std::string short_key = file("short", 63, 0600), long_key = file("long", 65, 0600),
                    empty = file("empty", 0, 0600), open_key = file("open", 64, 0644);
  const Case cases[] = {
      {"", "path must not be empty"},
      {dir / "folder", (dir / "folder") + " is a directory"},
      {short_key, short_key + " is 63 bytes, want 64 (corrupt key file)"},
      {long_key, long_key + " is 65 bytes, want 64 (corrupt key file)"},
      {empty, empty + " is 0 bytes, want 64 (corrupt key file)"},
  };
  for (const Case& c : cases) {
    Result<Secret> got = LoadOrCreate(c.path);
    ASSERT_FALSE(got) << c.path;
    EXPECT_EQ(got.error().Text(), c.want);
  }
  Result<Secret> open = LoadOrCreate(open_key);
  ASSERT_FALSE(open);
  EXPECT_EQ(open.error().Text().rfind(open_key + ": dacl grants access to unexpected SID ", 0), 0u)
      << open.error().Text();
  // A parent that is a file.
  Result<Secret> under_file = LoadOrCreate(short_key + "/host.key");
  ASSERT_FALSE(under_file);
  EXPECT_EQ(under_file.error().Text().rfind("create parent dir: ", 0), 0u) << under_file.error().Text();
}

TEST(HostKey, ConcurrentCreatorsAgreeOnOneKey) {
  for (int round = 0; round < 20; ++round) {
    TestDir dir;
    const std::string path = dir / "host.key";
    constexpr int kProcs = 4;
    std::vector<pid_t> kids;
    int pipes[kProcs][2];
    for (int i = 0; i < kProcs; ++i) {
      ASSERT_EQ(pipe(pipes[i]), 0);
      const pid_t pid = fork();
      ASSERT_GE(pid, 0);
      if (pid == 0) {
        Result<Secret> k = LoadOrCreate(path);
        if (!k) _exit(1);
        _exit(write(pipes[i][1], k->data(), k->size()) == 64 ? 0 : 1);
      }
      kids.push_back(pid);
      close(pipes[i][1]);
    }
    std::vector<std::string> keys;
    for (int i = 0; i < kProcs; ++i) {
      int status = 0;
      ASSERT_EQ(waitpid(kids[static_cast<size_t>(i)], &status, 0), kids[static_cast<size_t>(i)]);
      EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
      char buf[64];
      ASSERT_EQ(read(pipes[i][0], buf, sizeof buf), 64);
      close(pipes[i][0]);
      keys.emplace_back(buf, sizeof buf);
    }
    for (const std::string& k : keys) EXPECT_EQ(k, keys[0]) << "round " << round;
  }
}

}  // namespace
}  // namespace kiv::p2p::keyfile

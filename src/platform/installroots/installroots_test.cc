#include "platform/installroots/installroots.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <acl/libacl.h>
#include <sys/acl.h>
#include <grp.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <iterator>
#include <string>
#include <vector>

#include "platform/roots/temp_root_testing.h"

namespace kiv::platform {
namespace {

constexpr uid_t kStranger = 12345;

struct Folder {
  TempRoot root = TempRoot::Make(false).value();
  std::string Make(const std::string& name, mode_t mode) {
    std::string path = root.path() + "/" + name;
    EXPECT_EQ(::mkdir(path.c_str(), 0700), 0) << path;
    EXPECT_EQ(::chmod(path.c_str(), mode), 0);
    return path;
  }
};

Status Check(const std::string& path) {
  Result<PinnedHandle> h = PinDirectory(path);
  if (!h) return Fail(h.error());
  return SafeAncestor(h->fd());
}

void SetAcl(const std::string& path, const char* text, acl_type_t type = ACL_TYPE_ACCESS) {
  acl_t acl = acl_from_text(text);
  ASSERT_NE(acl, nullptr) << text;
  ASSERT_EQ(acl_set_file(path.c_str(), type, acl), 0) << text << ": " << std::strerror(errno);
  acl_free(acl);
}

TEST(InstallRoots, TheInstallRootFollowsTheDataHome) {
  const char* saved = std::getenv("XDG_DATA_HOME");
  const std::string keep = saved ? saved : "";
  ASSERT_EQ(::setenv("XDG_DATA_HOME", "/data/home//x/", 1), 0);
  Result<std::string> root = NativeInstallRoot();
  ASSERT_TRUE(root);
  EXPECT_EQ(*root, "/data/home/x/Programs/KivConnect");
  // A relative data home is not used: the local application data folder is.
  ASSERT_EQ(::setenv("XDG_DATA_HOME", "relative", 1), 0);
  root = NativeInstallRoot();
  ASSERT_TRUE(root);
  EXPECT_NE(root->find("/.local/share/Programs/KivConnect"), std::string::npos) << *root;
  if (saved) {
    ::setenv("XDG_DATA_HOME", keep.c_str(), 1);
  } else {
    ::unsetenv("XDG_DATA_HOME");
  }
}

TEST(InstallRoots, AncestorOwnersAndAccessLists) {
  ASSERT_EQ(::geteuid(), 0u) << "the owner cases make folders of another user";
  struct Case {
    const char* name;
    mode_t mode;
    std::function<void(const std::string&)> edit;
    bool safe;
  } cases[] = {
      {"the user's own folder", 0755, nullptr, true},
      {"writable by others", 0757, nullptr, false},
      {"writable by the owning group", 0775, [](const std::string& p) { ASSERT_EQ(::chown(p.c_str(), 0, kStranger), 0); },
       false},
      {"writable by root's group", 0775, [](const std::string& p) { ASSERT_EQ(::chown(p.c_str(), 0, 0), 0); }, true},
      {"sticky and writable by all, owned by root", 01777, nullptr, true},
      {"sticky and writable by all, owned by another user", 01777,
       [](const std::string& p) { ASSERT_EQ(::chown(p.c_str(), kStranger, 0), 0); }, false},
      {"owned by another user", 0755, [](const std::string& p) { ASSERT_EQ(::chown(p.c_str(), kStranger, 0), 0); },
       false},
      {"an access entry giving another user write", 0755,
       [](const std::string& p) { SetAcl(p, "u::rwx,u:12345:rwx,g::r-x,m::rwx,o::r-x"); }, false},
      {"an access entry giving another user read and search", 0755,
       [](const std::string& p) { SetAcl(p, "u::rwx,u:12345:r-x,g::r-x,m::r-x,o::r-x"); }, true},
      {"a write entry the mask takes back", 0755,
       [](const std::string& p) { SetAcl(p, "u::rwx,u:12345:rwx,g::r-x,m::r-x,o::r-x"); }, true},
      {"a default entry for children only", 0755,
       [](const std::string& p) { SetAcl(p, "u::rwx,u:12345:rwx,g::r-x,m::rwx,o::r-x", ACL_TYPE_DEFAULT); }, true},
  };
  for (const Case& c : cases) {
    Folder f;
    const std::string path = f.Make("d", c.mode);
    if (c.edit) c.edit(path);
    Status s = Check(path);
    EXPECT_EQ(static_cast<bool>(s), c.safe) << c.name << ": " << (s ? "" : s.error().Text());
    if (!s) {
      EXPECT_TRUE(Is(s.error(), ErrUnsafeAncestor())) << c.name;
    }
  }
}

// The same judgement made by a user who is not root, where the user's own folders and root's
// are two owners: each folder is checked in a child that has become kStranger.
TEST(InstallRoots, AncestorOwnersSeenByAUserWhoIsNotRoot) {
  ASSERT_EQ(::geteuid(), 0u) << "the test makes folders of other users and becomes one";
  constexpr uid_t kOther = kStranger + 1;
  struct Case {
    const char* name;
    mode_t mode;
    uid_t owner;
    bool safe;
  } cases[] = {
      {"the user's own folder", 0755, kStranger, true},
      {"root's folder", 0755, 0, true},
      {"another user's folder", 0755, kOther, false},
      {"the user's own folder writable by others", 0757, kStranger, false},
      {"sticky and writable by all, owned by root", 01777, 0, true},
      {"sticky and writable by all, owned by the user", 01777, kStranger, true},
      {"sticky and writable by all, owned by another user", 01777, kOther, false},
  };
  Folder f;
  std::vector<std::string> paths;
  for (const Case& c : cases) {
    const std::string path = f.Make("d" + std::to_string(paths.size()), c.mode);
    ASSERT_EQ(::chown(path.c_str(), c.owner, c.owner == 0 ? 0 : c.owner), 0) << c.name;
    ASSERT_EQ(::chmod(path.c_str(), c.mode), 0) << c.name;  // the mode as the case states it after the chown
    paths.push_back(path);
  }
  int out[2];
  ASSERT_EQ(::pipe(out), 0);
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    ::close(out[0]);
    std::string verdicts;
    if (::setgroups(0, nullptr) == 0 && ::setresgid(kStranger, kStranger, kStranger) == 0 &&
        ::setresuid(kStranger, kStranger, kStranger) == 0 && ::geteuid() == kStranger) {
      for (const std::string& path : paths) {
        Status s = Check(path);
        verdicts += s ? 's' : Is(s.error(), ErrUnsafeAncestor()) ? 'u' : 'e';
      }
    }
    const bool written = ::write(out[1], verdicts.data(), verdicts.size()) == static_cast<ssize_t>(verdicts.size());
    ::_exit(written ? 0 : 1);
  }
  ::close(out[1]);
  std::string verdicts;
  char buf[64];
  for (ssize_t n; (n = ::read(out[0], buf, sizeof buf)) > 0;) verdicts.append(buf, static_cast<size_t>(n));
  ::close(out[0]);
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  ASSERT_EQ(verdicts.size(), std::size(cases)) << "the child did not become the other user";
  for (size_t i = 0; i < std::size(cases); ++i) {
    EXPECT_EQ(verdicts[i], cases[i].safe ? 's' : 'u') << cases[i].name;
  }
}

TEST(InstallRoots, OnlyARealFolderUnderItsOwnNameIsPinned) {
  Folder f;
  const std::string dir = f.Make("real", 0755);
  EXPECT_TRUE(PinDirectory(dir));
  EXPECT_TRUE(PinDirectory(dir + "/"));
  ASSERT_EQ(::symlink(dir.c_str(), (f.root.path() + "/link").c_str()), 0);
  const std::string below = f.Make("real/below", 0755);
  std::ofstream(dir + "/file") << "x";
  for (const std::string& refused : {f.root.path() + "/link", f.root.path() + "/link/below", dir + "/file"}) {
    Result<PinnedHandle> h = PinDirectory(refused);
    ASSERT_FALSE(h) << refused;
    EXPECT_TRUE(Is(h.error(), ErrPinnedFolderRefused())) << refused << ": " << h.error().Text();
  }
  Result<PinnedHandle> missing = PinDirectory(dir + "/missing");
  ASSERT_FALSE(missing);
  EXPECT_TRUE(IsNotFoundError(missing.error())) << missing.error().Text();
  (void)below;
}

TEST(InstallRoots, CreateNeverOpensAnExistingNameAndPublishNeverReplaces) {
  Folder f;
  const std::string dir = f.Make("d", 0755);
  SetAcl(dir, "u::rwx,u:12345:rwx,g::r-x,m::rwx,o::r-x", ACL_TYPE_DEFAULT);
  ::umask(0);
  Result<durable::UniqueFd> made = CreatePrivateNew(dir + "/new");
  ::umask(022);
  ASSERT_TRUE(made) << made.error().Text();
  struct stat st {};
  ASSERT_EQ(::fstat(made->get(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  acl_t acl = acl_get_fd(made->get());
  ASSERT_NE(acl, nullptr);
  EXPECT_EQ(acl_equiv_mode(acl, nullptr), 0) << "extended entries inherited";
  acl_free(acl);
  EXPECT_FALSE(CreatePrivateNew(dir + "/new"));
  ASSERT_EQ(::symlink((dir + "/elsewhere").c_str(), (dir + "/dangling").c_str()), 0);
  EXPECT_FALSE(CreatePrivateNew(dir + "/dangling"));
  struct stat none {};
  EXPECT_NE(::lstat((dir + "/elsewhere").c_str(), &none), 0);

  std::ofstream(dir + "/target") << "old";
  Status s = PublishNoReplace(dir + "/new", dir + "/target");
  ASSERT_FALSE(s);
  EXPECT_EQ(::access((dir + "/new").c_str(), F_OK), 0);
  std::ifstream in(dir + "/target");
  std::string content;
  in >> content;
  EXPECT_EQ(content, "old");
  ASSERT_TRUE(PublishNoReplace(dir + "/new", dir + "/published"));
  EXPECT_NE(::access((dir + "/new").c_str(), F_OK), 0);
  EXPECT_EQ(::access((dir + "/published").c_str(), F_OK), 0);
}

}  // namespace
}  // namespace kiv::platform

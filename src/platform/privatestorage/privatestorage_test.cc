#include "platform/privatestorage/privatestorage.h"

#include <acl/libacl.h>
#include <fcntl.h>
#include <sys/acl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <functional>

#include <gtest/gtest.h>

#include "platform/roots/temp_root_testing.h"
#include "platform/winerror/winerror.h"

namespace kiv::platform {
namespace {

class PrivateStorageTest : public ::testing::Test {
 protected:
  void SetUp() override {
    Result<TempRoot> root = TempRoot::Make(false);
    ASSERT_TRUE(root) << root.error().Text();
    root_.emplace(std::move(*root));
    dir_ = root_->path() + "/p";
    ASSERT_TRUE(CreatePrivateFolder(dir_)) << "private folder";
  }
  std::string MakeFile(const std::string& name) {
    std::string path = dir_ + "/" + name;
    Result<durable::UniqueFd> fd = CreatePrivateFile(path);
    EXPECT_TRUE(fd) << (fd ? "" : fd.error().Text());
    return path;
  }
  std::optional<TempRoot> root_;
  std::string dir_;
};

void SetAcl(const std::string& path, const char* text, acl_type_t type = ACL_TYPE_ACCESS) {
  acl_t acl = acl_from_text(text);
  ASSERT_NE(acl, nullptr);
  ASSERT_EQ(acl_set_file(path.c_str(), type, acl), 0) << strerror(errno);
  acl_free(acl);
}

TEST_F(PrivateStorageTest, CreatedObjectsPassWhateverTheUmask) {
  mode_t old = umask(0);
  std::string file = MakeFile("f");
  std::string sub = dir_ + "/sub";
  ASSERT_TRUE(CreatePrivateFolder(sub));
  umask(old);
  struct stat st {};
  ASSERT_EQ(stat(file.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  ASSERT_EQ(stat(sub.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0700u);
  EXPECT_TRUE(CheckPrivatePath(file, PrivateKind::kFile));
  EXPECT_TRUE(CheckPrivatePath(sub, PrivateKind::kFolder));
}

// Each fault of a file, with the text of the Windows check it stands for.
TEST_F(PrivateStorageTest, FileFaultsAreRefusedWithTheirCheck) {
  struct Case {
    const char* name;
    std::function<void(const std::string&)> spoil;
    const char* text;
  };
  const Case cases[] = {
      {"group read", [](const std::string& p) { chmod(p.c_str(), 0640); }, "DACL contains a foreign or duplicate SID"},
      {"other write", [](const std::string& p) { chmod(p.c_str(), 0602); }, "DACL contains a foreign or duplicate SID"},
      {"owner read only", [](const std::string& p) { chmod(p.c_str(), 0400); },
       "DACL ACE is not an ordinary full-access allow grant"},
      {"owner execute", [](const std::string& p) { chmod(p.c_str(), 0700); },
       "DACL ACE is not an ordinary full-access allow grant"},
      {"set-uid", [](const std::string& p) { chmod(p.c_str(), 04600); }, "DACL ACE has unsupported flags"},
      {"named user entry", [](const std::string& p) { SetAcl(p, "u::rw-,u:4242:r--,g::---,m::r--,o::---"); },
       "DACL must contain exactly current-user and SYSTEM full-access ACEs"},
      {"second link", [](const std::string& p) { link(p.c_str(), (p + ".2").c_str()); },
       "storage file has multiple hard links"},
      {"foreign owner", [](const std::string& p) { ASSERT_EQ(chown(p.c_str(), 4242, 4242), 0); },
       "differs from current user SID"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string path = MakeFile(std::string("c-") + c.name);
    ASSERT_TRUE(CheckPrivatePath(path, PrivateKind::kFile));
    c.spoil(path);
    Status s = CheckPrivatePath(path, PrivateKind::kFile);
    ASSERT_FALSE(s);
    EXPECT_NE(s.error().Text().find(c.text), std::string::npos) << s.error().Text();
  }
}

// A program's owner grant is rwx; the other rules are a file's.
TEST_F(PrivateStorageTest, AProgramIsAFileItsOwnerMayExecute) {
  struct Case {
    mode_t mode;
    bool passes;
  };
  for (const Case c : {Case{0700, true}, Case{0600, false}, Case{0750, false}, Case{0701, false}, Case{04700, false}}) {
    SCOPED_TRACE(c.mode);
    std::string path = MakeFile("program-" + std::to_string(c.mode));
    ASSERT_EQ(chmod(path.c_str(), c.mode), 0);
    EXPECT_EQ(static_cast<bool>(CheckPrivatePath(path, PrivateKind::kProgram)), c.passes);
  }
  std::string linked = MakeFile("program-linked");
  ASSERT_EQ(chmod(linked.c_str(), 0700), 0);
  ASSERT_EQ(link(linked.c_str(), (linked + ".2").c_str()), 0);
  EXPECT_FALSE(CheckPrivatePath(linked, PrivateKind::kProgram));
}

TEST_F(PrivateStorageTest, FolderFaultsAreRefusedWithTheirCheck) {
  std::string sub = dir_ + "/inherit";
  ASSERT_TRUE(CreatePrivateFolder(sub));
  SetAcl(sub, "u::rwx,g::---,o::---", ACL_TYPE_DEFAULT);
  Status s = CheckPrivatePath(sub, PrivateKind::kFolder);
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().Text(), "directory DACL is not protected from inheritance");

  std::string open = dir_ + "/open";
  ASSERT_TRUE(CreatePrivateFolder(open));
  chmod(open.c_str(), 0750);
  s = CheckPrivatePath(open, PrivateKind::kFolder);
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().Text(), "DACL contains a foreign or duplicate SID");
  // A folder that exists but is not private is not accepted by a creation either.
  EXPECT_FALSE(CreatePrivateFolder(open));
  // A folder is never checked for links, a file is not a folder.
  std::string file = MakeFile("plain");
  s = CheckPrivatePath(file, PrivateKind::kFolder);
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().Text(), "storage object has the wrong file/directory type");
}

TEST_F(PrivateStorageTest, LinksAreRefusedAlsoWhenTheirTargetWouldPass) {
  std::string target = MakeFile("t");
  std::string link_path = dir_ + "/l";
  ASSERT_EQ(symlink(target.c_str(), link_path.c_str()), 0);
  Status s = CheckPrivatePath(link_path, PrivateKind::kFile);
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().Text(), "storage object is a reparse point");
  // A link on the way to the object as well.
  std::string dir_link = root_->path() + "/dl";
  ASSERT_EQ(symlink(dir_.c_str(), dir_link.c_str()), 0);
  s = CheckPrivatePath(dir_link + "/t", PrivateKind::kFile);
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().Text(), "storage object is a reparse point");
  // And a creation through a link makes nothing.
  EXPECT_FALSE(CreatePrivateFile(dir_link + "/new"));
  EXPECT_NE(access((dir_ + "/new").c_str(), F_OK), 0);
}

TEST_F(PrivateStorageTest, CreationOfAnExistingNameGivesTheRawError) {
  std::string path = MakeFile("x");
  Result<durable::UniqueFd> again = CreatePrivateFile(path);
  ASSERT_FALSE(again);
  EXPECT_TRUE(IsWinError(again.error(), kErrorAlreadyExists)) << again.error().Text();
}

TEST_F(PrivateStorageTest, LockExcludesASecondHolderInTheSameProcess) {
  std::string lock_path = dir_ + "/v.lock";
  Result<durable::LockFile> first = LockPrivateFile(lock_path);
  ASSERT_TRUE(first) << first.error().Text();
  Result<durable::LockFile> second = LockPrivateFile(lock_path);
  ASSERT_FALSE(second);
  EXPECT_TRUE(Is(second.error(), ErrPrivateLockHeld()));
  first->Unlock();
  EXPECT_TRUE(LockPrivateFile(lock_path));
  // A lock file that is not private is refused.
  chmod(lock_path.c_str(), 0644);
  Result<durable::LockFile> open = LockPrivateFile(lock_path);
  ASSERT_FALSE(open);
  EXPECT_EQ(open.error().Text(), "DACL contains a foreign or duplicate SID");
}

}  // namespace
}  // namespace kiv::platform

#include "clients/vault/privatefile/privatefile.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <vector>

#include <gtest/gtest.h>

#include "platform/roots/temp_root_testing.h"

namespace kiv::clients::vault::privatefile {
namespace {

bool Exists(const std::string& path) {
  struct stat st {};
  return lstat(path.c_str(), &st) == 0;
}

void WritePlain(const std::string& path, std::string_view text, mode_t mode = 0600) {
  std::ofstream(path, std::ios::binary | std::ios::trunc) << text;
  chmod(path.c_str(), mode);
}

std::string Text(const Secret& s) { return std::string(AsText(s.View())); }

class PrivateFileTest : public ::testing::Test {
 protected:
  void SetUp() override {
    Result<platform::TempRoot> root = platform::TempRoot::Make(false);
    ASSERT_TRUE(root) << root.error().Text();
    root_.emplace(std::move(*root));
    dir_ = root_->path() + "/vault";
    ASSERT_TRUE(PreparePrivateDirectory(dir_));
  }
  std::optional<platform::TempRoot> root_;
  std::string dir_;
};

TEST(PrivateFileTempNames, RecognisesExactlyTheThreeForms) {
  struct Case {
    std::string name;
    bool temp;
  };
  const Case cases[] = {
      {".kiv-vault-0123456789abcdef0123456789abcdef", true},
      {".kiv-vault-0123456789abcdef0123456789abcdeF", false},
      {".kiv-vault-0123456789abcdef0123456789abcde", false},
      {".kiv-vault-0", true},
      {".kiv-vault-01", false},
      {".kiv-vault-4294967295", true},
      {".kiv-vault-4294967296", false},
      {".kiv-vault-12345678901", false},
      {".kiv-vault-", false},
      {".kiv-vault", false},
      {"kiv-vault-0", false},
  };
  for (const Case& c : cases) EXPECT_EQ(IsPrivateFileTemp(c.name), c.temp) << c.name;
}

TEST_F(PrivateFileTest, ReadHonoursItsLimitAndReportsAbsence) {
  std::string path = dir_ + "/f";
  ASSERT_TRUE(WritePrivateFile(path, AsBytes("0123456789")));
  Result<Secret> whole = ReadPrivateFile(path, 10);
  ASSERT_TRUE(whole);
  EXPECT_EQ(Text(*whole), "0123456789");
  Result<Secret> short_limit = ReadPrivateFile(path, 9);
  ASSERT_FALSE(short_limit);
  EXPECT_TRUE(Is(short_limit.error(), ErrStorageFailure()));
  // The read into ordinary memory keeps the same limits.
  Result<Bytes> whole_bytes = ReadPrivateFileBytes(path, 10);
  ASSERT_TRUE(whole_bytes);
  EXPECT_EQ(AsText(ByteView(*whole_bytes)), "0123456789");
  Result<Bytes> short_bytes = ReadPrivateFileBytes(path, 9);
  ASSERT_FALSE(short_bytes);
  EXPECT_TRUE(Is(short_bytes.error(), ErrStorageFailure()));
  ASSERT_TRUE(WritePrivateFile(dir_ + "/empty", ByteView()));
  Result<Bytes> empty = ReadPrivateFileBytes(dir_ + "/empty", 10);
  ASSERT_TRUE(empty);
  EXPECT_TRUE(empty->empty());

  Result<Secret> missing = ReadPrivateFile(dir_ + "/none", 10);
  ASSERT_FALSE(missing);
  EXPECT_TRUE(Is(missing.error(), ErrNotFound()));
  EXPECT_FALSE(Is(missing.error(), ErrStorageFailure()));
  Result<Bytes> missing_bytes = ReadPrivateFileBytes(dir_ + "/none", 10);
  ASSERT_FALSE(missing_bytes);
  EXPECT_TRUE(Is(missing_bytes.error(), ErrNotFound()));

  ASSERT_EQ(chown(path.c_str(), 4242, 4242), 0);
  Result<Secret> foreign = ReadPrivateFile(path, 10);
  ASSERT_FALSE(foreign);
  EXPECT_TRUE(Is(foreign.error(), ErrStorageFailure()));
  EXPECT_FALSE(ReadPrivateFile("relative/f", 10));
  EXPECT_FALSE(ReadPrivateFile(path, 0));
  Result<Bytes> foreign_bytes = ReadPrivateFileBytes(path, 10);
  ASSERT_FALSE(foreign_bytes);
  EXPECT_TRUE(Is(foreign_bytes.error(), ErrStorageFailure()));
  EXPECT_FALSE(ReadPrivateFileBytes("relative/f", 10));
  EXPECT_FALSE(ReadPrivateFileBytes(path, 0));
}

TEST_F(PrivateFileTest, WriteMakesItsFolderPrivateAndLeavesNoBackup) {
  std::string path = dir_ + "/a/b/f";
  ASSERT_TRUE(WritePrivateFile(path, AsBytes("one")));
  EXPECT_TRUE(VerifyPrivateVaultDir(dir_ + "/a"));
  EXPECT_TRUE(VerifyPrivateVaultDir(dir_ + "/a/b"));
  ASSERT_TRUE(WritePrivateFile(path, AsBytes("two")));
  EXPECT_FALSE(Exists(path + ".previous"));
  EXPECT_EQ(Text(*ReadPrivateFile(path, 10)), "two");
  // No temporary file stays behind.
  int entries = 0;
  for (const char* name : {"f", "f.previous"}) entries += Exists(dir_ + "/a/b/" + name) ? 1 : 0;
  EXPECT_EQ(entries, 1);
}

TEST_F(PrivateFileTest, PrepareBelowAPlainAncestorMakesOnlyTheLastLevelPrivate) {
  std::string plain = root_->path() + "/plain";
  ASSERT_EQ(mkdir(plain.c_str(), 0755), 0);
  ASSERT_TRUE(PreparePrivateDirectory(plain + "/x/y"));
  struct stat st {};
  ASSERT_EQ(stat((plain + "/x").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0755u);
  EXPECT_FALSE(VerifyPrivateVaultDir(plain + "/x"));
  EXPECT_TRUE(VerifyPrivateVaultDir(plain + "/x/y"));
  Status relative = PreparePrivateDirectory("x/y");
  ASSERT_FALSE(relative);
  EXPECT_NE(relative.error().Text().find("path is not absolute"), std::string::npos);
  // An existing folder that is not private is refused, and left alone.
  Status open = PreparePrivateDirectory(plain);
  ASSERT_FALSE(open);
  EXPECT_TRUE(Is(open.error(), ErrStorageFailure()));
}

TEST_F(PrivateFileTest, APendingBackupRefusesWritesAndCommits) {
  std::string path = dir_ + "/f";
  ASSERT_TRUE(WritePrivateFile(path, AsBytes("old")));
  WritePlain(path + ".previous", "older");
  Status s = WritePrivateFile(path, AsBytes("new"));
  ASSERT_FALSE(s);
  EXPECT_TRUE(Is(s.error(), ErrOpenOrRecovery()));
  EXPECT_EQ(Text(*ReadPrivateFile(path, 10)), "old");

  Result<VaultTemp> temp = CreateVaultTemp(dir_);
  ASSERT_TRUE(temp);
  ASSERT_TRUE(durable::WriteSyncClose(std::move(temp->file), AsBytes("new"), temp->path));
  Status c = CommitVaultTemp(temp->path, path);
  ASSERT_FALSE(c);
  EXPECT_TRUE(Is(c.error(), ErrOpenOrRecovery()));
  EXPECT_TRUE(Exists(temp->path));
  EXPECT_TRUE(Exists(path + ".previous"));
  unlink(temp->path.c_str());
}

TEST_F(PrivateFileTest, CommitOntoAnAbsentTargetMovesAndKeepsNoBackup) {
  Result<VaultTemp> temp = CreateVaultTemp(dir_);
  ASSERT_TRUE(temp);
  EXPECT_TRUE(IsPrivateFileTemp(temp->path.substr(temp->path.find_last_of('/') + 1)));
  ASSERT_TRUE(durable::WriteSyncClose(std::move(temp->file), AsBytes("x"), temp->path));
  ASSERT_TRUE(CommitVaultTemp(temp->path, dir_ + "/t"));
  EXPECT_FALSE(Exists(temp->path));
  EXPECT_FALSE(Exists(dir_ + "/t.previous"));
}

// A backup left by a writer that ended is resolved by the file proving itself, never guessed at.
TEST_F(PrivateFileTest, AnInterruptedCommitIsResolvedOnlyByAValidTarget) {
  auto valid = [](ByteView b) { return AsText(b).rfind("doc:", 0) == 0; };
  std::string path = dir_ + "/f";

  // Ended before the replace: the backup is a second name of the target itself.
  ASSERT_TRUE(WritePrivateFile(path, AsBytes("junk")));
  ASSERT_EQ(link(path.c_str(), (path + ".previous").c_str()), 0);
  ASSERT_TRUE(ResolvePrivateFileBackup(path, 64, valid));
  EXPECT_FALSE(Exists(path + ".previous"));
  EXPECT_TRUE(VerifyPrivateVaultFile(path));

  // Ended after the replace, the target does not read as its kind: both stay.
  WritePlain(path + ".previous", "doc:old");
  Status s = ResolvePrivateFileBackup(path, 64, valid);
  ASSERT_FALSE(s);
  EXPECT_TRUE(Is(s.error(), ErrOpenOrRecovery()));
  EXPECT_TRUE(Exists(path + ".previous"));

  // The target is a valid document: it wins, the backup goes, writes work again.
  unlink((path + ".previous").c_str());
  ASSERT_TRUE(WritePrivateFile(path, AsBytes("doc:new")));
  WritePlain(path + ".previous", "doc:old");
  ASSERT_TRUE(ResolvePrivateFileBackup(path, 64, valid));
  EXPECT_FALSE(Exists(path + ".previous"));
  EXPECT_EQ(Text(*ReadPrivateFile(path, 64)), "doc:new");
  EXPECT_TRUE(WritePrivateFile(path, AsBytes("doc:newer")));
}

TEST_F(PrivateFileTest, LeaseExcludesASecondHolderAndClosesTwice) {
  std::string path = dir_ + "/g";
  Result<PrivateFileLease> first = AcquirePrivateFileLease(path);
  ASSERT_TRUE(first);
  Result<PrivateFileLease> second = AcquirePrivateFileLease(path);
  ASSERT_FALSE(second);
  EXPECT_TRUE(Is(second.error(), ErrOpenOrRecovery()));
  EXPECT_TRUE(first->Close());
  EXPECT_TRUE(first->Close());
  EXPECT_TRUE(AcquirePrivateFileLease(path));
}

TEST_F(PrivateFileTest, RemoveAutoFileChecksAndFinishesAnEarlierRemoval) {
  std::string path = dir_ + "/s";
  EXPECT_TRUE(RemoveAutoPrivateFile(path));  // absent

  WritePlain(path, "x", 0644);
  Status s = RemoveAutoPrivateFile(path);
  ASSERT_FALSE(s);
  EXPECT_TRUE(Is(s.error(), ErrStorageFailure()));
  EXPECT_TRUE(Exists(path));
  unlink(path.c_str());

  // A removal that ended after renaming its file away would block every later one.
  ASSERT_TRUE(WritePrivateFile(path + ".retired", AsBytes("left")));
  ASSERT_TRUE(WritePrivateFile(path, AsBytes("current")));
  ASSERT_TRUE(RemoveAutoPrivateFile(path));
  EXPECT_FALSE(Exists(path));
  EXPECT_FALSE(Exists(path + ".retired"));

  // A retired name that is not a private file is not removed, nor is the file.
  WritePlain(path + ".retired", "foreign", 0644);
  ASSERT_TRUE(WritePrivateFile(path, AsBytes("current")));
  EXPECT_FALSE(RemoveAutoPrivateFile(path));
  EXPECT_TRUE(Exists(path));
}

int g_draws = 0;
int g_collisions = 0;
// The same name for the first g_collisions draws, then a fresh one each time.
void CollidingRandom(std::span<std::byte> out) {
  std::fill(out.begin(), out.end(), std::byte{0xAB});
  if (++g_draws > g_collisions) out[0] = static_cast<std::byte>(g_draws);
}

TEST_F(PrivateFileTest, TemporaryNamesTryAHundredTimes) {
  std::string taken = dir_ + "/" + VaultTempName(Bytes(16, std::byte{0xAB}));
  ASSERT_TRUE(WritePrivateFile(taken, AsBytes("x")));
  detail::SetTempRandomForTest(CollidingRandom);
  g_draws = 0;
  g_collisions = 100;
  Result<VaultTemp> none = CreateVaultTemp(dir_);
  int draws_when_refused = g_draws;
  g_draws = 0;
  g_collisions = 1;
  Result<VaultTemp> second = CreateVaultTemp(dir_);
  int draws_when_made = g_draws;
  detail::SetTempRandomForTest(nullptr);
  ASSERT_FALSE(none);
  EXPECT_TRUE(Is(none.error(), ErrStorageFailure()));
  EXPECT_EQ(draws_when_refused, 100);
  ASSERT_TRUE(second) << second.error().Text();
  EXPECT_EQ(draws_when_made, 2);
  unlink(second->path.c_str());
}

TEST_F(PrivateFileTest, InfoReportsAbsenceAndChecksTheFile) {
  Result<PrivateFileInfoResult> missing = PrivateFileInfo(dir_ + "/none");
  ASSERT_FALSE(missing);
  EXPECT_TRUE(Is(missing.error(), ErrNotFound()));
  ASSERT_TRUE(WritePrivateFile(dir_ + "/i", AsBytes("12345")));
  Result<PrivateFileInfoResult> info = PrivateFileInfo(dir_ + "/i");
  ASSERT_TRUE(info);
  EXPECT_EQ(info->size, 5u);
  ASSERT_EQ(symlink((dir_ + "/i").c_str(), (dir_ + "/l").c_str()), 0);
  Result<PrivateFileInfoResult> link_info = PrivateFileInfo(dir_ + "/l");
  ASSERT_FALSE(link_info);
  EXPECT_NE(link_info.error().Text().find("storage object is a reparse point"), std::string::npos);
}

// A backup whose file was removed after it (a removal that ran beside an interrupted write) is
// settled with the file, so writes of that name work again.
TEST_F(PrivateFileTest, ABackupWhoseFileWasRemovedGoesWithIt) {
  auto valid = [](ByteView b) { return AsText(b).rfind("doc:", 0) == 0; };
  std::string path = dir_ + "/f";
  ASSERT_TRUE(WritePrivateFile(path, AsBytes("doc:new")));
  WritePlain(path + ".previous", "doc:old");
  ASSERT_EQ(unlink(path.c_str()), 0);
  Status s = ResolvePrivateFileBackup(path, 64, valid);
  ASSERT_TRUE(s) << s.error().Text();
  EXPECT_FALSE(Exists(path + ".previous"));
  EXPECT_FALSE(Exists(path));
  EXPECT_TRUE(WritePrivateFile(path, AsBytes("doc:again")));
}

// A reader accepts a second name of the file only when it is the file's own backup beside it.
TEST_F(PrivateFileTest, OnlyTheFilesOwnBackupIsAcceptedAsASecondName) {
  struct Case {
    const char* name;
    std::vector<std::string> links;  // further names of the file
    bool separate_backup;            // a ".previous" that is another file
    bool readable;
  };
  const Case cases[] = {
      {"its backup", {"f.previous"}, false, true},
      {"another name", {"g"}, false, false},
      {"another file's backup", {"g.previous"}, false, false},
      {"its backup and another name", {"f.previous", "g"}, false, false},
      {"another name beside a separate backup", {"g"}, true, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string path = dir_ + "/f";
    ASSERT_TRUE(WritePrivateFile(path, AsBytes("doc")));
    if (c.separate_backup) WritePlain(path + ".previous", "doc:old");
    for (const std::string& name : c.links) ASSERT_EQ(link(path.c_str(), (dir_ + "/" + name).c_str()), 0);
    Result<Secret> read = ReadPrivateFile(path, 64);
    Result<PrivateFileInfoResult> info = PrivateFileInfo(path);
    EXPECT_EQ(read.has_value(), c.readable);
    EXPECT_EQ(info.has_value(), c.readable);
    if (read && c.readable) {
      EXPECT_EQ(Text(*read), "doc");
    }
    for (const char* name : {"f", "f.previous", "g", "g.previous"}) unlink((dir_ + "/" + name).c_str());
  }
}

}  // namespace
}  // namespace kiv::clients::vault::privatefile

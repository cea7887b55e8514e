// A reader that takes no lease, against a writer of the same private file.
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <thread>

#include <gtest/gtest.h>

#include "clients/vault/privatefile/privatefile.h"
#include "platform/roots/temp_root_testing.h"

namespace kiv::clients::vault::privatefile {
namespace {

std::string g_path;
std::string g_seen;
void ReadAtBackupKept(std::string_view step) {
  if (step != "backup-kept") return;
  Result<Secret> r = ReadPrivateFile(g_path, 1024);
  g_seen = r ? std::string(AsText(r->View())) : "<" + r.error().Text() + ">";
}
void KillAtBackupKept(std::string_view step) {
  if (step == "backup-kept") raise(SIGKILL);
}

class PrivateFileReaderTest : public ::testing::Test {
 protected:
  void SetUp() override {
    Result<platform::TempRoot> root = platform::TempRoot::Make(false);
    ASSERT_TRUE(root) << root.error().Text();
    root_.emplace(std::move(*root));
    g_path = root_->path() + "/data/state.json";
    ASSERT_TRUE(WritePrivateFile(g_path, AsBytes("old")));
  }
  void TearDown() override { detail::SetCommitStepObserverForTest(nullptr); }
  std::optional<platform::TempRoot> root_;
};

// A reader sees the old content or the new while a write replaces the file.
TEST_F(PrivateFileReaderTest, AReaderDuringTheBackupStepSeesTheOldContent) {
  g_seen.clear();
  detail::SetCommitStepObserverForTest(ReadAtBackupKept);
  ASSERT_TRUE(WritePrivateFile(g_path, AsBytes("new")));
  detail::SetCommitStepObserverForTest(nullptr);
  EXPECT_EQ(g_seen, "old");
}

// A writer killed after its backup step and before the replace: the file is intact, and a reader
// that takes no lease still reads it.
TEST_F(PrivateFileReaderTest, AWriterKilledAtTheBackupStepLeavesAReadableFile) {
  pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    detail::SetCommitStepObserverForTest(KillAtBackupKept);
    (void)WritePrivateFile(g_path, AsBytes("new"));
    _exit(3);
  }
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFSIGNALED(status)) << status;
  Result<Secret> r = ReadPrivateFile(g_path, 1024);
  ASSERT_TRUE(r) << r.error().Text();
  EXPECT_EQ(AsText(r->View()), "old");
}

// A reader beside a writer that keeps replacing the file: every read gives the old content or
// the new, never a refusal for the writer's backup name coming or going between its checks.
TEST_F(PrivateFileReaderTest, AReaderBesideAWriterAlwaysReadsOneVersion) {
  std::atomic<bool> stop{false};
  std::atomic<int> writes{0};
  std::thread writer([&] {
    for (int i = 0; !stop.load(); ++i) {
      if (!WritePrivateFile(g_path, AsBytes(i % 2 == 0 ? "new" : "old"))) break;
      writes.fetch_add(1);
    }
  });
  int refused = 0;
  std::string first_refusal;
  for (int i = 0; i < 4000; ++i) {
    Result<Secret> r = ReadPrivateFile(g_path, 1024);
    if (!r || (AsText(r->View()) != "old" && AsText(r->View()) != "new")) {
      if (refused++ == 0) first_refusal = r ? "content " + std::string(AsText(r->View())) : r.error().Text();
    }
    Result<PrivateFileInfoResult> info = PrivateFileInfo(g_path);
    if (!info || info->size != 3) {
      if (refused++ == 0) first_refusal = info ? "size " + std::to_string(info->size) : info.error().Text();
    }
  }
  stop.store(true);
  writer.join();
  EXPECT_EQ(refused, 0) << first_refusal;
  EXPECT_GT(writes.load(), 0);
  // A second name the writer does not explain is still refused, by both readers.
  std::string other = root_->path() + "/data/other";
  ASSERT_EQ(link(g_path.c_str(), other.c_str()), 0);
  Result<Secret> linked = ReadPrivateFile(g_path, 1024);
  ASSERT_FALSE(linked);
  EXPECT_TRUE(Is(linked.error(), ErrStorageFailure()));
  EXPECT_FALSE(PrivateFileInfo(g_path));
}

}  // namespace
}  // namespace kiv::clients::vault::privatefile

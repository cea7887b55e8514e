// A reader that takes no lease, against a writer of the same private file.
#include <fcntl.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstddef>
#include <cstdio>
#include <cstring>
#include <functional>
#include <thread>

#include <gtest/gtest.h>

#include "base/durable/durable.h"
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

// One replace of the file (the backup name made, the new file renamed over the path, the backup
// name removed), or two in a row, run by another thread at chosen moments of a read: each step
// just before one of the reader's file-status calls. Every placement of the steps over the
// reader's first calls gives one of the versions, never a refusal; so does the size lookup.
TEST_F(PrivateFileReaderTest, AReplaceAtAnyMomentOfAReadGivesOneVersion) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  const std::string backup = durable::BackupPath(g_path);
  const std::string temps[2] = {g_path + ".new-temp", g_path + ".newer-temp"};
  auto put = [](const std::string& path, const char* text) {
    int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    bool ok = fd >= 0 && fchmod(fd, 0600) == 0 && write(fd, text, 3) == 3;
    if (fd >= 0) close(fd);
    return ok;
  };
  // The writer's steps, run by the supervisor of the reader's calls.
  static std::function<void(int)> step;
  step = [&](int n) {
    if (n % 3 == 0) (void)link(g_path.c_str(), backup.c_str());
    if (n % 3 == 1) (void)rename(temps[n / 3].c_str(), g_path.c_str());
    if (n % 3 == 2) (void)unlink(backup.c_str());
  };
  static std::atomic<bool> armed{false};
  static std::atomic<int> calls{0};
  static int steps = 0;
  static int before[6];  // the reader's call before which each step runs
  static std::atomic<int> done{0};
  auto child = [&] {
    static std::atomic<int> listener{-1};
    std::thread([] {
      int fd;
      while ((fd = listener.load()) < 0) listener.wait(fd);
      while (true) {
        struct seccomp_notif req;
        std::memset(&req, 0, sizeof req);
        if (ioctl(fd, SECCOMP_IOCTL_NOTIF_RECV, &req) != 0) {
          if (errno == EINTR || errno == ENOENT) continue;
          return;
        }
        if (armed.load()) {
          int call = calls.fetch_add(1) + 1;
          while (done.load() < steps && before[done.load()] == call) step(done.fetch_add(1));
        }
        struct seccomp_notif_resp resp;
        std::memset(&resp, 0, sizeof resp);
        resp.id = req.id;
        resp.flags = SECCOMP_USER_NOTIF_FLAG_CONTINUE;
        (void)ioctl(fd, SECCOMP_IOCTL_NOTIF_SEND, &resp);
      }
    }).detach();
    struct sock_filter filter[] = {
        BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(struct seccomp_data, nr)),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, SYS_newfstatat, 3, 0),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, SYS_fstat, 2, 0),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, SYS_statx, 1, 0),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_USER_NOTIF),
    };
    struct sock_fprog prog = {static_cast<unsigned short>(sizeof filter / sizeof filter[0]), filter};
    if (prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0) _exit(20);
    long fd = syscall(SYS_seccomp, SECCOMP_SET_MODE_FILTER, SECCOMP_FILTER_FLAG_NEW_LISTENER, &prog);
    if (fd < 0) _exit(21);
    listener.store(static_cast<int>(fd));
    listener.notify_all();
    int failures = 0;
    // One read of the file while the steps run before the calls in before[].
    auto read_with = [&](int reader) {
      // The old file alone under its name, the new ones beside it.
      (void)unlink(backup.c_str());
      for (const std::string& t : temps) (void)unlink(t.c_str());
      std::string old_temp = g_path + ".old-temp";
      if (!put(old_temp, "old") || rename(old_temp.c_str(), g_path.c_str()) != 0 || !put(temps[0], "new") ||
          !put(temps[1], "nwr")) {
        _exit(22);
      }
      done.store(0);
      calls.store(0);
      armed.store(true);
      std::string got;
      if (reader == 0) {
        Result<Secret> r = ReadPrivateFile(g_path, 1024);
        got = r ? std::string(AsText(r->View())) : "<" + r.error().Text() + ">";
      } else {
        Result<PrivateFileInfoResult> r = PrivateFileInfo(g_path);
        got = r ? (r->size == 3 ? "old" : "size " + std::to_string(r->size)) : "<" + r.error().Text() + ">";
      }
      armed.store(false);
      while (done.load() < steps) step(done.fetch_add(1));
      if (got == "old" || got == "new" || (steps == 6 && got == "nwr")) return;
      if (failures++ < 5) {
        std::string at;
        for (int i = 0; i < steps; ++i) at += " " + std::to_string(before[i]);
        std::fprintf(stderr, "%s, steps before calls%s: %s\n", reader == 0 ? "read" : "size", at.c_str(), got.c_str());
      }
    };
    // Each placement: the steps before calls first <= ... <= last, counted from 1.
    struct Run {
      int replaces;
      int calls;  // the reader's calls the steps are placed over
      int readers;
    };
    for (Run run : {Run{1, 12, 2}, Run{2, 11, 1}}) {
      steps = 3 * run.replaces;
      std::function<void(int, int)> place = [&](int i, int from) {
        if (i == steps) {
          for (int reader = 0; reader < run.readers; ++reader) read_with(reader);
          return;
        }
        for (int call = from; call <= run.calls; ++call) {
          before[i] = call;
          place(i + 1, call);
        }
      };
      place(0, 1);
    }
    _exit(failures == 0 ? 0 : 1);
  };
  EXPECT_EXIT(child(), ::testing::ExitedWithCode(0), "");
}

}  // namespace
}  // namespace kiv::clients::vault::privatefile

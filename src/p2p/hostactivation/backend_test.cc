#include "p2p/hostactivation/backend.h"

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <optional>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "base/durable/lock_file.h"
#include "base/durable/test_dir.h"
#include "p2p/hostactivation/backend_testing.h"
#include "p2p/keyfile/keyfile.h"
#include "platform/roots/temp_root_testing.h"

using namespace std::chrono_literals;

namespace kiv::p2p::hostactivation {
namespace {

using durable::testing::ListDir;
using durable::testing::ReadWhole;
using durable::testing::WriteWhole;

bool StartsWith(const Error& e, std::string_view prefix) { return e.Text().rfind(prefix, 0) == 0; }

mode_t ModeOf(const std::string& path) {
  struct stat st {};
  return lstat(path.c_str(), &st) == 0 ? st.st_mode & 07777 : static_cast<mode_t>(-1);
}

std::string Raw(const std::string& path) {
  std::string out;
  return ReadWhole(path, out) ? out : std::string("<missing>");
}

// A short temporary root with room for state directories in it.
struct Root {
  std::optional<platform::TempRoot> root;
  FakeClock clock;
  Root() {
    Result<platform::TempRoot> made = platform::TempRoot::Make(false);
    EXPECT_TRUE(made) << made.error().Text();
    if (made) root.emplace(std::move(*made));
  }
  std::string Path(std::string_view name) const { return root->path() + "/" + std::string(name); }
  // An existing folder of the given mode, holding the given names (a name ending in "/" a folder).
  std::string Folder(std::string_view name, mode_t mode, std::initializer_list<std::string_view> entries = {}) const {
    const std::string dir = Path(name);
    EXPECT_EQ(mkdir(dir.c_str(), 0700), 0) << dir;
    for (std::string_view e : entries) {
      const std::string path = dir + "/" + std::string(e);
      if (!e.empty() && e.back() == '/') {
        EXPECT_EQ(mkdir(path.c_str(), 0700), 0) << path;
      } else {
        EXPECT_TRUE(WriteWhole(path, "x")) << path;
        EXPECT_EQ(chmod(path.c_str(), 0600), 0);
      }
    }
    EXPECT_EQ(chmod(dir.c_str(), mode), 0);
    return dir;
  }
};

TEST(StateDir, ActivationArtifactsAreNamedInAnyCase) {
  struct Case {
    std::string_view name;
    bool artifact;
  };
  const Case cases[] = {
      {"activation-state.v1", true},  {"ACTIVATION-STATE.V1", true}, {"Activation-State.v1.tmp", true},
      {"activation-", true},          {"activation.lock", true},     {"Activation.LOCK", true},
      {"runtime.lock", false},        {"unattended-secret.v1", false}, {"unattended-secret.lock", false},
      {"activation", false},          {"activation.lock.old", false}, {"xactivation-state.v1", false},
      {"activation_state", false},
  };
  for (const Case& c : cases) EXPECT_EQ(IsActivationArtifact(c.name), c.artifact) << c.name;
}

TEST(StateDir, PrepareCreatesHardensOrRefuses) {
  Root r;
  const uid_t me = geteuid();
  const std::string created = r.Path("made/below/state");
  const std::string protected_with_state = r.Folder("kept", 0700, {"activation-state.v1", "activation.lock"});
  const std::string open_others = r.Folder("others", 0755, {"runtime.lock", "unattended-secret.v1",
                                                             "unattended-secret.lock", "notes", "sub/"});
  const std::string file_in_place = r.Path("file");
  ASSERT_TRUE(WriteWhole(file_in_place, "x"));
  ASSERT_EQ(symlink(protected_with_state.c_str(), r.Path("link").c_str()), 0);
  const std::string foreign = r.Folder("foreign", 0755);
  ASSERT_EQ(chown(foreign.c_str(), 3'999'051, 3'999'051), 0);

  struct Case {
    std::string dir;
    std::string want;  // empty: prepared; else the error text's start
    mode_t mode_after;
  };
  const std::string refused = "hostactivation: refuse unhardened state directory containing activation artifacts: ";
  const Case cases[] = {
      {created, "", 0700},
      {protected_with_state, "", 0700},
      {open_others, "", 0700},
      {r.Folder("exact", 0755, {"activation-state.v1"}), refused, 0755},
      {r.Folder("mixed", 0755, {"AcTiVaTiOn-StAtE.v1"}), refused, 0755},
      {r.Folder("bare", 0755, {"activation-"}), refused, 0755},
      {r.Folder("lock", 0751, {"ACTIVATION.LOCK", "runtime.lock"}), refused, 0751},
      {r.Folder("temp", 0705, {"activation-state.v1.tmp/"}), refused, 0705},
      {foreign, "hostactivation: harden state directory: " + foreign + ": refusing to harden foreign owner ", 0755},
      {r.Path("link"), "hostactivation: inspect state directory before hardening: ", 0},
      {file_in_place, "hostactivation: inspect state directory before hardening: ", 0644},
      {file_in_place + "/state", "hostactivation: prepare state directory: create protected directory parent: ",
       0},
      {file_in_place + "/a/state", "hostactivation: prepare state directory: create protected directory parent: ", 0},
      {"", "hostactivation: state directory must not be empty", 0},
  };
  ASSERT_EQ(chmod(file_in_place.c_str(), 0644), 0);
  for (const Case& c : cases) {
    Result<std::shared_ptr<windowsFileBackend>> b = PrepareStateDir(c.dir, r.clock);
    if (c.want.empty()) {
      ASSERT_TRUE(b) << c.dir << ": " << b.error().Text();
      EXPECT_EQ((*b)->stateDir(), c.dir);
      EXPECT_TRUE(keyfile::verifyProtectedPath(c.dir, true)) << c.dir;
      struct stat st {};
      ASSERT_EQ(lstat(c.dir.c_str(), &st), 0);
      EXPECT_EQ(st.st_uid, me) << c.dir;
      Result<std::string> dir = (*b)->RuntimeStateDir();
      ASSERT_TRUE(dir);
      EXPECT_EQ(*dir, c.dir);
    } else {
      ASSERT_FALSE(b) << c.dir;
      EXPECT_TRUE(StartsWith(b.error(), c.want)) << c.dir << ": " << b.error().Text();
    }
    if (c.mode_after != 0) {
      EXPECT_EQ(ModeOf(c.dir), c.mode_after) << c.dir;
    }
  }
  // The refused folders' entries are left alone; an adopted folder keeps what it held.
  EXPECT_EQ(ListDir(open_others),
            (std::vector<std::string>{"notes", "runtime.lock", "sub", "unattended-secret.lock", "unattended-secret.v1"}));
  EXPECT_EQ(Raw(r.Path("exact/activation-state.v1")), "x");
}

TEST(StateDir, AnEmptyBackendIsRefusedEverywhere) {
  FakeClock clock;
  windowsFileBackend none("", kActivationStateFile, kActivationStateTempFile, kActivationLockFile,
                          kMaxActivationState, clock);
  EXPECT_EQ(none.verifyDir().error().Text(), "hostactivation: nil Windows backend");
  EXPECT_EQ(none.RuntimeStateDir().error().Text(), "hostactivation: nil Windows backend");
  const std::string wrapped = "hostactivation: verify protected state directory: hostactivation: nil Windows backend";
  EXPECT_EQ(none.Load().error().Text(), wrapped);
  EXPECT_EQ(none.Lock().error().Text(), wrapped);
  EXPECT_EQ(none.Swap({}, AsBytes("x")).error().Text(), wrapped);
}

class BackendTest : public ::testing::Test {
 protected:
  void SetUp() override {
    Result<std::shared_ptr<windowsFileBackend>> b = PrepareStateDir(r_.Path("state"), r_.clock);
    ASSERT_TRUE(b) << b.error().Text();
    b_ = *b;
  }
  std::string Path(std::string_view name) const { return r_.Path("state/" + std::string(name)); }
  std::string Content() const { return Raw(Path(kActivationStateFile)); }
  std::optional<std::string> Loaded() {
    Result<std::optional<Bytes>> got = b_->Load();
    EXPECT_TRUE(got) << got.error().Text();
    if (!got || !*got) return std::nullopt;
    return std::string(AsText(**got));
  }

  Root r_;
  std::shared_ptr<windowsFileBackend> b_;
};

TEST_F(BackendTest, SwapReplacesOnlyTheExpectedContent) {
  EXPECT_EQ(Loaded(), std::nullopt);
  Result<bool> stale = b_->Swap(AsBytes("something"), AsBytes("first"));
  ASSERT_TRUE(stale) << stale.error().Text();
  EXPECT_FALSE(*stale);
  EXPECT_EQ(Content(), "<missing>");

  Result<bool> made = b_->Swap({}, AsBytes("first content"));
  ASSERT_TRUE(made) << made.error().Text();
  EXPECT_TRUE(*made);
  EXPECT_EQ(Loaded(), "first content");
  EXPECT_EQ(ModeOf(Path(kActivationStateFile)), 0600u);
  EXPECT_TRUE(keyfile::verifyProtectedPath(Path(kActivationStateFile), false));

  // A temporary file left over stays as it is while nothing is swapped.
  ASSERT_TRUE(WriteWhole(Path(kActivationStateTempFile), "half"));
  for (std::string_view expected : {"first contenu", "first content!", "first", ""}) {
    Result<bool> r = b_->Swap(AsBytes(expected), AsBytes("second"));
    ASSERT_TRUE(r) << r.error().Text();
    EXPECT_FALSE(*r) << expected;
    EXPECT_EQ(Content(), "first content") << expected;
    EXPECT_EQ(Raw(Path(kActivationStateTempFile)), "half") << expected;
  }
  // The next swap replaces it, whatever its access list was.
  ASSERT_EQ(chmod(Path(kActivationStateTempFile).c_str(), 0666), 0);
  Result<bool> swapped = b_->Swap(AsBytes("first content"), AsBytes("second"));
  ASSERT_TRUE(swapped) << swapped.error().Text();
  EXPECT_TRUE(*swapped);
  EXPECT_EQ(Loaded(), "second");
  EXPECT_EQ(Raw(Path(kActivationStateTempFile)), "<missing>");
  EXPECT_EQ(ListDir(r_.Path("state")), std::vector<std::string>{std::string(kActivationStateFile)});
}

// Content over the bound is read only to one byte past it, and no swap takes it for what it
// expected; content at the bound loads whole.
TEST_F(BackendTest, LoadReadsOneBytePastTheBoundAtMost) {
  const std::string at_bound(kMaxActivationState, 'a');
  ASSERT_TRUE(*b_->Swap({}, AsBytes(at_bound)));
  EXPECT_EQ(Loaded(), at_bound);

  const std::string huge = std::string(kMaxActivationState, 'b') + std::string(1 << 20, 'c');
  ASSERT_TRUE(WriteWhole(Path(kActivationStateFile), huge));
  std::optional<std::string> got = Loaded();
  ASSERT_TRUE(got);
  ASSERT_EQ(got->size(), kMaxActivationState + 1);
  EXPECT_EQ(*got, huge.substr(0, kMaxActivationState + 1));
  Result<bool> over = b_->Swap(AsBytes(*got), AsBytes("next"));
  ASSERT_TRUE(over) << over.error().Text();
  EXPECT_FALSE(*over);
  EXPECT_EQ(Content(), huge);
}

TEST_F(BackendTest, FilesThatAreNotProtectedRegularFilesAreRefused) {
  struct Case {
    std::string name;
    std::function<void(const std::string& path)> make;
    std::string want;  // the start of Load's error
  };
  const std::string dir = r_.Path("state");
  const Case cases[] = {
      {"directory", [](const std::string& p) { ASSERT_EQ(mkdir(p.c_str(), 0700), 0); },
       "hostactivation: protected object is a directory"},
      {"open to others",
       [](const std::string& p) {
         ASSERT_TRUE(WriteWhole(p, "x"));
         ASSERT_EQ(chmod(p.c_str(), 0604), 0);
       },
       "hostactivation: verify protected object: "},
      {"link",
       [&](const std::string& p) {
         ASSERT_TRUE(WriteWhole(dir + "/target", "x"));
         ASSERT_EQ(chmod((dir + "/target").c_str(), 0600), 0);
         ASSERT_EQ(symlink((dir + "/target").c_str(), p.c_str()), 0);
       },
       "hostactivation: verify protected object: protected path " + Path(kActivationStateFile) +
           " is not a regular file"},
      {"foreign owner",
       [](const std::string& p) {
         ASSERT_TRUE(WriteWhole(p, "x"));
         ASSERT_EQ(chmod(p.c_str(), 0600), 0);
         ASSERT_EQ(chown(p.c_str(), 3'999'052, 3'999'052), 0);
       },
       "hostactivation: verify protected object: "},
  };
  for (const Case& c : cases) {
    const std::string path = Path(kActivationStateFile);
    std::filesystem::remove_all(path);
    c.make(path);
    Result<std::optional<Bytes>> load = b_->Load();
    ASSERT_FALSE(load) << c.name;
    EXPECT_TRUE(StartsWith(load.error(), c.want)) << c.name << ": " << load.error().Text();
    Result<bool> swap = b_->Swap(AsBytes("x"), AsBytes("y"));
    ASSERT_FALSE(swap) << c.name;
    EXPECT_EQ(swap.error().Text(), load.error().Text()) << c.name;
    EXPECT_EQ(Raw(Path(kActivationStateTempFile)), "<missing>") << c.name;
  }
  // A state directory loosened after it was prepared: every operation checks again.
  std::filesystem::remove_all(Path(kActivationStateFile));
  ASSERT_EQ(chmod(dir.c_str(), 0701), 0);
  for (const Error& e : {b_->Load().error(), b_->Lock().error(), b_->Swap({}, AsBytes("x")).error(),
                         b_->RuntimeStateDir().error()}) {
    EXPECT_NE(e.Text().find(dir + ": dacl grants access to unexpected SID "), std::string::npos) << e.Text();
  }
  EXPECT_TRUE(StartsWith(b_->Load().error(), "hostactivation: verify protected state directory: "));
}

TEST_F(BackendTest, TheLockIsExclusiveAndReleasesOnce) {
  Result<ReleaseFunc> first = b_->Lock();
  ASSERT_TRUE(first) << first.error().Text();
  EXPECT_EQ(ModeOf(Path(kActivationLockFile)), 0600u);
  EXPECT_TRUE(Is(durable::LockFile::TryLock(Path(kActivationLockFile)).error(), durable::ErrLocked()));
  (*first)();
  Result<ReleaseFunc> second = b_->Lock();
  ASSERT_TRUE(second) << second.error().Text();
  // The first release again, from another thread: the second holder keeps its lock.
  std::thread([&] { (*first)(); }).join();
  EXPECT_TRUE(Is(durable::LockFile::TryLock(Path(kActivationLockFile)).error(), durable::ErrLocked()));
  (*second)();
  (*second)();
  EXPECT_TRUE(durable::LockFile::TryLock(Path(kActivationLockFile)));
  EXPECT_EQ(ModeOf(Path(kActivationLockFile)), 0600u) << "the lock file is never removed";

  ASSERT_EQ(chmod(Path(kActivationLockFile).c_str(), 0644), 0);
  Result<ReleaseFunc> open = b_->Lock();
  ASSERT_FALSE(open);
  EXPECT_TRUE(StartsWith(open.error(), "hostactivation: verify transaction lock: ")) << open.error().Text();
}

// A second Lock waits while the first is held, in another process or this one, and gets the lock
// at its next try, 10 ms of the backend's clock after the release.
TEST_F(BackendTest, ASecondLockGetsTheLockWithinTenMillisecondsOfTheRelease) {
  for (const bool other_process : {false, true}) {
    SCOPED_TRACE(other_process ? "held by another process" : "held in this process");
    std::optional<ReleaseFunc> held;
    pid_t child = -1;
    int release_pipe[2] = {-1, -1};
    if (other_process) {
      int ready[2];
      ASSERT_EQ(pipe(ready), 0);
      ASSERT_EQ(pipe(release_pipe), 0);
      child = fork();
      ASSERT_GE(child, 0);
      if (child == 0) {
        close(ready[0]);
        close(release_pipe[1]);
        Result<ReleaseFunc> lock = b_->Lock();
        char c = lock ? 'y' : 'n';
        (void)!write(ready[1], &c, 1);
        (void)!read(release_pipe[0], &c, 1);
        _exit(0);
      }
      close(ready[1]);
      close(release_pipe[0]);
      char c = 0;
      ASSERT_EQ(read(ready[0], &c, 1), 1);
      close(ready[0]);
      ASSERT_EQ(c, 'y');
    } else {
      Result<ReleaseFunc> lock = b_->Lock();
      ASSERT_TRUE(lock);
      held = *lock;
    }
    std::atomic<bool> done{false};
    Result<ReleaseFunc> got = Fail(Error::New("not run"));
    std::thread waiter([&] {
      got = b_->Lock();
      done = true;
    });
    EXPECT_TRUE(r_.clock.WaitForTimers(1));
    r_.clock.Advance(10ms);
    EXPECT_TRUE(r_.clock.WaitForTimers(1));
    EXPECT_FALSE(done.load());
    if (other_process) {
      close(release_pipe[1]);
      int status = 0;
      EXPECT_EQ(waitpid(child, &status, 0), child);
    } else {
      (*held)();
    }
    EXPECT_FALSE(done.load()) << "tried again before its clock said so";
    r_.clock.Advance(10ms);
    waiter.join();
    ASSERT_TRUE(got) << got.error().Text();
    (*got)();
  }
}

// Processes with backends of their own over the same files run locked cycles at once: the lock
// excludes the other processes, so no increment is lost and no swap trips over another's
// temporary file.
TEST_F(BackendTest, LockedCyclesOfRacingProcessesLoseNoUpdate) {
  constexpr int kProcesses = 4;
  constexpr int kCycles = 20;
  int go[2];
  ASSERT_EQ(pipe(go), 0);
  std::vector<pid_t> children;
  for (int p = 0; p < kProcesses; ++p) {
    const pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      close(go[1]);
      char c;
      (void)!read(go[0], &c, 1);  // all start when the parent closes its end
      Result<std::shared_ptr<windowsFileBackend>> b = PrepareStateDir(r_.Path("state"), SystemClock());
      if (!b) _exit(10);
      for (int i = 0; i < kCycles; ++i) {
        if (!testing::IncrementCounter(**b)) _exit(11);
      }
      _exit(0);
    }
    children.push_back(pid);
  }
  close(go[0]);
  close(go[1]);
  for (pid_t pid : children) {
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  }
  EXPECT_EQ(Loaded(), std::to_string(kProcesses * kCycles));
  EXPECT_EQ(Raw(Path(kActivationStateTempFile)), "<missing>");
}

// The same directory and files for an account that is not root: it prepares its own folder, refuses
// one of another account's, and its swaps and locks work on files it alone may use.
TEST(StateDir, AnAccountThatIsNotRootKeepsItsOwnState) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to drop to a spare uid";
  Root r;
  constexpr uid_t kUser = 3'999'053;
  const std::string home = r.Folder("home", 0700);
  ASSERT_EQ(chown(home.c_str(), kUser, kUser), 0);
  const std::string theirs = home + "/theirs";
  ASSERT_EQ(mkdir(theirs.c_str(), 0755), 0);
  ASSERT_EQ(chmod(theirs.c_str(), 0755), 0);
  ASSERT_EQ(chown(theirs.c_str(), 3'999'054, 3'999'054), 0);
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    if (setresgid(kUser, kUser, kUser) != 0 || setresuid(kUser, kUser, kUser) != 0) _exit(10);
    FakeClock clock;
    Result<std::shared_ptr<windowsFileBackend>> b = PrepareStateDir(home + "/link/state", clock);
    if (!b) _exit(11);
    Result<ReleaseFunc> lock = (*b)->Lock();
    if (!lock) _exit(12);
    Result<bool> swapped = (*b)->Swap({}, AsBytes("state"));
    if (!swapped || !*swapped) _exit(13);
    Result<std::optional<Bytes>> back = (*b)->Load();
    if (!back || !*back || AsText(**back) != "state") _exit(14);
    (*lock)();
    Result<std::shared_ptr<windowsFileBackend>> foreign = PrepareStateDir(theirs, clock);
    if (foreign || foreign.error().Text().find(": refusing to harden foreign owner ") == std::string::npos)
      _exit(15);
    _exit(0);
  }
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
  struct stat st {};
  ASSERT_EQ(stat((home + "/link/state/activation-state.v1").c_str(), &st), 0);
  EXPECT_EQ(st.st_uid, kUser);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}

}  // namespace
}  // namespace kiv::p2p::hostactivation

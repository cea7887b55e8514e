#include "p2p/hostactivation/unattended_secret.h"

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <atomic>
#include <functional>
#include <thread>

#include <gtest/gtest.h>

#include "base/durable/lock_file.h"
#include "p2p/hostactivation/unattended_secret_testing.h"
#include "p2p/keyfile/keyfile.h"

using namespace std::chrono_literals;

namespace kiv::p2p::hostactivation {
namespace {

using durable::testing::WriteWhole;
using testing::StateDir;

constexpr std::string_view kHost = "4kvettpbzr80kg1gtz55cz1ks943148m";
constexpr std::string_view kOtherHost = "5kvettpbzr80kg1gtz55cz1ks943148m";

bool StartsWith(const Error& e, std::string_view prefix) { return e.Text().rfind(prefix, 0) == 0; }

TEST(UnattendedSecretStore, CompareAndSwapReplacesOnlyTheExpectedRecord) {
  StateDir s;
  auto b = s.Backend();
  ASSERT_TRUE(b);
  // No record: empty, whatever the host id.
  for (std::string_view host : {kHost, std::string_view()}) {
    auto none = b->LoadProtectedUnattendedSecret(host);
    ASSERT_TRUE(none) << none.error().Text();
    EXPECT_TRUE(none->empty());
  }
  auto stale = b->CompareAndSwapProtectedUnattendedSecret(kHost, AsBytes("something"), AsBytes("first"));
  ASSERT_TRUE(stale) << stale.error().Text();
  EXPECT_FALSE(*stale);
  EXPECT_EQ(s.Raw(kUnattendedSecretFile), "<missing>");

  auto created = b->CompareAndSwapProtectedUnattendedSecret(kHost, {}, AsBytes("first record"));
  ASSERT_TRUE(created) << created.error().Text();
  EXPECT_TRUE(*created);
  auto loaded = b->LoadProtectedUnattendedSecret(kHost);
  ASSERT_TRUE(loaded) << loaded.error().Text();
  EXPECT_EQ(AsText(loaded->View()), "first record");
  // Stored sealed, never as the plaintext.
  const std::string sealed = s.Raw(kUnattendedSecretFile);
  EXPECT_EQ(sealed.rfind("KIVDPAPI", 0), 0u);
  EXPECT_EQ(sealed.find("first record"), std::string::npos);

  // A stale expectation (one byte off, a prefix, empty) changes nothing, byte for byte.
  for (std::string_view expected : {"first recore", "first", ""}) {
    auto r = b->CompareAndSwapProtectedUnattendedSecret(kHost, AsBytes(expected), AsBytes("second"));
    ASSERT_TRUE(r) << r.error().Text();
    EXPECT_FALSE(*r) << expected;
    EXPECT_EQ(s.Raw(kUnattendedSecretFile), sealed) << expected;
    EXPECT_EQ(s.Raw(kUnattendedSecretTempFile), "<missing>") << expected;
  }
  auto swapped = b->CompareAndSwapProtectedUnattendedSecret(kHost, AsBytes("first record"), AsBytes("second"));
  ASSERT_TRUE(swapped && *swapped);
  EXPECT_EQ(AsText(b->LoadProtectedUnattendedSecret(kHost)->View()), "second");

  // Every file the store made is its owner's alone.
  for (std::string_view name : {kUnattendedSecretFile, kUnattendedSecretLockFile}) {
    struct stat st {};
    ASSERT_EQ(stat(s.Path(name).c_str(), &st), 0) << name;
    EXPECT_EQ(st.st_mode & 0777, 0600u) << name;
    EXPECT_TRUE(keyfile::verifyProtectedPath(s.Path(name), false)) << name;
  }
}

TEST(UnattendedSecretStore, ARecordOpensOnlyForItsHostID) {
  StateDir s;
  auto b = s.Backend();
  ASSERT_TRUE(b);
  ASSERT_TRUE(*b->CompareAndSwapProtectedUnattendedSecret(kHost, {}, AsBytes("record")));
  auto other = b->LoadProtectedUnattendedSecret(kOtherHost);
  ASSERT_FALSE(other);
  EXPECT_TRUE(StartsWith(other.error(), "hostactivation: DPAPI unprotect unattended secret: ")) << other.error().Text();
  auto swap = b->CompareAndSwapProtectedUnattendedSecret(kOtherHost, AsBytes("record"), AsBytes("x"));
  ASSERT_FALSE(swap);
  auto empty = b->LoadProtectedUnattendedSecret("");
  ASSERT_FALSE(empty);
  EXPECT_EQ(empty.error().Text(), "hostactivation: unattended secret host ID is empty");
  EXPECT_EQ(AsText(b->LoadProtectedUnattendedSecret(kHost)->View()), "record");
  // The same store over the same folder, later, opens it too.
  auto again = s.Backend();
  EXPECT_EQ(AsText(again->LoadProtectedUnattendedSecret(kHost)->View()), "record");
}

TEST(UnattendedSecretStore, TheStateDirectoryAndRecordMustBeProtected) {
  {
    auto none = NewWindowsUnattendedSecretBackend("", platform::Roots::FromRoot("/").value(), SystemClock());
    ASSERT_FALSE(none);
    EXPECT_EQ(none.error().Text(),
              "hostactivation: initialize unattended secret backend: hostactivation: nil Windows backend");
  }
  {
    StateDir s;
    ASSERT_EQ(chmod(s.dir.c_str(), 0755), 0);
    auto open = NewWindowsUnattendedSecretBackend(s.dir, s.root->roots(), s.clock);
    ASSERT_FALSE(open);
    EXPECT_TRUE(StartsWith(open.error(), "hostactivation: initialize unattended secret backend: "))
        << open.error().Text();
    auto missing = NewWindowsUnattendedSecretBackend(s.dir + "/absent", s.root->roots(), s.clock);
    EXPECT_FALSE(missing);
  }
  {
    // Opened while protected, then loosened: every call checks again.
    StateDir s;
    auto b = s.Backend();
    ASSERT_TRUE(b);
    ASSERT_EQ(chmod(s.dir.c_str(), 0701), 0);
    auto r = b->LoadProtectedUnattendedSecret(kHost);
    ASSERT_FALSE(r);
    EXPECT_TRUE(StartsWith(r.error(), "hostactivation: verify protected state directory: ")) << r.error().Text();
  }
  {
    StateDir s;
    auto b = s.Backend();
    ASSERT_TRUE(b && *b->CompareAndSwapProtectedUnattendedSecret(kHost, {}, AsBytes("record")));
    ASSERT_EQ(chmod(s.Path(kUnattendedSecretFile).c_str(), 0644), 0);
    auto r = b->LoadProtectedUnattendedSecret(kHost);
    ASSERT_FALSE(r);
    EXPECT_TRUE(StartsWith(r.error(), "hostactivation: verify protected object: ")) << r.error().Text();
    auto w = b->CompareAndSwapProtectedUnattendedSecret(kHost, AsBytes("record"), AsBytes("next"));
    EXPECT_FALSE(w);
  }
  {
    StateDir s;
    auto b = s.Backend();
    ASSERT_EQ(mkdir(s.Path(kUnattendedSecretFile).c_str(), 0700), 0);
    auto r = b->LoadProtectedUnattendedSecret(kHost);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().Text(), "hostactivation: protected object is a directory");
  }
  {
    // A record someone else wrote in place, not sealed for this host: refused, not read as empty.
    StateDir s;
    auto b = s.Backend();
    ASSERT_TRUE(b && *b->CompareAndSwapProtectedUnattendedSecret(kHost, {}, AsBytes("record")));
    ASSERT_TRUE(WriteWhole(s.Path(kUnattendedSecretFile), std::string(59, '\x02')));
    EXPECT_FALSE(b->LoadProtectedUnattendedSecret(kHost));
    EXPECT_FALSE(b->CompareAndSwapProtectedUnattendedSecret(kHost, {}, AsBytes("next")));
  }
}

// A record longer than a protected record can be is refused, not opened, and no swap replaces it.
TEST(UnattendedSecretStore, AnOversizedRecordIsRefused) {
  StateDir s;
  auto b = s.Backend();
  ASSERT_TRUE(b);
  const std::string huge(64 * 1024, '\x01');
  ASSERT_TRUE(WriteWhole(s.Path(kUnattendedSecretFile), huge));
  ASSERT_EQ(chmod(s.Path(kUnattendedSecretFile).c_str(), 0600), 0);
  auto load = b->LoadProtectedUnattendedSecret(kHost);
  ASSERT_FALSE(load);
  EXPECT_EQ(load.error().Text(), "hostactivation: read protected object: file too large");
  auto swap = b->CompareAndSwapProtectedUnattendedSecret(kHost, {}, AsBytes("x"));
  ASSERT_FALSE(swap);
  EXPECT_EQ(swap.error().Text(), load.error().Text());
  EXPECT_EQ(s.Raw(kUnattendedSecretFile), huge);
}

TEST(UnattendedSecretStore, AStagingFileLeftByAnInterruptedSwapIsReplaced) {
  StateDir s;
  auto b = s.Backend();
  ASSERT_TRUE(b);
  ASSERT_TRUE(WriteWhole(s.Path(kUnattendedSecretTempFile), "half written"));
  ASSERT_EQ(chmod(s.Path(kUnattendedSecretTempFile).c_str(), 0666), 0);
  auto r = b->CompareAndSwapProtectedUnattendedSecret(kHost, {}, AsBytes("record"));
  ASSERT_TRUE(r) << r.error().Text();
  EXPECT_TRUE(*r);
  EXPECT_EQ(s.Raw(kUnattendedSecretTempFile), "<missing>");
  EXPECT_EQ(AsText(b->LoadProtectedUnattendedSecret(kHost)->View()), "record");
}

TEST(UnattendedSecretStore, ASwapWaitsWhileAnotherProcessHoldsTheLock) {
  StateDir s;
  auto b = s.Backend();
  ASSERT_TRUE(b);
  int ready[2], release[2];
  ASSERT_EQ(pipe(ready), 0);
  ASSERT_EQ(pipe(release), 0);
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    close(ready[0]);
    close(release[1]);
    auto lock = durable::LockFile::TryLock(s.Path(kUnattendedSecretLockFile));
    char c = lock ? 'y' : 'n';
    (void)!write(ready[1], &c, 1);
    (void)!read(release[0], &c, 1);  // until the parent closes its end
    _exit(0);
  }
  close(ready[1]);
  close(release[0]);
  std::atomic<bool> done{false};
  std::thread writer;
  // On every way out, the holder goes and the writer is joined.
  auto finish = [&] {
    if (release[1] >= 0) {
      close(release[1]);
      release[1] = -1;
      int status = 0;
      EXPECT_EQ(waitpid(child, &status, 0), child);
    }
    while (writer.joinable() && !done.load()) s.clock.Advance(10ms);
    if (writer.joinable()) writer.join();
  };
  struct Finally {
    std::function<void()> run;
    ~Finally() { run(); }
  } finally{finish};
  char c = 0;
  ASSERT_EQ(read(ready[0], &c, 1), 1);
  close(ready[0]);
  ASSERT_EQ(c, 'y');

  Result<bool> swapped = false;
  writer = std::thread([&] {
    swapped = b->CompareAndSwapProtectedUnattendedSecret(kHost, {}, AsBytes("record"));
    done = true;
  });
  // The writer waits on its clock for the next try.
  ASSERT_TRUE(s.clock.WaitForTimers(1));
  EXPECT_FALSE(done.load());
  EXPECT_EQ(s.Raw(kUnattendedSecretFile), "<missing>");
  s.clock.Advance(10ms);
  ASSERT_TRUE(s.clock.WaitForTimers(1));
  EXPECT_FALSE(done.load());

  finish();  // the holder exits; the writer's next try takes the lock
  ASSERT_TRUE(swapped) << swapped.error().Text();
  EXPECT_TRUE(*swapped);
  EXPECT_EQ(AsText(b->LoadProtectedUnattendedSecret(kHost)->View()), "record");
}

TEST(UnattendedSecretStore, TheProcessRootsServeTheSameStore) {
  StateDir s;
  // The process's roots are read once, on first use; this test is the only one here to use them.
  ASSERT_EQ(setenv(std::string(platform::kPlatformRootVariable).c_str(), s.root->path().c_str(), 1), 0);
  auto process = NewWindowsUnattendedSecretBackend(s.dir);
  ASSERT_TRUE(process) << process.error().Text();
  ASSERT_TRUE(*(*process)->CompareAndSwapProtectedUnattendedSecret(kHost, {}, AsBytes("record")));
  EXPECT_EQ(AsText(s.Backend()->LoadProtectedUnattendedSecret(kHost)->View()), "record");
  EXPECT_FALSE(NewWindowsUnattendedSecretBackend(""));
}

TEST(UnattendedSecretStore, EntropyNeedsAHostID) {
  auto e = UnattendedSecretEntropy("");
  ASSERT_FALSE(e);
  EXPECT_EQ(e.error().Text(), "hostactivation: unattended secret host ID is empty");
  ASSERT_TRUE(UnattendedSecretEntropy(kHost));
  EXPECT_NE(*UnattendedSecretEntropy(kHost), *UnattendedSecretEntropy(kOtherHost));
}

}  // namespace
}  // namespace kiv::p2p::hostactivation

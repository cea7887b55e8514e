#include "platform/dataprotection/dataprotection.h"

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <system_error>
#include <thread>

#include <gtest/gtest.h>

#include "base/durable/lock_file.h"
#include "platform/roots/temp_root_testing.h"

namespace kiv::platform {
namespace {

TEST(DataProtection, RoundTripsOnlyInItsScopeWithItsEntropy) {
  Result<TempRoot> root = TempRoot::Make(true);
  ASSERT_TRUE(root) << root.error().Text();
  DataProtection dp(root->roots());
  Bytes data = ToBytes("wrap key material");
  Result<Bytes> blob = dp.Protect(data, AsBytes("entropy"), DataProtectionScope::kUser);
  ASSERT_TRUE(blob) << blob.error().Text();
  Result<Secret> back = dp.Unprotect(*blob, AsBytes("entropy"), DataProtectionScope::kUser);
  ASSERT_TRUE(back) << back.error().Text();
  EXPECT_TRUE(back->Equals(data));

  // Another entropy, another scope, a changed byte: each refused.
  EXPECT_FALSE(dp.Unprotect(*blob, AsBytes("entropx"), DataProtectionScope::kUser));
  EXPECT_FALSE(dp.Unprotect(*blob, {}, DataProtectionScope::kUser));
  EXPECT_FALSE(dp.Unprotect(*blob, AsBytes("entropy"), DataProtectionScope::kMachine));
  for (std::size_t i = 0; i < blob->size(); ++i) {
    Bytes bad = *blob;
    bad[i] ^= std::byte{0x01};
    Result<Secret> r = dp.Unprotect(bad, AsBytes("entropy"), DataProtectionScope::kUser);
    ASSERT_FALSE(r) << "byte " << i;
    EXPECT_TRUE(Is(r.error(), ErrDataProtection()));
  }

  // A machine-scoped blob does not open with the user's key, nor the other way round.
  Result<Bytes> machine = dp.Protect(data, {}, DataProtectionScope::kMachine);
  ASSERT_TRUE(machine) << machine.error().Text();
  EXPECT_TRUE(dp.Unprotect(*machine, {}, DataProtectionScope::kMachine));
  Bytes relabelled = *machine;
  relabelled[9] = std::byte{1};
  EXPECT_FALSE(dp.Unprotect(relabelled, {}, DataProtectionScope::kUser));
}

TEST(DataProtection, AKeyFileOthersCanReadIsRefused) {
  Result<TempRoot> root = TempRoot::Make(true);
  ASSERT_TRUE(root) << root.error().Text();
  DataProtection dp(root->roots());
  Result<Bytes> blob = dp.Protect(ToBytes("x"), {}, DataProtectionScope::kUser);
  ASSERT_TRUE(blob) << blob.error().Text();
  std::string key = dp.KeyPath(DataProtectionScope::kUser).value();
  ASSERT_EQ(chmod(key.c_str(), 0644), 0);
  Result<Secret> r = dp.Unprotect(*blob, {}, DataProtectionScope::kUser);
  ASSERT_FALSE(r);
  EXPECT_TRUE(Is(r.error(), ErrDataProtection()));
  // Protect does not silently make a new key over it either.
  EXPECT_FALSE(dp.Protect(ToBytes("x"), {}, DataProtectionScope::kUser));
}

TEST(DataProtection, UnprotectNeverMakesAKey) {
  Result<TempRoot> root = TempRoot::Make(true);
  ASSERT_TRUE(root) << root.error().Text();
  DataProtection dp(root->roots());
  Bytes blob = ToBytes("KIVDPAPI");
  blob.push_back(std::byte{1});
  blob.push_back(std::byte{1});
  blob.resize(blob.size() + 28);
  EXPECT_FALSE(dp.Unprotect(blob, {}, DataProtectionScope::kUser));
  EXPECT_NE(access(dp.KeyPath(DataProtectionScope::kUser).value().c_str(), F_OK), 0);
}

// Another process of the same user: it runs `body` with a pipe from this process and one to it,
// and its exit status is body's result (0 for success).
class OtherProcess {
 public:
  template <class Body>
  explicit OtherProcess(Body body) {
    int to_child[2], to_parent[2];
    if (pipe(to_child) != 0 || pipe(to_parent) != 0) return;
    pid_ = fork();
    if (pid_ == 0) {
      close(to_child[1]);
      close(to_parent[0]);
      _exit(body(to_child[0], to_parent[1]));
    }
    close(to_child[0]);
    close(to_parent[1]);
    out_ = to_child[1];
    in_ = to_parent[0];
  }
  ~OtherProcess() {
    if (out_ >= 0) close(out_);
    if (in_ >= 0) close(in_);
    if (pid_ > 0) Wait();
  }
  bool started() const { return pid_ > 0; }
  int out() const { return out_; }
  int in() const { return in_; }
  // The exit status, or -1 when it did not exit normally.
  int Wait() {
    int status = 0;
    if (pid_ <= 0 || waitpid(pid_, &status, 0) != pid_) return -1;
    pid_ = 0;
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }

 private:
  pid_t pid_ = -1;
  int out_ = -1;
  int in_ = -1;
};

bool SendBytes(int fd, ByteView data) {
  uint32_t n = static_cast<uint32_t>(data.size());
  return write(fd, &n, sizeof n) == sizeof n &&
         write(fd, data.data(), data.size()) == static_cast<ssize_t>(data.size());
}

std::optional<Bytes> ReceiveBytes(int fd) {
  uint32_t n = 0;
  if (read(fd, &n, sizeof n) != sizeof n) return std::nullopt;
  Bytes data(n);
  std::size_t used = 0;
  while (used < n) {
    ssize_t got = read(fd, data.data() + used, n - used);
    if (got <= 0) return std::nullopt;
    used += static_cast<std::size_t>(got);
  }
  return data;
}

bool Signal(int fd) { return write(fd, "x", 1) == 1; }
bool AwaitSignal(int fd) {
  char c = 0;
  return read(fd, &c, 1) == 1;
}

// The key's folders as the first Protect makes them (the last two private), but no key yet, so
// that another process can take the lock beside it.
bool MakeKeyFolders(const std::string& key) {
  std::string folder = key.substr(0, key.find_last_of('/'));
  std::string kiv = folder.substr(0, folder.find_last_of('/'));
  std::error_code ec;
  std::filesystem::create_directories(folder, ec);
  return !ec && chmod(kiv.c_str(), 0700) == 0 && chmod(folder.c_str(), 0700) == 0;
}

// The other process takes the key's lock and holds it until told to let go.
int HoldKeyLock(const std::string& key_path, int in, int out) {
  Result<durable::LockFile> lock = durable::LockFile::TryLock(key_path + ".lock");
  if (!lock || !Signal(out) || !AwaitSignal(in)) return 1;
  return 0;
}

TEST(DataProtection, AnExistingKeySealsWhileAnotherProcessHoldsItsLock) {
  Result<TempRoot> root = TempRoot::Make(true);
  ASSERT_TRUE(root) << root.error().Text();
  DataProtection dp(root->roots());
  ASSERT_TRUE(dp.Protect(ToBytes("first"), {}, DataProtectionScope::kUser));
  std::string key = dp.KeyPath(DataProtectionScope::kUser).value();

  OtherProcess holder([&](int in, int out) { return HoldKeyLock(key, in, out); });
  ASSERT_TRUE(holder.started());
  ASSERT_TRUE(AwaitSignal(holder.in()));
  Result<Bytes> blob = dp.Protect(ToBytes("second"), AsBytes("e"), DataProtectionScope::kUser);
  ASSERT_TRUE(blob) << blob.error().Text();
  Result<Secret> back = dp.Unprotect(*blob, AsBytes("e"), DataProtectionScope::kUser);
  ASSERT_TRUE(back) << back.error().Text();
  EXPECT_TRUE(back->Equals(ToBytes("second")));
  ASSERT_TRUE(Signal(holder.out()));
  EXPECT_EQ(holder.Wait(), 0);
}

// While another process holds the lock with no key made yet, Protect waits; once that process has
// made the key and let go, Protect uses its key rather than making a second one, and each opens
// the other's blob.
TEST(DataProtection, AProtectThatFindsTheKeyBeingMadeWaitsAndSharesIt) {
  Result<TempRoot> root = TempRoot::Make(true);
  ASSERT_TRUE(root) << root.error().Text();
  DataProtection dp(root->roots());
  std::string key = dp.KeyPath(DataProtectionScope::kUser).value();
  ASSERT_TRUE(MakeKeyFolders(key));

  OtherProcess maker([&](int in, int out) {
    Result<durable::LockFile> lock = durable::LockFile::TryLock(key + ".lock");
    if (!lock || !Signal(out) || !AwaitSignal(in)) return 1;
    lock->Unlock();
    Result<Bytes> mine = dp.Protect(ToBytes("from the maker"), {}, DataProtectionScope::kUser);
    if (!mine || !SendBytes(out, *mine)) return 2;
    std::optional<Bytes> theirs = ReceiveBytes(in);
    if (!theirs) return 3;
    Result<Secret> opened = dp.Unprotect(*theirs, {}, DataProtectionScope::kUser);
    return opened && opened->Equals(ToBytes("from the waiter")) ? 0 : 4;
  });
  ASSERT_TRUE(maker.started());
  ASSERT_TRUE(AwaitSignal(maker.in()));

  FakeClock clock;
  Result<Bytes> waited = Fail(Error::New("not run"));
  std::thread waiter([&] {
    waited = dp.Protect(Context::Background(clock), ToBytes("from the waiter"), {}, DataProtectionScope::kUser);
  });
  bool waiting = clock.WaitForTimerDueIn(durable::kLockRetryInterval);
  ASSERT_TRUE(Signal(maker.out()));
  std::optional<Bytes> makers = ReceiveBytes(maker.in());
  clock.Advance(durable::kLockRetryInterval);
  waiter.join();
  EXPECT_TRUE(waiting);
  ASSERT_TRUE(makers);
  ASSERT_TRUE(waited) << waited.error().Text();
  Result<Secret> opened = dp.Unprotect(*makers, {}, DataProtectionScope::kUser);
  ASSERT_TRUE(opened) << opened.error().Text();
  EXPECT_TRUE(opened->Equals(ToBytes("from the maker")));
  ASSERT_TRUE(SendBytes(maker.out(), *waited));
  EXPECT_EQ(maker.Wait(), 0);
}

// Two processes making the key at the same moment end with one key that both use.
TEST(DataProtection, TwoProcessesMakingTheKeyAtOnceOpenEachOthersBlobs) {
  for (int round = 0; round < 8; ++round) {
    Result<TempRoot> root = TempRoot::Make(true);
    ASSERT_TRUE(root) << root.error().Text();
    DataProtection dp(root->roots());
    OtherProcess other([&](int in, int out) {
      if (!AwaitSignal(in)) return 1;
      Result<Bytes> mine = dp.Protect(ToBytes("other"), {}, DataProtectionScope::kUser);
      if (!mine || !SendBytes(out, *mine)) return 2;
      std::optional<Bytes> theirs = ReceiveBytes(in);
      if (!theirs) return 3;
      Result<Secret> opened = dp.Unprotect(*theirs, {}, DataProtectionScope::kUser);
      return opened && opened->Equals(ToBytes("this")) ? 0 : 4;
    });
    ASSERT_TRUE(other.started());
    ASSERT_TRUE(Signal(other.out()));
    Result<Bytes> mine = dp.Protect(ToBytes("this"), {}, DataProtectionScope::kUser);
    ASSERT_TRUE(mine) << "round " << round << ": " << mine.error().Text();
    std::optional<Bytes> theirs = ReceiveBytes(other.in());
    ASSERT_TRUE(theirs) << "round " << round;
    ASSERT_TRUE(SendBytes(other.out(), *mine));
    EXPECT_EQ(other.Wait(), 0) << "round " << round;
    Result<Secret> opened = dp.Unprotect(*theirs, {}, DataProtectionScope::kUser);
    ASSERT_TRUE(opened) << "round " << round << ": " << opened.error().Text();
    EXPECT_TRUE(opened->Equals(ToBytes("other")));
  }
}

TEST(DataProtection, AKeyLockHeldPastTheDeadlineFails) {
  Result<TempRoot> root = TempRoot::Make(true);
  ASSERT_TRUE(root) << root.error().Text();
  DataProtection dp(root->roots());
  std::string key = dp.KeyPath(DataProtectionScope::kUser).value();
  ASSERT_TRUE(MakeKeyFolders(key));
  OtherProcess holder([&](int in, int out) { return HoldKeyLock(key, in, out); });
  ASSERT_TRUE(holder.started());
  ASSERT_TRUE(AwaitSignal(holder.in()));

  FakeClock clock;
  auto [ctx, cancel] = WithTimeout(Context::Background(clock), std::chrono::seconds(1));
  Result<Bytes> blob = ToBytes("not run");
  std::thread sealer([&] { blob = dp.Protect(ctx, ToBytes("x"), {}, DataProtectionScope::kUser); });
  bool waiting = clock.WaitForTimerDueIn(durable::kLockRetryInterval);
  clock.Advance(std::chrono::seconds(1));
  sealer.join();
  EXPECT_TRUE(waiting);
  ASSERT_FALSE(blob);
  EXPECT_TRUE(Is(blob.error(), ErrDataProtection()));
  EXPECT_TRUE(Is(blob.error(), DeadlineExceeded())) << blob.error().Text();
  EXPECT_NE(access(key.c_str(), F_OK), 0);
  ASSERT_TRUE(Signal(holder.out()));
  EXPECT_EQ(holder.Wait(), 0);
}

}  // namespace
}  // namespace kiv::platform

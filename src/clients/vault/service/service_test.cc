#include "clients/vault/service/service.h"

#include <sched.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <sstream>
#include <random>
#include <thread>

#include <gtest/gtest.h>

#include "clients/vault/autounlock/userprotection.h"
#include "clients/vault/store/store_testing.h"
#include "platform/roots/temp_root_testing.h"

namespace kiv::clients::vault {

using privatefile::ErrOpenOrRecovery;
using privatefile::ErrStorageFailure;

namespace {

using testing::kCheap;
// Slow enough that a test can act while a derivation runs.
const StoreOptions kSlow{crypto::Argon2idParams{.time_cost = 3, .memory_kib = 65536, .lanes = 2, .length = 32}};
const std::string kPass = "correct horse battery";

class ServiceTest : public testing::VaultFolderTest {
 protected:
  ServiceTest() : VaultFolderTest(true) {}
  void MakeVault(const StoreOptions& options = kCheap) {
    Result<std::unique_ptr<Store>> store = Store::Create(path_, AsBytes(kPass), options);
    ASSERT_TRUE(store) << store.error().Text();
    (*store)->Close();
  }
  // Whether the vault's lock file is free: a store can open it.
  bool LockFree(const StoreOptions& options = kCheap) {
    Result<std::unique_ptr<Store>> s = Store::OpenWithMode(path_, AsBytes(kPass), false, options);
    if (s) {
      (*s)->Close();
      return true;
    }
    EXPECT_TRUE(Is(s.error(), ErrOpenOrRecovery())) << s.error().Text();
    return false;
  }
  Context ctx_ = Context::Background();
};

void WaitBusy(Service& service) {
  while (!service.State().Busy) std::this_thread::yield();
}

TEST_F(ServiceTest, EpochsAdvanceOnUnlockAndLock) {
  MakeVault();
  Service service(path_, kCheap);
  EXPECT_EQ(service.State(), (ServiceState{0, false, false}));
  ASSERT_TRUE(service.Unlock(ctx_, false, AsBytes(kPass)));
  EXPECT_EQ(service.State(), (ServiceState{1, true, false}));
  ASSERT_TRUE(service.Update(1, [](Tx& tx) { return tx.Put("k", AsBytes("v")); }));
  Status again = service.Unlock(ctx_, false, AsBytes(kPass));
  ASSERT_FALSE(again);
  EXPECT_TRUE(Is(again.error(), ErrOpenOrRecovery()));
  EXPECT_EQ(service.State().Epoch, 1u);
  ASSERT_TRUE(service.Lock());
  EXPECT_EQ(service.State(), (ServiceState{2, false, false}));
  Status stale = service.Read(1, [](Store&) { return Ok(); });
  ASSERT_FALSE(stale);
  EXPECT_TRUE(Is(stale.error(), ErrLocked()));
  EXPECT_TRUE(Is(service.Lifetime(1).error(), ErrLocked()));
  EXPECT_FALSE(service.Read(2, nullptr));
  EXPECT_TRUE(service.Lock());  // nothing open: still advances and succeeds
  EXPECT_EQ(service.State().Epoch, 3u);
  Status wrong = service.Unlock(ctx_, false, AsBytes("not it"));
  ASSERT_FALSE(wrong);
  EXPECT_TRUE(Is(wrong.error(), ErrUnlockFailed()));
  EXPECT_EQ(service.State(), (ServiceState{4, false, false}));
}

TEST_F(ServiceTest, CreateOnAnExistingFileFailsAndAdvancesTheEpoch) {
  MakeVault();
  Service service(path_, kCheap);
  Status s = service.Unlock(ctx_, true, AsBytes(kPass));
  ASSERT_FALSE(s);
  EXPECT_TRUE(Is(s.error(), ErrStorageFailure()));
  EXPECT_EQ(service.State(), (ServiceState{1, false, false}));
  EXPECT_TRUE(LockFree());
  Service fresh(dir_ + "/new.vault", kCheap);
  ASSERT_TRUE(fresh.Unlock(ctx_, true, AsBytes(kPass)));
  EXPECT_TRUE(fresh.Read(1, [](Store& s) { return s.RecordKeys("a").has_value() ? Ok() : Fail(ErrLocked()); }));
}

TEST_F(ServiceTest, ALockDuringASlowUnlockWins) {
  MakeVault(kSlow);
  Service service(path_, kSlow);
  Status unlocked;
  std::thread unlocker([&] { unlocked = service.Unlock(ctx_, false, AsBytes(kPass)); });
  WaitBusy(service);
  ASSERT_TRUE(service.Lock());
  unlocker.join();
  ASSERT_FALSE(unlocked);
  EXPECT_TRUE(Is(unlocked.error(), ErrLocked()));
  EXPECT_FALSE(service.State().Unlocked);
  EXPECT_FALSE(service.State().Busy);
  EXPECT_TRUE(LockFree(kSlow));
}

TEST_F(ServiceTest, AContextCancelledDuringTheDerivationLeavesNothingOpen) {
  MakeVault(kSlow);
  Service service(path_, kSlow);
  auto [ctx, cancel] = WithCancel(ctx_);
  Status unlocked;
  std::thread unlocker([&, c = ctx] { unlocked = service.Unlock(c, false, AsBytes(kPass)); });
  WaitBusy(service);
  cancel();
  unlocker.join();
  ASSERT_FALSE(unlocked);
  EXPECT_TRUE(Is(unlocked.error(), Canceled()));
  EXPECT_FALSE(service.State().Unlocked);
  EXPECT_TRUE(LockFree(kSlow));
}

TEST_F(ServiceTest, RetirersRunOnceAfterTheLifetimeEnds) {
  MakeVault();
  Service service(path_, kCheap);
  int ran_closed = 0;
  service.OnRetired(0, [&] { ++ran_closed; });
  EXPECT_EQ(ran_closed, 1);  // nothing open: called at once
  ASSERT_TRUE(service.Unlock(ctx_, false, AsBytes(kPass)));
  Result<Context> lifetime = service.Lifetime(1);
  ASSERT_TRUE(lifetime);
  std::atomic<int> ran{0};
  bool lifetime_done_first = false;
  std::thread second;
  service.OnRetired(1, [&] {
    lifetime_done_first = lifetime->Done();
    ++ran;
    // A second lock arriving meanwhile waits for this one and returns its result.
    second = std::thread([&service] { EXPECT_TRUE(service.Lock()); });
  });
  std::function<void()> cancel = service.OnRetired(1, [&] { ran += 100; });
  cancel();
  ASSERT_TRUE(service.Lock());
  EXPECT_EQ(ran.load(), 1);
  EXPECT_TRUE(lifetime_done_first);
  EXPECT_TRUE(lifetime->Done());
  second.join();
  EXPECT_EQ(ran.load(), 1);
}

TEST_F(ServiceTest, ACommitRunningHoldsOffTheLock) {
  MakeVault();
  Service service(path_, kCheap);
  ASSERT_TRUE(service.Unlock(ctx_, false, AsBytes(kPass)));
  Context lifetime = *service.Lifetime(1);
  std::atomic<bool> in{false}, go{false};
  bool saw_open = false;
  std::thread committer([&] {
    EXPECT_TRUE(service.CommitLifetime(1, [&]() -> Status {
      in = true;
      while (!go) std::this_thread::yield();
      saw_open = service.State().Unlocked && !lifetime.Done();
      return Ok();
    }));
  });
  while (!in) std::this_thread::yield();
  std::thread locker([&] { EXPECT_TRUE(service.Lock()); });
  go = true;
  committer.join();
  locker.join();
  EXPECT_TRUE(saw_open);
  EXPECT_TRUE(lifetime.Done());
  Status late = service.CommitLifetime(1, [] { return Ok(); });
  ASSERT_FALSE(late);
  EXPECT_TRUE(Is(late.error(), ErrLocked()));
}

TEST_F(ServiceTest, ASecondProcessIsRefusedWhileTheVaultIsOpen) {
  MakeVault();
  int ready[2], done[2];
  ASSERT_EQ(pipe(ready), 0);
  ASSERT_EQ(pipe(done), 0);
  pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    Service other(path_, kCheap);
    char c = other.Unlock(Context::Background(), false, AsBytes(kPass)) ? 'y' : 'n';
    (void)!write(ready[1], &c, 1);
    (void)!read(done[0], &c, 1);
    _exit(0);
  }
  char c = 0;
  ASSERT_EQ(read(ready[0], &c, 1), 1);
  ASSERT_EQ(c, 'y');
  Service service(path_, kCheap);
  Status s = service.Unlock(ctx_, false, AsBytes(kPass));
  ASSERT_FALSE(s);
  EXPECT_TRUE(Is(s.error(), ErrOpenOrRecovery()));
  ASSERT_EQ(write(done[1], "x", 1), 1);
  int status = 0;
  waitpid(child, &status, 0);
  EXPECT_TRUE(service.Unlock(ctx_, false, AsBytes(kPass)));
  for (int fd : {ready[0], ready[1], done[0], done[1]}) close(fd);
}

// Two processes take turns at one vault, each unlocking, reading back all it wrote, writing one
// record and locking again, as fast as they can: while one holds the vault the other's unlock is
// refused with "vault already open or recovery required" (never anything else), and every record
// either committed is in the vault at the end.
TEST_F(ServiceTest, TwoProcessesWritingOneVaultAreSerialisedByItsLock) {
  MakeVault();
  constexpr int kRounds = 100000;  // a bound on the attempts, far above what the records take
  constexpr int kWanted = 15;
  // Runs until it has committed kWanted records or used up its rounds; the keys it committed, one
  // a line, then "refused <n>" and "failures <n>" (refusals other than the lock's, and failed reads).
  auto writer = [&](const std::string& name) {
    Service service(path_, kCheap);
    std::vector<std::string> committed;
    int refused = 0, failures = 0;
    for (int i = 0; i < kRounds && static_cast<int>(committed.size()) < kWanted; ++i) {
      Status u = service.Unlock(Context::Background(), false, AsBytes(kPass));
      if (!u) {
        if (Is(u.error(), ErrOpenOrRecovery())) {
          ++refused;
          sched_yield();
        } else {
          ++failures;
        }
        continue;
      }
      std::uint64_t epoch = service.State().Epoch;
      Status read = service.Read(epoch, [&](Store& store) -> Status {
        for (const std::string& key : committed) {
          if (Status v = store.View(key, [](ByteView) { return Ok(); }); !v) return v;
        }
        return Ok();
      });
      if (!read) ++failures;
      std::string key = name + "/" + std::to_string(i);
      if (service.Update(epoch, [&](Tx& tx) { return tx.Put(key, AsBytes("v")); })) {
        committed.push_back(key);
      } else {
        ++failures;
      }
      if (!service.Lock()) ++failures;
    }
    std::string out;
    for (const std::string& key : committed) out += key + "\n";
    return out + "refused " + std::to_string(refused) + "\nfailures " + std::to_string(failures) + "\n";
  };
  int report[2];
  ASSERT_EQ(pipe(report), 0);
  pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    close(report[0]);
    std::string out = writer("child");
    (void)!write(report[1], out.data(), out.size());
    _exit(0);
  }
  close(report[1]);
  std::string mine = writer("parent");
  std::string theirs;
  char buf[4096];
  for (ssize_t n; (n = read(report[0], buf, sizeof buf)) > 0;) theirs.append(buf, static_cast<std::size_t>(n));
  close(report[0]);
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  std::vector<std::string> keys;
  int refused = 0;
  for (const std::string& out : {mine, theirs}) {
    std::istringstream lines(out);
    for (std::string line; std::getline(lines, line);) {
      if (line.rfind("refused ", 0) == 0) {
        refused += std::stoi(line.substr(8));
      } else if (line.rfind("failures ", 0) == 0) {
        EXPECT_EQ(line, "failures 0") << out;
      } else {
        keys.push_back(line);
      }
    }
  }
  EXPECT_EQ(keys.size(), 2u * kWanted) << "a writer ran out of rounds: " << mine << theirs;
  Service service(path_, kCheap);
  Status unlocked = service.Unlock(ctx_, false, AsBytes(kPass));
  ASSERT_TRUE(unlocked) << unlocked.error().Text();
  ASSERT_TRUE(service.Read(service.State().Epoch, [&](Store& store) -> Status {
    for (const std::string& key : keys) EXPECT_TRUE(store.View(key, [](ByteView) { return Ok(); })) << key;
    for (const char* prefix : {"child/", "parent/"}) {
      Result<std::vector<std::string>> written = store.RecordKeys(prefix);
      EXPECT_TRUE(written);
      if (written) {
        EXPECT_EQ(written->size(), static_cast<std::size_t>(kWanted)) << prefix;
      }
    }
    return Ok();
  }));
  // How often the two met at the lock depends on scheduling; it is reported, not required.
  std::printf("unlocks refused by the other process's lock: %d\n", refused);
}

// Readers and writers on several threads while the vault is locked and unlocked: every write
// that succeeded is in the vault afterwards, and the service always ends able to open.
TEST_F(ServiceTest, ConcurrentReadersWritersLocksAndUnlocks) {
  MakeVault();
  Service service(path_, kCheap);
  std::atomic<bool> stop{false};
  std::atomic<int> committed{0};
  std::vector<std::thread> threads;
  std::mutex written_mu;
  std::vector<std::string> written;
  for (int t = 0; t < 3; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; !stop && i < 40; ++i) {
        std::uint64_t epoch = service.State().Epoch;
        std::string key = "t" + std::to_string(t) + "/" + std::to_string(i);
        Status s = service.Update(epoch, [&](Tx& tx) { return tx.Put(key, AsBytes("v")); });
        if (s) {
          std::lock_guard<std::mutex> hold(written_mu);
          written.push_back(key);
          ++committed;
        } else {
          EXPECT_TRUE(Is(s.error(), ErrLocked())) << s.error().Text();
        }
        (void)service.Read(epoch, [](Store& store) { return store.RecordKeys("t").has_value() ? Ok() : Fail(ErrLocked()); });
      }
    });
  }
  for (int round = 0; round < 20; ++round) {
    Status u = service.Unlock(ctx_, false, AsBytes(kPass));
    EXPECT_TRUE(u || Is(u.error(), ErrOpenOrRecovery())) << u.error().Text();
    std::this_thread::yield();
    EXPECT_TRUE(service.Lock());
  }
  ASSERT_TRUE(service.Unlock(ctx_, false, AsBytes(kPass)));
  stop = true;
  for (std::thread& t : threads) t.join();
  std::uint64_t epoch = service.State().Epoch;
  ASSERT_TRUE(service.Read(epoch, [&](Store& store) -> Status {
    for (const std::string& key : written) {
      Status s = store.View(key, [](ByteView) { return Ok(); });
      EXPECT_TRUE(s) << key;
    }
    return Ok();
  }));
}

// A seeded random sequence of every operation on the lock, unlock and automatic-unlock states,
// checked against a model after each step: the service never ends in a state nothing can move.
TEST_F(ServiceTest, RandomOperationSequencesKeepTheModel) {
  MakeVault();
  autounlock::UserDataProtection protection(platform::DataProtection(root_->roots()), dir_ + "/vault-custody/root.v1",
                                            std::string(64, 'd'));
  {
    Service enrol(path_, kCheap);
    ASSERT_TRUE(enrol.Unlock(ctx_, false, AsBytes(kPass)));
    Result<autounlock::ProtectionInfo> info = enrol.EnrollAutomatic(
        ctx_, 1, &protection, std::string(autounlock::kMechanismDPAPI), [](const Step& s) { return s(); });
    ASSERT_TRUE(info) << info.error().Text();
  }
  struct Model {
    std::uint64_t epoch = 0;
    bool open = false;
    bool reserved = false;
    bool suppressed = false;
    bool attempt_valid = false;
    int pending_retirers = 0;
  };
  for (unsigned seed : {1u, 2u, 3u}) {
    SCOPED_TRACE(seed);
    std::mt19937 rng(seed);
    auto service = std::make_unique<Service>(path_, kCheap);
    Model m;
    std::optional<AutomaticAttempt> attempt;
    std::atomic<int> retired{0};
    int expected_retired = 0;
    for (int step = 0; step < 150; ++step) {
      int op = static_cast<int>(rng() % 10);
      switch (op) {
        case 0: {  // passphrase unlock, right or wrong
          bool right = rng() % 3 != 0;
          Status s = service->Unlock(ctx_, false, AsBytes(right ? kPass : std::string("wrong one")));
          if (m.open) {
            ASSERT_TRUE(Is(s.error(), ErrOpenOrRecovery()));
            break;
          }
          ++m.epoch;
          m.suppressed = true;
          m.attempt_valid = false;
          ASSERT_EQ(s.has_value(), right) << (s ? "" : s.error().Text());
          m.open = right;
          break;
        }
        case 1: {
          ASSERT_TRUE(service->Lock());
          ++m.epoch;
          m.open = false;
          m.suppressed = true;
          m.attempt_valid = false;
          expected_retired += m.pending_retirers;
          m.pending_retirers = 0;
          break;
        }
        case 2: {
          Result<AutomaticAttempt> a = service->ReserveAutomatic(ctx_);
          bool ok = !m.reserved && !m.suppressed && !m.open;
          ASSERT_EQ(a.has_value(), ok);
          if (ok) {
            m.reserved = true;
            m.attempt_valid = true;
            attempt = *a;
          }
          break;
        }
        case 3: {
          if (!attempt) break;
          Result<AutoUnlockResult> r =
              service->OpenAutomatic(ctx_, &protection, &*attempt, [](const Step& s) { return s(); });
          ASSERT_EQ(r.has_value(), m.attempt_valid) << (r ? "" : r.error().Text());
          if (r) {
            ++m.epoch;
            m.open = true;
            ASSERT_EQ(r->Epoch, m.epoch);
          }
          m.attempt_valid = false;
          break;
        }
        case 4:
          service->RetireAutomatic();
          m.suppressed = true;
          m.attempt_valid = false;
          break;
        case 5: {
          Status s = service->Update(m.epoch, [&](Tx& tx) { return tx.Put("step", AsBytes(std::to_string(step))); });
          ASSERT_EQ(s.has_value(), m.open);
          Status stale = service->Read(m.epoch - 1, [](Store&) { return Ok(); });
          ASSERT_FALSE(stale);
          break;
        }
        case 6: {
          service->OnRetired(m.epoch, [&] { ++retired; });
          if (m.open) {
            ++m.pending_retirers;
          } else {
            ++expected_retired;
          }
          break;
        }
        case 7: {
          Status s = service->CommitLifetime(m.epoch, [] { return Ok(); });
          ASSERT_EQ(s.has_value(), m.open);
          break;
        }
        case 8: {
          if (!m.open) break;
          Status v = service->VerifyRecovery(ctx_, m.epoch, AsBytes(rng() % 2 ? kPass : std::string("nope")));
          (void)v;
          break;
        }
        case 9: {  // the client restarts: a new service object for the same vault
          ASSERT_TRUE(service->Lock());
          expected_retired += m.pending_retirers;
          service = std::make_unique<Service>(path_, kCheap);
          m = Model{};
          attempt.reset();
          break;
        }
      }
      ServiceState state = service->State();
      ASSERT_EQ(state, (ServiceState{m.epoch, m.open, false})) << "step " << step << " op " << op;
      ASSERT_EQ(retired.load(), expected_retired) << "step " << step;
      ASSERT_EQ(service->Read(state.Epoch, [](Store&) { return Ok(); }).has_value(), m.open);
      ASSERT_EQ(LockFree(), !m.open) << "step " << step;
    }
    // Never wedged: after a lock the vault opens again, by passphrase, and on a new service
    // automatically.
    ASSERT_TRUE(service->Lock());
    ASSERT_TRUE(service->Unlock(ctx_, false, AsBytes(kPass)));
    ASSERT_TRUE(service->Lock());
    Service restarted(path_, kCheap);
    Result<AutoUnlockResult> automatic = restarted.AutoUnlock(ctx_, &protection);
    ASSERT_TRUE(automatic) << automatic.error().Text();
  }
}

}  // namespace
}  // namespace kiv::clients::vault

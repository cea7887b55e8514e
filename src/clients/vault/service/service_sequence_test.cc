// Seeded sequences of service operations with failures injected: after every step the service
// is idle, a lock leaves it locked, the right passphrase always unlocks it again, every committed
// record is still there, and no descriptor is left open.
#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <random>

#include <gtest/gtest.h>

#include "clients/vault/privatefile/privatefile.h"
#include "clients/vault/service/fake_protection_testing.h"
#include "clients/vault/service/service.h"
#include "platform/roots/temp_root_testing.h"

namespace kiv::clients::vault {
namespace {

using testing::FakeProtection;
namespace au = autounlock;

const StoreOptions kCheap{crypto::Argon2idParams{.time_cost = 1, .memory_kib = 64, .lanes = 1, .length = 32}};
const std::string kPass = "correct horse battery";

int OpenDescriptors() {
  int n = 0;
  DIR* d = opendir("/proc/self/fd");
  while (dirent* e = readdir(d)) n += e->d_name[0] != '.';
  closedir(d);
  return n - 1;
}

TEST(ServiceSequenceTest, NoSequenceWedgesTheServiceOrLosesARecord) {
  Result<platform::TempRoot> root = platform::TempRoot::Make(false);
  ASSERT_TRUE(root);
  const std::string dir = root->path() + "/data";
  ASSERT_TRUE(privatefile::PreparePrivateDirectory(dir));
  const std::string path = dir + "/credentials.vault";
  {
    Result<std::unique_ptr<Store>> store = Store::Create(path, AsBytes(kPass), kCheap);
    ASSERT_TRUE(store);
  }
  const int fds_before = OpenDescriptors();
  const Context ctx = Context::Background();
  std::map<int, int> successes;
  for (std::uint32_t seed = 1; seed <= 12; ++seed) {
    SCOPED_TRACE("seed " + std::to_string(seed));
    std::mt19937 rng(seed);
    FakeProtection fake;
    std::map<std::string, std::string> committed;
    {
      std::optional<Service> holder;
      holder.emplace(path, kCheap);
      bool refuse_commits = false;
      CommitFunction commit = [&](const Step& step) -> Status {
        if (refuse_commits) return Fail(Error::New("commit refused"));
        return step();
      };
      for (int i = 0; i < 60; ++i) {
        // A restart of the client now and then: a new service, whose first attempt may be automatic.
        if (rng() % 4 == 0) {
          holder.reset();
          holder.emplace(path, kCheap);
        }
        Service& service = *holder;
        int op = static_cast<int>(rng() % 10);
        refuse_commits = rng() % 5 == 0;
        fake.remove_fails = rng() % 4 == 0;
        fake.tpm = rng() % 3 == 0 ? FakeProtection::Tpm::kWorks : FakeProtection::Tpm::kUnavailable;
        std::uint64_t epoch = service.State().Epoch;
        SCOPED_TRACE("step " + std::to_string(i) + " op " + std::to_string(op));
        bool ok = false;
        switch (op) {
          case 0: ok = service.Unlock(ctx, false, AsBytes(kPass)).has_value(); break;
          case 1: (void)service.Unlock(ctx, false, AsBytes("wrong passphrase")); break;
          case 2: (void)service.Lock(); break;
          case 3: ok = service.AutoUnlock(ctx, &fake).has_value(); break;
          case 4:
            ok = service.EnrollAutomatic(ctx, epoch, &fake, std::string(au::kMechanismDPAPI), commit).has_value();
            break;
          case 5: ok = service.RecoverAutomatic(ctx, epoch, &fake, std::string(au::kMechanismDPAPI), commit,
                                                  AsBytes(kPass)).has_value();
            break;
          case 6: ok = service.DisableAutomatic(ctx, epoch, &fake, commit).has_value(); break;
          case 7: {
            std::string key = "k" + std::to_string(rng() % 5), value = "v" + std::to_string(i);
            if (service.Update(epoch, [&](Tx& tx) { return tx.Put(key, AsBytes(value)); })) committed[key] = value;
            break;
          }
          case 8: service.RetireAutomatic(); break;
          case 9: {
            Result<AutomaticAttempt> attempt = service.ReserveAutomatic(ctx);
            if (attempt) ok = service.OpenAutomatic(ctx, &fake, &*attempt, commit).has_value();
            break;
          }
        }
        successes[op] += ok;
        ServiceState state = service.State();
        EXPECT_FALSE(state.Busy);
        if (op == 2) {
          EXPECT_FALSE(state.Unlocked);
        }
      }
      Service& service = *holder;
      // Never wedged: locked, the passphrase opens it again and every record is as committed.
      ASSERT_TRUE(service.Lock());
      Status unlocked = service.Unlock(ctx, false, AsBytes(kPass));
      ASSERT_TRUE(unlocked) << unlocked.error().Text();
      std::uint64_t epoch = service.State().Epoch;
      for (const auto& [key, value] : committed) {
        std::string seen = "<missing>";
        (void)service.Read(epoch, [&](Store& store) {
          return store.View(key, [&](ByteView v) {
            seen = std::string(AsText(v));
            return Ok();
          });
        });
        EXPECT_EQ(seen, value) << key;
      }
    }
    EXPECT_EQ(OpenDescriptors(), fds_before);
  }
  // The sequences reached every operation that can succeed from a passphrase vault.
  for (int op : {0, 3, 4, 5, 6, 9}) EXPECT_GT(successes[op], 0) << "op " << op;
}

}  // namespace
}  // namespace kiv::clients::vault

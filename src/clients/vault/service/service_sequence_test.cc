// Seeded sequences of service operations with failures injected: after every step the service
// is idle, a lock leaves it locked, the right passphrase always unlocks it again, every committed
// record is still there, and no descriptor is left open.
#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <map>
#include <random>

#include <gtest/gtest.h>

#include "clients/vault/autounlock/userprotection.h"
#include "clients/vault/privatefile/privatefile.h"
#include "clients/vault/service/automatic_testing.h"
#include "clients/vault/service/fake_protection_testing.h"
#include "clients/vault/service/service.h"
#include "platform/roots/temp_root_testing.h"

namespace kiv::clients::vault {
namespace {

using testing::FakeProtection;
namespace au = autounlock;

using testing::kCheap;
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

namespace pf = privatefile;
using testing::kRun;

// A vault folder with the user data protection beside it.
struct Place {
  std::optional<platform::TempRoot> root;
  std::string dir, path;
  std::unique_ptr<autounlock::UserDataProtection> protection;
  static std::unique_ptr<Place> Make() {
    auto p = std::make_unique<Place>();
    Result<platform::TempRoot> root = platform::TempRoot::Make(false);
    EXPECT_TRUE(root);
    p->root.emplace(std::move(*root));
    p->dir = p->root->path() + "/data";
    EXPECT_TRUE(pf::PreparePrivateDirectory(p->dir));
    p->path = p->dir + "/credentials.vault";
    p->protection = std::make_unique<autounlock::UserDataProtection>(
        platform::DataProtection(p->root->roots()), p->dir + "/vault-custody/root.v1", std::string(64, 'e'));
    return p;
  }
  Result<AutoUnlockResult> Create() {
    Service service(path, kCheap);
    return testing::CreateAutomatically(service, Context::Background(), protection.get());
  }
  Result<AutoUnlockResult> Open() {
    Service service(path, kCheap);
    return service.AutoUnlock(Context::Background(), protection.get());
  }
};

// The user data protection with switches for its failures.
class FailingProtection final : public autounlock::Protection {
 public:
  explicit FailingProtection(autounlock::Protection* inner) : inner_(inner) {}
  bool create_fails = false, inspect_fails = false, remove_fails = false, unwrap_fails = false;
  Result<autounlock::Wrapped> CreateWrap(const Context& ctx, const autounlock::Header& header, const Secret& key,
                                         const autounlock::Mechanism& mechanism) override {
    if (create_fails) return Fail(Error::New("create failed"));
    return inner_->CreateWrap(ctx, header, key, mechanism);
  }
  Result<autounlock::ProtectionInfo> Inspect(const Context& ctx) override {
    if (inspect_fails) return Fail(Error::New("inspect failed"));
    return inner_->Inspect(ctx);
  }
  Status Remove(const Context& ctx, const std::string& ref) override {
    if (remove_fails) return Fail(Error::New("remove failed"));
    return inner_->Remove(ctx, ref);
  }
  std::string Scope() override { return inner_->Scope(); }
  Result<autounlock::Unwrapped> UnwrapExisting(const Context& ctx, ByteView envelope) override {
    if (unwrap_fails) return Fail(autounlock::ErrProtectionFailed());
    return inner_->UnwrapExisting(ctx, envelope);
  }

 private:
  autounlock::Protection* inner_;
};

// A transient disk fault: after the move or replace that puts g_fault_target in place, the file
// gets a second name, so the write's own check after it fails; the name goes again afterwards.
std::string g_fault_target;
void SecondNameAfterPlace(std::string_view step) {
  if ((step != "moved" && step != "replaced") || g_fault_target.empty()) return;
  struct stat st {};
  if (lstat(g_fault_target.c_str(), &st) != 0) return;
  if (link(g_fault_target.c_str(), (g_fault_target + ".second").c_str()) == 0) g_fault_target.clear();
}

// A vault made by an automatic creation has no passphrase anyone knows: automatic unlock is the
// only way in. Seeded sequences of every operation, with commit refusals, protection failures and
// failing writes injected, must keep it so that a fresh service opens it automatically with every
// committed record, checked after every few steps.
TEST(ServiceSequenceTest, NoSequenceLocksAnAutomaticOnlyVaultOutOrLosesARecord) {
  const Context ctx = Context::Background();
  const int fds_before = OpenDescriptors();
  for (std::uint32_t seed = 1; seed <= 8; ++seed) {
    SCOPED_TRACE("seed " + std::to_string(seed));
    std::unique_ptr<Place> place = Place::Make();
    ASSERT_TRUE(place->Create());
    FailingProtection protection(place->protection.get());
    std::mt19937 rng(seed);
    std::map<std::string, std::string> committed, uncertain;
    std::optional<Service> holder;
    holder.emplace(place->path, kCheap);
    bool refuse = false;
    CommitFunction commit = [&](const Step& step) -> Status {
      if (refuse) return Fail(Error::New("commit refused"));
      return step();
    };
    const std::string targets[] = {AutoPath(place->path), place->path, AutoPreferencePath(place->path)};
    std::string history;
    for (int i = 0; i < 60; ++i) {
      Service& service = *holder;
      int op = static_cast<int>(rng() % 10);
      refuse = rng() % 5 == 0;
      protection.create_fails = rng() % 6 == 0;
      protection.inspect_fails = rng() % 6 == 0;
      protection.remove_fails = rng() % 4 == 0;
      protection.unwrap_fails = rng() % 8 == 0;
      std::string fault = rng() % 4 == 0 ? targets[rng() % 3] : "";
      g_fault_target = fault;
      pf::detail::SetCommitStepObserverForTest(SecondNameAfterPlace);
      std::uint64_t epoch = service.State().Epoch;
      std::string outcome;
      auto note = [&](const Status& s) { outcome = s ? "ok" : s.error().Text(); };
      switch (op) {
        case 0: {  // a client start: a new service and its one automatic attempt
          holder.reset();
          holder.emplace(place->path, kCheap);
          Result<AutomaticAttempt> attempt = holder->ReserveAutomatic(ctx);
          if (attempt) {
            Result<AutoUnlockResult> r = holder->OpenAutomatic(ctx, &protection, &*attempt, commit);
            outcome = r ? "ok" : r.error().Text();
          }
          break;
        }
        case 9: {
          Result<AutomaticAttempt> attempt = service.ReserveAutomatic(ctx);
          if (attempt) {
            Result<AutoUnlockResult> r = service.OpenAutomatic(ctx, &protection, &*attempt, commit);
            outcome = r ? "ok" : r.error().Text();
          }
          break;
        }
        case 1: note(service.Lock()); break;
        case 2: {
          std::string key = "k" + std::to_string(rng() % 5), value = "v" + std::to_string(i);
          Status s = service.Update(epoch, [&](Tx& tx) { return tx.Put(key, AsBytes(value)); });
          if (s) committed[key] = value;
          // A write whose check failed after its replace is judged by the next open: either.
          if (!s && fault == place->path) uncertain[key] = value;
          note(s);
          break;
        }
        case 3: {
          Result<autounlock::ProtectionInfo> r = service.EnrollAutomatic(
              ctx, epoch, &protection, std::string(autounlock::kMechanismDPAPI), commit);
          outcome = r ? "ok" : r.error().Text();
          break;
        }
        case 4: note(service.DisableAutomatic(ctx, epoch, &protection, commit)); break;
        case 5: note(service.VerifyRecovery(ctx, epoch, AsBytes("a guess at a passphrase"))); break;
        case 6: service.RetireAutomatic(); break;
        case 7:
          holder.reset();
          holder.emplace(place->path, kCheap);
          break;
        case 8: {
          std::string key = "k" + std::to_string(rng() % 5);
          Status s = service.Update(epoch, [&](Tx& tx) {
            tx.Delete(key);
            return Ok();
          });
          if (s) committed.erase(key);
          if (!s && fault == place->path) uncertain[key] = "<missing>";
          note(s);
          break;
        }
      }
      pf::detail::SetCommitStepObserverForTest(nullptr);
      if (!fault.empty()) (void)unlink((fault + ".second").c_str());
      history += "\n  step " + std::to_string(i) + " op " + std::to_string(op) + (refuse ? " refused" : "") +
                 (fault.empty() ? "" : " fault " + fault.substr(fault.rfind('/') + 1)) + ": " + outcome;
      if (i % 3 != 2) continue;
      // The check: locked, a fresh service opens the vault automatically with every record.
      ASSERT_TRUE(holder->Lock());
      Service fresh(place->path, kCheap);
      Result<AutoUnlockResult> opened = fresh.AutoUnlock(ctx, place->protection.get());
      ASSERT_TRUE(opened) << "the automatic-only vault no longer opens: " << opened.error().Text() << history;
      auto seen_of = [&](const std::string& key) {
        std::string seen = "<missing>";
        (void)fresh.Read(opened->Epoch, [&](Store& store) {
          return store.View(key, [&](ByteView v) {
            seen = std::string(AsText(v));
            return Ok();
          });
        });
        return seen;
      };
      for (const auto& [key, value] : uncertain) {
        std::string seen = seen_of(key);
        if (seen == value) {
          if (value == "<missing>") committed.erase(key); else committed[key] = value;
        }
      }
      uncertain.clear();
      for (const auto& [key, value] : committed) EXPECT_EQ(seen_of(key), value) << key << history;
      ASSERT_TRUE(fresh.Lock());
      // Carry on from an open vault.
      holder.reset();
      holder.emplace(place->path, kCheap);
      ASSERT_TRUE(holder->AutoUnlock(ctx, place->protection.get()));
    }
    holder.reset();
    EXPECT_EQ(OpenDescriptors(), fds_before) << "descriptors left open" << history;
  }
}

}  // namespace
}  // namespace kiv::clients::vault

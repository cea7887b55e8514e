// The sync owner's routing over a sign-in that a test drives: one open account per sign-in
// epoch, closed before the next opens and when the sign-in ends, and the owner's refusals.
#include "clients/accountcomposition/sync_owner.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <map>
#include <optional>
#include <random>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "clients/accountcomposition/sync_testing.h"
#include "clients/vault/privatefile/privatefile.h"
#include "platform/roots/temp_root_testing.h"

namespace kiv::clients::accountcomposition {
namespace {

using testing::FakeAccount;
using testing::FakeCustody;
using testing::FakeDispatcher;
using testing::FakeLogin;

class SyncOwnerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    Result<platform::TempRoot> root = platform::TempRoot::Make(false);
    ASSERT_TRUE(root) << root.error().Text();
    root_.emplace(std::move(*root));
    Result<std::unique_ptr<FakeCustody>> custody = FakeCustody::Open(root_->path() + "/data");
    ASSERT_TRUE(custody) << custody.error().Text();
    custody_ = std::move(*custody);
    login_.Set("signedIn", 5);
    syncOwnerRouter::Parts parts;
    parts.identity = &login_;
    parts.custody = custody_.get();
    parts.baseURL = "https://127.0.0.1:1/";  // nothing listens
    parts.clock = &clock_;
    Result<std::unique_ptr<syncOwnerRouter>> owner = syncOwnerRouter::newSyncOwnerRouter(std::move(parts));
    ASSERT_TRUE(owner) << owner.error().Text();
    owner_ = std::move(*owner);
  }
  std::vector<std::shared_ptr<FakeAccount>> Opened() {
    return custody_->opened;
  }

  FakeClock clock_;
  FakeLogin login_;
  std::optional<platform::TempRoot> root_;
  std::unique_ptr<FakeCustody> custody_;
  std::unique_ptr<syncOwnerRouter> owner_;
  Context ctx_ = Context::Background();
};

TEST_F(SyncOwnerTest, OneRuntimePerEpochAndNoneSignedOut) {
  // With sync on, the new scheduler's first run comes at once: a session is dispatched for it.
  const std::string pref = custody_->Root() + "/prefs/" + std::string(testing::kScope).substr(0, 32) + ".json";
  ASSERT_TRUE(vault::privatefile::WritePrivateFile(pref, AsBytes(std::string(R"({"v":1,"enabled":true})"))));
  Result<SyncV3Status> first = owner_->SyncStatus(ctx_);
  ASSERT_TRUE(first) << first.error().Text();
  EXPECT_TRUE(first->RequestedEnabled);
  EXPECT_EQ(first->AccountEpoch, 5u);
  ASSERT_EQ(Opened().size(), 1u);
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (login_.sessions.dispatches.load() < 2 && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::yield();
  }
  EXPECT_GE(login_.sessions.dispatches.load(), 2);  // the open's lease, then the burst's run

  // The runtime stays open between calls.
  Result<std::shared_ptr<syncOwnerRouter::syncAccountRuntime>> a = owner_->signedIn(ctx_);
  Result<std::shared_ptr<syncOwnerRouter::syncAccountRuntime>> b = owner_->signedIn(ctx_);
  ASSERT_TRUE(a && b);
  EXPECT_EQ(*a, *b);
  EXPECT_EQ(Opened().size(), 1u);

  // A new epoch closes the old account before the new one opens.
  login_.Set("signedIn", 6);
  Result<std::shared_ptr<syncOwnerRouter::syncAccountRuntime>> c = owner_->signedIn(ctx_);
  ASSERT_TRUE(c) << c.error().Text();
  EXPECT_NE(*c, *a);
  EXPECT_EQ((*c)->epoch, 6u);
  ASSERT_EQ(Opened().size(), 2u);
  EXPECT_TRUE(Opened()[0]->closed.load());
  EXPECT_FALSE(Opened()[1]->closed.load());

  // Signed out: no runtime, no error, the account closed; the landing's operations refuse.
  login_.Set("signedOut", 6);
  Result<syncOwnerRouter::Routed> routed = owner_->account(ctx_);
  ASSERT_TRUE(routed);
  EXPECT_FALSE(routed->runtime);
  EXPECT_TRUE(Opened()[1]->closed.load());
  Result<SyncV3Status> out = owner_->SyncStatus(ctx_);
  ASSERT_TRUE(out);
  EXPECT_EQ(out->State, "signedOut");
  Result<SyncV3Page> page = owner_->SyncPage(ctx_, "pending", "", 1);
  ASSERT_FALSE(page);
  EXPECT_EQ(page.error().Text(), "sync landing runtime unavailable");
}

TEST_F(SyncOwnerTest, OpenFailuresCarryTheirStage) {
  struct Case {
    const char* name;
    std::function<void(FakeDispatcher&)> arrange;
    std::string stage;
  } cases[] = {
      {"no bearer", [](FakeDispatcher& d) { d.bearer = ""; }, "SYNC_OPEN_SESSION_LEASE_INCOMPLETE"},
      {"not dispatched", [](FakeDispatcher& d) { d.refusal = Error::New("busy"); }, "SYNC_OPEN_SESSION_FAILED"},
      {"principal without a colon", [](FakeDispatcher& d) { d.account = "no-colon"; }, "SYNC_OPEN_PRINCIPAL_FORMAT"},
  };
  for (const Case& c : cases) {
    login_.sessions.bearer = "token-a";
    login_.sessions.account = std::string(testing::kTenant) + ":" + std::string(testing::kObject);
    login_.sessions.refusal.reset();
    c.arrange(login_.sessions);
    Result<SyncV3Status> status = owner_->SyncStatus(ctx_);
    ASSERT_FALSE(status) << c.name;
    EXPECT_EQ(SyncV3FailureStage(status.error()), c.stage) << c.name;
    EXPECT_TRUE(Opened().empty()) << c.name;
  }
}

TEST_F(SyncOwnerTest, TaskLocalIsGuardedByTheEpoch) {
  ASSERT_TRUE(owner_->signedIn(ctx_));
  int runs = 0;
  auto fn = [&](void* store) -> Status {
    ++runs;
    EXPECT_EQ(*static_cast<int*>(store), 7);
    return Ok();
  };
  EXPECT_TRUE(owner_->WithTaskLocal(ctx_, 5, fn));
  EXPECT_EQ(runs, 1);
  Status old = owner_->WithTaskLocal(ctx_, 4, fn);
  ASSERT_FALSE(old);
  EXPECT_EQ(old.error().Text(), "sync landing runtime unavailable");
  EXPECT_EQ(runs, 1);

  // The sign-in ends while fn runs: refused after fn.
  Status ended = owner_->WithTaskLocal(ctx_, 5, [&](void*) -> Status {
    ++runs;
    login_.Set("signedOut", 5);
    return Ok();
  });
  ASSERT_FALSE(ended);
  EXPECT_EQ(ended.error().Text(), "sync landing runtime unavailable");
  EXPECT_EQ(runs, 2);
}

TEST_F(SyncOwnerTest, CloseIsFinal) {
  ASSERT_TRUE(owner_->signedIn(ctx_));
  owner_->Background();
  owner_->Foreground();
  EXPECT_TRUE(owner_->Close());
  EXPECT_TRUE(owner_->Close());
  ASSERT_EQ(Opened().size(), 1u);
  EXPECT_TRUE(Opened()[0]->closed.load());
  Result<SyncV3Page> page = owner_->SyncPage(ctx_, "pending", "", 1);
  ASSERT_FALSE(page);
  EXPECT_EQ(page.error().Text(), "sync landing runtime unavailable");
  EXPECT_FALSE(owner_->WithTaskLocal(ctx_, 5, [](void*) { return Ok(); }));
}

// Seeded sequences of sign-in changes (epochs, sign-out), refused session dispatches, failing and
// lapsing library-scope attachments, routing calls, the UI's operations and foreground changes:
// at most one account is open at any time, each is closed once, an attachment is ended once for
// each one made, a routed runtime is of the sign-in's epoch, and nothing stays open signed out,
// after a failed open or after Close.
TEST_F(SyncOwnerTest, SeededSequencesKeepOneAccountAndEndEveryAttachment) {
  for (std::uint32_t seed = 1; seed <= 25; ++seed) {
    SCOPED_TRACE("seed " + std::to_string(seed));
    std::mt19937 rng(seed);
    std::atomic<int> attaches{0}, detaches{0};
    std::atomic<bool> attach_fails{false}, lapsed{false};
    const std::size_t before = Opened().size();
    login_.Set("signedIn", 5);
    login_.sessions.refusal.reset();
    syncOwnerRouter::Parts parts;
    parts.identity = &login_;
    parts.custody = custody_.get();
    parts.baseURL = "https://127.0.0.1:1/";
    parts.clock = &clock_;
    parts.attach = [&](const Context&, const syncOwnerRouter::syncAccountRuntime&) -> Status {
      if (attach_fails) return Fail(Error::New("library scopes refused"));
      ++attaches;
      lapsed = false;
      return Ok();
    };
    parts.detach = [&] { ++detaches; };
    parts.attached = [&] { return !lapsed.load(); };
    Result<std::unique_ptr<syncOwnerRouter>> made = syncOwnerRouter::newSyncOwnerRouter(std::move(parts));
    ASSERT_TRUE(made);
    std::unique_ptr<syncOwnerRouter> owner = std::move(*made);
    std::uint64_t epoch = 5;
    bool signed_in = true;
    auto open_accounts = [&] {
      std::vector<std::shared_ptr<FakeAccount>> open;
      const auto all = Opened();
      for (std::size_t i = before; i < all.size(); ++i) {
        EXPECT_LE(all[i]->closes.load(), 1) << "account " << i << " closed twice";
        if (all[i]->closes.load() == 0) open.push_back(all[i]);
      }
      return open;
    };
    auto check = [&](int op) {
      const auto open = open_accounts();
      EXPECT_LE(open.size(), 1u) << "op " << op;
      EXPECT_EQ(attaches.load() - detaches.load(), static_cast<int>(open.size())) << "op " << op;
    };
    for (int op = 0; op < 80; ++op) {
      const unsigned roll = rng() % 14;
      switch (roll) {
        case 0:
          epoch = 5 + rng() % 3;
          signed_in = true;
          login_.Set("signedIn", epoch);
          break;
        case 1:
          signed_in = false;
          login_.Set("signedOut", epoch);
          break;
        case 2: attach_fails = rng() % 3 == 0; break;
        case 3: lapsed = true; break;
        case 4:
          if (rng() % 4 == 0) {
            login_.sessions.refusal = Error::New("busy");
          } else {
            login_.sessions.refusal.reset();
          }
          break;
        case 5: owner->Foreground(); break;
        case 6: owner->Background(); break;
        case 7: (void)owner->SyncStatus(ctx_); break;
        case 8: (void)owner->SyncNow(ctx_); break;
        case 9: (void)owner->WithTaskLocal(ctx_, epoch, [](void*) { return Ok(); }); break;
        default: {
          Result<syncOwnerRouter::Routed> routed = owner->account(ctx_);
          const auto open = open_accounts();
          if (!routed) {
            EXPECT_TRUE(open.empty()) << "a failed open left an account open (op " << op << ")";
          } else if (!routed->runtime) {
            EXPECT_FALSE(signed_in) << "op " << op;
            EXPECT_TRUE(open.empty()) << "signed out with an account open (op " << op << ")";
          } else {
            EXPECT_TRUE(signed_in) << "op " << op;
            EXPECT_EQ(routed->runtime->epoch, epoch) << "op " << op;
            ASSERT_EQ(open.size(), 1u) << "op " << op;
            EXPECT_EQ(routed->runtime->account.get(), open[0].get()) << "op " << op;
          }
          break;
        }
      }
      check(op);
    }
    EXPECT_TRUE(owner->Close());
    EXPECT_TRUE(open_accounts().empty());
    EXPECT_EQ(attaches.load(), detaches.load());
    login_.Set("signedIn", epoch);
    login_.sessions.refusal.reset();
    EXPECT_FALSE(owner->account(ctx_));
    EXPECT_TRUE(open_accounts().empty());
    owner.reset();
  }
}

// The status's failure code from the device library: the custody's device-metadata error (the
// outcome of the latest device-library operation, the status's own reads among them), then every
// compartment of the device editor's principal and of "unassigned" (every compartment when the
// principal is "unassigned"), each later code replacing the earlier.
TEST_F(SyncOwnerTest, TheStatusCarriesTheDeviceLibrarysFailureCode) {
  namespace dl = devicelibrary;
  namespace dt = devicelibrary::testing;
  std::optional<std::string> editor;
  syncOwnerRouter::Parts parts;
  parts.identity = &login_;
  parts.custody = custody_.get();
  parts.baseURL = "https://127.0.0.1:1/";
  parts.clock = &clock_;
  parts.device_principal = [&](const Context&) { return editor; };
  Result<std::unique_ptr<syncOwnerRouter>> made = syncOwnerRouter::newSyncOwnerRouter(std::move(parts));
  ASSERT_TRUE(made);
  std::unique_ptr<syncOwnerRouter> owner = std::move(*made);

  const std::string a(dt::kAccountA), b(dt::kAccountB), u(dl::kUnassigned);
  struct Shape {
    std::string principal;
    std::string import_error;
    bool capacity = false;
    std::vector<std::pair<std::string, std::string>> holds;  // folder id, hold text
  };
  struct Case {
    std::string name;
    std::optional<std::string> editor;
    std::vector<Shape> compartments;
    std::optional<std::string> want;
  };
  const std::vector<Case> cases = {
      {"nothing wrong", a, {{a}, {b}, {u}}, std::nullopt},
      {"import failed", a, {{a, "Library import unavailable"}}, "LIBRARY_IMPORT_UNAVAILABLE"},
      {"capacity after the import", a, {{a, "Library import unavailable", true}}, "ACCOUNT_SYNC_CAPACITY_REACHED"},
      {"a hold after capacity", a, {{a, "", true, {{"f1", "Credential unavailable"}}}},
       "CREDENTIAL_METADATA_UNAVAILABLE"},
      {"delivery after credential", a,
       {{a, "", false, {{"f1", "Credential unavailable"}, {"f2", "Sync delivery unresolved"}}}},
       "SYNC_DELIVERY_UNRESOLVED"},
      {"credential after delivery", a,
       {{a, "", false, {{"f1", "Sync delivery unresolved"}, {"f2", "Credential restore requires authorization"}}}},
       "SYNC_DELIVERY_UNRESOLVED"},
      {"the clock ends the holds", a,
       {{a, "", true, {{"f1", "Clock needs correction"}, {"f2", "Sync delivery unresolved"}}}},
       "CLOCK_NEEDS_CORRECTION"},
      {"another hold text", a, {{a, "", false, {{"f1", "Waiting for review"}}}}, std::nullopt},
      {"another principal's compartment", a, {{a}, {b, "Library import unavailable", true}}, std::nullopt},
      {"the unassigned compartment", a, {{a}, {u, "", true}}, "ACCOUNT_SYNC_CAPACITY_REACHED"},
      {"no device editor: every compartment", std::nullopt, {{a}, {b, "Library import unavailable"}},
       "LIBRARY_IMPORT_UNAVAILABLE"},
      {"an unassigned editor: every compartment", u, {{b, "", false, {{"f1", "Clock is behind"}}}},
       "CLOCK_NEEDS_CORRECTION"},
  };
  for (const Case& c : cases) {
    editor = c.editor;
    Status seeded = custody_->withDeviceMetadata(ctx_, [&](dl::DeviceRepository& repo) -> Status {
      Result<dl::DeviceSnapshot> snapshot = repo.Snapshot();
      if (!snapshot) return Fail(snapshot.error());
      return repo.transactGuarded(ctx_, snapshot->Generation, true, nullptr, [&](dl::DeviceSnapshot& next) {
        next.Sequence = std::max<std::uint64_t>(next.Sequence, 10);
        next.Compartments.Set({});
        for (const Shape& shape : c.compartments) {
          dl::DeviceCompartment compartment = dt::GraphCompartment(shape.principal);
          compartment.ImportError = shape.import_error;
          compartment.CloudCapacityReached = shape.capacity;
          std::map<std::string, std::string> holds;
          for (const auto& [id, text] : shape.holds) {
            dt::AddRecord(compartment, dt::FolderRecord(id));
            holds[dl::IdentityKey("folder", id)] = text;
          }
          dt::Rebuild(compartment);
          compartment.Holds.Set(std::move(holds));
          (*next.Compartments.mutable_value())[shape.principal] = std::move(compartment);
        }
        return Ok();
      });
    });
    ASSERT_TRUE(seeded) << c.name << ": " << seeded.error().Text();
    Result<SyncV3Status> status = owner->SyncStatus(ctx_);
    ASSERT_TRUE(status) << c.name << ": " << status.error().Text();
    EXPECT_EQ(status->State, "disabled") << c.name;
    EXPECT_EQ(status->FailureCode, c.want) << c.name;
  }

  // A device library that cannot be read: the landing's status falls back to the preference, the
  // failed read is the device-metadata error, and the compartments (the last case's clock hold)
  // are not looked at.
  struct Unreadable {
    Error err;
    std::optional<std::string> want;
  };
  for (const Unreadable& c : {Unreadable{dl::ErrFull(), "DEVICE_LIBRARY_FULL"},
                              Unreadable{Error::New("device library unreadable"), std::nullopt}}) {
    custody_->fail_device = c.err;
    Result<SyncV3Status> unreadable = owner->SyncStatus(ctx_);
    custody_->fail_device.reset();
    ASSERT_TRUE(unreadable) << c.err.Text() << ": " << unreadable.error().Text();
    EXPECT_EQ(unreadable->State, "disabled") << c.err.Text();
    EXPECT_EQ(unreadable->FailureCode, c.want) << c.err.Text();
  }

  // Signed out, the status is enriched too: the last case's clock hold.
  login_.Set("signedOut", 5);
  Result<SyncV3Status> out = owner->SyncStatus(ctx_);
  ASSERT_TRUE(out);
  EXPECT_EQ(out->State, "signedOut");
  EXPECT_EQ(out->FailureCode, "CLOCK_NEEDS_CORRECTION");
}

// A sign-in that also offers library affiliation permits, of the principal it is told.
class AffiliatedLogin final : public identity::LoginIdentity,
                              public identity::SyncSessionDispatcher,
                              public identity::LibraryAffiliationSource {
 public:
  kiv::Status AcquireSilent(const Context& ctx) override { return login.AcquireSilent(ctx); }
  kiv::Status BeginInteractive(const Context& ctx) override { return login.BeginInteractive(ctx); }
  kiv::Status Close(const Context& ctx) override { return login.Close(ctx); }
  kiv::Status DispatchBackend(const Context& ctx, identity::BackendDispatcher* d) override {
    return login.DispatchBackend(ctx, d);
  }
  kiv::Status SignOut(const Context& ctx) override { return login.SignOut(ctx); }
  identity::LoginStatus Status() override { return login.Status(); }
  kiv::Status DispatchSync(const Context& ctx, const identity::SyncCallback& fn) override {
    return login.DispatchSync(ctx, fn);
  }
  Result<identity::LibraryAffiliationPermit> PrepareLibraryAffiliation(const Context*) override {
    if (refusal) return Fail(*refusal);
    return identity::LibraryAffiliationPermit(nullptr, principal, {}, 0, false);
  }
  FakeLogin login;
  std::string principal = std::string(devicelibrary::testing::kAccountA);
  std::optional<Error> refusal;
};

// An account that cannot open while the affiliated library is only readable from the copy the
// failed import kept: sync is shown offline. Every other routing failure stays an error.
TEST_F(SyncOwnerTest, ARoutingFailureWithTheImportFallbackIsOffline) {
  AffiliatedLogin affiliated;
  affiliated.login.Set("signedIn", 5);
  affiliated.login.sessions.refusal = Error::New("busy");
  syncOwnerRouter::Parts parts;
  parts.identity = &affiliated;
  parts.custody = custody_.get();
  parts.baseURL = "https://127.0.0.1:1/";
  parts.clock = &clock_;
  Result<std::unique_ptr<syncOwnerRouter>> made = syncOwnerRouter::newSyncOwnerRouter(std::move(parts));
  ASSERT_TRUE(made);
  std::unique_ptr<syncOwnerRouter> owner = std::move(*made);
  const std::string a(devicelibrary::testing::kAccountA);

  custody_->SetFallbackPrincipal(a);
  Result<SyncV3Status> offline = owner->SyncStatus(ctx_);
  ASSERT_TRUE(offline) << offline.error().Text();
  EXPECT_EQ(offline->AccountEpoch, 5u);
  EXPECT_EQ(offline->State, "offline");
  EXPECT_FALSE(offline->RequestedEnabled);
  EXPECT_EQ(offline->SnapshotGeneration, 1u);
  EXPECT_EQ(offline->FailureCode, "LIBRARY_IMPORT_UNAVAILABLE");
  EXPECT_FALSE(offline->LastSuccessAt);
  EXPECT_TRUE(Opened().empty());
  // The other operations still fail with the routing error.
  Result<SyncV3Page> page = owner->SyncPage(ctx_, "pending", "", 1);
  ASSERT_FALSE(page);
  EXPECT_EQ(SyncV3FailureStage(page.error()), "SYNC_OPEN_SESSION_FAILED");

  struct Case {
    std::string name;
    std::function<void()> arrange;
  };
  const std::vector<Case> cases = {
      {"a fallback of another principal",
       [&] { custody_->SetFallbackPrincipal(std::string(devicelibrary::testing::kAccountB)); }},
      {"no fallback", [&] { custody_->SetFallbackPrincipal(std::nullopt); }},
      {"no affiliation permit", [&] { affiliated.refusal = Error::New("signed out meanwhile"); }},
  };
  for (const Case& c : cases) {
    custody_->SetFallbackPrincipal(a);
    affiliated.refusal.reset();
    c.arrange();
    Result<SyncV3Status> status = owner->SyncStatus(ctx_);
    ASSERT_FALSE(status) << c.name;
    EXPECT_EQ(SyncV3FailureStage(status.error()), "SYNC_OPEN_SESSION_FAILED") << c.name;
  }

  // A sign-in without affiliation permits gets the routing error.
  custody_->SetFallbackPrincipal(a);
  login_.sessions.refusal = Error::New("busy");
  Result<SyncV3Status> plain = owner_->SyncStatus(ctx_);
  ASSERT_FALSE(plain);
  EXPECT_EQ(SyncV3FailureStage(plain.error()), "SYNC_OPEN_SESSION_FAILED");

  // A closed owner stays closed.
  affiliated.refusal.reset();
  ASSERT_TRUE(owner->Close());
  Result<SyncV3Status> closed = owner->SyncStatus(ctx_);
  ASSERT_FALSE(closed);
  EXPECT_EQ(closed.error().Text(), "sync landing runtime unavailable");
}

TEST(SyncOwnerRefusalTest, NeedsADispatchingSignInAndACustody) {
  syncOwnerRouter::Parts parts;
  Result<std::unique_ptr<syncOwnerRouter>> owner = syncOwnerRouter::newSyncOwnerRouter(parts);
  ASSERT_FALSE(owner);
  EXPECT_EQ(owner.error().Text(), "sync landing runtime unavailable");
}

}  // namespace
}  // namespace kiv::clients::accountcomposition

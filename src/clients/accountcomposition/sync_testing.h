// Test doubles of the sync composition: an opened account whose actor record the custody
// installs, a custody over a real device library in a data root, and a sign-in owner that grants
// sync sessions as a test tells it to.
#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "base/context/context.h"
#include "base/error/error.h"
#include "clients/accountcomposition/sync_account.h"
#include "clients/accountcomposition/sync_session.h"
#include "clients/devicelibrary/graph_testing.h"
#include "clients/devicelibrary/repository.h"
#include "clients/sync/fixture_testing.h"

namespace kiv::clients::accountcomposition::testing {

inline constexpr std::string_view kTenant = "11111111-2222-3333-4444-555555555555";
inline constexpr std::string_view kObject = "aaaaaaaa-bbbb-cccc-dddd-eeeeeeeeeeee";
inline constexpr std::string_view kScope = "1111111111111111111111111111111111111111111111111111111111111111";

class FakeAccount final : public SyncAccountPort {
 public:
  FakeAccount() : credential_(std::make_shared<sync::testing::TestCredential>()) {}
  const std::string& TenantID() const override { return tenant_; }
  const std::string& ObjectID() const override { return object_; }
  const std::string& ScopeKey() const override { return scope_; }
  std::optional<SyncActorPort> Actor() const override {
    std::lock_guard hold(mu_);
    return actor_;
  }
  std::shared_ptr<sync::RequestCredential> RequestCredential() const override { return credential_; }
  std::shared_ptr<void> TaskLocal() const override { return task_local; }
  void Close() override {
    ++closes;
    closed = true;
  }
  void SetActor(std::optional<SyncActorPort> actor) {
    std::lock_guard hold(mu_);
    actor_ = std::move(actor);
  }
  std::atomic<bool> closed{false};
  std::atomic<int> closes{0};
  std::shared_ptr<void> task_local;

 private:
  const std::string tenant_{kTenant};
  const std::string object_{kObject};
  const std::string scope_{kScope};
  std::shared_ptr<sync::testing::TestCredential> credential_;
  mutable std::mutex mu_;
  std::optional<SyncActorPort> actor_;
};

// The custody over one device library; `withDeviceMetadata` is serialised as the real one is.
class FakeCustody final : public SyncCustodyPort {
 public:
  static Result<std::unique_ptr<FakeCustody>> Open(const std::string& data_root) {
    devicelibrary::testing::UseFakeGraphServices();
    Result<std::unique_ptr<devicelibrary::DeviceRepository>> repository =
        devicelibrary::OpenDeviceRepository(Context::Background(), data_root, nullptr);
    if (!repository) return Fail(repository.error());
    auto custody = std::make_unique<FakeCustody>();
    custody->root_ = data_root;
    custody->repository_ = std::move(*repository);
    return custody;
  }
  const std::string& Root() const override { return root_; }
  Result<std::shared_ptr<SyncAccountPort>> OpenAccount(const Context&, const std::string&, const std::string&,
                                                   std::uint64_t) override {
    auto account = std::make_shared<FakeAccount>();
    account->task_local = std::make_shared<int>(7);
    std::lock_guard hold(mu_);
    opened.push_back(account);
    return std::shared_ptr<SyncAccountPort>(account);
  }
  Status InstallActor(const Context&, SyncAccountPort& account, const std::string& actor_id,
                      std::uint64_t credential_epoch) override {
    ++installs;
    static_cast<FakeAccount&>(account).SetActor(SyncActorPort{actor_id, credential_epoch});
    return Ok();
  }
  Status installRecoveredActor(const Context&, SyncAccountPort& account, const std::string& actor_id,
                               std::uint64_t credential_epoch,
                               const std::shared_ptr<sync::RetiredActorTransition>& recovery) override {
    ++recoveries;
    if (!recovery || !recovery->Use()) return Fail(sync::ErrAuthenticationRequired());
    static_cast<FakeAccount&>(account).SetActor(SyncActorPort{actor_id, credential_epoch});
    return Ok();
  }
  // As the real custody's, the outcome becomes the device-metadata error.
  Status withDeviceMetadata(const Context&, const DeviceWork& work) override {
    std::lock_guard hold(mu_);
    Status result = fail_device ? Status(Fail(*fail_device)) : work(*repository_);
    metadata_error_ = result ? std::nullopt : std::optional<Error>(result.error());
    return result;
  }
  void notifyRetentionChanged() override { ++retention_notes; }
  std::optional<Error> DeviceMetadataError() const override {
    std::lock_guard hold(mu_);
    return metadata_error_;
  }
  bool HasImportFallback(const std::string& principal) const override {
    std::lock_guard hold(mu_);
    return fallback_principal_ == principal;
  }
  void SetFallbackPrincipal(std::optional<std::string> principal) {
    std::lock_guard hold(mu_);
    fallback_principal_ = std::move(principal);
  }
  devicelibrary::DeviceRepository& repository() { return *repository_; }

  std::atomic<int> installs{0};
  std::atomic<int> recoveries{0};
  std::atomic<int> retention_notes{0};
  std::optional<Error> fail_device;
  std::vector<std::shared_ptr<FakeAccount>> opened;  // guarded by mu_

 private:
  mutable std::mutex mu_;
  std::optional<Error> metadata_error_;            // guarded by mu_
  std::optional<std::string> fallback_principal_;  // guarded by mu_
  std::string root_;
  std::unique_ptr<devicelibrary::DeviceRepository> repository_;
};

// Grants sessions with the bearer, account and epoch it holds, or refuses with `refusal`.
class FakeDispatcher final : public identity::SyncSessionDispatcher, public SyncRejectionRefresher {
 public:
  Status DispatchSync(const Context& ctx, const identity::SyncCallback& fn) override {
    ++dispatches;
    std::optional<Error> refused;
    {
      std::lock_guard hold(mu_);
      refused = refusal;
      if (refuse_once) refusal.reset();
    }
    if (refused) return Fail(*refused);
    return fn(ctx, bearer, account, epoch);
  }
  Status RefreshAfterRejection(const Context&) override {
    ++rejection_refreshes;
    if (rejection_refresh_error) return Fail(*rejection_refresh_error);
    return Ok();
  }

  std::string bearer = "token-a";
  std::string account = std::string(kTenant) + ":" + std::string(kObject);
  std::uint64_t epoch = 1;
  std::mutex mu_;
  std::optional<Error> refusal;
  bool refuse_once = false;
  std::optional<Error> rejection_refresh_error;
  std::atomic<int> dispatches{0};
  std::atomic<int> rejection_refreshes{0};
};

// The sign-in owner as the router sees it: a status a test sets, sessions of a FakeDispatcher.
class FakeLogin final : public identity::LoginIdentity, public identity::SyncSessionDispatcher {
 public:
  kiv::Status AcquireSilent(const Context&) override { return Ok(); }
  kiv::Status BeginInteractive(const Context&) override { return Ok(); }
  kiv::Status Close(const Context&) override { return Ok(); }
  kiv::Status DispatchBackend(const Context&, identity::BackendDispatcher*) override { return Ok(); }
  kiv::Status SignOut(const Context&) override { return Ok(); }
  identity::LoginStatus Status() override {
    std::lock_guard hold(mu_);
    return status_;
  }
  kiv::Status DispatchSync(const Context& ctx, const identity::SyncCallback& fn) override {
    return sessions.DispatchSync(ctx, fn);
  }
  void Set(std::string state, std::uint64_t epoch) {
    std::lock_guard hold(mu_);
    status_.State = std::move(state);
    status_.AccountEpoch = epoch;
  }
  FakeDispatcher sessions;

 private:
  std::mutex mu_;
  identity::LoginStatus status_;
};

}  // namespace kiv::clients::accountcomposition::testing

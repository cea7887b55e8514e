// The import of the current account's library from the offline account cache.
#include <filesystem>

#include "clients/accountcomposition/sync_custody.h"
#include "clients/accountgraph/records.h"
#include "clients/devicelibrary/import.h"
#include "clients/identity/coordinator.h"
#include "clients/identity/permits.h"
#include "clients/signin/errors.h"

namespace kiv::clients::accountcomposition {

namespace {

// The named secret, which must already exist; none when it is missing or unreadable.
std::optional<Secret> ExistingSecret(identity::SyncSecretStore* secrets, const kiv::Context& ctx,
                                     const std::string& name) {
  if (!secrets) return std::nullopt;
  Result<identity::SecretLookup> existing = secrets->LoadExisting(&ctx, name, kNamedSecretSize);
  if (!existing) return std::nullopt;
  if (!existing->found) {
    existing->secret.Wipe();
    return std::nullopt;
  }
  return std::move(existing->secret);
}

}  // namespace

Status syncAccountCustody::importRecoveredMetadataFor(const kiv::Context& ctx, identity::LoginIdentity* login,
                                                      const std::string& principal) {
  auto* cache = dynamic_cast<identity::OfflineAccountCacheReader*>(login);
  Status result = [&]() -> Status {
    if (!cache) return Fail(signin::ErrContractUnavailable());
    return cache->ReadOfflineAccountCache(ctx, [&](const std::shared_ptr<identity::OfflineAccountCacheLease>& lease)
                                                   -> Status {
      if (!lease) return Fail(signin::ErrSessionLapsed());
      const std::string account_key = identity::PrincipalOf(lease->account);
      if (!principal.empty() && account_key != principal) return Fail(signin::ErrSessionLapsed());
      // Every write is published: it runs only while the lease is current, checked before and
      // after it. The check is not repeated inside the device library's transaction: it takes the
      // sign-in's session lock, which a library permit holds while it writes the repository, so
      // taking it under the authority's and the repository's locks could deadlock.
      const devicelibrary::DeviceCurrentness current;
      auto published = [&](const std::function<Status()>& step) {
        return identity::OfflineCachePublish(lease.get(), &ctx, step);
      };
      Status adopted = published([&] {
        return withDeviceMetadata(ctx, [&](const auto& repo) {
          return repo->RecordAdoptionGuarded(ctx, account_key, current);
        });
      });
      if (!adopted) return adopted;
      const std::size_t colon = account_key.find(':');
      if (colon == std::string::npos) return Fail(accountgraph::ErrUnavailable());
      const std::string tenant = account_key.substr(0, colon);
      const std::string object = account_key.substr(colon + 1);

      // The secrets and the graph are read under the custody's lock; the published steps run after
      // it is released, since the lease's check takes the sign-in's session lock, which ranks before
      // the custody's.
      std::string scope_key;
      Result<accountgraph::MetadataSnapshot> captured = [&]() -> Result<accountgraph::MetadataSnapshot> {
        std::lock_guard lock(mu_);
        std::optional<Secret> install = ExistingSecret(secrets_.get(), ctx, std::string(kInstallScopeSecret));
        if (!install) return Fail(accountgraph::ErrUnavailable());
        const std::string data_root = std::filesystem::path(root_).parent_path().string();
        Result<accountgraph::AccountContext> scope =
            accountgraph::NewAccountContext(data_root, install->View(), tenant, object, 1);
        install->Wipe();
        if (!scope) return Fail(scope.error());
        scope_key = scope->ScopeKey();
        std::optional<Secret> graph_key = ExistingSecret(secrets_.get(), ctx, "graph-" + scope_key.substr(0, 32));
        if (!graph_key) {
          scope_key.clear();
          return Fail(accountgraph::ErrUnavailable());
        }
        Result<accountgraph::MetadataSnapshot> read = readMetadataLocked(*scope, graph_key->View());
        graph_key->Wipe();
        return read;
      }();
      if (!captured) {
        if (!scope_key.empty()) {
          (void)published([&] {
            return withDeviceMetadata(ctx, [&](const auto& repo) {
              return repo->RecordImportFailureMessage(ctx, account_key, scope_key,
                                                      std::string(devicelibrary::kImportUnavailable));
            });
          });
        }
        return Fail(captured.error());
      }
      Result<devicelibrary::MetadataSnapshot> snapshot = DeviceMetadataOf(*captured);
      if (!snapshot) return Fail(snapshot.error());
      return published([&] {
        return withDeviceMetadata(ctx, [&](const auto& repo) {
          return importIntoRepository(ctx, *repo, current, account_key, scope_key, "account", *snapshot, std::nullopt);
        });
      });
    });
  }();
  setDeviceError(result ? std::nullopt : std::optional<Error>(result.error()));
  if (device_) device_->notifyRetentionChanged();
  return result;
}

}  // namespace kiv::clients::accountcomposition

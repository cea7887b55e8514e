#include "clients/syncstaging/stream_cleanup.h"

#include <algorithm>
#include <cctype>
#include <set>
#include <utility>

#include "base/json/json.h"
#include "base/json/value.h"
#include "clients/devicelibrary/graph.h"
#include "clients/devicelibrary/records.h"
#include "clients/devicelibrary/stream_migration.h"
#include "clients/syncstaging/staging.h"
#include "clients/syncstaging/stream_preparation.h"
#include "clients/vault/privatefile/privatefile.h"

namespace kiv::clients::syncstaging {

namespace dl = devicelibrary;
namespace pf = vault::privatefile;

namespace {

auto Bad() { return Fail(dl::ErrInvalidState()); }

Result<dl::deviceStreamMigration> Applied(const DeviceSnapshot& s) {
  Result<std::optional<dl::deviceStreamMigration>> record = dl::DecodeStreamMigration(s);
  if (!record) return Fail(record.error());
  if (!record->has_value() || !(*record)->Applied) return Bad();
  return std::move(**record);
}

template <class F>
auto PurgeStoreRun(DeviceRepository& repo, const Context& ctx, F body) -> decltype(body()) {
  std::lock_guard<std::mutex> lock(repo.mu());
  if (repo.unusable() || ctx.Done()) return Bad();
  Result<pf::PrivateFileLease> lease = pf::AcquirePrivateFileLease(repo.path());
  if (!lease) return Fail(lease.error());
  auto result = [&]() -> decltype(body()) {
    if (Status r = repo.refresh(ctx); !r) return Fail(r.error());
    if (repo.has_key()) {
      if (Status c = repo.ensureCipher(ctx); !c) return Fail(c.error());
    }
    return body();
  }();
  (void)lease->Close();
  return result;
}

}  // namespace

Status EnsureStreamMigration(DeviceRepository& repo, const Context& ctx, const dl::DeviceCurrentness& current) {
  if (Status r = repo.Refresh(ctx); !r) return r;
  Result<DeviceStreamMigrationStatus> status = StreamMigrationStatus(repo, ctx);
  if (!status) return Fail(status.error());
  Result<DeviceSnapshot> snapshot = repo.Snapshot();
  if (!snapshot) return Fail(snapshot.error());
  if (!status->Applied) {
    if (Status p = PrepareStreamMigration(repo, ctx, snapshot->Generation, current); !p) return p;
    snapshot = repo.Snapshot();
    if (!snapshot) return Fail(snapshot.error());
    if (snapshot->StreamMigration.is_absent()) return Ok();
  }
  return ApplyStreamMigration(repo, ctx, snapshot->Generation, current);
}

Result<StreamCleanupList> StreamCleanup(DeviceRepository& repo, const Context& ctx) {
  return PurgeStoreRun(repo, ctx, [&]() -> Result<StreamCleanupList> {
    StreamCleanupList out;
    Result<std::optional<dl::deviceStreamMigration>> record = dl::DecodeStreamMigration(repo.state());
    if (!record) return Fail(record.error());
    if (!record->has_value()) return out;
    if (!(*record)->Applied) return Bad();
    for (const dl::deviceStreamCleanup& c : (*record)->Cleanup.value()) {
      out.unknown = out.unknown || c.Unknown;
      for (const std::string& id : c.DeviceIDs.value()) {
        out.cleanup.push_back(DeviceStreamCleanup{c.Principal, c.Scope, c.LogicalID, id});
      }
    }
    return out;
  });
}

Status FinishStreamCleanup(DeviceRepository& repo, const Context& ctx, std::uint64_t expectedGeneration,
                           const std::function<Status()>& effect, const DeviceStreamCleanup& given) {
  if (!effect) return Bad();
  return repo.transactGuarded(ctx, expectedGeneration, false, nullptr, [&](DeviceSnapshot& s) -> Status {
    Result<dl::deviceStreamMigration> record = Applied(s);
    if (!record) return Fail(record.error());
    std::vector<dl::deviceStreamCleanup>& list = *record->Cleanup.mutable_value();
    for (auto it = list.begin(); it != list.end(); ++it) {
      if (it->Principal != given.Principal || it->Scope != given.Scope || it->LogicalID != given.LogicalID ||
          it->Unknown) {
        continue;
      }
      std::vector<std::string>& ids = *it->DeviceIDs.mutable_value();
      auto id = std::find(ids.begin(), ids.end(), given.DeviceID);
      if (id == ids.end()) continue;
      if (Status e = effect(); !e) return e;
      ids.erase(id);
      if (ids.empty()) list.erase(it);
      return dl::StoreStreamMigration(s, *record);
    }
    return Bad();
  });
}

}  // namespace kiv::clients::syncstaging

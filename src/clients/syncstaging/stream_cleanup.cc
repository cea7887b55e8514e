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

json::Limits DocLimits() {
  return json::Limits(dl::kSnapshotJSONLimit, 128,
                      json::DepthRule{json::DepthRule::Scalars::kDoNotCount, json::DepthRule::Root::kLevel1});
}

// The last member whose name matches without regard to ASCII case, as the standard reading does.
const json::Value* Member(const json::Value& v, std::string_view name) {
  const json::Object* o = v.if_object();
  if (!o) return nullptr;
  const json::Value* found = nullptr;
  for (const json::Member& m : *o) {
    if (m.name.size() != name.size()) continue;
    bool same = true;
    for (std::size_t i = 0; i < name.size() && same; ++i) {
      same = std::tolower(static_cast<unsigned char>(m.name[i])) == std::tolower(static_cast<unsigned char>(name[i]));
    }
    if (same) found = &m.value;
  }
  return found;
}

bool IsText(const json::Value* v, std::string_view text) { return v && v->if_string() && *v->if_string() == text; }
bool IsNumber(const json::Value* v, std::string_view digits) {
  if (!v || !v->is_number()) return false;
  Result<std::int64_t> n = v->ToInt64();
  return n && std::to_string(*n) == digits;
}

bool PredecessorStream(const json::Value& doc) {
  return IsText(Member(doc, "provider"), "stream") && IsNumber(Member(doc, "schemaVersion"), "1");
}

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

bool deviceStreamOriginalRequiresResave(const std::string& principal, const std::string& profile_id,
                                        const DeviceSnapshot& snapshot) {
  Result<dl::deviceStreamMigration> record = Applied(snapshot);
  if (!record) return false;
  const std::string key = dl::IdentityKey("profile", profile_id);
  for (const dl::deviceStreamOriginal& o : record->Originals) {
    if (o.Image.Principal != principal) continue;
    const bool baseline = o.Image.Kind == "baseline" || o.Image.Kind == "quarantine-baseline";
    if (o.Image.Key != key && !baseline) continue;
    Result<json::Value> source = json::DecodeStrict(AsText(o.Source), DocLimits());
    if (!source || !source->if_object()) return true;
    bool resave = false;
    if (o.Image.Key == key && PredecessorStream(*source)) resave = true;
    if (baseline) {
      const json::Value* records = Member(*source, "records");
      if (!records || !records->if_array()) {
        resave = true;
      } else {
        for (const json::Value& r : *records->if_array()) {
          const json::Value* doc = Member(r, "doc");
          if (IsText(Member(r, "type"), "profile") && IsText(Member(r, "id"), profile_id) && doc &&
              PredecessorStream(*doc)) {
            resave = true;
          }
        }
      }
    }
    json::WipeTexts(*source);
    if (resave) return true;
  }
  return false;
}

bool DeviceStreamResaveRequired(const std::string& principal, const std::string& profile_id,
                                const DeviceSnapshot& snapshot) {
  // 1, 2
  DeviceCompartment empty;
  const DeviceCompartment* c = &empty;
  if (snapshot.Compartments.has_value()) {
    auto it = snapshot.Compartments.value().find(principal);
    if (it != snapshot.Compartments.value().end()) c = &it->second;
  }
  Result<std::optional<dl::GraphV2>> graph = dl::deviceEffectiveGraph(*c);
  if (!graph) return true;
  // 3
  if (graph->has_value()) {
    const dl::Map<SyncRecord>& profiles = (*graph)->Records.Profile;
    auto it = profiles.has_value() ? profiles.value().find(profile_id) : profiles.value().end();
    if (profiles.has_value() && it != profiles.value().end()) {
      Result<std::string> text = dl::EncodeDeviceRecord(it->second);
      if (text) {
        Result<json::Value> tree = json::DecodeStrict(*text, DocLimits());
        Wipe(*text);
        if (tree) {
          const json::Value* doc = Member(*tree, "doc");
          bool resave = false;
          if (doc && doc->if_object() && IsText(Member(*doc, "provider"), "stream") &&
              IsNumber(Member(*doc, "schemaVersion"), "2")) {
            const json::Value* repair = Member(*doc, "repair_required");
            resave = (repair && repair->if_bool() && *repair->if_bool()) ||
                     !IsText(Member(*doc, "credential_source"), "kiv-link-ephemeral-v1");
          }
          json::WipeTexts(*tree);
          if (resave) return true;
        }
      }
    }
  }
  // 4
  if (!Applied(snapshot)) return false;
  // 5
  std::vector<std::pair<std::string, std::string>> stack{{principal, profile_id}};
  std::set<std::pair<std::string, std::string>> visited;
  auto by_scope = [&](const std::string& scope, const std::string& id) {
    bool any = false;
    for (const auto& [p, other] : snapshot.Compartments.value()) {
      if (other.ScopeKey != scope) continue;
      stack.push_back({p, id});
      any = true;
    }
    return any;
  };
  while (!stack.empty()) {
    std::pair<std::string, std::string> at = stack.back();
    stack.pop_back();
    if (!visited.insert(at).second) continue;
    if (visited.size() > 65536) return true;
    if (deviceStreamOriginalRequiresResave(at.first, at.second, snapshot)) return true;
    if (snapshot.Aliases.has_value()) {
      for (const dl::DeviceAlias& a : snapshot.Aliases.value()) {
        if (a.Principal != at.first || a.Destination.Kind != "profile" || a.Destination.ID != at.second ||
            a.Source.Kind != "profile") {
          continue;
        }
        if (!by_scope(a.SourceScope, a.Source.ID)) return true;
      }
    }
    auto owner = snapshot.Compartments.value().find(at.first);
    if (owner == snapshot.Compartments.value().end() || !owner->second.CloneLinks.has_value()) continue;
    for (const dl::CloneRuri& link : owner->second.CloneLinks.value()) {
      if (!link.Mappings.has_value()) continue;
      for (const dl::CloneMapping& m : link.Mappings.value()) {
        if (m.Kind != "profile" || m.DestinationID != at.second) continue;
        if (!by_scope(link.SourceScope, m.SourceID)) return true;
      }
    }
  }
  return false;
}

}  // namespace kiv::clients::syncstaging

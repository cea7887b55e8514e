#include "clients/accountcomposition/device_audit.h"

#include <algorithm>
#include <filesystem>
#include <mutex>
#include <optional>
#include <system_error>
#include <utility>

#include "base/json/json.h"
#include "base/json/record.h"
#include "clients/accountgraph/legacy.h"
#include "clients/accountgraph/metadata.h"
#include "clients/accountgraph/scope.h"
#include "clients/devicelibrary/audit.h"
#include "clients/devicelibrary/editor.h"
#include "clients/devicelibrary/model.h"
#include "clients/vault/privatefile/privatefile.h"

namespace kiv::clients::accountcomposition {

namespace {

namespace fs = std::filesystem;
namespace pf = vault::privatefile;
using devicelibrary::DeviceAuditClass;
using devicelibrary::DeviceIdentifierSet;

struct PrefsFile {
  std::int64_t V = 0;
  bool Enabled = false;
  static const json::Table<PrefsFile>& JsonTable() {
    static const json::Table<PrefsFile> table{
        {json::Required("v", &PrefsFile::V), json::Required("enabled", &PrefsFile::Enabled)},
        json::UnknownMembers::kRefuse,
        json::NameMatch::kAsciiCaseInsensitive};
    return table;
  }
};

struct ActorControlFile {
  std::int64_t v = 0;
  std::string account_key;
  std::string scope_key;
  std::string actor_id;
  std::uint64_t credential_epoch = 0;
  std::string public_key_digest;
  static const json::Table<ActorControlFile>& JsonTable() {
    using A = ActorControlFile;
    static const json::Table<A> table{
        {
            json::Required("v", &A::v),
            json::Required("accountKey", &A::account_key),
            json::Required("scopeKey", &A::scope_key),
            json::Required("actorId", &A::actor_id),
            json::Required("credentialEpoch", &A::credential_epoch),
            json::Required("publicKeyDigest", &A::public_key_digest),
        },
        json::UnknownMembers::kRefuse,
        json::NameMatch::kAsciiCaseInsensitive};
    return table;
  }
};

bool LowerHex(std::string_view text, std::size_t size) {
  return text.size() == size &&
         std::all_of(text.begin(), text.end(), [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

bool EndsWith(std::string_view text, std::string_view suffix) {
  return text.size() >= suffix.size() && text.substr(text.size() - suffix.size()) == suffix;
}

// The entries of a folder in name order, with their types (links not followed); none when the
// folder cannot be listed.
struct Entry {
  std::string name;
  fs::file_type type;
};
std::optional<std::vector<Entry>> List(const std::string& path, std::error_code& ec) {
  std::vector<Entry> out;
  fs::directory_iterator it(path, ec);
  if (ec) return std::nullopt;
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) return std::nullopt;
    std::error_code status_ec;
    fs::file_status status = it->symlink_status(status_ec);
    if (status_ec) return std::nullopt;
    out.push_back({it->path().filename().string(), status.type()});
  }
  if (ec) return std::nullopt;
  std::sort(out.begin(), out.end(), [](const Entry& a, const Entry& b) { return a.name < b.name; });
  return out;
}

bool ValidControlFile(const std::string& path, std::string_view folder, std::string_view stem) {
  Result<Secret> bytes = pf::ReadPrivateFile(path, kControlFileLimit);
  if (!bytes) return false;
  const std::string_view text(reinterpret_cast<const char*>(bytes->data()), bytes->size());
  const json::Limits limits(static_cast<std::size_t>(kControlFileLimit), 1,
                            json::DepthRule{json::DepthRule::Scalars::kCount, json::DepthRule::Root::kLevel0});
  bool valid = false;
  if (folder == "prefs") {
    Result<PrefsFile> prefs = json::DecodeRecord<PrefsFile>(text, limits);
    valid = prefs && prefs->V == 1;
  } else {
    Result<ActorControlFile> actor = json::DecodeRecord<ActorControlFile>(text, limits);
    valid = actor && actor->v == 1 && actor->account_key != devicelibrary::kUnassigned &&
            devicelibrary::ValidDevicePrincipal(actor->account_key) && LowerHex(actor->scope_key, 64) &&
            actor->scope_key.substr(0, 32) == stem && canonicalSyncActorID(actor->actor_id) &&
            actor->credential_epoch >= 1 && actor->credential_epoch <= kMaxSafeInteger;
  }
  bytes->Wipe();
  return valid;
}

class Audit {
 public:
  Audit(const Context& ctx, syncAccountCustody& custody, bool stream, const DeviceIdentifierSet& ids,
        const devicelibrary::DeviceSnapshot& snapshot)
      : ctx_(ctx), custody_(custody), stream_(stream), ids_(ids), snapshot_(snapshot) {}

  // With the custody's lock held.
  std::string_view ManagedVault(const std::string& path, const std::string& scope_key, std::string_view kind) {
    std::optional<accountgraph::MetadataSnapshot> metadata;
    auto& live = custody_.liveLocked();
    auto open = live.find(scope_key);
    if (open != live.end()) {
      if (!open->second.Store || !open->second.Store->Graph()) {
        live.erase(open);
      } else {
        Result<accountgraph::ManagedAccessDescription> described = accountgraph::DescribeManagedAccess(open->second);
        if (!described || described->Path != path || described->ScopeKey != scope_key || described->Kind != kind) {
          return kAuditIncomplete;
        }
        Result<accountgraph::MetadataSnapshot> captured = accountgraph::CaptureManagedMetadata(open->second);
        if (!captured) return kAuditIncomplete;
        metadata = std::move(*captured);
      }
    }
    if (!metadata) {
      if (!custody_.secrets()) return kAuditIncomplete;
      Result<identity::SecretLookup> key =
          custody_.secrets()->LoadExisting(&ctx_, "graph-" + scope_key.substr(0, 32), kNamedSecretSize);
      if (!key || !key->found) {
        if (key) key->secret.Wipe();
        return kAuditIncomplete;
      }
      Result<accountgraph::MetadataSnapshot> read =
          accountgraph::ReadManagedMetadataAt(path, scope_key, kind, key->secret.View(), custody_.managed_options().vault);
      key->secret.Wipe();
      if (!read) return kAuditIncomplete;
      metadata = std::move(*read);
    }
    if (metadata->Graph.ScopeKey != scope_key) return kAuditIncomplete;
    Result<devicelibrary::MetadataSnapshot> device = DeviceMetadataOf(*metadata);
    if (!device) return kAuditIncomplete;
    Result<DeviceAuditClass> classified =
        devicelibrary::DeviceSourceAuditClassified(ids_, kind == accountgraph::kScopeAccount, stream_, *device);
    if (!classified) return kAuditIncomplete;
    if (*classified == 0) return kAuditExclusive;
    if (stream_ && *classified == 1) return kAuditDeferred;
    if (kind != accountgraph::kScopeAccount) return kAuditDeferred;
    if (snapshot_.Compartments.has_value()) {
      for (const auto& [principal, compartment] : snapshot_.Compartments.value()) {
        if (principal != devicelibrary::kUnassigned && compartment.ScopeKey == scope_key) return kAuditDeferred;
      }
    }
    return kAuditIncomplete;
  }

  std::string_view Accounts(const std::string& folder) {
    std::error_code ec;
    auto entries = List(folder, ec);
    if (!entries) return kAuditIncomplete;
    for (const Entry& entry : *entries) {
      const bool folder_entry = entry.type == fs::file_type::directory;
      if (!folder_entry && EndsWith(entry.name, ".vault.lock") &&
          LowerHex(std::string_view(entry.name).substr(0, entry.name.size() - 11), 64)) {
        continue;
      }
      if (folder_entry || !EndsWith(entry.name, ".vault") ||
          !LowerHex(std::string_view(entry.name).substr(0, entry.name.size() - 6), 64)) {
        return kAuditIncomplete;
      }
      const std::string scope_key = entry.name.substr(0, 64);
      std::string_view verdict = ManagedVault(folder + "/" + entry.name, scope_key, accountgraph::kScopeAccount);
      if (verdict != kAuditExclusive) return verdict;
    }
    return kAuditExclusive;
  }

  std::string_view Local(const std::string& root) {
    if (!custody_.secrets()) return kAuditIncomplete;
    Result<identity::SecretLookup> install =
        custody_.secrets()->LoadExisting(&ctx_, kInstallScopeSecret, kNamedSecretSize);
    if (!install || !install->found) {
      if (install) install->secret.Wipe();
      return kAuditIncomplete;
    }
    Result<accountgraph::LocalContext> scope =
        accountgraph::NewLocalContext(fs::path(root).parent_path().string(), install->secret.View());
    install->secret.Wipe();
    if (!scope) return kAuditIncomplete;
    Result<Secret> marker = pf::ReadPrivateFile(root + "/local.migrated", kMigrationMarkerLimit);
    if (!marker) return kAuditIncomplete;
    const bool valid = ValidMigrationMarker(
        std::string_view(reinterpret_cast<const char*>(marker->data()), marker->size()), scope->ScopeKey());
    marker->Wipe();
    if (!valid) return kAuditIncomplete;
    return ManagedVault(root + "/local.vault", scope->ScopeKey(), accountgraph::kScopeLocal);
  }

  // The managed store folder, entry by entry in name order.
  std::string_view Store(const std::string& root) {
    std::error_code ec;
    auto entries = List(root, ec);
    if (!entries) {
      return ec == std::errc::no_such_file_or_directory ? kAuditExclusive : kAuditIncomplete;
    }
    auto has = [&](std::string_view name) {
      return std::any_of(entries->begin(), entries->end(), [&](const Entry& e) { return e.name == name; });
    };
    if (has("local.migrated") && !has("local.vault")) return kAuditIncomplete;
    for (const Entry& entry : *entries) {
      const std::string path = root + "/" + entry.name;
      const bool folder = entry.type == fs::file_type::directory;
      if (entry.name == "prefs" || entry.name == "actors") {
        if (!folder || !devicePurgeControlDirectory(path, entry.name)) return kAuditIncomplete;
      } else if (entry.name == "accounts") {
        if (!folder) return kAuditIncomplete;
        std::string_view verdict = Accounts(path);
        if (verdict != kAuditExclusive) return verdict;
      } else if (entry.name == "retained") {
        std::error_code retained_ec;
        auto inside = folder ? List(path, retained_ec) : std::nullopt;
        if (!inside || !inside->empty()) return kAuditIncomplete;
      } else if (entry.name == "local.vault") {
        if (!has("local.migrated")) return kAuditIncomplete;
        std::string_view verdict = Local(root);
        if (verdict != kAuditExclusive) return verdict;
      } else if (entry.name == "local.migrated" || entry.name == "local.vault.lock") {
        if (folder) return kAuditIncomplete;
      } else {
        return kAuditIncomplete;
      }
    }
    return kAuditExclusive;
  }

 private:
  const Context& ctx_;
  syncAccountCustody& custody_;
  const bool stream_;
  const DeviceIdentifierSet& ids_;
  const devicelibrary::DeviceSnapshot& snapshot_;
};

}  // namespace

bool devicePurgeControlDirectory(const std::string& path, std::string_view name) {
  std::error_code ec;
  auto entries = List(path, ec);
  if (!entries) return false;
  for (const Entry& entry : *entries) {
    if (pf::IsPrivateFileTemp(entry.name)) continue;
    if (entry.type != fs::file_type::regular) return false;
    std::string_view stem = entry.name;
    if (name == "actors" && EndsWith(stem, ".recovery")) stem.remove_suffix(9);
    if (!EndsWith(stem, ".json")) return false;
    stem.remove_suffix(5);
    if (!LowerHex(stem, 32)) return false;
    if (!ValidControlFile(path + "/" + entry.name, name, stem)) return false;
  }
  return true;
}

DeviceAuditOutcome auditDeviceCredentialWithFinish(const Context& ctx, devicelibrary::DeviceRepository& repo,
                                                   syncAccountCustody& custody,
                                                   const std::vector<bool>& stream_preparation,
                                                   const DeviceAuditFinish& finish,
                                                   const devicelibrary::DevicePurgeIntent& intent,
                                                   vault::Service* legacy) {
  const bool stream = stream_preparation.size() == 1 && stream_preparation.front();
  Result<devicelibrary::PurgeAudit> audited = repo.PurgeAuditSnapshot(ctx);
  if (!audited) return {std::string(kAuditIncomplete), devicelibrary::DeviceSnapshot{}};
  DeviceAuditOutcome out{std::string(kAuditIncomplete), std::move(audited->Snapshot)};
  const devicelibrary::DeviceSnapshot& snapshot = out.snapshot;
  auto verdict = [&](std::string_view v) {
    out.verdict = std::string(v);
    return out;
  };

  // Aliases: per compartment, then the intent's own logical id, then what the lineage knows.
  devicelibrary::DeviceAliases aliases = devicelibrary::DeviceCredentialAliases(intent.DeviceCredentialID, snapshot);
  auto& own = aliases[intent.Principal];
  own[intent.DeviceCredentialID] = true;
  if (!intent.CredentialLogicalID.empty()) own[intent.CredentialLogicalID] = true;
  devicelibrary::DeviceLineageAliases(aliases, audited->Lineage, intent.DeviceCredentialID, snapshot);

  Result<DeviceAuditClass> device =
      devicelibrary::DeviceSnapshotAuditClassified(intent.DeviceCredentialID, aliases, stream, snapshot);
  if (!device) return verdict(kAuditIncomplete);
  if (*device != 0) return verdict(kAuditDeferred);

  DeviceIdentifierSet ids{intent.DeviceCredentialID};
  for (const auto& [principal, set] : aliases) {
    for (const auto& [id, member] : set) {
      if (member) ids.insert(id);
    }
  }

  if (std::optional<deviceReadOnlyFallback> fallback = custody.current_import_fallback()) {
    const bool named = fallback->principal != devicelibrary::kUnassigned;
    const bool present = snapshot.Compartments.has_value() &&
                         snapshot.Compartments.value().count(fallback->principal) != 0;
    if (named && !present) return verdict(kAuditWaiting);
    Result<DeviceAuditClass> classified =
        devicelibrary::DeviceLibraryAuditClassified(ids, named, stream, fallback->value);
    if (!classified) return verdict(kAuditIncomplete);
    if (*classified != 0) return verdict(kAuditDeferred);
  }

  std::unique_lock lock(custody.mu(), std::try_to_lock);
  if (!lock.owns_lock()) return verdict(kAuditIncomplete);
  Audit scan(ctx, custody, stream, ids, snapshot);
  if (std::string_view store = scan.Store(custody.root()); store != kAuditExclusive) return verdict(store);

  if (!legacy) return verdict(kAuditIncomplete);
  const std::uint64_t epoch = legacy->State().Epoch;
  accountgraph::LegacyReader reader = [&](const std::function<Status(vault::Store&)>& fn) {
    return legacy->Read(epoch, fn);
  };
  Result<accountgraph::LegacyMetadata> captured = accountgraph::CaptureLegacyMetadata(reader);
  if (!captured) return verdict(kAuditIncomplete);
  Result<devicelibrary::LegacyMetadata> library = DeviceLegacyOf(*captured);
  if (!library) return verdict(kAuditIncomplete);
  Result<bool> referenced = devicelibrary::DeviceLegacyReferencesCredential(ids, stream, *library);
  if (!referenced) return verdict(kAuditIncomplete);
  if (*referenced) return verdict(kAuditDeferred);

  if (finish) {
    if (Status finished = finish(snapshot); !finished) return verdict(kAuditIncomplete);
  }
  return verdict(kAuditExclusive);
}

}  // namespace kiv::clients::accountcomposition

#include "clients/accountcomposition/managed_delete.h"

#include <algorithm>
#include <filesystem>
#include <regex>
#include <set>
#include <string>
#include <system_error>
#include <utility>

#include "clients/accountgraph/credentialrefs.h"
#include "clients/accountgraph/library.h"
#include "clients/credentials/records.h"
#include "clients/vault/privatefile/privatefile.h"

namespace kiv::clients::accountcomposition {

KIV_DEFINE_SENTINEL(ErrLegacyMigrationRefused, "legacy library migration refused")

namespace {

constexpr std::string_view kShared = "shared";
constexpr std::string_view kExclusive = "exclusive";
constexpr std::string_view kIncomplete = "incomplete";

vault::Service* VaultOf(const ManagedDeletePorts& ports) {
  return ports.runtime ? ports.runtime->Vault.get() : nullptr;
}

// Whether a path exists: true, false, or an error for a test that failed other than by absence.
Result<bool> Exists(const std::filesystem::path& path) {
  std::error_code ec;
  std::filesystem::file_status st = std::filesystem::symlink_status(path, ec);
  if (ec && ec != std::errc::no_such_file_or_directory) return Fail(Error::New(ec.message()));
  return std::filesystem::exists(st);
}

// The account store files on disk, in listing order; "incomplete" when anything is off.
std::string AuditStoresOnDisk(ManagedAuditSources& sources, const std::string& credential_id,
                              std::set<std::string>& audited) {
  static const std::regex kLock("^[0-9a-f]{64}\\.vault\\.lock$");
  static const std::regex kStore("^[0-9a-f]{64}\\.vault$");
  const std::filesystem::path folder = std::filesystem::path(sources.CustodyRoot()) / "accounts";
  std::error_code ec;
  std::filesystem::directory_iterator it(folder, ec);
  if (ec) return ec == std::errc::no_such_file_or_directory ? std::string() : std::string(kIncomplete);
  std::vector<std::filesystem::directory_entry> entries;
  for (; it != std::filesystem::directory_iterator(); it.increment(ec)) {
    if (ec) return std::string(kIncomplete);
    entries.push_back(*it);
  }
  if (ec) return std::string(kIncomplete);
  for (const std::filesystem::directory_entry& entry : entries) {
    const std::string name = entry.path().filename().string();
    std::error_code type_ec;
    const bool directory = entry.is_directory(type_ec);
    if (type_ec) return std::string(kIncomplete);
    if (!directory && std::regex_match(name, kLock)) continue;
    if (directory || !std::regex_match(name, kStore)) return std::string(kIncomplete);
    const std::string path = (folder / name).string();
    if (audited.contains(path)) continue;
    audited.insert(path);
    const std::string archive = name.substr(0, 64);
    Result<std::optional<Secret>> key = sources.LoadExisting("graph-" + archive.substr(0, 32));
    if (!key || !*key) return std::string(kIncomplete);
    Secret secret = std::move(**key);
    accountgraph::ManagedLibraryCredentialReference ref = accountgraph::ReadManagedLibraryCredentialReference(
        path, archive, secret.View(), credential_id, sources.OpenOptions());
    secret.Wipe();
    if (!ref.status) return std::string(kIncomplete);
    if (ref.referenced) return std::string(kShared);
  }
  return std::string();
}

Status UpdateVault(vault::Service* vault, const std::function<Status(vault::Tx&)>& step) {
  if (!vault) return Fail(vault::ErrLocked());
  return vault->Update(vault->State().Epoch, step);
}

}  // namespace

const json::LenientMembers<purgeIntent>& purgeIntent::Members() {
  using P = purgeIntent;
  static const json::LenientMembers<P> table{json::RefuseUnknownMembers{},
                                             {
                                                 json::Plain<&P::ScopeKey>("scopeKey"),
                                                 json::Plain<&P::ScopeKind>("scopeKind"),
                                                 json::Plain<&P::ProfileId>("profileId"),
                                                 json::Plain<&P::CredentialId>("credentialId"),
                                                 json::Plain<&P::ExpectedGraphGeneration>("expectedGraphGeneration"),
                                             }};
  return table;
}

std::string PurgeIntentKey(const purgeIntent& intent) {
  return std::string(kPurgeIntentPrefix) + intent.ScopeKey + "/" + intent.ProfileId;
}

Result<std::string> EncodePurgeIntent(const purgeIntent& intent) { return json::EncodeCanonical(intent); }

Result<purgeIntent> DecodePurgeIntent(std::string_view json_text) { return json::DecodeLenient<purgeIntent>(json_text); }

std::string auditCredentialReferences(const ManagedDeletePorts& ports, const Context& ctx,
                                      const std::string& credential_id, const std::string& excluded_profile_id,
                                      const accountgraph::Access& access) {
  (void)ctx;
  ManagedAuditSources* sources = ports.scopes ? ports.scopes->AuditSources() : nullptr;
  if (!sources) return std::string(kIncomplete);
  Result<accountgraph::ManagedAccessDescription> given = accountgraph::DescribeManagedAccess(access);
  if (!given) return std::string(kIncomplete);

  std::set<std::string> audited;
  std::vector<accountgraph::Access> graphs{access};
  for (accountgraph::Access& a : sources->auditAccesses()) graphs.push_back(std::move(a));
  for (const accountgraph::Access& graph : graphs) {
    Result<accountgraph::ManagedAccessDescription> d = accountgraph::DescribeManagedAccess(graph);
    if (!d) return std::string(kIncomplete);
    if (audited.contains(d->Path)) continue;
    audited.insert(d->Path);
    const std::string excluded = d->Path == given->Path ? excluded_profile_id : std::string();
    Result<bool> referenced = accountgraph::ManagedCredentialReferencedExcludingProfile(credential_id, excluded, graph);
    if (!referenced) return std::string(kIncomplete);
    if (*referenced) return std::string(kShared);
  }

  if (std::string disk = AuditStoresOnDisk(*sources, credential_id, audited); !disk.empty()) return disk;

  if (!sources->hasLocal()) {
    for (const char* name : {"local.vault", "local.migrated"}) {
      Result<bool> there = Exists(std::filesystem::path(sources->CustodyRoot()) / name);
      if (!there || *there) return std::string(kIncomplete);
    }
    vault::Service* vault = VaultOf(ports);
    if (!vault) return std::string(kIncomplete);
    bool referenced = false;
    Status read = vault->Read(vault->State().Epoch, [&](vault::Store& store) -> Status {
      Result<library::VersionedLibrary> legacy = library::LoadVersioned(&store);
      if (!legacy) return Fail(legacy.error());
      Result<bool> r = library::LibraryReferencesCredential(credential_id, legacy->Library);
      if (!r) return Fail(r.error());
      referenced = *r;
      return Ok();
    });
    if (!read) return std::string(kIncomplete);
    if (referenced) return std::string(kShared);
  }
  return std::string(kExclusive);
}

Status putPurgeIntent(vault::Service* vault, const purgeIntent& intent) {
  Result<std::string> bytes = EncodePurgeIntent(intent);
  if (!bytes) return Fail(bytes.error());
  Status s = UpdateVault(vault, [&](vault::Tx& tx) {
    return tx.Put(PurgeIntentKey(intent), ByteView(reinterpret_cast<const std::byte*>(bytes->data()), bytes->size()));
  });
  std::fill(bytes->begin(), bytes->end(), '\0');
  return s;
}

Status clearPurgeIntent(vault::Service* vault, const purgeIntent& intent) {
  return UpdateVault(vault, [&](vault::Tx& tx) {
    tx.Delete(PurgeIntentKey(intent));
    return Ok();
  });
}

Status finishPurgeIntent(vault::Service* vault, bool delete_credential, const purgeIntent& intent) {
  return UpdateVault(vault, [&](vault::Tx& tx) -> Status {
    if (delete_credential) {
      Status removed = credentials::DeleteInTransaction(&tx, intent.CredentialId);
      if (!removed) {
        std::optional<vault::RecordValue> still = tx.Get(std::string(credentials::kRecordPrefix) + intent.CredentialId);
        if (still) {
          still->bytes.Wipe();
          return removed;
        }
      }
    }
    tx.Delete(PurgeIntentKey(intent));
    return Ok();
  });
}

library::DeleteResult deleteManagedProfile(const ManagedDeletePorts& ports, const Context& ctx,
                                           const std::string& profile_id, std::uint64_t expected_revision,
                                           const std::string& credential_id) {
  library::DeleteResult out;
  auto fail = [&](const Error& err) {
    out.result = library::DeleteProfileResult{};
    out.status = Fail(err);
    return out;
  };
  if (!ports.scopes) return fail(ErrLegacyMigrationRefused());
  Result<std::optional<accountgraph::Access>> scope = ports.scopes->LibraryAccess(ctx);
  if (!scope) return fail(scope.error());
  if (!*scope) return fail(ErrLegacyMigrationRefused());
  const accountgraph::Access& access = **scope;
  if (ports.scopes->IsDeviceAccess(access)) return fail(desktopstate::ErrDocumentAuthorityRevoked());
  Result<accountgraph::ManagedAccessDescription> described = accountgraph::DescribeManagedAccess(access);
  if (!described) return fail(described.error());
  Result<bool> present = credentialPresent(VaultOf(ports), credential_id);
  if (!present) return fail(present.error());

  const std::string first_audit = *present ? auditCredentialReferences(ports, ctx, credential_id, profile_id, access)
                                           : std::string(kExclusive);
  const purgeIntent intent{described->ScopeKey, described->Kind, profile_id, credential_id, expected_revision + 1};
  const bool intended = *present && first_audit == kExclusive;
  if (intended) {
    if (Status s = putPurgeIntent(VaultOf(ports), intent); !s) return fail(s.error());
  }

  // The graph delete maps a generation change, and a new revision above 2^53 - 1, to
  // "LIBRARY_REVISION_CONFLICT".
  library::DeleteResult graph = library::DeleteProfileGraph(access.GraphEditor.get(), profile_id, expected_revision);
  if (!graph.status) {
    if (intended) (void)clearPurgeIntent(VaultOf(ports), intent);
    return fail(graph.status.error());
  }
  if (graph.result.Outcome == library::DeleteOutcome::kAlreadyAbsent) {
    if (intended) (void)clearPurgeIntent(VaultOf(ports), intent);
    return graph;
  }

  ports.scopes->LocalWrite(access);
  out = graph;
  if (!*present) {
    out.result.CredentialDisposition = library::CredentialDisposition::kNotPresent;
    return out;
  }
  out.result.CredentialDisposition = library::CredentialDisposition::kRetainedShared;
  if (!intended) return out;
  const std::string second = auditCredentialReferences(ports, ctx, credential_id, "", access);
  if (second == kIncomplete) {
    out.status = Fail(ErrCredentialCleanupPending());
    return out;
  }
  const bool remove = second == kExclusive;
  if (Status s = finishPurgeIntent(VaultOf(ports), remove, intent); !s) {
    out.status = Fail(ErrCredentialCleanupPending().Because(s.error()));
    return out;
  }
  if (remove) out.result.CredentialDisposition = library::CredentialDisposition::kRemoved;
  return out;
}

PurgeRecovery recoverPurgeForProfile(const ManagedDeletePorts& ports, const Context& ctx,
                                     const std::string& profile_id) {
  PurgeRecovery out;
  if (!ports.scopes) return out;
  Result<std::optional<accountgraph::Access>> scope = ports.scopes->LibraryAccess(ctx);
  if (!scope) {
    out.status = Fail(scope.error());
    return out;
  }
  if (!*scope) return out;
  const accountgraph::Access& access = **scope;
  if (ports.scopes->IsDeviceAccess(access)) {
    if (!ports.wait_purge) {
      out.disposition = "retainedShared";
      out.status = Fail(ErrCredentialCleanupPending());
      return out;
    }
    devicePurgeResult r = ports.wait_purge(ctx, profile_id);
    out.disposition = r.disposition;
    if (r.err) out.status = Fail(*r.err);
    return out;
  }
  Result<accountgraph::ManagedAccessDescription> described = accountgraph::DescribeManagedAccess(access);
  if (!described) {
    out.status = Fail(described.error());
    return out;
  }
  vault::Service* vault = VaultOf(ports);
  purgeIntent probe{described->ScopeKey, described->Kind, profile_id, "", 0};
  std::optional<purgeIntent> intent;
  bool missing = false;
  Status read = !vault ? Status(Fail(vault::ErrLocked())) : vault->Read(vault->State().Epoch, [&](vault::Store& store) {
    return store.View(PurgeIntentKey(probe), [&](ByteView value) -> Status {
      Result<purgeIntent> decoded =
          DecodePurgeIntent(std::string_view(reinterpret_cast<const char*>(value.data()), value.size()));
      if (!decoded) return Fail(decoded.error());
      intent = *decoded;
      return Ok();
    });
  });
  if (!read && Is(read.error(), vault::ErrRecordMissing())) missing = true;
  if (missing) return out;
  if (!read || !intent) {
    out.status = Fail(ErrCredentialCleanupPending());
    return out;
  }
  auto pending = [&] {
    out.disposition.clear();
    out.status = Fail(ErrCredentialCleanupPending());
    return out;
  };
  if (intent->ScopeKey != described->ScopeKey || intent->ScopeKind != described->Kind ||
      intent->ProfileId != profile_id || !access.LibraryView) {
    return pending();
  }
  Result<accountgraph::LibraryRead> graph = access.LibraryView->Library();
  if (!graph || graph->Generation < intent->ExpectedGraphGeneration) return pending();
  if (profileCredential(profile_id, graph->Library).found) return pending();

  std::function<void()> unlock = ports.runtime ? lockCredential(*ports.runtime, intent->CredentialId) : [] {};
  const std::string audit = auditCredentialReferences(ports, ctx, intent->CredentialId, "", access);
  if (audit == kIncomplete) {
    unlock();
    out.disposition = "retainedShared";
    out.status = Fail(ErrCredentialCleanupPending());
    return out;
  }
  Status finished = finishPurgeIntent(vault, audit == kExclusive, *intent);
  unlock();
  if (!finished) {
    out.disposition = "retainedShared";
    out.status = Fail(ErrCredentialCleanupPending().Because(finished.error()));
    return out;
  }
  out.disposition = audit == kExclusive ? "removed" : "retainedShared";
  return out;
}

Status recoverPurgeIntents(const ManagedDeletePorts& ports, const Context& ctx) {
  if (!ports.scopes) return Ok();
  // The kept intents of the current managed scope are completed here too: otherwise an intent a
  // failed or interrupted purge left behind would wait for the same profile to be deleted again.
  Result<std::optional<accountgraph::Access>> scope = ports.scopes->LibraryAccess(ctx);
  // The device purge worker is woken once the selector has been read: a pass that overlapped the
  // read did not finish and waited 10 seconds for its retry.
  if (ports.scopes->AuditSources() && ports.kick_purge) ports.kick_purge();
  if (!scope) return Fail(scope.error());
  if (!*scope || ports.scopes->IsDeviceAccess(**scope)) return Ok();
  Result<accountgraph::ManagedAccessDescription> described = accountgraph::DescribeManagedAccess(**scope);
  if (!described) return Fail(described.error());
  vault::Service* vault = VaultOf(ports);
  if (!vault) return Fail(vault::ErrLocked());
  std::vector<purgeIntent> intents;
  Status listed = vault->Read(vault->State().Epoch, [&](vault::Store& store) -> Status {
    Result<std::vector<std::string>> keys = store.RecordKeys(kPurgeIntentPrefix);
    if (!keys) return Fail(keys.error());
    std::sort(keys->begin(), keys->end());
    for (const std::string& key : *keys) {
      std::optional<purgeIntent> decoded;
      Status viewed = store.View(key, [&](ByteView value) -> Status {
        Result<purgeIntent> d =
            DecodePurgeIntent(std::string_view(reinterpret_cast<const char*>(value.data()), value.size()));
        if (!d) return Fail(d.error());
        decoded = *d;
        return Ok();
      });
      if (!viewed) return Fail(ErrCredentialCleanupPending().Because(viewed.error()));
      if (decoded->ScopeKey == described->ScopeKey && decoded->ScopeKind == described->Kind) {
        intents.push_back(*decoded);
      }
    }
    return Ok();
  });
  if (!listed) return listed;
  for (const purgeIntent& intent : intents) {
    PurgeRecovery r = recoverPurgeForProfile(ports, ctx, intent.ProfileId);
    if (!r.status) return r.status;
  }
  return Ok();
}

}  // namespace kiv::clients::accountcomposition

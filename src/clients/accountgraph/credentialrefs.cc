#include "clients/accountgraph/credentialrefs.h"

#include <algorithm>

#include "base/json/lenient.h"
#include "clients/accountgraph/inventory.h"
#include "clients/accountgraph/projection.h"
#include "clients/accountgraph/records.h"
#include "platform/pinned/pinned.h"

namespace kiv::clients::accountgraph {

namespace {

// Whether one document refers to the credential; the encoded bytes are zeroed after use.
template <class Doc>
Result<bool> DocumentRefers(const ValidatedInventory& inventory, std::string_view kind, const Doc& doc,
                            std::string_view credential_id) {
  Result<std::string> bytes = json::EncodeCanonical(doc);
  if (!bytes) return Fail(bytes.error());
  Result<std::vector<Occurrence>> refs = Enumerate(inventory, kind, *bytes);
  std::fill(bytes->begin(), bytes->end(), '\0');
  if (!refs) return Fail(refs.error());
  for (const Occurrence& o : *refs) {
    if (o.TargetKind == "credentialMetadata" && !o.Absent && !o.Null && o.TargetID == credential_id) return true;
  }
  return false;
}

template <class Record>
Result<bool> AnyRefers(const ValidatedInventory& inventory, std::string_view kind,
                       const RecordMap<Record>& records, std::string_view credential_id,
                       std::string_view excluded = {}) {
  if (!records) return false;
  for (const auto& [id, record] : *records) {
    if (!excluded.empty() && id == excluded) continue;
    if (record.Deleted || !record.Doc.has_value()) continue;
    Result<bool> refers = DocumentRefers(inventory, kind, record.Doc.value(), credential_id);
    if (!refers || *refers) return refers;
  }
  return false;
}

}  // namespace

Result<bool> managedGraphReferencesCredential(std::string_view credential_id, std::string_view excluded_profile_id,
                                              const GraphV2& graph) {
  const Result<ValidatedInventory>& inventory = EmbeddedInventory();
  if (!inventory) return Fail(inventory.error());
  const Records& r = graph.Records;
  for (auto step : {
           +[](const ValidatedInventory& i, const Records& r, std::string_view c, std::string_view x) {
             return AnyRefers(i, "profile", r.Profiles, c, x);
           },
           +[](const ValidatedInventory& i, const Records& r, std::string_view c, std::string_view) {
             return AnyRefers(i, "folder", r.Folders, c);
           },
           +[](const ValidatedInventory& i, const Records& r, std::string_view c, std::string_view) {
             return AnyRefers(i, "template", r.Templates, c);
           },
           +[](const ValidatedInventory& i, const Records& r, std::string_view c, std::string_view) {
             return AnyRefers(i, "broker", r.Brokers, c);
           },
           +[](const ValidatedInventory& i, const Records& r, std::string_view c, std::string_view) {
             return AnyRefers(i, "providerFolderOverlay", r.ProviderFolderOverlays, c);
           },
       }) {
    Result<bool> refers = step(*inventory, r, credential_id, excluded_profile_id);
    if (!refers || *refers) return refers;
  }
  return false;
}

Result<bool> ManagedCredentialReferencedExcludingProfile(std::string_view credential_id,
                                                         std::string_view excluded_profile_id, const Access& access) {
  Result<std::shared_ptr<managedGraphStore>> store = managedStoreForAccess(access);
  if (!store || credential_id.empty()) return Fail(ErrUnavailable());
  Result<GraphV2> graph = access.Store->Graph();
  if (!graph) return Fail(graph.error());
  return managedGraphReferencesCredential(credential_id, excluded_profile_id, *graph);
}

ManagedLibraryCredentialReference ReadManagedLibraryCredentialReference(const std::string& path,
                                                                        std::string_view scope_key,
                                                                        ByteView passphrase,
                                                                        std::string_view credential_id,
                                                                        const vault::StoreOptions& options) {
  ManagedLibraryCredentialReference out;
  out.Library = emptyMigrationLibrary();
  auto refuse = [&]() -> ManagedLibraryCredentialReference& {
    out.status = Fail(ErrUnavailable());
    return out;
  };
  if (path.empty() || path.front() != '/' || !ValidScopeKey(scope_key) || credential_id.empty() || passphrase.empty()) {
    return refuse();
  }
  const std::string clean = platform::CleanPath(path);
  const std::size_t slash = clean.rfind('/');
  const std::string name = clean.substr(slash + 1);
  const std::string folder = clean.substr(0, slash);
  const std::string parent = folder.substr(folder.rfind('/') + 1);
  std::string_view kind;
  if (name == "local.vault") {
    kind = kScopeLocal;
  } else if (name == std::string(scope_key) + ".vault" && parent == "accounts") {
    kind = kScopeAccount;
  } else {
    return refuse();
  }

  Result<std::unique_ptr<vault::Store>> opened = vault::Store::OpenWithMode(clean, passphrase, true, options);
  if (!opened) {
    out.status = Fail(opened.error());
    return out;
  }
  managedGraphStore store;
  store.store = std::move(*opened);
  std::optional<GraphV2> graph;
  Status read = store.Hold([&](vault::ManagedHold& hold) -> Status {
    if (hold.closed()) return Fail(ErrUnavailable());
    vault::Records records = CopyRecords(hold.records());
    struct Wipe {
      vault::Records& records;
      ~Wipe() { vault::WipeRecords(records); }
    } wipe{records};
    std::optional<std::string> scope_bytes = RecordBytes(records, kScopeRecordKey);
    std::optional<std::string> mode_bytes = RecordBytes(records, kModeKey);
    if (!scope_bytes || !mode_bytes) return Fail(ErrUnavailable());
    Result<managedScopeRecord> scope = strictDecode<managedScopeRecord>(*scope_bytes);
    Result<managedModeRecord> mode = strictDecode<managedModeRecord>(*mode_bytes);
    if (!scope || !mode || scope->Kind != kind || scope->ScopeKey != scope_key || !scope->ArchiveId.empty() ||
        mode->LifecycleEpoch > kMaxJsonInteger) {
      return Fail(ErrUnavailable());
    }
    const bool mode_ok = mode->Mode == kModeWritable || (kind == kScopeAccount && mode->Mode == kModeDeleting);
    if (!mode_ok || !validateManagedCategories(records)) return Fail(ErrUnavailable());
    std::optional<std::string> bytes = RecordBytes(records, kGraphKey);
    if (!bytes) return Fail(ErrUnavailable());
    Result<GraphV2> decoded = Decode(*bytes, scope_key);
    std::fill(bytes->begin(), bytes->end(), '\0');
    if (!decoded) return Fail(ErrUnavailable());
    graph = std::move(*decoded);
    return Ok();
  });
  store.store->Close();
  if (!read) {
    out.status = Fail(read.error());
    return out;
  }
  Result<profile::LibrarySnapshot> lib = managedGraphLibrary(*graph);
  if (!lib) {
    out.status = Fail(lib.error());
    return out;
  }
  out.Library = std::move(*lib);
  Result<bool> referenced = managedGraphReferencesCredential(credential_id, "", *graph);
  if (!referenced) {
    out.status = Fail(referenced.error());
    return out;
  }
  out.referenced = *referenced;
  out.status = Ok();
  return out;
}

}  // namespace kiv::clients::accountgraph

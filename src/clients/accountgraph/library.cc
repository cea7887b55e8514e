#include "clients/accountgraph/library.h"

#include "clients/accountgraph/projection.h"
#include "clients/accountgraph/records.h"

namespace kiv::clients::accountgraph {

Result<GraphV2> ManagedLibraryRole::ReadGraph() {
  if (!store_ || !store_->store) return Fail(ErrUnavailable());
  Result<GraphV2> out = Fail(ErrUnavailable());
  Status s = store_->Hold([&](vault::ManagedHold& hold) -> Status {
    if (hold.closed()) return Fail(ErrUnavailable());
    vault::Records records = CopyRecords(hold.records());
    struct Wipe {
      vault::Records& records;
      ~Wipe() { vault::WipeRecords(records); }
    } wipe{records};
    if (!store_->records_validated && !validate(*store_, records, store_->epoch)) return Fail(ErrUnavailable());
    std::optional<std::string> bytes = RecordBytes(records, kGraphKey);
    if (!bytes) return Fail(ErrUnavailable());
    Result<GraphV2> graph = Decode(*bytes, store_->scopeKey);
    WipeText(bytes);
    if (!graph) return Fail(ErrUnavailable());
    out = std::move(*graph);
    return Ok();
  });
  if (!s) return Fail(ErrUnavailable());
  return out;
}

Result<LibraryRead> ManagedLibraryRole::Library() {
  Result<GraphV2> graph = ReadGraph();
  if (!graph) return Fail(graph.error());
  Result<profile::LibrarySnapshot> lib = managedGraphLibrary(*graph);
  if (!lib) return Fail(lib.error());
  return LibraryRead{std::move(*lib), graph->GraphGeneration};
}

Result<profile::CredentialMetadata> ManagedLibraryRole::CredentialMetadata(std::string_view credential_id) {
  if (credential_id.empty()) return Fail(ErrUnavailable());
  Result<GraphV2> graph = ReadGraph();
  if (!graph) return Fail(graph.error());
  const auto& held = graph->Records.CredentialMetadata;
  if (!held) return Fail(ErrUnavailable());
  auto it = held->find(std::string(credential_id));
  if (it == held->end() || it->second.Deleted || !it->second.Doc.has_value() ||
      it->second.Doc.value().ID != credential_id) {
    return Fail(ErrUnavailable());
  }
  return decodeJSONValue<profile::CredentialMetadata>(it->second.Doc.value());
}

LibraryEditResult ManagedLibraryRole::EditLibrary(std::uint64_t expected, const LibraryEdit& edit) {
  return EditLibraryWithCredentials(expected, {}, edit);
}

LibraryEditResult ManagedLibraryRole::EditLibraryWithCredentials(
    std::uint64_t expected, const std::vector<profile::CredentialMetadata>& credentials, const LibraryEdit& edit) {
  if (!store_ || !store_->store || !edit || expected > kMaxJsonInteger) return {0, Fail(ErrUnavailable())};
  Result<LibraryRead> read = Library();
  if (!read) return {0, Fail(read.error())};
  Result<GraphV2> graph = ReadGraph();
  if (read->Generation != expected || !graph || graph->GraphGeneration != read->Generation) {
    return {read->Generation, Fail(ErrGenerationChanged())};
  }
  Result<ManagedLibraryRecords> before = librarySnapshotRecords(read->Library);
  if (!before) return {0, Fail(before.error())};
  if (Status s = edit(read->Library); !s) return {read->Generation, s};
  if (Status s = validateManagedLibrarySnapshot(read->Library); !s) return {0, s};
  Result<ManagedLibraryRecords> after = librarySnapshotRecords(read->Library);
  if (!after) return {0, Fail(after.error())};
  Result<std::vector<profile::SyncRecord>> changes = managedLibraryChanges(*before, *after);
  if (!changes) return {0, Fail(changes.error())};
  changes = includeChangedCredentialMetadata(std::move(*changes), credentials, *graph);
  if (!changes) return {0, Fail(changes.error())};
  Result<VerifiedLocalChangeSet> prepared = PurposePrepareLocal(NativeLocalChangeSet{std::move(*changes), expected});
  if (!prepared) return {0, Fail(prepared.error())};
  if (Status s = LocalApply(*prepared); !s) return {0, s};
  Result<LibraryRead> now = Library();
  if (!now) return {0, Fail(now.error())};
  return {now->Generation, Ok()};
}

Result<VerifiedLocalChangeSet> ManagedLibraryRole::PurposePrepareLocal(const NativeLocalChangeSet& change) {
  if (!store_) return Fail(ErrUnavailable());
  return prepareManagedLocal(*store_, change.Records, change.ExpectedGraphGeneration);
}

Status ManagedLibraryRole::LocalApply(const VerifiedLocalChangeSet& change) {
  if (!store_) return Fail(ErrUnavailable());
  return applyManagedLocal(*store_, change);
}

std::shared_ptr<ManagedLibraryRole> NewManagedLibraryRole(std::shared_ptr<managedGraphStore> store) {
  return std::make_shared<ManagedLibraryRole>(std::move(store));
}

}  // namespace kiv::clients::accountgraph

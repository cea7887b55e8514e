#include "clients/accountgraph/bindings.h"

#include "clients/accountgraph/graph.h"
#include "clients/accountgraph/store.h"

namespace kiv::clients::accountgraph {

namespace {

template <class R>
json::Table<R> StrictTable(std::vector<json::FieldSpec<R>> fields) {
  json::Table<R> table;
  table.fields = std::move(fields);
  table.names = json::NameMatch::kAsciiCaseInsensitive;
  return table;
}

}  // namespace

const json::Table<managedBindingEntry>& managedBindingEntry::JsonTable() {
  static const json::Table<managedBindingEntry> table = StrictTable<managedBindingEntry>({
      json::Optional("credentialId", &managedBindingEntry::CredentialId),
      json::Optional("credentialKind", &managedBindingEntry::CredentialKind),
      json::Optional("incarnation", &managedBindingEntry::Incarnation),
      json::Optional("generation", &managedBindingEntry::Generation),
      json::Optional("state", &managedBindingEntry::State),
      json::Optional("updatedAt", &managedBindingEntry::UpdatedAt),
      json::Optional("handle", &managedBindingEntry::Handle, json::kOmitEmpty),
  });
  return table;
}

const json::Table<managedBindingIndexV2>& managedBindingIndexV2::JsonTable() {
  static const json::Table<managedBindingIndexV2> table = StrictTable<managedBindingIndexV2>({
      json::Optional("v", &managedBindingIndexV2::V),
      json::Optional("scopeKey", &managedBindingIndexV2::ScopeKey),
      json::Optional("entries", &managedBindingIndexV2::Entries),
  });
  return table;
}

const json::Table<bindingHandle>& bindingHandle::JsonTable() {
  static const json::Table<bindingHandle> table = StrictTable<bindingHandle>({
      json::Optional("bindingId", &bindingHandle::BindingId),
      json::Optional("kind", &bindingHandle::Kind),
  });
  return table;
}

Result<managedBindingIndexV2> decodeManagedBindingIndex(std::string_view bytes, std::string_view scope_key) {
  if (!ValidScopeKey(scope_key)) return Fail(ErrMalformed());
  managedBindingIndexV2 index;
  if (!decodeManagedEntry(bytes, kBindingIndexSchema, kManagedEntryMaxBytes, &index)) return Fail(ErrMalformed());
  if (index.ScopeKey != scope_key) return Fail(ErrMalformed());
  std::string previous;
  for (const managedBindingEntry& e : index.Entries) {
    if (!(e.CredentialId > previous)) return Fail(ErrMalformed());
    if (e.CredentialKind == "prompt" && e.State == "bound") return Fail(ErrMalformed());
    previous = e.CredentialId;
  }
  return index;
}

std::string EncodeBindingIndex(const managedBindingIndexV2& index) { return json::EncodeRecord(index, kRecordWrite); }

Result<std::string> HandleSecretKey(const json::Value& handle) {
  // Read strictly, as a stored record is: one value, declared members only.
  Result<bindingHandle> h = json::FromValue<bindingHandle>(handle);
  if (!h || h->Kind != "file" || h->BindingId.empty()) return Fail(ErrUnavailable());
  return std::string(kSecretPrefix) + h->BindingId;
}

Result<InvalidatedBindings> invalidatedBindingState(const managedGraphStore& store, const vault::Records& records,
                                                    std::string_view new_graph) {
  InvalidatedBindings out;
  std::optional<std::string> stored = RecordBytes(records, kBindingIndexKey);
  if (!stored) return out;
  Result<GraphV2> graph = Decode(new_graph, store.scopeKey);
  if (!graph) return Fail(ErrUnavailable());
  Result<managedBindingIndexV2> index = decodeManagedBindingIndex(*stored, store.scopeKey);
  if (!index) return Fail(index.error());
  managedBindingIndexV2 kept{index->V, index->ScopeKey, {}};
  for (managedBindingEntry& e : index->Entries) {
    bool live = false;
    if (graph->Records.CredentialMetadata) {
      auto it = graph->Records.CredentialMetadata->find(e.CredentialId);
      live = it != graph->Records.CredentialMetadata->end() && !it->second.Deleted && it->second.Doc.has_value() &&
             it->second.Doc.value().Kind == e.CredentialKind;
    }
    if (live) {
      kept.Entries.push_back(std::move(e));
      continue;
    }
    if (!e.Handle.is_null()) {
      Result<std::string> key = HandleSecretKey(e.Handle);
      if (!key) return Fail(ErrUnavailable());
      out.retired[*key] = Fingerprint(records, *key);
    }
  }
  std::string bytes = EncodeBindingIndex(kept);
  if (Result<managedBindingIndexV2> check = decodeManagedBindingIndex(bytes, store.scopeKey); !check) {
    return Fail(check.error());
  }
  out.index = std::move(bytes);
  return out;
}

}  // namespace kiv::clients::accountgraph

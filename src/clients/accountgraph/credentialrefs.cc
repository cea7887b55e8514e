#include "clients/accountgraph/credentialrefs.h"

#include <algorithm>

#include "base/json/lenient.h"
#include "clients/accountgraph/inventory.h"
#include "clients/accountgraph/records.h"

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
  Result<ValidatedInventory> inventory = LoadEmbeddedInventory();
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

}  // namespace kiv::clients::accountgraph

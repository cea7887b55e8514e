#include "clients/accountgraph/devicegraph.h"

#include <algorithm>

#include "base/json/json.h"
#include "base/json/lenient.h"
#include "clients/accountgraph/clone.h"
#include "clients/accountgraph/graph.h"
#include "clients/accountgraph/projection.h"
#include "clients/accountgraph/records.h"

namespace kiv::clients::accountgraph {

namespace {

json::Limits GraphLimits() {
  return json::Limits(kGraphMaxBytes, kGraphMaxDepth,
                      json::DepthRule{json::DepthRule::Scalars::kDoNotCount, json::DepthRule::Root::kLevel1});
}

}  // namespace

Status DeviceGraphAdapter::Encode(std::string_view expected_scope, const devicelibrary::GraphV2& graph) const {
  Result<std::string> bytes = json::EncodeCanonical(graph);
  if (!bytes) return Fail(bytes.error());
  Result<GraphV2> read = Decode(*bytes, expected_scope);
  std::fill(bytes->begin(), bytes->end(), '\0');
  if (!read) return Fail(read.error());
  Result<std::string> encoded = accountgraph::Encode(expected_scope, *read);
  if (!encoded) return Fail(encoded.error());
  std::fill(encoded->begin(), encoded->end(), '\0');
  return Ok();
}

Result<std::vector<devicelibrary::InventoryOccurrence>> DeviceGraphAdapter::Enumerate(std::string_view kind,
                                                                                      std::string_view document) const {
  Result<std::vector<Occurrence>> found = accountgraph::Enumerate(inventory_, kind, document);
  if (!found) return Fail(found.error());
  std::vector<devicelibrary::InventoryOccurrence> out;
  for (const Occurrence& o : *found) {
    if (inventory_.Rows[o.RowIndex].Classification != "relationship") continue;
    out.push_back({o.TargetKind, o.TargetID, o.Absent, o.Null});
  }
  return out;
}

Status DeviceGraphAdapter::Closure(const devicelibrary::GraphV2& graph) const {
  Result<std::string> bytes = json::EncodeCanonical(graph);
  if (!bytes) return Fail(ErrInvalidCloneClosure());
  Result<json::Value> value = json::DecodeStrict(*bytes, GraphLimits());
  std::fill(bytes->begin(), bytes->end(), '\0');
  if (!value) return Fail(ErrInvalidCloneClosure());
  Result<CloneClosure> closure =
      ClosureOfGraphValue(inventory_, *value, CloneSelection{std::string(kCloneAllMode), {}});
  json::WipeTexts(*value);
  if (!closure) return Fail(closure.error());
  return Ok();
}

Result<std::string> DeviceGraphAdapter::Rewrite(std::string_view kind, std::string_view document,
                                                const devicelibrary::TypedMapping& mapping) const {
  TypedMapping typed;
  for (const auto& [ref, id] : mapping) typed.emplace(RecordRef{ref.Kind, ref.ID}, id);
  return accountgraph::Rewrite(inventory_, kind, document, typed);
}

namespace {

// The device library's view graph read as the store's typed graph; the intermediate bytes are
// wiped. The view is not held to the store's own authority checks: its local edits carry the zero
// revision (with their documents' edit times) until staging stamps them. A graph that does not
// read is "managed account graph unavailable".
Result<GraphV2> StoreGraph(const devicelibrary::GraphV2& graph) {
  Result<std::string> bytes = json::EncodeCanonical(graph);
  if (!bytes) return Fail(ErrUnavailable());
  Result<GraphV2> read = DecodeView(*bytes);
  std::fill(bytes->begin(), bytes->end(), '\0');
  if (!read) return Fail(ErrUnavailable());
  return read;
}

}  // namespace

Result<profile::LibrarySnapshot> DeviceGraphAdapter::Library(const devicelibrary::GraphV2& graph) const {
  Result<GraphV2> read = StoreGraph(graph);
  if (!read) return Fail(read.error());
  return managedGraphLibrary(*read);
}

Result<std::vector<devicelibrary::SyncRecord>> DeviceGraphAdapter::LibraryChanges(
    const std::vector<profile::CredentialMetadata>& credentials, const devicelibrary::GraphV2& graph,
    const profile::LibrarySnapshot& before, const profile::LibrarySnapshot& after) const {
  Result<GraphV2> read = StoreGraph(graph);
  if (!read) return Fail(read.error());
  return SafeLibraryChanges(credentials, *read, before, after);
}

void InstallDeviceGraphAdapter() {
  devicelibrary::InstallDeviceGraphServices([]() -> Result<const devicelibrary::DeviceGraphServices*> {
    Result<ValidatedInventory> inventory = LoadEmbeddedInventory();
    if (!inventory) return Fail(devicelibrary::ErrInvalidInventory());
    static const DeviceGraphAdapter* adapter = new DeviceGraphAdapter(std::move(*inventory));
    return adapter;
  });
}

}  // namespace kiv::clients::accountgraph

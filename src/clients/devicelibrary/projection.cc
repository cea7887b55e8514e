// The user interface's projection of the device library: the view's library with the device
// credential behind each visible credential record, the identity review state of each visible
// record, and same-target link stream profiles merged into one card; and the stand-by library of
// an import that failed.
#include <mutex>
#include <set>

#include "base/json/lenient.h"
#include "clients/devicelibrary/editor.h"
#include "clients/devicelibrary/import.h"
#include "clients/devicelibrary/records.h"
#include "clients/profile/metadata.h"
#include "clients/profile/profile.h"

namespace kiv::clients::devicelibrary {

namespace {

auto Bad() { return Fail(ErrInvalidState()); }

constexpr std::string_view kLinkCredentialSource = "kiv-link-ephemeral-v1";

struct ResolverSlot {
  std::mutex mu;
  DeviceStreamResolver resolver;
};
ResolverSlot& Resolver() {
  static ResolverSlot* slot = new ResolverSlot;
  return *slot;
}

bool LiveWithDocument(const SyncRecord& record) {
  Result<std::string> text = EncodeDeviceRecord(record);
  if (!text) return false;
  Result<RecordEnvelope> e = ReadRecordEnvelope(*text);
  Wipe(*text);
  return e && !e->deleted && e->has_doc && !e->doc.is_null();
}

}  // namespace

void InstallDeviceStreamResolver(DeviceStreamResolver resolver) {
  ResolverSlot& slot = Resolver();
  std::lock_guard<std::mutex> lock(slot.mu);
  slot.resolver = std::move(resolver);
}

Result<profile::LibrarySnapshot> ProjectDeviceImportLibrary(const DeviceImport& source) {
  if (source.Managed.has_value()) {
    const GraphV2& graph = source.Managed.value().Graph;
    if (!validateDeviceGraph(source.Scope, graph)) return Bad();
    return managedGraphLibrary(graph);
  }
  if (source.Legacy.has_value()) {
    Result<GraphV2> graph = deviceLegacyGraph(source.Legacy.value());
    if (!graph || !validateDeviceClosure(*graph)) return Bad();
    return managedGraphLibrary(*graph);
  }
  return Bad();
}

std::optional<std::map<std::string, bool>> deviceLiveIdentities(const DeviceCompartment& c) {
  if (!c.ImportError.empty() || c.Quarantine.has_value() || c.LegacyQuarantine.has_value()) return std::nullopt;
  Result<std::optional<GraphV2>> graph = deviceEffectiveGraph(c);
  if (!graph || !graph->has_value()) return std::nullopt;
  Result<std::map<std::string, SyncRecord>> records = deviceRecords(**graph);
  if (!records) return std::nullopt;
  std::map<std::string, bool> live;
  for (const auto& [key, record] : *records) {
    std::optional<SyncRecordFields> f = deviceFields(record);
    live[key] = f && !f->Deleted;
  }
  return live;
}

bool deviceReviewPendingLive(const std::optional<std::map<std::string, bool>>& live, const DeviceSnapshot& s,
                             const DeviceCompartment& c, const DeviceMapping& m) {
  if (!m.Historical || m.Reviewed) return false;
  for (const DeviceAlias& alias : s.Aliases.value()) {
    if (alias.SourceScope == c.ScopeKey && alias.Source == m.Identity) return false;
  }
  bool flagged = false;
  for (const DeviceAdoption& a : s.Adoptions.value()) flagged = flagged || (a.Principal == m.Affiliation && a.NeedsReview);
  if (!flagged) return false;
  if (!live) return true;
  auto found = live->find(m.Identity.Key());
  return found != live->end() && found->second;
}

bool deviceReviewPending(const DeviceSnapshot& s, const DeviceCompartment& c, const DeviceMapping& m) {
  return deviceReviewPendingLive(deviceLiveIdentities(c), s, c, m);
}

bool DeviceEditor::MigrationPending(const std::string& handle) const {
  if (!Repository) return false;
  Result<DeviceSnapshot> s = Repository->Snapshot();
  if (!s) return false;
  for (const auto& [principal, c] : s->Compartments.value()) {
    (void)principal;
    for (const DeviceMapping& m : c.Mappings.value()) {
      if (m.Handle == handle) return deviceReviewPending(*s, c, m);
    }
  }
  return false;
}

DeviceProjection DeviceEditor::ProjectSnapshot(const DeviceSnapshot& s) const {
  auto failed = [](const Error& e) {
    DeviceProjection out;
    out.status = Fail(e);
    return out;
  };
  if (Status c = check(); !c) return failed(c.error());
  Result<GraphV2> graph = view(s);
  if (!graph) return failed(graph.error());
  Result<profile::LibrarySnapshot> library = managedGraphLibrary(*graph);
  if (!library) return failed(library.error());
  DeviceProjection out;
  for (const auto& [principal, c] : s.Compartments.value()) {
    (void)principal;
    Result<std::optional<GraphV2>> effective = deviceEffectiveGraph(c);
    if (!effective) return failed(effective.error());
    std::optional<std::map<std::string, bool>> live = deviceLiveIdentities(c);
    for (const DeviceMapping& m : c.Mappings.value()) {
      if (!visibleMapping(c, m, s)) continue;
      out.review_pending[m.Handle] = deviceReviewPendingLive(live, s, c, m);
      if (m.Identity.Kind != "credentialMetadata" || !effective->has_value()) continue;
      const auto& credentials = (*effective)->Records.CredentialMetadata.value();
      auto record = credentials.find(m.Identity.ID);
      if (record == credentials.end() || !LiveWithDocument(record->second)) continue;
      auto bound = c.CredentialReferences.value().find(m.Identity.ID);
      out.credential_references[m.Handle] = bound == c.CredentialReferences.value().end() ? std::string() : bound->second;
    }
  }
  out.library = coalesceStreamCards(std::move(*library), s);
  out.generation = s.Generation;
  out.status = check();
  return out;
}

profile::LibrarySnapshot DeviceEditor::coalesceStreamCards(profile::LibrarySnapshot library,
                                                           const DeviceSnapshot& s) const {
  DeviceStreamResolver resolve;
  {
    ResolverSlot& slot = Resolver();
    std::lock_guard<std::mutex> lock(slot.mu);
    resolve = slot.resolver;
  }
  if (!resolve) return library;
  std::map<std::string, std::string> link;  // profile id to the link target's device id
  for (const profile::ConnectionProfile& p : library.Profiles) {
    Result<profile::ConnectionProfileMetadata> meta = profile::ConnectionProfileMetadataOf(&p);
    if (!meta) continue;
    Result<std::string> device = resolve(p);
    if (device) link[meta->ID] = *device;
  }
  if (link.size() < 2) return library;
  std::map<std::string, std::string> group;  // handle to affiliation
  for (const auto& [principal, c] : s.Compartments.value()) {
    for (const DeviceMapping& m : c.Mappings.value()) {
      if (!link.count(m.Handle) || m.Identity.Kind != "profile" || !visibleMapping(c, m, s)) continue;
      if (DeviceStreamResaveRequired(principal, m.Identity.ID, s)) continue;
      group[m.Handle] = m.Affiliation;
    }
  }
  std::map<std::string, std::string> card_of;  // profile id to card key
  std::map<std::string, std::string> keeper;   // card key to the smallest profile id
  for (const auto& [id, device] : link) {
    auto g = group.find(id);
    if (g == group.end()) continue;
    const std::string card = g->second + "/" + device;
    card_of[id] = card;
    auto [at, added] = keeper.try_emplace(card, id);
    if (!added && id < at->second) at->second = id;
  }
  std::set<std::string> hidden;
  std::vector<profile::ConnectionProfile> kept;
  for (profile::ConnectionProfile& p : library.Profiles) {
    Result<profile::ConnectionProfileMetadata> meta = profile::ConnectionProfileMetadataOf(&p);
    const std::string id = meta ? meta->ID : std::string();
    auto card = card_of.find(id);
    if (card != card_of.end() && keeper[card->second] != id) {
      hidden.insert(id);
      continue;
    }
    kept.push_back(std::move(p));
  }
  library.Profiles = std::move(kept);
  std::vector<profile::Favorite> favorites;
  for (profile::Favorite& f : library.Favorites) {
    if (!hidden.count(f.ProfileID)) favorites.push_back(std::move(f));
  }
  library.Favorites = std::move(favorites);
  return library;
}

}  // namespace kiv::clients::devicelibrary

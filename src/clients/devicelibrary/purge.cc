#include "clients/devicelibrary/purge.h"

#include <algorithm>
#include <optional>
#include <set>
#include <tuple>
#include <unordered_set>

#include "clients/devicelibrary/graph.h"
#include "clients/devicelibrary/records.h"
#include "clients/devicelibrary/repository.h"
#include "clients/profile/profile.h"
#include "clients/vault/privatefile/privatefile.h"

namespace kiv::clients::devicelibrary {

namespace pf = vault::privatefile;

namespace {

auto Bad() { return Fail(ErrInvalidState()); }

bool TextOk(const std::string& s) { return !s.empty() && s.size() <= 255; }

// The credential a safe profile document refers to; empty when absent, null, or the branch has
// no credential member (the native stream profile). False when the document cannot be read.
bool ProfileCredential(const profile::ProfileSyncRecord& record, std::string& credential) {
  credential.clear();
  Result<std::string> text = json::EncodeCanonical(record.Doc.value());
  if (!text) return false;
  profile::SafeConnectionProfile safe;
  Status read = json::DecodeLenient(*text, safe);
  Wipe(*text);
  if (!read) return false;
  const json::Field<profile::CredentialRef>* ref = nullptr;
  if (safe.RDP) ref = &safe.RDP->Credential;
  else if (safe.VNC) ref = &safe.VNC->Credential;
  else if (safe.SSH) ref = &safe.SSH->Credential;
  else if (safe.Proxmox) ref = &safe.Proxmox->Credential;
  else if (safe.AVD) ref = &safe.AVD->Credential;
  else if (safe.Windows365) ref = &safe.Windows365->Credential;
  else if (safe.NativePredecessorStream) ref = &safe.NativePredecessorStream->Credential;
  if (ref && ref->has_value()) credential = ref->value().CredentialID;
  return true;
}

const DeviceCompartment* CompartmentOf(const DeviceSnapshot& snapshot, const std::string& principal) {
  const auto& all = snapshot.Compartments.value();
  auto found = all.find(principal);
  return found == all.end() ? nullptr : &found->second;
}

// The profile record of an id in a graph's profile map; null when there is none.
const SyncRecord* ProfileIn(const GraphV2& graph, const std::string& id) {
  const auto& profiles = graph.Records.Profile.value();
  auto found = profiles.find(id);
  return found == profiles.end() ? nullptr : &found->second;
}

bool DeletedRecord(const SyncRecord& record) {
  std::optional<SyncRecordFields> f = deviceFields(record);
  return f && f->Deleted;
}

}  // namespace

const json::LenientMembers<DevicePurgeIntent>& DevicePurgeIntent::Members() {
  static const json::LenientMembers<DevicePurgeIntent> t{
      json::RefuseUnknownMembers{},
      {
          json::Plain<&DevicePurgeIntent::V>("V"),
          json::Plain<&DevicePurgeIntent::ProfileHandle>("ProfileHandle"),
          json::Plain<&DevicePurgeIntent::Principal>("Principal"),
          json::Plain<&DevicePurgeIntent::Scope>("Scope"),
          json::Plain<&DevicePurgeIntent::ProfileLogicalID>("ProfileLogicalID"),
          json::Plain<&DevicePurgeIntent::CredentialLogicalID>("CredentialLogicalID"),
          json::Plain<&DevicePurgeIntent::DeviceCredentialID>("DeviceCredentialID"),
          json::Plain<&DevicePurgeIntent::ExpectedGeneration>("ExpectedGeneration"),
      }};
  return t;
}

bool ValidPurgeIntent(const DevicePurgeIntent& intent) {
  return intent.V == 2 && ValidDevicePrincipal(intent.Principal) && ValidHex64(intent.Scope) &&
         intent.ExpectedGeneration >= 1 && intent.ExpectedGeneration <= kMaxCounter && TextOk(intent.ProfileHandle) &&
         TextOk(intent.ProfileLogicalID) && TextOk(intent.CredentialLogicalID) && TextOk(intent.DeviceCredentialID);
}

Result<std::string> EncodePurgeIntents(const std::vector<DevicePurgeIntent>& intents) {
  return json::EncodeCanonical(intents);
}

Result<std::vector<DevicePurgeIntent>> DecodePurgeIntents(std::string_view json_text) {
  // The list reader takes null as an empty list; the file must hold an array.
  std::size_t first = json_text.find_first_not_of(" \t\r\n");
  if (first == std::string_view::npos || json_text[first] != '[') return Bad();
  json::LenientLimits limits;
  limits.max_bytes = kPurgeFileLimit;
  limits.max_list_elements = 0;
  std::vector<DevicePurgeIntent> intents;
  if (!json::DecodeLenient(json_text, intents, limits)) return Bad();
  if (intents.size() > kPurgeMaxIntents) return Bad();
  std::unordered_set<std::string> handles;
  for (const DevicePurgeIntent& intent : intents) {
    if (!ValidPurgeIntent(intent) || !handles.insert(intent.ProfileHandle).second) return Bad();
  }
  return intents;
}

std::vector<DevicePurgeIntent> DeviceRemoteDeleteIntents(const std::string& principal, const DeviceSnapshot& before,
                                                         const DeviceSnapshot& after) {
  if (principal == kUnassigned || !ValidDevicePrincipal(principal)) return {};
  const DeviceCompartment* was = CompartmentOf(before, principal);
  const DeviceCompartment* now = CompartmentOf(after, principal);
  if (!was || !now || was->ScopeKey != now->ScopeKey) return {};
  Result<std::optional<GraphV2>> before_graph = deviceEffectiveGraph(*was);
  Result<std::optional<GraphV2>> after_graph = deviceEffectiveGraph(*now);
  if (!before_graph || !after_graph) return {};

  std::map<std::string, std::string> handles;  // identity key to handle; the last mapping wins
  for (const DeviceMapping& m : now->Mappings.value()) handles[m.Identity.Key()] = m.Handle;
  auto handle_of = [&handles](std::string_view kind, const std::string& id) {
    auto found = handles.find(IdentityKey(kind, id));
    return found == handles.end() ? std::string() : found->second;
  };

  std::vector<DevicePurgeIntent> profile_intents;
  std::set<std::tuple<std::string, std::string, std::string>> covered;
  if (before_graph->has_value() && after_graph->has_value()) {
    for (const auto& [id, record] : (*before_graph)->Records.Profile.value()) {
      if (DeletedRecord(record)) continue;
      const SyncRecord* later = ProfileIn(**after_graph, id);
      if (!later || !DeletedRecord(*later)) continue;
      if (!record.Profile || !record.Profile->Doc.has_value()) continue;
      std::string credential;
      if (!ProfileCredential(*record.Profile, credential)) return {};
      if (credential.empty()) continue;
      DevicePurgeIntent intent;
      intent.ProfileHandle = handle_of("profile", id);
      intent.Principal = principal;
      intent.Scope = now->ScopeKey;
      intent.ProfileLogicalID = id;
      intent.CredentialLogicalID = credential;
      auto device = was->CredentialReferences.value().find(credential);
      if (device != was->CredentialReferences.value().end()) intent.DeviceCredentialID = device->second;
      intent.ExpectedGeneration = after.Generation;
      if (!ValidPurgeIntent(intent)) continue;
      covered.insert({principal, credential, intent.DeviceCredentialID});
      profile_intents.push_back(std::move(intent));
    }
  }

  std::vector<DevicePurgeIntent> credential_intents;
  for (const DeviceLostBinding& lost : deviceLostBindings(before, after)) {
    if (lost.Principal != principal) continue;
    if (covered.count({lost.Principal, lost.LogicalID, lost.DeviceCredentialID})) continue;
    std::string handle = handle_of("credentialMetadata", lost.LogicalID);
    if (handle.empty()) {
      for (const DeviceMapping& m : was->Mappings.value()) {
        if (m.Identity.Kind == "credentialMetadata" && m.Identity.ID == lost.LogicalID) {
          handle = m.Handle;
          break;
        }
      }
    }
    DevicePurgeIntent intent;
    intent.ProfileHandle = handle;
    intent.Principal = principal;
    intent.Scope = now->ScopeKey;
    intent.ProfileLogicalID = lost.LogicalID;
    intent.CredentialLogicalID = lost.LogicalID;
    intent.DeviceCredentialID = lost.DeviceCredentialID;
    intent.ExpectedGeneration = after.Generation;
    if (ValidPurgeIntent(intent)) credential_intents.push_back(std::move(intent));
  }
  profile_intents.insert(profile_intents.end(), std::make_move_iterator(credential_intents.begin()),
                         std::make_move_iterator(credential_intents.end()));
  return profile_intents;
}

Result<PurgeDecision> DeviceIntentCommitted(const DeviceSnapshot& snapshot, const DevicePurgeIntent& intent) {
  const DeviceCompartment* c = CompartmentOf(snapshot, intent.Principal);
  if (!c || c->ScopeKey != intent.Scope) return Bad();
  Result<std::optional<GraphV2>> graph = deviceEffectiveGraph(*c);
  if (!graph) return Fail(graph.error());
  bool profile_live = false;
  if (graph->has_value()) {
    const SyncRecord* record = ProfileIn(**graph, intent.ProfileLogicalID);
    profile_live = record && !DeletedRecord(*record);
  }
  const bool reached = intent.ExpectedGeneration <= snapshot.Generation;
  // Below the intent's generation the deletion may still be on its way to publication: a live
  // profile then proves nothing, and the intent stays pending.
  return PurgeDecision{!profile_live && reached, profile_live && reached};
}

// ---- The purge file ---------------------------------------------------------------------------------

std::string DeviceRepository::purgePath() const { return pf::FolderOf(path_) + "/purge-intents.json"; }

Status DeviceRepository::withPurgeStore(const Context& ctx, const std::function<Status()>& callback) {
  std::lock_guard<std::mutex> lock(mu_);
  if (closed_ || uncertain_ || ctx.Done() || !callback) return Bad();
  Result<pf::PrivateFileLease> lease = pf::AcquirePrivateFileLease(path_);
  if (!lease) return Fail(lease.error());
  Status result = [&]() -> Status {
    if (Status r = refresh(ctx); !r) return r;
    if (key_) {
      if (Status c = ensureCipher(ctx); !c) return c;
    }
    return callback();
  }();
  (void)lease->Close();
  return result;
}

Result<std::vector<DevicePurgeIntent>> DeviceRepository::readPurgeStore() {
  Result<Secret> stored = pf::ReadPrivateFile(purgePath(), kPurgeFileLimit);
  if (!stored) {
    if (Is(stored.error(), pf::ErrNotFound())) return std::vector<DevicePurgeIntent>{};
    return Fail(stored.error());
  }
  return OpenPurgeStore(stored->View());
}

Result<std::vector<DevicePurgeIntent>> DeviceRepository::OpenPurgeStore(ByteView bytes) const {
  if (!aead_) return Bad();
  if (bytes.size() < kPurgeMagic.size() || AsText(bytes).substr(0, kPurgeMagic.size()) != kPurgeMagic ||
      bytes.size() - kPurgeMagic.size() < crypto::kAes256GcmNonceSize + crypto::kAeadTagSize) {
    return Bad();
  }
  Result<Secret> opened = crypto::Aes256GcmOpen(*aead_, bytes.subspan(kPurgeMagic.size(), crypto::kAes256GcmNonceSize),
                                                bytes.subspan(kPurgeMagic.size() + crypto::kAes256GcmNonceSize),
                                                AsBytes(kPurgeMagic));
  if (!opened) return Bad();
  return DecodePurgeIntents(AsText(opened->View()));
}

Result<Bytes> DeviceRepository::sealPurgeStore(const std::vector<DevicePurgeIntent>& intents) {
  if (!aead_) return Bad();
  Result<std::string> text = EncodePurgeIntents(intents);
  if (!text) return Fail(text.error());
  Result<Bytes> sealed = Seal(Context::Background(), kPurgeMagic, AsBytes(*text));
  Wipe(*text);
  return sealed;
}

Status DeviceRepository::writeSealedPurgeStore(ByteView sealed) {
  if (sealed.size() > kPurgeFileLimit) return Fail(ErrFull());
  if (Status w = pf::WritePrivateFile(purgePath(), sealed); !w) return w;
  Result<Secret> back = pf::ReadPrivateFile(purgePath(), kPurgeFileLimit);
  if (!back || back->size() != sealed.size() || !back->Equals(sealed)) return Bad();
  return Ok();
}

Status DeviceRepository::writePurgeStore(const std::vector<DevicePurgeIntent>& intents) {
  Result<Bytes> sealed = sealPurgeStore(intents);
  if (!sealed) return Fail(sealed.error());
  Status s = writeSealedPurgeStore(*sealed);
  Wipe(*sealed);
  return s;
}

// ---- Operations -------------------------------------------------------------------------------------

Status DeviceRepository::PutPurgeIntent(const Context& ctx, const DevicePurgeIntent& intent) {
  if (!ValidPurgeIntent(intent)) return Bad();
  return withPurgeStore(ctx, [&]() -> Status {
    Result<std::vector<DevicePurgeIntent>> list = readPurgeStore();
    if (!list) return Fail(list.error());
    for (const DevicePurgeIntent& recorded : *list) {
      if (recorded.ProfileHandle != intent.ProfileHandle) continue;
      DevicePurgeIntent same = intent;
      same.ExpectedGeneration = recorded.ExpectedGeneration;
      if (same == recorded && intent.ExpectedGeneration >= recorded.ExpectedGeneration) return Ok();
      return Bad();
    }
    if (list->size() >= kPurgeMaxIntents) return Fail(ErrFull());
    list->push_back(intent);
    Result<Bytes> sealed = sealPurgeStore(*list);
    if (!sealed) return Fail(sealed.error());
    Status s = sealed->size() > kPurgePutSealedLimit ? Fail(ErrFull()) : writeSealedPurgeStore(*sealed);
    Wipe(*sealed);
    return s;
  });
}

Result<std::vector<DevicePurgeIntent>> DeviceRepository::PurgeIntents(const Context& ctx) {
  std::vector<DevicePurgeIntent> out;
  Status s = withPurgeStore(ctx, [&]() -> Status {
    Result<std::vector<DevicePurgeIntent>> list = readPurgeStore();
    if (!list) return Fail(list.error());
    out = std::move(*list);
    return Ok();
  });
  if (!s) return Fail(s.error());
  return out;
}

Status DeviceRepository::RemovePurgeIntent(const Context& ctx, const DevicePurgeIntent& intent) {
  return withPurgeStore(ctx, [&]() -> Status {
    Result<std::vector<DevicePurgeIntent>> list = readPurgeStore();
    if (!list) return Fail(list.error());
    auto found = std::find(list->begin(), list->end(), intent);
    if (found == list->end()) return Ok();
    list->erase(found);
    return writePurgeStore(*list);
  });
}

Status DeviceRepository::RemoveLivePurgeIntent(const Context& ctx, const DevicePurgeIntent& intent) {
  return withPurgeStore(ctx, [&]() -> Status {
    Result<std::vector<DevicePurgeIntent>> list = readPurgeStore();
    if (!list) return Fail(list.error());
    auto found = std::find(list->begin(), list->end(), intent);
    if (found == list->end()) return Ok();
    Result<PurgeDecision> decision = DeviceIntentCommitted(state_, *found);
    if (!decision) return Fail(decision.error());
    if (!decision->live) return Bad();
    list->erase(found);
    return writePurgeStore(*list);
  });
}

Status DeviceRepository::RecordRemoteDeleteIntents(const Context& ctx, const std::string& principal,
                                                   const DeviceSnapshot& before) {
  return withPurgeStore(ctx, [&]() -> Status {
    std::vector<DevicePurgeIntent> derived = DeviceRemoteDeleteIntents(principal, before, state_);
    Result<std::vector<DevicePurgeIntent>> list = readPurgeStore();
    if (!list) return Fail(list.error());
    if (derived.empty()) return Ok();
    if (!aead_) return Bad();
    std::size_t estimate = 2;
    std::unordered_set<std::string> handles;
    for (std::size_t i = 0; i < list->size(); ++i) {
      Result<std::string> one = json::EncodeCanonical((*list)[i]);
      if (!one) return Fail(one.error());
      estimate += one->size() + (i ? 1 : 0);
      Wipe(*one);
      handles.insert((*list)[i].ProfileHandle);
    }
    bool appended = false;
    for (DevicePurgeIntent& intent : derived) {
      if (handles.count(intent.ProfileHandle)) continue;
      Result<std::string> one = json::EncodeCanonical(intent);
      if (!one) break;
      const std::size_t length = one->size() + (list->empty() ? 0 : 1);
      Wipe(*one);
      if (list->size() + 1 > kPurgeRemoteMaxIntents ||
          crypto::kAes256GcmNonceSize + estimate + length + crypto::kAeadTagSize + kPurgeMagic.size() >
              kPurgeRemoteSealedLimit) {
        break;
      }
      handles.insert(intent.ProfileHandle);
      list->push_back(std::move(intent));
      estimate += length;
      appended = true;
    }
    if (!appended) return Ok();
    Result<Bytes> sealed = sealPurgeStore(*list);
    if (!sealed) return Fail(sealed.error());
    Status s = sealed->size() > kPurgeRemoteSealedLimit ? Fail(ErrFull()) : writeSealedPurgeStore(*sealed);
    Wipe(*sealed);
    return s;
  });
}

Status DeviceRepository::WithGenerationFence(const Context& ctx, std::uint64_t generation,
                                             const std::function<Status()>& callback) {
  std::lock_guard<std::mutex> lock(mu_);
  if (closed_ || uncertain_ || ctx.Done() || !callback) return Bad();
  Result<pf::PrivateFileLease> lease = pf::AcquirePrivateFileLease(path_);
  if (!lease) return Fail(lease.error());
  Status result = [&]() -> Status {
    if (Status r = refresh(ctx); !r) return r;
    if (state_.Generation != generation) return Fail(ErrGenerationChanged());
    return callback();
  }();
  (void)lease->Close();
  return result;
}

}  // namespace kiv::clients::devicelibrary

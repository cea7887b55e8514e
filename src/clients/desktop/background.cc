// Entering and leaving the background, and the resume offers kept for the sessions that were
// live when the Runtime went to the background.
#include <algorithm>
#include <mutex>
#include <string>
#include <vector>

#include "base/json/json.h"
#include "base/secret/secret.h"
#include "base/sync/signal.h"
#include "clients/desktop/session_list.h"
#include "clients/desktop/session_runtime.h"
#include "clients/engine/diagnostic.h"
#include "clients/library/library.h"
#include "clients/streamsessions/reconnect.h"
#include "clients/vault/store/store.h"

namespace kiv::clients::desktop {

using desktopstate::ResumeOffer;

KIV_DEFINE_SENTINEL(ErrResumeNotAuthorized, "resume requires explicit user authorization")

namespace {

ByteView View(std::string_view text) { return {reinterpret_cast<const std::byte*>(text.data()), text.size()}; }

bool OfferProtocol(std::string_view provider) { return provider == "rdp" || provider == "vnc" || provider == "stream"; }

// The first member whose name equals `name` without regard to ASCII letter case.
const json::Value* MemberOf(const json::Value& object, std::string_view name) {
  const json::Object* members = object.if_object();
  if (!members) return nullptr;
  for (const json::Member& m : *members) {
    if (m.name.size() != name.size()) continue;
    bool same = true;
    for (std::size_t i = 0; i < name.size() && same; ++i) {
      auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
      same = lower(m.name[i]) == lower(name[i]);
    }
    if (same) return &m.value;
  }
  return nullptr;
}

// Offers a warning line to the session diagnostic writer without waiting.
void OfferWarning(std::string format) {
  (void)engine::ProcessSessionTraces().Writer().Emit(std::move(format), {});
}

const json::Limits kResumeLimits{kMaxResumeIntentBytes, 8,
                                 json::DepthRule{json::DepthRule::Scalars::kCount, json::DepthRule::Root::kLevel0}};

}  // namespace

std::string EncodeResumeIntents(const std::vector<ResumeOffer>& offers) {
  json::Array list;
  for (const ResumeOffer& o : offers) {
    json::Object entry;
    entry.push_back(json::Member{"id", json::Value(o.ID)});
    entry.push_back(json::Member{"profileId", json::Value(o.ProfileID)});
    entry.push_back(json::Member{"protocol", json::Value(o.Protocol)});
    entry.push_back(json::Member{"priorGeneration", json::Value(o.PriorGeneration)});
    list.push_back(json::Value(std::move(entry)));
  }
  json::Object record;
  record.push_back(json::Member{"schema", json::Value(std::string(kResumeIntentsSchema))});
  record.push_back(json::Member{"offers", json::Value(std::move(list))});
  json::WriteOptions options;
  options.escape_html = true;
  // Room for everything at once (every character escaped at its longest, six bytes), so that
  // no buffer outgrown on the way is freed holding part of the record.
  std::size_t room = 64;
  for (const ResumeOffer& o : offers) room += 64 + 6 * (o.ID.size() + o.ProfileID.size() + o.Protocol.size());
  std::string out;
  out.reserve(room);
  json::EncodeAppend(out, json::Value(std::move(record)), options);
  return out;
}

Result<std::vector<ResumeOffer>> decodeResumeIntents(ByteView raw) {
  if (raw.empty() || raw.size() > kMaxResumeIntentBytes) return Fail(ErrResumeNotAuthorized());
  Result<json::Value> value = json::DecodeStrict(std::string_view(reinterpret_cast<const char*>(raw.data()), raw.size()),
                                                 kResumeLimits);
  if (!value || !value->is_object()) return Fail(ErrResumeNotAuthorized());
  const json::Value* schema = MemberOf(*value, "schema");
  const json::Value* offers = MemberOf(*value, "offers");
  if (!schema || !schema->if_string() || *schema->if_string() != kResumeIntentsSchema) {
    return Fail(ErrResumeNotAuthorized());
  }
  if (!offers || !offers->if_array() || offers->if_array()->size() > kMaxResumeOffers) {
    return Fail(ErrResumeNotAuthorized());
  }
  std::vector<ResumeOffer> out;
  for (const json::Value& entry : *offers->if_array()) {
    const json::Value* id = MemberOf(entry, "id");
    const json::Value* profile = MemberOf(entry, "profileId");
    const json::Value* protocol = MemberOf(entry, "protocol");
    const json::Value* generation = MemberOf(entry, "priorGeneration");
    if (!id || !id->if_string() || id->if_string()->empty() || !profile || !profile->if_string() ||
        profile->if_string()->empty() || !protocol || !protocol->if_string() ||
        !OfferProtocol(*protocol->if_string()) || !generation) {
      return Fail(ErrResumeNotAuthorized());
    }
    Result<std::uint64_t> prior = generation->ToUint64();
    if (!prior || *prior == 0) return Fail(ErrResumeNotAuthorized());
    for (const ResumeOffer& seen : out) {
      if (seen.ID == *id->if_string()) return Fail(ErrResumeNotAuthorized());
    }
    out.push_back(ResumeOffer{*id->if_string(), *profile->if_string(), *protocol->if_string(), *prior});
  }
  return out;
}

void SessionControl::BeginBackground() {
  Runtime& rt = runtime_;
  std::lock_guard background(rt.backgroundMu);
  std::vector<std::shared_ptr<Document>> documents;
  std::vector<ResumeOffer> offers;
  std::vector<std::shared_ptr<desktopstate::RuzOzarPairingExposure>> exposures;
  std::vector<std::shared_ptr<streamsessions::ruzOzarReconnect>> reconnects;
  {
    std::lock_guard source(rt.mu);
    if (rt.suspended) return;
    rt.suspended = true;
    (void)rt.retireVaultAutoLocked();
    documents.assign(rt.documents.begin(), rt.documents.end());
    bool ids_failed = false;
    // The walk always visits every record, so that every link reconnect is collected, retired
    // and waited for; once an offer id cannot be made, no offer is kept.
    for (const auto& [id, record] : rt.records) {
      if (record->reconnect) {
        reconnects.push_back(std::static_pointer_cast<streamsessions::ruzOzarReconnect>(record->reconnect));
      }
      std::optional<sessions::Snapshot> snap = rt.Sessions ? rt.Sessions->Snapshot(id) : std::nullopt;
      if (ids_failed || !snap || !record->document || !record->document->Current()) continue;
      const bool live = snap->State == sessions::kConnecting || snap->State == sessions::kConnected ||
                        record->reconnect != nullptr;
      if (!live || !OfferProtocol(record->provider) || offers.size() >= kMaxResumeOffers) continue;
      Result<std::string> offer_id = offer_ids_();
      if (!offer_id) {
        ids_failed = true;
        offers.clear();
        continue;
      }
      offers.push_back(ResumeOffer{*offer_id, record->profile, record->provider, snap->Generation});
    }
    exposures.assign(rt.ruzOzarExposures.begin(), rt.ruzOzarExposures.end());
  }
  for (const auto& cycle : reconnects) cycle->retire("stopped", "none");
  for (const auto& exposure : exposures) exposure->Retire();
  std::vector<std::function<Status()>> completions;
  for (const std::shared_ptr<Document>& document : documents) {
    document->Revoke();
    if (rt.Prompts) rt.Prompts->Revoke(document->ID, document->Epoch);
    if (rt.Sessions) {
      std::weak_ptr<Document> weak = document;
      completions.push_back(rt.Sessions->RevokeOwner(document->ID, document->Epoch, [weak] {
        auto held = weak.lock();
        return held && held->Current();
      }));
    }
  }
  {
    std::lock_guard source(rt.mu);
    rt.backgroundOffers = offers;
  }
  rt.backgroundFinished = std::make_shared<sync::Signal>();
  struct JoinState {
    std::mutex mu;
    bool joined = false;
    bool worked = false;
  };
  auto state = std::make_shared<JoinState>();
  std::shared_ptr<sync::Signal> finished = rt.backgroundFinished;
  rt.backgroundJoin = [this, state, completions, exposures, reconnects, documents, offers,
                       finished]() mutable -> Status {
    Runtime& rt = runtime_;
    std::lock_guard join(state->mu);
    if (state->joined) return Ok();
    if (!state->worked) {
      state->worked = true;
      bool close_failed = false;
      for (const auto& complete : completions) {
        if (complete && !complete()) {
          OfferWarning("background session close reported an error after joined completion");
          close_failed = true;
        }
      }
      // A retired cycle's task ends at its next wait; each one has finished before the offers
      // are written and the vault is locked.
      if (before_reconnect_wait_) before_reconnect_wait_();
      for (const auto& cycle : reconnects) (void)cycle->done->Wait(Context::Background());
      for (const auto& exposure : exposures) exposure->Close();
      {
        std::lock_guard source(rt.mu);
        for (const auto& exposure : exposures) rt.ruzOzarExposures.erase(exposure);
      }
      for (const std::shared_ptr<Document>& document : documents) rt.Revoke(document);
      if (close_failed) offers.clear();
      bool suppressed = true;
      const vault::ServiceState vault_state = rt.Vault ? rt.Vault->State() : vault::ServiceState{};
      if (vault_state.Unlocked) {
        std::string encoded = EncodeResumeIntents(offers);
        Status saved = rt.Vault->Update(vault_state.Epoch, [&](vault::Tx& tx) {
          return tx.Put(kResumeIntentsKey, View(encoded));
        });
        Wipe(encoded);
        if (!saved) OfferWarning("background resume metadata could not be saved; offer suppressed");
        suppressed = !saved || close_failed;
      }
      std::lock_guard source(rt.mu);
      rt.backgroundResumeSuppressed = suppressed;
      if (suppressed) rt.backgroundOffers.clear();
    }
    Status locked = rt.custody ? rt.custody->lockRuzOzarVault(rt) : Status(Ok());
    if (locked && rt.Vault) locked = rt.Vault->Lock();
    {
      std::lock_guard background(rt.backgroundMu);
      rt.backgroundError = locked ? std::nullopt : std::optional<Error>(locked.error());
    }
    if (!locked) {
      std::lock_guard source(rt.mu);
      rt.backgroundResumeSuppressed = true;
      rt.backgroundOffers.clear();
      return locked;
    }
    state->joined = true;
    finished->Fire();
    return Ok();
  };
}

Status SessionControl::JoinBackground() {
  std::function<Status()> join;
  {
    std::lock_guard background(runtime_.backgroundMu);
    join = runtime_.backgroundJoin;
  }
  return join ? join() : Ok();
}

void SessionControl::Foreground() {
  Runtime& rt = runtime_;
  std::lock_guard background(rt.backgroundMu);
  if (rt.backgroundFinished && !rt.backgroundFinished->Fired()) return;
  if (rt.backgroundError) return;
  {
    std::lock_guard source(rt.mu);
    if (!rt.closed) rt.suspended = false;
  }
  if (rt.Focus) rt.Focus->Foreground();
}

void SessionControl::Inactive() {
  // No canvas host exists on this platform, so nothing is suspended beside the input owner.
  if (runtime_.Focus) runtime_.Focus->Background();
}

void SessionControl::ActiveInput() {
  {
    std::lock_guard source(runtime_.mu);
    if (runtime_.suspended || runtime_.closed) return;
  }
  if (runtime_.Focus) runtime_.Focus->Foreground();
}

Status SessionControl::PrepareBackgroundResume(const std::shared_ptr<Document>& document) {
  if (Status admitted = runtime_.admit(document); !admitted) return admitted;
  const vault::ServiceState state = runtime_.Vault->State();
  if (!state.Unlocked) return Fail(vault::ErrLocked());
  struct Candidate {
    std::string profile;
    std::string protocol;
    std::uint64_t generation = 0;
  };
  std::vector<Candidate> candidates;
  {
    std::lock_guard source(runtime_.mu);
    for (const auto& [id, record] : runtime_.records) {
      if (!sessionBelongsTo(document, record)) continue;
      if (record->provider != providers::kRDP && record->provider != providers::kVNC &&
          record->provider != providers::kStream) {
        continue;
      }
      std::optional<sessions::Snapshot> snap = runtime_.Sessions ? runtime_.Sessions->Snapshot(id) : std::nullopt;
      if (!snap || (snap->State != sessions::kConnecting && snap->State != sessions::kConnected)) continue;
      candidates.push_back({record->profile, record->provider, snap->Generation});
    }
  }
  std::vector<ResumeOffer> offers;
  for (const Candidate& c : candidates) {
    Result<std::string> offer_id = offer_ids_();
    if (!offer_id) return Fail(desktopstate::ErrDocumentAuthorityRevoked());
    offers.push_back(ResumeOffer{*offer_id, c.profile, c.protocol, c.generation});
  }
  std::string encoded = EncodeResumeIntents(offers);
  Status committed = document->Commit([&]() -> Status {
    return runtime_.Vault->Update(state.Epoch, [&](vault::Tx& tx) { return tx.Put(kResumeIntentsKey, View(encoded)); });
  });
  Wipe(encoded);
  return committed;
}

Status SessionControl::PrepareAllBackgroundResumes() {
  std::vector<std::shared_ptr<Document>> documents;
  {
    std::lock_guard source(runtime_.mu);
    for (const std::shared_ptr<Document>& d : runtime_.documents) {
      if (d->Current()) documents.push_back(d);
    }
  }
  std::vector<Error> errors;
  for (const std::shared_ptr<Document>& d : documents) {
    if (Status prepared = PrepareBackgroundResume(d); !prepared) errors.push_back(prepared.error());
  }
  if (errors.empty()) return Ok();
  return Fail(Error::Join(std::move(errors)));
}

Result<std::vector<ResumeOffer>> SessionControl::ResumeOffers(const std::shared_ptr<Document>& document) {
  if (Status admitted = runtime_.admit(document); !admitted) return Fail(admitted.error());
  const vault::ServiceState state = runtime_.Vault->State();
  if (!state.Unlocked) return Fail(vault::ErrLocked());
  std::vector<ResumeOffer> offers;
  Status read = runtime_.Vault->Read(state.Epoch, [&](vault::Store& store) -> Status {
    return store.View(kResumeIntentsKey, [&](ByteView raw) -> Status {
      Result<std::vector<ResumeOffer>> decoded = decodeResumeIntents(raw);
      if (!decoded) return Fail(decoded.error());
      offers = std::move(*decoded);
      return Ok();
    });
  });
  if (!read && Is(read.error(), vault::ErrRecordMissing())) return std::vector<ResumeOffer>{};
  if (!read) return Fail(read.error());
  std::lock_guard spent(spent_mu_);
  std::erase_if(offers, [&](const ResumeOffer& o) { return spent_.contains(o.ID); });
  return offers;
}

Result<ResumeOffer> SessionControl::ConsumeResumeOffer(const std::shared_ptr<Document>& document,
                                                       const std::string& offer_id, bool authorized) {
  if (!authorized || offer_id.empty()) return Fail(ErrResumeNotAuthorized());
  {
    std::lock_guard spent(spent_mu_);
    if (spent_.contains(offer_id)) return Fail(ErrResumeNotAuthorized());
  }
  if (Status admitted = runtime_.admit(document); !admitted) return Fail(admitted.error());
  const vault::ServiceState state = runtime_.Vault->State();
  if (!state.Unlocked) return Fail(vault::ErrLocked());
  ResumeOffer taken;
  Status committed = document->Commit([&]() -> Status {
    return runtime_.Vault->Update(state.Epoch, [&](vault::Tx& tx) -> Status {
      std::optional<vault::RecordValue> stored = tx.Get(kResumeIntentsKey);
      if (!stored) return Fail(ErrResumeNotAuthorized());
      Result<std::vector<ResumeOffer>> offers = decodeResumeIntents(stored->bytes.View());
      if (!offers) return Fail(offers.error());
      auto found = std::find_if(offers->begin(), offers->end(), [&](const ResumeOffer& o) { return o.ID == offer_id; });
      if (found == offers->end()) return Fail(ErrResumeNotAuthorized());
      taken = *found;
      offers->erase(found);
      std::string encoded = EncodeResumeIntents(*offers);
      Status put = tx.Put(kResumeIntentsKey, View(encoded));
      Wipe(encoded);
      return put;
    });
  });
  if (!committed) return Fail(committed.error());
  return taken;
}

void SessionControl::reloadBackgroundOffers(const std::shared_ptr<Document>& document) {
  Runtime& rt = runtime_;
  const vault::ServiceState state = rt.Vault ? rt.Vault->State() : vault::ServiceState{};
  {
    std::lock_guard source(rt.mu);
    if (rt.backgroundResumeSuppressed || !state.Unlocked) {
      rt.backgroundOffersEpoch = 0;
      rt.backgroundOffers.clear();
      return;
    }
    if (state.Epoch == rt.backgroundOffersEpoch) return;
  }
  // The vault is read with the source lock released; what changed meanwhile is checked after.
  Result<std::vector<ResumeOffer>> stored = ResumeOffers(document);
  std::lock_guard source(rt.mu);
  if (!stored || rt.backgroundResumeSuppressed || rt.suspended) {
    rt.backgroundOffers.clear();
    return;
  }
  rt.backgroundOffersEpoch = state.Epoch;
  rt.backgroundOffers = std::move(*stored);
}

Status SessionControl::consumeBackgroundProfileResume(const std::shared_ptr<Document>& document,
                                                      const std::string& profile_id) {
  std::string offer_id;
  {
    std::lock_guard source(runtime_.mu);
    for (const ResumeOffer& o : runtime_.backgroundOffers) {
      if (o.ProfileID == profile_id) {
        offer_id = o.ID;
        break;
      }
    }
  }
  if (offer_id.empty()) return Ok();
  // Connecting the profile is the user's explicit authorisation of its offer. The connect goes
  // on whatever the outcome; an offer left in the stored record is spent here all the same, so
  // that the profile is not offered for a resume it no longer needs.
  if (!ConsumeResumeOffer(document, offer_id, true)) {
    std::lock_guard spent(spent_mu_);
    spent_.insert(offer_id);
  }
  std::lock_guard source(runtime_.mu);
  std::erase_if(runtime_.backgroundOffers, [&](const ResumeOffer& o) { return o.ID == offer_id; });
  return Ok();
}

}  // namespace kiv::clients::desktop

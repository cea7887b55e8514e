#include "clients/accountcomposition/profile_delete.h"

#include <algorithm>
#include <array>
#include <string>
#include <utility>

#include "clients/credentials/records.h"
#include "clients/profile/metadata.h"
#include "clients/prompts/prompts.h"
#include "clients/sessions/manager.h"
#include "clients/vault/store/store.h"

namespace kiv::clients::accountcomposition {

KIV_DEFINE_SENTINEL(ErrProfileSessionCloseFailed, "profile session close failed")
KIV_DEFINE_SENTINEL(ErrInvalidProfileDelete, "invalid profile delete")
KIV_DEFINE_SENTINEL(ErrProfileDeleteRefused, "profile delete refused")

namespace {

// The source lock as plain map work: no change of its currentness frontier.
class MapLock {
 public:
  explicit MapLock(desktopstate::Runtime& runtime) : runtime_(runtime) { runtime_.mu.ReadLock(); }
  ~MapLock() { runtime_.mu.ReadUnlock(); }
  MapLock(const MapLock&) = delete;
  MapLock& operator=(const MapLock&) = delete;

 private:
  desktopstate::Runtime& runtime_;
};

// Whether err is, or wraps, an error of one of the texts.
bool Matches(const Error& err, std::initializer_list<std::string_view> texts) {
  for (std::string_view text : texts) {
    if (err.Text() == text) return true;
  }
  for (const Error& cause : err.Causes()) {
    if (Matches(cause, texts)) return true;
  }
  return false;
}

bool MatchesContext(const Error& err) {
  if (Is(err, Canceled()) || Is(err, DeadlineExceeded())) return true;
  for (const Error& cause : err.Causes()) {
    if (MatchesContext(cause)) return true;
  }
  return false;
}

struct ErrorClass {
  std::uint8_t number;
  std::initializer_list<std::string_view> texts;
};

}  // namespace

Error RefuseProfileDelete(std::uint8_t stage, const Error& cause) {
  if (IsProfileDeleteRefusal(cause)) return cause;
  return Error::WithCause(std::string(ErrProfileDeleteRefused().Text()), cause)
      .WithPayload(desktopstate::profileDeleteRefusal{stage});
}

bool IsProfileDeleteRefusal(const Error& err) { return As<desktopstate::profileDeleteRefusal>(err) != nullptr; }

std::int64_t RefusalStage(const Error& err) {
  const auto* refusal = As<desktopstate::profileDeleteRefusal>(err);
  return refusal ? refusal->Stage : 0;
}

std::uint8_t deleteErrorEnum(const std::optional<Error>& err) {
  if (!err) return 0;
  if (MatchesContext(*err)) return 13;
  static const std::array<ErrorClass, 11> kClasses = {{
      {2, {"DOCUMENT_AUTHORITY_REVOKED", "not-signed-in/session-lapsed"}},
      {3, {"LIBRARY_REVISION_CONFLICT", "device library generation changed"}},
      {4, {"vault locked"}},
      {5, {"vault record missing"}},
      {6, {"vault storage failure"}},
      {7, {"ruri unavailable"}},
      {8, {"ruri pairing stale"}},
      {9, {"invalid library", "invalid profile delete"}},
      {10, {"invalid device library state"}},
      {11, {"profile local trust cleanup pending", "profile credential cleanup pending"}},
      {12, {"profile session close failed"}},
  }};
  for (const ErrorClass& c : kClasses) {
    if (Matches(*err, c.texts)) return c.number;
  }
  if (Matches(*err, {"WORKSPACE_MUTATION_NOT_ADMITTED"})) return 14;
  return 1;
}

DeleteTrace::DeleteTrace(const Context& ctx) : trace_(clientdiagnostics::With(&ctx, 1)) {}

clientdiagnostics::Row BoundaryRowOf(const DeleteDiagnosticRow& row) {
  auto field = [&row](const char* name) -> std::uint64_t {
    auto it = row.fields.find(name);
    return it == row.fields.end() ? 0 : it->second;
  };
  clientdiagnostics::Row out;
  out.Stage = static_cast<std::uint8_t>(row.stage);
  out.Error = static_cast<std::uint8_t>(row.error);
  out.Expected = row.expected;
  out.Current = row.current;
  out.CommitKnown = row.commit_known;
  out.Tombstoned = row.tombstoned;
  // The recorder drops a row whose small members are out of their ranges.
  out.Cause = static_cast<std::uint8_t>(std::min<std::uint64_t>(field("cause"), 255));
  out.PinState = static_cast<std::uint8_t>(std::min<std::uint64_t>(field("pin_state"), 255));
  out.Cleanup = static_cast<std::uint8_t>(std::min<std::uint64_t>(field("cleanup"), 255));
  out.CapturedEpoch = field("captured_epoch");
  out.CurrentEpoch = field("current_epoch");
  out.VaultUnlocked = field("vault_unlocked") != 0;
  return out;
}

void DeleteTrace::record(DeleteDiagnosticRow row) {
  if (row.stage == 0 || row.stage > 31 || row.error > 14 || row.expected > kMaxSafeInteger ||
      row.current > kMaxSafeInteger) {
    return;
  }
  if (trace_) clientdiagnostics::Record(&*trace_, BoundaryRowOf(row));
  std::lock_guard lock(mu_);
  rows_.push_back(std::move(row));
}

std::vector<DeleteDiagnosticRow> DeleteTrace::rows() const {
  std::lock_guard lock(mu_);
  return rows_;
}

void deleteDiagnostic(DeleteTrace* trace, std::uint8_t stage, const std::optional<Error>& err, std::uint64_t expected,
                      std::uint64_t current, bool commit_known, bool tombstoned,
                      std::map<std::string, std::uint64_t> fields) {
  if (!trace) return;
  trace->record(DeleteDiagnosticRow{stage, deleteErrorEnum(err), expected, current, commit_known, tombstoned,
                                    std::move(fields)});
}

deleteRuntimeResult NewDeleteResult(const std::string& profile_id, std::uint64_t revision) {
  deleteRuntimeResult r;
  r.DeleteProfileResult.ProfileID = profile_id;
  r.DeleteProfileResult.Revision = revision;
  r.DeleteProfileResult.Outcome = library::DeleteOutcome::kAlreadyAbsent;
  r.DeleteProfileResult.CredentialDisposition = library::CredentialDisposition::kNotPresent;
  return r;
}

std::string DispositionText(const deleteRuntimeResult& result) {
  if (result.device_disposition) return *result.device_disposition;
  return std::string(library::CredentialDispositionText(result.DeleteProfileResult.CredentialDisposition));
}

std::function<void()> lockCredential(desktopstate::Runtime& runtime, const std::string& credential_id) {
  std::shared_ptr<std::mutex> gate;
  {
    MapLock lock(runtime);
    std::shared_ptr<std::mutex>& slot = runtime.credentialGates[credential_id];
    if (!slot) slot = std::make_shared<std::mutex>();
    gate = slot;
  }
  gate->lock();
  // The release function keeps its copy of the gate only until it runs: copies of the function
  // left behind must not hold the gate in the map.
  auto held = std::make_shared<std::shared_ptr<std::mutex>>(std::move(gate));
  return [&runtime, credential_id, held] {
    std::shared_ptr<std::mutex> mine = std::move(*held);
    if (!mine) return;
    mine->unlock();
    // Copies are only taken under the Runtime's lock, so a count of two there (the map's and
    // this one) means nobody else waits on it: the map keeps no gate for a credential no one
    // holds.
    MapLock lock(runtime);
    auto it = runtime.credentialGates.find(credential_id);
    if (it != runtime.credentialGates.end() && it->second == mine && mine.use_count() == 2) {
      runtime.credentialGates.erase(it);
    }
  };
}

Result<std::vector<std::shared_ptr<desktopstate::sessionMeta>>> beginProfileDelete(desktopstate::Runtime& runtime,
                                                                                  const std::string& profile_id) {
  MapLock lock(runtime);
  if (runtime.closed || runtime.deleting.contains(profile_id)) return Fail(ErrProfileSessionCloseFailed());
  runtime.deleting[profile_id] = true;
  std::vector<std::shared_ptr<desktopstate::sessionMeta>> out;
  for (const auto& [id, meta] : runtime.records) {
    // A link session's reconnect cycle is retired here once link sessions exist in this build;
    // `reconnect` is never set so far.
    if (meta && meta->profile == profile_id) out.push_back(meta);
  }
  return out;
}

void endProfileDelete(desktopstate::Runtime& runtime, const std::string& profile_id) {
  MapLock lock(runtime);
  runtime.deleting.erase(profile_id);
}

bool ProfileDeleting(desktopstate::Runtime& runtime, const std::string& profile_id) {
  MapLock lock(runtime);
  return runtime.deleting.contains(profile_id);
}

SessionCloseResult closeProfileSessions(desktopstate::Runtime& runtime,
                                        const std::vector<std::shared_ptr<desktopstate::sessionMeta>>& sessions) {
  SessionCloseResult out;
  for (const std::shared_ptr<desktopstate::sessionMeta>& meta : sessions) {
    if (!runtime.Sessions) {
      out.status = Fail(ErrProfileSessionCloseFailed());
      return out;
    }
    std::optional<sessions::Snapshot> snapshot = runtime.Sessions->Snapshot(meta->id);
    if (!snapshot || snapshot->State == "closed" || snapshot->State == "failed") continue;
    const std::shared_ptr<desktopstate::Document>& document = meta->document;
    if (!document) {
      out.status = Fail(ErrProfileSessionCloseFailed());
      return out;
    }
    std::weak_ptr<desktopstate::Document> weak = document;
    auto current = [weak] {
      std::shared_ptr<desktopstate::Document> d = weak.lock();
      return d && d->Current();
    };
    if (runtime.Prompts) {
      prompts::Owner prompt_owner;
      prompt_owner.Document = document->ID;
      prompt_owner.Session = meta->id;
      prompt_owner.Epoch = document->Epoch;
      prompt_owner.Generation = snapshot->Generation;
      prompt_owner.Current = current;
      runtime.Prompts->Disconnect(prompt_owner);
    }
    sessions::Owner owner{document->ID, document->Epoch, current};
    if (snapshot->State == "connected") {
      Result<std::shared_ptr<engine::Handle>> handle = runtime.Sessions->OwnedHandle(owner, meta->id, snapshot->Generation);
      if (!handle || !*handle || !(*handle)->Close()) {
        out.status = Fail(ErrProfileSessionCloseFailed());
        return out;
      }
    }
    if (Status s = runtime.Sessions->DisconnectCompleted(document->Context(), owner, meta->id, snapshot->Generation);
        !s) {
      out.status = Fail(ErrProfileSessionCloseFailed().Because(s.error()));
      return out;
    }
    ++out.closed;
  }
  MapLock lock(runtime);
  for (const std::shared_ptr<desktopstate::sessionMeta>& meta : sessions) {
    auto it = runtime.records.find(meta->id);
    if (it != runtime.records.end() && it->second == meta) runtime.records.erase(it);
  }
  return out;
}

ProfileCredentialLookup profileCredential(const std::string& profile_id, const profile::LibrarySnapshot& library) {
  ProfileCredentialLookup out;
  for (const profile::ConnectionProfile& p : library.Profiles) {
    Result<profile::ConnectionProfileMetadata> m = profile::ConnectionProfileMetadataOf(&p);
    if (!m || m->ID != profile_id) continue;
    out.found = true;
    const profile::ConnectionProfileFields* fields = library::FieldsOf(p);
    if (fields && fields->Credential.has_value()) out.credential_id = fields->Credential.value().CredentialID;
    return out;
  }
  return out;
}

Result<bool> credentialPresent(vault::Service* vault, const std::string& credential_id) {
  if (credential_id.empty()) return false;
  if (!vault) return Fail(vault::ErrLocked());
  const std::uint64_t epoch = vault->State().Epoch;
  Status used = vault->Read(epoch, [&](vault::Store& store) {
    return credentials::Use(&store, credential_id,
                            [](const credentials::Material&, const profile::CredentialMetadata&) { return Ok(); });
  });
  if (used) return true;
  if (Is(used.error(), vault::ErrRecordMissing())) return false;
  return Fail(used.error());
}

}  // namespace kiv::clients::accountcomposition

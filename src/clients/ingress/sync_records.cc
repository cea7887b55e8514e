#include "clients/ingress/sync_records.h"

#include <algorithm>
#include <array>
#include <cctype>
#include <initializer_list>
#include <set>
#include <utility>

#include "base/encoding/encoding.h"
#include "base/encoding/utf8.h"
#include "base/json/json.h"

namespace kiv::clients::ingress {
namespace {

using StringList = std::initializer_list<std::string_view>;

bool OneOf(std::string_view v, StringList list) { return std::find(list.begin(), list.end(), v) != list.end(); }
template <std::size_t N>
bool OneOf(std::string_view v, const std::string_view (&list)[N]) {
  return std::find(std::begin(list), std::end(list), v) != std::end(list);
}

constexpr std::string_view kActions[] = {"enable",        "disable",        "cloneLocal",     "deleteAccount",
                                 "restoreRecord", "bindCredential", "repairConflict", "abandonConflict"};
constexpr std::string_view kRecordTypes[] = {"tag",      "broker",   "folder",             "profile",
                                     "favorite", "template", "credentialMetadata", "providerFolderOverlay"};
constexpr std::string_view kDeletionStates[] = {"none",      "deleting",         "fenced",           "primaryPurging",
                                        "dataPurged", "identityDeleting", "retentionPending", "complete"};
constexpr std::string_view kConflictActions[] = {"restoreRecord", "repairConflict", "abandonConflict"};
constexpr std::string_view kRootKinds[] = {"profile", "providerFolderOverlay"};

Error Refused() { return ErrSignedSyncLandingUnavailable(); }

std::size_t CodePoints(std::string_view s) {
  std::size_t n = 0;
  for (unsigned char c : s) n += (c & 0xC0) != 0x80;
  return n;
}

Result<json::Value> DecodeBounded(std::string_view bytes, std::size_t max_bytes) {
  return json::DecodeStrict(bytes, json::Limits(max_bytes, 64, {json::DepthRule::Scalars::kDoNotCount,
                                                                json::DepthRule::Root::kLevel0}));
}

// Reads one object strictly: every member must be declared; each typed read refuses a value of
// another kind. A null value reads as absent.
class Strict {
 public:
  Strict(const json::Value& v, StringList declared) {
    object_ = v.if_object();
    if (!object_) {
      ok_ = false;
      return;
    }
    for (const auto& m : *object_) {
      if (!OneOf(m.name, declared)) ok_ = false;
    }
  }
  bool ok() const { return ok_; }
  const json::Value* Get(std::string_view name) const {
    if (!object_) return nullptr;
    const json::Value* v = nullptr;
    for (const auto& m : *object_) {
      if (m.name == name) v = &m.value;
    }
    return v && !v->is_null() ? v : nullptr;
  }
  bool Has(std::string_view name) const { return Get(name) != nullptr; }
  void Text(std::string_view name, std::string& out) {
    if (const auto* v = Get(name)) {
      if (const auto* s = v->if_string()) {
        out = *s;
      } else {
        ok_ = false;
      }
    }
  }
  void Text(std::string_view name, std::optional<std::string>& out) {
    if (Has(name)) {
      out.emplace();
      Text(name, *out);
    }
  }
  void U64(std::string_view name, std::uint64_t& out) {
    if (const auto* v = Get(name)) {
      auto n = v->ToUint64();
      if (n) {
        out = *n;
      } else {
        ok_ = false;
      }
    }
  }
  void Bool(std::string_view name, bool& out) {
    if (const auto* v = Get(name)) {
      if (const bool* b = v->if_bool()) {
        out = *b;
      } else {
        ok_ = false;
      }
    }
  }
  template <class T, class F>
  void List(std::string_view name, std::vector<T>& out, F decode) {
    if (const auto* v = Get(name)) {
      const json::Array* a = v->if_array();
      if (!a) {
        ok_ = false;
        return;
      }
      for (const auto& e : *a) {
        auto item = decode(e);
        if (!item) {
          ok_ = false;
          return;
        }
        out.push_back(std::move(*item));
      }
    }
  }
  void Fail() { ok_ = false; }

 private:
  const json::Object* object_ = nullptr;
  bool ok_ = true;
};

Result<std::string> DecodeText(const json::Value& v) {
  if (const auto* s = v.if_string()) return *s;
  return kiv::Fail(Refused());
}

Result<SyncV3CloneRoot> DecodeRoot(const json::Value& v) {
  Strict r(v, {"kind", "id"});
  SyncV3CloneRoot root;
  r.Text("kind", root.Kind);
  r.Text("id", root.ID);
  if (!r.ok()) return kiv::Fail(Refused());
  return root;
}

Result<SyncV3CloneCounts> DecodeCounts(const json::Value& v) {
  Strict r(v, {"profile", "folder", "tag", "favorite", "template", "broker", "credentialMetadata",
               "providerFolderOverlay"});
  SyncV3CloneCounts c;
  r.U64("profile", c.Profile);
  r.U64("folder", c.Folder);
  r.U64("tag", c.Tag);
  r.U64("favorite", c.Favorite);
  r.U64("template", c.Template);
  r.U64("broker", c.Broker);
  r.U64("credentialMetadata", c.CredentialMetadata);
  r.U64("providerFolderOverlay", c.ProviderFolderOverlay);
  if (!r.ok()) return kiv::Fail(Refused());
  return c;
}

bool CountsWithin(const SyncV3CloneCounts& c, std::uint64_t bound) {
  for (std::uint64_t v : {c.Profile, c.Folder, c.Tag, c.Favorite, c.Template, c.Broker, c.CredentialMetadata,
                          c.ProviderFolderOverlay}) {
    if (v > bound) return false;
  }
  return true;
}

bool RootsValid(const std::vector<SyncV3CloneRoot>& roots) {
  std::set<std::pair<std::string, std::string>> seen;
  for (const auto& root : roots) {
    if (!OneOf(root.Kind, kRootKinds) || !validSyncV3Text(root.ID, 255)) return false;
    if (!seen.insert({root.Kind, root.ID}).second) return false;
  }
  return true;
}

json::Value U64(std::uint64_t v) { return json::Value(v); }

json::Value RootValue(const SyncV3CloneRoot& r) {
  return json::Value(json::Object{{"kind", json::Value(r.Kind)}, {"id", json::Value(r.ID)}});
}

json::Value RootsValue(const std::vector<SyncV3CloneRoot>& roots) {
  json::Array a;
  for (const auto& r : roots) a.push_back(RootValue(r));
  return json::Value(std::move(a));
}

const json::Value* Member(const json::Object& o, std::string_view name) {
  for (const auto& m : o) {
    if (m.name == name) return &m.value;
  }
  return nullptr;
}

// The exact member set a command's request must carry.
std::vector<std::string_view> RequestMembers(std::string_view command, std::string_view action) {
  if (command == "sync.page") return {"contextGeneration", "requestNonce", "kind"};
  if (command == "sync.settle") return {"contextGeneration", "requestNonce", "intentId", "decision"};
  if (command == "sync.prepare") {
    if (action == "cloneLocal") return {"contextGeneration", "requestNonce", "action", "selection"};
    if (OneOf(action, kConflictActions)) return {"contextGeneration", "requestNonce", "action", "selectionIds"};
    return {"contextGeneration", "requestNonce", "action"};
  }
  return {"contextGeneration", "requestNonce"};
}

}  // namespace

const std::vector<SyncV3CommandRow>& SyncV3CommandTable() {
  static const std::vector<SyncV3CommandRow> rows = {
      {"sync.status", "ipc.desktop-connect-v3.sync-status", 0xC3030024, "SyncStatus"},
      {"sync.page", "ipc.desktop-connect-v3.sync-page", 0xC3030025, "SyncPage"},
      {"sync.prepare", "ipc.desktop-connect-v3.sync-prepare", 0xC3030026, "SyncPrepare"},
      {"sync.settle", "ipc.desktop-connect-v3.sync-settle", 0xC3030027, "SyncSettle"},
      {"sync.now", "ipc.desktop-connect-v3.sync-now", 0xC3030028, "SyncNow"},
      {"account.deleteStatus", "ipc.desktop-connect-v3.account-deleteStatus", 0xC3030029, "AccountDeleteStatus"},
  };
  return rows;
}

std::optional<SyncV3CommandRow> SyncV3CommandFor(std::string_view command) {
  for (const auto& row : SyncV3CommandTable()) {
    if (row.Command == command) return row;
  }
  return std::nullopt;
}

bool validSyncV3Text(std::string_view text, std::size_t n) {
  if (text.empty() || !encoding::IsValidUtf8(text) || CodePoints(text) > n) return false;
  return text.find_first_of(std::string_view("\0\r\n", 3)) == std::string_view::npos;
}

bool validSyncV3Label(std::string_view text) { return text.empty() || validSyncV3Text(text, 256); }

bool canonicalSyncV3ID(std::string_view text) {
  if (text.size() != 22) return false;
  auto bytes = encoding::Base64UrlDecode(text);
  return bytes && bytes->size() == 16 && encoding::Base64UrlEncode(*bytes) == text;
}

bool ValidSyncV3Digest(std::string_view text) {
  return text.size() == 64 &&
         std::all_of(text.begin(), text.end(), [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

bool syncV3AuthoritySafe(const json::Value& value) {
  static constexpr std::string_view kForbidden[] = {"token",    "rawprincipal", "blob",        "etag",     "grant",
                                            "restoregrant", "binding",  "bindings",    "credential",
                                            "credentials",  "password", "secret",      "proof",
                                            "bearer",       "principal"};
  if (const auto* o = value.if_object()) {
    for (const auto& m : *o) {
      std::string lower(m.name);
      for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
      if (OneOf(lower, kForbidden)) return false;
      if (!syncV3AuthoritySafe(m.value)) return false;
    }
  } else if (const auto* a = value.if_array()) {
    for (const auto& e : *a) {
      if (!syncV3AuthoritySafe(e)) return false;
    }
  }
  return true;
}

bool SyncV3DeletionStatus::Complete() const { return State == "complete" && validSyncV3Timestamp(completed_at); }

Status rejectSyncV3DuplicateJSON(std::string_view bytes) {
  auto v = DecodeBounded(bytes, bytes.size());
  if (!v) return kiv::Fail(v.error());
  return Ok();
}

Result<syncV3Command> DecodeSyncV3Command(std::string_view bytes) {
  auto v = DecodeBounded(bytes, kMaxSyncCommandBytes);
  if (!v) return kiv::Fail(Refused());
  Strict r(*v, {"v", "messageType", "opId", "command", "request"});
  syncV3Command c;
  r.U64("v", c.V);
  r.Text("messageType", c.MessageType);
  r.Text("opId", c.OpID);
  r.Text("command", c.Command);
  if (const auto* req = r.Get("request")) {
    if (const auto* o = req->if_object()) {
      c.Request = *o;
    } else {
      r.Fail();
    }
  }
  if (!r.ok()) return kiv::Fail(Refused());
  return c;
}

Result<SyncV3PageRequest> decodeSyncV3PageRequest(const json::Object& request) {
  SyncV3PageRequest out;
  const json::Value* kind = Member(request, "kind");
  if (!kind || !kind->is_string() || !OneOf(*kind->if_string(), {"pending", "conflicts"})) return kiv::Fail(Refused());
  out.Kind = *kind->if_string();
  if (const json::Value* cursor = Member(request, "cursor")) {
    if (!cursor->is_string() || !validSyncV3Text(*cursor->if_string(), 128)) return kiv::Fail(Refused());
    out.Cursor = *cursor->if_string();
  }
  return out;
}

Result<SyncV3PrepareRequest> decodeSyncV3PrepareRequest(const json::Object& request) {
  SyncV3PrepareRequest out;
  const json::Value* action = Member(request, "action");
  if (!action || !action->is_string() || !OneOf(*action->if_string(), kActions)) return kiv::Fail(Refused());
  out.Action = *action->if_string();
  bool has_ids = false;
  if (const json::Value* ids = Member(request, "selectionIds")) {
    const json::Array* a = ids->if_array();
    if (!a || a->empty() || a->size() > 32) return kiv::Fail(Refused());
    std::set<std::string> seen;
    for (const auto& e : *a) {
      const std::string* s = e.if_string();
      if (!s || !validSyncV3Text(*s, 255) || !seen.insert(*s).second) return kiv::Fail(Refused());
      out.SelectionIDs.push_back(*s);
    }
    has_ids = true;
  }
  if (const json::Value* sel = Member(request, "selection")) {
    Strict r(*sel, {"mode", "roots"});
    SyncV3CloneSelection s;
    r.Text("mode", s.Mode);
    r.List("roots", s.Roots, DecodeRoot);
    if (!r.ok()) return kiv::Fail(Refused());
    const bool shape = (s.Mode == "roots" && !s.Roots.empty() && s.Roots.size() <= 256) ||
                       (s.Mode == "allBookmarksAndOrganization" && s.Roots.empty());
    if (!shape || !RootsValid(s.Roots)) return kiv::Fail(Refused());
    out.Selection = std::move(s);
  }
  if ((out.Action == "cloneLocal") != out.Selection.has_value()) return kiv::Fail(Refused());
  if (OneOf(out.Action, kConflictActions) != has_ids) return kiv::Fail(Refused());
  return out;
}

Status ValidateSyncV3LandingCommand(std::string_view bytes, std::string_view operation) {
  if (bytes.empty() || bytes.size() > kMaxSyncCommandBytes) return kiv::Fail(Refused());
  auto value = DecodeBounded(bytes, kMaxSyncCommandBytes);
  if (!value || !syncV3AuthoritySafe(*value)) return kiv::Fail(Refused());
  auto command = DecodeSyncV3Command(bytes);
  if (!command || command->V != 3 || command->MessageType != "command" || !validSyncV3Text(command->OpID, 128)) {
    return kiv::Fail(Refused());
  }
  auto row = SyncV3CommandFor(command->Command);
  if (!row || row->Operation != operation) return kiv::Fail(Refused());
  std::string action;
  if (command->Command == "sync.prepare") {
    const json::Value* a = Member(command->Request, "action");
    if (!a || !a->is_string() || !OneOf(*a->if_string(), kActions)) return kiv::Fail(Refused());
    action = *a->if_string();
  }
  std::vector<std::string_view> wanted = RequestMembers(command->Command, action);
  std::vector<std::string_view> optional;
  if (command->Command == "sync.page") optional.push_back("cursor");
  for (std::string_view name : wanted) {
    if (!Member(command->Request, name)) return kiv::Fail(Refused());
  }
  for (const auto& m : command->Request) {
    if (std::find(wanted.begin(), wanted.end(), m.name) == wanted.end() &&
        std::find(optional.begin(), optional.end(), m.name) == optional.end()) {
      return kiv::Fail(Refused());
    }
  }
  auto generation = Member(command->Request, "contextGeneration")->ToUint64();
  if (!generation || *generation < 1 || *generation > kMaxSafeInteger) return kiv::Fail(Refused());
  const json::Value* nonce = Member(command->Request, "requestNonce");
  if (!nonce->is_string() || !validSyncV3Text(*nonce->if_string(), 128)) return kiv::Fail(Refused());
  if (command->Command == "sync.prepare") {
    if (auto decoded = decodeSyncV3PrepareRequest(command->Request); !decoded) return kiv::Fail(decoded.error());
  }
  return Ok();
}

Result<SyncV3Status> DecodeSyncV3Status(const json::Value& value) {
  Strict r(value, {"state", "requestedEnabled", "pendingCount", "conflictCount", "snapshotGeneration",
                   "lastSuccessAt", "failureCode"});
  SyncV3Status s;
  r.Text("state", s.State);
  r.Bool("requestedEnabled", s.RequestedEnabled);
  r.U64("pendingCount", s.PendingCount);
  r.U64("conflictCount", s.ConflictCount);
  r.U64("snapshotGeneration", s.SnapshotGeneration);
  r.Text("lastSuccessAt", s.LastSuccessAt);
  r.Text("failureCode", s.FailureCode);
  if (!r.ok()) return kiv::Fail(Refused());
  return s;
}

Result<SyncV3Page> DecodeSyncV3Page(const json::Value& value) {
  Strict r(value, {"kind", "pending", "conflicts", "nextCursor", "count", "snapshotGeneration"});
  SyncV3Page p;
  r.Text("kind", p.Kind);
  r.List("pending", p.Pending, [](const json::Value& v) -> Result<SyncV3PendingSummary> {
    Strict row(v, {"id", "recordType", "operation", "updatedAt"});
    SyncV3PendingSummary s;
    row.Text("id", s.ID);
    row.Text("recordType", s.RecordType);
    row.Text("operation", s.Operation);
    row.Text("updatedAt", s.UpdatedAt);
    if (!row.ok()) return kiv::Fail(Refused());
    return s;
  });
  r.List("conflicts", p.Conflicts, [](const json::Value& v) -> Result<SyncV3ConflictSummary> {
    Strict row(v, {"reviewKind", "mappingTargets", "id", "kind", "createdAt", "recordType", "displayName",
                   "allowedActions"});
    SyncV3ConflictSummary s;
    row.Text("reviewKind", s.review_kind);
    row.List("mappingTargets", s.mapping_targets, [](const json::Value& t) -> Result<SyncV3MappingTarget> {
      Strict m(t, {"id", "label"});
      SyncV3MappingTarget out;
      m.Text("id", out.ID);
      m.Text("label", out.Label);
      if (!m.ok()) return kiv::Fail(Refused());
      return out;
    });
    row.Text("id", s.ID);
    row.Text("kind", s.Kind);
    row.Text("createdAt", s.CreatedAt);
    row.Text("recordType", s.RecordType);
    row.Text("displayName", s.DisplayName);
    row.List("allowedActions", s.AllowedActions, DecodeText);
    if (!row.ok()) return kiv::Fail(Refused());
    return s;
  });
  r.Text("nextCursor", p.NextCursor);
  r.U64("count", p.Count);
  r.U64("snapshotGeneration", p.SnapshotGeneration);
  if (!r.ok()) return kiv::Fail(Refused());
  return p;
}

Result<SyncV3PreparedIntent> DecodeSyncV3PreparedIntent(const json::Value& value) {
  Strict r(value, {"intentId", "action", "expiresAt", "summary", "selectionMode", "rootCount", "closureCounts",
                   "closureDigest", "sourceGeneration", "destinationGeneration", "sourceLabel", "destinationLabel",
                   "reusedTagCount", "firstRoots", "nextCursor"});
  SyncV3PreparedIntent i;
  r.Text("intentId", i.IntentID);
  r.Text("action", i.Action);
  r.Text("expiresAt", i.ExpiresAt);
  r.Text("summary", i.Summary);
  r.Text("selectionMode", i.SelectionMode);
  r.U64("rootCount", i.RootCount);
  if (const auto* c = r.Get("closureCounts")) {
    auto counts = DecodeCounts(*c);
    if (counts) {
      i.ClosureCounts = *counts;
    } else {
      r.Fail();
    }
  }
  r.Text("closureDigest", i.ClosureDigest);
  r.U64("sourceGeneration", i.SourceGeneration);
  r.U64("destinationGeneration", i.DestinationGeneration);
  r.Text("sourceLabel", i.SourceLabel);
  r.Text("destinationLabel", i.DestinationLabel);
  r.U64("reusedTagCount", i.ReusedTagCount);
  r.List("firstRoots", i.FirstRoots, DecodeRoot);
  r.Text("nextCursor", i.NextCursor);
  if (!r.ok()) return kiv::Fail(Refused());
  return i;
}

Result<SyncV3SettleOutcome> DecodeSyncV3SettleOutcome(const json::Value& value) {
  Strict r(value, {"action", "cancelled", "destinationGeneration", "createdCounts", "reusedTagCount"});
  SyncV3SettleOutcome o;
  r.Text("action", o.Action);
  r.Bool("cancelled", o.Cancelled);
  r.U64("destinationGeneration", o.DestinationGeneration);
  if (const auto* c = r.Get("createdCounts")) {
    auto counts = DecodeCounts(*c);
    if (counts) {
      o.CreatedCounts = *counts;
    } else {
      r.Fail();
    }
  }
  r.U64("reusedTagCount", o.ReusedTagCount);
  if (!r.ok()) return kiv::Fail(Refused());
  return o;
}

Result<SyncV3DeletionStatus> DecodeSyncV3DeletionStatus(const json::Value& value) {
  Strict r(value, {"state", "jobId", "completedAt"});
  SyncV3DeletionStatus d;
  r.Text("state", d.State);
  r.Text("jobId", d.job_id);
  r.Text("completedAt", d.completed_at);
  if (!r.ok()) return kiv::Fail(Refused());
  return d;
}

Status validateSyncV3Page(const SyncV3Page& p) {
  if (!OneOf(p.Kind, {"pending", "conflicts"})) return kiv::Fail(Refused());
  if (p.SnapshotGeneration == 0 || p.SnapshotGeneration > kMaxSafeInteger || p.Count > kMaxSyncCount) {
    return kiv::Fail(Refused());
  }
  if (p.NextCursor && !validSyncV3Text(*p.NextCursor, 128)) return kiv::Fail(Refused());
  if (p.Pending.size() > 32 || p.Conflicts.size() > 32) return kiv::Fail(Refused());
  if (p.Kind == "pending" && (!p.Conflicts.empty() || p.Count < p.Pending.size())) return kiv::Fail(Refused());
  if (p.Kind == "conflicts" && (!p.Pending.empty() || p.Count < p.Conflicts.size())) return kiv::Fail(Refused());
  for (const auto& row : p.Pending) {
    if (!validSyncV3Text(row.ID, 255) || !OneOf(row.RecordType, kRecordTypes) ||
        !OneOf(row.Operation, {"upsert", "delete"}) || !validSyncV3Timestamp(row.UpdatedAt)) {
      return kiv::Fail(Refused());
    }
  }
  for (const auto& row : p.Conflicts) {
    if (!canonicalSyncV3ID(row.ID) || !OneOf(row.Kind, {"concurrent", "graph"}) ||
        !validSyncV3Timestamp(row.CreatedAt) || row.AllowedActions.empty() || row.AllowedActions.size() > 3) {
      return kiv::Fail(Refused());
    }
    std::set<std::string> seen;
    for (const auto& a : row.AllowedActions) {
      if (!OneOf(a, kConflictActions) || !seen.insert(a).second) return kiv::Fail(Refused());
    }
    if (row.RecordType && !OneOf(*row.RecordType, kRecordTypes)) return kiv::Fail(Refused());
    if (row.DisplayName && (!encoding::IsValidUtf8(*row.DisplayName) || CodePoints(*row.DisplayName) > 256)) {
      return kiv::Fail(Refused());
    }
  }
  return Ok();
}

SyncV3PreparedVerdict validateSyncV3Prepared(std::string_view expected_action, Time now,
                                             const SyncV3PreparedIntent& i) {
  SyncV3PreparedVerdict out;
  auto expires = ParseSyncV3Timestamp(i.ExpiresAt);
  if (!expires) return out;
  out.expires = *expires;
  if (!canonicalSyncV3ID(i.IntentID) || i.Action != expected_action || !OneOf(i.Action, kActions)) return out;
  if (!now.IsZero() && !(now < *expires && *expires <= now + std::chrono::seconds(300))) return out;
  if (i.Action != "cloneLocal") {
    if (!validSyncV3Text(i.Summary, 512) || !i.SelectionMode.empty() || i.ClosureCounts || i.NextCursor ||
        !i.ClosureDigest.empty() || !i.FirstRoots.empty()) {
      return out;
    }
  } else {
    if (!i.Summary.empty() || !OneOf(i.SelectionMode, {"roots", "allBookmarksAndOrganization"}) ||
        !i.ClosureCounts || !CountsWithin(*i.ClosureCounts, kMaxSafeInteger) || !ValidSyncV3Digest(i.ClosureDigest) ||
        i.RootCount < i.FirstRoots.size() || i.RootCount > kMaxSyncCount || i.SourceGeneration > kMaxSafeInteger ||
        i.DestinationGeneration > kMaxSafeInteger || i.ReusedTagCount > kMaxSafeInteger ||
        !validSyncV3Label(i.SourceLabel) || !validSyncV3Label(i.DestinationLabel) ||
        (i.NextCursor && !canonicalSyncV3ID(*i.NextCursor)) || i.FirstRoots.size() > 32 || !RootsValid(i.FirstRoots)) {
      return out;
    }
  }
  out.ok = true;
  return out;
}

Status validateSyncV3SettleOutcome(const SyncV3SettleOutcome& o) {
  if (!OneOf(o.Action, kActions)) return kiv::Fail(Refused());
  if (o.Action == "cloneLocal" && !o.Cancelled) {
    if (!o.CreatedCounts || o.DestinationGeneration > kMaxSafeInteger || o.ReusedTagCount > kMaxSafeInteger ||
        !CountsWithin(*o.CreatedCounts, kMaxSafeInteger)) {
      return kiv::Fail(Refused());
    }
    return Ok();
  }
  if (o.DestinationGeneration != 0 || o.CreatedCounts || o.ReusedTagCount != 0) return kiv::Fail(Refused());
  return Ok();
}

Status validateSyncV3Deletion(const SyncV3DeletionStatus& d) {
  if (!OneOf(d.State, kDeletionStates)) return kiv::Fail(Refused());
  if (d.State == "none") {
    if (!d.job_id.empty() || !d.completed_at.empty()) return kiv::Fail(Refused());
  } else if (!canonicalSyncV3ID(d.job_id)) {
    return kiv::Fail(Refused());
  }
  if (d.State == "complete" ? !validSyncV3Timestamp(d.completed_at) : !d.completed_at.empty()) {
    return kiv::Fail(Refused());
  }
  return Ok();
}

Status ValidateSyncV3LandingReply(std::string_view bytes, std::string_view operation) {
  if (bytes.empty() || bytes.size() > kMaxSyncReplyBytes) return kiv::Fail(Refused());
  auto value = DecodeBounded(bytes, kMaxSyncReplyBytes);
  if (!value) return kiv::Fail(Refused());
  Strict r(*value, {"v", "messageType", "reply", "command", "method", "requestNonce", "ok", "result"});
  std::uint64_t v = 0;
  std::string message_type, reply, command, method, nonce;
  bool ok = false;
  r.U64("v", v);
  r.Text("messageType", message_type);
  r.Text("reply", reply);
  r.Text("command", command);
  r.Text("method", method);
  r.Text("requestNonce", nonce);
  r.Bool("ok", ok);
  const json::Value* result = r.Get("result");
  auto row = SyncV3CommandFor(command);
  if (!r.ok() || v != 3 || message_type != "reply" || reply != command + ".reply" || !row ||
      row->Operation != operation || method != row->MethodName || !validSyncV3Text(nonce, 128) || !ok || !result) {
    return kiv::Fail(Refused());
  }
  if (!syncV3AuthoritySafe(*result)) return kiv::Fail(Refused());
  if (command == "sync.status" || command == "sync.now") {
    auto s = DecodeSyncV3Status(*result);
    if (!s) return kiv::Fail(s.error());
    return ingress::validateSyncV3Status(*s);
  }
  if (command == "sync.page") {
    auto p = DecodeSyncV3Page(*result);
    if (!p) return kiv::Fail(p.error());
    return validateSyncV3Page(*p);
  }
  if (command == "sync.prepare") {
    auto i = DecodeSyncV3PreparedIntent(*result);
    if (!i || !validateSyncV3Prepared(i->Action, Time(), *i).ok) return kiv::Fail(Refused());
    return Ok();
  }
  if (command == "sync.settle") {
    auto o = DecodeSyncV3SettleOutcome(*result);
    if (!o) return kiv::Fail(o.error());
    return validateSyncV3SettleOutcome(*o);
  }
  auto d = DecodeSyncV3DeletionStatus(*result);
  if (!d) return kiv::Fail(d.error());
  return validateSyncV3Deletion(*d);
}

json::Value MarshalJSON(const SyncV3Status& s) {
  json::Object o{
      {"state", json::Value(s.State)},
      {"requestedEnabled", json::Value(s.RequestedEnabled)},
      {"pendingCount", U64(s.PendingCount)},
      {"conflictCount", U64(s.ConflictCount)},
      {"snapshotGeneration", U64(s.SnapshotGeneration)},
  };
  if (s.LastSuccessAt) o.push_back({"lastSuccessAt", json::Value(*s.LastSuccessAt)});
  if (s.FailureCode) o.push_back({"failureCode", json::Value(*s.FailureCode)});
  return json::Value(std::move(o));
}

json::Value MarshalJSON(const SyncV3CloneCounts& c) {
  return json::Value(json::Object{
      {"profile", U64(c.Profile)},
      {"folder", U64(c.Folder)},
      {"tag", U64(c.Tag)},
      {"favorite", U64(c.Favorite)},
      {"template", U64(c.Template)},
      {"broker", U64(c.Broker)},
      {"credentialMetadata", U64(c.CredentialMetadata)},
      {"providerFolderOverlay", U64(c.ProviderFolderOverlay)},
  });
}

json::Value MarshalJSON(const SyncV3Page& p) {
  json::Object o{{"kind", json::Value(p.Kind)}};
  json::Array rows;
  if (p.Kind == "pending") {
    for (const auto& r : p.Pending) {
      rows.push_back(json::Value(json::Object{{"id", json::Value(r.ID)},
                                              {"recordType", json::Value(r.RecordType)},
                                              {"operation", json::Value(r.Operation)},
                                              {"updatedAt", json::Value(r.UpdatedAt)}}));
    }
    o.push_back({"pending", json::Value(std::move(rows))});
  } else {
    for (const auto& r : p.Conflicts) {
      json::Object c;
      if (!r.review_kind.empty()) c.push_back({"reviewKind", json::Value(r.review_kind)});
      if (!r.mapping_targets.empty()) {
        json::Array targets;
        for (const auto& t : r.mapping_targets) {
          targets.push_back(json::Value(json::Object{{"id", json::Value(t.ID)}, {"label", json::Value(t.Label)}}));
        }
        c.push_back({"mappingTargets", json::Value(std::move(targets))});
      }
      c.push_back({"id", json::Value(r.ID)});
      c.push_back({"kind", json::Value(r.Kind)});
      c.push_back({"createdAt", json::Value(r.CreatedAt)});
      if (r.RecordType) c.push_back({"recordType", json::Value(*r.RecordType)});
      if (r.DisplayName) c.push_back({"displayName", json::Value(*r.DisplayName)});
      json::Array actions;
      for (const auto& a : r.AllowedActions) actions.push_back(json::Value(a));
      c.push_back({"allowedActions", json::Value(std::move(actions))});
      rows.push_back(json::Value(std::move(c)));
    }
    o.push_back({"conflicts", json::Value(std::move(rows))});
  }
  if (p.NextCursor) o.push_back({"nextCursor", json::Value(*p.NextCursor)});
  o.push_back({"count", U64(p.Count)});
  o.push_back({"snapshotGeneration", U64(p.SnapshotGeneration)});
  return json::Value(std::move(o));
}

json::Value MarshalJSON(const SyncV3PreparedIntent& i) {
  json::Object o{{"intentId", json::Value(i.IntentID)},
                 {"action", json::Value(i.Action)},
                 {"expiresAt", json::Value(i.ExpiresAt)}};
  if (i.Action != "cloneLocal") {
    o.push_back({"summary", json::Value(i.Summary)});
    return json::Value(std::move(o));
  }
  o.push_back({"selectionMode", json::Value(i.SelectionMode)});
  o.push_back({"rootCount", U64(i.RootCount)});
  o.push_back({"closureCounts", i.ClosureCounts ? MarshalJSON(*i.ClosureCounts) : json::Value()});
  o.push_back({"closureDigest", json::Value(i.ClosureDigest)});
  o.push_back({"sourceGeneration", U64(i.SourceGeneration)});
  o.push_back({"destinationGeneration", U64(i.DestinationGeneration)});
  o.push_back({"sourceLabel", json::Value(i.SourceLabel)});
  o.push_back({"destinationLabel", json::Value(i.DestinationLabel)});
  o.push_back({"reusedTagCount", U64(i.ReusedTagCount)});
  o.push_back({"firstRoots", RootsValue(i.FirstRoots)});
  if (i.NextCursor) o.push_back({"nextCursor", json::Value(*i.NextCursor)});
  return json::Value(std::move(o));
}

json::Value MarshalJSON(const SyncV3SettleOutcome& s) {
  json::Object o{{"action", json::Value(s.Action)}, {"cancelled", json::Value(s.Cancelled)}};
  if (s.Action == "cloneLocal" && !s.Cancelled) {
    o.push_back({"destinationGeneration", U64(s.DestinationGeneration)});
    o.push_back({"createdCounts", s.CreatedCounts ? MarshalJSON(*s.CreatedCounts) : json::Value()});
    o.push_back({"reusedTagCount", U64(s.ReusedTagCount)});
  }
  return json::Value(std::move(o));
}

json::Value MarshalJSON(const SyncV3DeletionStatus& d) {
  json::Object o{{"state", json::Value(d.State)}};
  if (!d.job_id.empty()) o.push_back({"jobId", json::Value(d.job_id)});
  if (!d.completed_at.empty()) o.push_back({"completedAt", json::Value(d.completed_at)});
  return json::Value(std::move(o));
}

}  // namespace kiv::clients::ingress

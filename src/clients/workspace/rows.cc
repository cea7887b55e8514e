// The owned-resource rows shared by every producer, and the session manager's producer.
#include "clients/workspace/rows.h"

#include <algorithm>
#include <charconv>
#include <string_view>
#include <utility>

#include "clients/workspace/placement.h"
#include "clients/workspace/projection.h"

namespace kiv::clients::workspace {

namespace {

int IssuerRank(const std::string& issuer) {
  static const char* const kIssuers[] = {"session-manager", "canvas-coordinator", "focus-arbiter", "vnc-transport-owner", "terminal-attachment-owner"};
  for (int i = 0; i < 5; ++i) {
    if (issuer == kIssuers[i]) return i;
  }
  return -1;
}

bool DecimalU64(const std::string& text) {
  if (text.empty()) return false;
  uint64_t v = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
  return ec == std::errc() && end == text.data() + text.size();
}

v3::OwnedCompletionFact Fact(const sessions::CompletionFact& f) {
  return workspaceCompletionFact(f.OperationID, static_cast<uint8_t>(f.State), f.Err);
}

Error Incomplete() { return errWorkspaceOwnerJoinIncomplete(); }

}  // namespace

v3::OwnedCompletionFact workspaceCompletionFact(uint64_t operation, uint8_t state, const std::optional<Error>& err) {
  v3::OwnedCompletionFact f;
  switch (state) {
    case 1: f.State = "pending"; break;
    case 2: f.State = "succeeded"; break;
    case 3: f.State = "failed"; break;
    case 4: f.State = "unsupported"; break;
    default: f.State = "unknown";
  }
  if (err) f.State = "failed";
  if (operation != 0) f.OperationID = std::to_string(operation);
  return f;
}

std::tuple<std::string, std::string, bool, bool> workspaceRetirementState(const sessions::RetiredHandle& h) {
  std::string close = Fact(h.Close).State;
  std::string done = Fact(h.Done).State;
  if (close == "failed" || done == "failed") return {"failed-cleanup", "failed-cleanup", false, true};
  if (close == "succeeded" && done == "succeeded") {
    bool complete = true;
    for (const auto& x : h.CloseHistory) complete = complete && x.State != sessions::CompletionState::kFailed;
    for (const auto& x : h.DoneHistory) complete = complete && x.State != sessions::CompletionState::kFailed;
    return {"retired", "retired", complete, true};
  }
  if (h.Disposition != "legacy" && h.Disposition != "outgoing") return {"", "", false, false};
  return {"retiring", h.Disposition, false, true};
}

Status sortWorkspaceOwnedDispositions(std::vector<v3::OwnedDisposition>& rows) {
  // Each row's rank is read once; the rows are ordered through their indices and moved once.
  std::vector<std::pair<int, size_t>> keys;
  keys.reserve(rows.size());
  for (size_t i = 0; i < rows.size(); ++i) {
    const v3::OwnedDisposition& r = rows[i];
    int rank = IssuerRank(r.Issuer);
    if (rank < 0 || !DecimalU64(r.ResourceID)) return Fail(Incomplete());
    keys.emplace_back(rank, i);
  }
  auto before = [&](const std::pair<int, size_t>& a, const std::pair<int, size_t>& b) {
    if (a.first != b.first) return a.first < b.first;
    const std::string& ia = rows[a.second].ResourceID;
    const std::string& ib = rows[b.second].ResourceID;
    if (ia.size() != ib.size()) return ia.size() < ib.size();
    return ia < ib;
  };
  if (std::is_sorted(keys.begin(), keys.end(), before)) return Ok();
  std::stable_sort(keys.begin(), keys.end(), before);
  std::vector<v3::OwnedDisposition> sorted;
  sorted.reserve(rows.size());
  for (const auto& k : keys) sorted.push_back(std::move(rows[k.second]));
  rows = std::move(sorted);
  return Ok();
}

std::vector<v3::OwnedDisposition> cloneWorkspaceOwnedDispositions(const std::vector<v3::OwnedDisposition>& rows) {
  // The rows hold their members by value: a copy shares nothing.
  return std::vector<v3::OwnedDisposition>(rows.begin(), rows.end());
}

namespace {

// Every refusal of the producer is the same error, so the uniqueness checks (session ids,
// resource ids, active sessions) are made on sorted copies of the keys, each once.
template <class T>
bool AllDistinct(std::vector<T>& keys) {
  std::sort(keys.begin(), keys.end());
  return std::adjacent_find(keys.begin(), keys.end()) == keys.end();
}

template <class Meta>
Result<OwnedRows> ManagerRows(const std::map<std::string, Meta>& metadata, const std::vector<v3::SessionProjection>& sessions,
                              const sessions::OwnedSnapshot& inventory, bool check_rows) {
  if (inventory.DocumentID.empty() || inventory.DocumentEpoch == 0 ||
      inventory.ActiveHandles.size() + inventory.PendingOpens.size() + inventory.RetiredHandles.size() > 256) {
    return Fail(Incomplete());
  }
  std::vector<std::pair<std::string_view, const v3::SessionProjection*>> projections;
  projections.reserve(sessions.size());
  for (const v3::SessionProjection& p : sessions) projections.emplace_back(p.SessionID, &p);
  std::sort(projections.begin(), projections.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  for (size_t i = 1; i < projections.size(); ++i) {
    if (projections[i].first == projections[i - 1].first) return Fail(Incomplete());
  }
  auto projection = [&](std::string_view id) -> const v3::SessionProjection* {
    auto it = std::lower_bound(projections.begin(), projections.end(), id, [](const auto& e, std::string_view v) { return e.first < v; });
    return it != projections.end() && it->first == id ? it->second : nullptr;
  };
  OwnedRows out;
  out.complete = inventory.CoverageComplete && inventory.PendingOpens.empty();
  std::vector<uint64_t> taken;
  taken.reserve(inventory.ActiveHandles.size() + inventory.PendingOpens.size() + inventory.RetiredHandles.size());
  out.rows.reserve(taken.capacity());
  auto identity_ok = [&](const sessions::ResourceIdentity& id) {
    if (id.Document != inventory.DocumentID || id.DocumentEpoch != inventory.DocumentEpoch || id.ResourceID == 0 || id.Session.empty() ||
        id.SessionGeneration == 0) {
      return false;
    }
    taken.push_back(id.ResourceID);
    return true;
  };
  auto row = [&](const sessions::ResourceIdentity& id, std::string kind, std::string disposition) {
    v3::OwnedDisposition r;
    r.ResourceID = std::to_string(id.ResourceID);
    r.Issuer = "session-manager";
    r.DocumentID = id.Document;
    r.DocumentEpoch = id.DocumentEpoch;
    r.SessionID = id.Session;
    r.Generation = id.SessionGeneration;
    r.Kind = std::move(kind);
    r.Disposition = std::move(disposition);
    return r;
  };
  for (const sessions::OpenOperation& open : inventory.PendingOpens) {
    if (!identity_ok(open.Identity)) return Fail(Incomplete());
    const char* state = nullptr;
    switch (open.State) {
      case sessions::CompletionState::kNone: state = "unknown"; break;
      case sessions::CompletionState::kPending: state = "pending"; break;
      case sessions::CompletionState::kFailed: state = "failed"; break;
      case sessions::CompletionState::kUnsupported: state = "unsupported"; break;
      default: return Fail(Incomplete());
    }
    v3::OwnedDisposition r = row(open.Identity, "session-open", "staged");
    r.OpenState = state;
    out.rows.push_back(std::move(r));
  }
  std::vector<std::string_view> active_sessions;
  active_sessions.reserve(inventory.ActiveHandles.size());
  for (const sessions::ResourceIdentity& h : inventory.ActiveHandles) {
    if (!identity_ok(h)) return Fail(Incomplete());
    const v3::SessionProjection* p = projection(h.Session);
    if (!p || p->Generation != h.SessionGeneration || p->Status != "connected") return Fail(Incomplete());
    auto m = metadata.find(h.Session);
    if (m == metadata.end() || m->second.id != h.Session || !m->second.has_document || m->second.documentID != inventory.DocumentID ||
        m->second.documentEpoch != inventory.DocumentEpoch || m->second.provider.empty() || m->second.provider != p->Protocol) {
      return Fail(Incomplete());
    }
    active_sessions.push_back(h.Session);
    v3::OwnedDisposition r = row(h, "session-handle", "active");
    r.HandleState = "active";
    r.Complete = inventory.CoverageComplete;
    out.rows.push_back(std::move(r));
  }
  for (const sessions::Snapshot& s : inventory.Sessions) {
    if (s.State != "connected") continue;
    bool held = false;
    for (const sessions::ResourceIdentity& h : inventory.ActiveHandles) held = held || (h.Session == s.ID && h.SessionGeneration == s.Generation);
    if (!held) return Fail(Incomplete());
  }
  for (const sessions::RetiredHandle& h : inventory.RetiredHandles) {
    if (!identity_ok(h.Identity)) return Fail(Incomplete());
    auto [handle_state, disposition, complete, ok] = workspaceRetirementState(h);
    if (!ok) return Fail(Incomplete());
    v3::OwnedDisposition r = row(h.Identity, "session-handle", disposition);
    r.HandleState = handle_state;
    r.Close = Fact(h.Close);
    r.Done = Fact(h.Done);
    r.Complete = complete;
    out.complete = out.complete && complete;
    out.rows.push_back(std::move(r));
  }
  if (!AllDistinct(taken) || !AllDistinct(active_sessions)) return Fail(Incomplete());
  if (Status s = sortWorkspaceOwnedDispositions(out.rows); !s) return Fail(s.error());
  if (!check_rows) return out;
  if (Status v = v3::ValidateOwnedResources(out.rows, inventory.DocumentEpoch, sessions); !v) {
    return Fail(Error::Wrap("", Incomplete(), ": invalid Manager resource projection: " + v.error().Text()));
  }
  return out;
}

}  // namespace

Result<OwnedRows> workspaceManagerOwnedDispositions(const std::map<std::string, ManagerSessionMeta>& metadata,
                                                    const std::vector<v3::SessionProjection>& sessions, const sessions::OwnedSnapshot& inventory) {
  return ManagerRows(metadata, sessions, inventory, true);
}

Result<OwnedRows> workspaceManagerOwnedDispositions(const std::map<std::string, WorkspaceSessionMeta>& metadata,
                                                    const std::vector<v3::SessionProjection>& sessions, const sessions::OwnedSnapshot& inventory,
                                                    bool check_rows) {
  return ManagerRows(metadata, sessions, inventory, check_rows);
}

}  // namespace kiv::clients::workspace

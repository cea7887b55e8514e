// The owned-resource rows shared by every producer, and the session manager's producer.
#include "clients/workspace/rows.h"

#include <algorithm>
#include <charconv>
#include <set>

#include "clients/workspace/placement.h"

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
  for (const v3::OwnedDisposition& r : rows) {
    if (IssuerRank(r.Issuer) < 0 || !DecimalU64(r.ResourceID)) return Fail(Incomplete());
  }
  std::stable_sort(rows.begin(), rows.end(), [](const v3::OwnedDisposition& a, const v3::OwnedDisposition& b) {
    int ra = IssuerRank(a.Issuer), rb = IssuerRank(b.Issuer);
    if (ra != rb) return ra < rb;
    if (a.ResourceID.size() != b.ResourceID.size()) return a.ResourceID.size() < b.ResourceID.size();
    return a.ResourceID < b.ResourceID;
  });
  return Ok();
}

std::vector<v3::OwnedDisposition> cloneWorkspaceOwnedDispositions(const std::vector<v3::OwnedDisposition>& rows) {
  // The rows hold their members by value: a copy shares nothing.
  return std::vector<v3::OwnedDisposition>(rows.begin(), rows.end());
}

Result<OwnedRows> workspaceManagerOwnedDispositions(const std::map<std::string, ManagerSessionMeta>& metadata,
                                                    const std::vector<v3::SessionProjection>& sessions, const sessions::OwnedSnapshot& inventory) {
  if (inventory.DocumentID.empty() || inventory.DocumentEpoch == 0 ||
      inventory.ActiveHandles.size() + inventory.PendingOpens.size() + inventory.RetiredHandles.size() > 256) {
    return Fail(Incomplete());
  }
  std::map<std::string, const v3::SessionProjection*> projections;
  for (const v3::SessionProjection& p : sessions) {
    if (!projections.emplace(p.SessionID, &p).second) return Fail(Incomplete());
  }
  OwnedRows out;
  out.complete = inventory.CoverageComplete && inventory.PendingOpens.empty();
  std::set<uint64_t> taken;
  auto identity_ok = [&](const sessions::ResourceIdentity& id) {
    return id.Document == inventory.DocumentID && id.DocumentEpoch == inventory.DocumentEpoch && id.ResourceID != 0 && !id.Session.empty() &&
           id.SessionGeneration != 0 && taken.insert(id.ResourceID).second;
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
  std::set<std::string> active_sessions;
  for (const sessions::ResourceIdentity& h : inventory.ActiveHandles) {
    if (!identity_ok(h)) return Fail(Incomplete());
    auto p = projections.find(h.Session);
    if (p == projections.end() || p->second->Generation != h.SessionGeneration || p->second->Status != "connected") return Fail(Incomplete());
    auto m = metadata.find(h.Session);
    if (m == metadata.end() || m->second.id != h.Session || !m->second.has_document || m->second.documentID != inventory.DocumentID ||
        m->second.documentEpoch != inventory.DocumentEpoch || m->second.provider.empty() || m->second.provider != p->second->Protocol) {
      return Fail(Incomplete());
    }
    if (!active_sessions.insert(h.Session).second) return Fail(Incomplete());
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
  if (Status s = sortWorkspaceOwnedDispositions(out.rows); !s) return Fail(s.error());
  if (Status v = v3::ValidateOwnedResources(out.rows, inventory.DocumentEpoch, sessions); !v) {
    return Fail(Error::Wrap("", Incomplete(), ": invalid Manager resource projection: " + v.error().Text()));
  }
  return out;
}

}  // namespace kiv::clients::workspace

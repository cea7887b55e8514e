#include "clients/contract/workspacev3/owned.h"

#include <algorithm>
#include <array>
#include <map>
#include <string_view>
#include <utility>
#include <vector>

namespace kiv::clients::contract::workspacev3 {
namespace {

// The fixed refusals, one per rule of the check, each one static error.
const Error& Refusal(std::string_view text) {
  static const std::map<std::string, Error, std::less<>> errors = [] {
    std::map<std::string, Error, std::less<>> m;
    for (const char* t : {
             "owned resource context is outside bounds",
             "invalid owned resource session projection",
             "duplicate owned resource session projection",
             "owned resource identity does not bind its document epoch",
             "duplicate owned resource locator",
             "owned resource rows are not in canonical issuer and numeric order",
             "owned resource issuer does not own its kind",
             "invalid Focus lease branch or allocation link",
             "invalid manager session-open branch",
             "invalid manager session-handle branch",
             "active manager handle lacks its exact current session",
             "invalid retired manager handle",
             "retired manager handle claims unsettled completion",
             "invalid retiring manager handle",
             "invalid failed-cleanup manager handle",
             "unknown manager handle state",
             "invalid physical owned resource branch",
             "active physical resource lacks its exact current session",
         }) {
      m.emplace(t, Error::New(t));
    }
    return m;
  }();
  return errors.find(text)->second;  // every caller names a text of the list
}

Status Refuse(std::string_view text) { return Fail(Refusal(text)); }

template <std::size_t N>
bool OneOf(std::string_view v, const std::array<std::string_view, N>& set) {
  return std::find(set.begin(), set.end(), v) != set.end();
}

constexpr std::array<std::string_view, 5> kOwners{"session-manager", "canvas-coordinator", "focus-arbiter",
                                                  "vnc-transport-owner", "terminal-attachment-owner"};
constexpr std::array<std::string_view, 5> kProtocols{"ssh", "vnc", "rdp", "stream", "terminal"};
constexpr std::array<std::string_view, 5> kStatuses{"connecting", "connected", "disconnecting", "disconnected",
                                                    "failed"};
constexpr std::array<std::string_view, 5> kFactStates{"failed", "pending", "unknown", "succeeded", "unsupported"};
constexpr std::array<std::string_view, 4> kOpenStates{"unknown", "pending", "failed", "unsupported"};
constexpr std::array<std::string_view, 3> kCanvasKinds{"native-surface", "observer", "staged-surface"};
constexpr std::array<std::string_view, 4> kBindingReasons{"stale", "ambiguous", "unavailable", "unsupported"};
constexpr std::array<std::string_view, 3> kGateStates{"fenced", "current", "unknown"};

int OwnerOrder(std::string_view issuer) {
  return static_cast<int>(std::find(kOwners.begin(), kOwners.end(), issuer) - kOwners.begin());
}

bool ownedIssuerMatchesKind(std::string_view issuer, std::string_view kind) {
  if (issuer == "session-manager") return kind == "session-open" || kind == "session-handle";
  if (issuer == "canvas-coordinator") return OneOf(kind, kCanvasKinds);
  if (issuer == "focus-arbiter") return kind == "lease";
  if (issuer == "vnc-transport-owner") return kind == "vnc-transport";
  if (issuer == "terminal-attachment-owner") return kind == "terminal-transport";
  return false;
}

bool InCounterRange(std::uint64_t v) { return v >= 1 && v <= kMaxCounter; }

bool validCompletionFact(const std::optional<OwnedCompletionFact>& f) {
  return f && OneOf(std::string_view(f->State), kFactStates) &&
         (!f->OperationID || IsCanonicalOwnedID(*f->OperationID));
}

bool HasState(const std::optional<OwnedCompletionFact>& f, std::string_view state) { return f && f->State == state; }

bool HasOperation(const std::optional<OwnedCompletionFact>& f) {
  return f && f->OperationID && IsCanonicalOwnedID(*f->OperationID);
}

bool AnyPhysicalFact(const OwnedDisposition& r) {
  return r.Hidden || r.InputReleased || r.Closed || r.ObserverDetached;
}

bool allPhysicalFactsPresent(const OwnedDisposition& r) {
  return r.Hidden && r.InputReleased && r.Closed && r.ObserverDetached;
}

// The projected sessions by id, sorted, naming the projections' own strings.
using SessionTable = std::vector<std::pair<std::string_view, std::uint64_t>>;

bool hasExactCurrentSession(const SessionTable& sessions, std::string_view id, std::uint64_t generation) {
  auto it = std::lower_bound(sessions.begin(), sessions.end(), id,
                             [](const auto& e, std::string_view v) { return e.first < v; });
  return it != sessions.end() && it->first == id && it->second == generation;
}

bool validFocusBinding(const FocusBinding& b) {
  if (b.Status == "unknown") {
    return !b.Allocation && b.AllocationRevision == 0 && b.GateRevision == 0 && b.GateState.empty() &&
           OneOf(std::string_view(b.ReasonCode), kBindingReasons);
  }
  if (b.Status == "linked") {
    if (!b.ReasonCode.empty() || !b.Allocation) return false;
    const FocusAllocationRef& a = *b.Allocation;
    return a.Issuer == "canvas-coordinator" && IsCanonicalOwnedID(a.ResourceID) && !a.DocumentID.empty() &&
           InCounterRange(a.DocumentEpoch) && !a.SessionID.empty() && InCounterRange(a.Generation) &&
           InCounterRange(b.AllocationRevision) && InCounterRange(b.GateRevision) &&
           OneOf(std::string_view(b.GateState), kGateStates);
  }
  return false;
}

bool focusBindingResolves(const OwnedDisposition& lease, std::span<const OwnedDisposition> owned) {
  const FocusBinding& b = *lease.Binding;
  if (b.Status == "unknown") return true;
  const FocusAllocationRef& a = *b.Allocation;
  if (a.DocumentID != lease.DocumentID || a.DocumentEpoch != lease.DocumentEpoch || a.SessionID != lease.SessionID ||
      a.Generation != lease.Generation) {
    return false;
  }
  int matches = 0;
  for (const OwnedDisposition& r : owned) {
    if (r.Issuer != "canvas-coordinator" || r.ResourceID != a.ResourceID) continue;
    if (!OneOf(std::string_view(r.Kind), kCanvasKinds) || r.DocumentID != a.DocumentID ||
        r.DocumentEpoch != a.DocumentEpoch || r.SessionID != a.SessionID || r.Generation != a.Generation) {
      return false;
    }
    ++matches;
  }
  return matches == 1;
}

bool validFocusLease(const OwnedDisposition& r, std::span<const OwnedDisposition> owned, const SessionTable& sessions) {
  if (r.Issuer != "focus-arbiter" || r.Kind != "lease" || !InCounterRange(r.CustodyRevision) ||
      !InCounterRange(r.Generation) || !r.Binding || r.OpenState || r.HandleState || r.Close || r.Done ||
      AnyPhysicalFact(r) || !validFocusBinding(*r.Binding)) {
    return false;
  }
  if (!focusBindingResolves(r, owned)) return false;
  const FocusBinding& b = *r.Binding;
  if (r.LeaseState == "active") {
    if (r.Disposition != "active" || !r.Tracked || r.Release || r.OwnerRelease ||
        !hasExactCurrentSession(sessions, r.SessionID, r.Generation)) {
      return false;
    }
    if (!r.Complete) return true;
    return *r.Tracked && b.Status == "linked" && b.GateState == "current";
  }
  if (r.LeaseState == "revoked") {
    if (r.Tracked || !validCompletionFact(r.Release)) return false;
    if (b.Status == "unknown" ? r.OwnerRelease.has_value() : !validCompletionFact(r.OwnerRelease)) return false;
    const bool failed = HasState(r.Release, "failed") || HasState(r.OwnerRelease, "failed");
    const bool fenced = HasState(r.Release, "succeeded") && b.Status == "linked" &&
                        HasState(r.OwnerRelease, "succeeded") && b.GateState == "fenced";
    const bool unknown_binding = HasState(r.Release, "succeeded") && b.Status == "unknown";
    if (failed) {
      if (r.Disposition != "failed-cleanup" || r.Complete) return false;
    } else if (fenced || unknown_binding) {
      if (r.Disposition != "retired") return false;
    } else if (r.Disposition != "outgoing" && r.Disposition != "legacy") {
      return false;
    }
    if (!r.Complete) return true;
    return fenced && r.Disposition == "retired" && HasOperation(r.Release) && HasOperation(r.OwnerRelease);
  }
  return false;
}

Status CheckSessionHandle(const OwnedDisposition& r, const SessionTable& sessions) {
  if (r.Issuer != "session-manager" || r.OpenState || AnyPhysicalFact(r) || !r.HandleState) {
    return Refuse("invalid manager session-handle branch");
  }
  const std::string& state = *r.HandleState;
  const bool facts = validCompletionFact(r.Close) && validCompletionFact(r.Done);
  if (state == "active") {
    if (r.Disposition != "active" || r.Close || r.Done || !hasExactCurrentSession(sessions, r.SessionID, r.Generation)) {
      return Refuse("active manager handle lacks its exact current session");
    }
    return Ok();
  }
  if (state == "retired") {
    if (r.Disposition != "retired" || !facts) return Refuse("invalid retired manager handle");
    if (r.Complete && !(HasState(r.Close, "succeeded") && HasState(r.Done, "succeeded"))) {
      return Refuse("retired manager handle claims unsettled completion");
    }
    return Ok();
  }
  if (state == "retiring") {
    if ((r.Disposition != "outgoing" && r.Disposition != "legacy") || r.Complete || !facts) {
      return Refuse("invalid retiring manager handle");
    }
    return Ok();
  }
  if (state == "failed-cleanup") {
    if (r.Disposition != "failed-cleanup" || r.Complete || !facts) return Refuse("invalid failed-cleanup manager handle");
    return Ok();
  }
  return Refuse("unknown manager handle state");
}

Status CheckKind(const OwnedDisposition& r, std::span<const OwnedDisposition> owned, const SessionTable& sessions) {
  if (r.Kind == "lease") {
    if (!validFocusLease(r, owned, sessions)) return Refuse("invalid Focus lease branch or allocation link");
    return Ok();
  }
  if (r.Kind == "session-open") {
    const bool ok = r.Issuer == "session-manager" && r.Disposition == "staged" && r.OpenState &&
                    OneOf(std::string_view(*r.OpenState), kOpenStates) && !r.Complete && !AnyPhysicalFact(r) &&
                    !r.HandleState && !r.Close && !r.Done;
    if (!ok) return Refuse("invalid manager session-open branch");
    return Ok();
  }
  if (r.Kind == "session-handle") return CheckSessionHandle(r, sessions);
  // The physical kinds (the issuer check has already limited the kinds to these).
  if (r.OpenState || r.HandleState || r.Close || r.Done || !allPhysicalFactsPresent(r)) {
    return Refuse("invalid physical owned resource branch");
  }
  if (r.Disposition == "active" && !hasExactCurrentSession(sessions, r.SessionID, r.Generation)) {
    return Refuse("active physical resource lacks its exact current session");
  }
  return Ok();
}

}  // namespace

bool IsCanonicalOwnedID(std::string_view id) {
  if (id.empty() || id.size() > 20 || id[0] == '0') return false;
  for (char c : id) {
    if (c < '0' || c > '9') return false;
  }
  return id.size() < 20 || id <= "18446744073709551615";
}

int compareCanonicalOwnedID(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return a.size() < b.size() ? -1 : 1;
  const int c = a.compare(b);
  return c < 0 ? -1 : (c > 0 ? 1 : 0);
}

Status validateOwnedResources(std::span<const OwnedDisposition> owned, std::uint64_t epoch, std::string_view document_id,
                              std::span<const SessionProjection> sessions) {
  if (!InCounterRange(epoch) || owned.size() > kMaxOwnedRows) return Refuse("owned resource context is outside bounds");
  // The first session that is invalid or repeats an earlier id decides the refusal.
  std::size_t first_invalid = sessions.size();
  for (std::size_t i = 0; i < sessions.size(); ++i) {
    const SessionProjection& s = sessions[i];
    if (s.SessionID.empty() || !InCounterRange(s.Generation) || !OneOf(std::string_view(s.Protocol), kProtocols) ||
        !OneOf(std::string_view(s.Status), kStatuses)) {
      first_invalid = i;
      break;
    }
  }
  std::vector<std::size_t> by_id(sessions.size());
  for (std::size_t i = 0; i < by_id.size(); ++i) by_id[i] = i;
  std::stable_sort(by_id.begin(), by_id.end(),
                   [&](std::size_t a, std::size_t b) { return sessions[a].SessionID < sessions[b].SessionID; });
  std::size_t first_repeat = sessions.size();
  for (std::size_t k = 1; k < by_id.size(); ++k) {
    if (sessions[by_id[k]].SessionID == sessions[by_id[k - 1]].SessionID) {
      first_repeat = std::min(first_repeat, by_id[k]);
    }
  }
  if (first_invalid < first_repeat) return Refuse("invalid owned resource session projection");
  if (first_repeat < sessions.size()) return Refuse("duplicate owned resource session projection");
  SessionTable table;
  table.reserve(sessions.size());
  for (std::size_t i : by_id) table.emplace_back(sessions[i].SessionID, sessions[i].Generation);

  // The rows before the current one ascend strictly, so a row that ascends from its predecessor
  // repeats no earlier locator; only one that does not is looked for among them.
  const OwnedDisposition* previous = nullptr;
  for (std::size_t i = 0; i < owned.size(); ++i) {
    const OwnedDisposition& r = owned[i];
    if (!IsCanonicalOwnedID(r.ResourceID) || r.DocumentID.empty() || !InCounterRange(r.DocumentEpoch) ||
        r.DocumentEpoch != epoch || (!document_id.empty() && r.DocumentID != document_id) || r.SessionID.empty() ||
        !InCounterRange(r.Generation)) {
      return Refuse("owned resource identity does not bind its document epoch");
    }
    const int order = OwnerOrder(r.Issuer);
    bool ascending = true;
    if (previous != nullptr) {
      const int before = OwnerOrder(previous->Issuer);
      ascending =
          before < order || (before == order && compareCanonicalOwnedID(previous->ResourceID, r.ResourceID) < 0);
    }
    if (!ascending) {
      for (std::size_t j = 0; j < i; ++j) {
        if (owned[j].Issuer == r.Issuer && owned[j].ResourceID == r.ResourceID) {
          return Refuse("duplicate owned resource locator");
        }
      }
    }
    if (order >= static_cast<int>(kOwners.size()) || !ascending) {
      return Refuse("owned resource rows are not in canonical issuer and numeric order");
    }
    previous = &r;
    if (!ownedIssuerMatchesKind(r.Issuer, r.Kind)) return Refuse("owned resource issuer does not own its kind");
    if (Status s = CheckKind(r, owned, table); !s) return s;
  }
  return Ok();
}

Status ValidateOwnedResources(std::span<const OwnedDisposition> owned, std::uint64_t epoch,
                              std::span<const SessionProjection> sessions) {
  return validateOwnedResources(owned, epoch, {}, sessions);
}

}  // namespace kiv::clients::contract::workspacev3

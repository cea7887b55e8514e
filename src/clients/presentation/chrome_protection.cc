// Protected chrome receipts, their acknowledgement and the reserved chrome evidence.
#include "clients/presentation/chrome_protection.h"

#include <cmath>
#include <limits>
#include <map>
#include <utility>

#include "clients/presentation/chrome_owner.h"

namespace kiv::clients::presentation {
namespace {

inline constexpr const char* kPhaseCommitted = "inert-screen-committed";
inline constexpr const char* kPhaseReady = "protected-ready";

bool Usable(double v) { return v > 0 && std::isfinite(v); }

wv3::ChromeEvidence UnsupportedEvidence() {
  wv3::ChromeEvidence e;
  e.Status = "unsupported";
  e.ReasonCode = "unsupported";
  return e;
}

// Runs its function on destruction.
struct Deferred {
  std::function<void()> fn;
  ~Deferred() {
    if (fn) fn();
  }
};

}  // namespace

KIV_DEFINE_SENTINEL(ErrWorkspaceMutationNotAdmitted, "WORKSPACE_MUTATION_NOT_ADMITTED")

void CountRecordVersion(ProtectedChromeRecord& record) {
  if (record.version >= kMaxPageCounter) {
    record.exhausted = true;
    record.blocked = true;
    return;
  }
  ++record.version;
}

wv3::ChromeEvidence reservedWorkspaceChrome(std::uint64_t geometry_epoch, std::uint64_t chrome_revision,
                                            std::uint64_t owner_epoch, double web_view_width, double web_view_height,
                                            double css_to_point_ratio, const wv3::Layout& layout) {
  if (geometry_epoch == 0 || chrome_revision == 0 || owner_epoch == 0 || !Usable(css_to_point_ratio) ||
      !Usable(web_view_width) || !Usable(web_view_height)) {
    return UnsupportedEvidence();
  }
  wv3::ChromeEvidence e;
  e.Status = "known";
  e.TransientMode = "reserved";
  e.MaxVisibleNativePanes = 2;
  e.GeometryEpoch = geometry_epoch;
  e.ChromeRevision = chrome_revision;
  e.OwnerEpoch = owner_epoch;
  e.Viewport = wv3::Rect{0, 0, web_view_width / css_to_point_ratio, web_view_height / css_to_point_ratio};
  std::map<std::string, std::uint64_t> seen;
  for (const wv3::Region& region : layout.Regions) {
    if (region.Kind == "prompt") return UnsupportedEvidence();
    const std::uint64_t n = seen[region.Kind]++;
    wv3::ChromeRegion out;
    out.ID = region.ID.empty() ? "reserved-" + region.Kind + "-" + std::to_string(n) : region.ID;
    out.Kind = region.Kind;
    out.Role = "reserved";
    out.VisualRect = region.Rect;
    out.HitRect = region.Rect;
    e.Regions.push_back(std::move(out));
  }
  return e;
}

Result<wv3::HistoricalReceipt> protectedChromeReceipt(const Context& ctx, ProtectedChromeHost& host,
                                                      const wv3::MutationRequest& request) {
  const auto refused = [] { return Fail(ErrWorkspaceMutationNotAdmitted()); };
  auto ticket = host.ticket(ctx);
  if (!ticket || ticket->command != "chrome.regions" || !ticket->continuation) return refused();
  if (request.ContextGeneration != host.documentEpoch() || !request.Action.ProtectedChrome) return refused();
  const wv3::ProtectedChromeAction& action = *request.Action.ProtectedChrome;
  if (!wv3::ValidateProtectedChromeAction(action)) return refused();
  if (!host.CustodyProtectedAt(action.ProtectionCycle)) return refused();

  std::optional<wv3::Layout> committed;
  wv3::Head head;
  std::uint64_t floor = 0;
  {
    std::lock_guard lock(host.placementMu());
    ProtectedChromeRecord* record = host.TicketRecordLocked();
    if (!record || record->exhausted || !(record->head == action.Expected) ||
        record->geometryEpoch != action.GeometryEpoch || !host.DocumentCurrent()) {
      return refused();
    }
    committed = record->committedLayout;
    head = record->head;
    floor = record->rendererIntentFloor;
  }

  wv3::HistoricalReceipt answer;
  answer.ChromeProtection = wv3::ProtectedChromeReceipt{"unsupported", action.ProtectionCycle, std::nullopt};
  answer.RequestNonce = request.RequestNonce;
  answer.Outcome = "rejected";
  answer.Head = action.Expected;
  answer.Historical = true;

  std::shared_ptr<workspaceChromeOwner> owner = host.ChromeOwner();
  if (!owner || !committed) return answer;

  // Unless a protection is installed, the paused input stays paused: while the custody still shows
  // the action's cycle the lease is restricted and the protected chrome hidden. Declared first so
  // that it runs after every other step of the return.
  bool installed = false;
  Deferred cleanup{[&] {
    if (installed || !host.CustodyShowsCycle(action.ProtectionCycle)) return;
    owner->lease().Restrict();
    (void)owner->neighbours().hideProtectedChrome();
  }};

  if (!owner->neighbours().fenceChromeInput()) return answer;

  wv3::Layout layout;
  layout.Arrangement = committed->Arrangement;
  layout.FocusedSessionID = committed->FocusedSessionID;
  layout.DevicePixelRatio = committed->DevicePixelRatio;
  layout.Modal = committed->Modal;
  layout.Canvases = committed->Canvases;
  layout.Regions = committed->Regions;

  auto bounded = WithTimeout(ctx, kProtectedCommitBudget);
  const Context budget = bounded.first;
  Deferred end_budget{[&bounded] { bounded.second(); }};
  auto evidence = owner->commitProtected(budget, action, layout);
  if (!evidence) return answer;

  auto sources = host.captureWorkspaceJoinSources(budget, head, floor, *committed);
  if (!sources || !*sources) return answer;
  const ProtectionSources& src = **sources;
  if (!host.workspaceProtectionCurrent(action.ProtectionCycle, src) || evidence->OwnerEpoch != src.sample_owner_epoch ||
      !src.inventory_complete || src.active_grant || src.unsettled_cleanup || src.archivedUnproven) {
    return answer;
  }
  auto facts = host.protectedAllocationFacts(src);
  if (!facts) return answer;
  auto proof_id = host.newPlacementID("protected-chrome");
  if (!proof_id) return answer;

  wv3::ProtectedChromeContext context;
  context.DocumentID = host.documentID();
  context.ContextGeneration = host.documentEpoch();
  context.ProtectionCycle = action.ProtectionCycle;
  context.OwnerEpoch = evidence->OwnerEpoch;
  context.GeometryEpoch = action.GeometryEpoch;
  context.ChromeRevision = action.ChromeRevision;
  context.Expected = action.Expected;
  context.Chrome = *evidence;
  context.Layout = layout;
  context.Owned = src.owned;
  context.Sessions = src.sessions;

  wv3::ProtectedChromeProof proof;
  proof.State = "visible-input-paused";
  proof.DocumentID = context.DocumentID;
  proof.ContextGeneration = context.ContextGeneration;
  proof.ProtectionCycle = action.ProtectionCycle;
  proof.OwnerEpoch = evidence->OwnerEpoch;
  proof.GeometryEpoch = action.GeometryEpoch;
  proof.ChromeRevision = action.ChromeRevision;
  proof.Expected = action.Expected;
  proof.ProofID = *proof_id;
  proof.Owned = std::move(*facts);
  if (!wv3::ValidateProtectedChromeProof(proof, context)) return answer;

  std::lock_guard lock(host.placementMu());
  ProtectedChromeRecord* record = host.TicketRecordLocked();
  if (!record || record->exhausted || !(record->head == action.Expected) ||
      record->geometryEpoch != action.GeometryEpoch || !host.DocumentCurrent()) {
    return answer;
  }
  // The sources are held to prove nothing moved since the capture, and let go before the record's
  // change begins: a hold keeps its frontiers' locks and no change may begin while one lasts. The
  // placement lock stays held across both.
  std::function<void()> release = host.tryHoldWorkspaceSources(src);
  if (!release) return answer;
  release();
  currentstate::Change change = currentstate::BeginChange(record->currentness);
  Deferred end_change{[&change] { change.End(); }};

  workspaceChromeProtection protection;
  protection.cycle = action.ProtectionCycle;
  protection.phase = kPhaseCommitted;
  protection.proof = proof;
  protection.context = std::move(context);
  protection.sources = *sources;
  record->chromeProtection = std::move(protection);
  record->chromeEvidence = wv3::CloneChromeEvidence(*evidence);
  CountRecordVersion(*record);
  host.RecordChangedLocked(*record);
  answer.ChromeProtection = wv3::ProtectedChromeReceipt{kPhaseCommitted, action.ProtectionCycle, std::move(proof)};
  installed = true;
  return answer;
}

bool protectedChromeAckCurrent(const std::optional<workspaceChromeProtection>& protection, const wv3::Ack& ack) {
  if (!protection || protection->proof.ProofID.empty()) return false;
  if (!wv3::ValidateProtectedChromeAck(ack, protection->proof, protection->context)) return false;
  if (protection->phase == kPhaseCommitted) return true;
  return protection->phase == kPhaseReady && protection->screenCommitID == ack.ScreenCommitID;
}

bool acknowledgeProtectedChromeLocked(ProtectedChromeRecord* record, const wv3::Ack& ack) {
  if (!record || record->exhausted || !record->chromeProtection) return false;
  workspaceChromeProtection& p = *record->chromeProtection;
  if (p.proof.ProofID.empty() || !p.sources) return false;
  if (p.sources->documentID != record->documentID || p.context.DocumentID != record->documentID ||
      p.context.ContextGeneration != record->documentEpoch || p.context.OwnerEpoch != p.sources->sample_owner_epoch ||
      p.cycle != ack.ProtectionCycle || !(p.context.Expected == record->head) ||
      p.context.GeometryEpoch != record->geometryEpoch) {
    return false;
  }
  if (!protectedChromeAckCurrent(record->chromeProtection, ack)) return false;
  currentstate::Change change = currentstate::BeginChange(record->currentness);
  p.phase = kPhaseReady;
  p.screenCommitID = ack.ScreenCommitID;
  CountRecordVersion(*record);
  change.End();
  return true;
}

}  // namespace kiv::clients::presentation

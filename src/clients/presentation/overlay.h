// The overlay manager's records as the protected, pairing and task-return paths use them: the
// page's request, the protected proof and the receipt answered to the page, and the manager mode
// of one chrome owner (its version, invalidation and owner lock).
//
// Every refusal of these paths is the empty receipt (all members zero or empty, Ready false, no
// proof); nothing is raised to the page.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "clients/contract/workspacev3/chrome.h"
#include "clients/contract/workspacev3/historical.h"
#include "clients/contract/workspacev3/owned.h"
#include "clients/contract/workspacev3/surfaces.h"
#include "base/context/context.h"
#include "base/sync/signal.h"
#include "clients/presentation/manager_preparations.h"

namespace kiv::clients::presentation {

namespace wv3 = contract::workspacev3;

// Every counter exchanged with the page is at most 2^53 - 1.
inline constexpr std::uint64_t kMaxPageCounter = 9007199254740991ULL;

struct OverlayManagerRequest {
  std::uint64_t LocalFocusRevision = 0;
  std::optional<bool> LocalKeyboard;
  std::optional<bool> EditableFocused;
  std::string SessionID;
  std::uint64_t Generation = 0;
  std::vector<wv3::ChromeRegion> Regions;
  std::uint64_t SurfaceID = 0;
  std::uint64_t OwnerTransition = 0;
  std::string Operation;
  std::string DocumentID;
  std::uint64_t ContextGeneration = 0;
  std::uint64_t ControlGeneration = 0;
  std::uint64_t Sequence = 0;
  std::uint64_t RetiredThroughIntent = 0;
  std::uint64_t Invalidation = 0;
  std::uint64_t ProtectionCycle = 0;
  std::string OwnerKind;
  std::string OwnerID;
  std::string TaskPromptID;
  std::string TaskSessionID;
  std::uint64_t TaskGeneration = 0;
  std::string ReceiptID;
  bool Mounted = false;
  bool Visible = false;
  bool InputReady = false;
  std::uint64_t MapRevision = 0;
  bool Rendered = false;
  std::string ScreenCommitID;
  std::optional<wv3::ProtectedChromeBoundary> Boundary;
};

struct OverlayProtectedProof {
  std::string State;  // "pending", "inert-screen-committed" or "protected-ready"
  std::uint64_t ProtectionCycle = 0;
  std::string OwnerKind;
  std::string OwnerID;
  std::string PromptID;
  std::string SessionID;
  std::uint64_t Generation = 0;
  std::string AttemptID;
  std::uint64_t OwnerEpoch = 0;
  std::uint64_t GeometryEpoch = 0;
  wv3::Head Expected;
  std::optional<wv3::ProtectedChromeBoundary> Boundary;
  std::vector<std::string> PendingCertificateOpens;
  bool InventoryComplete = false;
  bool CreationFenced = false;
};

struct OverlayManagerReceipt {
  std::uint64_t SurfaceID = 0;
  std::vector<wv3::ChromeRegion> Regions;
  std::vector<wv3::PresentationSurface> Surfaces;
  std::string Scope;
  bool Ready = false;
  std::uint64_t OwnerTransition = 0;
  std::string DocumentID;
  std::uint64_t ContextGeneration = 0;
  std::uint64_t ControlGeneration = 0;
  std::uint64_t Sequence = 0;
  std::uint64_t RetiredThroughIntent = 0;
  std::uint64_t Invalidation = 0;
  std::string ReceiptID;
  std::uint64_t MapRevision = 0;
  std::vector<wv3::OwnedDisposition> Owned;
  std::vector<wv3::SessionProjection> Sessions;
  std::optional<OverlayProtectedProof> ProtectedProof;
  bool OwnerUsable = false;
  bool OwnerStateKnown = false;
  std::string Refusal;  // the outcome word of a receipt that is not ready

  // The answer of every refusal.
  bool empty() const {
    return SurfaceID == 0 && Regions.empty() && Surfaces.empty() && Scope.empty() && !Ready && OwnerTransition == 0 &&
           DocumentID.empty() && ContextGeneration == 0 && ControlGeneration == 0 && Sequence == 0 &&
           RetiredThroughIntent == 0 && Invalidation == 0 && ReceiptID.empty() && MapRevision == 0 && Owned.empty() &&
           Sessions.empty() && !ProtectedProof && !OwnerUsable && !OwnerStateKnown && Refusal.empty();
  }
};

// The manager owner state published to the page.
struct OverlayManagerOwnerState {
  std::string DocumentID;
  std::uint64_t ContextGeneration = 0;
  std::uint64_t Invalidation = 0;
  bool OwnerUsable = false;
  bool Known = false;
  bool operator==(const OverlayManagerOwnerState&) const = default;
};

// The overlay-manager mode of one chrome owner. The sequence admission, revocation and owner
// change bump `version` (which makes every check captured before them fail) and clear the
// protected overlay's `enabled`; `invalidation` saturates at 2^53 - 1, where `ownerBlocked` is set
// for good. Flags and counters are atomic so that current checks read them without a lock; the
// owner-state transitions change several of them under `ownerMu`.
// The observer of a chrome owner's manager start-up: it lives until it is stopped ("ready" when
// the page first confirms a visible manager, "close" when the owner closes) and its `done` fires.
struct managerStartupObserver {
  managerStartupObserver(const Context& parent, std::shared_ptr<sync::Signal> done_signal)
      : managerStartupObserver(WithCancel(parent), std::move(done_signal)) {}
  // The first call records the reason and cancels the observer's context.
  void stop(const std::string& why);
  std::string StopReason();

  Context ctx;
  Canceler cancel;
  const std::shared_ptr<sync::Signal> done;  // fired by the observer when it has finished

 private:
  managerStartupObserver(std::pair<Context, Canceler> child, std::shared_ptr<sync::Signal> done_signal)
      : ctx(std::move(child.first)), cancel(std::move(child.second)), done(std::move(done_signal)) {}
  std::mutex mu_;
  bool stopped_ = false;  // guarded by mu_
  std::string reason_;    // guarded by mu_
};

struct workspaceManagerMode {
  std::mutex startupMu;
  std::shared_ptr<managerStartupObserver> startupObserver;  // guarded by startupMu
  std::shared_ptr<sync::Signal> startupJoin;                // guarded by startupMu
  std::atomic<bool> startupReady{false};
  std::atomic<std::uint64_t> sequence{0};
  std::atomic<bool> busy{false};
  std::atomic<bool> enabled{false};
  std::atomic<std::uint64_t> version{0};
  std::atomic<std::uint64_t> invalidation{0};
  std::atomic<bool> ownerBlocked{false};
  std::atomic<bool> closing{false};
  std::mutex ownerMu;
  // The single-flight gate of the manager's preparations.
  managerPreparations preparations;
};

// One manager diagnostic line: stage, reason word, operation, sequence and two facts.
struct ManagerDiagnosticLine {
  std::string stage;
  std::string reason;
  std::string operation;
  std::uint64_t sequence = 0;
  bool fact_a = false;
  bool fact_b = false;
  bool fact_c = false;
};

}  // namespace kiv::clients::presentation

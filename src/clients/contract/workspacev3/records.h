// The workspace records that travel in the layout, acceptance and acknowledgement commands, their
// replies and the acceptance events: presentation, fingerprint, mutation and acceptance requests,
// offers and withdrawals, receipts. Plain values; their JSON forms are in codec.h.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "clients/contract/workspacev3/chrome.h"
#include "clients/contract/workspacev3/historical.h"
#include "clients/contract/workspacev3/owned.h"
#include "clients/contract/workspacev3/protected.h"

namespace kiv::clients::contract::workspacev3 {

struct NativePresentation {
  std::uint64_t Revision = 0;
  std::string Route;  // "manager", "session", "background" or "closing"
  bool Foreground = false;
  bool Protected = false;
  std::uint64_t ProtectionCycle = 0;
};

// The full state an acceptance is about.
struct Fingerprint {
  std::string DocumentID;
  std::uint64_t ProcessGeneration = 0;
  std::uint64_t ContextGeneration = 0;
  std::uint64_t RendererIntent = 0;
  std::uint64_t ProtectionCycle = 0;
  std::string Route;
  bool Foreground = false;
  bool Protected = false;
  struct NativePresentation NativePresentation;
  struct Head Head;
  std::uint64_t SessionRevision = 0;
  std::vector<SessionProjection> Sessions;
  std::uint64_t GeometryEpoch = 0;
  double BackingScale = 0;
  double CSSToPointRatio = 0;
  std::optional<ChromeEvidence> Chrome;
  struct Layout Layout;
  std::vector<OwnedDisposition> Owned;
};

// A layout change the page asks for.
struct MutationIntent {
  std::uint64_t RendererIntent = 0;
  std::uint64_t ProtectionCycle = 0;
  std::string Route;
  bool Foreground = false;
  bool Protected = false;
  std::uint64_t LayoutGeneration = 0;
  Head Expected;
  std::uint64_t NativeGeometryRevision = 0;
  double BackingScale = 0;
  double CSSToPointRatio = 0;
  struct Layout Layout;
};

// Exactly one of the two is present; a zero intent is left out.
struct PreparedAction {
  MutationIntent WorkspaceIntent;
  std::optional<ProtectedChromeAction> ProtectedChrome;
};

struct MutationRequest {
  std::uint64_t ContextGeneration = 0;
  std::string IntentRef;
  PreparedAction Action;
  std::string RequestNonce;
};

struct AcceptanceIntent {
  std::uint64_t RendererIntent = 0;
  std::uint64_t ProtectionCycle = 0;
  Head Expected;
  struct Fingerprint Fingerprint;
};

struct AcceptAction {
  AcceptanceIntent WorkspaceAcceptance;
};

struct AcceptRequest {
  std::uint64_t ContextGeneration = 0;
  std::string IntentRef;
  AcceptAction Action;
  std::string RequestNonce;
};

struct Offer {
  std::string OfferID;
  std::string DocumentID;
  std::uint64_t ProcessGeneration = 0;
  std::uint64_t ContextGeneration = 0;
  std::uint64_t LaneSequence = 0;
  std::uint64_t RendererIntent = 0;
  std::uint64_t ProtectionCycle = 0;
  struct Head Head;
  struct Fingerprint Fingerprint;
  std::uint64_t SessionRevision = 0;
  std::vector<SessionProjection> Sessions;
  std::vector<OwnedDisposition> Owned;
};

struct Withdrawal {
  std::string WithdrawalID;
  std::string DocumentID;
  std::uint64_t ContextGeneration = 0;
  std::uint64_t LaneSequence = 0;
  std::uint64_t CoveredOfferWatermark = 0;
  std::string Reason;  // "mutation", "local-restriction", "resync" or "context-retirement"
};

struct AckRequest {
  std::uint64_t ContextGeneration = 0;
  std::string RequestNonce;
  struct Ack Ack;
};

struct ControlReceipt {
  std::string RequestNonce;
  bool Applied = false;
  std::uint64_t AppliedSequence = 0;
  std::string OfferID;
  std::string WithdrawalID;
  std::string Outcome;
  std::uint64_t RetiredThroughIntent = 0;
  std::uint64_t ControlGeneration = 0;
};

struct LocalWithdrawalRequest {
  std::uint64_t ContextGeneration = 0;
  std::string RequestNonce;
  std::uint64_t RetireThroughIntent = 0;
  std::uint64_t AppliedSequence = 0;
  std::uint64_t ControlGeneration = 0;
};

struct LocalWithdrawalReceipt {
  std::uint64_t ContextGeneration = 0;
  std::string RequestNonce;
  std::uint64_t RetiredThroughIntent = 0;
  std::uint64_t AppliedSequence = 0;
  std::uint64_t ControlGeneration = 0;
  std::string ReceiptID;
};

struct ResyncRetirement {
  std::uint64_t RetiredThroughIntent = 0;
  std::uint64_t ControlGeneration = 0;
  std::string ReceiptID;
};

struct ProtectedChromeReceipt {
  std::string State;  // "unsupported", "input-fenced", "native-proof-pending", ...
  std::uint64_t ProtectionCycle = 0;
  std::optional<ProtectedChromeProof> Proof;
};

// The reply of the layout and acceptance commands.
struct HistoricalReceipt {
  std::optional<ProtectedChromeReceipt> ChromeProtection;
  std::string RequestNonce;
  std::string Outcome;  // "committed", "offer-enqueued", "rejected" or "stale"
  struct Head Head;
  bool Historical = true;
};

}  // namespace kiv::clients::contract::workspacev3

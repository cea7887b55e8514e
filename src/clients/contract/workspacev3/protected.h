// Workspace v3 protected chrome: the action a page sends to ask for a protected area, the proof
// the core's owners give that input is paused and their resources released, the acknowledgement
// that binds a screen commit to that proof, their checks, and the JSON forms of the chrome
// evidence and the acknowledgement.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "base/error/error.h"
#include "base/json/value.h"
#include "clients/contract/workspacev3/chrome.h"
#include "clients/contract/workspacev3/historical.h"
#include "clients/contract/workspacev3/owned.h"

namespace kiv::clients::contract::workspacev3 {

// "protected chrome proof does not bind complete released original ownership"
const Error& ErrProtectedChromeProof();

struct ProtectedChromeAction {
  std::string Kind;  // "protected-chrome"
  std::uint64_t ProtectionCycle = 0;
  struct Head Expected;
  std::uint64_t GeometryEpoch = 0;
  std::uint64_t ChromeRevision = 0;
  ProtectedChromeBoundary Boundary;
};

struct ProtectedAllocationRef {
  std::string Issuer;
  std::string ResourceID;
  std::string DocumentID;
  std::uint64_t DocumentEpoch = 0;
  std::string SessionID;
  std::uint64_t Generation = 0;
  std::string Kind;
};

struct ProtectedAllocationFact {
  ProtectedAllocationRef Allocation;
  bool InputReleased = false;
  bool InputExcluded = false;
  std::string ReleaseOperationID;
  bool Hidden = false;
  bool Closed = false;
};

struct ProtectedChromeProof {
  std::string State;  // "visible-input-paused", "hidden" or "unknown"
  std::string DocumentID;
  std::uint64_t ContextGeneration = 0;
  std::uint64_t ProtectionCycle = 0;
  std::uint64_t OwnerEpoch = 0;
  std::uint64_t GeometryEpoch = 0;
  std::uint64_t ChromeRevision = 0;
  struct Head Expected;
  std::string ProofID;
  std::vector<ProtectedAllocationFact> Owned;
};

// What the core holds for the document; never encoded.
struct ProtectedChromeContext {
  std::string DocumentID;
  std::uint64_t ContextGeneration = 0;
  std::uint64_t ProtectionCycle = 0;
  std::uint64_t OwnerEpoch = 0;
  std::uint64_t GeometryEpoch = 0;
  std::uint64_t ChromeRevision = 0;
  struct Head Expected;
  std::optional<ChromeEvidence> Chrome;
  struct Layout Layout;
  std::vector<OwnedDisposition> Owned;
  std::vector<SessionProjection> Sessions;
};

// One acknowledgement: "offer", "withdrawal" or "chrome-protection".
struct Ack {
  std::string ProofID;
  std::uint64_t ProtectionCycle = 0;
  std::uint64_t OwnerEpoch = 0;
  std::uint64_t GeometryEpoch = 0;
  std::uint64_t ChromeRevision = 0;
  struct Head Expected;
  std::string ScreenCommitID;
  std::string Kind;
  std::string OfferID;
  std::string WithdrawalID;
  std::uint64_t AppliedSequence = 0;
  std::uint64_t RendererIntent = 0;
  std::string Outcome;
};

Status ValidateProtectedChromeAction(const ProtectedChromeAction& action);
Status ValidateProtectedChromeProof(const ProtectedChromeProof& proof, const ProtectedChromeContext& context);
Status ValidateProtectedChromeAck(const Ack& ack, const ProtectedChromeProof& proof,
                                  const ProtectedChromeContext& context);

// Known evidence with its eight members always present and the boundary when there is one; any
// other evidence as "status" and "reasonCode" alone.
json::Value EncodeChromeEvidence(const ChromeEvidence& evidence);
// "appliedSequence" always; every other member left out when empty or zero ("expected" when all
// three of its counters are zero).
json::Value EncodeAck(const Ack& ack);

}  // namespace kiv::clients::contract::workspacev3

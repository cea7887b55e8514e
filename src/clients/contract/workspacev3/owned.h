// Workspace v3 owned resources: the records an owner reports for what it holds for one document
// epoch, and the check that a list of them is a consistent, canonical account.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "base/error/error.h"

namespace kiv::clients::contract::workspacev3 {

inline constexpr std::uint64_t kMaxCounter = 9007199254740991;  // 2^53 - 1
inline constexpr std::size_t kMaxOwnedRows = 256;

struct SessionProjection {
  std::string SessionID;
  std::uint64_t Generation = 0;
  std::string Protocol;  // "ssh", "vnc", "rdp", "stream" or "terminal"
  std::string Status;    // "connecting", "connected", "disconnecting", "disconnected" or "failed"
  bool Selected = false;
  bool Eligible = false;
};

struct OwnedCompletionFact {
  std::string State;  // "unknown", "pending", "succeeded", "failed" or "unsupported"
  std::optional<std::string> OperationID;
};

struct FocusAllocationRef {
  std::string Issuer;
  std::string ResourceID;
  std::string DocumentID;
  std::uint64_t DocumentEpoch = 0;
  std::string SessionID;
  std::uint64_t Generation = 0;
  bool operator==(const FocusAllocationRef&) const = default;
};

struct FocusBinding {
  std::string Status;  // "unknown" or "linked"
  std::string ReasonCode;
  std::optional<FocusAllocationRef> Allocation;
  std::uint64_t AllocationRevision = 0;
  std::uint64_t GateRevision = 0;
  std::string GateState;
};

struct OwnedDisposition {
  std::string ResourceID;
  std::string Issuer;
  std::string DocumentID;
  std::uint64_t DocumentEpoch = 0;
  std::string SessionID;
  std::uint64_t Generation = 0;
  std::string Kind;
  std::string Disposition;
  std::optional<std::string> OpenState;
  std::optional<std::string> HandleState;
  std::optional<OwnedCompletionFact> Close;
  std::optional<OwnedCompletionFact> Done;
  std::optional<bool> Hidden;
  std::optional<bool> InputReleased;
  std::optional<bool> Closed;
  std::optional<bool> ObserverDetached;
  std::uint64_t CustodyRevision = 0;
  std::string LeaseState;
  std::optional<bool> Tracked;
  std::optional<FocusBinding> Binding;
  std::optional<OwnedCompletionFact> Release;
  std::optional<OwnedCompletionFact> OwnerRelease;
  bool Complete = false;
};

// A canonical decimal of 1 to 20 digits, the first not "0", within the unsigned 64-bit range.
bool IsCanonicalOwnedID(std::string_view id);

// Orders two canonical owned ids as numbers: by length first, then digit by digit.
int compareCanonicalOwnedID(std::string_view a, std::string_view b);

// The owned-resource check of `owned` for document epoch `epoch`; a non-empty `document_id` must
// match every row. The first failure ends the check with its fixed text.
Status validateOwnedResources(std::span<const OwnedDisposition> owned, std::uint64_t epoch,
                              std::string_view document_id, std::span<const SessionProjection> sessions);

// The same check with no expected document id.
Status ValidateOwnedResources(std::span<const OwnedDisposition> owned, std::uint64_t epoch,
                              std::span<const SessionProjection> sessions);

}  // namespace kiv::clients::contract::workspacev3

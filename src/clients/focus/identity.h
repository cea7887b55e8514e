// The identity of one engine handle or input grant, and the facts of one cleanup step.
//
// These are the session registry's shared record types; the focus arbiter keeps its own
// declaration of them here so that it depends on nothing of the registry but their shape.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <tuple>

#include "base/error/error.h"

namespace kiv::clients::focus {

// One engine handle or one input grant: the owning document at its epoch, the session at its
// generation, and a resource number (0: none).
struct ResourceIdentity {
  std::string Document;
  uint64_t DocumentEpoch = 0;
  std::string Session;
  uint64_t SessionGeneration = 0;
  uint64_t ResourceID = 0;
  bool operator==(const ResourceIdentity&) const = default;
};

// Total order for maps keyed by identity (all five fields).
struct IdentityLess {
  bool operator()(const ResourceIdentity& a, const ResourceIdentity& b) const {
    return std::tie(a.ResourceID, a.Document, a.DocumentEpoch, a.Session, a.SessionGeneration) <
           std::tie(b.ResourceID, b.Document, b.DocumentEpoch, b.Session, b.SessionGeneration);
  }
};

enum class CompletionState : uint8_t { kNone = 0, kPending = 1, kSucceeded = 2, kFailed = 3, kUnsupported = 4 };

// One cleanup step: its operation number (0 when none could be issued), its state and, for a
// failure, why.
struct CompletionFact {
  uint64_t OperationID = 0;
  CompletionState State = CompletionState::kNone;
  std::optional<Error> Err;
};

}  // namespace kiv::clients::focus

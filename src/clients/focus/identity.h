// The identity of one engine handle or input grant, and the facts of one cleanup step: the
// session registry's shared record types, which the focus arbiter's receipts use as they are.
#pragma once

#include <tuple>

#include "clients/sessions/manager.h"

namespace kiv::clients::focus {

using sessions::CompletionFact;
using sessions::CompletionState;
using sessions::ResourceIdentity;

// Total order for maps keyed by identity (all five fields), grant numbers first.
struct IdentityLess {
  bool operator()(const ResourceIdentity& a, const ResourceIdentity& b) const {
    return std::tie(a.ResourceID, a.Document, a.DocumentEpoch, a.Session, a.SessionGeneration) <
           std::tie(b.ResourceID, b.Document, b.DocumentEpoch, b.Session, b.SessionGeneration);
  }
};

}  // namespace kiv::clients::focus

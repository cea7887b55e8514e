// The identity of one engine handle or input grant, and the facts of one cleanup step: the
// session registry's shared record types, which the focus arbiter's receipts use as they are.
#pragma once

#include <tuple>

#include "clients/sessions/manager.h"

namespace kiv::clients::focus {

// Total order for maps keyed by identity (all five fields), grant numbers first.
struct IdentityLess {
  bool operator()(const sessions::ResourceIdentity& a, const sessions::ResourceIdentity& b) const {
    return std::tie(a.ResourceID, a.Document, a.DocumentEpoch, a.Session, a.SessionGeneration) <
           std::tie(b.ResourceID, b.Document, b.DocumentEpoch, b.Session, b.SessionGeneration);
  }
};

}  // namespace kiv::clients::focus

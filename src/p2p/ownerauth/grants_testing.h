// Test support: an owner's approval given directly, not through the owner socket, for the tests of
// the unattended-secret manager and its callers. The owner socket arms only through
// Grants::arm (one arming at a time, at most 120 s, with its release).
#pragma once

#include <mutex>
#include <string>
#include <vector>

#include "p2p/ownerauth/grants.h"

namespace kiv::p2p::ownerauth {

struct GrantsTesting {
  // Arms the actions for `lifetime`, replacing whatever is armed (any positive lifetime). Refuses
  // any other action, an empty list or a lifetime that is not positive.
  static Status Arm(Grants& g, const std::vector<std::string>& actions, Duration lifetime) {
    if (actions.empty() || lifetime <= Duration::zero()) return Fail(Error::New("ownerauth: invalid grant"));
    for (const std::string& a : actions) {
      if (!Grants::Armable(a)) return Fail(Error::New("ownerauth: invalid grant"));
    }
    std::lock_guard lock(g.mu_);
    ++g.epoch_;
    g.armed_.assign(actions.begin(), actions.end());
    g.expires_at_ = g.clock_.Monotonic() + lifetime;
    return Ok();
  }
};

}  // namespace kiv::p2p::ownerauth

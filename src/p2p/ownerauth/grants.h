// Owner-action grants: an owner's approval, armed locally with a list of actions and a lifetime,
// that lets the unattended secret change exactly once per armed action.
#pragma once

#include <deque>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "base/clock/clock.h"
#include "base/error/error.h"
#include "p2p/pairing/custody.h"

namespace kiv::p2p::ownerauth {

class Grants final : public pairing::LocalUnattendedOwnerAuthorizer {
 public:
  // Grants for one host; `clock` times their lifetime and must outlive them.
  Grants(std::string host_id, const Clock& clock);

  // Arms the actions, in order, each among "set", "rotate" and "clear", for `lifetime` from now;
  // replaces what was armed before. Refuses (and arms nothing) any other action, an empty list or
  // a lifetime that is not positive.
  Status Arm(const std::vector<std::string>& actions, Duration lifetime);

  // Succeeds only for this host, an action other than "unlock", grants that have not expired, and
  // the next armed action being the one asked; that action is then used up. Otherwise
  // "p2p/pairing: unattended secret unavailable".
  Status AuthorizeUnattendedSecretChange(std::string_view host_id, std::string_view action) override;

 private:
  const std::string host_id_;
  const Clock& clock_;
  std::mutex mu_;
  std::deque<std::string> armed_;
  MonoTime expires_at_;
};

}  // namespace kiv::p2p::ownerauth

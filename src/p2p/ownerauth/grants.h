// Owner-action grants: an owner's approval, armed locally with a list of actions and a lifetime,
// that lets the unattended secret change exactly once per armed action.
#pragma once

#include <cstdint>
#include <deque>
#include <functional>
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

  // Ends one arming: empties what is armed, unless the grants were armed, released or
  // invalidated again since. The grants must outlive it.
  using Release = std::function<void()>;

  // Arms the actions, in order, each among "set", "rotate" and "clear", for `lifetime` (1 ns to
  // 120 s) from now. Refuses (and arms nothing) while anything is armed, and for any other
  // action, an empty list or a lifetime out of range: "p2p/pairing: unattended secret
  // unavailable".
  Result<Release> arm(const std::vector<std::string>& actions, Duration lifetime);

  // Whether a grant can arm the action: "set", "rotate" or "clear".
  static bool Armable(std::string_view action);

  // Empties what is armed; every earlier release does nothing from now on.
  void invalidate();

  const std::string& HostID() const { return host_id_; }

  // Advanced by every arming, release and invalidation.
  std::uint64_t Epoch() const;

  // Succeeds only for this host, an action other than "unlock", grants that have not expired, and
  // the next armed action being the one asked; that action is then used up. Otherwise
  // "p2p/pairing: unattended secret unavailable".
  Status AuthorizeUnattendedSecretChange(std::string_view host_id, std::string_view action) override;

 private:
  friend struct GrantsTesting;  // approvals given directly, in tests (grants_testing.h)
  const std::string host_id_;
  const Clock& clock_;
  mutable std::mutex mu_;
  std::deque<std::string> armed_;
  MonoTime expires_at_;
  std::uint64_t epoch_ = 0;
};

}  // namespace kiv::p2p::ownerauth

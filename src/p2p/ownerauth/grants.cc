#include "p2p/ownerauth/grants.h"

#include "p2p/pairing/spake2.h"

namespace kiv::p2p::ownerauth {

namespace {

bool ArmableAction(std::string_view a) { return a == "set" || a == "rotate" || a == "clear"; }

}  // namespace

Grants::Grants(std::string host_id, const Clock& clock) : host_id_(std::move(host_id)), clock_(clock) {}

Status Grants::Arm(const std::vector<std::string>& actions, Duration lifetime) {
  if (actions.empty() || lifetime <= Duration::zero()) return Fail(Error::New("ownerauth: invalid grant"));
  for (const std::string& a : actions) {
    if (!ArmableAction(a)) return Fail(Error::New("ownerauth: invalid grant"));
  }
  std::lock_guard lock(mu_);
  armed_.assign(actions.begin(), actions.end());
  expires_at_ = clock_.Monotonic() + lifetime;
  return Ok();
}

Status Grants::AuthorizeUnattendedSecretChange(std::string_view host_id, std::string_view action) {
  std::lock_guard lock(mu_);
  if (host_id != host_id_ || action == "unlock" || !(clock_.Monotonic() < expires_at_) || armed_.empty() ||
      armed_.front() != action) {
    return Fail(pairing::ErrUnattendedUnavailable());
  }
  armed_.pop_front();
  return Ok();
}

}  // namespace kiv::p2p::ownerauth

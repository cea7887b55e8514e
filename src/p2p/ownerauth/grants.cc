#include "p2p/ownerauth/grants.h"

#include "p2p/pairing/spake2.h"

namespace kiv::p2p::ownerauth {

namespace {

constexpr Duration kMaxGrantLifetime = std::chrono::seconds(120);

}  // namespace

Grants::Grants(std::string host_id, const Clock& clock) : host_id_(std::move(host_id)), clock_(clock) {}

bool Grants::Armable(std::string_view action) { return action == "set" || action == "rotate" || action == "clear"; }

Result<Grants::Release> Grants::arm(const std::vector<std::string>& actions, Duration lifetime) {
  if (actions.empty() || lifetime <= Duration::zero() || lifetime > kMaxGrantLifetime) {
    return Fail(pairing::ErrUnattendedUnavailable());
  }
  for (const std::string& a : actions) {
    if (!Armable(a)) return Fail(pairing::ErrUnattendedUnavailable());
  }
  std::lock_guard lock(mu_);
  if (!armed_.empty()) return Fail(pairing::ErrUnattendedUnavailable());
  const std::uint64_t epoch = ++epoch_;
  armed_.assign(actions.begin(), actions.end());
  expires_at_ = clock_.Monotonic() + lifetime;
  return Release([this, epoch] {
    std::lock_guard release_lock(mu_);
    if (epoch_ != epoch) return;
    armed_.clear();
    ++epoch_;
  });
}

void Grants::invalidate() {
  std::lock_guard lock(mu_);
  armed_.clear();
  ++epoch_;
}

std::uint64_t Grants::Epoch() const {
  std::lock_guard lock(mu_);
  return epoch_;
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

#include "clients/clipboard/broker.h"

#include <algorithm>
#include <array>

#include "base/crypto/crypto.h"
#include "base/encoding/encoding.h"
#include "base/encoding/utf8.h"
#include "base/secret/secret.h"

namespace kiv::clients::clipboard {
namespace {

constexpr std::size_t kTokenBytes = 24;
constexpr std::size_t kMaxRevoked = 30;

bool SystemRandom(std::span<std::byte> out) {
  Bytes r = crypto::RandomBytes(out.size());
  const bool ok = r.size() == out.size();
  if (ok) std::copy(r.begin(), r.end(), out.begin());
  Wipe(r);
  return ok;
}

}  // namespace

const Error& ErrStaleAuthority() {
  static const Error e = Error::New("stale clipboard authority");
  return e;
}
const Error& ErrConsentRequired() {
  static const Error e = Error::New("clipboard consent required");
  return e;
}
const Error& ErrGrantExpired() {
  static const Error e = Error::New("clipboard grant expired");
  return e;
}
const Error& ErrDirectionDenied() {
  static const Error e = Error::New("clipboard direction denied");
  return e;
}
const Error& ErrInvalidText() {
  static const Error e = Error::New("invalid clipboard text");
  return e;
}

std::string_view String(Direction d) {
  switch (d) {
    case Direction::kToRemote:
      return "toRemote";
    case Direction::kToLocal:
      return "toLocal";
  }
  return "invalid";
}

bool ValidText(ByteView text) {
  if (text.empty() || text.size() > kMaxTextBytes) return false;
  if (std::find(text.begin(), text.end(), std::byte{0}) != text.end()) return false;
  return encoding::IsValidUtf8(std::string_view(reinterpret_cast<const char*>(text.data()), text.size()));
}

Broker::Broker(Native* native, Clock& clock, const Authority& authority, const Policy& policy, RandomSource random)
    : native_(native), now_(clock), random_(random ? std::move(random) : RandomSource(SystemRandom)) {
  Configure(authority, policy);
}

Broker::~Broker() {
  std::lock_guard lock(mu_);
  DropStagedLocked();
}

bool Broker::MatchesLocked(const Authority& a) const { return !a.Session.empty() && a == authority_; }

void Broker::DropStagedLocked() {
  Wipe(staged_);
  staged_.clear();
}

void Broker::RevokeAllLocked() {
  DropStagedLocked();
  if (revoked_.size() > kMaxRevoked) revoked_.clear();
  for (auto& [token, g] : grants_) revoked_.insert(token);
  grants_.clear();
  if (native_ != nullptr && !owned_.empty()) native_->ClearIfOwned(owned_);
  owned_.clear();
}

void Broker::RecordLocked(Direction d, std::size_t size, std::string_view disposition) {
  std::string event = "{\"direction\":\"";
  event += String(d);
  event += "\",\"size\":" + std::to_string(size) + ",\"disposition\":\"";
  event += disposition;
  event += "\"}";
  last_ = event;
  // The oldest lines go first once the audit is full.
  if (audit_.size() == kMaxAuditLines) audit_.pop_front();
  audit_.push_back(std::move(event));
}

bool Broker::NewToken(std::string& out) {
  std::array<std::byte, kTokenBytes> raw{};
  if (!random_(raw)) return false;
  out = encoding::Base64UrlEncode(raw);
  Wipe(raw);
  return true;
}

void Broker::Configure(const Authority& authority, const Policy& policy) {
  std::lock_guard lock(mu_);
  RevokeAllLocked();
  authority_ = authority;
  policy_ = policy;
  destroyed_ = false;
}

void Broker::Focus(const Authority& authority) {
  std::lock_guard lock(mu_);
  RevokeAllLocked();
  authority_ = authority;
}

Result<std::string> Broker::Grant(const Authority& authority, Direction direction) {
  std::lock_guard lock(mu_);
  if (destroyed_ || !MatchesLocked(authority)) return Fail(ErrStaleAuthority());
  const bool allowed = (direction == Direction::kToRemote && policy_.ToRemote) ||
                       (direction == Direction::kToLocal && policy_.ToLocal);
  if (!allowed) return Fail(ErrDirectionDenied());
  std::string token;
  if (!NewToken(token)) return Fail(ErrDirectionDenied());
  for (auto it = grants_.begin(); it != grants_.end();) {
    if (it->second.direction == direction) {
      revoked_.insert(it->first);
      it = grants_.erase(it);
    } else {
      ++it;
    }
  }
  grants_[token] = grant{authority, direction, now_.Now() + kGrantLifetime};
  RecordLocked(direction, 0, "granted");
  return token;
}

Status Broker::StageLocal(const Authority& authority, ByteView text) { return StageLocalObserved(authority, text, ""); }

Status Broker::StageLocalObserved(const Authority& authority, ByteView text, std::string_view observed_owner) {
  std::lock_guard lock(mu_);
  if (destroyed_ || !MatchesLocked(authority)) return Fail(ErrStaleAuthority());
  if (!policy_.ToRemote) {
    RecordLocked(Direction::kToRemote, text.size(), "denied");
    return Fail(ErrDirectionDenied());
  }
  if (!observed_owner.empty() && observed_owner == owned_) {
    RecordLocked(Direction::kToRemote, text.size(), "loopDiscarded");
    return Fail(ErrDirectionDenied());
  }
  if (!ValidText(text)) {
    RecordLocked(Direction::kToRemote, text.size(), "invalid");
    return Fail(ErrInvalidText());
  }
  DropStagedLocked();
  staged_.assign(text.begin(), text.end());
  RecordLocked(Direction::kToRemote, text.size(), "staged");
  return Ok();
}

void Broker::DiscardLocal(const Authority& authority) {
  std::lock_guard lock(mu_);
  if (MatchesLocked(authority)) DropStagedLocked();
}

void Broker::Expire() {
  std::lock_guard lock(mu_);
  const Time now = now_.Now();
  const bool any_expired =
      std::any_of(grants_.begin(), grants_.end(), [&](const auto& g) { return !(now < g.second.expires); });
  if (any_expired) RevokeAllLocked();
}

Status Broker::CheckGrantLocked(std::string_view token, const Authority& authority, Direction direction) {
  auto it = grants_.find(token);
  if (it == grants_.end()) {
    return Fail(revoked_.contains(token) ? ErrStaleAuthority() : ErrConsentRequired());
  }
  const grant& g = it->second;
  if (!destroyed_ && MatchesLocked(authority) && g.authority == authority && g.direction == direction) {
    if (now_.Now() < g.expires) return Ok();
    RevokeAllLocked();
    return Fail(ErrGrantExpired());
  }
  return Fail(ErrStaleAuthority());
}

Status Broker::CheckGrant(std::string_view token, const Authority& authority, Direction direction) {
  std::lock_guard lock(mu_);
  return CheckGrantLocked(token, authority, direction);
}

Result<Bytes> Broker::ConsumeLocal(std::string_view token, const Authority& authority) {
  std::lock_guard lock(mu_);
  Status check = CheckGrantLocked(token, authority, Direction::kToRemote);
  if (auto it = grants_.find(token); it != grants_.end()) grants_.erase(it);
  if (auto it = revoked_.find(token); it != revoked_.end()) revoked_.erase(it);
  if (!check) {
    RecordLocked(Direction::kToRemote, 0, "rejected");
    return Fail(check.error());
  }
  if (!policy_.ToRemote || !ValidText(staged_)) return Fail(ErrDirectionDenied());
  Bytes out = staged_;
  const std::size_t size = staged_.size();
  DropStagedLocked();
  RecordLocked(Direction::kToRemote, size, "submitted");
  return out;
}

Status Broker::ConsumeRemote(std::string_view token, const Authority& authority, ByteView text) {
  std::lock_guard lock(mu_);
  if (!policy_.ToLocal) {
    RecordLocked(Direction::kToLocal, text.size(), "denied");
    return Fail(ErrDirectionDenied());
  }
  Status check = CheckGrantLocked(token, authority, Direction::kToLocal);
  if (auto it = grants_.find(token); it != grants_.end()) grants_.erase(it);
  if (auto it = revoked_.find(token); it != revoked_.end()) revoked_.erase(it);
  if (!check) {
    RecordLocked(Direction::kToLocal, text.size(), "rejected");
    return check;
  }
  if (!ValidText(text) || native_ == nullptr) {
    RecordLocked(Direction::kToLocal, text.size(), "invalid");
    return Fail(ErrInvalidText());
  }
  std::string owner;
  if (!NewToken(owner) || !native_->WriteText(text, owner)) {
    RecordLocked(Direction::kToLocal, text.size(), "failed");
    return Fail(ErrDirectionDenied());
  }
  owned_ = std::move(owner);
  RecordLocked(Direction::kToLocal, text.size(), "written");
  return Ok();
}

void Broker::Destroy(const Authority& authority) {
  std::lock_guard lock(mu_);
  if (!MatchesLocked(authority)) return;
  RevokeAllLocked();
  destroyed_ = true;
}

Inspection Broker::Inspect() const {
  std::lock_guard lock(mu_);
  return Inspection{staged_.size(), grants_.size(), destroyed_};
}

std::string Broker::LastEvent() const {
  std::lock_guard lock(mu_);
  return last_;
}

std::string Broker::Audit() const {
  std::lock_guard lock(mu_);
  std::string out;
  for (const std::string& line : audit_) out += line + "\n";
  return out;
}

}  // namespace kiv::clients::clipboard

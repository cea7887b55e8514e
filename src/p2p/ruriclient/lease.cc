#include "p2p/ruriclient/lease.h"

#include <condition_variable>

#include "base/crypto/crypto.h"
#include "base/encoding/encoding.h"

namespace kiv::p2p::ruriclient {

bridge::VerifiedLeaseContext clientSess::getLease() const {
  std::lock_guard<std::mutex> l(mu_);
  return lease_;
}

void clientSess::AnchorLocked(Time sent_at, Time iat) {
  anchor_sent_at_ = sent_at;
  anchor_iat_ = iat;
  offset_upper_ = (iat + std::chrono::seconds(1)) - sent_at;
  offset_known_ = true;
}

void clientSess::anchorInitial(Time sent_at, const bridge::VerifiedLeaseContext& lease) {
  std::lock_guard<std::mutex> l(mu_);
  lease_ = lease;
  if (!lease.ok) return;
  AnchorLocked(sent_at, lease.iat);
  deadline_ = anchor_sent_at_ + (lease.exp - anchor_iat_) - std::chrono::seconds(1);
}

Result<std::string> clientSess::armOwnRenew(Time now, const ReqIDSource& ids) {
  auto id = ids ? ids() : randReqID();
  if (!id) return Fail(id.error());
  std::lock_guard<std::mutex> l(mu_);
  if (outstanding_.size() >= kMaxOutstandingRenewals) outstanding_.pop_front();
  outstanding_.push_back({*id, now});
  return *id;
}

clientLeaseApplyResult clientSess::applyLease(const std::string& req_id, const bridge::VerifiedLeaseContext& lease) {
  std::lock_guard<std::mutex> l(mu_);
  lease_ = lease;
  clientLeaseApplyResult r;
  if (lease.ok && !req_id.empty()) {
    for (std::size_t i = 0; i < outstanding_.size(); ++i) {
      if (outstanding_[i].id != req_id) continue;
      const Time sent = outstanding_[i].sentAt;
      outstanding_.erase(outstanding_.begin(), outstanding_.begin() + static_cast<std::ptrdiff_t>(i) + 1);
      r.correlated = true;
      AnchorLocked(sent, lease.iat);
      break;
    }
  }
  if (lease.ok && offset_known_) deadline_ = anchor_sent_at_ + (lease.exp - anchor_iat_) - std::chrono::seconds(1);
  r.offsetKnown = offset_known_;
  r.offsetUpper = offset_upper_;
  r.deadline = deadline_;
  return r;
}

Time clientSess::deadlineSnapshot() const {
  std::lock_guard<std::mutex> l(mu_);
  return deadline_;
}

bool clientSess::isLapsedLocked(Time now) const {
  if (!offset_known_ || deadline_.IsZero()) return false;
  return !(now < deadline_ - kLapseMargin);
}

bool clientSess::isLapsed(Time now) const {
  std::lock_guard<std::mutex> l(mu_);
  return isLapsedLocked(now);
}

std::pair<bool, Time> clientSess::OffsetAndDeadline() const {
  std::lock_guard<std::mutex> l(mu_);
  return {offset_known_, deadline_};
}

std::deque<ownRenew> clientSess::outstanding() const {
  std::lock_guard<std::mutex> l(mu_);
  return outstanding_;
}

Result<std::string> randReqID() { return encoding::HexEncode(crypto::RandomBytes(16)); }

void runClientLeaseWatchdog(const Context& ctx, const clientSess& sess, const std::function<void()>& on_lapse) {
  while (ctx.Sleep(kWatchdogTick)) {
    if (sess.isLapsed(ctx.clock().Now())) {
      on_lapse();
      return;
    }
  }
}

void runClientRenewTicker(const Context& ctx, clientSess& sess, Duration every, const ReqIDSource& ids,
                          const std::function<void(const std::string& req_id)>& send,
                          const std::function<void()>& skipped) {
  const Duration d = every > Duration::zero() ? every : kDefaultRenewEvery;
  while (ctx.Sleep(d)) {
    auto id = sess.armOwnRenew(ctx.clock().Now(), ids);
    if (!id) {
      skipped();
      continue;
    }
    send(*id);
  }
}

void clientSess::ClearOutstanding() {
  std::lock_guard lock(mu_);
  outstanding_.clear();
}

}  // namespace kiv::p2p::ruriclient

// The lease state of one link session: the last verified lease, the renewals still unanswered,
// and the local deadline, anchored so that it holds whatever the difference between the local
// and the service clock. A lease answering a request sent at local time T was issued after T, so
// the service clock is at most iat + 1 s - T ahead; the local deadline
// anchorSentAt + (exp - anchorIAT) - 1 s is the earliest local time the service can reach exp.
#pragma once

#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include "base/clock/clock.h"
#include "base/context/context.h"
#include "base/error/error.h"
#include "p2p/bridge/gate.h"

namespace kiv::p2p::ruriclient {

inline constexpr std::size_t kMaxOutstandingRenewals = 4;
inline constexpr Duration kLapseMargin = std::chrono::milliseconds(250);
inline constexpr Duration kWatchdogTick = std::chrono::milliseconds(250);
inline constexpr Duration kDefaultRenewEvery = std::chrono::seconds(60);

struct ownRenew {
  std::string id;
  Time sentAt;
};

struct clientLeaseApplyResult {
  bool correlated = false;
  bool offsetKnown = false;
  Duration offsetUpper{0};
  Time deadline;
};

using ReqIDSource = std::function<Result<std::string>()>;

class clientSess {
 public:
  bridge::VerifiedLeaseContext getLease() const;
  void anchorInitial(Time sent_at, const bridge::VerifiedLeaseContext& lease);
  // Draws an id (from `ids`, else a random one), drops the oldest renewal when four are
  // outstanding, and records the new one as sent at `now`.
  Result<std::string> armOwnRenew(Time now, const ReqIDSource& ids);
  clientLeaseApplyResult applyLease(const std::string& req_id, const bridge::VerifiedLeaseContext& lease);
  Time deadlineSnapshot() const;
  bool isLapsed(Time now) const;
  // Whether the clock offset is known, and the local deadline.
  std::pair<bool, Time> OffsetAndDeadline() const;
  std::deque<ownRenew> outstanding() const;
  // Forgets every unanswered renewal (their channel is gone).
  void ClearOutstanding();

 private:
  bool isLapsedLocked(Time now) const;
  void AnchorLocked(Time sent_at, Time iat);

  mutable std::mutex mu_;
  bridge::VerifiedLeaseContext lease_;
  std::deque<ownRenew> outstanding_;
  Time anchor_sent_at_;
  Time anchor_iat_;
  Duration offset_upper_{0};
  bool offset_known_ = false;
  Time deadline_;
};

// A random renewal id: 16 random bytes as 32 lower-case hexadecimal characters.
Result<std::string> randReqID();

// Ticks every 250 ms on the context's clock until it ends; at the first tick where the lease has
// lapsed it runs `on_lapse` once and returns.
void runClientLeaseWatchdog(const Context& ctx, const clientSess& sess, const std::function<void()>& on_lapse);

// Ticks every `every` (60 s when not positive), the first one interval after the start, until
// the context ends; each tick arms a renewal and hands its id to `send`, or reports a failed id
// draw to `skipped`.
void runClientRenewTicker(const Context& ctx, clientSess& sess, Duration every, const ReqIDSource& ids,
                          const std::function<void(const std::string& req_id)>& send,
                          const std::function<void()>& skipped);

}  // namespace kiv::p2p::ruriclient

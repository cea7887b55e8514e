#include "host/linkruntime/leaserunner.h"

#include <utility>

#include "host/machineservice/operations.h"
#include "host/machineservice/pipe.h"
#include "host/machineservice/refusal.h"

namespace kiv::host::linkruntime {
namespace hm = host::machineservice;
namespace {

constexpr uint32_t kBitLease = 0x1;
constexpr uint32_t kBitSuspended = 0x20;
constexpr uint32_t kBitRefused = 0x80000000;
constexpr uint64_t kPhaseOff = 1;

}  // namespace

serviceTargets::serviceTargets(std::shared_ptr<p2p::ruri::EnabledTargetSnapshotProvider> base, Clock& clock)
    : base_(std::move(base)), clock_(&clock), expires_((clock.Now() + kLeaseGrant).UnixNanos()) {}

bool serviceTargets::expired() const {
  const int64_t end = expires_.load();
  return end == kNoGrant || clock_->Now().UnixNanos() >= end;
}

bool serviceTargets::valid() const { return allowed_.load() && !expired(); }

void serviceTargets::setAllowed(bool allowed) {
  std::unique_lock hold(publication_);
  allowed_.store(allowed);
}

void serviceTargets::fence() {
  std::unique_lock hold(publication_);
  fenced_.store(true);
  allowed_.store(false);
}

bool serviceTargets::Paused() { return !fenced_.load() && !allowed_.load() && !expired(); }

void serviceTargets::renew(Time now) {
  std::unique_lock hold(publication_);
  fenced_.store(false);
  expires_.store((now + kLeaseGrant).UnixNanos());
  suspended_.store(false);
  allowed_.store(true);
}

void serviceTargets::observe_suspended(bool suspended, bool disallow) {
  suspended_.store(suspended);
  if (disallow) allowed_.store(false);
}

void serviceTargets::clear_grant() { expires_.store(kNoGrant); }

p2p::ruri::EnabledTargetSnapshot serviceTargets::Snapshot() {
  if (!valid() || !base_) return {};
  return base_->Snapshot();
}

p2p::ruri::EnabledTargetSnapshotProvider::Acquired serviceTargets::AcquireSnapshot() {
  if (!valid() || !base_) return Acquired{{}, [] {}};
  Acquired got = base_->AcquireSnapshot();
  if (valid()) return got;
  if (got.release) got.release();
  return Acquired{{}, [] {}};
}

Status serviceTargets::withPublication(const Context& ctx, const std::function<Status()>& fn) {
  std::shared_lock hold(publication_);
  if (ctx.Done() || !valid()) return Fail(hm::ErrAuthorityRefused());
  return fn();
}

Status serviceTargets::waitForwarding(const Context& ctx) {
  while (!ctx.Done()) {
    if (expired()) return Fail(hm::ErrAuthorityRefused());
    if (!suspended_.load()) return Ok();
    if (Status slept = ctx.Sleep(kForwardingPoll); !slept) return slept;
  }
  return Fail(*ctx.Err());
}

bool RunDone::Send(Status result) {
  std::lock_guard lock(mu_);
  if (value_ || taken_) return false;
  value_ = std::move(result);
  return true;
}

std::optional<Status> RunDone::TryReceive() {
  std::lock_guard lock(mu_);
  if (!value_) return std::nullopt;
  std::optional<Status> out = std::move(value_);
  value_.reset();
  taken_ = true;
  return out;
}

void ruriRun::start(std::shared_ptr<serviceTargets> gate, std::function<void()> cancel,
                    std::shared_ptr<RunDone> done, uint64_t generation) {
  std::lock_guard lock(mu_);
  gate_ = std::move(gate);
  cancel_ = std::move(cancel);
  done_ = std::move(done);
  generation_ = generation;
  retired_ = false;
  lastError_.reset();
}

void ruriRun::FenceLocked() {
  if (gate_) gate_->fence();
  if (cancel_) {
    retired_ = true;
    cancel_();
  }
}

void ruriRun::fence() {
  std::lock_guard lock(mu_);
  FenceLocked();
}

bool ruriRun::drained() {
  std::lock_guard lock(mu_);
  if (!done_) return true;
  std::optional<Status> result = done_->TryReceive();
  if (!result) return false;
  if (*result) {
    lastError_.reset();
  } else {
    lastError_ = result->error();
  }
  cancel_ = nullptr;
  done_.reset();
  gate_.reset();
  generation_ = 0;
  retired_ = false;
  return true;
}

std::optional<Error> ruriRun::runError() {
  std::lock_guard lock(mu_);
  return lastError_;
}

bool ruriRun::needsStart(uint64_t generation) {
  std::lock_guard lock(mu_);
  return generation != generation_ || retired_ || !done_;
}

void ruriRun::expireLease() {
  std::shared_ptr<serviceTargets> gate;
  {
    std::lock_guard lock(mu_);
    gate = gate_;
  }
  if (gate && gate->expired()) fence();
}

Status ruriRun::renewLease(uint64_t generation, Time now) {
  std::lock_guard lock(mu_);
  if (!gate_ || generation != generation_ || retired_) return Fail(hm::ErrAuthorityRefused());
  gate_->renew(now);
  return Ok();
}

void ruriRun::observeForwarding(const hm::Frame& reply) {
  std::lock_guard lock(mu_);
  if (!gate_ || reply.Generation != generation_) return;
  const bool suspended = (reply.Flags & kBitSuspended) != 0;
  gate_->observe_suspended(suspended, suspended);
}

bool ruriRun::refusedLease(const hm::Frame& reply) {
  if (hm::IsZero(reply.Epoch)) {
    fence();
    return false;
  }
  bool current = false;
  {
    std::lock_guard lock(mu_);
    current = (reply.Flags & kBitLease) != 0 && reply.Generation == generation_;
    if (current && gate_) {
      gate_->observe_suspended((reply.Flags & kBitSuspended) != 0, false);
      gate_->setAllowed(false);
    }
  }
  if (!current) fence();
  return true;
}

Status ruriRun::acknowledgeDrain(const DrainSend& send, const hm::Frame& poll) {
  fence();
  Result<hm::Frame> sent = send();
  if (sent) return Ok();
  const Error& err = sent.error();
  // The acknowledgement's reply rides with a refusal.
  const hm::Frame* ack = As<hm::Frame>(err);
  if (ack != nullptr && !hm::IsZero(poll.Epoch) && ack->Epoch == poll.Epoch) {
    if (Is(err, hm::ErrDrainSuperseded()) && (poll.Flags & kBitLease) == 0 && poll.Generation < ack->Generation &&
        poll.Revision <= ack->Revision) {
      return Ok();
    }
    if (Is(err, hm::ErrAuthorityRefused()) && ack->Operation == hm::kOpDrainAck && (ack->Flags & kBitRefused) != 0 &&
        (ack->Flags & kBitLease) == 0 && ack->Value == kPhaseOff) {
      return Ok();
    }
  }
  return Fail(err);
}

void ruriRun::SetPairRuntime(std::shared_ptr<servingPairRuntime> runtime) {
  std::lock_guard lock(mu_);
  pairRuntime_ = std::move(runtime);
}

std::shared_ptr<servingPairRuntime> ruriRun::pairRuntime() {
  std::lock_guard lock(mu_);
  return pairRuntime_;
}

std::shared_ptr<serviceTargets> ruriRun::gate() {
  std::lock_guard lock(mu_);
  return gate_;
}

bool ruriRun::retired() {
  std::lock_guard lock(mu_);
  return retired_;
}

}  // namespace kiv::host::linkruntime

#include "clients/accountcomposition/device_purge.h"

#include <utility>

#include "base/sync/select.h"

namespace kiv::clients::accountcomposition {

KIV_DEFINE_SENTINEL(ErrCredentialCleanupPending, "profile credential cleanup pending")
KIV_DEFINE_SENTINEL(ErrTrustCleanupPending, "profile local trust cleanup pending")
KIV_DEFINE_SENTINEL(ErrInvalidDeviceLibraryState, "invalid device library state")

devicePurgeResult PurgePendingResult() { return {"retainedShared", ErrCredentialCleanupPending(), false, false}; }
devicePurgeResult PurgeTrustPendingResult() { return {"retainedShared", ErrTrustCleanupPending(), false, false}; }
devicePurgeResult PurgeWaitingResult() { return {"retainedShared", ErrCredentialCleanupPending(), true, true}; }
devicePurgeResult PurgeDeferredResult() { return {"retainedShared", std::nullopt, true, false}; }
devicePurgeResult PurgeLiveResult() { return {"retainedShared", std::nullopt, false, false}; }
devicePurgeResult PurgeRemovedResult() { return {"removed", std::nullopt, false, false}; }
devicePurgeResult PurgeNotPresentResult() { return {"notPresent", std::nullopt, false, false}; }

devicePurgeWorker::devicePurgeWorker(DevicePurgeSource source, Clock& clock)
    : devicePurgeWorker(std::move(source), WithCancel(Context::Background(clock))) {}

devicePurgeWorker::devicePurgeWorker(DevicePurgeSource source, std::pair<Context, Canceler> ctx)
    : source_(std::move(source)), ctx_(std::move(ctx.first)), cancel_(std::move(ctx.second)) {
  thread_ = std::thread([this] { loop(); });
}

devicePurgeWorker::~devicePurgeWorker() {
  cancel();
  if (thread_.joinable()) thread_.join();
}

void devicePurgeWorker::kick() {
  {
    std::lock_guard lock(mu_);
    ++dirty_;
  }
  (void)signal_.TrySend(1);
}

void devicePurgeWorker::cancel() { cancel_(); }

std::uint64_t devicePurgeWorker::passes() const {
  std::lock_guard lock(mu_);
  return passes_;
}

std::size_t devicePurgeWorker::WaitersFor(const std::string& profile) const {
  std::lock_guard lock(mu_);
  auto entry = waiters_.find(profile);
  return entry == waiters_.end() ? 0 : entry->second.size();
}

devicePurgeResult devicePurgeWorker::wait(const Context& ctx, const std::string& profile) {
  auto mine = std::make_shared<devicePurgeWaiter>();
  {
    std::lock_guard lock(mu_);
    mine->counter = ++dirty_;
    waiters_[profile].push_back(mine);
  }
  (void)signal_.TrySend(1);
  devicePurgeResult result = PurgePendingResult();
  // The reply, the caller's end, the worker's end or the bound: only the reply is an answer.
  Result<std::size_t> first =
      sync::Select(ctx, {sync::Case(mine->reply), sync::Case::Done(ctx_), sync::Case::After(kPurgeWaitLimit)});
  if (first && *first == 0) {
    if (std::optional<devicePurgeResult> reply = mine->reply.TryReceive()) result = std::move(*reply);
  }
  std::lock_guard lock(mu_);
  auto entry = waiters_.find(profile);
  if (entry != waiters_.end()) {
    std::erase(entry->second, mine);
    if (entry->second.empty()) waiters_.erase(entry);
  }
  return result;
}

void devicePurgeWorker::loop() {
  for (;;) {
    if (!sync::Select(ctx_, {sync::Case(signal_)})) break;
    for (;;) {
      std::uint64_t start = 0;
      {
        std::lock_guard lock(mu_);
        start = dirty_;
      }
      (void)signal_.TryReceive();
      PassFlags flags = process(source_ ? source_(ctx_) : DevicePurgePassInput{true}, start);
      bool moved = false;
      {
        std::lock_guard lock(mu_);
        moved = dirty_ != start;
      }
      if (moved) continue;
      if (!flags.retry && !flags.waiting) break;
      Result<std::size_t> woke = sync::Select(
          ctx_, {sync::Case(signal_), sync::Case::After(flags.retry ? kPurgeRetryDelay : kPurgeWaitingDelay)});
      if (!woke) {
        done_->Fire();
        return;
      }
    }
  }
  done_->Fire();
}

devicePurgeWorker::PassFlags devicePurgeWorker::process(DevicePurgePassInput input, std::uint64_t start) {
  if (input.repository_failed) {
    input.forgets.clear();
    input.intents.clear();
  }
  PassFlags flags;
  flags.retry = input.repository_failed || input.stream_failed;
  auto forget_failed = [&](const std::string& profile) {
    auto it = input.forgets.find(profile);
    return it != input.forgets.end() && it->second.has_value();
  };
  const bool custody_failed = forget_failed("");

  std::map<std::string, devicePurgeResult> pass;
  for (DevicePurgeIntentWork& intent : input.intents) {
    devicePurgeResult result = forget_failed(intent.profile) || custody_failed || !intent.evaluate
                                   ? PurgePendingResult()
                                   : intent.evaluate();
    if (result.err && !result.deferred) flags.retry = true;
    if (result.waiting) flags.waiting = true;
    pass[intent.profile] = std::move(result);
  }
  for (const auto& [profile, err] : input.forgets) {
    if (err) {
      pass[profile] = PurgeTrustPendingResult();
      flags.retry = true;
    } else if (!pass.contains(profile)) {
      pass[profile] = PurgeNotPresentResult();
    }
  }

  std::lock_guard lock(mu_);
  ++passes_;
  if (results_.size() + pass.size() > kMaxPurgeResults) results_.clear();
  for (const auto& [profile, result] : pass) results_[profile] = result;
  for (auto entry = waiters_.begin(); entry != waiters_.end();) {
    const std::string& profile = entry->first;
    std::optional<devicePurgeResult> reply;
    if (auto own = pass.find(profile); own != pass.end()) reply = own->second;
    if (custody_failed) reply = PurgeTrustPendingResult();
    if (!reply) {
      if (dirty_ != start) {
        ++entry;
        continue;
      }
      if (input.repository_failed) {
        reply = PurgePendingResult();
      } else if (auto stored = results_.find(profile); stored != results_.end()) {
        reply = stored->second;
      } else {
        reply = PurgeNotPresentResult();
      }
    }
    std::vector<std::shared_ptr<devicePurgeWaiter>>& list = entry->second;
    for (auto it = list.begin(); it != list.end();) {
      if ((*it)->counter <= start) {
        (void)(*it)->reply.TrySend(*reply);
        it = list.erase(it);
      } else {
        ++it;
      }
    }
    entry = list.empty() ? waiters_.erase(entry) : std::next(entry);
  }
  return flags;
}

}  // namespace kiv::clients::accountcomposition

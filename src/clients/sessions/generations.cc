// Generation-scoped callbacks, the idle check and the update fence.
#include <limits>
#include <mutex>
#include <shared_mutex>

#include "clients/sessions/manager_internal.h"

namespace kiv::clients::sessions {

bool Manager::generationCurrentLocked(const Owner& owner, const std::string& id, uint64_t generation) const {
  if (closed) return false;
  auto it = sessions.find(id);
  if (it == sessions.end()) return false;
  const Record& r = *it->second;
  return r.owner.DocumentID == owner.DocumentID && r.owner.Epoch == owner.Epoch && owner.Current() &&
         r.snapshot.Generation == generation &&
         (r.snapshot.State == kConnecting || r.snapshot.State == kConnected);
}

Status Manager::WithGeneration(const Owner& owner, const std::string& id, uint64_t generation,
                               const std::function<Status()>& fn) {
  if (!fn) return kiv::Fail(ErrOwnerNotCurrent());
  // Held for reading until fn returns: no transition (they all hold it for writing) can end the
  // generation meanwhile.
  std::shared_lock effect(effectMu);
  bool current = false;
  {
    std::lock_guard lock(mu);
    current = generationCurrentLocked(owner, id, generation);
  }
  if (!current) return kiv::Fail(ErrGenerationNotCurrent());
  return fn();
}

std::function<void()> Manager::OnGenerationRetired(const Owner& owner, const std::string& id, uint64_t generation,
                                                   std::function<void()> fn) {
  if (!fn) return [] {};
  uint64_t number = 0;
  {
    std::shared_lock effect(effectMu);
    std::lock_guard lock(mu);
    if (nextRetirer == std::numeric_limits<uint64_t>::max()) {
      // No number left: the callback cannot be registered, so it runs at once like one for a
      // generation that ended, and the manager's counters are spent.
      exhaustCountersLocked();
    } else if (generationCurrentLocked(owner, id, generation)) {
      number = ++nextRetirer;
      retirers[id][number] = GenerationRetirer{generation, std::move(fn)};
    }
  }
  if (number == 0) {
    fn();
    return [] {};
  }
  return [life = lifeline, id, number] {
    Visit(life, false, [&](Manager& m) {
      std::lock_guard lock(m.mu);
      auto it = m.retirers.find(id);
      if (it == m.retirers.end()) return false;
      it->second.erase(number);
      if (it->second.empty()) m.retirers.erase(it);
      return true;
    });
  };
}

void Manager::retireGenerationLocked(const std::string& id, uint64_t generation, std::string_view state) {
  auto it = retirers.find(id);
  if (it == retirers.end()) return;
  const bool ended = state == kClosed || state == kFailed;
  std::vector<std::function<void()>> due;
  for (auto r = it->second.begin(); r != it->second.end();) {
    if (r->second.generation != generation || ended) {
      due.push_back(std::move(r->second.fn));
      r = it->second.erase(r);
    } else {
      ++r;
    }
  }
  if (it->second.empty()) retirers.erase(it);
  for (auto& fn : due) fn();
}

bool Manager::updateIdleLocked() const {
  if (closed || closeErr || resourceIDExhausted || countersExhausted) return false;
  if (!pendingOpens.empty() || control.Size() != 0) return false;
  for (const auto& [id, r] : sessions) {
    if (r->snapshot.State != kClosed && r->snapshot.State != kFailed) return false;
    if (r->handle || r->openResource != 0) return false;
    if (r->unidentifiedCleanup && !r->unidentifiedCleanup->cleanup.Settled()) return false;
  }
  for (const auto& [resource, rec] : retiredHandles) {
    if (!rec->cleanup.BothSucceeded()) return false;
  }
  for (const auto& r : retiredUnidentified) {
    if (r->unidentifiedCleanup && !r->unidentifiedCleanup->cleanup.Settled()) return false;
  }
  return true;
}

bool Manager::UpdateIdle() {
  std::lock_guard lock(mu);
  return updateIdleLocked();
}

Result<std::function<void()>> Manager::FenceForUpdate() {
  std::lock_guard lock(mu);
  if (updateFenced || !updateIdleLocked()) return kiv::Fail(ErrOwnerNotCurrent());
  updateFenced = true;
  auto once = std::make_shared<std::once_flag>();
  return std::function<void()>([life = lifeline, once] {
    std::call_once(*once, [&] {
      Visit(life, false, [](Manager& m) {
        std::lock_guard lock(m.mu);
        m.updateFenced = false;
        return true;
      });
    });
  });
}

}  // namespace kiv::clients::sessions

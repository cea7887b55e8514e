#include "clients/currentstate/frontier.h"

#include <algorithm>
#include <array>
#include <functional>
#include <atomic>
#include <iterator>
#include <limits>
#include <mutex>

namespace kiv::clients::currentstate {
namespace {

constexpr uint64_t kMax = std::numeric_limits<uint64_t>::max();

std::atomic<uint64_t>& IdentityCounter() {
  static std::atomic<uint64_t> counter{0};
  return counter;
}

// The next identity, or 0 (the counter left as it is) once it holds the largest value.
uint64_t NextIdentity() {
  std::atomic<uint64_t>& counter = IdentityCounter();
  uint64_t current = counter.load(std::memory_order_relaxed);
  while (current != kMax) {
    if (counter.compare_exchange_weak(current, current + 1, std::memory_order_relaxed)) return current + 1;
  }
  return 0;
}

}  // namespace

Frontier::Frontier(Key) {}

std::shared_ptr<Frontier> NewFrontier() {
  auto frontier = std::make_shared<Frontier>(Frontier::Key{});
  frontier->order_ = NextIdentity();
  if (frontier->order_ == 0) frontier->exhausted_ = true;
  return frontier;
}

void SetIdentityCounterForTesting(uint64_t value) { IdentityCounter().store(value); }

void SetCountersForTesting(Frontier& frontier, uint64_t revision, uint64_t dirty) {
  std::lock_guard lock(frontier.mu_);
  frontier.revision_ = revision;
  frontier.dirty_ = dirty;
}

Change BeginChange(const std::shared_ptr<Frontier>& frontier) {
  if (frontier == nullptr) return Change();
  uint64_t serial = 0;
  {
    std::lock_guard lock(frontier->mu_);
    if (frontier->revision_ == 0 || frontier->revision_ == kMax || frontier->exhausted_) {
      frontier->exhausted_ = true;
    } else {
      ++frontier->revision_;
    }
    if (frontier->dirty_ == kMax || frontier->serial_ == kMax) {
      frontier->exhausted_ = true;
    } else {
      ++frontier->dirty_;
      serial = ++frontier->serial_;
      frontier->open_.push_back(serial);
    }
  }
  return Change(frontier, serial);
}

void Change::End() const {
  // An uncounted change began on a frontier it poisoned: nothing is left to end.
  if (frontier_ == nullptr || serial_ == 0) return;
  Frontier& frontier = *frontier_;
  std::lock_guard lock(frontier.mu_);
  // Changes mostly end last begun first: look from the newest.
  auto it = std::find(frontier.open_.rbegin(), frontier.open_.rend(), serial_);
  if (it == frontier.open_.rend()) {
    // Ending a change twice is misuse: nothing this frontier says can be trusted any more.
    frontier.exhausted_ = true;
    return;
  }
  frontier.open_.erase(std::next(it).base());
  if (frontier.dirty_ == 0) {
    frontier.exhausted_ = true;
  } else {
    --frontier.dirty_;
  }
}

std::optional<Stamp> Frontier::Capture() {
  std::lock_guard lock(mu_);
  if (order_ == 0 || revision_ == 0 || exhausted_ || dirty_ != 0) return std::nullopt;
  return Stamp{shared_from_this(), revision_};
}

Hold& Hold::operator=(Hold&& other) noexcept {
  if (this != &other) {
    Release();
    frontiers_ = std::move(other.frontiers_);
    other.frontiers_.clear();
  }
  return *this;
}

void Hold::Release() {
  for (auto it = frontiers_.rbegin(); it != frontiers_.rend(); ++it) (*it)->mu_.unlock();
  frontiers_.clear();
}

std::optional<Hold> TryHold(std::span<const Stamp> stamps) {
  if (stamps.empty() || stamps.size() > kMaxHoldStamps) return std::nullopt;
  // The stamps ordered by their frontier's identity (then address, should two frontiers share
  // one), so that one frontier's stamps sit side by side and the locks are taken in ascending
  // identity; a short list is ordered in place, without taking memory.
  constexpr size_t kInline = 32;
  std::array<const Stamp*, kInline> inline_order;
  std::vector<const Stamp*> long_order;
  std::span<const Stamp*> order(inline_order.data(), std::min(stamps.size(), kInline));
  if (stamps.size() > kInline) {
    long_order.resize(stamps.size());
    order = long_order;
  }
  for (size_t i = 0; i < stamps.size(); ++i) {
    const Stamp& stamp = stamps[i];
    if (stamp.frontier == nullptr || stamp.revision == 0 || stamp.frontier->order_ == 0) return std::nullopt;
    order[i] = &stamp;
  }
  std::sort(order.begin(), order.end(), [](const Stamp* a, const Stamp* b) {
    if (a->frontier->order_ != b->frontier->order_) return a->frontier->order_ < b->frontier->order_;
    return std::less<const Frontier*>()(a->frontier.get(), b->frontier.get());
  });
  // Duplicates of one frontier collapse; two revisions of one frontier fail before any lock.
  size_t distinct = 0;
  for (size_t i = 0; i < order.size(); ++i) {
    if (i == 0 || order[i]->frontier != order[i - 1]->frontier) {
      ++distinct;
    } else if (order[i]->revision != order[i - 1]->revision) {
      return std::nullopt;
    }
  }
  Hold hold;
  hold.frontiers_.reserve(distinct);
  for (size_t i = 0; i < order.size(); ++i) {
    if (i != 0 && order[i]->frontier == order[i - 1]->frontier) continue;
    // Only trying, so two readers of overlapping sets never wait on each other. On failure the
    // hold's destructor releases what was taken, last first.
    if (!order[i]->frontier->mu_.try_lock()) return std::nullopt;
    hold.frontiers_.push_back(order[i]->frontier);
  }
  for (const Stamp* stamp : order) {
    const Frontier& frontier = *stamp->frontier;
    if (frontier.order_ == 0 || frontier.exhausted_ || frontier.dirty_ != 0 || frontier.revision_ != stamp->revision) return std::nullopt;
  }
  return hold;
}

}  // namespace kiv::clients::currentstate

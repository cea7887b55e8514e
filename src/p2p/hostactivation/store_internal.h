// Inside the activation store: the serving read guard and the pieces its write steps share.
#pragma once

#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "p2p/hostactivation/store.h"

namespace kiv::p2p::hostactivation {

// One hold of both locks: the fence and the backend's transaction lock. Every load and
// validation through it re-examines the live serving subscriptions; those that end have their
// marker called at once and their effects queued. unlock (also on destruction) releases the
// backend's lock, then the fence, then runs the queued effects on the calling thread.
class Store::servingReadGuard {
 public:
  servingReadGuard(Store& store, std::unique_lock<sync::RankedMutex> fence, ReleaseFunc release)
      : store_(&store), fence_(std::move(fence)), release_(std::move(release)) {}
  servingReadGuard(servingReadGuard&& other) noexcept
      : store_(other.store_),
        fence_(std::move(other.fence_)),
        release_(std::exchange(other.release_, nullptr)),
        dispatches_(std::move(other.dispatches_)) {
    other.dispatches_.clear();
  }
  servingReadGuard& operator=(servingReadGuard&&) = delete;
  ~servingReadGuard() { unlock(); }

  Result<std::optional<Bytes>> load() {
    auto loaded = store_->backend_->Load();
    if (!loaded) {
      observe(nullptr, true);
    } else if (!*loaded) {
      observe(nullptr, false);
    }
    return loaded;
  }

  Result<validatedState> validate(std::string_view bytes) {
    auto state = store_->validate(bytes);
    observe(state ? &*state : nullptr, !state);
    return state;
  }

  // Ends every live subscription when `lost`, when the state has no serving identity, or when
  // its identity is not the subscription's.
  void observe(const validatedState* state, bool lost) {
    const std::optional<servingIdentity> identity = lost ? std::nullopt : semanticServingIdentity(state);
    for (const std::shared_ptr<ServingSubscription>& sub : store_->serving_) {
      if (sub->terminal_) continue;
      if (identity && *identity == sub->identity_) continue;
      sub->terminal_ = true;
      {
        std::lock_guard<std::mutex> l(sub->dispatch_mu_);
        ++sub->dispatch_;
      }
      dispatches_.push_back({sub, sub->marker_ ? sub->marker_() : std::vector<ServingEffect>()});
    }
  }

  void unlock() {
    if (release_) std::exchange(release_, nullptr)();
    if (fence_.owns_lock()) fence_.unlock();
    std::vector<servingDispatch> run = std::move(dispatches_);
    dispatches_.clear();
    for (servingDispatch& d : run) {
      // The count drops once the effects are done, also when one of them throws.
      struct Done {
        ServingSubscription& sub;
        ~Done() {
          {
            std::lock_guard<std::mutex> l(sub.dispatch_mu_);
            --sub.dispatch_;
          }
          sub.dispatch_cv_.notify_all();
        }
      } done{*d.sub};
      for (ServingEffect& effect : d.effects) {
        if (effect) effect();
      }
    }
  }

 private:
  struct servingDispatch {
    std::shared_ptr<ServingSubscription> sub;
    std::vector<ServingEffect> effects;
  };

  Store* store_;
  std::unique_lock<sync::RankedMutex> fence_;
  ReleaseFunc release_;
  std::vector<servingDispatch> dispatches_;
};

// The common refusals of every writer: no state, a repair latch, a mirror that is not current.
Status CommonChecks(const validatedState* st);
// Unpadded base64url of canonical text, as the document stores it.
std::string StoredText(std::string_view canonical);

// The history, mark and anchor after appending a record to the window.
struct Appended {
  std::vector<std::string> history;
  av::HighWater mark;
  av::HighWaterAnchor anchor;
};
// Appends `next`, advances the local mark by one observation and recomputes the window's maxima.
// A refused mapping is the state conflict when `mapping_error_as_conflict`, else its own error.
Result<Appended> AppendRecord(const validatedState& st, const av::Value& next, const localRecordView& next_view,
                              bool mapping_error_as_conflict);

}  // namespace kiv::p2p::hostactivation

// An authority for tests: current until Retire, which runs the registered callbacks once; it
// counts its commits and can be told to refuse them.
#pragma once

#include <atomic>
#include <functional>
#include <map>
#include <mutex>
#include <utility>
#include <vector>

#include "clients/ruri/collaborators.h"
#include "clients/ruri/errors.h"

namespace kiv::clients::ruri::testing {

class FakeAuthority : public Authority {
 public:
  Status Commit(const Context& ctx, const std::function<Status()>& step) override {
    commits.fetch_add(1);
    if (refuse.load()) return Fail(refusal);
    if (retired.load() || ctx.Done()) return Fail(ErrAuthorityRetired());
    return step();
  }

  std::function<void()> OnRetired(std::function<void()> callback) override {
    std::unique_lock lock(mu_);
    if (retired.load()) {
      lock.unlock();
      callback();
      return {};
    }
    const int id = next_++;
    callbacks_[id] = std::move(callback);
    return [this, id] {
      std::lock_guard l(mu_);
      callbacks_.erase(id);
      unregistered.fetch_add(1);
    };
  }

  void Retire() {
    std::map<int, std::function<void()>> run;
    {
      std::lock_guard lock(mu_);
      if (retired.exchange(true)) return;
      run.swap(callbacks_);
    }
    for (auto& [id, cb] : run) cb();
  }

  std::size_t Registered() {
    std::lock_guard lock(mu_);
    return callbacks_.size();
  }

  std::atomic<bool> retired{false};
  std::atomic<bool> refuse{false};
  Error refusal = Error::New("authority says no");
  std::atomic<int> commits{0};
  std::atomic<int> unregistered{0};

 private:
  std::mutex mu_;
  int next_ = 0;
  std::map<int, std::function<void()>> callbacks_;
};

}  // namespace kiv::clients::ruri::testing

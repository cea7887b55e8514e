// The sign-in's account writes over the fake coordinator, as the link's users see them: write
// permits from the coordinator, and retirement hooks that RetireWrites fires as a sign-out does.
#pragma once

#include <cstddef>
#include <functional>
#include <map>
#include <memory>
#include <mutex>

#include "base/context/context.h"
#include "clients/identity/owner.h"
#include "clients/identity/permits.h"
#include "clients/identity/permits_testing.h"

namespace kiv::clients::identity::permits_testing {

struct FakeAccountWrites final : AccountWriteSource {
  PreparedAccountWrite PrepareAccountWrite(const Context* ctx) override {
    return identity::PrepareAccountWrite(coordinator, ctx);
  }
  std::function<void()> OnAccountWriteRetired(std::function<void()> callback) override {
    std::lock_guard hold(mu);
    const int id = next++;
    callbacks[id] = std::move(callback);
    return [this, id] {
      std::lock_guard inner(mu);
      callbacks.erase(id);
    };
  }
  void RetireWrites() {
    std::map<int, std::function<void()>> fire;
    {
      std::lock_guard hold(mu);
      fire = callbacks;
    }
    for (auto& [id, fn] : fire) fn();
  }
  std::size_t Registered() {
    std::lock_guard hold(mu);
    return callbacks.size();
  }
  std::shared_ptr<FakeCoordinator> coordinator = std::make_shared<FakeCoordinator>();
  std::mutex mu;
  std::map<int, std::function<void()>> callbacks;
  int next = 0;
};

}  // namespace kiv::clients::identity::permits_testing

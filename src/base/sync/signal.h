// A close-once broadcast: fired at most once, and every wait (present or future) then ends.
#pragma once

#include <condition_variable>
#include <mutex>

#include "base/context/context.h"
#include "base/error/error.h"
#include "base/sync/waiter.h"

namespace kiv::sync {

class Signal final : public Waitable {
 public:
  Signal() = default;
  Signal(const Signal&) = delete;
  Signal& operator=(const Signal&) = delete;

  // Fires the signal; true on the call that fired it, false when it had fired already.
  bool Fire();
  bool Fired() const;
  // Ok once fired (at once if it has), else the context's error when it stops first.
  Status Wait(const Context& ctx) const;

  bool AddWaiter(Waiter* w, size_t index) override;
  void RemoveWaiter(const Waiter* w) override;

 private:
  mutable std::mutex mu_;
  mutable std::condition_variable_any cv_;
  bool fired_ = false;
  WaiterList waiters_;
};

}  // namespace kiv::sync

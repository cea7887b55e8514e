// The request gates: two instances of one small lock type that order requests which change
// management state or stream leases, with the ways a request may enter them.
//
// A gate is a plain lock that belongs to no thread: whoever entered it may leave it from any
// thread, and a waiter that gave up never holds it. It is taken before the broker lock and the
// authority's lock and given back after them; the stream lease gate comes before the management
// gate.
#pragma once

#include <condition_variable>
#include <functional>
#include <mutex>

#include "base/context/context.h"
#include "base/error/error.h"
#include "host/machineservice/operations.h"

namespace kiv::host::broker {

class managementRequestGate {
 public:
  managementRequestGate() = default;
  managementRequestGate(const managementRequestGate&) = delete;
  managementRequestGate& operator=(const managementRequestGate&) = delete;

  // The plain entry of a request: false without touching the lock for the requests that never
  // wait behind management work (4, 38-43 and 51 anywhere; 8 on Session; 5, 6 and 26 on Ruri;
  // 34 on Admission); otherwise waits without limit and returns true.
  bool enter(machineservice::Endpoint endpoint, machineservice::Operation op);
  // Tries the lock, and again every 5 ms on the context's clock, until the context ends. Ok when
  // entered, else the context's error.
  Status enterStatus(const Context& ctx);
  // Waits for the lock until the context ends. Ok holding the lock, else the context's error
  // without it; a lock obtained as the context ended is given back.
  Status enterBounded(const Context& ctx);
  // enterBounded until `pending` says nothing is pending; while something is, gives the lock
  // back and retries after 5 ms.
  Status enterAdmission(const Context& ctx, const std::function<bool()>& pending);
  // Leaves the gate (when entered) and then runs the grant; not entered or no grant: the refusal.
  Status completeStreamGrant(bool entered, const std::function<Status()>& grant);
  // Runs step only when the lock is free at this moment; never waits.
  void tryPeriodicCleanup(const std::function<void()>& step);
  // A try that never queues.
  bool try_lock();
  void lock();
  void unlock();

 private:
  std::mutex mu_;
  std::condition_variable_any free_;
  bool held_ = false;
};

}  // namespace kiv::host::broker

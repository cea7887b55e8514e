// The Stream device revocation a broker poll hands the service while a serving run is active:
// in step with the broker's phases ("drain", then "commit") it ends the host's Stream sessions,
// quiesces the stream delivery for the revoke's presence, reports itself prepared, commits the
// removal and reports the result. A "list" command answers from the same devices.
#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>

#include "base/clock/clock.h"
#include "base/context/context.h"
#include "base/error/error.h"
#include "base/json/lenient.h"
#include "host/authority/authority.h"
#include "host/machineservice/pipe.h"
#include "p2p/ruri/accessdevice.h"

namespace kiv::host::linkruntime {

struct machineRuntime;

inline constexpr Duration kRevokePhasePoll = std::chrono::milliseconds(25);
inline constexpr size_t kDeviceListPage = 8;

// What the revocation works on: the serving run's pair runtime borrowed for its state folder.
struct BorrowedRun {
  Context ctx;  // ends with the revocation's deadline and with the serving run
  std::function<void()> release;
  std::shared_ptr<p2p::ruri::AccessDeviceManager> manager;
};

struct DeviceRevokeParts {
  Clock* clock = &SystemClock();
  // Borrows the current serving run; an error when there is none or it refuses.
  std::function<Result<BorrowedRun>(const Context& ctx)> borrow;
  // The Ruri.Management client on the borrowed context.
  std::function<Result<std::unique_ptr<host::machineservice::Client>>(const Context& ctx)> newManagementClient;
};

// Borrows the serving pair runtime the run record holds, for the runtime's state folder.
std::function<Result<BorrowedRun>(const Context&)> BorrowServingRun(machineRuntime& rt);

// The page of a listing after `cursor` (byte order): at most 8 devices, the last one's id as the
// cursor, and whether a ninth follows.
void ListPage(const std::vector<p2p::ruri::AccessDeviceView>& sorted, const std::string& cursor,
              host::authority::DeviceResult& result);

// The revocation task, run to its end.
void streamDeviceRevoke(const DeviceRevokeParts& parts, const host::authority::DeviceRevokeTicket& ticket);

// Starts one revocation task per new ticket id while none runs; kept by the broker loop.
class DeviceRevokeDispatch {
 public:
  explicit DeviceRevokeDispatch(DeviceRevokeParts parts) : parts_(std::move(parts)) {}
  ~DeviceRevokeDispatch();
  DeviceRevokeDispatch(const DeviceRevokeDispatch&) = delete;
  DeviceRevokeDispatch& operator=(const DeviceRevokeDispatch&) = delete;

  // Returns at once; a ticket id already dispatched, or any ticket while a task runs, starts
  // nothing.
  void dispatchStreamDeviceRevoke(const host::authority::DeviceRevokeTicket& ticket);
  // Whether the last task has ended (true with none).
  bool idle() const { return !running_.load(); }

 private:
  DeviceRevokeParts parts_;
  host::authority::ID16 revokeID{};
  std::atomic<bool> running_{false};
  std::thread task_;
};

// The broker loop's hook: the poll reply's "DeviceRevoke" member decoded and dispatched; a member
// that does not decode as a ticket starts nothing.
std::function<void(const json::Value&)> DispatchRevokeMember(DeviceRevokeDispatch& dispatch);

}  // namespace kiv::host::linkruntime

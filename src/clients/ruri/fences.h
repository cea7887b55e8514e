// The host fences: one per client runtime, shared by the custody, every gate and the access
// devices. Per principal and host a mutation lock serialises vault mutations of the host's link
// state with the registration and retirement of its live sessions and reconnect intents; per
// host ID a count of open and opening sessions and at most one management reservation keep
// sessions and access-device management of one host apart.
//
// Lock order: a host's mutation lock, then the fences' table lock, never the other way round;
// the table lock is never held while waiting for a host lock. Retirement steps run with the host
// lock held and only signal. Release steps take the host lock, so no holder of it calls one.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "base/context/context.h"
#include "base/error/error.h"
#include "base/sync/ranked_mutex.h"
#include "clients/ruri/collaborators.h"
#include "clients/ruri/outcome.h"

namespace kiv::clients::ruri {

class HostFences;
class ManagementReservation;

// The link state lock of one principal's host, and the live sessions and reconnect intents
// registered under it. Its tables and counter are read and written only with `mu` held (inside
// a WithMutation callback); a reconnect intent registers itself there directly.
struct HostMutation : std::enable_shared_from_this<HostMutation> {
  HostMutation(std::weak_ptr<HostFences> owner, std::string host_id);

  // Counts a session that needs no reservation (a captured admission device); without a step
  // nothing is counted and the release does nothing.
  std::function<void()> Track(std::function<void()> retire);
  // Counts a session being opened; ErrHostFenceBusy while management holds the host, before
  // any id is used. The new id is `next` after the call.
  Result<std::function<void()>> reserveSession(std::function<void()> retire);
  // Stops every reconnect intent with the recovery, then retires every live session.
  void retire(std::string_view state, std::string_view reason);
  // retire("stopped", "pinSuperseded").
  void Retire();
  // Stops the intents and retires the live sessions tagged `tag` (all of them with `all`).
  void retireTarget(std::string_view tag, bool all);

  const std::weak_ptr<HostFences> owner;
  const std::string hostID;
  sync::RankedMutex mu;
  std::uint64_t next = 0;
  std::map<std::uint64_t, std::function<void()>> live;
  std::optional<std::map<std::uint64_t, std::function<void(const Recovery&)>>> intents;
  std::map<std::uint64_t, std::string> liveTargets;
  std::map<std::uint64_t, std::string> intentTargets;

 private:
  std::function<void()> ReleaseOf(std::uint64_t id);
};

class HostFences : public std::enable_shared_from_this<HostFences> {
 public:
  static std::shared_ptr<HostFences> New();

  // Runs the callback with the host's mutation lock held and returns its error; ErrUnavailable
  // for a principal not matching its pattern, an empty host ID or no callback.
  Status WithMutation(std::string_view principal, std::string_view host_id,
                      const std::function<Status(HostMutation&)>& callback);
  // Reserves the host for access-device management through the authority's Commit:
  // ErrHostFenceBusy while it has sessions or another reservation, ErrAuthorityRetired once the
  // reservation's context has ended; ErrUnavailable without an authority.
  Result<std::shared_ptr<ManagementReservation>> BeginManagement(const Context& ctx,
                                                                 std::shared_ptr<Authority> authority,
                                                                 std::string_view principal,
                                                                 std::string_view host_id);
  // Whether sessions are counted on the host (a reservation does not make it busy).
  bool HostBusy(std::string_view host_id);

 private:
  friend struct HostMutation;
  friend class ManagementReservation;
  struct hostBusy {
    std::int64_t sessions = 0;
    const ManagementReservation* management = nullptr;
  };
  HostFences();
  hostBusy& BusyLocked(const std::string& host_id);

  sync::RankedMutex mu_;
  std::map<std::string, std::shared_ptr<HostMutation>, std::less<>> hosts_;
  std::map<std::string, hostBusy, std::less<>> busy_;
};

// The fences' operations on fences that may be absent: absent fences are busy and refuse.
bool HostBusy(const std::shared_ptr<HostFences>& fences, std::string_view host_id);
Status WithMutation(const std::shared_ptr<HostFences>& fences, std::string_view principal, std::string_view host_id,
                    const std::function<Status(HostMutation&)>& callback);

class ManagementReservation {
 public:
  ManagementReservation(std::weak_ptr<HostFences> hosts, std::string principal, std::string host,
                        std::shared_ptr<Authority> authority, const Context& parent);
  ~ManagementReservation();
  ManagementReservation(const ManagementReservation&) = delete;
  ManagementReservation& operator=(const ManagementReservation&) = delete;

  const Context& context() const { return scope_.first; }
  // Ok while the reservation still holds the host and its authority commits.
  Status Current();
  // Cancels the context, unregisters from the authority and frees the host; once.
  void Close();

 private:
  friend class HostFences;
  const std::weak_ptr<HostFences> hosts_;
  const std::string principal_;
  const std::string host_;
  const std::shared_ptr<Authority> authority_;
  std::pair<Context, Canceler> scope_;  // the context and its cancel step
  std::mutex unregister_mu_;
  std::function<void()> unregister_;
  std::atomic<bool> once_{false};
};

}  // namespace kiv::clients::ruri

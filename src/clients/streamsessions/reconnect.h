// Automatic and manual reconnect of one link session. A cycle (ruzOzarReconnect) retries the
// session through the session manager with exponential back-off until the new generation is up,
// a non-transient failure settles the outcome, or the cycle is stopped. Its status (a state and
// a reason) is what the UI shows as the session's link recovery.
//
// A manual cycle keeps supervising the session after it is ready and retries after later
// transient failures; an automatic stream cycle waits for the old stream's drain proof, can be
// woken early by the user while it waits out its back-off, and ends as soon as the new stream
// surface is ready.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "base/clock/clock.h"
#include "base/context/context.h"
#include "base/error/error.h"
#include "base/sync/queue.h"
#include "base/sync/signal.h"
#include "base/sync/worker_group.h"
#include "clients/engine/engine.h"
#include "clients/ruri/collaborators.h"
#include "clients/ruri/gate.h"
#include "clients/sessions/manager.h"

namespace kiv::clients::streamsessions {

// The setup limit of an automatic cycle, the wait for the previous attempt and the wait for a
// new generation to connect.
inline constexpr Duration kReconnectLimit = std::chrono::seconds(120);
// How often an automatic cycle re-checks the new stream surface.
inline constexpr Duration kSurfaceRecheck = std::chrono::milliseconds(50);

// What the UI shows of a session's link recovery.
struct LinkRecovery {
  std::string state;
  std::string reason;
  bool operator==(const LinkRecovery&) const = default;
};

// The codes after which a cycle retries: "STREAM_NOT_READY", "KIV_RURI_HOST_OFFLINE",
// "KIV_RURI_TRANSPORT_LOST", "KIV_RURI_HOST_UNAVAILABLE", "STREAM_CREDENTIAL_EXPIRED".
bool IsTransientLinkCode(std::string_view code);
// The delay before the retry whose counter is `counter` (0 for the first), and the counter
// after it: 0, 1, 2, 4, 8, 16 s, then 30 s; the counter stops growing at 6.
Duration ReconnectBackoff(int& counter);

// A wait of `delay` on the context's clock; the context's error when it ends first.
Status reconnectWait(const Context& ctx, Duration delay);
using ReconnectWaitFunc = std::function<Status(const Context&, Duration)>;
using ReconnectTimerFunc = std::function<std::pair<std::shared_ptr<sync::Signal>, std::function<void()>>(Duration)>;
// A timer of `delay` on `clock`: its signal and the function that stops it.
std::pair<std::shared_ptr<sync::Signal>, std::function<void()>> reconnectTimer(Clock& clock, Duration delay);

class ruzOzarReconnect;

// One link open of a session; the session record's current attempt.
class reconnectAttempt {
 public:
  // `cancel` (attempts of automatic cycles only) cancels the open.
  explicit reconnectAttempt(std::shared_ptr<ruzOzarReconnect> cycle, std::function<void()> cancel = {});
  // Once per attempt: runs `cancel`, then closes `joined`.
  void finish();

  const std::shared_ptr<ruzOzarReconnect> cycle;
  const std::shared_ptr<sync::Signal> joined = std::make_shared<sync::Signal>();
  const std::function<void()> cancel;
  std::atomic<bool> timedOut{false};

 private:
  std::once_flag once_;
};

// What a cycle's task sees of its session record, the Runtime and the session manager.
class ReconnectSession {
 public:
  virtual ~ReconnectSession() = default;
  // The session's provider is "stream".
  virtual bool IsStream() const = 0;
  virtual std::optional<sessions::Snapshot> Snapshot() = 0;
  virtual sessions::Subscription Subscribe() = 0;
  // The drain proof of the lost stream (Stream sessions).
  virtual Status awaitStreamDrain(const Context& ctx) = 0;
  // The record's lock around a Stream session's retry and disconnect.
  virtual std::mutex& streamDispatch() = 0;
  // The Runtime's retry of the session under the cycle; the new generation.
  virtual Result<std::uint64_t> retrySession(const Context& ctx, const std::string& open_id, std::uint64_t generation,
                                             const std::shared_ptr<ruzOzarReconnect>& cycle) = 0;
  // The record's current attempt (ruriWork), read under the source lock.
  virtual std::shared_ptr<reconnectAttempt> ruriWork() = 0;
  // The canvas host's answer for the generation's stream surface; none without a canvas host.
  virtual std::optional<bool> StreamSurfaceReady(std::uint64_t generation) = 0;
  // Reports the generation's disconnect as completed.
  virtual void DisconnectCompleted(std::uint64_t generation) = 0;
  // The session diagnostic event of a retirement ("reconnect", "observed", reason, "reconnect").
  virtual void Retired(std::string_view reason, std::uint64_t generation) = 0;
};

// One reconnect cycle of one session.
class ruzOzarReconnect final : public std::enable_shared_from_this<ruzOzarReconnect> {
 public:
  // A running cycle following `generation`: a cancellable child of `parent`, status
  // ("reconnecting", "none"); an automatic one starts with an empty status.
  static std::shared_ptr<ruzOzarReconnect> New(const Context& parent, std::uint64_t generation, bool automatic_stream);

  // Sets the status while the cycle's context is live.
  void update(std::string_view state, std::string_view reason);
  // Emits the diagnostic event, then (unless the status is ("blocked", "accessRevoked")) sets
  // the status, clears `active` and cancels the cycle.
  void retire(std::string_view state, std::string_view reason, ReconnectSession* session = nullptr);
  LinkRecovery snapshot() const;
  // Wakes an automatic cycle in its back-off wait; false when there is none to wake.
  bool requestRetryNow();
  // Waits `delay` with `wait`; an automatic cycle's wait of a positive delay ends early on a
  // retry request, which counts as a completed wait.
  Status waitForRetry(const ReconnectWaitFunc& wait, Duration delay);

  // Marks the cycle finished: clears `active` and closes `done`.
  void Finish();

  const bool automaticStream;
  std::atomic<bool> waiting{false};
  sync::BoundedQueue<bool> retryNow{1};
  std::mutex dispatch;
  const Context& ctx() const { return ctx_; }
  void cancel() const { cancel_(); }
  std::atomic<bool> active{true};
  const std::shared_ptr<sync::Signal> done = std::make_shared<sync::Signal>();
  std::atomic<std::uint64_t> generation{0};

  // The document's link authority the cycle captured and the pin binding of the session's host;
  // a retry's endpoint opener commits through the one and resolves with the other.
  void SetLink(std::shared_ptr<ruri::Authority> authority, std::shared_ptr<const ruri::ReconnectPinBinding> binding);
  std::shared_ptr<ruri::Authority> link_authority() const;
  std::shared_ptr<const ruri::ReconnectPinBinding> pin_binding() const;

 private:
  ruzOzarReconnect(std::pair<Context, Canceler> child, std::uint64_t generation, bool automatic_stream);

  const Context ctx_;
  const Canceler cancel_;
  mutable std::mutex mu_;
  LinkRecovery status_;  // guarded by mu_
  std::shared_ptr<ruri::Authority> authority_;                 // guarded by mu_
  std::shared_ptr<const ruri::ReconnectPinBinding> binding_;  // guarded by mu_
};

// A child of ctx carrying the reconnect attempt a session retry runs for.
Context WithReconnectAttempt(const Context& ctx, std::shared_ptr<reconnectAttempt> attempt);
// The attempt ctx carries, or null.
std::shared_ptr<reconnectAttempt> ReconnectAttemptFrom(const Context& ctx);

// The cycle's task body: the Runtime's wait and timer when set, else the defaults.
void runRuzOzarReconnect(ReconnectSession& session, const std::shared_ptr<ruzOzarReconnect>& cycle,
                         const std::shared_ptr<reconnectAttempt>& previous, ReconnectWaitFunc wait = {},
                         ReconnectTimerFunc timer = {});

// Starts the cycle's task on `workers`. On every way out the task runs `cleanup` (detach the
// authority hook, stop the tracking, close the captured authority), then finishes the cycle.
// False when the group no longer starts tasks (the cycle is then finished at once).
bool StartRuzOzarReconnectTask(sync::WorkerGroup& workers, std::shared_ptr<ReconnectSession> session,
                               std::shared_ptr<ruzOzarReconnect> cycle, std::shared_ptr<reconnectAttempt> previous,
                               std::function<void()> cleanup, ReconnectWaitFunc wait = {},
                               ReconnectTimerFunc timer = {});

// A random version 4 UUID in its text form.
std::string NewOpenID();

}  // namespace kiv::clients::streamsessions

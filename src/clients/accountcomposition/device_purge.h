// The device purge worker: the one background task of the Runtime that completes the purge intents
// a device-library profile deletion leaves behind, and answers callers that wait for one profile's
// outcome within a bounded time.
//
// Work is counted in `dirty`: every kick and every wait adds one. A pass reads the counter when it
// begins; a waiter is answered only by a pass that began after it registered, and a pass that has
// no result of its own for the profile answers only when no new work arrived during it. Work that
// arrives during a pass causes exactly one further pass right after it. After a pass that leaves a
// retryable failure the worker wakes again after 10 seconds; after one that leaves only results
// waiting on a library not yet present, after 300 seconds; otherwise it sleeps until kicked.
//
// kick and wait take only the worker's `mu`, briefly, and never block on the worker; the worker
// takes `mu` only to publish a pass's results, and no other lock while it holds it. So `mu` is a
// leaf, ranked kDevicePurgeLockRank above every lock of the account composition and of the
// Runtime a caller of kick or wait may hold.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "base/clock/clock.h"
#include "base/context/context.h"
#include "base/error/error.h"
#include "base/sync/queue.h"
#include "base/sync/ranked_mutex.h"
#include "base/sync/signal.h"
#include "clients/desktopstate/neighbours.h"
#include "clients/desktopstate/runtime.h"

namespace kiv::clients::accountcomposition {

const Error& ErrCredentialCleanupPending();   // "profile credential cleanup pending"
const Error& ErrTrustCleanupPending();        // "profile local trust cleanup pending"
const Error& ErrInvalidDeviceLibraryState();  // "invalid device library state"

// The outcome for one profile.
struct devicePurgeResult {
  std::string disposition;  // "removed", "retainedShared" or "notPresent"
  std::optional<Error> err;
  bool deferred = false;  // the credential stays by decision; no quick retry
  bool waiting = false;   // depends on a library not in the device library yet
};
devicePurgeResult PurgePendingResult();
devicePurgeResult PurgeTrustPendingResult();
devicePurgeResult PurgeWaitingResult();
devicePurgeResult PurgeDeferredResult();
devicePurgeResult PurgeLiveResult();
devicePurgeResult PurgeRemovedResult();
devicePurgeResult PurgeNotPresentResult();

// One purge intent of a pass: its profile and the evaluation of the intent, run only when no
// staged link forget of the profile failed.
struct DevicePurgeIntentWork {
  std::string profile;
  std::function<devicePurgeResult()> evaluate;
};

// What a pass found before it evaluates its intents.
struct DevicePurgePassInput {
  // No device library repository could be obtained, or its intents could not be read.
  bool repository_failed = false;
  // The stream credential upgrade step failed.
  bool stream_failed = false;
  // The staged link forget outcomes by profile; the empty id stands for the link custody itself.
  std::map<std::string, std::optional<Error>> forgets;
  // In file order.
  std::vector<DevicePurgeIntentWork> intents;
};
using DevicePurgeSource = std::function<DevicePurgePassInput(const Context&)>;

inline constexpr int kDevicePurgeLockRank = 2960;

inline constexpr std::size_t kMaxPurgeResults = 1024;
inline constexpr Duration kPurgeWaitLimit = std::chrono::seconds(5);
inline constexpr Duration kPurgeRetryDelay = std::chrono::seconds(10);
inline constexpr Duration kPurgeWaitingDelay = std::chrono::seconds(300);

class devicePurgeWorker : public desktopstate::DevicePurgeWorker {
 public:
  // Starts the worker's task; its timers run on clock.
  devicePurgeWorker(DevicePurgeSource source, Clock& clock = SystemClock());
  ~devicePurgeWorker() override;

  void kick() override;
  void cancel() override;
  std::shared_ptr<sync::Signal> done() override { return done_; }
  // The profile's outcome from the first pass that starts after the call, or the pending result
  // after at most 5 seconds, when ctx ends or when the worker is cancelled.
  devicePurgeResult wait(const Context& ctx, const std::string& profile);

  // Passes run so far, and the calls of wait on a profile not answered yet.
  std::uint64_t passes() const;
  std::size_t WaitersFor(const std::string& profile) const;

 private:
  struct devicePurgeWaiter {
    sync::BoundedQueue<devicePurgeResult> reply{1};
    std::uint64_t counter = 0;
  };
  struct PassFlags {
    bool retry = false;
    bool waiting = false;
  };

  devicePurgeWorker(DevicePurgeSource source, std::pair<Context, Canceler> ctx);
  void loop();
  PassFlags process(DevicePurgePassInput input, std::uint64_t start);

  DevicePurgeSource source_;
  Context ctx_;
  Canceler cancel_;
  std::shared_ptr<sync::Signal> done_ = std::make_shared<sync::Signal>();
  sync::BoundedQueue<int> signal_{1};

  mutable sync::RankedMutex mu_{kDevicePurgeLockRank, "accountcomposition.device-purge"};
  std::uint64_t dirty_ = 0;                                             // guarded by mu_
  std::map<std::string, std::vector<std::shared_ptr<devicePurgeWaiter>>> waiters_;  // guarded by mu_
  std::map<std::string, devicePurgeResult> results_;                    // guarded by mu_
  std::uint64_t passes_ = 0;                                            // guarded by mu_

  std::thread thread_;
};

// The Runtime's worker, over the real pass, is newDevicePurgeWorker (device_purge_pass.h).

}  // namespace kiv::clients::accountcomposition

// The application's resource slots: every request a window's page makes to the shell's own
// endpoints is served under one of 64 request slots with a share of a scratch budget, and keeps
// its slot until its release is known. The chunk-backing budget of inbound chunk sets lives
// beside them, under the same lock. Accounting that does not add up sets `resourceUnknown`,
// after which nothing more is granted and no window's resources count as drained.
#pragma once

#include <array>
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <exception>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "base/clock/clock.h"
#include "base/context/context.h"
#include "base/sync/worker_group.h"
#include "shell/application/event_payload.h"
#include "shell/application/stream_session.h"
#include "shell/webview/request.h"

namespace kiv::shell::application {

class App;
class WebviewWindow;
class streamManager;
class streamChunkStore;
struct streamChunkSet;

inline constexpr size_t kResourceRequestSlots = 64;

// The global stream budgets: what every queue of the stream transport may hold at once.
inline constexpr int64_t kOutBytesLimit = int64_t{256} << 20;
inline constexpr int64_t kOutFramesLimit = 8192;
inline constexpr int64_t kOutControlsLimit = 4096;
inline constexpr int64_t kOutClosesLimit = 4096;
inline constexpr int64_t kLifecyclesLimit = 4096;
inline constexpr int64_t kInBytesLimit = int64_t{256} << 20;
inline constexpr int64_t kInFramesLimit = 8192;
inline constexpr int64_t kChunkBytesLimit = int64_t{128} << 20;
inline constexpr int64_t kChunkPartsLimit = 4096;
// Frame kinds.
inline constexpr int kFrameData = 0, kFrameOpen = 1, kFrameClose = 2, kFrameError = 3;

const Error& ErrStreamFrameTooLarge();        // "dravo: stream frame too large"
const Error& ErrStreamSendBufferFull();       // "dravo: stream send buffer full"
const Error& ErrStreamConnectionClosed();     // "dravo: stream connection closed"
const Error& ErrDuplicateStreamConnection();  // "dravo: duplicate stream connection id"
inline constexpr int64_t kResourceScratchBudget = int64_t{256} << 20;
inline constexpr int64_t kChunkBackingBudget = int64_t{256} << 20;

// A change of the application's native currentness around a stream mutation, ended on every
// way out; none without an application.
class ChangeScope {
 public:
  explicit ChangeScope(std::unique_ptr<nativepublication::Change> change) : change_(std::move(change)) {}
  ChangeScope(const ChangeScope&) = delete;
  ChangeScope& operator=(const ChangeScope&) = delete;
  ~ChangeScope() {
    if (change_) change_->End();
  }

 private:
  std::unique_ptr<nativepublication::Change> change_;
};

// One admitted request. Its handler owns it until it completes; `complete` is the only step
// that gives anything back.
class resourceRequest {
 public:
  resourceRequest(streamManager& mgr, size_t slot, int64_t scratch) : mgr_(mgr), slot_(slot), scratch_(scratch) {}

  // Takes n more bytes of scratch for the reply's encoding; false (nothing changed) past the
  // budget, after completion or with the accounting unknown.
  bool reserveEncoding(int64_t n);
  // A zeroed reply body of n bytes, held until the request completes.
  std::span<std::byte> allocateBody(size_t n);
  // Takes a body read into a buffer of its own (at most the scratch it was admitted with).
  std::span<std::byte> AdoptBody(std::vector<std::byte> body);
  // Writes to the reply; a failed or short write marks the request failed.
  void write(webview::ResponseWriter& w, std::span<const std::byte> bytes);
  void fail() { failed_ = true; }
  void markCapacity() { capacity_ = true; }
  void attachPayload(std::shared_ptr<parkedEventPayload> payload) { payload_ = std::move(payload); }
  // Frames a poll took for this reply: their outbound budget stays reserved until completion.
  void HoldFrames(const std::vector<outFrame>& frames);
  std::shared_ptr<streamSession> session() const;
  // The reassembled frame this reply carries: released in its store when the request completes.
  void HoldChunkSet(std::shared_ptr<streamChunkStore> store, std::shared_ptr<streamChunkSet> set);
  // The outcome: `done` when the web view has released the reply, `handler_exited` when the
  // endpoint handler has returned. Runs once. Done with its handler exited, the request gives
  // back everything, its slot too, failed or not; otherwise it keeps all it holds.
  void complete(bool done, bool failed, bool handler_exited = true);

  size_t slot() const { return slot_; }
  bool capacity() const { return capacity_; }
  bool failed() const { return failed_; }
  int64_t scratch() const;
  int64_t encodingSize() const;
  bool completed() const;

 private:
  friend class streamManager;
  streamManager& mgr_;
  const size_t slot_;
  int64_t scratch_;               // guarded by the manager's mu
  int64_t encodingSize_ = 0;      // guarded by the manager's mu
  bool completed_ = false;        // guarded by the manager's mu
  bool capacity_ = false;         // the handler's own
  bool failed_ = false;           // the handler's own until completion, then the manager's mu
  std::vector<std::byte> body_;   // guarded by the manager's mu once completed
  std::shared_ptr<streamSession> session_;  // guarded by the manager's mu
  std::vector<std::pair<uint8_t, int64_t>> frames_;  // guarded by the manager's mu: kind and size
  std::shared_ptr<parkedEventPayload> payload_;
  std::shared_ptr<streamChunkStore> chunkStore_;  // guarded by the manager's mu once held
  std::shared_ptr<streamChunkSet> chunkSet_;      // guarded by the manager's mu once held
};

// The web-view request a resource request serves: at most one resource request each.
struct resourceRequestOwner {
  std::mutex mu;
  std::shared_ptr<resourceRequest> request;  // guarded by mu
};
// The key under which a request's context carries its owner.
extern const int resourceOwnerContextKey;
std::shared_ptr<resourceRequestOwner> ResourceOwnerFromContext(const Context& ctx);

class streamManager {
 public:
  // `app` (may be null) counts each change on its native currentness; completed payloads go to
  // its payload store.
  explicit streamManager(App* app) : app_(app) {}
  // Without an application: sessions are timed on `clock`, handlers run through `start`.
  streamManager(Clock& clock, std::function<void(std::function<void()>)> start) : clock_(&clock), start_(std::move(start)) {}
  ~streamManager();
  streamManager(const streamManager&) = delete;
  streamManager& operator=(const streamManager&) = delete;

  Clock& clock() const;
  // Runs a connection's handler on a task of its own.
  void StartTask(std::function<void()> task);
  // Registers or replaces the handler of a stream name (1-256 bytes); anything else is ignored.
  void HandleStream(const std::string& name, StreamHandler handler);
  std::optional<StreamHandler> handler(const std::string& name) const;

  struct Admission {
    std::shared_ptr<streamSession> session;
    bool capacity = false;
  };
  // Finds or makes the session of a request; the request, when given, is attached to it.
  Admission admitSession(const std::string& id, uint64_t windowID, uint64_t generation, bool retire_older, bool may_create,
                         const std::shared_ptr<resourceRequest>& request, const PayloadOrigin& origin);
  void removeOriginalSession(const std::shared_ptr<streamSession>& s);
  void tryRemoveSession(const std::shared_ptr<streamSession>& s);
  void dropMatching(const std::function<bool(const streamSession&)>& pred);
  // Drops the sessions bound to the window's own exact origin.
  void dropOriginal(WebviewWindow& window);
  // Retires the sessions without an origin of a window id and gives them to the caller to close.
  std::vector<std::shared_ptr<streamSession>> markCompatibilityWindow(uint64_t windowID);
  // One sweep: sessions idle above 60 s (600 s with a connection) are removed.
  void reapStale(MonoTime now);
  size_t SessionCount() const;
  uint64_t RetiredThrough(uint64_t windowID) const;
  // Whether the slots and sessions hold nothing of window `windowID` (0: of any window). A slot
  // or session of another window, known by its origin or window id, does not hold it.
  bool StreamsDrained(const WebviewWindow* window, uint64_t windowID) const;

  // The lowest free slot with that much scratch, or none: closed, accounting unknown, negative
  // scratch, over the budget, or every slot taken.
  std::shared_ptr<resourceRequest> reserveResourceRequest(int64_t scratch);
  bool reserveChunkBacking(int64_t n);
  void releaseChunkBacking(int64_t n);
  // No request, chunk backing or budget is granted from now on; budget waits end.
  void close();

  // The global budgets. A reservation that may wait does so until a release, the close or the
  // end of `ctx` (when given); without waiting a refusal is ErrStreamSendBufferFull.
  Status reserveOutbound(int kind, int64_t n, bool wait, const Context* ctx);
  void releaseOutbound(int kind, int64_t n);
  // One lifecycle and one control frame for a new connection; never waits.
  bool reserveOpen();
  void releaseOpenReservation();
  void releaseLifecycle();
  Status reserveInbound(int64_t n, bool wait, const Context* ctx);
  void releaseInbound(int64_t bytes, int64_t frames);
  bool reserveChunkResources(int64_t bytes, int64_t parts);
  void releaseChunkResources(int64_t bytes, int64_t parts);
  // The primitive behind every atomic budget: a counter found outside 0..limit, or released
  // below zero, poisons the accounting and is left as it was.
  bool reserveOwnedCounter(std::atomic<int64_t>& counter, int64_t n, int64_t limit);
  void releaseOwnedCounter(std::atomic<int64_t>& counter, int64_t n);
  void signalBudget();

  struct BudgetCounts {
    int64_t outBytes, outFrames, outControls, outCloses, lifecycles, inBytes, inFrames, chunkBytes, chunkParts;
  };
  BudgetCounts budgets() const;
  // Budget waits in progress.
  size_t BudgetWaiters() const;

  // For the drain: whether any slot is taken, and whether the accounting is unknown.
  size_t OccupiedSlots() const;
  bool resourceUnknown() const;
  int64_t scratchBytes() const;
  int64_t chunkBacking() const;

 private:
  friend class resourceRequest;
  friend class streamChunkStore;
  friend class streamSession;
  friend class StreamConn;
  App* app() const { return app_; }
  std::unique_ptr<nativepublication::Change> BeginChange() const;
  void SetUnknown();
  // One wait for a release, under budgetMu; fails once closed or when ctx ends.
  Status waitForBudget(std::unique_lock<std::mutex>& lock, const Context* ctx);
  bool ClosedFor(const Context* ctx) const;

  void StartReaperLocked();
  struct ReaperState;

  App* app_ = nullptr;
  Clock* clock_ = nullptr;
  std::function<void(std::function<void()>)> start_;
  std::unique_ptr<sync::WorkerGroup> own_tasks_;  // without an application or starter
  std::mutex own_tasks_mu_;
  mutable std::mutex mu;
  std::map<std::string, StreamHandler> handlers_;                    // guarded by mu
  std::map<std::string, std::shared_ptr<streamSession>> sessions_;  // guarded by mu, by key
  uint64_t nextSessionKey_ = 0;                                      // guarded by mu
  std::map<uint64_t, uint64_t> retiredThrough_;                      // guarded by mu
  std::map<std::pair<const WebviewWindow*, uint64_t>, uint64_t> origin_retired_;  // guarded by mu
  bool janitor_ = false;                                             // guarded by mu
  std::shared_ptr<ReaperState> reaper_;                              // guarded by mu
  std::shared_ptr<std::function<void()>> reaper_tick_;              // guarded by mu
  std::array<std::shared_ptr<resourceRequest>, kResourceRequestSlots> requests;  // guarded by mu
  int64_t scratchBytes_ = 0;                                                   // guarded by mu
  int64_t chunkBacking_ = 0;                                                   // guarded by mu
  bool resourceUnknown_ = false;                                               // guarded by mu
  bool closed_ = false;                                                        // guarded by mu
  int64_t chunkBytes_ = 0;                                                     // guarded by mu
  int64_t chunkParts_ = 0;                                                     // guarded by mu

  std::atomic<bool> closedFlag{false};
  std::atomic<int64_t> outBytes{0}, outFrames{0}, outControls{0}, outCloses{0}, lifecycles{0}, inBytes{0}, inFrames{0};
  mutable std::mutex budgetMu;
  std::condition_variable_any budgetCond;
  uint64_t budget_signals_ = 0;  // guarded by budgetMu: releases so far
  size_t budget_waiters_ = 0;    // guarded by budgetMu
};

// Admits one endpoint request with that much scratch, or answers it: 503 "resource owner
// unavailable" without a manager, the capacity refusal, or 409 "duplicate resource owner" when
// the web-view request it serves already holds a resource request.
std::shared_ptr<resourceRequest> acquireResourceRequest(streamManager* mgr, webview::ResponseWriter& w, const webview::Request& request,
                                                        int64_t scratch);
// The end of an endpoint handler: a request served for a web-view request's owner is left for
// the owner to complete; any other completes as done, failed when it already was, when the
// handler panicked or when the request's context has ended.
void finishHTTP(const std::shared_ptr<resourceRequest>& r, const webview::Request& request, bool panicked);
// Runs finishHTTP when the handler's scope is left, however it is left.
class FinishHTTPGuard {
 public:
  FinishHTTPGuard(std::shared_ptr<resourceRequest> r, const webview::Request& request)
      : r_(std::move(r)), request_(request), exceptions_(std::uncaught_exceptions()) {}
  FinishHTTPGuard(const FinishHTTPGuard&) = delete;
  FinishHTTPGuard& operator=(const FinishHTTPGuard&) = delete;
  ~FinishHTTPGuard() { finishHTTP(r_, request_, std::uncaught_exceptions() > exceptions_); }

 private:
  std::shared_ptr<resourceRequest> r_;
  const webview::Request& request_;
  int exceptions_;
};

// The capacity refusal: "Retry-After" "0" and 429 "resource capacity reached".
void resourceCapacity(webview::ResponseWriter& w);
// A plain-text error reply: the text and a line feed.
void PlainError(webview::ResponseWriter& w, int code, std::string_view text);

}  // namespace kiv::shell::application

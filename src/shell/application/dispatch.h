// UI-thread dispatch and settlement.
//
// All window, menu, dialog and web view work runs on one thread, the UI thread, whose loop the
// platform application owns. Other threads reach it through this table of pending functions:
// plain dispatch (stored under the smallest free id, run on the next wake-up in id order),
// blocking calls that bring back a result (InvokeSync and its typed forms), fire-and-forget calls
// (InvokeAsync) and settlements, the bounded form: at most 128 pending, each abandoned by its
// caller when the caller's context ends before the UI thread starts it.
#pragma once

#include <atomic>
#include <cstdint>
#include <deque>
#include <exception>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "base/clock/clock.h"
#include "base/context/context.h"
#include "base/error/error.h"
#include "base/json/value.h"
#include "base/sync/signal.h"

namespace kiv::shell::application {

// "main thread dispatch unavailable": one shared value, given by the settlements (no room, no
// platform application, the loop ended) and by a blocking call that cannot reach the UI thread.
const Error& ErrMainThreadDispatchUnavailable();
// "dravo: main-thread callback did not complete": a new error each time, what a blocking call
// returns when its operation threw.
Error NewCallbackIncomplete();

// At most this many settlements are pending at once; the next is refused.
inline constexpr int64_t kMaxPendingSettlements = 128;
// The deadline of each embedded-chrome step.
inline constexpr Duration kChromeSettlementDeadline = std::chrono::seconds(2);
// The cadence at which a UI-thread waiter pumps the table.
inline constexpr Duration kSettlementPumpTick = std::chrono::milliseconds(1);

// The platform half of the application that owns the UI thread and its loop. It calls
// MainThreadDispatch::invokeCallback for every wake-up it receives.
class Menu;

class platformApp {
 public:
  virtual ~platformApp() = default;
  // True on the UI thread.
  virtual bool isOnMainThread() const = 0;
  // Called off the UI thread after an operation was stored: wakes the UI thread, which then
  // runs the table.
  virtual void PostInvokeCallback() = 0;
  // On the UI thread: removes one queued wake-up without blocking; true when there was one.
  // Other queued work stays where it is.
  virtual bool TakeInvokeCallback() = 0;
  // On the UI thread while it waits outside its loop: does the reads of page request bodies that
  // the application's tasks wait for now (only those that need not wait themselves); true when
  // it did any. None on a platform whose reads need no loop.
  virtual bool RunWaitingReads() { return false; }
  // On the UI thread: runs the loop until the quit is posted; returns the quit code.
  virtual int runMainLoop() = 0;
  // Ends the loop (the last step of a completed shutdown).
  virtual void postQuit(int code) = 0;
  // On the UI thread: runs the application's ending (its shutdown) where it can complete. At
  // once here; a platform whose dialogs and menus run loops of their own inside the UI thread's
  // loop closes them first and runs it once that thread is back in its outer loop.
  virtual void RunEnding(std::function<void()> ending) { ending(); }
  virtual void hide() {}
  virtual void show() {}
  virtual void setIcon(const std::vector<uint8_t>&) {}
  // The desktop's dark-mode state, read now.
  virtual bool isDarkMode() { return false; }
  // The desktop's accent colour as CSS text, read now.
  virtual std::string getAccentColor() { return "rgb(0,122,255)"; }
  // The application menu, on the UI thread (never none).
  virtual void setApplicationMenu(const std::shared_ptr<Menu>& /*menu*/) {}
  // The flags the page runtime reads (an object).
  virtual json::Value GetFlags() { return json::Value(json::Object{}); }
  // The id of the window that last became current; 0 when none did.
  virtual uint64_t getCurrentWindowID() { return 0; }
  // A listener was registered for this application event type; the platform may start what
  // raises it.
  virtual void on(uint32_t /*event_type*/) {}
};

// The process's pending-function table with its loop-ended flag and settlement count. The
// application holds one; the platform application drives it.
class MainThreadDispatch {
 public:
  // `on_panic` receives every exception that leaves an operation run for a caller (it decides
  // whether the process goes on); `clock` times the chrome deadline.
  MainThreadDispatch(Clock& clock, std::function<void(std::exception_ptr)> on_panic);
  MainThreadDispatch(const MainThreadDispatch&) = delete;
  MainThreadDispatch& operator=(const MainThreadDispatch&) = delete;

  // Binds the platform application; set once, by the run, before its loop starts.
  void SetPlatform(platformApp* platform);
  platformApp* platform() const { return platform_.load(std::memory_order_acquire); }

  // On the UI thread: runs f now. Elsewhere: stores f under the smallest free id and wakes the
  // UI thread. Once the loop has ended, an operation from another thread is dropped (nothing
  // will ever run it); before the platform is bound it waits in the table for the first wake-up.
  void dispatchOnMainThread(std::function<void()> f);
  // On the UI thread, for every wake-up: takes every stored operation in ascending id order and
  // runs them, none under the table lock. Does nothing once the loop has ended.
  void invokeCallback();
  // Called by the platform on the UI thread when its loop has returned: sets the flag for good,
  // drops what is still stored and releases every blocked caller.
  void MarkLoopEnded();
  bool LoopEnded() const { return loop_ended_.load(std::memory_order_acquire); }

  // Runs f on the UI thread and waits until it has run or thrown. On the UI thread f runs
  // inline. From another thread before the platform is bound, or once the loop has ended, it
  // returns at once without running f.
  void InvokeSync(std::function<void()> f);
  // As InvokeSync; f's error, NewCallbackIncomplete() when f threw, or
  // ErrMainThreadDispatchUnavailable() when the UI thread could not be reached.
  Status InvokeSyncWithError(std::function<Status()> f);
  // As InvokeSync; f's result, or the zero T when it threw or did not run.
  template <class T>
  T InvokeSyncWithResult(std::function<T()> f) {
    auto slot = std::make_shared<T>();
    InvokeSync([slot, f = std::move(f)] { *slot = f(); });
    return std::move(*slot);
  }
  // As InvokeSyncWithError, carrying a result beside the error (the zero T unless f returned).
  template <class T>
  std::pair<T, Status> InvokeSyncWithResultAndError(std::function<std::pair<T, Status>()> f) {
    auto slot = std::make_shared<std::pair<T, Status>>(T{}, Fail(ErrMainThreadDispatchUnavailable()));
    InvokeSync([slot, f = std::move(f)] {
      slot->second = Fail(NewCallbackIncomplete());
      *slot = f();
    });
    return std::move(*slot);
  }
  // As InvokeSyncWithResult for two results.
  template <class T, class U>
  std::pair<T, U> InvokeSyncWithResultAndOther(std::function<std::pair<T, U>()> f) {
    auto slot = std::make_shared<std::pair<T, U>>();
    InvokeSync([slot, f = std::move(f)] { *slot = f(); });
    return std::move(*slot);
  }
  // Dispatches f and returns at once; an exception of f goes to the panic handling.
  void InvokeAsync(std::function<void()> f);
  // As InvokeAsync, but f runs on a later turn of the UI thread even when called on it (never
  // inside the caller). False once the loop has ended: f is then kept, never run, and dropped
  // with this table, on the thread that destroys it (the UI thread's, as a rule), so that what
  // it holds is not released on the calling thread.
  bool Post(std::function<void()> f);
  // Drops, on the calling thread, what Post kept after the loop ended.
  void DropLate();

  // How a settlement reaches the UI thread: usually dispatchOnMainThread.
  using Dispatcher = std::function<void(std::function<void()>)>;
  // The settlement protocol: Ok or f's error when f ran (an exception of f gives
  // NewCallbackIncomplete()); ctx's error when ctx ended before the UI thread started f (f then
  // never runs); ErrMainThreadDispatchUnavailable() with no dispatcher or operation, once the
  // loop has ended, or with 128 settlements already pending. An operation that has started is
  // waited for to its end, whatever ctx does.
  Status invokeSettlement(const Context& ctx, const Dispatcher& d, std::function<Status()> f);
  // A settlement under the caller's context through this table; unavailable before the
  // platform is bound.
  Status InvokeSyncWithContext(const Context& ctx, std::function<Status()> f);
  // A settlement under a fresh 2 s deadline on the clock.
  Status invokeChromeSettlement(std::function<Status()> f);
  // Waits for `done` or ctx's end (ctx's error). On the UI thread it keeps the table running
  // meanwhile: each 1 ms tick it takes queued wake-ups and runs the table, leaving other
  // queued work alone.
  Status AwaitMainThreadSettlement(const Context& ctx, sync::Signal& done);

  int64_t PendingSettlements() const { return pending_settlements_.load(); }
  size_t StoredFunctions() const;

 private:
  // Runs f, handing an exception to on_panic_; true when f returned normally.
  bool RunGuarded(const std::function<void()>& f);
  // Stores f and wakes the UI thread; false when the loop has ended and f was dropped (or, with
  // keep_late, kept in late_).
  bool Store(std::function<void()> f, bool keep_late = false);

  Clock& clock_;
  std::function<void(std::exception_ptr)> on_panic_;
  std::atomic<platformApp*> platform_{nullptr};
  std::atomic<bool> loop_ended_{false};
  std::atomic<int64_t> pending_settlements_{0};
  // Shared with each InvokeSync that waits on it: a caller woken as the loop ends (a Quit from
  // another thread) may still be leaving its wait when the application is destroyed.
  const std::shared_ptr<sync::Signal> loop_ended_signal_ = std::make_shared<sync::Signal>();
  mutable std::mutex table_mu_;
  std::map<uint64_t, std::function<void()>> table_;  // guarded by table_mu_
  std::deque<std::function<void()>> batch_;  // taken from the table and not yet run; UI thread only
  std::vector<std::function<void()>> late_;  // guarded by table_mu_; posted after the loop ended
};

}  // namespace kiv::shell::application

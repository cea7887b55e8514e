#include "shell/application/dispatch.h"

#include "base/sync/select.h"

namespace kiv::shell::application {

KIV_DEFINE_SENTINEL(ErrMainThreadDispatchUnavailable, "main thread dispatch unavailable")

Error NewCallbackIncomplete() { return Error::New("dravo: main-thread callback did not complete"); }

namespace {

// One settlement, shared by its caller and its UI-thread step.
struct Settlement {
  std::atomic<int32_t> state{0};  // 0 pending, 1 started, 2 abandoned by the caller
  sync::Signal done;
  Status slot;  // written before done fires, read after
};

// Travels with the UI-thread step. When the step is dropped without running (the loop ended
// with it still stored), its destruction completes the settlement as unavailable and gives its
// place in the count back, so no caller waits for a step that will never come.
struct SettlementStep {
  SettlementStep(std::shared_ptr<Settlement> s, std::atomic<int64_t>& pending) : settlement(std::move(s)), pending(pending) {}
  SettlementStep(const SettlementStep&) = delete;
  SettlementStep& operator=(const SettlementStep&) = delete;
  ~SettlementStep() {
    if (released.load()) return;
    int32_t expected = 0;
    if (settlement->state.compare_exchange_strong(expected, 1)) {
      settlement->slot = Fail(ErrMainThreadDispatchUnavailable());
      settlement->done.Fire();
    }
    pending.fetch_sub(1);
  }
  std::shared_ptr<Settlement> settlement;
  std::atomic<int64_t>& pending;
  std::atomic<bool> released{false};  // the step ran and gave its place back
};

}  // namespace

MainThreadDispatch::MainThreadDispatch(Clock& clock, std::function<void(std::exception_ptr)> on_panic)
    : clock_(clock), on_panic_(std::move(on_panic)) {}

void MainThreadDispatch::SetPlatform(platformApp* platform) {
  platform_.store(platform, std::memory_order_release);
  bool waiting = false;
  {
    std::lock_guard lock(table_mu_);
    waiting = !table_.empty();
  }
  // Operations stored before the platform existed run on its first wake-up.
  if (platform != nullptr && waiting && !platform->isOnMainThread()) platform->PostInvokeCallback();
}

size_t MainThreadDispatch::StoredFunctions() const {
  std::lock_guard lock(table_mu_);
  return table_.size();
}

bool MainThreadDispatch::RunGuarded(const std::function<void()>& f) {
  try {
    f();
    return true;
  } catch (...) {
    if (on_panic_) on_panic_(std::current_exception());
    return false;
  }
}

bool MainThreadDispatch::Store(std::function<void()> f, bool keep_late) {
  // The platform is read while the table is held: once f is stored, the UI thread may take and
  // run it, end the loop and destroy this dispatch before this thread posts the wake-up.
  platformApp* p = nullptr;
  {
    std::unique_lock lock(table_mu_);
    if (LoopEnded()) {
      if (keep_late) late_.push_back(std::move(f));
      lock.unlock();
      return false;  // f is dropped here, outside the lock
    }
    // The smallest id not in the table, counting from 0. The table holds far fewer than 2^64
    // entries, so the search always ends inside the id range.
    uint64_t id = 0;
    for (const auto& entry : table_) {
      if (entry.first != id) break;
      ++id;
    }
    p = platform();
    table_.emplace(id, std::move(f));
  }
  if (p != nullptr) p->PostInvokeCallback();
  return true;
}

void MainThreadDispatch::dispatchOnMainThread(std::function<void()> f) {
  platformApp* p = platform();
  if (p != nullptr && p->isOnMainThread()) {
    RunGuarded(f);
    return;
  }
  Store(std::move(f));
}

void MainThreadDispatch::invokeCallback() {
  if (LoopEnded()) return;
  // One wake-up runs everything pending, in id order. An operation of the batch may run a loop
  // of its own that runs the table again (a pop-up menu shown until it closes): that inner run
  // takes up the rest of the outer batch first, so the operations queued behind the one holding
  // the loop (the one that would end it, perhaps) are not held back until it returns.
  {
    std::lock_guard lock(table_mu_);
    for (auto& entry : table_) batch_.push_back(std::move(entry.second));
    table_.clear();
  }
  while (!batch_.empty()) {
    std::function<void()> f = std::move(batch_.front());
    batch_.pop_front();
    RunGuarded(f);
  }
}

void MainThreadDispatch::MarkLoopEnded() {
  std::map<uint64_t, std::function<void()>> dropped;
  {
    std::lock_guard lock(table_mu_);
    loop_ended_.store(true, std::memory_order_release);
    dropped.swap(table_);
  }
  dropped.clear();
  loop_ended_signal_->Fire();
}

void MainThreadDispatch::InvokeSync(std::function<void()> f) {
  platformApp* p = platform();
  if (p != nullptr && p->isOnMainThread()) {
    RunGuarded(f);
    return;
  }
  if (p == nullptr || LoopEnded()) return;
  auto done = std::make_shared<sync::Signal>();
  // Whatever the wait needs is taken before the call is stored: once it is stored, the loop may
  // end and the dispatch be destroyed before this thread runs again, so nothing of it is read
  // after the store.
  std::shared_ptr<sync::Signal> ended = loop_ended_signal_;
  Context wait = Context::Background(clock_);
  if (!Store([this, done, f = std::move(f)] {
        RunGuarded(f);
        done->Fire();
      })) {
    return;
  }
  // The operation runs, or the loop ends and it is dropped; the wait ends either way.
  (void)sync::Select(wait, {*done, *ended});
}

Status MainThreadDispatch::InvokeSyncWithError(std::function<Status()> f) {
  auto slot = std::make_shared<Status>(Fail(ErrMainThreadDispatchUnavailable()));
  InvokeSync([slot, f = std::move(f)] {
    *slot = Fail(NewCallbackIncomplete());
    *slot = f();
  });
  return *slot;
}

void MainThreadDispatch::InvokeAsync(std::function<void()> f) {
  dispatchOnMainThread([this, f = std::move(f)] { RunGuarded(f); });
}

void MainThreadDispatch::DropLate() {
  std::vector<std::function<void()>> late;
  {
    std::lock_guard lock(table_mu_);
    late.swap(late_);
  }
}

bool MainThreadDispatch::Post(std::function<void()> f) {
  return Store([this, f = std::move(f)] { RunGuarded(f); }, true);
}

Status MainThreadDispatch::invokeSettlement(const Context& ctx, const Dispatcher& d, std::function<Status()> f) {
  if (!d || !f) return Fail(ErrMainThreadDispatchUnavailable());
  if (ctx.Done()) return Fail(*ctx.Err());
  if (LoopEnded()) return Fail(ErrMainThreadDispatchUnavailable());
  if (pending_settlements_.fetch_add(1) + 1 > kMaxPendingSettlements) {
    pending_settlements_.fetch_sub(1);
    return Fail(ErrMainThreadDispatchUnavailable());
  }
  // Taken before the step is handed over: once it runs, the loop may end and this dispatch be
  // destroyed while the caller still waits.
  Context wait = Context::Background(clock_);
  auto settlement = std::make_shared<Settlement>();
  auto step = std::make_shared<SettlementStep>(settlement, pending_settlements_);
  d([this, step = std::move(step), f = std::move(f)] {
    Settlement& s = *step->settlement;
    step->released.store(true);
    int32_t expected = 0;
    if (!s.state.compare_exchange_strong(expected, 1)) {
      pending_settlements_.fetch_sub(1);  // abandoned: only give the place back
      return;
    }
    if (LoopEnded()) {
      s.slot = Fail(ErrMainThreadDispatchUnavailable());
    } else {
      Status result = Fail(NewCallbackIncomplete());
      RunGuarded([&] { result = f(); });
      s.slot = std::move(result);
    }
    // The place is given back before the caller is released: a caller that goes on to settle
    // again finds it free, and nothing here touches the dispatch once the caller may end it.
    pending_settlements_.fetch_sub(1);
    s.done.Fire();
  });
  auto first = sync::Select(ctx, {settlement->done});
  if (first) return settlement->slot;
  int32_t expected = 0;
  if (settlement->state.compare_exchange_strong(expected, 2)) return Fail(first.error());
  // The step has started: its result is the answer, however long it takes.
  (void)settlement->done.Wait(wait);
  return settlement->slot;
}

Status MainThreadDispatch::InvokeSyncWithContext(const Context& ctx, std::function<Status()> f) {
  if (platform() == nullptr) return Fail(ErrMainThreadDispatchUnavailable());
  return invokeSettlement(ctx, [this](std::function<void()> step) { dispatchOnMainThread(std::move(step)); }, std::move(f));
}

Status MainThreadDispatch::invokeChromeSettlement(std::function<Status()> f) {
  auto [ctx, cancel] = WithTimeout(Context::Background(clock_), kChromeSettlementDeadline);
  return InvokeSyncWithContext(ctx, std::move(f));
}

Status MainThreadDispatch::AwaitMainThreadSettlement(const Context& ctx, sync::Signal& done) {
  platformApp* p = platform();
  if (p == nullptr) return Fail(ErrMainThreadDispatchUnavailable());
  if (!p->isOnMainThread()) {
    auto r = sync::Select(ctx, {done});
    if (!r) return Fail(r.error());
    return Ok();
  }
  for (;;) {
    if (ctx.Done()) return Fail(*ctx.Err());
    if (done.Fired()) return Ok();
    if (p->TakeInvokeCallback()) {
      invokeCallback();
      continue;
    }
    // The callers' tasks may wait for a request body, read only where the loop runs.
    if (p->RunWaitingReads()) continue;
    auto r = sync::Select(ctx, {done, sync::Case::After(kSettlementPumpTick)});
    if (!r) return Fail(r.error());
    if (*r == 0) return Ok();
  }
}

}  // namespace kiv::shell::application

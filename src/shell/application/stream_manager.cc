#include "shell/application/stream_manager.h"

#include <cstring>
#include <utility>

#include "shell/application/app.h"
#include "shell/application/stream_chunks.h"
#include "shell/application/window.h"

namespace kiv::shell::application {

const int resourceOwnerContextKey = 0;

// The reaper's timer, re-armed after each sweep until stopped; a sweep in progress finishes
// before Stop returns.
struct streamManager::ReaperState {
  std::mutex mu;
  bool stopped = false;            // guarded by mu
  std::shared_ptr<Timer> timer;    // guarded by mu
  std::mutex sweep_mu;             // held across a sweep

  void Stop() {
    std::shared_ptr<Timer> t;
    {
      std::lock_guard lock(mu);
      stopped = true;
      t = std::move(timer);
    }
    if (t) t->Stop();
    std::lock_guard sweep(sweep_mu);
  }
};


const Error& ErrStreamFrameTooLarge() {
  static const Error e = Error::New("dravo: stream frame too large");
  return e;
}
const Error& ErrStreamSendBufferFull() {
  static const Error e = Error::New("dravo: stream send buffer full");
  return e;
}
const Error& ErrStreamConnectionClosed() {
  static const Error e = Error::New("dravo: stream connection closed");
  return e;
}
const Error& ErrDuplicateStreamConnection() {
  static const Error e = Error::New("dravo: duplicate stream connection id");
  return e;
}

std::shared_ptr<resourceRequestOwner> ResourceOwnerFromContext(const Context& ctx) {
  return std::static_pointer_cast<resourceRequestOwner>(ctx.Value(&resourceOwnerContextKey));
}

void PlainError(webview::ResponseWriter& w, int code, std::string_view text) {
  w.Header()["Content-Type"] = {"text/plain; charset=utf-8"};
  w.WriteHeader(code);
  std::string body = std::string(text) + "\n";
  (void)w.Write(std::as_bytes(std::span(body.data(), body.size())));
}

void resourceCapacity(webview::ResponseWriter& w) {
  w.Header()["Retry-After"] = {"0"};
  PlainError(w, 429, "resource capacity reached");
}

std::shared_ptr<resourceRequest> acquireResourceRequest(streamManager* mgr, webview::ResponseWriter& w, const webview::Request& request,
                                                        int64_t scratch) {
  if (mgr == nullptr) {
    PlainError(w, 503, "resource owner unavailable");
    return nullptr;
  }
  std::shared_ptr<resourceRequest> r = mgr->reserveResourceRequest(scratch);
  if (!r) {
    resourceCapacity(w);
    return nullptr;
  }
  std::optional<Context> ctx = request.RequestContext();
  std::shared_ptr<resourceRequestOwner> owner = ctx ? ResourceOwnerFromContext(*ctx) : nullptr;
  if (!owner) return r;
  bool duplicate = false;
  {
    std::lock_guard lock(owner->mu);
    duplicate = owner->request != nullptr;
    if (!duplicate) owner->request = r;
  }
  if (!duplicate) return r;
  r->complete(true, false);
  PlainError(w, 409, "duplicate resource owner");
  return nullptr;
}

void finishHTTP(const std::shared_ptr<resourceRequest>& r, const webview::Request& request, bool panicked) {
  if (!r) return;
  std::optional<Context> ctx = request.RequestContext();
  if (ctx && ResourceOwnerFromContext(*ctx)) return;
  r->complete(true, r->failed() || panicked || (ctx && ctx->Done()));
}

std::unique_ptr<nativepublication::Change> streamManager::BeginChange() const {
  return app_ != nullptr ? app_->beginNativeCurrentness() : nullptr;
}

namespace {

void End(std::unique_ptr<nativepublication::Change>& change) {
  if (change) change->End();
}

}  // namespace

std::shared_ptr<resourceRequest> streamManager::reserveResourceRequest(int64_t scratch) {
  auto change = BeginChange();
  std::shared_ptr<resourceRequest> request;
  {
    std::lock_guard lock(mu);
    if (!closed_ && !resourceUnknown_ && scratch >= 0 && scratch <= kResourceScratchBudget - scratchBytes_) {
      for (size_t slot = 0; slot < requests.size(); ++slot) {
        if (requests[slot]) continue;
        request = std::make_shared<resourceRequest>(*this, slot, scratch);
        requests[slot] = request;
        scratchBytes_ += scratch;
        break;
      }
    }
  }
  End(change);
  return request;
}

bool streamManager::reserveChunkBacking(int64_t n) {
  auto change = BeginChange();
  bool granted = false;
  {
    std::lock_guard lock(mu);
    if (!closed_ && !resourceUnknown_ && n >= 0 && n <= kChunkBackingBudget - chunkBacking_) {
      chunkBacking_ += n;
      granted = true;
    }
  }
  End(change);
  return granted;
}

void streamManager::releaseChunkBacking(int64_t n) {
  auto change = BeginChange();
  {
    std::lock_guard lock(mu);
    if (n >= 0 && n <= chunkBacking_) {
      chunkBacking_ -= n;
    } else {
      resourceUnknown_ = true;
    }
  }
  End(change);
}

void streamManager::close() {
  auto change = BeginChange();
  std::vector<std::shared_ptr<streamSession>> collected;
  std::shared_ptr<ReaperState> reaper;
  {
    std::lock_guard lock(mu);
    closed_ = true;
    closedFlag.store(true);
    for (auto& [key, s] : sessions_) {
      s->retiring = true;
      s->acquireClosed.store(true);
      collected.push_back(s);
    }
    janitor_ = true;
    reaper = std::move(reaper_);
    reaper_.reset();
  }
  End(change);
  signalBudget();
  for (const auto& s : collected) {
    s->close();
    tryRemoveSession(s);
  }
  if (reaper) reaper->Stop();
}

void streamManager::SetUnknown() {
  std::lock_guard lock(mu);
  resourceUnknown_ = true;
}

bool streamManager::reserveOwnedCounter(std::atomic<int64_t>& counter, int64_t n, int64_t limit) {
  int64_t c = counter.load();
  if (c < 0 || c > limit) {
    SetUnknown();
    return false;
  }
  if (n < 0 || n > limit) return false;
  for (;;) {
    if (limit - c < n) return false;
    if (counter.compare_exchange_weak(c, c + n)) return true;
    if (c < 0 || c > limit) {
      SetUnknown();
      return false;
    }
  }
}

void streamManager::releaseOwnedCounter(std::atomic<int64_t>& counter, int64_t n) {
  if (n < 0) {
    SetUnknown();
    return;
  }
  int64_t c = counter.load();
  for (;;) {
    if (c < n) {
      SetUnknown();
      return;
    }
    if (counter.compare_exchange_weak(c, c - n)) return;
  }
}

void streamManager::signalBudget() {
  std::lock_guard lock(budgetMu);
  ++budget_signals_;
  budgetCond.notify_all();
}

bool streamManager::ClosedFor(const Context* ctx) const { return closedFlag.load() || (ctx != nullptr && ctx->Done()); }

Status streamManager::waitForBudget(std::unique_lock<std::mutex>& lock, const Context* ctx) {
  if (ClosedFor(ctx)) return Fail(ErrStreamConnectionClosed());
  const uint64_t seen = budget_signals_;
  ++budget_waiters_;
  auto released = [&] { return budget_signals_ != seen || closedFlag.load(); };
  Status waited = Ok();
  if (ctx != nullptr) {
    waited = ctx->Wait(lock, budgetCond, released);
  } else {
    budgetCond.wait(lock, released);
  }
  --budget_waiters_;
  if (!waited || ClosedFor(ctx)) return Fail(ErrStreamConnectionClosed());
  return Ok();
}

Status streamManager::reserveOutbound(int kind, int64_t n, bool wait, const Context* ctx) {
  Status result = Ok();
  {
    std::unique_lock lock(budgetMu);
    for (;;) {
      if (ClosedFor(ctx)) {
        result = Fail(ErrStreamConnectionClosed());
        break;
      }
      // Each attempt is one change; the wait between attempts is none.
      auto change = BeginChange();
      bool granted = false;
      if (kind == kFrameData) {
        if (reserveOwnedCounter(outBytes, n, kOutBytesLimit)) {
          granted = reserveOwnedCounter(outFrames, 1, kOutFramesLimit);
          if (!granted) releaseOwnedCounter(outBytes, n);
        }
      } else if (kind == kFrameClose) {
        granted = reserveOwnedCounter(outCloses, 1, kOutClosesLimit);
      } else {
        granted = reserveOwnedCounter(outControls, 1, kOutControlsLimit);
      }
      End(change);
      if (granted) {
        if (ClosedFor(ctx)) {
          lock.unlock();
          releaseOutbound(kind, n);
          result = Fail(ErrStreamConnectionClosed());
        }
        break;
      }
      if (!wait) {
        result = Fail(ErrStreamSendBufferFull());
        break;
      }
      if (Status waited = waitForBudget(lock, ctx); !waited) {
        result = waited;
        break;
      }
    }
  }
  return result;
}

void streamManager::releaseOutbound(int kind, int64_t n) {
  auto change = BeginChange();
  if (kind == kFrameData) {
    releaseOwnedCounter(outBytes, n);
    releaseOwnedCounter(outFrames, 1);
  } else if (kind == kFrameClose) {
    releaseOwnedCounter(outCloses, 1);
  } else {
    releaseOwnedCounter(outControls, 1);
  }
  End(change);
  signalBudget();
}

bool streamManager::reserveOpen() {
  auto change = BeginChange();
  bool granted = false;
  {
    std::lock_guard lock(budgetMu);
    if (!closedFlag.load() && reserveOwnedCounter(lifecycles, 1, kLifecyclesLimit)) {
      granted = reserveOwnedCounter(outControls, 1, kOutControlsLimit);
      if (!granted) releaseOwnedCounter(lifecycles, 1);
    }
  }
  End(change);
  return granted;
}

void streamManager::releaseOpenReservation() {
  auto change = BeginChange();
  releaseOwnedCounter(lifecycles, 1);
  releaseOwnedCounter(outControls, 1);
  End(change);
  signalBudget();
}

void streamManager::releaseLifecycle() {
  auto change = BeginChange();
  releaseOwnedCounter(lifecycles, 1);
  End(change);
  signalBudget();
}

Status streamManager::reserveInbound(int64_t n, bool wait, const Context* ctx) {
  Status result = Ok();
  {
    std::unique_lock lock(budgetMu);
    for (;;) {
      if (ClosedFor(ctx)) {
        result = Fail(ErrStreamConnectionClosed());
        break;
      }
      // Each attempt is one change; the wait between attempts is none.
      auto change = BeginChange();
      bool granted = false;
      if (reserveOwnedCounter(inBytes, n, kInBytesLimit)) {
        granted = reserveOwnedCounter(inFrames, 1, kInFramesLimit);
        if (!granted) releaseOwnedCounter(inBytes, n);
      }
      End(change);
      if (granted) {
        if (ClosedFor(ctx)) {
          lock.unlock();
          releaseInbound(n, 1);
          result = Fail(ErrStreamConnectionClosed());
        }
        break;
      }
      if (!wait) {
        result = Fail(ErrStreamSendBufferFull());
        break;
      }
      if (Status waited = waitForBudget(lock, ctx); !waited) {
        result = waited;
        break;
      }
    }
  }
  return result;
}

void streamManager::releaseInbound(int64_t bytes, int64_t frames) {
  auto change = BeginChange();
  releaseOwnedCounter(inBytes, bytes);
  releaseOwnedCounter(inFrames, frames);
  End(change);
  signalBudget();
}

bool streamManager::reserveChunkResources(int64_t bytes, int64_t parts) {
  if (bytes < 0 || parts < 0) return false;
  auto change = BeginChange();
  bool granted = false;
  {
    std::lock_guard lock(mu);
    if (!closed_ && kChunkBytesLimit - chunkBytes_ >= bytes && kChunkPartsLimit - chunkParts_ >= parts) {
      chunkBytes_ += bytes;
      chunkParts_ += parts;
      granted = true;
    }
  }
  End(change);
  return granted;
}

void streamManager::releaseChunkResources(int64_t bytes, int64_t parts) {
  auto change = BeginChange();
  {
    std::lock_guard lock(mu);
    if (bytes >= 0 && parts >= 0 && bytes <= chunkBytes_ && parts <= chunkParts_) {
      chunkBytes_ -= bytes;
      chunkParts_ -= parts;
    } else {
      resourceUnknown_ = true;
    }
  }
  End(change);
}

streamManager::BudgetCounts streamManager::budgets() const {
  std::lock_guard lock(mu);
  return BudgetCounts{outBytes.load(), outFrames.load(), outControls.load(), outCloses.load(), lifecycles.load(),
                      inBytes.load(),  inFrames.load(),  chunkBytes_,        chunkParts_};
}

size_t streamManager::BudgetWaiters() const {
  std::lock_guard lock(budgetMu);
  return budget_waiters_;
}

size_t streamManager::OccupiedSlots() const {
  std::lock_guard lock(mu);
  size_t n = 0;
  for (const auto& r : requests) n += r ? 1 : 0;
  return n;
}

bool streamManager::resourceUnknown() const {
  std::lock_guard lock(mu);
  return resourceUnknown_;
}

int64_t streamManager::scratchBytes() const {
  std::lock_guard lock(mu);
  return scratchBytes_;
}

int64_t streamManager::chunkBacking() const {
  std::lock_guard lock(mu);
  return chunkBacking_;
}


// ---- the session registry ----

namespace {

constexpr Duration kReapTick = std::chrono::seconds(20);
constexpr Duration kIdleWithoutConnections = std::chrono::seconds(60);
constexpr Duration kIdleWithConnections = std::chrono::seconds(600);
constexpr size_t kMaxSessions = 1024;
constexpr size_t kMaxWindowSessions = 16;
constexpr int64_t kMaxSessionRequests = 8;
constexpr size_t kMaxRetiredWindows = 1024;

}  // namespace

streamManager::~streamManager() {
  close();
  std::unique_ptr<sync::WorkerGroup> tasks;
  {
    std::lock_guard lock(own_tasks_mu_);
    tasks = std::move(own_tasks_);
  }
  if (tasks) tasks->Close();
}

Clock& streamManager::clock() const {
  if (app_ != nullptr) return app_->clock();
  return clock_ != nullptr ? *clock_ : SystemClock();
}

void streamManager::StartTask(std::function<void()> task) {
  if (app_ != nullptr) {
    app_->StartTask(std::move(task));
    return;
  }
  if (start_) {
    start_(std::move(task));
    return;
  }
  std::lock_guard lock(own_tasks_mu_);
  if (!own_tasks_) own_tasks_ = std::make_unique<sync::WorkerGroup>();
  own_tasks_->Go([task = std::move(task)](const Context&) { task(); });
}

void streamManager::HandleStream(const std::string& name, StreamHandler h) {
  if (name.empty() || name.size() > 256 || !h) return;
  auto change = BeginChange();
  {
    std::lock_guard lock(mu);
    handlers_[name] = std::move(h);
  }
  End(change);
}

std::optional<StreamHandler> streamManager::handler(const std::string& name) const {
  std::lock_guard lock(mu);
  auto it = handlers_.find(name);
  if (it == handlers_.end()) return std::nullopt;
  return it->second;
}

namespace {

bool SameOrigin(const PayloadOrigin& a, const PayloadOrigin& b) { return a.app == b.app && a.raw == b.raw && a.generation == b.generation; }

}  // namespace

streamManager::Admission streamManager::admitSession(const std::string& id, uint64_t windowID, uint64_t generation, bool retire_older,
                                                     bool may_create, const std::shared_ptr<resourceRequest>& request,
                                                     const PayloadOrigin& origin) {
  Admission out;
  const bool exact = origin.ExactFor(app_);
  if (origin.raw != nullptr && !exact) return out;
  std::shared_ptr<WebviewWindow> window = exact ? origin.window.lock() : nullptr;
  if (exact && !window) return out;
  std::unique_lock<std::mutex> resources;
  if (window) {
    resources = window->LockResourceState();
    if (window->ResourceStateClosedLocked()) return out;
  }
  auto change = BeginChange();
  std::vector<std::shared_ptr<streamSession>> collected;
  std::shared_ptr<streamSession> session;
  bool mismatch = false;
  {
    std::lock_guard lock(mu);
    auto retired = [&]() -> uint64_t& {
      if (exact) return origin_retired_[{origin.raw, origin.generation}];
      return retiredThrough_[windowID];
    };
    auto admit = [&]() -> bool {
      if (closed_ || resourceUnknown_) return false;
      for (auto& [key, s] : sessions_) {
        if (s->id == id && !s->retiring) {
          session = s;
          break;
        }
      }
      if (session) {
        if (!SameOrigin(session->origin, origin) || (windowID != 0 && session->windowID != windowID) || session->generation != generation) {
          mismatch = true;
          return false;  // the caller answers the mismatch
        }
        if (request && session->requests >= kMaxSessionRequests) {
          session.reset();
          out.capacity = true;
          return false;
        }
      } else {
        uint64_t mark = 0;
        if (exact) {
          auto it = origin_retired_.find({origin.raw, origin.generation});
          mark = it == origin_retired_.end() ? 0 : it->second;
        } else if (auto it = retiredThrough_.find(windowID); it != retiredThrough_.end()) {
          mark = it->second;
        }
        if (!may_create || (windowID != 0 && mark >= generation)) return false;
        size_t same = 0;
        for (auto& [key, s] : sessions_) {
          if (SameOrigin(s->origin, origin) && (exact || s->windowID == windowID)) ++same;
        }
        if (sessions_.size() >= kMaxSessions || (windowID != 0 && same >= kMaxWindowSessions)) {
          out.capacity = true;
          return false;
        }
        const bool new_window = !exact && windowID != 0 && retiredThrough_.count(windowID) == 0;
        if (new_window && retiredThrough_.size() >= kMaxRetiredWindows) {
          out.capacity = true;
          return false;
        }
        if (nextSessionKey_ == UINT64_MAX) {
          resourceUnknown_ = true;
          return false;
        }
        std::string key = std::to_string(++nextSessionKey_);
        if (sessions_.count(key) != 0) {
          resourceUnknown_ = true;
          return false;
        }
        session = std::make_shared<streamSession>(id, windowID, *this);
        session->key = key;
        session->generation = generation;
        session->origin = exact ? origin : PayloadOrigin{};
        sessions_[key] = session;
        if (new_window) retiredThrough_[windowID] = 0;
        StartReaperLocked();
      }
      if (request) {
        if (request->session_ && request->session_ != session) {
          resourceUnknown_ = true;
        } else if (!request->session_) {
          request->session_ = session;
          ++session->requests;
        }
      }
      if (retire_older && windowID != 0) {
        uint64_t& mark = retired();
        if (generation > 1 && mark < generation - 1) mark = generation - 1;
        for (auto& [key, s] : sessions_) {
          if (s == session || s->retiring || !SameOrigin(s->origin, session->origin) || s->windowID != windowID || s->generation >= generation) continue;
          s->retiring = true;
          s->acquireClosed.store(true);
          collected.push_back(s);
        }
      }
      return true;
    };
    if (!admit() && session && out.capacity) session.reset();
  }
  End(change);
  if (resources.owns_lock()) resources.unlock();
  for (const auto& s : collected) {
    s->close();
    tryRemoveSession(s);
  }
  if (session && !mismatch) session->touch();
  out.session = session;
  return out;
}

void streamManager::removeOriginalSession(const std::shared_ptr<streamSession>& s) {
  bool registered = false;
  auto change = BeginChange();
  {
    std::lock_guard lock(mu);
    auto it = sessions_.find(s->key);
    if (it != sessions_.end() && it->second == s) {
      s->retiring = true;
      s->acquireClosed.store(true);
      registered = true;
    }
  }
  End(change);
  if (!registered) return;
  s->close();
  tryRemoveSession(s);
}

void streamManager::tryRemoveSession(const std::shared_ptr<streamSession>& s) {
  if (!s || !s->localTerminal.load()) return;
  auto change = BeginChange();
  {
    std::lock_guard lock(mu);
    auto it = sessions_.find(s->key);
    if (it != sessions_.end() && it->second == s && s->retiring && s->requests == 0) sessions_.erase(it);
  }
  End(change);
}

void streamManager::dropMatching(const std::function<bool(const streamSession&)>& pred) {
  std::vector<std::shared_ptr<streamSession>> collected;
  auto change = BeginChange();
  {
    std::lock_guard lock(mu);
    for (auto& [key, s] : sessions_) {
      if (!pred(*s)) continue;
      s->retiring = true;
      s->acquireClosed.store(true);
      if (s->origin.raw == nullptr && s->windowID != 0) {
        uint64_t& mark = retiredThrough_[s->windowID];
        if (mark < s->generation) mark = s->generation;
      }
      collected.push_back(s);
    }
  }
  End(change);
  for (const auto& s : collected) {
    s->close();
    tryRemoveSession(s);
  }
}

void streamManager::dropOriginal(WebviewWindow& window) {
  const windowResourceOrigin& own = window.resourceOrigin();
  PayloadOrigin origin{own.app, window.weak_from_this(), own.window, own.generation};
  if (own.window != &window || !origin.ExactFor(app_)) return;
  dropMatching([&](const streamSession& s) { return SameOrigin(s.origin, origin); });
  std::lock_guard lock(mu);
  origin_retired_.erase({origin.raw, origin.generation});
}

std::vector<std::shared_ptr<streamSession>> streamManager::markCompatibilityWindow(uint64_t windowID) {
  std::vector<std::shared_ptr<streamSession>> collected;
  auto change = BeginChange();
  {
    std::lock_guard lock(mu);
    for (auto& [key, s] : sessions_) {
      if (s->origin.raw != nullptr || s->windowID != windowID) continue;
      s->retiring = true;
      s->acquireClosed.store(true);
      uint64_t& mark = retiredThrough_[windowID];
      if (mark < s->generation) mark = s->generation;
      collected.push_back(s);
    }
  }
  End(change);
  return collected;
}

void streamManager::reapStale(MonoTime now) {
  std::vector<std::shared_ptr<streamSession>> snapshot;
  {
    std::lock_guard lock(mu);
    for (auto& [key, s] : sessions_) snapshot.push_back(s);
  }
  for (const auto& s : snapshot) {
    const Duration idle = now - s->lastSeenAt();
    const Duration limit = s->connCount() > 0 ? kIdleWithConnections : kIdleWithoutConnections;
    if (idle > limit) removeOriginalSession(s);
  }
}

void streamManager::StartReaperLocked() {
  if (janitor_) return;
  janitor_ = true;
  reaper_ = std::make_shared<ReaperState>();
  std::weak_ptr<ReaperState> weak = reaper_;
  // Each tick sweeps and arms the next; a stopped reaper arms nothing.
  auto tick = std::make_shared<std::function<void()>>();
  Clock& c = clock();
  *tick = [this, weak, tick_weak = std::weak_ptr<std::function<void()>>(tick), &c] {
    std::shared_ptr<ReaperState> state = weak.lock();
    if (!state) return;
    {
      std::lock_guard sweep(state->sweep_mu);
      {
        std::lock_guard lock(state->mu);
        if (state->stopped) return;
      }
      reapStale(c.Monotonic());
    }
    std::lock_guard lock(state->mu);
    if (state->stopped) return;
    if (auto next = tick_weak.lock()) state->timer = c.AfterFunc(kReapTick, [next] { (*next)(); });
  };
  reaper_tick_ = tick;
  reaper_->timer = c.AfterFunc(kReapTick, [tick] { (*tick)(); });
}

size_t streamManager::SessionCount() const {
  std::lock_guard lock(mu);
  return sessions_.size();
}

uint64_t streamManager::RetiredThrough(uint64_t windowID) const {
  std::lock_guard lock(mu);
  auto it = retiredThrough_.find(windowID);
  return it == retiredThrough_.end() ? 0 : it->second;
}

bool streamManager::StreamsDrained(const WebviewWindow* window, uint64_t windowID) const {
  std::lock_guard lock(mu);
  if (resourceUnknown_) return false;
  // Another window's session, known by its origin or, without one, by its window id.
  auto other = [&](const streamSession& s) {
    if (window == nullptr) return false;
    if (s.origin.raw != nullptr) return s.origin.raw != window && !s.origin.window.expired();
    return s.windowID != 0 && s.windowID != windowID;
  };
  for (const auto& r : requests) {
    if (!r) continue;
    if (!r->session_ || !other(*r->session_)) return false;
  }
  for (const auto& [key, s] : sessions_) {
    if (other(*s)) continue;
    if (!s->localTerminal.load() || s->requests != 0) return false;
  }
  return true;
}

int64_t resourceRequest::scratch() const {
  std::lock_guard lock(mgr_.mu);
  return scratch_;
}

int64_t resourceRequest::encodingSize() const {
  std::lock_guard lock(mgr_.mu);
  return encodingSize_;
}

bool resourceRequest::completed() const {
  std::lock_guard lock(mgr_.mu);
  return completed_;
}

bool resourceRequest::reserveEncoding(int64_t n) {
  auto change = mgr_.BeginChange();
  bool granted = false;
  {
    std::lock_guard lock(mgr_.mu);
    if (!completed_ && !mgr_.resourceUnknown_ && n >= 0 && n <= kResourceScratchBudget - mgr_.scratchBytes_) {
      mgr_.scratchBytes_ += n;
      scratch_ += n;
      encodingSize_ = n;
      granted = true;
    }
  }
  End(change);
  return granted;
}

std::span<std::byte> resourceRequest::allocateBody(size_t n) {
  auto change = mgr_.BeginChange();
  {
    std::lock_guard lock(mgr_.mu);
    body_.assign(n, std::byte{0});
  }
  End(change);
  return std::span(body_);
}

std::span<std::byte> resourceRequest::AdoptBody(std::vector<std::byte> body) {
  auto change = mgr_.BeginChange();
  {
    std::lock_guard lock(mgr_.mu);
    body_ = std::move(body);
  }
  End(change);
  return std::span(body_);
}

void resourceRequest::write(webview::ResponseWriter& w, std::span<const std::byte> bytes) {
  Result<size_t> written = w.Write(bytes);
  if (!written || *written != bytes.size()) failed_ = true;
}

void resourceRequest::HoldFrames(const std::vector<outFrame>& frames) {
  std::lock_guard lock(mgr_.mu);
  for (const outFrame& f : frames) frames_.emplace_back(f.kind, static_cast<int64_t>(f.data.size()));
}

std::shared_ptr<streamSession> resourceRequest::session() const {
  std::lock_guard lock(mgr_.mu);
  return session_;
}

void resourceRequest::HoldChunkSet(std::shared_ptr<streamChunkStore> store, std::shared_ptr<streamChunkSet> set) {
  std::lock_guard lock(mgr_.mu);
  chunkStore_ = std::move(store);
  chunkSet_ = std::move(set);
}

void resourceRequest::complete(bool done, bool failed, bool handler_exited) {
  auto change = mgr_.BeginChange();
  std::shared_ptr<parkedEventPayload> payload;
  std::shared_ptr<streamChunkStore> chunk_store;
  std::shared_ptr<streamChunkSet> chunk_set;
  std::shared_ptr<streamSession> session;
  std::vector<std::pair<uint8_t, int64_t>> frames;
  bool was_failed = false;
  bool release = false;
  {
    std::lock_guard lock(mgr_.mu);
    if (completed_) {
      End(change);
      return;
    }
    completed_ = true;
    failed_ = failed_ || failed || !done;
    was_failed = failed_;
    // Only a reply the web view has let go of, from a handler that has returned, is proven
    // released; anything else keeps all it holds.
    if (done && handler_exited) {
      release = true;
      payload = std::move(payload_);
      payload_.reset();
      chunk_store = std::move(chunkStore_);
      chunk_set = std::move(chunkSet_);
      body_.clear();
      body_.shrink_to_fit();
      if (mgr_.scratchBytes_ < scratch_) {
        mgr_.resourceUnknown_ = true;
      } else {
        mgr_.scratchBytes_ -= scratch_;
      }
      scratch_ = 0;
      frames = std::move(frames_);
      frames_.clear();
      if (slot_ >= mgr_.requests.size() || mgr_.requests[slot_].get() != this) {
        mgr_.resourceUnknown_ = true;
      } else {
        mgr_.requests[slot_].reset();
        session = std::move(session_);
        session_.reset();
        if (session) {
          if (session->requests <= 0) {
            mgr_.resourceUnknown_ = true;
          } else {
            --session->requests;
          }
        }
      }
    }
  }
  End(change);
  for (const auto& [kind, size] : frames) mgr_.releaseOutbound(kind, size);
  if (release && payload && mgr_.app_ != nullptr) mgr_.app_->EventPayloads().complete(payload, true, was_failed);
  if (chunk_store && chunk_set) chunk_store->releaseOriginal(chunk_set);
  if (session) mgr_.tryRemoveSession(session);
}

}  // namespace kiv::shell::application

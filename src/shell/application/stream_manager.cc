#include "shell/application/stream_manager.h"

#include <cstring>
#include <utility>

#include "shell/application/app.h"
#include "shell/application/stream_chunks.h"

namespace kiv::shell::application {

const int resourceOwnerContextKey = 0;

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
  {
    std::lock_guard lock(mu);
    closed_ = true;
    closedFlag.store(true);
  }
  End(change);
  signalBudget();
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

void resourceRequest::write(webview::ResponseWriter& w, std::span<const std::byte> bytes) {
  Result<size_t> written = w.Write(bytes);
  if (!written || *written != bytes.size()) failed_ = true;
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
      if (slot_ >= mgr_.requests.size() || mgr_.requests[slot_].get() != this) {
        mgr_.resourceUnknown_ = true;
      } else {
        mgr_.requests[slot_].reset();
      }
    }
  }
  End(change);
  if (release && payload && mgr_.app_ != nullptr) mgr_.app_->EventPayloads().complete(payload, true, was_failed);
  if (chunk_store && chunk_set) chunk_store->releaseOriginal(chunk_set);
}

}  // namespace kiv::shell::application

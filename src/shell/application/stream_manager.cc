#include "shell/application/stream_manager.h"

#include <cstring>
#include <utility>

#include "shell/application/app.h"

namespace kiv::shell::application {

const int resourceOwnerContextKey = 0;

std::shared_ptr<resourceRequestOwner> resourceOwnerFromContext(const Context& ctx) {
  return std::static_pointer_cast<resourceRequestOwner>(ctx.Value(&resourceOwnerContextKey));
}

void plainError(webview::ResponseWriter& w, int code, std::string_view text) {
  w.Header()["Content-Type"] = {"text/plain; charset=utf-8"};
  w.WriteHeader(code);
  std::string body = std::string(text) + "\n";
  (void)w.Write(std::as_bytes(std::span(body.data(), body.size())));
}

void resourceCapacity(webview::ResponseWriter& w) {
  w.Header()["Retry-After"] = {"0"};
  plainError(w, 429, "resource capacity reached");
}

std::shared_ptr<resourceRequest> acquireResourceRequest(streamManager* mgr, webview::ResponseWriter& w, const webview::Request& request,
                                                        int64_t scratch) {
  if (mgr == nullptr) {
    plainError(w, 503, "resource owner unavailable");
    return nullptr;
  }
  std::shared_ptr<resourceRequest> r = mgr->reserveResourceRequest(scratch);
  if (!r) {
    resourceCapacity(w);
    return nullptr;
  }
  std::optional<Context> ctx = request.RequestContext();
  std::shared_ptr<resourceRequestOwner> owner = ctx ? resourceOwnerFromContext(*ctx) : nullptr;
  if (!owner) return r;
  bool duplicate = false;
  {
    std::lock_guard lock(owner->mu);
    duplicate = owner->request != nullptr;
    if (!duplicate) owner->request = r;
  }
  if (!duplicate) return r;
  r->complete(true, false);
  plainError(w, 409, "duplicate resource owner");
  return nullptr;
}

void finishHTTP(const std::shared_ptr<resourceRequest>& r, const webview::Request& request, bool panicked) {
  if (!r) return;
  std::optional<Context> ctx = request.RequestContext();
  if (ctx && resourceOwnerFromContext(*ctx)) return;
  r->complete(true, r->failed() || panicked || (ctx && ctx->Done()));
}

std::unique_ptr<nativepublication::Change> streamManager::beginChange() const {
  return app_ != nullptr ? app_->beginNativeCurrentness() : nullptr;
}

namespace {

void End(std::unique_ptr<nativepublication::Change>& change) {
  if (change) change->End();
}

}  // namespace

std::shared_ptr<resourceRequest> streamManager::reserveResourceRequest(int64_t scratch) {
  auto change = beginChange();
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
  auto change = beginChange();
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
  auto change = beginChange();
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
  std::lock_guard lock(mu);
  closed_ = true;
}

size_t streamManager::occupiedSlots() const {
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
  auto change = mgr_.beginChange();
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
  auto change = mgr_.beginChange();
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

void resourceRequest::complete(bool done, bool failed, bool handler_exited) {
  auto change = mgr_.beginChange();
  std::shared_ptr<parkedEventPayload> payload;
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
}

}  // namespace kiv::shell::application

#include "shell/application/event_payload.h"

#include <fmt/format.h>

#include "base/crypto/crypto.h"
#include "shell/application/app.h"
#include "shell/application/window.h"

namespace kiv::shell::application {

namespace {

// Ends a change on every way out.
struct Counted {
  std::unique_ptr<nativepublication::Change> change;
  ~Counted() {
    if (change) change->End();
  }
};

std::string HexLower(const Bytes& bytes) {
  std::string out;
  out.reserve(bytes.size() * 2);
  for (auto b : bytes) out += fmt::format("{:02x}", static_cast<unsigned>(b));
  return out;
}

}  // namespace

bool PayloadOrigin::Same(const PayloadOrigin& other) const { return app == other.app && raw == other.raw && generation == other.generation; }

bool PayloadOrigin::ExactFor(const App* owner) const {
  if (owner == nullptr || app != owner || raw == nullptr || generation == 0) return false;
  auto w = window.lock();
  if (!w || w.get() != raw) return false;
  const windowResourceOrigin& own = w->resourceOrigin();
  return own.app == app && own.window == raw && own.generation == generation;
}

eventPayloadStore::eventPayloadStore(App& app) : app_(app), stop_(WithCancel(app.Context())) {}

eventPayloadStore::~eventPayloadStore() {
  stop_.second();
  std::unique_lock lock(reaper_mu_);
  reaper_cv_.wait(lock, [&] { return !reaper_running_; });
}

std::shared_ptr<parkedEventPayload> eventPayloadStore::putOriginal(WebviewWindow& window, std::string data) {
  const windowResourceOrigin& own = window.resourceOrigin();
  PayloadOrigin origin{own.app, window.weak_from_this(), own.window, own.generation};
  if (own.window != &window || !origin.ExactFor(&app_)) return nullptr;
  Counted change{app_.beginNativeCurrentness()};
  // The window's resource state stays as it is while the payload is parked: a closed one parks
  // nothing. Native documents are not installed by this shell, so no owner is ever found.
  std::unique_lock resources = window.LockResourceState();
  if (window.ResourceStateClosedLocked()) return nullptr;
  return putLocked(origin, window.ID(), std::move(data), nullptr);
}

std::shared_ptr<parkedEventPayload> eventPayloadStore::putLocked(const PayloadOrigin& origin, uint64_t windowID, std::string data,
                                                                 const std::shared_ptr<nativepublication::DocumentOwner>& owner) {
  std::shared_ptr<parkedEventPayload> record;
  {
    std::lock_guard lock(mu_);
    if (closed_ || items_.size() >= kEventPayloadMaxRecords || static_cast<int64_t>(data.size()) > kEventPayloadMaxBytes - bytes_) return nullptr;
    std::string id;
    for (int attempt = 0; attempt < 4 && id.empty(); ++attempt) {
      std::string drawn = HexLower(crypto::RandomBytes(16));
      if (items_.count(drawn) == 0) id = std::move(drawn);
    }
    if (id.empty()) return nullptr;
    record = std::make_shared<parkedEventPayload>();
    record->id = id;
    record->length = data.size();
    record->data = std::move(data);
    record->windowID = windowID;
    record->origin = origin;
    record->created = app_.clock().Now();
    if (owner) {
      record->document = owner;
      record->authenticated = true;
    }
    items_[id] = record;
    bytes_ += static_cast<int64_t>(record->length);
  }
  StartReaper();
  return record;
}

void eventPayloadStore::StartReaper() {
  std::call_once(janitor_, [this] {
    Context stop = stop_.first;
    {
      std::lock_guard lock(reaper_mu_);
      reaper_running_ = true;
    }
    app_.StartTask([this, stop] {
      struct Ended {
        eventPayloadStore& store;
        ~Ended() {
          std::lock_guard lock(store.reaper_mu_);
          store.reaper_running_ = false;
          store.reaper_cv_.notify_all();
        }
      } ended{*this};
      while (stop.Sleep(kEventPayloadSweep)) reap(app_.clock().Now());
    });
  });
}

std::shared_ptr<parkedEventPayload> eventPayloadStore::takeDocument(const std::string& id, uint64_t windowID, const PayloadOrigin& origin,
                                                                    const std::shared_ptr<nativepublication::DocumentOwner>& owner) {
  Counted change{app_.beginNativeCurrentness()};
  std::lock_guard lock(mu_);
  bool exact = origin.ExactFor(&app_);
  if (origin.HasWindow() && !exact) return nullptr;
  auto it = items_.find(id);
  if (it == items_.end()) return nullptr;
  parkedEventPayload& r = *it->second;
  if (r.taken || r.failed || (windowID != 0 && r.windowID != windowID)) return nullptr;
  if (r.authenticated && (!exact || !origin.Same(r.origin) || !owner || owner != r.document)) return nullptr;
  r.taken = true;
  return it->second;
}

void eventPayloadStore::ReleaseLocked(parkedEventPayload& record) {
  if (record.data) {
    bytes_ -= static_cast<int64_t>(record.length);
    record.data.reset();
  }
}

void eventPayloadStore::FailLocked(parkedEventPayload& record) {
  record.failed = true;
  ReleaseLocked(record);
}

void eventPayloadStore::complete(const std::shared_ptr<parkedEventPayload>& record, bool delivered, bool failed) {
  Counted change{app_.beginNativeCurrentness()};
  std::lock_guard lock(mu_);
  if (!record) return;
  auto it = items_.find(record->id);
  if (it == items_.end() || it->second != record) return;
  if (failed || !delivered) record->failed = true;
  if (!delivered) return;
  ReleaseLocked(*record);
  if (!record->failed) items_.erase(it);
}

void eventPayloadStore::discard(const std::shared_ptr<parkedEventPayload>& record) {
  Counted change{app_.beginNativeCurrentness()};
  std::lock_guard lock(mu_);
  if (!record) return;
  auto it = items_.find(record->id);
  if (it == items_.end() || it->second != record || record->taken) return;
  ReleaseLocked(*record);
  items_.erase(it);
}

void eventPayloadStore::dropOriginal(WebviewWindow& window) {
  Counted change{app_.beginNativeCurrentness()};
  const windowResourceOrigin& own = window.resourceOrigin();
  PayloadOrigin origin{own.app, window.weak_from_this(), own.window, own.generation};
  std::lock_guard lock(mu_);
  if (!origin.ExactFor(&app_)) return;
  for (auto& [id, r] : items_) {
    if (!r->taken && r->origin.Same(origin)) FailLocked(*r);
  }
}

void eventPayloadStore::dropWindow(uint64_t windowID) {
  Counted change{app_.beginNativeCurrentness()};
  std::lock_guard lock(mu_);
  for (auto& [id, r] : items_) {
    if (!r->origin.HasWindow() && r->windowID == windowID && !r->taken) FailLocked(*r);
  }
}

void eventPayloadStore::reap(Time now) {
  Counted change{app_.beginNativeCurrentness()};
  std::lock_guard lock(mu_);
  for (auto& [id, r] : items_) {
    if (!r->taken && !r->failed && !(r->created + kEventPayloadExpiry > now)) FailLocked(*r);
  }
}

void eventPayloadStore::close() {
  Counted change{app_.beginNativeCurrentness()};
  {
    std::lock_guard lock(mu_);
    closed_ = true;
    for (auto& [id, r] : items_) {
      if (!r->taken) FailLocked(*r);
    }
  }
  std::call_once(janitor_, [] {});
  stop_.second();
}

bool eventPayloadStore::HoldsWindow(const WebviewWindow* window) const {
  std::lock_guard lock(mu_);
  for (const auto& [id, r] : items_) {
    if (r->failed) continue;
    if (window == nullptr || r->origin.raw == window || r->origin.raw == nullptr) return true;
  }
  return false;
}

size_t eventPayloadStore::records() const {
  std::lock_guard lock(mu_);
  return items_.size();
}

int64_t eventPayloadStore::bytes() const {
  std::lock_guard lock(mu_);
  return bytes_;
}

void eventPayloadStore::SetBytesForTest(int64_t bytes) {
  std::lock_guard lock(mu_);
  bytes_ = bytes;
}

}  // namespace kiv::shell::application

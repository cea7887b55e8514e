#include "shell/nativepublication/nativepublication.h"

#include <limits>

namespace kiv::shell::nativepublication {

namespace {
constexpr uint64_t kMax = std::numeric_limits<uint64_t>::max();
}  // namespace

void HandOffLock::lock() {
  std::unique_lock lock(mu_);
  if (!held_) {
    held_ = true;
    return;
  }
  ++waiting_;
  cv_.wait(lock, [&] { return handed_ > 0; });
  --handed_;
  --waiting_;
}

uint64_t HandOffLock::WaitingForTest() {
  std::lock_guard lock(mu_);
  return waiting_ - handed_;
}

bool HandOffLock::try_lock() {
  std::lock_guard lock(mu_);
  if (held_) return false;
  held_ = true;
  return true;
}

void HandOffLock::unlock() {
  std::lock_guard lock(mu_);
  if (waiting_ > handed_) {
    // The lock stays held and passes to one waiter.
    ++handed_;
    cv_.notify_one();
    return;
  }
  held_ = false;
}

bool valid(const std::shared_ptr<Frontier>& frontier) { return frontier != nullptr; }

std::shared_ptr<Frontier> Frontier::New() { return std::shared_ptr<Frontier>(new Frontier()); }

std::unique_ptr<Change> Frontier::Begin() {
  auto self = shared_from_this();
  std::lock_guard lock(mu_);
  if (exhausted_ || closed_) return std::unique_ptr<Change>(new Change(self, false));
  if (revision_ == kMax || dirty_ == kMax) {
    exhausted_ = true;
    return std::unique_ptr<Change>(new Change(self, false));
  }
  ++revision_;
  ++dirty_;
  return std::unique_ptr<Change>(new Change(self, true));
}

void Change::End() {
  std::call_once(once_, [this] {
    if (counted_ && frontier_) frontier_->EndChange();
  });
}

void Frontier::EndChange() {
  std::lock_guard lock(mu_);
  // The revision stays where the change's beginning put it, so a stamp captured before the
  // change never holds, even after it ended.
  if (dirty_ > 0) {
    --dirty_;
  } else {
    exhausted_ = true;
  }
}

bool Frontier::Capture(Stamp* stamp) {
  std::lock_guard lock(mu_);
  if (revision_ != 0 && dirty_ == 0 && !closed_ && !exhausted_) {
    *stamp = Stamp{shared_from_this(), revision_};
    return true;
  }
  *stamp = Stamp{};
  return false;
}

void Frontier::Close() {
  std::lock_guard lock(mu_);
  closed_ = true;
}

void Frontier::Poison() {
  std::lock_guard lock(mu_);
  exhausted_ = true;
}

bool Frontier::available() {
  std::lock_guard lock(mu_);
  return !closed_ && !exhausted_;
}

uint64_t Frontier::revision() {
  std::lock_guard lock(mu_);
  return revision_;
}

uint64_t Frontier::dirty() {
  std::lock_guard lock(mu_);
  return dirty_;
}

void Frontier::SetRevisionForTest(uint64_t revision) {
  std::lock_guard lock(mu_);
  revision_ = revision;
}

bool Stamp::BelongsTo(const std::shared_ptr<Frontier>& other) const { return valid(other) && frontier == other && revision != 0; }

std::unique_ptr<Hold> TryHold(const Stamp& stamp) {
  if (!valid(stamp.frontier) || stamp.revision == 0) return nullptr;
  Frontier& f = *stamp.frontier;
  if (!f.mu_.try_lock()) return nullptr;
  if (f.revision_ != stamp.revision || f.dirty_ != 0 || f.closed_ || f.exhausted_) {
    f.mu_.unlock();
    return nullptr;
  }
  return std::unique_ptr<Hold>(new Hold(stamp.frontier));
}

void Hold::Release() {
  std::call_once(once_, [this] {
    if (frontier_) frontier_->mu_.unlock();
  });
}

std::shared_ptr<WindowOwner> NewWindowOwner(const std::shared_ptr<Frontier>& frontier) {
  if (!valid(frontier)) return nullptr;
  auto change = frontier->Begin();
  if (!change->counted()) {
    change->End();
    return nullptr;
  }
  std::shared_ptr<WindowOwner> owner(new WindowOwner(frontier));
  change->End();
  return owner;
}

std::shared_ptr<DocumentOwner> NewDocumentOwner(const std::shared_ptr<WindowOwner>& window) {
  if (!window || !window->valid()) return nullptr;
  auto change = window->frontier()->Begin();
  if (!change->counted()) {
    change->End();
    return nullptr;
  }
  std::shared_ptr<DocumentOwner> owner(new DocumentOwner(window));
  change->End();
  return owner;
}

std::unique_ptr<Change> DocumentOwner::Begin() {
  if (!valid()) return nullptr;
  return window_->frontier()->Begin();
}

bool DocumentOwner::SameApp(const std::shared_ptr<DocumentOwner>& other) const {
  return valid() && other && other->valid() && window_->frontier() == other->window_->frontier();
}

bool DocumentOwner::SameWindow(const std::shared_ptr<DocumentOwner>& other) const {
  return valid() && other && other->valid() && window_ == other->window_;
}

std::unique_ptr<Admission> DocumentOwner::AcquireAdmission() {
  if (!valid() || !window_->frontier()->available()) return nullptr;
  mu_.lock();
  if (closed_) {
    mu_.unlock();
    return nullptr;
  }
  return std::unique_ptr<Admission>(new Admission(shared_from_this()));
}

void Admission::Release() {
  std::call_once(once_, [this] {
    if (document_) document_->mu_.unlock();
  });
}

void DocumentOwner::Close() {
  if (!valid()) return;
  auto change = Begin();
  {
    std::lock_guard lock(mu_);
    closed_ = true;
  }
  change->End();
}

bool DocumentOwner::Capture(Stamp* stamp) {
  if (!valid()) {
    *stamp = Stamp{};
    return false;
  }
  return window_->frontier()->Capture(stamp);
}

}  // namespace kiv::shell::nativepublication

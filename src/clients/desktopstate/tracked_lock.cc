#include "clients/desktopstate/tracked_lock.h"

#include <utility>

#include "base/context/context.h"

namespace kiv::clients::desktopstate {

workspaceSourceMutex::workspaceSourceMutex() : frontier_(currentstate::NewFrontier()) {}

workspaceSourceMutex::workspaceSourceMutex(std::shared_ptr<currentstate::Frontier> frontier)
    : frontier_(frontier ? std::move(frontier) : currentstate::NewFrontier()) {}

workspaceSourceMutex::workspaceSourceMutex(std::shared_ptr<currentstate::Frontier> frontier, int rank, const char* name)
    : ranked_(true), marker_(rank, name), frontier_(frontier ? std::move(frontier) : currentstate::NewFrontier()) {}

#if KIV_DEBUG_CHECKS
void workspaceSourceMutex::CheckRank() {
  if (ranked_) sync::ranked_internal::CheckOrder(marker_);
}
void workspaceSourceMutex::Acquired() {
  if (ranked_) sync::ranked_internal::Acquired(marker_);
}
void workspaceSourceMutex::Released() {
  if (ranked_) sync::ranked_internal::Released(marker_);
}
#else
void workspaceSourceMutex::CheckRank() {}
void workspaceSourceMutex::Acquired() {}
void workspaceSourceMutex::Released() {}
#endif

void workspaceSourceMutex::Lock() {
  currentstate::Change change = currentstate::BeginChange(frontier_);
  CheckRank();
  raw_.lock();
  Acquired();
  change_ = std::move(change);
}

void workspaceSourceMutex::Unlock() {
  std::optional<currentstate::Change> change = std::move(change_);
  change_.reset();
  Released();
  raw_.unlock();
  if (change) change->End();
}

void workspaceSourceMutex::ReadLock() {
  CheckRank();
  raw_.lock();
  Acquired();
}
void workspaceSourceMutex::ReadUnlock() {
  Released();
  raw_.unlock();
}
bool workspaceSourceMutex::TryReadLock() {
  if (!raw_.try_lock()) return false;
  Acquired();
  return true;
}

workspaceSourceRWMutex::workspaceSourceRWMutex() : frontier_(currentstate::NewFrontier()) {}

workspaceSourceRWMutex::workspaceSourceRWMutex(std::shared_ptr<currentstate::Frontier> frontier)
    : frontier_(frontier ? std::move(frontier) : currentstate::NewFrontier()) {}

void workspaceSourceRWMutex::Lock() {
  currentstate::Change change = currentstate::BeginChange(frontier_);
  // A background context never stops, so the exclusive wait cannot fail.
  (void)raw_.Lock(Context::Background());
  change_ = std::move(change);
}

void workspaceSourceRWMutex::Unlock() {
  std::optional<currentstate::Change> change = std::move(change_);
  change_.reset();
  raw_.Unlock();
  if (change) change->End();
}

void workspaceSourceRWMutex::RLock() { (void)raw_.LockShared(Context::Background()); }
void workspaceSourceRWMutex::RUnlock() { raw_.UnlockShared(); }
bool workspaceSourceRWMutex::TryRLock() { return raw_.TryLockShared(); }

}  // namespace kiv::clients::desktopstate

#include "clients/desktopstate/tracked_lock.h"

#include <utility>

#include "base/context/context.h"

namespace kiv::clients::desktopstate {

workspaceSourceMutex::workspaceSourceMutex() : frontier_(currentstate::NewFrontier()) {}

workspaceSourceMutex::workspaceSourceMutex(std::shared_ptr<currentstate::Frontier> frontier)
    : frontier_(frontier ? std::move(frontier) : currentstate::NewFrontier()) {}

void workspaceSourceMutex::Lock() {
  currentstate::Change change = currentstate::BeginChange(frontier_);
  raw_.lock();
  change_ = std::move(change);
}

void workspaceSourceMutex::Unlock() {
  std::optional<currentstate::Change> change = std::move(change_);
  change_.reset();
  raw_.unlock();
  if (change) change->End();
}

void workspaceSourceMutex::ReadLock() { raw_.lock(); }
void workspaceSourceMutex::ReadUnlock() { raw_.unlock(); }
bool workspaceSourceMutex::TryReadLock() { return raw_.try_lock(); }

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

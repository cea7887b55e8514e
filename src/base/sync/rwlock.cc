#include "base/sync/rwlock.h"

#include <cstdio>
#include <cstdlib>

namespace kiv::sync {

namespace {
[[noreturn]] void Misuse(const char* what) {
  std::fprintf(stderr, "RwLock: %s\n", what);
  std::abort();
}
}  // namespace

bool RwLock::TryLock() {
  std::lock_guard lock(mu_);
  if (writer_ || readers_ > 0) return false;
  writer_ = true;
  return true;
}

Status RwLock::Lock(const Context& ctx) {
  std::unique_lock lock(mu_);
  ++waiting_writers_;
  Status status = ctx.Wait(lock, cv_, [&] { return !writer_ && readers_ == 0; });
  --waiting_writers_;
  if (!status) {
    cv_.notify_all();  // readers held back by this writer may go now
    return status;
  }
  writer_ = true;
  return Ok();
}

void RwLock::Unlock() {
  std::lock_guard lock(mu_);
  if (!writer_) Misuse("Unlock without an exclusive hold");
  writer_ = false;
  cv_.notify_all();
}

bool RwLock::TryLockShared() {
  std::lock_guard lock(mu_);
  if (writer_ || waiting_writers_ > 0) return false;
  ++readers_;
  return true;
}

Status RwLock::LockShared(const Context& ctx) {
  std::unique_lock lock(mu_);
  Status status = ctx.Wait(lock, cv_, [&] { return !writer_ && waiting_writers_ == 0; });
  if (!status) return status;
  ++readers_;
  return Ok();
}

void RwLock::UnlockShared() {
  std::lock_guard lock(mu_);
  if (readers_ == 0) Misuse("UnlockShared without a shared hold");
  if (--readers_ == 0) cv_.notify_all();
}

}  // namespace kiv::sync

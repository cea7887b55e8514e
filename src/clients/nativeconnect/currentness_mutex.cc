#include "clients/nativeconnect/currentness_mutex.h"

namespace kiv::clients::nativeconnect {

CurrentnessMutex::CurrentnessMutex(const char* name, int rank) : mu_(rank, name) {}

void CurrentnessMutex::Lock() {
  mu_.lock();
  change_ = currentstate::BeginChange(frontier_);
}

void CurrentnessMutex::ReadLock() { mu_.lock(); }

void CurrentnessMutex::Unlock() {
  if (change_) {
    change_->End();
    change_.reset();
  }
  mu_.unlock();
}

}  // namespace kiv::clients::nativeconnect

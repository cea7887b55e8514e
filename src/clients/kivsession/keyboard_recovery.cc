#include "clients/kivsession/keyboard_recovery.h"

namespace kiv::clients::kivsession {

void KeyboardRecovery::Bind(uint64_t generation) {
  std::lock_guard lock(mu_);
  if (generation_ >= generation) return;
  generation_ = generation;
  owned_ = false;
}

void KeyboardRecovery::Own(uint64_t generation) {
  std::lock_guard lock(mu_);
  if (generation != generation_) return;
  owned_ = true;
  pending_ = false;
}

bool KeyboardRecovery::Interrupt(uint64_t generation) {
  std::lock_guard lock(mu_);
  if (generation != generation_ || !owned_) return false;
  pending_ = true;
  return true;
}

bool KeyboardRecovery::Pending(uint64_t generation) {
  std::lock_guard lock(mu_);
  return generation == generation_ && pending_;
}

void KeyboardRecovery::Cancel() {
  std::lock_guard lock(mu_);
  owned_ = false;
  pending_ = false;
}

void KeyboardRecovery::CancelPending() {
  std::lock_guard lock(mu_);
  if (!pending_) return;
  owned_ = false;
  pending_ = false;
}

void Own(KeyboardRecovery* recovery, uint64_t generation) {
  if (recovery != nullptr) recovery->Own(generation);
}

bool Interrupt(KeyboardRecovery* recovery, uint64_t generation) { return recovery != nullptr && recovery->Interrupt(generation); }

bool Pending(KeyboardRecovery* recovery, uint64_t generation) { return recovery != nullptr && recovery->Pending(generation); }

void Cancel(KeyboardRecovery* recovery) {
  if (recovery != nullptr) recovery->Cancel();
}

}  // namespace kiv::clients::kivsession

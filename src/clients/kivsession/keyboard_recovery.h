// Whether a native session owes a keyboard-state recovery, scoped to one connection generation:
// the engine binds its generation, marks when it owns the keyboard and marks an interruption;
// the composition cancels. Calls for an older generation never change the record, so a late call
// from a previous connection cannot take or interrupt the keyboard of the current one.
#pragma once

#include <cstdint>
#include <mutex>

namespace kiv::clients::kivsession {

class KeyboardRecovery {
 public:
  KeyboardRecovery() = default;
  KeyboardRecovery(const KeyboardRecovery&) = delete;
  KeyboardRecovery& operator=(const KeyboardRecovery&) = delete;

  // A newer generation: stored, not owned; a pending recovery stays pending.
  void Bind(uint64_t generation);
  // The current generation owns the keyboard; nothing is pending any more.
  void Own(uint64_t generation);
  // Marks a recovery owed when the current generation owns the keyboard.
  bool Interrupt(uint64_t generation);
  bool Pending(uint64_t generation);
  void Cancel();
  // Cancels only a pending recovery.
  void CancelPending();

 private:
  std::mutex mu_;
  uint64_t generation_ = 0;
  bool owned_ = false;
  bool pending_ = false;
};

// The forms that accept an absent record (they do nothing, or answer false).
void Own(KeyboardRecovery* recovery, uint64_t generation);
bool Interrupt(KeyboardRecovery* recovery, uint64_t generation);
bool Pending(KeyboardRecovery* recovery, uint64_t generation);
void Cancel(KeyboardRecovery* recovery);

}  // namespace kiv::clients::kivsession

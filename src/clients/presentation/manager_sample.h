// The manager rendering sample: one "KIV_MANAGER_SAMPLE" line, when a manager preparation settled,
// of what the chrome lease looked like; at most 64 lines per process.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <string>

#include "base/clock/clock.h"

namespace kiv::clients::presentation {

class workspaceChromeOwner;

inline constexpr std::uint32_t kManagerSampleBudget = 64;

// One per process (the composition root's); its counter is the process-wide one.
class ManagerRenderingSamples {
 public:
  // `start` is the time base of "elapsed-ms"; `emit` takes each line.
  ManagerRenderingSamples(Clock& clock, std::int64_t pid, std::function<void(const std::string&)> emit);

  // Nothing is written, or counted, without a chrome owner.
  void managerRenderingSample(workspaceChromeOwner* owner, std::uint64_t sequence, bool ready);

 private:
  Clock& clock_;
  const std::int64_t pid_;
  const MonoTime start_;
  const std::function<void(const std::string&)> emit_;
  std::atomic<std::uint32_t> written_{0};
};

}  // namespace kiv::clients::presentation

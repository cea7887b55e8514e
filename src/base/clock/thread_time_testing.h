#pragma once

// The calling thread's own processor time, for tests that compare the cost of work done on one
// thread: what other processes do on a loaded machine is not counted in it, as it is in wall
// time.

#include <time.h>

namespace kiv::testing {

inline double ThreadSeconds() {
  timespec ts{};
  ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

}  // namespace kiv::testing

#include "base/sync/ranked_mutex.h"

#if KIV_DEBUG_CHECKS

#include <cstdio>
#include <cstdlib>
#include <vector>

namespace kiv::sync::ranked_internal {

namespace {
// The ranked mutexes this thread holds, in the order taken.
thread_local std::vector<const RankedMutex*> held;
}  // namespace

void CheckOrder(const RankedMutex& m) {
  for (const RankedMutex* h : held) {
    if (m.rank() <= h->rank()) {
      std::fprintf(stderr,
                   "lock order violation: taking \"%s\" (rank %d) while holding \"%s\" (rank %d); "
                   "locks must be taken in increasing rank\n",
                   m.name(), m.rank(), h->name(), h->rank());
      std::fflush(stderr);
      std::abort();
    }
  }
}

void Acquired(const RankedMutex& m) { held.push_back(&m); }

void Released(const RankedMutex& m) {
  for (auto it = held.rbegin(); it != held.rend(); ++it) {
    if (*it == &m) {
      held.erase(std::next(it).base());
      return;
    }
  }
}

}  // namespace kiv::sync::ranked_internal

#endif

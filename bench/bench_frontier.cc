// Currentness frontier costs against a plain reader/writer lock of the same run. Measured: a
// TryHold of one stamp with its Release, and a change (BeginChange with End), each from 1 and
// from 8 threads contending for one frontier, and an uncontended std::shared_mutex lock/unlock
// pair. Printed: operations per second of each, and each as a ratio of the shared_mutex rate.
#include <atomic>
#include <chrono>
#include <cstdio>
#include <shared_mutex>
#include <thread>
#include <vector>

#include "clients/currentstate/frontier.h"

namespace {

using namespace kiv::clients::currentstate;
using Clock = std::chrono::steady_clock;
constexpr auto kSpan = std::chrono::milliseconds(400);

// Runs op on `threads` threads for kSpan; operations per second over all of them.
template <class Op>
double Rate(int threads, Op op) {
  std::atomic<bool> go{false}, stop{false};
  std::atomic<uint64_t> total{0};
  std::vector<std::thread> pool;
  for (int t = 0; t < threads; ++t) {
    pool.emplace_back([&] {
      while (!go.load()) std::this_thread::yield();
      uint64_t n = 0;
      while (!stop.load(std::memory_order_relaxed)) {
        op();
        ++n;
      }
      total.fetch_add(n);
    });
  }
  const auto start = Clock::now();
  go.store(true);
  std::this_thread::sleep_for(kSpan);
  stop.store(true);
  for (auto& th : pool) th.join();
  return static_cast<double>(total.load()) / std::chrono::duration<double>(Clock::now() - start).count();
}

}  // namespace

int main() {
  std::shared_mutex plain;
  const double base = Rate(1, [&] {
    plain.lock();
    plain.unlock();
  });
  std::printf("shared_mutex lock/unlock (uncontended): %.0f/s\n", base);
  for (int threads : {1, 8}) {
    auto f = NewFrontier();
    const Stamp stamp = *f->Capture();
    std::atomic<uint64_t> held{0};
    const double hold = Rate(threads, [&] {
      if (auto h = TryHold(std::span<const Stamp>(&stamp, 1))) held.fetch_add(1, std::memory_order_relaxed);
    });
    const double held_rate = static_cast<double>(held.load()) / std::chrono::duration<double>(kSpan).count();
    std::printf("TryHold+Release, %d thread(s): %.0f/s (%.3f of shared_mutex), of which held about %.0f/s\n",
                threads, hold, hold / base, held_rate);
    auto g = NewFrontier();
    const double change = Rate(threads, [&] { BeginChange(g).End(); });
    std::printf("BeginChange+End, %d thread(s): %.0f/s (%.3f of shared_mutex)\n", threads, change, change / base);
  }
  return 0;
}

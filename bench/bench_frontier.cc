// Currentness frontiers under contention, against an uncontended std::shared_mutex lock/unlock
// pair of the same run. Two operations are timed, each with 1 and with 8 threads on one frontier:
//   - a hold: Capture, TryHold of that one stamp, Release (a reader proving nothing changed);
//   - a change: BeginChange and End (a writer publishing one mutation).
// Printed: the aggregate rate of each (operations a second over all threads), the share of holds
// that succeeded, and the ratio of each rate to the shared_mutex pair's rate.
#include <atomic>
#include <chrono>
#include <cstdio>
#include <shared_mutex>
#include <span>
#include <thread>
#include <vector>

#include "clients/currentstate/frontier.h"

namespace {

using namespace kiv::clients::currentstate;
using SteadyClock = std::chrono::steady_clock;
constexpr auto kRun = std::chrono::milliseconds(400);

struct Rate {
  double per_second = 0;
  double success = 1;
};

// Runs op on `threads` threads for kRun; op returns whether it succeeded.
template <class Op>
Rate Measure(int threads, Op op) {
  std::atomic<bool> go{false}, stop{false};
  std::atomic<uint64_t> total{0}, ok{0};
  std::vector<std::thread> pool;
  for (int t = 0; t < threads; ++t) {
    pool.emplace_back([&] {
      while (!go.load(std::memory_order_acquire)) std::this_thread::yield();
      uint64_t n = 0, good = 0;
      while (!stop.load(std::memory_order_relaxed)) {
        for (int i = 0; i < 64; ++i) good += op() ? 1 : 0;
        n += 64;
      }
      total.fetch_add(n);
      ok.fetch_add(good);
    });
  }
  const auto start = SteadyClock::now();
  go.store(true, std::memory_order_release);
  std::this_thread::sleep_for(kRun);
  stop.store(true);
  for (std::thread& th : pool) th.join();
  const double seconds = std::chrono::duration<double>(SteadyClock::now() - start).count();
  return Rate{static_cast<double>(total.load()) / seconds,
              total.load() == 0 ? 0 : static_cast<double>(ok.load()) / static_cast<double>(total.load())};
}

}  // namespace

int main() {
  std::shared_mutex shared;
  const Rate baseline = Measure(1, [&] {
    shared.lock();
    shared.unlock();
    return true;
  });
  std::printf("shared_mutex lock/unlock pair, uncontended: %.3g /s\n", baseline.per_second);

  auto frontier = NewFrontier();
  auto hold = [&] {
    std::optional<Stamp> stamp = frontier->Capture();
    if (!stamp) return false;
    std::optional<Hold> h = TryHold(std::span<const Stamp>(&*stamp, 1));
    if (!h) return false;
    h->Release();
    return true;
  };
  auto change = [&] {
    BeginChange(frontier).End();
    return true;
  };
  for (int threads : {1, 8}) {
    const Rate holds = Measure(threads, hold);
    std::printf("hold (capture, TryHold, release), %d thread%s: %.3g /s, %.1f%% held, ratio %.3f\n", threads,
                threads == 1 ? "" : "s", holds.per_second, 100 * holds.success, holds.per_second / baseline.per_second);
  }
  for (int threads : {1, 8}) {
    const Rate changes = Measure(threads, change);
    std::printf("change (BeginChange, End), %d thread%s: %.3g /s, ratio %.3f\n", threads, threads == 1 ? "" : "s",
                changes.per_second, changes.per_second / baseline.per_second);
  }
  // Readers and writers together: 4 of each on one frontier.
  std::atomic<uint64_t> writes{0};
  std::atomic<bool> stop_writers{false};
  std::vector<std::thread> writers;
  for (int t = 0; t < 4; ++t) {
    writers.emplace_back([&] {
      while (!stop_writers.load(std::memory_order_relaxed)) {
        BeginChange(frontier).End();
        writes.fetch_add(1, std::memory_order_relaxed);
      }
    });
  }
  const Rate mixed = Measure(4, hold);
  stop_writers.store(true);
  for (std::thread& th : writers) th.join();
  std::printf("hold beside 4 writing threads, 4 threads: %.3g /s, %.1f%% held, ratio %.3f\n", mixed.per_second,
              100 * mixed.success, mixed.per_second / baseline.per_second);
  return 0;
}

// Currentness frontiers under contention, against a std::shared_mutex doing the same job on the
// same threads. Three loads, each on one frontier and, for the baseline, on one shared_mutex:
//   - holds on 1 and on 8 threads: Capture, TryHold of that one stamp, Release (a reader proving
//     nothing changed), against lock_shared and unlock_shared;
//   - changes on 1 and on 8 threads: BeginChange and End (a writer publishing one mutation),
//     against lock and unlock;
//   - holds on 4 threads beside 4 threads making changes, against lock_shared beside lock.
// Each figure is the aggregate rate of the operations that succeeded (a hold that found its
// stamp stale or the frontier busy is not counted; the share of holds that succeeded is
// printed), over a fixed window. The two sides run in interleaved rounds, and each ratio is the
// median of the rounds' frontier rate over the shared_mutex rate of the same round.
// No aim is stated for its ratios: the verdict lines at the end print each ratio, its rounds'
// range and both sides' figures without a verdict.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <shared_mutex>
#include <span>
#include <string>
#include <thread>
#include <vector>

#include "bench_timing.h"
#include "clients/currentstate/frontier.h"

namespace {

// The run's comparisons, for their verdict lines at its end.
kiv::bench::Verdicts verdicts;

using namespace kiv::clients::currentstate;
using kiv::bench::Figure;
using kiv::bench::Interleave;
using kiv::bench::Median;
using SteadyClock = std::chrono::steady_clock;
constexpr auto kWindow = std::chrono::milliseconds(150);
constexpr int kWarmup = 1;
constexpr int kRounds = 7;

struct Rate {
  double succeeded_per_second = 0;
  double attempted_per_second = 0;
};

// Runs op on `threads` threads for kWindow, beside `writers` threads running `write` for as long;
// op returns whether it succeeded. The rate counts the ops that succeeded.
template <class Op, class Write>
Rate Measure(int threads, Op op, int writers, Write write) {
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
  for (int t = 0; t < writers; ++t) {
    pool.emplace_back([&] {
      while (!go.load(std::memory_order_acquire)) std::this_thread::yield();
      while (!stop.load(std::memory_order_relaxed)) write();
    });
  }
  const auto start = SteadyClock::now();
  go.store(true, std::memory_order_release);
  std::this_thread::sleep_for(kWindow);
  stop.store(true);
  for (std::thread& th : pool) th.join();
  const double seconds = std::chrono::duration<double>(SteadyClock::now() - start).count();
  return Rate{static_cast<double>(ok.load()) / seconds, static_cast<double>(total.load()) / seconds};
}

// "12.3% of attempts held": the median share of the rounds, the warm-up left out.
std::string HeldShare(const std::vector<double>& shares) {
  char buf[48];
  const std::vector<double> kept(shares.begin() + std::min<std::size_t>(kWarmup, shares.size()), shares.end());
  std::snprintf(buf, sizeof buf, "%.1f%% of attempts held", 100 * Median(kept));
  return buf;
}

template <class Op>
Rate Measure(int threads, Op op) {
  return Measure(threads, op, 0, [] {});
}

}  // namespace

int main() {
  std::shared_mutex shared;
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
  auto shared_pair = [&] {
    shared.lock_shared();
    shared.unlock_shared();
    return true;
  };
  auto exclusive_pair = [&] {
    shared.lock();
    shared.unlock();
    return true;
  };
  std::printf("each round: a %lld ms window of each side; %d rounds kept after %d warm-up\n",
              static_cast<long long>(kWindow.count()), kRounds, kWarmup);

  // The share of holds that succeeded, gathered from the frontier side's rounds.
  std::vector<double> held;
  auto frontier_side = [&](auto run) {
    return [&, run] {
      const Rate r = run();
      held.push_back(r.attempted_per_second > 0 ? r.succeeded_per_second / r.attempted_per_second : 0);
      return r.succeeded_per_second;
    };
  };
  for (int threads : {1, 8}) {
    held.clear();
    const auto p = Interleave(
        kWarmup, kRounds, [&] { return Measure(threads, shared_pair).succeeded_per_second; },
        frontier_side([&, threads] { return Measure(threads, hold); }));
    const std::string what = "holds, " + std::to_string(threads) + " thread" + (threads == 1 ? "" : "s") + " (" +
                             HeldShare(held) + ")";
    verdicts.PrintPaired(what, "capture+TryHold+release", "lock_shared+unlock_shared", p, Figure::kPerSecond,
                "as many successful holds a second as shared_mutex shared lock pairs on as many threads");
  }
  for (int threads : {1, 8}) {
    const auto p = Interleave(
        kWarmup, kRounds, [&] { return Measure(threads, exclusive_pair).succeeded_per_second; },
        [&] { return Measure(threads, change).succeeded_per_second; });
    const std::string what = "changes, " + std::to_string(threads) + " thread" + (threads == 1 ? "" : "s");
    verdicts.PrintPaired(what, "BeginChange+End", "lock+unlock", p, Figure::kPerSecond,
                "as many changes a second as shared_mutex exclusive lock pairs on as many threads");
  }
  // Readers and writers together: 4 of each, the readers' successes counted.
  held.clear();
  const auto mixed = Interleave(
      kWarmup, kRounds,
      [&] {
        return Measure(4, shared_pair, 4, [&] { exclusive_pair(); }).succeeded_per_second;
      },
      frontier_side([&] { return Measure(4, hold, 4, [&] { change(); }); }));
  verdicts.PrintPaired("holds, 4 threads beside 4 writing threads (" + HeldShare(held) + ")",
              "capture+TryHold+release", "lock_shared+unlock_shared", mixed, Figure::kPerSecond,
              "as many successful holds a second as shared lock pairs beside 4 threads taking the lock exclusively");
  verdicts.Print();
  return 0;
}

// What the benchmarks time with: one call's duration, and the middle of a run's rounds.
#pragma once

#include <algorithm>
#include <chrono>
#include <vector>

namespace kiv::bench {

// Seconds one call of f takes, by the steady clock.
template <class F>
double Seconds(F&& f) {
  const auto start = std::chrono::steady_clock::now();
  f();
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// The median of the rounds: with an even number of them, the mean of the two middle ones.
inline double Median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  const std::size_t n = v.size();
  return n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

// The middle round: with an even number of them, the upper of the two middle ones.
inline double UpperMedian(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

}  // namespace kiv::bench

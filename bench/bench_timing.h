// What the benchmarks time and print with: one call's duration, the middle of a run's rounds,
// two sides of a comparison run in interleaved rounds, the line that prints their absolute
// figures beside their ratio, the verdict line that judges the ratio against the benchmark's
// aim, and the file system a benchmark writes in.
#pragma once

#include <sys/statfs.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <string>
#include <string_view>
#include <utility>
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
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  const std::size_t n = v.size();
  return n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

// The middle round: with an even number of them, the upper of the two middle ones.
inline double UpperMedian(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

// The figures of two sides of one comparison, one of each a round, and each round's ratio
// (measured / base) of the two figures that round produced.
struct Paired {
  std::vector<double> base, measured, ratios;
  double base_median() const { return Median(base); }
  double measured_median() const { return Median(measured); }
  double ratio_median() const { return Median(ratios); }
};

// Pairs figures two sides gathered round by round (base[i] and measured[i] from round i), the
// first `skip` rounds (a warm-up) left out.
inline Paired PairRounds(const std::vector<double>& base, const std::vector<double>& measured, std::size_t skip = 0) {
  Paired p;
  for (std::size_t i = skip; i < base.size() && i < measured.size(); ++i) {
    p.base.push_back(base[i]);
    p.measured.push_back(measured[i]);
    p.ratios.push_back(base[i] > 0 ? measured[i] / base[i] : 0);
  }
  return p;
}

// Runs `warmup` rounds left out and then `rounds` kept; each round runs both sides once, the
// one that goes first alternating from round to round, so that both meet the machine in the
// same state and a drift of the machine over the run moves both. Each side returns its figure
// of the round (a time or a rate); the ratio is the measured side's over the base side's.
template <class Base, class Measured>
Paired Interleave(int warmup, int rounds, Base&& base, Measured&& measured) {
  Paired p;
  for (int round = 0; round < warmup + rounds; ++round) {
    double b = 0, m = 0;
    if (round % 2 == 0) {
      b = base();
      m = measured();
    } else {
      m = measured();
      b = base();
    }
    if (round < warmup) continue;
    p.base.push_back(b);
    p.measured.push_back(m);
    p.ratios.push_back(b > 0 ? m / b : 0);
  }
  return p;
}

// What a figure is, for printing it with its unit.
enum class Figure { kSeconds, kPerSecond, kBytesPerSecond };

inline std::string Format(double v, Figure f) {
  char buf[64];
  switch (f) {
    case Figure::kSeconds:
      if (v >= 1) {
        std::snprintf(buf, sizeof buf, "%.3f s", v);
      } else if (v >= 1e-3) {
        std::snprintf(buf, sizeof buf, "%.3f ms", v * 1e3);
      } else {
        std::snprintf(buf, sizeof buf, "%.2f us", v * 1e6);
      }
      break;
    case Figure::kPerSecond:
      std::snprintf(buf, sizeof buf, "%.4g /s", v);
      break;
    case Figure::kBytesPerSecond:
      std::snprintf(buf, sizeof buf, "%.2f GB/s", v / 1e9);
      break;
  }
  return buf;
}

// A ratio with the digits that tell: two decimals, none from 100 up, three figures below 0.1.
inline std::string FormatRatio(double r) {
  char buf[32];
  std::snprintf(buf, sizeof buf, r >= 100 ? "%.0f" : r >= 0.1 ? "%.2f" : "%.3g", r);
  return buf;
}

// One line: the medians of both sides beside the median of the rounds' ratios, how many rounds
// they come from, and what a ratio of 1.0 means.
//   <what>: <measured> 1.234 ms, <base> 0.987 ms; ratio 1.25 (median of 9 interleaved rounds;
//   1.0 = <one>)
inline void PrintPaired(std::string_view what, std::string_view measured, std::string_view base, const Paired& p,
                        Figure f, std::string_view one) {
  std::printf("%.*s: %.*s %s, %.*s %s; ratio %s (median of %zu interleaved rounds; 1.0 = %.*s)\n",
              static_cast<int>(what.size()), what.data(), static_cast<int>(measured.size()), measured.data(),
              Format(p.measured_median(), f).c_str(), static_cast<int>(base.size()), base.data(),
              Format(p.base_median(), f).c_str(), FormatRatio(p.ratio_median()).c_str(), p.ratios.size(), static_cast<int>(one.size()),
              one.data());
}

// The file system holding `path`, by its statfs type: a name where the type is a common one,
// and always the type number.
inline std::string FileSystemOf(const std::string& path) {
  struct statfs s {};
  if (::statfs(path.c_str(), &s) != 0) return "unknown (statfs failed)";
  const auto type = static_cast<unsigned long>(s.f_type);
  const char* name = "other";
  switch (type) {
    case 0xEF53UL: name = "ext2/3/4"; break;
    case 0x01021994UL: name = "tmpfs"; break;
    case 0x58465342UL: name = "xfs"; break;
    case 0x9123683EUL: name = "btrfs"; break;
    case 0x794C7630UL: name = "overlayfs"; break;
    case 0x2FC12FC1UL: name = "zfs"; break;
    case 0xF2F52010UL: name = "f2fs"; break;
    case 0x6969UL: name = "nfs"; break;
    case 0x65735546UL: name = "fuse"; break;
  }
  char buf[96];
  std::snprintf(buf, sizeof buf, "%s (statfs type 0x%lx)", name, type);
  return buf;
}

// The machine's load as /proc/loadavg gives it (1, 5 and 15 minutes, runnable/all tasks).
inline std::string Load() {
  std::FILE* f = std::fopen("/proc/loadavg", "r");
  if (f == nullptr) return "unknown";
  char buf[128] = {};
  const bool read = std::fgets(buf, sizeof buf, f) != nullptr;
  std::fclose(f);
  std::string s = read ? buf : "unknown";
  while (!s.empty() && (s.back() == '\n' || s.back() == ' ')) s.pop_back();
  return s;
}

// One line: the load the figures above were measured at.
inline void PrintLoad() { std::printf("load (/proc/loadavg): %s\n", Load().c_str()); }

// Prints the file system of the folder a benchmark writes in, both sides writing there.
inline void PrintFileSystem(const std::string& folder) {
  std::printf("file system of %s (both sides write there): %s\n", folder.c_str(), FileSystemOf(folder).c_str());
}

// What a benchmark aims at: a bound on its ratio (measured / base) and the bound's direction,
// or none where the benchmark states no aim (its ratio is then printed without a verdict).
struct Aim {
  enum class Bound { kNone, kAtMost, kAtLeast };
  Bound bound = Bound::kNone;
  double ratio = 0;
  bool Met(double r) const { return bound == Bound::kAtMost ? r <= ratio : bound == Bound::kAtLeast && r >= ratio; }
  std::string Text() const {
    if (bound == Bound::kNone) return "aim: none stated";
    return std::string("aim: ratio ") + (bound == Bound::kAtMost ? "<= " : ">= ") + FormatRatio(ratio);
  }
};
constexpr Aim AtMost(double ratio) { return {Aim::Bound::kAtMost, ratio}; }
constexpr Aim AtLeast(double ratio) { return {Aim::Bound::kAtLeast, ratio}; }
constexpr Aim NoAim() { return {}; }

// The 1-minute load average of /proc/loadavg ("unknown" when it cannot be read) and the number of
// processors online, as one text.
inline std::string LoadAndProcessors() {
  const std::string load = Load();
  const std::string minute = load.substr(0, load.find(' '));
  return "load " + minute + " on " + std::to_string(::sysconf(_SC_NPROCESSORS_ONLN)) + " processors";
}

// The verdict line of one comparison, judged against `aim` alone: the aim, the median of the
// rounds' ratios with the rounds' range, both sides' absolute figures (as their texts), the load
// and "met" / "not met" (no verdict where there is no aim). Returns whether the aim was met
// (true where there is none).
//   verdict: <what>: aim: ratio <= 1.5; ratio 1.43 (median of 9 rounds, range 1.30-1.61);
//   <measured> 31.2 us, <base> 21.8 us; load 12.4 on 15 processors: met
inline bool PrintVerdict(std::string_view what, const Aim& aim, const std::vector<double>& ratios,
                         std::string_view measured_figure, std::string_view base_figure) {
  while (!what.empty() && what.front() == ' ') what.remove_prefix(1);  // an indented line's title
  const double median = Median(ratios);
  const auto [lo, hi] = ratios.empty() ? std::pair<double, double>{0, 0}
                                       : std::pair<double, double>{*std::min_element(ratios.begin(), ratios.end()),
                                                                   *std::max_element(ratios.begin(), ratios.end())};
  const bool met = !ratios.empty() && (aim.bound == Aim::Bound::kNone || aim.Met(median));
  const char* verdict = aim.bound == Aim::Bound::kNone ? "no verdict (no aim)" : met ? "met" : "not met";
  std::printf("verdict: %.*s: %s; ratio %s (median of %zu rounds, range %s-%s); %.*s, %.*s; %s: %s\n",
              static_cast<int>(what.size()), what.data(), aim.Text().c_str(), FormatRatio(median).c_str(), ratios.size(),
              FormatRatio(lo).c_str(), FormatRatio(hi).c_str(), static_cast<int>(measured_figure.size()),
              measured_figure.data(), static_cast<int>(base_figure.size()), base_figure.data(),
              LoadAndProcessors().c_str(), verdict);
  std::fflush(stdout);
  return met;
}

// The verdict line of two sides run in rounds: their medians as the absolute figures.
inline bool PrintVerdict(std::string_view what, const Aim& aim, const Paired& p, Figure f, std::string_view measured,
                         std::string_view base) {
  return PrintVerdict(what, aim, p.ratios, std::string(measured) + " " + Format(p.measured_median(), f),
                      std::string(base) + " " + Format(p.base_median(), f));
}

// The comparisons of a run kept for their verdict lines, which Print writes at the run's end, one
// a comparison, in the order they were added.
class Verdicts {
 public:
  void Add(std::string what, const Aim& aim, std::vector<double> ratios, std::string measured_figure,
           std::string base_figure) {
    lines_.push_back({std::move(what), aim, std::move(ratios), std::move(measured_figure), std::move(base_figure)});
  }
  void Add(std::string what, const Aim& aim, const Paired& p, Figure f, std::string_view measured,
           std::string_view base) {
    Add(std::move(what), aim, p.ratios, std::string(measured) + " " + Format(p.measured_median(), f),
        std::string(base) + " " + Format(p.base_median(), f));
  }
  // Prints the comparison's line now (PrintPaired) and keeps it, with `aim`, for its verdict line.
  void PrintPaired(std::string_view what, std::string_view measured, std::string_view base, const Paired& p, Figure f,
                   std::string_view one, const Aim& aim = NoAim()) {
    kiv::bench::PrintPaired(what, measured, base, p, f, one);
    Add(std::string(what), aim, p, f, measured, base);
  }
  // Whether every aim was met.
  bool Print() const {
    bool all = true;
    for (const Line& l : lines_) all = PrintVerdict(l.what, l.aim, l.ratios, l.measured, l.base) && all;
    return all;
  }

 private:
  struct Line {
    std::string what;
    Aim aim;
    std::vector<double> ratios;
    std::string measured, base;
  };
  std::vector<Line> lines_;
};

}  // namespace kiv::bench

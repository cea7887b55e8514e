// The fsyncs base/durable makes (a file's or a folder's), counted and timed through its sync
// hook, for the benchmarks that print how many a step makes and what share of its time they take.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <string_view>

#include "base/durable/durable.h"

namespace kiv::bench {

// What the fsyncs made since the last Take() came to, and what they were of: each synced file's
// or folder's name (a temporary file's random end cut at its last '-' or '.'), with "(folder)"
// after a folder's, and how many times.
struct SyncTally {
  std::int64_t syncs = 0;
  double seconds = 0;
  std::map<std::string, std::int64_t> of;
};

class SyncMeter {
 public:
  // Installs the hook; from then on every fsync base/durable makes is counted.
  static void Start() { durable::internal::SetSyncObserverForTest(&Observe); }
  // The tally since the last call, which starts a new one.
  static SyncTally Take() {
    SyncTally t;
    t.syncs = syncs().exchange(0);
    t.seconds = static_cast<double>(nanoseconds().exchange(0)) / 1e9;
    std::lock_guard lock(mu());
    t.of.swap(names());
    return t;
  }

 private:
  static std::atomic<std::int64_t>& syncs() {
    static std::atomic<std::int64_t> n{0};
    return n;
  }
  static std::atomic<std::int64_t>& nanoseconds() {
    static std::atomic<std::int64_t> n{0};
    return n;
  }
  static std::mutex& mu() {
    static std::mutex m;
    return m;
  }
  static std::map<std::string, std::int64_t>& names() {
    static std::map<std::string, std::int64_t> m;
    return m;
  }
  static std::string NameOf(std::string_view path, bool folder) {
    while (path.size() > 1 && path.back() == '/') path.remove_suffix(1);
    std::string_view name = path.substr(path.rfind('/') == std::string_view::npos ? 0 : path.rfind('/') + 1);
    if (!name.empty() && name[0] == '.') {
      const std::size_t cut = name.find_last_of("-.");
      if (cut != std::string_view::npos && cut > 0) name = name.substr(0, cut + 1);
    }
    return std::string(name) + (folder ? " (folder)" : "");
  }
  static void Observe(durable::internal::SyncPoint point, std::string_view path) {
    using Point = durable::internal::SyncPoint;
    thread_local std::chrono::steady_clock::time_point began;
    const auto now = std::chrono::steady_clock::now();
    if (point == Point::kBeforeFileSync || point == Point::kBeforeFolderSync) {
      began = now;
      return;
    }
    syncs().fetch_add(1);
    {
      std::lock_guard lock(mu());
      ++names()[NameOf(path, point == Point::kAfterFolderSync)];
    }
    nanoseconds().fetch_add(std::chrono::duration_cast<std::chrono::nanoseconds>(now - began).count());
  }
};

}  // namespace kiv::bench

// Walkers of documents kept between documents: what a walker prepares over a set of tables for
// one key (an entry, an operation) serves the next document of that key. Only for tables that
// outlive the pool (the process's). Any thread; each walker serves one document at a time.
#pragma once

#include <cstddef>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace kiv::contract::boundary {

template <class Walker, class Tables>
class WalkPool {
 public:
  WalkPool() = default;
  WalkPool(const WalkPool&) = delete;
  WalkPool& operator=(const WalkPool&) = delete;

  // An idle walker of the tables and key, or null.
  std::unique_ptr<Walker> Take(const Tables& tables, std::string_view key) {
    std::lock_guard lock(mu_);
    auto it = idle_.find(Key{&tables, std::string(key)});
    if (it == idle_.end() || it->second.empty()) return nullptr;
    std::unique_ptr<Walker> walker = std::move(it->second.back());
    it->second.pop_back();
    return walker;
  }
  // Keeps the walker for the next document (a few per key; any more are dropped).
  void Give(const Tables& tables, std::string_view key, std::unique_ptr<Walker> walker) {
    std::lock_guard lock(mu_);
    std::vector<std::unique_ptr<Walker>>& idle = idle_[Key{&tables, std::string(key)}];
    if (idle.size() < kIdlePerKey) idle.push_back(std::move(walker));
  }

 private:
  static constexpr std::size_t kIdlePerKey = 8;
  using Key = std::pair<const Tables*, std::string>;
  std::mutex mu_;
  std::map<Key, std::vector<std::unique_ptr<Walker>>> idle_;
};

}  // namespace kiv::contract::boundary

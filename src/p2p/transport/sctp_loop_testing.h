// A stack thread for association tests: work runs one item at a time, in order.
#pragma once

#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>

namespace kiv::p2p::transport::sctp::testing {

class Loop {
 public:
  Loop() : thread_([this] { Run(); }) {}
  ~Loop() { Stop(); }
  // Ends the loop after the work it is running; later posts are dropped.
  void Stop() {
    {
      std::lock_guard lock(mu_);
      stop_ = true;
      cv_.notify_all();
    }
    if (thread_.joinable()) thread_.join();
  }
  void Post(std::function<void()> fn) {
    std::lock_guard lock(mu_);
    if (stop_) return;
    q_.push_back(std::move(fn));
    cv_.notify_all();
  }
  // Runs fn on the loop and waits for it.
  void Run(std::function<void()> fn) {
    std::mutex m;
    std::condition_variable cv;
    bool done = false;
    Post([&] {
      fn();
      std::lock_guard lock(m);
      done = true;
      cv.notify_all();
    });
    std::unique_lock lock(m);
    cv.wait(lock, [&] { return done; });
  }

 private:
  void Run() {
    while (true) {
      std::function<void()> fn;
      {
        std::unique_lock lock(mu_);
        cv_.wait(lock, [&] { return stop_ || !q_.empty(); });
        if (stop_) return;
        fn = std::move(q_.front());
        q_.pop_front();
      }
      fn();
    }
  }
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<std::function<void()>> q_;
  bool stop_ = false;
  std::thread thread_;
};

}  // namespace kiv::p2p::transport::sctp::testing

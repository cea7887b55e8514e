// An in-memory platform application for tests: the UI thread is the thread that binds it, its
// loop waits on a condition variable for wake-ups and runs the table once per wake-up, and the
// quit ends the loop after the wake-ups already queued.
#pragma once

#include <atomic>
#include <memory>

#include <condition_variable>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

#include "shell/application/dispatch.h"

namespace kiv::shell::application {

class FakePlatformApp final : public platformApp {
 public:
  explicit FakePlatformApp(MainThreadDispatch& dispatch) : dispatch_(dispatch) {}

  // Makes the calling thread the UI thread.
  void Bind();
  bool isOnMainThread() const override;
  void PostInvokeCallback() override;
  bool TakeInvokeCallback() override;
  int runMainLoop() override;
  void postQuit(int code) override;
  void hide() override;
  void show() override;
  // The window the platform reports as current (0: none).
  uint64_t getCurrentWindowID() override { return current_window_.load(); }
  void SetCurrentWindowID(uint64_t id) { current_window_.store(id); }
  // The application menus handed over, last one last.
  void setApplicationMenu(const std::shared_ptr<Menu>& menu) override {
    std::lock_guard lock(mu_);
    menus_.push_back(menu);
  }
  std::vector<std::shared_ptr<Menu>> menus() const {
    std::lock_guard lock(mu_);
    return menus_;
  }

  // Runs on the posting thread once a wake-up is posted, outside the fake's lock (set before
  // any thread posts).
  std::function<void()> after_post;

  // Wake-ups posted and not yet taken.
  size_t QueuedWakeups() const;
  int hides() const;
  int shows() const;

 private:
  MainThreadDispatch& dispatch_;
  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::thread::id ui_thread_;  // guarded by mu_
  size_t wakeups_ = 0;         // guarded by mu_
  bool quit_ = false;          // guarded by mu_
  int quit_code_ = 0;          // guarded by mu_
  int hides_ = 0, shows_ = 0;  // guarded by mu_
  std::vector<std::shared_ptr<Menu>> menus_;  // guarded by mu_
  std::atomic<uint64_t> current_window_{0};
};

// A UI thread of its own for dispatch tests: binds the fake on a new thread, runs its loop and
// marks the loop ended when it returns. The destructor quits and joins.
class FakeUiThread {
 public:
  explicit FakeUiThread(MainThreadDispatch& dispatch);
  ~FakeUiThread();
  FakePlatformApp& platform() { return platform_; }
  std::thread::id id() const { return id_; }
  // Posts the quit and waits for the loop to end (and the ended mark).
  void Quit();

 private:
  MainThreadDispatch& dispatch_;
  FakePlatformApp platform_;
  std::thread thread_;
  std::thread::id id_;
};

}  // namespace kiv::shell::application

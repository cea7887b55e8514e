#include "shell/application/fake_platform_testing.h"

#include "base/sync/signal.h"

namespace kiv::shell::application {

void FakePlatformApp::Bind() {
  std::lock_guard lock(mu_);
  ui_thread_ = std::this_thread::get_id();
}

bool FakePlatformApp::isOnMainThread() const {
  std::lock_guard lock(mu_);
  return ui_thread_ == std::this_thread::get_id();
}

void FakePlatformApp::PostInvokeCallback() {
  {
    std::lock_guard lock(mu_);
    ++wakeups_;
    cv_.notify_all();
  }
  if (after_post) after_post();
}

bool FakePlatformApp::TakeInvokeCallback() {
  std::lock_guard lock(mu_);
  if (wakeups_ == 0) return false;
  --wakeups_;
  return true;
}

int FakePlatformApp::runMainLoop() {
  std::unique_lock lock(mu_);
  for (;;) {
    cv_.wait(lock, [&] { return wakeups_ > 0 || quit_; });
    if (wakeups_ == 0) break;  // the quit comes after what was queued before it
    --wakeups_;
    lock.unlock();
    dispatch_.invokeCallback();
    lock.lock();
  }
  return quit_code_;
}

void FakePlatformApp::postQuit(int code) {
  std::lock_guard lock(mu_);
  if (!quit_) quit_code_ = code;
  quit_ = true;
  cv_.notify_all();
}

void FakePlatformApp::hide() {
  std::lock_guard lock(mu_);
  ++hides_;
}

void FakePlatformApp::show() {
  std::lock_guard lock(mu_);
  ++shows_;
}

size_t FakePlatformApp::QueuedWakeups() const {
  std::lock_guard lock(mu_);
  return wakeups_;
}

int FakePlatformApp::hides() const {
  std::lock_guard lock(mu_);
  return hides_;
}

int FakePlatformApp::shows() const {
  std::lock_guard lock(mu_);
  return shows_;
}

FakeUiThread::FakeUiThread(MainThreadDispatch& dispatch) : dispatch_(dispatch), platform_(dispatch) {
  sync::Signal bound;
  thread_ = std::thread([this, &bound] {
    platform_.Bind();
    bound.Fire();
    platform_.runMainLoop();
    dispatch_.MarkLoopEnded();
  });
  (void)bound.Wait(Context::Background());
  id_ = thread_.get_id();
  dispatch_.SetPlatform(&platform_);
}

void FakeUiThread::Quit() {
  platform_.postQuit(0);
  if (thread_.joinable()) thread_.join();
}

FakeUiThread::~FakeUiThread() { Quit(); }

}  // namespace kiv::shell::application

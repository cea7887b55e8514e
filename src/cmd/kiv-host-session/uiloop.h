// The badge program's UI thread: the GLib main loop of the thread that runs it, and the dispatch
// that reaches it from any other thread. Dispatched work runs one task at a time and never
// inside another: a task that pumps the loop itself (a repaint waiting for its draw) does not
// start the next one, which runs after it.
#pragma once

#include <deque>
#include <functional>
#include <memory>
#include <mutex>

struct _GMainLoop;

namespace kiv::cmd::session {

class UiLoop {
 public:
  UiLoop();
  ~UiLoop();
  UiLoop(const UiLoop&) = delete;
  UiLoop& operator=(const UiLoop&) = delete;

  // Queues task for the UI thread; dropped once the loop was closed.
  void Dispatch(std::function<void()> task);
  // Runs the loop on the calling thread (the UI thread) until Quit.
  void Run();
  // Ends Run; from the UI thread or any other.
  void Quit();
  // No dispatch is taken after this; queued tasks are dropped. After Run has returned.
  void Close();

 private:
  static int Drain(void* self);
  void ArmLocked();

  std::mutex mu_;
  std::deque<std::function<void()>> queue_;
  bool closed_ = false;
  bool running_ = false;
  unsigned int source_ = 0;
  _GMainLoop* loop_ = nullptr;
};

}  // namespace kiv::cmd::session

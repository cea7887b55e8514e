#include "cmd/kiv-host-session/uiloop.h"

#include <glib.h>

namespace kiv::cmd::session {

UiLoop::UiLoop() : loop_(g_main_loop_new(nullptr, FALSE)) {}

UiLoop::~UiLoop() {
  Close();
  g_main_loop_unref(loop_);
}

void UiLoop::ArmLocked() {
  if (source_ != 0 || closed_ || queue_.empty()) return;
  // Below the redraw priority, so that a repaint waiting inside a task is served first.
  source_ = g_idle_add_full(G_PRIORITY_LOW, reinterpret_cast<GSourceFunc>(&UiLoop::Drain), this, nullptr);
}

void UiLoop::Dispatch(std::function<void()> task) {
  std::lock_guard lock(mu_);
  if (closed_) return;
  queue_.push_back(std::move(task));
  ArmLocked();
}

int UiLoop::Drain(void* opaque) {
  auto* self = static_cast<UiLoop*>(opaque);
  std::function<void()> task;
  {
    std::lock_guard lock(self->mu_);
    self->source_ = 0;
    // Inside a running task (it pumps the loop): the next one waits for it to end.
    if (self->running_ || self->queue_.empty() || self->closed_) return G_SOURCE_REMOVE;
    task = std::move(self->queue_.front());
    self->queue_.pop_front();
    self->running_ = true;
  }
  task();
  std::lock_guard lock(self->mu_);
  self->running_ = false;
  self->ArmLocked();
  return G_SOURCE_REMOVE;
}

void UiLoop::Run() { g_main_loop_run(loop_); }

void UiLoop::Quit() {
  // Through the loop itself, so that a quit that comes before Run still ends it.
  g_idle_add_full(
      G_PRIORITY_DEFAULT,
      [](gpointer loop) -> gboolean {
        g_main_loop_quit(static_cast<GMainLoop*>(loop));
        return G_SOURCE_REMOVE;
      },
      g_main_loop_ref(loop_), reinterpret_cast<GDestroyNotify>(g_main_loop_unref));
}

void UiLoop::Close() {
  std::deque<std::function<void()>> dropped;
  {
    std::lock_guard lock(mu_);
    closed_ = true;
    if (source_ != 0) g_source_remove(source_);
    source_ = 0;
    dropped.swap(queue_);
  }
}

}  // namespace kiv::cmd::session

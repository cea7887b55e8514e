#include "shell/application/window_event.h"

#include <limits>

namespace kiv::shell::application {

namespace {

std::mutex g_registration_mu;
uint64_t g_registration_next = 1;  // guarded by g_registration_mu; stops at its maximum

const std::map<WindowEventType, std::string>& Names() {
  using namespace events;
  static const std::map<WindowEventType, std::string> kNames = {
      {kWindowClosing, "common:WindowClosing"},
      {kWindowDidMove, "common:WindowDidMove"},
      {kWindowDidResize, "common:WindowDidResize"},
      {kWindowDPIChanged, "common:WindowDPIChanged"},
      {kWindowFilesDropped, "common:WindowFilesDropped"},
      {kWindowFocus, "common:WindowFocus"},
      {kWindowFullscreen, "common:WindowFullscreen"},
      {kWindowHide, "common:WindowHide"},
      {kWindowLostFocus, "common:WindowLostFocus"},
      {kWindowMaximise, "common:WindowMaximise"},
      {kWindowMinimise, "common:WindowMinimise"},
      {kWindowRestore, "common:WindowRestore"},
      {kWindowRuntimeReady, "common:WindowRuntimeReady"},
      {kWindowShow, "common:WindowShow"},
      {kWindowUnFullscreen, "common:WindowUnFullscreen"},
      {kWindowUnMaximise, "common:WindowUnMaximise"},
      {kWindowUnMinimise, "common:WindowUnMinimise"},
      {kPlatformWindowActive, "windows:WindowActive"},
      {kPlatformWindowClickActive, "windows:WindowClickActive"},
      {kPlatformWindowClosing, "windows:WindowClosing"},
      {kPlatformWindowDidMove, "windows:WindowDidMove"},
      {kPlatformWindowDidResize, "windows:WindowDidResize"},
      {kPlatformWindowDPIChanged, "windows:WindowDPIChanged"},
      {kPlatformWindowFullscreen, "windows:WindowFullscreen"},
      {kPlatformWindowHide, "windows:WindowHide"},
      {kPlatformWindowInactive, "windows:WindowInactive"},
      {kPlatformWindowKillFocus, "windows:WindowKillFocus"},
      {kPlatformWindowMaximise, "windows:WindowMaximise"},
      {kPlatformWindowMinimise, "windows:WindowMinimise"},
      {kPlatformWindowRestore, "windows:WindowRestore"},
      {kPlatformWindowSetFocus, "windows:WindowSetFocus"},
      {kPlatformWindowShow, "windows:WindowShow"},
      {kPlatformWindowUnFullscreen, "windows:WindowUnFullscreen"},
      {kPlatformWindowUnMaximise, "windows:WindowUnMaximise"},
      {kPlatformWindowUnMinimise, "windows:WindowUnMinimise"},
  };
  return kNames;
}

}  // namespace

std::string WindowEventName(WindowEventType type) {
  auto it = Names().find(type);
  return it == Names().end() ? std::string() : it->second;
}

const std::map<WindowEventType, WindowEventType>& DefaultWindowEventMapping() {
  using namespace events;
  static const std::map<WindowEventType, WindowEventType> kMapping = {
      {kPlatformWindowClosing, kWindowClosing},         {kPlatformWindowInactive, kWindowLostFocus},
      {kPlatformWindowKillFocus, kWindowLostFocus},     {kPlatformWindowClickActive, kWindowFocus},
      {kPlatformWindowActive, kWindowFocus},            {kPlatformWindowSetFocus, kWindowFocus},
      {kPlatformWindowMaximise, kWindowMaximise},       {kPlatformWindowMinimise, kWindowMinimise},
      {kPlatformWindowRestore, kWindowRestore},         {kPlatformWindowUnMaximise, kWindowUnMaximise},
      {kPlatformWindowUnMinimise, kWindowUnMinimise},   {kPlatformWindowFullscreen, kWindowFullscreen},
      {kPlatformWindowUnFullscreen, kWindowUnFullscreen}, {kPlatformWindowShow, kWindowShow},
      {kPlatformWindowHide, kWindowHide},               {kPlatformWindowDidMove, kWindowDidMove},
      {kPlatformWindowDidResize, kWindowDidResize},     {kPlatformWindowDPIChanged, kWindowDPIChanged},
  };
  return kMapping;
}

std::unique_ptr<nativepublication::Change> nativeDispatchState::Begin() const { return frontier_ ? frontier_->Begin() : nullptr; }

void nativeDispatchState::End(const std::unique_ptr<nativepublication::Change>& change) const {
  if (change) change->End();
}

nativeDispatchState::nativeDispatchState(std::shared_ptr<nativeCurrentnessFrontier> frontier) : frontier_(std::move(frontier)) {
  auto change = Begin();
  {
    std::lock_guard lock(g_registration_mu);
    if (g_registration_next != 0) {
      registration_id_ = g_registration_next;
      g_registration_next = g_registration_next == std::numeric_limits<uint64_t>::max() ? 0 : g_registration_next + 1;
    }
  }
  End(change);
}

std::function<void()> nativeDispatchState::acquire() {
  {
    std::lock_guard lock(mu_);
    auto change = Begin();
    if (closed_ || registration_id_ == 0 || acquired_ == std::numeric_limits<uint64_t>::max()) {
      // An exhausted count refuses from then on.
      if (acquired_ == std::numeric_limits<uint64_t>::max()) registration_id_ = 0;
      End(change);
      return [] {};
    }
    ++acquired_;
    End(change);
  }
  auto done = std::make_shared<std::atomic<bool>>(false);
  return [self = shared_from_this(), done] {
    if (done->exchange(true)) return;
    std::lock_guard lock(self->mu_);
    auto change = self->Begin();
    ++self->completed_;
    self->End(change);
  };
}

void nativeDispatchState::close() {
  std::lock_guard lock(mu_);
  auto change = Begin();
  closed_ = true;
  End(change);
}

DispatchReceipt nativeDispatchState::snapshot() const {
  std::lock_guard lock(mu_);
  return {registration_id_, acquired_, completed_, acquired_ - completed_, closed_};
}

std::vector<std::string> WindowEventContext::DroppedFiles() const {
  auto it = data.find("droppedFiles");
  if (it == data.end()) return {};
  if (const auto* files = std::any_cast<std::vector<std::string>>(&it->second)) return *files;
  return {};
}

}  // namespace kiv::shell::application

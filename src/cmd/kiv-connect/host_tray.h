// The host manager's notification-area icon and its menu: the sharing state at a glance (icon,
// tooltip, status line), and the console user's controls (open the window, start or stop
// sharing, pair, start at sign-in, About, quit). Refreshed every 500 ms from the controller's
// state once the application has started; every change of an item runs on the UI thread.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <string>
#include <string_view>
#include <vector>

#include "base/clock/clock.h"
#include "base/sync/signal.h"
#include "cmd/kiv-connect/host_processor.h"
#include "shell/application/app.h"
#include "shell/application/window.h"

namespace kiv::cmd::kivconnect {

enum class TrayIcon { kBase = 0, kPaired = 1, kActive = 2, kAttention = 3 };

// Phases in which sharing runs or is on its way (the sharing item offers Stop).
bool ActivePhase(std::string_view phase);

// The status line and icon of a state; `autostart_read` tells whether the start-at-sign-in read
// succeeded.
struct TrayStatus {
  std::string text;
  TrayIcon icon = TrayIcon::kBase;
};
TrayStatus TrayStatusOf(const hc::Snapshot& s, bool autostart_read, std::string_view locale);

// The menu's items that change with the state.
struct TrayItems {
  std::shared_ptr<shell::application::MenuItem> title, desktop, sharing, pairing, keep_serving, autostart;
};

// The texts and enabled states the apply step gives the items for a state.
struct TrayView {
  std::string title;     // also the tooltip
  std::string desktop;   // empty: unchanged
  std::string sharing;
  bool sharing_enabled = true;
  std::string pairing;
  bool pairing_enabled = true;
  bool autostart_checked = false;
  TrayIcon icon = TrayIcon::kBase;
};
TrayView TrayViewOf(const hc::Snapshot& s, const Result<bool>& autostart, std::string_view product_title,
                    std::string_view locale);

struct TrayDeps {
  shell::application::App* app = nullptr;
  HostPreviewProcessor* processor = nullptr;
  std::function<std::shared_ptr<shell::application::WebviewWindow>()> window;
  // Starts the quit with the finish step.
  std::function<void(std::function<void()> finish)> quit;
  std::function<std::string()> locale;
  std::function<Result<bool>()> autostart;
  std::function<Status(bool on)> set_autostart;
  std::vector<std::vector<std::uint8_t>> icons;  // base, paired, active, attention
  std::string product_title;
  Clock* clock = &SystemClock();
};

// The installed tray: its items, and the start of its refresh (also registered for the
// application-started event).
class PreviewTray {
 public:
  ~PreviewTray();
  TrayItems items;
  std::shared_ptr<shell::application::SystemTray> tray;
  // One refresh cycle's apply, on the UI thread.
  void Apply(const hc::Snapshot& s, const Result<bool>& autostart);
  // The sharing item's click (its own task).
  void ToggleSharing();
  void Pair();
  void SwitchAutostart();
  void ShowWindow();
  // Stops the refresh task and waits for it.
  void Stop();

 private:
  friend std::shared_ptr<PreviewTray> installPreviewTray(TrayDeps deps);
  explicit PreviewTray(TrayDeps deps) : deps_(std::move(deps)) {}
  void StartRefresh();
  void Post(std::function<void()> f);

  TrayDeps deps_;
  std::atomic<bool> busy_{false};  // the sharing item's single flight
  std::shared_ptr<sync::Signal> stop_ = std::make_shared<sync::Signal>();
  std::mutex refresh_mu_;
  std::thread refresh_;  // guarded by refresh_mu_
};

// Builds the icon and its menu on the UI thread before the application runs.
std::shared_ptr<PreviewTray> installPreviewTray(TrayDeps deps);

}  // namespace kiv::cmd::kivconnect

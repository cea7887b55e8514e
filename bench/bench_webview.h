// Pieces shared by the benchmarks that run a real WebKitGTK view beside the window shell's:
// the bare view of the same settings, and the run of the application with its driver thread.
#pragma once

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <cstdio>
#include <filesystem>
#include <functional>
#include <thread>

#include "shell/application/app.h"

namespace kiv::bench {

// A context of its own, its data under `data` (".../bare", ".../bare-cache").
inline WebKitWebContext* NewBareContext(const std::filesystem::path& data) {
  WebKitWebsiteDataManager* manager = webkit_website_data_manager_new(
      "base-data-directory", (data / "bare").c_str(), "base-cache-directory", (data / "bare-cache").c_str(), nullptr);
  return webkit_web_context_new_with_website_data_manager(manager);
}

// On the UI thread: a window of its own showing a view of `context` without hardware
// acceleration, whose user content manager has the script-message handler "bench".
inline WebKitWebView* NewBareView(WebKitWebContext* context, WebKitUserContentManager** ucm_out) {
  GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_default_size(GTK_WINDOW(window), 400, 300);
  WebKitUserContentManager* ucm = webkit_user_content_manager_new();
  webkit_user_content_manager_register_script_message_handler(ucm, "bench");
  WebKitSettings* settings = webkit_settings_new();
  webkit_settings_set_hardware_acceleration_policy(settings, WEBKIT_HARDWARE_ACCELERATION_POLICY_NEVER);
  auto* view = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context, "user-content-manager", ucm,
                                            "settings", settings, nullptr));
  gtk_container_add(GTK_CONTAINER(window), GTK_WIDGET(view));
  gtk_widget_show_all(window);
  *ucm_out = ucm;
  return view;
}

// Runs the application on this thread and `drive` on another (which quits it), then removes
// `data`; the exit code: 0 when the run and `ok()` both succeeded.
inline int RunDriven(const char* name, kiv::shell::application::App& app, const std::filesystem::path& data,
                     const std::function<void()>& drive, const std::function<bool()>& ok) {
  std::thread driver(drive);
  kiv::Status ran = app.Run();
  driver.join();
  std::filesystem::remove_all(data);
  if (!ran) {
    std::fprintf(stderr, "%s: %s\n", name, ran.error().Text().c_str());
    return 1;
  }
  return ok() ? 0 : 1;
}

}  // namespace kiv::bench

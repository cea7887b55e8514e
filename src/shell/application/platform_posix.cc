#include "shell/application/platform_posix.h"

#include <glib-unix.h>
#include <gio/gio.h>
#include <gtk/gtk.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <string>

#include "shell/application/app.h"
#include "shell/application/dialog_posix.h"
#include "shell/application/native_menu_posix.h"
#include "shell/webview/runtime_posix.h"
#include "shell/application/window.h"

namespace kiv::shell::application {

Result<std::unique_ptr<GtkPlatformApp>> GtkPlatformApp::New(MainThreadDispatch& dispatch) {
  // GTK is opened on the thread that runs its loop (done once; a later call finds it open).
  if (!gtk_init_check(nullptr, nullptr)) return Fail(Error::New("gtk: cannot open the display"));
  int fd = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC | EFD_SEMAPHORE);
  if (fd < 0) return Fail(Error::New(std::string("eventfd: ") + std::strerror(errno)));
  return std::unique_ptr<GtkPlatformApp>(new GtkPlatformApp(dispatch, fd));
}

GtkPlatformApp::GtkPlatformApp(MainThreadDispatch& dispatch, int fd) : dispatch_(dispatch), ui_thread_(std::this_thread::get_id()), fd_(fd) {
  source_ = g_unix_fd_add(fd_, G_IO_IN, reinterpret_cast<GUnixFDSourceFunc>(&GtkPlatformApp::OnWakeup), this);
  // A modal loop inside a table operation (a pop-up menu shown until it closes) keeps running
  // the table, as the outer loop does.
  if (GSource* source = g_main_context_find_source_by_id(nullptr, source_)) g_source_set_can_recurse(source, TRUE);
}

GtkPlatformApp::~GtkPlatformApp() {
  if (theme_changed_) g_signal_handlers_disconnect_by_data(gtk_settings_get_default(), this);
  if (source_ != 0) g_source_remove(source_);
  if (term_source_ != 0) g_source_remove(term_source_);
  if (deferred_end_source_ != 0) g_source_remove(deferred_end_source_);
  if (bus_cancel_ != nullptr) {
    g_cancellable_cancel(G_CANCELLABLE(bus_cancel_));
    g_object_unref(bus_cancel_);
  }
  if (bus_ != nullptr) {
    if (sleep_subscription_ != 0) g_dbus_connection_signal_unsubscribe(G_DBUS_CONNECTION(bus_), sleep_subscription_);
    g_object_unref(bus_);
  }
  if (monitors_changed_) {
    GdkDisplay* display = gdk_display_get_default();
    if (display != nullptr) {
      g_signal_handlers_disconnect_by_data(display, this);
      g_signal_handlers_disconnect_by_data(gdk_display_get_default_screen(display), this);
    }
  }
  close(fd_);
}

void GtkPlatformApp::WatchMonitors(std::function<void()> changed) {
  GdkDisplay* display = gdk_display_get_default();
  if (display == nullptr || monitors_changed_) return;
  monitors_changed_ = std::move(changed);
  g_signal_connect_swapped(display, "monitor-added", G_CALLBACK(&GtkPlatformApp::OnMonitorsChanged), this);
  g_signal_connect_swapped(display, "monitor-removed", G_CALLBACK(&GtkPlatformApp::OnMonitorsChanged), this);
  // A monitor that moves, resizes or changes its work area.
  g_signal_connect_swapped(gdk_display_get_default_screen(display), "monitors-changed", G_CALLBACK(&GtkPlatformApp::OnMonitorsChanged),
                           this);
}

void GtkPlatformApp::OnMonitorsChanged(void* self) {
  auto* app = static_cast<GtkPlatformApp*>(self);
  if (app->monitors_changed_) app->monitors_changed_();
}

void GtkPlatformApp::WatchSleep(std::function<void(bool)> sleep) {
  if (sleep_ || bus_cancel_ != nullptr) return;
  sleep_ = std::move(sleep);
  bus_cancel_ = g_cancellable_new();
  // Connected without blocking the UI thread; a cancelled connect (this platform ended) comes
  // back with an error and touches nothing.
  g_bus_get(G_BUS_TYPE_SYSTEM, G_CANCELLABLE(bus_cancel_), reinterpret_cast<GAsyncReadyCallback>(&GtkPlatformApp::OnBusReady), this);
}

void GtkPlatformApp::OnBusReady(void*, void* result, void* self) {
  GError* err = nullptr;
  GDBusConnection* bus = g_bus_get_finish(G_ASYNC_RESULT(result), &err);
  if (bus == nullptr) {
    g_error_free(err);
    return;
  }
  auto* app = static_cast<GtkPlatformApp*>(self);
  app->bus_ = bus;
  app->sleep_subscription_ = g_dbus_connection_signal_subscribe(
      bus, "org.freedesktop.login1", "org.freedesktop.login1.Manager", "PrepareForSleep", "/org/freedesktop/login1", nullptr,
      G_DBUS_SIGNAL_FLAGS_NONE, reinterpret_cast<GDBusSignalCallback>(&GtkPlatformApp::OnPrepareForSleep), self, nullptr);
}

void GtkPlatformApp::OnPrepareForSleep(void*, const char*, const char*, const char*, const char*, void* parameters, void* self) {
  auto* params = static_cast<GVariant*>(parameters);
  if (!g_variant_is_of_type(params, G_VARIANT_TYPE("(b)"))) return;
  gboolean suspending = FALSE;
  g_variant_get(params, "(b)", &suspending);
  auto* app = static_cast<GtkPlatformApp*>(self);
  if (app->sleep_) app->sleep_(suspending != FALSE);
}

ScreenList ReadDisplayScreens() {
  ScreenList screens;
  GdkDisplay* display = gdk_display_get_default();
  if (display == nullptr) return screens;
  int n = gdk_display_get_n_monitors(display);
  bool any_primary = false;
  for (int i = 0; i < n; ++i) {
    GdkMonitor* monitor = gdk_display_get_monitor(display, i);
    if (monitor == nullptr) continue;
    GdkRectangle geometry{}, work{};
    gdk_monitor_get_geometry(monitor, &geometry);
    gdk_monitor_get_workarea(monitor, &work);
    int scale = std::max(1, gdk_monitor_get_scale_factor(monitor));
    auto device = [scale](const GdkRectangle& r) {
      return Rect{int64_t{r.x} * scale, int64_t{r.y} * scale, int64_t{r.width} * scale, int64_t{r.height} * scale};
    };
    auto s = std::make_shared<Screen>();
    s->ID = std::to_string(i);
    const char* model = gdk_monitor_get_model(monitor);
    s->Name = model != nullptr ? model : "";
    s->ScaleFactor = static_cast<float>(scale);
    Rect bounds = device(geometry);
    s->X = bounds.X;
    s->Y = bounds.Y;
    s->Size = bounds.Size();
    s->Bounds = s->PhysicalBounds = bounds;
    s->WorkArea = s->PhysicalWorkArea = device(work);
    s->IsPrimary = gdk_monitor_is_primary(monitor) != FALSE;
    any_primary = any_primary || s->IsPrimary;
    screens.push_back(std::move(s));
  }
  if (!any_primary && !screens.empty()) screens.front()->IsPrimary = true;
  return screens;
}

void GtkPlatformApp::OnEndSession(std::function<void()> ending) {
  end_session_ = std::move(ending);
  if (term_source_ == 0) term_source_ = g_unix_signal_add(SIGTERM, reinterpret_cast<GSourceFunc>(&GtkPlatformApp::OnTerminate), this);
}

namespace {

// Asks every dialog window of this process to close, as its close box does, and closes the
// pop-up menus shown.
void CloseDialogs() {
  CloseShownMenus();
  GList* toplevels = gtk_window_list_toplevels();
  for (GList* it = toplevels; it != nullptr; it = it->next) {
    if (GTK_IS_DIALOG(it->data)) gtk_window_close(GTK_WINDOW(it->data));
  }
  g_list_free(toplevels);
}

constexpr unsigned kDeferredEndPollMs = 20;

}  // namespace

int GtkPlatformApp::OnTerminate(void* self) {
  auto* p = static_cast<GtkPlatformApp*>(self);
  if (p->end_session_) p->RunEnding(p->end_session_);
  return G_SOURCE_CONTINUE;
}

void GtkPlatformApp::RunEnding(std::function<void()> ending) {
  // g_main_depth() is 1 in a source dispatched by the outer loop, more under a nested one.
  if (g_main_depth() <= 1) {
    ending();
    return;
  }
  if (deferred_end_source_ == 0) {
    deferred_ending_ = std::move(ending);
    deferred_end_source_ = g_timeout_add(kDeferredEndPollMs, reinterpret_cast<GSourceFunc>(&GtkPlatformApp::OnDeferredEnd), this);
  }
  CloseDialogs();
}

int GtkPlatformApp::OnDeferredEnd(void* self) {
  auto* p = static_cast<GtkPlatformApp*>(self);
  if (g_main_depth() > 1) {
    // A dialog opened after the first ones closed (a refusal's message after a cancelled prompt)
    // is closed too: nobody is left to answer it.
    CloseDialogs();
    return G_SOURCE_CONTINUE;
  }
  p->deferred_end_source_ = 0;
  std::function<void()> ending = std::move(p->deferred_ending_);
  p->deferred_ending_ = nullptr;
  if (ending) ending();
  return G_SOURCE_REMOVE;
}

bool SystemPrefersDark() {
  GtkSettings* settings = gtk_settings_get_default();
  if (settings == nullptr) return false;
  gboolean prefer_dark = FALSE;
  gchar* theme = nullptr;
  g_object_get(settings, "gtk-application-prefer-dark-theme", &prefer_dark, "gtk-theme-name", &theme, nullptr);
  bool dark = prefer_dark != FALSE;
  if (theme != nullptr) {
    gchar* lower = g_ascii_strdown(theme, -1);
    if (std::strstr(lower, "dark") != nullptr) dark = true;
    g_free(lower);
    g_free(theme);
  }
  return dark;
}

void GtkPlatformApp::WatchTheme(std::function<void(bool dark)> changed) {
  GtkSettings* settings = gtk_settings_get_default();
  if (settings == nullptr || theme_changed_) return;
  theme_changed_ = std::move(changed);
  dark_ = SystemPrefersDark();
  g_signal_connect_swapped(settings, "notify::gtk-application-prefer-dark-theme", G_CALLBACK(&GtkPlatformApp::OnThemeNotify), this);
  g_signal_connect_swapped(settings, "notify::gtk-theme-name", G_CALLBACK(&GtkPlatformApp::OnThemeNotify), this);
}

void GtkPlatformApp::OnThemeNotify(void* self, void*, void*) {
  auto* app = static_cast<GtkPlatformApp*>(self);
  bool dark = SystemPrefersDark();
  if (dark == app->dark_) return;
  app->dark_ = dark;
  if (app->theme_changed_) app->theme_changed_(dark);
}

int GtkPlatformApp::OnWakeup(int, unsigned, void* self) {
  auto* app = static_cast<GtkPlatformApp*>(self);
  if (app->TakeInvokeCallback()) app->dispatch_.invokeCallback();
  return G_SOURCE_CONTINUE;
}

void GtkPlatformApp::PostInvokeCallback() {
  uint64_t one = 1;
  // The counter only fails to take a count when it is near 2^64; the table still holds the
  // operation, and the next wake-up runs it.
  (void)!write(fd_, &one, sizeof one);
}

bool GtkPlatformApp::TakeInvokeCallback() {
  uint64_t count = 0;
  return read(fd_, &count, sizeof count) == static_cast<ssize_t>(sizeof count);
}

bool GtkPlatformApp::RunWaitingReads() { return webview::RunWaitingSchemeBodyReads(); }

void GtkPlatformApp::unregisterWindow(uint64_t id) {
  if (windows_.erase(id) == 0 || !windows_.empty() || !last_window_closed_) return;
  // Not inside the window's own teardown, which is still under way; after the loop has ended
  // nothing is left to quit.
  dispatch_.Post([this] {
    if (windows_.empty()) last_window_closed_();
  });
}

void GtkPlatformApp::hide() {
  focused_window_ = 0;
  for (const auto& [id, window] : windows_) {
    if (!window->isVisible()) continue;
    if (window->isFocused()) focused_window_ = id;
    hidden_windows_.push_back(id);
    window->hide();
  }
}

void GtkPlatformApp::show() {
  std::vector<uint64_t> hidden;
  hidden.swap(hidden_windows_);
  // A window destroyed since it was hidden is no longer registered.
  for (uint64_t id : hidden) {
    if (auto it = windows_.find(id); it != windows_.end()) it->second->show();
  }
  // Focusing a window would also show it: only one shown again gets the focus back.
  if (auto it = windows_.find(focused_window_); it != windows_.end() && it->second->isVisible()) it->second->focus();
  focused_window_ = 0;
}

int GtkPlatformApp::runMainLoop() {
  webview::SetSchemeBodyLoopEnded(false);
  gtk_main();
  webview::SetSchemeBodyLoopEnded(true);
  webview::ClearGLibPumpQuit();
  return quit_code_.load();
}

void GtkPlatformApp::postQuit(int code) {
  quit_code_.store(code);
  // A window's start-up pump running inside the loop ends first and hands the quit back.
  webview::QuitGLibPumps(code);
  // A pop-up menu or a dialog shown in a loop of its own would keep the application's loop from
  // ending: it closes first (at once on the UI thread, else as the loop's next step).
  g_main_context_invoke(
      nullptr,
      +[](gpointer) -> gboolean {
        CloseShownMenus();
        CloseShownDialogs();
        return G_SOURCE_REMOVE;
      },
      nullptr);
  gtk_main_quit();
}

std::function<std::unique_ptr<platformApp>(App&)> GtkPlatform() {
  return [](App& app) -> std::unique_ptr<platformApp> {
    auto p = GtkPlatformApp::New(app.dispatch());
    if (!p) {
      app.handleError(p.error());
      return nullptr;
    }
    // Closing the last window quits, unless the program keeps running without windows.
    (*p)->OnLastWindowClosed([&app] {
      if (!app.Config().Windows.DisableQuitOnLastWindowClosed) app.destroy();
    });
    // The display's monitors are the application's screens, read again on each change.
    auto layout = [&app] {
      Status st = app.Screens().LayoutScreens(ReadDisplayScreens());
      if (!st) app.debug("screens not laid out: " + st.error().Text());
    };
    layout();
    (*p)->WatchMonitors(layout);
    // The login manager's sleep is the platform's power events: a suspend, then an automatic
    // resume.
    (*p)->WatchSleep([&app](bool suspending) {
      auto event = app.Event().newApplicationEvent(suspending ? events::kPlatformAPMSuspend : events::kPlatformAPMResumeAutomatic);
      Status sent = app.PostApplicationEvent(app.Context(), std::move(event));
      if (!sent) app.debug("power event dropped: " + sent.error().Text());
    });
    // The end of the session ends the application as a quit does: its shutdown tasks and final
    // step run, and the process exits on its own.
    (*p)->OnEndSession([&app] { app.destroy(); });
    // A change of the desktop's theme is the platform's theme event, with its dark answer.
    (*p)->WatchTheme([&app](bool dark) {
      auto event = app.Event().newApplicationEvent(events::kPlatformSystemThemeChanged);
      event->Context()->data["isDarkMode"] = dark;
      Status sent = app.PostApplicationEvent(app.Context(), std::move(event));
      if (!sent) app.debug("theme event dropped: " + sent.error().Text());
    });
    return std::move(*p);
  };
}

}  // namespace kiv::shell::application

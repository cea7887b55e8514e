#include "shell/application/system_tray_posix.h"

#include <dlfcn.h>
#include <gio/gio.h>
#include <gtk/gtk.h>
#include <libayatana-appindicator/app-indicator.h>
#include <png.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <fstream>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "shell/application/app.h"
#include "shell/application/native_menu_posix.h"
#include "shell/application/platform_posix.h"

// The indicator library makes an indicator's watch of the desktop's StatusNotifierWatcher and
// asks for its own session-bus connection at once (g_bus_get, which answers from GIO's thread
// pool), and its handler of the watcher's appearance proxies the watcher over that connection
// without looking whether it has come. Where the watch answers first (the watcher already on the
// bus, a loaded machine) GIO refuses the missing connection (a g_dbus_proxy_new critical), the
// item never registers with that watcher (no icon on the desktop's panel) and the indicator keeps
// a reference of its own for good. These two wrap GIO's for the indicators alone and hand an
// indicator the watcher's appearance once its own connection has come; every other watch and
// connection request goes to GIO as it is. All of an indicator's bus callbacks run on the thread
// that made it (the UI thread), which is where its watch's state is read and written.
namespace {

struct IndicatorWatch {
  GBusNameAppearedCallback appeared = nullptr;
  GBusNameVanishedCallback vanished = nullptr;
  gpointer indicator = nullptr;
  GDestroyNotify free_indicator = nullptr;
  bool connected = false;  // the indicator's own connection has come
  bool gone = false;       // the indicator has ended (its watch may end later)
  // The watcher's appearance that came before it.
  GDBusConnection* held_connection = nullptr;
  std::string held_name, held_owner;

  void DropHeld() {
    if (held_connection != nullptr) g_object_unref(held_connection);
    held_connection = nullptr;
  }
};

std::mutex g_indicator_watches_mu;
std::vector<IndicatorWatch*>& IndicatorWatches() {
  static auto* watches = new std::vector<IndicatorWatch*>();  // guarded by g_indicator_watches_mu
  return *watches;
}

IndicatorWatch* WatchOf(gpointer indicator) {
  std::lock_guard lock(g_indicator_watches_mu);
  for (IndicatorWatch* w : IndicatorWatches()) {
    if (w->indicator == indicator && !w->gone) return w;
  }
  return nullptr;
}

void IndicatorGone(gpointer held, GObject*) {
  std::lock_guard lock(g_indicator_watches_mu);
  static_cast<IndicatorWatch*>(held)->gone = true;
}

struct ConnectionRequest {
  GAsyncReadyCallback callback;
  gpointer indicator;
};

constexpr const char* kWatcherName = "org.kde.StatusNotifierWatcher";

}  // namespace

extern "C" guint g_bus_watch_name(GBusType type, const gchar* name, GBusNameWatcherFlags flags,
                                  GBusNameAppearedCallback appeared, GBusNameVanishedCallback vanished,
                                  gpointer data, GDestroyNotify free_data) {
  using Real = guint (*)(GBusType, const gchar*, GBusNameWatcherFlags, GBusNameAppearedCallback,
                         GBusNameVanishedCallback, gpointer, GDestroyNotify);
  static const auto kReal = reinterpret_cast<Real>(dlsym(RTLD_NEXT, "g_bus_watch_name"));
  if (type != G_BUS_TYPE_SESSION || name == nullptr || std::strcmp(name, kWatcherName) != 0 || appeared == nullptr ||
      data == nullptr || !G_TYPE_CHECK_INSTANCE_TYPE(data, APP_INDICATOR_TYPE)) {
    return kReal(type, name, flags, appeared, vanished, data, free_data);
  }
  auto* w = new IndicatorWatch{.appeared = appeared, .vanished = vanished, .indicator = data, .free_indicator = free_data};
  {
    std::lock_guard lock(g_indicator_watches_mu);
    IndicatorWatches().push_back(w);
  }
  // GIO calls no handler of a watch once it is ended, which the indicator does as it ends; an
  // appearance held here is not handed on after that either.
  g_object_weak_ref(G_OBJECT(data), &IndicatorGone, w);
  return kReal(
      type, name, flags,
      [](GDBusConnection* connection, const gchar* watched, const gchar* owner, gpointer held) {
        auto* w = static_cast<IndicatorWatch*>(held);
        if (w->connected) {
          w->appeared(connection, watched, owner, w->indicator);
          return;
        }
        w->DropHeld();
        w->held_connection = G_DBUS_CONNECTION(g_object_ref(connection));
        w->held_name = watched;
        w->held_owner = owner;
      },
      [](GDBusConnection* connection, const gchar* watched, gpointer held) {
        auto* w = static_cast<IndicatorWatch*>(held);
        w->DropHeld();
        if (w->vanished != nullptr) w->vanished(connection, watched, w->indicator);
      },
      w,
      [](gpointer held) {
        auto* w = static_cast<IndicatorWatch*>(held);
        bool gone = false;
        {
          std::lock_guard lock(g_indicator_watches_mu);
          std::vector<IndicatorWatch*>& all = IndicatorWatches();
          all.erase(std::remove(all.begin(), all.end(), w), all.end());
          gone = w->gone;
        }
        if (!gone) g_object_weak_unref(G_OBJECT(w->indicator), &IndicatorGone, w);
        w->DropHeld();
        if (w->free_indicator != nullptr) w->free_indicator(w->indicator);
        delete w;
      });
}

// The library asks for the indicator's connection right after its watch, with the indicator as
// the request's data.
extern "C" void g_bus_get(GBusType type, GCancellable* cancellable, GAsyncReadyCallback callback, gpointer data) {
  using Real = void (*)(GBusType, GCancellable*, GAsyncReadyCallback, gpointer);
  static const auto kReal = reinterpret_cast<Real>(dlsym(RTLD_NEXT, "g_bus_get"));
  IndicatorWatch* w = data != nullptr && callback != nullptr ? WatchOf(data) : nullptr;
  if (w == nullptr || w->connected) {
    kReal(type, cancellable, callback, data);
    return;
  }
  kReal(type, cancellable,
       [](GObject* source, GAsyncResult* result, gpointer request) {
         std::unique_ptr<ConnectionRequest> r(static_cast<ConnectionRequest*>(request));
         r->callback(source, result, r->indicator);
         // The indicator may have ended in that callback, and its watch with it.
         IndicatorWatch* w = WatchOf(r->indicator);
         if (w == nullptr) return;
         w->connected = true;
         if (w->held_connection == nullptr) return;
         GDBusConnection* connection = w->held_connection;
         w->held_connection = nullptr;
         const std::string name = std::move(w->held_name), owner = std::move(w->held_owner);
         w->appeared(connection, name.c_str(), owner.c_str(), w->indicator);
         g_object_unref(connection);
       },
       new ConnectionRequest{callback, data});
}

namespace kiv::shell::application {

namespace {

// A 64×64 disc, dark on a light desktop and light on a dark one: the icon of a tray given none.
std::vector<uint8_t> DefaultIcon(bool for_dark_theme) {
  constexpr int kSize = 64;
  std::vector<uint8_t> pixels(static_cast<size_t>(kSize) * kSize * 4, 0);
  uint8_t shade = for_dark_theme ? 0xEE : 0x22;
  for (int y = 0; y < kSize; ++y) {
    for (int x = 0; x < kSize; ++x) {
      int dx = 2 * x - (kSize - 1), dy = 2 * y - (kSize - 1);
      if (dx * dx + dy * dy > (kSize - 8) * (kSize - 8)) continue;
      uint8_t* p = &pixels[(static_cast<size_t>(y) * kSize + x) * 4];
      p[0] = p[1] = p[2] = shade;
      p[3] = 0xFF;
    }
  }
  png_image image;
  std::memset(&image, 0, sizeof image);
  image.version = PNG_IMAGE_VERSION;
  image.width = kSize;
  image.height = kSize;
  image.format = PNG_FORMAT_RGBA;
  png_alloc_size_t size = 0;
  if (!png_image_write_to_memory(&image, nullptr, &size, 0, pixels.data(), 0, nullptr)) return {};
  std::vector<uint8_t> out(size);
  if (!png_image_write_to_memory(&image, out.data(), &size, 0, pixels.data(), 0, nullptr)) return {};
  out.resize(size);
  return out;
}

bool IsPng(const std::vector<uint8_t>& bytes) {
  static const uint8_t kMagic[8] = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n'};
  return bytes.size() > 8 && std::memcmp(bytes.data(), kMagic, 8) == 0;
}

class GtkTrayIcon final : public systemTrayImpl {
 public:
  GtkTrayIcon(App& app, SystemTray& parent, TrayIconRectangles rectangles)
      : app_(app), parent_(parent), rectangles_(std::move(rectangles)) {}
  ~GtkTrayIcon() override { destroy(); }

  void run() override {
    // The id names the item's bus object; letters, digits and '_' keep it as given.
    id_ = "kiv_tray_" + std::to_string(::getpid()) + "_" + std::to_string(parent_.ID());
    // The icon folder names the process, so that what ends the process outright (before its tray
    // has ended) can remove the folder it leaves: /tmp/kiv-tray-<pid>-XXXXXX.
    std::string dir = "/tmp/kiv-tray-" + std::to_string(::getpid()) + "-XXXXXX";
    if (::mkdtemp(dir.data()) != nullptr) dir_ = dir;
    // Light icon: the bytes, else the built-in one; dark icon: its bytes, else the light bytes
    // when given, else the built-in dark one.
    light_ = Usable(parent_.icon(), "failed to create systray icon: ") ? parent_.icon() : DefaultIcon(false);
    if (Usable(parent_.darkModeIcon(), "failed to create systray dark mode icon: ")) {
      dark_ = parent_.darkModeIcon();
    } else {
      dark_ = IsPng(parent_.icon()) ? parent_.icon() : DefaultIcon(true);
    }
    indicator_ = app_indicator_new(id_.c_str(), "", APP_INDICATOR_CATEGORY_APPLICATION_STATUS);
    if (!dir_.empty()) {
      // Without a StatusNotifierWatcher on the bus the library shows an icon of its own, and
      // first looks the folder up in the default icon theme's search path; a lookup that does not
      // find it there reads on past the end of the path list (and may crash). The folder is put
      // there first, where the lookup finds it.
      gtk_icon_theme_append_search_path(gtk_icon_theme_get_default(), dir_.c_str());
      app_indicator_set_icon_theme_path(indicator_, dir_.c_str());
    }
    updateMenu(parent_.menu());
    updateIcon();
    if (!parent_.tooltip().empty()) setTooltip(parent_.tooltip());
    // The label stored before the start is shown beside the icon where the host shows labels.
    if (const std::string& label = parent_.Label(); !label.empty()) app_indicator_set_label(indicator_, label.c_str(), label.c_str());
    app_indicator_set_status(indicator_, APP_INDICATOR_STATUS_ACTIVE);
    WatchSecondaryActivate();
    // The icon follows the desktop's theme.
    theme_listener_ = app_.Event().OnApplicationEvent(events::kThemeChanged, [this, alive = alive_](const std::shared_ptr<ApplicationEvent>&) {
      app_.dispatch().InvokeSync([this, alive] {
        if (*alive) updateIcon();
      });
    });
  }

  void Show() override {
    if (indicator_ != nullptr) app_indicator_set_status(indicator_, APP_INDICATOR_STATUS_ACTIVE);
  }
  void Hide() override {
    if (indicator_ != nullptr) app_indicator_set_status(indicator_, APP_INDICATOR_STATUS_PASSIVE);
  }

  Result<Rect> bounds() override {
    if (indicator_ == nullptr) return Fail(Error::New("system tray window handle not initialized"));
    std::optional<Rect> r = rectangles_ ? rectangles_(parent_.ID()) : std::nullopt;
    if (!r) return Fail(Error::New(kTrayNoIconRectangle));
    GdkDisplay* display = gdk_display_get_default();
    if (display == nullptr || gdk_display_get_n_monitors(display) == 0) return Fail(Error::New("failed to get monitor"));
    return *r;
  }
  Result<Screen> getScreen() override {
    if (indicator_ == nullptr) return Fail(Error::New("system tray window handle not initialized"));
    return Fail(Error::New(kTrayNoIconRectangle));
  }
  // Placing a window by the icon needs the taskbar's edge and rectangle besides the icon's,
  // which this desktop does not give.
  Status positionWindow(Window&, int) override {
    auto r = bounds();
    if (!r) return Fail(r.error());
    return Fail(Error::New("failed to get taskbar position"));
  }
  // The host opens the exported menu on a right click by itself; the program opens it here only
  // where the icon's rectangle is known, with the menu's bottom edge on the icon's top edge.
  void openMenu() override {
    if (!menu_) return;
    Result<Rect> r = bounds();
    if (!r) return;
    // A menu the library has just taken is hidden and shown again once the loop is idle; opened
    // before that, it would close at once. The menu opens after it.
    for (std::shared_ptr<std::atomic<bool>> alive = alive_; !*menu_settled_;) {
      g_main_context_iteration(nullptr, TRUE);
      if (!*alive) return;
    }
    if (menu_) menu_->ShowAt(r->X, r->Y);
  }

  void setIcon(const std::vector<uint8_t>& icon) override {
    if (!IsPng(icon)) {
      app_.handleError(Error::New("failed to create systray light mode icon: not a PNG image"));
      return;
    }
    if (dark_ == light_) dark_ = icon;
    light_ = icon;
    updateIcon();
  }
  void setDarkModeIcon(const std::vector<uint8_t>& icon) override {
    if (!IsPng(icon)) {
      app_.handleError(Error::New("failed to create systray dark mode icon: not a PNG image"));
      return;
    }
    if (light_ == dark_) light_ = icon;
    dark_ = icon;
    updateIcon();
  }
  void setIconPosition(int) override {}
  // A started icon keeps the label it started with.
  void setLabel(const std::string&) override {}
  void setTemplateIcon(const std::vector<uint8_t>&) override {}
  void setMenu(const std::shared_ptr<Menu>& menu) override { updateMenu(menu); }
  void setTooltip(const std::string& tooltip) override {
    auto text = TrayTooltipText(tooltip);
    if (text && indicator_ != nullptr) app_indicator_set_title(indicator_, text->c_str());
  }

  void destroy() override {
    *alive_ = false;
    if (theme_listener_) {
      theme_listener_();
      theme_listener_ = nullptr;
    }
    if (filter_ != 0 && bus_ != nullptr) g_dbus_connection_remove_filter(bus_, filter_);
    filter_ = 0;
    if (bus_ != nullptr) g_object_unref(bus_);
    bus_ = nullptr;
    if (indicator_ != nullptr) g_object_unref(indicator_);
    indicator_ = nullptr;
    menu_.reset();
    toolkit_.reset();
    if (empty_menu_ != nullptr) {
      gtk_widget_destroy(empty_menu_);
      g_object_unref(empty_menu_);
      empty_menu_ = nullptr;
    }
    for (const auto& file : files_) ::unlink(file.c_str());
    files_.clear();
    if (!dir_.empty()) {
      ForgetSearchPath(dir_);
      ::rmdir(dir_.c_str());
    }
    dir_.clear();
  }

 private:
  // Takes the folder out of the default icon theme's search path again.
  static void ForgetSearchPath(const std::string& dir) {
    GtkIconTheme* theme = gtk_icon_theme_get_default();
    if (theme == nullptr) return;
    gchar** path = nullptr;
    gint n = 0;
    gtk_icon_theme_get_search_path(theme, &path, &n);
    if (path == nullptr) return;
    std::vector<const gchar*> kept;
    for (gint i = 0; i < n; ++i) {
      if (path[i] != nullptr && dir != path[i]) kept.push_back(path[i]);
    }
    if (static_cast<gint>(kept.size()) != n) gtk_icon_theme_set_search_path(theme, kept.data(), static_cast<gint>(kept.size()));
    g_strfreev(path);
  }

  bool Usable(const std::vector<uint8_t>& bytes, const std::string& warning) {
    if (bytes.empty()) return false;
    if (IsPng(bytes)) return true;
    app_.handleWarning(warning + "not a PNG image");
    return false;
  }

  // Shows the light or the dark icon, by the desktop's theme; a file per icon shown, named
  // anew for each change so that the host reloads it.
  void updateIcon() {
    if (indicator_ == nullptr || dir_.empty()) return;
    const std::vector<uint8_t>& wanted = SystemPrefersDark() ? dark_ : light_;
    if (wanted == shown_) return;
    std::string name = "icon-" + std::to_string(++icon_serial_);
    std::string path = dir_ + "/" + name + ".png";
    {
      std::ofstream out(path, std::ios::binary);
      out.write(reinterpret_cast<const char*>(wanted.data()), static_cast<std::streamsize>(wanted.size()));
      if (!out) {
        app_.handleWarning("failed to write the systray icon: " + path);
        return;
      }
    }
    app_indicator_set_icon_full(indicator_, name.c_str(), parent_.Label().c_str());
    for (const auto& file : files_) ::unlink(file.c_str());
    files_ = {path};
    shown_ = wanted;
  }

  void updateMenu(const std::shared_ptr<Menu>& menu) {
    if (indicator_ == nullptr) return;
    menu_.reset();
    if (!toolkit_) {
      toolkit_ = GtkMenuToolkit::New([this, alive = alive_](int id) {
        if (*alive && menu_) menu_->ProcessCommand(id);
      });
    }
    GtkWidget* widget = nullptr;
    if (menu) {
      menu_ = std::make_unique<NativeMenu>(*toolkit_, menu, true,
                                           NativeMenuDeps{
                                               .on_error = [&app = app_](const Error& e) { app.handleError(e); },
                                               .debug = [&app = app_](const std::string& line) { app.debug(line); },
                                               .fatal = [&app = app_](const Error& e) { app.handleFatalError(e); },
                                               .start = [&app = app_](std::function<void()> task) { app.StartTask(std::move(task)); },
                                               .ui = [&app = app_](std::function<void()> change) { app.dispatch().InvokeAsync(std::move(change)); },
                                           });
      if (parent_.onMenuOpen) menu_->OnMenuOpen(parent_.onMenuOpen);
      if (parent_.onMenuClose) menu_->OnMenuClose(parent_.onMenuClose);
      menu_->Update();
      widget = static_cast<GtkWidget*>(toolkit_->Widget(menu_->handle()));
    }
    if (widget == nullptr) {
      // The item needs a menu to be shown at all.
      if (empty_menu_ == nullptr) {
        empty_menu_ = gtk_menu_new();
        g_object_ref_sink(empty_menu_);
      }
      widget = empty_menu_;
    }
    gtk_widget_show_all(widget);
    app_indicator_set_menu(indicator_, GTK_MENU(widget));
    // The library's menu parser queues, at idle priority, a hide and show of the menu it was given
    // (for menus filled in as they are shown); an idle queued after it at the same priority runs
    // after it.
    menu_settled_ = std::make_shared<bool>(false);
    g_idle_add_full(
        G_PRIORITY_DEFAULT_IDLE,
        [](gpointer settled) -> gboolean {
          **static_cast<std::shared_ptr<bool>*>(settled) = true;
          return G_SOURCE_REMOVE;
        },
        new std::shared_ptr<bool>(menu_settled_), [](gpointer settled) { delete static_cast<std::shared_ptr<bool>*>(settled); });
  }

  // The library runs a middle click only as a visible menu entry; the click handler runs
  // instead, from the host's call itself.
  void WatchSecondaryActivate() {
    bus_ = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
    if (bus_ == nullptr) return;
    auto* watch = new Watch{this, alive_, "/" + id_};
    filter_ = g_dbus_connection_add_filter(bus_, &GtkTrayIcon::OnMessage, watch, [](gpointer w) { delete static_cast<Watch*>(w); });
  }

  struct Watch {
    GtkTrayIcon* icon;
    std::shared_ptr<std::atomic<bool>> alive;
    std::string path_end;
  };

  // On GDBus's own thread: a SecondaryActivate call to this item runs the click handler on the
  // UI thread.
  static GDBusMessage* OnMessage(GDBusConnection*, GDBusMessage* message, gboolean incoming, gpointer data) {
    auto* watch = static_cast<Watch*>(data);
    if (!incoming || g_dbus_message_get_message_type(message) != G_DBUS_MESSAGE_TYPE_METHOD_CALL) return message;
    const char* iface = g_dbus_message_get_interface(message);
    const char* member = g_dbus_message_get_member(message);
    const char* path = g_dbus_message_get_path(message);
    if (iface == nullptr || member == nullptr || path == nullptr) return message;
    if (std::strcmp(iface, "org.kde.StatusNotifierItem") != 0 || std::strcmp(member, "SecondaryActivate") != 0) return message;
    std::string p = path;
    if (p.size() < watch->path_end.size() || p.compare(p.size() - watch->path_end.size(), std::string::npos, watch->path_end) != 0) return message;
    auto* call = new Watch{watch->icon, watch->alive, {}};
    g_main_context_invoke_full(
        nullptr, G_PRIORITY_DEFAULT,
        [](gpointer c) -> gboolean {
          auto* w = static_cast<Watch*>(c);
          if (*w->alive) w->icon->parent_.Clicked();
          return G_SOURCE_REMOVE;
        },
        call, [](gpointer c) { delete static_cast<Watch*>(c); });
    return message;
  }

  App& app_;
  SystemTray& parent_;
  TrayIconRectangles rectangles_;
  std::string id_, dir_;
  AppIndicator* indicator_ = nullptr;
  std::vector<uint8_t> light_, dark_, shown_;
  std::vector<std::string> files_;
  int icon_serial_ = 0;
  std::unique_ptr<GtkMenuToolkit> toolkit_;
  std::unique_ptr<NativeMenu> menu_;
  std::shared_ptr<bool> menu_settled_ = std::make_shared<bool>(true);  // the library is done with the menu
  GtkWidget* empty_menu_ = nullptr;
  GDBusConnection* bus_ = nullptr;
  guint filter_ = 0;
  std::function<void()> theme_listener_;
  std::shared_ptr<std::atomic<bool>> alive_ = std::make_shared<std::atomic<bool>>(true);
};

}  // namespace

std::function<std::unique_ptr<systemTrayImpl>(SystemTray&)> GtkSystemTrays(TrayIconRectangles rectangles) {
  return [rectangles = std::move(rectangles)](SystemTray& tray) -> std::unique_ptr<systemTrayImpl> {
    if (tray.app() == nullptr) return nullptr;
    return std::make_unique<GtkTrayIcon>(*tray.app(), tray, rectangles);
  };
}

}  // namespace kiv::shell::application

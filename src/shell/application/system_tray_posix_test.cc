// Notification-area icons on GTK3 and libayatana-appindicator3, under an Xvfb of this binary
// and a session bus of its own, with a stand-in for the desktop's StatusNotifierWatcher (a
// python3-dbus script) that reads the item's properties, opens its exported menu, calls its
// entries and its SecondaryActivate, and restarts to show the item registering again; and
// without a watcher, where the library falls back to an icon of its own.
#include "shell/application/system_tray_posix.h"

#include <dlfcn.h>
#include <fcntl.h>
#include <gtk/gtk.h>
#include <libayatana-appindicator/app-indicator.h>
#include <png.h>
#include <poll.h>
#include <signal.h>
#include <stdio.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <cstring>
#include <fstream>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "shell/application/app.h"
#include "shell/application/menu.h"
#include "shell/application/platform_posix.h"
#include "shell/application/tray_watcher_testing.h"
#include "shell/application/window_posix.h"
#include "shell/webview/display_testing.h"

// Test doubles in front of GTK's and GLib's, which the appindicator library reaches through
// this binary. The icon theme's search path list comes back with NULLs after its terminating
// NULL and then one word that is not NULL, all within the list's own allocation. The lists read
// are counted; while one is in use (until it is freed), the comparisons of a tray icon folder
// ("/tmp/kiv-tray-", not this binary's bus folder) with NULL are counted too. The library's
// fallback looks its icon folder up in that list: a lookup that goes on past the terminating
// NULL compares the NULLs after it.
namespace {
constexpr int kSearchPathPadding = 8;
const char kSearchPathEnd[] = "past the end";
std::atomic<int> g_search_path_reads{0}, g_folder_null_compares{0};
thread_local gchar** t_search_path = nullptr;  // the list in use on this thread
std::mutex g_folder_mu;
std::string g_folder;  // guarded by g_folder_mu; the last tray folder compared
bool IsTrayFolder(const char* s) {
  return s != nullptr && std::strncmp(s, "/tmp/kiv-tray-", 14) == 0 && std::strncmp(s, "/tmp/kiv-tray-bus-", 18) != 0;
}
}  // namespace

// The library's indicators alive: one outlives its last reference from the tray while a call of
// its own on the session bus is under way, until that call returns, which takes a turn of the
// main loop; after the application's loop has ended, that is the next application's.
std::atomic<int> g_live_indicators{0};

extern "C" AppIndicator* app_indicator_new(const gchar* id, const gchar* icon_name, AppIndicatorCategory category) {
  using Real = AppIndicator* (*)(const gchar*, const gchar*, AppIndicatorCategory);
  static const auto real = reinterpret_cast<Real>(dlsym(RTLD_NEXT, "app_indicator_new"));
  AppIndicator* indicator = real(id, icon_name, category);
  if (indicator != nullptr) {
    ++g_live_indicators;
    g_object_weak_ref(G_OBJECT(indicator), [](gpointer, GObject*) { --g_live_indicators; }, nullptr);
  }
  return indicator;
}

extern "C" void gtk_icon_theme_get_search_path(GtkIconTheme* theme, gchar** path[], gint* n_elements) {
  using Real = void (*)(GtkIconTheme*, gchar***, gint*);
  static const auto real = reinterpret_cast<Real>(dlsym(RTLD_NEXT, "gtk_icon_theme_get_search_path"));
  gint n = 0;
  real(theme, path, &n);
  if (n_elements != nullptr) *n_elements = n;
  if (path == nullptr || *path == nullptr) return;
  *path = g_renew(gchar*, *path, n + 1 + kSearchPathPadding + 1);
  for (int i = n + 1; i <= n + kSearchPathPadding; ++i) (*path)[i] = nullptr;
  (*path)[n + kSearchPathPadding + 1] = const_cast<gchar*>(kSearchPathEnd);
  t_search_path = *path;
  ++g_search_path_reads;
}

extern "C" void g_strfreev(gchar** list) {
  using Real = void (*)(gchar**);
  static const auto real = reinterpret_cast<Real>(dlsym(RTLD_NEXT, "g_strfreev"));
  if (list != nullptr && list == t_search_path) t_search_path = nullptr;
  real(list);
}

extern "C" int g_strcmp0(const char* a, const char* b) {
  using Real = int (*)(const char*, const char*);
  static const auto real = reinterpret_cast<Real>(dlsym(RTLD_NEXT, "g_strcmp0"));
  const char* folder = IsTrayFolder(b) ? b : IsTrayFolder(a) ? a : nullptr;
  if (folder != nullptr) {
    if (t_search_path != nullptr && (a == nullptr || b == nullptr)) ++g_folder_null_compares;
    std::lock_guard lock(g_folder_mu);
    g_folder = folder;
  }
  return real(a, b);
}

namespace kiv::shell::application {
namespace {

using traytest::Bus;
using traytest::Child;

Bus* g_bus = nullptr;

// The session bus first: GTK connects to it when the display starts.
class SessionBus : public ::testing::Environment {
 public:
  void SetUp() override {
    std::string failed = bus_.Start();
    if (!failed.empty()) {
      std::fprintf(stderr, "%s\n", failed.c_str());
      std::exit(1);
    }
    g_bus = &bus_;
  }
  void TearDown() override { bus_.Stop(); }

 private:
  Bus bus_;
};

[[maybe_unused]] auto* const kSessionBus = ::testing::AddGlobalTestEnvironment(new SessionBus);
[[maybe_unused]] auto* const kDisplay = ::testing::AddGlobalTestEnvironment(new webview::TestDisplayEnvironment);
[[maybe_unused]] const bool kDeadlines = (webview::AddDeadlinePerTest(std::chrono::seconds(120)), true);

using webview::Journal;

// A PNG of 16×16 pixels of one colour.
std::vector<uint8_t> SolidPng(uint8_t red) {
  std::vector<uint8_t> pixels(16 * 16 * 4, 0xFF);
  for (size_t i = 0; i < pixels.size(); i += 4) pixels[i] = red;
  png_image image;
  std::memset(&image, 0, sizeof image);
  image.version = PNG_IMAGE_VERSION;
  image.width = 16;
  image.height = 16;
  image.format = PNG_FORMAT_RGBA;
  png_alloc_size_t size = 0;
  png_image_write_to_memory(&image, nullptr, &size, 0, pixels.data(), 0, nullptr);
  std::vector<uint8_t> out(size);
  png_image_write_to_memory(&image, out.data(), &size, 0, pixels.data(), 0, nullptr);
  out.resize(size);
  return out;
}

std::vector<uint8_t> FileBytes(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::vector<uint8_t>((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// The value of "key" in a flat JSON object of strings, as the stand-in writes it.
std::string Field(const std::string& json, const std::string& key) {
  std::string marker = "\"" + key + "\": \"";
  size_t at = json.find(marker);
  if (at == std::string::npos) return "<none>";
  at += marker.size();
  return json.substr(at, json.find('"', at) - at);
}

// The id of the entry with this label in the stand-in's layout ([[id, "label", visible], ...]).
int EntryId(const std::string& layout, const std::string& label) {
  size_t at = layout.find("\"" + label + "\"");
  if (at == std::string::npos) return -1;
  size_t open = layout.rfind('[', at);
  return std::atoi(layout.c_str() + open + 1);
}

// An application of GTK's platform whose errors go to the journal.
std::unique_ptr<App> JournaledApp(Journal& journal, AppDeps deps) {
  Options options;
  options.ErrorHandler = journal.Errors();
  deps.platform = GtkPlatform();
  return App::Make(options, deps);
}

// Runs the application until it quits, and ends it after a minute at most. The end is handed to
// the UI thread without waiting: the process's one timer thread must stay free for the test's
// deadline.
Status RunForAMinuteAtMost(App& app) {
  auto watchdog = SystemClock().AfterFunc(std::chrono::seconds(60), [&] { app.dispatch().InvokeAsync([&] { app.destroy(); }); });
  Status ran = app.Run();
  watchdog->Stop();
  return ran;
}

// GIO's criticals (a call it refused: the tray's bus calls among them) since the binary started.
std::atomic<int> g_gio_criticals{0};
[[maybe_unused]] const guint kGioCriticals = g_log_set_handler(
    "GLib-GIO", static_cast<GLogLevelFlags>(G_LOG_LEVEL_CRITICAL | G_LOG_FLAG_FATAL | G_LOG_FLAG_RECURSION),
    [](const gchar* domain, GLogLevelFlags level, const gchar* message, gpointer) {
      ++g_gio_criticals;
      g_log_default_handler(domain, level, message, nullptr);
    },
    nullptr);

// Once an application has ended, runs the main loop on until the indicators of its trays are
// gone (5 s at most), so that none of them registers, or falls back to an icon of its own, in the
// next test's application (on the same item path, or looking up a folder that is gone). One that
// stays is the tray's fault: an indicator whose watcher proxy the library began without its bus
// connection (GIO refuses it with a critical) keeps a reference of its own for good.
void LetEndedIndicatorsGo() {
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  while (g_live_indicators.load() > 0 && std::chrono::steady_clock::now() < deadline) {
    while (g_main_context_iteration(nullptr, FALSE)) {
    }
    if (g_live_indicators.load() > 0) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_EQ(g_live_indicators.load(), 0) << "tray indicators of ended applications are still alive";
  EXPECT_EQ(g_gio_criticals.load(), 0) << "GIO refused a call (see its critical above)";
}

TEST(GtkTray, TheItemShowsItsIconTitleAndMenuAMiddleClickRunsTheClickAndItRegistersAgain) {
  ASSERT_TRUE(g_bus->StartWatcher().empty());
  Journal journal;
  AppDeps deps;
  deps.window = GtkWindows();
  deps.system_tray = GtkSystemTrays();
  auto app = JournaledApp(journal, std::move(deps));
  const std::vector<uint8_t> icon = SolidPng(0x10), dark_icon = SolidPng(0xE0);
  auto menu = Menu::NewMenu();
  menu->Add("Open")->OnClick([&](const ClickContext& c) { journal.Add("menu " + c.clicked_menu_item->Label()); });
  auto tray = app->SystemTrays().New();
  tray->SetIcon(icon);
  tray->SetDarkModeIcon(dark_icon);
  tray->SetTooltip("tray tip");
  tray->SetLabel("tray label");
  tray->SetMenu(menu);
  tray->OnClick([&] { journal.Add("clicked"); });
  tray->OnDoubleClick([&] { journal.Add("double clicked"); });
  tray->OnMouseEnter([&] { journal.Add("entered"); });
  auto window = app->window_manager().NewWithOptions(WebviewWindowOptions{.Title = "attached", .HTML = "<!doctype html><p>x</p>"});
  std::atomic<bool> done{false};
  std::thread driver([&] {
    Child& w = g_bus->watcher();
    journal.Add("registered " + w.Ask("wait"));
    std::string props = w.Ask("props");
    journal.Add("title " + Field(props, "Title"));
    journal.Add("status " + Field(props, "Status"));
    journal.Add("label " + Field(props, "XAyatanaLabel"));
    // A started icon keeps the label it started with.
    tray->SetLabel("later");
    journal.Add("label after start " + Field(w.Ask("props"), "XAyatanaLabel"));
    std::string icon_file = Field(props, "IconThemePath") + "/" + Field(props, "IconName") + ".png";
    journal.Add(std::string("icon bytes ") + (FileBytes(icon_file) == icon ? "same" : "differ: " + icon_file));
    // The desktop turns dark: the item shows the dark icon.
    app->dispatch().InvokeSync([] { g_object_set(gtk_settings_get_default(), "gtk-application-prefer-dark-theme", TRUE, nullptr); });
    bool dark = false;
    for (int i = 0; i < 300 && !dark; ++i) {
      std::string now = w.Ask("props");
      dark = FileBytes(Field(now, "IconThemePath") + "/" + Field(now, "IconName") + ".png") == dark_icon;
      if (!dark) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    journal.Add(std::string("dark icon ") + (dark ? "1" : "0"));
    app->dispatch().InvokeSync([] { g_object_set(gtk_settings_get_default(), "gtk-application-prefer-dark-theme", FALSE, nullptr); });
    // A right click: the host opens the exported menu and the user chooses from it.
    std::string layout = w.Ask("layout");
    int open = EntryId(layout, "Open");
    journal.Add("event " + w.Ask("event " + std::to_string(open)));
    journal.Add(std::string("menu ran ") + (journal.WaitFor("menu Open") ? "1" : "0"));
    // A middle click.
    journal.Add("secondary " + w.Ask("secondary"));
    journal.Add(std::string("click ran ") + (journal.WaitFor("clicked") ? "1" : "0"));
    // No rectangle for the icon: placing a window by it fails, with the reason.
    Status placed = tray->PositionWindow(*window, 10);
    journal.Add("placed " + (placed ? std::string("ok") : placed.error().Text()));
    // The desktop's watcher restarts: the item registers with the new one.
    g_bus->StopWatcher();
    journal.Add(std::string("watcher back ") + (g_bus->StartWatcher().empty() ? "1" : "0"));
    journal.Add("registered again " + g_bus->watcher().Ask("wait"));
    tray->Hide();
    journal.Add("hidden status " + Field(g_bus->watcher().Ask("props"), "Status"));
    done = true;
    app->Quit();
  });
  ASSERT_TRUE(RunForAMinuteAtMost(*app));
  driver.join();
  LetEndedIndicatorsGo();
  auto lines = journal.Get();
  for (const char* line : {"registered item", "title tray tip", "status Active", "label tray label", "label after start tray label", "icon bytes same", "dark icon 1", "event ok", "menu ran 1", "secondary ok",
                           "click ran 1", "placed the notification area gives no icon rectangle", "watcher back 1",
                           "registered again item", "hidden status Passive"}) {
    EXPECT_TRUE(journal.Has(line)) << line << " " << ::testing::PrintToString(lines);
  }
  EXPECT_FALSE(journal.Has("double clicked"));
  EXPECT_FALSE(journal.Has("entered"));
  // The middle click ran the click handler once, the menu entry did not run it.
  EXPECT_EQ(std::count(lines.begin(), lines.end(), "clicked"), 1) << ::testing::PrintToString(lines);
  for (const auto& line : lines) EXPECT_TRUE(line.rfind("error ", 0) != 0 || line.find("webview startup") != std::string::npos) << line;
}

// The mapped menu entry with this label on a shown pop-up, and where that pop-up is on the
// screen; from the UI thread.
struct ShownEntry {
  GtkWidget* item = nullptr;
  GdkRectangle popup{};
};
std::optional<ShownEntry> FindShownEntry(const std::string& label) {
  std::optional<ShownEntry> found;
  GList* tops = gtk_window_list_toplevels();
  for (GList* t = tops; t != nullptr && !found; t = t->next) {
    GtkWidget* top = GTK_WIDGET(t->data);
    if (!gtk_widget_get_mapped(top) || gtk_window_get_window_type(GTK_WINDOW(top)) != GTK_WINDOW_POPUP) continue;
    GtkWidget* menu = gtk_bin_get_child(GTK_BIN(top));
    if (menu == nullptr || !GTK_IS_MENU(menu)) continue;
    GList* items = gtk_container_get_children(GTK_CONTAINER(menu));
    for (GList* i = items; i != nullptr && !found; i = i->next) {
      const char* text = GTK_IS_MENU_ITEM(i->data) ? gtk_menu_item_get_label(GTK_MENU_ITEM(i->data)) : nullptr;
      if (text == nullptr || label != text || !gtk_widget_get_mapped(GTK_WIDGET(i->data))) continue;
      ShownEntry e;
      e.item = GTK_WIDGET(i->data);
      GdkWindow* w = gtk_widget_get_window(top);
      gdk_window_get_origin(w, &e.popup.x, &e.popup.y);
      e.popup.width = gdk_window_get_width(w);
      e.popup.height = gdk_window_get_height(w);
      found = e;
    }
    g_list_free(items);
  }
  g_list_free(tops);
  return found;
}

// Once the UI thread has run what was queued for when its loop is idle (GLib runs idle callbacks
// of one priority in the order they came); false when that did not come within 10 s.
bool IdleOnce(App& app) {
  auto idled = std::make_shared<std::atomic<bool>>(false);
  app.dispatch().InvokeSync([idled] {
    g_idle_add_full(
        G_PRIORITY_DEFAULT_IDLE,
        [](gpointer flag) -> gboolean {
          static_cast<std::shared_ptr<std::atomic<bool>>*>(flag)->get()->store(true);
          return G_SOURCE_REMOVE;
        },
        new std::shared_ptr<std::atomic<bool>>(idled), [](gpointer flag) { delete static_cast<std::shared_ptr<std::atomic<bool>>*>(flag); });
  });
  for (int i = 0; i < 1000 && !idled->load(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  return idled->load();
}

// Where the program is told the icon's rectangle, OpenMenu opens the icon's menu with its
// bottom-left corner on the icon's top-left corner, stays there until an entry is chosen, and
// that entry runs. An icon whose rectangle is not known (the host tells none) opens nothing.
TEST(GtkTray, OpenMenuOpensTheMenuAboveTheIconWhereItsRectangleIsKnownAndNothingElsewhere) {
  ASSERT_TRUE(g_bus->StartWatcher().empty());
  Journal journal;
  AppDeps deps;
  std::atomic<uint32_t> placed_icon{0};
  deps.system_tray = GtkSystemTrays([&](uint32_t id) -> std::optional<Rect> {
    if (id != placed_icon.load()) return std::nullopt;
    return Rect{.X = 300, .Y = 400, .Width = 24, .Height = 24};
  });
  auto app = JournaledApp(journal, std::move(deps));
  auto menu = Menu::NewMenu();
  menu->Add("Open")->OnClick([&](const ClickContext&) { journal.Add("menu Open"); });
  menu->Add("Quit");
  auto placed = app->SystemTrays().New();
  auto unplaced = app->SystemTrays().New();
  placed_icon = placed->ID();
  for (auto* tray : {placed.get(), unplaced.get()}) {
    tray->SetIcon(SolidPng(0x40));
    tray->SetMenu(menu);
    tray->onMenuOpen = [&, id = tray->ID()] { journal.Add("opened " + std::string(id == placed_icon.load() ? "placed" : "unplaced")); };
  }
  std::thread driver([&] {
    while (!app->Running()) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    // The icons start on tasks of the run; until then OpenMenu has no icon to open a menu by.
    for (int i = 0; i < 1000; ++i) {
      if (app->dispatch().InvokeSyncWithResult<bool>([&] { return placed->impl() != nullptr && unplaced->impl() != nullptr; })) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    // Without a rectangle the call comes back at once and shows nothing.
    unplaced->OpenMenu();
    bool none = app->dispatch().InvokeSyncWithResult<bool>([] { return !FindShownEntry("Open").has_value(); });
    journal.Add(std::string("unplaced shows none ") + (none ? "1" : "0"));
    std::atomic<bool> returned{false};
    std::thread opener([&] {
      // The menu is given anew just before it opens, in the same turn of the UI thread.
      app->dispatch().InvokeSync([&] {
        placed->SetMenu(menu);
        placed->OpenMenu();
      });
      returned = true;
    });
    std::optional<ShownEntry> shown;
    for (int i = 0; i < 1000 && !shown; ++i) {
      shown = app->dispatch().InvokeSyncWithResult<std::optional<ShownEntry>>([] { return FindShownEntry("Open"); });
      if (!shown) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    journal.Add(std::string("shown ") + (shown ? "1" : "0"));
    if (shown) {
      journal.Add("left " + std::to_string(shown->popup.x));
      journal.Add("bottom " + std::to_string(shown->popup.y + shown->popup.height));
      // The user takes a while to choose: the menu is still open once the loop has been idle.
      bool idled = IdleOnce(*app);
      bool still_shown = app->dispatch().InvokeSyncWithResult<bool>([] { return FindShownEntry("Open").has_value(); });
      journal.Add(std::string("still open ") + (idled && still_shown && !returned.load() ? "1" : "0"));
      app->dispatch().InvokeSync([&] {
        gtk_menu_shell_activate_item(GTK_MENU_SHELL(gtk_widget_get_parent(shown->item)), shown->item, TRUE);
      });
    }
    opener.join();
    journal.Add(std::string("chosen ") + (journal.WaitFor("menu Open") ? "1" : "0"));
    app->Quit();
  });
  ASSERT_TRUE(RunForAMinuteAtMost(*app));
  driver.join();
  LetEndedIndicatorsGo();
  auto lines = journal.Get();
  for (const char* line : {"unplaced shows none 1", "shown 1", "opened placed", "left 300", "bottom 400", "still open 1", "chosen 1"}) {
    EXPECT_TRUE(journal.Has(line)) << line << " " << ::testing::PrintToString(lines);
  }
  EXPECT_FALSE(journal.Has("opened unplaced")) << ::testing::PrintToString(lines);
  for (const auto& line : lines) EXPECT_TRUE(line.rfind("error ", 0) != 0) << line;
}

// The tray's icon folder, as the library's lookups of it named it last.
std::string LastTrayFolder() {
  std::lock_guard lock(g_folder_mu);
  return g_folder;
}

// With no StatusNotifierWatcher on the session bus the library falls back to an icon of its
// own, which looks the tray's icon folder up in the default icon theme's search path: the folder
// is there before it looks, so the lookup never reads past the end of the list. The tray keeps
// taking its changes, and its icon folder is gone once the application has ended.
TEST(GtkTray, WithoutAWatcherTheLibrarysFallbackFindsTheIconFolderAndTheFolderGoesWithTheTray) {
  g_bus->StopWatcher();
  g_search_path_reads = 0;
  g_folder_null_compares = 0;
  Journal journal;
  AppDeps deps;
  deps.system_tray = GtkSystemTrays();
  auto app = JournaledApp(journal, std::move(deps));
  auto menu = Menu::NewMenu();
  menu->Add("Open");
  auto tray = app->SystemTrays().New();
  tray->SetIcon(SolidPng(0x10));
  tray->SetTooltip("no watcher");
  tray->SetMenu(menu);
  std::thread driver([&] {
    while (!app->Running()) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    // The fallback comes once the library has found no watcher.
    for (int i = 0; i < 1000 && g_search_path_reads.load() == 0; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    journal.Add(std::string("fallback looked the folder up ") + (g_search_path_reads.load() > 0 ? "1" : "0"));
    for (int i = 0; i < 5; ++i) {
      tray->SetIcon(SolidPng(static_cast<uint8_t>(0x20 + i)));
      tray->SetTooltip("still no watcher " + std::to_string(i));
      if (i % 2 == 1) tray->Hide(); else tray->Show();
    }
    app->dispatch().InvokeSync([&] { journal.Add("ui thread alive"); });
    journal.Add(std::string("folder there ") + (std::filesystem::is_directory(LastTrayFolder()) ? "1" : "0"));
    app->Quit();
  });
  ASSERT_TRUE(RunForAMinuteAtMost(*app));
  driver.join();
  LetEndedIndicatorsGo();
  const std::string folder = LastTrayFolder();
  for (const char* line : {"fallback looked the folder up 1", "ui thread alive", "folder there 1"}) {
    EXPECT_TRUE(journal.Has(line)) << line << " " << ::testing::PrintToString(journal.Get());
  }
  EXPECT_EQ(g_folder_null_compares.load(), 0) << "the library's lookup of " << folder << " went past the end of the search path";
  EXPECT_FALSE(folder.empty());
  EXPECT_FALSE(std::filesystem::exists(folder)) << folder;
  ASSERT_TRUE(g_bus->StartWatcher().empty());
}

// The tray's icon folder goes with the tray also when the application ends on a signal: the
// session's SIGTERM and a console's SIGINT. The folder names the process (what ends a process
// outright removes the folder it left by that name).
TEST(GtkTray, TheIconFolderGoesWhenTheApplicationEndsOnASignal) {
  for (int signal : {SIGTERM, SIGINT}) {
    {
      std::lock_guard lock(g_folder_mu);
      g_folder.clear();
    }
    Journal journal;
    AppDeps deps;
    deps.platform = GtkPlatform();
    deps.system_tray = GtkSystemTrays();
    auto app = App::Make(Options{}, deps);
    auto tray = app->SystemTrays().New();
    tray->SetIcon(SolidPng(0x30));
    std::thread driver([&] {
      for (int i = 0; i < 1000 && !(app->Running() && !LastTrayFolder().empty()); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
      journal.Add(std::string("folder there ") + (std::filesystem::is_directory(LastTrayFolder()) ? "1" : "0"));
      ::kill(::getpid(), signal);
    });
    ASSERT_TRUE(RunForAMinuteAtMost(*app));
    driver.join();
    LetEndedIndicatorsGo();
    const std::string folder = LastTrayFolder();
    EXPECT_TRUE(journal.Has("folder there 1")) << strsignal(signal) << " " << ::testing::PrintToString(journal.Get());
    EXPECT_EQ(folder.rfind("/tmp/kiv-tray-" + std::to_string(::getpid()) + "-", 0), 0u) << folder;
    EXPECT_FALSE(folder.empty() || std::filesystem::exists(folder)) << strsignal(signal) << ": " << folder;
  }
}

}  // namespace
}  // namespace kiv::shell::application


#include "shell/application/native_menu_posix.h"

#include <gtk/gtk.h>

#include <map>
#include <mutex>
#include <vector>

namespace kiv::shell::application {

namespace {

// A pop-up menu being shown, and whether it has closed.
struct Tracked {
  GtkMenu* menu;
  bool closed;
};

// The pop-up menus being shown, innermost last; only the UI thread reads or changes it.
std::vector<Tracked*>& Shown() {
  static std::vector<Tracked*> shown;
  return shown;
}

void Close(Tracked* t) {
  t->closed = true;
  gtk_menu_shell_cancel(GTK_MENU_SHELL(t->menu));
  gtk_menu_popdown(t->menu);
}

class GtkMenus final : public GtkMenuToolkit {
 public:
  explicit GtkMenus(std::function<void(int)> command) : command_(std::move(command)) {}
  ~GtkMenus() override {
    std::lock_guard lock(mu_);
    while (!menus_.empty()) DestroyMenu(menus_.begin()->first);
    for (GtkWidget* sub : detached_submenus_) g_object_unref(sub);
  }

  NativeMenuHandle newMenu(bool popup) override {
    std::lock_guard lock(mu_);
    GtkWidget* widget = popup ? gtk_menu_new() : gtk_menu_bar_new();
    g_object_ref_sink(widget);
    NativeMenuHandle handle = ++next_;
    menus_[handle].widget = widget;
    return handle;
  }

  Status Append(NativeMenuHandle menu, const NativeMenuEntry& entry) override {
    std::lock_guard lock(mu_);
    auto it = menus_.find(menu);
    if (it == menus_.end()) return Fail(Error::New("no such menu"));
    GtkWidget* item = MakeItem(menu, entry);
    if (item == nullptr) return Fail(Error::New("submenu not found"));
    gtk_menu_shell_append(GTK_MENU_SHELL(it->second.widget), item);
    it->second.items[entry.id] = item;
    return Ok();
  }

  void DestroyMenu(NativeMenuHandle menu) override {
    std::lock_guard lock(mu_);
    auto it = menus_.find(menu);
    if (it == menus_.end()) return;
    // Its submenus first: they go with it.
    std::vector<NativeMenuHandle> children;
    for (const auto& [handle, m] : menus_) {
      if (m.parent == menu) children.push_back(handle);
    }
    for (NativeMenuHandle child : children) DestroyMenu(child);
    it = menus_.find(menu);
    GtkWidget* widget = it->second.widget;
    bool attached = GTK_IS_MENU(widget) && gtk_menu_get_attach_widget(GTK_MENU(widget)) != nullptr;
    if (!attached) gtk_widget_destroy(widget);
    g_object_unref(widget);
    menus_.erase(it);
  }

  void SetEntry(NativeMenuHandle menu, const NativeMenuEntry& entry) override {
    std::lock_guard lock(mu_);
    GtkWidget* item = Find(menu, entry.id);
    if (item == nullptr) return;
    Apply(item, entry);
  }

  bool RemoveEntry(NativeMenuHandle menu, int id) override {
    std::lock_guard lock(mu_);
    auto it = menus_.find(menu);
    if (it == menus_.end()) return false;
    auto item = it->second.items.find(id);
    if (item == it->second.items.end()) return false;
    // The submenu stays: the model may show the item again.
    if (GTK_IS_MENU_ITEM(item->second)) {
      GtkWidget* sub = gtk_menu_item_get_submenu(GTK_MENU_ITEM(item->second));
      if (sub != nullptr) {
        g_object_ref(sub);
        gtk_menu_item_set_submenu(GTK_MENU_ITEM(item->second), nullptr);
        detached_submenus_.push_back(sub);
      }
    }
    gtk_widget_destroy(item->second);
    it->second.items.erase(item);
    return true;
  }

  bool InsertEntry(NativeMenuHandle menu, size_t position, const NativeMenuEntry& entry) override {
    std::lock_guard lock(mu_);
    auto it = menus_.find(menu);
    if (it == menus_.end()) return false;
    GtkWidget* item = MakeItem(menu, entry);
    if (item == nullptr) return false;
    gtk_menu_shell_insert(GTK_MENU_SHELL(it->second.widget), item, static_cast<int>(position));
    it->second.items[entry.id] = item;
    return true;
  }

  void CheckRadio(NativeMenuHandle top, int first, int last, int checked) override {
    std::lock_guard lock(mu_);
    // The range may lie in any submenu of the top level.
    (void)top;
    for (auto& [handle, menu] : menus_) {
      for (auto& [id, item] : menu.items) {
        if (id < first || id > last || !GTK_IS_CHECK_MENU_ITEM(item)) continue;
        SetActive(item, id == checked);
      }
    }
  }

  std::optional<NativeWorkArea> WorkArea() override {
    GdkDisplay* display = gdk_display_get_default();
    if (display == nullptr) return std::nullopt;
    GdkMonitor* monitor = nullptr;
    GdkSeat* seat = gdk_display_get_default_seat(display);
    if (seat != nullptr) {
      int x = 0, y = 0;
      gdk_device_get_position(gdk_seat_get_pointer(seat), nullptr, &x, &y);
      monitor = gdk_display_get_monitor_at_point(display, x, y);
    }
    if (monitor == nullptr) monitor = gdk_display_get_primary_monitor(display);
    if (monitor == nullptr) return std::nullopt;
    GdkRectangle r{};
    gdk_monitor_get_workarea(monitor, &r);
    return NativeWorkArea{r.x, r.y, r.x + r.width, r.y + r.height};
  }

  Status Track(NativeMenuHandle menu, int64_t x, int64_t y, bool right_aligned) override {
    GtkMenu* popup = nullptr;
    {
      std::lock_guard lock(mu_);
      auto it = menus_.find(menu);
      if (it == menus_.end() || !GTK_IS_MENU(it->second.widget)) return Fail(Error::New("not a pop-up menu"));
      popup = GTK_MENU(it->second.widget);
    }
    gtk_widget_show_all(GTK_WIDGET(popup));
    GdkRectangle at{static_cast<int>(x), static_cast<int>(y), 1, 1};
    // The menu may be closed, or its widget destroyed with its window, from inside the loop
    // below: it is held until the loop is done.
    g_object_ref(popup);
    Tracked tracked{popup, false};
    auto closed = +[](GtkWidget*, gpointer t) { static_cast<Tracked*>(t)->closed = true; };
    gulong handlers[] = {g_signal_connect(popup, "deactivate", G_CALLBACK(closed), &tracked),
                         g_signal_connect(popup, "hide", G_CALLBACK(closed), &tracked),
                         g_signal_connect(popup, "destroy", G_CALLBACK(closed), &tracked)};
    // GTK takes its grab from the event that asked for the menu; a call from the program has
    // none, so a press at the point stands for it.
    GdkEvent* trigger = gtk_get_current_event();
    if (trigger == nullptr) {
      trigger = gdk_event_new(GDK_BUTTON_PRESS);
      GdkWindow* root = gdk_get_default_root_window();
      trigger->button.window = GDK_WINDOW(g_object_ref(root));
      trigger->button.time = GDK_CURRENT_TIME;
      trigger->button.button = 3;
      trigger->button.x_root = static_cast<double>(x);
      trigger->button.y_root = static_cast<double>(y);
      if (GdkSeat* seat = gdk_display_get_default_seat(gdk_display_get_default())) gdk_event_set_device(trigger, gdk_seat_get_pointer(seat));
    }
    gtk_menu_popup_at_rect(popup, gdk_get_default_root_window(), &at, GDK_GRAVITY_NORTH_WEST,
                           right_aligned ? GDK_GRAVITY_SOUTH_EAST : GDK_GRAVITY_SOUTH_WEST, trigger);
    gdk_event_free(trigger);
    // The menu is up when its own pop-up window is: GTK takes it down again at once when it
    // cannot take the pointer and keyboard.
    bool shown = !tracked.closed && gtk_widget_get_visible(gtk_widget_get_toplevel(GTK_WIDGET(popup)));
    if (shown) {
      // Shown until the user chooses or dismisses, or the application quits; the loop keeps
      // the rest of the program going. A flag rather than a loop's quit: a close that comes
      // before the loop runs is not lost.
      Shown().push_back(&tracked);
      while (!tracked.closed) g_main_context_iteration(nullptr, TRUE);
      std::erase(Shown(), &tracked);
    }
    for (gulong handler : handlers) g_signal_handler_disconnect(popup, handler);
    g_object_unref(popup);
    if (!shown) return Fail(Error::New("the pop-up menu could not be shown"));
    return Ok();
  }

  void CloseShown() override {
    std::lock_guard lock(mu_);
    for (Tracked* t : std::vector<Tracked*>(Shown())) {
      for (const auto& [handle, m] : menus_) {
        if (m.widget == GTK_WIDGET(t->menu)) Close(t);
      }
    }
  }

  void* Widget(NativeMenuHandle menu) override {
    std::lock_guard lock(mu_);
    auto it = menus_.find(menu);
    return it == menus_.end() ? nullptr : it->second.widget;
  }

 private:
  struct Menu {
    GtkWidget* widget = nullptr;
    NativeMenuHandle parent = 0;  // the menu whose item holds this one as its submenu
    std::map<int, GtkWidget*> items;
  };

  // A menu made as a bar that becomes a submenu: GTK opens submenus only as pop-up menus, so
  // its items move into one.
  void AsPopup(Menu& menu) {
    if (GTK_IS_MENU(menu.widget)) return;
    GtkWidget* popup = gtk_menu_new();
    g_object_ref_sink(popup);
    GList* children = gtk_container_get_children(GTK_CONTAINER(menu.widget));
    for (GList* c = children; c != nullptr; c = c->next) {
      GtkWidget* child = GTK_WIDGET(c->data);
      g_object_ref(child);
      gtk_container_remove(GTK_CONTAINER(menu.widget), child);
      gtk_menu_shell_append(GTK_MENU_SHELL(popup), child);
      g_object_unref(child);
    }
    g_list_free(children);
    gtk_widget_destroy(menu.widget);
    g_object_unref(menu.widget);
    menu.widget = popup;
  }

  GtkWidget* Find(NativeMenuHandle menu, int id) {
    auto it = menus_.find(menu);
    if (it == menus_.end()) return nullptr;
    auto item = it->second.items.find(id);
    return item == it->second.items.end() ? nullptr : item->second;
  }

  GtkWidget* MakeItem(NativeMenuHandle menu, const NativeMenuEntry& entry) {
    GtkWidget* item = nullptr;
    if (entry.separator) {
      item = gtk_separator_menu_item_new();
    } else if (entry.checkable) {
      item = gtk_check_menu_item_new_with_label(entry.text.c_str());
    } else {
      item = gtk_menu_item_new_with_label(entry.text.c_str());
    }
    if (entry.submenu != 0) {
      auto sub = menus_.find(entry.submenu);
      if (sub == menus_.end()) {
        gtk_widget_destroy(item);
        return nullptr;
      }
      AsPopup(sub->second);
      gtk_menu_item_set_submenu(GTK_MENU_ITEM(item), sub->second.widget);
      sub->second.parent = menu;
    }
    g_object_set_data(G_OBJECT(item), "kiv-menu-id", GINT_TO_POINTER(entry.id));
    if (!entry.separator && entry.submenu == 0) g_signal_connect(item, "activate", G_CALLBACK(&GtkMenus::OnActivate), this);
    Apply(item, entry);
    gtk_widget_show(item);
    return item;
  }

  void Apply(GtkWidget* item, const NativeMenuEntry& entry) {
    gtk_widget_set_sensitive(item, !entry.disabled);
    if (!entry.separator) gtk_menu_item_set_label(GTK_MENU_ITEM(item), entry.text.c_str());
    if (GTK_IS_CHECK_MENU_ITEM(item)) {
      gtk_check_menu_item_set_draw_as_radio(GTK_CHECK_MENU_ITEM(item), entry.radio);
      SetActive(item, entry.checked);
    }
  }

  // A change of the mark made here is not a choice of the user's.
  void SetActive(GtkWidget* item, bool active) {
    g_signal_handlers_block_by_func(item, reinterpret_cast<gpointer>(&GtkMenus::OnActivate), this);
    gtk_check_menu_item_set_active(GTK_CHECK_MENU_ITEM(item), active);
    g_signal_handlers_unblock_by_func(item, reinterpret_cast<gpointer>(&GtkMenus::OnActivate), this);
  }

  static void OnActivate(GtkMenuItem* item, gpointer self) {
    int id = GPOINTER_TO_INT(g_object_get_data(G_OBJECT(item), "kiv-menu-id"));
    auto* menus = static_cast<GtkMenus*>(self);
    if (menus->command_) menus->command_(id);
  }

  std::function<void(int)> command_;
  // The menus, for any thread that asks after one; recursive: a change reaches its submenus.
  std::recursive_mutex mu_;
  std::map<NativeMenuHandle, Menu> menus_;
  std::vector<GtkWidget*> detached_submenus_;
  NativeMenuHandle next_ = 0;
};

}  // namespace

void CloseShownMenus() {
  for (Tracked* t : std::vector<Tracked*>(Shown())) Close(t);
}

std::unique_ptr<GtkMenuToolkit> GtkMenuToolkit::New(std::function<void(int)> command) { return std::make_unique<GtkMenus>(std::move(command)); }

}  // namespace kiv::shell::application

#include "shell/application/global_shortcut_posix.h"

#include <X11/XKBlib.h>
#include <X11/Xlib.h>
#include <X11/keysym.h>
#include <gdk/gdkx.h>
#include <gtk/gtk.h>

#include <map>
#include <string>

#include <fmt/format.h>

// Xlib's Status macro would hide the project's type of that name.
#undef Status

namespace kiv::shell::application {

namespace {

// The X key symbol of a key of the hot-key table.
KeySym KeySymOf(const std::string& key) {
  static const std::map<std::string, KeySym> kNamed = {
      {";", XK_semicolon},   {"=", XK_equal},        {",", XK_comma},       {"-", XK_minus},      {".", XK_period},
      {"/", XK_slash},       {"`", XK_grave},        {"[", XK_bracketleft}, {"\\", XK_backslash}, {"]", XK_bracketright},
      {"'", XK_apostrophe},  {"+", XK_equal},        {"backspace", XK_BackSpace}, {"tab", XK_Tab}, {"return", XK_Return},
      {"enter", XK_Return},  {"escape", XK_Escape},  {"space", XK_space},   {"page up", XK_Prior}, {"page down", XK_Next},
      {"end", XK_End},       {"home", XK_Home},      {"left", XK_Left},     {"up", XK_Up},         {"right", XK_Right},
      {"down", XK_Down},     {"delete", XK_Delete},  {"numlock", XK_Num_Lock},
  };
  if (auto it = kNamed.find(key); it != kNamed.end()) return it->second;
  if (key.size() == 1 && ((key[0] >= 'a' && key[0] <= 'z') || (key[0] >= '0' && key[0] <= '9'))) return static_cast<KeySym>(key[0]);
  if (key.size() >= 2 && key[0] == 'f') {
    int n = std::stoi(key.substr(1));
    if (n >= 1 && n <= 24) return XK_F1 + (n - 1);
  }
  return NoSymbol;
}

unsigned ModifierMask(const accelerator& parsed) {
  unsigned mask = 0;
  for (modifier m : parsed.Modifiers) {
    switch (m) {
      case modifier::kCmdOrCtrl:
      case modifier::kControl: mask |= ControlMask; break;
      case modifier::kOptionOrAlt: mask |= Mod1Mask; break;
      case modifier::kShift: mask |= ShiftMask; break;
      case modifier::kSuper: mask |= Mod4Mask; break;
    }
  }
  return mask;
}

// The modifiers a shortcut is compared by; the lock keys and the rest are left out.
constexpr unsigned kShortcutModifiers = ControlMask | Mod1Mask | ShiftMask | Mod4Mask;
// Every combination of Caps Lock and Num Lock: a grab is taken under each.
constexpr unsigned kLockVariants[] = {0, LockMask, Mod2Mask, LockMask | Mod2Mask};

class X11GlobalShortcuts final : public GlobalShortcutPlatform {
 public:
  explicit X11GlobalShortcuts(GlobalShortcutManager& manager) : manager_(manager) {}
  ~X11GlobalShortcuts() override {
    (void)unregisterAll();
    if (root_ != nullptr) gdk_window_remove_filter(root_, &X11GlobalShortcuts::Filter, this);
  }

  Status Register(int64_t id, const accelerator& parsed) override {
    if (!HotKeyCode(parsed.Key)) return Fail(ErrKeyNotSupported(parsed.Key));
    Display* dpy = XDisplay();
    if (dpy == nullptr) return Fail(ErrShortcutsNeedRunningApp());
    KeyCode keycode = XKeysymToKeycode(dpy, KeySymOf(parsed.Key));
    if (keycode == 0) return Fail(ErrKeyNotSupported(parsed.Key));
    Grab grab{keycode, ModifierMask(parsed)};
    // Keys that share a key code ("+" and "=") are one grab: the second is taken already.
    for (const auto& [other, held] : grabs_) {
      if (held.keycode == grab.keycode && held.mods == grab.mods) return Fail(ErrShortcutTaken());
    }
    ::Window root = DefaultRootWindow(dpy);
    GdkDisplay* display = gdk_display_get_default();
    gdk_x11_display_error_trap_push(display);
    for (unsigned lock : kLockVariants) XGrabKey(dpy, grab.keycode, grab.mods | lock, root, False, GrabModeAsync, GrabModeAsync);
    XSync(dpy, False);
    if (gdk_x11_display_error_trap_pop(display) != 0) {
      // Another client holds one of the combinations: give back the ones this call took.
      gdk_x11_display_error_trap_push(display);
      for (unsigned lock : kLockVariants) XUngrabKey(dpy, grab.keycode, grab.mods | lock, root);
      XSync(dpy, False);
      gdk_x11_display_error_trap_pop_ignored(display);
      return Fail(ErrShortcutTaken());
    }
    grabs_[id] = grab;
    return Ok();
  }

  Status Unregister(int64_t id) override {
    auto it = grabs_.find(id);
    if (it == grabs_.end()) return Ok();
    Grab grab = it->second;
    grabs_.erase(it);
    Display* dpy = XDisplay();
    if (dpy == nullptr) return Fail(ErrShortcutsNeedRunningApp());
    GdkDisplay* display = gdk_display_get_default();
    gdk_x11_display_error_trap_push(display);
    for (unsigned lock : kLockVariants) XUngrabKey(dpy, grab.keycode, grab.mods | lock, DefaultRootWindow(dpy));
    XSync(dpy, False);
    if (gdk_x11_display_error_trap_pop(display) != 0) return Fail(Error::New(fmt::format("UnregisterHotKey failed for shortcut id {}", id)));
    return Ok();
  }

  Status unregisterAll() override {
    std::vector<int64_t> ids;
    for (const auto& [id, grab] : grabs_) ids.push_back(id);
    Status first = Ok();
    for (int64_t id : ids) {
      Status st = Unregister(id);
      if (!st && first) first = st;
    }
    return first;
  }

 private:
  struct Grab {
    KeyCode keycode = 0;
    unsigned mods = 0;
  };

  // The X display of GDK's default display, with the root-window filter installed; none when
  // GDK runs on no X display.
  Display* XDisplay() {
    GdkDisplay* display = gdk_display_get_default();
    if (display == nullptr || !GDK_IS_X11_DISPLAY(display)) return nullptr;
    if (root_ == nullptr) {
      root_ = gdk_get_default_root_window();
      gdk_window_set_events(root_, static_cast<GdkEventMask>(gdk_window_get_events(root_) | GDK_KEY_PRESS_MASK));
      gdk_window_add_filter(root_, &X11GlobalShortcuts::Filter, this);
    }
    return GDK_DISPLAY_XDISPLAY(display);
  }

  static GdkFilterReturn Filter(GdkXEvent* xevent, GdkEvent*, gpointer data) {
    auto* self = static_cast<X11GlobalShortcuts*>(data);
    auto* event = static_cast<XEvent*>(xevent);
    if (event->type != KeyPress) return GDK_FILTER_CONTINUE;
    unsigned mods = event->xkey.state & kShortcutModifiers;
    for (const auto& [id, grab] : self->grabs_) {
      if (grab.keycode == event->xkey.keycode && grab.mods == mods) {
        self->manager_.dispatch(id);
        return GDK_FILTER_REMOVE;
      }
    }
    return GDK_FILTER_CONTINUE;
  }

  GlobalShortcutManager& manager_;
  GdkWindow* root_ = nullptr;     // UI thread
  std::map<int64_t, Grab> grabs_;  // UI thread
};

}  // namespace

std::function<std::unique_ptr<GlobalShortcutPlatform>(GlobalShortcutManager&)> GtkGlobalShortcuts() {
  return [](GlobalShortcutManager& manager) { return std::make_unique<X11GlobalShortcuts>(manager); };
}

}  // namespace kiv::shell::application

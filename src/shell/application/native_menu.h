// The native menu the user sees (a window's menu bar, a page's context menu, the tray's menu):
// built from the menu model over a toolkit seam, with command ids that turn a chosen entry back
// into a click, check marks and radio groups kept in step, and shown as a pop-up at a point.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "base/error/error.h"
#include "shell/application/menu.h"

namespace kiv::shell::application {

using NativeMenuHandle = uint64_t;

// One entry as the toolkit appends or changes it.
struct NativeMenuEntry {
  int id = 0;
  std::string text;
  bool disabled = false;
  bool checked = false;
  bool separator = false;
  bool radio = false;
  bool checkable = false;  // a checkbox or radio item, which can carry a mark
  NativeMenuHandle submenu = 0;
  bool operator==(const NativeMenuEntry&) const = default;
};

struct NativeWorkArea {
  int64_t left = 0, top = 0, right = 0, bottom = 0;
};

// The toolkit's menu calls, all on the UI thread.
class NativeMenuToolkit {
 public:
  virtual ~NativeMenuToolkit() = default;
  // A new, empty top level or submenu; `popup` for pop-up menus, else a menu bar.
  virtual NativeMenuHandle newMenu(bool popup) = 0;
  virtual Status Append(NativeMenuHandle menu, const NativeMenuEntry& entry) = 0;
  virtual void DestroyMenu(NativeMenuHandle menu) = 0;
  // Changes of one entry after a build, by command id (inserting by position).
  virtual void SetEntry(NativeMenuHandle menu, const NativeMenuEntry& entry) = 0;
  virtual bool RemoveEntry(NativeMenuHandle menu, int id) = 0;
  virtual bool InsertEntry(NativeMenuHandle menu, size_t position, const NativeMenuEntry& entry) = 0;
  // Marks `checked` in the radio range [first, last] of the top level, clearing the others.
  virtual void CheckRadio(NativeMenuHandle top, int first, int last, int checked) = 0;
  // The work area of the monitor nearest the owner; none when it cannot be read.
  virtual std::optional<NativeWorkArea> WorkArea() = 0;
  // Shows the pop-up with its bottom edge at y and its left (or right) edge at x; returns when
  // it closes. An error when it could not be shown.
  virtual Status Track(NativeMenuHandle menu, int64_t x, int64_t y, bool right_aligned) = 0;
};

// What a native menu stands on besides its toolkit.
struct NativeMenuDeps {
  std::function<void(const Error&)> on_error;  // a failed rebuild
  std::function<void(const std::string&)> debug;
  std::function<void(const Error&)> fatal;     // the work area could not be read
  MenuItem::TaskStarter start;                 // click callbacks
  // Runs a change of a built item where the toolkit may be called (the UI thread); none: at
  // once, on the caller's thread.
  std::function<void(std::function<void()>)> ui;
};

// What one build of a native menu shares with its items' platform objects, whose changes may run
// on any thread when there is no UI thread to take them: the submenus taken out of the menu
// while their item is hidden, and whether the build's menus were destroyed. The items' changes
// and the build's destruction call the toolkit under `mu`; the menu's owner builds and shows it
// on its own thread.
struct NativeMenuBuild {
  std::mutex mu;
  std::set<NativeMenuHandle> detached;  // guarded by mu
  bool destroyed = false;               // guarded by mu
};

// The ids of one build run upwards from this one.
inline constexpr int kFirstNativeMenuID = 33793;

class NativeMenu {
 public:
  NativeMenu(NativeMenuToolkit& toolkit, std::shared_ptr<Menu> menu, bool popup, NativeMenuDeps deps);
  ~NativeMenu();

  // Rebuilds the whole native menu from the model; a failed build logs "menu rebuild failed,
  // keeping previous menu: ..." and keeps the previous one.
  void Update();
  // Shows the menu as a pop-up at a screen point and returns when it closes; a second show
  // while one is open returns at once.
  void ShowAt(int64_t x, int64_t y);
  // A chosen command id back to its item's click; false when the id is not this menu's.
  bool ProcessCommand(int id);
  void Destroy();
  void OnMenuOpen(std::function<void()> callback) { on_open_ = std::move(callback); }
  void OnMenuClose(std::function<void()> callback) { on_close_ = std::move(callback); }

  NativeMenuHandle handle() const { return state_.menu; }
  std::shared_ptr<MenuItem> ItemFor(int id) const;

 private:
  struct RadioGroup {
    std::vector<std::pair<int, std::shared_ptr<MenuItem>>> members;
  };
  struct BuildState {
    NativeMenuHandle menu = 0;
    std::map<int, std::shared_ptr<MenuItem>> mapping;
    std::map<MenuItem*, std::vector<std::shared_ptr<RadioGroup>>> radio_groups;
    std::shared_ptr<NativeMenuBuild> built = std::make_shared<NativeMenuBuild>();
    int current_id = kFirstNativeMenuID - 1;
  };
  Status buildMenu(NativeMenuHandle handle, const Menu& menu);
  void updateRadioGroup(const MenuItem& item);
  void DestroyState(BuildState& state);

  NativeMenuToolkit& toolkit_;
  std::shared_ptr<Menu> menu_;
  bool popup_;
  NativeMenuDeps deps_;
  BuildState state_;
  std::atomic<bool> showing_{false};
  std::function<void()> on_open_, on_close_;
  // Held by this menu alone: a change its items handed to the UI thread finds the menu gone.
  std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
};

}  // namespace kiv::shell::application

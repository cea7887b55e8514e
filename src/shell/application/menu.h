// The menu model: Menu and MenuItem records shared by every menu of the shell (application,
// window, page context and notification-area menus), the process-wide table that finds an item
// by id, and the click handling that toggles check marks, moves radio selections and runs the
// item's callback on a task of its own. Nothing here calls the operating system: a menu reaches
// its native object through menuImpl, an item through menuItemImpl.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <vector>

#include "shell/application/accelerator.h"

namespace kiv::shell::application {

class Menu;
class MenuItem;

using Role = uint32_t;

enum menuItemType : uint8_t { kTextItem = 0, kSeparatorItem = 1, kCheckboxItem = 2, kRadioItem = 3, kSubmenuItem = 4 };

// What a page sends when it asks for a context menu.
struct ContextMenuData {
  std::string Id;
  int64_t X = 0;
  int64_t Y = 0;
  std::string Data;
};

// What a click hands to the item's callback.
struct ClickContext {
  std::shared_ptr<MenuItem> clicked_menu_item;
  std::optional<std::string> context_menu_data;
  std::optional<bool> menu_item_is_checked;
};

class menuImpl {
 public:
  virtual ~menuImpl() = default;
  virtual void update() = 0;
};

class menuItemImpl {
 public:
  virtual ~menuItemImpl() = default;
  virtual void destroy() = 0;
  // The native menus of this shell show no accelerator text: nothing by default.
  virtual void setAccelerator(const accelerator&) {}
  virtual void setBitmap(const std::vector<uint8_t>& bytes) = 0;
  virtual void setChecked(bool checked) = 0;
  virtual void setDisabled(bool disabled) = 0;
  virtual void setHidden(bool hidden) = 0;
  virtual void setLabel(const std::string& label) = 0;
  virtual void setTooltip(const std::string& tooltip) = 0;
};

class MenuItem : public std::enable_shared_from_this<MenuItem> {
 public:
  using Callback = std::function<void(const ClickContext&)>;

  uint64_t id() const { return id_; }
  std::string Label() const;
  std::string Tooltip() const;
  bool Enabled() const;
  bool Checked() const;
  bool Hidden() const;
  std::vector<uint8_t> Bitmap() const;
  std::shared_ptr<Menu> GetSubmenu() const;
  menuItemType itemType() const { return type_; }
  bool IsSeparator() const { return type_ == kSeparatorItem; }
  bool IsCheckbox() const { return type_ == kCheckboxItem; }
  bool IsRadio() const { return type_ == kRadioItem; }
  bool IsSubmenu() const { return type_ == kSubmenuItem; }
  bool HasCallback() const;
  Role role() const;
  // The items of the item's radio group (itself included, in menu order), as last computed.
  std::vector<std::shared_ptr<MenuItem>> radioGroupMembers() const;
  std::shared_ptr<ContextMenuData> contextMenuData() const;

  // Setters store the value, then forward it to the platform object when there is one (outside
  // the item's lock: the platform object may wait for the UI thread, which reads the item).
  MenuItem& SetLabel(std::string label);
  MenuItem& SetTooltip(std::string tooltip);
  MenuItem& SetEnabled(bool enabled);
  MenuItem& SetChecked(bool checked);
  MenuItem& SetHidden(bool hidden);
  MenuItem& SetBitmap(std::vector<uint8_t> bytes);
  MenuItem& SetRole(Role role);
  MenuItem& OnClick(Callback callback);
  // Parses the text (the application's error "invalid accelerator: <why>" when it does not
  // parse, leaving the item as it was); the platform object gets the parsed form.
  MenuItem& SetAccelerator(const std::string& text);
  // The accelerator's canonical text; empty without one.
  std::string GetAccelerator() const;
  // Drops the accelerator without telling the platform object.
  void RemoveAccelerator();

  // Bound by the platform menu builder each time it builds a native menu holding the item.
  void SetImpl(std::shared_ptr<menuItemImpl> impl);
  // Sets the page's request data on this item and its whole submenu tree.
  void setContextData(const std::shared_ptr<ContextMenuData>& data);
  void SetRadioGroup(const std::vector<std::shared_ptr<MenuItem>>& members);

  // Starts a task of its own for an operation.
  using TaskStarter = std::function<void(std::function<void()>)>;
  // A checkbox inverts its mark; a radio item unchecks its group and checks itself; then the
  // callback, if any, starts on a task of its own (the caller does not wait): through `start`
  // when given, else a task of the process's application, else a thread of its own.
  void handleClick(const TaskStarter& start = nullptr);
  // A copy with the same id and content, a cloned submenu, no platform object, no radio group,
  // not in the item table.
  std::shared_ptr<MenuItem> Clone() const;
  // Out of the item table, the native item destroyed, the submenu destroyed and dropped.
  void Destroy();

  // Makes an item with the next id; entered in the item table unless it is a separator.
  static std::shared_ptr<MenuItem> Make(std::string label, menuItemType type, bool checked = false);

 private:
  std::shared_ptr<menuItemImpl> Impl() const;

  // Set once, when the item is made.
  uint64_t id_ = 0;
  menuItemType type_ = kTextItem;
  // The rest may be read and written from any thread: guarded by mu_.
  mutable std::mutex mu_;
  std::string label_, tooltip_;
  bool disabled_ = false, checked_ = false, hidden_ = false;
  std::vector<uint8_t> bitmap_;
  std::shared_ptr<Menu> submenu_;
  Callback callback_;
  Role role_ = 0;
  std::shared_ptr<ContextMenuData> context_data_;
  std::optional<accelerator> accelerator_;
  std::shared_ptr<menuItemImpl> impl_;
  std::vector<std::weak_ptr<MenuItem>> radio_group_;  // weak: the members hold one another
  friend std::shared_ptr<MenuItem> NewSubMenuItem(const std::string& label);
  friend std::shared_ptr<MenuItem> RoleSubmenu(const std::string& title, std::initializer_list<Role> roles);
};

class Menu : public std::enable_shared_from_this<Menu> {
 public:
  static std::shared_ptr<Menu> NewMenu() { return std::make_shared<Menu>(); }

  std::shared_ptr<MenuItem> Add(const std::string& label);
  void AddSeparator();
  std::shared_ptr<MenuItem> AddCheckbox(const std::string& label, bool checked);
  std::shared_ptr<MenuItem> AddRadio(const std::string& label, bool checked);
  std::shared_ptr<Menu> AddSubmenu(const std::string& label);
  // Appends the item of the role when it makes one (NewRole).
  Menu& AddRole(Role role);
  // Runs when the application is running: computes the radio groups, makes the platform menu
  // object on first use (`make_impl`) and rebuilds it. Nothing otherwise.
  void Update(const std::function<std::unique_ptr<menuImpl>(Menu&)>& make_impl);
  // Removes each top-level item's id from the item table and empties the list.
  void Clear();
  void Destroy();
  void SetLabel(std::string label) { label_ = std::move(label); }
  const std::string& label() const { return label_; }
  std::shared_ptr<MenuItem> FindByLabel(const std::string& label) const;
  std::shared_ptr<MenuItem> FindByRole(Role role) const;
  void RemoveMenuItem(const std::shared_ptr<MenuItem>& item);
  std::shared_ptr<MenuItem> ItemAt(int64_t index) const;
  std::shared_ptr<Menu> Clone() const;
  void Append(const std::shared_ptr<Menu>& other);
  void Prepend(const std::shared_ptr<Menu>& other);
  void setContextData(const std::shared_ptr<ContextMenuData>& data);
  const std::vector<std::shared_ptr<MenuItem>>& items() const { return items_; }
  menuImpl* impl() const { return impl_.get(); }

  // Runs of consecutive radio items at one level form a group; any other item ends a run.
  void ComputeRadioGroups();

 private:
  std::vector<std::shared_ptr<MenuItem>> items_;
  std::string label_;
  std::unique_ptr<menuImpl> impl_;
};

std::shared_ptr<MenuItem> NewSubMenuItem(const std::string& label);

// Ready-made items and submenus, by role (0 to 49). An item's window action runs on the window
// the process's application reports as current, and does nothing without one; labels that name
// the program take the application's Name.
inline constexpr Role kRoleCount = 50;
// The item of the role with its role set; none for 0 and 1, and for 50 and above (reported as
// the application's error "no support for role: <role>").
std::shared_ptr<MenuItem> NewRole(Role role);
// The roles File, Edit, View, Window and Help, in this order.
std::shared_ptr<Menu> DefaultApplicationMenu();
// A submenu item titled `title` over a new menu of the roles (0: a separator).
std::shared_ptr<MenuItem> RoleSubmenu(const std::string& title, std::initializer_list<Role> roles);
std::shared_ptr<MenuItem> NewEditMenu();
std::shared_ptr<MenuItem> NewViewMenu();
std::shared_ptr<MenuItem> NewWindowMenu();
std::shared_ptr<MenuItem> NewHelpMenu();
std::shared_ptr<MenuItem> NewHideMenuItem();
std::shared_ptr<MenuItem> NewHideOthersMenuItem();
std::shared_ptr<MenuItem> NewShowAllMenuItem();
std::shared_ptr<MenuItem> NewBringAllToFrontMenuItem();
std::shared_ptr<MenuItem> NewUnhideMenuItem();
std::shared_ptr<MenuItem> NewAboutMenuItem();
std::shared_ptr<MenuItem> NewUndoMenuItem();
std::shared_ptr<MenuItem> NewRedoMenuItem();
std::shared_ptr<MenuItem> NewCutMenuItem();
std::shared_ptr<MenuItem> NewCopyMenuItem();
std::shared_ptr<MenuItem> NewPasteMenuItem();
std::shared_ptr<MenuItem> NewPasteAndMatchStyleMenuItem();
std::shared_ptr<MenuItem> NewSelectAllMenuItem();
std::shared_ptr<MenuItem> NewDeleteMenuItem();
std::shared_ptr<MenuItem> NewSpeechMenu();
std::shared_ptr<MenuItem> NewQuitMenuItem();
std::shared_ptr<MenuItem> NewFileMenu();
std::shared_ptr<MenuItem> NewCloseMenuItem();
std::shared_ptr<MenuItem> NewReloadMenuItem();
std::shared_ptr<MenuItem> NewForceReloadMenuItem();
std::shared_ptr<MenuItem> NewOpenDevToolsMenuItem();
std::shared_ptr<MenuItem> NewZoomResetMenuItem();
std::shared_ptr<MenuItem> NewZoomInMenuItem();
std::shared_ptr<MenuItem> NewZoomOutMenuItem();
std::shared_ptr<MenuItem> NewToggleFullscreenMenuItem();
std::shared_ptr<MenuItem> NewMinimiseMenuItem();
std::shared_ptr<MenuItem> NewZoomMenuItem();
std::shared_ptr<MenuItem> NewFullScreenMenuItem();
std::shared_ptr<MenuItem> NewNewFileMenuItem();
std::shared_ptr<MenuItem> NewOpenMenuItem();
std::shared_ptr<MenuItem> NewSaveMenuItem();
std::shared_ptr<MenuItem> NewSaveAsMenuItem();
std::shared_ptr<MenuItem> NewStartSpeakingMenuItem();
std::shared_ptr<MenuItem> NewStopSpeakingMenuItem();
std::shared_ptr<MenuItem> NewRevertMenuItem();
std::shared_ptr<MenuItem> NewPrintMenuItem();
std::shared_ptr<MenuItem> NewPageLayoutMenuItem();
std::shared_ptr<MenuItem> NewFindMenuItem();
std::shared_ptr<MenuItem> NewFindAndReplaceMenuItem();
std::shared_ptr<MenuItem> NewFindNextMenuItem();
std::shared_ptr<MenuItem> NewFindPreviousMenuItem();
std::shared_ptr<MenuItem> NewFrontMenuItem();
std::shared_ptr<MenuItem> NewHelpMenuItem();

void addToMenuItemMap(const std::shared_ptr<MenuItem>& item);
std::shared_ptr<MenuItem> getMenuItemByID(uint64_t id);
void removeMenuItemByID(uint64_t id);

// Named page context menus.
class ContextMenuManager {
 public:
  void Add(const std::string& name, std::shared_ptr<Menu> menu);
  void Remove(const std::string& name);
  std::shared_ptr<Menu> Get(const std::string& name) const;
  std::vector<std::shared_ptr<Menu>> GetAll() const;

 private:
  mutable std::shared_mutex mu_;
  std::map<std::string, std::shared_ptr<Menu>> menus_;  // guarded by mu_
};

}  // namespace kiv::shell::application

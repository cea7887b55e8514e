#include "shell/application/native_menu.h"

#include <functional>
#include <memory>
#include <mutex>
#include <utility>

namespace kiv::shell::application {

namespace {

// The platform object of one built item: later changes of the model item go to its native
// entry in place.
class NativeMenuItem final : public menuItemImpl, public std::enable_shared_from_this<NativeMenuItem> {
 public:
  NativeMenuItem(NativeMenuToolkit& toolkit, std::weak_ptr<const Menu> level, std::weak_ptr<MenuItem> item, NativeMenuHandle menu, int id,
                 NativeMenuHandle submenu, std::shared_ptr<NativeMenuBuild> built,
                 std::function<void(std::function<void()>)> ui, std::weak_ptr<bool> owner)
      : toolkit_(toolkit), level_(std::move(level)), item_(std::move(item)), menu_(menu), id_(id), submenu_(submenu),
        built_(std::move(built)), ui_(std::move(ui)), owner_(std::move(owner)) {
    if (auto i = item_.lock()) hidden_ = i->Hidden();
  }

  NativeMenuEntry entry() const {
    NativeMenuEntry e;
    e.id = id_;
    e.submenu = submenu_;
    if (auto i = item_.lock()) {
      e.separator = i->IsSeparator();
      e.radio = i->IsRadio();
      e.checkable = i->IsCheckbox() || i->IsRadio();
      if (!e.separator) e.text = i->Label();
      e.disabled = !i->Enabled();
      e.checked = i->Checked();
    }
    return e;
  }

  void destroy() override {
    OnUi([](NativeMenuItem& self) {
      std::lock_guard lock(self.built_->mu);
      if (!self.built_->destroyed) self.toolkit_.RemoveEntry(self.menu_, self.id_);
    });
  }
  void setBitmap(const std::vector<uint8_t>&) override {}
  void setChecked(bool) override { Refresh(); }
  void setDisabled(bool) override { Refresh(); }
  void setLabel(const std::string&) override { Refresh(); }
  void setTooltip(const std::string&) override {}
  void setHidden(bool hidden) override {
    OnUi([hidden](NativeMenuItem& self) { self.ApplyHidden(hidden); });
  }

 private:
  // The entry takes the item's state as it is when the change runs.
  void Refresh() {
    OnUi([](NativeMenuItem& self) {
      std::lock_guard lock(self.built_->mu);
      if (!self.built_->destroyed) self.toolkit_.SetEntry(self.menu_, self.entry());
    });
  }
  // Through the UI thread when the menu has one; the change is dropped once the menu is gone.
  void OnUi(std::function<void(NativeMenuItem&)> change) {
    if (!ui_) {
      change(*this);
      return;
    }
    ui_([weak = weak_from_this(), owner = owner_, change = std::move(change)] {
      auto self = weak.lock();
      if (self && owner.lock()) change(*self);
    });
  }
  void ApplyHidden(bool hidden) {
    std::lock_guard lock(built_->mu);
    // A build that was replaced or destroyed has no menu left to change.
    if (built_->destroyed || hidden == hidden_) return;
    hidden_ = hidden;
    if (hidden) {
      if (toolkit_.RemoveEntry(menu_, id_) && submenu_) built_->detached.insert(submenu_);
      return;
    }
    // Shown again after the visible items that precede it in the model.
    size_t position = 0;
    auto level = level_.lock();
    auto self = item_.lock();
    if (level && self) {
      for (const auto& other : level->items()) {
        if (other == self) break;
        if (!other->Hidden()) ++position;
      }
    }
    if (toolkit_.InsertEntry(menu_, position, entry()) && submenu_) built_->detached.erase(submenu_);
  }

  NativeMenuToolkit& toolkit_;
  std::weak_ptr<const Menu> level_;
  std::weak_ptr<MenuItem> item_;
  NativeMenuHandle menu_;
  int id_;
  NativeMenuHandle submenu_;
  std::shared_ptr<NativeMenuBuild> built_;
  std::function<void(std::function<void()>)> ui_;
  std::weak_ptr<bool> owner_;
  bool hidden_ = false;  // guarded by built_->mu
};

}  // namespace

NativeMenu::NativeMenu(NativeMenuToolkit& toolkit, std::shared_ptr<Menu> menu, bool popup, NativeMenuDeps deps)
    : toolkit_(toolkit), menu_(std::move(menu)), popup_(popup), deps_(std::move(deps)) {}

NativeMenu::~NativeMenu() { Destroy(); }

std::shared_ptr<MenuItem> NativeMenu::ItemFor(int id) const {
  auto it = state_.mapping.find(id);
  return it == state_.mapping.end() ? nullptr : it->second;
}

Status NativeMenu::buildMenu(NativeMenuHandle handle, const Menu& menu) {
  std::shared_ptr<RadioGroup> group;
  auto finish_group = [&] {
    if (!group) return;
    for (const auto& [id, member] : group->members) state_.radio_groups[member.get()].push_back(group);
    group.reset();
  };
  for (const auto& item : menu.items()) {
    int id = ++state_.current_id;
    state_.mapping[id] = item;
    if (item->IsRadio()) {
      if (!group) group = std::make_shared<RadioGroup>();
      group->members.emplace_back(id, item);
    } else {
      finish_group();
    }
    NativeMenuHandle submenu = 0;
    if (auto sub = item->GetSubmenu()) {
      submenu = toolkit_.newMenu(popup_);
      Status st = buildMenu(submenu, *sub);
      if (!st) {
        toolkit_.DestroyMenu(submenu);
        return st;
      }
    }
    auto impl = std::make_shared<NativeMenuItem>(toolkit_, menu.weak_from_this(), item, handle, id, submenu, state_.built, deps_.ui, alive_);
    item->SetImpl(impl);
    if (item->Hidden()) {
      if (submenu) {
        std::lock_guard lock(state_.built->mu);
        state_.built->detached.insert(submenu);
      }
      continue;
    }
    NativeMenuEntry entry = impl->entry();
    // Only a checked radio item shows its mark through the radio style.
    entry.radio = item->IsRadio() && item->Checked();
    Status st = toolkit_.Append(handle, entry);
    if (!st) return Fail(Error::Wrap("AppendMenu failed for \"" + entry.text + "\": ", st.error()));
  }
  finish_group();
  return Ok();
}

void NativeMenu::DestroyState(BuildState& state) {
  std::lock_guard lock(state.built->mu);
  state.built->destroyed = true;
  for (NativeMenuHandle detached : state.built->detached) toolkit_.DestroyMenu(detached);
  state.built->detached.clear();
  if (state.menu) toolkit_.DestroyMenu(state.menu);
  state.menu = 0;
}

void NativeMenu::Update() {
  if (!menu_) return;
  BuildState kept = std::move(state_);
  state_ = BuildState{};
  state_.menu = toolkit_.newMenu(popup_);
  Status st = buildMenu(state_.menu, *menu_);
  if (!st) {
    if (deps_.on_error) deps_.on_error(Error::Wrap("menu rebuild failed, keeping previous menu: ", st.error()));
    DestroyState(state_);
    state_ = std::move(kept);
    return;
  }
  DestroyState(kept);
  for (const auto& [item, groups] : state_.radio_groups) {
    if (item->Checked()) updateRadioGroup(*item);
  }
}

void NativeMenu::updateRadioGroup(const MenuItem& item) {
  auto it = state_.radio_groups.find(const_cast<MenuItem*>(&item));
  if (it == state_.radio_groups.end()) return;
  for (const auto& group : it->second) {
    int checked = 0;
    for (const auto& [id, member] : group->members) {
      if (member.get() == &item) checked = id;
    }
    if (checked == 0 || group->members.empty()) continue;
    std::lock_guard lock(state_.built->mu);
    toolkit_.CheckRadio(state_.menu, group->members.front().first, group->members.back().first, checked);
  }
}

bool NativeMenu::ProcessCommand(int id) {
  auto item = ItemFor(id);
  if (!item) return false;
  if (item->IsRadio()) {
    if (item->Checked()) return true;
    item->SetChecked(true);
    updateRadioGroup(*item);
  }
  if (item->HasCallback()) item->handleClick(deps_.start);
  return true;
}

void NativeMenu::ShowAt(int64_t x, int64_t y) {
  if (showing_.exchange(true)) return;
  struct Reset {
    std::atomic<bool>& flag;
    ~Reset() { flag.store(false); }
  } reset{showing_};
  if (on_open_) on_open_();
  std::optional<NativeWorkArea> area = toolkit_.WorkArea();
  if (!area) {
    if (deps_.fatal) deps_.fatal(Error::New("GetMonitorInfo failed"));
    return;
  }
  bool right = x > area->right - 200;
  Status st = toolkit_.Track(state_.menu, right ? area->right - 10 : x, y, right);
  if (!st) {
    if (deps_.debug) deps_.debug("TrackPopupMenu failed - menu may already be showing");
    return;
  }
  if (on_close_) on_close_();
}

void NativeMenu::Destroy() {
  DestroyState(state_);
  state_.mapping.clear();
  state_.radio_groups.clear();
}

}  // namespace kiv::shell::application

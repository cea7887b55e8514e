#include "shell/application/menu.h"

#include <atomic>
#include <cstdio>
#include <exception>
#include <mutex>
#include <thread>

#include "shell/application/app.h"

namespace kiv::shell::application {

namespace {

std::atomic<uint64_t> g_item_counter{0};
std::mutex g_items_mu;
std::map<uint64_t, std::shared_ptr<MenuItem>>& Items() {
  static auto* items = new std::map<uint64_t, std::shared_ptr<MenuItem>>();  // guarded by g_items_mu
  return *items;
}

// Runs a click callback on a task of its own: the application's when there is one (its panic
// handling catches a failure), else a thread that reports a failure on standard error.
void StartCallback(const MenuItem::TaskStarter& start, MenuItem::Callback callback, ClickContext ctx) {
  if (start) {
    start([callback = std::move(callback), ctx = std::move(ctx)] { callback(ctx); });
    return;
  }
  if (App* app = App::Get()) {
    app->StartTask([callback = std::move(callback), ctx = std::move(ctx)] { callback(ctx); });
    return;
  }
  std::thread([callback = std::move(callback), ctx = std::move(ctx)] {
    try {
      callback(ctx);
    } catch (...) {
      std::fprintf(stderr, "menu callback failed: %s\n", PanicError(std::current_exception()).Text().c_str());
    }
  }).detach();
}

void FindDepthFirst(const std::vector<std::shared_ptr<MenuItem>>& items, const std::function<bool(const MenuItem&)>& match, std::shared_ptr<MenuItem>& found) {
  for (const auto& item : items) {
    if (found) return;
    if (match(*item)) {
      found = item;
      return;
    }
    if (auto sub = item->GetSubmenu()) FindDepthFirst(sub->items(), match, found);
  }
}

}  // namespace

void addToMenuItemMap(const std::shared_ptr<MenuItem>& item) {
  std::lock_guard lock(g_items_mu);
  Items()[item->id()] = item;
}

std::shared_ptr<MenuItem> getMenuItemByID(uint64_t id) {
  std::lock_guard lock(g_items_mu);
  auto it = Items().find(id);
  return it == Items().end() ? nullptr : it->second;
}

void removeMenuItemByID(uint64_t id) {
  std::lock_guard lock(g_items_mu);
  Items().erase(id);
}

std::shared_ptr<MenuItem> MenuItem::Make(std::string label, menuItemType type, bool checked) {
  auto item = std::make_shared<MenuItem>();
  item->id_ = g_item_counter.fetch_add(1) + 1;
  item->label_ = std::move(label);
  item->type_ = type;
  item->checked_ = checked;
  if (type != kSeparatorItem) addToMenuItemMap(item);
  return item;
}

std::shared_ptr<MenuItem> NewSubMenuItem(const std::string& label) {
  auto item = MenuItem::Make(label, kSubmenuItem);
  auto submenu = Menu::NewMenu();
  submenu->SetLabel(label);
  std::lock_guard lock(item->mu_);
  item->submenu_ = std::move(submenu);
  return item;
}

std::string MenuItem::Label() const {
  std::lock_guard lock(mu_);
  return label_;
}

std::string MenuItem::Tooltip() const {
  std::lock_guard lock(mu_);
  return tooltip_;
}

bool MenuItem::Enabled() const {
  std::lock_guard lock(mu_);
  return !disabled_;
}

bool MenuItem::Checked() const {
  std::lock_guard lock(mu_);
  return checked_;
}

bool MenuItem::Hidden() const {
  std::lock_guard lock(mu_);
  return hidden_;
}

std::vector<uint8_t> MenuItem::Bitmap() const {
  std::lock_guard lock(mu_);
  return bitmap_;
}

std::shared_ptr<Menu> MenuItem::GetSubmenu() const {
  std::lock_guard lock(mu_);
  return submenu_;
}

bool MenuItem::HasCallback() const {
  std::lock_guard lock(mu_);
  return static_cast<bool>(callback_);
}

Role MenuItem::role() const {
  std::lock_guard lock(mu_);
  return role_;
}

std::shared_ptr<ContextMenuData> MenuItem::contextMenuData() const {
  std::lock_guard lock(mu_);
  return context_data_;
}

std::shared_ptr<menuItemImpl> MenuItem::Impl() const {
  std::lock_guard lock(mu_);
  return impl_;
}

void MenuItem::SetImpl(std::shared_ptr<menuItemImpl> impl) {
  std::lock_guard lock(mu_);
  impl_ = std::move(impl);
}

MenuItem& MenuItem::SetLabel(std::string label) {
  {
    std::lock_guard lock(mu_);
    label_ = label;
  }
  if (auto impl = Impl()) impl->setLabel(label);
  return *this;
}

MenuItem& MenuItem::SetTooltip(std::string tooltip) {
  {
    std::lock_guard lock(mu_);
    tooltip_ = tooltip;
  }
  if (auto impl = Impl()) impl->setTooltip(tooltip);
  return *this;
}

MenuItem& MenuItem::SetEnabled(bool enabled) {
  {
    std::lock_guard lock(mu_);
    disabled_ = !enabled;
  }
  if (auto impl = Impl()) impl->setDisabled(!enabled);
  return *this;
}

MenuItem& MenuItem::SetChecked(bool checked) {
  {
    std::lock_guard lock(mu_);
    checked_ = checked;
  }
  if (auto impl = Impl()) impl->setChecked(checked);
  return *this;
}

MenuItem& MenuItem::SetHidden(bool hidden) {
  {
    std::lock_guard lock(mu_);
    hidden_ = hidden;
  }
  if (auto impl = Impl()) impl->setHidden(hidden);
  return *this;
}

MenuItem& MenuItem::SetBitmap(std::vector<uint8_t> bytes) {
  {
    std::lock_guard lock(mu_);
    bitmap_ = bytes;
  }
  if (auto impl = Impl()) impl->setBitmap(bytes);
  return *this;
}

MenuItem& MenuItem::SetRole(Role role) {
  std::lock_guard lock(mu_);
  role_ = role;
  return *this;
}

MenuItem& MenuItem::OnClick(Callback callback) {
  std::lock_guard lock(mu_);
  callback_ = std::move(callback);
  return *this;
}

void MenuItem::setContextData(const std::shared_ptr<ContextMenuData>& data) {
  std::shared_ptr<Menu> submenu;
  {
    std::lock_guard lock(mu_);
    context_data_ = data;
    submenu = submenu_;
  }
  if (submenu) submenu->setContextData(data);
}

std::vector<std::shared_ptr<MenuItem>> MenuItem::radioGroupMembers() const {
  std::lock_guard lock(mu_);
  std::vector<std::shared_ptr<MenuItem>> out;
  for (const auto& member : radio_group_) {
    if (auto m = member.lock()) out.push_back(std::move(m));
  }
  return out;
}

void MenuItem::SetRadioGroup(const std::vector<std::shared_ptr<MenuItem>>& members) {
  std::lock_guard lock(mu_);
  radio_group_.assign(members.begin(), members.end());
}

void MenuItem::handleClick(const TaskStarter& start) {
  ClickContext ctx;
  ctx.clicked_menu_item = shared_from_this();
  if (auto data = contextMenuData()) ctx.context_menu_data = data->Data;
  if (type_ == kCheckboxItem) {
    bool checked = false;
    {
      // Inverted in one step, so two clicks at once never leave the mark as it was.
      std::lock_guard lock(mu_);
      checked = checked_ = !checked_;
    }
    if (auto impl = Impl()) impl->setChecked(checked);
    ctx.menu_item_is_checked = checked;
  } else if (type_ == kRadioItem) {
    for (const auto& member : radioGroupMembers()) member->SetChecked(false);
    SetChecked(true);
    ctx.menu_item_is_checked = true;
  }
  Callback callback;
  {
    std::lock_guard lock(mu_);
    callback = callback_;
  }
  if (callback) StartCallback(start, std::move(callback), std::move(ctx));
}

MenuItem& MenuItem::SetAccelerator(const std::string& text) {
  Result<accelerator> parsed = parseAccelerator(text);
  if (!parsed) {
    if (App* app = App::Get()) app->handleError(Error::Wrap("invalid accelerator: ", parsed.error()));
    return *this;
  }
  {
    std::lock_guard lock(mu_);
    accelerator_ = *parsed;
  }
  if (auto impl = Impl()) impl->setAccelerator(*parsed);
  return *this;
}

std::string MenuItem::GetAccelerator() const {
  std::lock_guard lock(mu_);
  return accelerator_ ? accelerator_->String() : std::string();
}

void MenuItem::RemoveAccelerator() {
  std::lock_guard lock(mu_);
  accelerator_.reset();
}

std::shared_ptr<MenuItem> MenuItem::Clone() const {
  auto copy = std::make_shared<MenuItem>();
  copy->id_ = id_;
  copy->type_ = type_;
  std::shared_ptr<Menu> submenu;
  {
    std::lock_guard lock(mu_);
    copy->label_ = label_;
    copy->tooltip_ = tooltip_;
    copy->disabled_ = disabled_;
    copy->checked_ = checked_;
    copy->hidden_ = hidden_;
    copy->bitmap_ = bitmap_;
    copy->callback_ = callback_;
    copy->role_ = role_;
    copy->accelerator_ = accelerator_;
    if (context_data_) copy->context_data_ = std::make_shared<ContextMenuData>(*context_data_);
    submenu = submenu_;
  }
  if (submenu) copy->submenu_ = submenu->Clone();
  return copy;
}

void MenuItem::Destroy() {
  removeMenuItemByID(id_);
  std::shared_ptr<menuItemImpl> impl;
  std::shared_ptr<Menu> submenu;
  Callback callback;
  {
    std::lock_guard lock(mu_);
    impl = impl_;
    submenu = std::move(submenu_);
    submenu_ = nullptr;
    context_data_ = nullptr;
    callback = std::move(callback_);
    callback_ = nullptr;
    accelerator_.reset();
    radio_group_.clear();
  }
  // The callback goes outside the lock: what it holds may reach the item again as it is let go.
  callback = nullptr;
  if (impl) impl->destroy();
  if (submenu) submenu->Destroy();
}

std::shared_ptr<MenuItem> Menu::Add(const std::string& label) {
  items_.push_back(MenuItem::Make(label, kTextItem));
  return items_.back();
}

void Menu::AddSeparator() { items_.push_back(MenuItem::Make("", kSeparatorItem)); }

std::shared_ptr<MenuItem> Menu::AddCheckbox(const std::string& label, bool checked) {
  items_.push_back(MenuItem::Make(label, kCheckboxItem, checked));
  return items_.back();
}

std::shared_ptr<MenuItem> Menu::AddRadio(const std::string& label, bool checked) {
  items_.push_back(MenuItem::Make(label, kRadioItem, checked));
  return items_.back();
}

std::shared_ptr<Menu> Menu::AddSubmenu(const std::string& label) {
  items_.push_back(NewSubMenuItem(label));
  return items_.back()->GetSubmenu();
}

void Menu::ComputeRadioGroups() {
  std::vector<std::shared_ptr<MenuItem>> group;
  auto close = [&] {
    for (const auto& member : group) member->SetRadioGroup(group);
    group.clear();
  };
  for (const auto& item : items_) {
    if (item->IsRadio()) {
      group.push_back(item);
      continue;
    }
    close();
    if (auto sub = item->GetSubmenu()) sub->ComputeRadioGroups();
  }
  close();
}

void Menu::Update(const std::function<std::unique_ptr<menuImpl>(Menu&)>& make_impl) {
  App* app = App::Get();
  if (app == nullptr || !app->Running()) return;
  ComputeRadioGroups();
  if (!impl_ && make_impl) impl_ = make_impl(*this);
  if (impl_) impl_->update();
}

void Menu::Clear() {
  for (const auto& item : items_) removeMenuItemByID(item->id());
  items_.clear();
}

void Menu::Destroy() {
  for (const auto& item : items_) item->Destroy();
  items_.clear();
}

std::shared_ptr<MenuItem> Menu::FindByLabel(const std::string& label) const {
  std::shared_ptr<MenuItem> found;
  FindDepthFirst(items_, [&](const MenuItem& i) { return i.Label() == label; }, found);
  return found;
}

std::shared_ptr<MenuItem> Menu::FindByRole(Role role) const {
  std::shared_ptr<MenuItem> found;
  FindDepthFirst(items_, [&](const MenuItem& i) { return i.role() == role; }, found);
  return found;
}

void Menu::RemoveMenuItem(const std::shared_ptr<MenuItem>& item) {
  for (auto it = items_.begin(); it != items_.end(); ++it) {
    if (*it == item) {
      items_.erase(it);
      return;
    }
    if (auto sub = (*it)->GetSubmenu()) sub->RemoveMenuItem(item);
  }
}

std::shared_ptr<MenuItem> Menu::ItemAt(int64_t index) const {
  if (index < 0 || index >= static_cast<int64_t>(items_.size())) return nullptr;
  return items_[static_cast<size_t>(index)];
}

std::shared_ptr<Menu> Menu::Clone() const {
  auto copy = NewMenu();
  copy->label_ = label_;
  for (const auto& item : items_) copy->items_.push_back(item->Clone());
  return copy;
}

void Menu::Append(const std::shared_ptr<Menu>& other) {
  if (!other) return;
  auto theirs = other->items_;  // a menu appended to itself doubles once
  items_.insert(items_.end(), theirs.begin(), theirs.end());
}

void Menu::Prepend(const std::shared_ptr<Menu>& other) {
  if (!other) return;
  auto theirs = other->items_;
  items_.insert(items_.begin(), theirs.begin(), theirs.end());
}

void Menu::setContextData(const std::shared_ptr<ContextMenuData>& data) {
  for (const auto& item : items_) item->setContextData(data);
}

void ContextMenuManager::Add(const std::string& name, std::shared_ptr<Menu> menu) {
  std::unique_lock lock(mu_);
  menus_[name] = std::move(menu);
}

void ContextMenuManager::Remove(const std::string& name) {
  std::unique_lock lock(mu_);
  menus_.erase(name);
}

std::shared_ptr<Menu> ContextMenuManager::Get(const std::string& name) const {
  std::shared_lock lock(mu_);
  auto it = menus_.find(name);
  return it == menus_.end() ? nullptr : it->second;
}

std::vector<std::shared_ptr<Menu>> ContextMenuManager::GetAll() const {
  std::shared_lock lock(mu_);
  std::vector<std::shared_ptr<Menu>> out;
  for (const auto& [name, menu] : menus_) out.push_back(menu);
  return out;
}

}  // namespace kiv::shell::application

#include "shell/application/window_manager.h"

#include <mutex>
#include <shared_mutex>

#include "shell/application/app.h"
#include "shell/application/window.h"

namespace kiv::shell::application {

std::shared_ptr<WebviewWindow> WindowManager::New() { return NewWithOptions(WebviewWindowOptions{}); }

std::shared_ptr<WebviewWindow> WindowManager::NewWithOptions(WebviewWindowOptions options) {
  auto w = WebviewWindow::newWindowWithApp(&app_, std::move(options));
  addAndRun(w);
  return w;
}

std::shared_ptr<WebviewWindow> WindowManager::Put(const std::shared_ptr<Window>& w) {
  std::unique_lock lock(app_.windows_lock_);
  auto& slot = app_.windows_[w->ID()];
  std::shared_ptr<WebviewWindow> replaced;
  if (slot && slot != w) {
    replaced = std::dynamic_pointer_cast<WebviewWindow>(slot);
    if (replaced) replaced->closeResourceAcquisition();
  }
  slot = w;
  return replaced;
}

void WindowManager::addAndRun(std::shared_ptr<WebviewWindow> window) {
  Put(window);
  for (const auto& callback : app_.window_created_callbacks_) callback(*window);
  app_.runOrDeferToAppRun([window] { window->Run(); });
}

void WindowManager::Add(std::shared_ptr<Window> window) {
  Put(window);
  for (const auto& callback : app_.window_created_callbacks_) callback(*window);
}

void WindowManager::Remove(uint64_t id) {
  std::unique_lock lock(app_.windows_lock_);
  auto it = app_.windows_.find(id);
  if (it == app_.windows_.end()) return;
  if (auto w = std::dynamic_pointer_cast<WebviewWindow>(it->second)) w->closeResourceAcquisition();
  app_.windows_.erase(it);
}

bool WindowManager::RemoveByName(const std::string& name) {
  auto [w, found] = GetByName(name);
  if (!found) return false;
  Remove(w->ID());
  return true;
}

std::pair<std::shared_ptr<Window>, bool> WindowManager::GetByName(const std::string& name) const {
  std::shared_lock lock(app_.windows_lock_);
  for (const auto& [id, w] : app_.windows_) {
    if (w->Name() == name) return {w, true};
  }
  return {nullptr, false};
}

std::pair<std::shared_ptr<Window>, bool> WindowManager::GetByID(uint64_t id) const {
  std::shared_lock lock(app_.windows_lock_);
  auto it = app_.windows_.find(id);
  if (it == app_.windows_.end()) return {nullptr, false};
  return {it->second, true};
}

std::shared_ptr<Window> WindowManager::Current() const {
  platformApp* p = app_.dispatch().platform();
  if (p == nullptr) return nullptr;
  uint64_t id = p->getCurrentWindowID();
  auto [w, found] = GetByID(id);
  return found ? w : nullptr;
}

std::vector<std::shared_ptr<Window>> WindowManager::GetAll() const {
  std::shared_lock lock(app_.windows_lock_);
  std::vector<std::shared_ptr<Window>> out;
  out.reserve(app_.windows_.size());
  for (const auto& [id, w] : app_.windows_) out.push_back(w);
  return out;
}

std::shared_ptr<Window> WindowManager::Any() const {
  std::shared_lock lock(app_.windows_lock_);
  return app_.windows_.empty() ? nullptr : app_.windows_.begin()->second;
}

void WindowManager::OnCreate(std::function<void(Window&)> callback) { app_.window_created_callbacks_.push_back(std::move(callback)); }

}  // namespace kiv::shell::application

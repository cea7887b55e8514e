// The application's front for its windows: makes and runs web-view windows, adds windows made
// elsewhere, removes them and finds them. The table itself belongs to the application.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace kiv::shell::application {

class App;
class Window;
class WebviewWindow;
struct WebviewWindowOptions;

class WindowManager {
 public:
  explicit WindowManager(App& app) : app_(app) {}

  std::shared_ptr<WebviewWindow> New();
  std::shared_ptr<WebviewWindow> NewWithOptions(WebviewWindowOptions options);
  // Puts a window made elsewhere into the table; does not run it.
  void Add(std::shared_ptr<Window> window);
  // Puts the window into the table, tells the window-created callbacks, and runs it now or when
  // the application starts.
  void addAndRun(std::shared_ptr<WebviewWindow> window);
  // Takes the entry out of the table (the window stays open; its resource acquisition closes).
  void Remove(uint64_t id);
  bool RemoveByName(const std::string& name);
  std::pair<std::shared_ptr<Window>, bool> Get(const std::string& name) const { return GetByName(name); }
  std::pair<std::shared_ptr<Window>, bool> GetByName(const std::string& name) const;
  std::pair<std::shared_ptr<Window>, bool> GetByID(uint64_t id) const;
  // The window that last became current, as the platform reports it; none when it is not in the
  // table.
  std::shared_ptr<Window> Current() const;
  std::vector<std::shared_ptr<Window>> GetAll() const;
  // The first window of GetAll, or null, without copying the rest.
  std::shared_ptr<Window> Any() const;
  // Before windows are made.
  void OnCreate(std::function<void(Window&)> callback);

 private:
  // Puts w at its id; the different web-view window it replaces, if any, is returned with its
  // resource acquisition closed.
  std::shared_ptr<WebviewWindow> Put(const std::shared_ptr<Window>& w);

  App& app_;
};

}  // namespace kiv::shell::application

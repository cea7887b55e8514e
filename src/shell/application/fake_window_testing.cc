#include "shell/application/fake_window_testing.h"

#include <chrono>

#include "shell/application/fake_platform_testing.h"

namespace kiv::shell::application {

std::vector<std::string> FakeWindowImpl::Calls() const {
  std::lock_guard lock(mu_);
  return calls_;
}

std::vector<std::string> FakeWindowImpl::CallsOf(const std::string& prefix) const {
  std::lock_guard lock(mu_);
  std::vector<std::string> out;
  for (const auto& call : calls_) {
    if (call.rfind(prefix, 0) == 0) out.push_back(call);
  }
  return out;
}

void FakeWindowImpl::ClearCalls() {
  std::lock_guard lock(mu_);
  calls_.clear();
}

void FakeWindowImpl::attachModal(WebviewWindow& modal) {
  std::lock_guard lock(mu_);
  calls_.push_back("attachModal " + std::to_string(modal.ID()));
}

Rect FakeWindowImpl::bounds() {
  std::lock_guard lock(mu_);
  calls_.push_back("bounds");
  return state.bounds;
}

void FakeWindowImpl::center() {
  std::lock_guard lock(mu_);
  calls_.push_back("center");
}

void FakeWindowImpl::centerOnScreen(const application::Screen& screen) {
  std::lock_guard lock(mu_);
  calls_.push_back("centerOnScreen " + screen.ID);
}

void FakeWindowImpl::close() {
  std::lock_guard lock(mu_);
  calls_.push_back("close");
}

void FakeWindowImpl::copy() {
  std::lock_guard lock(mu_);
  calls_.push_back("copy");
}

void FakeWindowImpl::cut() {
  std::lock_guard lock(mu_);
  calls_.push_back("cut");
}

void FakeWindowImpl::delete_() {
  std::lock_guard lock(mu_);
  calls_.push_back("delete");
}

void FakeWindowImpl::destroy() {
  std::lock_guard lock(mu_);
  calls_.push_back("destroy");
}

void FakeWindowImpl::execJS(const std::string& script) {
  std::lock_guard lock(mu_);
  calls_.push_back("execJS " + script);
}

void FakeWindowImpl::flash(bool enabled) {
  std::lock_guard lock(mu_);
  calls_.push_back(std::string("flash ") + (enabled ? "1" : "0"));
}

void FakeWindowImpl::focus() {
  std::lock_guard lock(mu_);
  calls_.push_back("focus");
}

void FakeWindowImpl::forceReload() {
  std::lock_guard lock(mu_);
  calls_.push_back("forceReload");
}

void FakeWindowImpl::fullscreen() {
  std::lock_guard lock(mu_);
  calls_.push_back("fullscreen");
  state.fullscreen = true;
}

LRTB FakeWindowImpl::getBorderSizes() {
  std::lock_guard lock(mu_);
  calls_.push_back("getBorderSizes");
  return state.borders;
}

std::pair<std::optional<application::Screen>, Status> FakeWindowImpl::getScreen() {
  std::lock_guard lock(mu_);
  calls_.push_back("getScreen");
  return {state.screen, Ok()};
}

double FakeWindowImpl::getZoom() {
  std::lock_guard lock(mu_);
  calls_.push_back("getZoom");
  return state.zoom;
}

void FakeWindowImpl::handleKeyEvent(const std::string& accelerator) {
  std::lock_guard lock(mu_);
  calls_.push_back("handleKeyEvent " + accelerator);
}

int64_t FakeWindowImpl::height() {
  std::lock_guard lock(mu_);
  calls_.push_back("height");
  return state.height;
}

void FakeWindowImpl::hide() {
  std::lock_guard lock(mu_);
  calls_.push_back("hide");
  state.visible = false;
}

void FakeWindowImpl::hideMenuBar() {
  std::lock_guard lock(mu_);
  calls_.push_back("hideMenuBar");
}

bool FakeWindowImpl::isFocused() {
  std::lock_guard lock(mu_);
  return state.focused;
}

bool FakeWindowImpl::isFullscreen() {
  std::lock_guard lock(mu_);
  return state.fullscreen;
}

bool FakeWindowImpl::isIgnoreMouseEvents() {
  std::lock_guard lock(mu_);
  return state.ignore_mouse;
}

bool FakeWindowImpl::isMaximised() {
  std::lock_guard lock(mu_);
  return state.maximised;
}

bool FakeWindowImpl::isMinimised() {
  std::lock_guard lock(mu_);
  return state.minimised;
}

bool FakeWindowImpl::isNormal() {
  std::lock_guard lock(mu_);
  return !state.maximised && !state.minimised && !state.fullscreen;
}

bool FakeWindowImpl::isVisible() {
  std::lock_guard lock(mu_);
  return state.visible;
}

void FakeWindowImpl::maximise() {
  std::lock_guard lock(mu_);
  calls_.push_back("maximise");
  state.maximised = true;
}

void FakeWindowImpl::minimise() {
  std::lock_guard lock(mu_);
  calls_.push_back("minimise");
  state.minimised = true;
}

void* FakeWindowImpl::nativeWindow() {
  std::lock_guard lock(mu_);
  return this;
}

void FakeWindowImpl::on(WindowEventType type) {
  std::lock_guard lock(mu_);
  calls_.push_back("on " + std::to_string(type));
}

void FakeWindowImpl::openContextMenu(const std::shared_ptr<Menu>& menu, const ContextMenuData& data) {
  std::lock_guard lock(mu_);
  calls_.push_back("openContextMenu " + data.Id);
  (void)menu;
}

void FakeWindowImpl::openDevTools() {
  std::lock_guard lock(mu_);
  calls_.push_back("openDevTools");
}

void FakeWindowImpl::paste() {
  std::lock_guard lock(mu_);
  calls_.push_back("paste");
}

Rect FakeWindowImpl::physicalBounds() {
  std::lock_guard lock(mu_);
  calls_.push_back("physicalBounds");
  return state.bounds;
}

std::pair<int64_t, int64_t> FakeWindowImpl::position() {
  std::lock_guard lock(mu_);
  calls_.push_back("position");
  return {state.bounds.X, state.bounds.Y};
}

Status FakeWindowImpl::print() {
  std::lock_guard lock(mu_);
  calls_.push_back("print");
  return state.print;
}

void FakeWindowImpl::redo() {
  std::lock_guard lock(mu_);
  calls_.push_back("redo");
}

std::pair<int64_t, int64_t> FakeWindowImpl::relativePosition() {
  std::lock_guard lock(mu_);
  calls_.push_back("relativePosition");
  return {state.bounds.X, state.bounds.Y};
}

void FakeWindowImpl::reload() {
  std::lock_guard lock(mu_);
  calls_.push_back("reload");
}

void FakeWindowImpl::run() {
  std::lock_guard lock(mu_);
  calls_.push_back("run");
  state.visible = true;
}

void FakeWindowImpl::selectAll() {
  std::lock_guard lock(mu_);
  calls_.push_back("selectAll");
}

void FakeWindowImpl::setAlwaysOnTop(bool on) {
  std::lock_guard lock(mu_);
  calls_.push_back(std::string("setAlwaysOnTop ") + (on ? "1" : "0"));
}

void FakeWindowImpl::setBackgroundColour(RGBA colour) {
  std::lock_guard lock(mu_);
  calls_.push_back("setBackgroundColour " + std::to_string(colour.Red));
}

void FakeWindowImpl::setBounds(Rect bounds) {
  std::lock_guard lock(mu_);
  calls_.push_back("setBounds");
  state.bounds = bounds;
}

void FakeWindowImpl::setCloseButtonState(ButtonState s) {
  std::lock_guard lock(mu_);
  calls_.push_back("setCloseButtonState " + std::to_string(s));
}

void FakeWindowImpl::setContentProtection(bool on) {
  std::lock_guard lock(mu_);
  calls_.push_back(std::string("setContentProtection ") + (on ? "1" : "0"));
}

void FakeWindowImpl::setEnabled(bool on) {
  std::lock_guard lock(mu_);
  calls_.push_back(std::string("setEnabled ") + (on ? "1" : "0"));
}

void FakeWindowImpl::setFrameless(bool on) {
  std::lock_guard lock(mu_);
  calls_.push_back(std::string("setFrameless ") + (on ? "1" : "0"));
}

void FakeWindowImpl::setFullscreenButtonState(ButtonState s) {
  std::lock_guard lock(mu_);
  calls_.push_back("setFullscreenButtonState " + std::to_string(s));
}

void FakeWindowImpl::setHTML(const std::string& html) {
  std::lock_guard lock(mu_);
  calls_.push_back("setHTML " + html);
}

void FakeWindowImpl::setIgnoreMouseEvents(bool on) {
  std::lock_guard lock(mu_);
  calls_.push_back(std::string("setIgnoreMouseEvents ") + (on ? "1" : "0"));
  state.ignore_mouse = on;
}

void FakeWindowImpl::setMaxSize(int64_t w, int64_t h) {
  std::lock_guard lock(mu_);
  calls_.push_back("setMaxSize " + std::to_string(w) + "x" + std::to_string(h));
}

void FakeWindowImpl::setMaximiseButtonState(ButtonState s) {
  std::lock_guard lock(mu_);
  calls_.push_back("setMaximiseButtonState " + std::to_string(s));
}

void FakeWindowImpl::setMenu(const std::shared_ptr<Menu>& menu) {
  std::lock_guard lock(mu_);
  calls_.push_back("setMenu");
  (void)menu;
}

void FakeWindowImpl::setMinSize(int64_t w, int64_t h) {
  std::lock_guard lock(mu_);
  calls_.push_back("setMinSize " + std::to_string(w) + "x" + std::to_string(h));
}

void FakeWindowImpl::setMinimiseButtonState(ButtonState s) {
  std::lock_guard lock(mu_);
  calls_.push_back("setMinimiseButtonState " + std::to_string(s));
}

void FakeWindowImpl::setNonClientHitTestRegions(const std::vector<nonClientHitTestRegion>& regions) {
  std::lock_guard lock(mu_);
  calls_.push_back("setNonClientHitTestRegions " + std::to_string(regions.size()));
  state.regions = regions;
}

void FakeWindowImpl::setPhysicalBounds(Rect bounds) {
  std::lock_guard lock(mu_);
  calls_.push_back("setPhysicalBounds");
  state.bounds = bounds;
}

void FakeWindowImpl::setPosition(int64_t x, int64_t y) {
  std::lock_guard lock(mu_);
  calls_.push_back("setPosition " + std::to_string(x) + "," + std::to_string(y));
}

void FakeWindowImpl::setRelativePosition(int64_t x, int64_t y) {
  std::lock_guard lock(mu_);
  calls_.push_back("setRelativePosition " + std::to_string(x) + "," + std::to_string(y));
}

void FakeWindowImpl::setResizable(bool on) {
  std::lock_guard lock(mu_);
  calls_.push_back(std::string("setResizable ") + (on ? "1" : "0"));
}

void FakeWindowImpl::setSize(int64_t w, int64_t h) {
  std::lock_guard lock(mu_);
  calls_.push_back("setSize " + std::to_string(w) + "x" + std::to_string(h));
  state.width = w;
  state.height = h;
}

void FakeWindowImpl::setTitle(const std::string& title) {
  std::lock_guard lock(mu_);
  calls_.push_back("setTitle " + title);
}

void FakeWindowImpl::setURL(const std::string& url) {
  std::lock_guard lock(mu_);
  calls_.push_back("setURL " + url);
}

void FakeWindowImpl::setZoom(double zoom) {
  std::lock_guard lock(mu_);
  calls_.push_back("setZoom");
  state.zoom = zoom;
}

void FakeWindowImpl::show() {
  std::lock_guard lock(mu_);
  calls_.push_back("show");
  state.visible = true;
}

void FakeWindowImpl::showMenuBar() {
  std::lock_guard lock(mu_);
  calls_.push_back("showMenuBar");
}

std::pair<int64_t, int64_t> FakeWindowImpl::size() {
  std::lock_guard lock(mu_);
  return {state.width, state.height};
}

void FakeWindowImpl::snapAssist() {
  std::lock_guard lock(mu_);
  calls_.push_back("snapAssist");
}

Status FakeWindowImpl::startDrag() {
  std::lock_guard lock(mu_);
  calls_.push_back("startDrag");
  return state.drag;
}

Status FakeWindowImpl::startResize(const std::string& edge) {
  std::lock_guard lock(mu_);
  calls_.push_back("startResize " + edge);
  return Ok();
}

void FakeWindowImpl::toggleMenuBar() {
  std::lock_guard lock(mu_);
  calls_.push_back("toggleMenuBar");
}

void FakeWindowImpl::undo() {
  std::lock_guard lock(mu_);
  calls_.push_back("undo");
}

void FakeWindowImpl::unfullscreen() {
  std::lock_guard lock(mu_);
  calls_.push_back("unfullscreen");
  state.fullscreen = false;
}

void FakeWindowImpl::unmaximise() {
  std::lock_guard lock(mu_);
  calls_.push_back("unmaximise");
  state.maximised = false;
}

void FakeWindowImpl::unminimise() {
  std::lock_guard lock(mu_);
  calls_.push_back("unminimise");
  state.minimised = false;
}

int64_t FakeWindowImpl::width() {
  std::lock_guard lock(mu_);
  calls_.push_back("width");
  return state.width;
}

void FakeWindowImpl::zoom() {
  std::lock_guard lock(mu_);
  calls_.push_back("zoom");
}

void FakeWindowImpl::zoomIn() {
  std::lock_guard lock(mu_);
  calls_.push_back("zoomIn");
}

void FakeWindowImpl::zoomOut() {
  std::lock_guard lock(mu_);
  calls_.push_back("zoomOut");
}

void FakeWindowImpl::zoomReset() {
  std::lock_guard lock(mu_);
  calls_.push_back("zoomReset");
}

FakeWindowApp::FakeWindowApp(std::function<void(Options&)> adjust, bool start, std::function<void(AppDeps&)> adjust_deps, bool published)
    : published_(published) {
  Options options;
  options.ErrorHandler = [this](const Error& err) {
    std::lock_guard lock(mu_);
    errors_.push_back(err.Text());
  };
  options.WarningHandler = [this](const std::string& text) {
    std::lock_guard lock(mu_);
    warnings_.push_back(text);
  };
  options.Logger = [](int, const std::string&) {};
  if (adjust) adjust(options);
  AppDeps deps;
  deps.clock = &clock_;
  deps.resources_drained = [this] { return drained_.load(); };
  deps.platform = [this](App& app) {
    auto platform = std::make_unique<FakePlatformApp>(app.dispatch());
    platform->Bind();
    platform_.store(platform.get());
    return platform;
  };
  deps.window = [this](WebviewWindow& w) {
    auto impl = std::make_unique<FakeWindowImpl>();
    std::lock_guard lock(mu_);
    impls_[w.ID()] = impl.get();
    return impl;
  };
  if (adjust_deps) adjust_deps(deps);
  if (published) {
    app_.reset(App::New(std::move(options), std::move(deps)));
  } else {
    app_ = App::Make(std::move(options), std::move(deps));
  }
  if (start) Start();
}

void FakeWindowApp::Start() {
  ui_ = std::thread([this] { (void)app_->Run(); });
  // Running once the run has bound the platform and started its readers.
  WaitFor([this] { return app_->Running(); });
}

FakeWindowApp::~FakeWindowApp() {
  if (ui_.joinable()) {
    app_->Quit();
    ui_.join();
  }
  // The process's application is never destroyed.
  if (published_) (void)app_.release();
}

void FakeWindowApp::SetCurrentWindow(uint64_t id) {
  if (FakePlatformApp* platform = platform_.load()) platform->SetCurrentWindowID(id);
}

FakeWindowImpl* FakeWindowApp::Impl(uint64_t id) {
  std::lock_guard lock(mu_);
  auto it = impls_.find(id);
  return it == impls_.end() ? nullptr : it->second;
}

bool FakeWindowApp::WaitFor(const std::function<bool()>& pred) {
  Clock& clock = SystemClock();
  auto deadline = clock.Now() + std::chrono::seconds(5);
  while (!pred()) {
    if (clock.Now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return true;
}

std::vector<std::string> FakeWindowApp::Errors() {
  std::lock_guard lock(mu_);
  return errors_;
}

std::vector<std::string> FakeWindowApp::Warnings() {
  std::lock_guard lock(mu_);
  return warnings_;
}

}  // namespace kiv::shell::application

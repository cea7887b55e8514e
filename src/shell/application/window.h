// The web-view window: one top-level window hosting one web view. WebviewWindow is the
// platform-neutral half that owns the options, the listeners, hooks and bindings, the
// page-script queue and the close protocol; webviewWindowImpl is its platform half, made by the
// application's window factory when the window runs. Everything that reaches the platform half
// runs on the UI thread and the caller waits; on a window that never ran, or once it is
// destroyed, queries answer empty values and commands do nothing.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <utility>
#include <vector>

#include "base/context/context.h"
#include "base/error/error.h"
#include "shell/application/accelerator.h"
#include "shell/application/embedded_chrome.h"
#include "shell/application/embedded_chrome_lease.h"
#include "shell/application/events.h"
#include "shell/application/menu.h"
#include "shell/application/screen.h"
#include "shell/application/window_event.h"

namespace kiv::shell::application {

class App;
class WebviewWindow;
struct windowEvent;
struct EmbeddedChromeOwner;

using ButtonState = int;  // 0 enabled, 1 disabled, 2 hidden
using WindowState = int;  // 0 normal, 1 minimised, 2 maximised, 3 fullscreen
inline constexpr WindowState kWindowStateNormal = 0, kWindowStateMinimised = 1, kWindowStateMaximised = 2, kWindowStateFullscreen = 3;

struct RGBA {
  uint8_t Red = 0, Green = 0, Blue = 0, Alpha = 0;
  bool operator==(const RGBA&) const = default;
};

// Border sizes.
struct LRTB {
  int64_t Left = 0, Right = 0, Top = 0, Bottom = 0;
  bool operator==(const LRTB&) const = default;
};

// A page-declared region of the window's frame.
struct nonClientHitTestRegion {
  std::string Kind;
  int64_t Left = 0, Top = 0, Right = 0, Bottom = 0;
  bool operator==(const nonClientHitTestRegion&) const = default;
};

struct WindowsWindow {
  int32_t BackdropType = 0;
  bool DisableIcon = false;
  int Theme = 0;
  bool DisableFramelessWindowDecorations = false;
  std::vector<uint8_t> WindowMask;  // PNG; its alpha shapes the window
  bool WindowMaskDraggable = false;
  bool NonClientRegionSupport = false;
  bool WebView2CompositionHosting = false;
  uint16_t WindowDidMoveDebounceMS = 0;
  // Platform event type → common event type; none: the default mapping.
  std::optional<std::map<WindowEventType, WindowEventType>> EventMapping;
  bool HiddenOnTaskbar = false;
  bool EnableSwipeGestures = false;
  std::shared_ptr<application::Menu> Menu;
  bool DisableMenu = false;
  int64_t ExStyle = 0;
  bool GeneralAutofillEnabled = false;
  bool PasswordAutosaveEnabled = false;
};

struct WebviewWindowOptions {
  std::function<void(WebviewWindow&)> NativeDisconnect;
  std::string Name;  // empty: "window-<id>"
  std::string Title;
  int64_t Width = 0;   // 0: 800
  int64_t Height = 0;  // 0: 600
  bool AlwaysOnTop = false;
  std::string URL;  // empty: "/"
  bool DisableResize = false;
  bool Frameless = false;
  int64_t MinWidth = 0, MinHeight = 0, MaxWidth = 0, MaxHeight = 0;  // 0: no limit
  WindowState StartState = kWindowStateNormal;
  int BackgroundType = 0;
  RGBA BackgroundColour;
  std::string HTML;
  bool AllowSimpleEventEmit = false;
  std::string JS, CSS;
  int InitialPosition = 0;  // 0 centred, otherwise at X, Y
  int64_t X = 0, Y = 0;
  std::optional<application::Screen> Screen;
  bool Hidden = false;
  double Zoom = 0;
  bool ZoomControlEnabled = false;
  bool EnableFileDrop = false;
  bool OpenInspectorOnStartup = false;
  WindowsWindow Windows;
  ButtonState MinimiseButtonState = 0, MaximiseButtonState = 0, CloseButtonState = 0, FullscreenButtonState = 0;
  bool DevToolsEnabled = false;
  bool DefaultContextMenuDisabled = false;
  std::map<std::string, KeyBindingCallback> KeyBindings;
  bool IgnoreMouseEvents = false;
  bool ContentProtectionEnabled = false;
  bool HideOnFocusLost = false;
  bool HideOnEscape = false;
  bool UseApplicationMenu = false;
};

// The platform half of a window. Called on the UI thread unless noted.
class webviewWindowImpl {
 public:
  virtual ~webviewWindowImpl() = default;
  // True while the half is inside a call that may run the UI thread's dispatch (its start-up,
  // a page message's delivery): it is not released then.
  virtual bool busy() const { return false; }
  // Once, as the application's loop ends: stops the half's timers, then lets go of every
  // toolkit object it holds. The half does nothing more afterwards, and its release touches
  // neither the toolkit nor the application, so it may come on any thread, after both.
  virtual void end() {}
  virtual void attachModal(WebviewWindow& modal) = 0;
  virtual Rect bounds() = 0;
  virtual void center() = 0;
  virtual void centerOnScreen(const application::Screen& screen) = 0;
  virtual void close() = 0;
  virtual void copy() = 0;
  virtual void cut() = 0;
  virtual void delete_() = 0;
  virtual void destroy() = 0;
  virtual void execJS(const std::string& script) = 0;
  virtual void flash(bool enabled) = 0;
  virtual void focus() = 0;
  virtual void forceReload() = 0;
  virtual void fullscreen() = 0;
  virtual LRTB getBorderSizes() = 0;
  virtual std::pair<std::optional<application::Screen>, Status> getScreen() = 0;
  virtual double getZoom() = 0;
  virtual void handleKeyEvent(const std::string& accelerator) = 0;
  virtual int64_t height() = 0;
  virtual void hide() = 0;
  virtual void hideMenuBar() = 0;
  virtual bool isFocused() = 0;
  virtual bool isFullscreen() = 0;
  virtual bool isIgnoreMouseEvents() = 0;
  virtual bool isMaximised() = 0;
  virtual bool isMinimised() = 0;
  virtual bool isNormal() = 0;
  virtual bool isVisible() = 0;
  virtual void maximise() = 0;
  virtual void minimise() = 0;
  // On the calling thread.
  virtual void* nativeWindow() = 0;
  // On the calling thread: a listener for that type now exists.
  virtual void on(WindowEventType type) = 0;
  virtual void openContextMenu(const std::shared_ptr<Menu>& menu, const ContextMenuData& data) = 0;
  virtual void openDevTools() = 0;
  virtual void paste() = 0;
  virtual Rect physicalBounds() = 0;
  virtual std::pair<int64_t, int64_t> position() = 0;
  virtual Status print() = 0;
  virtual void redo() = 0;
  virtual std::pair<int64_t, int64_t> relativePosition() = 0;
  virtual void reload() = 0;
  virtual void run() = 0;
  virtual void selectAll() = 0;
  virtual void setAlwaysOnTop(bool on) = 0;
  virtual void setBackgroundColour(RGBA colour) = 0;
  virtual void setBounds(Rect bounds) = 0;
  virtual void setCloseButtonState(ButtonState state) = 0;
  virtual void setContentProtection(bool on) = 0;
  virtual void setEnabled(bool on) = 0;
  virtual void setFrameless(bool on) = 0;
  virtual void setFullscreenButtonState(ButtonState state) = 0;
  virtual void setHTML(const std::string& html) = 0;
  virtual void setIgnoreMouseEvents(bool on) = 0;
  virtual void setMaxSize(int64_t width, int64_t height) = 0;
  virtual void setMaximiseButtonState(ButtonState state) = 0;
  virtual void setMenu(const std::shared_ptr<Menu>& menu) = 0;
  virtual void setMinSize(int64_t width, int64_t height) = 0;
  virtual void setMinimiseButtonState(ButtonState state) = 0;
  virtual void setNonClientHitTestRegions(const std::vector<nonClientHitTestRegion>& regions) = 0;
  virtual void setPhysicalBounds(Rect bounds) = 0;
  virtual void setPosition(int64_t x, int64_t y) = 0;
  virtual void setRelativePosition(int64_t x, int64_t y) = 0;
  virtual void setResizable(bool on) = 0;
  virtual void setSize(int64_t width, int64_t height) = 0;
  virtual void setTitle(const std::string& title) = 0;
  virtual void setURL(const std::string& url) = 0;
  virtual void setZoom(double zoom) = 0;
  virtual void show() = 0;
  virtual void showMenuBar() = 0;
  virtual std::pair<int64_t, int64_t> size() = 0;
  virtual void snapAssist() = 0;
  virtual Status startDrag() = 0;
  virtual Status startResize(const std::string& edge) = 0;
  virtual void toggleMenuBar() = 0;
  virtual void undo() = 0;
  virtual void unfullscreen() = 0;
  virtual void unmaximise() = 0;
  virtual void unminimise() = 0;
  virtual int64_t width() = 0;
  virtual void zoom() = 0;
  virtual void zoomIn() = 0;
  virtual void zoomOut() = 0;
  virtual void zoomReset() = 0;
  // The embedded chrome of a half whose web view can be composition-hosted: fills the owner's
  // window pieces (its web view host, handle, sample, mouse router, capture, foreground and focus;
  // see EmbeddedChromeOwner) and answers true. False: the half hosts no web view of that kind.
  virtual bool embeddedChrome(EmbeddedChromeOwner& /*owner*/) { return false; }
};

// How the rest of the system holds a window.
class Window {
 public:
  virtual ~Window() = default;
  virtual void AttachModal(Window& modal) = 0;
  virtual Rect Bounds() = 0;
  virtual void Center() = 0;
  virtual void Close() = 0;
  virtual void DisableSizeConstraints() = 0;
  virtual void DispatchDravoEvent(const std::shared_ptr<CustomEvent>& event) = 0;
  virtual bool EmitEvent(const std::string& name, std::vector<std::any> data) = 0;
  virtual void EnableSizeConstraints() = 0;
  virtual void Error(const std::string& message) = 0;
  virtual void ExecJS(const std::string& script) = 0;
  virtual void Flash(bool enabled) = 0;
  virtual void Focus() = 0;
  virtual void ForceReload() = 0;
  virtual Window& Fullscreen() = 0;
  virtual LRTB GetBorderSizes() = 0;
  virtual std::pair<std::optional<application::Screen>, Status> GetScreen() = 0;
  virtual double GetZoom() = 0;
  virtual void HandleKeyEvent(const std::string& accelerator) = 0;
  virtual void HandleMessage(const std::string& message) = 0;
  virtual void HandleWindowEvent(WindowEventType type) = 0;
  virtual int64_t Height() = 0;
  virtual Window& Hide() = 0;
  virtual void HideMenuBar() = 0;
  virtual uint64_t ID() const = 0;
  virtual void Info(const std::string& message) = 0;
  virtual void InitiateFrontendDropProcessing(const std::vector<std::string>& files, int64_t x, int64_t y) = 0;
  virtual bool IsFocused() = 0;
  virtual bool IsFullscreen() = 0;
  virtual bool IsIgnoreMouseEvents() = 0;
  virtual bool IsMaximised() = 0;
  virtual bool IsMinimised() = 0;
  virtual bool IsVisible() = 0;
  virtual Window& Maximise() = 0;
  virtual Window& Minimise() = 0;
  virtual std::string Name() const = 0;
  virtual void* NativeWindow() = 0;
  virtual std::function<void()> OnWindowEvent(WindowEventType type, WindowEventCallback callback) = 0;
  virtual void OpenContextMenu(const ContextMenuData& data) = 0;
  virtual void OpenDevTools() = 0;
  virtual std::pair<int64_t, int64_t> Position() = 0;
  virtual Status Print() = 0;
  virtual std::function<void()> RegisterHook(WindowEventType type, WindowEventCallback callback) = 0;
  virtual std::pair<int64_t, int64_t> RelativePosition() = 0;
  virtual void Reload() = 0;
  virtual bool Resizable() = 0;
  virtual void Restore() = 0;
  virtual void Run() = 0;
  virtual Window& SetAlwaysOnTop(bool on) = 0;
  virtual Window& SetBackgroundColour(RGBA colour) = 0;
  virtual void SetBounds(Rect bounds) = 0;
  virtual Window& SetCloseButtonState(ButtonState state) = 0;
  virtual Window& SetContentProtection(bool on) = 0;
  virtual void SetEnabled(bool on) = 0;
  virtual Window& SetFrameless(bool on) = 0;
  virtual Window& SetFullscreenButtonState(ButtonState state) = 0;
  virtual Window& SetHTML(const std::string& html) = 0;
  virtual Window& SetIgnoreMouseEvents(bool on) = 0;
  virtual Window& SetMaxSize(int64_t width, int64_t height) = 0;
  virtual Window& SetMaximiseButtonState(ButtonState state) = 0;
  virtual void SetMenu(std::shared_ptr<Menu> menu) = 0;
  virtual Window& SetMinSize(int64_t width, int64_t height) = 0;
  virtual Window& SetMinimiseButtonState(ButtonState state) = 0;
  virtual void SetPosition(int64_t x, int64_t y) = 0;
  virtual Window& SetRelativePosition(int64_t x, int64_t y) = 0;
  virtual Window& SetResizable(bool on) = 0;
  virtual Window& SetScreen(const std::optional<application::Screen>& screen) = 0;
  virtual Window& SetSize(int64_t width, int64_t height) = 0;
  virtual Window& SetTitle(const std::string& title) = 0;
  virtual Window& SetURL(const std::string& url) = 0;
  virtual Window& SetZoom(double zoom) = 0;
  virtual Window& Show() = 0;
  virtual void ShowMenuBar() = 0;
  virtual std::pair<int64_t, int64_t> Size() = 0;
  virtual void SnapAssist() = 0;
  virtual void ToggleFrameless() = 0;
  virtual void ToggleFullscreen() = 0;
  virtual void ToggleMaximise() = 0;
  virtual void ToggleMenuBar() = 0;
  virtual void UnFullscreen() = 0;
  virtual void UnMaximise() = 0;
  virtual void UnMinimise() = 0;
  virtual int64_t Width() = 0;
  virtual void Zoom() = 0;
  virtual void ZoomIn() = 0;
  virtual void ZoomOut() = 0;
  virtual Window& ZoomReset() = 0;
  virtual void copy() = 0;
  virtual void cut() = 0;
  virtual void delete_() = 0;
  virtual void handleDragAndDropMessage(const std::vector<std::string>& files, const std::optional<DropTargetDetails>& target) = 0;
  virtual void paste() = 0;
  virtual void redo() = 0;
  virtual void selectAll() = 0;
  virtual bool shouldUnconditionallyClose() = 0;
  virtual void undo() = 0;
};

// Producers off the UI thread wait while a window's page-script queue holds this many.
inline constexpr size_t kEventQueueBound = 64;
// A window holds at most this many scripts until its page runtime announces itself; a script
// past them is dropped, and reported through the window's errors.
inline constexpr size_t kPendingScriptBound = 1024;
// An event whose JSON form is longer than this is parked with the payload store, once there is
// one, instead of travelling inside a script.
inline constexpr size_t kInlineEventBytes = 8192;

// The start-up gate of one platform window: the first navigation happens once, only after the
// product document was installed successfully and request cancellation is ready, and never
// for a destroyed window.
class windowsProductStartup {
 public:
  windowsProductStartup(std::function<bool()> closed, std::function<void()> navigate)
      : closed_(std::move(closed)), navigate_(std::move(navigate)) {}
  // The first call wins.
  void productCompleted(bool ok);
  void cancellationReady();

 private:
  std::mutex mu_;
  std::function<bool()> closed_;
  std::function<void()> navigate_;
  bool product_done_ = false;  // guarded by mu_
  bool product_ok_ = false;    // guarded by mu_
  bool navigated_ = false;     // guarded by mu_
};

// The window incarnation as owner of resources.
struct windowResourceOrigin {
  App* app = nullptr;
  WebviewWindow* window = nullptr;
  uint64_t generation = 0;
};

class WebviewWindow final : public Window, public std::enable_shared_from_this<WebviewWindow> {
 public:
  // Makes a window for `app` (which may be null), filling the empty options. Ids come from one
  // process-wide counter: 1 for the first window, never reused.
  static std::shared_ptr<WebviewWindow> newWindowWithApp(App* app, WebviewWindowOptions options);
  static uint64_t getWindowID();
  ~WebviewWindow() override;

  // Identity and logging.
  uint64_t ID() const override { return id_; }
  std::string Name() const override;
  void Info(const std::string& message) override;
  // Logged through the application's error handling as "in window '<name>': <message>".
  void Error(const std::string& message) override;
  bool EmitEvent(const std::string& name, std::vector<std::any> data) override;
  void addCancellationFunction(std::function<void()> cancel);
  void SetMenu(std::shared_ptr<Menu> menu) override;

  // Life cycle.
  void Run() override;
  Window& Show() override;
  Window& Hide() override;
  void Close() override;
  // The shutdown's own close, on the UI thread: the closing hooks and, unless one vetoes it, the
  // window's destruction run before this returns.
  void CloseForShutdown();
  bool isDestroyed() const;
  void markAsDestroyed();
  // On the UI thread as the application's loop ends: ends the platform half (webviewWindowImpl::end)
  // for good. The window then has no half to reach, and no later Run makes another.
  void EndPlatformHalf();
  void destroy();
  int CloseLatch() const { return unconditionally_close_.load(); }

  // Events and key bindings.
  std::pair<std::function<void()>, std::function<DispatchReceipt()>> OnWindowEventWithDispatchReceipt(WindowEventType type,
                                                                                                      WindowEventCallback callback);
  std::function<void()> OnWindowEvent(WindowEventType type, WindowEventCallback callback) override;
  std::pair<std::function<void()>, std::function<DispatchReceipt()>> RegisterHookWithDispatchReceipt(WindowEventType type,
                                                                                                     WindowEventCallback callback);
  std::function<void()> RegisterHook(WindowEventType type, WindowEventCallback callback) override;
  void HandleWindowEvent(WindowEventType type) override;
  void handleDragAndDropMessage(const std::vector<std::string>& files, const std::optional<DropTargetDetails>& target) override;
  WebviewWindow& RegisterKeyBinding(const std::string& accelerator, KeyBindingCallback callback);
  void addMenuBinding(const std::string& accelerator, std::shared_ptr<MenuItem> item);
  void removeMenuBinding(const std::string& accelerator);
  bool processKeyBinding(const std::string& accelerator);
  void HandleKeyEvent(const std::string& accelerator) override;

  // Page messages and scripts.
  void HandleMessage(const std::string& message) override;
  void handleNonClientRegionMessage(const std::string& text);
  void ExecJS(const std::string& script) override;
  void DispatchDravoEvent(const std::shared_ptr<CustomEvent>& event) override;
  bool enqueueEventJS(const std::string& script);
  void drainEventQueue();
  void closeEventQueue();
  size_t eventQueueHigh() const;
  void InitiateFrontendDropProcessing(const std::vector<std::string>& files, int64_t x, int64_t y) override;
  void HandleDragEnter();
  void HandleDragOver(int64_t x, int64_t y);
  void HandleDragLeave();

  // Operations.
  void AttachModal(Window& modal) override;
  Rect Bounds() override;
  void Center() override;
  void DisableSizeConstraints() override;
  void EnableSizeConstraints() override;
  void Flash(bool enabled) override;
  void Focus() override;
  void ForceReload() override;
  Window& Fullscreen() override;
  LRTB GetBorderSizes() override;
  std::pair<std::optional<application::Screen>, Status> GetScreen() override;
  double GetZoom() override;
  int64_t Height() override;
  void HideMenuBar() override;
  bool IsFocused() override;
  bool IsFullscreen() override;
  bool IsIgnoreMouseEvents() override;
  bool IsMaximised() override;
  bool IsMinimised() override;
  bool IsVisible() override;
  Window& Maximise() override;
  Window& Minimise() override;
  void* NativeWindow() override;
  void OpenContextMenu(const ContextMenuData& data) override;
  void OpenDevTools() override;
  std::pair<int64_t, int64_t> Position() override;
  Status Print() override;
  std::pair<int64_t, int64_t> RelativePosition() override;
  void Reload() override;
  bool Resizable() override;
  void Restore() override;
  Window& SetAlwaysOnTop(bool on) override;
  Window& SetBackgroundColour(RGBA colour) override;
  void SetBounds(Rect bounds) override;
  Window& SetCloseButtonState(ButtonState state) override;
  Window& SetContentProtection(bool on) override;
  void SetEnabled(bool on) override;
  Window& SetFrameless(bool on) override;
  Window& SetFullscreenButtonState(ButtonState state) override;
  Window& SetHTML(const std::string& html) override;
  Window& SetIgnoreMouseEvents(bool on) override;
  Window& SetMaxSize(int64_t width, int64_t height) override;
  Window& SetMaximiseButtonState(ButtonState state) override;
  Window& SetMinSize(int64_t width, int64_t height) override;
  Window& SetMinimiseButtonState(ButtonState state) override;
  void SetPosition(int64_t x, int64_t y) override;
  Window& SetRelativePosition(int64_t x, int64_t y) override;
  Window& SetResizable(bool on) override;
  Window& SetScreen(const std::optional<application::Screen>& screen) override;
  Window& SetSize(int64_t width, int64_t height) override;
  Window& SetTitle(const std::string& title) override;
  Window& SetURL(const std::string& url) override;
  Window& SetZoom(double zoom) override;
  void ShowMenuBar() override;
  std::pair<int64_t, int64_t> Size() override;
  void SnapAssist() override;
  void ToggleFrameless() override;
  void ToggleFullscreen() override;
  void ToggleMaximise() override;
  void ToggleMenuBar() override;
  void UnFullscreen() override;
  void UnMaximise() override;
  void UnMinimise() override;
  int64_t Width() override;
  void Zoom() override;
  void ZoomIn() override;
  void ZoomOut() override;
  Window& ZoomReset() override;
  void copy() override;
  void cut() override;
  void delete_() override;
  void paste() override;
  void redo() override;
  void selectAll() override;
  bool shouldUnconditionallyClose() override { return unconditionally_close_.load() != 0; }
  void undo() override;
  Rect PhysicalBounds();
  void SetPhysicalBounds(Rect bounds);
  Status startDrag();
  Status startResize(const std::string& edge);

  // A copy of the options as they stand.
  WebviewWindowOptions options() const;
  App* nativeOriginApp() const { return app_; }
  const windowResourceOrigin& resourceOrigin() const { return origin_; }
  uint64_t sourceGeneration() const { return origin_.generation; }
  NativeWindowInvalidation NativeWindowInvalidationSnapshot() const { return invalidation_.snapshot(); }
  // The application's shutdown reached this window's native origin: invalidated, shutting
  // down, its inventory unknown.
  void StopNativeOrigin();
  // An event this window raises, counted in flight until its completion runs; none when the
  // routing refuses it (a native-origin event of an ordinary window marks the inventory unknown).
  std::optional<windowEvent> acquireOriginEvent(WindowEventType event_id, uint8_t origin, bool terminal);
  // The target of an event of this window, as the application's handler sees it.
  bool OriginDeliverable(const windowEvent& event);
  // Asks for a lease on the web view's composited chrome: the acquisition's checked stages run on
  // the UI thread and the caller waits. A window whose web view is not composition-hosted (or
  // that has none) is refused at "acquire-sample" with "composition-unavailable".
  Result<std::shared_ptr<EmbeddedChromeLease>> AcquireEmbeddedChrome();
  // The chrome geometry of the window's web view, on the UI thread: its composition's
  // observation, the window's client rectangle, DPI and owner epoch. The observation's error
  // comes with the filled sample; "chrome owner unavailable" (no web view, or destroyed) and
  // "chrome client bounds unavailable" with an empty one.
  std::pair<EmbeddedChromeSample, std::optional<kiv::Error>> SampleEmbeddedChrome();
  // Forwards a mouse message into the composition when it is ready; false without one.
  bool RouteEmbeddedChromeMouse(uint32_t message, uintptr_t wparam, intptr_t lparam);
  // Makes the web view's background transparent for the chrome: "composition unavailable"
  // without a ready composition.
  Status TransparentEmbeddedChrome();
  // True while the window holds no lease, or its lease is closed with nothing pending.
  bool embeddedChromeDrained() const;
  // The window's lease, read under the resource-state lock (none: no lease).
  std::shared_ptr<EmbeddedChromeLeaseCore> embeddedChrome() const;
  // Forgets `lease` when it is drained and still the window's.
  void detachEmbeddedChrome(EmbeddedChromeLeaseCore* lease);
  // The window's resources or its product document ended: the lease, if any, is restricted at
  // once (closing, no live layout) and closed on the UI thread without waiting.
  void retireEmbeddedChrome();
  // Marks the origin events' count as no longer to be trusted.
  void MarkOriginInventoryUnknown();
  // Origin events handed out and not yet completed, and whether that count can be trusted.
  std::pair<uint64_t, bool> OriginEventsInFlight() const;
  webviewWindowImpl* impl() const { return impl_.get(); }
  bool ResourceAcquisitionClosed() const;
  // The window's resource-state lock, and whether acquisition is closed under it.
  std::unique_lock<std::mutex> LockResourceState() const { return std::unique_lock(resource_mu_); }
  bool ResourceStateClosedLocked() const { return resources_closed_; }
  // Marks the window's resources as no longer accounted for (an event delivered inline that
  // could not be parked, or a window whose origin is not exact), as one counted change.
  void markResourceUnknown();
  bool ResourceUnknown() const;
  // Closes the window's resource acquisition (later page events are dropped); repeatable.
  void closeResourceAcquisition();
  // Closes resource acquisition, drops the window's resources, then runs `next` unless the
  // window is destroyed by then.
  void completeOriginalWindowClose(std::function<void()> next);

  // Sends the event of `type` raised by this window into the application's window-event queue,
  // unless the window is destroyed.
  void RaiseOriginEvent(WindowEventType type);

 private:
  WebviewWindow(App* app, uint64_t id, WebviewWindowOptions options);
  bool live() const;
  // Runs f on the UI thread and waits (inline on the UI thread or without an application).
  void OnUI(const std::function<void()>& f) const;
  template <class T>
  T OnUIResult(std::function<T()> f) const;
  void setupEventMapping();
  std::map<std::string, KeyBindingCallback> processKeyBindingOptions(const std::map<std::string, KeyBindingCallback>& bindings);
  void ClosingListener();
  // Runs the hooks, then, unless one vetoed, `approved`, the listeners (each on a task of its
  // own) and the page's event.
  void RunWindowEvent(WindowEventType type, const std::function<void()>& approved = {});
  void RuntimeReady();
  bool OnUIThread() const;
  // A fresh owner for one acquisition: the window's resource state, lease slot, dispatch and
  // settlement, with the platform half's pieces when it has a web view (false: it has none).
  std::pair<std::shared_ptr<EmbeddedChromeOwner>, bool> NewEmbeddedChromeOwner();
  // The application's drain of the window's resources, and the window's embedded chrome.
  bool OriginalResourcesDrained() const;
  Status WaitOriginalResources(const kiv::Context& ctx) const;

  App* app_;
  nativeWindowInvalidationState invalidation_;  // set up once, when the window is made
  windowResourceOrigin origin_;
  const uint64_t id_;

  mutable std::mutex options_mu_;
  WebviewWindowOptions options_;  // guarded by options_mu_; Hidden also by hidden_lock_
  mutable std::shared_mutex hidden_lock_;
  int64_t saved_min_width_ = 0, saved_min_height_ = 0, saved_max_width_ = 0, saved_max_height_ = 0;  // UI thread
  bool constraints_saved_ = false;                                                                // UI thread

  std::unique_ptr<webviewWindowImpl> impl_;  // set once by Run, on the UI thread
  std::atomic<bool> has_impl_{false};
  std::atomic<bool> impl_ended_{false};  // set by EndPlatformHalf

  mutable std::shared_mutex destroyed_lock_;
  bool destroyed_ = false;  // guarded by destroyed_lock_
  std::atomic<int> unconditionally_close_{0};

  // The routing of the events this window raises. Every window stays ordinary: nothing here
  // attaches one.
  struct nativeOriginRouting {
    uint8_t mode = 0;  // 0 ordinary, 1 attached
    bool attached = false;
    bool ordinaryOpen = true;
    bool terminalAcquired = false;
    bool terminalDelivered = false;
    bool shuttingDown = false;
    uint64_t inFlight = 0;
    bool inventoryUnknown = false;
  };
  mutable std::mutex origin_mu_;
  nativeOriginRouting native_origin_;  // guarded by origin_mu_

  mutable std::mutex resource_mu_;
  bool resources_closed_ = false;  // guarded by resource_mu_
  bool resources_unknown_ = false; // guarded by resource_mu_
  bool destroy_started_ = false;   // guarded by resource_mu_
  std::shared_ptr<EmbeddedChromeLeaseCore> embedded_chrome_;  // guarded by resource_mu_

  using EventTable = std::map<WindowEventType, std::vector<std::shared_ptr<WindowEventListener>>>;
  // Adds a hook or a listener to its table; the cancel closes its dispatch state and removes it.
  std::pair<std::function<void()>, std::function<DispatchReceipt()>> AddRegistration(EventTable WebviewWindow::*table,
                                                                                     std::shared_mutex WebviewWindow::*lock,
                                                                                     WindowEventType type, WindowEventCallback callback);
  // The registrations of a type, each with a delivery acquired on its dispatch state.
  static std::vector<std::pair<std::shared_ptr<WindowEventListener>, std::function<void()>>> AcquireRegistrations(
      const EventTable& table, std::shared_mutex& lock, WindowEventType type);

  std::shared_mutex listeners_lock_;
  EventTable listeners_;  // guarded by listeners_lock_
  std::shared_mutex hooks_lock_;
  EventTable hooks_;  // guarded by hooks_lock_
  std::shared_mutex cancellers_lock_;
  std::vector<std::function<void()>> cancellers_;  // guarded by cancellers_lock_
  std::shared_mutex key_bindings_lock_;
  std::map<std::string, KeyBindingCallback> key_bindings_;  // guarded by key_bindings_lock_
  std::shared_mutex menu_bindings_lock_;
  std::map<std::string, std::shared_ptr<MenuItem>> menu_bindings_;  // guarded by menu_bindings_lock_

  mutable std::mutex event_queue_mu_;
  std::condition_variable event_queue_cond_;
  std::deque<std::string> event_queue_;  // guarded by event_queue_mu_
  bool event_draining_ = false;          // guarded by event_queue_mu_
  bool event_queue_closed_ = false;      // guarded by event_queue_mu_
  size_t event_queue_high_ = 0;          // guarded by event_queue_mu_

  std::mutex pending_js_mu_;
  bool runtime_loaded_ = false;          // guarded by pending_js_mu_
  std::vector<std::string> pending_js_;  // guarded by pending_js_mu_
  // Holds script until the runtime is ready; false when the runtime is ready (nothing held).
  // A script past kPendingScriptBound is dropped and reported.
  bool HoldUntilReady(std::string script);
};

// The document-created script of an HTML window: `js`, then, when `css` is not empty, a
// DOMContentLoaded listener that appends a style element holding the CSS. The CSS travels as a
// JSON string literal, so quotes, backslashes and line breaks in it stay text.
std::string DocumentCreatedScript(const std::string& js, const std::string& css);

// The event's JSON form: {"name":..,"data":..,"sender":..}, "sender" left out when empty; the
// empty text when the data has no JSON form.
std::string ToJSON(const CustomEvent& event);

// The kind, lower-cased, and the rectangle of a valid region; "invalid rectangle" or
// "unknown region kind \"<kind>\"".
Result<nonClientHitTestRegion> normaliseNonClientHitTestRegion(const nonClientHitTestRegion& region);

}  // namespace kiv::shell::application

// The window shell's application object: one per process, made by New and run on the UI thread
// by Run, which starts the registered services, runs the platform application's loop and
// returns when it ends. Shutdown runs once, on the UI thread: the shutdown tasks in order, the
// product's shutdown settlement (retried every 50 ms), the services in reverse order, a wait of
// at most 5 s for the windows' resources to drain, then the final step that ends the loop.
#pragma once

#include <atomic>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <map>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/clock/clock.h"
#include "base/context/context.h"
#include "base/error/error.h"
#include "base/sync/queue.h"
#include "base/sync/signal.h"
#include "base/sync/worker_group.h"
#include "shell/application/diagnostics.h"
#include "shell/application/dialog.h"
#include "shell/application/dispatch.h"
#include "shell/application/accelerator.h"
#include "shell/application/application_event.h"
#include "shell/application/bindings.h"
#include "shell/application/clipboard.h"
#include "shell/application/event_payload.h"
#include "shell/application/events.h"
#include "shell/application/global_shortcut.h"
#include "shell/application/managers.h"
#include "shell/application/menu.h"
#include "shell/application/native_currentness.h"
#include "shell/application/opener_posix.h"
#include "shell/application/runtime_call.h"
#include "shell/application/screen.h"
#include "shell/application/served_queue.h"
#include "shell/application/single_instance.h"
#include "shell/application/signal_handler_posix.h"
#include "shell/application/single_instance_posix.h"
#include "shell/application/stream_manager.h"
#include "shell/application/system_tray.h"
#include "shell/application/updater_host.h"
#include "shell/application/window_event.h"
#include "shell/application/window_manager.h"
#include "shell/webview/request.h"

namespace kiv::shell::application {

// The page runtime module served at "/dravo/runtime.js" (streams and the call transport),
// embedded when the shell is built.
std::string_view RuntimeScriptBytes();

// What a service's options say.
struct ServiceOptions {
  std::string Name;
  std::string Route;
  // The service's own error form for its bound methods' failures; none: the application's.
  ErrorMarshaller MarshalError;
};

// Every service instance derives from this; it may also implement any of the interfaces below.
class ServiceInstance {
 public:
  virtual ~ServiceInstance() = default;
};
class ServiceWithName {
 public:
  virtual ~ServiceWithName() = default;
  virtual std::string ServiceName() const = 0;
};
class ServiceWithStartup {
 public:
  virtual ~ServiceWithStartup() = default;
  virtual Status ServiceStartup(const Context& ctx, const ServiceOptions& options) = 0;
};
class ServiceWithShutdown {
 public:
  virtual ~ServiceWithShutdown() = default;
  virtual Status ServiceShutdown() = 0;
};

struct Service {
  std::shared_ptr<ServiceInstance> instance;
  ServiceOptions options;
  ServiceInstance* Instance() const { return instance.get(); }
};

// The name of a service: its options' Name when not empty, else what ServiceName gives, else
// the type name of the instance.
std::string getServiceName(const Service& service);

class Window;
class WebviewWindow;
class webviewWindowImpl;

// Where a page message came from, as the web view tells it.
struct OriginInfo {
  std::string Origin;
  std::string TopOrigin;
  bool IsMainFrame = false;
};

// Queue elements of the native side.
struct windowMessage {
  uint64_t windowId = 0;
  std::string message;
  std::shared_ptr<OriginInfo> originInfo;
};
struct windowKeyEvent {
  uint64_t windowId = 0;
  std::string acceleratorString;
};
struct dragAndDropMessage {
  uint64_t windowId = 0;
  std::vector<std::string> filenames;
  int64_t X = 0;
  int64_t Y = 0;
  std::optional<DropTargetDetails> DropTarget;
};
// Delivery by window id, or to the window that raised the event.
inline constexpr uint8_t kOriginById = 0, kOriginRouted = 1, kOriginWindow = 2;
struct windowEvent {
  uint64_t WindowID = 0;
  WindowEventType EventID = 0;
  uint8_t origin = kOriginById;
  std::shared_ptr<WebviewWindow> target;
  uint64_t sourceGeneration = 0;
  bool terminal = false;
  std::function<void()> complete;
};

// A page's request for the application's origin, as its window hands it on.
struct webViewAssetRequest {
  std::shared_ptr<webview::Request> Request;
  uint64_t windowId = 0;
  std::string windowName;
  // The window's document that made the request and, for a bound-method call the window read
  // whole as it came, its call id (empty: none known).
  uint64_t document = 0;
  std::string call_id;
};

inline constexpr size_t kWindowMessageQueueCapacity = 64;
// Asset requests queued, and served at once at most, per window: one window's flood never holds
// up another window's requests.
inline constexpr size_t kAssetRequestQueueCapacity = 256;
// Cancellations of page calls are served apart from the asset requests, so that one never waits
// behind the calls it would end; they are quick, and this many are served at once at most per
// window.
inline constexpr size_t kCallCancelHandlers = 8;
inline constexpr size_t kWindowEventQueueCapacity = 5;
inline constexpr size_t kWindowKeyEventQueueCapacity = 5;
inline constexpr size_t kDragAndDropQueueCapacity = 5;
inline constexpr size_t kApplicationEventQueueCapacity = 5;

class WebviewWindow;

// The document a window's web view is given before its first navigation: the policy that keeps
// it on that document (given the URL, whether it is a redirect and the document epoch), the
// script it runs before the page's own, the entry of its native messages (the message and the
// document URL it came from) and the operation that gives it up.
struct WindowsDocumentHook {
  std::function<bool(const std::string& url, bool redirected, uint64_t navigation_id)> Navigate;
  std::string Source;
  std::function<void(const std::string& message, const std::string& document_url)> Message;
  std::function<void()> Invalidate;
};

struct WindowsOptions {
  // Called with each web-view window as its web view is set up, before its first navigation.
  std::function<Result<WindowsDocumentHook>(WebviewWindow&)> WebviewPreNavigationHook;
  std::string WndClass;  // default "DravoWebviewWindow"
  bool DisableQuitOnLastWindowClosed = false;
  // The web views' data folder (their storage below "data", their cache below "cache"); empty:
  // the folder named as the program in the user's application data.
  std::string WebviewUserDataPath;
};

// A message transport of the program's own: started with the application's runtime-call
// processor when the application is made, stopped at shutdown; its page client is served as
// "/dravo/transport.js".
// The program's documents: every request of a window's page for the application's own origin
// ("dravo://localhost") that the shell does not answer itself goes to Handler, which writes the
// response; none: the shell serves no documents.
struct AssetOptions {
  std::function<void(webview::Request& request)> Handler;
};

class Transport {
 public:
  virtual ~Transport() = default;
  virtual Status Start(const Context& ctx, MessageProcessor& processor) = 0;
  virtual Status Stop() = 0;
  virtual std::string JSClient() const = 0;
};

struct Options {
  std::string Name;         // default "My Dravo Application"
  std::string Description;  // default "An application written using Dravo"
  std::vector<uint8_t> Icon;
  WindowsOptions Windows;
  std::vector<Service> Services;
  LogSink Logger;  // none: the default logger at LogLevel
  int LogLevel = kLevelInfo;
  std::function<void(const PanicDetails&)> PanicHandler;
  std::function<void()> OnShutdown;
  std::function<Status()> ShutdownSettlement;
  std::function<void()> PostShutdown;
  std::function<bool()> ShouldQuit;
  // Leaves SIGINT to the platform's default instead of quitting the application cleanly.
  bool DisableDefaultSignalHandler = false;
  std::function<void(const std::string&)> WarningHandler;
  std::function<void(const Error&)> ErrorHandler;
  AssetOptions Assets;
  // The program's own message transport; none: page messages reach RawMessageHandler.
  std::shared_ptr<application::Transport> Transport;
  // None: several instances may run.
  std::shared_ptr<SingleInstanceOptions> SingleInstance;
  // Page messages that are not the shell's own ("dravo:...").
  std::function<void(Window&, const std::string&, const OriginInfo&)> RawMessageHandler;
  // Application-wide key bindings, by accelerator text.
  std::map<std::string, KeyBindingCallback> KeyBindings;
  // Further method ids of bound methods: alias id to bound id.
  std::map<uint32_t, uint32_t> BindAliases;
  // The error form of bound methods' failures, tried before the default one.
  ErrorMarshaller MarshalError;
};

// Fills the empty defaults of New.
Options WithDefaults(Options options);

// The shell's version text, as the start-up line gives it.
inline constexpr std::string_view kShellVersion = "v0.1.0-dev";

// What the program was built with: key and value of each build setting.
std::vector<std::pair<std::string, std::string>> BuildSettings();

// What the application stands on besides its options.
struct AppDeps {
  Clock* clock = &SystemClock();
  // Makes the platform application on the thread that runs the loop (the UI thread).
  std::function<std::unique_ptr<platformApp>(class App&)> platform;
  // Whether the resources the windows' documents hold have drained (all windows). None: they
  // always have.
  std::function<bool()> resources_drained;
  // Makes the platform half of a window, on the UI thread, when the window runs. None: windows
  // never get one.
  std::function<std::unique_ptr<webviewWindowImpl>(WebviewWindow&)> window;
  // Makes the platform half of a message box, on the UI thread. None: no box is shown.
  std::function<std::unique_ptr<messageDialogImpl>()> message_dialog;
  // Makes the platform half of a file dialog, on the UI thread at the dialog's first show. None:
  // file dialogs fail "file dialogs are not available on this platform".
  FileDialogFactory file_dialog;
  // Makes the platform clipboard on first use, on the UI thread. None: the clipboard fails.
  std::function<std::unique_ptr<PlatformClipboard>()> clipboard;
  // The program that opens URLs and files with the desktop's default handler.
  std::string opener = kDefaultOpenerPath;
  // Makes the platform's hot keys on first need. None: global shortcuts fail as not running.
  std::function<std::unique_ptr<GlobalShortcutPlatform>(GlobalShortcutManager&)> global_shortcuts;
  // Makes the platform's notification-area icon of a tray when it starts. None: a started tray
  // shows nothing.
  std::function<std::unique_ptr<systemTrayImpl>(SystemTray&)> system_tray;
  // Where the single-instance lock lives. Empty: the platform's pipe namespace.
  std::string single_instance_dir;
  // Ends the process of a second instance with the code. None: flushes and ends it at once.
  std::function<void(int)> exit;
};

// The page-delivery listener of an application: hands every custom event to the windows'
// pages, one window after another, until the event is cancelled.
class EventIPCTransport final : public DravoEventListener {
 public:
  explicit EventIPCTransport(class App& app) : app_(app) {}
  void DispatchDravoEvent(const std::shared_ptr<CustomEvent>& event) override;

 private:
  class App& app_;
};

// The menu-click queue holds this many ids; a producer waits while it is full.
inline constexpr size_t kMenuClickQueueCapacity = 5;

class App {
 public:
  // The process's application: made on the first call, returned unchanged (options ignored)
  // on every later one.
  static App* New(Options options, AppDeps deps);
  // The process's application, or null before New.
  static App* Get();
  // An application of its own that is not published as the process's (tests make several).
  static std::unique_ptr<App> Make(Options options, AppDeps deps);

  App(const App&) = delete;
  App& operator=(const App&) = delete;
  ~App();

  // Runs the application on the calling thread until the loop ends. Refuses a second run, also
  // after a run whose services failed to start.
  Status Run();
  // Runs the platform's quit path on the UI thread and waits; nothing before Run.
  void Quit();
  // Adds a shutdown task (none is ignored); during a shutdown the task is queued to the UI
  // thread instead.
  void OnShutdown(std::function<void()> task);
  // Appends a service; only before Run (later ones are logged and dropped).
  void RegisterService(Service service);
  Options Config() const;
  const kiv::Context& Context() const { return ctx_; }
  int64_t GetPID() const { return pid_; }
  void SetIcon(const std::vector<uint8_t>& icon);
  void Hide();
  void Show();
  // Runs `runnable` now in the caller's task when the application is running, else keeps it
  // for the run to start.
  void runOrDeferToAppRun(std::function<void()> runnable);

  // Whether Run has reached its running state (never cleared).
  bool Running();
  // Runs task on a thread of its own, its panic handed to the panic handling.
  void StartTask(std::function<void()> task) { Go(std::move(task)); }

  // Queues a menu click for its own task (handleMenuItemClicked); blocks while the queue is full,
  // failing with ctx's error when ctx ends first.
  kiv::Status PostMenuClick(const kiv::Context& ctx, uint64_t id);
  // Runs the click of the item with that id, or warns "MenuItem #<id> not found".
  void handleMenuItemClicked(uint64_t id);

  // The queues of the native side: each element is handled on a task of its own; a producer
  // waits while its queue is full (failing with ctx's error when ctx ends first). At most
  // kWindowMessageQueueCapacity page messages are handled at once: the next one is taken off
  // its queue only when one of them has ended, and a handler that ends goes on with the next
  // queued message itself. A producer on the UI thread never waits, as the handlers may wait for
  // that thread's loop: with the queue full, its messages wait in order behind the queue.
  kiv::Status PostWindowMessage(const kiv::Context& ctx, windowMessage message);
  // A page's request for the application's origin, served by ServeAsset on a task of the
  // application as PostWindowMessage serves messages: at most kAssetRequestQueueCapacity at
  // once, as many queued, for each window. A page call that cancels another (`cancel`) goes to a
  // queue of its own, never behind the calls it may end.
  kiv::Status PostAssetRequest(const kiv::Context& ctx, webViewAssetRequest request, bool cancel = false);
  // Takes the bound-method call of that window and document, by its call id, out of the queue it
  // waits in for a place, and serves it at once beside the cancellations: the call is refused as
  // cancelled before its method runs. False when no such call waits.
  bool CancelQueuedCall(uint64_t window_id, uint64_t document, const std::string& call_id);
  // Asset requests being served now, waiting in their queue, and posted by the UI thread while
  // the queue was full, waiting behind it (all windows).
  size_t AssetRequestsServed() const { return asset_requests_.Running(); }
  size_t AssetRequestsQueued() const { return asset_requests_.Queued(); }
  size_t AssetRequestsBacklogged() const { return asset_requests_.Backlogged(); }
  kiv::Status PostWindowKeyEvent(const kiv::Context& ctx, windowKeyEvent event);
  kiv::Status PostDragAndDrop(const kiv::Context& ctx, dragAndDropMessage message);
  // Under the application's own context.
  void PostWindowEvent(windowEvent event);
  void handleWindowMessage(const windowMessage& message);
  void handleWindowKeyEvent(const windowKeyEvent& event);
  void handleDragAndDropMessage(const dragAndDropMessage& message);
  void handleWindowEvent(windowEvent event);
  // Application events: each is handled by the EventManager on a task of its own.
  kiv::Status PostApplicationEvent(const kiv::Context& ctx, std::shared_ptr<ApplicationEvent> event);

  // The windows.
  WindowManager& window_manager() { return window_manager_; }
  // Takes the window out of the table when the table still holds this very window at its id.
  void removeOriginalWindow(WebviewWindow* window);
  // Makes the window's platform half (on the UI thread). Every half made is ended, on the UI
  // thread, when the loop ends.
  std::unique_ptr<webviewWindowImpl> MakeWindowImpl(WebviewWindow& window);

  // Custom events: emits through the processor; true when a hook cancelled the event.
  bool EmitEvent(const std::shared_ptr<CustomEvent>& event);
  EventProcessor& CustomEvents() { return custom_events_; }
  EventManager& Event() { return events_; }
  KeyBindingManager& KeyBinding() { return key_bindings_; }
  GlobalShortcutManager& GlobalShortcut() { return global_shortcuts_; }
  MessageProcessor& Processor() { return processor_; }
  // The bound service methods; filled while the services start.
  const Bindings& bindings() const { return bindings_; }
  ScreenManager& Screens() { return screens_; }
  // A message box of that type on this application's UI thread.
  MessageDialog NewMessageDialog(DialogType type) { return MessageDialog(type, dispatch_, deps_.message_dialog); }
  // The platform half of a new file dialog, shown on this application's UI thread.
  std::shared_ptr<FileDialogHalf> NewFileDialogHalf() { return std::make_shared<FileDialogHalf>(dispatch_, deps_.file_dialog); }
  // Answers one page request for the application's origin on the calling task: the
  // transport's path when it serves requests ("/dravo/runtime" by default), the shell's own
  // paths ("/dravo/transport.js", "/dravo/custom.js"), else the options' asset handler. The
  // request is closed when it returns.
  void ServeAsset(webview::Request& request);
  // "/dravo/eventpayload/<id>": the parked payload, once.
  void serveEventPayload(webview::Request& request, std::string_view id);
  ClipboardManager& Clipboard() { return clipboard_; }
  // The small managers of the application.
  BrowserManager& Browser() { return browser_manager_; }
  EnvironmentManager& Env() { return env_manager_; }
  DialogManager& Dialog() { return dialog_manager_; }
  // The host a self-updater of the shell stands on; none is configured in this system.
  updaterHost& Updater() { return updater_host_; }
  MenuManager& Menu() { return menu_manager_; }
  // The program that hands URLs and files to the desktop's default handler.
  const Opener& opener() const { return browser_; }
  // The application menu as the menu manager stores it; none until one is set.
  std::shared_ptr<application::Menu> applicationMenu() const;
  void setApplicationMenu(std::shared_ptr<application::Menu> menu);
  ContextMenuManager& ContextMenus() { return context_menus_; }
  SystemTrayManager& SystemTrays() { return system_trays_; }
  std::unique_ptr<systemTrayImpl> MakeSystemTrayImpl(SystemTray& tray);

  MainThreadDispatch& dispatch() { return dispatch_; }
  Clock& clock() const { return *clock_; }

  // The platform's quit path (a quit, an end-session, the last window closing): asks
  // ShouldQuit, then shuts down; the loop ends when the shutdown completes.
  void destroy();

  // Logging: info and debug are written later, in order, by a task of the application;
  // warnings and errors go to the program's handlers when set, else to the logger.
  void info(std::string line);
  void debug(std::string line);
  // Whether lines of that level reach a logger: a logger of the program's own gets them all, the
  // default one those at LogLevel and above.
  bool logs(int level) const { return options_.Logger || level >= options_.LogLevel; }
  void handleWarning(const std::string& text);
  void handleError(const Error& err);
  // Hands err, framed, to handleError and ends the process with exit code 1.
  [[noreturn]] void handleFatalError(const Error& err);
  // A caught panic: to PanicHandler when set (the process goes on), else fatal.
  void processPanic(const PanicDetails& details);
  // Called by Run before the platform application is made: with FRONTEND_DEVSERVER_URL set,
  // waits for the front-end dev server to answer (up to kDevServerTries GETs, a pause on the
  // application's clock after each failure); when it never does, the process ends fatally.
  Status preRun();
  // The last step of the final shutdown: tells the user the dev server's watcher goes on.
  void postQuit();
  // Prepares the console-signal handler unless the options disable it: while Run runs, a
  // SIGINT writes "Quitting application..." and quits the application.
  void setupSignalHandler(const Options& options);
  // Called by New: the info line "Build Info:" with the shell's version, the compiler and the
  // program's build settings.
  void logStartup();
  void handlePanic(std::exception_ptr e);

  // Native currentness. The first call makes the frontier; a later one closes it and leaves it
  // in place.
  void initNativeCurrentness();
  const std::shared_ptr<nativeCurrentnessFrontier>& nativeCurrentness() const { return native_currentness_; }
  // A change counted on the application's frontier; none without one.
  std::unique_ptr<nativepublication::Change> beginNativeCurrentness();
  // No caller can have a whole-frontier stamp of the application: always false.
  bool CaptureNativeCurrentness(nativepublication::Stamp* stamp);
  bool CaptureNativeInputLifetime(NativeInputLifetimeStamp* stamp);
  NativeActivity NativeActivitySnapshot() const { return native_activity_.snapshot(); }
  // Stops the windows' native origins at shutdown: the table is marked stopped and every window
  // in it has its origin invalidated and shutting down. No window is entered in the table in
  // this system, so the walk finds none.
  void stopNativeOrigins();
  bool NativeOriginsStopped() const;

  // Whether the resources of that window (none: of every window) have drained.
  bool originalResourcesDrained(const WebviewWindow* window = nullptr) const;
  // Closes the window's resource acquisition, drops its resource records and, while the table
  // still holds this very window at its id, the payloads parked under its id.
  void dropOriginalWindowResources(WebviewWindow& window);
  eventPayloadStore& EventPayloads() { return payloads_; }
  // The resource slots of the shell's endpoints.
  streamManager& Streams() { return *streams_; }
  // Registers or replaces the handler of a stream name (1-256 bytes; anything else is ignored).
  void HandleStream(const std::string& name, StreamHandler handler) { streams_->HandleStream(name, std::move(handler)); }
  // Closes the resource acquisition of every web-view window in the table (a snapshot): the first
  // shutdown task, and again once the services have stopped.
  void closeWindowResourceAcquisition();
  // Ok as soon as they have (checked at once, then every 5 ms), else
  // "dravo: original resource drain unresolved" when ctx ends first.
  Status waitOriginalResources(const kiv::Context& ctx, const WebviewWindow* window = nullptr) const;

 private:
  using Completion = std::function<void(bool)>;
  App(Options options, AppDeps deps);
  App(Options options, AppDeps deps, Clock* clock);
  App(Options options, AppDeps deps, Clock* clock, std::pair<kiv::Context, Canceler> ctx);

  Status startupService(const Service& service);
  void shutdownServices();
  void cleanup(std::vector<Completion> callbacks);
  void RunSettlementStep(std::vector<Completion> callbacks);
  void finishSettledShutdown(std::vector<Completion> callbacks);
  void StartDrainWait(std::vector<Completion> callbacks);
  void RunFinalStep(const std::vector<Completion>& callbacks);
  // Runs the task on a task of the application; false once they are closing (it throws when no
  // thread can be made).
  bool Go(std::function<void()> task);
  // Takes the single-instance lock; a second instance hands over and ends the process.
  void StartSingleInstance(const SingleInstanceOptions& options);
  // Hands the line to the log's writer task, starting one when none runs.
  void WriteLater(int level, std::string line);
  // Lines on their way to the logger: a stack that writers push onto without a lock and the
  // one log writer takes whole, newest first.
  struct LogLine {
    int level = 0;
    std::string text;
    LogLine* next = nullptr;
  };
  std::atomic<LogLine*> log_lines_{nullptr};
  std::atomic<bool> log_writing_{false};   // the log writer has started
  std::atomic<bool> log_sleeping_{false};  // the log writer sleeps on log_wake_
  std::atomic<uint32_t> log_wake_{0};      // advanced to wake the log writer
  std::atomic<size_t> log_queued_{0};      // lines queued and not yet written
  std::atomic<uint64_t> log_dropped_{0};   // lines dropped since the last count was written
  void WriteLines();

  Clock* clock_;
  std::shared_ptr<nativeCurrentnessFrontier> native_currentness_;
  nativeActivityState native_activity_;
  struct nativeWindowOriginTable {
    mutable std::mutex mu;
    std::map<uint64_t, std::weak_ptr<WebviewWindow>> owners;  // guarded by mu
    bool stopped = false;                                      // guarded by mu
  };
  nativeWindowOriginTable native_origins_;
  AppDeps deps_;
  kiv::Context ctx_;
  Canceler cancel_;
  mutable std::mutex options_mu_;
  Options options_;  // guarded by options_mu_ once the application is shared
  LogSink logger_;
  // The transport's handler around ServeShellAsset, when the transport serves page requests.
  std::function<void(webview::Request&)> asset_chain_;
  void ServeShellAsset(webview::Request& request);
  int64_t pid_;
  MainThreadDispatch dispatch_;
  std::unique_ptr<platformApp> impl_;  // set once by Run, on the UI thread
  std::atomic<bool> dev_server_in_use_{false};  // set by preRun, never cleared
  std::unique_ptr<SignalHandler> platformSignalHandler_;  // set by setupSignalHandler, or none

  std::mutex run_mu_;
  bool starting_ = false;                          // guarded by run_mu_
  bool running_ = false;                           // guarded by run_mu_
  std::vector<std::function<void()>> pending_run_;  // guarded by run_mu_

  std::mutex service_shutdown_mu_;
  std::vector<Service> started_;  // guarded by service_shutdown_mu_; services that started

  std::mutex shutdown_mu_;
  bool performing_shutdown_ = false;                // guarded by shutdown_mu_
  bool drain_failed_ = false;                       // guarded by shutdown_mu_
  std::vector<std::function<void()>> shutdown_tasks_;  // guarded by shutdown_mu_
  bool settlement_reported_ = false;                // UI thread only

  sync::BoundedQueue<uint64_t> menu_clicks_{kMenuClickQueueCapacity};
  void RunWindowMessageHandler(windowMessage& message);
  void RunAssetRequest(webViewAssetRequest& request);
  ServedQueue<windowMessage> window_messages_{kWindowMessageQueueCapacity, kWindowMessageQueueCapacity,
                                              [this](std::function<void()> task) { return Go(std::move(task)); },
                                              [this](windowMessage& m) { RunWindowMessageHandler(m); }};
  static uint64_t WindowOf(const webViewAssetRequest& r) { return r.windowId; }
  ServedQueue<webViewAssetRequest> asset_requests_{kAssetRequestQueueCapacity, kAssetRequestQueueCapacity,
                                                   [this](std::function<void()> task) { return Go(std::move(task)); },
                                                   [this](webViewAssetRequest& r) { RunAssetRequest(r); }, &WindowOf};
  ServedQueue<webViewAssetRequest> call_cancels_{kAssetRequestQueueCapacity, kCallCancelHandlers,
                                                 [this](std::function<void()> task) { return Go(std::move(task)); },
                                                 [this](webViewAssetRequest& r) { RunAssetRequest(r); }, &WindowOf};
  sync::BoundedQueue<windowEvent> window_events_{kWindowEventQueueCapacity};
  sync::BoundedQueue<windowKeyEvent> window_key_events_{kWindowKeyEventQueueCapacity};
  sync::BoundedQueue<dragAndDropMessage> drops_{kDragAndDropQueueCapacity};
  sync::BoundedQueue<std::shared_ptr<ApplicationEvent>> application_events_{kApplicationEventQueueCapacity};
  std::shared_ptr<Window> LookUpWindow(uint64_t id, std::vector<uint64_t>* ids) const;
  // The consumer of the page-delivery queue: each page-delivery listener in order, until the
  // event is cancelled.
  void DeliverToPages(const std::shared_ptr<CustomEvent>& event);
  std::mutex dravo_event_listener_mu_;
  std::vector<std::shared_ptr<DravoEventListener>> dravo_event_listeners_;  // guarded by dravo_event_listener_mu_
  template <class T, class H>
  void StartReader(sync::BoundedQueue<T>& queue, H handle);

  // Ends the platform half of every window that has one, on the UI thread while the dispatch
  // still runs: a window may outlive the application, its half's timers and toolkit objects
  // must not.
  void EndWindowHalves();
  std::mutex halves_mu_;
  std::vector<std::weak_ptr<WebviewWindow>> halves_;  // guarded by halves_mu_; windows given a half

  friend class WindowManager;
  friend class EventIPCTransport;
  mutable std::shared_mutex windows_lock_;
  std::map<uint64_t, std::shared_ptr<Window>> windows_;  // guarded by windows_lock_
  std::vector<std::function<void(Window&)>> window_created_callbacks_;  // set up before windows are made
  WindowManager window_manager_{*this};
  KeyBindingManager key_bindings_;
  ContextMenuManager context_menus_;
  SystemTrayManager system_trays_{this};
  MessageProcessor processor_{*this};
  Bindings bindings_{WrapMarshaller(options_.MarshalError, defaultMarshalError), options_.BindAliases,
                     [this](std::string line) { debug(std::move(line)); }};
  ScreenManager screens_;
  eventPayloadStore payloads_{*this};
  std::unique_ptr<streamManager> streams_ = std::make_unique<streamManager>(this);
  ClipboardManager clipboard_{dispatch_, deps_.clipboard};
  Opener browser_{[this](std::function<void()> task) { return Go(std::move(task)); }, deps_.opener};
  BrowserManager browser_manager_{*this};
  EnvironmentManager env_manager_{*this};
  DialogManager dialog_manager_{*this};
  updaterHost updater_host_{*this};
  MenuManager menu_manager_{*this};
  mutable std::mutex application_menu_mu_;
  std::shared_ptr<application::Menu> application_menu_;  // guarded by application_menu_mu_
  GlobalShortcutManager global_shortcuts_{GlobalShortcutDeps{
      .dispatch = &dispatch_,
      .make = deps_.global_shortcuts,
      .start = [this](std::function<void()> task) { return Go(std::move(task)); },
      .on_error = [this](const Error& err) { handleError(err); },
  }};

  std::unique_ptr<singleInstanceManager> single_instance_;  // before tasks_: its listener runs on them

  sync::WorkerGroup tasks_;  // the application's tasks; one thread each
  EventProcessor custom_events_;  // after tasks_: its drain runs on them
  EventManager events_;            // after custom_events_
};

// "dravo: original resource drain unresolved"
const Error& ErrOriginalResourceDrainUnresolved();
// "application is running or a previous run has failed"
const Error& ErrAppRunning();

}  // namespace kiv::shell::application

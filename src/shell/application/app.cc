#include "shell/application/app.h"
#include "shell/application/stream_endpoints.h"

#include <cxxabi.h>
#include <fmt/format.h>
#include <fmt/ranges.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <charconv>
#include <cstdlib>
#include <memory>
#include <stop_token>
#include <thread>
#include <typeinfo>
#include <utility>

#include "base/sync/select.h"
#include "platform/roots/roots.h"
#include "shell/application/dev_server.h"
#include "shell/application/http_transport.h"
#include "shell/application/menu.h"
#include "shell/application/window.h"

namespace kiv::shell::application {

KIV_DEFINE_SENTINEL(ErrOriginalResourceDrainUnresolved, "dravo: original resource drain unresolved")
KIV_DEFINE_SENTINEL(ErrAppRunning, "application is running or a previous run has failed")

namespace {

constexpr Duration kSettlementRetry = std::chrono::milliseconds(50);
constexpr Duration kDrainTick = std::chrono::milliseconds(5);
constexpr Duration kDrainDeadline = std::chrono::seconds(5);

std::atomic<App*> g_app{nullptr};
std::mutex g_new_mu;

std::string TypeName(const std::type_info& type) {
  int status = 0;
  char* demangled = abi::__cxa_demangle(type.name(), nullptr, nullptr, &status);
  std::string name = status == 0 && demangled != nullptr ? demangled : type.name();
  std::free(demangled);
  return name;
}

}  // namespace

std::string getServiceName(const Service& service) {
  if (!service.options.Name.empty()) return service.options.Name;
  ServiceInstance* instance = service.Instance();
  if (instance == nullptr) return "nullptr";
  if (auto* named = dynamic_cast<ServiceWithName*>(instance)) return named->ServiceName();
  return TypeName(typeid(*instance));
}

Options WithDefaults(Options options) {
  if (options.Name.empty()) options.Name = "My Dravo Application";
  if (options.Description.empty()) options.Description = "An application written using Dravo";
  if (options.Windows.WndClass.empty()) options.Windows.WndClass = "DravoWebviewWindow";
  return options;
}

App* App::New(Options options, AppDeps deps) {
  std::lock_guard lock(g_new_mu);
  if (App* existing = g_app.load()) return existing;
  // The process's application lives as long as the process: it is never destroyed, so no
  // exit-time destructor races the tasks that may still reach it.
  App* app = Make(std::move(options), std::move(deps)).release();
  g_app.store(app);
  app->logStartup();
  return app;
}

App* App::Get() { return g_app.load(); }

namespace {

constexpr std::string_view kOrigin = "dravo://localhost";

// The origin itself, not a host that merely begins with its name.
bool IsOwnOrigin(std::string_view url) {
  return url.rfind(kOrigin, 0) == 0 &&
         (url.size() == kOrigin.size() || std::string_view("/?#").find(url[kOrigin.size()]) != std::string_view::npos);
}

}  // namespace

void App::ServeAsset(webview::Request& request) {
  if (asset_chain_) {
    asset_chain_(request);
  } else {
    ServeShellAsset(request);
  }
  Status closed = request.Close();
  if (!closed) debug("asset request not closed: " + closed.error().Text());
}

void App::ServeShellAsset(webview::Request& request) {
  std::string url = request.URL().value_or("");
  webview::ResponseWriter& w = request.Response();
  const bool own = IsOwnOrigin(url);
  std::string path = own ? url.substr(kOrigin.size()) : std::string();
  if (size_t end = path.find_first_of("?#"); end != std::string::npos) path.resize(end);
  auto write = [&](std::string_view body) { return w.Write(std::as_bytes(std::span(body.data(), body.size()))); };
  if (path.rfind(kStreamPathPrefix, 0) == 0) {
    serveStream(streams_.get(), request, path);
  } else if (path.rfind("/dravo/eventpayload/", 0) == 0) {
    serveEventPayload(request, path.substr(std::string_view("/dravo/eventpayload/").size()));
  } else if (path == "/dravo/runtime.js") {
    // The page runtime module (streams and the call transport) is the shell's, whatever assets
    // the program serves.
    std::string_view script = RuntimeScriptBytes();
    w.Header()["Content-Type"] = {"text/javascript"};
    w.WriteHeader(200);
    auto written = write(script);
    if (!written) handleFatalError(Error::Wrap("unable to serve runtime.js: ", written.error()));
  } else if (path == "/dravo/transport.js") {
    std::string client = options_.Transport ? options_.Transport->JSClient() : std::string();
    w.Header()["Content-Type"] = {"text/javascript"};
    w.WriteHeader(200);
    auto written = write(client);
    if (!written) handleFatalError(Error::Wrap("unable to serve transport.js: ", written.error()));
  } else if (path == "/dravo/custom.js") {
    w.Header()["Content-Type"] = {"text/plain; charset=utf-8"};
    w.WriteHeader(404);
    (void)write("404 page not found\n");
  } else if (own && options_.Assets.Handler) {
    options_.Assets.Handler(request);
  } else {
    w.WriteHeader(404);
  }
}

void App::serveEventPayload(webview::Request& request, std::string_view id) {
  webview::ResponseWriter& w = request.Response();
  auto answer = [&](int code, std::string_view body) {
    w.Header()["Content-Type"] = {"text/plain; charset=utf-8"};
    w.WriteHeader(code);
    (void)w.Write(std::as_bytes(std::span(body.data(), body.size())));
  };
  std::string method = request.Method().value_or("");
  if (method != "GET" && method != "HEAD") {
    w.Header()["Allow"] = {"GET, HEAD"};
    answer(405, "method not allowed\n");
    return;
  }
  if (id.size() != 32 || id.find_first_not_of("0123456789abcdef") != std::string_view::npos) {
    answer(404, "404 page not found\n");
    return;
  }
  std::shared_ptr<resourceRequest> slot = acquireResourceRequest(streams_.get(), w, request, 0);
  if (!slot) return;
  FinishHTTPGuard finish(slot, request);
  uint64_t window_id = 0;
  Result<webview::HeaderMap> headers = request.Header();
  // Window id 0 would take a payload parked for any window.
  if (!headers) {
    answer(404, "404 page not found\n");
    return;
  }
  for (const auto& [name, values] : *headers) {
    constexpr std::string_view kHeader = "x-dravo-window-id";
    bool same = name.size() == kHeader.size() &&
                std::equal(name.begin(), name.end(), kHeader.begin(), [](char a, char b) { return std::tolower(static_cast<unsigned char>(a)) == b; });
    if (values.empty() || !same) continue;
    const std::string& v = values.front();
    uint64_t parsed = 0;
    auto [end, ec] = std::from_chars(v.data(), v.data() + v.size(), parsed);
    if (ec == std::errc() && end == v.data() + v.size()) window_id = parsed;
  }
  // The asset requests of this shell carry no resource origin or document: only records parked
  // without a document can be taken.
  auto record = payloads_.takeDocument(std::string(id), window_id, PayloadOrigin{}, nullptr);
  if (!record) {
    answer(404, "404 page not found\n");
    return;
  }
  // Completed with the request: once the reply is let go, as failed when it was.
  slot->attachPayload(record);
  std::string_view data = record->data ? std::string_view(*record->data) : std::string_view();
  w.Header()["Content-Type"] = {"application/json"};
  w.Header()["Cache-Control"] = {"no-store"};
  w.Header()["Content-Length"] = {std::to_string(data.size())};
  w.WriteHeader(200);
  if (method == "GET") slot->write(w, std::as_bytes(std::span(data.data(), data.size())));
}

std::unique_ptr<App> App::Make(Options options, AppDeps deps) {
  std::unique_ptr<App> app(new App(WithDefaults(std::move(options)), std::move(deps)));
  App* self = app.get();
  app->OnShutdown([self] { self->streams_->close(); });
  app->OnShutdown([self] { self->closeWindowResourceAcquisition(); });
  app->OnShutdown([self] { self->payloads_.close(); });
  if (app->options_.OnShutdown) app->OnShutdown(app->options_.OnShutdown);
  app->setupSignalHandler(app->options_);
  // Without a transport of the program's own, page calls come over the asset server.
  if (!app->options_.Transport) app->options_.Transport = NewHTTPTransport({HTTPTransportWithLogger(app->logger_)}, *app->clock_);
  if (std::shared_ptr<Transport> transport = app->options_.Transport) {
    if (auto* serving = dynamic_cast<TransportHTTPHandler*>(transport.get())) {
      // Only requests for the application's own origin reach the transport.
      app->asset_chain_ = [self, inner = serving->Handler([self](webview::Request& r) { self->ServeShellAsset(r); })](webview::Request& r) {
        if (IsOwnOrigin(r.URL().value_or(""))) {
          inner(r);
        } else {
          self->ServeShellAsset(r);
        }
      };
    }
    Status started = transport->Start(app->Context(), app->processor_);
    if (!started) app->handleFatalError(Error::Wrap("failed to start custom transport: ", started.error()));
    App* raw = app.get();
    app->OnShutdown([raw, transport] {
      Status stopped = transport->Stop();
      if (!stopped) raw->handleError(Error::Wrap("failed to stop custom transport: ", stopped.error()));
    });
  }
  if (app->options_.SingleInstance) app->StartSingleInstance(*app->options_.SingleInstance);
  return app;
}

void App::StartSingleInstance(const SingleInstanceOptions& options) {
  std::string dir = deps_.single_instance_dir;
  if (dir.empty()) {
    const auto& roots = platform::ProcessRoots();
    if (!roots) handleFatalError(Error::Wrap("failed to initialize single instance manager: ", roots.error()));
    dir = roots->PipeNamespace();
  }
  singleInstanceManager::Deps deps{
      .dir = dir,
      .start = [this](std::function<void(const kiv::Context&)> listen) { tasks_.Go(std::move(listen)); },
      .on_panic = [this](std::exception_ptr e) { handlePanic(e); },
  };
  auto [manager, acquired] = singleInstanceManager::New(options, std::move(deps));
  // Kept either way: its listener runs on the application's tasks (idle in a second instance).
  single_instance_ = std::move(manager);
  if (acquired) return;
  if (!single_instance_ || !IsAlreadyRunning(acquired.error())) {
    handleFatalError(Error::Wrap("failed to initialize single instance manager: ", acquired.error()));
  }
  // Another instance runs: it gets this start's command line, and this process ends.
  if (Status notified = single_instance_->notifyFirstInstance(); !notified) {
    handleError(Error::Wrap("failed to notify first instance: ", notified.error()));
  }
  if (deps_.exit) {
    deps_.exit(options.ExitCode);
    return;
  }
  std::fflush(stdout);
  std::fflush(stderr);
  std::_Exit(options.ExitCode);
}

App::App(Options options, AppDeps deps) : App(std::move(options), deps, deps.clock != nullptr ? deps.clock : &SystemClock()) {}

App::App(Options options, AppDeps deps, Clock* clock) : App(std::move(options), std::move(deps), clock, WithCancel(Context::Background(*clock))) {}

App::App(Options options, AppDeps deps, Clock* clock, std::pair<kiv::Context, Canceler> ctx)
    : clock_(clock),
      // The first step of making the application: its native currentness.
      native_currentness_(nativeCurrentnessFrontier::New(this)),
      deps_(std::move(deps)),
      ctx_(std::move(ctx.first)),
      cancel_(std::move(ctx.second)),
      options_(std::move(options)),
      pid_(getpid()),
      dispatch_(*clock_, [this](std::exception_ptr e) { handlePanic(e); }),
      tasks_(Context::Background(*clock_)),
      custom_events_([this](const std::shared_ptr<CustomEvent>& event) { DeliverToPages(event); },
                     [this](std::function<void()> task) { Go(std::move(task)); }, [this](std::exception_ptr e) { handlePanic(e); }),
      events_(custom_events_, EventManagerDeps{
                                  .start = [this](std::function<void()> task) { Go(std::move(task)); },
                                  .on_panic = [this](std::exception_ptr e) { handlePanic(e); },
                                  .on_error = [this](const Error& err) { handleError(err); },
                                  .app = this,
                                  .source_generation = [this] { return native_activity_.sourceGeneration(); },
                                  .platform_on =
                                      [this](ApplicationEventType type) {
                                        if (platformApp* platform = dispatch_.platform()) platform->on(type);
                                      },
                                  .frontier = native_currentness_,
                              }) {
  native_activity_.init(native_currentness_);
  // No transport of this system delivers events itself: the pages hear them through the
  // windows.
  dravo_event_listeners_.push_back(std::make_shared<EventIPCTransport>(*this));
  logger_ = options_.Logger ? options_.Logger : DefaultLogger(options_.LogLevel, *clock_);
  for (const auto& [text, callback] : options_.KeyBindings) {
    auto parsed = parseAccelerator(text);
    if (!parsed) {
      handleError(Error::Wrap("invalid keybinding: ", parsed.error()));
      continue;
    }
    key_bindings_.Add(parsed->String(), callback);
  }
}

void App::initNativeCurrentness() {
  if (native_currentness_) {
    native_currentness_->close();
    return;
  }
  native_currentness_ = nativeCurrentnessFrontier::New(this);
  native_activity_.init(native_currentness_);
}

std::unique_ptr<nativepublication::Change> App::beginNativeCurrentness() {
  if (!native_currentness_) return nullptr;
  return native_currentness_->Begin();
}

bool App::CaptureNativeCurrentness(nativepublication::Stamp* stamp) {
  *stamp = nativepublication::Stamp{};
  return false;
}

bool App::CaptureNativeInputLifetime(NativeInputLifetimeStamp* stamp) {
  *stamp = NativeInputLifetimeStamp{};
  if (!native_currentness_ || native_currentness_->owner() != this) return false;
  return native_currentness_->CaptureNativeInputLifetime(stamp);
}

App::~App() {
  if (platformSignalHandler_) platformSignalHandler_->Stop();
  cancel_();
  tasks_.Close();
  // Lines queued after the writer ended are not written.
  for (LogLine* line = log_lines_.exchange(nullptr); line != nullptr;) delete std::exchange(line, line->next);
  // The windows go first. Their platform halves ended with the loop; a half still posted for the
  // UI thread after the loop ended is released here, on this thread, while the application is
  // still there for it to reach.
  std::map<uint64_t, std::shared_ptr<Window>> windows;
  {
    std::unique_lock lock(windows_lock_);
    windows.swap(windows_);
  }
  windows.clear();
  dispatch_.DropLate();
}

Options App::Config() const {
  std::lock_guard lock(options_mu_);
  return options_;
}

bool App::Go(std::function<void()> task) {
  return tasks_.Go([this, task = std::move(task)](const kiv::Context&) {
    try {
      task();
    } catch (...) {
      handlePanic(std::current_exception());
    }
  });
}

// ---- logging and panics

void App::info(std::string line) { WriteLater(kLevelInfo, std::move(line)); }

void App::debug(std::string line) { WriteLater(kLevelDebug, std::move(line)); }

void App::WriteLater(int level, std::string line) {
  if (!logger_) return;
  if (log_queued_.fetch_add(1, std::memory_order_relaxed) >= kMaxQueuedLogLines) {
    log_queued_.fetch_sub(1, std::memory_order_relaxed);
    log_dropped_.fetch_add(1, std::memory_order_relaxed);
    return;
  }
  auto* node = new LogLine{level, std::move(line), log_lines_.load(std::memory_order_relaxed)};
  while (!log_lines_.compare_exchange_weak(node->next, node, std::memory_order_seq_cst, std::memory_order_relaxed)) {
  }
  if (!log_writing_.exchange(true)) {
    tasks_.Go([this](const kiv::Context&) { WriteLines(); });
  } else if (log_sleeping_.load(std::memory_order_seq_cst)) {
    log_wake_.fetch_add(1);
    log_wake_.notify_one();
  }
}

// One writer for the application's life takes the queued lines whole and writes them in the
// order they were queued: a line costs its queueing, not a task or a lock. Before it sleeps it
// yields a little while for the next line, so that a steady stream of lines seldom has to wake
// it. When the application's tasks stop, it writes what is queued and ends.
void App::WriteLines() {
  constexpr int kYieldsBeforeSleep = 64;
  const kiv::Context& ctx = tasks_.context();
  std::stop_callback on_stop(ctx.StopToken(), [this] {
    log_wake_.fetch_add(1);
    log_wake_.notify_one();
  });
  for (;;) {
    LogLine* newest = log_lines_.exchange(nullptr, std::memory_order_acquire);
    if (newest == nullptr) {
      // Caught up: the lines dropped meanwhile are counted after those queued before them.
      if (uint64_t dropped = log_dropped_.exchange(0, std::memory_order_relaxed); dropped != 0) {
        try {
          logger_(kLevelWarning, std::to_string(dropped) + " log lines dropped: the logger fell behind");
        } catch (...) {
          handlePanic(std::current_exception());
        }
        continue;
      }
      for (int i = 0; i < kYieldsBeforeSleep && log_lines_.load(std::memory_order_relaxed) == nullptr; ++i) std::this_thread::yield();
      uint32_t seen = log_wake_.load();
      log_sleeping_.store(true, std::memory_order_seq_cst);
      if (log_lines_.load(std::memory_order_seq_cst) == nullptr && !ctx.Done()) log_wake_.wait(seen);
      log_sleeping_.store(false);
      if (log_lines_.load() == nullptr && ctx.Done()) return;
      continue;
    }
    LogLine* oldest = nullptr;
    while (newest != nullptr) {
      LogLine* next = newest->next;
      newest->next = oldest;
      oldest = newest;
      newest = next;
    }
    while (oldest != nullptr) {
      std::unique_ptr<LogLine> line(oldest);
      oldest = line->next;
      try {
        logger_(line->level, line->text);
      } catch (...) {
        handlePanic(std::current_exception());
      }
      log_queued_.fetch_sub(1, std::memory_order_relaxed);
    }
  }
}

void App::handleWarning(const std::string& text) {
  if (options_.WarningHandler) {
    options_.WarningHandler(text);
  } else if (logger_) {
    logger_(kLevelWarning, text);
  }
}

void App::handleError(const Error& err) {
  if (options_.ErrorHandler) {
    options_.ErrorHandler(err);
  } else if (logger_) {
    logger_(kLevelError, err.Text());
  }
}

void App::handleFatalError(const Error& err) {
  handleError(FatalError(err, false));
  ExitFatally();
}

void App::processPanic(const PanicDetails& details) {
  if (options_.PanicHandler) {
    options_.PanicHandler(details);
    return;
  }
  handleFatalError(Error::Wrap("panic error: ", details.Error, "\n"));
}

void App::handlePanic(std::exception_ptr e) {
  if (!e) return;
  processPanic(PanicDetails{PanicError(e), clock_->Now()});
}

// ---- services

Status App::startupService(const Service& service) {
  // Routes attach to the asset server, which does not serve them in this build.
  if (auto* bindable = dynamic_cast<BindableService*>(service.Instance())) {
    Status bound = bindings_.Add(bindable, service.options.MarshalError);
    if (!bound) return Fail(Error::Wrap("cannot bind service methods: ", bound.error()));
  }
  auto* startup = dynamic_cast<ServiceWithStartup*>(service.Instance());
  if (startup == nullptr) return Ok();
  debug("Starting up service: name=" + getServiceName(service));
  return startup->ServiceStartup(ctx_, service.options);
}

void App::shutdownServices() {
  std::lock_guard lock(service_shutdown_mu_);
  cancel_();
  while (!started_.empty()) {
    Service service = std::move(started_.back());
    started_.pop_back();
    auto* stop = dynamic_cast<ServiceWithShutdown*>(service.Instance());
    if (stop == nullptr) continue;
    std::string name = getServiceName(service);
    debug("Shutting down service: name=" + name);
    Status st = stop->ServiceShutdown();
    if (!st) handleError(Error::Wrap(fmt::format("error shutting down service '{}': ", name), st.error()));
  }
}

void App::RegisterService(Service service) {
  std::unique_lock lock(run_mu_);
  if (starting_ || running_) {
    lock.unlock();
    handleError(Error::New(fmt::format(
        "services must be registered before running the application. Service '{}' will not be registered.", getServiceName(service))));
    return;
  }
  std::lock_guard options_lock(options_mu_);
  options_.Services.push_back(std::move(service));
}

// ---- run

Status App::Run() {
  {
    std::lock_guard lock(run_mu_);
    if (starting_ || running_) return Fail(ErrAppRunning());
    starting_ = true;
  }
  if (Status waited = preRun(); !waited) {
    cancel_();
    return waited;
  }
  if (!deps_.platform) {
    cancel_();
    return Fail(ErrMainThreadDispatchUnavailable());
  }
  impl_ = deps_.platform(*this);
  if (!impl_) {
    cancel_();
    return Fail(ErrMainThreadDispatchUnavailable());
  }
  dispatch_.SetPlatform(impl_.get());

  std::vector<Service> services;
  {
    std::lock_guard lock(options_mu_);
    services.swap(options_.Services);
  }
  for (const Service& service : services) {
    Status st = startupService(service);
    if (!st) {
      cancel_();
      shutdownServices();
      return Fail(Error::Wrap(fmt::format("error starting service '{}': ", getServiceName(service)), st.error()));
    }
    std::lock_guard lock(service_shutdown_mu_);
    started_.push_back(service);
  }

  // One reader per queue, each element handled on a task of its own, so a slow handler never
  // holds up the queue's producers.
  StartReader(menu_clicks_, [this](uint64_t id) { handleMenuItemClicked(id); });
  window_messages_.Start(tasks_);
  asset_requests_.Start(tasks_);
  call_cancels_.Start(tasks_);
  StartReader(window_events_, [this](windowEvent e) { handleWindowEvent(std::move(e)); });
  StartReader(window_key_events_, [this](const windowKeyEvent& e) { handleWindowKeyEvent(e); });
  StartReader(drops_, [this](const dragAndDropMessage& m) { handleDragAndDropMessage(m); });
  StartReader(application_events_, [this](const std::shared_ptr<ApplicationEvent>& e) { events_.handleApplicationEvent(e); });

  std::vector<std::function<void()>> pending;
  {
    std::lock_guard lock(run_mu_);
    running_ = true;
    pending.swap(pending_run_);
  }
  global_shortcuts_.flushPending();
  for (auto& runnable : pending) Go(std::move(runnable));
  std::vector<uint8_t> icon = Config().Icon;
  if (!icon.empty()) impl_->setIcon(icon);

  // The common events follow the platform's from here on; then the start is announced once.
  setupCommonEvents(events_, [this](std::shared_ptr<ApplicationEvent> e) { PostApplicationEvent(ctx_, std::move(e)); });
  PostApplicationEvent(ctx_, events_.newApplicationEvent(events::kPlatformApplicationStarted));

  if (platformSignalHandler_) {
    if (Status listening = platformSignalHandler_->Start(); !listening) handleWarning("console signals keep their default: " + listening.error().Text());
  }
  impl_->runMainLoop();
  EndWindowHalves();
  dispatch_.MarkLoopEnded();
  // A quit the handler is still making fails now that the loop has ended, so this never waits long.
  if (platformSignalHandler_) platformSignalHandler_->Stop();
  for (const auto& w : window_manager().GetAll()) {
    if (auto* web = dynamic_cast<WebviewWindow*>(w.get())) web->closeEventQueue();
  }
  cancel_();
  shutdownServices();
  cancel_();
  return Ok();
}

template <class T, class H>
void App::StartReader(sync::BoundedQueue<T>& queue, H handle) {
  tasks_.Go([this, &queue, handle](const kiv::Context& ctx) {
    for (;;) {
      auto item = queue.Receive(ctx);
      if (!item) return;
      Go([handle, item = std::make_shared<T>(std::move(*item))]() mutable { handle(std::move(*item)); });
    }
  });
}

void App::RunWindowMessageHandler(windowMessage& message) {
  try {
    handleWindowMessage(message);
  } catch (...) {
    handlePanic(std::current_exception());
  }
}

kiv::Status App::PostWindowMessage(const kiv::Context& ctx, windowMessage message) {
  return window_messages_.Post(ctx, dispatch_, std::move(message));
}

void App::RunAssetRequest(webViewAssetRequest& request) {
  try {
    if (request.Request) ServeAsset(*request.Request);
  } catch (...) {
    handlePanic(std::current_exception());
  }
  // The request goes here, on its task, whatever its server kept of it.
  request.Request.reset();
  if (!request.call_id.empty()) processor_.ForgetComingCall(request.call_id, {request.windowId, request.document});
}

kiv::Status App::PostAssetRequest(const kiv::Context& ctx, webViewAssetRequest request, bool cancel) {
  // A call known by its id is noted until its request was served, so that a cancel reaches it
  // on its way from its lane to its start too.
  const std::string call_id = cancel ? std::string() : request.call_id;
  const MessageProcessor::CallScope scope{request.windowId, request.document};
  if (!call_id.empty()) processor_.NoteComingCall(call_id, scope);
  Status posted = (cancel ? call_cancels_ : asset_requests_).Post(ctx, dispatch_, std::move(request));
  if (!posted && !call_id.empty()) processor_.ForgetComingCall(call_id, scope);
  return posted;
}

namespace {

// A page call cancelled while it waited for a place: its context says so, and the processor
// refuses it before its method runs.
class CancelledCallRequest final : public webview::Request {
 public:
  explicit CancelledCallRequest(std::shared_ptr<webview::Request> inner) : inner_(std::move(inner)) {}
  Result<std::shared_ptr<webview::BodyReader>> Body() override { return inner_->Body(); }
  Status Close() override { return inner_->Close(); }
  Result<webview::HeaderMap> Header() override { return inner_->Header(); }
  Result<std::string> Method() override { return inner_->Method(); }
  webview::ResponseWriter& Response() override { return inner_->Response(); }
  Result<std::string> URL() override { return inner_->URL(); }
  void DeleteHeader(std::string_view name) override { inner_->DeleteHeader(name); }
  std::optional<kiv::Context> RequestContext() const override {
    kiv::Context ctx = inner_->RequestContext().value_or(kiv::Context::Background());
    return WithValue(ctx, &kCallCancelledContextKey, std::make_shared<bool>(true));
  }
  std::optional<webview::CloseOutcome> Outcome() const override { return inner_->Outcome(); }

 private:
  std::shared_ptr<webview::Request> inner_;
};

}  // namespace

bool App::CancelQueuedCall(uint64_t window_id, uint64_t document, const std::string& call_id) {
  if (call_id.empty()) return false;
  std::optional<webViewAssetRequest> taken =
      asset_requests_.Take(window_id, [&](const webViewAssetRequest& r) { return r.document == document && r.call_id == call_id; });
  if (!taken) return false;
  taken->Request = std::make_shared<CancelledCallRequest>(std::move(taken->Request));
  // Refused once the application no longer serves: let go unanswered, it is answered 500.
  if (!call_cancels_.PostFirst(std::move(*taken))) processor_.ForgetComingCall(call_id, {window_id, document});
  return true;
}

kiv::Status App::PostWindowKeyEvent(const kiv::Context& ctx, windowKeyEvent event) { return window_key_events_.Send(ctx, std::move(event)); }
kiv::Status App::PostDragAndDrop(const kiv::Context& ctx, dragAndDropMessage message) { return drops_.Send(ctx, std::move(message)); }

kiv::Status App::PostApplicationEvent(const kiv::Context& ctx, std::shared_ptr<ApplicationEvent> event) {
  return application_events_.Send(ctx, std::move(event));
}

void App::PostWindowEvent(windowEvent event) {
  Status sent = window_events_.Send(ctx_, std::move(event));
  if (!sent) debug("window event dropped: " + sent.error().Text());
}

std::shared_ptr<Window> App::LookUpWindow(uint64_t id, std::vector<uint64_t>* ids) const {
  std::shared_lock lock(windows_lock_);
  if (ids != nullptr) {
    for (const auto& [key, w] : windows_) ids->push_back(key);
  }
  auto it = windows_.find(id);
  return it == windows_.end() ? nullptr : it->second;
}

void App::handleWindowMessage(const windowMessage& message) {
  std::vector<uint64_t> ids;
  auto w = LookUpWindow(message.windowId, &ids);
  debug(fmt::format("handleWindowMessage: Looking for window windowId={} availableIDs=[{}]", message.windowId, fmt::join(ids, " ")));
  if (!w) {
    handleWarning(fmt::format("WebviewWindow #{} not found", message.windowId));
    return;
  }
  if (message.message.rfind("dravo:", 0) == 0) {
    debug("handleWindowMessage: Processing dravo message message=" + message.message);
    w->HandleMessage(message.message);
    return;
  }
  if (options_.RawMessageHandler) options_.RawMessageHandler(*w, message.message, message.originInfo ? *message.originInfo : OriginInfo{});
}

void App::handleWindowKeyEvent(const windowKeyEvent& event) {
  auto w = LookUpWindow(event.windowId, nullptr);
  if (!w) {
    handleWarning(fmt::format("WebviewWindow #{} not found", event.windowId));
    return;
  }
  w->HandleKeyEvent(event.acceleratorString);
}

void App::handleDragAndDropMessage(const dragAndDropMessage& message) {
  std::shared_ptr<Window> w;
  {
    std::unique_lock lock(windows_lock_);
    auto it = windows_.find(message.windowId);
    if (it != windows_.end()) w = it->second;
  }
  if (!w) {
    handleWarning(fmt::format("WebviewWindow #{} not found", message.windowId));
    return;
  }
  w->handleDragAndDropMessage(message.filenames, message.DropTarget);
}

void App::handleWindowEvent(windowEvent event) {
  struct Complete {
    std::function<void()>& f;
    ~Complete() {
      if (f) f();
    }
  } complete{event.complete};
  if (event.origin == kOriginById) {
    auto w = LookUpWindow(event.WindowID, nullptr);
    if (!w) {
      debug(fmt::format("Window event for unknown window windowID={} eventID={}", event.WindowID, event.EventID));
      return;
    }
    w->HandleWindowEvent(event.EventID);
    return;
  }
  if (event.origin == kOriginRouted || event.origin == kOriginWindow) {
    // Delivered to the raising window itself, only while it is the same incarnation of a window
    // of this application.
    const auto& target = event.target;
    if (!target || target->nativeOriginApp() != this || !target->OriginDeliverable(event)) return;
    target->HandleWindowEvent(event.EventID);
  }
}

void App::removeOriginalWindow(WebviewWindow* window) {
  if (window == nullptr) return;
  auto change = beginNativeCurrentness();
  {
    std::unique_lock lock(windows_lock_);
    auto it = windows_.find(window->ID());
    if (it != windows_.end() && it->second.get() == window) {
      window->closeResourceAcquisition();
      windows_.erase(it);
    }
  }
  if (change) change->End();
}

std::unique_ptr<systemTrayImpl> App::MakeSystemTrayImpl(SystemTray& tray) {
  return deps_.system_tray ? deps_.system_tray(tray) : nullptr;
}

std::unique_ptr<webviewWindowImpl> App::MakeWindowImpl(WebviewWindow& window) {
  if (!deps_.window) return nullptr;
  std::unique_ptr<webviewWindowImpl> impl = deps_.window(window);
  if (impl) {
    std::lock_guard lock(halves_mu_);
    std::erase_if(halves_, [](const std::weak_ptr<WebviewWindow>& w) { return w.expired(); });
    halves_.push_back(window.weak_from_this());
  }
  return impl;
}

void App::EndWindowHalves() {
  std::vector<std::weak_ptr<WebviewWindow>> halves;
  {
    std::lock_guard lock(halves_mu_);
    halves.swap(halves_);
  }
  for (const auto& weak : halves) {
    if (auto window = weak.lock()) window->EndPlatformHalf();
  }
}

bool App::EmitEvent(const std::shared_ptr<CustomEvent>& event) { return events_.EmitEvent(event); }

void App::DeliverToPages(const std::shared_ptr<CustomEvent>& event) {
  std::vector<std::shared_ptr<DravoEventListener>> listeners;
  {
    std::lock_guard lock(dravo_event_listener_mu_);
    listeners = dravo_event_listeners_;
  }
  for (const auto& listener : listeners) {
    listener->DispatchDravoEvent(event);
    if (event->IsCancelled()) return;
  }
}

void EventIPCTransport::DispatchDravoEvent(const std::shared_ptr<CustomEvent>& event) {
  std::vector<std::shared_ptr<Window>> windows;
  {
    std::shared_lock lock(app_.windows_lock_);
    for (const auto& [id, window] : app_.windows_) windows.push_back(window);
  }
  for (const auto& w : windows) {
    w->DispatchDravoEvent(event);
    if (event->IsCancelled()) return;
  }
}

kiv::Status App::PostMenuClick(const kiv::Context& ctx, uint64_t id) { return menu_clicks_.Send(ctx, id); }

std::shared_ptr<application::Menu> App::applicationMenu() const {
  std::lock_guard lock(application_menu_mu_);
  return application_menu_;
}

void App::setApplicationMenu(std::shared_ptr<application::Menu> menu) {
  std::lock_guard lock(application_menu_mu_);
  application_menu_ = std::move(menu);
}

void App::handleMenuItemClicked(uint64_t id) {
  auto item = getMenuItemByID(id);
  if (!item) {
    handleWarning(fmt::format("MenuItem #{} not found", id));
    return;
  }
  item->handleClick([this](std::function<void()> task) { Go(std::move(task)); });
}

bool App::Running() {
  std::lock_guard lock(run_mu_);
  return running_;
}

void App::runOrDeferToAppRun(std::function<void()> runnable) {
  if (!runnable) return;
  {
    std::lock_guard lock(run_mu_);
    if (!running_) {
      pending_run_.push_back(std::move(runnable));
      return;
    }
  }
  runnable();
}

void App::Quit() {
  platformApp* p = dispatch_.platform();
  if (p == nullptr) return;
  // A quit heard inside a dialog's loop (a Ctrl+C while a file chooser is open) would run the
  // shutdown there, whose steps wait for the call the dialog belongs to: the platform closes the
  // dialog first.
  dispatch_.InvokeSync([this, p] { p->RunEnding([this] { destroy(); }); });
}

void App::SetIcon(const std::vector<uint8_t>& icon) {
  {
    std::lock_guard lock(options_mu_);
    options_.Icon = icon;
  }
  if (platformApp* p = dispatch_.platform()) dispatch_.InvokeSync([p, icon] { p->setIcon(icon); });
}

void App::Hide() {
  if (platformApp* p = dispatch_.platform()) dispatch_.InvokeSync([p] { p->hide(); });
}

void App::Show() {
  if (platformApp* p = dispatch_.platform()) dispatch_.InvokeSync([p] { p->show(); });
}

// ---- shutdown

void App::stopNativeOrigins() {
  auto change = beginNativeCurrentness();
  std::vector<std::shared_ptr<WebviewWindow>> owners;
  {
    std::lock_guard lock(native_origins_.mu);
    native_origins_.stopped = true;
    for (const auto& [id, weak] : native_origins_.owners) {
      if (auto w = weak.lock()) owners.push_back(std::move(w));
    }
  }
  for (const auto& w : owners) w->StopNativeOrigin();
  if (change) change->End();
}

bool App::NativeOriginsStopped() const {
  std::lock_guard lock(native_origins_.mu);
  return native_origins_.stopped;
}

void App::OnShutdown(std::function<void()> task) {
  if (!task) return;
  std::unique_lock lock(shutdown_mu_);
  if (performing_shutdown_) {
    lock.unlock();
    dispatch_.InvokeAsync(std::move(task));
    return;
  }
  shutdown_tasks_.push_back(std::move(task));
}

void App::destroy() {
  if (options_.ShouldQuit && !options_.ShouldQuit()) return;
  platformApp* p = dispatch_.platform();
  cleanup({[p](bool completed) {
    if (completed && p != nullptr) p->postQuit(0);
  }});
}

void App::cleanup(std::vector<Completion> callbacks) {
  std::vector<std::function<void()>> tasks;
  bool resume = false;
  {
    std::lock_guard lock(shutdown_mu_);
    if (performing_shutdown_) {
      // A shutdown runs once. One that stopped at a failed drain is taken up again at the
      // drain wait, so a later quit can still end the process once the resources drain.
      if (!drain_failed_) return;
      drain_failed_ = false;
      resume = true;
    } else {
      if (native_currentness_) native_currentness_->close();
      cancel_();
      performing_shutdown_ = true;
      tasks = shutdown_tasks_;
    }
  }
  if (!resume) stopNativeOrigins();
  if (resume) {
    StartDrainWait(std::move(callbacks));
    return;
  }
  for (auto& task : tasks) dispatch_.InvokeSync(task);
  RunSettlementStep(std::move(callbacks));
}

void App::RunSettlementStep(std::vector<Completion> callbacks) {
  if (options_.ShutdownSettlement) {
    Status st = Fail(NewCallbackIncomplete());
    try {
      st = options_.ShutdownSettlement();
    } catch (...) {
      handlePanic(std::current_exception());
    }
    if (!st) {
      if (!settlement_reported_) {
        settlement_reported_ = true;
        handleError(Error::WithCause("product shutdown settlement pending", st.error()));
      }
      clock_->AfterFunc(kSettlementRetry, [this, callbacks = std::move(callbacks)] {
        dispatch_.InvokeAsync([this, callbacks] { RunSettlementStep(callbacks); });
      });
      return;
    }
  }
  finishSettledShutdown(std::move(callbacks));
}

void App::finishSettledShutdown(std::vector<Completion> callbacks) {
  Status shortcuts = global_shortcuts_.UnregisterAll();
  if (!shortcuts) handleError(shortcuts.error());
  shutdownServices();
  // Windows added while the shutdown ran take no new resources either.
  closeWindowResourceAcquisition();
  StartDrainWait(std::move(callbacks));
}

void App::closeWindowResourceAcquisition() {
  std::vector<std::shared_ptr<WebviewWindow>> snapshot;
  {
    std::shared_lock lock(windows_lock_);
    for (const auto& [id, w] : windows_) {
      if (auto webview = std::dynamic_pointer_cast<WebviewWindow>(w)) snapshot.push_back(std::move(webview));
    }
  }
  // The windows hold no parked payloads or stream records of their own here, so closing the
  // acquisition is all there is to drop.
  for (const auto& w : snapshot) w->closeResourceAcquisition();
}

void App::StartDrainWait(std::vector<Completion> callbacks) {
  Go([this, callbacks = std::move(callbacks)] {
    auto [ctx, cancel] = WithTimeout(Context::Background(*clock_), kDrainDeadline);
    Status drained = waitOriginalResources(ctx);
    // The deadline goes with the wait: its timer never outlives the run that the last step ends.
    cancel();
    if (!drained) {
      {
        std::lock_guard lock(shutdown_mu_);
        drain_failed_ = true;
      }
      handleError(drained.error());
      dispatch_.InvokeAsync([callbacks] {
        for (const auto& cb : callbacks) cb(false);
      });
      return;
    }
    dispatch_.InvokeSync([this, &callbacks] { RunFinalStep(callbacks); });
  });
}

void App::RunFinalStep(const std::vector<Completion>& callbacks) {
  // Every window still in the table, also one added while the shutdown ran, is asked to close.
  std::vector<std::shared_ptr<Window>> snapshot;
  {
    std::shared_lock lock(windows_lock_);
    for (const auto& [id, w] : windows_) snapshot.push_back(w);
  }
  for (const auto& w : snapshot) {
    if (auto* web = dynamic_cast<WebviewWindow*>(w.get())) {
      web->CloseForShutdown();
    } else {
      w->Close();
    }
  }
  std::map<uint64_t, std::shared_ptr<Window>> dropped;
  {
    std::unique_lock lock(windows_lock_);
    dropped.swap(windows_);
  }
  // Released outside the lock: a window that goes with its last reference may reach the table.
  dropped.clear();
  snapshot.clear();
  system_trays_.destroyAll();
  if (single_instance_) single_instance_->release();
  if (options_.PostShutdown) options_.PostShutdown();
  postQuit();
  for (const auto& cb : callbacks) cb(true);
}

Status App::preRun() {
  const char* env = std::getenv("FRONTEND_DEVSERVER_URL");
  std::string url = env == nullptr ? "" : env;
  if (url.empty()) return Ok();
  dev_server_in_use_.store(true);
  info("Waiting for frontend dev server to start... url=" + url);
  for (int failures = 1; failures <= kDevServerTries; ++failures) {
    if (ProbeDevServer(url)) {
      info("Connected to frontend dev server!");
      return Ok();
    }
    if (failures % 2 == 1) info("Retrying...");
    if (Status slept = ctx_.Sleep(std::chrono::milliseconds(kDevServerRetryMillis)); !slept) return slept;
  }
  handleFatalError(Error::New(fmt::format("unable to connect to frontend server. Please check it is running - FRONTEND_DEVSERVER_URL='{}'", url)));
}

std::vector<std::pair<std::string, std::string>> BuildSettings() {
  std::vector<std::pair<std::string, std::string>> settings;
  settings.emplace_back("std", std::to_string(__cplusplus));
#ifdef __OPTIMIZE__
  settings.emplace_back("optimized", "true");
#else
  settings.emplace_back("optimized", "false");
#endif
#ifdef NDEBUG
  settings.emplace_back("assertions", "false");
#else
  settings.emplace_back("assertions", "true");
#endif
#if defined(__SANITIZE_ADDRESS__)
  settings.emplace_back("sanitize", "address");
#elif defined(__SANITIZE_THREAD__)
  settings.emplace_back("sanitize", "thread");
#endif
  return settings;
}

void App::logStartup() {
  std::string line = fmt::format("Build Info: Dravo={} Compiler={}", kShellVersion, __VERSION__);
  for (const auto& [key, value] : BuildSettings()) line += fmt::format(" {}={}", key, value);
  info(std::move(line));
}

void App::setupSignalHandler(const Options& options) {
  if (options.DisableDefaultSignalHandler) return;
  platformSignalHandler_ = std::make_unique<SignalHandler>([this] { Quit(); }, logger_, "Quitting application...");
}

void App::postQuit() {
  if (!dev_server_in_use_.load()) return;
  info("The application has terminated, but the watcher is still running.");
  info("To terminate the watcher, press CTRL+C");
}

bool App::originalResourcesDrained(const WebviewWindow* window) const {
  // Accounting that no longer adds up never drains. A slot serving no stream session is a
  // payload fetch, whose window is not known: it holds every window.
  if (!streams_->StreamsDrained(window, window != nullptr ? window->ID() : 0)) return false;
  // A failed payload holds neither data nor a request: it does not keep its window open.
  if (payloads_.HoldsWindow(window)) return false;
  return !deps_.resources_drained || deps_.resources_drained();
}

void App::dropOriginalWindowResources(WebviewWindow& window) {
  window.closeResourceAcquisition();
  payloads_.dropOriginal(window);
  streams_->dropOriginal(window);
  auto change = beginNativeCurrentness();
  std::vector<std::shared_ptr<streamSession>> sessions;
  {
    std::shared_lock lock(windows_lock_);
    auto it = windows_.find(window.ID());
    if (it != windows_.end() && it->second.get() == &window) {
      payloads_.dropWindow(window.ID());
      sessions = streams_->markCompatibilityWindow(window.ID());
    }
  }
  for (const auto& s : sessions) {
    s->close();
    streams_->tryRemoveSession(s);
  }
  window.MarkOriginInventoryUnknown();
  if (change) change->End();
}

Status App::waitOriginalResources(const kiv::Context& ctx, const WebviewWindow* window) const {
  for (;;) {
    if (originalResourcesDrained(window)) return Ok();
    auto tick = sync::Select(ctx, {sync::Case::After(kDrainTick)});
    if (!tick) return Fail(ErrOriginalResourceDrainUnresolved().Because(tick.error()));
  }
}

}  // namespace kiv::shell::application

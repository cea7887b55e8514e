#include "shell/application/window.h"

#include <fmt/format.h>

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <limits>

#include <boost/url/parse.hpp>
#include <boost/url/url.hpp>

#include "base/json/json.h"
#include "base/sync/select.h"
#include "shell/application/app.h"
#include "shell/application/embedded_chrome_acquisition.h"
#include "shell/webview/chromium.h"

namespace kiv::shell::application {

namespace {

// How often a close waits to see the window's embedded chrome drained.
constexpr Duration kEmbeddedChromeDrainTick = std::chrono::milliseconds(5);

std::shared_mutex g_window_id_mu;
uint64_t g_window_id = 0;  // guarded by g_window_id_mu

// The last drag-over position, shared by every window; drag feedback runs on the UI thread.
std::atomic<int64_t> g_drag_x{0}, g_drag_y{0};

constexpr std::string_view kResizePrefix = "dravo:resize:";
constexpr std::string_view kNonClientPrefix = "dravo:non-client-region:";
constexpr std::string_view kEmitPrefix = "dravo:event:emit:";

bool StartsWith(std::string_view text, std::string_view prefix) { return text.substr(0, prefix.size()) == prefix; }

std::string Lower(std::string text) {
  for (char& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return text;
}

// The documents' base address: a path is resolved against it.
constexpr std::string_view kDocumentBase = "dravo://localhost/";

std::string ResolveStartURL(const std::string& text) {
  auto parsed = boost::urls::parse_uri_reference(text);
  if (!parsed) return "";
  if (parsed->has_scheme()) return std::string(parsed->buffer());
  auto base = boost::urls::parse_uri(kDocumentBase);
  boost::urls::url out;
  if (!base || !boost::urls::resolve(*base, *parsed, out)) return "";
  return std::string(out.buffer());
}

std::optional<json::Value> DataToJSON(const std::any& data) {
  if (!data.has_value()) return json::Value();
  if (const auto* v = std::any_cast<json::Value>(&data)) return *v;
  if (const auto* s = std::any_cast<std::string>(&data)) return json::Value(*s);
  if (const auto* s = std::any_cast<const char*>(&data)) return json::Value(*s);
  if (const auto* b = std::any_cast<bool>(&data)) return json::Value(*b);
  if (const auto* i = std::any_cast<int>(&data)) return json::Value(*i);
  if (const auto* i = std::any_cast<int64_t>(&data)) return json::Value(*i);
  if (const auto* u = std::any_cast<uint64_t>(&data)) return json::Value(*u);
  if (const auto* d = std::any_cast<double>(&data)) {
    auto v = json::Value::FromDouble(*d);
    if (!v) return std::nullopt;
    return *v;
  }
  if (const auto* list = std::any_cast<std::vector<std::any>>(&data)) {
    json::Array out;
    for (const auto& item : *list) {
      auto v = DataToJSON(item);
      if (!v) return std::nullopt;
      out.push_back(std::move(*v));
    }
    return json::Value(std::move(out));
  }
  if (const auto* list = std::any_cast<std::vector<std::string>>(&data)) {
    json::Array out;
    for (const auto& item : *list) out.push_back(json::Value(item));
    return json::Value(std::move(out));
  }
  return std::nullopt;
}

std::string JSONString(std::string_view text) {
  std::string out;
  json::AppendString(out, text, json::WriteOptions{});
  return out;
}

}  // namespace

std::string ToJSON(const CustomEvent& event) {
  auto data = DataToJSON(event.Data);
  if (!data) return "";
  json::WriteOptions options;
  std::string out = "{\"name\":";
  json::AppendString(out, event.Name, options);
  out += ",\"data\":";
  json::EncodeAppend(out, *data, options);
  if (!event.Sender.empty()) {
    out += ",\"sender\":";
    json::AppendString(out, event.Sender, options);
  }
  out += "}";
  return out;
}

std::string DocumentCreatedScript(const std::string& js, const std::string& css) {
  std::string script = js;
  if (!css.empty()) {
    // On a line of its own: the program's script may end in a line comment.
    json::WriteOptions options;
    // Inside a script element's text a "</script" would end it early.
    options.escape_html = true;
    options.escape_line_separators = true;
    std::string literal;
    json::AppendString(literal, css, options);
    script += fmt::format(
        "\n; addEventListener(\"DOMContentLoaded\", (event) => {{ document.head.appendChild(document.createElement('style')).innerHTML={}; }});",
        literal);
  }
  return script;
}

Result<nonClientHitTestRegion> normaliseNonClientHitTestRegion(const nonClientHitTestRegion& region) {
  if (!(region.Left < region.Right) || !(region.Top < region.Bottom)) return Fail(Error::New("invalid rectangle"));
  std::string kind = Lower(region.Kind);
  if (kind != "close" && kind != "caption" && kind != "maximize" && kind != "minimize") {
    return Fail(Error::New(fmt::format("unknown region kind {}", JSONString(region.Kind))));
  }
  nonClientHitTestRegion out = region;
  out.Kind = kind;
  return out;
}

// ---- the start-up gate

void windowsProductStartup::productCompleted(bool ok) {
  std::lock_guard lock(mu_);
  if (product_done_) return;
  product_done_ = true;
  product_ok_ = ok;
}

void windowsProductStartup::cancellationReady() {
  std::unique_lock lock(mu_);
  if (!product_done_ || !product_ok_ || navigated_ || (closed_ && closed_())) return;
  navigated_ = true;
  lock.unlock();
  if (navigate_) navigate_();
}

// ---- making

uint64_t WebviewWindow::getWindowID() {
  std::unique_lock lock(g_window_id_mu);
  return ++g_window_id;
}

WebviewWindow::WebviewWindow(App* app, uint64_t id, WebviewWindowOptions options)
    : app_(app), id_(id), options_(std::move(options)) {}

namespace {

// Releases a window's platform half on a turn of the UI thread when the half is not inside a
// call of its own; else it tries again on the next turn.
struct ReleaseImpl {
  std::shared_ptr<webviewWindowImpl> impl;
  MainThreadDispatch* dispatch;
  void operator()() {
    if (impl && impl->busy()) {
      dispatch->Post(ReleaseImpl{std::move(impl), dispatch});
      return;
    }
    impl.reset();
  }
};

}  // namespace

WebviewWindow::~WebviewWindow() {
  // The platform half holds toolkit objects, which only the UI thread may release: it is
  // released there, on a turn of its own (never inside one of its own callbacks, which may hold
  // the last reference to this window, nor inside a dispatch it runs while it waits). It
  // reaches this window only while the window lives.
  if (!impl_ || app_ == nullptr) return;
  // A half ended with the application's loop holds nothing of the toolkit, and the application
  // may be gone by now.
  if (impl_ended_.load()) {
    impl_.reset();
    return;
  }
  app_->dispatch().Post(ReleaseImpl{std::shared_ptr<webviewWindowImpl>(std::move(impl_)), &app_->dispatch()});
}

std::shared_ptr<WebviewWindow> WebviewWindow::newWindowWithApp(App* app, WebviewWindowOptions options) {
  uint64_t id = getWindowID();
  if (options.Width == 0) options.Width = 800;
  if (options.Height == 0) options.Height = 600;
  if (options.URL.empty()) options.URL.push_back('/');
  if (options.Name.empty()) options.Name = fmt::format("window-{}", id);
  options.HTML = maybeInjectInlineEventShim(options.HTML, options.AllowSimpleEventEmit);
  auto key_bindings = std::move(options.KeyBindings);
  bool hide_on_escape = options.HideOnEscape;
  bool hide_on_focus_lost = options.HideOnFocusLost;

  std::shared_ptr<WebviewWindow> w(new WebviewWindow(app, id, std::move(options)));
  w->invalidation_.init(app != nullptr ? app->nativeCurrentness() : nullptr);
  w->origin_ = windowResourceOrigin{app, w.get(), w->invalidation_.sourceGeneration()};
  w->setupEventMapping();
  std::weak_ptr<WebviewWindow> weak = w;
  w->OnWindowEventWithDispatchReceipt(events::kWindowClosing, [weak](WindowEvent&) {
    if (auto self = weak.lock()) self->ClosingListener();
  });
  if (!key_bindings.empty()) {
    auto processed = w->processKeyBindingOptions(key_bindings);
    std::unique_lock lock(w->key_bindings_lock_);
    w->key_bindings_ = std::move(processed);
  }
  if (hide_on_escape) w->RegisterKeyBinding("escape", [](Window& window) { window.Hide(); });
  if (hide_on_focus_lost) {
    w->OnWindowEvent(events::kWindowLostFocus, [weak](WindowEvent&) {
      if (auto self = weak.lock()) self->Hide();
    });
  }
  return w;
}

std::string WebviewWindow::Name() const {
  std::lock_guard lock(options_mu_);
  return options_.Name;
}

WebviewWindowOptions WebviewWindow::options() const {
  // The same order as Show and Hide: the hidden lock, then the options' lock.
  std::shared_lock hidden(hidden_lock_);
  std::lock_guard lock(options_mu_);
  return options_;
}

void WebviewWindow::Info(const std::string& message) {
  if (app_ != nullptr) app_->info(fmt::format("{} sender={}", message, Name()));
}

void WebviewWindow::Error(const std::string& message) {
  if (app_ != nullptr) app_->handleError(Error::New(fmt::format("in window '{}': {}", Name(), message)));
}

bool WebviewWindow::EmitEvent(const std::string& name, std::vector<std::any> data) {
  auto event = std::make_shared<CustomEvent>();
  event->Name = name;
  event->Sender = Name();
  if (data.size() == 1) {
    event->Data = std::move(data.front());
  } else if (data.size() > 1) {
    event->Data = std::move(data);
  }
  if (app_ == nullptr) return false;
  return app_->EmitEvent(event);
}

void WebviewWindow::addCancellationFunction(std::function<void()> cancel) {
  std::unique_lock lock(cancellers_lock_);
  cancellers_.push_back(std::move(cancel));
}

void WebviewWindow::SetMenu(std::shared_ptr<Menu> menu) {
  {
    std::lock_guard lock(options_mu_);
    options_.Windows.Menu = menu;
  }
  if (has_impl_.load()) OnUI([&] { impl_->setMenu(menu); });
}

// ---- the UI thread

bool WebviewWindow::OnUIThread() const {
  if (app_ == nullptr) return false;
  platformApp* p = app_->dispatch().platform();
  return p != nullptr && p->isOnMainThread();
}

void WebviewWindow::OnUI(const std::function<void()>& f) const {
  if (app_ == nullptr) {
    f();
    return;
  }
  app_->dispatch().InvokeSync(f);
}

template <class T>
T WebviewWindow::OnUIResult(std::function<T()> f) const {
  if (app_ == nullptr) return f();
  return app_->dispatch().InvokeSyncWithResult<T>(std::move(f));
}

bool WebviewWindow::live() const { return has_impl_.load() && !isDestroyed(); }

// ---- life cycle

void WebviewWindow::Run() {
  if (has_impl_.load() || app_ == nullptr) return;
  auto self = shared_from_this();
  OnUI([self] {
    if (self->impl_) return;
    auto impl = self->app_->MakeWindowImpl(*self);
    if (!impl) return;
    self->impl_ = std::move(impl);
    self->has_impl_.store(true);
    self->impl_->run();
  });
}

void WebviewWindow::EndPlatformHalf() {
  if (!impl_ || impl_ended_.load()) return;
  has_impl_.store(false);
  impl_->end();
  impl_ended_.store(true);
}

Window& WebviewWindow::Show() {
  if (app_ == nullptr || app_->dispatch().platform() == nullptr) return *this;
  if (!has_impl_.load() || isDestroyed()) {
    OnUI([this] { Run(); });
    return *this;
  }
  {
    std::unique_lock lock(hidden_lock_);
    std::lock_guard options(options_mu_);
    options_.Hidden = false;
  }
  OnUI([this] { impl_->show(); });
  return *this;
}

Window& WebviewWindow::Hide() {
  {
    std::unique_lock lock(hidden_lock_);
    std::lock_guard options(options_mu_);
    options_.Hidden = true;
  }
  if (has_impl_.load()) OnUI([this] { impl_->hide(); });
  return *this;
}

void WebviewWindow::RaiseOriginEvent(WindowEventType type) {
  if (app_ == nullptr || isDestroyed()) return;
  auto event = acquireOriginEvent(type, kOriginWindow, false);
  if (event) app_->PostWindowEvent(std::move(*event));
}

void WebviewWindow::StopNativeOrigin() {
  invalidation_.invalidateOrigin();
  std::lock_guard lock(origin_mu_);
  native_origin_.shuttingDown = true;
  native_origin_.inventoryUnknown = true;
}

std::optional<windowEvent> WebviewWindow::acquireOriginEvent(WindowEventType event_id, uint8_t origin, bool terminal) {
  auto change = app_ != nullptr ? app_->beginNativeCurrentness() : nullptr;
  struct End {
    std::unique_ptr<nativepublication::Change>& change;
    ~End() {
      if (change) change->End();
    }
  } end{change};
  std::unique_lock lock(origin_mu_);
  nativeOriginRouting& r = native_origin_;
  bool attached_mode = r.mode == 1;
  if (origin == kOriginRouted && (!attached_mode || !r.attached)) {
    r.inventoryUnknown = true;
    return std::nullopt;
  }
  if (terminal && r.terminalAcquired) return std::nullopt;
  if (!terminal && attached_mode && (!r.ordinaryOpen || (origin == kOriginRouted && r.shuttingDown))) return std::nullopt;
  if (r.inFlight == std::numeric_limits<uint64_t>::max()) {
    r.inventoryUnknown = true;
    lock.unlock();
    invalidation_.invalidateOrigin();
    return std::nullopt;
  }
  ++r.inFlight;
  if (terminal) {
    r.ordinaryOpen = false;
    r.terminalAcquired = true;
  }
  lock.unlock();
  windowEvent event;
  event.WindowID = id_;
  event.EventID = event_id;
  event.origin = origin;
  event.target = shared_from_this();
  event.sourceGeneration = invalidation_.sourceGeneration();
  event.terminal = terminal;
  auto once = std::make_shared<std::once_flag>();
  std::weak_ptr<WebviewWindow> weak = weak_from_this();
  event.complete = [weak, once] {
    std::call_once(*once, [&] {
      auto self = weak.lock();
      if (!self) return;
      auto done = self->app_ != nullptr ? self->app_->beginNativeCurrentness() : nullptr;
      {
        std::lock_guard guard(self->origin_mu_);
        if (self->native_origin_.inFlight > 0) {
          --self->native_origin_.inFlight;
        } else {
          self->native_origin_.inventoryUnknown = true;
        }
      }
      if (done) done->End();
    });
  };
  return event;
}

bool WebviewWindow::OriginDeliverable(const windowEvent& event) {
  if (event.sourceGeneration != invalidation_.sourceGeneration()) return false;
  if (event.origin == kOriginWindow) return !isDestroyed();
  if (event.origin != kOriginRouted || event.sourceGeneration == 0) return false;
  std::lock_guard lock(origin_mu_);
  nativeOriginRouting& r = native_origin_;
  if (r.mode != 1) return false;
  if (event.terminal) {
    if (!r.terminalAcquired || r.terminalDelivered) return false;
    auto change = app_ != nullptr ? app_->beginNativeCurrentness() : nullptr;
    r.terminalDelivered = true;
    if (change) change->End();
    return true;
  }
  return r.attached && r.ordinaryOpen && !r.shuttingDown;
}

std::pair<std::shared_ptr<EmbeddedChromeOwner>, bool> WebviewWindow::NewEmbeddedChromeOwner() {
  auto owner = std::make_shared<EmbeddedChromeOwner>();
  std::weak_ptr<WebviewWindow> weak = weak_from_this();
  EmbeddedChromeOwner& o = *owner;
  o.lock = [weak] {
    auto self = weak.lock();
    return self ? std::unique_lock(self->resource_mu_) : std::unique_lock<std::mutex>();
  };
  o.state_locked = [weak] {
    EmbeddedChromeOwnerState st;
    auto self = weak.lock();
    if (!self) {
      st.owner_closed = st.owner_destroyed = true;
      return st;
    }
    st.resource_unknown = self->resources_unknown_;
    st.owner_closed = self->resources_closed_;
    st.owner_destroyed = self->isDestroyed();
    st.duplicate = self->embedded_chrome_ != nullptr;
    st.owner_epoch = self->origin_.generation;
    return st;
  };
  o.install_locked = [weak](std::shared_ptr<EmbeddedChromeLeaseCore> lease) {
    if (auto self = weak.lock()) self->embedded_chrome_ = std::move(lease);
  };
  o.detach = [weak](EmbeddedChromeLeaseCore* lease) {
    if (auto self = weak.lock()) self->detachEmbeddedChrome(lease);
  };
  // A step for the UI thread, from any thread; none once the window is gone.
  o.dispatch = [weak](std::function<void()> fn) {
    auto self = weak.lock();
    if (!self) return;
    if (self->app_ == nullptr) {
      fn();
      return;
    }
    self->app_->dispatch().InvokeAsync(std::move(fn));
  };
  o.clock = app_ != nullptr ? &app_->clock() : &SystemClock();
  o.settle = [weak](std::function<Status()> fn) -> Status {
    auto self = weak.lock();
    if (!self || self->app_ == nullptr) return fn();
    return self->app_->dispatch().invokeChromeSettlement(std::move(fn));
  };
  // A window without a web view of its own: no host to sample.
  o.host = [] { return static_cast<webview::Chromium*>(nullptr); };
  o.handle = [] { return uintptr_t{0}; };
  bool hosted = impl_ != nullptr && !isDestroyed() && impl_->embeddedChrome(o);
  return {owner, hosted};
}

Result<std::shared_ptr<EmbeddedChromeLease>> WebviewWindow::AcquireEmbeddedChrome() {
  using Answer = Result<std::shared_ptr<EmbeddedChromeLease>>;
  return OnUIResult<Answer>([this]() -> Answer {
    auto [owner, hosted] = NewEmbeddedChromeOwner();
    (void)hosted;  // without a host the steps stop at the sample stage
    auto lease = AcquireEmbeddedChromeSteps(std::move(owner));
    if (!lease) return Fail(lease.error());
    return std::shared_ptr<EmbeddedChromeLease>(*lease);
  });
}

std::pair<EmbeddedChromeSample, std::optional<kiv::Error>> WebviewWindow::SampleEmbeddedChrome() {
  using Answer = std::pair<EmbeddedChromeSample, std::optional<kiv::Error>>;
  return OnUIResult<Answer>([this]() -> Answer {
    auto [owner, hosted] = NewEmbeddedChromeOwner();
    if (!hosted || owner->host() == nullptr) return {EmbeddedChromeSample{}, kiv::Error::New("chrome owner unavailable")};
    return owner->sample();
  });
}

bool WebviewWindow::RouteEmbeddedChromeMouse(uint32_t message, uintptr_t wparam, intptr_t lparam) {
  return OnUIResult<bool>([&]() -> bool {
    auto [owner, hosted] = NewEmbeddedChromeOwner();
    if (!hosted || owner->host() == nullptr || owner->router == nullptr) return false;
    auto [sample, err] = owner->sample();
    if (err || !sample.Ready) return false;
    return owner->router->routeCompositionMouseInput(message, wparam, lparam);
  });
}

Status WebviewWindow::TransparentEmbeddedChrome() {
  return OnUIResult<Status>([&]() -> Status {
    auto [owner, hosted] = NewEmbeddedChromeOwner();
    webview::Chromium* host = hosted ? owner->host() : nullptr;
    if (host == nullptr) return Fail(kiv::Error::New("composition unavailable"));
    auto [sample, err] = owner->sample();
    if (err || !sample.Ready) return Fail(kiv::Error::New("composition unavailable"));
    host->SetBackgroundColour(0, 0, 0, 0);
    return Ok();
  });
}

bool WebviewWindow::embeddedChromeDrained() const {
  std::shared_ptr<EmbeddedChromeLeaseCore> lease = embeddedChrome();
  return !lease || lease->drained();
}

std::shared_ptr<EmbeddedChromeLeaseCore> WebviewWindow::embeddedChrome() const {
  std::lock_guard lock(resource_mu_);
  return embedded_chrome_;
}

void WebviewWindow::detachEmbeddedChrome(EmbeddedChromeLeaseCore* lease) {
  // The lease's own lock is taken before, never under, the resource-state lock.
  if (lease == nullptr || !lease->drained()) return;
  std::shared_ptr<EmbeddedChromeLeaseCore> gone;
  std::lock_guard lock(resource_mu_);
  if (embedded_chrome_.get() == lease) gone.swap(embedded_chrome_);
}

void WebviewWindow::retireEmbeddedChrome() {
  std::shared_ptr<EmbeddedChromeLeaseCore> lease = embeddedChrome();
  if (!lease) return;
  lease->restrict();
  auto close = [lease] { (void)lease->Close(); };
  if (app_ == nullptr) {
    close();
    return;
  }
  app_->dispatch().InvokeAsync(close);
}

void WebviewWindow::MarkOriginInventoryUnknown() {
  std::lock_guard lock(origin_mu_);
  native_origin_.inventoryUnknown = true;
}

std::pair<uint64_t, bool> WebviewWindow::OriginEventsInFlight() const {
  std::lock_guard lock(origin_mu_);
  return {native_origin_.inFlight, native_origin_.inventoryUnknown};
}

void WebviewWindow::Close() {
  if (!live()) return;
  OnUI([this] { RaiseOriginEvent(events::kWindowClosing); });
}

void WebviewWindow::CloseForShutdown() {
  if (!live() || app_ == nullptr) return;
  auto event = acquireOriginEvent(events::kWindowClosing, kOriginWindow, false);
  if (!event) return;
  struct Complete {
    std::function<void()>& f;
    ~Complete() {
      if (f) f();
    }
  } complete{event->complete};
  if (!OriginDeliverable(*event)) return;
  // The hooks run here, and so does the close itself when none vetoes it: the loop ends right
  // after this step, so neither may wait for the window-event queue or a task of its own.
  // The close comes before the listeners start, so the closing listener's own task finds it done.
  RunWindowEvent(events::kWindowClosing, [this] { ClosingListener(); });
}

void WebviewWindow::ClosingListener() {
  int expected = 0;
  if (!unconditionally_close_.compare_exchange_strong(expected, 2)) return;
  auto self = shared_from_this();
  completeOriginalWindowClose([self] {
    self->unconditionally_close_.store(1);
    self->OnUI([self] { self->markAsDestroyed(); });
    self->OnUI([self] {
      if (self->impl_) self->impl_->close();
    });
    if (self->app_ != nullptr) self->app_->removeOriginalWindow(self.get());
  });
}

bool WebviewWindow::ResourceAcquisitionClosed() const {
  std::lock_guard lock(resource_mu_);
  return resources_closed_;
}

void WebviewWindow::markResourceUnknown() {
  auto change = app_ != nullptr ? app_->beginNativeCurrentness() : nullptr;
  {
    std::lock_guard lock(resource_mu_);
    resources_unknown_ = true;
  }
  if (change) change->End();
}

bool WebviewWindow::ResourceUnknown() const {
  std::lock_guard lock(resource_mu_);
  return resources_unknown_;
}

void WebviewWindow::closeResourceAcquisition() {
  auto change = app_ != nullptr ? app_->beginNativeCurrentness() : nullptr;
  {
    std::lock_guard lock(resource_mu_);
    resources_closed_ = true;
  }
  if (change) change->End();
  retireEmbeddedChrome();
}

bool WebviewWindow::OriginalResourcesDrained() const {
  return (app_ == nullptr || app_->originalResourcesDrained(this)) && embeddedChromeDrained();
}

Status WebviewWindow::WaitOriginalResources(const kiv::Context& ctx) const {
  if (app_ != nullptr) {
    if (Status drained = app_->waitOriginalResources(ctx, this); !drained) return drained;
  }
  // The lease closes on the UI thread (a commit still settling closes it when it settles).
  for (;;) {
    if (embeddedChromeDrained()) return Ok();
    auto tick = sync::Select(ctx, {sync::Case::After(kEmbeddedChromeDrainTick)});
    if (!tick) return Fail(ErrOriginalResourceDrainUnresolved().Because(tick.error()));
  }
}

void WebviewWindow::completeOriginalWindowClose(std::function<void()> next) {
  closeResourceAcquisition();
  if (app_ != nullptr) app_->dropOriginalWindowResources(*this);
  auto self = shared_from_this();
  if (OriginalResourcesDrained()) {
    if (!isDestroyed()) next();
    return;
  }
  // Drained later: the continuation runs on the UI thread once the window's resources are gone;
  // a drain that does not finish reopens the window for a later close.
  app_->StartTask([self, next = std::move(next)] {
    auto [ctx, cancel] = WithTimeout(self->app_->Context(), std::chrono::seconds(5));
    Status drained = self->WaitOriginalResources(ctx);
    if (drained) {
      self->OnUI([&] {
        if (!self->isDestroyed()) next();
      });
      return;
    }
    int expected = 2;
    self->unconditionally_close_.compare_exchange_strong(expected, 0);
    {
      std::lock_guard lock(self->resource_mu_);
      self->destroy_started_ = false;
    }
    self->app_->handleError(drained.error());
  });
}

bool WebviewWindow::isDestroyed() const {
  std::shared_lock lock(destroyed_lock_);
  return destroyed_;
}

void WebviewWindow::markAsDestroyed() {
  closeResourceAcquisition();
  if (app_ != nullptr) app_->dropOriginalWindowResources(*this);
  {
    std::unique_lock lock(destroyed_lock_);
    destroyed_ = true;
  }
  // Outside the lock: the retirement waits for every input hold, whose holders may ask whether
  // the window is destroyed.
  invalidation_.retire();
  closeEventQueue();
}

void WebviewWindow::destroy() {
  if (!live()) return;
  {
    std::lock_guard lock(resource_mu_);
    if (destroy_started_) return;
    destroy_started_ = true;
  }
  if (app_ != nullptr) app_->Processor().CancelWindowCalls(id_);
  std::vector<std::function<void()>> cancellers;
  {
    std::shared_lock lock(cancellers_lock_);
    cancellers = cancellers_;
  }
  for (auto& cancel : cancellers) cancel();
  auto self = shared_from_this();
  completeOriginalWindowClose([self] {
    self->OnUI([self] { self->impl_->destroy(); });
  });
}

// ---- events

std::pair<std::function<void()>, std::function<DispatchReceipt()>> WebviewWindow::AddRegistration(EventTable WebviewWindow::*table,
                                                                                                  std::shared_mutex WebviewWindow::*lock,
                                                                                                  WindowEventType type,
                                                                                                  WindowEventCallback callback) {
  auto frontier = app_ != nullptr ? app_->nativeCurrentness() : nullptr;
  auto registration = std::make_shared<WindowEventListener>();
  registration->callback = std::move(callback);
  {
    std::unique_lock guard(this->*lock);
    auto change = frontier ? frontier->Begin() : nullptr;
    registration->dispatch = std::make_shared<nativeDispatchState>(frontier);
    (this->*table)[type].push_back(registration);
    if (change) change->End();
  }
  std::weak_ptr<WebviewWindow> weak = weak_from_this();
  auto cancel = [weak, table, lock, type, registration, frontier] {
    auto self = weak.lock();
    if (!self) {
      registration->dispatch->close();
      return;
    }
    std::unique_lock guard((*self).*lock);
    auto change = frontier ? frontier->Begin() : nullptr;
    registration->dispatch->close();
    auto& list = ((*self).*table)[type];
    list.erase(std::remove(list.begin(), list.end(), registration), list.end());
    if (change) change->End();
  };
  return {cancel, [state = registration->dispatch] { return state->snapshot(); }};
}

std::vector<std::pair<std::shared_ptr<WindowEventListener>, std::function<void()>>> WebviewWindow::AcquireRegistrations(
    const EventTable& table, std::shared_mutex& lock, WindowEventType type) {
  std::vector<std::pair<std::shared_ptr<WindowEventListener>, std::function<void()>>> out;
  std::shared_lock guard(lock);
  auto it = table.find(type);
  if (it == table.end()) return out;
  for (const auto& registration : it->second) out.emplace_back(registration, registration->dispatch->acquire());
  return out;
}

std::pair<std::function<void()>, std::function<DispatchReceipt()>> WebviewWindow::OnWindowEventWithDispatchReceipt(
    WindowEventType type, WindowEventCallback callback) {
  auto registered = AddRegistration(&WebviewWindow::listeners_, &WebviewWindow::listeners_lock_, type, std::move(callback));
  if (has_impl_.load()) impl_->on(type);
  return registered;
}

std::function<void()> WebviewWindow::OnWindowEvent(WindowEventType type, WindowEventCallback callback) {
  return OnWindowEventWithDispatchReceipt(type, std::move(callback)).first;
}

std::pair<std::function<void()>, std::function<DispatchReceipt()>> WebviewWindow::RegisterHookWithDispatchReceipt(
    WindowEventType type, WindowEventCallback callback) {
  return AddRegistration(&WebviewWindow::hooks_, &WebviewWindow::hooks_lock_, type, std::move(callback));
}

std::function<void()> WebviewWindow::RegisterHook(WindowEventType type, WindowEventCallback callback) {
  return RegisterHookWithDispatchReceipt(type, std::move(callback)).first;
}

void WebviewWindow::HandleWindowEvent(WindowEventType type) { RunWindowEvent(type); }

void WebviewWindow::RunWindowEvent(WindowEventType type, const std::function<void()>& approved) {
  auto hooks = AcquireRegistrations(hooks_, hooks_lock_, type);
  // Whatever way the dispatch ends, every hook delivery still held is released (each counts
  // once).
  struct Release {
    decltype(hooks)& held;
    ~Release() {
      for (auto& [hook, done] : held) done();
    }
  } release{hooks};

  auto event = std::make_shared<WindowEvent>();
  for (auto& [hook, done] : hooks) {
    hook->callback(*event);
    done();
    if (event->IsCancelled()) return;
  }
  if (approved) approved();

  auto listeners = AcquireRegistrations(listeners_, listeners_lock_, type);
  for (auto& [listener, done] : listeners) {
    auto run = [listener = listener, done = done, event] {
      struct Done {
        const std::function<void()>& f;
        ~Done() { f(); }
      } finish{done};
      if (event->IsCancelled()) return;
      listener->callback(*event);
    };
    if (app_ != nullptr) {
      app_->StartTask(std::move(run));
    } else {
      run();
    }
  }

  auto page = std::make_shared<CustomEvent>();
  page->Name = WindowEventName(type);
  DispatchDravoEvent(page);
}

void WebviewWindow::handleDragAndDropMessage(const std::vector<std::string>& files, const std::optional<DropTargetDetails>& target) {
  auto ctx = std::make_shared<WindowEventContext>();
  ctx->data["droppedFiles"] = files;
  if (target) ctx->data["dropTargetDetails"] = *target;
  WindowEvent event(ctx);
  auto listeners = AcquireRegistrations(listeners_, listeners_lock_, events::kWindowFilesDropped);
  for (auto& [listener, done] : listeners) {
    struct Done {
      const std::function<void()>& f;
      ~Done() { f(); }
    } finish{done};
    listener->callback(event);
  }
}

void WebviewWindow::setupEventMapping() {
  std::map<WindowEventType, WindowEventType> mapping;
  {
    std::lock_guard lock(options_mu_);
    mapping = options_.Windows.EventMapping ? *options_.Windows.EventMapping : DefaultWindowEventMapping();
  }
  for (const auto& [platform_type, common_type] : mapping) {
    std::weak_ptr<WebviewWindow> weak = weak_from_this();
    OnWindowEventWithDispatchReceipt(platform_type, [weak, common = common_type](WindowEvent&) {
      if (auto self = weak.lock()) self->RaiseOriginEvent(common);
    });
  }
}

std::map<std::string, KeyBindingCallback> WebviewWindow::processKeyBindingOptions(const std::map<std::string, KeyBindingCallback>& bindings) {
  std::map<std::string, KeyBindingCallback> out;
  for (const auto& [text, callback] : bindings) {
    auto parsed = parseAccelerator(text);
    if (!parsed) {
      if (app_ != nullptr) app_->handleError(Error::Wrap("invalid keybinding: ", parsed.error()));
      continue;
    }
    std::string canonical = parsed->String();
    out[canonical] = callback;
    if (app_ != nullptr) app_->debug("Added Keybinding accelerator=" + canonical);
  }
  return out;
}

WebviewWindow& WebviewWindow::RegisterKeyBinding(const std::string& accelerator, KeyBindingCallback callback) {
  auto parsed = parseAccelerator(accelerator);
  if (!parsed) {
    if (app_ != nullptr) app_->handleError(Error::Wrap("invalid keybinding: ", parsed.error()));
    return *this;
  }
  std::unique_lock lock(key_bindings_lock_);
  key_bindings_[parsed->String()] = std::move(callback);
  return *this;
}

void WebviewWindow::addMenuBinding(const std::string& accelerator, std::shared_ptr<MenuItem> item) {
  auto parsed = parseAccelerator(accelerator);
  std::string key = parsed ? parsed->String() : accelerator;
  std::unique_lock lock(menu_bindings_lock_);
  menu_bindings_[key] = std::move(item);
}

void WebviewWindow::removeMenuBinding(const std::string& accelerator) {
  auto parsed = parseAccelerator(accelerator);
  std::string key = parsed ? parsed->String() : accelerator;
  std::unique_lock lock(menu_bindings_lock_);
  menu_bindings_[key] = nullptr;
}

bool WebviewWindow::processKeyBinding(const std::string& accelerator) {
  {
    std::shared_lock lock(menu_bindings_lock_);
    auto it = menu_bindings_.find(accelerator);
    if (it != menu_bindings_.end() && it->second) {
      auto item = it->second;
      if (app_ != nullptr) {
        item->handleClick([this](std::function<void()> task) { app_->StartTask(std::move(task)); });
      } else {
        item->handleClick();
      }
      return true;
    }
  }
  {
    std::shared_lock lock(key_bindings_lock_);
    auto it = key_bindings_.find(accelerator);
    if (it != key_bindings_.end() && it->second) {
      auto self = shared_from_this();
      auto callback = it->second;
      if (app_ != nullptr) {
        app_->StartTask([self, callback] { callback(*self); });
      } else {
        callback(*self);
      }
      return true;
    }
  }
  if (app_ == nullptr) return false;
  return app_->KeyBinding().Process(accelerator, *this);
}

void WebviewWindow::HandleKeyEvent(const std::string& accelerator) {
  if (!live()) return;
  OnUI([&] { impl_->handleKeyEvent(accelerator); });
}

// ---- page messages

void WebviewWindow::HandleMessage(const std::string& message) {
  std::string_view m = message;
  if (m == "dravo:drag") {
    if (IsFullscreen()) return;
    Status st = startDrag();
    if (!st) Error("failed to start drag: " + st.error().Text());
    return;
  }
  if (m == "dravo:drag:doubleclick") {
    (void)IsFullscreen();  // a title-bar double click changes nothing here
    return;
  }
  if (StartsWith(m, kResizePrefix)) {
    if (IsFullscreen()) return;
    std::vector<std::string> parts;
    size_t start = 0;
    for (;;) {
      size_t colon = message.find(':', start);
      if (colon == std::string::npos) {
        parts.push_back(message.substr(start));
        break;
      }
      parts.push_back(message.substr(start, colon - start));
      start = colon + 1;
    }
    if (parts.size() != 3) {
      Error("unknown message returned from dispatcher: " + message);
      return;
    }
    Status st = startResize(parts[2]);
    if (!st) Error(st.error().Text());
    return;
  }
  if (StartsWith(m, kNonClientPrefix)) {
    handleNonClientRegionMessage(message.substr(kNonClientPrefix.size()));
    return;
  }
  if (m == "dravo:runtime:ready") {
    RuntimeReady();
    return;
  }
  if (StartsWith(m, kEmitPrefix)) {
    bool allowed;
    {
      std::lock_guard lock(options_mu_);
      allowed = options_.AllowSimpleEventEmit;
    }
    if (!allowed) {
      Error("dravo:event:emit received but AllowSimpleEventEmit is not set on this window: " + message);
      return;
    }
    std::string name = message.substr(kEmitPrefix.size());
    if (name.empty()) {
      Error("empty event name in dravo:event:emit");
      return;
    }
    auto event = std::make_shared<CustomEvent>();
    event->Name = name;
    event->Sender = Name();
    if (app_ != nullptr) app_->EmitEvent(event);
    return;
  }
  Error("unknown message sent via 'invoke' on frontend: " + message);
}

void WebviewWindow::RuntimeReady() {
  RaiseOriginEvent(events::kWindowRuntimeReady);
  std::vector<std::string> scripts;
  {
    std::lock_guard lock(pending_js_mu_);
    runtime_loaded_ = true;
    scripts.swap(pending_js_);
  }
  bool disable_resize;
  {
    std::lock_guard lock(options_mu_);
    disable_resize = options_.DisableResize;
  }
  SetResizable(!disable_resize);
  if (!has_impl_.load()) return;
  for (const auto& script : scripts) OnUI([&] { impl_->execJS(script); });
}

void WebviewWindow::handleNonClientRegionMessage(const std::string& text) {
  // Page input: bounded like every other page message the shell reads.
  auto doc = json::DecodeStrict(text, json::Limits(1 << 20, 16, {json::DepthRule::Scalars::kDoNotCount, json::DepthRule::Root::kLevel0}));
  const json::Array* list = nullptr;
  if (doc && doc->is_object()) {
    const json::Value* regions = doc->Find("regions");
    if (regions != nullptr && !regions->is_null()) {
      list = regions->if_array();
      if (list == nullptr) doc = Fail(Error::New("regions: not a list"));
    }
  } else if (doc) {
    doc = Fail(Error::New("not an object"));
  }
  if (!doc) {
    Error("failed to parse non-client regions: " + doc.error().Text());
    return;
  }
  std::vector<nonClientHitTestRegion> passing;
  if (list != nullptr) {
    for (size_t i = 0; i < list->size(); ++i) {
      const json::Value& item = (*list)[i];
      nonClientHitTestRegion region;
      bool ok = item.is_object();
      if (ok) {
        if (const auto* kind = item.Find("kind"); kind != nullptr && !kind->is_null()) {
          if (const std::string* s = kind->if_string()) {
            region.Kind = *s;
          } else {
            ok = false;
          }
        }
        for (auto [name, field] : {std::pair{"left", &region.Left}, {"top", &region.Top}, {"right", &region.Right}, {"bottom", &region.Bottom}}) {
          const json::Value* v = item.Find(name);
          if (v == nullptr || v->is_null()) continue;
          auto n = v->ToInt64();
          if (!n) {
            ok = false;
            break;
          }
          *field = *n;
        }
      }
      if (!ok) {
        Error("failed to parse non-client regions: region is not a valid record");
        return;
      }
      auto normal = normaliseNonClientHitTestRegion(region);
      if (!normal) {
        Error(fmt::format("region {}: {}", i, normal.error().Text()));
        continue;
      }
      passing.push_back(*normal);
    }
  }
  if (!has_impl_.load()) return;
  OnUI([&] { impl_->setNonClientHitTestRegions(passing); });
}

bool WebviewWindow::HoldUntilReady(std::string script) {
  {
    std::lock_guard lock(pending_js_mu_);
    if (runtime_loaded_) return false;
    if (pending_js_.size() < kPendingScriptBound) {
      pending_js_.push_back(std::move(script));
      return true;
    }
  }
  Error(fmt::format("{} scripts wait for the page runtime already; script dropped", kPendingScriptBound));
  return true;
}

void WebviewWindow::ExecJS(const std::string& script) {
  if (!live()) return;
  if (HoldUntilReady(script)) return;
  OnUI([&] { impl_->execJS(script); });
}

void WebviewWindow::DispatchDravoEvent(const std::shared_ptr<CustomEvent>& event) {
  if (!event || !live()) return;
  if (ResourceAcquisitionClosed()) return;
  std::string text = ToJSON(*event);
  if (text.size() > kInlineEventBytes && app_ != nullptr) {
    // Large events are parked for the page to fetch once; the script only names the payload.
    if (auto parked = app_->EventPayloads().putOriginal(*this, text)) {
      std::string path = "/dravo/eventpayload/" + parked->id;
      bool queued = enqueueEventJS(fmt::format(
          "if(window._dravo&&window._dravo.dispatchDravoEvent){{var w=window._dravo;w.__eq=(w.__eq||Promise.resolve()).then(function(){{"
          "return fetch(\"{}\",{{cache:'no-store'}}).then(function(r){{return r.json();}}).then(function(e){{w.dispatchDravoEvent(e);"
          "}});}}).catch(function(){{}});}}",
          path));
      if (!queued) app_->EventPayloads().discard(parked);
      return;
    }
  }
  // Not parked: the event travels inline and the window's resources are no longer accounted for.
  markResourceUnknown();
  if (ResourceAcquisitionClosed()) return;
  enqueueEventJS(fmt::format(
      "if(window._dravo&&window._dravo.dispatchDravoEvent){{var w=window._dravo;if(w.__eq){{w.__eq=w.__eq.then(function(){{w."
      "dispatchDravoEvent({0});}}).catch(function(){{}});}}else{{w.dispatchDravoEvent({0});}}}}",
      text));
}

bool WebviewWindow::enqueueEventJS(const std::string& script) {
  bool on_ui = OnUIThread();
  bool schedule = false;
  // Nothing drains the queue once the loop has ended (the application closes the queues of its
  // windows then, waking who waits for room).
  if (app_ != nullptr && app_->dispatch().LoopEnded()) {
    closeEventQueue();
    return false;
  }
  {
    std::unique_lock lock(event_queue_mu_);
    while (!on_ui && !event_queue_closed_ && event_queue_.size() >= kEventQueueBound) event_queue_cond_.wait(lock);
    if (event_queue_closed_) return false;
    event_queue_.push_back(script);
    event_queue_high_ = std::max(event_queue_high_, event_queue_.size());
    if (!event_draining_) {
      event_draining_ = true;
      schedule = true;
    }
  }
  if (schedule) {
    auto self = shared_from_this();
    if (app_ != nullptr) {
      app_->dispatch().InvokeAsync([self] { self->drainEventQueue(); });
    } else {
      drainEventQueue();
    }
  }
  return true;
}

void WebviewWindow::drainEventQueue() {
  for (;;) {
    std::deque<std::string> scripts;
    {
      std::lock_guard lock(event_queue_mu_);
      if (event_queue_.empty() || event_queue_closed_) {
        event_draining_ = false;
        return;
      }
      scripts.swap(event_queue_);
      event_queue_cond_.notify_all();
    }
    for (const auto& script : scripts) {
      if (isDestroyed()) {
        // The queue is closed with the window: nothing will drain it again.
        return;
      }
      ExecJS(script);
    }
  }
}

void WebviewWindow::closeEventQueue() {
  std::lock_guard lock(event_queue_mu_);
  event_queue_closed_ = true;
  event_queue_.clear();
  event_queue_cond_.notify_all();
}

size_t WebviewWindow::eventQueueHigh() const {
  std::lock_guard lock(event_queue_mu_);
  return event_queue_high_;
}

void WebviewWindow::InitiateFrontendDropProcessing(const std::vector<std::string>& files, int64_t x, int64_t y) {
  if (!live()) return;
  json::Array names;
  for (const auto& f : files) names.push_back(json::Value(f));
  std::string script = fmt::format("window._dravo.handlePlatformFileDrop({}, {}, {});", json::Encode(json::Value(std::move(names)), json::WriteOptions{}), x, y);
  if (HoldUntilReady(script)) return;
  OnUI([&] { impl_->execJS(script); });
}

void WebviewWindow::HandleDragEnter() {
  if (!live()) return;
  {
    std::lock_guard lock(pending_js_mu_);
    if (!runtime_loaded_) return;
  }
  g_drag_x.store(0);
  g_drag_y.store(0);
  impl_->execJS("window._dravo.handleDragEnter();");
}

void WebviewWindow::HandleDragOver(int64_t x, int64_t y) {
  if (!live()) return;
  {
    std::lock_guard lock(pending_js_mu_);
    if (!runtime_loaded_) return;
  }
  if (std::llabs(x - g_drag_x.load()) < 5 && std::llabs(y - g_drag_y.load()) < 5) return;
  g_drag_x.store(x);
  g_drag_y.store(y);
  impl_->execJS(fmt::format("window._dravo.handleDragOver({},{})", x, y));
}

void WebviewWindow::HandleDragLeave() {
  if (!live()) return;
  {
    std::lock_guard lock(pending_js_mu_);
    if (!runtime_loaded_) return;
  }
  impl_->execJS("window._dravo.handleDragLeave();");
}

// ---- operations

void WebviewWindow::AttachModal(Window& modal) {
  if (!live()) return;
  auto* webview = dynamic_cast<WebviewWindow*>(&modal);
  if (webview == nullptr) return;
  OnUI([&] { impl_->attachModal(*webview); });
}

Rect WebviewWindow::Bounds() {
  if (!live()) return {};
  return OnUIResult<Rect>([this] { return impl_->bounds(); });
}

Rect WebviewWindow::PhysicalBounds() {
  if (!live()) return {};
  return OnUIResult<Rect>([this] { return impl_->physicalBounds(); });
}

void WebviewWindow::SetPhysicalBounds(Rect bounds) {
  if (!live()) return;
  OnUI([&] { impl_->setPhysicalBounds(bounds); });
}

void WebviewWindow::Center() {
  if (!live()) {
    std::lock_guard lock(options_mu_);
    options_.InitialPosition = 0;
    return;
  }
  OnUI([this] { impl_->center(); });
}

void WebviewWindow::DisableSizeConstraints() {
  if (!live()) return;
  OnUI([this] {
    int64_t min_w, min_h, max_w, max_h;
    {
      std::lock_guard lock(options_mu_);
      min_w = options_.MinWidth, min_h = options_.MinHeight, max_w = options_.MaxWidth, max_h = options_.MaxHeight;
    }
    if (!constraints_saved_) {
      saved_min_width_ = min_w, saved_min_height_ = min_h, saved_max_width_ = max_w, saved_max_height_ = max_h;
      constraints_saved_ = true;
    }
    if (min_w > 0 || min_h > 0) impl_->setMinSize(0, 0);
    if (max_w > 0 || max_h > 0) impl_->setMaxSize(0, 0);
  });
}

void WebviewWindow::EnableSizeConstraints() {
  if (!live()) return;
  OnUI([this] {
    int64_t min_w, min_h, max_w, max_h;
    {
      std::lock_guard lock(options_mu_);
      if (constraints_saved_) {
        options_.MinWidth = saved_min_width_, options_.MinHeight = saved_min_height_;
        options_.MaxWidth = saved_max_width_, options_.MaxHeight = saved_max_height_;
        constraints_saved_ = false;
      }
      min_w = options_.MinWidth, min_h = options_.MinHeight, max_w = options_.MaxWidth, max_h = options_.MaxHeight;
    }
    if (min_w > 0 || min_h > 0) SetMinSize(min_w, min_h);
    if (max_w > 0 || max_h > 0) SetMaxSize(max_w, max_h);
  });
}

void WebviewWindow::Flash(bool enabled) {
  if (live()) OnUI([&] { impl_->flash(enabled); });
}
void WebviewWindow::Focus() {
  if (live()) OnUI([this] { impl_->focus(); });
}
void WebviewWindow::ForceReload() {
  if (live()) OnUI([this] { impl_->forceReload(); });
}

Window& WebviewWindow::Fullscreen() {
  if (!live()) {
    std::lock_guard lock(options_mu_);
    options_.StartState = kWindowStateFullscreen;
    return *this;
  }
  OnUI([this] {
    if (impl_->isFullscreen()) return;
    DisableSizeConstraints();
    impl_->fullscreen();
  });
  return *this;
}

LRTB WebviewWindow::GetBorderSizes() {
  if (!has_impl_.load()) return {};
  return OnUIResult<LRTB>([this] { return impl_->getBorderSizes(); });
}

std::pair<std::optional<application::Screen>, Status> WebviewWindow::GetScreen() {
  if (!live()) return {std::nullopt, Ok()};
  using Answer = std::pair<std::optional<application::Screen>, Status>;
  auto answer = std::make_shared<Answer>(std::nullopt, Fail(ErrMainThreadDispatchUnavailable()));
  OnUI([&] { *answer = impl_->getScreen(); });
  return *answer;
}

double WebviewWindow::GetZoom() {
  if (!has_impl_.load()) return 1.0;
  return OnUIResult<double>([this] { return impl_->getZoom(); });
}

int64_t WebviewWindow::Height() {
  if (!live()) return 0;
  return OnUIResult<int64_t>([this] { return impl_->height(); });
}

int64_t WebviewWindow::Width() {
  if (!live()) return 0;
  return OnUIResult<int64_t>([this] { return impl_->width(); });
}

void WebviewWindow::HideMenuBar() {
  if (live()) OnUI([this] { impl_->hideMenuBar(); });
}
void WebviewWindow::ShowMenuBar() {
  if (live()) OnUI([this] { impl_->showMenuBar(); });
}
void WebviewWindow::ToggleMenuBar() {
  if (live()) OnUI([this] { impl_->toggleMenuBar(); });
}

bool WebviewWindow::IsFocused() { return live() && OnUIResult<bool>([this] { return impl_->isFocused(); }); }
bool WebviewWindow::IsFullscreen() { return live() && OnUIResult<bool>([this] { return impl_->isFullscreen(); }); }
bool WebviewWindow::IsIgnoreMouseEvents() { return live() && OnUIResult<bool>([this] { return impl_->isIgnoreMouseEvents(); }); }
bool WebviewWindow::IsMaximised() { return live() && OnUIResult<bool>([this] { return impl_->isMaximised(); }); }
bool WebviewWindow::IsMinimised() { return live() && OnUIResult<bool>([this] { return impl_->isMinimised(); }); }
bool WebviewWindow::IsVisible() { return live() && OnUIResult<bool>([this] { return impl_->isVisible(); }); }

Window& WebviewWindow::Maximise() {
  if (!live()) {
    std::lock_guard lock(options_mu_);
    options_.StartState = kWindowStateMaximised;
    return *this;
  }
  OnUI([this] {
    if (impl_->isMaximised()) return;
    DisableSizeConstraints();
    impl_->maximise();
  });
  return *this;
}

Window& WebviewWindow::Minimise() {
  if (!live()) {
    std::lock_guard lock(options_mu_);
    options_.StartState = kWindowStateMinimised;
    return *this;
  }
  OnUI([this] {
    if (!impl_->isMinimised()) impl_->minimise();
  });
  return *this;
}

void* WebviewWindow::NativeWindow() { return live() ? impl_->nativeWindow() : nullptr; }

void WebviewWindow::OpenContextMenu(const ContextMenuData& data) {
  std::shared_ptr<Menu> menu = app_ != nullptr ? app_->ContextMenus().Get(data.Id) : nullptr;
  if (!menu) {
    Error("no context menu found for id: " + data.Id);
    return;
  }
  menu->setContextData(std::make_shared<ContextMenuData>(data));
  if (!live()) return;
  OnUI([&] { impl_->openContextMenu(menu, data); });
}

void WebviewWindow::OpenDevTools() {
  if (live()) OnUI([this] { impl_->openDevTools(); });
}

std::pair<int64_t, int64_t> WebviewWindow::Position() {
  if (!live()) return {0, 0};
  return OnUIResult<std::pair<int64_t, int64_t>>([this] { return impl_->position(); });
}

std::pair<int64_t, int64_t> WebviewWindow::RelativePosition() {
  if (!live()) return {0, 0};
  return OnUIResult<std::pair<int64_t, int64_t>>([this] { return impl_->relativePosition(); });
}

Status WebviewWindow::Print() {
  if (!live()) return Ok();
  if (app_ == nullptr) return impl_->print();
  return app_->dispatch().InvokeSyncWithError([this] { return impl_->print(); });
}

Status WebviewWindow::startDrag() {
  if (!live()) return Ok();
  if (app_ == nullptr) return impl_->startDrag();
  return app_->dispatch().InvokeSyncWithError([this] { return impl_->startDrag(); });
}

Status WebviewWindow::startResize(const std::string& edge) {
  if (!live()) return Ok();
  if (app_ == nullptr) return impl_->startResize(edge);
  return app_->dispatch().InvokeSyncWithError([this, edge] { return impl_->startResize(edge); });
}

void WebviewWindow::Reload() {
  if (live()) OnUI([this] { impl_->reload(); });
}

bool WebviewWindow::Resizable() {
  std::lock_guard lock(options_mu_);
  return !options_.DisableResize;
}

void WebviewWindow::Restore() {
  if (!live()) return;
  OnUI([this] {
    if (impl_->isMinimised()) {
      UnMinimise();
    } else if (impl_->isFullscreen()) {
      UnFullscreen();
    } else if (impl_->isMaximised()) {
      UnMaximise();
    }
  });
}

#define KIV_STORED_SETTER(Method, Field, Type, call)  \
  Window& WebviewWindow::Method(Type value) {         \
    {                                                 \
      std::lock_guard lock(options_mu_);              \
      options_.Field = value;                         \
    }                                                 \
    if (has_impl_.load()) OnUI([&] { impl_->call(value); }); \
    return *this;                                     \
  }

KIV_STORED_SETTER(SetAlwaysOnTop, AlwaysOnTop, bool, setAlwaysOnTop)
KIV_STORED_SETTER(SetBackgroundColour, BackgroundColour, RGBA, setBackgroundColour)
KIV_STORED_SETTER(SetCloseButtonState, CloseButtonState, ButtonState, setCloseButtonState)
KIV_STORED_SETTER(SetFrameless, Frameless, bool, setFrameless)
KIV_STORED_SETTER(SetFullscreenButtonState, FullscreenButtonState, ButtonState, setFullscreenButtonState)
KIV_STORED_SETTER(SetMaximiseButtonState, MaximiseButtonState, ButtonState, setMaximiseButtonState)
KIV_STORED_SETTER(SetMinimiseButtonState, MinimiseButtonState, ButtonState, setMinimiseButtonState)
KIV_STORED_SETTER(SetZoom, Zoom, double, setZoom)
#undef KIV_STORED_SETTER

Window& WebviewWindow::SetHTML(const std::string& html) {
  {
    std::lock_guard lock(options_mu_);
    options_.HTML = html;
  }
  if (has_impl_.load()) OnUI([&] { impl_->setHTML(html); });
  return *this;
}

Window& WebviewWindow::SetTitle(const std::string& title) {
  {
    std::lock_guard lock(options_mu_);
    options_.Title = title;
  }
  if (has_impl_.load()) OnUI([&] { impl_->setTitle(title); });
  return *this;
}

void WebviewWindow::SetBounds(Rect bounds) {
  if (live()) OnUI([&] { impl_->setBounds(bounds); });
}

Window& WebviewWindow::SetContentProtection(bool on) {
  if (has_impl_.load()) {
    OnUI([&] { impl_->setContentProtection(on); });
    return *this;
  }
  std::lock_guard lock(options_mu_);
  options_.ContentProtectionEnabled = on;
  return *this;
}

void WebviewWindow::SetEnabled(bool on) {
  if (live()) OnUI([&] { impl_->setEnabled(on); });
}

Window& WebviewWindow::SetIgnoreMouseEvents(bool on) {
  {
    std::lock_guard lock(options_mu_);
    options_.IgnoreMouseEvents = on;
  }
  if (live()) OnUI([&] { impl_->setIgnoreMouseEvents(on); });
  return *this;
}

void WebviewWindow::SetPosition(int64_t x, int64_t y) {
  if (live()) OnUI([&] { impl_->setPosition(x, y); });
}

Window& WebviewWindow::SetRelativePosition(int64_t x, int64_t y) {
  {
    std::lock_guard lock(options_mu_);
    options_.X = x;
    options_.Y = y;
  }
  if (has_impl_.load()) OnUI([&] { impl_->setRelativePosition(x, y); });
  return *this;
}

Window& WebviewWindow::SetResizable(bool on) {
  {
    std::lock_guard lock(options_mu_);
    options_.DisableResize = !on;
  }
  if (has_impl_.load()) OnUI([&] { impl_->setResizable(on); });
  return *this;
}

Window& WebviewWindow::SetScreen(const std::optional<application::Screen>& screen) {
  if (!screen) return *this;
  {
    std::lock_guard lock(options_mu_);
    options_.Screen = screen;
  }
  if (live()) OnUI([&] { impl_->centerOnScreen(*screen); });
  return *this;
}

std::pair<int64_t, int64_t> WebviewWindow::Size() {
  if (!live()) return {0, 0};
  return OnUIResult<std::pair<int64_t, int64_t>>([this] { return impl_->size(); });
}

Window& WebviewWindow::SetSize(int64_t width, int64_t height) {
  if (IsFullscreen()) return *this;
  int64_t max_w, max_h, min_w, min_h;
  {
    std::lock_guard lock(options_mu_);
    options_.Width = width;
    options_.Height = height;
    max_w = options_.MaxWidth, max_h = options_.MaxHeight, min_w = options_.MinWidth, min_h = options_.MinHeight;
  }
  if (max_w != 0 && max_w < width) max_w = width;
  if (max_h != 0 && max_h < height) max_h = height;
  if (max_w != 0 || max_h != 0) SetMaxSize(max_w, max_h);
  if (min_w != 0 && min_w > width) min_w = width;
  if (min_h != 0 && min_h > height) min_h = height;
  if (min_w != 0 || min_h != 0) SetMinSize(min_w, min_h);
  // The limit changes may have stored the size they fitted the window to on the way; the
  // window ends at the size asked for, and so does what is stored.
  {
    std::lock_guard lock(options_mu_);
    options_.Width = width;
    options_.Height = height;
  }
  if (has_impl_.load()) OnUI([&] { impl_->setSize(width, height); });
  return *this;
}

// The size the limits compare with: the platform window's while it runs, the stored size
// before (so a limit set before the window runs keeps the requested size when it fits).
namespace {
struct LimitChange {
  int64_t width, height;
  bool resize;
};
}  // namespace

Window& WebviewWindow::SetMinSize(int64_t width, int64_t height) {
  std::pair<int64_t, int64_t> current;
  if (live()) {
    current = Size();
  } else {
    std::lock_guard lock(options_mu_);
    current = {options_.Width, options_.Height};
  }
  LimitChange change{current.first, current.second, false};
  if (height != 0 && current.second < height) change.height = height, change.resize = true;
  if (width != 0 && current.first < width) change.width = width, change.resize = true;
  OnUI([&] {
    {
      std::lock_guard lock(options_mu_);
      options_.MinWidth = width;
      options_.MinHeight = height;
      if (change.resize) options_.Width = change.width, options_.Height = change.height;
    }
    if (change.resize && impl_) impl_->setSize(change.width, change.height);
    if (impl_) impl_->setMinSize(width, height);
  });
  return *this;
}

Window& WebviewWindow::SetMaxSize(int64_t width, int64_t height) {
  std::pair<int64_t, int64_t> current;
  if (live()) {
    current = Size();
  } else {
    std::lock_guard lock(options_mu_);
    current = {options_.Width, options_.Height};
  }
  LimitChange change{current.first, current.second, false};
  if (height != 0 && current.second > height) change.height = height, change.resize = true;
  if (width != 0 && current.first > width) change.width = width, change.resize = true;
  OnUI([&] {
    {
      std::lock_guard lock(options_mu_);
      options_.MaxWidth = width;
      options_.MaxHeight = height;
      if (change.resize) options_.Width = change.width, options_.Height = change.height;
    }
    if (change.resize && impl_) impl_->setSize(change.width, change.height);
    if (impl_) impl_->setMaxSize(width, height);
  });
  return *this;
}

Window& WebviewWindow::SetURL(const std::string& url) {
  std::string resolved = ResolveStartURL(url);
  {
    std::lock_guard lock(options_mu_);
    options_.URL = resolved;
  }
  if (has_impl_.load()) OnUI([&] { impl_->setURL(resolved); });
  return *this;
}

void WebviewWindow::SnapAssist() {
  if (live()) OnUI([this] { impl_->snapAssist(); });
}

void WebviewWindow::ToggleFrameless() {
  if (!live()) return;
  OnUI([this] {
    bool frameless;
    {
      std::lock_guard lock(options_mu_);
      frameless = options_.Frameless;
    }
    SetFrameless(!frameless);
  });
}

void WebviewWindow::ToggleFullscreen() {
  if (!live()) return;
  OnUI([this] {
    if (impl_->isFullscreen()) {
      UnFullscreen();
    } else {
      Fullscreen();
    }
  });
}

void WebviewWindow::ToggleMaximise() {
  if (!live()) return;
  OnUI([this] {
    if (impl_->isMaximised()) {
      UnMaximise();
    } else {
      Maximise();
    }
  });
}

void WebviewWindow::UnFullscreen() {
  if (!IsFullscreen()) return;
  EnableSizeConstraints();
  OnUI([this] { impl_->unfullscreen(); });
}

void WebviewWindow::UnMaximise() {
  if (!IsMaximised()) return;
  EnableSizeConstraints();
  OnUI([this] { impl_->unmaximise(); });
}

void WebviewWindow::UnMinimise() {
  if (!IsMinimised()) return;
  OnUI([this] { impl_->unminimise(); });
}

void WebviewWindow::Zoom() {
  if (live()) OnUI([this] { impl_->zoom(); });
}
void WebviewWindow::ZoomIn() {
  if (live()) OnUI([this] { impl_->zoomIn(); });
}
void WebviewWindow::ZoomOut() {
  if (live()) OnUI([this] { impl_->zoomOut(); });
}
Window& WebviewWindow::ZoomReset() {
  if (has_impl_.load()) OnUI([this] { impl_->zoomReset(); });
  return *this;
}

// The edit operations come from menu actions, which already run on the UI thread.
void WebviewWindow::copy() {
  if (live()) impl_->copy();
}
void WebviewWindow::cut() {
  if (live()) impl_->cut();
}
void WebviewWindow::delete_() {
  if (live()) impl_->delete_();
}
void WebviewWindow::paste() {
  if (live()) impl_->paste();
}
void WebviewWindow::redo() {
  if (live()) impl_->redo();
}
void WebviewWindow::selectAll() {
  if (live()) impl_->selectAll();
}
void WebviewWindow::undo() {
  if (live()) impl_->undo();
}

}  // namespace kiv::shell::application

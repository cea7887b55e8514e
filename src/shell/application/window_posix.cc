#include "shell/application/window_posix.h"

#include <fmt/format.h>
#include <gtk/gtk.h>

#include <strings.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <chrono>
#include <map>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include "shell/application/app.h"
#include "shell/application/composition_routing.h"
#include "shell/application/debouncer.h"
#include "shell/application/dialog_posix.h"
#include "shell/application/embedded_chrome_acquisition.h"
#include "shell/application/http_transport.h"
#include "shell/application/image.h"
#include "shell/application/native_menu_posix.h"
#include "shell/application/page_origin_posix.h"
#include "shell/application/platform_posix.h"
#include "shell/application/request_cancellation.h"
#include "shell/webview/bindings.h"
#include "shell/webview/chromium.h"
#include "shell/webview/runtime_posix.h"
#include "shell/webview/tracker.h"

// GDK's X11 calls, after the project's headers: Xlib's macros would rename their names.
#include <gdk/gdkx.h>
#undef Status
#undef Bool
#undef None

namespace kiv::shell::application {

namespace {

// The product token the window appends to a request's "User-Agent".
constexpr std::string_view kUserAgentProductToken = "Dravo";

// What was read of a request's body before it was handed on, and the rest of it.
struct PeekedBody {
  std::string bytes;
  std::shared_ptr<webview::BodyReader> rest;  // none: the body ended within the bytes
};

// Reads a peeked body's bytes first, then the rest.
class PeekedBodyReader final : public webview::BodyReader {
 public:
  explicit PeekedBodyReader(PeekedBody body) : body_(std::move(body)) {}
  Result<webview::StreamRead> Read(std::span<std::byte> buffer) override {
    if (at_ < body_.bytes.size()) {
      size_t n = std::min(buffer.size(), body_.bytes.size() - at_);
      std::memcpy(buffer.data(), body_.bytes.data() + at_, n);
      at_ += n;
      return webview::StreamRead{static_cast<uint32_t>(n), at_ == body_.bytes.size() && !body_.rest};
    }
    if (!body_.rest) return webview::StreamRead{0, true};
    return body_.rest->Read(buffer);
  }
  Status Close() override { return body_.rest ? body_.rest->Close() : Ok(); }

 private:
  PeekedBody body_;
  size_t at_ = 0;
};

// A page's request as the window hands it on: the window's id and name replace whatever the page
// sent under those headers' names, so a page cannot speak for another window, and the
// "User-Agent" carries the product token after the view's own. Its context names the window's
// document that made it; a body the window read ahead is handed on whole.
class WindowRequest final : public webview::Request {
 public:
  WindowRequest(std::shared_ptr<webview::Request> inner, uint64_t window_id, std::weak_ptr<WebviewWindow> window,
                uint64_t document, std::optional<PeekedBody> peeked)
      : inner_(std::move(inner)), window_id_(std::to_string(window_id)), window_(std::move(window)), document_(document),
        peeked_(std::move(peeked)) {}
  Result<std::shared_ptr<webview::BodyReader>> Body() override {
    if (!peeked_) return inner_->Body();
    std::shared_ptr<webview::BodyReader> reader = std::make_shared<PeekedBodyReader>(std::move(*peeked_));
    peeked_.reset();
    return reader;
  }
  Status Close() override { return inner_->Close(); }
  Result<webview::HeaderMap> Header() override {
    Result<webview::HeaderMap> header = inner_->Header();
    if (!header) return header;
    std::string agent;
    std::erase_if(*header, [&agent](const auto& entry) {
      if (SameHeaderName(entry.first, kUserAgentHeader)) {
        for (const auto& value : entry.second) agent += (agent.empty() ? "" : ",") + value;
        return true;
      }
      return SameHeaderName(entry.first, kWindowIdHeader) || SameHeaderName(entry.first, kWindowNameHeader);
    });
    (*header)[std::string(kUserAgentHeader)] = {agent.empty() ? std::string(kUserAgentProductToken)
                                                              : agent + " " + std::string(kUserAgentProductToken)};
    (*header)[std::string(kWindowIdHeader)] = {window_id_};
    // The name as the window holds it now: a window may be renamed while it serves.
    if (auto window = window_.lock()) {
      if (std::string name = window->Name(); !name.empty()) (*header)[std::string(kWindowNameHeader)] = {name};
    }
    return header;
  }
  Result<std::string> Method() override { return inner_->Method(); }
  webview::ResponseWriter& Response() override { return inner_->Response(); }
  Result<std::string> URL() override { return inner_->URL(); }
  void DeleteHeader(std::string_view name) override { inner_->DeleteHeader(name); }
  // The tracker's context, telling the page's calls which of the window's documents made them.
  std::optional<Context> RequestContext() const override {
    std::optional<Context> ctx = inner_->RequestContext();
    if (!ctx) return ctx;
    return WithValue(*ctx, &kDocumentContextKey, std::make_shared<uint64_t>(document_));
  }
  std::optional<webview::CloseOutcome> Outcome() const override { return inner_->Outcome(); }

 private:
  static constexpr std::string_view kUserAgentHeader = "User-Agent";
  static constexpr std::string_view kWindowIdHeader = "X-Dravo-Window-Id";
  static constexpr std::string_view kWindowNameHeader = "X-Dravo-Window-Name";
  static bool SameHeaderName(std::string_view a, std::string_view b) {
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
             return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
           });
  }

  std::shared_ptr<webview::Request> inner_;
  std::string window_id_;
  std::weak_ptr<WebviewWindow> window_;
  uint64_t document_;
  std::optional<PeekedBody> peeked_;
};

// What the window reads of a call's body as it comes: a cancelling call is small, and a body
// longer than this is no cancellation (nor is the id of its call known before it is served).
constexpr size_t kCancelPeekBytes = 4096;

// The page call the request makes (by its query, or by a body of at most kCancelPeekBytes), judged
// on the UI thread from what the body holds now: the reads there never wait, and a body not all
// there yet names no call here. `peeked` receives what was read of the body, for the request's
// server, which reads the rest. A call that cancels another goes on a queue of its own; a call's
// id lets a cancel find it while it waits for a place.
std::optional<RuntimeCallHead> PeekCall(webview::Request& request, std::optional<PeekedBody>& peeked) {
  std::string url = request.URL().value_or("");
  if (url.rfind("dravo://localhost/", 0) != 0 || !IsRuntimePath(url)) return std::nullopt;
  Result<webview::HeaderMap> headers = request.Header();
  if (!headers) return std::nullopt;
  for (const auto& [name, values] : *headers) {
    if (name.size() == 16 && strncasecmp(name.c_str(), "x-dravo-chunk-id", 16) == 0) {
      for (const auto& v : values) {
        if (!v.empty()) return std::nullopt;
      }
    }
  }
  Result<std::shared_ptr<webview::BodyReader>> body = request.Body();
  if (!body) return std::nullopt;
  PeekedBody read{std::string(), *body};
  bool ended = !read.rest;
  std::array<std::byte, kCancelPeekBytes + 1> buffer;
  while (!ended && read.bytes.size() <= kCancelPeekBytes) {
    size_t room = std::min(buffer.size(), kCancelPeekBytes + 1 - read.bytes.size());
    Result<webview::StreamRead> got = read.rest->Read(std::span(buffer.data(), room));
    if (!got) break;  // not there yet, or failed: the server reads on (and meets a failure again)
    read.bytes.append(reinterpret_cast<const char*>(buffer.data()), got->count);
    ended = got->end || got->count == 0;
  }
  if (ended) read.rest.reset();
  bool whole = ended && read.bytes.size() <= kCancelPeekBytes;
  std::optional<RuntimeCallHead> call = whole ? RuntimeCallOf(url, read.bytes) : std::nullopt;
  peeked = std::move(read);
  return call;
}

// The web view is shown this long after the window at the latest, even before its first page
// completes.
constexpr Duration kVisibilityFallback = std::chrono::seconds(3);
// How far one zoom in or out moves the view's factor.
constexpr double kZoomStep = 0.05;

std::string KeyName(uint32_t vk) {
  if (vk >= 0x41 && vk <= 0x5A) return std::string(1, static_cast<char>('a' + (vk - 0x41)));
  if (vk >= 0x30 && vk <= 0x39) return std::string(1, static_cast<char>('0' + (vk - 0x30)));
  if (vk >= 0x70 && vk <= 0x87) return "f" + std::to_string(vk - 0x70 + 1);
  switch (vk) {
    case 0x08: return "backspace";
    case 0x09: return "tab";
    case 0x0D: return "return";
    case 0x1B: return "escape";
    case 0x20: return "space";
    case 0x21: return "page up";
    case 0x22: return "page down";
    case 0x23: return "end";
    case 0x24: return "home";
    case 0x25: return "left";
    case 0x26: return "up";
    case 0x27: return "right";
    case 0x28: return "down";
    case 0x2E: return "delete";
    case 0x90: return "numlock";
    case 0xBA: return ";";
    case 0xBB: return "=";
    case 0xBC: return ",";
    case 0xBD: return "-";
    case 0xBE: return ".";
    case 0xBF: return "/";
    case 0xC0: return "`";
    case 0xDB: return "[";
    case 0xDC: return "\\";
    case 0xDD: return "]";
    case 0xDE: return "'";
    default: return "";
  }
}

class GtkWebviewWindow final : public webviewWindowImpl {
 public:
  GtkWebviewWindow(App& app, WebviewWindow& parent) : app_(app), parent_(parent.weak_from_this()), id_(parent.ID()) {}
  // Made and destroyed with its WebviewWindow: the window's own signals must not reach the
  // WebviewWindow while it is being destroyed.
  ~GtkWebviewWindow() override { end(); }

  // The timers first, so that none of them reaches the application once it is gone; then the
  // toolkit's objects, without a signal of the window's reaching the WebviewWindow. Repeatable:
  // a later call (the release) finds nothing left.
  void end() override {
    StopFallback();
    if (move_debouncer_) move_debouncer_->Stop();
    if (window_ != nullptr) g_signal_handlers_disconnect_by_data(window_, this);
    if (screen_ != nullptr) {
      g_signal_handlers_disconnect_by_data(screen_, this);
      g_object_unref(screen_);
      screen_ = nullptr;
    }
    Teardown();
    bar_toolkit_.reset();
    context_toolkit_.reset();
  }

  bool busy() const override { return starting_ || delivering_ > 0; }

  void run() override {
    // The window runs this half, so it lives throughout.
    std::shared_ptr<WebviewWindow> parent = Parent();
    if (!parent) return;
    starting_ = true;
    WebviewWindowOptions o = parent->options();
    show_requested_ = !o.Hidden;
    window_ = GTK_WINDOW(gtk_window_new(GTK_WINDOW_TOPLEVEL));
    g_object_ref_sink(window_);
    if (auto* platform = dynamic_cast<GtkPlatformApp*>(app_.dispatch().platform())) {
      platform_ = platform->Handle();
      platform->registerWindow(id_, this);
    }
    gtk_window_set_title(window_, o.Title.c_str());
    // The program's icon resource, when it has one.
    if (auto icon = NewIconFromResource(ProgramIconResources(), kProgramIconResource)) SetIcon(*icon);
    gtk_window_set_default_size(window_, static_cast<int>(o.Width), static_cast<int>(o.Height));
    gtk_window_set_resizable(window_, !o.DisableResize);
    gtk_window_set_decorated(window_, !o.Frameless);
    gtk_window_set_keep_above(window_, o.AlwaysOnTop);
    gtk_window_set_skip_taskbar_hint(window_, o.Windows.HiddenOnTaskbar);
    g_signal_connect(window_, "delete-event", G_CALLBACK(&GtkWebviewWindow::OnDelete), this);
    g_signal_connect(window_, "destroy", G_CALLBACK(&GtkWebviewWindow::OnDestroy), this);
    g_signal_connect(window_, "focus-in-event", G_CALLBACK(&GtkWebviewWindow::OnFocusIn), this);
    g_signal_connect(window_, "focus-out-event", G_CALLBACK(&GtkWebviewWindow::OnFocusOut), this);
    g_signal_connect(window_, "window-state-event", G_CALLBACK(&GtkWebviewWindow::OnState), this);
    g_signal_connect(window_, "configure-event", G_CALLBACK(&GtkWebviewWindow::OnConfigure), this);
    g_signal_connect(window_, "map-event", G_CALLBACK(&GtkWebviewWindow::OnMap), this);
    g_signal_connect(window_, "unmap-event", G_CALLBACK(&GtkWebviewWindow::OnUnmap), this);
    // The DPI follows the window's scale factor and the screen's font resolution (Xft.dpi).
    g_signal_connect_swapped(window_, "notify::scale-factor", G_CALLBACK(&GtkWebviewWindow::OnDPINotify), this);
    screen_ = gtk_window_get_screen(window_);
    if (screen_ != nullptr) {
      g_object_ref(screen_);
      g_signal_connect_swapped(screen_, "notify::resolution", G_CALLBACK(&GtkWebviewWindow::OnDPINotify), this);
    }
    last_known_dpi_ = GtkWindowDPI(window_).first;
    // The menu bar, when there is one, above the web view's area.
    box_ = gtk_box_new(GTK_ORIENTATION_VERTICAL, 0);
    gtk_container_add(GTK_CONTAINER(window_), box_);
    gtk_widget_show(box_);
    // A composition-hosted view takes no pointer input of its own: the window's pointer events
    // over its area are routed into it (or into the window's embedded chrome).
    if (o.Windows.WebView2CompositionHosting) ListenToPointer();
    UseScreenVisual(GTK_WIDGET(window_));
    gtk_widget_realize(GTK_WIDGET(window_));
    move_debouncer_ = std::make_unique<Debouncer>(app_.clock(), MoveDebounceInterval(o.Windows.WindowDidMoveDebounceMS));
    ApplyLimits(o.MinWidth, o.MinHeight, o.MaxWidth, o.MaxHeight);
    SetupTheme(o.Windows.Theme);
    if (!o.Windows.WindowMask.empty()) setWindowMask(o.Windows.WindowMask);
    SetupWebView(o);
    starting_ = false;
    if (teardown_pending_) {
      Teardown();
      return;
    }
    if (o.Windows.Menu && !o.Windows.DisableMenu) setMenu(o.Windows.Menu);
    if (o.StartState == kWindowStateMinimised) gtk_window_iconify(window_);
    if (o.StartState == kWindowStateMaximised && !o.DisableResize) gtk_window_maximize(window_);
    if (o.StartState == kWindowStateFullscreen) gtk_window_fullscreen(window_);
    if (o.InitialPosition != 0) {
      int dx = 0, dy = 0;
      if (o.Screen) dx = static_cast<int>(o.Screen->WorkArea.X), dy = static_cast<int>(o.Screen->WorkArea.Y);
      gtk_window_move(window_, dx + static_cast<int>(o.X), dy + static_cast<int>(o.Y));
    } else if (o.Screen) {
      centerOnScreen(*o.Screen);
    } else {
      gtk_window_set_position(window_, GTK_WIN_POS_CENTER);
    }
    if (show_requested_) parent->Show();
  }

  // ---- appearance

  // Theme 0 follows the desktop (and its later changes), 1 is dark, 2 light. GTK writes the
  // variant of every window itself when the desktop's preference changes and when a window is
  // mapped, so the window's own choice is applied again after it.
  void SetupTheme(int theme) {
    theme_ = theme;
    updateTheme(theme == 0 ? SystemPrefersDark() : theme == 1);
    // The listener runs on a task of the application's and may run after this half is gone
    // (the loop ended, the window released): it reaches this half only on the UI thread, once
    // `alive` says it is still there.
    std::weak_ptr<bool> alive = alive_;
    auto cancel = app_.Event().OnApplicationEvent(events::kPlatformSystemThemeChanged, [this, &app = app_, alive](const std::shared_ptr<ApplicationEvent>&) {
      app.dispatch().InvokeAsync([this, alive] {
        auto live = alive.lock();
        if (live && *live) updateTheme(theme_ == 0 ? SystemPrefersDark() : theme_ == 1);
      });
    });
    if (auto parent = Parent()) parent->addCancellationFunction(cancel);
  }

  // The window's theme variant, which the window manager's decorations and GTK follow.
  void updateTheme(bool dark) {
    dark_ = dark;
    GdkWindow* gw = gtk_widget_get_window(GTK_WIDGET(window_));
    if (gw == nullptr || !GDK_IS_X11_WINDOW(gw)) return;
    char dark_variant[] = "dark", light_variant[] = "light";
    gdk_x11_window_set_theme_variant(gw, dark ? dark_variant : light_variant);
  }

  // The window takes the shape of the PNG's opaque pixels (any alpha above 0).
  void setWindowMask(const std::vector<uint8_t>& png) {
    auto image = pngToImage(png);
    if (!image) app_.handleFatalError(Error::Wrap("fatal error in callback setWindowMask: ", image.error()));
    cairo_region_t* region = cairo_region_create();
    for (int y = 0; y < image->Height; ++y) {
      int x = 0;
      while (x < image->Width) {
        while (x < image->Width && image->Alpha(x, y) == 0) ++x;
        int start = x;
        while (x < image->Width && image->Alpha(x, y) != 0) ++x;
        if (x > start) {
          cairo_rectangle_int_t run{start, y, x - start, 1};
          cairo_region_union_rectangle(region, &run);
        }
      }
    }
    gtk_widget_shape_combine_region(GTK_WIDGET(window_), region);
    cairo_region_destroy(region);
  }

  // ---- the web view

  void SetupWebView(const WebviewWindowOptions& o) {
    runtime_ = webview::NewWebKitRuntime(window_, box_, app_.clock());
    host_ = std::make_unique<webview::Chromium>(*runtime_);
    host_->DataPath = app_.Config().Windows.WebviewUserDataPath;
    if (app_.Config().ErrorHandler) host_->SetErrorCallback([this](const Error& e) { app_.handleError(e); });
    host_->MessageCallback = [this](const std::string& message, webview::WebRuntime&, webview::WebMessageArgs* args) {
      windowMessage m;
      m.windowId = id_;
      m.message = message;
      m.originInfo = std::make_shared<OriginInfo>();
      // The page's bridge runs in the top document only, so the sender is the main frame and
      // its document the view's current one, as the view reports it.
      m.originInfo->IsMainFrame = true;
      webview::Text source;
      if (args == nullptr || args->GetSource(&source) != webview::kSOk) {
        app_.handleError(Error::New("Unable to get source from args: the view gave no source"));
      } else {
        m.originInfo->Origin = m.originInfo->TopOrigin = webview::FromUtf16(source);
      }
      // A page the window has been led to (a link, a redirect) speaks for nobody: its messages
      // reach neither the window's own handling nor the program's.
      // Judged by the web view's own reading of the document's URL and of the URL the window
      // last navigated to, the one it read for that navigation.
      if (ForeignDocument(m.originInfo->Origin, navigated_)) {
        app_.debug("page message of another origin dropped: " + m.originInfo->Origin);
        return;
      }
      // The post never waits on this thread: with the queue full, the message waits behind it.
      HostCall call(*this);
      Status sent = app_.PostWindowMessage(app_.Context(), std::move(m));
      if (!sent) app_.debug("window message dropped: " + sent.error().Text());
    };
    // The page's requests for the application's origin go on the application's asset-request
    // queue, whose tasks answer them; the response goes back to the web view on the UI thread.
    host_->WebResourceRequestedCallback = [this](std::shared_ptr<webview::RuntimeRequest>, webview::WebResourceRequestedArgs* args) {
      if (args == nullptr) return;
      // The request may end on the application's task after this half is released.
      auto request = webview::NewRequest(*runtime_, *args, [&app = app_](const std::function<void()>& fn) { app.dispatch().InvokeSync(fn); });
      if (!request) {
        app_.handleError(Error::Wrap("NewRequest failed: ", request.error()));
        return;
      }
      std::shared_ptr<webview::Request> r = *request;
      // Tracked under the window's cancellation, so the window's closing ends what it still serves.
      if (cancellation_ && !cancellation_->closed()) r = cancellation_->tracker().Wrap(std::move(r));
      std::optional<PeekedBody> peeked;
      std::optional<RuntimeCallHead> page_call = PeekCall(*r, peeked);
      const bool cancel = page_call && page_call->object == kCancelCallObject;
      const uint64_t document = runtime_->CommittedDocuments();
      r = std::make_shared<WindowRequest>(std::move(r), id_, parent_, document, std::move(peeked));
      webViewAssetRequest entry{r, id_, std::string()};
      entry.document = document;
      if (page_call && page_call->object == 0) entry.call_id = std::move(page_call->call_id);
      if (auto parent = Parent()) entry.windowName = parent->Name();
      // The post never waits on this thread (the request's body is read by its loop): with the
      // queue full, the request waits behind it.
      HostCall call(*this);
      Status sent = app_.PostAssetRequest(app_.Context(), std::move(entry), cancel);
      // Dropped unanswered, the request is answered 500.
      if (!sent) app_.debug("asset request dropped: " + sent.error().Text());
    };
    host_->NavigationStartingCallback = [this](webview::WebRuntime&) {
      regions_.clear();
      if (router_) router_->set({});
    };
    host_->NavigationCompletedCallback = [this](webview::WebRuntime&, webview::NavigationCompletedArgs*) { navigationCompleted(); };
    host_->AcceleratorKeyCallback = [this](uint32_t vk, uint32_t) {
      HostCall call(*this);
      GdkModifierType state{};
      gtk_get_current_event_state(&state);
      std::string text = AcceleratorForKey(vk, state);
      if (text.empty()) return false;
      std::shared_ptr<WebviewWindow> parent = Parent();
      if (!parent) return false;
      WebviewWindowOptions o = parent->options();
      if (o.NativeDisconnect && text == "Ctrl+Shift+D") {
        o.NativeDisconnect(*parent);
        return true;
      }
      return parent->processKeyBinding(text);
    };
    host_->CompositionControllerEnabled = o.Windows.WebView2CompositionHosting;
    if (!InstallProductDocument()) return;
    gate_ = std::make_unique<windowsProductStartup>([this] {
      auto parent = Parent();
      return !parent || parent->isDestroyed();
    }, [this] { navigateInitialPage(); });
    bool embedded = host_->Embed(webview::WindowHandle{1});
    // The start-up runs the loop while it waits: a close it ran is carried out once run() is
    // done with the window.
    if (teardown_pending_) return;
    gate_->productCompleted(embedded);
    if (!embedded) {
      app_.handleError(Error::New("Windows product document installation failed"));
      return;
    }
    // The host falls back to a windowed view when composition hosting fails.
    if (host_->CompositionControllerReady()) SetupComposition(o);
    if (o.Zoom > 0) host_->PutZoomFactor(o.Zoom);
    host_->SetBackgroundColour(o.BackgroundColour.Red, o.BackgroundColour.Green, o.BackgroundColour.Blue, o.BackgroundColour.Alpha);
    host_->AddWebResourceRequestedFilter("*", 0);
    (void)host_->Hide();
    startRequestCancellation([this] { gate_->cancellationReady(); });
  }

  // The program's document for this web view, from its pre-navigation hook, installed before the
  // first navigation. False (reported) when the hook or the host refused it: the window keeps no
  // web view.
  bool InstallProductDocument() {
    const auto hook = app_.Config().Windows.WebviewPreNavigationHook;
    if (!hook) return true;
    std::shared_ptr<WebviewWindow> parent = Parent();
    if (!parent) return false;
    Result<WindowsDocumentHook> document = hook(*parent);
    if (!document) {
      app_.handleError(Error::Wrap("Windows webview pre-navigation hook: ", document.error()));
      return false;
    }
    webview::ProductDocumentOptions options;
    // The program's entries run inside the host's events: a close they run waits for the host.
    if (auto navigate = document->Navigate) {
      options.Navigate = [this, navigate](const std::string& uri, bool redirected, uint64_t id) {
        HostCall call(*this);
        return navigate(uri, redirected, id);
      };
    }
    options.Source = document->Source;
    if (auto message = document->Message) {
      options.Message = [this, message](const std::string& text, const std::string& source) {
        HostCall call(*this);
        message(text, source);
      };
    }
    if (auto invalidate = document->Invalidate) {
      // A document that ends takes the window's embedded chrome with it, before the program hears.
      options.Invalidate = [this, invalidate] {
        HostCall call(*this);
        if (auto parent = Parent()) parent->retireEmbeddedChrome();
        invalidate();
      };
    }
    Status installed = host_->ConfigureProductDocument(std::move(options));
    if (!installed) {
      app_.handleError(Error::Wrap("Windows product document install: ", installed.error()));
      return false;
    }
    return true;
  }

  // The window's request cancellation over the web view's developer-tools stand-in: its
  // tracker, under a cancellable context of the application's, cancels a request the view
  // abandons (its document replaced) and, at the window's closing, what it still tracks.
  void startRequestCancellation(const std::function<void()>& next) {
    RequestCancellationOptions options;
    options.report = [this](const Error& e) { app_.handleError(e); };
    options.window_destroyed = [this] {
      auto parent = Parent();
      return !parent || parent->isDestroyed();
    };
    cancellation_ = RequestCancellation::Start(ChromiumRequestCancellationDevTools(*host_), app_.Context(),
                                               std::move(options), next);
  }

  // ---- composition hosting and embedded chrome

  // The view's area: the runtime's overlay in the window's box, below the menu bar if any. It is
  // looked for once and kept (weakly: the toolkit clears it should the area go first), not at each
  // pointer event; a configure of the window has it looked for again at its next use.
  GtkWidget* ViewArea() const {
    // The box goes with the window.
    if (box_ == nullptr || window_ == nullptr || destroyed_) return nullptr;
    if (!view_area_known_ || view_area_ == nullptr) FindViewArea();
    return view_area_;
  }
  void FindViewArea() const {
    ForgetViewArea();
    GList* children = gtk_container_get_children(GTK_CONTAINER(box_));
    for (GList* c = children; c != nullptr; c = c->next) {
      if (GTK_IS_OVERLAY(c->data)) view_area_ = GTK_WIDGET(c->data);
    }
    g_list_free(children);
    if (view_area_ != nullptr) g_object_add_weak_pointer(G_OBJECT(view_area_), reinterpret_cast<gpointer*>(&view_area_));
    view_area_known_ = true;
  }
  void ForgetViewArea() const {
    if (view_area_ != nullptr) g_object_remove_weak_pointer(G_OBJECT(view_area_), reinterpret_cast<gpointer*>(&view_area_));
    view_area_ = nullptr;
    view_area_known_ = false;
  }

  // The client area is the view's area: its rectangle, and its origin in the window's own
  // coordinates.
  std::optional<webview::Rect> ClientRect() const {
    GtkWidget* area = ViewArea();
    if (area == nullptr || !gtk_widget_get_realized(area)) return std::nullopt;
    GtkAllocation a{};
    gtk_widget_get_allocation(area, &a);
    if (a.width <= 0 || a.height <= 0) return std::nullopt;
    return webview::Rect{0, 0, a.width, a.height};
  }
  std::optional<ChromePoint> ClientOrigin() const {
    GtkWidget* area = ViewArea();
    int x = 0, y = 0;
    if (area == nullptr || window_ == nullptr || !gtk_widget_translate_coordinates(area, GTK_WIDGET(window_), 0, 0, &x, &y)) {
      return std::nullopt;
    }
    return ChromePoint{x, y};
  }
  std::optional<ChromePoint> ScreenOrigin() const {
    GdkWindow* gw = window_ != nullptr ? gtk_widget_get_window(GTK_WIDGET(window_)) : nullptr;
    auto client = ClientOrigin();
    if (gw == nullptr || !client) return std::nullopt;
    int x = 0, y = 0;
    gdk_window_get_origin(gw, &x, &y);
    return ChromePoint{x + client->first, y + client->second};
  }

  // This half for what may outlive it (a lease, the routing's table): null once it has ended.
  std::function<GtkWebviewWindow*()> Reach() {
    std::weak_ptr<bool> alive = alive_;
    return [this, alive]() -> GtkWebviewWindow* {
      auto live = alive.lock();
      return live && *live && window_ != nullptr ? this : nullptr;
    };
  }

  // The window's pointer events, in the window's event mask before it is realized.
  void ListenToPointer() {
    gtk_widget_add_events(GTK_WIDGET(window_), GDK_BUTTON_PRESS_MASK | GDK_BUTTON_RELEASE_MASK | GDK_POINTER_MOTION_MASK |
                                                   GDK_SCROLL_MASK | GDK_SMOOTH_SCROLL_MASK | GDK_LEAVE_NOTIFY_MASK);
    for (const char* signal : {"button-press-event", "button-release-event", "motion-notify-event", "scroll-event", "leave-notify-event"}) {
      g_signal_connect(window_, signal, G_CALLBACK(&GtkWebviewWindow::OnPointer), this);
    }
    g_signal_connect(window_, "grab-broken-event", G_CALLBACK(&GtkWebviewWindow::OnGrabBroken), this);
  }

  // The composition's router over this window. What the toolkit has no facility for answers as
  // unavailable: no desktop window manager answers hit tests, no system menu is tracked, no
  // system metric sizes a border, and the view draws its own cursor. The view follows the size
  // of its area.
  void SetupComposition(const WebviewWindowOptions& o) {
    CompositionWindowPlatform p;
    // Each piece reaches this half only while it is there: a lease may outlive it.
    auto self = Reach();
    p.dwm = [](uint32_t, uintptr_t, intptr_t) { return std::pair<intptr_t, bool>{0, false}; };
    p.client_to_screen = [self](ChromePoint c) -> std::optional<ChromePoint> {
      GtkWebviewWindow* w = self();
      auto origin = w != nullptr ? w->ScreenOrigin() : std::nullopt;
      if (!origin) return std::nullopt;
      return ChromePoint{c.first + origin->first, c.second + origin->second};
    };
    p.screen_to_client = [self](ChromePoint s) -> std::optional<ChromePoint> {
      GtkWebviewWindow* w = self();
      auto origin = w != nullptr ? w->ScreenOrigin() : std::nullopt;
      if (!origin) return std::nullopt;
      return ChromePoint{s.first - origin->first, s.second - origin->second};
    };
    p.window_rect = [self]() -> std::optional<ChromeRect> {
      GtkWebviewWindow* w = self();
      GdkWindow* gw = w != nullptr ? gtk_widget_get_window(GTK_WIDGET(w->window_)) : nullptr;
      if (gw == nullptr) return std::nullopt;
      GdkRectangle frame{};
      gdk_window_get_frame_extents(gw, &frame);
      return ChromeRect{frame.x, frame.y, frame.x + frame.width, frame.y + frame.height};
    };
    p.maximised = [self] { return self() != nullptr && self()->isMaximised(); };
    p.fullscreen = [self] { return self() != nullptr && self()->isFullscreen(); };
    p.dpi = [self] { return self() != nullptr ? GtkWindowDPI(self()->window_).first : 0u; };
    p.metric_for_dpi = [](int32_t, uint32_t) { return std::optional<int32_t>(); };
    p.metric = [](int32_t) { return 0; };
    p.has_capture = [self] { return self() != nullptr && self()->capture_; };
    p.set_capture = [self] {
      if (GtkWebviewWindow* w = self()) w->capture_ = true;
    };
    p.release_capture = [self] {
      if (GtkWebviewWindow* w = self()) w->LoseCapture();
    };
    p.cursor_pos = [self]() -> std::optional<ChromePoint> {
      GtkWebviewWindow* w = self();
      if (w == nullptr) return std::nullopt;
      int x = 0, y = 0;
      w->Pointer(x, y);
      return ChromePoint{x, y};
    };
    // The toolkit reports the pointer leaving the window without being asked.
    p.track_leave = [](bool) {};
    p.send_mouse = [self](uint32_t kind, uint32_t keys, uint32_t data, int32_t x, int32_t y) -> Status {
      GtkWebviewWindow* w = self();
      if (w == nullptr || !w->host_) return Fail(Error::New("webview2 composition controller is not initialized"));
      return w->host_->SendMouseInput(kind, keys, data, x, y);
    };
    p.region_at = [self](ChromePoint c) -> Result<std::optional<uint32_t>> {
      GtkWebviewWindow* w = self();
      if (w == nullptr || !w->host_) return std::optional<uint32_t>();
      auto hit = w->host_->GetNonClientRegionAtPoint(c.first, c.second);
      if (!hit) return Fail(hit.error());
      return hit->found ? std::optional<uint32_t>(hit->kind) : std::nullopt;
    };
    p.has_system_menu = [] { return false; };
    p.foreground = [self] {
      if (GtkWebviewWindow* w = self()) gtk_window_present(w->window_);
    };
    p.track_menu = [](ChromePoint) { return 0u; };
    p.post_null = [] {};
    p.sys_command = [](uint32_t) {};
    p.load_cursor = [](uint32_t) { return uint64_t{0}; };
    p.set_cursor = [](uint64_t) {};
    p.lease = [self]() -> std::shared_ptr<EmbeddedChromeLeaseCore> {
      GtkWebviewWindow* w = self();
      auto parent = w != nullptr ? w->Parent() : nullptr;
      return parent ? parent->embeddedChrome() : nullptr;
    };
    p.log_leased = [self](const EmbeddedChromeMouse& m, EmbeddedChromeLeaseCore& lease, bool routed, const std::optional<Error>& err) {
      GtkWebviewWindow* w = self();
      if (w == nullptr) return;
      LeasedMouseFacts facts;
      facts.message = m.Message;
      facts.hwnd = reinterpret_cast<uintptr_t>(w->window_);
      facts.client = w->router_->compositionMouseClientPoint(m.Message, m.LParam);
      if (facts.client) {
        if (auto origin = w->ScreenOrigin()) facts.screen = ChromePoint{facts.client->first + origin->first, facts.client->second + origin->second};
      }
      facts.foreground = gtk_window_is_active(w->window_);
      facts.capture = w->capture_;
      LogLeasedMouse(facts, lease, routed, err, CurrentManagerDiagnosticSink());
    };
    router_ = std::make_shared<CompositionInputRouter>(std::move(p), o.DisableResize, o.Windows.NonClientRegionSupport);
    if (GtkWidget* area = ViewArea()) g_signal_connect_after(area, "size-allocate", G_CALLBACK(&GtkWebviewWindow::OnViewAreaAllocated), this);
    FollowViewArea();
  }

  // The composition-hosted view takes its area's size, on a turn of its own (never inside the
  // toolkit's allocation).
  static void OnViewAreaAllocated(GtkWidget*, GdkRectangle*, gpointer p) {
    auto* self = static_cast<GtkWebviewWindow*>(p);
    if (self->resize_idle_ != 0) return;
    self->resize_idle_ = g_idle_add([](gpointer q) -> gboolean {
      auto* w = static_cast<GtkWebviewWindow*>(q);
      w->resize_idle_ = 0;
      w->FollowViewArea();
      return G_SOURCE_REMOVE;
    }, self);
  }
  void FollowViewArea() {
    auto rect = ClientRect();
    if (!host_ || !rect || *rect == view_rect_) return;
    view_rect_ = *rect;
    host_->ResizeWithBounds(*rect);
  }

  // The embedded chrome's sample of this window: the composition's observation, the view area as
  // the client rectangle, the window's DPI and owner epoch.
  std::pair<EmbeddedChromeSample, std::optional<Error>> SampleChrome() {
    auto parent = Parent();
    if (!host_ || !parent) return {EmbeddedChromeSample{}, Error::New("chrome owner unavailable")};
    auto client = ClientRect();
    if (!client) return {EmbeddedChromeSample{}, Error::New("chrome client bounds unavailable")};
    auto sampled = SampleChromeHost(*host_, parent->sourceGeneration(), GtkWindowDPI(window_).first);
    sampled.first.ClientBounds = *client;
    return sampled;
  }

  bool embeddedChrome(EmbeddedChromeOwner& o) override {
    if (!host_ || window_ == nullptr) return false;
    auto self = Reach();
    o.host = [self] { return self() != nullptr ? self()->host_.get() : nullptr; };
    o.handle = [self] { return self() != nullptr ? reinterpret_cast<uintptr_t>(self()->window_) : uintptr_t{0}; };
    o.sample = [self]() -> std::pair<EmbeddedChromeSample, std::optional<Error>> {
      GtkWebviewWindow* w = self();
      if (w == nullptr) return {EmbeddedChromeSample{}, Error::New("chrome owner unavailable")};
      return w->SampleChrome();
    };
    o.router = router_.get();
    o.keep = router_;
    o.has_capture = [self] { return self() != nullptr && self()->capture_; };
    o.release_capture = [self] {
      if (GtkWebviewWindow* w = self()) w->LoseCapture();
    };
    o.is_foreground = [self] { return self() != nullptr && gtk_window_is_active(self()->window_); };
    o.focus_webview = [self]() -> Status {
      GtkWebviewWindow* w = self();
      if (w == nullptr || !w->host_) return Fail(ErrEmbeddedCompositionStale());
      w->host_->Focus();
      return Ok();
    };
    o.retained = [self](const std::shared_ptr<webview::EmbeddedChromeTarget>& target) {
      if (GtkWebviewWindow* w = self()) w->chrome_target_ = target;
    };
    return true;
  }

  // A pointer event of the window as the message the composition routing takes: client
  // coordinates of the view's area in lParam (the screen's for a wheel), the buttons and
  // modifiers held (after a press, before a release) in wParam's low word, the wheel's delta or
  // the X button in its high word.
  struct PointerMessage {
    uint32_t message = 0;
    uintptr_t wparam = 0;
    intptr_t lparam = 0;
  };
  static intptr_t PackPoint(int32_t x, int32_t y) {
    return static_cast<intptr_t>((static_cast<uint32_t>(static_cast<uint16_t>(y)) << 16) | static_cast<uint16_t>(x));
  }
  static uint32_t KeysOf(guint state) {
    uint32_t keys = 0;
    if (state & GDK_BUTTON1_MASK) keys |= 0x01;
    if (state & GDK_BUTTON3_MASK) keys |= 0x02;
    if (state & GDK_SHIFT_MASK) keys |= 0x04;
    if (state & GDK_CONTROL_MASK) keys |= 0x08;
    if (state & GDK_BUTTON2_MASK) keys |= 0x10;
    return keys;
  }
  std::optional<PointerMessage> MessageOf(const GdkEvent* e) const {
    auto origin = ClientOrigin();
    if (!origin) return std::nullopt;
    auto client = [&](double x, double y) {
      return PackPoint(static_cast<int32_t>(x) - origin->first, static_cast<int32_t>(y) - origin->second);
    };
    PointerMessage m;
    switch (e->type) {
      case GDK_MOTION_NOTIFY:
        m.message = wm::kMouseMove;
        m.wparam = KeysOf(e->motion.state);
        m.lparam = client(e->motion.x, e->motion.y);
        return m;
      case GDK_BUTTON_PRESS:
      case GDK_2BUTTON_PRESS:
      case GDK_BUTTON_RELEASE: {
        // A double click's second press is its double press alone, as the system whose
        // messages these are sends it: the press the toolkit queues just before that is left out.
        if (e->type == GDK_BUTTON_PRESS) {
          GdkEvent* next = gdk_event_peek();
          bool doubled = next != nullptr && next->type == GDK_2BUTTON_PRESS && next->button.button == e->button.button;
          if (next != nullptr) gdk_event_free(next);
          if (doubled) return std::nullopt;
        }
        const bool press = e->type != GDK_BUTTON_RELEASE, twice = e->type == GDK_2BUTTON_PRESS;
        uint32_t down = 0, up = 0, twice_message = 0, bit = 0, xbutton = 0;
        switch (e->button.button) {
          case 1: down = wm::kLButtonDown, up = wm::kLButtonUp, twice_message = wm::kLButtonDblClk, bit = 0x01; break;
          case 2: down = wm::kMButtonDown, up = wm::kMButtonUp, twice_message = wm::kMButtonDblClk, bit = 0x10; break;
          case 3: down = wm::kRButtonDown, up = wm::kRButtonUp, twice_message = wm::kRButtonDblClk, bit = 0x02; break;
          case 8:
          case 9:
            xbutton = e->button.button - 7;
            down = wm::kXButtonDown, up = wm::kXButtonUp, twice_message = wm::kXButtonDblClk, bit = xbutton == 1 ? 0x20 : 0x40;
            break;
          default: return std::nullopt;
        }
        m.message = !press ? up : twice ? twice_message : down;
        uint32_t keys = KeysOf(e->button.state);
        keys = press ? (keys | bit) : (keys & ~bit);
        m.wparam = keys | (static_cast<uintptr_t>(xbutton) << 16);
        m.lparam = client(e->button.x, e->button.y);
        return m;
      }
      case GDK_SCROLL: {
        double dx = 0, dy = 0;
        switch (e->scroll.direction) {
          case GDK_SCROLL_UP: dy = -1; break;
          case GDK_SCROLL_DOWN: dy = 1; break;
          case GDK_SCROLL_LEFT: dx = -1; break;
          case GDK_SCROLL_RIGHT: dx = 1; break;
          default: dx = e->scroll.delta_x, dy = e->scroll.delta_y; break;
        }
        // A notch is 120; the vertical wheel is positive away from the user, the horizontal to
        // the right.
        const bool vertical = dy != 0;
        auto delta = static_cast<int16_t>(vertical ? -dy * 120 : dx * 120);
        if (delta == 0) return std::nullopt;
        m.message = vertical ? wm::kMouseWheel : wm::kMouseHWheel;
        m.wparam = KeysOf(e->scroll.state) | (static_cast<uintptr_t>(static_cast<uint16_t>(delta)) << 16);
        m.lparam = PackPoint(static_cast<int32_t>(e->scroll.x_root), static_cast<int32_t>(e->scroll.y_root));
        return m;
      }
      case GDK_LEAVE_NOTIFY:
        if (e->crossing.detail == GDK_NOTIFY_INFERIOR || e->crossing.mode != GDK_CROSSING_NORMAL) return std::nullopt;
        m.message = wm::kMouseLeave;
        return m;
      default:
        return std::nullopt;
    }
  }

  // The window's own pointer events (the view's area passes the pointer through to the window)
  // go to the composition routing: non-client first, then the lease or the view. Events outside
  // the view's area are the window's, unless it holds the capture.
  static gboolean OnPointer(GtkWidget*, GdkEvent* e, gpointer p) {
    auto* self = static_cast<GtkWebviewWindow*>(p);
    if (!self->router_ || !self->host_ || self->window_ == nullptr) return FALSE;
    if (e->any.window != gtk_widget_get_window(GTK_WIDGET(self->window_))) return FALSE;
    auto m = self->MessageOf(e);
    if (!m) return FALSE;
    if (m->message != wm::kMouseLeave && m->message != wm::kMouseWheel && m->message != wm::kMouseHWheel && !self->capture_) {
      auto rect = self->ClientRect();
      auto [x, y] = LParamPoint(m->lparam);
      if (!rect || x < rect->Left || x >= rect->Right || y < rect->Top || y >= rect->Bottom) return FALSE;
    }
    // The routing reaches the program (a lease's input checks): a close it runs waits for it.
    HostCall call(*self);
    auto [result, handled] = self->router_->routeNonClientInput(m->message, m->wparam, m->lparam);
    (void)result;
    if (handled) return TRUE;
    return self->router_->routeLeasedCompositionMouseInput(m->message, m->wparam, m->lparam) ? TRUE : FALSE;
  }
  // The window lost the pointer: the capture is gone, and so is a lease's recovery gesture.
  static gboolean OnGrabBroken(GtkWidget*, GdkEvent*, gpointer p) {
    static_cast<GtkWebviewWindow*>(p)->LoseCapture(true);
    return FALSE;
  }
  // The capture ends (released, or taken away: `always`), as a change of capture does on the
  // system whose routing this follows: a lease's recovery gesture ends with it.
  void LoseCapture(bool always = false) {
    if (!capture_ && !always) return;
    capture_ = false;
    auto parent = Parent();
    if (auto lease = parent ? parent->embeddedChrome() : nullptr) lease->CancelRecoveryGesture();
  }

  // The composition target a lease retained reaches into the runtime: it is closed before the
  // runtime goes. A commit's fence still waited for is ended first, and its waiter let go of it.
  void CloseChromeTarget() {
    std::shared_ptr<webview::EmbeddedChromeTarget> target = chrome_target_.lock();
    chrome_target_.reset();
    if (!target) return;
    Status closed = target->Close();
    if (closed || !Is(closed.error(), webview::ErrCompositionFencePending())) return;
    if (runtime_) webview::EndCompositionFences(*runtime_);
    auto [settling, stop] = WithTimeout(Context::Background(app_.clock()), std::chrono::seconds(5));
    closed = target->CloseWhenSettled(settling);
    if (!closed) app_.handleError(Error::Wrap("embedded chrome target left open: ", closed.error()));
  }

  void navigateInitialPage() {
    std::shared_ptr<WebviewWindow> parent = Parent();
    if (!parent) return;
    WebviewWindowOptions o = parent->options();
    navigation_completed_ = false;
    if (o.HTML.empty()) {
      NavigateTo(o.URL.rfind("/", 0) == 0 ? std::string("dravo://localhost") + o.URL : o.URL);
      return;
    }
    Navigated(std::string());
    std::string script = DocumentCreatedScript(o.JS, o.CSS);
    if (!script.empty()) host_->Init(script);
    host_->NavigateToString(o.HTML);
  }

  void navigationCompleted() {
    std::shared_ptr<WebviewWindow> parent = Parent();
    if (!parent) return;
    WebviewWindowOptions o = parent->options();
    host_->Eval(fmt::format("window._dravo=window._dravo||{{}};window._dravo.flags=window._dravo.flags||{{}};"
                            "window._dravo.flags.enableFileDrop = {}; window._dravo.flags.nonClientRegionTracking = {};",
                            o.EnableFileDrop ? "true" : "false", o.Windows.WebView2CompositionHosting ? "true" : "false"));
    if (navigation_completed_) return;
    navigation_completed_ = true;
    StopFallback();
    if (window_shown_ || show_requested_) ShowView();
    if (!o.Hidden && show_requested_ && !window_shown_) parent->Show();
  }

  // The web view shows; when the window has the keyboard focus, the view takes it, as it does
  // each time the window gets it.
  void ShowView() {
    if (!host_) return;
    (void)host_->Show();
    if (window_ != nullptr && gtk_window_is_active(window_)) host_->Focus();
  }

  void StopFallback() {
    if (fallback_) fallback_->Stop();
    fallback_.reset();
  }

  // ---- operations

  void attachModal(WebviewWindow& modal) override {
    auto* other = static_cast<GtkWindow*>(modal.NativeWindow());
    if (other == nullptr) return;
    gtk_window_set_transient_for(other, window_);
    gtk_window_set_modal(other, TRUE);
  }
  Rect bounds() override {
    int x = 0, y = 0, w = 0, h = 0;
    gtk_window_get_position(window_, &x, &y);
    gtk_window_get_size(window_, &w, &h);
    return Rect{x, y, w, h};
  }
  void center() override {
    if (auto s = ScreenOf()) centerOnScreen(*s);
  }
  void centerOnScreen(const application::Screen& screen) override {
    int w = 0, h = 0;
    gtk_window_get_size(window_, &w, &h);
    const Rect& a = screen.WorkArea;
    gtk_window_move(window_, static_cast<int>(a.X + (a.Width - w) / 2), static_cast<int>(a.Y + (a.Height - h) / 2));
  }
  void close() override { EndWindow(); }
  void destroy() override { EndWindow(); }
  void copy() override { Edit("copy"); }
  void cut() override { Edit("cut"); }
  void delete_() override { Edit("delete"); }
  void paste() override { Edit("paste"); }
  void redo() override { Edit("redo"); }
  void selectAll() override { Edit("selectAll"); }
  void undo() override { Edit("undo"); }
  void execJS(const std::string& script) override {
    if (host_) host_->Eval(script);
  }
  void flash(bool enabled) override { gtk_window_set_urgency_hint(window_, enabled); }
  void focus() override {
    gtk_window_present(window_);
    if (host_) host_->Focus();
  }
  void forceReload() override { execJS("location.reload()"); }
  void reload() override { execJS("location.reload()"); }
  void fullscreen() override { gtk_window_fullscreen(window_); }
  void unfullscreen() override { gtk_window_unfullscreen(window_); }
  LRTB getBorderSizes() override {
    GdkWindow* gw = gtk_widget_get_window(GTK_WIDGET(window_));
    if (gw == nullptr) return {};
    GdkRectangle frame{};
    gdk_window_get_frame_extents(gw, &frame);
    int x = 0, y = 0, w = 0, h = 0;
    gdk_window_get_origin(gw, &x, &y);
    gtk_window_get_size(window_, &w, &h);
    return LRTB{x - frame.x, (frame.x + frame.width) - (x + w), y - frame.y, (frame.y + frame.height) - (y + h)};
  }
  std::pair<std::optional<application::Screen>, Status> getScreen() override {
    auto s = ScreenOf();
    if (!s) return {std::nullopt, Fail(Error::New("no screen holds the window"))};
    return {s, Ok()};
  }
  // The view's own factor; -1 without a web view or when it cannot be read.
  double getZoom() override {
    if (!host_) return -1;
    Result<double> factor = host_->GetZoomFactor();
    return factor ? *factor : -1;
  }
  void handleKeyEvent(const std::string& accelerator) override {
    if (auto parent = Parent()) parent->processKeyBinding(accelerator);
  }
  int64_t height() override { return size().second; }
  int64_t width() override { return size().first; }
  std::pair<int64_t, int64_t> size() override {
    int w = 0, h = 0;
    gtk_window_get_size(window_, &w, &h);
    return {w, h};
  }
  void hide() override {
    gtk_widget_hide(GTK_WIDGET(window_));
    window_shown_ = show_requested_ = false;
    if (host_) (void)host_->Hide();
    StopFallback();
  }
  void show() override {
    // The window alone: its children show themselves, and the web view only once its first
    // page has loaded (or the fallback runs out).
    gtk_widget_show(GTK_WIDGET(window_));
    window_shown_ = show_requested_ = true;
    if (navigation_completed_) {
      ShowView();
      StopFallback();
      return;
    }
    if (fallback_) return;
    // As the theme's listener: the timer's thread touches the application, never this half.
    fallback_ = app_.clock().AfterFunc(kVisibilityFallback, [this, &app = app_, alive = alive_] {
      app.dispatch().InvokeAsync([this, alive] {
        if (!*alive) return;
        fallback_.reset();
        if (!navigation_completed_) ShowView();
      });
    });
  }
  void hideMenuBar() override {}
  void showMenuBar() override {}
  void toggleMenuBar() override {}
  void setMenu(const std::shared_ptr<Menu>& menu) override {
    // The bar takes its height from the page's area, not the window's: the window keeps its size
    // and the web view, which asks for the size it was given, is given what the bar leaves.
    int width = 0, height = 0;
    if (window_ != nullptr) gtk_window_get_size(window_, &width, &height);
    if (menu_bar_) {
      if (auto* bar = static_cast<GtkWidget*>(bar_toolkit_->Widget(menu_bar_->handle()))) gtk_container_remove(GTK_CONTAINER(box_), bar);
      menu_bar_.reset();
    }
    int bar_height = 0;
    if (menu && window_ != nullptr) {
      menu_bar_ = std::make_shared<NativeMenu>(Toolkit(bar_toolkit_, menu_bar_), menu, false, MenuDeps());
      menu_bar_->Update();
      if (auto* bar = static_cast<GtkWidget*>(bar_toolkit_->Widget(menu_bar_->handle()))) {
        gtk_box_pack_start(GTK_BOX(box_), bar, FALSE, FALSE, 0);
        gtk_box_reorder_child(GTK_BOX(box_), bar, 0);
        gtk_widget_show_all(bar);
        gtk_widget_get_preferred_height(bar, nullptr, &bar_height);
      }
    }
    if (width > 0 && height > 0) {
      if (host_) host_->ResizeWithBounds(webview::Rect{0, 0, width, std::max(1, height - bar_height)});
      gtk_window_resize(window_, width, height);
    }
  }
  // The page's context menu at the point it names (window coordinates), as a pop-up that
  // stays up until the user chooses or dismisses it.
  void openContextMenu(const std::shared_ptr<Menu>& menu, const ContextMenuData& data) override {
    if (!menu || window_ == nullptr) return;
    Toolkit(context_toolkit_, context_menu_);
    // Held here too: the menu's loop runs the rest of the program, which may close this window
    // (the menu then closes with it) before the menu returns.
    std::shared_ptr<GtkMenuToolkit> toolkit = context_toolkit_;
    auto shown = std::make_shared<NativeMenu>(*toolkit, menu, true, MenuDeps());
    context_menu_ = shown;
    shown->Update();
    int ox = 0, oy = 0;
    if (GdkWindow* gw = gtk_widget_get_window(GTK_WIDGET(window_))) gdk_window_get_origin(gw, &ox, &oy);
    shown->ShowAt(ox + data.X, oy + data.Y);
  }

  // The menu bar and the context menus number their entries from the same first id, so each
  // has a toolkit of its own whose choices go to it alone.
  GtkMenuToolkit& Toolkit(std::shared_ptr<GtkMenuToolkit>& toolkit, std::shared_ptr<NativeMenu>& menu) {
    if (!toolkit) {
      toolkit = GtkMenuToolkit::New([&menu, alive = std::weak_ptr<bool>(alive_)](int id) {
        auto live = alive.lock();
        if (live && *live && menu) menu->ProcessCommand(id);
      });
    }
    return *toolkit;
  }
  NativeMenuDeps MenuDeps() {
    return NativeMenuDeps{
        .on_error = [&app = app_](const Error& e) { app.handleError(e); },
        .debug = [&app = app_](const std::string& line) { app.debug(line); },
        .fatal = [&app = app_](const Error& e) { app.handleFatalError(e); },
        .start = [&app = app_](std::function<void()> task) { app.StartTask(std::move(task)); },
        .ui = [&app = app_](std::function<void()> change) { app.dispatch().InvokeAsync(std::move(change)); },
    };
  }
  bool isFocused() override { return gtk_window_is_active(window_); }
  bool isFullscreen() override { return (state_ & GDK_WINDOW_STATE_FULLSCREEN) != 0; }
  bool isIgnoreMouseEvents() override { return ignore_mouse_; }
  bool isMaximised() override { return (state_ & GDK_WINDOW_STATE_MAXIMIZED) != 0; }
  bool isMinimised() override { return (state_ & GDK_WINDOW_STATE_ICONIFIED) != 0; }
  bool isNormal() override { return !isFullscreen() && !isMaximised() && !isMinimised(); }
  bool isVisible() override { return gtk_widget_get_visible(GTK_WIDGET(window_)); }
  void maximise() override { gtk_window_maximize(window_); }
  void unmaximise() override { gtk_window_unmaximize(window_); }
  void minimise() override { gtk_window_iconify(window_); }
  void unminimise() override { gtk_window_deiconify(window_); }
  void* nativeWindow() override { return window_; }
  void on(WindowEventType) override {}
  void openDevTools() override {
    if (host_) host_->OpenDevToolsWindow();
  }
  Rect physicalBounds() override {
    Rect b = bounds();
    int scale = gtk_widget_get_scale_factor(GTK_WIDGET(window_));
    return Rect{b.X * scale, b.Y * scale, b.Width * scale, b.Height * scale};
  }
  void setPhysicalBounds(Rect b) override {
    int scale = std::max(1, gtk_widget_get_scale_factor(GTK_WIDGET(window_)));
    setBounds(Rect{b.X / scale, b.Y / scale, b.Width / scale, b.Height / scale});
  }
  std::pair<int64_t, int64_t> position() override {
    int x = 0, y = 0;
    gtk_window_get_position(window_, &x, &y);
    return {x, y};
  }
  std::pair<int64_t, int64_t> relativePosition() override {
    auto [x, y] = position();
    if (auto s = ScreenOf()) return {x - s->WorkArea.X, y - s->WorkArea.Y};
    return {x, y};
  }
  void setRelativePosition(int64_t x, int64_t y) override {
    int64_t dx = 0, dy = 0;
    if (auto s = ScreenOf()) dx = s->WorkArea.X, dy = s->WorkArea.Y;
    gtk_window_move(window_, static_cast<int>(dx + x), static_cast<int>(dy + y));
  }
  Status print() override {
    execJS("window.print()");
    return Ok();
  }
  void setAlwaysOnTop(bool on) override { gtk_window_set_keep_above(window_, on); }
  void setBackgroundColour(RGBA c) override {
    if (host_) host_->SetBackgroundColour(c.Red, c.Green, c.Blue, c.Alpha);
  }
  void setBounds(Rect b) override {
    gtk_window_move(window_, static_cast<int>(b.X), static_cast<int>(b.Y));
    gtk_window_resize(window_, static_cast<int>(std::max<int64_t>(1, b.Width)), static_cast<int>(std::max<int64_t>(1, b.Height)));
  }
  void setCloseButtonState(ButtonState s) override { gtk_window_set_deletable(window_, s == 0); }
  // GTK draws the title bar's other buttons from the window's type hints and resizability;
  // their own states are kept in the options only.
  void setMinimiseButtonState(ButtonState) override {}
  void setMaximiseButtonState(ButtonState) override {}
  void setFullscreenButtonState(ButtonState) override {}
  void setContentProtection(bool on) override {
    if (on) app_.handleWarning("content protection is not available on this platform; the window can be captured");
  }
  void setEnabled(bool on) override { gtk_widget_set_sensitive(GTK_WIDGET(window_), on); }
  void setFrameless(bool on) override { gtk_window_set_decorated(window_, !on); }
  void setHTML(const std::string& html) override {
    if (!host_) return;
    Navigated(std::string());
    host_->NavigateToString(html);
  }
  void setIgnoreMouseEvents(bool on) override {
    ignore_mouse_ = on;
    GdkWindow* gw = gtk_widget_get_window(GTK_WIDGET(window_));
    if (gw == nullptr) return;
    if (on) {
      cairo_region_t* empty = cairo_region_create();
      gdk_window_input_shape_combine_region(gw, empty, 0, 0);
      cairo_region_destroy(empty);
    } else {
      gdk_window_input_shape_combine_region(gw, nullptr, 0, 0);
    }
  }
  void setMaxSize(int64_t w, int64_t h) override {
    max_w_ = w, max_h_ = h;
    ApplyLimits(min_w_, min_h_, max_w_, max_h_);
  }
  void setMinSize(int64_t w, int64_t h) override {
    min_w_ = w, min_h_ = h;
    ApplyLimits(min_w_, min_h_, max_w_, max_h_);
  }
  void setNonClientHitTestRegions(const std::vector<nonClientHitTestRegion>& regions) override {
    regions_ = regions;
    if (router_) router_->set(regions);
  }
  void setPosition(int64_t x, int64_t y) override { gtk_window_move(window_, static_cast<int>(x), static_cast<int>(y)); }
  void setResizable(bool on) override { gtk_window_set_resizable(window_, on); }
  void setSize(int64_t w, int64_t h) override {
    gtk_window_resize(window_, static_cast<int>(std::max<int64_t>(1, w)), static_cast<int>(std::max<int64_t>(1, h)));
  }
  void setTitle(const std::string& title) override { gtk_window_set_title(window_, title.c_str()); }
  void setURL(const std::string& url) override {
    navigation_completed_ = false;
    if (host_) NavigateTo(url);
  }
  // Never below 1.0 (nor a factor that is not a number); nothing when the factor cannot be read.
  void setZoom(double zoom) override {
    if (getZoom() != -1) host_->PutZoomFactor(zoom >= 1.0 ? zoom : 1.0);
  }
  void snapAssist() override {}
  Status startDrag() override {
    int button = 1, x = 0, y = 0;
    guint32 time = gtk_get_current_event_time();
    Pointer(x, y);
    gtk_window_begin_move_drag(window_, button, x, y, time);
    return Ok();
  }
  Status startResize(const std::string& edge) override {
    static const std::map<std::string, GdkWindowEdge> kEdges = {
        {"top", GDK_WINDOW_EDGE_NORTH},          {"bottom", GDK_WINDOW_EDGE_SOUTH},          {"left", GDK_WINDOW_EDGE_WEST},
        {"right", GDK_WINDOW_EDGE_EAST},         {"top-left", GDK_WINDOW_EDGE_NORTH_WEST},   {"top-right", GDK_WINDOW_EDGE_NORTH_EAST},
        {"bottom-left", GDK_WINDOW_EDGE_SOUTH_WEST}, {"bottom-right", GDK_WINDOW_EDGE_SOUTH_EAST}};
    auto it = kEdges.find(edge);
    if (it == kEdges.end()) return Fail(Error::New("unknown resize edge: " + edge));
    int x = 0, y = 0;
    Pointer(x, y);
    gtk_window_begin_resize_drag(window_, it->second, 1, x, y, gtk_get_current_event_time());
    return Ok();
  }
  // The window's "Zoom" menu role has nothing to do here.
  void zoom() override {}
  // Steps of 0.05; zooming out stops at 1.0. Nothing when the factor cannot be read.
  void zoomIn() override {
    const double factor = getZoom();
    if (factor != -1) setZoom(factor + kZoomStep);
  }
  void zoomOut() override {
    const double factor = getZoom();
    if (factor == -1) return;
    setZoom(factor > 1.05 ? std::max(factor - kZoomStep, 1.0) : 1.0);
  }
  void zoomReset() override { setZoom(1.0); }

 private:
  void Edit(const char* command) { execJS(std::string("document.execCommand('") + command + "')"); }

  void Pointer(int& x, int& y) {
    GdkDisplay* display = gtk_widget_get_display(GTK_WIDGET(window_));
    GdkSeat* seat = gdk_display_get_default_seat(display);
    gdk_device_get_position(gdk_seat_get_pointer(seat), nullptr, &x, &y);
  }

  void ApplyLimits(int64_t min_w, int64_t min_h, int64_t max_w, int64_t max_h) {
    min_w_ = min_w, min_h_ = min_h, max_w_ = max_w, max_h_ = max_h;
    GdkGeometry g{};
    int mask = 0;
    if (min_w > 0 || min_h > 0) {
      g.min_width = static_cast<int>(min_w), g.min_height = static_cast<int>(min_h);
      mask |= GDK_HINT_MIN_SIZE;
    }
    if (max_w > 0 || max_h > 0) {
      g.max_width = max_w > 0 ? static_cast<int>(max_w) : G_MAXSHORT;
      g.max_height = max_h > 0 ? static_cast<int>(max_h) : G_MAXSHORT;
      mask |= GDK_HINT_MAX_SIZE;
    }
    gtk_window_set_geometry_hints(window_, nullptr, &g, static_cast<GdkWindowHints>(mask));
  }

  std::optional<application::Screen> ScreenOf() {
    GdkDisplay* display = gtk_widget_get_display(GTK_WIDGET(window_));
    GdkWindow* gw = gtk_widget_get_window(GTK_WIDGET(window_));
    GdkMonitor* monitor = gw != nullptr ? gdk_display_get_monitor_at_window(display, gw) : gdk_display_get_primary_monitor(display);
    if (monitor == nullptr) return std::nullopt;
    GdkRectangle geometry{}, work{};
    gdk_monitor_get_geometry(monitor, &geometry);
    gdk_monitor_get_workarea(monitor, &work);
    application::Screen s;
    const char* model = gdk_monitor_get_model(monitor);
    s.Name = model != nullptr ? model : "";
    s.ID = s.Name;
    s.ScaleFactor = static_cast<float>(gdk_monitor_get_scale_factor(monitor));
    s.X = geometry.x, s.Y = geometry.y;
    s.Size = {geometry.width, geometry.height};
    s.Bounds = Rect{geometry.x, geometry.y, geometry.width, geometry.height};
    s.WorkArea = Rect{work.x, work.y, work.width, work.height};
    s.PhysicalBounds = s.Bounds;
    s.PhysicalWorkArea = s.WorkArea;
    s.IsPrimary = gdk_monitor_is_primary(monitor);
    return s;
  }

  // Every signal of the window reaches the application as an event of this very window, counted
  // in its origin routing: a destroyed window raises none, and one out of the table still gets
  // its own.
  void Raise(WindowEventType type) {
    if (auto parent = Parent()) parent->RaiseOriginEvent(type);
  }

  // Marks a call of the web view host's out to the program: a close run meanwhile is carried
  // out once the host is done, on a later turn of the loop.
  // Navigates the view to `url`, which becomes the window's own: its documents speak for the
  // program.
  void NavigateTo(const std::string& url) {
    Navigated(url);
    host_->Navigate(url);
  }
  // The URL the window navigates to now (empty: HTML of its own), read once, by the web view.
  void Navigated(const std::string& url) { navigated_ = ReadNavigatedURL(url); }

  class HostCall {
   public:
    explicit HostCall(GtkWebviewWindow& window) : window_(window) { ++window_.delivering_; }
    ~HostCall() {
      if (--window_.delivering_ == 0) window_.TeardownWhenDue();
    }
    HostCall(const HostCall&) = delete;
    HostCall& operator=(const HostCall&) = delete;

   private:
    GtkWebviewWindow& window_;
  };

  void TeardownWhenDue() {
    if (!teardown_pending_ || delivering_ != 0 || starting_ || deferred_teardown_ != 0) return;
    deferred_teardown_ = g_idle_add([](gpointer p) -> gboolean {
      auto* self = static_cast<GtkWebviewWindow*>(p);
      self->deferred_teardown_ = 0;
      self->Teardown();
      return G_SOURCE_REMOVE;
    }, this);
  }

  // The window ends at once, or after the start-up or a call of the host's when in one.
  void EndWindow() {
    if (starting_ || delivering_ > 0) {
      teardown_pending_ = true;
      *alive_ = false;
      return;
    }
    Teardown();
  }

  void Teardown() {
    // Carried out from here on: a host call that ends inside the teardown schedules no other.
    teardown_pending_ = false;
    if (deferred_teardown_ != 0) {
      g_source_remove(deferred_teardown_);
      deferred_teardown_ = 0;
    }
    *alive_ = false;
    StopFallback();
    menu_bar_.reset();
    if (context_toolkit_) context_toolkit_->CloseShown();
    context_menu_.reset();
    if (move_debouncer_) move_debouncer_->Stop();
    // Closed while the host it speaks through is there.
    if (cancellation_) cancellation_->Close();
    cancellation_.reset();
    if (resize_idle_ != 0) {
      g_source_remove(resize_idle_);
      resize_idle_ = 0;
    }
    if (GtkWidget* area = ViewArea()) g_signal_handlers_disconnect_by_data(area, this);
    if (host_) host_->ShuttingDown();
    CloseChromeTarget();
    host_.reset();
    runtime_.reset();
    ForgetViewArea();
    if (window_ != nullptr) {
      GtkWindow* w = window_;
      window_ = nullptr;
      if (!destroyed_) gtk_widget_destroy(GTK_WIDGET(w));
      g_object_unref(w);
      if (auto platform = platform_.lock()) (*platform)->unregisterWindow(id_);
    }
  }

  void SetIcon(const RGBAImage& icon) {
    GdkPixbuf* pixbuf = gdk_pixbuf_new(GDK_COLORSPACE_RGB, TRUE, 8, icon.Width, icon.Height);
    if (pixbuf == nullptr) return;
    int stride = gdk_pixbuf_get_rowstride(pixbuf);
    guchar* pixels = gdk_pixbuf_get_pixels(pixbuf);
    for (int y = 0; y < icon.Height; ++y) {
      std::memcpy(pixels + static_cast<size_t>(y) * stride, icon.pix.data() + static_cast<size_t>(y) * icon.Width * 4, static_cast<size_t>(icon.Width) * 4);
    }
    gtk_window_set_icon(window_, pixbuf);
    g_object_unref(pixbuf);
  }

  static gboolean OnDelete(GtkWidget*, GdkEvent*, gpointer p) {
    auto* self = static_cast<GtkWebviewWindow*>(p);
    // GTK never destroys the window itself: the window's own close protocol raises the closing
    // event, which hooks may refuse, and tears the window down once it goes through. A request
    // while a close is under way is left to that close.
    auto parent = self->Parent();
    if (!parent || parent->CloseLatch() != 0) return TRUE;
    self->Raise(events::kPlatformWindowClosing);
    return TRUE;
  }
  static void OnDestroy(GtkWidget*, gpointer p) {
    auto* self = static_cast<GtkWebviewWindow*>(p);
    self->destroyed_ = true;
    if (auto parent = self->Parent()) parent->markAsDestroyed();
  }
  // The window's keyboard focus goes on into its web view, so keys reach the page and its
  // bindings.
  static gboolean OnFocusIn(GtkWidget*, GdkEvent*, gpointer p) {
    auto* self = static_cast<GtkWebviewWindow*>(p);
    if (self->host_) self->host_->Focus();
    self->Raise(events::kPlatformWindowSetFocus);
    return FALSE;
  }
  // A changed DPI is stored and raised as the window's DPI change.
  static void OnDPINotify(gpointer p, GParamSpec*, gpointer) {
    auto* self = static_cast<GtkWebviewWindow*>(p);
    if (self->window_ == nullptr) return;
    uint32_t dpi = GtkWindowDPI(self->window_).first;
    if (dpi == 0 || dpi == self->last_known_dpi_) return;
    self->last_known_dpi_ = dpi;
    self->Raise(events::kPlatformWindowDPIChanged);
  }
  static gboolean OnFocusOut(GtkWidget*, GdkEvent*, gpointer p) {
    static_cast<GtkWebviewWindow*>(p)->Raise(events::kPlatformWindowKillFocus);
    return FALSE;
  }
  static gboolean OnMap(GtkWidget*, GdkEvent*, gpointer p) {
    auto* self = static_cast<GtkWebviewWindow*>(p);
    self->updateTheme(self->dark_);
    self->Raise(events::kPlatformWindowShow);
    return FALSE;
  }
  static gboolean OnUnmap(GtkWidget*, GdkEvent*, gpointer p) {
    static_cast<GtkWebviewWindow*>(p)->Raise(events::kPlatformWindowHide);
    return FALSE;
  }
  static gboolean OnState(GtkWidget*, GdkEventWindowState* e, gpointer p) {
    auto* self = static_cast<GtkWebviewWindow*>(p);
    self->state_ = e->new_window_state;
    auto changed = e->changed_mask;
    auto now = e->new_window_state;
    if (changed & GDK_WINDOW_STATE_ICONIFIED) self->Raise(now & GDK_WINDOW_STATE_ICONIFIED ? events::kPlatformWindowMinimise : events::kPlatformWindowUnMinimise);
    if (changed & GDK_WINDOW_STATE_MAXIMIZED) self->Raise(now & GDK_WINDOW_STATE_MAXIMIZED ? events::kPlatformWindowMaximise : events::kPlatformWindowUnMaximise);
    if (changed & GDK_WINDOW_STATE_FULLSCREEN) self->Raise(now & GDK_WINDOW_STATE_FULLSCREEN ? events::kPlatformWindowFullscreen : events::kPlatformWindowUnFullscreen);
    return FALSE;
  }
  static gboolean OnConfigure(GtkWidget*, GdkEventConfigure* e, gpointer p) {
    auto* self = static_cast<GtkWebviewWindow*>(p);
    self->view_area_known_ = false;
    if ((e->x != self->last_x_ || e->y != self->last_y_) && self->move_debouncer_) {
      // A drag moves the window many times: the event goes out once it has stopped.
      std::weak_ptr<bool> alive = self->alive_;
      App* app = &self->app_;
      self->move_debouncer_->Trigger([app, self, alive] {
        app->dispatch().InvokeAsync([self, alive] {
          auto live = alive.lock();
          if (live && *live) self->Raise(events::kPlatformWindowDidMove);
        });
      });
    }
    if (e->width != self->last_w_ || e->height != self->last_h_) self->Raise(events::kPlatformWindowDidResize);
    self->last_x_ = e->x, self->last_y_ = e->y, self->last_w_ = e->width, self->last_h_ = e->height;
    return FALSE;
  }

  App& app_;
  // The window this half belongs to. The half is released after it, on the UI thread: what
  // runs meanwhile finds it gone.
  std::shared_ptr<WebviewWindow> Parent() const { return parent_.lock(); }
  std::weak_ptr<WebviewWindow> parent_;
  uint64_t id_;
  GtkWindow* window_ = nullptr;
  std::weak_ptr<GtkPlatformApp* const> platform_;  // where the window is registered
  std::unique_ptr<webview::WebRuntime> runtime_;
  std::unique_ptr<webview::Chromium> host_;
  std::unique_ptr<windowsProductStartup> gate_;
  std::shared_ptr<Timer> fallback_;
  std::unique_ptr<Debouncer> move_debouncer_;
  GtkWidget* box_ = nullptr;
  // ViewArea's, weakly held; looked for again when not known or not found.
  mutable GtkWidget* view_area_ = nullptr;
  mutable bool view_area_known_ = false;
  GdkScreen* screen_ = nullptr;
  uint32_t last_known_dpi_ = 0;
  std::shared_ptr<RequestCancellation> cancellation_;
  std::shared_ptr<GtkMenuToolkit> bar_toolkit_, context_toolkit_;  // before the menus built on them
  std::shared_ptr<NativeMenu> menu_bar_, context_menu_;
  bool dark_ = false;
  int theme_ = 0;
  std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
  std::vector<nonClientHitTestRegion> regions_;
  // Composition hosting: the routing of the window's pointer (none for a windowed view), the
  // capture it holds, the target a lease retained, the view area's last size.
  std::shared_ptr<CompositionInputRouter> router_;
  bool capture_ = false;
  std::weak_ptr<webview::EmbeddedChromeTarget> chrome_target_;
  guint resize_idle_ = 0;
  webview::Rect view_rect_;
  bool show_requested_ = false, window_shown_ = false, navigation_completed_ = false;
  NavigatedURL navigated_;  // the URL the window last navigated to
  bool ignore_mouse_ = false, destroyed_ = false;
  bool starting_ = false, teardown_pending_ = false;
  int delivering_ = 0;           // calls of the host's out to the program under way
  guint deferred_teardown_ = 0;  // the idle source of a teardown put off by a delivery
  unsigned state_ = 0;
  int64_t min_w_ = 0, min_h_ = 0, max_w_ = 0, max_h_ = 0;
  int last_x_ = -1, last_y_ = -1, last_w_ = -1, last_h_ = -1;
};

}  // namespace

std::string AcceleratorForKey(uint32_t virtual_key, unsigned gdk_state) {
  std::string key = KeyName(virtual_key);
  if (key.empty()) return "";
  accelerator a;
  a.Key = key;
  if (gdk_state & GDK_CONTROL_MASK) a.Modifiers.insert(modifier::kControl);
  if (gdk_state & GDK_SHIFT_MASK) a.Modifiers.insert(modifier::kShift);
  if (gdk_state & GDK_MOD1_MASK) a.Modifiers.insert(modifier::kOptionOrAlt);
  if (gdk_state & (GDK_SUPER_MASK | GDK_MOD4_MASK)) a.Modifiers.insert(modifier::kSuper);
  return a.String();
}

std::pair<uint32_t, uint32_t> GtkWindowDPI(void* gtk_window) {
  if (gtk_window == nullptr) return {0, 0};
  auto* widget = GTK_WIDGET(gtk_window);
  GdkScreen* screen = gtk_widget_get_screen(widget);
  uint32_t dpi = WindowDPI(gtk_widget_get_scale_factor(widget), screen != nullptr ? gdk_screen_get_resolution(screen) : -1);
  return {dpi, dpi};
}

std::function<std::unique_ptr<webviewWindowImpl>(WebviewWindow&)> GtkWindows() {
  return [](WebviewWindow& w) -> std::unique_ptr<webviewWindowImpl> {
    if (w.nativeOriginApp() == nullptr) return nullptr;
    return std::make_unique<GtkWebviewWindow>(*w.nativeOriginApp(), w);
  };
}

}  // namespace kiv::shell::application

#include "clients/canvas/gtk_testing.h"

#include <gtk/gtk.h>
#include <unistd.h>
#include <webkit2/webkit2.h>

#include <chrono>
#include <cstdlib>
#include <future>

namespace kiv::clients::canvas::testing {
namespace {

struct FixedHandle final : CanvasSessionHandle {
  bool CanResize() override { return false; }
  Status Resize(uint32_t, uint32_t) override { return Fail(OutcomeUnsupported()); }
};

}  // namespace

void EligibleRuntime::Allow(const std::string& session, uint64_t generation) {
  std::lock_guard g(mu_);
  allowed_.insert({session, generation});
}

bool EligibleRuntime::DocumentCurrent(const CanvasDocument&) { return true; }

bool EligibleRuntime::rdpCanvasGenerationCurrent(const CanvasDocument&, const std::string& session, uint64_t generation) {
  std::lock_guard g(mu_);
  return allowed_.count({session, generation}) > 0;
}

Result<std::shared_ptr<CanvasSessionHandle>> EligibleRuntime::ownedCanvasHandle(const CanvasDocument& document, const std::string& session,
                                                                                uint64_t generation, bool) {
  if (!rdpCanvasGenerationCurrent(document, session, generation)) return Fail(DocumentAuthorityRevoked());
  return std::shared_ptr<CanvasSessionHandle>(std::make_shared<FixedHandle>());
}

uintptr_t EligibleRuntime::Window(const CanvasDocument&) { return window_; }

bool EligibleRuntime::WithGeneration(const CanvasDocument& document, const std::string& session, uint64_t generation,
                                     const std::function<void()>& fn) {
  if (!rdpCanvasGenerationCurrent(document, session, generation)) return false;
  fn();
  return true;
}

bool EligibleRuntime::ExecutePresentationInput(const CanvasDocument&, const std::function<bool()>& action) {
  ++presentation_inputs_;
  return action && action();
}

GtkCanvasWindow::~GtkCanvasWindow() {
  if (ui_.joinable()) {
    backend.reset();
    g_main_context_invoke(
        nullptr,
        [](gpointer p) -> gboolean {
          auto* self = static_cast<GtkCanvasWindow*>(p);
          if (self->window_) gtk_widget_destroy(self->window_);
          self->window_ = nullptr;
          gtk_main_quit();
          return G_SOURCE_REMOVE;
        },
        this);
    // The UI thread stays parked once its loop has ended: see Start.
    loop_ended_.get_future().wait();
    ui_.detach();
  }
  wm_.reset();
  xvfb_.reset();
}

std::string GtkCanvasWindow::Start(int width, int height, const std::string& html) {
  xvfb_ = std::make_unique<platform::desktop::testing::Xvfb>(platform::desktop::testing::XvfbOptions{.width = 1280, .height = 1024});
  if (!xvfb_->ok()) return "Xvfb: " + xvfb_->failure();
  ::setenv("DISPLAY", xvfb_->display().c_str(), 1);
  ::setenv("WEBKIT_DISABLE_COMPOSITING_MODE", "1", 1);
  ::setenv("NO_AT_BRIDGE", "1", 1);
  ::setenv("GDK_BACKEND", "x11", 1);
  wm_ = std::make_unique<platform::desktop::testing::RunningTool>(std::vector<std::string>{"openbox", "--sm-disable"}, xvfb_->display());
  if (!wm_->ok()) return "openbox did not start";
  std::promise<std::string> started;
  std::future<std::string> ready = started.get_future();
  ui_ = std::thread([&, width, height, html] {
    GMainContext* context = g_main_context_default();
    g_main_context_acquire(context);
    if (!gtk_init_check(nullptr, nullptr)) {
      started.set_value("no display at " + xvfb_->display());
      return;
    }
    window_ = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    gtk_window_set_default_size(GTK_WINDOW(window_), width, height);
    overlay_ = gtk_overlay_new();
    web_ = webkit_web_view_new();
    webkit_web_view_load_html(WEBKIT_WEB_VIEW(web_), html.c_str(), "about:blank");
    gtk_container_add(GTK_CONTAINER(overlay_), web_);
    gtk_container_add(GTK_CONTAINER(window_), overlay_);
    gtk_widget_show_all(window_);
    gtk_window_present(GTK_WINDOW(window_));
    backend = std::make_shared<GtkCanvasBackend>(GTK_OVERLAY(overlay_), web_);
    started.set_value("");
    gtk_main();
    g_main_context_release(context);
    loop_ended_.set_value();
    // WebKit made this thread's run loop its main one. Were the thread to exit, WebKit's
    // thread-exit handler would end that run loop while its IPC threads still post to it, and
    // the two wait on each other for good. The desktop client never ends its UI thread before
    // the process; this one stays parked until the process ends.
    for (;;) ::pause();
  });
  std::string failed = ready.get();
  if (!failed.empty()) {
    ui_.join();
    return failed;
  }
  bool shown = WaitFor([&] {
    GtkAllocation a;
    gtk_widget_get_allocation(overlay_, &a);
    return gtk_widget_get_mapped(overlay_) && a.width == width && a.height == height && gtk_window_is_active(GTK_WINDOW(window_)) &&
           !webkit_web_view_is_loading(WEBKIT_WEB_VIEW(web_));
  });
  if (!shown) return "the window was not shown, focused and loaded";
  return "";
}

bool GtkCanvasWindow::WaitFor(const std::function<bool()>& pred) {
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  for (;;) {
    bool held = false;
    Run([&] { held = pred(); });
    if (held) return true;
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

std::pair<int, int> GtkCanvasWindow::RootOrigin(GtkWidget* widget) {
  int x = 0, y = 0;
  Run([&] {
    GdkWindow* w = gtk_widget_get_window(widget);
    GtkAllocation a;
    gtk_widget_get_allocation(widget, &a);
    int ox = 0, oy = 0;
    if (w) gdk_window_get_origin(w, &ox, &oy);
    // A drawing area without a window of its own draws in its parent's, at its allocation.
    bool own = gtk_widget_get_has_window(widget);
    x = ox + (own ? 0 : a.x);
    y = oy + (own ? 0 : a.y);
  });
  return {x, y};
}

int GtkCanvasWindow::XDoTool(const std::vector<std::string>& args) {
  std::vector<std::string> argv{"xdotool"};
  argv.insert(argv.end(), args.begin(), args.end());
  return platform::desktop::testing::RunTool(argv, xvfb_->display()).status;
}

}  // namespace kiv::clients::canvas::testing

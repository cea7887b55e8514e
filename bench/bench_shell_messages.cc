// Page-message round trips per second in a real WebKitGTK view (Xvfb of the benchmark's own,
// hardware acceleration off), through the window shell, against a bare script-message handler.
//   measured: a window of the application (GTK3 platform, GTK window half): the page posts
//             through the bridge (window.chrome.webview.postMessage), the host reads it on its
//             bounded path, the window queues it on the application's page-message queue, a
//             task of the application hands it to RawMessageHandler, which answers with the
//             window's ExecJS (run on the UI thread); the page's answer posts the next message.
//   base:     the same page script in a bare view of the same settings in a window of its own,
//             posting to a bare script-message handler that answers at once, on the UI thread, by
//             webkit_web_view_evaluate_javascript.
// Both views run in this one process, on its UI thread (the application's loop); each round is
// started and waited for by the same driver thread, with the same number of trips a round; the
// rounds are interleaved. What bounds both: two hops between the web process and this process
// per trip and a script run on each side. What the shell adds per trip: the bridge's JSON text
// and the host's bounds, one hand-over to a task of the application (a thread of its own, the
// application's tasks being elastic) and one back to the UI thread for the answer (an eventfd
// wake-up), with the window's look-up and its ready check on the way.
// No aim is stated for its ratios: the verdict lines at the end print each ratio, its rounds'
// range and both sides' figures without a verdict.
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "bench_timing.h"
#include "bench_webview.h"
#include "shell/application/app.h"
#include "shell/application/platform_posix.h"
#include "shell/application/window.h"
#include "shell/application/window_posix.h"
#include "shell/webview/display_testing.h"

namespace {

// The run's comparisons, for their verdict lines at its end.
kiv::bench::Verdicts verdicts;

using namespace kiv::shell::application;
constexpr int kTrips = 300;
constexpr int kWarmup = 1;
constexpr int kRounds = 9;

constexpr const char* kMeasuredPage = R"HTML(<!doctype html><html><body><script>
window.__kivBenchNext = () => window.chrome.webview.postMessage('ping');
window.chrome.webview.postMessage('dravo:runtime:ready');
window.chrome.webview.postMessage('ready');
</script></body></html>)HTML";

constexpr const char* kBasePage = R"HTML(<!doctype html><html><body><script>
window.__kivBenchNext = () => window.webkit.messageHandlers.bench.postMessage('ping');
window.webkit.messageHandlers.bench.postMessage('ready');
</script></body></html>)HTML";

// One side's trips, counted where its answers are made, waited for by the driver.
struct Side {
  std::mutex mu;
  std::condition_variable cv;
  int count = 0;     // guarded by mu
  bool ready = false;  // guarded by mu
  // Counts a ping; true while the round wants another trip.
  bool Ping() {
    std::lock_guard lock(mu);
    bool more = ++count < kTrips;
    if (!more) cv.notify_all();
    return more;
  }
  void Ready() {
    std::lock_guard lock(mu);
    ready = true;
    cv.notify_all();
  }
  bool WaitReady() {
    std::unique_lock lock(mu);
    return cv.wait_for(lock, std::chrono::seconds(60), [&] { return ready; });
  }
  void Reset() {
    std::lock_guard lock(mu);
    count = 0;
  }
  bool WaitDone() {
    std::unique_lock lock(mu);
    return cv.wait_for(lock, std::chrono::seconds(60), [&] { return count >= kTrips; });
  }
};

struct BaseView {
  Side* side;
  WebKitWebView* view;
};

// The bare view, on the UI thread: its own window, user content manager and data directories.
WebKitWebView* MakeBaseView(const std::filesystem::path& data, BaseView* state) {
  WebKitUserContentManager* ucm = nullptr;
  WebKitWebView* view = kiv::bench::NewBareView(kiv::bench::NewBareContext(data), &ucm);
  state->view = view;
  g_signal_connect(ucm, "script-message-received::bench",
                   G_CALLBACK(+[](WebKitUserContentManager*, WebKitJavascriptResult* result, gpointer p) {
                     auto* s = static_cast<BaseView*>(p);
                     char* text = jsc_value_to_string(webkit_javascript_result_get_js_value(result));
                     bool ready = std::string(text) == "ready";
                     g_free(text);
                     if (ready) {
                       s->side->Ready();
                       return;
                     }
                     if (s->side->Ping()) {
                       webkit_web_view_evaluate_javascript(s->view, "window.__kivBenchNext()", -1, nullptr, nullptr,
                                                           nullptr, nullptr, nullptr);
                     }
                   }),
                   state);
  webkit_web_view_load_html(view, kBasePage, "http://localhost/");
  return view;
}

}  // namespace

int main() {
  kiv::shell::webview::TestDisplay display;
  if (std::string err = display.Start(); !err.empty()) {
    std::fprintf(stderr, "bench_shell_messages: %s\n", err.c_str());
    return 1;
  }
  const auto data = std::filesystem::temp_directory_path() / ("kiv-bench-webview-" + std::to_string(::getpid()));

  Side measured, base;
  Options options;
  options.Name = "bench-shell-messages";
  // Only what did not go well is printed; the host reports each start-up step as it goes.
  options.ErrorHandler = [](const kiv::Error& e) {
    const std::string text = e.Text();
    if (text.rfind("webview startup: ", 0) == 0 && (text.ends_with("/ok") || text.ends_with("/ready"))) return;
    std::fprintf(stderr, "bench_shell_messages: %s\n", text.c_str());
  };
  options.WarningHandler = [](const std::string&) {};
  options.RawMessageHandler = [&](Window& w, const std::string& message, const OriginInfo&) {
    if (message == "ready") {
      measured.Ready();
      return;
    }
    if (measured.Ping()) w.ExecJS("window.__kivBenchNext()");
  };
  AppDeps deps;
  deps.platform = GtkPlatform();
  deps.window = GtkWindows();
  auto app = App::Make(options, std::move(deps));
  WebviewWindowOptions wo;
  wo.Title = "measured";
  wo.Width = 400;
  wo.Height = 300;
  wo.HTML = kMeasuredPage;
  auto window = app->window_manager().NewWithOptions(wo);

  BaseView base_view{&base, nullptr};
  std::atomic<bool> ok{false};
  auto drive = [&] {
    while (!app->Running()) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    app->dispatch().InvokeSync([&] { MakeBaseView(data, &base_view); });
    if (!measured.WaitReady() || !base.WaitReady()) {
      std::fprintf(stderr, "bench_shell_messages: a page did not load\n");
      app->Quit();
      return;
    }
    bool complete = true;
    auto round = [&](Side& side, const std::function<void()>& start) {
      side.Reset();
      bool done = false;
      double seconds = kiv::bench::Seconds([&] {
        start();
        done = side.WaitDone();
      });
      complete &= done;
      return done ? kTrips / seconds : 0;
    };
    auto paired = kiv::bench::Interleave(
        kWarmup, kRounds,
        [&] {
          return round(base, [&] {
            app->dispatch().InvokeAsync([&] {
              webkit_web_view_evaluate_javascript(base_view.view, "window.__kivBenchNext()", -1, nullptr, nullptr, nullptr,
                                                  nullptr, nullptr);
            });
          });
        },
        [&] { return round(measured, [&] { window->ExecJS("window.__kivBenchNext()"); }); });
    if (complete) {
      verdicts.PrintPaired("page message round trips", "window shell (page -> queue -> RawMessageHandler -> ExecJS)",
                              "bare script-message handler", paired, kiv::bench::Figure::kPerSecond,
                              "the shell's page-message path costs a bare handler's round trip");
    } else {
      std::fprintf(stderr, "bench_shell_messages: a round did not complete\n");
    }
    ok.store(complete);
    app->Quit();
  };
  const int rc = kiv::bench::RunDriven("bench_shell_messages", *app, data, drive, [&] { return ok.load(); });
  verdicts.Print();
  return rc;
}

// Page-message round trips per second in a real WebKitGTK view (Xvfb of the benchmark's own,
// hardware acceleration off), through the web view host, against a bare script-message handler.
//   measured: the page posts through the product bridge (window.chrome.webview.postMessage, as
//             JSON text to the bridge's own script world, which posts to the one script-message
//             handler registered there), the host reads it on the product document's bounded path
//             (JSON text, UTF-16, bounds, the source from the view), hands it to the document's
//             Message hook, which answers with the host's Eval; the page's answer handler posts
//             the next message.
//   base:     the same page script in a second view of the same settings, posting to a bare
//             script-message handler that answers by webkit_web_view_evaluate_javascript.
// Both run on the one main thread of this process, one view each, with the same unit of work
// (one page -> native -> page round trip) and the same number of them a round; the rounds are
// interleaved. The window shell core's queue and RawMessageHandler are not part of the measured
// path yet (they come with the window shell core); 1.0 means the host adds nothing to a bare
// handler's round trip. What bounds both sides is the same: two hops between the web process and
// this process per trip (the page's message out, the answering script in) and a script run on
// each side; the host's own share is reading the message as JSON text within its bounds, the
// source from the view, and converting the answering script.
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <cstdio>
#include <filesystem>
#include <memory>
#include <string>

#include "bench_timing.h"
#include "shell/webview/chromium.h"
#include "shell/webview/display_testing.h"
#include "shell/webview/request.h"
#include "shell/webview/runtime_posix.h"

namespace {

using namespace kiv::shell::webview;
constexpr int kTrips = 300;
constexpr int kWarmup = 1;
constexpr int kRounds = 9;

constexpr const char* kMeasuredPage = R"HTML(<!doctype html><html><body><script>
window.__kivBenchNext = () => window.chrome.webview.postMessage('ping');
window.chrome.webview.postMessage('ready');
</script></body></html>)HTML";

constexpr const char* kBasePage = R"HTML(<!doctype html><html><body><script>
window.__kivBenchNext = () => window.webkit.messageHandlers.bench.postMessage('ping');
window.webkit.messageHandlers.bench.postMessage('ready');
</script></body></html>)HTML";

struct Side {
  int count = 0;
  bool ready = false;
};

}  // namespace

int main() {
  TestDisplay display;
  if (std::string err = display.Start(); !err.empty()) {
    std::fprintf(stderr, "bench_shell_messages: %s\n", err.c_str());
    return 1;
  }
  const auto data = std::filesystem::temp_directory_path() / ("kiv-bench-webview-" + std::to_string(::getpid()));

  // The measured side: the host over the WebKitGTK runtime with a product document.
  GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_default_size(GTK_WINDOW(window), 400, 300);
  gtk_widget_show_all(window);
  auto runtime = NewWebKitRuntime(window);
  Chromium host(*runtime);
  host.DataPath = (data / "host").string();
  // Only failed start-up facts are printed; the default callback prints every fact with a trace.
  host.SetErrorCallback([](const kiv::Error& e) {
    const auto* fact = kiv::As<StartupDiagnostic>(e);
    if (fact == nullptr || fact->Failed) std::fprintf(stderr, "bench_shell_messages: %s\n", e.Text().c_str());
  });
  Side measured;
  host.WebResourceRequestedCallback = [&](std::shared_ptr<RuntimeRequest>, WebResourceRequestedArgs* args) {
    auto req = NewRequest(*runtime, *args, [](const std::function<void()>& fn) { fn(); });
    if (!req) return;
    (*req)->Response().Header()["Content-Type"] = {"text/html"};
    (void)(*req)->Response().Write(std::as_bytes(std::span(kMeasuredPage, std::strlen(kMeasuredPage))));
    (void)(*req)->Close();
  };
  ProductDocumentOptions o;
  o.Source = "void 0;";
  o.Navigate = [](const std::string& uri, bool, uint64_t) { return uri == "dravo://localhost/index.html"; };
  o.Message = [&](const std::string& message, const std::string&) {
    if (message == "ready") {
      measured.ready = true;
      return;
    }
    if (++measured.count < kTrips) host.Eval("window.__kivBenchNext()");
  };
  o.Invalidate = [] {};
  if (!host.ConfigureProductDocument(std::move(o)) || !host.Embed({1})) return 1;
  host.Navigate("dravo://localhost/index.html");

  // The base side: a bare view with a bare handler, same settings.
  GtkWidget* base_window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_default_size(GTK_WINDOW(base_window), 400, 300);
  WebKitUserContentManager* ucm = webkit_user_content_manager_new();
  webkit_user_content_manager_register_script_message_handler(ucm, "bench");
  WebKitSettings* settings = webkit_settings_new();
  webkit_settings_set_hardware_acceleration_policy(settings, WEBKIT_HARDWARE_ACCELERATION_POLICY_NEVER);
  WebKitWebsiteDataManager* manager = webkit_website_data_manager_new(
      "base-data-directory", (data / "base").c_str(), "base-cache-directory", (data / "base-cache").c_str(), nullptr);
  WebKitWebContext* context = webkit_web_context_new_with_website_data_manager(manager);
  auto* view = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context, "user-content-manager", ucm,
                                            "settings", settings, nullptr));
  gtk_container_add(GTK_CONTAINER(base_window), GTK_WIDGET(view));
  gtk_widget_show_all(base_window);
  Side base;
  struct BaseState {
    Side* side;
    WebKitWebView* view;
  } state{&base, view};
  g_signal_connect(ucm, "script-message-received::bench",
                   G_CALLBACK(+[](WebKitUserContentManager*, WebKitJavascriptResult* result, gpointer p) {
                     auto* s = static_cast<BaseState*>(p);
                     char* text = jsc_value_to_string(webkit_javascript_result_get_js_value(result));
                     bool ready = std::string(text) == "ready";
                     g_free(text);
                     if (ready) {
                       s->side->ready = true;
                       return;
                     }
                     if (++s->side->count < kTrips) {
                       webkit_web_view_evaluate_javascript(s->view, "window.__kivBenchNext()", -1, nullptr, nullptr,
                                                           nullptr, nullptr, nullptr);
                     }
                   }),
                   &state);
  webkit_web_view_load_html(view, kBasePage, "http://localhost/");

  if (!RunMainLoopUntil([&] { return measured.ready && base.ready; })) {
    std::fprintf(stderr, "bench_shell_messages: a page did not load\n");
    return 1;
  }
  auto round = [&](Side& side, const std::function<void()>& start) {
    side.count = 0;
    double seconds = kiv::bench::Seconds([&] {
      start();
      RunMainLoopUntil([&] { return side.count >= kTrips; });
    });
    return side.count >= kTrips ? kTrips / seconds : 0;
  };
  auto paired = kiv::bench::Interleave(
      kWarmup, kRounds,
      [&] {
        return round(base, [&] {
          webkit_web_view_evaluate_javascript(view, "window.__kivBenchNext()", -1, nullptr, nullptr, nullptr, nullptr,
                                              nullptr);
        });
      },
      [&] { return round(measured, [&] { host.Eval("window.__kivBenchNext()"); }); });
  kiv::bench::PrintPaired("page message round trips", "web view host", "bare script-message handler", paired,
                          kiv::bench::Figure::kPerSecond,
                          "the host's product message path costs a bare handler's round trip");
  std::filesystem::remove_all(data);
  return 0;
}

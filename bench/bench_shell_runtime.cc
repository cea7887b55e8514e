// Runtime calls per second through the window shell's processor, against the same method in a
// plain function table. Both sides take the same call text: object 0 ("Call"), method 0, the
// arguments {"call-id":…,"methodID":…,"args":[2,3]}; the processor finds no window, reads the
// call options leniently, registers the call id, looks the method up by id, decodes the two
// arguments with the lenient reader, runs it under its fault guard, and answers its value. The
// table reads the same text with the same lenient reader, looks the id up in a map, decodes the
// two arguments and runs the method. 1, 4 and 16 callers run on threads of their own, each
// with its own call ids, over a fixed window; the two sides run in interleaved rounds, and each
// ratio is the median of the rounds' processor rate over the table rate of the same round.
// The application logs as the product's does, through the default logger at info level, so no
// debug line is made; with --debug-log a logger of its own takes every line (and drops it), as
// when debug logging is on.
//
// Part (b), page fetches per second in a real WebKitGTK view (Xvfb of the benchmark's own,
// hardware acceleration off):
//   measured: a window of the application (GTK3 platform, GTK window half) whose page POSTs the
//             same call text to "/dravo/runtime" on the shell's origin: the web view's scheme
//             handler, the application's asset queue, the HTTP transport (body read, envelope
//             read leniently) and the processor, whose answer is the method's value.
//   base:     the same page script in a bare view of the same settings in a window of its own,
//             whose scheme handler (secure, CORS-enabled, display-isolated, as the shell's)
//             answers every POST with "{}" at once, on the UI thread.
// One fetch at a time (the page awaits each answer), the same number a round on both sides, the
// rounds interleaved, both views in this one process on its UI thread. What bounds both: a
// request and a response between the web process and this process per fetch. What the shell
// adds per fetch: the request's hand-over from the UI thread to an asset task and back, its
// body read through a stream, the envelope and argument reads, the call's registration, and
// the write of the answer.
// --part=a or --part=b runs one part alone.
// No aim is stated for its ratios: the verdict lines at the end print each ratio, its rounds'
// range and both sides' figures without a verdict.
#include <atomic>
#include <chrono>
#include <cstdio>
#include <functional>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include <gtk/gtk.h>
#include <unistd.h>
#include <webkit2/webkit2.h>

#include <condition_variable>
#include <filesystem>
#include <mutex>

#include "base/json/lenient.h"
#include "bench_timing.h"
#include "bench_webview.h"
#include "shell/application/app.h"
#include "shell/application/fake_window_testing.h"
#include "shell/application/platform_posix.h"
#include "shell/application/window.h"
#include "shell/application/window_posix.h"
#include "shell/webview/display_testing.h"

namespace {

// The run's comparisons, for their verdict lines at its end.
kiv::bench::Verdicts verdicts;

using namespace kiv;
using namespace kiv::shell::application;
using SteadyClock = std::chrono::steady_clock;
constexpr auto kWindow = std::chrono::milliseconds(200);
constexpr int kWarmup = 1;
constexpr int kRounds = 7;

class Adder : public ServiceInstance, public BindableService {
 public:
  std::string BindingTypeName() const override { return "kiv/bench.Adder"; }
  std::vector<MethodBinding> BindingMethods() override { return {BindMethod("Add", &Adder::Add, this)}; }
  int64_t Add(int64_t a, int64_t b) { return a + b; }
};

struct TableCall {
  uint32_t methodID = 0;
  std::vector<json::Raw> args;
  static const json::LenientMembers<TableCall>& Members() {
    static const json::LenientMembers<TableCall> table{json::Plain<&TableCall::methodID>("methodID"), json::Plain<&TableCall::args>("args")};
    return table;
  }
};

// Calls per second of `call` on `callers` threads over the window; each caller's calls carry
// its own ids.
double Rate(int callers, const std::function<bool(int caller, uint64_t n)>& call) {
  std::atomic<bool> go{false}, stop{false};
  std::atomic<uint64_t> done{0};
  std::vector<std::thread> threads;
  for (int c = 0; c < callers; ++c) {
    threads.emplace_back([&, c] {
      while (!go.load()) std::this_thread::yield();
      uint64_t n = 0;
      while (!stop.load()) {
        if (call(c, n)) ++n;
      }
      done += n;
    });
  }
  auto start = SteadyClock::now();
  go = true;
  std::this_thread::sleep_for(kWindow);
  stop = true;
  for (auto& t : threads) t.join();
  double seconds = std::chrono::duration<double>(SteadyClock::now() - start).count();
  return static_cast<double>(done.load()) / seconds;
}

constexpr int kFetches = 200;
constexpr int kFetchRounds = 9;

// The page of both sides: `__kivBenchRun()` makes kFetches POSTs one after another, then posts
// "done" over `post`.
std::string FetchPage(const std::string& post, uint32_t method_id) {
  return R"HTML(<!doctype html><html><body><script>
const post = (m) => )HTML" + post + R"HTML(;
let round = 0;
window.__kivBenchRun = async () => {
  round++;
  for (let i = 0; i < )HTML" + std::to_string(kFetches) + R"HTML(; i++) {
    const body = '{"object":0,"method":0,"args":{"call-id":"' + round + '-' + i + '","methodID":)HTML" + std::to_string(method_id) +
         R"HTML(,"args":[2,3]}}';
    const r = await fetch('/dravo/runtime', {method: 'POST', body});
    if (!r.ok) { post('failed ' + r.status + ' ' + (await r.text())); return; }
    await r.text();
  }
  post('done');
};
post('dravo:runtime:ready');
post('ready');
</script></body></html>)HTML";
}

// One side's rounds, signalled by its page and waited for by the driver.
struct FetchSide {
  std::mutex mu;
  std::condition_variable cv;
  bool ready = false;      // guarded by mu
  int done = 0;            // guarded by mu
  std::string failure;     // guarded by mu
  void Message(const std::string& m) {
    std::lock_guard lock(mu);
    if (m == "ready") {
      ready = true;
    } else if (m == "done") {
      ++done;
    } else if (m.rfind("failed", 0) == 0) {
      failure = m;
    }
    cv.notify_all();
  }
  bool WaitReady() {
    std::unique_lock lock(mu);
    return cv.wait_for(lock, std::chrono::seconds(60), [&] { return ready; });
  }
  bool WaitDone(int n) {
    std::unique_lock lock(mu);
    return cv.wait_for(lock, std::chrono::seconds(60), [&] { return done >= n || !failure.empty(); }) && failure.empty();
  }
};

struct BareView {
  FetchSide* side;
  WebKitWebView* view;
  std::string page;
};

WebKitWebView* MakeBareView(const std::filesystem::path& data, BareView* state) {
  WebKitWebContext* context = kiv::bench::NewBareContext(data);
  WebKitSecurityManager* security = webkit_web_context_get_security_manager(context);
  webkit_security_manager_register_uri_scheme_as_secure(security, "benchbare");
  webkit_security_manager_register_uri_scheme_as_cors_enabled(security, "benchbare");
  webkit_security_manager_register_uri_scheme_as_display_isolated(security, "benchbare");
  webkit_web_context_register_uri_scheme(
      context, "benchbare",
      +[](WebKitURISchemeRequest* request, gpointer p) {
        auto* s = static_cast<BareView*>(p);
        const bool page = std::string(webkit_uri_scheme_request_get_path(request)) == "/index.html";
        const std::string body = page ? s->page : "{}";
        GBytes* bytes = g_bytes_new(body.data(), body.size());
        GInputStream* stream = g_memory_input_stream_new_from_bytes(bytes);
        webkit_uri_scheme_request_finish(request, stream, static_cast<gint64>(body.size()), page ? "text/html" : "application/json");
        g_object_unref(stream);
        g_bytes_unref(bytes);
      },
      state, nullptr);
  WebKitUserContentManager* ucm = nullptr;
  WebKitWebView* view = kiv::bench::NewBareView(context, &ucm);
  state->view = view;
  g_signal_connect(ucm, "script-message-received::bench",
                   G_CALLBACK(+[](WebKitUserContentManager*, WebKitJavascriptResult* result, gpointer p) {
                     char* text = jsc_value_to_string(webkit_javascript_result_get_js_value(result));
                     static_cast<BareView*>(p)->side->Message(text);
                     g_free(text);
                   }),
                   state);
  webkit_web_view_load_uri(view, "benchbare://localhost/index.html");
  return view;
}

// Part (b): fetches per second from a real page, through the shell and through a bare handler.
int RunFetches() {
  kiv::shell::webview::TestDisplay display;
  if (std::string err = display.Start(); !err.empty()) {
    std::fprintf(stderr, "bench_shell_runtime: %s\n", err.c_str());
    return 1;
  }
  const auto data = std::filesystem::temp_directory_path() / ("kiv-bench-runtime-" + std::to_string(::getpid()));
  FetchSide measured, base;
  auto adder = std::make_shared<Adder>();
  Options options;
  options.Name = "bench-shell-runtime";
  options.Logger = nullptr;
  options.Services.push_back(Service{adder, {}});
  options.ErrorHandler = [](const kiv::Error& e) {
    const std::string text = e.Text();
    if (text.rfind("webview startup: ", 0) == 0 && (text.ends_with("/ok") || text.ends_with("/ready"))) return;
    std::fprintf(stderr, "bench_shell_runtime: %s\n", text.c_str());
  };
  options.WarningHandler = [](const std::string&) {};
  options.RawMessageHandler = [&](Window&, const std::string& message, const OriginInfo&) { measured.Message(message); };
  App* app_ptr = nullptr;
  // The method's id is known once the application has started its services.
  auto method_id = [&]() -> uint32_t {
    const auto* binding = app_ptr->bindings().Get("kiv/bench.Adder.Add");
    return binding != nullptr ? binding->ID : 0;
  };
  options.Assets.Handler = [&](kiv::shell::webview::Request& r) {
    kiv::shell::webview::ResponseWriter& w = r.Response();
    if (!r.URL().value_or("").ends_with("/index.html")) {
      w.WriteHeader(404);
      return;
    }
    const std::string measured_page = FetchPage("window.chrome.webview.postMessage(m)", method_id());
    w.Header()["Content-Type"] = {"text/html"};
    w.WriteHeader(200);
    (void)w.Write(std::as_bytes(std::span(measured_page.data(), measured_page.size())));
  };
  AppDeps deps;
  deps.platform = GtkPlatform();
  deps.window = GtkWindows();
  auto app = App::Make(options, std::move(deps));
  app_ptr = app.get();
  BareView bare{&base, nullptr, ""};
  WebviewWindowOptions wo;
  wo.Title = "measured";
  wo.Width = 400;
  wo.Height = 300;
  wo.URL = "/index.html";
  auto window = app->window_manager().NewWithOptions(wo);

  std::atomic<bool> ok{false};
  auto drive = [&] {
    while (!app->Running()) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    bare.page = FetchPage("window.webkit.messageHandlers.bench.postMessage(m)", method_id());
    app->dispatch().InvokeSync([&] { MakeBareView(data, &bare); });
    if (!measured.WaitReady() || !base.WaitReady()) {
      std::fprintf(stderr, "bench_shell_runtime: a page did not load\n");
      app->Quit();
      return;
    }
    bool complete = true;
    int measured_rounds = 0, base_rounds = 0;
    auto round = [&](FetchSide& side, int& rounds, const std::function<void()>& start) {
      bool done = false;
      double seconds = kiv::bench::Seconds([&] {
        start();
        done = side.WaitDone(++rounds);
      });
      complete &= done;
      return done ? kFetches / seconds : 0;
    };
    auto paired = kiv::bench::Interleave(
        kWarmup, kFetchRounds,
        [&] {
          return round(base, base_rounds, [&] {
            app->dispatch().InvokeAsync([&] {
              webkit_web_view_evaluate_javascript(bare.view, "window.__kivBenchRun()", -1, nullptr, nullptr, nullptr, nullptr, nullptr);
            });
          });
        },
        [&] { return round(measured, measured_rounds, [&] { window->ExecJS("window.__kivBenchRun()"); }); });
    if (complete) {
      verdicts.PrintPaired("page fetches of /dravo/runtime, one at a time", "window shell (scheme -> queue -> transport -> processor)",
                              "bare scheme handler answering {}", paired, kiv::bench::Figure::kPerSecond,
                              "as many fetches as the bare handler");
    } else {
      std::lock_guard lock(measured.mu);
      std::fprintf(stderr, "bench_shell_runtime: a round did not complete %s\n", measured.failure.c_str());
    }
    ok.store(complete);
    app->Quit();
  };
  const int rc = kiv::bench::RunDriven("bench_shell_runtime", *app, data, drive, [&] { return ok.load(); });
  verdicts.Print();
  return rc;
}

}  // namespace

int main(int argc, char** argv) {
  bool debug_log = false;
  std::string part;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg == "--debug-log") debug_log = true;
    if (arg.rfind("--part=", 0) == 0) part = arg.substr(7);
  }
  if (part == "b") return RunFetches();
  auto adder = std::make_shared<Adder>();
  FakeWindowApp env([&](Options& o) {
    o.Services.push_back(Service{adder, {}});
    if (!debug_log) o.Logger = nullptr;
  });
  MessageProcessor& processor = env.app().Processor();
  uint32_t id = env.app().bindings().Get("kiv/bench.Adder.Add")->ID;

  std::map<uint32_t, std::function<int64_t(int64_t, int64_t)>> table{{id, [&](int64_t a, int64_t b) { return adder->Add(a, b); }}};
  auto text = [&](int caller, uint64_t n) {
    return "{\"call-id\":\"" + std::to_string(caller) + "-" + std::to_string(n) + "\",\"methodID\":" + std::to_string(id) + ",\"args\":[2,3]}";
  };
  auto through_processor = [&](int caller, uint64_t n) {
    RuntimeRequest r{0, 0, Args{text(caller, n)}, "", 0, ""};
    auto [value, st] = processor.HandleRuntimeCallWithIDs(Context::Background(), r);
    return st && value && value->is_number();
  };
  auto through_table = [&](int caller, uint64_t n) {
    TableCall call;
    if (!json::DecodeLenient(text(caller, n), call)) return false;
    auto it = table.find(call.methodID);
    if (it == table.end() || call.args.size() != 2) return false;
    auto a = json::DecodeLenient<int64_t>(call.args[0].bytes);
    auto b = json::DecodeLenient<int64_t>(call.args[1].bytes);
    if (!a || !b) return false;
    json::Value v(it->second(*a, *b));
    return v.is_number();
  };
  std::printf("bench_shell_runtime: %u hardware threads, %s\n", std::thread::hardware_concurrency(),
              debug_log ? "every debug line handed to a logger" : "default logger at info level");
  for (int callers : {1, 4, 16}) {
    auto p = kiv::bench::Interleave(
        kWarmup, kRounds, [&] { return Rate(callers, through_table); }, [&] { return Rate(callers, through_processor); });
    std::string what = "bound calls, " + std::to_string(callers) + (callers == 1 ? " caller" : " callers");
    verdicts.PrintPaired(what, "processor", "function table", p, kiv::bench::Figure::kPerSecond, "as many calls as the table");
  }
  if (part == "a") {
    verdicts.Print();
    return 0;
  }
  return RunFetches();
}

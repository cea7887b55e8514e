// The web view host on real WebKitGTK windows, under an Xvfb and openbox of this test binary.
#include "shell/webview/runtime_posix.h"

#include <gtk/gtk.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>
#include <webkit2/webkit2.h>

#include <gtest/gtest.h>

#include <array>
#include <cstdlib>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <mutex>
#include <thread>

#include "shell/webview/chromium.h"
#include "shell/webview/display_testing.h"
#include "shell/webview/request.h"

namespace kiv::shell::webview {
namespace {

// One X server and window manager for the whole binary.
[[maybe_unused]] auto* const kXServer = ::testing::AddGlobalTestEnvironment(new TestDisplayEnvironment);
// A test stuck past this ends the program with its name rather than running into ctest's limit.
[[maybe_unused]] const bool kDeadlines = (AddDeadlinePerTest(std::chrono::seconds(300)), true);

bool RunUntil(const std::function<bool()>& done, std::chrono::seconds limit = std::chrono::seconds(60)) {
  return RunMainLoopUntil(done, limit);
}

// Runs fn on the main loop's thread and waits for it, as the window shell's InvokeSync does.
void InvokeOnMain(const std::function<void()>& fn) {
  struct Call {
    const std::function<void()>* fn;
    std::mutex mu;
    std::condition_variable cv;
    bool done = false;
  } call{&fn};
  g_main_context_invoke(nullptr, [](gpointer p) -> gboolean {
    auto* c = static_cast<Call*>(p);
    (*c->fn)();
    std::lock_guard lock(c->mu);
    c->done = true;
    c->cv.notify_all();
    return G_SOURCE_REMOVE;
  }, &call);
  std::unique_lock lock(call.mu);
  call.cv.wait(lock, [&] { return call.done; });
}

constexpr const char* kIndex = R"HTML(<!doctype html><html><body><p>product</p><script>
window.chrome.webview.addEventListener('message', (e) => {});
window.__reply = (s) => window.chrome.webview.postMessage('got:' + s);
window.chrome.webview.postMessage('hello');
</script></body></html>)HTML";

// A plain page whose frame of another origin tries the native message handler directly; the top
// page reports once the frame has loaded.
constexpr const char* kPlain = R"HTML(<!doctype html><html><body><script>
const frame = document.createElement('iframe');
frame.onload = () => setTimeout(() => window.chrome.webview.postMessage('top'), 200);
frame.src = "data:text/html,<script>try { window.webkit.messageHandlers.kivC3NativePost.postMessage('frame'); } catch (e) {}" +
    "try { window.kivC3NativePost('frame-global'); } catch (e) {}</scr" + "ipt>";
document.body.appendChild(frame);
</script></body></html>)HTML";

struct ExitCalled {
  int code;
};

class RealWindow : public ::testing::Test {
 protected:
  void SetUp() override {
    data_ = std::filesystem::temp_directory_path() / ("kiv-webview-" + std::to_string(::getpid()));
    window_ = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    gtk_window_set_default_size(GTK_WINDOW(window_), 800, 600);
    gtk_widget_show_all(window_);
    runtime_ = NewWebKitRuntime(window_);
    host_ = std::make_unique<Chromium>(*runtime_);
    host_->DataPath = data_.string();
    host_->CompositionControllerEnabled = composed_;
    host_->SetExitFunction([](int code) { throw ExitCalled{code}; });
    host_->SetErrorCallback([this](const Error& e) { errors_.push_back(e.Text()); });
    host_->WebResourceRequestedCallback = [this](std::shared_ptr<RuntimeRequest>, WebResourceRequestedArgs* args) {
      auto req = NewRequest(*runtime_, *args, InvokeOnMain);
      ASSERT_TRUE(req) << req.error().Text();
      // The asset server answers on a task of its own; the runtime is touched only on the UI thread.
      ++serving_;
      std::thread([this, r = *req]() mutable {
        Serve(*r);
        r.reset();
        --serving_;
      }).detach();
    };
    if (!product_) {
      // A plain window: its page messages reach the window shell's callback.
      host_->MessageCallback = [this](const std::string& message, WebRuntime&, WebMessageArgs*) {
        messages_.push_back(message);
      };
      ASSERT_TRUE(host_->Embed({1})) << ::testing::PrintToString(errors_);
      host_->Navigate("dravo://localhost/plain.html");
      return;
    }
    ProductDocumentOptions o;
    o.Source = "window.__product = true;";
    o.Navigate = [this](const std::string& uri, bool, uint64_t) {
      asked_.push_back(uri);
      return uri == "dravo://localhost/index.html";
    };
    o.Message = [this](const std::string& message, const std::string& source) {
      messages_.push_back(message);
      sources_.push_back(source);
      if (message == "hello") host_->Eval("window.__reply('pong')");
    };
    o.Invalidate = [this] { ++invalidations_; };
    ASSERT_TRUE(host_->ConfigureProductDocument(std::move(o)));
    ASSERT_TRUE(host_->Embed({1})) << ::testing::PrintToString(errors_);
    host_->AddWebResourceRequestedFilter("*", 0);
    host_->Navigate("dravo://localhost/index.html");
  }
  void TearDown() override {
    {
      std::lock_guard lock(mu_);
      hold_ = false;
    }
    held_cv_.notify_all();
    // Requests still being answered finish on the main loop before the window goes.
    EXPECT_TRUE(RunUntil([this] { return serving_ == 0; }));
    host_.reset();
    runtime_.reset();
    gtk_widget_destroy(window_);
    RunUntil([] { return !g_main_context_pending(nullptr); }, std::chrono::seconds(5));
    std::filesystem::remove_all(data_);
  }

  void Serve(Request& req) {
    std::string url = req.URL().value_or("");
    std::string path = url.substr(std::min(url.size(), std::string("dravo://localhost").size()));
    {
      std::lock_guard lock(mu_);
      served_.push_back(path);
    }
    ResponseWriter& w = req.Response();
    if (path == "/index.html" || path == "/plain.html") {
      const char* page = path == "/index.html" ? kIndex : kPlain;
      w.Header()["Content-Type"] = {"text/html"};
      (void)w.Write(std::as_bytes(std::span(page, std::strlen(page))));
    } else if (path == "/echo") {
      std::string body;
      if (auto reader = req.Body(); reader && *reader) {
        std::byte buf[256];
        while (auto r = (*reader)->Read(buf)) {
          body.append(reinterpret_cast<const char*>(buf), r->count);
          if (r->end) break;
        }
      }
      auto header = req.Header().value_or(HeaderMap{});
      std::string text = req.Method().value_or("?") + " " +
                         (header.count("X-Test") ? header["X-Test"].front() : std::string("-")) + " " + body;
      w.Header()["Content-Type"] = {"text/plain"};
      w.Header()["Access-Control-Allow-Origin"] = {"*"};
      w.WriteHeader(201);
      (void)w.Write(std::as_bytes(std::span(text.data(), text.size())));
    } else if (path == "/held") {
      // Answered only once the test lets it go.
      std::unique_lock lock(mu_);
      held_cv_.wait(lock, [&] { return !hold_; });
      w.WriteHeader(204);
    } else {
      w.WriteHeader(404);
    }
    (void)req.Close();
  }

  bool Served(const std::string& path) {
    std::lock_guard lock(mu_);
    return std::find(served_.begin(), served_.end(), path) != served_.end();
  }

  void WaitForPong() {
    ASSERT_TRUE(RunUntil([&] { return messages_.size() >= 2; })) << ::testing::PrintToString(messages_);
    EXPECT_EQ(messages_[0], "hello");
    EXPECT_EQ(messages_[1], "got:pong");
  }

  std::filesystem::path data_;
  GtkWidget* window_ = nullptr;
  std::unique_ptr<WebRuntime> runtime_;
  std::unique_ptr<Chromium> host_;
  std::vector<std::string> errors_, asked_, messages_, sources_;
  std::mutex mu_;
  std::vector<std::string> served_;
  bool hold_ = false;  // guarded by mu_
  std::condition_variable held_cv_;
  int invalidations_ = 0;
  std::atomic<int> serving_{0};
  bool product_ = true;
  bool composed_ = false;
};

class PlainWindow : public RealWindow {
 protected:
  void SetUp() override {
    product_ = false;
    RealWindow::SetUp();
  }
};

TEST_F(PlainWindow, OnlyTheTopFrameReachesTheBridge) {
  ASSERT_TRUE(RunUntil([&] { return std::find(messages_.begin(), messages_.end(), "top") != messages_.end(); }))
      << ::testing::PrintToString(messages_);
  EXPECT_EQ(messages_, std::vector<std::string>{"top"});
}

GtkWidget* FindView(GtkWidget* widget) {
  if (WEBKIT_IS_WEB_VIEW(widget)) return widget;
  if (!GTK_IS_CONTAINER(widget)) return nullptr;
  GList* children = gtk_container_get_children(GTK_CONTAINER(widget));
  GtkWidget* found = nullptr;
  for (GList* c = children; c != nullptr && found == nullptr; c = c->next) found = FindView(GTK_WIDGET(c->data));
  g_list_free(children);
  return found;
}

void PressEscape(GtkWidget* view) {
  GdkEvent* event = gdk_event_new(GDK_KEY_PRESS);
  event->key.window = GDK_WINDOW(g_object_ref(gtk_widget_get_window(view)));
  event->key.keyval = GDK_KEY_Escape;
  event->key.hardware_keycode = 9;
  event->key.time = GDK_CURRENT_TIME;
  gtk_widget_event(view, event);
  gdk_event_free(event);
}

// A key pressed, then released while the view had lost its focus or its window was off the
// screen, is a new press the next time, not the key held down.
TEST_F(RealWindow, AKeyReleasedUnseenIsANewPressNextTime) {
  WaitForPong();
  GtkWidget* view = FindView(window_);
  ASSERT_NE(view, nullptr);
  for (const char* lost : {"focus-out", "hidden"}) {
    SCOPED_TRACE(lost);
    int escapes = 0;
    host_->AcceleratorKeyCallback = [&](uint32_t key, uint32_t) {
      escapes += key == 0x1B;
      return false;
    };
    PressEscape(view);
    PressEscape(view);  // held down: a repeat, not a press
    EXPECT_EQ(escapes, 1);
    if (std::string(lost) == "focus-out") {
      GdkEvent* event = gdk_event_new(GDK_FOCUS_CHANGE);
      event->focus_change.window = GDK_WINDOW(g_object_ref(gtk_widget_get_window(view)));
      event->focus_change.in = FALSE;
      gtk_widget_send_focus_change(view, event);
      gdk_event_free(event);
    } else {
      gtk_widget_hide(window_);
      gtk_widget_show_all(window_);
    }
    PressEscape(view);
    EXPECT_EQ(escapes, 2);
    // The release it never saw: the key is up again for the next case.
    GdkEvent* up = gdk_event_new(GDK_KEY_RELEASE);
    up->key.window = GDK_WINDOW(g_object_ref(gtk_widget_get_window(view)));
    up->key.keyval = GDK_KEY_Escape;
    up->key.hardware_keycode = 9;
    gtk_widget_event(view, up);
    gdk_event_free(up);
  }
}

TEST_F(RealWindow, ProductWindowRoundTripsMessages) {
  WaitForPong();
  EXPECT_EQ(sources_[0], "dravo://localhost/index.html");
  EXPECT_EQ(invalidations_, 0);
  EXPECT_FALSE(host_->ProductRevoked());
  EXPECT_EQ(asked_, std::vector<std::string>{"dravo://localhost/index.html"});
}

// The developer-tools stand-in over the private scheme's requests: paused, resumed with the
// subscriber's headers, their ends reported; bindings and new-document scripts in the page.
TEST_F(RealWindow, TheDevToolsStandInPausesAndResumesTheSchemesRequests) {
  WaitForPong();
  std::vector<std::pair<std::string, std::string>> events;
  std::vector<std::function<Status()>> unsubscribe;
  for (const char* name : {"Network.requestWillBeSent", "Fetch.requestPaused", "Network.loadingFinished",
                           "Network.loadingFailed", "Runtime.bindingCalled"}) {
    auto sub = host_->OnDevTools(name, [&events, name](const std::string& session, const std::string& params,
                                                       const std::optional<Error>& err) {
      EXPECT_EQ(session, "");
      EXPECT_FALSE(err);
      events.emplace_back(name, params);
    });
    ASSERT_TRUE(sub) << sub.error().Text();
    unsubscribe.push_back(*sub);
  }
  std::vector<std::string> results;
  auto call = [&](const std::string& method, const std::string& params) {
    Status sent = host_->CallDevTools(method, params, [&results](const std::string& result, const std::optional<Error>& err) {
      results.push_back(err ? "error" : result);
    });
    EXPECT_TRUE(sent) << method;
    const size_t before = results.size();
    EXPECT_TRUE(RunUntil([&] { return results.size() > before; })) << method;
    return results.empty() ? std::string() : results.back();
  };
  EXPECT_EQ(call("Network.enable", "{}"), "{}");
  EXPECT_EQ(call("Fetch.enable", R"({"patterns":[{"urlPattern":"dravo://localhost/ech*","requestStage":"Request"}]})"), "{}");
  EXPECT_EQ(call("Page.addScriptToEvaluateOnNewDocument", R"({"source":"window.__added = 1"})"), R"({"identifier":"1"})");
  EXPECT_EQ(call("Runtime.addBinding", R"({"name":"__probe"})"), "{}");
  EXPECT_EQ(call("Dom.nothing", "{}"), "error");
  EXPECT_FALSE(host_->CallDevToolsForSession("other", "Network.enable", "{}", [](auto&, auto&) {
    ADD_FAILURE() << "a refused call completed";
  }));

  auto find = [&](const std::string& name) -> std::string {
    for (const auto& [n, p] : events) {
      if (n == name) return p;
    }
    return "";
  };
  host_->Eval(
      "__probe('hi'); fetch('dravo://localhost/echo', {headers: {'X-Test': 'yes'}})"
      ".then(r => r.text().then(t => window.chrome.webview.postMessage('echo:' + t)))");
  ASSERT_TRUE(RunUntil([&] { return !find("Fetch.requestPaused").empty(); })) << ::testing::PrintToString(events);
  EXPECT_EQ(find("Runtime.bindingCalled"), R"({"name":"__probe","payload":"hi","executionContextId":1})");
  const std::string paused = find("Fetch.requestPaused");
  EXPECT_NE(paused.find(R"("url":"dravo://localhost/echo")"), std::string::npos) << paused;
  EXPECT_NE(paused.find(R"("X-Test":"yes")"), std::string::npos) << paused;
  // Held: the host has not been asked.
  RunUntil([] { return false; }, std::chrono::seconds(1));
  EXPECT_FALSE(Served("/echo"));
  const size_t id = paused.find("interception-");
  const std::string interception = paused.substr(id, paused.find('"', id) - id);
  EXPECT_EQ(call("Fetch.continueRequest", R"({"requestId":")" + interception +
                                              R"(","headers":[{"name":"X-Test","value":"changed"}]})"),
            "{}");
  ASSERT_TRUE(RunUntil([&] { return messages_.size() >= 3; })) << ::testing::PrintToString(messages_);
  EXPECT_EQ(messages_[2], "echo:GET changed ");
  const std::string network = paused.substr(paused.find(R"("networkId":)"));
  const std::string id_text = network.substr(12, network.find(',') - 12);
  ASSERT_TRUE(RunUntil([&] { return !find("Network.loadingFinished").empty(); }));
  EXPECT_EQ(find("Network.loadingFinished"), R"({"requestId":)" + id_text + "}");
  EXPECT_EQ(call("Fetch.continueRequest", R"({"requestId":")" + interception + R"("})"), "error");
  // Not matching the pattern: not paused.
  host_->Eval("fetch('dravo://localhost/plain.html').then(() => window.chrome.webview.postMessage('plain'))");
  ASSERT_TRUE(RunUntil([&] { return messages_.size() >= 4; }));
  EXPECT_EQ(messages_[3], "plain");
  for (auto& u : unsubscribe) {
    EXPECT_TRUE(u());
    EXPECT_TRUE(u());
  }
}

// A top document replaced: the requests the one before left unanswered end as failed loads,
// at once, and the view is not kept waiting for the host's late answers.
TEST_F(RealWindow, RequestsLeftByAReplacedDocumentEndAsFailedLoads) {
  WaitForPong();
  std::vector<std::string> failed, destroyed;
  auto f = host_->OnDevTools("Network.loadingFailed", [&](auto&, const std::string& params, auto&) { failed.push_back(params); });
  auto d = host_->OnDevTools("Runtime.executionContextDestroyed",
                             [&](auto&, const std::string& params, auto&) { destroyed.push_back(params); });
  ASSERT_TRUE(f && d);
  {
    std::lock_guard lock(mu_);
    hold_ = true;
  }
  host_->Eval("fetch('dravo://localhost/held').catch(() => {})");
  ASSERT_TRUE(RunUntil([&] { return Served("/held"); }));
  host_->Eval("location.reload()");
  ASSERT_TRUE(RunUntil([&] { return !failed.empty(); })) << "the held request did not end";
  EXPECT_NE(failed[0].find(R"("canceled":true)"), std::string::npos) << failed[0];
  EXPECT_EQ(destroyed, std::vector<std::string>{R"({"executionContextId":1})"});
  EXPECT_EQ(asked_, (std::vector<std::string>{"dravo://localhost/index.html", "dravo://localhost/index.html"}));
  {
    std::lock_guard lock(mu_);
    hold_ = false;
  }
  held_cv_.notify_all();
  // The new document is up and talking.
  ASSERT_TRUE(RunUntil([&] { return messages_.size() >= 4; })) << ::testing::PrintToString(messages_);
  EXPECT_EQ(failed.size(), 1u);
  EXPECT_FALSE(host_->ProductRevoked());
}

// A windowed view samples as no composition, with the runtime and the epoch filled in.
TEST_F(RealWindow, AWindowedViewSamplesNoComposition) {
  WaitForPong();
  EXPECT_FALSE(host_->CompositionControllerReady());
  EmbeddedChromeObservation sample;
  Status sampled = host_->SampleEmbeddedChrome(sample);
  ASSERT_FALSE(sampled);
  EXPECT_EQ(sampled.error().Text(), "embedded chrome: composition-unavailable/composition");
  EXPECT_EQ(sample.DocumentEpoch, 1u);
  EXPECT_FALSE(sample.Runtime.empty());
}

// The view composition-hosted: drawn in a layer of the window's overlay above the windowed
// content, given mouse input only through the composition.
class ComposedWindow : public RealWindow {
 protected:
  void SetUp() override {
    composed_ = true;
    RealWindow::SetUp();
  }
  // Each mouse event the page sees, as "type:x,y,button,detail" (wheels add the deltas' signs).
  void ListenToTheMouse() {
    host_->Eval(
        "for (const t of ['mousedown', 'mouseup', 'click', 'dblclick', 'contextmenu', 'wheel']) addEventListener(t, e => "
        "(t === 'contextmenu' && e.preventDefault(), window.chrome.webview.postMessage(t + ':' + e.clientX + ',' + e.clientY + ',' + e.button + ',' + e.detail + "
        "(t === 'wheel' ? ',' + Math.sign(e.deltaY) + ',' + Math.sign(e.deltaX) : ''))));"
        "window.chrome.webview.postMessage('listening')");
    ASSERT_TRUE(RunUntil([&] { return HasMessage("listening"); }));
    messages_.clear();
  }
  bool HasMessage(const std::string& m) { return std::find(messages_.begin(), messages_.end(), m) != messages_.end(); }
};

TEST_F(ComposedWindow, StartsInALayerAboveTheWindowsContentAndSamplesReady) {
  WaitForPong();
  EXPECT_TRUE(host_->CompositionControllerEnabled);
  EXPECT_TRUE(host_->CompositionControllerReady());
  EXPECT_FALSE(host_->NonClientRegionHitTestReady());
  auto hit = host_->GetNonClientRegionAtPoint(10, 10);
  ASSERT_TRUE(hit);
  EXPECT_FALSE(hit->found);
  host_->SetSize({0, 0, 640, 480});
  EmbeddedChromeObservation sample;
  Status sampled = host_->SampleEmbeddedChrome(sample);
  ASSERT_TRUE(sampled) << sampled.error().Text();
  EXPECT_TRUE(sample.Ready);
  EXPECT_FALSE(sample.Retired);
  EXPECT_EQ(sample.DocumentEpoch, 1u);
  EXPECT_EQ(sample.Bounds, (Rect{0, 0, 640, 480}));
  EXPECT_EQ(sample.Scale, 1.0);
  EXPECT_EQ(sample.Zoom, 1.0);
  EXPECT_EQ(sample.Mode, 0u);
  EXPECT_FALSE(sample.Runtime.empty());
  GtkWidget* view = FindView(window_);
  ASSERT_NE(view, nullptr);
  GtkWidget* layer = gtk_widget_get_parent(view);
  GtkWidget* overlay = gtk_widget_get_parent(layer);
  ASSERT_TRUE(GTK_IS_OVERLAY(overlay));
  EXPECT_NE(gtk_bin_get_child(GTK_BIN(overlay)), layer) << "the view is in the windowed content";
  EXPECT_TRUE(gtk_overlay_get_overlay_pass_through(GTK_OVERLAY(overlay), layer));
  // The page was drawn and is answering in that layer.
  EXPECT_EQ(messages_[1], "got:pong");
}

TEST_F(ComposedWindow, ACommitsFenceIsTheNextPaintedFrame) {
  WaitForPong();
  auto target = host_->RetainEmbeddedChrome();
  ASSERT_TRUE(target) << target.error().Text();
  EXPECT_TRUE((*target)->Matches(*host_));
  auto fence = (*target)->Commit();
  ASSERT_TRUE(fence) << fence.error().Text();
  // Nothing is painted while this thread holds the loop: the fence stays pending.
  auto second = (*target)->Commit();
  ASSERT_FALSE(second);
  EXPECT_TRUE(Is(second.error(), ErrCompositionFenceUnavailable()));
  Status closing = (*target)->Close();
  ASSERT_FALSE(closing);
  EXPECT_TRUE(Is(closing.error(), ErrCompositionFencePending()));
  std::optional<Status> painted;
  ASSERT_TRUE(RunUntil([&] { return (painted = (*fence)->TryReceive()).has_value(); }, std::chrono::seconds(10)));
  EXPECT_TRUE(*painted) << painted->error().Text();
  // The fence's waiter clears it just before it answers.
  ASSERT_TRUE(RunUntil([&] { return (*target)->Close().has_value(); }, std::chrono::seconds(5)));
  EXPECT_FALSE((*target)->Matches(*host_));
  EXPECT_TRUE(Is((*target)->Commit().error(), ErrCompositionFenceUnavailable()));
  // Targets retained again match, and their commits are painted in turn.
  for (int i = 0; i < 3; ++i) {
    auto again = host_->RetainEmbeddedChrome();
    ASSERT_TRUE(again);
    EXPECT_TRUE((*again)->Matches(*host_));
    auto f = (*again)->Commit();
    ASSERT_TRUE(f) << f.error().Text();
    std::optional<Status> done;
    ASSERT_TRUE(RunUntil([&] { return (done = (*f)->TryReceive()).has_value(); }, std::chrono::seconds(10)));
    EXPECT_TRUE(*done);
    ASSERT_TRUE(RunUntil([&] { return (*again)->Close().has_value(); }, std::chrono::seconds(5)));
  }
}

TEST_F(ComposedWindow, MouseInputSentToTheCompositionReachesThePageAtItsPoint) {
  WaitForPong();
  ListenToTheMouse();
  // Each case at a point of its own, so that the view counts no click of one case into the next.
  struct Case {
    const char* name;
    int32_t x;
    std::vector<std::array<uint32_t, 3>> sent;  // kind, keys, data
    std::vector<std::string> seen;
  } cases[] = {
      {"left click", 30, {{0x201, 0x01, 0}, {0x202, 0, 0}}, {"mousedown:30,40,0,1", "mouseup:30,40,0,1", "click:30,40,0,1"}},
      {"double click", 130,
       {{0x201, 0x01, 0}, {0x202, 0, 0}, {0x203, 0x01, 0}, {0x202, 0, 0}},
       {"mousedown:130,40,0,1", "mouseup:130,40,0,1", "click:130,40,0,1", "mousedown:130,40,0,2", "mouseup:130,40,0,2",
        "click:130,40,0,2", "dblclick:130,40,0,2"}},
      {"right button", 230, {{0x204, 0x02, 0}, {0x205, 0, 0}},
       {"mousedown:230,40,2,1", "contextmenu:230,40,2,0", "mouseup:230,40,2,1"}},
      {"wheel down", 330, {{0x20A, 0, static_cast<uint32_t>(-120)}}, {"wheel:330,40,0,0,1,0"}},
      {"wheel right", 430, {{0x20E, 0, 120}}, {"wheel:430,40,0,0,0,1"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    messages_.clear();
    for (const auto& [kind, keys, data] : c.sent) {
      ASSERT_TRUE(host_->SendMouseInput(kind, keys, data, c.x, 40));
    }
    // The page's reports come in their own time; one too many shows in the next case.
    ASSERT_TRUE(RunUntil([&] { return messages_.size() >= c.seen.size(); }, std::chrono::seconds(10)))
        << ::testing::PrintToString(messages_);
    EXPECT_EQ(messages_, c.seen);
  }
  EXPECT_FALSE(host_->SendMouseInput(0x999, 0, 0, 1, 1));
}

// The pointer over the composition reaches the window below it, not the view: the view takes
// only what the window sends it.
TEST_F(ComposedWindow, ThePointerPassesThroughTheCompositionToTheWindow) {
  WaitForPong();
  ListenToTheMouse();
  int presses = 0;
  gtk_widget_add_events(window_, GDK_BUTTON_PRESS_MASK);
  gulong id = g_signal_connect(window_, "button-press-event", G_CALLBACK(+[](GtkWidget*, GdkEvent*, gpointer p) -> gboolean {
    ++*static_cast<int*>(p);
    return FALSE;
  }), &presses);
  // A real click of the X server's pointer, from another client.
  gtk_window_set_title(GTK_WINDOW(window_), "composed-window");
  RunUntil([] { return false; }, std::chrono::seconds(1));
  const std::string click = "xdotool search --name '^composed-window$' mousemove --window %1 50 60 click 1";
  std::thread clicker([click] { EXPECT_EQ(std::system(click.c_str()), 0); });
  ASSERT_TRUE(RunUntil([&] { return presses > 0 || !messages_.empty(); }, std::chrono::seconds(10)));
  clicker.join();
  EXPECT_GE(presses, 1);
  host_->Eval("window.chrome.webview.postMessage('end')");
  ASSERT_TRUE(RunUntil([&] { return HasMessage("end"); }));
  EXPECT_EQ(messages_, std::vector<std::string>{"end"});
  g_signal_handler_disconnect(window_, id);
}

TEST_F(ComposedWindow, ARevokedDocumentsChromeIsNotRetained) {
  WaitForPong();
  host_->Eval("location.href = 'dravo://localhost/other.html'");
  ASSERT_TRUE(RunUntil([&] { return invalidations_ > 0; }));
  EmbeddedChromeObservation sample;
  ASSERT_TRUE(host_->SampleEmbeddedChrome(sample));
  EXPECT_TRUE(sample.Retired);
  EXPECT_TRUE(sample.Ready);
  auto target = host_->RetainEmbeddedChrome();
  ASSERT_FALSE(target);
  EXPECT_EQ(target.error().Text(), "embedded chrome: document-revoked/document");
}

TEST_F(RealWindow, PageEscapesRevokeAndAreRefused) {
  struct Case {
    const char* name;
    const char* script;
    const char* refused;  // the resource that must never be served
  } cases[] = {
      {"unapproved navigation", "location.href = 'dravo://localhost/other.html'", "/other.html"},
      {"iframe",
       "document.body.appendChild(Object.assign(document.createElement('iframe'), {src: 'dravo://localhost/frame.html'}))",
       "/frame.html"},
      {"window.open", "window.open('dravo://localhost/popup.html')", "/popup.html"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    if (&c != &cases[0]) {
      TearDown();
      errors_.clear(); asked_.clear(); messages_.clear(); sources_.clear(); served_.clear();
      invalidations_ = 0;
      SetUp();
    }
    WaitForPong();
    const guint toplevels = g_list_length(gtk_window_list_toplevels());
    // The escape, then a plain request, so that the test knows the page ran past it.
    host_->Eval(std::string(c.script) + "; fetch('dravo://localhost/after')");
    ASSERT_TRUE(RunUntil([&] { return invalidations_ > 0 && Served("/after"); }));
    // A second escape of the same kind, once revoked, is refused too and revokes nothing more.
    host_->Eval(std::string(c.script) + "; fetch('dravo://localhost/after2')");
    ASSERT_TRUE(RunUntil([&] { return Served("/after2"); }));
    EXPECT_TRUE(host_->ProductRevoked());
    EXPECT_EQ(invalidations_, 1);
    EXPECT_FALSE(Served(c.refused));
    EXPECT_EQ(g_list_length(gtk_window_list_toplevels()), toplevels);
    // Messages of a revoked document are dropped.
    host_->Eval("window.chrome.webview.postMessage('late'); fetch('dravo://localhost/after3')");
    ASSERT_TRUE(RunUntil([&] { return Served("/after3"); }));
    EXPECT_EQ(messages_.size(), 2u);
  }
}

// The view tells the frame of a navigation only once its response is there, not when the
// navigation starts: an iframe whose address the program approves as a top-level navigation is
// caught at its response, revokes the document once, and the frame's document is never loaded.
TEST_F(RealWindow, AnIframeOfAnApprovedAddressIsStoppedAtItsResponse) {
  WaitForPong();
  host_->Eval(
      "document.body.appendChild(Object.assign(document.createElement('iframe'), {src: 'dravo://localhost/index.html'}))");
  ASSERT_TRUE(RunUntil([&] { return invalidations_ > 0; }));
  host_->Eval("fetch('dravo://localhost/where?' + encodeURIComponent(frames[0].location.href))");
  ASSERT_TRUE(RunUntil([&] { return Served("/where?about%3Ablank") || Served("/where?dravo%3A%2F%2Flocalhost%2Findex.html"); }));
  EXPECT_TRUE(Served("/where?about%3Ablank")) << "the frame's document was loaded";
  EXPECT_TRUE(host_->ProductRevoked());
  EXPECT_EQ(invalidations_, 1);
  // Asked as if it were the top document: nothing at the start of a navigation says otherwise.
  EXPECT_EQ(asked_, (std::vector<std::string>{"dravo://localhost/index.html", "dravo://localhost/index.html"}));
}

// The web processes this test binary runs (WebKitGTK starts them as its direct children).
std::vector<pid_t> WebProcesses() {
  std::vector<pid_t> pids;
  for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
    std::string name = entry.path().filename().string();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::ifstream stat(entry.path() / "stat");
    std::string line;
    std::getline(stat, line);
    auto open = line.find('('), close = line.rfind(')');
    if (open == std::string::npos || close == std::string::npos) continue;
    std::string comm = line.substr(open + 1, close - open - 1);
    std::istringstream rest(line.substr(close + 2));
    char state = 0;
    pid_t ppid = 0;
    rest >> state >> ppid;
    if (ppid == ::getpid() && comm.rfind("WebKitWebProces", 0) == 0) pids.push_back(std::stoi(name));
  }
  return pids;
}

TEST_F(RealWindow, MessagesOutsideTheBoundsAreDropped) {
  WaitForPong();
  host_->Eval(
      "const post = window.chrome.webview.postMessage;"
      "post({not: 'a string'}); post(42); post('x'.repeat(65537)); post('\\u00e9'.repeat(32768));"
      "const cyclic = {}; cyclic.self = cyclic; try { post(cyclic); } catch (e) {}"
      "post('last')");
  ASSERT_TRUE(RunUntil([&] { return messages_.size() >= 4; })) << ::testing::PrintToString(messages_);
  EXPECT_EQ(messages_[2].size(), 65536u);  // 32,768 copies of U+00E9: exactly the bound in bytes
  EXPECT_EQ(messages_[3], "last");
  EXPECT_EQ(messages_.size(), 4u);
  EXPECT_FALSE(host_->ProductRevoked());
}

TEST_F(RealWindow, KilledWebProcessRevokes) {
  WaitForPong();
  auto pids = WebProcesses();
  ASSERT_FALSE(pids.empty());
  for (pid_t p : pids) ::kill(p, SIGKILL);
  ASSERT_TRUE(RunUntil([&] { return invalidations_ > 0; }));
  EXPECT_TRUE(host_->ProductRevoked());
  bool process_fact = false;
  for (const auto& e : errors_) process_fact |= e == "webview startup: document/process-failed/observed";
  EXPECT_TRUE(process_fact) << ::testing::PrintToString(errors_);
}

TEST_F(RealWindow, SchemeRequestsCarryMethodHeadersAndBody) {
  WaitForPong();
  host_->Eval(
      "fetch('dravo://localhost/echo', {method: 'POST', headers: {'X-Test': 'yes', 'If-None-Match': 'x'}, body: 'payload'})"
      ".then(r => r.text().then(t => window.chrome.webview.postMessage('echo:' + r.status + ' ' + r.statusText + ' ' + t)))");
  ASSERT_TRUE(RunUntil([&] { return messages_.size() >= 3; })) << ::testing::PrintToString(messages_);
  EXPECT_EQ(messages_[2], "echo:201 Created POST yes payload");
  // A body of many reads' worth arrives whole, its last byte included.
  host_->Eval(
      "fetch('dravo://localhost/echo', {method: 'POST', body: 'ab'.repeat(150000) + 'z'})"
      ".then(r => r.text().then(t => window.chrome.webview.postMessage('long:' + t.length + ' ' + t.slice(-3))))");
  ASSERT_TRUE(RunUntil([&] { return messages_.size() >= 4; })) << ::testing::PrintToString(messages_);
  EXPECT_EQ(messages_[3], "long:300008 abz");
}

}  // namespace
}  // namespace kiv::shell::webview

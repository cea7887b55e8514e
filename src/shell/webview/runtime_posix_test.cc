// The web view host on real WebKitGTK windows, under an Xvfb and openbox of this test binary.
#include "shell/webview/runtime_posix.h"

#include <gtk/gtk.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>
#include <webkit2/webkit2.h>

#include <gtest/gtest.h>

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
    // Asked for as the window shell may ask; WebKitGTK has no composition hosting, so start-up
    // takes the windowed fallback.
    host_->CompositionControllerEnabled = true;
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
  int invalidations_ = 0;
  std::atomic<int> serving_{0};
  bool product_ = true;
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

TEST_F(RealWindow, CompositionAndDevToolsAreUnavailable) {
  WaitForPong();
  EXPECT_FALSE(host_->CompositionControllerEnabled);
  EmbeddedChromeObservation sample;
  Status sampled = host_->SampleEmbeddedChrome(sample);
  ASSERT_FALSE(sampled);
  EXPECT_EQ(sampled.error().Text(), "embedded chrome: composition-unavailable/composition");
  EXPECT_EQ(sample.DocumentEpoch, 1u);
  EXPECT_FALSE(sample.Runtime.empty());
  bool called = false;
  Status call = host_->CallDevTools("Network.enable", "{}", [&](const std::string&, const std::optional<Error>&) {
    called = true;
  });
  ASSERT_FALSE(call);
  EXPECT_TRUE(Is(call.error(), ErrUnsupportedCapability()));
  auto subscribe = host_->OnDevTools("Network.requestWillBeSent", [](auto&, auto&, auto&) {});
  ASSERT_FALSE(subscribe);
  EXPECT_TRUE(Is(subscribe.error(), ErrUnsupportedCapability()));
  EXPECT_FALSE(called);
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

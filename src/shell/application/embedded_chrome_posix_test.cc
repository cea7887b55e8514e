// An embedded-chrome lease over a real WebKitGTK view hosted in the runtime's composition stand-in,
// under an Xvfb and openbox of this binary: the lease's commits settle on the frames GTK paints,
// and mouse input routed into the chrome's regions reaches the page at its point.
#include <gtk/gtk.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <optional>
#include <span>
#include <vector>

#include "base/clock/clock.h"
#include "shell/application/composition_routing.h"
#include "shell/application/embedded_chrome_acquisition.h"
#include "shell/webview/chromium.h"
#include "shell/webview/display_testing.h"
#include "shell/webview/request.h"
#include "shell/webview/runtime_posix.h"

namespace kiv::shell::application {
namespace {

[[maybe_unused]] auto* const kXServer = ::testing::AddGlobalTestEnvironment(new webview::TestDisplayEnvironment);

constexpr const char* kPage = R"HTML(<!doctype html><html><body><script>
for (const t of ['mousedown', 'mouseup']) addEventListener(t, e =>
  window.chrome.webview.postMessage(t + ':' + e.clientX + ',' + e.clientY));
window.chrome.webview.postMessage('ready');
</script></body></html>)HTML";

// Lays a 32-bit pair out as a window message's point.
intptr_t Point(int32_t x, int32_t y) { return static_cast<intptr_t>((static_cast<uint32_t>(y) << 16) | (static_cast<uint32_t>(x) & 0xffff)); }

class ComposedChrome : public ::testing::Test {
 protected:
  void SetUp() override {
    data_ = std::filesystem::temp_directory_path() / ("kiv-chrome-" + std::to_string(::getpid()));
    window_ = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    gtk_window_set_default_size(GTK_WINDOW(window_), 800, 600);
    gtk_widget_show_all(window_);
    runtime_ = webview::NewWebKitRuntime(window_);
    host_ = std::make_unique<webview::Chromium>(*runtime_);
    host_->DataPath = data_.string();
    host_->CompositionControllerEnabled = true;
    host_->SetErrorCallback([](const Error&) {});
    host_->WebResourceRequestedCallback = [this](std::shared_ptr<webview::RuntimeRequest>, webview::WebResourceRequestedArgs* args) {
      auto req = webview::NewRequest(*runtime_, *args, [](const std::function<void()>& fn) { fn(); });
      ASSERT_TRUE(req);
      webview::ResponseWriter& w = (*req)->Response();
      w.Header()["Content-Type"] = {"text/html"};
      (void)w.Write(std::as_bytes(std::span(kPage, std::strlen(kPage))));
      (void)(*req)->Close();
    };
    webview::ProductDocumentOptions o;
    o.Source = "window.__product = true;";
    o.Navigate = [](const std::string& uri, bool, uint64_t) { return uri == "dravo://localhost/index.html"; };
    o.Message = [this](const std::string& message, const std::string&) { messages_.push_back(message); };
    o.Invalidate = [] {};
    ASSERT_TRUE(host_->ConfigureProductDocument(std::move(o)));
    ASSERT_TRUE(host_->Embed({1}));
    host_->AddWebResourceRequestedFilter("*", 0);
    host_->SetSize({0, 0, 800, 600});
    host_->Navigate("dravo://localhost/index.html");
    ASSERT_TRUE(webview::RunMainLoopUntil([&] { return !messages_.empty(); })) << "the page never loaded";
    messages_.clear();

    CompositionWindowPlatform p;
    p.has_capture = [this] { return capture_; };
    p.set_capture = [this] { capture_ = true; };
    p.release_capture = [this] { capture_ = false; };
    p.track_leave = [](bool) {};
    p.send_mouse = [this](uint32_t kind, uint32_t keys, uint32_t data, int32_t x, int32_t y) {
      return host_->SendMouseInput(kind, keys, data, x, y);
    };
    p.screen_to_client = [](ChromePoint s) { return std::optional(s); };
    router_ = std::make_unique<CompositionInputRouter>(std::move(p), false, false);

    owner_.lock = [this] { return std::unique_lock(resource_); };
    owner_.state_locked = [this] {
      EmbeddedChromeOwnerState s;
      s.duplicate = installed_ != nullptr;
      s.owner_epoch = 5;
      return s;
    };
    owner_.install_locked = [this](std::shared_ptr<EmbeddedChromeLeaseCore> l) { installed_ = std::move(l); };
    owner_.host = [this] { return host_.get(); };
    owner_.handle = [] { return uintptr_t{1}; };
    owner_.sample = [this] { return SampleChromeHost(*host_, 5, 96); };
    owner_.router = router_.get();
    owner_.has_capture = [this] { return capture_; };
    owner_.release_capture = [this] { capture_ = false; };
    owner_.is_foreground = [] { return true; };
    owner_.focus_webview = [this] {
      host_->Focus();
      return Ok();
    };
    owner_.detach = [this](EmbeddedChromeLeaseCore* l) {
      std::lock_guard lock(resource_);
      if (installed_.get() == l) installed_.reset();
    };
    // The window's UI thread is this one's main loop.
    owner_.dispatch = [](std::function<void()> f) {
      g_idle_add_full(G_PRIORITY_DEFAULT, [](gpointer p) -> gboolean {
        (*static_cast<std::function<void()>*>(p))();
        return G_SOURCE_REMOVE;
      }, new std::function<void()>(std::move(f)), [](gpointer p) { delete static_cast<std::function<void()>*>(p); });
    };
    owner_.clock = &SystemClock();
    owner_.settle = [](std::function<Status()> f) { return f(); };
  }
  void TearDown() override {
    if (lease_ && *lease_) (void)(**lease_)->Close();
    webview::RunMainLoopUntil([] { return !g_main_context_pending(nullptr); }, std::chrono::seconds(5));
    host_.reset();
    runtime_.reset();
    gtk_widget_destroy(window_);
    webview::RunMainLoopUntil([] { return !g_main_context_pending(nullptr); }, std::chrono::seconds(5));
    std::filesystem::remove_all(data_);
  }

  std::filesystem::path data_;
  GtkWidget* window_ = nullptr;
  std::unique_ptr<webview::WebRuntime> runtime_;
  std::unique_ptr<webview::Chromium> host_;
  std::vector<std::string> messages_;
  std::unique_ptr<CompositionInputRouter> router_;
  std::mutex resource_;
  std::shared_ptr<EmbeddedChromeLeaseCore> installed_;
  bool capture_ = false;
  EmbeddedChromeOwner owner_;
  std::optional<Result<std::shared_ptr<UIEmbeddedChromeLease>>> lease_;
};

TEST_F(ComposedChrome, ALeasesCommitCompletesOnAPaintedFrameAndItsRegionTakesTheMouse) {
  testing::internal::CaptureStderr();
  lease_ = AcquireEmbeddedChromeSteps(owner_);
  const std::string lines = testing::internal::GetCapturedStderr();
  ASSERT_TRUE(*lease_) << lease_->error().Text() << "\n" << lines;
  auto lease = **lease_;
  EXPECT_NE(lines.find("stage=acquire-install reason=ready"), std::string::npos) << lines;
  auto [sample, sampled] = lease->Sample();
  ASSERT_FALSE(sampled) << sampled->Text();
  EXPECT_TRUE(sample.Ready);
  EXPECT_EQ(sample.Bounds, (ChromeRect{0, 0, 800, 600}));

  EmbeddedChromeCommit commit;
  commit.OwnerEpoch = sample.OwnerEpoch;
  commit.DocumentEpoch = sample.DocumentEpoch;
  commit.GeometryEpoch = 1;
  commit.ChromeRevision = 1;
  commit.Sample = sample;
  commit.Regions.push_back({"hud", "hud", "reserved", {0, 0, 200, 100}, ChromeRect{0, 0, 200, 100}});
  auto [receipt, committed] = lease->Commit(commit);
  ASSERT_FALSE(committed) << committed->Text();
  EXPECT_EQ(receipt.State, "pending");
  std::string state;
  ASSERT_TRUE(webview::RunMainLoopUntil([&] {
    auto [now, err] = lease->Receipt(receipt);
    state = err ? "error: " + err->Text() : now.State;
    return state != "pending";
  }, std::chrono::seconds(10)));
  EXPECT_EQ(state, "completed");

  // In the region: into the page at its point. Outside it: the native pane's.
  auto [in, in_err] = lease->RouteMouse({wm::kLButtonDown, wm::kMkLButton, Point(30, 40)});
  EXPECT_TRUE(in) << (in_err ? in_err->Text() : "");
  auto [up, up_err] = lease->RouteMouse({wm::kLButtonUp, 0, Point(30, 40)});
  EXPECT_TRUE(up) << (up_err ? up_err->Text() : "");
  ASSERT_TRUE(webview::RunMainLoopUntil([&] { return messages_.size() >= 2; }, std::chrono::seconds(10)));
  EXPECT_EQ(messages_, (std::vector<std::string>{"mousedown:30,40", "mouseup:30,40"}));
  auto [out, out_err] = lease->RouteMouse({wm::kLButtonDown, wm::kMkLButton, Point(400, 300)});
  EXPECT_FALSE(out);
  EXPECT_FALSE(out_err) << out_err->Text();
  // Nothing more reached the page: a routed press at another point would come before this one.
  ASSERT_TRUE(host_->SendMouseInput(wm::kLButtonDown, wm::kMkLButton, 0, 50, 60));
  ASSERT_TRUE(webview::RunMainLoopUntil([&] { return messages_.size() >= 3; }, std::chrono::seconds(10)));
  EXPECT_EQ(messages_.back(), "mousedown:50,60");
  EXPECT_EQ(messages_.size(), 3u);

  EXPECT_TRUE(lease->Close());
  lease_.reset();
}

}  // namespace
}  // namespace kiv::shell::application

// The product document's road through the window shell's GTK window under an Xvfb of this binary:
// the application starts the transport as its custom transport, its pre-navigation hook
// registers the document with the transport and hands the
// window's web view its policy, bootstrap script and message entry, and the application's asset
// handler serves the page; the page calls through the bootstrap's transport,
// the call is admitted, run, signed and settled, and the page verifies the signature with the web
// view's own Ed25519. A subframe's post never arrives, and a frame, a navigation away or the
// window closed as a user closes it revokes.
#include <gtk/gtk.h>

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <thread>

#include "base/crypto/crypto.h"
#include "base/encoding/encoding.h"
#include "base/json/json.h"
#include "clients/contract/desktopconnectv2/delivery.h"
#include "clients/nativeconnect/bootstrap.h"
#include "clients/nativeconnect/document_hook.h"
#include "clients/nativeconnect/reply_signer.h"
#include "cmd/common/shell_transport.h"
#include "shell/application/app.h"
#include "shell/application/platform_posix.h"
#include "shell/application/window.h"
#include "shell/application/window_posix.h"
#include "shell/webview/display_testing.h"
#include "shell/webview/request.h"

namespace kiv {
namespace {

namespace nc = clients::nativeconnect;
namespace wv = shell::webview;
namespace app = shell::application;

class XServer : public ::testing::Environment {
 public:
  void SetUp() override { ASSERT_EQ(display_.Start(), ""); }
  void TearDown() override { display_.Stop(); }

 private:
  wv::TestDisplay display_;
};
[[maybe_unused]] auto* const kXServer = ::testing::AddGlobalTestEnvironment(new XServer);

const std::vector<nc::Method> kRows{{0xC3030002, "Snapshot", "desktop.snapshot", "ipc.desktop-connect-v3.snapshot"}};
const std::string kURL = "dravo://localhost/";

// The same-origin frame's document: it tries the native channel and tells the page it ran.
constexpr const char* kFrame = R"HTML(<!doctype html><html><body><script>
let tried = 'no channel';
try { window.kivC3NativePost('frame'); tried = 'posted'; } catch (e) {}
try { window.chrome.webview.postMessage('frame'); tried = 'posted'; } catch (e) {}
parent.postMessage('frame ran, ' + tried, '*');
</script></body></html>)HTML";

// The page: once the bootstrap's transport is handed over, one call, a fullscreen request by the
// session-window bridge, then a frame that tries the native channel. On the data: road the frame's
// navigation is refused, which revokes the document. On the same-origin road the test's policy
// lets a srcdoc frame (kFrame) load, and the page navigates away once the frame has run, which
// revokes it. With `frame` false the page adds no frame (the test closes the window instead).
std::string Page(bool same_origin_frame, bool frame = true) {
  std::string page = R"HTML(<!doctype html><html><body><script>
const report = (m) => window.kivC3NativePost('report:' + m);
(async () => {
  // The shell's runtime module, the one the bootstrap installs its transport in.
  const runtime = await import('/dravo/runtime.js');
  for (let i = 0; !runtime.getTransport() && i < 500; i++) await new Promise((r) => setTimeout(r, 10));
  const transport = runtime.getTransport();
  if (!transport) { report('no transport'); return; }
  const wire = btoa(JSON.stringify({v: 3, messageType: 'command', opId: 'op-1', command: 'desktop.snapshot',
                                     request: {requestNonce: 'n-1'}}));
  try {
    const v = await transport.call(0, 0, '', {'call-id': 'c-1', methodID: 3271753730, args: [wire]});
    report('reply ' + typeof v);
  } catch (e) { report('reply error ' + e.message); }
  try {
    report('fullscreen ' + await transport.call(6, 7, '', null));
  } catch (e) { report('fullscreen error ' + e.message); }
)HTML";
  if (!frame) return page + "})();\n</script></body></html>";
  page += "  const frame = document.createElement('iframe');\n";
  if (same_origin_frame) {
    // The frame's document as a script string ("</" written "<\/" so the page's script goes on).
    std::string frame = json::Encode(json::Value(std::string(kFrame)), {});
    for (std::size_t at = 0; (at = frame.find("</", at)) != std::string::npos; at += 3) frame.replace(at, 2, "<\\/");
    page += "  const FRAME = " + frame + ";\n";
    page += R"HTML(  window.addEventListener('message', (e) => {
    if (typeof e.data !== 'string' || !e.data.startsWith('frame ran')) return;
    report(e.data);
    setTimeout(() => { location.href = '/away'; }, 50);
  });
  frame.srcdoc = FRAME;
)HTML";
  } else {
    page += R"HTML(  frame.src = "data:text/html,<script>try { window.kivC3NativePost('frame'); } catch (e) {}</scr" + "ipt>";
)HTML";
  }
  page += R"HTML(  document.body.appendChild(frame);
})();
</script></body></html>)HTML";
  return page;
}

// The program's window over the shell's web-view window, keeping the messages the transport
// hands back to the shell.
class ShellWindow final : public cmd::ShellNativeWindow {
 public:
  using cmd::ShellNativeWindow::ShellNativeWindow;
  void HandleMessage(const std::string& message) override {
    {
      std::lock_guard lock(mu);
      handled.push_back(message);
    }
    cmd::ShellNativeWindow::HandleMessage(message);
  }
  void Fullscreen() override {
    cmd::ShellNativeWindow::Fullscreen();
    // The window manager's answer arrives as a state event of the window.
    for (int i = 0; i < 300 && !IsFullscreen(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  std::mutex mu;
  std::vector<std::string> handled;
};

std::string Reply(const std::string& pad) {
  return R"({"v":3,"messageType":"reply","reply":"desktop.snapshot.reply","command":"desktop.snapshot","method":"Snapshot","requestNonce":"n-1","ok":true,"result":{"pad":")" +
         pad + R"("}})";
}

// The carrier of a reply, signed with `key` over the fields the transport hands its signer.
std::string Carrier(const crypto::Ed25519KeyPair& key, const nc::NativeReplyFields& f, const std::string& payload,
                    bool tamper) {
  const ByteView bytes = AsBytes(payload);
  auto message = clients::contract::desktopconnectv2::FrameSigningMessage(bytes, f, 3, Error::New("field"));
  auto signature = crypto::Ed25519Sign(key.secret_key, *message);
  if (tamper) (*signature)[5] ^= std::byte{1};
  const crypto::Sha256Digest digest = crypto::Sha256(bytes);
  auto n64 = [](std::uint64_t v) { return json::Value(static_cast<std::int64_t>(v)); };
  json::Object o{{"direction", json::Value(f.Direction)},
                 {"contextId", json::Value(f.ContextID)},
                 {"processGeneration", n64(f.ProcessGeneration)},
                 {"contextGeneration", n64(f.ContextGeneration)},
                 {"subscriptionGeneration", n64(f.SubscriptionGeneration)},
                 {"endpoint", json::Value(f.Endpoint)},
                 {"topic", json::Value(f.Topic)},
                 {"topicSequence", n64(f.TopicSequence)},
                 {"deliveryId", json::Value(f.DeliveryID)},
                 {"command", json::Value(f.Command)},
                 {"method", json::Value(f.Method)},
                 {"requestNonce", json::Value(f.RequestNonce)},
                 {"readNonce", json::Value(f.ReadNonce)},
                 {"payloadLength", n64(bytes.size())},
                 {"payloadSha256", json::Value(encoding::HexEncode(ByteView(digest.data(), digest.size())))},
                 {"payloadBase64", json::Value(encoding::Base64Encode(bytes))},
                 {"signatureBase64", json::Value(encoding::Base64Encode(ByteView(signature->data(), signature->size())))}};
  return json::Encode(json::Value(std::move(o)), {});
}

struct Road {
  bool tamper = false;
  bool leading_zeros = false;  // a key and a reply signature that begin with a zero byte
  // The test's navigation policy lets one same-origin frame load before the product's decides.
  bool same_origin_frame = false;
  // No frame: once the page has reported, the test closes the window as its user would (the
  // window manager's close, GTK's delete event).
  bool close_window = false;
};

class ProductRoad : public ::testing::TestWithParam<Road> {
 protected:
  void SetUp() override {
    key_ = crypto::Ed25519Generate();
    while (GetParam().leading_zeros && key_.public_key[0] != std::byte{0}) key_ = crypto::Ed25519Generate();
    auto catalog = nc::NewNativeCatalog(3, "entries/desktop-connect/v3/command", kRows);
    ASSERT_TRUE(catalog);
    digest_ = (*catalog)->Digest();
    auto ok = [](std::string_view, std::string_view, ByteView, const nc::NativeDocumentIdentity&) { return Ok(); };
    auto made = nc::NewCatalogDravoTransport(std::move(*catalog), "entries/desktop-connect/v3/reply", ok, ok);
    ASSERT_TRUE(made);
    transport_ = *made;
    reply_ = Reply("x");
    // With leading zeros asked for, a payload whose signature (for the first delivery) begins with
    // a zero byte.
    for (int pad = 0; GetParam().leading_zeros; ++pad) {
      nc::NativeReplyFields first = Fields("native-reply-1-1");
      const std::string carrier = Carrier(key_, first, Reply(std::to_string(pad)), false);
      const std::size_t at = carrier.find(R"("signatureBase64":")") + 19;
      if (carrier[at] == 'A' && carrier[at + 1] <= 'P') {
        reply_ = Reply(std::to_string(pad));
        break;
      }
    }
    // The application starts the transport with the shell's runtime-call processor, which runs no
    // product call: the product dispatcher answers the snapshot.
    ASSERT_TRUE(transport_->SetProductDispatcher(
        [this](const Context&, const nc::ProductDispatchRoute& route,
               const std::shared_ptr<nc::ValidatedProductCall>&) -> Result<nc::ProductDispatchOutcome> {
          if (route.Command != "desktop.snapshot") return nc::ProductDispatchOutcome{};
          return nc::ProductDispatchOutcome{reply_, true};
        }));

    // The key check as the program makes it: the document's prepared signer at version 3.
    auto prepared = nc::PreparedReplySigner::New(key_.secret_key, 3);
    ASSERT_TRUE(prepared);
    auto key_check = (*prepared)->KeyCheckSignature();
    ASSERT_TRUE(key_check);
    auto bootstrap = transport_->ProductDocumentBootstrap(
        "linux", digest_,
        nc::DocumentBootstrap{"ctx-road", 5, 6, 1,
                              encoding::Base64Encode(ByteView(key_.public_key.data(), key_.public_key.size())), kURL,
                              *key_check});
    ASSERT_TRUE(bootstrap) << bootstrap.error().Text();
    hook_ = nc::PreNavigationSourceHookForOrigin(
        *nc::ProductOriginForTarget("linux"), transport_,
        [this, script = *bootstrap](const std::shared_ptr<nc::NativeWindow>&) -> Result<nc::DocumentSource> {
          nc::DocumentSource s;
          s.ContextID = "ctx-road";
          s.ProcessGeneration = 5;
          s.ContextGeneration = 6;
          s.SubscriptionGeneration = 1;
          s.DocumentURL = kURL;
          s.Source = script;
          s.Signer = [this](const nc::NativeReplyFields& f, ByteView reply) -> Result<std::string> {
            std::string carrier = Carrier(key_, f, std::string(AsText(reply)), GetParam().tamper);
            std::lock_guard lock(mu_);
            carriers_.push_back(carrier);
            return carrier;
          };
          s.OnRevoke = [this] { ++revoked_; };
          return s;
        });
  }

  // Runs the application with one product window until `done` holds (at most a minute), then
  // quits it; whether `done` was reached.
  bool RunUntil(const std::function<bool()>& done) {
    app::Options options;
    options.RawMessageHandler = [this](app::Window&, const std::string& message, const app::OriginInfo&) {
      std::lock_guard lock(mu_);
      errors_.push_back("raw message " + message);
    };
    options.ErrorHandler = [this](const Error& e) {
      if (e.Text().rfind("webview startup: ", 0) == 0) return;
      std::lock_guard lock(mu_);
      errors_.push_back(e.Text());
    };
    options.Assets.Handler = [this](wv::Request& req) { Serve(req); };
    // The program's hook, with the test's record of navigations and messages around it.
    auto program_hook = cmd::ShellPreNavigationHook(hook_, [this](app::WebviewWindow& w) {
      window_seam_ = std::make_shared<ShellWindow>(w);
      return window_seam_;
    });
    options.Windows.WebviewPreNavigationHook =
        [this, program_hook](app::WebviewWindow& w) -> Result<app::WindowsDocumentHook> {
      auto hook = program_hook(w);
      if (!hook) return Fail(hook.error());
      app::WindowsDocumentHook d = *hook;
      d.Navigate = [this, n = hook->Navigate](const std::string& url, bool redirected, uint64_t id) {
        {
          std::lock_guard lock(mu_);
          navigations_.push_back(url);
        }
        if (GetParam().same_origin_frame && url == "about:srcdoc" && !frame_let_through_.exchange(true)) return true;
        return n(url, redirected, id);
      };
      d.Message = [this, m = hook->Message](const std::string& message, const std::string& source) {
        {
          std::lock_guard lock(mu_);
          messages_.push_back(message);
        }
        m(message, source);
      };
      return d;
    };
    app::AppDeps deps;
    deps.platform = app::GtkPlatform();
    deps.window = app::GtkWindows();
    auto application = app::App::Make(cmd::ApplicationOptions(transport_, options), deps);
    app::WebviewWindowOptions wo;
    wo.Name = "product";
    wo.Title = "product road";
    wo.URL = "/";
    wo.Width = 640;
    wo.Height = 480;
    auto window = application->window_manager().NewWithOptions(wo);
    close_ = [&application, window] {
      application->dispatch().InvokeSync([window] {
        if (void* native = window->NativeWindow()) gtk_window_close(GTK_WINDOW(native));
      });
    };
    std::atomic<bool> reached{false};
    std::thread driver([&] {
      auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
      while (!done() && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(std::chrono::milliseconds(10));
      reached = done();
      application->Quit();
    });
    Status run = application->Run();
    driver.join();
    EXPECT_TRUE(run) << run.error().Text();
    close_ = nullptr;
    documents_left_ = transport_->Documents();
    transport_.reset();  // its tasks end before the window goes
    return reached;
  }

  nc::NativeReplyFields Fields(const std::string& delivery) {
    return {"host-to-web-reply", "ctx-road", 5, 6, 1, "reply", "", 0, delivery, "desktop.snapshot", "Snapshot", "n-1",
            "n-1"};
  }
  void Serve(wv::Request& req) {
    std::string url = req.URL().value_or("");
    std::string path = url.substr(std::min(url.size(), std::string("dravo://localhost").size()));
    wv::ResponseWriter& w = req.Response();
    const std::string page = Page(GetParam().same_origin_frame, !GetParam().close_window);
    // The runtime module is the shell's: the program's assets never serve it.
    const char* body = path == "/" ? page.c_str() : nullptr;
    if (body == nullptr) {
      w.WriteHeader(404);
    } else {
      w.Header()["Content-Type"] = {path == "/" ? "text/html" : "text/javascript"};
      (void)w.Write(std::as_bytes(std::span(body, std::strlen(body))));
    }
  }
  std::vector<std::string> Reports() {
    std::lock_guard lock(mu_);
    std::vector<std::string> out;
    for (const std::string& m : messages_) {
      if (m.rfind("report:", 0) == 0) out.push_back(m.substr(7));
    }
    return out;
  }
  std::vector<std::string> Messages() {
    std::lock_guard lock(mu_);
    return messages_;
  }

  nc::PreNavigationHook hook_;
  std::shared_ptr<ShellWindow> window_seam_;
  std::shared_ptr<nc::DravoTransport> transport_;
  std::string reply_;  // what the product dispatcher answers
  crypto::Ed25519KeyPair key_;
  std::string digest_;
  std::vector<std::string> errors_;
  std::mutex mu_;
  std::vector<std::string> messages_;
  std::vector<std::string> carriers_;
  std::vector<std::string> navigations_;
  std::atomic<int> revoked_{0};
  std::atomic<bool> frame_let_through_{false};
  size_t documents_left_ = 1;
  std::function<void()> close_;  // closes the window while RunUntil runs
};

TEST_P(ProductRoad, CallFullscreenAndAFrameThatRevokes) {
  const bool verified = !GetParam().tamper;
  const std::size_t want_reports = GetParam().same_origin_frame ? 3 : 2;
  bool closed = false;
  std::size_t documents_when_revoked = 1;
  ASSERT_TRUE(RunUntil([&] {
    if (Reports().size() < want_reports) return false;
    if (GetParam().close_window && !closed) {
      // Nothing but the close revokes this document: it is still registered when closed.
      EXPECT_EQ(revoked_.load(), 0);
      closed = true;
      close_();
    }
    if (revoked_ == 0) return false;
    // Before the test quits the application: the revocation is the close's.
    documents_when_revoked = transport_->Documents();
    return true;
  }))
      << ::testing::PrintToString(Messages()) << ::testing::PrintToString(errors_)
      << ::testing::PrintToString(navigations_);
  const std::vector<std::string> reports = Reports();
  EXPECT_EQ(reports[0], verified ? "reply string" : "reply error runtime call rejected");
  EXPECT_EQ(reports[1], "fullscreen true");
  // The frame loaded and ran (it told the page so), yet nothing it posted arrived.
  if (GetParam().same_origin_frame) {
    EXPECT_TRUE(frame_let_through_.load());
    EXPECT_EQ(reports[2].rfind("frame ran", 0), 0u) << reports[2];
  }
  // The document's own messages arrived: the ready message, the call, the window request.
  const std::vector<std::string> all = Messages();
  EXPECT_NE(std::find(all.begin(), all.end(), "dravo:runtime:ready"), all.end());
  EXPECT_EQ(std::find(all.begin(), all.end(), "frame"), all.end());
  EXPECT_EQ(documents_when_revoked, 0u);
  EXPECT_EQ(documents_left_, 0u);
  EXPECT_EQ(revoked_.load(), 1);
  EXPECT_EQ(closed, GetParam().close_window);
  {
    std::lock_guard lock(mu_);
    ASSERT_EQ(carriers_.size(), 1u);
    if (GetParam().leading_zeros) {
      const std::size_t at = carriers_[0].find(R"("signatureBase64":")") + 19;
      EXPECT_TRUE(carriers_[0][at] == 'A' && carriers_[0][at + 1] <= 'P') << carriers_[0];
      EXPECT_EQ(key_.public_key[0], std::byte{0});
    }
  }
  std::lock_guard lock(window_seam_->mu);
  EXPECT_EQ(window_seam_->handled, std::vector<std::string>{"dravo:runtime:ready"});
}

INSTANTIATE_TEST_SUITE_P(Roads, ProductRoad,
                         ::testing::Values(Road{false, false}, Road{true, false}, Road{false, true},
                                           Road{false, false, true}, Road{false, false, false, true}),
                         [](const ::testing::TestParamInfo<Road>& info) {
                           return std::string(info.param.close_window         ? "ClosedWindow"
                                              : info.param.tamper               ? "TamperedSignature"
                                              : info.param.leading_zeros      ? "LeadingZeroKeyAndSignature"
                                              : info.param.same_origin_frame ? "SameOriginFrame"
                                                                              : "Signed");
                         });

}  // namespace
}  // namespace kiv

// The product document's road on a real WebKitGTK window under an Xvfb of this binary: the
// pre-navigation hook registers the document with the transport and hands the web view host its
// policy, bootstrap script and message entry; the page calls through the bootstrap's transport,
// the call is admitted, run, signed and settled, and the page verifies the signature with the web
// view's own Ed25519. A subframe's post never arrives, and a frame or a navigation away revokes.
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
#include "shell/webview/chromium.h"
#include "shell/webview/display_testing.h"
#include "shell/webview/request.h"
#include "shell/webview/runtime_posix.h"

namespace kiv {
namespace {

namespace nc = clients::nativeconnect;
namespace wv = shell::webview;
using clients::contract::desktopconnectv2::DesktopDeliveryFields;

class XServer : public ::testing::Environment {
 public:
  void SetUp() override { ASSERT_EQ(display_.Start(), ""); }
  void TearDown() override { display_.Stop(); }

 private:
  wv::TestDisplay display_;
};
[[maybe_unused]] auto* const kXServer = ::testing::AddGlobalTestEnvironment(new XServer);

// Runs fn on the main loop's thread and waits for it.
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

const std::vector<nc::Method> kRows{{0xC3030002, "Snapshot", "desktop.snapshot", "ipc.desktop-connect-v3.snapshot"}};
const std::string kURL = "dravo://localhost/";

// The page: once the bootstrap's transport is handed over, one call, a fullscreen request by the
// session-window bridge, then a frame that tries the native channel.
constexpr const char* kPage = R"HTML(<!doctype html><html><body><script>
const report = (m) => window.kivC3NativePost('report:' + m);
(async () => {
  for (let i = 0; !window.__transport && i < 500; i++) await new Promise((r) => setTimeout(r, 10));
  if (!window.__transport) { report('no transport'); return; }
  const wire = btoa(JSON.stringify({v: 3, messageType: 'command', opId: 'op-1', command: 'desktop.snapshot',
                                     request: {requestNonce: 'n-1'}}));
  try {
    const v = await window.__transport.call(0, 0, '', {'call-id': 'c-1', methodID: 3271753730, args: [wire]});
    report('reply ' + typeof v);
  } catch (e) { report('reply error ' + e.message); }
  try {
    report('fullscreen ' + await window.__transport.call(6, 7, '', null));
  } catch (e) { report('fullscreen error ' + e.message); }
  const frame = document.createElement('iframe');
  frame.src = "data:text/html,<script>try { window.kivC3NativePost('frame'); } catch (e) {}</scr" + "ipt>";
  document.body.appendChild(frame);
})();
</script></body></html>)HTML";
constexpr const char* kRuntime = "export function setTransport(t) { window.__transport = t; }\n";

// The transport's window over the web view host and its GTK window; everything reaches them on
// the main loop's thread.
class HostWindow final : public nc::NativeWindow {
 public:
  HostWindow(GtkWidget* window, wv::Chromium* host) : window_(window), host_(host) {}
  std::uint64_t ID() const override { return 41; }
  std::string Name() const override { return "product"; }
  void ExecJS(const std::string& script) override {
    InvokeOnMain([&] { host_->Eval(script); });
  }
  void HandleMessage(const std::string& message) override {
    std::lock_guard lock(mu);
    handled.push_back(message);
  }
  void Fullscreen() override {
    InvokeOnMain([&] { gtk_window_fullscreen(GTK_WINDOW(window_)); });
    for (int i = 0; i < 300 && !IsFullscreen(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  void UnFullscreen() override {
    InvokeOnMain([&] { gtk_window_unfullscreen(GTK_WINDOW(window_)); });
  }
  bool IsFullscreen() override {
    bool full = false;
    InvokeOnMain([&] {
      GdkWindow* w = gtk_widget_get_window(window_);
      full = w != nullptr && (gdk_window_get_state(w) & GDK_WINDOW_STATE_FULLSCREEN) != 0;
    });
    return full;
  }
  bool IsWebviewWindow() const override { return true; }
  std::function<void()> OnWindowClosing(std::function<void()> handler) override {
    std::lock_guard lock(mu);
    closing.push_back(std::move(handler));
    return [] {};
  }
  std::mutex mu;
  std::vector<std::string> handled;
  std::vector<std::function<void()>> closing;

 private:
  GtkWidget* window_;
  wv::Chromium* host_;
};

class Processor final : public nc::RuntimeCallProcessor {
 public:
  std::pair<std::optional<json::Value>, Status> HandleRuntimeCallWithIDs(const Context&,
                                                                          const nc::RuntimeRequest&) override {
    return {json::Value(reply), Ok()};
  }
  std::string reply;
};

std::string Reply(const std::string& pad) {
  return R"({"v":3,"messageType":"reply","reply":"desktop.snapshot.reply","command":"desktop.snapshot","method":"Snapshot","requestNonce":"n-1","ok":true,"result":{"pad":")" +
         pad + R"("}})";
}

// The carrier of a reply, signed with `key` over the fields the transport hands its signer.
std::string Carrier(const crypto::Ed25519KeyPair& key, const nc::NativeReplyFields& n, const std::string& payload,
                    bool tamper) {
  DesktopDeliveryFields f;
  f.Direction = n.Direction;
  f.ContextID = n.ContextID;
  f.ProcessGeneration = n.ProcessGeneration;
  f.ContextGeneration = n.ContextGeneration;
  f.SubscriptionGeneration = n.SubscriptionGeneration;
  f.Endpoint = n.Endpoint;
  f.Topic = n.Topic;
  f.TopicSequence = n.TopicSequence;
  f.DeliveryID = n.DeliveryID;
  f.Command = n.Command;
  f.Method = n.Method;
  f.RequestNonce = n.RequestNonce;
  f.ReadNonce = n.ReadNonce;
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
};

class ProductRoad : public ::testing::TestWithParam<Road> {
 protected:
  void SetUp() override {
    data_ = std::filesystem::temp_directory_path() / ("kiv-product-road-" + std::to_string(::getpid()));
    window_ = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    gtk_window_set_default_size(GTK_WINDOW(window_), 640, 480);
    gtk_widget_show_all(window_);
    runtime_ = wv::NewWebKitRuntime(window_);
    host_ = std::make_unique<wv::Chromium>(*runtime_);
    host_->DataPath = data_.string();
    host_->SetErrorCallback([this](const Error& e) { errors_.push_back(e.Text()); });
    host_->WebResourceRequestedCallback = [this](std::shared_ptr<wv::RuntimeRequest>, wv::WebResourceRequestedArgs* args) {
      auto req = wv::NewRequest(*runtime_, *args, InvokeOnMain);
      ASSERT_TRUE(req) << req.error().Text();
      ++serving_;
      std::thread([this, r = *req]() mutable {
        Serve(*r);
        r.reset();
        --serving_;
      }).detach();
    };
    window_seam_ = std::make_shared<HostWindow>(window_, host_.get());

    key_ = crypto::Ed25519Generate();
    while (GetParam().leading_zeros && key_.public_key[0] != std::byte{0}) key_ = crypto::Ed25519Generate();
    auto catalog = nc::NewNativeCatalog(3, "entries/desktop-connect/v3/command", kRows);
    ASSERT_TRUE(catalog);
    digest_ = (*catalog)->Digest();
    auto ok = [](std::string_view, std::string_view, ByteView, const nc::NativeDocumentIdentity&) { return Ok(); };
    auto made = nc::NewCatalogDravoTransport(std::move(*catalog), "entries/desktop-connect/v3/reply", ok, ok);
    ASSERT_TRUE(made);
    transport_ = *made;
    processor_ = std::make_shared<Processor>();
    processor_->reply = Reply("x");
    // With leading zeros asked for, a payload whose signature (for the first delivery) begins with
    // a zero byte.
    for (int pad = 0; GetParam().leading_zeros; ++pad) {
      nc::NativeReplyFields first = Fields("native-reply-1-1");
      const std::string carrier = Carrier(key_, first, Reply(std::to_string(pad)), false);
      const std::size_t at = carrier.find(R"("signatureBase64":")") + 19;
      if (carrier[at] == 'A' && carrier[at + 1] <= 'P') {
        processor_->reply = Reply(std::to_string(pad));
        break;
      }
    }
    ASSERT_TRUE(transport_->Start(Context::Background(), processor_));

    auto bootstrap = transport_->ProductDocumentBootstrap(
        "linux", digest_,
        nc::DocumentBootstrap{"ctx-road", 5, 6, 1,
                              encoding::Base64Encode(ByteView(key_.public_key.data(), key_.public_key.size())), kURL});
    ASSERT_TRUE(bootstrap) << bootstrap.error().Text();
    auto hook = nc::PreNavigationSourceHookForOrigin(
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
        })(window_seam_);
    ASSERT_TRUE(hook) << hook.error().Text();
    wv::ProductDocumentOptions o;
    o.Source = hook->Source;
    o.Navigate = [n = hook->Navigate](const std::string& url, bool redirected, uint64_t id) { return n(url, redirected, id); };
    o.Message = [this, m = hook->Message](const std::string& message, const std::string& source) {
      {
        std::lock_guard lock(mu_);
        messages_.push_back(message);
      }
      m(message, source);
    };
    o.Invalidate = hook->Invalidate;
    ASSERT_TRUE(host_->ConfigureProductDocument(std::move(o)));
    ASSERT_TRUE(host_->Embed({1})) << ::testing::PrintToString(errors_);
    host_->AddWebResourceRequestedFilter("*", 0);
    host_->Navigate(kURL);
  }
  void TearDown() override {
    EXPECT_TRUE(wv::RunMainLoopUntil([this] { return serving_ == 0; }));
    transport_.reset();  // its tasks end before the window goes
    host_.reset();
    runtime_.reset();
    gtk_widget_destroy(window_);
    wv::RunMainLoopUntil([] { return !g_main_context_pending(nullptr); }, std::chrono::seconds(5));
    std::filesystem::remove_all(data_);
  }
  nc::NativeReplyFields Fields(const std::string& delivery) {
    return {"host-to-web-reply", "ctx-road", 5, 6, 1, "reply", "", 0, delivery, "desktop.snapshot", "Snapshot", "n-1",
            "n-1"};
  }
  void Serve(wv::Request& req) {
    std::string url = req.URL().value_or("");
    std::string path = url.substr(std::min(url.size(), std::string("dravo://localhost").size()));
    wv::ResponseWriter& w = req.Response();
    const char* body = path == "/" ? kPage : path == "/dravo/runtime.js" ? kRuntime : nullptr;
    if (body == nullptr) {
      w.WriteHeader(404);
    } else {
      w.Header()["Content-Type"] = {path == "/" ? "text/html" : "text/javascript"};
      (void)w.Write(std::as_bytes(std::span(body, std::strlen(body))));
    }
    (void)req.Close();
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

  std::filesystem::path data_;
  GtkWidget* window_ = nullptr;
  std::unique_ptr<wv::WebRuntime> runtime_;
  std::unique_ptr<wv::Chromium> host_;
  std::shared_ptr<HostWindow> window_seam_;
  std::shared_ptr<nc::DravoTransport> transport_;
  std::shared_ptr<Processor> processor_;
  crypto::Ed25519KeyPair key_;
  std::string digest_;
  std::vector<std::string> errors_;
  std::mutex mu_;
  std::vector<std::string> messages_;
  std::vector<std::string> carriers_;
  std::atomic<int> serving_{0};
  std::atomic<int> revoked_{0};
};

TEST_P(ProductRoad, CallFullscreenAndAFrameThatRevokes) {
  const bool verified = !GetParam().tamper;
  ASSERT_TRUE(wv::RunMainLoopUntil([&] { return Reports().size() >= 2 && revoked_ > 0; }, std::chrono::seconds(60)))
      << ::testing::PrintToString(Messages());
  const std::vector<std::string> reports = Reports();
  EXPECT_EQ(reports[0], verified ? "reply string" : "reply error runtime call rejected");
  EXPECT_EQ(reports[1], "fullscreen true");
  // The document's own messages arrived: the ready message, the call, the window request.
  const std::vector<std::string> all = Messages();
  EXPECT_NE(std::find(all.begin(), all.end(), "dravo:runtime:ready"), all.end());
  EXPECT_EQ(std::find(all.begin(), all.end(), "frame"), all.end());
  EXPECT_EQ(transport_->Documents(), 0u);
  EXPECT_EQ(revoked_.load(), 1);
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
                         ::testing::Values(Road{false, false}, Road{true, false}, Road{false, true}),
                         [](const ::testing::TestParamInfo<Road>& info) {
                           return std::string(info.param.tamper ? "TamperedSignature"
                                              : info.param.leading_zeros ? "LeadingZeroKeyAndSignature"
                                                                         : "Signed");
                         });

}  // namespace
}  // namespace kiv

#include "shell/webview/runtime_posix.h"

#include <gtk/gtk.h>
#include <libsoup/soup.h>
#include <webkit2/webkit2.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <span>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "base/json/json.h"
#include "shell/webview/bindings.h"

namespace kiv::shell::webview {

namespace {

// The bridge has two halves, both run in the top frame only, before any of the page's scripts.
// The native handler is registered in a script world of the bridge's own, which no page script
// (and no frame) can reach: the world's half listens on the top document for the page half's
// events and posts their messages. The page half offers window.chrome.webview and
// kivC3NativePost, which carry a message as JSON text in such an event.
constexpr const char* kBridgeWorld = "kiv-bridge";

// Each message goes with the address of the document that posted it, read through this
// world's own objects: a page cannot change what it reports, and a message sent while the view
// is already loading the next page still names the page that sent it.
constexpr const char* kBridgeWorldScript = R"JS((() => {
  const handler = window.webkit.messageHandlers.kivC3NativePost;
  const parse = JSON.parse;
  const doc = document;
  const address = Object.getOwnPropertyDescriptor(Document.prototype, 'URL').get;
  doc.addEventListener('kiv-bridge-post', (e) => {
    if (typeof e.detail === 'string') handler.postMessage([address.call(doc), parse(e.detail)]);
  }, true);
  const bindings = window.webkit.messageHandlers.kivBindingCall;
  doc.addEventListener('kiv-binding-call', (e) => {
    if (typeof e.detail === 'string') bindings.postMessage(e.detail);
  }, true);
})();)JS";

// The handler of the developer-tools stand-in's bindings (below), in the bridge's world.
constexpr const char* kBindingHandlerName = "kivBindingCall";

// A binding of the developer-tools stand-in in the page: a function of the global object that
// hands the bridge's world its name and its argument as text.
std::string BindingScript(const std::string& name) {
  std::string quoted;
  json::AppendString(quoted, name, json::WriteOptions{});
  return fmt::format(R"JS((() => {{
  const doc = document;
  const dispatch = EventTarget.prototype.dispatchEvent;
  const Custom = CustomEvent;
  const stringify = JSON.stringify;
  Object.defineProperty(globalThis, {0}, {{configurable: true, value: (payload) => {{
    dispatch.call(doc, new Custom('kiv-binding-call', {{detail: stringify([{0}, String(payload)])}}));
  }}}});
}})();)JS", quoted);
}

// "*" of a developer-tools URL pattern matches any run of characters, and nothing else is special.
bool MatchesURLPattern(std::string_view pattern, std::string_view url) {
  size_t p = 0, u = 0, star = std::string_view::npos, resume = 0;
  while (u < url.size()) {
    if (p < pattern.size() && pattern[p] == '*') {
      star = p++;
      resume = u;
    } else if (p < pattern.size() && pattern[p] == url[u]) {
      ++p, ++u;
    } else if (star != std::string_view::npos) {
      p = star + 1;
      u = ++resume;
    } else {
      return false;
    }
  }
  while (p < pattern.size() && pattern[p] == '*') ++p;
  return p == pattern.size();
}

// One event of the developer-tools stand-in: the page's own target (no other attaches).
class StandInEvent final : public DevToolsEventArgs {
 public:
  explicit StandInEvent(std::string parameters) : parameters_(std::move(parameters)) {}
  HRESULT GetSessionId(Text* session) override {
    *session = std::u16string();
    return kSOk;
  }
  HRESULT GetParameterObjectAsJson(Text* parameters) override {
    *parameters = Utf8ToUtf16Lossy(parameters_);
    return kSOk;
  }

 private:
  std::string parameters_;
};

std::string JSONText(std::string_view text) {
  std::string out;
  json::AppendString(out, text, json::WriteOptions{});
  return out;
}

constexpr const char* kBridgePageScript = R"JS((() => {
  const doc = document;
  const dispatch = EventTarget.prototype.dispatchEvent;
  const Custom = CustomEvent;
  const stringify = JSON.stringify;
  const post = (m) => {
    const text = stringify(m);
    if (text === undefined) throw new TypeError('message cannot be posted');
    dispatch.call(doc, new Custom('kiv-bridge-post', {detail: text}));
  };
  const listeners = [];
  const webview = Object.freeze({
    postMessage: post,
    addEventListener: (type, f) => { if (type === 'message' && typeof f === 'function') listeners.push(f); },
    removeEventListener: (type, f) => { const i = listeners.indexOf(f); if (i >= 0) listeners.splice(i, 1); },
  });
  Object.defineProperty(window, 'kivC3NativePost', {value: post});
  if (!window.chrome) window.chrome = {};
  Object.defineProperty(window.chrome, 'webview', {value: webview});
  Object.defineProperty(window, '__kivDeliver', {value: (d) => { for (const f of listeners.slice()) f({data: d}); }});
})();)JS";

std::u16string U16(const char* s) { return s == nullptr ? std::u16string() : Utf8ToUtf16Lossy(s); }
std::string U8(const std::u16string& s) { return FromUtf16(Text(s)); }

// The quit the application asked of the UI thread's loop: a start-up pump running inside that
// loop ends on it and hands it back for the loop itself (the next pump ends on it too).
std::atomic<bool> quit_pending{false};
std::atomic<int> quit_code{0};

bool QuitPending() { return quit_pending.load(std::memory_order_acquire); }

// The GLib main loop as the start-up pump drives it. Its waits are timed on the clock it is
// given: a timer of that clock wakes the main context when the wait is up.
class GtkLoop final : public MessageLoop {
 public:
  explicit GtkLoop(Clock& clock) : clock_(clock) {}
  Clock& clock() override { return clock_; }
  WaitResult Wait(uint32_t timeout_ms) override {
    if (QuitPending() || g_main_context_pending(nullptr)) return {kWaitObject0, 0};
    if (timeout_ms == 0) return {g_main_context_iteration(nullptr, FALSE) ? kWaitObject0 : kWaitTimeout, 0};
    auto fired = std::make_shared<std::atomic<bool>>(false);
    GMainContext* context = g_main_context_default();
    auto timer = clock_.AfterFunc(std::chrono::milliseconds(timeout_ms), [fired, context] {
      fired->store(true, std::memory_order_release);
      g_main_context_wakeup(context);
    });
    bool dispatched = false;
    while (!dispatched && !fired->load(std::memory_order_acquire) && !QuitPending()) {
      dispatched = g_main_context_iteration(nullptr, TRUE) != 0;
    }
    timer->Stop();
    return {dispatched || QuitPending() ? kWaitObject0 : kWaitTimeout, 0};
  }
  std::optional<LoopMessage> Peek() override {
    if (quit_pending.exchange(false, std::memory_order_acq_rel)) {
      LoopMessage m;
      m.quit = true;
      m.exit_code = quit_code.load(std::memory_order_relaxed);
      return m;
    }
    if (!g_main_context_pending(nullptr)) return std::nullopt;
    LoopMessage m;
    m.run = [] { g_main_context_iteration(nullptr, FALSE); };
    return m;
  }
  void Dispatch(LoopMessage& message) override {
    if (message.run) message.run();
  }
  // The quit a pump took goes back to the loop: it stays pending, and the loop the pump ran in
  // ends when the pump returns.
  void PostQuit(int exit_code) override {
    QuitGLibPumps(exit_code);
    if (gtk_main_level() > 0) gtk_main_quit();
  }

 private:
  Clock& clock_;
};

}  // namespace

void QuitGLibPumps(int exit_code) {
  quit_code.store(exit_code, std::memory_order_relaxed);
  quit_pending.store(true, std::memory_order_release);
  g_main_context_wakeup(g_main_context_default());
}

void ClearGLibPumpQuit() { quit_pending.store(false, std::memory_order_release); }

namespace {

// A page message: the value the page posted, read as JSON text or as a string.
class PageMessage final : public WebMessageArgs {
 public:
  // `posted` is the bridge's pair of the posting document's address and the message.
  explicit PageMessage(JSCValue* posted) {
    if (jsc_value_is_array(posted)) {
      JSCValue* source = jsc_value_object_get_property_at_index(posted, 0);
      if (jsc_value_is_string(source)) {
        char* text = jsc_value_to_string(source);
        source_ = U16(text);
        g_free(text);
      }
      g_object_unref(source);
      value_ = jsc_value_object_get_property_at_index(posted, 1);
    } else {
      value_ = JSC_VALUE(g_object_ref(posted));
    }
  }
  ~PageMessage() override { g_object_unref(value_); }
  PageMessage(const PageMessage&) = delete;
  PageMessage& operator=(const PageMessage&) = delete;
  HRESULT GetWebMessageAsJson(Text* json) override {
    char* text = jsc_value_to_json(value_, 0);
    if (text != nullptr) *json = Utf8ToUtf16Lossy(text);
    g_free(text);
    return kSOk;
  }
  HRESULT GetSource(Text* uri) override {
    *uri = source_;
    return kSOk;
  }
  HRESULT TryGetWebMessageAsString(Text* message) override {
    if (!jsc_value_is_string(value_)) return kEInvalidArg;
    char* text = jsc_value_to_string(value_);
    *message = U16(text);
    g_free(text);
    return kSOk;
  }
  HRESULT GetAdditionalObjects(uint32_t*) override { return kENoInterface; }

 private:
  JSCValue* value_;
  std::u16string source_;
};

class Navigation final : public NavigationStartingArgs {
 public:
  Navigation(std::u16string uri, bool redirected, uint64_t id) : uri_(std::move(uri)), redirected_(redirected), id_(id) {}
  HRESULT GetUri(Text* uri) override { *uri = uri_; return kSOk; }
  HRESULT GetIsRedirected(bool* r) override { *r = redirected_; return kSOk; }
  HRESULT GetNavigationId(uint64_t* id) override { *id = id_; return kSOk; }
  HRESULT PutCancel(bool cancel) override { cancelled = cancel; return kSOk; }
  bool cancelled = false;

 private:
  std::u16string uri_;
  bool redirected_;
  uint64_t id_;
};

struct Completed final : NavigationCompletedArgs {
  bool success = true;
  HRESULT GetIsSuccess(bool* s) override { *s = success; return kSOk; }
};

struct NewWindow final : NewWindowArgs {
  bool handled = false;
  HRESULT PutHandled(bool h) override { handled = h; return kSOk; }
};

struct Terminated final : ProcessFailedArgs {
  HRESULT GetProcessFailedKind(int32_t* kind) override { *kind = 1; return kSOk; }  // render process exited
  HRESULT GetExitCode(int32_t*) override { return kENoInterface; }
};

struct Permission final : PermissionArgs {
  int32_t kind = 0;
  uint32_t state = 0;
  HRESULT GetPermissionKind(int32_t* k) override { *k = kind; return kSOk; }
  HRESULT PutState(uint32_t s) override { state = s; return kSOk; }
};

struct Key final : AcceleratorKeyArgs {
  uint32_t kind = 0, key = 0;
  bool was_down = false, handled = false;
  HRESULT GetKeyEventKind(uint32_t* k) override { *k = kind; return kSOk; }
  HRESULT GetVirtualKey(uint32_t* k) override { *k = key; return kSOk; }
  HRESULT GetPhysicalKeyStatus(PhysicalKeyStatus* s) override { s->was_key_down = was_down; return kSOk; }
  HRESULT PutHandled(bool h) override { handled = h; return kSOk; }
};

// The Windows virtual-key code of a GDK key value (letters, digits, function and editing keys).
uint32_t VirtualKey(guint keyval) {
  guint upper = gdk_keyval_to_upper(keyval);
  if (upper >= GDK_KEY_A && upper <= GDK_KEY_Z) return upper;
  if (keyval >= GDK_KEY_0 && keyval <= GDK_KEY_9) return keyval;
  if (keyval >= GDK_KEY_F1 && keyval <= GDK_KEY_F24) return 0x70 + (keyval - GDK_KEY_F1);
  switch (keyval) {
    case GDK_KEY_BackSpace: return 0x08;
    case GDK_KEY_Tab: return 0x09;
    case GDK_KEY_Return: return 0x0D;
    case GDK_KEY_Escape: return 0x1B;
    case GDK_KEY_space: return 0x20;
    case GDK_KEY_Left: return 0x25;
    case GDK_KEY_Up: return 0x26;
    case GDK_KEY_Right: return 0x27;
    case GDK_KEY_Down: return 0x28;
    case GDK_KEY_Delete: return 0x2E;
    default: return 0;
  }
}

// Whether the UI loop has ended, and the reads waiting for it meanwhile: once it has ended no
// idle source runs, so those reads are failed instead of waiting for ever.
std::mutex body_loop_mu;
bool body_loop_ended = false;  // guarded by body_loop_mu
std::vector<std::function<void()>> body_read_abandons;  // guarded by body_loop_mu: one per waiting read, by its op
std::vector<const void*> body_read_ops;                  // guarded by body_loop_mu: parallel to the above
// The reads whose idle source has not run yet, for a UI thread that waits outside its loop.
std::vector<std::shared_ptr<void>> body_reads_waiting;  // guarded by body_loop_mu

// A scheme request's body: WebKit's stream itself, which only the UI thread may touch. A read
// (from the asset server's task) asks the UI thread's main context for an asynchronous read of at
// most kSchemeBodyChunk bytes into a buffer of its own and waits for it, so that no body is ever
// copied or waited for on the UI thread. The stream is let go on the UI thread too.
class BodyStream final : public RuntimeStream {
 public:
  explicit BodyStream(GInputStream* stream) : shared_(std::make_shared<Shared>()) { shared_->stream = stream; }
  ~BodyStream() override { (void)Release(); }
  HRESULT Read(std::span<std::byte> buffer, uint32_t* count) override {
    std::lock_guard one(read_mu_);
    *count = 0;
    {
      std::lock_guard lock(shared_->mu);
      if (shared_->stream == nullptr) return kEFail;
    }
    if (buffer.empty()) return kSOk;
    auto op = std::make_shared<Op>();
    op->shared = shared_;
    op->bytes.resize(std::min(buffer.size(), kSchemeBodyChunk));
    if (g_main_context_is_owner(nullptr)) {
      // Already on the UI thread: read there what the stream has now, never waiting for more
      // (what is still to come arrives through that thread's loop).
      std::lock_guard lock(shared_->mu);
      bool would_block = false;
      op->n = ReadNow(shared_->stream, op->bytes, would_block);
      if (would_block) return kEPending;
      op->done = true;
    } else {
      {
        std::lock_guard loop(body_loop_mu);
        if (body_loop_ended) return kEFail;
        body_read_ops.push_back(op.get());
        body_reads_waiting.push_back(op);
        body_read_abandons.push_back([op] {
          {
            std::lock_guard lock(op->shared->mu);
            op->abandoned = true;
          }
          op->shared->cv.notify_all();
        });
      }
      GSource* idle = g_idle_source_new();
      g_source_set_callback(idle, &BodyStream::Start, new std::shared_ptr<Op>(op), nullptr);
      g_source_attach(idle, g_main_context_default());
      g_source_unref(idle);
      std::unique_lock lock(shared_->mu);
      shared_->cv.wait(lock, [&] { return op->done || op->abandoned || shared_->stream == nullptr; });
      bool done = op->done;
      lock.unlock();
      {
        std::lock_guard loop(body_loop_mu);
        std::erase(body_reads_waiting, op);
        for (size_t i = 0; i < body_read_ops.size(); ++i) {
          if (body_read_ops[i] != op.get()) continue;
          body_read_ops.erase(body_read_ops.begin() + static_cast<std::ptrdiff_t>(i));
          body_read_abandons.erase(body_read_abandons.begin() + static_cast<std::ptrdiff_t>(i));
          break;
        }
      }
      // Released or the loop ended meanwhile; the read's buffer stays with it.
      if (!done) return kEFail;
    }
    if (op->n < 0) return kEFail;
    std::copy_n(op->bytes.begin(), static_cast<size_t>(op->n), buffer.begin());
    *count = static_cast<uint32_t>(op->n);
    return op->n == 0 ? kSFalse : kSOk;
  }
  uint32_t Release() override {
    GInputStream* stream = nullptr;
    {
      std::lock_guard lock(shared_->mu);
      stream = std::exchange(shared_->stream, nullptr);
    }
    shared_->cv.notify_all();
    if (stream == nullptr) return 0;
    if (g_main_context_is_owner(nullptr)) {
      g_object_unref(stream);
      return 0;
    }
    g_idle_add([](gpointer p) -> gboolean {
      g_object_unref(p);
      return G_SOURCE_REMOVE;
    }, stream);
    return 0;
  }

 private:
  struct Shared {
    std::mutex mu;
    std::condition_variable cv;
    GInputStream* stream = nullptr;  // null once released
  };
  struct Op {
    std::shared_ptr<Shared> shared;
    std::vector<std::byte> bytes;
    gssize n = -1;
    bool done = false;       // under shared->mu
    bool abandoned = false;  // under shared->mu: the UI loop ended while the read waited
    bool started = false;    // under shared->mu: begun on the UI thread, by its idle source or a waiting UI thread
    void Finish(gssize got) {
      {
        std::lock_guard lock(shared->mu);
        n = got;
        done = true;
      }
      shared->cv.notify_all();
    }
  };
  // On the UI thread: starts the read, or ends it at once when the stream was let go or the
  // reader gave up on it (its bytes are left for the next read).
  static gboolean Start(gpointer p) {
    auto* op = static_cast<std::shared_ptr<Op>*>(p);
    GInputStream* stream = nullptr;
    {
      std::lock_guard lock((*op)->shared->mu);
      if ((*op)->started) {
        // Done already by the UI thread while it waited outside its loop.
        delete op;
        return G_SOURCE_REMOVE;
      }
      (*op)->started = true;
      if ((*op)->shared->stream != nullptr && !(*op)->abandoned) stream = G_INPUT_STREAM(g_object_ref((*op)->shared->stream));
    }
    {
      std::lock_guard loop(body_loop_mu);
      std::erase(body_reads_waiting, *op);
    }
    if (stream == nullptr) {
      (*op)->Finish(-1);
      delete op;
      return G_SOURCE_REMOVE;
    }
    g_input_stream_read_async(stream, (*op)->bytes.data(), (*op)->bytes.size(), G_PRIORITY_DEFAULT, nullptr,
                              &BodyStream::OnRead, op);
    g_object_unref(stream);  // the read holds its own reference
    return G_SOURCE_REMOVE;
  }
  static void OnRead(GObject* source, GAsyncResult* result, gpointer p) {
    std::unique_ptr<std::shared_ptr<Op>> op(static_cast<std::shared_ptr<Op>*>(p));
    gssize n = g_input_stream_read_finish(G_INPUT_STREAM(source), result, nullptr);
    (*op)->Finish(n);
  }

  // On the UI thread: what the stream gives now. A stream that can be polled is read without
  // waiting (`would_block` when it has nothing yet); one that cannot reads from memory or a file,
  // which never waits for the loop.
  static gssize ReadNow(GInputStream* stream, std::vector<std::byte>& bytes, bool& would_block) {
    would_block = false;
    if (!G_IS_POLLABLE_INPUT_STREAM(stream) || !g_pollable_input_stream_can_poll(G_POLLABLE_INPUT_STREAM(stream))) {
      return g_input_stream_read(stream, bytes.data(), bytes.size(), nullptr, nullptr);
    }
    GError* err = nullptr;
    gssize n = g_pollable_input_stream_read_nonblocking(G_POLLABLE_INPUT_STREAM(stream), bytes.data(), bytes.size(), nullptr, &err);
    would_block = err != nullptr && g_error_matches(err, G_IO_ERROR, G_IO_ERROR_WOULD_BLOCK);
    if (err != nullptr) g_error_free(err);
    return n;
  }

  std::mutex read_mu_;  // one read at a time
  std::shared_ptr<Shared> shared_;

 public:
  // On the UI thread: does the waiting reads whose stream has something to give or never makes
  // a reader wait (a stream that cannot be polled reads from memory or a file), each at once;
  // a read that would wait is left to its idle source.
  static bool RunWaiting() {
    std::vector<std::shared_ptr<void>> waiting;
    {
      std::lock_guard loop(body_loop_mu);
      waiting = body_reads_waiting;
    }
    bool ran = false;
    for (const auto& any : waiting) {
      auto op = std::static_pointer_cast<Op>(any);
      gssize n = -1;
      {
        std::lock_guard lock(op->shared->mu);
        if (op->started || op->abandoned || op->shared->stream == nullptr) continue;
        bool would_block = false;
        n = ReadNow(op->shared->stream, op->bytes, would_block);
        if (would_block) continue;
        op->started = true;
      }
      {
        std::lock_guard loop(body_loop_mu);
        std::erase(body_reads_waiting, any);
      }
      op->Finish(n);
      ran = true;
    }
    return ran;
  }
};

class SchemeRequest final : public RuntimeRequest {
 public:
  // `headers`, when given, stand for the request's own.
  SchemeRequest(WebKitURISchemeRequest* r, std::optional<std::vector<std::pair<std::string, std::string>>> headers)
      : r_(r), headers_(std::move(headers)) {}
  HRESULT GetUri(Text* uri) override { *uri = U16(webkit_uri_scheme_request_get_uri(r_)); return kSOk; }
  HRESULT GetMethod(Text* method) override {
    const char* m = webkit_uri_scheme_request_get_http_method(r_);
    *method = U16(m != nullptr ? m : "GET");
    return kSOk;
  }
  HRESULT GetHeaders(std::vector<std::pair<Text, Text>>* headers) override {
    if (headers_) {
      for (const auto& [name, value] : *headers_) headers->emplace_back(U16(name.c_str()), U16(value.c_str()));
      return kSOk;
    }
    SoupMessageHeaders* h = webkit_uri_scheme_request_get_http_headers(r_);
    if (h == nullptr) return kSOk;
    SoupMessageHeadersIter it;
    soup_message_headers_iter_init(&it, h);
    const char* name = nullptr;
    const char* value = nullptr;
    while (soup_message_headers_iter_next(&it, &name, &value)) headers->emplace_back(U16(name), U16(value));
    return kSOk;
  }
  HRESULT GetContent(std::shared_ptr<RuntimeStream>* body) override {
    GInputStream* s = webkit_uri_scheme_request_get_http_body(r_);
    if (s != nullptr) *body = NewSchemeBodyStream(s);
    return kSOk;
  }

 private:
  WebKitURISchemeRequest* r_;
  std::optional<std::vector<std::pair<std::string, std::string>>> headers_;
};

class SchemeResponse final : public RuntimeResponse {
 public:
  SchemeResponse(int32_t status, std::u16string reason) : status(status), reason(std::move(reason)) {}
  HRESULT PutStatusCode(int32_t code) override { status = code; return kSOk; }
  HRESULT PutReasonPhrase(const std::u16string& r) override { reason = r; return kSOk; }
  HRESULT AppendHeader(const std::u16string& n, const std::u16string& v) override {
    headers.emplace_back(U8(n), U8(v));
    return kSOk;
  }
  HRESULT PutContent(std::optional<std::vector<std::byte>> b) override {
    body = b ? std::move(*b) : std::vector<std::byte>();
    return kSOk;
  }
  uint32_t Release() override { return 0; }

  int32_t status;
  std::u16string reason;
  std::vector<std::pair<std::string, std::string>> headers;
  std::vector<std::byte> body;
};

// Answers a held scheme request with `response` (500 and no body when null); on the UI thread.
void FinishScheme(WebKitURISchemeRequest* request, const SchemeResponse* response) {
  SchemeResponse fallback(500, u"Internal Server Error");
  if (response == nullptr) response = &fallback;
  GBytes* bytes = g_bytes_new(response->body.data(), response->body.size());
  GInputStream* stream = g_memory_input_stream_new_from_bytes(bytes);
  g_bytes_unref(bytes);
  WebKitURISchemeResponse* r = webkit_uri_scheme_response_new(stream, static_cast<gint64>(response->body.size()));
  g_object_unref(stream);
  std::string reason = U8(response->reason);
  webkit_uri_scheme_response_set_status(r, static_cast<guint>(response->status), reason.empty() ? nullptr : reason.c_str());
  SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
  for (const auto& [name, value] : response->headers) {
    if (g_ascii_strcasecmp(name.c_str(), "Content-Type") == 0) {
      webkit_uri_scheme_response_set_content_type(r, value.c_str());
    }
    soup_message_headers_append(headers, name.c_str(), value.c_str());
  }
  webkit_uri_scheme_response_set_http_headers(r, headers);  // takes the headers
  webkit_uri_scheme_request_finish_with_response(request, r);
  g_object_unref(r);
}

// One held scheme request, shared by its event arguments and its deferral.
struct Exchange {
  WebKitURISchemeRequest* request = nullptr;  // referenced until answered
  std::shared_ptr<RuntimeResponse> response;
  bool deferred = false;
  // The request's number among the view's (its network id), and the top document current when
  // it arrived.
  uint64_t network = 0;
  uint64_t document = 0;
  // The headers it was resumed with, which replace the page's.
  std::optional<std::vector<std::pair<std::string, std::string>>> headers;
  // On the UI thread once the request is answered (false) or ended with an error (true).
  std::function<void(uint64_t network, bool failed)> ended;
  void Answer() {
    if (request == nullptr) return;
    FinishScheme(request, dynamic_cast<const SchemeResponse*>(response.get()));
    g_object_unref(request);
    request = nullptr;
    if (ended) ended(network, false);
  }
  // Ends the request with a load error, as the view ends one it abandoned; on the UI thread.
  void Fail() {
    if (request == nullptr) return;
    GError* err = g_error_new_literal(G_IO_ERROR, G_IO_ERROR_CANCELLED, "cancelled");
    webkit_uri_scheme_request_finish_error(request, err);
    g_error_free(err);
    g_object_unref(request);
    request = nullptr;
    if (ended) ended(network, true);
  }
  ~Exchange() {
    if (request == nullptr) return;
    // Dropped unanswered, possibly off the UI thread: answered 500 there.
    struct Held {
      WebKitURISchemeRequest* request;
      uint64_t network;
      std::function<void(uint64_t, bool)> ended;
    };
    g_idle_add([](gpointer p) -> gboolean {
      std::unique_ptr<Held> held(static_cast<Held*>(p));
      FinishScheme(held->request, nullptr);
      g_object_unref(held->request);
      if (held->ended) held->ended(held->network, false);
      return G_SOURCE_REMOVE;
    }, new Held{request, network, std::move(ended)});
  }
};

class Deferral final : public RuntimeDeferral {
 public:
  explicit Deferral(std::shared_ptr<Exchange> e) : e_(std::move(e)) {}
  HRESULT Complete() override {
    e_->Answer();
    return kSOk;
  }
  uint32_t Release() override { return 0; }

 private:
  std::shared_ptr<Exchange> e_;
};

class SchemeArgs final : public WebResourceRequestedArgs {
 public:
  explicit SchemeArgs(std::shared_ptr<Exchange> e) : e_(std::move(e)) {}
  HRESULT GetRequest(std::shared_ptr<RuntimeRequest>* out) override {
    *out = std::make_shared<SchemeRequest>(e_->request, e_->headers);
    return kSOk;
  }
  HRESULT PutResponse(std::shared_ptr<RuntimeResponse> r) override {
    e_->response = std::move(r);
    return kSOk;
  }
  HRESULT GetDeferral(std::shared_ptr<RuntimeDeferral>* out) override {
    e_->deferred = true;
    *out = std::make_shared<Deferral>(e_);
    return kSOk;
  }

 private:
  std::shared_ptr<Exchange> e_;
};

// The composition's mouse input (the runtime's event kinds, virtual-key flags and mouse data) as
// GDK events delivered to the view, at (x, y) of the view's own area.
HRESULT SendMouse(GtkWidget* view, uint32_t kind, uint32_t keys, uint32_t data, int32_t x, int32_t y) {
  GdkWindow* window = gtk_widget_get_window(view);
  if (window == nullptr || !gtk_widget_get_realized(view)) return kEFail;
  constexpr uint32_t kMove = 0x200, kLeftDown = 0x201, kLeftUp = 0x202, kLeftDouble = 0x203, kRightDown = 0x204,
                     kRightUp = 0x205, kRightDouble = 0x206, kMiddleDown = 0x207, kMiddleUp = 0x208,
                     kMiddleDouble = 0x209, kWheel = 0x20A, kXDown = 0x20B, kXUp = 0x20C, kXDouble = 0x20D,
                     kHorizontalWheel = 0x20E, kLeave = 0x2A3;
  // A double click's second press is the view's double press alone (the press GDK sends before
  // it is one the view drops when it sees the double press queued behind it).
  GdkEventType type = GDK_NOTHING;
  guint button = 0;
  switch (kind) {
    case kMove: type = GDK_MOTION_NOTIFY; break;
    case kLeftDouble: type = GDK_2BUTTON_PRESS, button = 1; break;
    case kLeftDown: type = GDK_BUTTON_PRESS, button = 1; break;
    case kLeftUp: type = GDK_BUTTON_RELEASE, button = 1; break;
    case kMiddleDouble: type = GDK_2BUTTON_PRESS, button = 2; break;
    case kMiddleDown: type = GDK_BUTTON_PRESS, button = 2; break;
    case kMiddleUp: type = GDK_BUTTON_RELEASE, button = 2; break;
    case kRightDouble: type = GDK_2BUTTON_PRESS, button = 3; break;
    case kRightDown: type = GDK_BUTTON_PRESS, button = 3; break;
    case kRightUp: type = GDK_BUTTON_RELEASE, button = 3; break;
    case kXDouble: type = GDK_2BUTTON_PRESS, button = 7 + data; break;
    case kXDown: type = GDK_BUTTON_PRESS, button = 7 + data; break;
    case kXUp: type = GDK_BUTTON_RELEASE, button = 7 + data; break;
    case kWheel:
    case kHorizontalWheel: type = GDK_SCROLL; break;
    case kLeave: type = GDK_LEAVE_NOTIFY; break;
    default: return kEInvalidArg;
  }
  if ((kind == kXDown || kind == kXUp || kind == kXDouble) && data != 1 && data != 2) return kEInvalidArg;
  guint state = 0;
  if (keys & 0x01) state |= GDK_BUTTON1_MASK;
  if (keys & 0x02) state |= GDK_BUTTON3_MASK;
  if (keys & 0x04) state |= GDK_SHIFT_MASK;
  if (keys & 0x08) state |= GDK_CONTROL_MASK;
  if (keys & 0x10) state |= GDK_BUTTON2_MASK;
  // The event window's coordinates: the view's own window, or its parent's at the view's place.
  double ex = x, ey = y;
  if (!gtk_widget_get_has_window(view)) {
    GtkAllocation a;
    gtk_widget_get_allocation(view, &a);
    ex += a.x, ey += a.y;
  }
  int rx = 0, ry = 0;
  gdk_window_get_root_coords(window, static_cast<int>(ex), static_cast<int>(ey), &rx, &ry);
  GdkDevice* pointer = gdk_seat_get_pointer(gdk_display_get_default_seat(gdk_window_get_display(window)));
  const auto time = static_cast<guint32>(g_get_monotonic_time() / 1000);
  auto deliver = [&](GdkEventType t) {
    GdkEvent* event = gdk_event_new(t);
    event->any.window = GDK_WINDOW(g_object_ref(window));
    event->any.send_event = TRUE;
    gdk_event_set_device(event, pointer);
    switch (t) {
      case GDK_MOTION_NOTIFY:
        event->motion.time = time, event->motion.x = ex, event->motion.y = ey;
        event->motion.x_root = rx, event->motion.y_root = ry, event->motion.state = state;
        break;
      case GDK_BUTTON_PRESS:
      case GDK_2BUTTON_PRESS:
      case GDK_BUTTON_RELEASE:
        event->button.time = time, event->button.x = ex, event->button.y = ey;
        event->button.x_root = rx, event->button.y_root = ry, event->button.state = state;
        event->button.button = button;
        break;
      case GDK_SCROLL: {
        // The wheel's delta is signed, 120 a notch; up and left are positive.
        double notches = static_cast<int32_t>(data) / 120.0;
        event->scroll.time = time, event->scroll.x = ex, event->scroll.y = ey;
        event->scroll.x_root = rx, event->scroll.y_root = ry, event->scroll.state = state;
        event->scroll.direction = GDK_SCROLL_SMOOTH;
        if (kind == kWheel) event->scroll.delta_y = -notches;
        else event->scroll.delta_x = notches;
        break;
      }
      case GDK_LEAVE_NOTIFY:
        event->crossing.time = time, event->crossing.x = ex, event->crossing.y = ey;
        event->crossing.x_root = rx, event->crossing.y_root = ry, event->crossing.state = state;
        event->crossing.mode = GDK_CROSSING_NORMAL;
        event->crossing.detail = GDK_NOTIFY_ANCESTOR;
        break;
      default:
        break;
    }
    gtk_widget_event(view, event);
    gdk_event_free(event);
  };
  deliver(type);
  return kSOk;
}

// The composition objects of one view area, as the host holds them: a device (the commits and
// their fence), the target (the view area's overlay: what is rooted in it is drawn above the
// windowed content, and takes no pointer input of its own), and visuals (a fixed layer each,
// where a rooted view sits at its bounds). A commit redraws the target; its fence is the next
// frame painted after it. The table is shared with the fence waits, which run on tasks of their
// own: the widgets themselves are touched only on the UI thread.
class Composition {
 public:
  enum class Kind { kDevice, kTarget, kVisual };
  struct Fence {
    std::mutex mu;
    std::condition_variable cv;
    uint64_t committed = 0;  // guarded by mu
    uint64_t presented = 0;  // guarded by mu: the commits painted so far
    bool ended = false;      // guarded by mu: the device or the runtime is gone
  };
  // The longest a fence is waited for: a window that is not on the screen paints no frame.
  static constexpr auto kFenceLimit = std::chrono::seconds(5);
  static constexpr HRESULT kTimeout = static_cast<HRESULT>(0x800705B4u);  // HRESULT of ERROR_TIMEOUT

  ObjectRef Add(Kind kind, GtkWidget* widget, std::shared_ptr<Fence> fence) {
    std::lock_guard lock(mu_);
    ObjectRef ref = ++next_;
    objects_[ref] = Object{kind, 1, widget, std::move(fence), 0};
    return ref;
  }
  // The object's widget when it is of that kind and alive, else null.
  GtkWidget* Widget(ObjectRef ref, Kind kind) {
    std::lock_guard lock(mu_);
    auto it = objects_.find(ref);
    return it != objects_.end() && it->second.kind == kind ? it->second.widget : nullptr;
  }
  std::shared_ptr<Fence> DeviceFence(ObjectRef ref) {
    std::lock_guard lock(mu_);
    auto it = objects_.find(ref);
    return it != objects_.end() && it->second.kind == Kind::kDevice ? it->second.fence : nullptr;
  }
  bool HasTarget() {
    std::lock_guard lock(mu_);
    for (const auto& [ref, o] : objects_) {
      if (o.kind == Kind::kTarget) return true;
    }
    return false;
  }
  // The device's target widget, set once the target is made.
  void SetDeviceTarget(ObjectRef device, GtkWidget* target) {
    std::lock_guard lock(mu_);
    if (auto it = objects_.find(device); it != objects_.end()) it->second.widget = target;
  }
  void AddRef(ObjectRef ref) {
    std::lock_guard lock(mu_);
    if (auto it = objects_.find(ref); it != objects_.end()) ++it->second.refs;
  }
  // The last release of a device ends its fence; that of a visual takes its layer off the
  // screen, on the UI thread (from any thread).
  void Release(ObjectRef ref) {
    Object gone;
    {
      std::lock_guard lock(mu_);
      auto it = objects_.find(ref);
      if (it == objects_.end() || --it->second.refs > 0) return;
      gone = std::move(it->second);
      objects_.erase(it);
    }
    if (gone.fence) End(*gone.fence);
    if (gone.clock != nullptr) {
      struct Handler {
        GdkFrameClock* clock;
        gulong id;
      };
      g_idle_add([](gpointer p) -> gboolean {
        auto* h = static_cast<Handler*>(p);
        g_signal_handler_disconnect(h->clock, h->id);
        g_object_unref(h->clock);
        delete h;
        return G_SOURCE_REMOVE;
      }, new Handler{gone.clock, gone.painted});
    }
    if (gone.kind == Kind::kVisual && gone.widget != nullptr) {
      g_idle_add([](gpointer p) -> gboolean {
        auto* layer = static_cast<GtkWidget*>(p);
        gtk_widget_hide(layer);
        g_object_unref(layer);
        return G_SOURCE_REMOVE;
      }, gone.widget);
    }
  }
  // On the UI thread: the device's commit, drawn with the target's next frame.
  HRESULT Commit(ObjectRef device) {
    std::shared_ptr<Fence> fence;
    GtkWidget* target = nullptr;
    {
      std::lock_guard lock(mu_);
      auto it = objects_.find(device);
      if (it == objects_.end() || it->second.kind != Kind::kDevice) return kEInvalidArg;
      fence = it->second.fence;
      target = it->second.widget;
      if (target != nullptr && it->second.painted == 0) {
        GdkFrameClock* clock = gtk_widget_get_frame_clock(target);
        if (clock != nullptr) {
          it->second.painted = g_signal_connect_data(clock, "after-paint", G_CALLBACK(&Composition::OnPainted),
                                                     new std::shared_ptr<Fence>(fence), &Composition::FreeFence,
                                                     GConnectFlags{});
          it->second.clock = GDK_FRAME_CLOCK(g_object_ref(clock));
        }
      }
    }
    {
      std::lock_guard lock(fence->mu);
      ++fence->committed;
    }
    if (target != nullptr) gtk_widget_queue_draw(target);
    return kSOk;
  }
  // On any thread: until the last commit so far was painted, the device went, or the limit.
  HRESULT Wait(ObjectRef device) {
    std::shared_ptr<Fence> fence = DeviceFence(device);
    if (!fence) return kEInvalidArg;
    std::unique_lock lock(fence->mu);
    uint64_t want = fence->committed;
    bool done = fence->cv.wait_for(lock, kFenceLimit, [&] { return fence->presented >= want || fence->ended; });
    if (fence->presented >= want) return kSOk;
    return done ? kEAbort : kTimeout;
  }
  // The runtime goes: every fence ends, and no paint reaches them any more.
  void EndAll() {
    std::map<ObjectRef, Object> objects;
    {
      std::lock_guard lock(mu_);
      objects.swap(objects_);
    }
    for (auto& [ref, o] : objects) {
      if (o.fence) End(*o.fence);
      if (o.clock != nullptr) {
        g_signal_handler_disconnect(o.clock, o.painted);
        g_object_unref(o.clock);
      }
      if (o.kind == Kind::kVisual && o.widget != nullptr) g_object_unref(o.widget);
    }
  }

 private:
  struct Object {
    Kind kind = Kind::kDevice;
    int refs = 0;
    GtkWidget* widget = nullptr;  // a visual's layer (referenced) or a device's target
    std::shared_ptr<Fence> fence;  // a device's
    gulong painted = 0;            // a device's after-paint handler on its target's frame clock
    GdkFrameClock* clock = nullptr;
  };
  static void End(Fence& fence) {
    {
      std::lock_guard lock(fence.mu);
      fence.ended = true;
    }
    fence.cv.notify_all();
  }
  static void OnPainted(GdkFrameClock*, gpointer p) {
    Fence& fence = **static_cast<std::shared_ptr<Fence>*>(p);
    {
      std::lock_guard lock(fence.mu);
      fence.presented = fence.committed;
    }
    fence.cv.notify_all();
  }
  static void FreeFence(gpointer p, GClosure*) { delete static_cast<std::shared_ptr<Fence>*>(p); }

  std::mutex mu_;
  ObjectRef next_ = 0;                  // guarded by mu_
  std::map<ObjectRef, Object> objects_;  // guarded by mu_
};

class WebKitRuntime final : public WebRuntime {
 public:
  WebKitRuntime(GtkWindow* window, GtkContainer* container, Clock& clock) : window_(window), loop_(clock) {
    // The view's area: an overlay whose main child holds a windowed view, and whose layer above
    // it is the composition target a composition-hosted view is drawn in.
    overlay_ = gtk_overlay_new();
    fixed_ = gtk_fixed_new();
    gtk_container_add(GTK_CONTAINER(overlay_), fixed_);
    if (GTK_IS_BOX(container)) {
      gtk_box_pack_end(GTK_BOX(container), overlay_, TRUE, TRUE, 0);
    } else {
      gtk_container_add(container, overlay_);
    }
    gtk_widget_show(fixed_);
    gtk_widget_show(overlay_);
  }
  ~WebKitRuntime() override {
    *alive_ = false;
    DropView();
    composition_.EndAll();
    if (context_ != nullptr) g_object_unref(context_);
  }
  void EndFences() { composition_.EndAll(); }

  void SetEvents(RuntimeEvents* events) override { events_ = events; }
  MessageLoop& loop() override { return loop_; }

  HRESULT CreateEnvironment(const EnvironmentOptions& options) override {
    if (context_ != nullptr) return kEFail;
    std::string data = options.user_data_folder;
    WebKitWebsiteDataManager* manager = webkit_website_data_manager_new(
        "base-data-directory", (data + "/data").c_str(), "base-cache-directory", (data + "/cache").c_str(), nullptr);
    context_ = webkit_web_context_new_with_website_data_manager(manager);
    g_object_unref(manager);
    WebKitSecurityManager* security = webkit_web_context_get_security_manager(context_);
    webkit_security_manager_register_uri_scheme_as_secure(security, kPrivateScheme);
    webkit_security_manager_register_uri_scheme_as_cors_enabled(security, kPrivateScheme);
    webkit_security_manager_register_uri_scheme_as_display_isolated(security, kPrivateScheme);
    // A scheme's handler cannot be taken back from a context: it reaches this runtime only while
    // the runtime lives, and is refused after.
    webkit_web_context_register_uri_scheme(context_, kPrivateScheme, &WebKitRuntime::OnScheme, new SchemeTarget{this, alive_},
                                           [](gpointer p) { delete static_cast<SchemeTarget*>(p); });
    Post([](WebKitRuntime& self) {
      if (self.events_) self.events_->EnvironmentCompleted(kSOk, true);
    });
    return kSOk;
  }

  HRESULT GetAvailableBrowserVersion(const std::string&, Text* version) override {
    *version = Utf8ToUtf16Lossy(fmt::format("{}.{}.{}", webkit_get_major_version(), webkit_get_minor_version(),
                                            webkit_get_micro_version()));
    return kSOk;
  }

  // Composition hosting stands on the view area's overlay (below).
  HRESULT QueryEnvironment3(bool* found) override {
    *found = true;
    return kSOk;
  }

  HRESULT CreateCoreWebView2Controller(WindowHandle) override {
    if (!NewView()) return kEFail;
    gtk_fixed_put(GTK_FIXED(fixed_), GTK_WIDGET(view_), 0, 0);
    int w = 0, h = 0;
    gtk_window_get_size(window_, &w, &h);
    gtk_widget_set_size_request(GTK_WIDGET(view_), w, h);
    gtk_widget_show(GTK_WIDGET(view_));
    Post([](WebKitRuntime& self) {
      if (self.events_) self.events_->CreateCoreWebView2ControllerCompleted(kSOk, true);
    });
    return kSOk;
  }
  // The view is made outside the window; rooting it in a visual puts it on the screen.
  HRESULT CreateCoreWebView2CompositionController(WindowHandle) override {
    if (!NewView()) return kEFail;
    composition_hosted_ = true;
    int w = 0, h = 0;
    gtk_window_get_size(window_, &w, &h);
    gtk_widget_set_size_request(GTK_WIDGET(view_), w, h);
    gtk_widget_show(GTK_WIDGET(view_));
    Post([](WebKitRuntime& self) {
      if (self.events_) self.events_->CreateCoreWebView2CompositionControllerCompleted(kSOk, true);
    });
    return kSOk;
  }

 private:
  // Makes the view and its content manager, outside any container; false when the environment
  // is missing or a view exists.
  bool NewView() {
    if (context_ == nullptr || view_ != nullptr) return false;
    ucm_ = webkit_user_content_manager_new();
    webkit_user_content_manager_register_script_message_handler_in_world(ucm_, kMessageHandlerName, kBridgeWorld);
    webkit_user_content_manager_register_script_message_handler_in_world(ucm_, kBindingHandlerName, kBridgeWorld);
    g_signal_connect(ucm_, (std::string("script-message-received::") + kBindingHandlerName).c_str(),
                     G_CALLBACK(&WebKitRuntime::OnBindingMessage), this);
    g_signal_connect(ucm_, (std::string("script-message-received::") + kMessageHandlerName).c_str(),
                     G_CALLBACK(&WebKitRuntime::OnScriptMessage), this);
    for (WebKitUserScript* bridge :
         {webkit_user_script_new_for_world(kBridgeWorldScript, WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                           WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, kBridgeWorld, nullptr, nullptr),
          webkit_user_script_new(kBridgePageScript, WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                 WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr)}) {
      webkit_user_content_manager_add_script(ucm_, bridge);
      webkit_user_script_unref(bridge);
    }
    WebKitSettings* settings = webkit_settings_new();
    webkit_settings_set_hardware_acceleration_policy(settings, WEBKIT_HARDWARE_ACCELERATION_POLICY_NEVER);
    webkit_settings_set_javascript_can_open_windows_automatically(settings, TRUE);
    view_ = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context_, "user-content-manager", ucm_,
                                         "settings", settings, nullptr));
    g_object_unref(settings);
    g_signal_connect(view_, "decide-policy", G_CALLBACK(&WebKitRuntime::OnDecidePolicy), this);
    g_signal_connect(view_, "create", G_CALLBACK(&WebKitRuntime::OnCreate), this);
    g_signal_connect(view_, "load-changed", G_CALLBACK(&WebKitRuntime::OnLoadChanged), this);
    g_signal_connect(view_, "load-failed", G_CALLBACK(&WebKitRuntime::OnLoadFailed), this);
    g_signal_connect(view_, "web-process-terminated", G_CALLBACK(&WebKitRuntime::OnTerminated), this);
    g_signal_connect(view_, "permission-request", G_CALLBACK(&WebKitRuntime::OnPermission), this);
    g_signal_connect(view_, "key-press-event", G_CALLBACK(&WebKitRuntime::OnKey), this);
    g_signal_connect(view_, "key-release-event", G_CALLBACK(&WebKitRuntime::OnKeyRelease), this);
    // A key released while the view had no focus, or was not on screen, sends it no release.
    g_signal_connect(view_, "focus-out-event", G_CALLBACK(&WebKitRuntime::OnKeysLost), this);
    g_signal_connect(view_, "unmap", G_CALLBACK(&WebKitRuntime::OnViewUnmapped), this);
    g_signal_connect(view_, "enter-fullscreen", G_CALLBACK(&WebKitRuntime::OnFullScreen), this);
    g_signal_connect(view_, "leave-fullscreen", G_CALLBACK(&WebKitRuntime::OnFullScreen), this);
    g_signal_connect_after(view_, "realize", G_CALLBACK(&WebKitRuntime::OnViewRealized), this);
    // Held while the view moves between containers.
    g_object_ref_sink(view_);
    return true;
  }

  // Lets the view and its content manager go. WebKit may keep its objects past this (a
  // reference of its own, a web process still answering): none of their signals may reach this
  // runtime any more.
  void DropView() {
    if (view_ != nullptr) {
      g_signal_handlers_disconnect_by_data(view_, this);
      gtk_widget_destroy(GTK_WIDGET(view_));
      g_object_unref(view_);
      view_ = nullptr;
    }
    for (auto* scripts : {&bindings_, &page_scripts_}) {
      for (auto& [key, script] : *scripts) webkit_user_script_unref(script);
      scripts->clear();
    }
    if (ucm_ != nullptr) {
      g_signal_handlers_disconnect_by_data(ucm_, this);
      g_object_unref(ucm_);
      ucm_ = nullptr;
    }
    composition_hosted_ = false;
  }

 public:
  HRESULT CreateWebResourceResponse(int32_t status, const std::u16string& reason, const std::u16string&,
                                    std::shared_ptr<RuntimeResponse>* response) override {
    *response = std::make_shared<SchemeResponse>(status, reason);
    return kSOk;
  }

  HRESULT GetClientRect(WindowHandle, Rect* rect) override {
    GtkAllocation a;
    gtk_widget_get_allocation(fixed_, &a);
    *rect = Rect{0, 0, a.width, a.height};
    return kSOk;
  }
  HRESULT GetCoreWebView2(bool* webview) override {
    *webview = view_ != nullptr;
    return kSOk;
  }
  // The scale, monitor-scale and bounds-mode reads a composition-hosted view is sampled with.
  bool HasController3() override { return composition_hosted_; }
  bool HasController4() override { return false; }
  HRESULT PutIsVisible(bool visible) override {
    if (view_ == nullptr) return kEFail;
    gtk_widget_set_visible(GTK_WIDGET(view_), visible);
    return kSOk;
  }
  HRESULT GetIsVisible(bool* visible) override {
    *visible = view_ != nullptr && gtk_widget_get_visible(GTK_WIDGET(view_));
    return kSOk;
  }
  HRESULT GetBounds(Rect* bounds) override {
    *bounds = bounds_;
    return kSOk;
  }
  HRESULT PutBounds(const Rect& b) override {
    if (view_ == nullptr || b.Right < b.Left || b.Bottom < b.Top) return kEInvalidArg;
    bounds_ = b;
    GtkWidget* parent = gtk_widget_get_parent(GTK_WIDGET(view_));
    if (parent != nullptr && GTK_IS_FIXED(parent)) gtk_fixed_move(GTK_FIXED(parent), GTK_WIDGET(view_), b.Left, b.Top);
    gtk_widget_set_size_request(GTK_WIDGET(view_), b.Right - b.Left, b.Bottom - b.Top);
    return kSOk;
  }
  HRESULT GetZoomFactor(double* zoom) override {
    if (view_ == nullptr) return kEFail;
    *zoom = webkit_web_view_get_zoom_level(view_);
    return kSOk;
  }
  HRESULT PutZoomFactor(double zoom) override {
    if (view_ == nullptr || zoom <= 0) return kEInvalidArg;
    webkit_web_view_set_zoom_level(view_, zoom);
    return kSOk;
  }
  HRESULT MoveFocus(uint32_t) override {
    if (view_ == nullptr) return kEFail;
    gtk_widget_grab_focus(GTK_WIDGET(view_));
    return kSOk;
  }
  HRESULT NotifyParentWindowPositionChanged() override { return kSOk; }
  HRESULT PutDefaultBackgroundColor(uint8_t a, uint8_t r, uint8_t g, uint8_t b) override {
    if (view_ == nullptr) return kEFail;
    GdkRGBA rgba{r / 255.0, g / 255.0, b / 255.0, a / 255.0};
    webkit_web_view_set_background_color(view_, &rgba);
    return kSOk;
  }
  HRESULT GetRasterizationScale(double* scale) override {
    *scale = view_ != nullptr ? gtk_widget_get_scale_factor(GTK_WIDGET(view_)) : 1;
    return kSOk;
  }
  HRESULT GetShouldDetectMonitorScaleChanges(bool* detect) override { *detect = true; return kSOk; }
  HRESULT GetBoundsMode(uint32_t* mode) override { *mode = 0; return kSOk; }
  HRESULT PutBoundsMode(uint32_t) override { return kENoInterface; }
  // A composition-hosted view goes (the host falls back to a windowed one); a windowed view
  // stays until the runtime goes.
  HRESULT Close() override {
    if (composition_hosted_) DropView();
    return kSOk;
  }
  uint64_t CommittedDocuments() const override { return documents_; }

  // No page here tells its non-client regions: hit tests are never ready.
  bool HasCompositionController4() override { return false; }
  HRESULT QueryBaseController(bool* found) override {
    *found = composition_hosted_ && view_ != nullptr;
    return kSOk;
  }
  // The view moves into the visual's layer, at its bounds.
  HRESULT PutRootVisualTarget(ObjectRef visual) override {
    GtkWidget* layer = composition_.Widget(visual, Composition::Kind::kVisual);
    if (layer == nullptr || view_ == nullptr || !composition_hosted_) return kEInvalidArg;
    GtkWidget* widget = GTK_WIDGET(view_);
    if (GtkWidget* parent = gtk_widget_get_parent(widget)) gtk_container_remove(GTK_CONTAINER(parent), widget);
    gtk_fixed_put(GTK_FIXED(layer), widget, bounds_.Left, bounds_.Top);
    return kSOk;
  }
  HRESULT SendMouseInput(uint32_t kind, uint32_t keys, uint32_t data, int32_t x, int32_t y) override {
    if (view_ == nullptr || !composition_hosted_) return kEFail;
    return SendMouse(GTK_WIDGET(view_), kind, keys, data, x, y);
  }
  HRESULT GetNonClientRegionAtPoint(int32_t, int32_t, uint32_t*) override { return kENoInterface; }
  // The view sets its own cursor on its window: no change is reported to be drawn by the host.
  HRESULT GetCursor(uint64_t*) override { return kENoInterface; }
  HRESULT GetSystemCursorId(uint32_t*) override { return kENoInterface; }
  HRESULT DCompositionCreateDevice2(ObjectRef* device) override {
    *device = composition_.Add(Composition::Kind::kDevice, nullptr, std::make_shared<Composition::Fence>());
    return kSOk;
  }
  // The one target of the window is its view area's overlay, above the windowed content.
  HRESULT CreateTargetForHwnd(ObjectRef device, WindowHandle, bool topmost, ObjectRef* target) override {
    if (!composition_.DeviceFence(device) || !topmost) return kEInvalidArg;
    if (composition_.HasTarget()) return kEFail;
    *target = composition_.Add(Composition::Kind::kTarget, overlay_, nullptr);
    composition_.SetDeviceTarget(device, overlay_);
    return kSOk;
  }
  HRESULT CreateVisual(ObjectRef device, ObjectRef* visual) override {
    if (!composition_.DeviceFence(device)) return kEInvalidArg;
    GtkWidget* layer = gtk_fixed_new();
    g_object_ref_sink(layer);
    *visual = composition_.Add(Composition::Kind::kVisual, layer, nullptr);
    return kSOk;
  }
  // The visual's layer goes over the overlay's content; the pointer passes through it to what
  // is below (the window routes the chrome's input to the view itself).
  HRESULT SetRoot(ObjectRef target, ObjectRef visual) override {
    GtkWidget* overlay = composition_.Widget(target, Composition::Kind::kTarget);
    GtkWidget* layer = composition_.Widget(visual, Composition::Kind::kVisual);
    if (overlay == nullptr || layer == nullptr) return kEInvalidArg;
    if (gtk_widget_get_parent(layer) == nullptr) {
      gtk_overlay_add_overlay(GTK_OVERLAY(overlay), layer);
      gtk_overlay_set_overlay_pass_through(GTK_OVERLAY(overlay), layer, TRUE);
    }
    gtk_widget_show(layer);
    return kSOk;
  }
  HRESULT Commit(ObjectRef device) override { return composition_.Commit(device); }
  HRESULT WaitForCommitCompletion(ObjectRef device) override { return composition_.Wait(device); }
  void AddRef(ObjectRef object) override { composition_.AddRef(object); }
  void Release(ObjectRef object) override { composition_.Release(object); }

  HRESULT AddHandler(Event event) override {
    if (view_ == nullptr) return kEFail;
    handlers_.insert(event);
    return kSOk;
  }
  HRESULT AddScriptToExecuteOnDocumentCreated(const std::u16string& script, bool with_completion) override {
    if (ucm_ == nullptr) return kEFail;
    std::string source = U8(script);
    WebKitUserScript* s = webkit_user_script_new(source.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                                 WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
    webkit_user_content_manager_add_script(ucm_, s);
    webkit_user_script_unref(s);
    if (with_completion) {
      std::u16string id = Utf8ToUtf16Lossy(fmt::format("user-script-{}", ++scripts_));
      Post([id](WebKitRuntime& self) {
        if (self.events_) self.events_->AddScriptToExecuteOnDocumentCreatedCompleted(kSOk, Text(id));
      });
    }
    return kSOk;
  }
  HRESULT Navigate(const std::u16string& uri) override {
    if (view_ == nullptr) return kEFail;
    webkit_web_view_load_uri(view_, U8(uri).c_str());
    return kSOk;
  }
  HRESULT NavigateToString(const std::u16string& html) override {
    if (view_ == nullptr) return kEFail;
    webkit_web_view_load_html(view_, U8(html).c_str(), nullptr);
    return kSOk;
  }
  HRESULT ExecuteScript(const std::u16string& script) override {
    if (view_ == nullptr) return kEFail;
    std::string source = U8(script);
    webkit_web_view_evaluate_javascript(view_, source.c_str(), static_cast<gssize>(source.size()), nullptr, nullptr,
                                        nullptr, nullptr, nullptr);
    return kSOk;
  }
  HRESULT PostWebMessageAsString(const std::u16string& message) override {
    std::string script = "window.__kivDeliver(";
    json::WriteOptions options;
    options.escape_line_separators = true;
    json::AppendString(script, U8(message), options);
    script += ")";
    return ExecuteScript(Utf8ToUtf16Lossy(script));
  }
  HRESULT OpenDevToolsWindow() override { return kENotImpl; }
  HRESULT Stop() override {
    if (view_ != nullptr) webkit_web_view_stop_loading(view_);
    return kSOk;
  }
  HRESULT AddWebResourceRequestedFilter(const std::u16string&, uint32_t) override { return kSOk; }
  HRESULT GetSettingBool(Setting, bool*) override { return kENoInterface; }
  HRESULT PutSettingBool(Setting, bool) override { return kENoInterface; }
  HRESULT PutIsNonClientRegionSupportEnabled(bool) override { return kENoInterface; }
  bool HasSettings9() override { return false; }
  // The developer-tools stand-in: the methods and events the window shell's request
  // cancellation uses, over the private scheme's own requests (runtime_posix.h). The page's own
  // target is the only one; a call for another session is refused at once.
  HRESULT CallDevToolsProtocolMethod(const std::u16string& session, const std::u16string& method,
                                     const std::u16string& parameters, DevToolsCompletion done) override {
    if (!session.empty() || view_ == nullptr) return kEInvalidArg;
    auto params = json::DecodeStrict(U8(parameters), json::Limits(1 << 20, 16, {json::DepthRule::Scalars::kDoNotCount,
                                                                                 json::DepthRule::Root::kLevel0}));
    if (!params || !params->is_object()) return kEInvalidArg;
    auto text = [&](std::string_view name) {
      const json::Value* v = params->Find(name);
      return v != nullptr && v->is_string() ? *v->if_string() : std::string();
    };
    const std::string name = U8(method);
    std::string result = "{}";
    HRESULT code = kSOk;
    if (name == "Network.enable" || name == "Runtime.enable" || name == "Page.enable" || name == "Target.setAutoAttach") {
      // Nothing to set up: the stand-in reports whenever it has subscribers.
    } else if (name == "Fetch.enable") {
      fetch_patterns_.clear();
      if (const json::Value* patterns = params->Find("patterns"); patterns != nullptr && patterns->is_array()) {
        for (const json::Value& pattern : *patterns->if_array()) {
          const json::Value* url = pattern.Find("urlPattern");
          fetch_patterns_.push_back(url != nullptr && url->is_string() ? *url->if_string() : "*");
        }
      } else {
        fetch_patterns_.push_back("*");
      }
    } else if (name == "Fetch.disable") {
      fetch_patterns_.clear();
      // What is still paused goes on as the page sent it.
      for (auto& entry : std::exchange(paused_, {})) {
        Post([exchange = entry.second](WebKitRuntime& self) { self.Deliver(exchange); });
      }
    } else if (name == "Fetch.continueRequest") {
      auto it = paused_.find(text("requestId"));
      if (it == paused_.end()) {
        code = kEInvalidArg;
      } else {
        std::shared_ptr<Exchange> exchange = it->second;
        paused_.erase(it);
        if (const json::Value* headers = params->Find("headers"); headers != nullptr && headers->is_array()) {
          exchange->headers.emplace();
          for (const json::Value& header : *headers->if_array()) {
            const json::Value* n = header.Find("name");
            const json::Value* v = header.Find("value");
            if (n != nullptr && n->is_string() && v != nullptr && v->is_string()) {
              exchange->headers->emplace_back(*n->if_string(), *v->if_string());
            }
          }
        }
        Post([exchange](WebKitRuntime& self) { self.Deliver(exchange); });
      }
    } else if (name == "Runtime.addBinding") {
      const std::string binding = text("name");
      if (binding.empty()) {
        code = kEInvalidArg;
      } else if (!bindings_.count(binding)) {
        const std::string script = BindingScript(binding);
        bindings_[binding] = AddPageScript(script);
        // The document there now gets it too.
        webkit_web_view_evaluate_javascript(view_, script.c_str(), static_cast<gssize>(script.size()), nullptr, nullptr,
                                            nullptr, nullptr, nullptr);
      }
    } else if (name == "Runtime.removeBinding") {
      if (auto it = bindings_.find(text("name")); it != bindings_.end()) {
        webkit_user_content_manager_remove_script(ucm_, it->second);
        webkit_user_script_unref(it->second);
        bindings_.erase(it);
      }
    } else if (name == "Page.addScriptToEvaluateOnNewDocument") {
      std::string id = std::to_string(++page_script_ids_);
      page_scripts_[id] = AddPageScript(text("source"));
      result = "{\"identifier\":" + JSONText(id) + "}";
    } else if (name == "Page.removeScriptToEvaluateOnNewDocument") {
      if (auto it = page_scripts_.find(text("identifier")); it != page_scripts_.end()) {
        webkit_user_content_manager_remove_script(ucm_, it->second);
        webkit_user_script_unref(it->second);
        page_scripts_.erase(it);
      }
    } else {
      code = kENotImpl;  // as the protocol answers a method it does not have
    }
    Post([done = std::move(done), code, result](WebKitRuntime&) {
      if (code < 0) done(code, std::nullopt);
      else done(code, Utf8ToUtf16Lossy(result));
    });
    return kSOk;
  }
  HRESULT AddDevToolsProtocolEventReceived(const std::u16string& event, DevToolsEventHandler handler,
                                           int64_t* token) override {
    *token = ++devtools_tokens_;
    devtools_handlers_.push_back({*token, U8(event), std::move(handler)});
    return kSOk;
  }
  HRESULT RemoveDevToolsProtocolEventReceived(const std::u16string&, int64_t token) override {
    std::erase_if(devtools_handlers_, [token](const DevToolsSubscriber& s) { return s.token == token; });
    return kSOk;
  }

 private:
  bool Wants(Event e) const { return events_ != nullptr && handlers_.count(e) != 0; }

  struct DevToolsSubscriber {
    int64_t token;
    std::string event;
    DevToolsEventHandler handler;
  };
  // Hands a stand-in event to its subscribers, on the UI thread.
  void Emit(const std::string& event, const std::string& parameters) {
    std::vector<DevToolsEventHandler> handlers;
    for (const DevToolsSubscriber& s : devtools_handlers_) {
      if (s.event == event) handlers.push_back(s.handler);
    }
    for (const auto& handler : handlers) {
      StandInEvent args(parameters);
      handler(&args);
    }
  }
  std::string NetworkID(uint64_t network) const { return JSONText(std::to_string(network)); }

  // A page-world script of the top frame, run at the start of each new document.
  WebKitUserScript* AddPageScript(const std::string& source) {
    WebKitUserScript* script = webkit_user_script_new(source.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                                      WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
    webkit_user_content_manager_add_script(ucm_, script);
    return script;
  }

  // The held request goes to the host, as it would without any pausing.
  void Deliver(const std::shared_ptr<Exchange>& exchange) {
    if (exchange->request == nullptr) return;
    if (!Wants(Event::kWebResourceRequested)) {
      exchange->Fail();
      return;
    }
    {
      SchemeArgs args(exchange);
      events_->WebResourceRequested(&args);
    }
    // Not deferred: answered at once with whatever response was put (500 when none).
    if (!exchange->deferred) exchange->Answer();
  }

  // A request answered or ended: the protocol's end of its load.
  void Ended(uint64_t network, bool failed) {
    held_.erase(network);
    if (failed) {
      Emit("Network.loadingFailed", "{\"requestId\":" + NetworkID(network) +
                                        ",\"errorText\":\"net::ERR_ABORTED\",\"canceled\":true}");
    } else {
      Emit("Network.loadingFinished", "{\"requestId\":" + NetworkID(network) + "}");
    }
  }

  // A new top document: the requests of the documents before it that are still held were
  // abandoned by the view with them, and end with an error; their scripts' context is gone.
  void DocumentReplaced() {
    std::vector<std::shared_ptr<Exchange>> abandoned;
    for (const auto& [network, weak] : held_) {
      if (auto exchange = weak.lock(); exchange && exchange->document < documents_) abandoned.push_back(exchange);
    }
    for (const auto& exchange : abandoned) {
      std::erase_if(paused_, [&](const auto& entry) { return entry.second == exchange; });
      exchange->Fail();
    }
    if (documents_ > 1) {
      Emit("Runtime.executionContextDestroyed", "{\"executionContextId\":" + std::to_string(documents_ - 1) + "}");
    }
  }

  static void OnBindingMessage(WebKitUserContentManager*, WebKitJavascriptResult* result, gpointer p) {
    auto* self = static_cast<WebKitRuntime*>(p);
    JSCValue* value = webkit_javascript_result_get_js_value(result);
    if (!jsc_value_is_string(value)) return;
    char* text = jsc_value_to_string(value);
    auto call = json::DecodeStrict(text, json::Limits(1 << 20, 2, {json::DepthRule::Scalars::kCount,
                                                                   json::DepthRule::Root::kLevel0}));
    g_free(text);
    if (!call || !call->is_array() || call->if_array()->size() != 2) return;
    const json::Value& name = (*call->if_array())[0];
    const json::Value& payload = (*call->if_array())[1];
    if (!name.is_string() || !payload.is_string() || !self->bindings_.count(*name.if_string())) return;
    self->Emit("Runtime.bindingCalled", "{\"name\":" + JSONText(*name.if_string()) + ",\"payload\":" +
                                            JSONText(*payload.if_string()) + ",\"executionContextId\":" +
                                            std::to_string(self->documents_) + "}");
  }

  // Runs fn on a later turn of the main loop, unless the runtime is gone by then.
  void Post(std::function<void(WebKitRuntime&)> fn) {
    struct Call {
      std::shared_ptr<bool> alive;
      WebKitRuntime* self;
      std::function<void(WebKitRuntime&)> fn;
    };
    g_idle_add_full(G_PRIORITY_DEFAULT, [](gpointer p) -> gboolean {
      auto* call = static_cast<Call*>(p);
      if (*call->alive) call->fn(*call->self);
      return G_SOURCE_REMOVE;
    }, new Call{alive_, this, std::move(fn)}, [](gpointer p) { delete static_cast<Call*>(p); });
  }

  static void OnScriptMessage(WebKitUserContentManager*, WebKitJavascriptResult* result, gpointer p) {
    auto* self = static_cast<WebKitRuntime*>(p);
    if (!self->Wants(Event::kWebMessageReceived) || self->view_ == nullptr) return;
    // The source is the posting document's address as the bridge's own world reads it, never
    // what the page claims.
    PageMessage message(webkit_javascript_result_get_js_value(result));
    self->events_->MessageReceived(&message);
  }

  static gboolean OnDecidePolicy(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type,
                                 gpointer p) {
    auto* self = static_cast<WebKitRuntime*>(p);
    // A navigation's decision does not tell its frame (the action names only a link's or a form's
    // target): every navigation starts as the top document's, and one of another frame is caught
    // at its response, which does tell, before its document is loaded.
    if (type == WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION) {
      if (!self->Wants(Event::kNavigationStarting)) return FALSE;
      WebKitNavigationAction* action =
          webkit_navigation_policy_decision_get_navigation_action(WEBKIT_NAVIGATION_POLICY_DECISION(decision));
      WebKitURIRequest* request = webkit_navigation_action_get_request(action);
      Navigation nav(U16(webkit_uri_request_get_uri(request)), webkit_navigation_action_is_redirect(action) != 0,
                     ++self->navigations_);
      self->events_->NavigationStarting(&nav);
      if (nav.cancelled) webkit_policy_decision_ignore(decision);
      else webkit_policy_decision_use(decision);
      return TRUE;
    }
    if (type == WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION) {
      NewWindow w;
      if (self->Wants(Event::kNewWindowRequested)) self->events_->NewWindowRequested(&w);
      // No window is ever opened by a page: "create" answers none either way.
      webkit_policy_decision_ignore(decision);
      return TRUE;
    }
    if (type == WEBKIT_POLICY_DECISION_TYPE_RESPONSE) {
      auto* response = WEBKIT_RESPONSE_POLICY_DECISION(decision);
      if (webkit_response_policy_decision_is_main_frame_main_resource(response)) return FALSE;
      if (!self->Wants(Event::kFrameNavigationStarting)) return FALSE;
      WebKitURIRequest* request = webkit_response_policy_decision_get_request(response);
      Navigation nav(U16(webkit_uri_request_get_uri(request)), false, ++self->navigations_);
      self->events_->FrameNavigationStarting(&nav);
      if (nav.cancelled) webkit_policy_decision_ignore(decision);
      else webkit_policy_decision_use(decision);
      return TRUE;
    }
    return FALSE;
  }

  // window.open without a decision of its own arrives here; no page ever gets a window.
  static GtkWidget* OnCreate(WebKitWebView*, WebKitNavigationAction*, gpointer p) {
    auto* self = static_cast<WebKitRuntime*>(p);
    NewWindow w;
    if (self->Wants(Event::kNewWindowRequested)) self->events_->NewWindowRequested(&w);
    return nullptr;
  }

  static void OnLoadChanged(WebKitWebView*, WebKitLoadEvent event, gpointer p) {
    auto* self = static_cast<WebKitRuntime*>(p);
    if (event == WEBKIT_LOAD_STARTED) self->load_failed_ = false;
    if (event == WEBKIT_LOAD_COMMITTED) {
      ++self->documents_;
      self->DocumentReplaced();
    }
    if (event != WEBKIT_LOAD_FINISHED || !self->Wants(Event::kNavigationCompleted)) return;
    Completed c;
    c.success = !self->load_failed_;
    self->events_->NavigationCompleted(&c);
  }

  static gboolean OnLoadFailed(WebKitWebView*, WebKitLoadEvent, gchar*, GError*, gpointer p) {
    static_cast<WebKitRuntime*>(p)->load_failed_ = true;
    return FALSE;
  }

  static void OnTerminated(WebKitWebView*, WebKitWebProcessTerminationReason, gpointer p) {
    auto* self = static_cast<WebKitRuntime*>(p);
    if (!self->Wants(Event::kProcessFailed)) return;
    Terminated t;
    self->events_->ProcessFailed(&t);
  }

  static gboolean OnPermission(WebKitWebView*, WebKitPermissionRequest* request, gpointer p) {
    auto* self = static_cast<WebKitRuntime*>(p);
    Permission perm;
    if (WEBKIT_IS_GEOLOCATION_PERMISSION_REQUEST(request)) perm.kind = 3;
    else if (WEBKIT_IS_NOTIFICATION_PERMISSION_REQUEST(request)) perm.kind = 4;
    else if (WEBKIT_IS_USER_MEDIA_PERMISSION_REQUEST(request)) perm.kind = 2;
    else if (WEBKIT_IS_CLIPBOARD_PERMISSION_REQUEST(request)) perm.kind = 6;
    if (self->Wants(Event::kPermissionRequested)) self->events_->PermissionRequested(&perm);
    if (perm.state == 1) webkit_permission_request_allow(request);
    else webkit_permission_request_deny(request);  // the default state denies, as WebKit would
    return TRUE;
  }

  static gboolean OnKey(GtkWidget*, GdkEventKey* event, gpointer p) {
    auto* self = static_cast<WebKitRuntime*>(p);
    bool repeat = !self->keys_down_.insert(event->hardware_keycode).second;
    if (!self->Wants(Event::kAcceleratorKeyPressed)) return FALSE;
    Key key;
    key.kind = (event->state & GDK_MOD1_MASK) ? 2 : 0;
    key.key = VirtualKey(event->keyval);
    key.was_down = repeat;
    self->events_->AcceleratorKeyPressed(&key);
    return key.handled ? TRUE : FALSE;
  }

  static gboolean OnKeyRelease(GtkWidget*, GdkEventKey* event, gpointer p) {
    static_cast<WebKitRuntime*>(p)->keys_down_.erase(event->hardware_keycode);
    return FALSE;
  }

  static gboolean OnKeysLost(GtkWidget*, GdkEvent*, gpointer p) {
    static_cast<WebKitRuntime*>(p)->keys_down_.clear();
    return FALSE;
  }
  // A composition-hosted view takes no pointer input of its own (its layer's window passes it on,
  // but not what falls on a child window such as the view's): only what is sent to it.
  static void OnViewRealized(GtkWidget* view, gpointer p) {
    if (static_cast<WebKitRuntime*>(p)->composition_hosted_) gdk_window_set_pass_through(gtk_widget_get_window(view), TRUE);
  }
  static void OnViewUnmapped(GtkWidget*, gpointer p) { static_cast<WebKitRuntime*>(p)->keys_down_.clear(); }

  static gboolean OnFullScreen(WebKitWebView*, gpointer p) {
    auto* self = static_cast<WebKitRuntime*>(p);
    // Reported after the change, as the runtime reports it; the window shell sizes the window.
    self->Post([](WebKitRuntime& s) {
      if (s.Wants(Event::kContainsFullScreenElementChanged)) s.events_->ContainsFullScreenElementChanged();
    });
    return FALSE;
  }

  struct SchemeTarget {
    WebKitRuntime* self;
    std::shared_ptr<bool> alive;
  };
  static void OnScheme(WebKitURISchemeRequest* request, gpointer p) {
    auto* target = static_cast<SchemeTarget*>(p);
    WebKitRuntime* self = *target->alive ? target->self : nullptr;
    // The window is the request's view, never something the page says.
    if (self == nullptr || webkit_uri_scheme_request_get_web_view(request) != self->view_ ||
        !self->Wants(Event::kWebResourceRequested)) {
      GError* err = g_error_new_literal(G_IO_ERROR, G_IO_ERROR_PERMISSION_DENIED, "refused");
      webkit_uri_scheme_request_finish_error(request, err);
      g_error_free(err);
      return;
    }
    auto exchange = std::make_shared<Exchange>();
    exchange->request = WEBKIT_URI_SCHEME_REQUEST(g_object_ref(request));
    exchange->network = ++self->networks_;
    exchange->document = self->documents_;
    exchange->ended = [self, alive = self->alive_](uint64_t network, bool failed) {
      if (*alive) self->Ended(network, failed);
    };
    self->held_[exchange->network] = exchange;
    std::string uri = webkit_uri_scheme_request_get_uri(request);
    std::string fragment;
    if (size_t hash = uri.find('#'); hash != std::string::npos) fragment = uri.substr(hash), uri.resize(hash);
    self->Emit("Network.requestWillBeSent", "{\"requestId\":" + self->NetworkID(exchange->network) + "}");
    bool paused = false;
    for (const std::string& pattern : self->fetch_patterns_) paused |= MatchesURLPattern(pattern, uri);
    if (!paused) {
      self->Deliver(exchange);
      return;
    }
    // Held until the subscriber resumes it, with the headers the page sent.
    std::string id = "interception-" + std::to_string(exchange->network);
    self->paused_[id] = exchange;
    std::string headers;
    if (SoupMessageHeaders* h = webkit_uri_scheme_request_get_http_headers(request)) {
      SoupMessageHeadersIter it;
      soup_message_headers_iter_init(&it, h);
      const char* name = nullptr;
      const char* value = nullptr;
      while (soup_message_headers_iter_next(&it, &name, &value)) {
        if (!headers.empty()) headers += ',';
        headers += JSONText(name) + ":" + JSONText(value);
      }
    }
    const char* method = webkit_uri_scheme_request_get_http_method(request);
    self->Emit("Fetch.requestPaused",
               "{\"requestId\":" + JSONText(id) + ",\"networkId\":" + self->NetworkID(exchange->network) +
                   ",\"request\":{\"url\":" + JSONText(uri) + ",\"urlFragment\":" + JSONText(fragment) +
                   ",\"method\":" + JSONText(method != nullptr ? method : "GET") + ",\"headers\":{" + headers + "}}}");
  }

  GtkWindow* window_;
  GtkWidget* overlay_ = nullptr;
  GtkWidget* fixed_ = nullptr;
  Composition composition_;
  bool composition_hosted_ = false;
  GtkLoop loop_;
  RuntimeEvents* events_ = nullptr;
  WebKitWebContext* context_ = nullptr;
  WebKitUserContentManager* ucm_ = nullptr;
  WebKitWebView* view_ = nullptr;
  std::set<Event> handlers_;
  std::set<guint16> keys_down_;
  Rect bounds_;
  uint64_t navigations_ = 0;
  uint64_t documents_ = 0;
  int scripts_ = 0;
  bool load_failed_ = false;
  // The developer-tools stand-in.
  std::vector<DevToolsSubscriber> devtools_handlers_;
  int64_t devtools_tokens_ = 0;
  std::vector<std::string> fetch_patterns_;                     // empty: nothing is paused
  std::map<std::string, std::shared_ptr<Exchange>> paused_;     // by interception id
  std::map<uint64_t, std::weak_ptr<Exchange>> held_;            // unanswered, by network id
  uint64_t networks_ = 0;
  std::map<std::string, WebKitUserScript*> bindings_;           // by name
  std::map<std::string, WebKitUserScript*> page_scripts_;       // by identifier
  int page_script_ids_ = 0;
  std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
};

}  // namespace

std::unique_ptr<MessageLoop> NewGLibMessageLoop(Clock& clock) { return std::make_unique<GtkLoop>(clock); }

void SetSchemeBodyLoopEnded(bool ended) {
  std::vector<std::function<void()>> abandons;
  {
    std::lock_guard loop(body_loop_mu);
    body_loop_ended = ended;
    if (ended) abandons = body_read_abandons;
  }
  for (auto& abandon : abandons) abandon();
}

bool RunWaitingSchemeBodyReads() { return BodyStream::RunWaiting(); }

std::shared_ptr<RuntimeStream> NewSchemeBodyStream(void* g_input_stream) {
  return std::make_shared<BodyStream>(static_cast<GInputStream*>(g_input_stream));
}

void EndCompositionFences(WebRuntime& runtime) {
  if (auto* webkit = dynamic_cast<WebKitRuntime*>(&runtime)) webkit->EndFences();
}

std::unique_ptr<WebRuntime> NewWebKitRuntime(void* gtk_window, Clock& clock) {
  return std::make_unique<WebKitRuntime>(GTK_WINDOW(gtk_window), GTK_CONTAINER(gtk_window), clock);
}

std::unique_ptr<WebRuntime> NewWebKitRuntime(void* gtk_window, void* container, Clock& clock) {
  return std::make_unique<WebKitRuntime>(GTK_WINDOW(gtk_window), GTK_CONTAINER(container), clock);
}

}  // namespace kiv::shell::webview

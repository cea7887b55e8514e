#include "shell/application/request_cancellation.h"

#include <fmt/format.h>

#include <algorithm>
#include <cctype>

#include "base/encoding/casefold.h"
#include "base/json/json.h"
#include "base/json/lenient.h"
#include "shell/webview/chromium.h"

namespace kiv::shell::application {

namespace {

std::string Quote(std::string_view text) {
  std::string out;
  json::AppendString(out, text, json::WriteOptions{});
  return out;
}

struct RequestIDParams {
  std::string requestId;
  static const json::LenientMembers<RequestIDParams>& Members() {
    static const json::LenientMembers<RequestIDParams> table{json::Plain<&RequestIDParams::requestId>("requestId")};
    return table;
  }
};

struct PausedRequest {
  std::map<std::string, std::string> headers;
  std::string URLFragment;
  static const json::LenientMembers<PausedRequest>& Members() {
    static const json::LenientMembers<PausedRequest> table{json::Plain<&PausedRequest::headers>("headers"),
                                                           json::Plain<&PausedRequest::URLFragment>("urlFragment")};
    return table;
  }
};

struct PausedWebRequest {
  std::string requestId;
  std::string NetworkID;
  PausedRequest request;
  static const json::LenientMembers<PausedWebRequest>& Members() {
    static const json::LenientMembers<PausedWebRequest> table{json::Plain<&PausedWebRequest::requestId>("requestId"),
                                                              json::Plain<&PausedWebRequest::NetworkID>("networkId"),
                                                              json::Plain<&PausedWebRequest::request>("request")};
    return table;
  }
};

struct BindingCall {
  std::string name;
  std::string payload;
  int64_t ExecutionContextId = 0;
  static const json::LenientMembers<BindingCall>& Members() {
    static const json::LenientMembers<BindingCall> table{
        json::Plain<&BindingCall::name>("name"), json::Plain<&BindingCall::payload>("payload"),
        json::Plain<&BindingCall::ExecutionContextId>("executionContextId")};
    return table;
  }
};

struct KeepaliveReport {
  std::string ID;
  std::string State;
  static const json::LenientMembers<KeepaliveReport>& Members() {
    static const json::LenientMembers<KeepaliveReport> table{json::Plain<&KeepaliveReport::ID>("ID"),
                                                             json::Plain<&KeepaliveReport::State>("State")};
    return table;
  }
};

struct TargetParams {
  std::string sessionId;
  static const json::LenientMembers<TargetParams>& Members() {
    static const json::LenientMembers<TargetParams> table{json::Plain<&TargetParams::sessionId>("sessionId")};
    return table;
  }
};

struct ContextDestroyed {
  int64_t ExecutionContextId = 0;
  static const json::LenientMembers<ContextDestroyed>& Members() {
    static const json::LenientMembers<ContextDestroyed> table{
        json::Plain<&ContextDestroyed::ExecutionContextId>("executionContextId")};
    return table;
  }
};

struct ScriptRegistration {
  std::string identifier;
  static const json::LenientMembers<ScriptRegistration>& Members() {
    static const json::LenientMembers<ScriptRegistration> table{
        json::Plain<&ScriptRegistration::identifier>("identifier")};
    return table;
  }
};

constexpr std::string_view kAddScript = "Page.addScriptToEvaluateOnNewDocument";

class ChromiumDevTools final : public RequestCancellationDevTools {
 public:
  explicit ChromiumDevTools(webview::Chromium& host) : host_(host) {}
  Status CallDevTools(const std::string& method, const std::string& parameters, Done done) override {
    return host_.CallDevTools(method, parameters, std::move(done));
  }
  Status CallDevToolsForSession(const std::string& session_id, const std::string& method,
                                const std::string& parameters, Done done) override {
    return host_.CallDevToolsForSession(session_id, method, parameters, std::move(done));
  }
  Result<std::function<Status()>> OnDevTools(const std::string& event_name, Handler handler) override {
    return host_.OnDevTools(event_name, std::move(handler));
  }

 private:
  webview::Chromium& host_;
};

}  // namespace

std::shared_ptr<RequestCancellationDevTools> ChromiumRequestCancellationDevTools(webview::Chromium& host) {
  return std::make_shared<ChromiumDevTools>(host);
}

const std::vector<std::string>& RequestCancellationEvents() {
  static const std::vector<std::string> events{
      "Network.requestWillBeSent", "Runtime.bindingCalled",  "Runtime.executionContextDestroyed",
      "Runtime.executionContextsCleared", "Fetch.requestPaused", "Network.loadingFailed",
      "Network.loadingFinished",   "Target.attachedToTarget", "Target.detachedFromTarget"};
  return events;
}

std::string KeepaliveMarkingScript(std::string_view scheme, std::string_view host) {
  // Runs before any page or worker script. Only keepalive fetches to the virtual origin are
  // rewritten; every other call reaches the native fetch unchanged.
  return fmt::format(R"JS((() => {{
  const binding = globalThis[{binding}];
  const nativeFetch = globalThis.fetch;
  if (typeof binding !== "function" || typeof nativeFetch !== "function") return;
  const report = (id, state) => {{
    try {{ binding(JSON.stringify({{ ID: id, State: state }})); }} catch (e) {{}}
  }};
  // randomUUID needs a secure context; the same version-4 form from random bytes otherwise.
  const newID = () => {{
    if (typeof crypto.randomUUID === "function") return crypto.randomUUID();
    const b = crypto.getRandomValues(new Uint8Array(16));
    b[6] = (b[6] & 0x0f) | 0x40;
    b[8] = (b[8] & 0x3f) | 0x80;
    const h = Array.from(b, (x) => x.toString(16).padStart(2, "0")).join("");
    return h.slice(0, 8) + "-" + h.slice(8, 12) + "-" + h.slice(12, 16) + "-" + h.slice(16, 20) + "-" + h.slice(20);
  }};
  const flagged = (input, init) =>
    (init != null && init.keepalive === true) ||
    (typeof Request === "function" && input instanceof Request && input.keepalive === true);
  globalThis.fetch = function (input, init) {{
    if (!flagged(input, init)) return nativeFetch.apply(this, arguments);
    let request;
    let url;
    try {{
      request = new Request(input, init);
      url = new URL(request.url);
    }} catch (e) {{
      return nativeFetch.apply(this, arguments);
    }}
    if (!request.keepalive || request.signal.aborted || url.protocol !== {scheme} || url.hostname !== {host}) {{
      return nativeFetch.call(globalThis, request);
    }}
    const id = newID();
    url.hash = url.hash.slice(1) + {marker} + id;
    report(id, "start");
    const signal = request.signal;
    const onAbort = () => report(id, "abort");
    signal.addEventListener("abort", onAbort);
    const body = request.method === "GET" || request.method === "HEAD" ? Promise.resolve(undefined) : request.arrayBuffer();
    return body.then((bytes) => nativeFetch.call(globalThis, url.toString(), {{
      method: request.method, headers: request.headers, body: bytes, mode: request.mode,
      credentials: request.credentials, cache: request.cache, redirect: request.redirect,
      referrer: request.referrer, referrerPolicy: request.referrerPolicy, integrity: request.integrity,
      keepalive: true, signal,
    }})).then((response) => {{
      signal.removeEventListener("abort", onAbort);
      report(id, "end");
      return response;
    }}, (error) => {{
      signal.removeEventListener("abort", onAbort);
      report(id, signal.aborted ? "abort" : "failed");
      throw error;
    }});
  }};
}})();
)JS",
                     fmt::arg("binding", Quote(kKeepaliveBinding)), fmt::arg("scheme", Quote(std::string(scheme) + ":")),
                     fmt::arg("host", Quote(host)), fmt::arg("marker", Quote(kKeepaliveMarker)));
}

RequestCancellation::RequestCancellation(std::shared_ptr<RequestCancellationDevTools> devtools, const Context& parent,
                                         RequestCancellationOptions options)
    : chromium_(std::move(devtools)), options_(std::move(options)) {
  auto [ctx, cancel] = WithCancel(parent);
  cancel_.emplace(std::move(cancel));
  tracker_ = std::make_unique<webview::RequestTracker>(ctx);
}

std::shared_ptr<RequestCancellation> RequestCancellation::Start(std::shared_ptr<RequestCancellationDevTools> devtools,
                                                                const Context& parent,
                                                                RequestCancellationOptions options,
                                                                std::function<void()> next) {
  auto self = std::make_shared<RequestCancellation>(std::move(devtools), parent, std::move(options));
  auto proceed = [weak = std::weak_ptr<RequestCancellation>(self), next](const std::optional<Error>& err) {
    auto me = weak.lock();
    if (!me || me->closed_) return;
    if (err) {
      me->report(Error::Describe("Windows request cancellation unavailable: ", *err));
      me->Close();
    }
    if (me->options_.window_destroyed && me->options_.window_destroyed()) return;
    if (next) next();
  };
  Status subscribed = self->subscribe();
  if (!subscribed) {
    proceed(subscribed.error());
    return self;
  }
  self->enableSession("", proceed);
  return self;
}

void RequestCancellation::report(const Error& err) {
  if (options_.report) options_.report(err);
}

Status RequestCancellation::subscribe() {
  for (const std::string& name : RequestCancellationEvents()) {
    auto unsubscribe = chromium_->OnDevTools(
        name, [weak = weak_from_this(), name](const std::string& session, const std::string& params,
                                              const std::optional<Error>& err) {
          if (auto me = weak.lock()) me->deliver(name, session, params, err);
        });
    if (!unsubscribe) return Fail(unsubscribe.error());
    unsubscribe_.push_back(std::move(*unsubscribe));
  }
  return Ok();
}

void RequestCancellation::enableSession(const std::string& session, Completion done) {
  const std::string script = KeepaliveMarkingScript(options_.scheme, options_.host);
  std::vector<Command> commands{{"Network.enable", "{}"},
                                {"Runtime.enable", "{}"},
                                {"Runtime.addBinding", "{\"name\":" + Quote(kKeepaliveBinding) + "}"}};
  if (session.empty()) {
    const std::string origin = options_.scheme + "://" + options_.host;
    commands.push_back({"Page.enable", "{}"});
    commands.push_back({std::string(kAddScript), "{\"source\":" + Quote(script) + "}"});
    commands.push_back({"Fetch.enable", "{\"patterns\":[{\"urlPattern\":" + Quote(origin + "/*") +
                                            ",\"requestStage\":\"Request\"},{\"urlPattern\":" +
                                            Quote(origin + ":*/*") + ",\"requestStage\":\"Request\"}]}"});
  } else {
    commands.push_back({"Runtime.evaluate", "{\"expression\":" + Quote(script) + "}"});
  }
  commands.push_back({"Target.setAutoAttach", "{\"autoAttach\":true,\"waitForDebuggerOnStart\":true,\"flatten\":true}"});
  configure(session, std::move(commands), 0, std::move(done));
}

void RequestCancellation::configure(const std::string& session, std::vector<Command> commands, size_t next,
                                    Completion done) {
  if (next >= commands.size()) {
    done(std::nullopt);
    return;
  }
  const Command& command = commands[next];
  std::string method = command.method;
  std::string params = command.params;
  call(session, method, params,
       [weak = weak_from_this(), session, commands = std::move(commands), next, done](const std::optional<Error>& err) {
         if (err) {
           done(err);
           return;
         }
         if (auto me = weak.lock()) me->configure(session, commands, next + 1, done);
       });
}

void RequestCancellation::call(const std::string& session, const std::string& method, const std::string& params,
                               Completion done) {
  if (closed_) return;
  auto reply = [weak = weak_from_this(), method, done](const std::string& result, const std::optional<Error>& got) {
    auto me = weak.lock();
    if (!me) return;
    std::optional<Error> err = got;
    if (!err && method == kAddScript) {
      ScriptRegistration registration;
      Status read = json::DecodeLenient(result, registration);
      if (read) {
        me->script_id_ = registration.identifier;
      } else {
        err = read.error();
      }
    }
    if (me->closed_) return;
    if (done) done(err);
  };
  Status sent = chromium_->CallDevToolsForSession(session, method, params, std::move(reply));
  if (!sent && done) done(sent.error());
}

void RequestCancellation::deliver(const std::string& event_name, const std::string& session, const std::string& params,
                                  const std::optional<Error>& err) {
  if (closed_) return;
  Status result = err ? Status(Fail(*err)) : event(session, event_name, params);
  if (!result) report(Error::Describe(fmt::format("Windows request cancellation ({}): ", event_name), result.error()));
}

Status RequestCancellation::event(const std::string& session, const std::string& name, const std::string& params) {
  if (name == "Fetch.requestPaused") return resumeRequest(session, params);
  if (name == "Runtime.bindingCalled") return keepaliveEvent(session, params);
  if (name == "Target.attachedToTarget" || name == "Target.detachedFromTarget") return targetEvent(name, params);
  if (name == "Runtime.executionContextsCleared") {
    retireKeepalives(session, std::nullopt);
    return Ok();
  }
  if (name == "Runtime.executionContextDestroyed") {
    ContextDestroyed destroyed;
    Status read = json::DecodeLenient(params, destroyed);
    if (!read) return read;
    retireKeepalives(session, destroyed.ExecutionContextId);
    return Ok();
  }
  RequestIDParams request;
  Status read = json::DecodeLenient(params, request);
  if (!read) return read;
  if (name == "Network.requestWillBeSent") {
    if (!session.empty()) owners_[request.requestId] = session;
    return Ok();
  }
  tracker_->Cancel(request.requestId);
  owners_.erase(request.requestId);
  return Ok();
}

Status RequestCancellation::resumeRequest(const std::string& session, const std::string& params) {
  PausedWebRequest paused;
  Status read = json::DecodeLenient(params, paused);
  if (!read) return read;
  if (paused.requestId.empty()) return Fail(Error::New("missing Fetch request ID"));
  std::string token = requestToken(paused.NetworkID, paused.request.URLFragment);
  std::string headers = "[";
  auto add = [&headers](std::string_view name, std::string_view value) {
    if (headers.size() > 1) headers += ',';
    headers += "{\"name\":" + Quote(name) + ",\"value\":" + Quote(value) + "}";
  };
  for (const auto& [name, value] : paused.request.headers) {
    if (!encoding::EqualAsciiFold(name, webview::kRequestIdHeader)) add(name, value);
  }
  if (!token.empty()) add(webview::kRequestIdHeader, token);
  headers += "]";
  std::string network_id = paused.NetworkID;
  call(session, "Fetch.continueRequest", "{\"requestId\":" + Quote(paused.requestId) + ",\"headers\":" + headers + "}",
       [weak = weak_from_this(), network_id](const std::optional<Error>& err) {
         auto me = weak.lock();
         if (!me || !err) return;
         me->tracker_->Cancel(network_id);
         me->report(Error::Describe("Resuming Windows asset request: ", *err));
       });
  return Ok();
}

std::string RequestCancellation::requestToken(const std::string& network_id, const std::string& fragment) {
  size_t at = fragment.rfind(kKeepaliveMarker);
  if (at != std::string::npos) {
    std::string token = tracker_->Token("keepalive:" + fragment.substr(at + kKeepaliveMarker.size()));
    return token.empty() ? std::string(kCancelledKeepalive) : token;
  }
  return tracker_->Start(network_id);
}

Status RequestCancellation::keepaliveEvent(const std::string& session, const std::string& params) {
  BindingCall binding;
  Status read = json::DecodeLenient(params, binding);
  if (!read) return read;
  if (binding.name != kKeepaliveBinding) return Ok();
  KeepaliveReport keepalive;
  read = json::DecodeLenient(binding.payload, keepalive);
  if (!read) return read;
  if (keepalive.ID.size() != 36) return Fail(Error::New("invalid keepalive request identity"));
  const std::string key = "keepalive:" + keepalive.ID;
  if (keepalive.State == "start") {
    if (!tracker_->StartKeepalive(key).empty()) keepalive_owners_[key] = {session, binding.ExecutionContextId};
  } else if (keepalive.State == "end" || keepalive.State == "abort") {
    tracker_->Cancel(key);
    keepalive_owners_.erase(key);
  } else if (keepalive.State == "failed") {
    tracker_->FailKeepalive(key);
    keepalive_owners_.erase(key);
  } else {
    return Fail(Error::New("invalid keepalive request state"));
  }
  return Ok();
}

void RequestCancellation::retireKeepalives(const std::string& session, std::optional<int64_t> context) {
  for (auto it = keepalive_owners_.begin(); it != keepalive_owners_.end();) {
    if (it->second.session == session && (!context || it->second.context == *context)) {
      tracker_->FailKeepalive(it->first);
      it = keepalive_owners_.erase(it);
    } else {
      ++it;
    }
  }
}

Status RequestCancellation::targetEvent(const std::string& name, const std::string& params) {
  TargetParams target;
  Status read = json::DecodeLenient(params, target);
  if (!read) return read;
  if (target.sessionId.empty()) return Fail(Error::New("missing target session ID"));
  const std::string session = target.sessionId;
  if (name == "Target.detachedFromTarget") {
    retireKeepalives(session, std::nullopt);
    for (auto it = owners_.begin(); it != owners_.end();) {
      if (it->second == session) {
        tracker_->Cancel(it->first);
        it = owners_.erase(it);
      } else {
        ++it;
      }
    }
    return Ok();
  }
  enableSession(session, [weak = weak_from_this(), session](const std::optional<Error>& err) {
    auto me = weak.lock();
    if (!me) return;
    if (err) me->report(Error::Describe("Worker request cancellation setup: ", *err));
    me->call(session, "Runtime.runIfWaitingForDebugger", "{}", [weak, session](const std::optional<Error>& resumed) {
      auto again = weak.lock();
      if (!again || !resumed) return;
      again->report(Error::Describe("Resuming attached WebView target: ", *resumed));
      again->call("", "Target.detachFromTarget", "{\"sessionId\":" + Quote(session) + "}", nullptr);
    });
  });
  return Ok();
}

void RequestCancellation::Close() {
  if (closed_) return;
  closed_ = true;
  tracker_->Close();
  if (cancel_) (*cancel_)();
  auto ignore = [](const std::string&, const std::optional<Error>&) {};
  if (!script_id_.empty()) {
    (void)chromium_->CallDevTools("Page.removeScriptToEvaluateOnNewDocument",
                                  "{\"identifier\":" + Quote(script_id_) + "}", ignore);
  }
  (void)chromium_->CallDevTools("Runtime.removeBinding", "{\"name\":" + Quote(kKeepaliveBinding) + "}", ignore);
  (void)chromium_->CallDevTools("Target.setAutoAttach",
                                "{\"autoAttach\":false,\"waitForDebuggerOnStart\":false,\"flatten\":true}", ignore);
  auto report = options_.report;
  Status disabled = chromium_->CallDevTools("Fetch.disable", "{}",
                                            [report](const std::string&, const std::optional<Error>& err) {
                                              if (err && report)
                                                report(Error::Describe("Disabling Windows request interception: ", *err));
                                            });
  if (!disabled) this->report(Error::Describe("Disabling Windows request interception: ", disabled.error()));
  for (auto& unsubscribe : unsubscribe_) {
    Status removed = unsubscribe();
    if (!removed) this->report(Error::Describe("Removing Windows request cancellation callback: ", removed.error()));
  }
  unsubscribe_.clear();
  owners_.clear();
  keepalive_owners_.clear();
}

}  // namespace kiv::shell::application

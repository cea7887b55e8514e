#include "shell/webview/fake_runtime_testing.h"

#include <fmt/format.h>

#include "base/json/json.h"

namespace kiv::shell::webview {

MessageLoop::WaitResult FakeMessageLoop::Wait(uint32_t timeout_ms) {
  ++waits;
  if (fail_wait) return {kWaitFailed, *fail_wait};
  if (!queue_.empty()) return {kWaitObject0, 0};
  clock_.Advance(std::chrono::milliseconds(timeout_ms));
  return {kWaitTimeout, 0};
}

std::optional<LoopMessage> FakeMessageLoop::Peek() {
  if (queue_.empty()) return std::nullopt;
  LoopMessage m = std::move(queue_.front());
  queue_.pop_front();
  return m;
}

void FakeMessageLoop::Dispatch(LoopMessage& message) {
  if (message.run) message.run();
}

void FakeMessageLoop::PostQuit(int exit_code) { reposted_quits.push_back(exit_code); }

void FakeMessageLoop::Post(std::function<void()> run) {
  LoopMessage m;
  m.run = std::move(run);
  queue_.push_back(std::move(m));
}

void FakeMessageLoop::PostQuitMessage(int exit_code) {
  LoopMessage m;
  m.quit = true;
  m.exit_code = exit_code;
  queue_.push_back(std::move(m));
}

void FakeMessageLoop::RunPending() {
  while (auto m = Peek()) Dispatch(*m);
}

FakeWebMessage FakeWebMessage::String(const std::string& text) {
  FakeWebMessage m;
  std::string json;
  json::AppendString(json, text, json::WriteOptions{});
  m.json = Utf8ToUtf16Lossy(json);
  m.string = Utf8ToUtf16Lossy(text);
  return m;
}

HRESULT FakeRuntime::Code(const std::string& name, const std::function<void()>& effect) {
  auto it = codes.find(name);
  HRESULT hr = it == codes.end() ? kSOk : it->second;
  if (hr == kSOk && effect) effect();
  return hr;
}

HRESULT FakeRuntime::NewObject(const std::string& name, ObjectRef* out) {
  HRESULT hr = Code(name);
  if (hr == kSOk) {
    std::lock_guard lock(mu_);
    *out = next_object_++;
    references[*out] = 1;
  }
  return hr;
}

void FakeRuntime::AddRef(ObjectRef o) {
  std::lock_guard lock(mu_);
  ++references[o];
}

void FakeRuntime::Release(ObjectRef o) {
  std::lock_guard lock(mu_);
  --references[o];
}

HRESULT FakeRuntime::CreateEnvironment(const EnvironmentOptions& options) {
  HRESULT hr = Code("CreateEnvironment");
  if (hr != kSOk) return hr;
  environment_options = options;
  loop_.Post([this] {
    if (events_) events_->EnvironmentCompleted(environment_hr, environment_present);
  });
  return hr;
}

HRESULT FakeRuntime::GetAvailableBrowserVersion(const std::string&, Text* out) {
  HRESULT hr = Code("GetAvailableBrowserVersion");
  if (hr == kSOk) *out = Utf8ToUtf16Lossy(version);
  return hr;
}

HRESULT FakeRuntime::QueryEnvironment3(bool* found) {
  *found = environment3;
  return environment3 ? kSOk : kENoInterface;
}

HRESULT FakeRuntime::CreateCoreWebView2Controller(WindowHandle) {
  ++controller_requests;
  HRESULT hr = Code("CreateCoreWebView2Controller");
  if (hr == kSOk && complete_controller) {
    loop_.Post([this] {
      if (events_) events_->CreateCoreWebView2ControllerCompleted(controller_hr, controller_present);
    });
  }
  return hr;
}

HRESULT FakeRuntime::CreateCoreWebView2CompositionController(WindowHandle) {
  ++composition_requests;
  HRESULT hr = Code("CreateCoreWebView2CompositionController");
  if (hr == kSOk) {
    loop_.Post([this] {
      if (events_) events_->CreateCoreWebView2CompositionControllerCompleted(composition_hr, composition_present);
    });
  }
  return hr;
}

HRESULT FakeRuntime::GetCoreWebView2(bool* webview) {
  HRESULT hr = Code("GetCoreWebView2");
  *webview = hr == kSOk;
  return hr;
}

HRESULT FakeRuntime::AddHandler(Event event) {
  HRESULT hr = Code(fmt::format("AddHandler:{}", static_cast<int>(event)));
  if (hr >= 0) handlers.push_back(event);
  return hr;
}

HRESULT FakeRuntime::AddScriptToExecuteOnDocumentCreated(const std::u16string& script, bool with_completion) {
  HRESULT hr = Code("AddScriptToExecuteOnDocumentCreated");
  if (hr != kSOk) return hr;
  scripts.push_back(script);
  if (with_completion && complete_script) {
    loop_.Post([this] {
      if (events_) events_->AddScriptToExecuteOnDocumentCreatedCompleted(script_hr, script_id);
    });
  }
  return hr;
}

HRESULT FakeRuntime::WaitForCommitCompletion(ObjectRef) {
  std::unique_lock lock(mu_);
  cv_.wait(lock, [&] { return fence_.has_value(); });
  HRESULT hr = *fence_;
  fence_.reset();
  return hr;
}

void FakeRuntime::ReleaseFence(HRESULT result) {
  std::lock_guard lock(mu_);
  fence_ = result;
  cv_.notify_all();
}

HRESULT FakeRuntime::CallDevToolsProtocolMethod(const std::u16string&, const std::u16string&,
                                                const std::u16string&, DevToolsCompletion done) {
  HRESULT hr = Code("CallDevToolsProtocolMethod");
  if (hr < 0) return hr;
  HRESULT completion = Code("DevToolsCompletion");
  loop_.Post([done, completion] { done(completion, completion < 0 ? Text() : Text(u"{\"ok\":true}")); });
  return hr;
}

HRESULT FakeRuntime::AddDevToolsProtocolEventReceived(const std::u16string& event, DevToolsEventHandler handler,
                                                      int64_t* token) {
  HRESULT hr = Code("AddDevToolsProtocolEventReceived");
  if (hr < 0) return hr;
  *token = static_cast<int64_t>(devtools_handlers.size()) + 1;
  devtools_handlers[*token] = {event, std::move(handler)};
  return hr;
}

HRESULT FakeRuntime::RemoveDevToolsProtocolEventReceived(const std::u16string&, int64_t token) {
  ++devtools_removals;
  devtools_handlers.erase(token);
  return Code("RemoveDevToolsProtocolEventReceived");
}

void FakeRuntime::DeliverDevToolsEvent(const std::u16string& event, DevToolsEventArgs& args) {
  for (auto& [token, handler] : devtools_handlers) {
    if (handler.first == event) handler.second(&args);
  }
}

}  // namespace kiv::shell::webview

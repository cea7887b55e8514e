#include "shell/application/runtime_call.h"

#include <fmt/format.h>

#include "shell/application/app.h"
#include "shell/application/window.h"

namespace kiv::shell::application {

Error RuntimeCallError(const std::string& kind, const std::string& message, const std::optional<Error>& cause) {
  std::string text = kind + ": " + message;
  if (cause) return Error::WithCause(text, *cause);
  return Error::New(text);
}

std::pair<std::shared_ptr<Window>, std::string> MessageProcessor::getTargetWindow(const RuntimeRequest& request) {
  WindowManager& windows = app_.window_manager();
  if (!request.WebviewWindowName.empty()) {
    auto [w, found] = windows.GetByName(request.WebviewWindowName);
    return {found ? w : nullptr, request.WebviewWindowName};
  }
  if (request.WebviewWindowID != 0) {
    auto [w, found] = windows.GetByID(request.WebviewWindowID);
    if (!found) app_.handleError(Error::New(fmt::format("Window ID not found: id={}", request.WebviewWindowID)));
    return {found ? w : nullptr, std::to_string(request.WebviewWindowID)};
  }
  auto all = windows.GetAll();
  return {all.empty() ? nullptr : all.front(), ""};
}

std::pair<std::optional<json::Value>, Status> MessageProcessor::HandleRuntimeCallWithIDs(const kiv::Context&, const RuntimeRequest& request) {
  auto [window, name] = getTargetWindow(request);
  bool windowless = request.Object == 0 || request.Object == 2 || request.Object == 3 || request.Object == 8;
  if (!window && !windowless) {
    return {std::nullopt, Fail(RuntimeCallError(kInvalidRuntimeCall, fmt::format("window '{}' not found", name)))};
  }
  if (request.Object != 0) app_.debug(fmt::format("Runtime call: method={} args={}", request.Object, request.Args.String()));
  // No object's handler is in this build yet.
  return {std::nullopt, Fail(RuntimeCallError(kInvalidRuntimeCall, fmt::format("unknown object {}", request.Object)))};
}

bool MessageProcessor::BeginCall(const std::string& call_id, std::optional<uint64_t> window_id, std::function<void()> cancel) {
  std::lock_guard lock(mu_);
  if (running_calls_.count(call_id) != 0) return false;
  running_calls_[call_id] = Running{std::move(cancel), window_id};
  if (window_id) window_calls_[*window_id].insert(call_id);
  return true;
}

void MessageProcessor::EndCall(const std::string& call_id) {
  std::lock_guard lock(mu_);
  auto it = running_calls_.find(call_id);
  if (it == running_calls_.end()) return;
  if (it->second.window) {
    auto set = window_calls_.find(*it->second.window);
    if (set != window_calls_.end()) {
      set->second.erase(call_id);
      if (set->second.empty()) window_calls_.erase(set);
    }
  }
  running_calls_.erase(it);
}

void MessageProcessor::CancelWindowCalls(uint64_t window_id) {
  std::lock_guard lock(mu_);
  auto set = window_calls_.find(window_id);
  if (set == window_calls_.end()) return;
  for (const auto& id : set->second) {
    auto it = running_calls_.find(id);
    if (it == running_calls_.end()) continue;
    if (it->second.cancel) it->second.cancel();
    running_calls_.erase(it);
  }
  window_calls_.erase(set);
}

size_t MessageProcessor::runningCalls() const {
  std::lock_guard lock(mu_);
  return running_calls_.size();
}

}  // namespace kiv::shell::application

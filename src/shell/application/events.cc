#include "shell/application/events.h"

#include <cxxabi.h>

#include <algorithm>
#include <cstdlib>
#include <map>
#include <mutex>
#include <optional>
#include <string_view>

#include "base/json/json.h"

namespace kiv::shell::application {

namespace {

// The operation that removes exactly `entry` from the list of `name`, if both are still there.
template <class T>
std::function<void()> Remover(std::shared_mutex& mu, std::map<std::string, std::vector<std::shared_ptr<T>>>& lists, const std::string& name,
                              std::weak_ptr<T> entry) {
  return [&mu, &lists, name, entry] {
    auto target = entry.lock();
    if (!target) return;
    std::unique_lock lock(mu);
    auto it = lists.find(name);
    if (it == lists.end()) return;
    auto& list = it->second;
    list.erase(std::remove(list.begin(), list.end(), target), list.end());
  };
}

std::mutex g_data_types_mu;
std::map<std::string, EventDataType>& DataTypes() {
  static auto* types = new std::map<std::string, EventDataType>();  // guarded by g_data_types_mu
  return *types;
}

std::optional<EventDataType> RegisteredType(const std::string& name) {
  std::lock_guard lock(g_data_types_mu);
  auto it = DataTypes().find(name);
  if (it == DataTypes().end()) return std::nullopt;
  return it->second;
}

std::string TypeName(const std::any& value) {
  if (!value.has_value()) return "nil";
  int status = 0;
  char* demangled = abi::__cxa_demangle(value.type().name(), nullptr, nullptr, &status);
  std::string name = status == 0 && demangled != nullptr ? demangled : value.type().name();
  std::free(demangled);
  return name;
}

}  // namespace

void RegisterEventDataType(const std::string& event_name, EventDataType type) {
  std::lock_guard lock(g_data_types_mu);
  DataTypes()[event_name] = std::move(type);
}

void ClearEventDataTypes() {
  std::lock_guard lock(g_data_types_mu);
  DataTypes().clear();
}

kiv::Status validateCustomEvent(const CustomEvent& event) {
  auto type = RegisteredType(event.Name);
  if (!type) return Ok();
  bool matches = type->is_void ? !event.Data.has_value() : (event.Data.has_value() && type->accepts && type->accepts(event.Data));
  if (matches) return Ok();
  return Fail(Error::New("data of type " + TypeName(event.Data) + " for event '" + event.Name + "' does not match registered data type " +
                         type->name));
}

Result<std::any> decodeEventData(const std::string& event_name, std::string_view raw) {
  auto value = json::DecodeStrict(raw, json::Limits(raw.size(), json::kMaxDepth, {json::DepthRule::Scalars::kDoNotCount, json::DepthRule::Root::kLevel0}));
  if (!value) return Fail(value.error());
  auto type = RegisteredType(event_name);
  if (!type) return std::any(std::move(*value));
  if (type->is_void) {
    if (!value->is_null()) {
      return Fail(Error::New("non-null data for event '" + event_name + "' does not match registered data type " + type->name));
    }
    return std::any(std::move(*value));
  }
  if (!type->decode) return Fail(Error::New("no decoder for registered data type " + type->name));
  return type->decode(*value);
}

EventProcessor::EventProcessor(Callback consumer, TaskStarter start, std::function<void(std::exception_ptr)> on_panic)
    : consumer_(std::move(consumer)), start_(std::move(start)), on_panic_(std::move(on_panic)) {}

std::function<void()> EventProcessor::OnMultiple(const std::string& name, Callback callback, int64_t count) {
  auto listener = std::make_shared<Listener>(Listener{std::move(callback), count});
  {
    std::unique_lock lock(notify_mu_);
    listeners_[name].push_back(listener);
  }
  return Remover(notify_mu_, listeners_, name, std::weak_ptr<Listener>(listener));
}

void EventProcessor::Off(const std::string& name) {
  std::unique_lock lock(notify_mu_);
  listeners_.erase(name);
}

void EventProcessor::OffAll() {
  std::unique_lock lock(notify_mu_);
  listeners_.clear();
}

std::function<void()> EventProcessor::RegisterHook(const std::string& name, Callback callback) {
  auto hook = std::make_shared<Hook>(Hook{std::move(callback)});
  {
    std::unique_lock lock(hook_mu_);
    hooks_[name].push_back(hook);
  }
  return Remover(hook_mu_, hooks_, name, std::weak_ptr<Hook>(hook));
}

kiv::Status EventProcessor::Emit(const std::shared_ptr<CustomEvent>& event) {
  if (!event) return Ok();
  if (Status valid = validateCustomEvent(*event); !valid) {
    event->Cancel();
    return valid;
  }
  std::vector<std::shared_ptr<Hook>> hooks;
  {
    std::shared_lock lock(hook_mu_);
    auto it = hooks_.find(event->Name);
    if (it != hooks_.end()) hooks = it->second;
  }
  for (const auto& hook : hooks) {
    hook->callback(event);
    if (event->IsCancelled()) return Ok();
  }
  start_([this, event] { dispatchEventToListeners(event); });
  bool start_drain = false;
  {
    std::lock_guard lock(queue_mu_);
    queue_.push_back(event);
    if (!draining_) draining_ = start_drain = true;
  }
  if (start_drain) start_([this] { Drain(); });
  return Ok();
}

void EventProcessor::dispatchEventToListeners(const std::shared_ptr<CustomEvent>& event) {
  std::unique_lock lock(notify_mu_);
  auto it = listeners_.find(event->Name);
  if (it == listeners_.end()) return;
  bool any_removed = false;
  for (const auto& listener : it->second) {
    if (listener->counter > 0) --listener->counter;
    Callback callback = listener->callback;
    start_([callback, event] {
      if (!event->IsCancelled()) callback(event);
    });
    if (listener->counter == 0) listener->remove = any_removed = true;
  }
  if (any_removed) {
    auto& list = it->second;
    list.erase(std::remove_if(list.begin(), list.end(), [](const auto& l) { return l->remove; }), list.end());
  }
}

void EventProcessor::Drain() {
  for (;;) {
    std::shared_ptr<CustomEvent> event;
    {
      std::lock_guard lock(queue_mu_);
      if (queue_.empty()) {
        draining_ = false;
        return;
      }
      event = queue_.front();
    }
    try {
      consumer_(event);
    } catch (...) {
      if (on_panic_) on_panic_(std::current_exception());
    }
    std::lock_guard lock(queue_mu_);
    queue_.pop_front();
  }
}

size_t EventProcessor::QueuedPageDeliveries() const {
  std::lock_guard lock(queue_mu_);
  return queue_.size();
}

}  // namespace kiv::shell::application

namespace kiv::shell::application {

namespace {

// The shim's script: ES5 only, so that it runs in an opaque-origin page that cannot load the
// full runtime. It hears the events the window delivers, emits bare names through the bridge,
// and announces the runtime once the bridge's invoke exists.
constexpr std::string_view kInlineEventShim =
    "(function(){var d=window._dravo=window._dravo||{};window.dravo=window.dravo||{};"
    "if(window.dravo.Events){return;}var l={};"
    "if(!d.dispatchDravoEvent){d.dispatchDravoEvent=function(e){if(!e||!e.name){return;}"
    "var a=(l[e.name]||[]).slice();for(var i=0;i<a.length;i++){try{a[i](e);}catch(x){}}};}"
    "window.dravo.Events={On:function(n,c){(l[n]=l[n]||[]).push(c);return function(){var a=l[n]||[];"
    "for(var i=0;i<a.length;i++){if(a[i]===c){a.splice(i,1);break;}}};},"
    "Emit:function(e){var n=typeof e==='string'?e:(e&&e.name);if(!n){return;}"
    "if(window._dravo.invoke){window._dravo.invoke('dravo:event:emit:'+n);}}};"
    "var t=setInterval(function(){if(window._dravo.invoke){clearInterval(t);window._dravo.invoke('dravo:runtime:ready');}},30);"
    "})();";

}  // namespace

std::string maybeInjectInlineEventShim(const std::string& html, bool allow_simple_event_emit) {
  if (!allow_simple_event_emit || html.empty() || html.find("data-dravo-inline-event-shim") != std::string::npos) return html;
  std::string block = "<script data-dravo-inline-event-shim>\n" + std::string(kInlineEventShim) + "\n</script>\n";
  std::string lowered = html;
  for (char& c : lowered) c = static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
  size_t doctype = lowered.find("<!doctype");
  if (doctype != std::string::npos) {
    size_t close = html.find('>', doctype);
    if (close != std::string::npos) return html.substr(0, close + 1) + "\n" + block + html.substr(close + 1);
  }
  return block + html;
}

}  // namespace kiv::shell::application

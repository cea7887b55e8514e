#include "shell/application/application_event.h"

#include <algorithm>
#include <iostream>

namespace kiv::shell::application {

std::string ApplicationEventName(ApplicationEventType type) {
  static const std::map<ApplicationEventType, std::string> names = {
      {events::kApplicationOpenedWithFile, "common:ApplicationOpenedWithFile"},
      {events::kApplicationStarted, "common:ApplicationStarted"},
      {events::kApplicationLaunchedWithUrl, "common:ApplicationLaunchedWithUrl"},
      {events::kThemeChanged, "common:ThemeChanged"},
      {events::kSystemDidWake, "common:SystemDidWake"},
      {events::kSystemWillSleep, "common:SystemWillSleep"},
      {events::kPlatformAPMPowerSettingChange, "windows:APMPowerSettingChange"},
      {events::kPlatformAPMPowerStatusChange, "windows:APMPowerStatusChange"},
      {events::kPlatformAPMResumeAutomatic, "windows:APMResumeAutomatic"},
      {events::kPlatformAPMResumeSuspend, "windows:APMResumeSuspend"},
      {events::kPlatformAPMSuspend, "windows:APMSuspend"},
      {events::kPlatformApplicationStarted, "windows:ApplicationStarted"},
      {events::kPlatformSystemThemeChanged, "windows:SystemThemeChanged"},
  };
  auto it = names.find(type);
  return it == names.end() ? std::string() : it->second;
}

namespace {

template <class T>
T Read(const std::map<std::string, std::any>& data, const std::string& key) {
  auto it = data.find(key);
  if (it == data.end()) return T{};
  if (const T* value = std::any_cast<T>(&it->second)) return *value;
  return T{};
}

}  // namespace

std::vector<std::string> ApplicationEventContext::OpenedFiles() const { return Read<std::vector<std::string>>(data, "openedFiles"); }
bool ApplicationEventContext::IsDarkMode() const { return Read<bool>(data, "isDarkMode"); }
bool ApplicationEventContext::HasVisibleWindows() const { return Read<bool>(data, "hasVisibleWindows"); }
std::string ApplicationEventContext::Filename() const { return Read<std::string>(data, "filename"); }

std::string ApplicationEventContext::URL() const {
  auto it = data.find("url");
  if (it == data.end()) {
    std::cerr << "URL not found in event context\n";
    return {};
  }
  if (const auto* url = std::any_cast<std::string>(&it->second)) return *url;
  std::cerr << "URL not a string in event context\n";
  return {};
}

EventManager::EventManager(EventProcessor& custom, EventManagerDeps deps) : custom_(custom), deps_(std::move(deps)) {}

bool EventManager::Emit(const std::string& name, std::vector<std::any> data) {
  auto event = std::make_shared<CustomEvent>();
  event->Name = name;
  if (data.size() == 1) {
    event->Data = std::move(data.front());
  } else if (data.size() > 1) {
    event->Data = std::move(data);
  }
  return EmitEvent(event);
}

bool EventManager::EmitEvent(const std::shared_ptr<CustomEvent>& event) {
  if (!event) return false;
  Status st = custom_.Emit(event);
  if (!st && deps_.on_error) deps_.on_error(st.error());
  return event->IsCancelled();
}

std::function<void()> EventManager::On(const std::string& name, EventProcessor::Callback callback) {
  return custom_.On(name, std::move(callback));
}

std::function<void()> EventManager::OnMultiple(const std::string& name, EventProcessor::Callback callback, int64_t count) {
  return custom_.OnMultiple(name, std::move(callback), count);
}

void EventManager::Off(const std::string& name) { custom_.Off(name); }
void EventManager::Reset() { custom_.OffAll(); }

CancelAndReceipt EventManager::Register(std::shared_mutex& mu, Table& table, ApplicationEventType type, ApplicationEventCallback callback,
                                        bool listener) {
  auto registration = std::make_shared<Registration>();
  registration->callback = std::move(callback);
  auto frontier = deps_.frontier;
  {
    std::unique_lock lock(mu);
    auto change = frontier ? frontier->Begin() : nullptr;
    registration->dispatch = std::make_shared<nativeDispatchState>(frontier);
    table[type].push_back(registration);
    if (listener && deps_.platform_on && deps_.start) {
      auto on = deps_.platform_on;
      deps_.start([on, type] { on(type); });
    }
    if (change) change->End();
  }
  std::weak_ptr<Registration> weak = registration;
  auto cancel = [&mu, &table, type, weak, frontier, state = registration->dispatch] {
    std::unique_lock lock(mu);
    auto change = frontier ? frontier->Begin() : nullptr;
    state->close();
    if (auto self = weak.lock()) {
      auto it = table.find(type);
      if (it != table.end()) {
        auto& list = it->second;
        list.erase(std::remove(list.begin(), list.end(), self), list.end());
      }
    }
    if (change) change->End();
  };
  auto receipt = [state = registration->dispatch] { return state->snapshot(); };
  return {cancel, receipt};
}

std::function<void()> EventManager::OnApplicationEvent(ApplicationEventType type, ApplicationEventCallback callback) {
  return OnApplicationEventWithDispatchReceipt(type, std::move(callback)).first;
}

CancelAndReceipt EventManager::OnApplicationEventWithDispatchReceipt(ApplicationEventType type, ApplicationEventCallback callback) {
  return Register(listeners_mu_, listeners_, type, std::move(callback), true);
}

std::function<void()> EventManager::RegisterApplicationEventHook(ApplicationEventType type, ApplicationEventCallback callback) {
  return RegisterApplicationEventHookWithDispatchReceipt(type, std::move(callback)).first;
}

CancelAndReceipt EventManager::RegisterApplicationEventHookWithDispatchReceipt(ApplicationEventType type,
                                                                              ApplicationEventCallback callback) {
  return Register(hooks_mu_, hooks_, type, std::move(callback), false);
}

std::vector<std::pair<std::shared_ptr<EventManager::Registration>, std::function<void()>>> EventManager::Acquire(
    std::shared_mutex& mu, const Table& table, ApplicationEventType type) {
  std::vector<std::pair<std::shared_ptr<Registration>, std::function<void()>>> out;
  std::shared_lock lock(mu);
  auto it = table.find(type);
  if (it == table.end()) return out;
  for (const auto& registration : it->second) out.emplace_back(registration, registration->dispatch->acquire());
  return out;
}

std::shared_ptr<ApplicationEvent> EventManager::newApplicationEvent(ApplicationEventType type) const {
  auto event = std::make_shared<ApplicationEvent>(type, nullptr);
  if (deps_.app) {
    event->nativeApp = deps_.app;
    event->nativeAppGeneration = deps_.source_generation ? deps_.source_generation() : 0;
  }
  return event;
}

void EventManager::handleApplicationEvent(const std::shared_ptr<ApplicationEvent>& event) {
  if (!event) return;
  if (event->nativeApp) {
    uint64_t now = deps_.source_generation ? deps_.source_generation() : 0;
    if (event->nativeApp != deps_.app || event->nativeAppGeneration != now) return;
  }
  auto hooks = Acquire(hooks_mu_, hooks_, event->Id);
  // Whatever ends this step, every hook delivery acquired counts as ended.
  struct Finish {
    decltype(hooks)& list;
    ~Finish() {
      for (auto& [registration, complete] : list) complete();
    }
  } finish{hooks};
  try {
    for (auto& [registration, complete] : hooks) {
      registration->callback(event);
      complete();
      if (event->IsCancelled()) return;
    }
  } catch (...) {
    if (deps_.on_panic) deps_.on_panic(std::current_exception());
    return;
  }
  for (auto& [registration, complete] : Acquire(listeners_mu_, listeners_, event->Id)) {
    auto task = [this, event, registration = registration, complete = complete] {
      struct Done {
        const std::function<void()>& complete;
        ~Done() { complete(); }
      } done{complete};
      if (event->IsCancelled()) return;
      try {
        registration->callback(event);
      } catch (...) {
        if (deps_.on_panic) deps_.on_panic(std::current_exception());
      }
    };
    if (deps_.start) {
      deps_.start(std::move(task));
    } else {
      task();
    }
  }
}

void setupCommonEvents(EventManager& events, const std::function<void(std::shared_ptr<ApplicationEvent>)>& post) {
  static const std::pair<ApplicationEventType, ApplicationEventType> kCommonEvents[] = {
      {events::kPlatformSystemThemeChanged, events::kThemeChanged},
      {events::kPlatformApplicationStarted, events::kApplicationStarted},
      {events::kPlatformAPMSuspend, events::kSystemWillSleep},
      {events::kPlatformAPMResumeAutomatic, events::kSystemDidWake},
  };
  for (const auto& [from, to] : kCommonEvents) {
    events.OnApplicationEvent(from, [post, to = to](const std::shared_ptr<ApplicationEvent>& event) {
      post(std::make_shared<ApplicationEvent>(to, event->Context()));
    });
  }
}

}  // namespace kiv::shell::application

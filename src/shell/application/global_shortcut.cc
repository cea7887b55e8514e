#include "shell/application/global_shortcut.h"

#include <algorithm>

#include "shell/application/autostart.h"

namespace kiv::shell::application {

std::optional<uint32_t> HotKeyCode(const std::string& key) {
  static const std::map<std::string, uint32_t> table = [] {
    std::map<std::string, uint32_t> t;
    for (char c = 'a'; c <= 'z'; ++c) t[std::string(1, c)] = 0x41 + (c - 'a');
    for (char c = '0'; c <= '9'; ++c) t[std::string(1, c)] = 0x30 + (c - '0');
    const std::pair<const char*, uint32_t> named[] = {
        {";", 0xBA},        {"=", 0xBB},     {",", 0xBC},     {"-", 0xBD},      {".", 0xBE},         {"/", 0xBF},
        {"`", 0xC0},        {"[", 0xDB},     {"\\", 0xDC},    {"]", 0xDD},      {"'", 0xDE},         {"+", 0xBB},
        {"backspace", 0x08}, {"tab", 0x09},  {"return", 0x0D}, {"enter", 0x0D}, {"escape", 0x1B},    {"space", 0x20},
        {"page up", 0x21},  {"page down", 0x22}, {"end", 0x23}, {"home", 0x24},  {"left", 0x25},      {"up", 0x26},
        {"right", 0x27},    {"down", 0x28},  {"delete", 0x2E}, {"numlock", 0x90},
    };
    for (const auto& [name, code] : named) t[name] = code;
    for (int i = 1; i <= 24; ++i) t["f" + std::to_string(i)] = 0x70 + (i - 1);
    return t;
  }();
  auto it = table.find(key);
  if (it == table.end()) return std::nullopt;
  return it->second;
}

Error ErrKeyNotSupported(const std::string& key) { return Error::New("key " + QuoteText(key) + " is not supported as a global shortcut on Windows"); }

const Error& ErrShortcutsNeedRunningApp() {
  static const Error err = Error::New("global shortcuts require the application to be running");
  return err;
}

const Error& ErrShortcutTaken() {
  static const Error err = Error::New("the shortcut is already registered (possibly by another application)");
  return err;
}

GlobalShortcutManager::GlobalShortcutManager(GlobalShortcutDeps deps) : deps_(std::move(deps)) {}

GlobalShortcutManager::~GlobalShortcutManager() = default;

GlobalShortcutPlatform* GlobalShortcutManager::Impl() {
  if (!impl_ && deps_.make) impl_ = deps_.make(*this);
  return impl_.get();
}

Status GlobalShortcutManager::OnUI(std::function<Status()> f) {
  if (deps_.dispatch == nullptr) return Fail(ErrMainThreadDispatchUnavailable());
  return deps_.dispatch->InvokeSyncWithError(std::move(f));
}

Status GlobalShortcutManager::Register(const std::string& accelerator_text, std::function<void()> callback) {
  if (!callback) return Fail(Error::New("global shortcut callback must not be nil"));
  auto parsed = parseAccelerator(accelerator_text);
  if (!parsed) return Fail(Error::Wrap("invalid global shortcut " + QuoteText(accelerator_text) + ": ", parsed.error()));
  auto shortcut = std::make_shared<globalShortcut>();
  GlobalShortcutPlatform* impl = nullptr;
  {
    std::lock_guard lock(mu_);
    std::string canonical = parsed->String();
    if (by_name_.count(canonical)) return Fail(Error::New("global shortcut " + QuoteText(canonical) + " is already registered"));
    shortcut->id = next_id_++;
    shortcut->accelerator = canonical;
    shortcut->parsed = *parsed;
    shortcut->callback = std::move(callback);
    by_name_[canonical] = shortcut;
    by_id_[shortcut->id] = shortcut;
    if (!started_) {
      pending_.push_back(shortcut);
      return Ok();
    }
    impl = Impl();
  }
  Status st = OnUI([impl, shortcut]() -> Status {
    if (impl == nullptr) return Fail(ErrShortcutsNeedRunningApp());
    return impl->Register(shortcut->id, shortcut->parsed);
  });
  if (st) return Ok();
  {
    std::lock_guard lock(mu_);
    auto id = by_id_.find(shortcut->id);
    if (id != by_id_.end() && id->second == shortcut) by_id_.erase(id);
    auto name = by_name_.find(shortcut->accelerator);
    if (name != by_name_.end() && name->second == shortcut) by_name_.erase(name);
  }
  return Fail(Error::Wrap("failed to register global shortcut " + QuoteText(shortcut->accelerator) + ": ", st.error()));
}

void GlobalShortcutManager::flushPending() {
  std::vector<std::shared_ptr<globalShortcut>> pending;
  GlobalShortcutPlatform* impl = nullptr;
  {
    std::lock_guard lock(mu_);
    if (started_) return;
    started_ = true;
    pending.swap(pending_);
    if (!pending.empty()) impl = Impl();
  }
  for (const auto& shortcut : pending) {
    Status st = impl != nullptr ? impl->Register(shortcut->id, shortcut->parsed) : Status(Fail(ErrShortcutsNeedRunningApp()));
    if (st) continue;
    {
      std::lock_guard lock(mu_);
      auto id = by_id_.find(shortcut->id);
      if (id != by_id_.end() && id->second == shortcut) {
        by_id_.erase(id);
        auto name = by_name_.find(shortcut->accelerator);
        if (name != by_name_.end() && name->second == shortcut) by_name_.erase(name);
      }
    }
    if (deps_.on_error) deps_.on_error(Error::Wrap("failed to register global shortcut " + QuoteText(shortcut->accelerator) + ": ", st.error()));
  }
}

Status GlobalShortcutManager::Unregister(const std::string& accelerator_text) {
  auto parsed = parseAccelerator(accelerator_text);
  if (!parsed) return Fail(Error::Wrap("invalid global shortcut " + QuoteText(accelerator_text) + ": ", parsed.error()));
  std::string canonical = parsed->String();
  std::shared_ptr<globalShortcut> shortcut;
  GlobalShortcutPlatform* impl = nullptr;
  bool started = false;
  {
    std::lock_guard lock(mu_);
    auto it = by_name_.find(canonical);
    if (it == by_name_.end()) return Fail(Error::New("global shortcut " + QuoteText(canonical) + " is not registered"));
    shortcut = it->second;
    by_name_.erase(it);
    by_id_.erase(shortcut->id);
    impl = Impl();
    started = started_;
    if (!started) pending_.erase(std::remove(pending_.begin(), pending_.end(), shortcut), pending_.end());
  }
  if (!started) return Ok();
  return OnUI([impl, id = shortcut->id]() -> Status {
    if (impl == nullptr) return Fail(ErrShortcutsNeedRunningApp());
    return impl->Unregister(id);
  });
}

Status GlobalShortcutManager::UnregisterAll() {
  size_t count = 0;
  GlobalShortcutPlatform* impl = nullptr;
  bool started = false;
  {
    std::lock_guard lock(mu_);
    count = by_name_.size();
    by_name_.clear();
    by_id_.clear();
    pending_.clear();
    impl = impl_.get();
    started = started_;
  }
  if (impl == nullptr || !started || count == 0) return Ok();
  return OnUI([impl] { return impl->unregisterAll(); });
}

bool GlobalShortcutManager::IsRegistered(const std::string& accelerator_text) {
  auto parsed = parseAccelerator(accelerator_text);
  if (!parsed) return false;
  std::lock_guard lock(mu_);
  return by_name_.count(parsed->String()) > 0;
}

std::vector<std::string> GlobalShortcutManager::GetAll() {
  std::vector<std::string> out;
  std::lock_guard lock(mu_);
  for (const auto& [name, shortcut] : by_name_) out.push_back(name);
  return out;  // the map keeps them sorted
}

void GlobalShortcutManager::dispatch(int64_t id) {
  std::shared_ptr<globalShortcut> shortcut;
  {
    std::lock_guard lock(mu_);
    auto it = by_id_.find(id);
    if (it != by_id_.end()) shortcut = it->second;
  }
  if (!shortcut || !shortcut->callback) return;
  auto callback = shortcut->callback;
  if (deps_.start) {
    deps_.start(std::move(callback));
  } else {
    callback();
  }
}

}  // namespace kiv::shell::application

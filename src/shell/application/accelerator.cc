#include "shell/application/accelerator.h"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <mutex>
#include <string_view>

namespace kiv::shell::application {

namespace {

std::string Lower(std::string_view text) {
  std::string out(text);
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

std::string Upper(std::string_view text) {
  std::string out(text);
  for (char& c : out) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return out;
}

bool NamedKey(const std::string& key) {
  static const std::array<std::string_view, 17> kNames = {
      "backspace", "tab",  "return", "enter",   "escape",    "left",     "right",  "up",     "down",
      "space",     "delete", "forward delete", "home", "end", "page up", "page down", "numlock"};
  if (std::find(kNames.begin(), kNames.end(), key) != kNames.end()) return true;
  // "f1" to "f35".
  if (key.size() < 2 || key.size() > 3 || key[0] != 'f') return false;
  if (key[1] < '1' || key[1] > '9') return false;
  if (key.size() == 2) return true;
  if (key[2] < '0' || key[2] > '9') return false;
  int n = (key[1] - '0') * 10 + (key[2] - '0');
  return n <= 35;
}

bool ParseModifier(const std::string& lowered, modifier& out) {
  if (lowered == "cmdorctrl" || lowered == "cmd" || lowered == "command") {
    out = modifier::kCmdOrCtrl;
  } else if (lowered == "optionoralt" || lowered == "alt" || lowered == "option") {
    out = modifier::kOptionOrAlt;
  } else if (lowered == "shift") {
    out = modifier::kShift;
  } else if (lowered == "super") {
    out = modifier::kSuper;
  } else if (lowered == "ctrl") {
    out = modifier::kControl;
  } else {
    return false;
  }
  return true;
}

}  // namespace

std::string String(modifier m) {
  switch (m) {
    case modifier::kCmdOrCtrl:
    case modifier::kControl:
      return "Ctrl";
    case modifier::kOptionOrAlt:
      return "Alt";
    case modifier::kShift:
      return "Shift";
    case modifier::kSuper:
      return "Win";
  }
  return "";
}

std::string accelerator::String() const {
  std::vector<std::string> parts;
  for (modifier m : Modifiers) parts.push_back(application::String(m));
  std::sort(parts.begin(), parts.end());
  if (!Key.empty()) parts.push_back(Upper(Key));
  return fmt::format("{}", fmt::join(parts, "+"));
}

std::pair<std::string, bool> parseKey(const std::string& text) {
  std::string key = Lower(text);
  if (key == "plus") return {"+", true};
  if (NamedKey(key)) return {key, true};
  if (key.size() == 1 && std::isprint(static_cast<unsigned char>(key[0]))) return {key, true};
  return {key, false};
}

Result<accelerator> parseAccelerator(const std::string& text) {
  std::vector<std::string> parts;
  size_t start = 0;
  for (;;) {
    size_t plus = text.find('+', start);
    if (plus == std::string::npos) {
      parts.push_back(text.substr(start));
      break;
    }
    parts.push_back(text.substr(start, plus - start));
    start = plus + 1;
  }
  accelerator result;
  for (size_t i = 0; i + 1 < parts.size(); ++i) {
    modifier m{};
    if (!ParseModifier(Lower(parts[i]), m)) return Fail(Error::New(fmt::format("'{}' is not a valid modifier", parts[i])));
    result.Modifiers.insert(m);
  }
  auto [key, ok] = parseKey(parts.back());
  if (!ok) return Fail(Error::New(fmt::format("'{}' is not a valid key", parts.back())));
  result.Key = key;
  return result;
}

void KeyBindingManager::Add(const std::string& accelerator, KeyBindingCallback callback) {
  std::unique_lock lock(mu_);
  bindings_[accelerator] = std::move(callback);
}

void KeyBindingManager::Remove(const std::string& accelerator) {
  std::unique_lock lock(mu_);
  bindings_.erase(accelerator);
}

bool KeyBindingManager::Process(const std::string& accelerator, Window& window) {
  KeyBindingCallback callback;
  {
    std::shared_lock lock(mu_);
    auto it = bindings_.find(accelerator);
    if (it == bindings_.end()) return false;
    callback = it->second;
  }
  if (callback) callback(window);
  return true;
}

std::vector<KeyBinding> KeyBindingManager::GetAll() const {
  std::shared_lock lock(mu_);
  std::vector<KeyBinding> out;
  for (const auto& [text, callback] : bindings_) out.push_back({text, callback});
  return out;
}

}  // namespace kiv::shell::application

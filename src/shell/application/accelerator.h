// Accelerator texts such as "CmdOrCtrl+Shift+K": their grammar, their parsed form and the
// canonical text every keyboard feature of the shell compares by, and the application-wide key
// bindings that a window consults after its menu and its own bindings.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <set>
#include <shared_mutex>
#include <string>
#include <vector>

#include "base/error/error.h"

namespace kiv::shell::application {

class Window;

enum class modifier : int { kCmdOrCtrl = 0, kOptionOrAlt = 2, kShift = 8, kSuper = 24, kControl = 64 };

// The modifier's text: "Ctrl", "Alt", "Shift", "Win", "Ctrl".
std::string String(modifier m);

struct accelerator {
  std::string Key;               // lower case, or "+"
  std::set<modifier> Modifiers;  // each once

  // The modifiers' texts sorted by bytes, then the key in upper case, joined by "+".
  std::string String() const;
};

// The key of an accelerator: lower-cased, "plus" read as "+"; valid when it is a named key or
// one printable byte.
std::pair<std::string, bool> parseKey(const std::string& text);
// "'%s' is not a valid modifier" or "'%s' is not a valid key", naming the first part at fault
// as it was written.
Result<accelerator> parseAccelerator(const std::string& text);

using KeyBindingCallback = std::function<void(Window&)>;

struct KeyBinding {
  std::string Accelerator;
  KeyBindingCallback Callback;
};

// The application's key bindings, by the exact (canonical) text they were added with.
class KeyBindingManager {
 public:
  void Add(const std::string& accelerator, KeyBindingCallback callback);
  void Remove(const std::string& accelerator);
  // Runs the binding's callback on the calling thread with the window; false when none.
  bool Process(const std::string& accelerator, Window& window);
  std::vector<KeyBinding> GetAll() const;

 private:
  mutable std::shared_mutex mu_;
  std::map<std::string, KeyBindingCallback> bindings_;  // guarded by mu_
};

}  // namespace kiv::shell::application

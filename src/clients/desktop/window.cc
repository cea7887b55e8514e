#include "clients/desktop/window.h"

#include <memory>
#include <vector>

namespace kiv::clients::desktop {

std::function<void()> watchHostKeyboard(hostKeyboardWatcher& watcher) {
  watcher.SetKeyboardWatch(true);
  auto stopped = std::make_shared<std::once_flag>();
  return [&watcher, stopped] { std::call_once(*stopped, [&watcher] { watcher.SetKeyboardWatch(false); }); };
}

void sessionUnavailableNotice::show(desktopstate::Runtime& runtime, const Presenter& present) {
  const std::vector<std::string> messages = runtime.SessionUnavailableMessages();
  if (messages.empty()) return;
  std::call_once(once, [&] {
    std::string joined;
    for (const std::string& m : messages) {
      if (!joined.empty()) joined += "\n";
      joined += m;
    }
    if (present) present("Sessions unavailable", joined);
  });
}

}  // namespace kiv::clients::desktop

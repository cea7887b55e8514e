#include "shell/application/clipboard.h"

namespace kiv::shell::application {

ClipboardManager::ClipboardManager(MainThreadDispatch& dispatch, std::function<std::unique_ptr<PlatformClipboard>()> make)
    : dispatch_(dispatch), make_(std::move(make)) {}

PlatformClipboard* ClipboardManager::Clipboard() {
  std::call_once(once_, [this] {
    if (make_) clipboard_ = make_();
  });
  return clipboard_.get();
}

bool ClipboardManager::SetText(const std::string& text) {
  return dispatch_.InvokeSyncWithResult<bool>([this, &text] {
    PlatformClipboard* clipboard = Clipboard();
    if (!clipboard) return false;
    return clipboard->SetText(text);
  });
}

std::pair<std::string, bool> ClipboardManager::Text() {
  auto text = dispatch_.InvokeSyncWithResult<std::optional<std::string>>([this]() -> std::optional<std::string> {
    PlatformClipboard* clipboard = Clipboard();
    if (!clipboard) return std::nullopt;
    auto t = clipboard->Text();
    if (t && t->size() > kMaxClipboardText) return std::nullopt;
    return t;
  });
  if (!text) return {"", false};
  return {*text, true};
}

}  // namespace kiv::shell::application

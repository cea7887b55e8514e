#include "cmd/desktop/system_clipboard.h"

#include <utility>

namespace kiv::cmd::desktop {

const Error& ErrSystemClipboardUnavailable() {
  static const Error e = Error::New("system clipboard unavailable");
  return e;
}

SystemClipboard::SystemClipboard(std::function<shell::application::ClipboardManager*()> manager)
    : manager_(std::move(manager)) {}

bool SystemClipboard::ClearIfOwned(std::string_view owner) {
  std::lock_guard lock(mu_);
  if (owner.empty() || owner_.empty() || owner != owner_) return false;
  shell::application::ClipboardManager* manager = manager_ ? manager_() : nullptr;
  if (manager == nullptr) return false;
  auto [current, ok] = manager->Text();
  if (!ok) return false;
  if (current != text_) {
    // Something else wrote since: that text is not ours to clear.
    owner_.clear();
    text_.clear();
    return false;
  }
  if (!manager->SetText(std::string())) return false;
  owner_.clear();
  text_.clear();
  return true;
}

Status SystemClipboard::WriteText(ByteView text, std::string_view owner) {
  std::lock_guard lock(mu_);
  shell::application::ClipboardManager* manager = manager_ ? manager_() : nullptr;
  if (manager == nullptr) return Fail(ErrSystemClipboardUnavailable());
  std::string value(reinterpret_cast<const char*>(text.data()), text.size());
  if (!manager->SetText(value)) return Fail(ErrSystemClipboardUnavailable());
  owner_ = std::string(owner);
  text_ = std::move(value);
  return Ok();
}

clients::desktopstate::StreamClipboardOptions SystemStreamClipboard(
    std::function<shell::application::ClipboardManager*()> manager) {
  clients::desktopstate::StreamClipboardOptions options;
  // Stored as the interface, which is what the sessions cast it back to.
  std::shared_ptr<clients::clipboard::Native> native = std::make_shared<SystemClipboard>(std::move(manager));
  options.native_clipboard = std::move(native);
  options.policy = std::make_shared<clients::clipboard::Policy>(clients::clipboard::Policy{true, true});
  return options;
}

}  // namespace kiv::cmd::desktop

// The local clipboard of link stream sessions on the shell's system clipboard.
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "base/bytes/bytes.h"
#include "base/error/error.h"
#include "clients/clipboard/broker.h"
#include "clients/desktopstate/neighbours.h"
#include "shell/application/clipboard.h"

namespace kiv::cmd::desktop {

const Error& ErrSystemClipboardUnavailable();  // "system clipboard unavailable"

// Writes text to the system clipboard and remembers the owner and text of its own last write: the
// system clipboard keeps no owner, so a clear goes ahead only while the clipboard still holds that
// text (nothing else has written since).
class SystemClipboard final : public clients::clipboard::Native {
 public:
  // `manager` answers the shell's clipboard while the application exists, else none.
  explicit SystemClipboard(std::function<shell::application::ClipboardManager*()> manager);

  bool ClearIfOwned(std::string_view owner) override;
  Status WriteText(ByteView text, std::string_view owner) override;

 private:
  const std::function<shell::application::ClipboardManager*()> manager_;
  std::mutex mu_;
  std::string owner_;  // empty: no write of ours is on the clipboard
  std::string text_;
};

// The Runtime's stream clipboard options over the system clipboard: both directions, each
// transfer still under the session's one-time grant.
clients::desktopstate::StreamClipboardOptions SystemStreamClipboard(
    std::function<shell::application::ClipboardManager*()> manager);

}  // namespace kiv::cmd::desktop

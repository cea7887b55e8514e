// Plain text on the system clipboard, read and written on the UI thread through the platform's
// clipboard, which is made once, on first use.
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "shell/application/dispatch.h"

namespace kiv::shell::application {

// The platform's clipboard calls, on the UI thread.
class PlatformClipboard {
 public:
  virtual ~PlatformClipboard() = default;
  // Replaces the clipboard's content with the text; false when the platform refused.
  virtual bool SetText(const std::string& text) = 0;
  // The clipboard's text; none when it holds no text or it could not be read.
  virtual std::optional<std::string> Text() = 0;
};

// The clipboard reads at most this many bytes of text.
inline constexpr size_t kMaxClipboardText = 4u << 20;

class ClipboardManager {
 public:
  ClipboardManager(MainThreadDispatch& dispatch, std::function<std::unique_ptr<PlatformClipboard>()> make);
  bool SetText(const std::string& text);
  // The text and true, or empty and false.
  std::pair<std::string, bool> Text();

 private:
  PlatformClipboard* Clipboard();

  MainThreadDispatch& dispatch_;
  std::function<std::unique_ptr<PlatformClipboard>()> make_;
  std::once_flag once_;
  // Used on the UI thread only, which serialises the calls. No lock: a read may wait in a loop
  // of its own that runs another clipboard call on the same thread.
  std::unique_ptr<PlatformClipboard> clipboard_;
};

}  // namespace kiv::shell::application

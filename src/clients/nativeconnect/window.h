// What the transport needs of the window shell: a window showing one web document (its id and
// name, script execution, its own runtime messages, fullscreen and the closing event) and the
// application's processor of page runtime calls. The shell's windows and processor are adapted
// to these where the two meet.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <utility>

#include "base/context/context.h"
#include "base/error/error.h"
#include "base/json/value.h"

namespace kiv::clients::nativeconnect {

class NativeWindow {
 public:
  virtual ~NativeWindow() = default;
  virtual std::uint64_t ID() const = 0;
  // The window's current name.
  virtual std::string Name() const = 0;
  // Evaluates the script in the window's current document, without a result.
  virtual void ExecJS(const std::string& script) = 0;
  // The shell's own handling of its runtime messages ("dravo:runtime:ready", "dravo:drag").
  virtual void HandleMessage(const std::string& message) = 0;
  // Fullscreen (nothing when it already is) and back; each waits for the UI thread.
  virtual void Fullscreen() = 0;
  virtual void UnFullscreen() = 0;
  virtual bool IsFullscreen() = 0;
  // Whether this is the shell's web-view window type; only such a window is kept in (and
  // compared with) a document's registration.
  virtual bool IsWebviewWindow() const = 0;
  // Subscribes to the window's closing event; the result unsubscribes.
  virtual std::function<void()> OnWindowClosing(std::function<void()> handler) = 0;
};

// One runtime call handed to the shell: object 0, method 0 for a call by method id.
struct RuntimeRequest {
  int Object = 0;
  int Method = 0;
  std::string Args;  // the call arguments as raw JSON text
  std::string WebviewWindowName;
  std::uint32_t WebviewWindowID = 0;
  std::string ClientID;
};

class RuntimeCallProcessor {
 public:
  virtual ~RuntimeCallProcessor() = default;
  // Runs one call by numeric object and method; the result value (or none) and the error.
  virtual std::pair<std::optional<json::Value>, Status> HandleRuntimeCallWithIDs(const Context& ctx,
                                                                                  const RuntimeRequest& request) = 0;
};

}  // namespace kiv::clients::nativeconnect

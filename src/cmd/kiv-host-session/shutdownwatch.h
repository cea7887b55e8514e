// The system's shutdown query on this platform: the login manager's PrepareForShutdown signal
// on the system bus, taken only from the bus name org.freedesktop.login1. With true it is the
// shutdown or restart query of a session that is about to end; false (the shutdown called off)
// is not one.
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "base/error/error.h"

struct _GDBusConnection;

namespace kiv::cmd::session {

class ShutdownWatch {
 public:
  // Subscribes on the bus at address; on_query runs on the thread that runs the default GLib
  // main loop (the UI thread) for each PrepareForShutdown(true).
  static Result<std::unique_ptr<ShutdownWatch>> Start(const std::string& address, std::function<void()> on_query);
  ~ShutdownWatch();
  ShutdownWatch(const ShutdownWatch&) = delete;
  ShutdownWatch& operator=(const ShutdownWatch&) = delete;

 private:
  ShutdownWatch() = default;
  _GDBusConnection* bus_ = nullptr;
  unsigned int subscription_ = 0;
  std::function<void()> on_query_;
};

}  // namespace kiv::cmd::session

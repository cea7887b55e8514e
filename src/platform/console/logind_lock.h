// The lock state the login manager publishes for a session: the `LockedHint` property of the
// session's object on the system bus (bus name org.freedesktop.login1, interface
// org.freedesktop.login1.Session), whose path Manager.GetSession names for a session id.
//
// Every read is bounded: a bus or service that does not answer within kLockReadTimeout, a session
// without an object, or an answer that is not a boolean reads as unknown, which callers treat as
// "not known to be unlocked".
#pragma once

#include <chrono>
#include <string>
#include <string_view>

namespace kiv::platform {

enum class SessionLock { kLocked, kUnlocked, kUnknown };

// The whole of one read (waiting for its turn, connecting, the bus's Hello, GetSession and the
// property) is answered within this time.
inline constexpr std::chrono::milliseconds kLockReadTimeout{250};
// After its answer, how long a read may take to end what it started (a step cancelled at the
// time-out, closing its connection) before leaving it to end on its own.
inline constexpr std::chrono::milliseconds kLockReadSettle{250};

// The system bus's well-known socket, and its address.
inline constexpr const char* kSystemBusSocket = "/run/dbus/system_bus_socket";
inline constexpr const char* kSystemBusAddress = "unix:path=/run/dbus/system_bus_socket";

// A D-Bus address naming the Unix socket at `path`, its value escaped as addresses require.
std::string UnixBusAddress(std::string_view path);

// Every read of the process runs on one main context, made (with the rest that GLib ends the
// process for when it cannot make it: wakeup descriptors, its bus threads) by the first lock
// source, while descriptors are plentiful; a read at a full descriptor table then answers unknown
// and the process goes on. Making a source therefore starts GLib's threads. Reads from several
// threads take turns on the context.
class LogindLockSource {
 public:
  // `bus_address` is a D-Bus address ("unix:path=..."): the system bus, or a test's own bus.
  explicit LogindLockSource(std::string bus_address = kSystemBusAddress);

  // The lock state of login session `session_id` ("3", "c1", ...). Answers within
  // kLockReadTimeout and returns within kLockReadTimeout + kLockReadSettle.
  SessionLock Read(std::string_view session_id) const;

  const std::string& address() const { return address_; }

 private:
  std::string address_;
};

}  // namespace kiv::platform

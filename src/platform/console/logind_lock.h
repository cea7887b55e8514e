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

// The whole of one read (connecting, GetSession and the property) ends within this time.
inline constexpr std::chrono::milliseconds kLockReadTimeout{250};

// The system bus's well-known socket, and its address.
inline constexpr const char* kSystemBusSocket = "/run/dbus/system_bus_socket";
inline constexpr const char* kSystemBusAddress = "unix:path=/run/dbus/system_bus_socket";

// A D-Bus address naming the Unix socket at `path`, its value escaped as addresses require.
std::string UnixBusAddress(std::string_view path);

class LogindLockSource {
 public:
  // `bus_address` is a D-Bus address ("unix:path=..."): the system bus, or a test's own bus.
  explicit LogindLockSource(std::string bus_address = kSystemBusAddress) : address_(std::move(bus_address)) {}

  // The lock state of login session `session_id` ("3", "c1", ...). Never blocks longer than
  // kLockReadTimeout (plus the moment a cancelled connection attempt takes to end).
  SessionLock Read(std::string_view session_id) const;

  const std::string& address() const { return address_; }

 private:
  std::string address_;
};

}  // namespace kiv::platform

// The console readings of the tracker on this machine: the console stand-in's session facts
// (platform/console) laid out as the three Terminal Services buffers a reading asks for.
//
// WTSClientProtocolType is the 2-byte protocol, WTSConnectState the 4-byte connect state, and
// WTSSessionInfoEx a 232-byte level-1 WTSINFOEXW: session id, connect state as the session
// state, the lock flags as the session flags, the user's and the domain's names as UTF-16LE in
// their fixed fields with a closing NUL, and the logon time. A name that does not fit its field
// with its NUL fills the field without one, so the reading is refused rather than taken for a
// shorter name; a name that is not UTF-8 fails the query. The OS version is that of the system
// the programs are built for (Windows 10).
#pragma once

#include "host/broker/streamconsole/tracker.h"
#include "platform/console/console.h"

namespace kiv::host::broker {

inline constexpr uint32_t kStreamConsoleOSMajorVersion = 10;

class ConsoleWTSReader final : public streamConsoleSystem {
 public:
  explicit ConsoleWTSReader(const platform::ConsoleSource& console) : console_(&console) {}

  uint32_t OSMajorVersion() const override { return kStreamConsoleOSMajorVersion; }
  Result<uint32_t> ActiveConsoleSessionId() const override;
  Result<Bytes> QueryWTS(uint32_t session, uint32_t info_class) const override;

 private:
  const platform::ConsoleSource* console_;
};

// A UTF-8 name in a fixed UTF-16LE field of `field_size` bytes (see above).
Result<Bytes> wtsNameField(std::string_view name, size_t field_size);

}  // namespace kiv::host::broker

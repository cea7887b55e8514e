// Console admission: a sharing command of the host manager is admitted only when the host
// manager runs in the active console session, as the user signed in there, with that session
// unlocked and on the interactive desktop. Also the stale credential file of an RDP shadow
// server that the package's shadow state folder may hold, and the console input mode switch.
//
// On Linux the console's facts come from the login manager through platform/console (its state
// files and its lock state on the system bus); a process has the window station "WinSta0" and
// the desktop "Default" of its session, and the input desktop is the console's (see
// platform::ConsoleSource). Accounts resolve through the user database: a local account's
// domain is the computer's name (or empty), and no other domain resolves.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "base/error/error.h"
#include "platform/console/console.h"
#include "platform/identity/identity.h"

namespace kiv::host::hostmanager {

struct AccountLookup {
  std::string sid;
  bool user = false;  // a user account (not a group, an alias or a computer)
};

// What console admission asks of the system.
class ConsoleFacts {
 public:
  virtual ~ConsoleFacts() = default;
  // This process's session (ProcessIdToSessionId).
  virtual Result<uint32_t> ProcessSession() const = 0;
  virtual uint32_t ActiveConsoleSession() const = 0;
  // The user of this process's token.
  virtual Result<std::string> TokenUser() const = 0;
  // The session's user name, domain and state (the WTS queries).
  virtual Result<platform::ConsoleSessionInfo> QuerySession(uint32_t session) const = 0;
  // LookupAccountName on the local computer.
  virtual Result<AccountLookup> LookupAccountName(std::string_view name) const = 0;
  virtual Result<std::string> WindowStationName() const = 0;
  virtual Result<std::string> ThreadDesktopName() const = 0;
  virtual Result<std::string> InputDesktopName() const = 0;
};

// The system's facts over a console source (the login manager's in the product).
class SystemConsoleFacts : public ConsoleFacts {
 public:
  SystemConsoleFacts(const platform::ConsoleSource& console, platform::IdentityConfig identity)
      : console_(console), identity_(std::move(identity)) {}
  Result<uint32_t> ProcessSession() const override;
  uint32_t ActiveConsoleSession() const override { return console_.ActiveConsoleSession(); }
  Result<std::string> TokenUser() const override;
  Result<platform::ConsoleSessionInfo> QuerySession(uint32_t session) const override {
    return console_.QuerySession(session);
  }
  Result<AccountLookup> LookupAccountName(std::string_view name) const override;
  Result<std::string> WindowStationName() const override { return std::string("WinSta0"); }
  Result<std::string> ThreadDesktopName() const override { return std::string("Default"); }
  Result<std::string> InputDesktopName() const override { return console_.InputDesktopName(); }

 private:
  const platform::ConsoleSource& console_;
  platform::IdentityConfig identity_;
};

// The session id when admitted. Refusals: the CheckErrors "console-session", "console-locked"
// and "console-desktop"; plain errors "console username unavailable: %v", "console SID
// mismatch/unavailable: %v", "input desktop unavailable: %w" and the facts' own failures.
Result<uint32_t> consoleAdmission(const ConsoleFacts& facts, std::string_view expected_sid);

// The shadow server's stale credential file: exactly 46 bytes, "kivshadow:::", 32 hex digits,
// ":" and a line feed. Absent: (false, no error). "foreign stale SAM refused" for another form,
// "invalid stale SAM" for a damaged hash; the file is opened through the package's private
// storage checks (protected access list required).
Result<bool> validateStaleSAM(const std::string& path, std::string_view user_sid);
// Deletes the file only when it is valid; nothing to do when it is absent.
Status removeStaleSAM(const std::string& path, std::string_view user_sid);

// The console input's mode bits (as the console reports them).
inline constexpr uint32_t kInsertMode = 0x20;
inline constexpr uint32_t kQuickEditMode = 0x40;
inline constexpr uint32_t kExtendedFlags = 0x80;

// A process's console input, when it has one.
class ConsoleInput {
 public:
  virtual ~ConsoleInput() = default;
  virtual Result<uint32_t> Mode() = 0;
  virtual Status SetMode(uint32_t mode) = 0;
};

// Turns off the quick-edit (mouse selection) and insert modes of the console input that
// `open_console` gives, with extended flags on and every other bit kept. A process without a
// console (open_console gives none), or one whose mode cannot be read, is left as it is.
Status DisableSelection(const std::function<std::unique_ptr<ConsoleInput>()>& open_console);
// The process's own console: on Linux no process has a console input of this kind (a terminal's
// selection is its emulator's), so this does nothing.
Status DisableSelection();

}  // namespace kiv::host::hostmanager

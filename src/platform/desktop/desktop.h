// The interactive desktops of the console on X11. The console's two desktops are two X displays:
// "Default", the signed-in user's session display, and "Winlogon", the secure display that shows
// the sign-in and lock screens. Which display is which, and which of them the console shows now
// (the input desktop), is named in a record file that only root may write:
//
//     Default :0
//     Winlogon :5
//     Input Default
//
// A connection to either display is made as root over the display's local socket, admitted by
// the server's si:localuser:root entry. It never reads an authority file: a user's Xauthority
// is the user's to write, so a cookie from it would let that user choose which server root
// talks to.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "base/error/error.h"

struct _XDisplay;

namespace kiv::platform::desktop {

// The window station both desktops belong to.
inline constexpr std::string_view kWindowStation = "WinSta0";
inline constexpr std::string_view kDefaultRecordPath = "/run/kiv/desktops";

enum class DesktopKind : uint32_t { kDefault = 1, kWinlogon = 2 };

// "Default" or "Winlogon".
std::string_view DesktopName(DesktopKind kind);

struct DesktopRecord {
  std::string default_display;   // the session's display, ":N" or ":N.S"
  std::string secure_display;    // the secure display
  DesktopKind input = DesktopKind::kDefault;  // the desktop the console shows now

  const std::string& Display(DesktopKind kind) const {
    return kind == DesktopKind::kWinlogon ? secure_display : default_display;
  }
};

// A display name that can only mean a local server: ":" and a display number, optionally "."
// and a screen number, decimal digits only. A host part (TCP) or a path is refused.
bool ValidLocalDisplay(std::string_view display);

// Reads the record at path: a regular file (not a link) owned by root and writable by nobody
// else, in a folder owned by root and writable by nobody else, at most 4 KiB, holding each of
// the three lines once, in any order, and the two displays distinct.
Result<DesktopRecord> ReadDesktopRecord(const std::string& path = std::string(kDefaultRecordPath));

// Replaces the record atomically (mode 0644, owned by the caller, which must be root for
// ReadDesktopRecord to accept it).
Status WriteDesktopRecord(const std::string& path, const DesktopRecord& record);

// An open X connection, closed on destruction.
class XConnection {
 public:
  XConnection() = default;
  explicit XConnection(_XDisplay* display) : display_(display) {}
  XConnection(XConnection&& other) noexcept : display_(other.display_) { other.display_ = nullptr; }
  XConnection& operator=(XConnection&& other) noexcept;
  XConnection(const XConnection&) = delete;
  XConnection& operator=(const XConnection&) = delete;
  ~XConnection();

  _XDisplay* get() const { return display_; }
  bool valid() const { return display_ != nullptr; }
  void Close();
  // Gives the display up without closing it (for a connection Xlib can no longer close): the
  // caller owns it.
  _XDisplay* Release() {
    _XDisplay* d = display_;
    display_ = nullptr;
    return d;
  }

 private:
  _XDisplay* display_ = nullptr;
};

// Connects to a local display with no authorization data, as the server's local-user rule
// admits. Each call points this process's XAUTHORITY at /dev/null first (and leaves it so), so
// that no connection of the process reads an authority file.
Result<XConnection> ConnectLocal(std::string_view display);

// Collects the X errors of the requests made on display while it lives, in place of Xlib's
// default handler, which ends the process. A window another client destroys between two
// requests is an error the caller must see, not a crash. Traps on one display nest poorly:
// keep one at a time per display.
class XErrorTrap {
 public:
  explicit XErrorTrap(_XDisplay* display);
  ~XErrorTrap();
  XErrorTrap(const XErrorTrap&) = delete;
  XErrorTrap& operator=(const XErrorTrap&) = delete;
  // Waits for the server to answer every request so far; the first error's code, 0 when none.
  int Sync();
  // The first error's code so far without waiting: it covers every request up to the last one
  // whose reply was read (a call that returned a reply), 0 when none.
  int Code() const;

 private:
  _XDisplay* display_;
};

// Connects to the display the record names for kind.
Result<XConnection> OpenDesktop(const DesktopRecord& record, DesktopKind kind);

}  // namespace kiv::platform::desktop

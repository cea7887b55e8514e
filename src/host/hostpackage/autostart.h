// The package's start at sign-in: an XDG autostart entry "KIV.HostPreview.desktop" in the user's
// autostart folder (<profile>/.config/autostart) that starts the package root's launcher with
// "--tray". It is on only when the entry file's whole content is the canonical entry this code
// writes; off when the folder or the file is missing; anything else (other content, a link or
// something other than a plain file in its place) is a foreign entry, which turning off removes.
//
// The autostart command is the Exec value: the launcher's path in double quotes (desktop-entry
// quoting), then " --tray"; at most 260 characters (Unicode code points).
#pragma once

#include <string>
#include <string_view>

#include "base/error/error.h"
#include "host/hostpackage/layout.h"

namespace kiv::host::hostpackage {

inline constexpr std::string_view kAutostartEntry = "KIV.HostPreview.desktop";

const Error& ErrAutostartDiffers();  // "sign-in configuration differs; choose OFF to remove it"
const Error& ErrPackageMismatch();   // "package mismatch"
const Error& ErrLauncherMismatch();  // "launcher mismatch"
const Error& ErrCommandTooLong();    // "sign-in command too long"

// The autostart folder of the setting's user, and the command and entry text for a package root.
Result<std::string> AutostartFolder(const Setting& setting);
std::string AutostartCommand(const std::string& root);
std::string AutostartEntryText(const std::string& root);

// On, off, or the foreign-entry error.
Result<bool> PreviewAutostart(const Setting& setting);
// For the running manager: refuses LocalSystem, holds the checked package root, then
// setPreviewAutostart.
Status SetPreviewAutostart(const Setting& setting, bool on);
// For the maintenance verbs, which hold the package's locks and folders. Turning on checks the
// installed record, the package's payload and the launcher first and writes nothing unless all
// pass; turning off never checks the package.
Status setPreviewAutostart(const Setting& setting, const std::string& root, std::string_view sid, bool on);

}  // namespace kiv::host::hostpackage

// The autostart registration of a desktop session: one entry file in the user's XDG autostart
// folder (<profile>/.config/autostart/<name>.desktop) whose Exec line starts the executable
// with its arguments, quoted by the desktop-entry rules so that a session's launcher passes
// each argument back unchanged.
#pragma once

#include <functional>
#include <string>

#include "platform/desktopentry/desktopentry.h"
#include "shell/application/autostart.h"

namespace kiv::shell::application {

inline constexpr std::string_view kXdgAutostartStrategy = "xdg-autostart";

// The desktop-entry quoting and escapes (platform/desktopentry).
using platform::DesktopExecProgram;
using platform::EscapeDesktopString;
using platform::QuoteDesktopExecArg;
using platform::UnescapeDesktopString;

class XdgAutostart final : public autostartImpl {
 public:
  // `app_name` names the entry when no identifier is given; `folder` is the autostart folder;
  // `executable` gives the program to start (resolvedExecutable in the program).
  XdgAutostart(std::string app_name, std::string folder, std::function<Result<std::string>()> executable = resolvedExecutable);

  // The folder of the effective user under the process's platform roots.
  static Result<std::string> DefaultFolder();

  kiv::Status enable(const AutostartOptions& options) override;
  kiv::Status disable() override;
  Result<AutostartStatus> status() override;

  struct Found {
    std::string name;  // file name, empty when nothing is registered
    std::string exec;
  };
  // The first entry (in name order) whose Exec starts this executable.
  Result<Found> find();

 private:
  std::string app_name_;
  std::string folder_;
  std::function<Result<std::string>()> executable_;
};

}  // namespace kiv::shell::application

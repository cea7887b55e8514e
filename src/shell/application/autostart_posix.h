// The autostart registration of a desktop session: one entry file in the user's XDG autostart
// folder (<profile>/.config/autostart/<name>.desktop) whose Exec line starts the executable
// with its arguments, quoted by the desktop-entry rules so that a session's launcher passes
// each argument back unchanged.
#pragma once

#include <functional>
#include <string>

#include "shell/application/autostart.h"

namespace kiv::shell::application {

inline constexpr std::string_view kXdgAutostartStrategy = "xdg-autostart";

// One argument of an Exec line: unquoted when it holds no reserved character, else in double
// quotes with " ` $ and \ escaped; "%" doubled either way.
std::string QuoteDesktopExecArg(std::string_view arg);
// The Exec value's first argument, read back by the same rules.
std::string DesktopExecProgram(std::string_view exec);
// A desktop-entry string value: \ as "\\", and line breaks, tabs and returns as \n \t \r.
std::string EscapeDesktopString(std::string_view text);
std::string UnescapeDesktopString(std::string_view text);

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

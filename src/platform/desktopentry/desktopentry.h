// Desktop-entry texts (the freedesktop.org Desktop Entry format): the quoting of an Exec line's
// arguments, so that a session's launcher passes each argument back unchanged, and the escapes
// of a string value.
#pragma once

#include <string>
#include <string_view>

namespace kiv::platform {

// One argument of an Exec line: unquoted when it holds no reserved character, else in double
// quotes with " ` $ and \ escaped; "%" doubled either way.
std::string QuoteDesktopExecArg(std::string_view arg);
// The same argument always in its double-quoted form.
std::string QuotedDesktopExecArg(std::string_view arg);
// The Exec value's first argument, read back by the same rules.
std::string DesktopExecProgram(std::string_view exec);
// A desktop-entry string value: \ as "\\", and line breaks, tabs and returns as \n \t \r.
std::string EscapeDesktopString(std::string_view text);
std::string UnescapeDesktopString(std::string_view text);

}  // namespace kiv::platform

// The window shell's voice: log levels and the default console logger, the fatal path with its
// banner, and the record of a caught panic (an exception that left a shell task or a UI-thread
// operation).
#pragma once

#include <cstddef>
#include <functional>
#include <string>
#include <string_view>

#include "base/clock/clock.h"
#include "base/error/error.h"

namespace kiv::shell::application {

// Log levels, lowest first.
inline constexpr int kLevelDebug = -4;
inline constexpr int kLevelInfo = 0;
inline constexpr int kLevelWarning = 4;
inline constexpr int kLevelError = 8;

// Lines waiting for a slow logger, at most; later ones are dropped and counted, and the count
// follows as a warning once the logger has caught up.
inline constexpr size_t kMaxQueuedLogLines = 4096;

// Writes one line at a level.
using LogSink = std::function<void(int level, const std::string& line)>;

// A human-readable line handler on standard error: each line starts with the local time as
// "Mar  5 09:07:31.042" and its level; lines below `level` are dropped.
LogSink DefaultLogger(int level = kLevelInfo, Clock& clock = SystemClock());
// The stamp the default logger puts at the start of each line.
std::string LogStamp(Time t);

// What PanicHandler receives.
struct PanicDetails {
  kiv::Error Error;  // the exception as an error: an Error thrown as such, else its text
  kiv::Time Time;    // when it was caught
};

// The error an exception stands for: a thrown kiv::Error itself, a std::exception's what(),
// a thrown number or text printed as such, else "unknown panic".
kiv::Error PanicError(std::exception_ptr e);

// The framed fatal text around `cause`; `internal` adds the line asking for a report.
kiv::Error FatalError(const kiv::Error& cause, bool internal);

// Ends the process with exit code 1 after flushing the standard streams. No destructor runs:
// other threads may still be inside the shell.
[[noreturn]] void ExitFatally();

}  // namespace kiv::shell::application

#include "shell/application/diagnostics.h"

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <exception>

namespace kiv::shell::application {

namespace {

const char* LevelName(int level) {
  if (level >= kLevelError) return "ERR";
  if (level >= kLevelWarning) return "WRN";
  if (level >= kLevelInfo) return "INF";
  return "DBG";
}

const char* LevelColour(int level) {
  if (level >= kLevelError) return "\033[31m";
  if (level >= kLevelWarning) return "\033[33m";
  if (level >= kLevelInfo) return "\033[32m";
  return "\033[36m";
}

}  // namespace

std::string LogStamp(Time t) {
  time_t secs = static_cast<time_t>(t.UnixSeconds());
  struct tm local {};
  localtime_r(&secs, &local);
  char buf[32];
  size_t n = strftime(buf, sizeof buf, "%b %e %H:%M:%S", &local);
  int64_t millis = t.UnixMillis() - t.UnixSeconds() * 1000;
  return fmt::format("{}.{:03}", std::string_view(buf, n), millis);
}

LogSink DefaultLogger(int level, Clock& clock) {
  bool colour = isatty(STDERR_FILENO) == 1;
  return [level, colour, &clock](int at, const std::string& line) {
    if (at < level) return;
    std::string text = colour ? fmt::format("{} {}{}\033[0m {}\n", LogStamp(clock.Now()), LevelColour(at), LevelName(at), line)
                              : fmt::format("{} {} {}\n", LogStamp(clock.Now()), LevelName(at), line);
    std::fwrite(text.data(), 1, text.size(), stderr);
  };
}

kiv::Error PanicError(std::exception_ptr e) {
  if (!e) return kiv::Error::New("unknown panic");
  try {
    std::rethrow_exception(e);
  } catch (const kiv::Error& err) {
    return err;
  } catch (const std::exception& ex) {
    return kiv::Error::New(ex.what());
  } catch (const std::string& text) {
    return kiv::Error::New(text);
  } catch (const char* text) {
    return kiv::Error::New(text != nullptr ? text : "");
  } catch (long long n) {
    return kiv::Error::New(std::to_string(n));
  } catch (long n) {
    return kiv::Error::New(std::to_string(n));
  } catch (int n) {
    return kiv::Error::New(std::to_string(n));
  } catch (unsigned n) {
    return kiv::Error::New(std::to_string(n));
  } catch (double n) {
    return kiv::Error::New(fmt::format("{}", n));
  } catch (...) {
    return kiv::Error::New("unknown panic");
  }
}

kiv::Error FatalError(const kiv::Error& cause, bool internal) {
  std::string before =
      "\n\n******************************** FATAL *********************************\n"
      "*      There has been a catastrophic failure in your application.      *\n";
  if (internal) before += "* Please report this error to the window shell's maintainers.          *\n";
  before += "**************************** Error Details *****************************\n";
  return kiv::Error::Wrap(before, cause, "************************************************************************\n");
}

void ExitFatally() {
  std::fflush(stdout);
  std::fflush(stderr);
  std::_Exit(1);
}

}  // namespace kiv::shell::application

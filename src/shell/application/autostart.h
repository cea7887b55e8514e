// Autostart registration: starts the running program when the current user signs in. The
// manager forwards to a platform half (autostartImpl); the texts helpers here are shared by
// every half.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/error/error.h"

namespace kiv::shell::application {

struct AutostartOptions {
  std::string Identifier;              // empty: derived from the application's name
  std::vector<std::string> Arguments;  // appended to the command line
};

using AutostartStrategy = std::string;

struct AutostartStatus {
  bool Enabled = false;
  std::string Path;  // where the registration lives
  AutostartStrategy Strategy;
};

class autostartImpl {
 public:
  virtual ~autostartImpl() = default;
  virtual kiv::Status enable(const AutostartOptions& options) = 0;
  virtual kiv::Status disable() = 0;
  virtual Result<AutostartStatus> status() = 0;
};

class AutostartManager {
 public:
  explicit AutostartManager(std::unique_ptr<autostartImpl> impl) : impl_(std::move(impl)) {}
  kiv::Status Enable() { return impl_->enable(AutostartOptions{}); }
  kiv::Status EnableWithOptions(const AutostartOptions& options) { return impl_->enable(options); }
  kiv::Status Disable() { return impl_->disable(); }
  // Enabled of the status; the status's error when it fails.
  Result<bool> IsEnabled();
  Result<AutostartStatus> Status() { return impl_->status(); }

 private:
  std::unique_ptr<autostartImpl> impl_;
};

// The empty identifier, or 1 to 200 bytes of A-Z a-z 0-9 . _ -.
kiv::Status validateAutostartIdentifier(std::string_view identifier);
// The application's name as a registration name: letters lowered, spaces and tabs as "-",
// other symbols dropped, "-._" trimmed at both ends; "dravo-app" when nothing is left.
std::string autostartSlug(std::string_view name);
// One argument in the form the Windows command-line parser reads back unchanged.
std::string quoteWindowsArg(std::string_view text);
// The program part of a Windows command line, lower-cased.
std::string parseWindowsCommandExe(std::string_view command_line);
// The running executable, symbolic links resolved.
Result<std::string> resolvedExecutable();
// A failed system call: "<what>: <strerror>", with the errno as a durable::OsError payload.
Error OsFailure(std::string_view what, int e);
// %q: a double-quoted literal with \" \\ and control characters escaped.
std::string QuoteText(std::string_view text);

}  // namespace kiv::shell::application

// The folders the programs use, all resolved under one platform root.
//
// The programs are written against the Windows folders; on Linux each one maps to the closest
// standard location below the root R (R is "/" on a real system, a temporary folder in tests):
//
//   ProgramFiles()      R/opt                    %ProgramFiles% (install trees: R/opt/KIV/Host ...)
//   ProgramData()       R/var/lib                %ProgramData% (machine-wide state: R/var/lib/<name>)
//   UserProfile(uid)    R + the user's home      %USERPROFILE%: the home folder from the password
//                       from the password        database, placed under R; R/home/<uid> when the uid
//                       database                 has no entry (as for the unused uids tests drop to);
//                                                ErrUserProfile when the database cannot be read
//                                                (an entry is absent only when /etc/passwd was
//                                                read and does not list the uid either)
//   LocalAppData(uid)   UserProfile(uid)/.local/share
//                                                %LOCALAPPDATA% (the XDG data home default; the
//                                                XDG_DATA_HOME variable is not read, so the folder is
//                                                the same whichever process asks about that user)
//   PipeNamespace()     R/run/kiv/pipe           \\.\pipe\: the Unix sockets standing in for pipes
//   RegistryStore()     R/var/lib/kiv/registry   the file-backed registry stand-in
//   EventLogStore()     R/var/log/kiv/eventlog   the file-backed event log stand-in
//   TrustedRootCertificates()                    the machine's trusted root certificates (the
//                       R/etc/ssl/certs/ca-certificates.crt   system bundle, PEM)
//   SystemFolder()      R/System32               the system folder (%SystemRoot%\System32, the
//                                                root standing for %SystemRoot%): the installer
//                                                program msiexec.exe
//
// A Roots value is built from a root path, so a test makes a temporary root and passes it down.
// The one process default comes from the environment variable KIV_PLATFORM_ROOT ("/" when it is
// unset or empty). Keep test roots short: a Unix socket path holds at most 108 bytes including the
// pipe name (platform/roots/temp_root_testing.h makes roots like /tmp/kiv.AbC123).
//
// Nothing here touches the file system except the password-database lookup of UserProfile; the
// folders are not created.
#pragma once

#include <sys/types.h>

#include <string>
#include <string_view>

#include "base/error/error.h"

namespace kiv::platform {

// "invalid platform root": the root is not an absolute path, or holds a NUL byte.
const Error& ErrInvalidRoot();
// "user profile lookup failed": the password database could not be read for the uid (an error
// of the lookup itself, not a uid without an entry). The folder is never guessed then: a profile
// named for the uid would be another folder than the one the next lookup gives.
const Error& ErrUserProfile();

inline constexpr std::string_view kPlatformRootVariable = "KIV_PLATFORM_ROOT";

class Roots {
 public:
  // The root must be absolute. It is kept cleaned: repeated and trailing slashes and "."
  // components are removed; ".." components are refused (a root is named plainly).
  static Result<Roots> FromRoot(std::string_view root);

  // The root, cleaned ("/" for the real system).
  const std::string& Root() const { return root_; }

  std::string ProgramFiles() const;
  std::string ProgramData() const;
  Result<std::string> UserProfile(uid_t uid) const;
  Result<std::string> UserProfile() const;  // of the effective user
  Result<std::string> LocalAppData(uid_t uid) const;
  Result<std::string> LocalAppData() const;  // of the effective user
  std::string PipeNamespace() const;
  std::string RegistryStore() const;
  std::string EventLogStore() const;
  std::string TrustedRootCertificates() const;
  std::string SystemFolder() const;

  // An absolute Linux path placed under the root: Under("/etc/x") is R/etc/x ("/etc/x" when R is
  // "/"). A relative path is taken as relative to the root.
  std::string Under(std::string_view path) const;

 private:
  explicit Roots(std::string root) : root_(std::move(root)) {}
  std::string root_;
};

// The roots from KIV_PLATFORM_ROOT, read once per process on first use; the same value (or the
// same error, for a relative root) on every call.
const Result<Roots>& ProcessRoots();

}  // namespace kiv::platform

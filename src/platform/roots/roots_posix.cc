#include "platform/roots/roots.h"

#include <fcntl.h>
#include <pwd.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <vector>

namespace kiv::platform {
namespace {

// Splits a path into its components, dropping empty and "." ones.
std::vector<std::string_view> Components(std::string_view path) {
  std::vector<std::string_view> out;
  size_t pos = 0;
  while (pos <= path.size()) {
    size_t end = path.find('/', pos);
    if (end == std::string_view::npos) end = path.size();
    std::string_view part = path.substr(pos, end - pos);
    if (!part.empty() && part != ".") out.push_back(part);
    pos = end + 1;
  }
  return out;
}

// Built by appending (g++ 12 at -O3 warns falsely on `a + "/" + b`).
std::string Join(const std::string& root, std::string_view rest) {
  std::string out;
  out.reserve(root.size() + 1 + rest.size());
  if (root != "/") out.append(root);
  out.push_back('/');
  out.append(rest);
  return out;
}

Error ProfileError(std::string_view detail) {
  std::string after = ": ";
  after.append(detail);
  return Error::Wrap("", ErrUserProfile(), after);
}

// Whether the password file holds an entry with uid as its user id. The name service reports an
// entry absent, without an error, when its file could not be read and a later source of the
// configuration found nothing, so a lookup without an entry is believed only when the file
// itself was read to its end and does not name the uid.
Result<bool> PasswordFileNames(uid_t uid) {
  constexpr const char* kPasswordFile = "/etc/passwd";
  int fd = open(kPasswordFile, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return Fail(ProfileError(std::string(kPasswordFile) + ": " + std::strerror(errno)));
  const std::string want = std::to_string(uid);
  bool named = false;
  std::string line;
  auto check = [&] {
    // name:password:uid:...
    size_t first = line.find(':');
    size_t second = first == std::string::npos ? first : line.find(':', first + 1);
    if (second == std::string::npos) return;
    size_t third = line.find(':', second + 1);
    if (third == std::string::npos) third = line.size();
    if (std::string_view(line).substr(second + 1, third - second - 1) == want) named = true;
  };
  char chunk[4096];
  while (true) {
    ssize_t n = read(fd, chunk, sizeof chunk);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      int error = errno;
      close(fd);
      return Fail(ProfileError(std::string(kPasswordFile) + ": " + std::strerror(error)));
    }
    if (n == 0) break;
    for (ssize_t i = 0; i < n; ++i) {
      if (chunk[i] != '\n') {
        line.push_back(chunk[i]);
        continue;
      }
      check();
      line.clear();
    }
  }
  close(fd);
  check();
  return named;
}

}  // namespace

const Error& ErrInvalidRoot() {
  static const Error err = Error::New("invalid platform root");
  return err;
}

const Error& ErrUserProfile() {
  static const Error err = Error::New("user profile lookup failed");
  return err;
}

Result<Roots> Roots::FromRoot(std::string_view root) {
  if (root.empty() || root.front() != '/' || root.find('\0') != std::string_view::npos) {
    return Fail(ErrInvalidRoot());
  }
  std::string cleaned;
  for (std::string_view part : Components(root)) {
    if (part == "..") return Fail(ErrInvalidRoot());
    cleaned += '/';
    cleaned += part;
  }
  if (cleaned.empty()) cleaned.push_back('/');
  return Roots(std::move(cleaned));
}

std::string Roots::Under(std::string_view path) const {
  // Lexical: ".." never climbs above the root, so nothing placed under it escapes it.
  std::vector<std::string_view> kept;
  for (std::string_view part : Components(path)) {
    if (part == "..") {
      if (!kept.empty()) kept.pop_back();
      continue;
    }
    kept.push_back(part);
  }
  std::string rest;
  for (size_t i = 0; i < kept.size(); ++i) {
    if (i > 0) rest += '/';
    rest += kept[i];
  }
  if (rest.empty()) return root_;
  return Join(root_, rest);
}

std::string Roots::ProgramFiles() const { return Under("/opt"); }
std::string Roots::ProgramData() const { return Under("/var/lib"); }
std::string Roots::PipeNamespace() const { return Under("/run/kiv/pipe"); }
std::string Roots::RegistryStore() const { return Under("/var/lib/kiv/registry"); }
std::string Roots::EventLogStore() const { return Under("/var/log/kiv/eventlog"); }
std::string Roots::SystemFolder() const { return Under("/System32"); }
std::string Roots::TrustedRootCertificates() const { return Under("/etc/ssl/certs/ca-certificates.crt"); }

Result<std::string> Roots::UserProfile(uid_t uid) const {
  long size_hint = sysconf(_SC_GETPW_R_SIZE_MAX);
  std::vector<char> buf(size_hint > 0 ? static_cast<size_t>(size_hint) : 16384);
  struct passwd pw {};
  struct passwd* found = nullptr;
  int rc = 0;
  while (true) {
    rc = getpwuid_r(uid, &pw, buf.data(), buf.size(), &found);
    if (rc == ERANGE && buf.size() < (1u << 20)) {
      buf.resize(buf.size() * 2);
      continue;
    }
    break;
  }
  // An entry is absent only when the lookup itself succeeded.
  if (rc != 0) return Fail(ProfileError(std::strerror(rc)));
  if (found == nullptr) {
    Result<bool> named = PasswordFileNames(uid);
    if (!named) return Fail(named.error());
    if (*named) return Fail(ProfileError("no entry found, but the password file holds one"));
  }
  if (found != nullptr && found->pw_dir != nullptr && found->pw_dir[0] == '/' &&
      !Components(found->pw_dir).empty()) {
    return Under(found->pw_dir);
  }
  std::string home = "/home/";
  home.append(std::to_string(uid));
  return Under(home);
}

Result<std::string> Roots::UserProfile() const { return UserProfile(geteuid()); }

Result<std::string> Roots::LocalAppData(uid_t uid) const {
  Result<std::string> profile = UserProfile(uid);
  if (!profile) return Fail(profile.error());
  return *profile + "/.local/share";
}

Result<std::string> Roots::LocalAppData() const { return LocalAppData(geteuid()); }

const Result<Roots>& ProcessRoots() {
  static const Result<Roots> roots = [] {
    const char* value = std::getenv(std::string(kPlatformRootVariable).c_str());
    if (value == nullptr || value[0] == '\0') return Roots::FromRoot("/");
    return Roots::FromRoot(value);
  }();
  return roots;
}

}  // namespace kiv::platform

#include "clients/sshtrust/knownhosts.h"

#include <fcntl.h>
#include <openssl/hmac.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <cstdlib>

#include "base/encoding/encoding.h"

namespace kiv::clients::sshtrust {

KIV_DEFINE_SENTINEL(ErrKnownHostsUnreadable, "known hosts file unreadable")
KIV_DEFINE_SENTINEL(ErrKnownHostsRevoked, "known hosts key revoked")
KIV_DEFINE_SENTINEL(ErrKnownHostsMismatch, "known hosts key mismatch")

namespace {

constexpr size_t kMaxFile = 1 << 20;

char Lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

// Glob match with '*' and '?', case-insensitive.
bool MatchPattern(std::string_view s, std::string_view p) {
  size_t si = 0, pi = 0, star = std::string_view::npos, mark = 0;
  while (si < s.size()) {
    if (pi < p.size() && (p[pi] == '?' || Lower(p[pi]) == Lower(s[si]))) {
      ++si;
      ++pi;
    } else if (pi < p.size() && p[pi] == '*') {
      star = pi++;
      mark = si;
    } else if (star != std::string_view::npos) {
      pi = star + 1;
      si = ++mark;
    } else {
      return false;
    }
  }
  while (pi < p.size() && p[pi] == '*') ++pi;
  return pi == p.size();
}

// "|1|salt|hash": HMAC-SHA1 of the name under the salt.
bool MatchHashed(std::string_view name, std::string_view field) {
  std::string_view rest = field.substr(3);
  size_t bar = rest.find('|');
  if (bar == std::string_view::npos) return false;
  auto salt = encoding::Base64Decode(rest.substr(0, bar));
  auto hash = encoding::Base64Decode(rest.substr(bar + 1));
  if (!salt || !hash || hash->size() != 20) return false;
  unsigned char out[EVP_MAX_MD_SIZE];
  unsigned int out_len = 0;
  if (HMAC(EVP_sha1(), salt->data(), static_cast<int>(salt->size()),
           reinterpret_cast<const unsigned char*>(name.data()), name.size(), out, &out_len) == nullptr ||
      out_len != 20) {
    return false;
  }
  return std::memcmp(out, hash->data(), 20) == 0;
}

// A comma list of patterns: a negated pattern that matches rules the line out; otherwise any
// positive match counts.
bool MatchHosts(std::string_view name, std::string_view field) {
  if (field.rfind("|1|", 0) == 0) return MatchHashed(name, field);
  bool positive = false;
  while (true) {
    size_t comma = field.find(',');
    std::string_view pat = field.substr(0, comma);
    bool negated = !pat.empty() && pat[0] == '!';
    if (negated) pat.remove_prefix(1);
    if (!pat.empty() && MatchPattern(name, pat)) {
      if (negated) return false;
      positive = true;
    }
    if (comma == std::string_view::npos) break;
    field.remove_prefix(comma + 1);
  }
  return positive;
}

std::string_view NextField(std::string_view& line) {
  size_t start = line.find_first_not_of(" \t");
  if (start == std::string_view::npos) {
    line = {};
    return {};
  }
  line.remove_prefix(start);
  size_t end = line.find_first_of(" \t");
  std::string_view field = line.substr(0, end);
  line.remove_prefix(end == std::string_view::npos ? line.size() : end);
  return field;
}

// A line as C text: up to its first NUL byte, without the carriage return of a CRLF ending.
std::string_view CText(std::string_view line) {
  line = line.substr(0, line.find('\0'));
  if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
  return line;
}

}  // namespace

namespace {

struct Lookup {
  bool listed = false;   // some line names the host
  bool matched = false;  // a line names it with the key
  bool revoked = false;  // a revoked line names it with the key
  KeyMismatch mismatch;
};

Lookup LookUp(std::string_view text, const std::string& name, const sshclient::PublicKey& key) {
  Lookup out;
  while (!text.empty()) {
    size_t nl = text.find('\n');
    std::string_view line = text.substr(0, nl);
    text.remove_prefix(nl == std::string_view::npos ? text.size() : nl + 1);
    // OpenSSH reads a line as C text, so it ends at a NUL byte; but the byte that ends the host
    // field is stepped over whatever it is, so after a NUL there the line reads on to the next one.
    std::string_view rest = CText(line);
    std::string_view first = NextField(rest);
    if (first.empty() || first[0] == '#') continue;
    bool revoked = false;
    if (first[0] == '@') {
      if (first == "@revoked") {
        revoked = true;
      } else {
        continue;  // @cert-authority and unknown markers
      }
      first = NextField(rest);
    }
    if (first.empty()) continue;
    size_t host_end = static_cast<size_t>(first.data() - line.data()) + first.size();
    if (host_end < line.size() && line[host_end] == '\0') rest = CText(line.substr(host_end + 1));
    std::string_view type = NextField(rest);
    std::string_view blob = NextField(rest);
    if (type.empty() || blob.empty()) continue;
    auto wire = encoding::Base64Decode(blob);
    if (!wire) continue;
    sshclient::PublicKey entry{std::move(*wire)};
    if (entry.Type() != type) continue;
    if (!MatchHosts(name, first)) continue;
    out.listed = true;
    if (revoked) {
      if (entry == key) out.revoked = true;
      continue;
    }
    if (entry == key) out.matched = true;
    out.mismatch.Known.push_back(std::move(entry));
  }
  return out;
}

}  // namespace

Status CheckKnownHosts(std::string_view text, std::string_view address, const sshclient::PublicKey& key) {
  std::string name(address);
  for (char& c : name) c = Lower(c);
  Lookup found = LookUp(text, name, key);
  // As OpenSSH does: a "[host]:port" nobody lists is looked up again as the bare host.
  if (!found.listed && name.size() > 2 && name[0] == '[') {
    size_t close = name.find("]:");
    if (close != std::string::npos) found = LookUp(text, name.substr(1, close - 1), key);
  }
  if (found.revoked) return Fail(ErrKnownHostsRevoked());
  if (found.matched) return Ok();
  return Fail(ErrKnownHostsMismatch().WithPayload(std::move(found.mismatch)));
}

OpenSSHCheck KnownHostsFile(std::string path) {
  return [path = std::move(path)](std::string_view address, const sshclient::RemoteAddr&,
                                  const sshclient::PublicKey& key) -> Status {
    // No path (no home folder was found) names no file: that is not a missing file.
    if (path.empty()) return Fail(ErrKnownHostsUnreadable());
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
    if (fd < 0) {
      if (errno == ENOENT) return CheckKnownHosts({}, address, key);
      return Fail(ErrKnownHostsUnreadable());
    }
    std::string text;
    struct stat st {};
    bool ok = ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && static_cast<size_t>(st.st_size) <= kMaxFile;
    if (ok) {
      // Read one byte past the limit, so a file that grew after fstat is still refused.
      text.resize(kMaxFile + 1);
      size_t got = 0;
      while (got < text.size()) {
        ssize_t n = ::read(fd, text.data() + got, text.size() - got);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
          ok = false;
          break;
        }
        if (n == 0) break;
        got += static_cast<size_t>(n);
      }
      text.resize(got);
      if (got > kMaxFile) ok = false;
    }
    ::close(fd);
    if (!ok) return Fail(ErrKnownHostsUnreadable());
    return CheckKnownHosts(text, address, key);
  };
}

std::string DefaultKnownHostsPath() {
  // Only an absolute folder: an empty or relative one would name a file under the root or the
  // working folder.
  std::string home;
  if (const char* h = std::getenv("HOME"); h != nullptr && h[0] == '/') {
    home = h;
  } else if (const passwd* pw = ::getpwuid(::getuid()); pw != nullptr && pw->pw_dir != nullptr && pw->pw_dir[0] == '/') {
    home = pw->pw_dir;
  }
  if (home.empty()) return "";
  return home + "/.ssh/known_hosts";
}

}  // namespace kiv::clients::sshtrust

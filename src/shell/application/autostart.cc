#include "shell/application/autostart.h"

#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstring>

#include "base/durable/durable.h"

namespace kiv::shell::application {

namespace {

constexpr size_t kMaxIdentifier = 200;

bool IdentifierChar(unsigned char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '.' || c == '_' || c == '-'; }

}  // namespace

Error OsFailure(std::string_view what, int e) {
  return Error::New(fmt::format("{}: {}", what, std::strerror(e))).WithPayload(durable::OsError{e});
}

Result<bool> AutostartManager::IsEnabled() {
  auto st = impl_->status();
  if (!st) return Fail(st.error());
  return st->Enabled;
}

std::string QuoteText(std::string_view text) {
  std::string out = "\"";
  for (unsigned char c : text) {
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\t': out += "\\t"; break;
      case '\r': out += "\\r"; break;
      default:
        if (c < 0x20 || c == 0x7f) {
          out += fmt::format("\\x{:02x}", c);
        } else {
          out += static_cast<char>(c);
        }
    }
  }
  return out + "\"";
}

kiv::Status validateAutostartIdentifier(std::string_view identifier) {
  if (identifier.empty()) return Ok();
  if (identifier.size() > kMaxIdentifier) return Fail(Error::New("autostart identifier too long (max 200): " + QuoteText(identifier)));
  for (size_t i = 0; i < identifier.size(); ++i) {
    if (IdentifierChar(static_cast<unsigned char>(identifier[i]))) continue;
    // The offending character, whole when it is a UTF-8 sequence.
    size_t len = 1;
    unsigned char lead = static_cast<unsigned char>(identifier[i]);
    if (lead >= 0xF0) len = 4;
    else if (lead >= 0xE0) len = 3;
    else if (lead >= 0xC0) len = 2;
    std::string_view bad = identifier.substr(i, len);
    return Fail(Error::New("autostart identifier contains invalid character " + QuoteText(bad) + " (allowed: A-Za-z0-9._-)"));
  }
  return Ok();
}

std::string autostartSlug(std::string_view name) {
  std::string out;
  for (unsigned char c : name) {
    if (c >= 'A' && c <= 'Z') {
      out += static_cast<char>(c - 'A' + 'a');
    } else if ((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '.' || c == '_') {
      out += static_cast<char>(c);
    } else if (c == ' ' || c == '\t') {
      out += '-';
    }
  }
  size_t first = out.find_first_not_of("-._");
  if (first == std::string::npos) return "dravo-app";
  size_t last = out.find_last_not_of("-._");
  return out.substr(first, last - first + 1);
}

std::string quoteWindowsArg(std::string_view text) {
  if (!text.empty() && text.find_first_of(" \t\"") == std::string_view::npos) return std::string(text);
  std::string out = "\"";
  size_t backslashes = 0;
  for (char c : text) {
    if (c == '\\') {
      ++backslashes;
    } else if (c == '"') {
      out.append(2 * backslashes + 1, '\\');
      out += '"';
      backslashes = 0;
    } else {
      out.append(backslashes, '\\');
      out += c;
      backslashes = 0;
    }
  }
  out.append(2 * backslashes, '\\');
  return out + "\"";
}

std::string parseWindowsCommandExe(std::string_view command_line) {
  size_t b = command_line.find_first_not_of(" \t\r\n\v\f");
  if (b == std::string_view::npos) return "";
  size_t e = command_line.find_last_not_of(" \t\r\n\v\f");
  std::string_view s = command_line.substr(b, e - b + 1);
  std::string_view exe;
  if (s.front() == '"') {
    size_t close = s.find('"', 1);
    exe = close == std::string_view::npos ? s.substr(1) : s.substr(1, close - 1);
  } else {
    exe = s.substr(0, s.find_first_of(" \t"));
  }
  std::string out(exe);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

Result<std::string> resolvedExecutable() {
  char buf[PATH_MAX];
  ssize_t n = readlink("/proc/self/exe", buf, sizeof buf - 1);
  if (n < 0) return Fail(Error::Wrap("autostart: get executable path: ", OsFailure("readlink /proc/self/exe", errno)));
  return std::string(buf, static_cast<size_t>(n));
}

}  // namespace kiv::shell::application

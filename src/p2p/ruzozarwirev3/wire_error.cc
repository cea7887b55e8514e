#include "p2p/ruzozarwirev3/wire_error.h"

#include <array>
#include <cctype>

#include "base/encoding/encoding.h"
#include "base/encoding/utf8.h"

namespace kiv::p2p::ruzozarwirev3 {

Error MakeWireError(std::string_view stage, std::string_view code) {
  WireError w{std::string(stage), std::string(code)};
  return Error::New(w.Text()).WithPayload(w);
}

const WireError* AsWireError(const Error& err) { return As<WireError>(err); }

const Error& ErrInvalidJSON() {
  static const Error e = Error::New("invalid json");
  return e;
}

namespace {

constexpr std::array<KindInfo, 39> kKinds = {{
    {"access-device-challenge-v3", false, 3, 4096, 1},
    {"access-device-proof-v3", false, 3, 4096, 1},
    {"access-device-authorized-v3", false, 3, 4096, 1},
    {"client-auth-v3", true, 3, 16384, 4},
    {"client-auth-ok-v3", true, 3, 4096, 4},
    {"host-bootstrap-v3", true, 3, 4096, 4},
    {"register-challenge-v3", true, 3, 4096, 4},
    {"register-proof-v3", true, 3, 4096, 4},
    {"control-auth-challenge-v3", true, 3, 4096, 4},
    {"control-auth-proof-v3", true, 3, 4096, 4},
    {"enrollment-register-challenge-v3", true, 3, 4096, 4},
    {"enrollment-register-proof-v3", true, 3, 4096, 4},
    {"host-auth-ok-v3", true, 3, 4096, 4},
    {"connect-init-v3", false, 3, 16384, 6},
    {"connect-ok-v3", false, 3, 16384, 6},
    {"session-open-v3", false, 3, 16384, 6},
    {"offer-v3", false, 3, 16384, 6},
    {"answer-v3", false, 3, 16384, 6},
    {"candidate-v3", false, 3, 16384, 6},
    {"lease-renew-v3", false, 3, 16384, 6},
    {"resume-proof-v3", false, 3, 4096, 4},
    {"resume-ok-v3", false, 3, 16384, 6},
    {"recreate-v3", false, 3, 16384, 6},
    {"challenge", false, 1, 4096, 3},
    {"pake-a", false, 1, 4096, 3},
    {"pake-b", false, 1, 4096, 3},
    {"confirm-a", false, 1, 4096, 3},
    {"confirm-b", false, 1, 4096, 3},
    {"lease-renew-ok-v3", true, 3, 16384, 6},
    {"resume-init-v3", true, 3, 4096, 4},
    {"resume-challenge-v3", true, 3, 4096, 4},
    {"session-cancel-v3", true, 3, 4096, 4},
    {"session-terminal-v3", true, 3, 4096, 4},
    {"host-channel-invalidated-v3", true, 3, 4096, 4},
    {"wire-error-v3", true, 3, 4096, 4},
    {"unattended-preflight-init-v3", true, 3, 16384, 6},
    {"unattended-preflight-ok-v3", true, 3, 16384, 6},
    {"unattended-preflight-open-v3", true, 3, 16384, 6},
    {"unattended-host-metadata-v3", true, 3, 8192, 5},
}};

bool AllOf(std::string_view s, bool (*pred)(char)) {
  for (char c : s) {
    if (!pred(c)) return false;
  }
  return true;
}

bool LowerHexChar(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); }
bool HostIDChar(char c) {
  if (c >= '0' && c <= '9') return true;
  if (c < 'a' || c > 'z') return false;
  return c != 'i' && c != 'l' && c != 'o' && c != 'u';
}
bool Printable(char c) { return c >= 0x21 && c <= 0x7e; }
bool Alnum(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool KidChar(char c) { return Alnum(c) || c == '.' || c == '_' || c == '-'; }
bool TokenChar(char c) { return KidChar(c) || c == '~' || c == '+' || c == '/'; }

bool IsUUID(std::string_view s) {
  if (s.size() != 36) return false;
  for (size_t i = 0; i < s.size(); ++i) {
    bool dash = i == 8 || i == 13 || i == 18 || i == 23;
    if (dash ? s[i] != '-' : !LowerHexChar(s[i])) return false;
  }
  return true;
}

}  // namespace

std::span<const KindInfo> KindTable() { return kKinds; }

const KindInfo* LookupKind(std::string_view kind) {
  for (const KindInfo& k : kKinds) {
    if (k.kind.size() == kind.size() && k.kind == kind) return &k;
  }
  return nullptr;
}

bool IsSID(std::string_view s) { return s.size() == 32 && AllOf(s, LowerHexChar); }
bool IsHostID(std::string_view s) { return s.size() == 32 && AllOf(s, HostIDChar); }
bool IsPrincipal(std::string_view s) {
  return s.size() == 73 && s[36] == ':' && IsUUID(s.substr(0, 36)) && IsUUID(s.substr(37));
}
bool IsToken(std::string_view s) {
  size_t n = s.size();
  size_t eq = 0;
  while (eq < n && s[n - 1 - eq] == '=') ++eq;
  if (eq > 2) return false;
  std::string_view head = s.substr(0, n - eq);
  return !head.empty() && AllOf(head, TokenChar);
}
bool IsRequestLabel(std::string_view s) { return !s.empty() && s.size() <= 64 && AllOf(s, Printable); }
bool IsAsciiLabel(std::string_view s) { return !s.empty() && s.size() <= 128 && AllOf(s, Printable); }
bool IsServerKid(std::string_view s) { return !s.empty() && s.size() <= 128 && AllOf(s, KidChar); }
bool IsLowerHex(std::string_view s, size_t n) { return s.size() == n && AllOf(s, LowerHexChar); }
bool IsTarget(std::string_view s) { return s == "rdp" || s == "vnc" || s == "stream"; }
bool IsScope(std::string_view s) { return s == "serve" || s == "control" || s == "enrollment"; }

bool ValidB64(std::string_view text, size_t n) {
  auto r = encoding::Base64UrlDecode(text);
  return r && r->size() == n && encoding::Base64UrlEncode(*r) == text;
}

bool ValidStd64(std::string_view text) {
  auto r = encoding::Base64Decode(text);
  return r && r->size() == 64 && encoding::Base64Encode(*r) == text;
}

bool ValidURI(std::string_view text) {
  if (text.empty() || text.size() > 512) return false;
  // scheme = ALPHA *( ALPHA / DIGIT / "+" / "-" / "." ), then ':'
  size_t colon = text.find(':');
  if (colon == std::string_view::npos || colon == 0) return false;
  auto alpha = [](char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); };
  if (!alpha(text[0])) return false;
  for (size_t i = 1; i < colon; ++i) {
    char c = text[i];
    if (!(Alnum(c) || c == '+' || c == '-' || c == '.')) return false;
  }
  for (size_t i = colon + 1; i < text.size(); ++i) {
    char c = text[i];
    if (!Printable(c)) return false;
    switch (c) {
      case '"': case '<': case '>': case '\\': case '^': case '`': case '{': case '|': case '}':
        return false;
      case '%':
        if (i + 2 >= text.size()) return false;
        if (!std::isxdigit(static_cast<unsigned char>(text[i + 1])) ||
            !std::isxdigit(static_cast<unsigned char>(text[i + 2])))
          return false;
        i += 2;
        break;
      default:
        break;
    }
  }
  return true;
}

Status ValidateSigned(std::string_view kid, std::string_view sig_base64) {
  if (!IsServerKid(kid) || !ValidB64(sig_base64, 64)) return Fail(ErrInvalidJSON());
  return Ok();
}

bool ValidUTF8(std::string_view s) { return encoding::IsValidUtf8(s); }

}  // namespace kiv::p2p::ruzozarwirev3

#include "cmd/desktop/deployment.h"

#include <cctype>

#include "base/encoding/encoding.h"
#include "base/json/json.h"
#include "base/json/record.h"
#include "clients/vault/privatefile/privatefile.h"

namespace kiv::cmd::desktop {

namespace {

struct SignInGroup {
  std::string authority;
  std::string client_id;
  std::string backend_application_id;
  static const json::Table<SignInGroup>& JsonTable() {
    using M = SignInGroup;
    static const json::Table<M> table{{json::Required("authority", &M::authority),
                                       json::Required("clientId", &M::client_id),
                                       json::Required("backendApplicationId", &M::backend_application_id)}};
    return table;
  }
};

struct LinkGroup {
  std::string signal_host;
  std::string stun_host;
  std::string lease_issuer;
  std::string lease_key;
  static const json::Table<LinkGroup>& JsonTable() {
    using M = LinkGroup;
    static const json::Table<M> table{{json::Required("signalHost", &M::signal_host),
                                       json::Required("stunHost", &M::stun_host),
                                       json::Required("leaseIssuer", &M::lease_issuer),
                                       json::Required("leaseKey", &M::lease_key)}};
    return table;
  }
};

struct SettingsFile {
  std::optional<SignInGroup> sign_in;
  std::optional<LinkGroup> link;
  std::string task_model_origin;
  static const json::Table<SettingsFile>& JsonTable() {
    using M = SettingsFile;
    static const json::Table<M> table{{json::Optional("signIn", &M::sign_in), json::Optional("link", &M::link),
                                       json::Optional("taskModelOrigin", &M::task_model_origin)}};
    return table;
  }
};

constexpr std::size_t kMaxText = 2048;

// Printable ASCII only: no control characters, no white space, nothing outside ASCII.
bool PlainText(std::string_view text) {
  if (text.empty() || text.size() > kMaxText) return false;
  for (char c : text) {
    const auto u = static_cast<unsigned char>(c);
    if (u <= 0x20 || u >= 0x7F) return false;
  }
  return true;
}

// A DNS name: labels of letters, digits and hyphens (not at either end), 1 to 63 bytes each, at
// most 253 bytes in all.
bool DNSName(std::string_view name) {
  if (name.empty() || name.size() > 253) return false;
  std::size_t label = 0;
  char previous = '.';
  for (char c : name) {
    if (c == '.') {
      if (label == 0 || previous == '-') return false;
      label = 0;
    } else {
      const bool letter_or_digit = std::isalnum(static_cast<unsigned char>(c)) != 0;
      if (!letter_or_digit && c != '-') return false;
      if (c == '-' && label == 0) return false;
      if (++label > 63) return false;
    }
    previous = c;
  }
  return label != 0 && previous != '-';
}

// "https://" and a host (a DNS name, with an optional port of 1 to 5 digits); then, when `path`
// is allowed, an optional path without a query or fragment.
bool HTTPSURL(std::string_view url, bool path) {
  constexpr std::string_view kScheme = "https://";
  if (!PlainText(url) || !url.starts_with(kScheme)) return false;
  std::string_view rest = url.substr(kScheme.size());
  const std::size_t slash = rest.find('/');
  std::string_view authority = rest.substr(0, slash);
  const std::string_view tail = slash == std::string_view::npos ? std::string_view() : rest.substr(slash);
  if (!path && !tail.empty()) return false;
  if (tail.find_first_of("?#") != std::string_view::npos) return false;
  if (const std::size_t colon = authority.find(':'); colon != std::string_view::npos) {
    const std::string_view port = authority.substr(colon + 1);
    if (port.empty() || port.size() > 5 || port[0] == '0') return false;
    for (char c : port) {
      if (c < '0' || c > '9') return false;
    }
    authority = authority.substr(0, colon);
  }
  return DNSName(authority);
}

// Exactly 44 characters of padded standard base64 that encode 32 bytes.
bool LeaseKey(std::string_view text) {
  if (text.size() != 44) return false;
  Result<Bytes> key = encoding::Base64Decode(text);
  return key && key->size() == 32 && encoding::Base64Encode(*key) == text;
}

}  // namespace

const Error& ErrDeploymentSettingsInvalid() {
  static const Error err = Error::New("desktop deployment settings invalid");
  return err;
}

Result<DesktopDeployment> ParseDesktopDeployment(std::string_view text) {
  static const json::Limits limits(
      kMaxDeploymentSettingsBytes, 3,
      json::DepthRule{json::DepthRule::Scalars::kDoNotCount, json::DepthRule::Root::kLevel1});
  Result<SettingsFile> file = json::DecodeRecord<SettingsFile>(text, limits);
  if (!file) return Fail(ErrDeploymentSettingsInvalid());
  DesktopDeployment out;
  if (file->sign_in) {
    const SignInGroup& g = *file->sign_in;
    if (!HTTPSURL(g.authority, true) || !PlainText(g.client_id) || !PlainText(g.backend_application_id)) {
      return Fail(ErrDeploymentSettingsInvalid());
    }
    out.sign_in = DesktopSignInSettings{g.authority, g.client_id, g.backend_application_id};
  }
  if (file->link) {
    const LinkGroup& g = *file->link;
    if (!DNSName(g.signal_host) || !DNSName(g.stun_host) || !HTTPSURL(g.lease_issuer, false) ||
        !LeaseKey(g.lease_key)) {
      return Fail(ErrDeploymentSettingsInvalid());
    }
    out.link = {g.signal_host, g.stun_host, g.lease_issuer, g.lease_key};
  }
  if (!file->task_model_origin.empty()) {
    if (!HTTPSURL(file->task_model_origin, false)) return Fail(ErrDeploymentSettingsInvalid());
    out.task_model_origin = file->task_model_origin;
  }
  return out;
}

Result<std::optional<DesktopDeployment>> ReadDesktopDeployment(const std::string& data_root) {
  const std::string path = data_root + "/" + std::string(kDeploymentSettingsFile);
  Result<Secret> bytes =
      clients::vault::privatefile::ReadPrivateFile(path, static_cast<std::int64_t>(kMaxDeploymentSettingsBytes));
  if (!bytes) {
    if (Is(bytes.error(), clients::vault::privatefile::ErrNotFound())) return std::optional<DesktopDeployment>();
    return Fail(ErrDeploymentSettingsInvalid());
  }
  Result<DesktopDeployment> parsed = ParseDesktopDeployment(AsText(bytes->View()));
  if (!parsed) return Fail(parsed.error());
  return std::optional<DesktopDeployment>(std::move(*parsed));
}

}  // namespace kiv::cmd::desktop

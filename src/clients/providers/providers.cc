#include "clients/providers/providers.h"

#include <mutex>
#include <utility>

#include "base/crypto/crypto.h"
#include "base/encoding/encoding.h"
#include "base/json/json.h"

namespace kiv::clients::providers {

namespace outbound = p2p::outbound;

KIV_DEFINE_SENTINEL(ErrPlatformRequired, "provider platform is required")
KIV_DEFINE_SENTINEL(ErrIntegrationUnavailable, "provider integration unavailable")
KIV_DEFINE_SENTINEL(ErrMobileStub, "mobile RDP/VNC is a stub in the global client")
KIV_DEFINE_SENTINEL(ErrUnauthorizedRole, "unauthorized-role")
KIV_DEFINE_SENTINEL(ErrAttemptConsumed, "provider attempt already consumed")

bool IsDesktopPlatform(std::string_view platform) {
  return platform == "windows" || platform == "macos" || platform == "linux";
}

bool IsMobilePlatform(std::string_view platform) { return platform == "ios" || platform == "android"; }

namespace {

bool IsKnownProvider(std::string_view id) { return id == kRDP || id == kSSH || id == kVNC || id == kStream; }

bool IsCanvasProvider(std::string_view id) { return id == kRDP || id == kVNC; }

// The refusal of a provider that is not allowed: mobile RDP and VNC are stubs, everything else
// is unavailable.
const Error& NotAllowed(std::string_view platform, std::string_view id) {
  if (IsMobilePlatform(platform) && IsCanvasProvider(id)) return ErrMobileStub();
  return ErrIntegrationUnavailable();
}

}  // namespace

Result<ProviderSet> NewProviderSet(std::string_view platform, bool rdp_switch, bool vnc_switch, bool enable_switch) {
  if (platform.empty()) return Fail(ErrPlatformRequired());
  bool desktop = IsDesktopPlatform(platform);
  if (!desktop && !IsMobilePlatform(platform)) return Fail(ErrIntegrationUnavailable());
  ProviderSet set;
  set.platform = std::string(platform);
  set.configured = true;
  set.rdp = rdp_switch && enable_switch;
  set.vnc = vnc_switch && enable_switch;
  set.ssh = desktop;
  set.stream = desktop;
  set.sshID = "shared-ssh";
  if (desktop) {
    set.rdpID = set.rdp ? "shared-rdp" : "disabled-rdp";
    set.vncID = set.vnc ? "shared-vnc" : "disabled-vnc";
  } else {
    set.rdpID = set.rdp ? set.platform + "-rdp" : "mobile-stub-rdp";
    set.vncID = set.vnc ? set.platform + "-vnc" : "mobile-stub-vnc";
  }
  return set;
}

Result<ProviderSet> ProviderSet::WithIOSStream(bool value) const {
  if (!configured || platform != "ios") return Fail(ErrIntegrationUnavailable());
  ProviderSet copy = *this;
  copy.stream = value;
  return copy;
}

bool ProviderSet::Allows(std::string_view provider_id) const {
  if (!configured) return false;
  if (provider_id == kRDP) return rdp;
  if (provider_id == kSSH) return ssh;
  if (provider_id == kVNC) return vnc;
  if (provider_id == kStream) return stream;
  return false;
}

std::string ProviderSet::Provider(std::string_view provider_id) const {
  if (provider_id == kRDP) return rdpID;
  if (provider_id == kSSH) return sshID;
  if (provider_id == kVNC) return vncID;
  if (provider_id == kStream && platform == "ios" && stream) return std::string(kIOSStreamID);
  return {};
}

std::string ProviderSet::CanonicalJSON() const {
  const json::WriteOptions options;
  std::string out = "{";
  auto member = [&](std::string_view name, std::string_view value) {
    if (out.size() > 1) out += ',';
    json::AppendString(out, name, options);
    out += ':';
    json::AppendString(out, value, options);
  };
  member("rdp", rdpID);
  member("ssh", sshID);
  if (platform == "ios" && stream) member("stream", kIOSStreamID);
  member("vnc", vncID);
  out += '}';
  return out;
}

std::string DigestProviderSetJSON(ByteView bytes) { return encoding::HexEncode(crypto::Sha256(bytes)); }

std::string ProviderSet::Digest() const { return DigestProviderSetJSON(AsBytes(CanonicalJSON())); }

Router Router::WithProviderSet(const ProviderSet& set) const {
  Router copy = *this;
  copy.providers = set;
  if (set.Configured()) copy.Platform = set.Platform();
  return copy;
}

Status Router::Check(std::string_view provider_id) const {
  if (providers.Configured()) {
    if (providers.Allows(provider_id)) return Ok();
    return Fail(NotAllowed(Platform, provider_id));
  }
  if (IsDesktopPlatform(Platform) && IsKnownProvider(provider_id)) return Ok();
  return Fail(NotAllowed(Platform, provider_id));
}

Result<std::unique_ptr<outbound::Conn>> Router::Dial(const Context& ctx, std::string_view provider_id,
                                                     const profile::Target& target) const {
  if (Status st = Check(provider_id); !st) return Fail(st.error());
  const bool direct_only = target.Direct && !target.Ruri && !target.Broker;
  const bool ruri_only = target.Ruri && !target.Direct && !target.Broker;
  if (direct_only) {
    const profile::DirectTarget& direct = *target.Direct;
    if (direct.KindValue != "direct" || direct.Host.empty() || direct.Port < 1 || direct.Port > 65535) {
      return Fail(ErrIntegrationUnavailable());
    }
    // An IPv6 literal goes in square brackets so that its colons are not read as the port's.
    std::string host = direct.Host.find(':') != std::string::npos ? "[" + direct.Host + "]" : direct.Host;
    std::string address = host + ":" + std::to_string(direct.Port);
    if (Direct) return Direct(ctx, "tcp", address);
    return outbound::DialTCP(ctx, address);
  }
  if (ruri_only) {
    const profile::RuriTarget& ruri = *target.Ruri;
    if (ruri.KindValue != "ruri" || ruri.DeviceID.empty() || ruri.Tag != provider_id || Ruri == nullptr) {
      return Fail(ErrIntegrationUnavailable());
    }
    return Ruri->DialAuthorized(ctx, ruri);
  }
  return Fail(ErrIntegrationUnavailable());
}

std::shared_ptr<const CustodyToken> NewCustodyToken() { return std::make_shared<const CustodyToken>(); }

CustodyGateway::CustodyGateway(ProviderSet set, std::shared_ptr<const CustodyToken> token)
    : set(std::move(set)), token(std::move(token)) {}

Status CustodyGateway::AuthorizeDirect(const CustodyAuthority& authority, std::string_view provider_id,
                                       std::string_view attempt_key) {
  if (token == nullptr || authority.token == nullptr || authority.token != token || attempt_key.empty() ||
      attempt_key.size() > kMaxAttemptKeyBytes) {
    return Fail(ErrUnauthorizedRole());
  }
  if (!set.Allows(provider_id)) return Fail(NotAllowed(set.Platform(), provider_id));
  std::string key;
  key.reserve(provider_id.size() + 1 + attempt_key.size());
  key.append(provider_id).append("/").append(attempt_key);
  // The test and the insertion happen under one hold, so two concurrent authorizations of one
  // key cannot both succeed.
  std::lock_guard lock(mu);
  if (!used.insert(std::move(key)).second) return Fail(ErrAttemptConsumed());
  return Ok();
}

}  // namespace kiv::clients::providers

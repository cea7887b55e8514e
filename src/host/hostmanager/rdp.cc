#include "host/hostmanager/rdp.h"

#include <algorithm>
#include <chrono>
#include <optional>
#include <vector>

#include "base/crypto/crypto.h"
#include "base/encoding/encoding.h"
#include "fmt/format.h"
#include "host/hostmanager/checkerror.h"
#include "p2p/outbound/conn.h"
#include "p2p/rdpcapability/rdpcapability.h"
#include "platform/files/files.h"
#include "platform/pinned/pinned.h"
#include "platform/winerror/winerror.h"

namespace kiv::host::hostmanager {
namespace {

constexpr auto kDialLimit = std::chrono::milliseconds(250);
constexpr size_t kStoreFileLimit = 16u << 20;

// The DER bytes of each "CERTIFICATE" block of a PEM text, in order; false when a block is
// damaged.
bool CertificatesOf(std::string_view text, std::vector<Bytes>& out) {
  constexpr std::string_view kBegin = "-----BEGIN CERTIFICATE-----";
  constexpr std::string_view kEnd = "-----END CERTIFICATE-----";
  for (size_t at = text.find(kBegin); at != std::string_view::npos; at = text.find(kBegin, at)) {
    const size_t body = at + kBegin.size();
    const size_t end = text.find(kEnd, body);
    if (end == std::string_view::npos) return false;
    std::string base64;
    for (char c : text.substr(body, end - body)) {
      if (c != '\r' && c != '\n' && c != ' ' && c != '\t') base64.push_back(c);
    }
    Result<Bytes> der = encoding::Base64Decode(base64);
    if (!der) return false;
    out.push_back(std::move(*der));
    at = end + kEnd.size();
  }
  return true;
}

std::string ColonHex(ByteView bytes) {
  std::string out;
  for (size_t i = 0; i < bytes.size(); ++i) {
    if (i != 0) out.push_back(':');
    out += encoding::HexEncode(bytes.subspan(i, 1));
  }
  return out;
}

}  // namespace

std::string RDPCertificateStore(const platform::Roots& roots) {
  return roots.ProgramData() + "/kiv/certstore/Remote Desktop";
}

Result<DWORDValue> readDWORD(const platform::Registry& registry, std::string_view key, std::string_view name,
                             bool optional) {
  Result<platform::RegistryKey> opened = registry.Open(platform::Hive::LocalMachine(), key);
  if (!opened) {
    if (optional && platform::IsWinError(opened.error(), platform::kErrorFileNotFound)) return DWORDValue{};
    return Fail(opened.error());
  }
  Result<platform::RegistryValue> value = opened->Query(name);
  if (!value) {
    if (optional && platform::IsWinError(value.error(), platform::kErrorFileNotFound)) return DWORDValue{};
    return Fail(value.error());
  }
  if (value->type == platform::kRegQword) return Fail(Error::New(fmt::format("{} must be DWORD", name)));
  Result<uint32_t> number = opened->QueryDword(name);
  if (!number) return Fail(number.error());
  return DWORDValue{*number, true};
}

Status probeTCP(const Context& ctx, std::string_view address) {
  auto limited_scope = WithTimeout(ctx, kDialLimit);
  Context& limited = limited_scope.first;
  Result<std::unique_ptr<p2p::outbound::Conn>> conn = p2p::outbound::DialTCP(limited, address);
  if (!conn) return Fail(conn.error());
  (void)(*conn)->Close();
  return Ok();
}

Status rdpProbe(const Context& ctx, const RDPHost& host) {
  if (host.registry == nullptr || host.services == nullptr) {
    return Fail(NewCheckError("rdp-unknown", Error::New("native RDP host unavailable")));
  }
  if (p2p::rdpcapability::UnsupportedEdition(*host.registry)) return Fail(NewCheckError("rdp-unsupported-edition"));
  auto unknown = [](const Error& err) { return Fail(NewCheckError("rdp-unknown", err)); };
  Result<platform::ServiceStatus> status = host.services->QueryStatus("TermService");
  if (!status) return unknown(status.error());
  if (status->state != static_cast<uint32_t>(platform::ServiceState::kRunning)) {
    return Fail(NewCheckError("rdp-service"));
  }
  Result<DWORDValue> deny = readDWORD(*host.registry, kTerminalServerKey, "fDenyTSConnections", false);
  if (!deny) return unknown(deny.error());
  Result<DWORDValue> nla = readDWORD(*host.registry, kRDPTcpKey, "UserAuthentication", false);
  if (!nla) return unknown(nla.error());
  Result<DWORDValue> deny_policy = readDWORD(*host.registry, kTerminalServicesPolicyKey, "fDenyTSConnections", true);
  if (!deny_policy) return unknown(deny_policy.error());
  if (deny->value != 0 || (deny_policy->present && deny_policy->value != 0)) {
    return Fail(NewCheckError("rdp-disabled"));
  }
  Result<DWORDValue> nla_policy = readDWORD(*host.registry, kTerminalServicesPolicyKey, "UserAuthentication", true);
  if (!nla_policy) return unknown(nla_policy.error());
  if (nla->value != 1 || (nla_policy->present && nla_policy->value != 1)) return Fail(NewCheckError("rdp-nla"));
  if (Status dialed = probeTCP(ctx, host.address); !dialed) return Fail(NewCheckError("rdp-listener", dialed.error()));
  return Ok();
}

std::string rdpCertificateFingerprint(const RDPHost& host) {
  if (host.registry == nullptr) return {};
  Result<platform::PinnedHandle> store = platform::PinnedHandle::Open(host.certificate_store, true);
  if (!store) return {};
  Result<platform::RegistryKey> key = host.registry->Open(platform::Hive::LocalMachine(), kRDPTcpKey);
  if (!key) return {};
  std::optional<std::string> thumbprint;
  if (Result<platform::RegistryValue> configured = key->Query("SSLCertificateSHA1Hash"); configured) {
    if (configured->data.size() != crypto::kSha1Size) return {};
    thumbprint = encoding::HexEncode(configured->data);
  } else if (!platform::IsWinError(configured.error(), platform::kErrorFileNotFound)) {
    return {};
  }
  Result<platform::FolderReader> reader = platform::FolderReader::OpenAt(store->fd(), host.certificate_store);
  if (!reader) return {};
  std::vector<std::string> names;
  while (std::optional<std::string> name = reader->Next()) names.push_back(*name);
  std::sort(names.begin(), names.end());
  size_t counted = 0;
  std::string fingerprint;
  for (const std::string& name : names) {
    Result<platform::PinnedHandle> file = platform::PinnedHandle::OpenAt(*store, name, false);
    if (!file) continue;  // a folder or anything else that is no file holds no certificate
    Result<Bytes> bytes = file->ReadPrefix(kStoreFileLimit + 1);
    if (!bytes || bytes->size() > kStoreFileLimit) return {};
    std::vector<Bytes> certificates;
    if (!CertificatesOf(AsText(*bytes), certificates)) return {};
    for (const Bytes& der : certificates) {
      if (der.empty() || der.size() > kCertificateLimit) return {};
      if (thumbprint) {
        const crypto::Sha1Digest sha1 = crypto::Sha1(der);
        if (encoding::HexEncode(ByteView(sha1.data(), sha1.size())) != *thumbprint) continue;
      }
      ++counted;
      const crypto::Sha256Digest sha256 = crypto::Sha256(der);
      fingerprint = ColonHex(ByteView(sha256.data(), sha256.size()));
    }
  }
  return counted == 1 ? fingerprint : std::string();
}

Status OpenRDPSettings(const RDPHost& host) {
  if (!host.open_page) return Fail(NewCheckError("settings-unavailable", Error::New("no shell to open the page")));
  if (Status opened = host.open_page(kRDPSettingsPage); !opened) {
    return Fail(NewCheckError("settings-unavailable", opened.error()));
  }
  return Ok();
}

}  // namespace kiv::host::hostmanager

// Native RDP readiness: whether the computer's own Remote Desktop service can be shared (the
// readiness probe), which certificate it presents (its fingerprint, shown as the fact
// "certificate"), and the way to its settings page.
//
// On Linux the service is the "TermService" record of the service-manager stand-in, its settings
// are the values of the registry stand-in under HKLM, and the local machine's "Remote Desktop"
// certificate store is a folder of PEM files (RDPCertificateStore): every "CERTIFICATE" block of
// every file in it, files in the order of their names, is one certificate of the store. The
// probe only reads; it changes no setting.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "base/context/context.h"
#include "base/error/error.h"
#include "platform/registry/registry.h"
#include "platform/roots/roots.h"
#include "platform/service/service.h"

namespace kiv::host::hostmanager {

inline constexpr std::string_view kTerminalServerKey = "SYSTEM\\CurrentControlSet\\Control\\Terminal Server";
inline constexpr std::string_view kRDPTcpKey =
    "SYSTEM\\CurrentControlSet\\Control\\Terminal Server\\WinStations\\RDP-Tcp";
inline constexpr std::string_view kTerminalServicesPolicyKey =
    "SOFTWARE\\Policies\\Microsoft\\Windows NT\\Terminal Services";
inline constexpr std::string_view kRDPAddress = "127.0.0.1:3389";
inline constexpr std::string_view kRDPSettingsPage = "ms-settings:remotedesktop";
inline constexpr size_t kCertificateLimit = 1048576;

// The Remote Desktop service as this host reaches it.
struct RDPHost {
  const platform::ServiceManager* services = nullptr;
  const platform::Registry* registry = nullptr;
  std::string certificate_store;          // the "Remote Desktop" store's folder
  std::string address = std::string(kRDPAddress);  // where the service listens
  // Opens a page with the verb "open", the normal show state; the shell's failure as it is.
  std::function<Status(std::string_view page)> open_page;
};

// <ProgramData>/kiv/certstore/Remote Desktop.
std::string RDPCertificateStore(const platform::Roots& roots);

// No error when native RDP is ready; else a CheckError: "rdp-unsupported-edition", "rdp-service",
// "rdp-disabled", "rdp-nla", "rdp-listener" (caused by the dial's failure) or "rdp-unknown"
// (caused by any other failure on the way).
Status rdpProbe(const Context& ctx, const RDPHost& host);

struct DWORDValue {
  uint32_t value = 0;
  bool present = false;
};
// A REG_DWORD of HKLM: an optional value whose key or value is missing is absent; a REG_QWORD is
// "%s must be DWORD" naming the value; another type is the registry's own type error.
Result<DWORDValue> readDWORD(const platform::Registry& registry, std::string_view key, std::string_view name,
                             bool optional);

// One TCP connection attempt, closed at once on success, within 250 ms and ctx.
Status probeTCP(const Context& ctx, std::string_view address);

// The SHA-256 of the one certificate the service presents, as 32 colon-separated pairs of
// lower-case hex digits; empty whenever that cannot be told.
std::string rdpCertificateFingerprint(const RDPHost& host);

// Opens "ms-settings:remotedesktop": "settings-unavailable" caused by the shell's failure.
Status OpenRDPSettings(const RDPHost& host);

}  // namespace kiv::host::hostmanager

// Building and starting the desktop client's Runtime: the options record, the service plan and
// newRuntime, which opens the services in a fixed order and, when one fails, closes what it
// opened (waiting for the device purge worker) before answering that failure.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "base/error/error.h"
#include "clients/desktopstate/neighbours.h"
#include "clients/desktopstate/runtime.h"
#include "clients/localattach/broker.h"
#include "clients/prompts/prompts.h"
#include "clients/providers/providers.h"
#include "clients/vault/certtrust/certtrust.h"
#include "platform/secureinput/secureinput.h"

namespace kiv::clients::desktop {

using desktopstate::Runtime;

using desktopstate::ErrSessionEngineUnavailable;

inline constexpr std::string_view kStreamUnavailable = "KIV Stream unavailable: Ruri is not configured";
inline constexpr std::string_view kRDPNativeMissing = "RDP unavailable: native engine is missing";
inline constexpr std::string_view kRDPVerifierUnavailable =
    "RDP unavailable: certificate verification could not initialize";
inline constexpr std::string_view kVNCVerifierUnavailable =
    "VNC unavailable: certificate verification could not initialize";
inline constexpr std::string_view kVNCAttachUnavailable = "VNC unavailable: native attachment could not initialize";
inline constexpr std::string_view kNativeUnavailableReason = "native-unavailable";

struct RuntimeOptions {
  std::optional<desktopstate::StreamClipboardOptions> StreamClipboard;
  bool Mobile = false;
  bool RetainSessionPresentation = false;
  providers::ProviderSet Providers;
  bool VNC = false;
  // A host-attested VNC listen configuration; absent: an ordinary loopback listener.
  std::optional<localattach::HostProfile> VNCListen;
  bool RDP = false;
  std::string VaultPath;
  std::string AttachOrigin;
  std::string KnownHostsPath;
  platform::secureinput::SecureControls* Controls = nullptr;
  std::shared_ptr<void> AutoUnlock;
  std::shared_ptr<void> LocalVaultKeys;
  std::function<void(const prompts::Event&)> PromptListener;
  providers::Router Router;
  std::shared_ptr<vault::certtrust::Verifier> CertificateVerifier;
};

struct ServicePlan {
  bool RDP = false;
  bool VNC = false;
  bool SSH = false;
  bool Stream = false;
  bool terminal_server = false;
  bool vnc_attach_server = false;
  bool operator==(const ServicePlan&) const = default;
};

// All false for a set that is not configured; else the set's four flags, the terminal server
// with SSH and the VNC attach server with VNC.
ServicePlan ServicePlanFor(const providers::ProviderSet& set);

// The started Runtime, or the first failure (after closing what was opened). `custody` opens the
// account composition's services and must outlive the Runtime.
Result<std::unique_ptr<Runtime>> newRuntime(bool desktop, RuntimeOptions options,
                                            desktopstate::CustodyServices& custody);

// Starts the VNC attach server on the Runtime (once, from start).
Status startVNC(Runtime& runtime, const std::string& origin, const std::optional<localattach::HostProfile>& listen);

}  // namespace kiv::clients::desktop

// First-install bootstrap: the interactive user who ran the setup program becomes the machine's
// owner. The broker reads the setup program's origin (process id, creation time, nonce) from
// the registry, serves a one-shot pipe named after the nonce, proves that the client is the
// package's own setup program, signed, byte for byte as the manifest lists it, still running as
// the process the origin names, and provisions the machine for that process's user.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "base/clock/clock.h"
#include "base/error/error.h"
#include "host/custody/custody.h"
#include "host/custody/statestore.h"
#include "host/machineservice/frame.h"
#include "host/machineservice/peer.h"
#include "platform/pipe/pipe.h"
#include "platform/registry/registry.h"

namespace kiv::host::custody {

inline constexpr std::string_view kBootstrapKey = "Software\\KIV\\Host\\ServiceBootstrap";
inline constexpr Duration kBootstrapWindow = std::chrono::seconds(900);
inline constexpr uint64_t kSetupHashLimit = 134217729;

struct BootstrapOwner {
  machineservice::ConsoleIdentity identity;
  ID16 installation{};
};

// The pipe name of a nonce as stored: "\\.\pipe\KIVHost.Service.Bootstrap.<nonce>.v1".
std::string BootstrapPipeName(std::string_view nonce);

struct BootstrapDeps {
  Environment env;
  const platform::Registry* registry = nullptr;
  const machineservice::TokenSource* tokens = nullptr;
  Clock* clock = &SystemClock();
  // Provisions the machine for the owner.
  std::function<Status(const Package&, const BootstrapOwner&)> provision;
  // Resolves a local account name to its SID (the direct-owner path).
  std::function<Result<std::string>(std::string_view account)> lookup_account;
};

Status Bootstrap(const BootstrapDeps& deps, const Package& package);

// One message read from the bootstrap pipe: its frame and the credentials of its sender.
struct BootstrapMessage {
  machineservice::Frame frame;
  std::optional<platform::PeerCredentials> sender;
};

// Reads one frame while the deadline has not passed and the process runs.
Result<machineservice::Frame> AwaitBootstrapOwnerFrame(const Clock& clock, MonoTime deadline,
                                                       const std::function<Result<BootstrapMessage>(Duration)>& read,
                                                       const std::function<bool()>& alive,
                                                       std::optional<platform::PeerCredentials>* sender = nullptr);

// Whether first-install bootstrap is due for the data root.
Result<bool> IsFreshInstallation(const StoreDeps& deps, const std::string& data_root);

}  // namespace kiv::host::custody

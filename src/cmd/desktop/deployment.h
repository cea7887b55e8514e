// The deployment's settings of the desktop client: the services this installation talks to, which
// the program does not build in. They are read from "deployment.json" in the client data root, a
// private file of the user (its folder is the data root, which the composition makes private):
//
//   {"signIn": {"authority": "https://login.example.com/tenant", "clientId": "...",
//               "backendApplicationId": "..."},
//    "link": {"signalHost": "signal.example.com", "stunHost": "stun.example.com",
//             "leaseIssuer": "https://example.com", "leaseKey": "<32 bytes, padded base64>"},
//    "taskModelOrigin": "https://model.example.com"}
//
// Every member is optional; a group left out leaves its service off: no sign-in provider, an
// empty link deployment (link sessions never configured), no model service for AI tasks. The file
// is read strictly (at most 16,384 bytes, one JSON object, unknown or repeated members refused) and
// checked before any value is used: the two link hosts are DNS names (they are placed into the
// link's URLs), the sign-in authority, lease issuer and model origin are https URLs without user
// information, and the texts have no control characters. A file that fails any of this is not
// used at all (ErrDeploymentSettingsInvalid); a missing file is no settings.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "base/error/error.h"
#include "clients/accountcomposition/link_runtime.h"

namespace kiv::cmd::desktop {

inline constexpr std::string_view kDeploymentSettingsFile = "deployment.json";
inline constexpr std::size_t kMaxDeploymentSettingsBytes = 16384;

// "desktop deployment settings invalid"
const Error& ErrDeploymentSettingsInvalid();

struct DesktopSignInSettings {
  std::string authority;
  std::string client_id;
  std::string backend_application_id;
  bool operator==(const DesktopSignInSettings&) const = default;
};

struct DesktopDeployment {
  std::optional<DesktopSignInSettings> sign_in;
  clients::accountcomposition::RuzOzarDeployment link;  // all empty without a "link" group
  std::string task_model_origin;
};

// The settings file's text checked and read as above.
Result<DesktopDeployment> ParseDesktopDeployment(std::string_view text);

// The settings of the data root: none when the file does not exist; ErrDeploymentSettingsInvalid
// when it cannot be read as a private file of at most kMaxDeploymentSettingsBytes or fails its
// checks.
Result<std::optional<DesktopDeployment>> ReadDesktopDeployment(const std::string& data_root);

}  // namespace kiv::cmd::desktop

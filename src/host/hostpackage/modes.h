// The preview modes: for each, the file names its state folder holds, the profile its origin
// marker records and the connector configuration written for kiv-link; and the strict reader of
// stored JSON values that verifies the origin marker.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "base/error/error.h"
#include "base/json/tokenizer.h"
#include "base/json/value.h"

namespace kiv::host::hostpackage {

// A preview mode: 0 "windows-rdp", 1 "console", 2 the development profile of a host on another
// platform; the controller's "vnc" is 3, which is no preview mode.
struct Mode {
  uint8_t value = 0;
  bool valid() const { return value < 3; }
};

inline constexpr Mode kModeWindowsRDP{0};
inline constexpr Mode kModeConsole{1};
inline constexpr Mode kModeDevelopment{2};
inline constexpr Mode kModeVNC{3};

// The names a mode uses in the package. Any value but 1 and 2 has mode 0's.
struct ModeFiles {
  std::string_view state_folder;
  std::string_view config_file;
  std::string_view origin_file;
  std::string_view profile;
};
ModeFiles FilesOf(Mode mode);

// The deployment's signalling service, the same for every mode.
struct SignalDeployment {
  std::string signal_host;  // the WebSocket host: wss://<host>:443/ws
  std::string stun_host;    // stun:<host>:3478
  std::string lease_issuer;  // the web origin that issues the service's session leases
  std::string lease_key_base64;  // the lease signing public key, 32 bytes in padded standard base64
};

// The connector configuration of a mode, as one JSON object; its "stateDir" is a built-in
// development folder that the preview run replaces with the mode's state folder.
json::Value profileFor(Mode mode, const SignalDeployment& deployment);

// The configuration file's bytes: compact, members in ascending order of their names at every
// level, "<", ">" and "&" as \u003c, \u003e and \u0026.
std::string EncodeProfile(const json::Value& profile);

// The origin marker written when a mode's state folder is made: {"v":1,"profile":"<name>"}.
std::string OriginMarker(Mode mode);
// Reads a stored marker strictly: one value by strictValue ("invalid origin marker: %w" around
// its failure), equal to the marker written once both are encoded with their members in order
// of name ("invalid origin marker"), then nothing but white space ("trailing origin marker
// data").
Status CheckOriginMarker(Mode mode, std::string_view text);

// Reads exactly one JSON value from the tokenizer, numbers kept as their text: "null config
// value" for a null at any depth, "duplicate member %s" for a name repeated in one object; a
// syntax error is the tokenizer's. The value may be followed by more tokens.
Result<json::Value> strictValue(json::Tokenizer& decoder);

}  // namespace kiv::host::hostpackage

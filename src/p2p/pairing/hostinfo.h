// The host metadata a host discloses to a device it pairs with, and its canonical form.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/error/error.h"

namespace kiv::p2p::pairing {

// "pairing: invalid authenticated host metadata"
const Error& ErrInvalidHostMetadata();

struct HostInfo {
  std::string HostID;
  std::string ConnectorVersion;
  std::string HostOS;
  std::string HostName;
  std::vector<std::string> Targets;
  std::string OS;  // another input for the OS word; equal to HostOS once canonical

  bool operator==(const HostInfo&) const = default;
};

// Valid UTF-8 of at most 1,024 bytes and 256 characters with no control, format, line or
// paragraph separator; space-separator runs become one U+0020 between kept characters; NFC;
// at most 512 bytes and 128 characters after. Empty is accepted.
Result<std::string> NormalizeHostNameV2(std::string_view name);

// The canonical form, or ErrInvalidHostMetadata (and an empty value).
Result<HostInfo> CanonicalHostInfoV2(const HostInfo& info);

}  // namespace kiv::p2p::pairing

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

// A device's label: at most 512 bytes of valid UTF-8, at most 128 code points, none of general
// category Cc or Cf. The empty label is accepted.
bool ValidAccessLabel(std::string_view label);

// The label a device may pair with: ValidAccessLabel and at most 128 bytes, the most an
// access-device offer carries, so that a label taken at pairing can always be offered back.
inline constexpr std::size_t kMaxDeviceLabelBytes = 128;
bool ValidDeviceLabel(std::string_view label);

}  // namespace kiv::p2p::pairing

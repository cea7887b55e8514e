// Whether this Windows edition can host Remote Desktop connections: the Home editions cannot, so
// the "rdp" target is taken out of the host's endpoints before its target provider is built. The
// edition is "EditionID" under HKLM\SOFTWARE\Microsoft\Windows NT\CurrentVersion, read afresh at
// each call; a key or value that cannot be read counts as a supported edition.
#pragma once

#include <map>
#include <string>
#include <string_view>

#include "platform/registry/registry.h"

namespace kiv::p2p::rdpcapability {

inline constexpr std::string_view kCurrentVersionKey = "SOFTWARE\\Microsoft\\Windows NT\\CurrentVersion";

// Trimmed and lower-cased: "core", "coren", "coresinglelanguage", "corecountryspecific".
bool IsUnsupportedEdition(std::string_view edition);
// The current edition id, empty when unreadable.
std::string EditionID(const platform::Registry& registry);
bool UnsupportedEdition(const platform::Registry& registry);
// A new table: every entry, except "rdp" on an unsupported edition.
std::map<std::string, std::string> Targets(const platform::Registry& registry,
                                           const std::map<std::string, std::string>& endpoints);

}  // namespace kiv::p2p::rdpcapability

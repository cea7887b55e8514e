// The host manager's two small per-user settings in the preview package's root, and its
// language.
//
//   "preferences.json"        {"mode":"console"} or {"mode":"windows-rdp"}: the mode last checked
//   "stream-disclosure.json"  the bare number of the attended Stream disclosure accepted (1)
//
// Both are read only when they pass the package's private-storage checks (host/hostpackage: a
// file of one link, owned by the user, an access list that admits nobody else and inherits
// nothing, reached by a canonical path without a link), and are replaced atomically through a
// private temporary file in the root, written only when the root and every folder above it pass
// those checks too. Nothing here
// reports a failure: a missing, foreign or unreadable file reads as no preference or version 0,
// and a write that cannot be made leaves the old file (or none) in place.
//
// The language stands in for the user's display language: the first non-empty of LANGUAGE (its
// first entry), LC_ALL, LC_MESSAGES and LANG; a primary language "pt" (any region, Brazil's
// included) gives "pt-PT", everything else "en".
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "base/error/error.h"
#include "platform/roots/roots.h"

namespace kiv::host::hostmanager {

// The per-user preview package's root: <local application data>/KIV/HostPreview.
Result<std::string> PreviewPackageRoot(const platform::Roots& roots);

std::string PreviewLocale();
// PreviewLocale over the given variables (null or empty: unset).
std::string PreviewLocaleFrom(const std::function<const char*(const char* name)>& variable);

// "console", "windows-rdp" or empty.
std::string PreviewPreference(const platform::Roots& roots);
// The mode the preferences file's bytes hold: "console", "windows-rdp" or empty (more than 256
// bytes, not one JSON object of its limits, any other mode).
std::string PreviewPreferenceFrom(std::string_view bytes);
// Saves "console" and "windows-rdp"; any other mode ("vnc" included) is ignored.
void SavePreviewPreference(const platform::Roots& roots, std::string_view mode);

// The accepted disclosure version, 0 when none.
uint32_t PreviewStreamDisclosure(const platform::Roots& roots);
void SavePreviewStreamDisclosure(const platform::Roots& roots, uint32_t version);

}  // namespace kiv::host::hostmanager

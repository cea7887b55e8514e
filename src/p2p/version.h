// The link version and its short display form.
#pragma once

#include <string>
#include <string_view>

namespace kiv::p2p {

// The link version text: the build's, trimmed of surrounding white space, or "0.1.0" when the
// build leaves it empty. The host names itself "kiv-link-" followed by it when it registers.
std::string_view Version();

// "v", the first part of the version, "." and its second part ("0.1.0" gives "v0.1"); a version
// without a dot gives "v" and the whole version.
std::string Display();
std::string Display(std::string_view version);

}  // namespace kiv::p2p

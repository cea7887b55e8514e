// Texts quoted in error messages.
#pragma once

#include <string>
#include <string_view>

namespace kiv::p2p {

// A text in double quotes, with '"', '\\' and control bytes escaped (\n, \r, \t, \xNN), as the
// link's error texts quote the texts they name.
std::string QuoteText(std::string_view text);

}  // namespace kiv::p2p

// Display texts a page is handed: names, user names and hosts bounded in runes, with the
// characters a page must not be handed replaced. The desktop projection and the sync
// presentation of the device library both show names through it.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace kiv::clients::displaytext {

// At most `bound` runes of `text` (an invalid UTF-8 byte reads as U+FFFD). TAB, LF, VT, FF, CR
// and U+0085 become a blank, as does every other white-space character; every other control
// character, and every format character or line or paragraph separator, becomes U+FFFD. A text
// longer than `bound` runes ends in U+2026 within the bound. Nothing kept: the fallback.
std::string boundedDisplay(std::string_view text, std::string_view fallback, std::size_t bound);

}  // namespace kiv::clients::displaytext

// The maintenance program's Yes/No question: a modal GTK message dialog with no owner window on
// the display DISPLAY names, titled with the caption. Of the message box style it honours the
// question icon (0x20) and No as the default button (0x100); the buttons are always Yes and No.
// Without a display, or one GTK cannot open, the answer is No.
#pragma once

#include <cstdint>
#include <string_view>

namespace kiv::cmd {

bool AskYesNo(std::string_view caption, std::string_view text, uint32_t style);

}  // namespace kiv::cmd

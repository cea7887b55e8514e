// The localized texts of the client's updates: twelve tables of the same 23 keys, English the
// reference. A text may hold "%s" (a text argument), "%d" (a decimal number) and "%%" (a percent
// sign); every table's text of a key has as many "%" as the English one.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "base/error/error.h"

namespace kiv::clients::selfupdate {

using TextArg = std::variant<std::string, int64_t>;

// The text of `key` in the locale `code` (an unknown code: English; a missing or empty text: the
// English one), formatted with `args` when there are any, else unchanged.
std::string TextForLocale(std::string_view code, std::string_view key, const std::vector<TextArg>& args = {});
// The text in the user's UI language: Locale of the preferred languages (LANGUAGE, LC_ALL,
// LC_MESSAGES, LANG, in that order; "en" when none is set), asked again at every call.
std::string Text(std::string_view key, const std::vector<TextArg>& args = {});
// Every table holds every English key with as many "%"; else "incomplete client update locale
// <code>".
Status ValidateTexts();
// The locale codes of the tables, English first.
std::vector<std::string> TextLocales();

}  // namespace kiv::clients::selfupdate

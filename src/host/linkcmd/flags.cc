#include "host/linkcmd/flags.h"

#include <optional>

#include "p2p/quote.h"

namespace kiv::host::linkcmd {
namespace {

Result<bool> ParseBool(std::string_view name, std::string_view v) {
  if (v == "1" || v == "t" || v == "T" || v == "true" || v == "TRUE" || v == "True") return true;
  if (v == "0" || v == "f" || v == "F" || v == "false" || v == "FALSE" || v == "False") return false;
  return Fail(Error::New("invalid boolean value " + p2p::QuoteText(v) + " for -" + std::string(name) + ": parse error"));
}

}  // namespace

const Error& ErrHelpRequested() {
  static const Error e = Error::New("flag: help requested");
  return e;
}

Status ParseFlagSet(std::string_view set, const std::vector<std::string>& words, const std::vector<Flag>& flags,
                    FILE* err) {
  return ParseFlagSet(set, words, flags, err, nullptr);
}

Status ParseFlagSet(std::string_view set, const std::vector<std::string>& words, const std::vector<Flag>& flags,
                    FILE* err, std::vector<std::string>* rest) {
  std::size_t i = 0;
  // The words after the flags: from `from` on.
  auto remaining = [&](std::size_t from) {
    if (rest) rest->assign(words.begin() + static_cast<std::ptrdiff_t>(from), words.end());
    return Ok();
  };
  for (; i < words.size(); ++i) {
    std::string_view w = words[i];
    if (w == "--") return remaining(i + 1);
    if (w.size() < 2 || w[0] != '-') return remaining(i);
    w.remove_prefix(w[1] == '-' ? 2 : 1);
    std::string_view name = w;
    std::optional<std::string> value;
    if (const std::size_t eq = w.find('='); eq != std::string_view::npos) {
      name = w.substr(0, eq);
      value = std::string(w.substr(eq + 1));
    }
    if (name == "h" || name == "help") {
      std::fprintf(err, "Usage of %s:\n", std::string(set).c_str());
      return Fail(ErrHelpRequested());
    }
    const Flag* flag = nullptr;
    for (const Flag& f : flags) {
      if (f.name == name) flag = &f;
    }
    if (!flag) return Fail(Error::New("flag provided but not defined: -" + std::string(name)));
    if (flag->count) ++*flag->count;
    if (flag->boolean) {
      if (!value) {
        *flag->boolean = true;
        continue;
      }
      Result<bool> b = ParseBool(name, *value);
      if (!b) return Fail(b.error());
      *flag->boolean = *b;
      continue;
    }
    if (!value) {
      if (i + 1 >= words.size()) return Fail(Error::New("flag needs an argument: -" + std::string(name)));
      value = words[++i];
    }
    if (flag->text) *flag->text = *value;
  }
  return remaining(i);
}

}  // namespace kiv::host::linkcmd

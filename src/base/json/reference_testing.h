// References for tests and fuzz targets only.
//
// What Boost.JSON's own parser makes of a text, as the list of values it reports, beside the same
// list made from the tokenizer's tokens. The two readers share no code, so where they agree on
// accepting, refusing and on every decoded string and number text, the tokenizer is checked
// against an independent reading of RFC 8259. And a value's numbers with their pointers, found
// by walking the finished value, to check what DecodeStrict's NumberVisitor reports.
#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/json/tokenizer.h"
#include "base/json/value.h"

namespace kiv::json::testing {

// One token as both readers can state it: its kind and, for names and strings, the decoded
// text; for numbers, the number's text as written.
struct Event {
  TokenKind kind;
  std::string text;
  bool operator==(const Event&) const = default;
};

struct Reading {
  enum class Verdict {
    kAccepted,
    kRefused,
    // Boost.JSON refused for a reason of its own that is no JSON rule: a decimal exponent it
    // cannot hold, or nesting past the bound it was given (512).
    kNoVerdict,
  };
  Verdict verdict = Verdict::kRefused;
  std::vector<Event> events;  // complete when accepted
};

// Boost.JSON's strict parser (no comments, no trailing commas, UTF-8 checked). With
// refuse_duplicates, two members of one object with the same name refuse the text too.
Reading ReadWithBoost(std::string_view text, bool refuse_duplicates);

// The tokenizer's tokens, strings decoded.
Reading ReadWithTokenizer(std::string_view text);

// "[{name,string,...}]": a short readable rendering for failure messages.
std::string Describe(const std::vector<Event>& events);

// Each number's text and pointer, in document order.
using Numbers = std::vector<std::pair<std::string, std::string>>;
Numbers WalkNumbers(const Value& value);

}  // namespace kiv::json::testing

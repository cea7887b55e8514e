// The members of a JSON object as the text wrote them: each member's decoded name and its value's
// raw bytes, for a reader whose rule is about how a value was written (a number written as the
// single character 0, a text in plain quotes) or that hands a member on unchanged.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error/error.h"

namespace kiv::json {

struct RawMember {
  std::string name;        // decoded
  std::string_view value;  // the value's bytes in the text, white space around it left out
};

// The top-level members of the object `text` in the order written; an error when the text is not
// one well-formed JSON object. The views point into `text`.
Result<std::vector<RawMember>> RawMembers(std::string_view text);

// The raw value of the first member named `name`, or none.
std::optional<std::string_view> RawMemberValue(const std::vector<RawMember>& members, std::string_view name);

}  // namespace kiv::json

// The strict reading of a stored JSON record against its declared shape: only the declared
// members (names matched under the JSON reader's case folding, the last of equal names counting),
// each of its kind, the required ones present; and the plain accessors of a value read that way.
//
// It sits beside base/json's typed readers because neither gives these refusals over a value
// already read by the bounded scan: json::DecodeRecord matches names by ASCII case only and
// refuses two names equal under folding (a stored record takes the last), and the lenient reader,
// which folds and picks as this does, has no required members and takes null for a text.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/json/value.h"

namespace kiv::clients::accountgraph {

enum class StrictKind { kText, kTextOrNull, kInteger, kUnsigned, kAny, kArray, kObject };
struct StrictMember {
  std::string_view name;
  StrictKind kind;
  bool required = true;
};
using StrictShape = std::vector<StrictMember>;

// The last member whose name matches `name` under folding, as the typed readers pick it; null
// when there is none (or the value is no object).
const json::Value* Folded(const json::Value& object, std::string_view name);
const json::Value* Folded(const json::Object& members, std::string_view name);
bool Shaped(const json::Value& v, const StrictShape& shape);
// An array whose every element has the shape.
bool EveryElement(const json::Value* array, const StrictShape& shape);
// The member's text, unsigned or signed integer; empty or 0 when it is absent or of another kind.
std::string TextOf(const json::Value& object, std::string_view name);
std::uint64_t UnsignedOf(const json::Value& object, std::string_view name);
std::int64_t IntegerOf(const json::Value& object, std::string_view name);
bool IsNull(const json::Value& object, std::string_view name);

}  // namespace kiv::clients::accountgraph

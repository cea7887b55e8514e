// The strict reading of a JSON value already read (by a bounded scan or DecodeStrict) against
// its declared shape: only the declared members, names matched under the lenient reader's
// Unicode simple case folding (lenient.h), the last of equal names counting; each of its kind;
// the required ones present. And the plain accessors of a value read that way.
//
// It sits beside the typed readers because neither gives these refusals over a value already
// read: DecodeRecord matches names by ASCII case only and refuses two names equal under folding
// (a stored record takes the last), and the lenient reader, which folds and picks as this does,
// has no required members and takes null for a text.
//
// Kinds: kText a string; kTextOrNull a string or null; kInteger a number that is an integer text
// within int64 (ParseInt64); kUnsigned one within uint64 (ParseUint64); kAny any value; kArray
// and kObject an array and an object.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/json/value.h"

namespace kiv::json {

enum class StrictKind { kText, kTextOrNull, kInteger, kUnsigned, kAny, kArray, kObject };
struct StrictMember {
  std::string_view name;
  StrictKind kind;
  bool required = true;
};
using StrictShape = std::vector<StrictMember>;

// The last member whose name matches `name` under folding, as the typed readers pick it; null
// when there is none (or the value is no object).
const Value* Folded(const Value& object, std::string_view name);
const Value* Folded(const Object& members, std::string_view name);
bool Shaped(const Value& v, const StrictShape& shape);
// An array whose every element has the shape.
bool EveryElement(const Value* array, const StrictShape& shape);
// The member's text, unsigned or signed integer; empty or 0 when it is absent or of another kind.
std::string TextOf(const Value& object, std::string_view name);
std::uint64_t UnsignedOf(const Value& object, std::string_view name);
std::int64_t IntegerOf(const Value& object, std::string_view name);
bool IsNull(const Value& object, std::string_view name);

}  // namespace kiv::json

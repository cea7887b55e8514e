// The strict reading of a stored JSON record against its declared shape: only the declared
// members (names matched without regard to ASCII case, the last of equal names counting), each
// of its kind; and the plain accessors of a value read that way.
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

const json::Value* Folded(const json::Value& object, std::string_view name);
bool Shaped(const json::Value& v, const StrictShape& shape);
// An array whose every element has the shape.
bool EveryElement(const json::Value* array, const StrictShape& shape);
// The member's text, unsigned or signed integer; empty or 0 when it is absent or of another kind.
std::string TextOf(const json::Value& object, std::string_view name);
std::uint64_t UnsignedOf(const json::Value& object, std::string_view name);
std::int64_t IntegerOf(const json::Value& object, std::string_view name);
bool IsNull(const json::Value& object, std::string_view name);

}  // namespace kiv::clients::accountgraph

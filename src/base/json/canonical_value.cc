#include "base/json/canonical_value.h"

#include <algorithm>
#include <cstddef>
#include <string_view>
#include <vector>

namespace kiv::json {

const Error& ErrCanonicalNumber() {
  static const Error e = Error::New("json: number is not a whole number from 0 to 2^53 - 1");
  return e;
}

namespace {

bool CanonicalNumber(std::string_view text) {
  if (text.empty() || text.find_first_not_of("0123456789") != std::string_view::npos) return false;
  // Refuses leading zeros and anything past 64 bits.
  Result<std::uint64_t> n = ParseUint64(text);
  return n && *n <= kMaxCanonicalInteger;
}

bool WriteValue(std::string& out, const Value& v) {
  switch (v.kind()) {
    case Kind::kNull:
    case Kind::kBool:
    case Kind::kString:
      EncodeAppend(out, v, kCanonicalWrite);
      return true;
    case Kind::kNumber: {
      std::string_view text = *v.if_number();
      if (!CanonicalNumber(text)) return false;
      out += text;
      return true;
    }
    case Kind::kArray: {
      out += '[';
      bool first = true;
      for (const Value& e : *v.if_array()) {
        if (!first) out += ',';
        first = false;
        if (!WriteValue(out, e)) return false;
      }
      out += ']';
      return true;
    }
    case Kind::kObject: {
      std::vector<const Member*> members;
      members.reserve(v.if_object()->size());
      for (const Member& m : *v.if_object()) members.push_back(&m);
      // std::string compares as unsigned bytes: UTF-8 byte order.
      std::stable_sort(members.begin(), members.end(),
                       [](const Member* a, const Member* b) { return a->name < b->name; });
      out += '{';
      bool first = true;
      for (const Member* m : members) {
        if (!first) out += ',';
        first = false;
        AppendString(out, m->name, kCanonicalWrite);
        out += ':';
        if (!WriteValue(out, m->value)) return false;
      }
      out += '}';
      return true;
    }
  }
  return false;
}

}  // namespace

Status EncodeCanonicalValueAppend(std::string& out, const Value& value) {
  const std::size_t before = out.size();
  if (!WriteValue(out, value)) {
    std::fill(out.begin() + static_cast<std::ptrdiff_t>(before), out.end(), '\0');
    out.resize(before);
    return Fail(ErrCanonicalNumber());
  }
  return Ok();
}

Result<std::string> EncodeCanonicalValue(const Value& value) {
  std::string out;
  if (Status s = EncodeCanonicalValueAppend(out, value); !s) return Fail(s.error());
  return out;
}

}  // namespace kiv::json

// Helper of the record contract tests: the integer nodes of a schema document that leave a value
// the records cannot hold.
#pragma once

#include <string>
#include <vector>

#include "base/json/json.h"
#include "contract/validation/decimal.h"

namespace kiv::clients::profile {

// The JSON pointers of every node of `schema` that admits an integer ("type" "integer", alone or
// in a list) without both a minimum and a maximum (or a constant) inside the signed 64-bit
// range, which is what every integer of the records holds.
inline std::vector<std::string> UnboundedIntegers(const json::Value& schema, const std::string& at = "") {
  namespace validation = contract::validation;
  std::vector<std::string> out;
  if (const json::Array* a = schema.if_array()) {
    for (size_t i = 0; i < a->size(); ++i) {
      std::vector<std::string> inner = UnboundedIntegers((*a)[i], at + "/" + std::to_string(i));
      out.insert(out.end(), inner.begin(), inner.end());
    }
    return out;
  }
  const json::Object* o = schema.if_object();
  if (!o) return out;
  bool admits_integer = false;
  if (const json::Value* type = schema.Find("type")) {
    if (const std::string* one = type->if_string()) admits_integer = *one == "integer";
    if (const json::Array* list = type->if_array()) {
      for (const json::Value& t : *list) admits_integer = admits_integer || (t.if_string() && *t.if_string() == "integer");
    }
  }
  if (admits_integer) {
    const validation::Decimal lowest = *validation::ParseDecimal("-9223372036854775808");
    const validation::Decimal highest = *validation::ParseDecimal("9223372036854775807");
    auto within = [&](const json::Value* bound) {
      if (!bound || !bound->if_number()) return false;
      kiv::Result<validation::Decimal> d = validation::ParseDecimal(*bound->if_number());
      return d && validation::CompareDecimal(*d, lowest) >= 0 && validation::CompareDecimal(*d, highest) <= 0;
    };
    // A constant number bounds the node by itself.
    const bool bounded = within(schema.Find("const")) || (within(schema.Find("minimum")) && within(schema.Find("maximum")));
    if (!bounded) out.push_back(at.empty() ? "/" : at);
  }
  for (const json::Member& m : *o) {
    std::vector<std::string> inner = UnboundedIntegers(m.value, at + "/" + m.name);
    out.insert(out.end(), inner.begin(), inner.end());
  }
  return out;
}

}  // namespace kiv::clients::profile

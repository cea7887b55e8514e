// The numeric policy as constant data, written at build time from the policy file of a contract
// set (scripts/contracts/policy-table.py), so that a program builds its policy without decoding
// the file at start. Texts are the file's own: strings as decoded, numbers as their lexemes.
#pragma once

#include <cstddef>
#include <cstdint>

namespace kiv::contract::boundary {

struct PolicyTableSelector {
  const char* pointer;
  uint8_t kind;      // 0 null, 1 boolean ("true" or "false"), 2 number, 3 string
  const char* text;  // null for a null
};

struct PolicyTableRow {
  const char* entry_uri;
  const char* pattern;
  const char* kind;
  // Bound texts (a number's lexeme or a string), null where the row has none.
  const char* minimum;
  const char* maximum;
  const char* exclusive_minimum;
  const char* exclusive_maximum;
  const char* multiple_of;
  const char* const_value;
  // allowedNumericValues: texts in the table's allowed list, null for an entry that is neither
  // a number nor a string.
  uint32_t allowed_begin;
  uint32_t allowed_count;
  bool has_allowed;  // the member was a non-empty list
  bool canonical_unsigned_integer;
  int32_t union_selector;  // index in the selector list, -1 for none
  bool has_required_selectors;
  uint32_t required_begin;
  uint32_t required_count;
};

struct PolicyTable {
  const PolicyTableRow* rows;
  std::size_t row_count;
  const PolicyTableSelector* selectors;
  const char* const* allowed;
};

}  // namespace kiv::contract::boundary

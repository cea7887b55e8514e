// The numeric policy: for every number a trusted entry may hold, its kind and bounds, judged on
// the lexeme with exact decimal arithmetic. Decoded once at start; read-only afterwards.
#pragma once

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error/error.h"
#include "base/json/value.h"
#include "clients/contract/validation/decimal.h"

namespace kiv::clients::contract::boundary {

struct NumericSelector {
  std::string Pointer;
  json::Value Const;  // null, boolean, number or string
};

struct NumericPolicyRow {
  std::string EntryURI;
  std::string Pattern;
  std::string Kind;  // "integer" or "number"
  // Bounds as parsed; an absent or unparsable bound is absent.
  std::optional<validation::Decimal> Minimum, Maximum, ExclusiveMinimum, ExclusiveMaximum,
      MultipleOf, Const;
  std::vector<validation::Decimal> Allowed;  // parsable entries only
  bool HasAllowed = false;                   // the member was a non-empty list
  bool CanonicalUnsignedInteger = false;
  std::optional<NumericSelector> Selector;
  bool HasRequiredSelectorsText = false;
  std::vector<NumericSelector> RequiredSelectors;
};

class NumericPolicy {
 public:
  NumericPolicy();
  ~NumericPolicy();
  NumericPolicy(NumericPolicy&&) noexcept;
  NumericPolicy& operator=(NumericPolicy&&) noexcept;

  const std::vector<NumericPolicyRow>& Rows() const { return rows_; }
  // Rows of the entry whose pattern matches the pointer, in file order.
  std::vector<const NumericPolicyRow*> Matching(std::string_view entry,
                                                std::string_view pointer) const;

  // Decodes numeric-policy.json. Errors: "trailing numeric policy data", the requiredSelectors
  // texts, or the decoder's own error.
  static kiv::Result<NumericPolicy> Decode(std::string_view file);
  static NumericPolicy FromRows(std::vector<NumericPolicyRow> rows);

 private:
  struct Trie;
  void Index();

  std::vector<NumericPolicyRow> rows_;
  std::map<std::string, std::unique_ptr<Trie>, std::less<>> by_entry_;
};

// Whether a row accepts a number (lexeme and its parsed value).
bool RowAccepts(const validation::Decimal& value, std::string_view lexeme, const NumericPolicyRow& row);

// Whether the row applies to the number at pointer in document (union and required selectors).
bool RowApplicable(const json::Value& document, std::string_view pointer, const NumericPolicyRow& row);

// The selector pointer with "*" segments taken from the number's pointer wherever the row's
// pattern has "*" at the same place.
std::string ConcreteSelector(std::string_view selector, std::string_view pattern,
                             std::string_view pointer);

}  // namespace kiv::clients::contract::boundary

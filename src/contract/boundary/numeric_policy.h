// The numeric policy: for every number a trusted entry may hold, its kind and bounds, judged on
// the lexeme with exact decimal arithmetic. Decoded once at start; read-only afterwards. A policy
// made from a build-time table builds the rows and index of each entry on that entry's first
// match (or all of them on the first Rows()), so a program pays only for the entries it checks.
#pragma once

#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "base/error/error.h"
#include "base/json/value.h"
#include "contract/boundary/policy_table.h"
#include "contract/validation/decimal.h"

namespace kiv::contract::boundary {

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
  bool has_allowed = false;                  // the member was a non-empty list
  bool CanonicalUnsignedInteger = false;
  std::optional<NumericSelector> Selector;
  bool has_required_selectors_text = false;
  std::vector<NumericSelector> RequiredSelectors;
};

class NumericPolicy {
 public:
  NumericPolicy();
  ~NumericPolicy();
  NumericPolicy(NumericPolicy&&) noexcept;
  NumericPolicy& operator=(NumericPolicy&&) noexcept;

  // Every row in file order (a table's policy builds them all on the first call, apart from the
  // rows its entries build for matching).
  const std::vector<NumericPolicyRow>& Rows() const;

  // Patterns matched one pointer segment at a time, so that numbers sharing a location share
  // the work of matching it: the pattern nodes the segments read so far have reached.
  struct PatternNode;
  using MatchState = std::vector<const PatternNode*>;
  // The state of the entry's patterns before any segment (not even the root's empty one).
  void BeginMatch(std::string_view entry, MatchState& out) const;
  // The state after one more segment (escaped, as the pointer's text writes it).
  static void StepMatch(const MatchState& from, std::string_view segment, MatchState& out);
  // Whether the state after one more segment depends on that segment's text (some pattern
  // names it rather than taking any with "*").
  static bool NamesSegments(const MatchState& state);
  // The segments the state's patterns name next (escaped), each once, in order.
  static void NamedSegments(const MatchState& state, std::vector<std::string_view>& out);
  // The state after a segment none of them names: what StepMatch gives for any such segment.
  static void StepUnnamed(const MatchState& from, MatchState& out);
  // The rows whose whole pattern the segments matched, in file order.
  void MatchedRows(const MatchState& state, std::vector<const NumericPolicyRow*>& out) const;

  // Decodes numeric-policy.json. Errors: "trailing numeric policy data", the requiredSelectors
  // texts, or the decoder's own error.
  static kiv::Result<NumericPolicy> Decode(std::string_view file);
  static NumericPolicy FromRows(std::vector<NumericPolicyRow> rows);
  // The policy a table written from a policy file holds: the rows Decode gives for that file.
  // The table outlives the policy.
  static NumericPolicy FromTable(const PolicyTable& table);

 private:
  // The rows of one entry URI and their pattern tree, built once (from the table, where there is
  // one) on the entry's first use.
  struct Entry;
  void Group();
  const Entry* Built(std::string_view entry) const;
  void Build(Entry& e) const;

  const PolicyTable* table_ = nullptr;
  // The rows of a policy made from rows; a table's policy fills them on the first Rows().
  mutable std::vector<NumericPolicyRow> rows_;
  std::unique_ptr<std::once_flag> flat_once_;
  std::map<std::string, std::unique_ptr<Entry>, std::less<>> by_entry_;
};

// Whether a row accepts a number (lexeme and its parsed value).
bool RowAccepts(const validation::Decimal& value, std::string_view lexeme, const NumericPolicyRow& row);

// Whether the row applies to the number at pointer in document (union and required selectors).
bool RowApplicable(const json::Value& document, std::string_view pointer, const NumericPolicyRow& row);

// One segment of a number's location; segment 0 is the root (empty token).
struct PathSegment {
  static constexpr size_t kUnknown = static_cast<size_t>(-1);
  std::string_view token;              // escaped, as the pointer's text writes it
  const std::string* name = nullptr;   // the member name, where known and the segment names one
  const json::Value* value = nullptr;  // the value at this location, where known
  size_t location = kUnknown;          // identifies the location within one document, where known
};

// RowApplicable for the numbers of one document met in document order, each given by its path
// from the root. Selectors are followed along the path where they coincide with it, and a
// selector's target is remembered while the numbers stay below the last location it takes a
// segment from: no pointer text is formed, and the numbers below one location share one lookup.
class SelectorLookup {
 public:
  SelectorLookup() = default;
  explicit SelectorLookup(const json::Value& document) : document_(&document) {}
  // Looks up in `document` from now on: the prepared pointers stay, the targets found go.
  void Reset(const json::Value& document);
  // The path is one the row's pattern matches.
  bool RowApplicable(const std::vector<PathSegment>& path, const NumericPolicyRow& row);

  // A selector's pointer read against its row's pattern: its segments, and those the number's
  // path supplies (a "*" where the pattern has "*" too).
  struct Prepared {
    std::vector<std::string_view> segments;
    std::vector<uint8_t> taken;  // per segment, 1 where taken
    // The last segment up to which the pointer runs along every path the pattern matches (each
    // segment before it taken, or the pattern's own name there); 0 for none.
    size_t along = 0;
    size_t last_taken = 0;  // the last segment taken; 0 for none
    Prepared(std::string_view selector, std::string_view pattern);
    bool operator==(const Prepared&) const = default;
  };

  // The target last found, shared by the selectors of all rows whose prepared pointers agree:
  // for one path they name the same value. It depends on the location the selector last took a
  // segment from alone, whatever the depth of the number below it: a segment taken further on
  // would make another location the last, and the segments after the last are the selector's own.
  struct Found {
    bool known = false;
    size_t location = 0;  // where the selector last took a segment from
    const json::Value* value = nullptr;
  };
  struct Target {
    Prepared prepared;
    Found* found;
  };

  // A row's selectors looked up once (the union selector, then the required ones in order), for
  // a caller that judges many numbers by the same row.
  using RowTargets = std::vector<Target*>;
  RowTargets TargetsOf(const NumericPolicyRow& row);
  // RowApplicable with the row's targets from TargetsOf.
  bool RowApplicable(const std::vector<PathSegment>& path, const NumericPolicyRow& row, const RowTargets& targets);
  // The value a target names for the path (null where there is none).
  const json::Value* ValueAt(const std::vector<PathSegment>& path, const Target& t);

 private:
  Target& TargetOf(const NumericPolicyRow& row, const NumericSelector& s);
  bool Holds(const std::vector<PathSegment>& path, const Target& t, const NumericSelector& s);

  // Hashes for the tables below: a (pattern, pointer) pair of texts, and a prepared pointer.
  struct TextsHash {
    size_t operator()(const std::pair<std::string_view, std::string_view>& t) const;
  };
  struct PreparedHash {
    size_t operator()(const Prepared* p) const;
  };
  struct PreparedEqual {
    bool operator()(const Prepared* a, const Prepared* b) const { return *a == *b; }
  };

  const json::Value* document_ = nullptr;
  // Each selector's target. Selectors whose rows have the same pattern and whose pointers have
  // the same text share one target; targets whose prepared pointers agree share one Found.
  std::unordered_map<const NumericSelector*, Target*> targets_;
  std::unordered_map<std::pair<std::string_view, std::string_view>, std::unique_ptr<Target>, TextsHash> by_texts_;
  std::unordered_map<const Prepared*, Found*, PreparedHash, PreparedEqual> by_prepared_;
  std::deque<Found> found_;  // a deque: each stays where it is
};

// The selector pointer with "*" segments taken from the number's pointer wherever the row's
// pattern has "*" at the same place.
std::string ConcreteSelector(std::string_view selector, std::string_view pattern,
                             std::string_view pointer);

}  // namespace kiv::contract::boundary

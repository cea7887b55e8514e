#include "contract/boundary/raw_check.h"

#include <algorithm>
#include <charconv>
#include <deque>
#include <map>
#include <memory>
#include <unordered_map>

#include "base/json/json.h"
#include "contract/boundary/inbound_error.h"
#include "contract/boundary/pointer.h"
#include "contract/boundary/raw_limits.h"
#include "contract/boundary/state.h"

namespace kiv::contract::boundary {

using validation::Result;

namespace {

const Error& ErrRawSize() {
  static const Error e = Error::New("size");
  return e;
}

// The strict parse every raw reading stands on.
kiv::Result<json::Value> ParseRaw(std::string_view raw, int64_t depth_limit) {
  // Every value takes at least one byte, so a location's number and place fit 32 bits.
  if (raw.size() >= RawLocation::kNone) return Fail(ErrRawSize());
  // Every later stage walks the value recursively, so no request may go deeper than this.
  const int depth = depth_limit > kMaxRawDepth ? kMaxRawDepth : static_cast<int>(depth_limit);
  return json::DecodeStrict(
      raw, json::Limits(raw.size(), depth, {json::DepthRule::Scalars::kCount, json::DepthRule::Root::kLevel0}));
}

// Counts what CollectNumbers adds for the values below v, so that the lists are made at their
// size: growing them would hold old and new copies at once.
void CountNumbers(const json::Value& v, size_t& locations, size_t& numbers) {
  auto child = [&](const json::Value& c) {
    if (c.is_number()) {
      ++locations;
      ++numbers;
    } else if (c.is_array() || c.is_object()) {
      ++locations;
      CountNumbers(c, locations, numbers);
    }
  };
  if (const json::Array* a = v.if_array()) {
    for (const json::Value& c : *a) child(c);
  } else if (const json::Object* o = v.if_object()) {
    for (const json::Member& m : *o) child(m.value);
  }
}

// Adds the locations below v (at location self) that hold numbers or lie above them.
void CollectNumbers(const json::Value& v, uint32_t self, RawScan& scan) {
  auto child = [&](const json::Value& c, size_t place) {
    if (!c.is_number() && !c.is_array() && !c.is_object()) return;
    const uint32_t id = static_cast<uint32_t>(scan.locations.size());
    scan.locations.push_back(RawLocation{self, static_cast<uint32_t>(place), scan.locations[self].depth + 1});
    if (c.is_number()) {
      scan.numbers.push_back(RawNumber{id});
    } else {
      CollectNumbers(c, id, scan);
    }
  };
  if (const json::Array* a = v.if_array()) {
    for (size_t i = 0; i < a->size(); ++i) child((*a)[i], i);
  } else if (const json::Object* o = v.if_object()) {
    for (size_t i = 0; i < o->size(); ++i) child((*o)[i].value, i);
  }
}

// The locations whose descendants an operation keeps opaque, as pointer segments ("*" for any).
using OpaquePrefix = std::vector<std::string_view>;
const std::vector<OpaquePrefix>& OpaquePrefixes(std::string_view operation) {
  static const std::vector<OpaquePrefix> kNone;
  static const std::vector<OpaquePrefix> kProfile = {{"", "securityPolicy"}, {"", "target", "identity"}};
  static const std::vector<OpaquePrefix> kLibrary = {{"", "profiles", "*", "securityPolicy"},
                                                     {"", "profiles", "*", "target", "identity"}};
  if (operation == "profile.local-read" || operation == "profile.local-write") return kProfile;
  if (operation == "library.local-read" || operation == "library.local-write") return kLibrary;
  return kNone;
}

// Strict ancestor: fewer segments, and each prefix segment "*" or equal.
bool StrictAncestor(const OpaquePrefix& prefix, const std::vector<PathSegment>& path) {
  if (prefix.size() >= path.size()) return false;
  for (size_t i = 0; i < prefix.size(); ++i) {
    if (prefix[i] != "*" && prefix[i] != path[i].token) return false;
  }
  return true;
}

bool LocallyOpaque(const std::vector<OpaquePrefix>& prefixes, const std::vector<PathSegment>& path) {
  for (const OpaquePrefix& p : prefixes) {
    if (StrictAncestor(p, path)) return true;
  }
  return false;
}

}  // namespace

// Every number of a parsed document judged against the policy in document order, each with
// its path from the root: one walk down the tree, where each location is entered once and its
// segment, pattern matching and selector lookups serve every number below it.
//
// What it works out of the policy (pattern states, the rows that end at each, their selectors'
// prepared pointers) does not depend on the document, so one judge serves any number of
// documents of its entry, one at a time.
class NumberJudge {
 public:
  NumberJudge(std::string_view entry, const NumericPolicy& policy) : policy_(policy) {
    NumericPolicy::MatchState begin;
    policy.BeginMatch(entry, begin);
    begin_ = Intern(std::move(begin));
  }

  // The code of the first number refused, or null when every number passes.
  const char* Run(const json::Value& document, std::string_view operation) {
    opaque_ = &OpaquePrefixes(operation);
    selectors_.Reset(document);
    path_.clear();
    next_location_ = 0;
    PathSegment root;
    root.value = &document;
    root.location = next_location_++;
    path_.push_back(root);
    LevelAt(0).state = Next(*begin_, root.token);
    const char* code = Visit(0);
    // Nothing of this document stays with the judge: the segment texts (escaped names, indices)
    // are wiped and the path's pointers dropped.
    for (Level& level : levels_) {
      std::fill(level.token.begin(), level.token.end(), '\0');
      level.token.clear();
    }
    path_.clear();
    return code;
  }

 private:
  // A pattern state, made once for every location that reaches it, with what the walk asks of
  // it worked out on first use: the states after the next segment, and the rows that end here
  // with their selectors looked up.
  struct State {
    NumericPolicy::MatchState nodes;
    bool names = false;  // some pattern names the next segment
    bool stepped = false;
    std::vector<std::pair<std::string_view, State*>> named;  // by segment, sorted
    State* unnamed = nullptr;                                 // after any other segment
    bool rows_known = false;
    std::vector<std::pair<const NumericPolicyRow*, SelectorLookup::RowTargets>> rows;  // file order
    // Where every row asks one target for a text (the command's name, say), the rows by that
    // text: a row asking for another text cannot apply.
    SelectorLookup::Target* key = nullptr;
    std::unordered_map<std::string_view, std::vector<uint32_t>> by_key;  // positions in rows, in order
  };

  State* Intern(NumericPolicy::MatchState nodes) {
    auto it = states_.find(nodes);
    if (it == states_.end()) {
      auto state = std::make_unique<State>();
      state->names = NumericPolicy::NamesSegments(nodes);
      state->nodes = nodes;
      it = states_.emplace(std::move(nodes), std::move(state)).first;
    }
    return it->second.get();
  }

  // The state after one more segment, as StepMatch gives it.
  State* Next(State& from, std::string_view segment) {
    if (!from.stepped) {
      from.stepped = true;
      NumericPolicy::MatchState out;
      NumericPolicy::StepUnnamed(from.nodes, out);
      from.unnamed = Intern(out);
      std::vector<std::string_view> names;
      NumericPolicy::NamedSegments(from.nodes, names);
      for (std::string_view name : names) {
        NumericPolicy::StepMatch(from.nodes, name, out);
        from.named.emplace_back(name, Intern(out));
      }
    }
    if (!from.names) return from.unnamed;
    const auto& named = from.named;
    if (named.size() <= 8) {
      // Few names: most differ from the segment in length or first byte.
      for (const auto& [name, next] : named) {
        if (json::SameName(name, segment)) return next;
      }
      return from.unnamed;
    }
    auto it = std::lower_bound(named.begin(), named.end(), segment,
                               [](const std::pair<std::string_view, State*>& a, std::string_view b) { return a.first < b; });
    return it != named.end() && it->first == segment ? it->second : from.unnamed;
  }

  const std::vector<std::pair<const NumericPolicyRow*, SelectorLookup::RowTargets>>& RowsOf(State& state) {
    if (!state.rows_known) {
      state.rows_known = true;
      std::vector<const NumericPolicyRow*> rows;
      policy_.MatchedRows(state.nodes, rows);
      for (const NumericPolicyRow* r : rows) state.rows.emplace_back(r, selectors_.TargetsOf(*r));
      IndexRows(state);
    }
    return state.rows;
  }

  // The text a row's selectors ask the target for (the first that asks it), or null.
  static const std::string* KeyText(const NumericPolicyRow& row, const SelectorLookup::RowTargets& targets,
                                    const SelectorLookup::Target* key) {
    size_t next = 0;
    auto text = [&](const NumericSelector& s) { return targets[next++] == key ? s.Const.if_string() : nullptr; };
    if (row.Selector) {
      if (const std::string* t = text(*row.Selector)) return t;
    }
    for (const NumericSelector& s : row.RequiredSelectors) {
      if (const std::string* t = text(s)) return t;
    }
    return nullptr;
  }

  // Picks the target whose texts tell the most rows apart, among those every row asks for a text.
  static void IndexRows(State& state) {
    if (state.rows.size() < 4) return;
    size_t best = 0;
    for (SelectorLookup::Target* key : state.rows[0].second) {
      std::unordered_map<std::string_view, std::vector<uint32_t>> by_key;
      bool every = true;
      for (uint32_t i = 0; i < state.rows.size() && every; ++i) {
        const std::string* t = KeyText(*state.rows[i].first, state.rows[i].second, key);
        every = t != nullptr;
        if (t) by_key[*t].push_back(i);
      }
      if (every && by_key.size() > best) {
        best = by_key.size();
        state.key = key;
        state.by_key = std::move(by_key);
      }
    }
    if (best < 2) {
      state.key = nullptr;
      state.by_key.clear();
    }
  }

  // What one depth of the path holds: its segment's text where it is not the member name
  // itself, and the pattern state after it.
  struct Level {
    std::string token;
    State* state = nullptr;
  };

  // A deque: each level stays where it is while deeper ones are added, so the segments' texts
  // stay valid.
  Level& LevelAt(size_t depth) {
    while (levels_.size() <= depth) levels_.emplace_back();
    return levels_[depth];
  }

  // The decimal text of n + 1, from that of n.
  static void CountUp(std::string& digits) {
    size_t at = digits.size();
    while (at > 0 && digits[at - 1] == '9') digits[--at] = '0';
    if (at == 0) {
      digits.insert(digits.begin(), '1');
    } else {
      ++digits[at - 1];
    }
  }

  // The value at path_[k] (the path's last segment), with the state of its level set.
  const char* Visit(size_t k) {
    const json::Value& v = *path_[k].value;
    if (v.is_number()) return Judge(k);
    const json::Array* a = v.if_array();
    const json::Object* o = v.if_object();
    if (!a && !o) return nullptr;
    State& from = *levels_[k].state;
    Level& child = LevelAt(k + 1);
    // Where no pattern names a segment here, every child reaches the same state.
    if (!from.names) child.state = Next(from, {});
    const size_t n = a ? a->size() : o->size();
    size_t index_written = 0;  // the index after the one whose text the level holds
    for (size_t i = 0; i < n; ++i) {
      const json::Value& c = a ? (*a)[i] : (*o)[i].value;
      // The elements a few places ahead are asked for while this one is walked.
      if (a && i + 4 < n) json::PrefetchChildren((*a)[i + 4]);
      if (!c.is_number() && !c.is_array() && !c.is_object()) continue;
      PathSegment seg;
      seg.value = &c;
      seg.location = next_location_++;
      if (a) {
        // The index's decimal text, counted up from the last one written at this level.
        if (index_written != i) {
          char digits[24];
          child.token.assign(digits, std::to_chars(digits, digits + sizeof digits, i).ptr);
        } else if (i > 0) {
          CountUp(child.token);
        } else {
          child.token.assign(1, '0');
        }
        index_written = i + 1;
        seg.token = child.token;
      } else {
        const std::string& name = (*o)[i].name;
        seg.name = &name;
        if (std::none_of(name.begin(), name.end(), [](char ch) { return ch == '~' || ch == '/'; })) {
          seg.token = name;
        } else {
          child.token = EscapePointer(name);
          seg.token = child.token;
        }
      }
      if (from.names) child.state = Next(from, seg.token);
      path_.resize(k + 1);
      path_.push_back(seg);
      if (const char* code = Visit(k + 1)) return code;
    }
    return nullptr;
  }

  const char* Judge(size_t k) {
    if (LocallyOpaque(*opaque_, path_)) return nullptr;
    applicable_.clear();
    State& state = *levels_[k].state;
    const auto& rows = RowsOf(state);
    if (state.key) {
      const json::Value* at = selectors_.ValueAt(path_, *state.key);
      const std::string* text = at ? at->if_string() : nullptr;
      if (auto it = text ? state.by_key.find(*text) : state.by_key.end(); it != state.by_key.end()) {
        for (uint32_t i : it->second) {
          if (selectors_.RowApplicable(path_, *rows[i].first, rows[i].second)) applicable_.push_back(rows[i].first);
        }
      }
    } else {
      for (const auto& [row, targets] : rows) {
        if (selectors_.RowApplicable(path_, *row, targets)) applicable_.push_back(row);
      }
    }
    if (applicable_.empty()) return "NUMERIC_POLICY_MISSING";
    const std::string_view lexeme = *path_[k].value->if_number();
    if (!validation::ParseDecimalInto(lexeme, decimal_)) return "RAW_NUMBER_OUT_OF_RANGE";
    for (const NumericPolicyRow* r : applicable_) {
      if (!RowAccepts(decimal_, lexeme, *r)) return "RAW_NUMBER_POLICY";
    }
    return nullptr;
  }

  const NumericPolicy& policy_;
  const std::vector<OpaquePrefix>* opaque_ = nullptr;
  SelectorLookup selectors_;
  std::map<NumericPolicy::MatchState, std::unique_ptr<State>> states_;
  State* begin_ = nullptr;
  std::vector<PathSegment> path_;
  std::deque<Level> levels_;
  size_t next_location_ = 0;
  std::vector<const NumericPolicyRow*> applicable_;
  validation::Decimal decimal_;  // the number judged last
};

namespace {

Error Inspection(std::string_view code) { return MakeInboundError(std::string(code), kStagePreParse); }

kiv::Result<json::Value> Inspect(std::string_view raw, RawLimits caps) {
  if (caps.bytes <= 0 || caps.depth <= 0 || static_cast<int64_t>(raw.size()) > caps.bytes) {
    return Fail(Inspection("RAW_LIMIT_EXCEEDED"));
  }
  kiv::Result<json::Value> value = ParseRaw(raw, caps.depth);
  if (!value) return Fail(Inspection("RAW_DISCRIMINATOR_REJECTED"));
  return value;
}

}  // namespace

std::vector<uint32_t> RawScan::Places(uint32_t location) const {
  std::vector<uint32_t> places;
  for (uint32_t x = location; locations[x].parent != RawLocation::kNone; x = locations[x].parent) {
    places.push_back(locations[x].place);
  }
  return {places.rbegin(), places.rend()};
}

const json::Value& RawScan::ValueOf(uint32_t location) const {
  const json::Value* v = &value;
  for (uint32_t place : Places(location)) {
    v = v->if_array() ? &(*v->if_array())[place] : &(*v->if_object())[place].value;
  }
  return *v;
}

std::string RawScan::Pointer(uint32_t location) const {
  std::string out;
  const json::Value* v = &value;
  for (uint32_t place : Places(location)) {
    out.push_back('/');
    if (const json::Array* a = v->if_array()) {
      out += std::to_string(place);
      v = &(*a)[place];
    } else {
      const json::Member& m = (*v->if_object())[place];
      out += EscapePointer(m.name);
      v = &m.value;
    }
  }
  return out;
}

kiv::Result<RawScan> ScanRaw(std::string_view raw, int64_t depth_limit) {
  kiv::Result<json::Value> v = ParseRaw(raw, depth_limit);
  if (!v) return Fail(v.error());
  RawScan scan;
  scan.value = std::move(*v);
  size_t locations = 1, numbers = scan.value.is_number() ? 1 : 0;
  CountNumbers(scan.value, locations, numbers);
  scan.locations.reserve(locations);
  scan.numbers.reserve(numbers);
  scan.locations.push_back(RawLocation{});
  if (scan.value.is_number()) scan.numbers.push_back(RawNumber{0});
  CollectNumbers(scan.value, 0, scan);
  return scan;
}

RawOutcome ValidateRawWithPolicy(std::string_view raw, std::string_view entry, std::string_view operation,
                                 int64_t byte_limit, int64_t depth_limit, const NumericPolicy& policy,
                                 NumberWalkPool* walks) {
  if (byte_limit == 0) byte_limit = 1048576;
  if (depth_limit == 0) depth_limit = 128;
  if (static_cast<int64_t>(raw.size()) > byte_limit) return {{}, validation::Invalid("DOCUMENT_TOO_LARGE")};
  kiv::Result<json::Value> value = ParseRaw(raw, depth_limit);
  if (!value) return {{}, validation::Invalid("INVALID_RAW_JSON")};
  const char* code = nullptr;
  if (walks) {
    std::unique_ptr<NumberJudge> judge = walks->Take(policy, entry);
    if (!judge) judge = std::make_unique<NumberJudge>(entry, policy);
    code = judge->Run(*value, operation);
    walks->Give(policy, entry, std::move(judge));
  } else {
    code = NumberJudge(entry, policy).Run(*value, operation);
  }
  if (code) return {{}, validation::Invalid(code)};
  return {std::move(*value), validation::Valid()};
}

RawOutcome ValidateRawWithPolicy(std::string_view raw, std::string_view entry, std::string_view operation,
                                 int64_t byte_limit, int64_t depth_limit, const NumericPolicy& policy) {
  return ValidateRawWithPolicy(raw, entry, operation, byte_limit, depth_limit, policy, nullptr);
}

NumberWalkPool::NumberWalkPool() = default;
NumberWalkPool::~NumberWalkPool() = default;


RawOutcome ValidateRaw(std::string_view raw, std::string_view entry, std::string_view operation,
                       int64_t byte_limit, int64_t depth_limit) {
  return ValidateRawWithPolicy(raw, entry, operation, byte_limit, depth_limit, ProcessNumericPolicy(),
                               ProcessNumberWalks());
}

namespace {

RawOutcome CheckRawOutcome(std::string_view raw, std::string_view entry, std::string_view operation,
                           const NumericPolicy& policy) {
  const RawLimits caps = BoundedRawLimits(operation, 0, 0);
  RawOutcome out = ValidateRawWithPolicy(raw, entry, operation, caps.bytes, caps.depth, policy);
  std::string& code = out.result.Code;
  if (code == "RAW_NUMBER_POLICY" || code == "RAW_NUMBER_OUT_OF_RANGE" || code == "NUMERIC_POLICY_MISSING") {
    code = "NUMERIC_POLICY_VIOLATION";
  }
  return out;
}

}  // namespace

Result CheckRawWithPolicy(std::string_view raw, std::string_view entry, std::string_view operation,
                          const NumericPolicy& policy) {
  return CheckRawOutcome(raw, entry, operation, policy).result;
}

Result CheckRaw(std::string_view raw, std::string_view entry, std::string_view operation) {
  return CheckRawWithPolicy(raw, entry, operation, ProcessNumericPolicy());
}

RawOutcome CheckRawValue(std::string_view raw, std::string_view entry, std::string_view operation) {
  return CheckRawOutcome(raw, entry, operation, ProcessNumericPolicy());
}

kiv::Result<json::Value> InspectInboundValue(std::string_view raw, std::string_view operation) {
  return Inspect(raw, BoundedRawLimits(operation, 0, 0));
}

kiv::Result<json::Value> InspectInboundObject(std::string_view raw, std::string_view operation) {
  kiv::Result<json::Value> v = InspectInboundValue(raw, operation);
  if (v && !v->is_object()) return Fail(Inspection("RAW_OBJECT_REQUIRED"));
  return v;
}

kiv::Result<json::Value> InspectInboundObjectAtEntry(std::string_view raw, std::string_view operation,
                                                     std::string_view entry) {
  kiv::Result<json::Value> v = Inspect(raw, EntryRawLimits(entry, operation, 0, 0));
  if (v && !v->is_object()) return Fail(Inspection("RAW_OBJECT_REQUIRED"));
  return v;
}

}  // namespace kiv::contract::boundary

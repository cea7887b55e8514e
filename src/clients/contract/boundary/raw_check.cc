#include "clients/contract/boundary/raw_check.h"

#include <algorithm>
#include <charconv>
#include <deque>

#include "base/json/json.h"
#include "clients/contract/boundary/inbound_error.h"
#include "clients/contract/boundary/pointer.h"
#include "clients/contract/boundary/raw_limits.h"
#include "clients/contract/boundary/state.h"

namespace kiv::clients::contract::boundary {
namespace {

const Error& ErrRawSize() {
  static const Error e = Error::New("size");
  return e;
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

// The location of the number being judged as a path of segments from the root, kept from one
// number to the next: numbers come in document order, so each location is entered once and left
// once, and the numbers of one container share the segments and pattern matching above them.
class PathWalk {
 public:
  PathWalk(const RawScan& scan, const NumericPolicy& policy, std::string_view entry) : scan_(scan) {
    policy.BeginMatch(entry, begin_);
  }

  void MoveTo(uint32_t location) {
    // The locations not yet on the path, deepest first, up to the first one that is.
    chain_.clear();
    uint32_t x = location;
    for (;;) {
      const RawLocation& l = scan_.locations[x];
      if (l.depth < path_.size() && nodes_[l.depth] == x) break;
      chain_.push_back(x);
      if (l.parent == RawLocation::kNone) break;
      x = l.parent;
    }
    const uint32_t keep = chain_.empty() ? scan_.locations[location].depth + 1 : scan_.locations[chain_.back()].depth;
    path_.resize(keep);
    nodes_.resize(keep);
    for (auto it = chain_.rbegin(); it != chain_.rend(); ++it) Enter(*it);
  }

  const std::vector<PathSegment>& Path() const { return path_; }
  const NumericPolicy::MatchState& Match() const { return match_[path_.size() - 1]; }

 private:
  void Enter(uint32_t id) {
    const RawLocation& l = scan_.locations[id];
    const size_t k = l.depth;
    if (tokens_.size() <= k) tokens_.resize(k + 1);
    if (match_.size() <= k) match_.resize(k + 1);
    std::string& text = tokens_[k];  // a deque: its strings stay where they are
    PathSegment seg;
    seg.location = id;
    if (l.parent == RawLocation::kNone) {
      seg.value = &scan_.value;
    } else {
      const json::Value& in = *path_[k - 1].value;
      if (const json::Array* a = in.if_array()) {
        seg.value = &(*a)[l.place];
        char digits[16];
        text.assign(digits, std::to_chars(digits, digits + sizeof digits, l.place).ptr);
        seg.token = text;
      } else {
        const json::Member& m = (*in.if_object())[l.place];
        seg.value = &m.value;
        seg.name = &m.name;
        if (std::none_of(m.name.begin(), m.name.end(), [](char c) { return c == '~' || c == '/'; })) {
          seg.token = m.name;
        } else {
          text = EscapePointer(m.name);
          seg.token = text;
        }
      }
    }
    NumericPolicy::StepMatch(k == 0 ? begin_ : match_[k - 1], seg.token, match_[k]);
    path_.push_back(seg);
    nodes_.push_back(id);
  }

  const RawScan& scan_;
  NumericPolicy::MatchState begin_;
  std::vector<PathSegment> path_;
  std::vector<uint32_t> nodes_;                  // the location of each segment of the path
  std::deque<std::string> tokens_;               // per depth: an escaped name or an index
  std::vector<NumericPolicy::MatchState> match_;  // per depth: after that segment
  std::vector<uint32_t> chain_;
};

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

Error Inspection(std::string_view code) { return MakeInboundError(std::string(code), kStagePreParse); }

kiv::Result<json::Value> Inspect(std::string_view raw, RawLimits caps) {
  if (caps.bytes <= 0 || caps.depth <= 0 || static_cast<int64_t>(raw.size()) > caps.bytes) {
    return Fail(Inspection("RAW_LIMIT_EXCEEDED"));
  }
  kiv::Result<RawScan> scan = ScanRaw(raw, caps.depth);
  if (!scan) return Fail(Inspection("RAW_DISCRIMINATOR_REJECTED"));
  return std::move(scan->value);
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
  // Every value takes at least one byte, so a location's number and place fit 32 bits.
  if (raw.size() >= RawLocation::kNone) return Fail(ErrRawSize());
  // Every later stage walks the value recursively, so no request may go deeper than this.
  const int depth = depth_limit > kMaxRawDepth ? kMaxRawDepth : static_cast<int>(depth_limit);
  kiv::Result<json::Value> v = json::DecodeStrict(
      raw, json::Limits(raw.size(), depth, {json::DepthRule::Scalars::kCount, json::DepthRule::Root::kLevel0}));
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
                                 int64_t byte_limit, int64_t depth_limit, const NumericPolicy& policy) {
  if (byte_limit == 0) byte_limit = 1048576;
  if (depth_limit == 0) depth_limit = 128;
  if (static_cast<int64_t>(raw.size()) > byte_limit) return {{}, validation::Invalid("DOCUMENT_TOO_LARGE")};
  kiv::Result<RawScan> scan = ScanRaw(raw, depth_limit);
  if (!scan) return {{}, validation::Invalid("INVALID_RAW_JSON")};
  PathWalk walk(*scan, policy, entry);
  SelectorLookup selectors(scan->value);
  const std::vector<OpaquePrefix>& opaque = OpaquePrefixes(operation);
  std::vector<const NumericPolicyRow*> rows, applicable;
  for (const RawNumber& n : scan->numbers) {
    walk.MoveTo(n.location);
    const std::vector<PathSegment>& path = walk.Path();
    if (LocallyOpaque(opaque, path)) continue;
    policy.MatchedRows(walk.Match(), rows);
    applicable.clear();
    for (const NumericPolicyRow* r : rows) {
      if (selectors.RowApplicable(path, *r)) applicable.push_back(r);
    }
    if (applicable.empty()) return {{}, validation::Invalid("NUMERIC_POLICY_MISSING")};
    const std::string_view lexeme = *path.back().value->if_number();
    kiv::Result<validation::Decimal> d = validation::ParseDecimal(lexeme);
    if (!d) return {{}, validation::Invalid("RAW_NUMBER_OUT_OF_RANGE")};
    for (const NumericPolicyRow* r : applicable) {
      if (!RowAccepts(*d, lexeme, *r)) return {{}, validation::Invalid("RAW_NUMBER_POLICY")};
    }
  }
  return {std::move(scan->value), validation::Valid()};
}

RawOutcome ValidateRaw(std::string_view raw, std::string_view entry, std::string_view operation,
                       int64_t byte_limit, int64_t depth_limit) {
  return ValidateRawWithPolicy(raw, entry, operation, byte_limit, depth_limit, ProcessNumericPolicy());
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

}  // namespace kiv::clients::contract::boundary

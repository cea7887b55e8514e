#include "clients/contract/boundary/raw_check.h"

#include "base/json/json.h"
#include "clients/contract/boundary/inbound_error.h"
#include "clients/contract/boundary/pointer.h"
#include "clients/contract/boundary/raw_limits.h"
#include "clients/contract/boundary/state.h"

namespace kiv::clients::contract::boundary {
namespace {

void CollectNumbers(const json::Value& v, std::string& pointer, std::vector<RawNumber>& out) {
  if (const std::string* n = v.if_number()) {
    out.push_back(RawNumber{*n, pointer});
  } else if (const json::Array* a = v.if_array()) {
    const size_t len = pointer.size();
    for (size_t i = 0; i < a->size(); ++i) {
      pointer.push_back('/');
      pointer += std::to_string(i);
      CollectNumbers((*a)[i], pointer, out);
      pointer.resize(len);
    }
  } else if (const json::Object* o = v.if_object()) {
    const size_t len = pointer.size();
    for (const json::Member& m : *o) {
      pointer.push_back('/');
      pointer += EscapePointer(m.name);
      CollectNumbers(m.value, pointer, out);
      pointer.resize(len);
    }
  }
}

// Strict ancestor: fewer segments, and each prefix segment "*" or equal.
bool StrictAncestor(std::string_view prefix, std::string_view pointer) {
  // Walk both segment by segment; the pointer must still have segments when the prefix ends.
  size_t a = 0, b = 0;
  for (;;) {
    const size_t ea = prefix.find('/', a);
    const size_t eb = pointer.find('/', b);
    const std::string_view sa = prefix.substr(a, ea == std::string_view::npos ? std::string_view::npos : ea - a);
    const std::string_view sb = pointer.substr(b, eb == std::string_view::npos ? std::string_view::npos : eb - b);
    if (sa != "*" && sa != sb) return false;
    if (ea == std::string_view::npos) return eb != std::string_view::npos;
    if (eb == std::string_view::npos) return false;
    a = ea + 1;
    b = eb + 1;
  }
}

bool LocallyOpaque(std::string_view operation, std::string_view pointer) {
  static constexpr std::string_view kProfile[] = {"/securityPolicy", "/target/identity"};
  static constexpr std::string_view kLibrary[] = {"/profiles/*/securityPolicy", "/profiles/*/target/identity"};
  if (operation == "profile.local-read" || operation == "profile.local-write") {
    for (std::string_view p : kProfile) {
      if (StrictAncestor(p, pointer)) return true;
    }
  } else if (operation == "library.local-read" || operation == "library.local-write") {
    for (std::string_view p : kLibrary) {
      if (StrictAncestor(p, pointer)) return true;
    }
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

kiv::Result<RawScan> ScanRaw(std::string_view raw, int64_t depth_limit) {
  // Every later stage walks the value recursively, so no request may go deeper than this.
  const int depth = depth_limit > kMaxRawDepth ? kMaxRawDepth : static_cast<int>(depth_limit);
  kiv::Result<json::Value> v = json::DecodeStrict(
      raw, json::Limits(raw.size(), depth, {json::DepthRule::Scalars::kCount, json::DepthRule::Root::kLevel0}));
  if (!v) return Fail(v.error());
  RawScan scan;
  std::string pointer;
  CollectNumbers(*v, pointer, scan.numbers);
  scan.value = std::move(*v);
  return scan;
}

RawOutcome ValidateRawWithPolicy(std::string_view raw, std::string_view entry, std::string_view operation,
                                 int64_t byte_limit, int64_t depth_limit, const NumericPolicy& policy) {
  if (byte_limit == 0) byte_limit = 1048576;
  if (depth_limit == 0) depth_limit = 128;
  if (static_cast<int64_t>(raw.size()) > byte_limit) return {{}, validation::Invalid("DOCUMENT_TOO_LARGE")};
  kiv::Result<RawScan> scan = ScanRaw(raw, depth_limit);
  if (!scan) return {{}, validation::Invalid("INVALID_RAW_JSON")};
  for (const RawNumber& n : scan->numbers) {
    if (LocallyOpaque(operation, n.pointer)) continue;
    std::vector<const NumericPolicyRow*> rows = policy.Matching(entry, n.pointer);
    std::vector<const NumericPolicyRow*> applicable;
    for (const NumericPolicyRow* r : rows) {
      if (RowApplicable(scan->value, n.pointer, *r)) applicable.push_back(r);
    }
    if (applicable.empty()) return {{}, validation::Invalid("NUMERIC_POLICY_MISSING")};
    kiv::Result<validation::Decimal> d = validation::ParseDecimal(n.lexeme);
    if (!d) return {{}, validation::Invalid("RAW_NUMBER_OUT_OF_RANGE")};
    for (const NumericPolicyRow* r : applicable) {
      if (!RowAccepts(*d, n.lexeme, *r)) return {{}, validation::Invalid("RAW_NUMBER_POLICY")};
    }
  }
  return {std::move(scan->value), validation::Valid()};
}

RawOutcome ValidateRaw(std::string_view raw, std::string_view entry, std::string_view operation,
                       int64_t byte_limit, int64_t depth_limit) {
  return ValidateRawWithPolicy(raw, entry, operation, byte_limit, depth_limit, ProcessNumericPolicy());
}

Result CheckRawWithPolicy(std::string_view raw, std::string_view entry, std::string_view operation,
                          const NumericPolicy& policy) {
  const RawLimits caps = BoundedRawLimits(operation, 0, 0);
  Result r = ValidateRawWithPolicy(raw, entry, operation, caps.bytes, caps.depth, policy).result;
  if (r.Code == "RAW_NUMBER_POLICY" || r.Code == "RAW_NUMBER_OUT_OF_RANGE" || r.Code == "NUMERIC_POLICY_MISSING") {
    r.Code = "NUMERIC_POLICY_VIOLATION";
  }
  return r;
}

Result CheckRaw(std::string_view raw, std::string_view entry, std::string_view operation) {
  return CheckRawWithPolicy(raw, entry, operation, ProcessNumericPolicy());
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

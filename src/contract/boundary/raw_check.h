// The pre-parse stage: raw limits, the raw reader that collects every number with its location
// (and so its lexeme and pointer), and the numeric policy check.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/error/error.h"
#include "base/json/value.h"
#include "contract/boundary/numeric_policy.h"
#include "contract/boundary/walk_pool.h"
#include "contract/validation/registry.h"

namespace kiv::contract::boundary {

// A location of a scanned document that holds a number or lies above one: the location it lies
// in and its place there (the element's index or the member's position). Locations share their
// ancestors, so the tree costs a few bytes per value however long the names above it are, and a
// pointer's text is formed only when asked for.
struct RawLocation {
  static constexpr uint32_t kNone = UINT32_MAX;
  uint32_t parent = kNone;  // kNone for the root
  uint32_t place = 0;
  uint32_t depth = 0;       // the root is at 0
};

// One number met by the raw reader; its lexeme is the number's text at its location.
struct RawNumber {
  uint32_t location;
};

struct RawScan {
  json::Value value;
  std::vector<RawLocation> locations;  // [0] is the root; each comes after the location it lies in
  std::vector<RawNumber> numbers;      // document order

  // The value at a location and its JSON Pointer, found by walking down from the root.
  const json::Value& ValueOf(uint32_t location) const;
  std::string Pointer(uint32_t location) const;
  std::string_view Lexeme(const RawNumber& n) const { return *ValueOf(n.location).if_number(); }

 private:
  // The places from the root down to the location.
  std::vector<uint32_t> Places(uint32_t location) const;
};

// The deepest document any request can ask for (the later stages recurse once per level).
inline constexpr int kMaxRawDepth = 1024;

// Reads one value (root at depth 0; with limit D the root and D levels below it pass), collecting
// numbers. The error is internal: callers turn it into their own code.
kiv::Result<RawScan> ScanRaw(std::string_view raw, int64_t depth_limit);

// The decoded value of a document that passed; null otherwise.
struct RawOutcome {
  json::Value value;
  validation::Result result;
};

// A byte limit of 0 means 1,048,576, a depth limit of 0 means 128. Codes: "DOCUMENT_TOO_LARGE",
// "INVALID_RAW_JSON", "NUMERIC_POLICY_MISSING", "RAW_NUMBER_OUT_OF_RANGE", "RAW_NUMBER_POLICY".
RawOutcome ValidateRawWithPolicy(std::string_view raw, std::string_view entry, std::string_view operation,
                                 int64_t byte_limit, int64_t depth_limit, const NumericPolicy& policy);
class NumberJudge;
// Judges of the numbers of documents, kept between documents by entry.
class NumberWalkPool : public WalkPool<NumberJudge, NumericPolicy> {
 public:
  NumberWalkPool();
  ~NumberWalkPool();
};
// The same with judges taken from and given back to `walks` (none: a judge for this document).
RawOutcome ValidateRawWithPolicy(std::string_view raw, std::string_view entry, std::string_view operation,
                                 int64_t byte_limit, int64_t depth_limit, const NumericPolicy& policy,
                                 NumberWalkPool* walks);
// The same with the process's policy.
RawOutcome ValidateRaw(std::string_view raw, std::string_view entry, std::string_view operation,
                       int64_t byte_limit, int64_t depth_limit);

// The operation's caps, then ValidateRaw, with the three number codes reported as
// "NUMERIC_POLICY_VIOLATION".
validation::Result CheckRaw(std::string_view raw, std::string_view entry, std::string_view operation);
validation::Result CheckRawWithPolicy(std::string_view raw, std::string_view entry, std::string_view operation,
                                      const NumericPolicy& policy);
// CheckRaw with the decoded value of a document that passed, for a caller that goes on to read
// it (a second parse of the same text would give the same value).
RawOutcome CheckRawValue(std::string_view raw, std::string_view entry, std::string_view operation);

// Inspection under the operation's caps. Errors (stage "pre-parse", empty pointer):
// "RAW_LIMIT_EXCEEDED", "RAW_DISCRIMINATOR_REJECTED", "RAW_OBJECT_REQUIRED".
kiv::Result<json::Value> InspectInboundValue(std::string_view raw, std::string_view operation);
kiv::Result<json::Value> InspectInboundObject(std::string_view raw, std::string_view operation);
kiv::Result<json::Value> InspectInboundObjectAtEntry(std::string_view raw, std::string_view operation,
                                                     std::string_view entry);

// The process-wide numeric policy (installed by InitializeBoundary; empty before, so every
// number is refused).
const NumericPolicy& ProcessNumericPolicy();
// The judges kept over it: null until it is installed.
NumberWalkPool* ProcessNumberWalks();

}  // namespace kiv::contract::boundary

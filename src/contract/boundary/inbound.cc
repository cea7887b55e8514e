#include "contract/boundary/inbound.h"

#include <utility>

#include "contract/boundary/raw_check.h"
#include "contract/boundary/raw_limits.h"

namespace kiv::contract::boundary {

Status RunInboundStages(const InboundRequest& r, const Contracts& contracts, json::Value* parsed) {
  if (validation::Result p = ValidateProvenance(r.operation, r.authenticated, r.expected); !p.OK) {
    return Fail(MakeInboundError(p.Code, kStagePreParse, p.Pointer));
  }
  const RawLimits limits = EntryRawLimits(r.entry, r.operation, r.max_bytes, r.max_depth);
  static const NumericPolicy kNoPolicy;
  RawOutcome raw = ValidateRawWithPolicy(r.raw, r.entry, r.operation, limits.bytes, limits.depth,
                                         contracts.policy ? *contracts.policy : kNoPolicy, contracts.number_walks);
  if (!raw.result.OK) {
    std::string code = raw.result.Code;
    if (code == "RAW_NUMBER_POLICY" || code == "RAW_NUMBER_OUT_OF_RANGE" || code == "NUMERIC_POLICY_MISSING") {
      code = "NUMERIC_POLICY_VIOLATION";
    }
    return Fail(MakeInboundError(std::move(code), kStagePreParse, raw.result.Pointer));
  }
  if (!contracts.registry || !*contracts.registry) {
    return Fail(MakeInboundError("SCHEMA_REGISTRY_INVALID", kStageSchema));
  }
  if (validation::Result s = (*contracts.registry)->Validate(r.entry, raw.value); !s.OK) {
    return Fail(MakeInboundError(s.Code, kStageSchema, s.Pointer));
  }
  static const SecuritySchemas kNoSchemas;
  if (validation::Result s = ValidateInboundSecurityWith(contracts.schemas ? *contracts.schemas : kNoSchemas, raw.value,
                                                         r.entry, r.operation, r.origins, r.authenticated, r.expected,
                                                         contracts.shape_walks);
      !s.OK) {
    return Fail(MakeInboundError(s.Code, kStageSemantic, s.Pointer));
  }
  if (parsed != nullptr) *parsed = std::move(raw.value);
  return Ok();
}

}  // namespace kiv::contract::boundary

// The gate through which a JSON document of the client's own families, from outside the process,
// becomes a typed record: provenance, raw size, depth and numbers, schema, security shape, then
// the caller's semantic check and typed decode, each before the next. (The link's documents take
// the narrower CheckLinkDocument of document_check.h; the signalling wire checks its frames as
// its own codec says.) Every failure is an error whose text is
// "stage:code[:pointer]" and which carries an InboundError (see inbound_error.h).
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "base/bytes/bytes.h"
#include "base/error/error.h"
#include "base/json/json.h"
#include "contract/boundary/inbound_error.h"
#include "contract/boundary/numeric_policy.h"
#include "contract/boundary/raw_check.h"
#include "contract/boundary/security.h"
#include "contract/boundary/state.h"
#include "contract/validation/registry.h"

namespace kiv::contract::boundary {

template <class T>
struct InboundOptions {
  // The inbound operation: raw limits, opaque descendants and the security rules.
  std::string Operation;
  // Where values of the document came from, by pointer.
  OriginMap Origins;
  std::optional<AuthenticatedInputContext> Authenticated;
  std::optional<AuthenticatedInputContext> ExpectedAuthenticated;
  // 0 or less takes the limit of the operation and entry.
  int64_t MaxBytes = 0;
  int64_t MaxDepth = 0;
  // Both receive the same private copy of the bytes, never the caller's buffer.
  std::function<validation::Result(Bytes& raw)> SemanticChecks;
  // Taken instead of SemanticChecks when set: the same check handed the raw stage's parse of the
  // bytes too, so a document checked here is parsed once.
  std::function<validation::Result(Bytes& raw, const json::Value& parsed)> semantic_checks_parsed;
  std::function<kiv::Result<T>(Bytes& raw)> Decode;
};

// The tables a check runs against: the process's (ProcessContracts, in the inbound target), or
// any other set for tests.
struct Contracts {
  kiv::Result<const validation::Registry*> registry = nullptr;
  const NumericPolicy* policy = nullptr;
  const SecuritySchemas* schemas = nullptr;
  // Where the number judges and shape walkers of earlier documents wait for the next (the
  // process's tables have them; a set of tables that may go before them has none).
  NumberWalkPool* number_walks = nullptr;
  ShapeWalkPool* shape_walks = nullptr;
};
Contracts ProcessContracts();

struct InboundRequest {
  std::string_view raw;
  std::string_view entry;
  std::string_view operation;
  const OriginMap* origins;
  const AuthenticatedInputContext* authenticated;
  const AuthenticatedInputContext* expected;
  int64_t max_bytes;
  int64_t max_depth;
};

// Steps 1 to 6 (provenance, limits, raw check, registry, schema, security shape). `parsed`, when
// given, receives the raw stage's parse of a document that passed them all.
Status RunInboundStages(const InboundRequest& request, const Contracts& contracts, json::Value* parsed = nullptr);

template <class T>
kiv::Result<T> ValidateInboundBeforeDecodeWith(const Contracts& contracts, ByteView raw, std::string_view entry,
                                               const InboundOptions<T>& options) {
  const InboundRequest request{AsText(raw),
                               entry,
                               options.Operation,
                               &options.Origins,
                               options.Authenticated ? &*options.Authenticated : nullptr,
                               options.ExpectedAuthenticated ? &*options.ExpectedAuthenticated : nullptr,
                               options.MaxBytes,
                               options.MaxDepth};
  json::Value parsed;
  if (Status s = RunInboundStages(request, contracts, options.semantic_checks_parsed ? &parsed : nullptr); !s) {
    return Fail(s.error());
  }
  Bytes copy(raw.begin(), raw.end());
  if (!options.SemanticChecks && !options.semantic_checks_parsed) {
    return Fail(MakeInboundError("SEMANTIC_CALLBACK_REQUIRED", kStageSemantic));
  }
  const validation::Result semantic =
      options.semantic_checks_parsed ? options.semantic_checks_parsed(copy, parsed) : options.SemanticChecks(copy);
  if (!semantic.OK) return Fail(MakeInboundError(semantic.Code, kStageSemantic, semantic.Pointer));
  if (!options.Decode) return Fail(MakeInboundError("DECODE_CALLBACK_REQUIRED", kStageSemantic));
  kiv::Result<T> decoded = options.Decode(copy);
  if (!decoded) return Fail(MakeInboundError("DECODE_FAILED", kStageSemantic));
  return decoded;
}

template <class T>
kiv::Result<T> ValidateInboundBeforeDecode(ByteView raw, std::string_view entry, const InboundOptions<T>& options) {
  return ValidateInboundBeforeDecodeWith(ProcessContracts(), raw, entry, options);
}

}  // namespace kiv::contract::boundary

// The security stage of the inbound check: provenance, the operation's entries and message arm,
// and the security-shape walk that refuses values on schema nodes that must not cross the
// boundary (sensitive, write-only, local-only, open or unconstrained) unless an allowance admits
// them with the right value origin.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/json/value.h"
#include "contract/boundary/rules.h"
#include "contract/boundary/state.h"
#include "contract/boundary/walk_pool.h"
#include "contract/validation/registry.h"

namespace kiv::contract::boundary {

// The authenticated identity of a document's sender, as the receiving channel established it.
struct AuthenticatedInputContext {
  std::string AccountID;
  std::string PeerID;
  std::string SessionID;
  std::string SessionEpoch;
  std::string AttemptID;

  bool operator==(const AuthenticatedInputContext&) const = default;
};

// Where a value of a document came from, by JSON pointer ("user-authored", ...).
using ValueOrigin = std::string;
using OriginMap = std::map<std::string, ValueOrigin, std::less<>>;

validation::Result ValidateProvenance(std::string_view operation, const AuthenticatedInputContext* authenticated,
                                      const AuthenticatedInputContext* expected);

// Runs the security stage against the process's security schemas.
validation::Result ValidateInboundSecurity(const json::Value& document, std::string_view entry,
                                           std::string_view operation,
                                           const OriginMap* origins, const AuthenticatedInputContext* authenticated,
                                           const AuthenticatedInputContext* expected);
// The same against a given schema map (for tests and the build's checks).
validation::Result ValidateInboundSecurityWith(const SecuritySchemas& schemas, const json::Value& document,
                                   std::string_view entry, std::string_view operation, const OriginMap* origins,
                                               const AuthenticatedInputContext* authenticated,
                                               const AuthenticatedInputContext* expected);

class ShapeWalker;
// Walkers of documents' security shapes, kept between documents by operation.
class ShapeWalkPool : public WalkPool<ShapeWalker, SecuritySchemas> {
 public:
  ShapeWalkPool();
  ~ShapeWalkPool();
};
// The same with walkers taken from and given back to `walks` (none: a walker for this document).
validation::Result ValidateInboundSecurityWith(const SecuritySchemas& schemas, const json::Value& document,
                                               std::string_view entry, std::string_view operation,
                                               const OriginMap* origins, const AuthenticatedInputContext* authenticated,
                                               const AuthenticatedInputContext* expected, ShapeWalkPool* walks);

// The walkers kept over the process's security schemas: null until they are installed.
ShapeWalkPool* ProcessShapeWalks();

// The origin check at one pointer, with the allowance that admitted it (or null).
validation::Result ValidateOrigin(std::string_view operation, const OriginMap* origins, std::string_view pointer,
                                  const Allowance* allowance);

// Looks a URI (with an optional fragment) up in a schema map: the node, and the document URI.
struct ResolvedSchema {
  const json::Value* node = nullptr;
  std::string document_uri;
  std::string reference_uri;  // the resolved reference, fragment included
};
std::optional<ResolvedSchema> ResolveSchemaURIFrom(std::string_view uri, const SecuritySchemas& schemas);
std::optional<ResolvedSchema> ResolveRef(std::string_view ref, std::string_view base, const SecuritySchemas& schemas);
// "#" or "" names the document; "#/a/b" steps by percent-decoded, unescaped segments.
const json::Value* ResolveFragmentPointer(const json::Value& document, std::string_view text);

}  // namespace kiv::contract::boundary

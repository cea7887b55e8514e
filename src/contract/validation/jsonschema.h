// A JSON Schema 2020-12 validator for the contract set.
//
// Resources are added as decoded documents under their ids; Compile takes an id with an optional
// JSON Pointer fragment and yields a compiled schema that validates decoded values. References
// among added resources resolve locally; a reference to anything else goes to the loader, and the
// default loader refuses every load. "format" is asserted; content keywords are annotations.
//
// Only the keywords below are implemented; a schema that uses any other keyword (or an
// implemented one with a value of the wrong type, a pattern RE2 cannot compile, or a format not
// listed) fails to compile, so the build refuses it:
//   $schema $id (resource root only) $defs $ref $comment title description examples default
//   deprecated readOnly writeOnly contentEncoding contentMediaType, and x-kiv-* annotations;
//   type enum const; properties required additionalProperties patternProperties propertyNames
//   minProperties maxProperties dependentRequired; items prefixItems contains minContains
//   maxContains minItems maxItems uniqueItems; minLength maxLength pattern format; minimum
//   maximum exclusiveMinimum exclusiveMaximum multipleOf; allOf anyOf oneOf not if then else.
// Formats: date-time, date, time, uuid, uri, uri-reference, ipv4, ipv6, hostname, email.
// Counts (minLength, maxItems, minContains and the like) are integers by value, so 2.0 and 2e0
// are counts; an empty "enum" admits nothing.
//
// Patterns are RE2 searches (unanchored, as "pattern" means); \d and \w match ASCII only.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>

#include "base/error/error.h"
#include "base/json/value.h"

namespace kiv::contract::validation {

// "offline schema registry: external loading disabled"
const Error& ErrExternalLoadingDisabled();

// Loads a document the compiler does not hold, by its URI (fragment removed).
using SchemaLoader = std::function<Result<json::Value>(std::string_view uri)>;
// The loader that refuses every load with ErrExternalLoadingDisabled.
SchemaLoader DenyLoader();

struct ValidationError {
  // Instance location of the outermost error: the summary, which stands at the root ("").
  std::string instance_location;
  // The first failing keyword below it, for diagnostics.
  std::string cause_instance_location;
  std::string cause_keyword_location;
  std::string cause;
};

struct CompiledArena;

class CompiledSchema {
 public:
  CompiledSchema(std::shared_ptr<const CompiledArena> arena, int root);
  bool Validate(const json::Value& value, ValidationError* error = nullptr) const;

 private:
  std::shared_ptr<const CompiledArena> arena_;
  int root_;
};

class SchemaCompiler {
 public:
  explicit SchemaCompiler(SchemaLoader loader = DenyLoader());

  // Adds a parsed resource under its id: an absolute URI without a fragment, not already added.
  Status AddResource(std::string_view id, json::Value document);
  bool HasResource(std::string_view id) const;

  // Compiles an id, optionally with a JSON Pointer fragment naming a sub-schema. Every keyword of
  // every schema reachable from it is compiled.
  Result<std::shared_ptr<const CompiledSchema>> Compile(std::string_view id) const;

 private:
  SchemaLoader loader_;
  std::shared_ptr<std::map<std::string, json::Value, std::less<>>> docs_;
};

}  // namespace kiv::contract::validation

// The offline schema registry over a contract set: every registered resource is parsed once at
// build; ids are compiled on demand (once each, cached under the id exactly as given) and decoded
// values are validated against them. No file or network access happens after the build.
#pragma once

#include <map>
#include <memory>
#include <mutex>
#include <ostream>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "base/error/error.h"
#include "base/json/value.h"
#include "contract/contractset/files.h"
#include "contract/validation/jsonschema.h"

namespace kiv::contract::validation {

// The outcome of every check of the contract boundary: valid, or a code with a JSON pointer.
struct Result {
  bool OK = false;
  std::string Code;
  std::string Pointer;

  bool operator==(const Result&) const = default;
};
inline std::ostream& operator<<(std::ostream& os, const Result& r) {
  return os << (r.OK ? "valid" : r.Code) << (r.Pointer.empty() ? "" : " at ") << r.Pointer;
}
inline Result Valid() { return Result{true, {}, {}}; }
inline Result Invalid(std::string code, std::string pointer = {}) {
  return Result{false, std::move(code), std::move(pointer)};
}

// {"valid": ..., "code": ..., "pointer": ...}, code and pointer left out when empty.
json::Value ToJSON(const Result& r);

// Build errors.
const Error& ErrNotOfflineOnly();  // "schema registry is not offline-only"
// "schema asset missing: %s", "schema asset invalid: %s" and "schema registry duplicate: %s"
// carry the registry path or id in their text; their codes are the fixed prefixes.
inline constexpr std::string_view kAssetMissing = "schema asset missing: ";
inline constexpr std::string_view kAssetInvalid = "schema asset invalid: ";
inline constexpr std::string_view kRegistryDuplicate = "schema registry duplicate: ";
const Error& ErrTrailingJSONValue();  // "trailing json value"

inline constexpr std::string_view kRegistryPath = "schemas/tooling/schema-registry.json";

class Registry {
 public:
  // Builds a registry over a contract set. The first failure ends the build.
  static kiv::Result<std::unique_ptr<Registry>> Load(const contractset::FileSource& files);

  // Passing, or "UNKNOWN_TRUSTED_ENTRY" / "INVALID_SCHEMA", each with the empty pointer.
  Result Validate(std::string_view id, const json::Value& value) const;
  // Whether the id, without its fragment, is a known id.
  bool IsKnown(std::string_view id) const;
  // Compiles one id as Validate would (for the build's own checks).
  kiv::Result<std::shared_ptr<const CompiledSchema>> Compile(std::string_view id) const;

  // Registered resources in registry order: id and path.
  const std::vector<std::pair<std::string, std::string>>& Resources() const { return resources_; }
  const std::vector<std::string>& TrustedEntries() const { return trusted_entries_; }
  // Compiled ids so far (for tests of the cache).
  size_t CompiledCount() const;

 private:
  Registry() = default;

  SchemaCompiler compiler_;
  std::set<std::string, std::less<>> known_;
  std::vector<std::pair<std::string, std::string>> resources_;
  std::vector<std::string> trusted_entries_;
  mutable std::mutex mu_;
  mutable std::map<std::string, std::shared_ptr<const CompiledSchema>, std::less<>> compiled_;
  // The ids Validate found known and compiled, so a later document of the id skips the look-up
  // (the known ids are fixed at load, and a compiled schema stays).
  mutable std::map<std::string, std::shared_ptr<const CompiledSchema>, std::less<>> validated_;
};

// Builds a registry from a contract set on the first Get, under a one-time guard; every later Get
// returns the same registry or the same build error without building again.
class RegistryOnce {
 public:
  explicit RegistryOnce(contractset::FileSource files) : files_(std::move(files)) {}
  kiv::Result<const Registry*> Get();

 private:
  contractset::FileSource files_;
  std::once_flag once_;
  kiv::Result<std::unique_ptr<Registry>> built_ = nullptr;
};

// The process-wide registry over the embedded contract set: built by the first call, which every
// later call returns (or the same build error), never building again.
kiv::Result<const Registry*> DefaultRegistry();

// One JSON value, numbers kept as text; "trailing json value" when anything but white space
// follows it.
kiv::Result<json::Value> DecodeJSONValue(std::string_view bytes);

// The instance location tokens as a JSON pointer: "/" and each token with "~" as "~0" and then
// "/" as "~1"; no tokens give the empty pointer.
std::string SafePointer(const std::vector<std::string>& tokens);

}  // namespace kiv::contract::validation

#include "p2p/ruzozarwirev3/contract_bridge.h"

namespace kiv::p2p::ruzozarwirev3::internal {
namespace {
const Error& ErrNoRegistry() {
  static const Error e = Error::New("exact schema unavailable: no schema registry in this build");
  return e;
}
const Error& ErrInvalidSchema() {
  static const Error e = Error::New("INVALID_SCHEMA");
  return e;
}
}  // namespace

bool ExactSchemaAvailable() { return false; }

Status ExactSchema(std::string_view) { return Fail(ErrNoRegistry()); }

Status ContractDecodeExact(std::string_view, std::string_view, std::string_view) { return Fail(ErrInvalidSchema()); }

}  // namespace kiv::p2p::ruzozarwirev3::internal

// Inside the control contract: helpers shared by its decoding, canonical forms and verification.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <utility>

#include "base/json/record.h"
#include "base/json/value.h"
#include "p2p/ruzozarcontrolv1/contract.h"

namespace kiv::p2p::ruzozarcontrolv1 {

struct ValueAccess {
  static Value Make(std::string kind, std::shared_ptr<const json::Value> members, std::string raw) {
    return Value(std::move(kind), std::move(members), std::move(raw));
  }
};

// A failure as the operations return it: the ContractError's Error, unexpected.
tl::unexpected<Error> Refuse(std::string_view stage, std::string_view code);

// The member of an object, or null (also when `v` is null or not an object).
const json::Value* Member(const json::Value* v, std::string_view name);
// The member as text (empty when absent or not a text) and as an unsigned integer (0 when absent
// or not a plain integer).
std::string_view TextOf(const json::Value* v, std::string_view name);
std::uint64_t NumOf(const json::Value* v, std::string_view name);
// The value object of a body: its "value" member when that is an object, else the body.
const json::Value* ValueObject(const json::Value* body);

// Canonical unpadded base64url of exactly n bytes.
bool IsCanonicalB64(std::string_view text, std::size_t n);

// The compiled contract schema's root and definitions; SCHEMA_UNAVAILABLE when the built-in
// schema could not be built.
Status ValidateRoot(const json::Value& tree);

// The typed record read out of a member tree (encoded and decoded again, as the contract's
// readers do); the read error passes through.
template <class R>
Result<R> ReadRecord(const json::Value& tree) {
  return json::FromValue<R>(tree);
}

}  // namespace kiv::p2p::ruzozarcontrolv1

// The scalar forms of the library records: exact integers, integer-or-keyword settings, the
// credential reference, the gateway credential union and the opaque object.
//
// Every record here is read leniently and written canonically (base/json/lenient.h). Bounds and
// enumerations belong to the contract check that runs before a document is read; the records
// accept any value their type can hold: a Port of 70000 or a SchemaVersion of 3 reads without
// error.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "base/error/error.h"
#include "base/json/lenient.h"

namespace kiv::clients::profile {

template <class T>
using Field = json::Field<T>;
template <class T>
using Ref = json::Ref<T>;

// Integers, read by the exact-integer rule (any number form whose value is an exact signed
// 64-bit integer) and written as plain integers.
using Integer = std::int64_t;
using SchemaVersion = std::int64_t;    // contract: exactly 1 (2 for the current stream shape)
using Port = std::int64_t;             // contract: 1 to 65535
using NonNegativeInt = std::int64_t;   // contract: 0 or more
using RevisionCounter = std::int64_t;  // contract: 0 to 2^53 - 1

// Texts whose rule the contract check enforces.
using Id = std::string;         // 1 to 255 characters
using Color = std::string;      // "#" and six hexadecimal digits
using Timestamp = std::string;  // 2026-03-01T09:15:00.250Z
using ProviderId = std::string;
using ProtocolTag = std::string;
using PromptPolicy = std::string;
using CredentialKind = std::string;

const Error& ErrExpectedIntegerOrOff();   // "expected integer or off"
const Error& ErrInvalidIntegerOrOff();    // "invalid integer-or-off"
const Error& ErrExpectedIntegerOrAuto();  // "expected integer or auto"
const Error& ErrInvalidIntegerOrAuto();   // "invalid integer-or-auto"
const Error& ErrUnknownGatewayCredential();  // "unknown GatewayCredential branch"
const Error& ErrInvalidGatewayCredential();  // "invalid GatewayCredential union"

// A JSON integer or the text "off".
struct IntegerOrOff {
  Ref<std::int64_t> Integer;
  bool Off = false;
  bool operator==(const IntegerOrOff&) const = default;
};

// A JSON integer or the text "auto".
struct IntegerOrAuto {
  Ref<std::int64_t> Integer;
  bool Auto = false;
  bool operator==(const IntegerOrAuto&) const = default;
};

// Names a stored credential of the vault; the secret itself is in no record.
struct CredentialRef {
  Id CredentialID;
  bool operator==(const CredentialRef&) const = default;
  static const json::LenientMembers<CredentialRef>& Members();
};

struct PrimaryGatewayCredential {
  std::string Mode;
  bool operator==(const PrimaryGatewayCredential&) const = default;
  static const json::LenientMembers<PrimaryGatewayCredential>& Members();
};

struct ExplicitGatewayCredential {
  std::string Mode;
  CredentialRef Credential;
  bool operator==(const ExplicitGatewayCredential&) const = default;
  static const json::LenientMembers<ExplicitGatewayCredential>& Members();
};

// Which credential an RDP gateway uses: {"mode":"primary"} or {"mode":"credential",...}.
struct GatewayCredential {
  Ref<PrimaryGatewayCredential> Primary;
  Ref<ExplicitGatewayCredential> Explicit;
  bool operator==(const GatewayCredential&) const = default;
  static const json::LenientUnion<GatewayCredential>& Union();
};

// A JSON object carried as its bytes and never interpreted: it reads only an object and writes
// it back as it came ("{}" when none was read).
class OpaqueObject {
 public:
  OpaqueObject() = default;
  // A copy of the stored object; empty when none is stored.
  std::string Bytes() const { return raw_; }
  bool operator==(const OpaqueObject&) const = default;

 private:
  friend struct json::Lenient<OpaqueObject>;
  std::string raw_;
};

}  // namespace kiv::clients::profile

namespace kiv::json {

template <>
struct Lenient<clients::profile::IntegerOrOff> {
  static Status Read(const LenientValue& in, clients::profile::IntegerOrOff& out, const Path& at);
  static Status Write(std::string& out, const clients::profile::IntegerOrOff& in);
};
template <>
struct Lenient<clients::profile::IntegerOrAuto> {
  static Status Read(const LenientValue& in, clients::profile::IntegerOrAuto& out, const Path& at);
  static Status Write(std::string& out, const clients::profile::IntegerOrAuto& in);
};
template <>
struct Lenient<clients::profile::OpaqueObject> {
  static Status Read(const LenientValue& in, clients::profile::OpaqueObject& out, const Path& at);
  static Status Write(std::string& out, const clients::profile::OpaqueObject& in);
};

}  // namespace kiv::json

#include "clients/profile/scalars.h"

namespace kiv::clients::profile {

const Error& ErrExpectedIntegerOrOff() {
  static const Error e = Error::New("expected integer or off");
  return e;
}
const Error& ErrInvalidIntegerOrOff() {
  static const Error e = Error::New("invalid integer-or-off");
  return e;
}
const Error& ErrExpectedIntegerOrAuto() {
  static const Error e = Error::New("expected integer or auto");
  return e;
}
const Error& ErrInvalidIntegerOrAuto() {
  static const Error e = Error::New("invalid integer-or-auto");
  return e;
}
const Error& ErrUnknownGatewayCredential() {
  static const Error e = Error::New("unknown GatewayCredential branch");
  return e;
}
const Error& ErrInvalidGatewayCredential() {
  static const Error e = Error::New("invalid GatewayCredential union");
  return e;
}

using json::Plain;

const json::LenientMembers<CredentialRef>& CredentialRef::Members() {
  static const json::LenientMembers<CredentialRef> t{
      Plain<&CredentialRef::CredentialID>("credentialId"),
  };
  return t;
}

const json::LenientMembers<PrimaryGatewayCredential>& PrimaryGatewayCredential::Members() {
  static const json::LenientMembers<PrimaryGatewayCredential> t{
      Plain<&PrimaryGatewayCredential::Mode>("mode"),
  };
  return t;
}

const json::LenientMembers<ExplicitGatewayCredential>& ExplicitGatewayCredential::Members() {
  static const json::LenientMembers<ExplicitGatewayCredential> t{
      Plain<&ExplicitGatewayCredential::Mode>("mode"),
      Plain<&ExplicitGatewayCredential::Credential>("credential"),
  };
  return t;
}

const json::LenientUnion<GatewayCredential>& GatewayCredential::Union() {
  static const json::LenientUnion<GatewayCredential> u{
      "mode",
      {json::Branch<&GatewayCredential::Primary>("primary"),
       json::Branch<&GatewayCredential::Explicit>("credential")},
      ErrUnknownGatewayCredential,
      ErrInvalidGatewayCredential,
  };
  return u;
}

namespace {

// The integer-or-keyword forms: an exact integer, else the keyword as a JSON text.
template <class T, bool T::*Keyword>
Status ReadIntegerOr(const json::LenientValue& in, T& out, std::string_view keyword,
                     const Error& expected, const json::Path& at) {
  if (in.kind() == json::Kind::kNumber) {
    Result<int64_t> v = json::ExactInt64Number(in.NumberText());
    if (v) {
      out.Integer.emplace(*v);
      out.*Keyword = false;
      return Ok();
    }
  } else if (in.kind() == json::Kind::kString && in.Text() == keyword) {
    out.Integer.reset();
    out.*Keyword = true;
    return Ok();
  }
  return Fail(json::LenientErrorAt(expected, at));
}

template <class T, bool T::*Keyword>
Status WriteIntegerOr(std::string& out, const T& in, std::string_view quoted, const Error& invalid) {
  bool number = static_cast<bool>(in.Integer);
  if (number == in.*Keyword) return Fail(invalid);
  if (number) return json::Lenient<int64_t>::Write(out, *in.Integer);
  out.append(quoted);
  return Ok();
}

}  // namespace

}  // namespace kiv::clients::profile

namespace kiv::json {

using clients::profile::IntegerOrAuto;
using clients::profile::IntegerOrOff;
using clients::profile::OpaqueObject;

Status Lenient<IntegerOrOff>::Read(const LenientValue& in, IntegerOrOff& out, const Path& at) {
  return clients::profile::ReadIntegerOr<IntegerOrOff, &IntegerOrOff::Off>(
      in, out, "off", clients::profile::ErrExpectedIntegerOrOff(), at);
}
Status Lenient<IntegerOrOff>::Write(std::string& out, const IntegerOrOff& in) {
  return clients::profile::WriteIntegerOr<IntegerOrOff, &IntegerOrOff::Off>(
      out, in, "\"off\"", clients::profile::ErrInvalidIntegerOrOff());
}
Status Lenient<IntegerOrAuto>::Read(const LenientValue& in, IntegerOrAuto& out, const Path& at) {
  return clients::profile::ReadIntegerOr<IntegerOrAuto, &IntegerOrAuto::Auto>(
      in, out, "auto", clients::profile::ErrExpectedIntegerOrAuto(), at);
}
Status Lenient<IntegerOrAuto>::Write(std::string& out, const IntegerOrAuto& in) {
  return clients::profile::WriteIntegerOr<IntegerOrAuto, &IntegerOrAuto::Auto>(
      out, in, "\"auto\"", clients::profile::ErrInvalidIntegerOrAuto());
}

Status Lenient<OpaqueObject>::Read(const LenientValue& in, OpaqueObject& out, const Path& at) {
  if (in.kind() != Kind::kObject) return Fail(WrongKind("non-object", at));
  if (Status c = in.Charge(TextHeapBytes(in.raw().size())); !c) return c;
  out.raw_ = std::string(in.raw());
  return Ok();
}
Status Lenient<OpaqueObject>::Write(std::string& out, const OpaqueObject& in) {
  out.append(in.raw_.empty() ? std::string_view("{}") : std::string_view(in.raw_));
  return Ok();
}

}  // namespace kiv::json

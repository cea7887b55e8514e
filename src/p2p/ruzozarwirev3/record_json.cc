#include "p2p/ruzozarwirev3/record_json.h"

#include "base/encoding/utf8.h"
#include "p2p/ruzozarwirev3/record_fields.h"

namespace kiv::p2p::ruzozarwirev3::internal {

const Error& ErrWriterUTF8() {
  static const Error e = Error::New("json: invalid UTF-8 in string");
  return e;
}

Status Writer::String(std::string_view s) {
  if (!encoding::IsValidUtf8(s)) return Fail(ErrWriterUTF8());
  json::AppendString(out_, s, kCanonicalWrite);
  return Ok();
}

Status WriteFactorContext(Writer& w, const FactorContext& c) {
  static const Error invalid = Error::New("invalid FactorContext union");
  if (c.Required.has_value() == c.Unattended.has_value()) return Fail(invalid);
  if (c.Required) return WriteObject(w, *c.Required);
  return WriteObject(w, *c.Unattended);
}

Result<json::Value> StrictValue(std::string_view bytes) {
  // Bounded like the largest frame, nested no deeper than the raw scan admits.
  return json::DecodeStrict(bytes, json::Limits(1 << 20, 64, {json::DepthRule::Scalars::kDoNotCount,
                                                               json::DepthRule::Root::kLevel0}));
}

bool ParseUint(std::string_view text, uint64_t* out) {
  if (text.empty() || text.size() > 20) return false;
  if (text.size() > 1 && text[0] == '0') return false;
  uint64_t v = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return false;
    uint64_t d = static_cast<uint64_t>(c - '0');
    if (v > (UINT64_MAX - d) / 10) return false;
    v = v * 10 + d;
  }
  *out = v;
  return true;
}

bool ParseInt(std::string_view text, int64_t* out) {
  bool neg = !text.empty() && text[0] == '-';
  uint64_t mag;
  if (!ParseUint(neg ? text.substr(1) : text, &mag)) return false;
  if (neg) {
    if (mag > static_cast<uint64_t>(INT64_MAX) + 1) return false;
    *out = mag == static_cast<uint64_t>(INT64_MAX) + 1 ? INT64_MIN : -static_cast<int64_t>(mag);
  } else {
    if (mag > static_cast<uint64_t>(INT64_MAX)) return false;
    *out = static_cast<int64_t>(mag);
  }
  return true;
}

bool ReadFactorContext(const json::Value& v, FactorContext* out) {
  // The purpose decides which record the whole object is read as.
  const json::Value* purpose = v.Find("purpose");
  const std::string* p = purpose ? purpose->if_string() : nullptr;
  if (p == nullptr) return false;
  FactorContext result;
  if (*p == "kiv-connect-factor-v1") {
    ConnectFactorContext c;
    if (!ReadObject(v, &c)) return false;
    result.Required = std::move(c);
  } else if (*p == "kiv-connect-unattended-v1") {
    UnattendedFactorContext c;
    if (!ReadObject(v, &c)) return false;
    result.Unattended = std::move(c);
  } else {
    return false;
  }
  *out = std::move(result);
  return true;
}

}  // namespace kiv::p2p::ruzozarwirev3::internal

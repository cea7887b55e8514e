#include "clients/signin/idtoken.h"

#include <re2/re2.h>

#include "base/encoding/casefold.h"
#include "base/encoding/encoding.h"
#include "base/encoding/utf8.h"
#include "base/json/json.h"
#include "clients/signin/errors.h"

namespace kiv::clients::signin {

namespace {

constexpr std::size_t kTokenLimit = 32'768;
constexpr std::size_t kHeaderLimit = 4'096;
constexpr std::size_t kPayloadLimit = 16'384;
constexpr std::size_t kLabelCodePoints = 256;

json::Limits ClaimsLimits(std::size_t bytes) {
  return json::Limits(bytes, 64, {json::DepthRule::Scalars::kDoNotCount, json::DepthRule::Root::kLevel0});
}

// Reads one code point of valid UTF-8 at s[i]; its length in n.
char32_t CodePointAt(std::string_view s, std::size_t i, std::size_t* n) {
  unsigned char c = static_cast<unsigned char>(s[i]);
  if (c < 0x80) {
    *n = 1;
    return c;
  }
  *n = encoding::Utf8SequenceLength(s, i);
  char32_t cp = c & (*n == 2 ? 0x1F : *n == 3 ? 0x0F : 0x07);
  for (std::size_t k = 1; k < *n; ++k) cp = (cp << 6) | (static_cast<unsigned char>(s[i + k]) & 0x3F);
  return cp;
}

bool IsSpace(char32_t c) {
  switch (c) {
    case '\t': case '\n': case '\v': case '\f': case '\r': case ' ': case 0x85: case 0xA0: case 0x1680:
    case 0x2028: case 0x2029: case 0x202F: case 0x205F: case 0x3000:
      return true;
    default:
      return c >= 0x2000 && c <= 0x200A;
  }
}

std::string Lower(std::string_view s) { return encoding::AsciiFold(s); }

Result<json::Value> DecodePart(std::string_view part, std::size_t limit) {
  Result<Bytes> raw = encoding::Base64UrlDecode(part);
  if (!raw || raw->empty() || raw->size() > limit) return Fail(ErrInvalidIDToken());
  std::string_view text = AsText(*raw);
  if (Status s = rejectDuplicateKeys(text); !s) return Fail(ErrInvalidIDToken());
  Result<json::Value> doc = json::DecodeStrict(text, ClaimsLimits(limit));
  if (!doc || !doc->is_object()) return Fail(ErrInvalidIDToken());
  return doc;
}

// A text claim: absent is empty; another type refuses the token.
Result<std::string> TextClaim(const json::Value& payload, std::string_view name) {
  const json::Value* v = payload.Find(name);
  if (!v) return std::string();
  if (!v->is_string()) return Fail(ErrInvalidIDToken());
  return *v->if_string();
}

}  // namespace

bool WellFormedObjectID(std::string_view object_id) {
  static const RE2 pattern("[0-9a-f]{8}-[0-9a-f]{4}-[1-5][0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}");
  return RE2::FullMatch(object_id, pattern);
}

Status rejectDuplicateKeys(std::string_view text) {
  Result<json::Value> doc = json::DecodeStrict(text, ClaimsLimits(text.size() + 1));
  if (doc) return Ok();
  if (Is(doc.error(), json::ErrDuplicateMember()) || Is(doc.error(), json::ErrTrailingData())) {
    return Fail(ErrInvalidIDToken());
  }
  return Fail(doc.error());
}

std::string firstSafeAccountLabel(const std::vector<std::string>& candidates) {
  for (const std::string& candidate : candidates) {
    if (!encoding::IsValidUtf8(candidate)) continue;
    // Trim white space at both ends, by code point.
    std::vector<std::pair<std::size_t, std::size_t>> points;  // offset, length
    for (std::size_t i = 0, n = 0; i < candidate.size(); i += n) {
      CodePointAt(candidate, i, &n);
      points.emplace_back(i, n);
    }
    std::size_t first = 0, last = points.size();
    while (first < last && IsSpace(CodePointAt(candidate, points[first].first, &points[first].second))) ++first;
    while (last > first && IsSpace(CodePointAt(candidate, points[last - 1].first, &points[last - 1].second))) --last;
    if (first == last) continue;
    std::string trimmed =
        candidate.substr(points[first].first, points[last - 1].first + points[last - 1].second - points[first].first);
    if (encoding::EqualSimpleFold(trimmed, "unknown")) continue;
    if (last - first > kLabelCodePoints) continue;
    bool control = false;
    for (std::size_t k = first; k < last && !control; ++k) {
      std::size_t n = 0;
      char32_t c = CodePointAt(candidate, points[k].first, &n);
      control = c <= 0x1F || (c >= 0x7F && c <= 0x9F);
    }
    if (control) continue;
    return trimmed;
  }
  return std::string();
}

Result<IDTokenClaims> parseIDToken(ByteView token, Time now, std::string_view configured_tenant_id) {
  if (token.empty() || token.size() > kTokenLimit) return Fail(ErrInvalidIDToken());
  std::string_view text = AsText(token);
  std::size_t a = text.find('.');
  std::size_t b = a == std::string_view::npos ? a : text.find('.', a + 1);
  if (b == std::string_view::npos || text.find('.', b + 1) != std::string_view::npos) return Fail(ErrInvalidIDToken());
  std::string_view header = text.substr(0, a), payload = text.substr(a + 1, b - a - 1), signature = text.substr(b + 1);
  if (header.empty() || signature.empty()) return Fail(ErrInvalidIDToken());

  Result<json::Value> head = DecodePart(header, kHeaderLimit);
  if (!head || head->if_object()->empty()) return Fail(ErrInvalidIDToken());
  Result<json::Value> claims = DecodePart(payload, kPayloadLimit);
  if (!claims) return Fail(ErrInvalidIDToken());

  Result<std::string> tid = TextClaim(*claims, "tid");
  Result<std::string> oid = TextClaim(*claims, "oid");
  std::vector<std::string> labels;
  for (std::string_view name : {"name", "email", "preferred_username"}) {
    Result<std::string> v = TextClaim(*claims, name);
    if (!v) return Fail(v.error());
    labels.push_back(std::move(*v));
  }
  if (!tid || !oid) return Fail(ErrInvalidIDToken());
  std::optional<std::string> first_email;
  if (const json::Value* emails = claims->Find("emails")) {
    if (!emails->is_array()) return Fail(ErrInvalidIDToken());
    for (const json::Value& e : *emails->if_array()) {
      if (!e.is_string()) return Fail(ErrInvalidIDToken());
      if (!first_email) first_email = *e.if_string();
    }
  }
  // "exp": a number's literal text, or a string holding a number literal.
  std::string exp_text;
  if (const json::Value* exp = claims->Find("exp")) {
    if (exp->if_number()) {
      exp_text = std::string(*exp->if_number());
    } else if (const std::string* s = exp->if_string(); s && json::Value::NumberText(*s)) {
      exp_text = *s;
    } else {
      return Fail(ErrInvalidIDToken());
    }
  }
  if (exp_text.empty() || exp_text.size() > 19 || exp_text.find_first_not_of("0123456789") != std::string::npos) {
    return Fail(ErrInvalidIDToken());
  }
  int64_t exp = 0;
  for (char c : exp_text) {
    if (__builtin_mul_overflow(exp, int64_t{10}, &exp) || __builtin_add_overflow(exp, int64_t{c - '0'}, &exp)) {
      return Fail(ErrInvalidIDToken());
    }
  }
  IDTokenClaims out;
  out.tenantID = Lower(*tid);
  out.objectID = Lower(*oid);
  if (configured_tenant_id.size() != 36 || out.tenantID != configured_tenant_id || !WellFormedObjectID(out.objectID)) {
    return Fail(ErrInvalidIDToken());
  }
  std::optional<Time> expiry = Time::FromUnixSecondsChecked(exp);
  if (!expiry || !(now < *expiry)) return Fail(ErrInvalidIDToken());
  out.expiry = *expiry;
  out.label = firstSafeAccountLabel(labels);
  if (out.label.empty() && first_email) out.label = firstSafeAccountLabel({*first_email});
  if (out.label.empty()) out.label = out.tenantID + ":" + out.objectID;
  return out;
}

}  // namespace kiv::clients::signin

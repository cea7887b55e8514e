#include "base/json/lenient.h"

#include <algorithm>
#include <charconv>
#include <limits>
#include <system_error>

#include <fmt/format.h>

#include "base/encoding/casefold.h"
#include "base/encoding/encoding.h"
#include "base/encoding/utf8.h"
#include "base/json/tokenizer.h"

namespace kiv::json {

const Error& ErrMissingDiscriminator() {
  static const Error e = Error::New("missing discriminator");
  return e;
}
const Error& ErrInvalidDiscriminator() {
  static const Error e = Error::New("invalid discriminator");
  return e;
}
const Error& ErrInvalidUnionState() {
  static const Error e = Error::New("invalid union state");
  return e;
}
const Error& ErrNotOneNumber() {
  static const Error e = Error::New("not one JSON number");
  return e;
}
const Error& ErrNotNumber() {
  static const Error e = Error::New("not a JSON number");
  return e;
}
const Error& ErrInvalidInteger() {
  static const Error e = Error::New("invalid JSON integer");
  return e;
}
const Error& ErrExponentRange() {
  static const Error e = Error::New("integer exponent out of range");
  return e;
}
const Error& ErrInvalidCoefficient() {
  static const Error e = Error::New("invalid integer coefficient");
  return e;
}
const Error& ErrNotIntegral() {
  static const Error e = Error::New("JSON number is not mathematically integral");
  return e;
}
const Error& ErrInt64Range() {
  static const Error e = Error::New("integer out of int64 range");
  return e;
}

namespace {

Error AtByte(const Error& sentinel, std::size_t offset) {
  return Error::Wrap("", sentinel, fmt::format(" at byte {}", offset));
}

bool AllDigits(std::string_view s) {
  for (char c : s) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

// The exponent: an optional sign and decimal digits that fit 32 bits, within -10000..10000.
Result<int64_t> ParseExponent(std::string_view s) {
  bool negative = false;
  if (!s.empty() && (s[0] == '+' || s[0] == '-')) {
    negative = s[0] == '-';
    s.remove_prefix(1);
  }
  if (s.empty() || !AllDigits(s)) return Fail(ErrExponentRange());
  int64_t value = 0;
  for (char c : s) {
    value = value * 10 + (c - '0');
    if (value > int64_t{1} << 31) return Fail(ErrExponentRange());
  }
  if (negative) value = -value;
  if (value < std::numeric_limits<int32_t>::min() || value > std::numeric_limits<int32_t>::max()) {
    return Fail(ErrExponentRange());
  }
  if (value < -10000 || value > 10000) return Fail(ErrExponentRange());
  return value;
}

}  // namespace

Result<int64_t> ExactInt64Number(std::string_view text) {
  bool negative = false;
  if (!text.empty() && text[0] == '-') {
    negative = true;
    text.remove_prefix(1);
  }
  std::string_view coefficient = text;
  int64_t exponent = 0;
  std::size_t e = text.find_first_of("eE");
  if (e != std::string_view::npos) {
    if (text.find_first_of("eE", e + 1) != std::string_view::npos) return Fail(ErrInvalidInteger());
    coefficient = text.substr(0, e);
    Result<int64_t> x = ParseExponent(text.substr(e + 1));
    if (!x) return Fail(x.error());
    exponent = *x;
  }
  // The coefficient's digits without the point, and how many of them stood after it.
  std::string digits;
  digits.reserve(coefficient.size());
  int64_t fraction = 0;
  std::size_t point = coefficient.find('.');
  if (point == std::string_view::npos) {
    digits.assign(coefficient);
  } else {
    fraction = static_cast<int64_t>(coefficient.size() - point - 1);
    digits.assign(coefficient.substr(0, point));
    digits.append(coefficient.substr(point + 1));
    while (fraction > 0 && !digits.empty() && digits.back() == '0') {
      digits.pop_back();
      --fraction;
    }
  }
  if (digits.empty() || !AllDigits(digits)) return Fail(ErrInvalidCoefficient());
  std::size_t lead = digits.find_first_not_of('0');
  if (lead == std::string::npos) return int64_t{0};
  std::string_view significant = std::string_view(digits).substr(lead);
  std::string scaled;
  int64_t scale = exponent - fraction;
  if (scale > 0) {
    if (scale > 19) return Fail(ErrInt64Range());
    scaled.assign(significant);
    scaled.append(static_cast<std::size_t>(scale), '0');
  } else if (scale < 0) {
    std::size_t drop = static_cast<std::size_t>(-scale);
    // Dividing by 10^drop leaves no remainder exactly when the last `drop` digits are zeros; a
    // non-zero integer with fewer digits than that is a fraction.
    if (drop >= significant.size()) return Fail(ErrNotIntegral());
    std::string_view tail = significant.substr(significant.size() - drop);
    if (tail.find_first_not_of('0') != std::string_view::npos) return Fail(ErrNotIntegral());
    scaled.assign(significant.substr(0, significant.size() - drop));
  } else {
    scaled.assign(significant);
  }
  static constexpr std::string_view kMax = "9223372036854775807";
  static constexpr std::string_view kMinMagnitude = "9223372036854775808";
  std::string_view bound = negative ? kMinMagnitude : kMax;
  if (scaled.size() > bound.size() || (scaled.size() == bound.size() && scaled > bound)) {
    return Fail(ErrInt64Range());
  }
  uint64_t magnitude = 0;
  for (char c : scaled) magnitude = magnitude * 10 + static_cast<uint64_t>(c - '0');
  if (negative) return static_cast<int64_t>(0 - magnitude);
  return static_cast<int64_t>(magnitude);
}

Result<int64_t> ExactInt64(std::string_view bytes) {
  Tokenizer tokens(bytes);
  const Token& first = tokens.Next();
  if (first.kind == TokenKind::kError) return Fail(AtByte(ErrSyntax(), tokens.failure().offset));
  TokenKind kind = first.kind;
  std::string_view number = first.text;
  for (;;) {
    const Token& t = tokens.Next();
    if (t.kind == TokenKind::kEnd) break;
    if (t.kind == TokenKind::kError) {
      if (tokens.failure().error == TokenError::kTrailingData) return Fail(ErrNotOneNumber());
      return Fail(AtByte(ErrSyntax(), tokens.failure().offset));
    }
  }
  if (kind != TokenKind::kNumber) return Fail(ErrNotNumber());
  return ExactInt64Number(number);
}

// ---- Documents

namespace {

bool Hex4(std::string_view s, std::size_t i, unsigned* out) {
  if (i + 4 > s.size()) return false;
  unsigned v = 0;
  for (std::size_t k = i; k < i + 4; ++k) {
    char c = s[k];
    unsigned d;
    if (c >= '0' && c <= '9') {
      d = static_cast<unsigned>(c - '0');
    } else if (c >= 'a' && c <= 'f') {
      d = static_cast<unsigned>(c - 'a' + 10);
    } else if (c >= 'A' && c <= 'F') {
      d = static_cast<unsigned>(c - 'A' + 10);
    } else {
      return false;
    }
    v = v * 16 + d;
  }
  *out = v;
  return true;
}

}  // namespace

std::string RepairText(std::string_view s) {
  // Room for the longest repair (each byte becoming the three of U+FFFD) is made at once, so no
  // outgrown copy of the text (which may hold a secret) is left behind.
  std::string out;
  out.reserve(3 * s.size());
  bool in_string = false;
  std::size_t i = 0;
  while (i < s.size()) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    if (c >= 0x80) {
      std::size_t len = encoding::Utf8SequenceLength(s, i);
      if (len == 0) {
        out.append("\xEF\xBF\xBD");
        ++i;
      } else {
        out.append(s.substr(i, len));
        i += len;
      }
      continue;
    }
    if (!in_string) {
      if (c == '"') in_string = true;
      out.push_back(static_cast<char>(c));
      ++i;
      continue;
    }
    if (c == '"') {
      in_string = false;
      out.push_back('"');
      ++i;
      continue;
    }
    if (c != '\\') {
      out.push_back(static_cast<char>(c));
      ++i;
      continue;
    }
    unsigned cp = 0;
    if (i + 1 < s.size() && s[i + 1] == 'u' && Hex4(s, i + 2, &cp)) {
      if (cp >= 0xD800 && cp <= 0xDBFF) {
        unsigned low = 0;
        if (i + 12 <= s.size() && s[i + 6] == '\\' && s[i + 7] == 'u' && Hex4(s, i + 8, &low) &&
            low >= 0xDC00 && low <= 0xDFFF) {
          out.append(s.substr(i, 12));
          i += 12;
          continue;
        }
        out.append("\\ufffd");
        i += 6;
        continue;
      }
      if (cp >= 0xDC00 && cp <= 0xDFFF) {
        out.append("\\ufffd");
        i += 6;
        continue;
      }
      out.append(s.substr(i, 6));
      i += 6;
      continue;
    }
    out.push_back('\\');
    ++i;
    if (i < s.size() && static_cast<unsigned char>(s[i]) < 0x80) {
      out.push_back(s[i]);
      ++i;
    }
  }
  return out;
}

namespace {

Kind KindOf(TokenKind t) {
  switch (t) {
    case TokenKind::kBeginObject: return Kind::kObject;
    case TokenKind::kBeginArray: return Kind::kArray;
    case TokenKind::kString: return Kind::kString;
    case TokenKind::kNumber: return Kind::kNumber;
    case TokenKind::kTrue:
    case TokenKind::kFalse: return Kind::kBool;
    default: return Kind::kNull;
  }
}

}  // namespace

Status LenientDocument::Build(std::string_view text, const LenientLimits& limits, bool* repair) {
  *repair = false;
  text_ = text;
  nodes_.clear();
  // A large document of ordinary records keeps room for its lists in proportion to its size:
  // one element per kDocumentBytesPerElement bytes costs a few times the text at most.
  max_elements_ = limits.max_list_elements == 0
                      ? 0
                      : std::max(limits.max_list_elements, text.size() / kDocumentBytesPerElement);
  map_members_ = 0;
  max_decoded_bytes_ = std::max(kMinDecodedBytes, text.size() * kDecodedBytesPerTextByte);
  decoded_bytes_ = 0;
  std::size_t elements = 0;  // of all lists so far
  struct Open {
    std::uint32_t node;
    std::uint32_t last;  // the last child so far; 0 for none
  };
  std::vector<Open> open;
  Tokenizer tokens(text);
  std::uint32_t name_begin = 0, name_end = 0;
  bool name_escaped = false;
  for (;;) {
    const Token& t = tokens.Next();
    switch (t.kind) {
      case TokenKind::kEnd: return Ok();
      case TokenKind::kError: {
        const TokenFailure& f = tokens.failure();
        switch (f.error) {
          case TokenError::kInvalidUtf8:
          case TokenError::kLoneSurrogate: *repair = true; return Fail(AtByte(ErrInvalidUtf8(), f.offset));
          case TokenError::kByteOrderMark: return Fail(AtByte(ErrByteOrderMark(), f.offset));
          case TokenError::kTrailingData: return Fail(AtByte(ErrTrailingData(), f.offset));
          default: return Fail(AtByte(ErrSyntax(), f.offset));
        }
      }
      case TokenKind::kName:
        name_begin = static_cast<std::uint32_t>(t.begin + 1);
        name_end = static_cast<std::uint32_t>(t.end - 1);
        name_escaped = t.escaped;
        continue;
      case TokenKind::kEndObject:
      case TokenKind::kEndArray:
        nodes_[open.back().node].end = static_cast<std::uint32_t>(t.end);
        open.pop_back();
        continue;
      default: break;
    }
    if (limits.max_depth > 0 && t.depth + 1 > static_cast<std::size_t>(limits.max_depth)) {
      return Fail(AtByte(ErrTooDeep(), t.begin));
    }
    std::uint32_t index = static_cast<std::uint32_t>(nodes_.size());
    Node n;
    n.kind = KindOf(t.kind);
    n.begin = static_cast<std::uint32_t>(t.begin);
    n.end = static_cast<std::uint32_t>(t.end);
    n.escaped = t.escaped;
    if (!open.empty()) {
      Open& parent = open.back();
      Node& p = nodes_[parent.node];
      ++p.count;
      if (p.kind == Kind::kArray && max_elements_ > 0 && ++elements > max_elements_) {
        return Fail(AtByte(ErrTooLarge(), t.begin));
      }
      if (p.kind == Kind::kObject) {
        n.name_begin = name_begin;
        n.name_end = name_end;
        n.name_escaped = name_escaped;
      }
      if (parent.last != 0) nodes_[parent.last].next = index;
      parent.last = index;
    }
    nodes_.push_back(n);
    if (t.kind == TokenKind::kBeginObject || t.kind == TokenKind::kBeginArray) {
      open.push_back(Open{index, 0});
    }
  }
}

Result<LenientDocument> LenientDocument::Parse(std::string_view text, const LenientLimits& limits) {
  if (limits.max_bytes > 0 && text.size() > limits.max_bytes) return Fail(ErrTooLarge());
  if (text.size() >= std::numeric_limits<std::uint32_t>::max()) return Fail(ErrTooLarge());
  LenientDocument doc;
  bool repair = false;
  Status s = doc.Build(text, limits, &repair);
  if (!s && repair) {
    std::unique_ptr<std::string, WipeOnDelete> repaired(new std::string(RepairText(text)));
    if (repaired->size() >= std::numeric_limits<std::uint32_t>::max()) return Fail(ErrTooLarge());
    s = doc.Build(*repaired, limits, &repair);
    doc.repaired_ = std::move(repaired);
  }
  if (!s) return Fail(s.error());
  return doc;
}

void LenientDocument::WipeOnDelete::operator()(std::string* text) const noexcept {
  Wipe(*text);
  delete text;
}

Kind LenientValue::kind() const { return doc_->nodes_[index_].kind; }

std::string_view LenientValue::raw() const {
  const LenientDocument::Node& n = doc_->nodes_[index_];
  return doc_->text_.substr(n.begin, n.end - n.begin);
}

std::string LenientValue::Text() const {
  const LenientDocument::Node& n = doc_->nodes_[index_];
  std::string_view inner = doc_->text_.substr(n.begin + 1, n.end - n.begin - 2);
  if (!n.escaped) return std::string(inner);
  std::string out;
  Tokenizer::AppendUnescaped(inner, out);
  return out;
}

std::size_t LenientValue::size() const { return doc_->nodes_[index_].count; }
LenientValue LenientValue::First() const { return LenientValue(doc_, index_ + 1); }
bool LenientValue::has_next() const { return doc_->nodes_[index_].next != 0; }
LenientValue LenientValue::Next() const { return LenientValue(doc_, doc_->nodes_[index_].next); }

std::string_view LenientValue::RawName() const {
  const LenientDocument::Node& n = doc_->nodes_[index_];
  return doc_->text_.substr(n.name_begin, n.name_end - n.name_begin);
}
bool LenientValue::name_escaped() const { return doc_->nodes_[index_].name_escaped; }
std::string LenientValue::Name() const {
  if (!name_escaped()) return std::string(RawName());
  std::string out;
  Tokenizer::AppendUnescaped(RawName(), out);
  return out;
}

Status LenientValue::CheckMapSize() const {
  const LenientDocument::Node& n = doc_->nodes_[index_];
  const std::size_t limit = doc_->max_elements_;
  if (limit == 0 || n.map_counted) return Ok();
  const std::size_t before = doc_->map_members_;
  if (size() <= limit - before) {
    n.map_counted = true;
    doc_->map_members_ = before + size();
    return Ok();
  }
  LenientValue m = First();
  for (std::size_t i = 0; i < limit - before; ++i) m = m.Next();
  // The member begins at its name's opening quote.
  return Fail(AtByte(ErrTooLarge(), doc_->nodes_[m.index_].name_begin - 1));
}

Status LenientValue::Charge(std::size_t bytes) const {
  const std::size_t before = doc_->decoded_bytes_;
  if (bytes > doc_->max_decoded_bytes_ - before) return Fail(AtByte(ErrTooLarge(), doc_->nodes_[index_].begin));
  doc_->decoded_bytes_ = before + bytes;
  return Ok();
}

std::size_t TextHeapBytes(std::size_t size) {
  static const std::size_t kInline = std::string().capacity();
  return size > kInline ? size + 1 : 0;
}

Error LenientErrorAt(const Error& err, const Path& at) {
  if (As<ErrorAt>(err)) return err;
  return err.WithPayload(ErrorAt{at.Pointer()});
}

Error WrongKind(std::string_view kind, const Path& at) {
  return LenientErrorAt(Error::Wrap("", ErrWrongType(), fmt::format(": {}", kind)), at);
}
Error WrongKind(const LenientValue& v, const Path& at) { return WrongKind(KindName(v.kind()), at); }

void AppendCanonicalString(std::string& out, std::string_view text) {
  static const WriteOptions kCanonical{true, true, true};
  AppendString(out, text, kCanonical);
}

namespace internal {

std::string FoldKey(std::string_view key) { return encoding::SimpleFold(key); }

std::string KeyPrefix(std::string_view key) {
  std::string out;
  AppendCanonicalString(out, key);
  out.push_back(':');
  return out;
}

namespace {
bool IsAscii(std::string_view s) {
  for (char c : s) {
    if (static_cast<unsigned char>(c) >= 0x80) return false;
  }
  return true;
}
}  // namespace

int MatchKey(const std::vector<std::string_view>& folded, std::string_view raw, bool escaped, std::size_t from) {
  if (!escaped && IsAscii(raw)) {
    const std::size_t n = folded.size();
    for (std::size_t i = 0, k = n == 0 ? 0 : from % n; i < n; ++i, k = k + 1 == n ? 0 : k + 1) {
      std::string_view key = folded[k];
      if (key.size() != raw.size()) continue;
      bool same = true;
      for (std::size_t i = 0; i < raw.size(); ++i) {
        if (encoding::AsciiFold(raw[i]) != key[i]) {
          same = false;
          break;
        }
      }
      if (same) return static_cast<int>(k);
    }
    return -1;
  }
  std::string name;
  if (escaped) {
    Tokenizer::AppendUnescaped(raw, name);
  } else {
    name.assign(raw);
  }
  std::string f = encoding::SimpleFold(name);
  for (std::size_t k = 0; k < folded.size(); ++k) {
    if (folded[k] == f) return static_cast<int>(k);
  }
  return -1;
}

bool FindExact(const LenientValue& object, std::string_view name, LenientValue* found) {
  if (object.kind() != Kind::kObject || !object.has_first()) return false;
  bool any = false;
  for (LenientValue m = object.First();; m = m.Next()) {
    if (m.name_escaped() ? m.Name() == name : m.RawName() == name) {
      *found = m;
      any = true;
    }
    if (!m.has_next()) break;
  }
  return any;
}

bool FindFolded(const LenientValue& object, std::string_view name, LenientValue* found) {
  if (object.kind() != Kind::kObject || !object.has_first()) return false;
  std::string key = FoldKey(name);
  std::vector<std::string_view> keys{key};
  bool any = false;
  for (LenientValue m = object.First();; m = m.Next()) {
    if (MatchKey(keys, m.RawName(), m.name_escaped()) == 0) {
      *found = m;
      any = true;
    }
    if (!m.has_next()) break;
  }
  return any;
}

bool FoldedVariantsAgree(const LenientValue& object, std::string_view name, std::string_view text) {
  if (object.kind() != Kind::kObject || !object.has_first()) return true;
  std::string key = FoldKey(name);
  std::vector<std::string_view> keys{key};
  for (LenientValue m = object.First();; m = m.Next()) {
    bool exact = m.name_escaped() ? m.Name() == name : m.RawName() == name;
    if (!exact && MatchKey(keys, m.RawName(), m.name_escaped()) == 0) {
      if (m.kind() != Kind::kString || m.Text() != text) return false;
    }
    if (!m.has_next()) break;
  }
  return true;
}

}  // namespace internal

Result<std::string> Discriminator(const LenientValue& document, std::string_view name) {
  // Read as a map of member names: null is an empty map, anything else but an object a type
  // error.
  if (document.is_null()) return Fail(ErrMissingDiscriminator());
  if (document.kind() != Kind::kObject) return Fail(WrongKind(document, Path()));
  LenientValue member = document;
  if (!internal::FindExact(document, name, &member)) return Fail(ErrMissingDiscriminator());
  switch (member.kind()) {
    case Kind::kString: return member.Text();
    case Kind::kNull: return std::string();
    default: return Fail(ErrInvalidDiscriminator());
  }
}

Result<std::string> Discriminator(std::string_view document, std::string_view name,
                                  const LenientLimits& limits) {
  Result<LenientDocument> doc = LenientDocument::Parse(document, limits);
  if (!doc) return Fail(doc.error());
  return Discriminator(doc->root(), name);
}

Status Lenient<int64_t>::Read(const LenientValue& in, int64_t& out, const Path& at) {
  if (in.kind() != Kind::kNumber) return Fail(LenientErrorAt(ErrNotNumber(), at));
  Result<int64_t> v = ExactInt64Number(in.NumberText());
  if (!v) return Fail(LenientErrorAt(v.error(), at));
  out = *v;
  return Ok();
}

Status Lenient<int64_t>::Write(std::string& out, int64_t in) {
  char buf[24];
  auto r = std::to_chars(buf, buf + sizeof(buf), in);
  out.append(buf, r.ptr);
  return Ok();
}

Status Lenient<double>::Read(const LenientValue& in, double& out, const Path& at) {
  if (in.is_null()) return Ok();
  if (in.kind() != Kind::kNumber) return Fail(WrongKind(in, at));
  Result<double> v = ParseDouble(in.NumberText());
  if (!v) return Fail(LenientErrorAt(v.error(), at));
  out = *v;
  return Ok();
}

Status Lenient<double>::Write(std::string& out, double in) {
  Result<Value> v = Value::FromDouble(in);
  if (!v) return Fail(v.error());
  out.append(*v->if_number());
  return Ok();
}

}  // namespace kiv::json

namespace kiv::json {

const Error& ErrInvalidRaw() {
  static const Error e = Error::New("json: raw value is not one JSON value");
  return e;
}

Result<std::uint64_t> ReadUnsignedNumber(const LenientValue& in, const Path& at, std::uint64_t max) {
  if (in.kind() != Kind::kNumber) return Fail(LenientErrorAt(ErrNotNumber(), at));
  std::string_view text = in.NumberText();
  std::uint64_t v = 0;
  auto r = std::from_chars(text.data(), text.data() + text.size(), v);
  if (r.ec == std::errc() && r.ptr == text.data() + text.size()) {
    // A plain digit text: above int64's range too.
  } else if (r.ec == std::errc::result_out_of_range && text.find_first_of(".eE") == text.npos) {
    return Fail(LenientErrorAt(ErrNumberRange(), at));
  } else {
    Result<int64_t> exact = ExactInt64Number(text);
    if (!exact) {
      if (Is(exact.error(), ErrInt64Range())) return Fail(LenientErrorAt(ErrNumberRange(), at));
      return Fail(LenientErrorAt(exact.error(), at));
    }
    if (*exact < 0) return Fail(LenientErrorAt(ErrNumberRange(), at));
    v = static_cast<std::uint64_t>(*exact);
  }
  if (v > max) return Fail(LenientErrorAt(ErrNumberRange(), at));
  return v;
}

Status Lenient<Bytes>::Read(const LenientValue& in, Bytes& out, const Path& at) {
  if (in.is_null()) {
    out.clear();
    return Ok();
  }
  if (in.kind() != Kind::kString) return Fail(WrongKind(in, at));
  Result<Bytes> b = encoding::Base64Decode(in.Text());
  if (!b) return Fail(LenientErrorAt(b.error(), at));
  if (Status c = in.Charge(b->size()); !c) return c;
  out = std::move(*b);
  return Ok();
}

Status Lenient<Bytes>::Write(std::string& out, const Bytes& in) {
  out.push_back('"');
  out.append(encoding::Base64Encode(in));
  out.push_back('"');
  return Ok();
}

Status Lenient<Raw>::Read(const LenientValue& in, Raw& out, const Path&) {
  if (Status c = in.Charge(TextHeapBytes(in.raw().size())); !c) return c;
  out.bytes.assign(in.raw());
  return Ok();
}

Status Lenient<Raw>::Write(std::string& out, const Raw& in) {
  if (in.bytes.empty()) {
    out.append("null");
    return Ok();
  }
  Tokenizer tokens(in.bytes);
  for (;;) {
    const Token& t = tokens.Next();
    if (t.kind == TokenKind::kEnd) break;
    if (t.kind == TokenKind::kError) return Fail(ErrInvalidRaw());
  }
  out.append(in.bytes);
  return Ok();
}

}  // namespace kiv::json

namespace kiv::json {

namespace {

// The written form of a secret text (quotes and escapes), in room made once: a text's escapes
// at most sextuple it, so nothing is outgrown. The caller wipes it.
std::string CanonicalSecret(const SecretText& text) {
  std::string out;
  out.reserve(6 * text.size() + 2);
  AppendCanonicalString(out, text.view());
  return out;
}

thread_local internal::SecretPlaces* t_secret_places = nullptr;

}  // namespace

namespace internal {

SecretPlaces::SecretPlaces() : outer_(t_secret_places) { t_secret_places = this; }
SecretPlaces::~SecretPlaces() { t_secret_places = outer_; }
SecretPlaces* SecretPlaces::Current() { return t_secret_places; }

void SecretPlaces::Hold(std::string& out, const SecretText& text, std::size_t length) {
  places_.push_back(Place{out.size(), length, &text});
  out.append(length, '"');
}

void SecretPlaces::Fill(std::string& out) {
  for (const Place& p : places_) {
    std::string written = CanonicalSecret(*p.text);
    // The same text escapes to the same length it held its place with.
    out.replace(p.offset, p.length, written);
    Wipe(written);
  }
  places_.clear();
}

}  // namespace internal

Status Lenient<SecretText>::Read(const LenientValue& in, SecretText& out, const Path& at) {
  if (in.is_null()) return Ok();
  if (in.kind() != Kind::kString) return Fail(WrongKind(in, at));
  std::string text = in.Text();  // one block of the text's size
  if (Status c = in.Charge(text.size()); !c) {
    Wipe(text);
    return c;
  }
  out = SecretText(std::string_view(text));
  Wipe(text);
  return Ok();
}

Status Lenient<SecretText>::Write(std::string& out, const SecretText& in) {
  std::string written = CanonicalSecret(in);
  if (internal::SecretPlaces* places = internal::SecretPlaces::Current()) {
    places->Hold(out, in, written.size());
  } else {
    out.append(written);
  }
  Wipe(written);
  return Ok();
}

}  // namespace kiv::json

#include "contract/boundary/bounded_scan.h"

#include <deque>
#include <limits>
#include <memory>
#include <string>
#include <unordered_set>
#include <vector>

#include "base/encoding/encoding.h"
#include "base/json/json.h"
#include "base/json/tokenizer.h"
#include "base/secret/secret.h"

namespace kiv::contract::boundary {

#define KIV_CONTRACT_SENTINEL(name, text) \
  const Error& name() {                   \
    static const Error e = Error::New(text); \
    return e;                             \
  }
KIV_CONTRACT_SENTINEL(ErrBytesLimit, "BYTES_LIMIT")
KIV_CONTRACT_SENTINEL(ErrInvalidUTF8, "INVALID_UTF8")
KIV_CONTRACT_SENTINEL(ErrBOMForbidden, "BOM_FORBIDDEN")
KIV_CONTRACT_SENTINEL(ErrTrailingJSON, "TRAILING_JSON")
KIV_CONTRACT_SENTINEL(ErrDepthLimit, "DEPTH_LIMIT")
KIV_CONTRACT_SENTINEL(ErrMalformedJSON, "MALFORMED_JSON")
KIV_CONTRACT_SENTINEL(ErrObjectKey, "OBJECT_KEY")
KIV_CONTRACT_SENTINEL(ErrDuplicateKey, "DUPLICATE_KEY")
KIV_CONTRACT_SENTINEL(ErrObjectMembersLimit, "OBJECT_MEMBERS_LIMIT")
KIV_CONTRACT_SENTINEL(ErrArrayElementsLimit, "ARRAY_ELEMENTS_LIMIT")
KIV_CONTRACT_SENTINEL(ErrMalformedString, "MALFORMED_STRING")
KIV_CONTRACT_SENTINEL(ErrLoneSurrogate, "LONE_SURROGATE")
KIV_CONTRACT_SENTINEL(ErrStringBytesLimit, "STRING_BYTES_LIMIT")
KIV_CONTRACT_SENTINEL(ErrMalformedNumber, "MALFORMED_NUMBER")
KIV_CONTRACT_SENTINEL(ErrBase64Size, "BASE64_SIZE")
KIV_CONTRACT_SENTINEL(ErrBase64Padding, "BASE64_PADDING")
KIV_CONTRACT_SENTINEL(ErrBase64ASCII, "BASE64_ASCII")
KIV_CONTRACT_SENTINEL(ErrBase64Canonical, "BASE64_CANONICAL")
KIV_CONTRACT_SENTINEL(ErrNoncanonicalUnsignedInteger, "NONCANONICAL_UNSIGNED_INTEGER")
KIV_CONTRACT_SENTINEL(ErrUnsignedOutOfRange, "unsigned integer out of range")
#undef KIV_CONTRACT_SENTINEL

namespace {

bool IsDigit(char c) { return c >= '0' && c <= '9'; }

// The scan over the core tokenizer's tokens: the tokenizer checks the grammar, this counts the
// limits and names the codes. Faults rank as the scan meets them, with two exceptions: invalid
// UTF-8 anywhere in the text outranks all but the size, and a value's place is judged (an array
// element counted, its depth) before its own grammar.
class BoundedScanner {
 public:
  BoundedScanner(std::string_view in, const BoundedLimits& limits, BoundedStats& stats)
      : in_(in), limits_(limits), stats_(stats) {}
  // An escaped value may be a secret (a token written with "\/"): its decoded copies are wiped
  // before the buffers go back to the allocator.
  ~BoundedScanner() {
    Wipe(decoded_);
    for (std::string& name : escaped_names_) Wipe(name);
  }
  BoundedScanner(const BoundedScanner&) = delete;
  BoundedScanner& operator=(const BoundedScanner&) = delete;

  Status Run() {
    json::Tokenizer tokens(in_);
    for (;;) {
      const json::Token& t = tokens.Next();
      const Error* fault = nullptr;
      switch (t.kind) {
        case json::TokenKind::kEnd:
          return Ok();
        case json::TokenKind::kError:
          return Failed(tokens.failure());
        case json::TokenKind::kEndArray:
          break;
        case json::TokenKind::kEndObject:
          CloseObject();
          break;
        case json::TokenKind::kName:
          fault = Name(t);
          break;
        default:
          fault = Value(t);
          break;
      }
      // Every byte before the token's end has been read as well-formed UTF-8.
      if (fault != nullptr) return Stop(t.end, *fault);
    }
  }

 private:
  // A fault at or after `from`; every byte before it is known to be well-formed UTF-8. Invalid
  // UTF-8 after it is reported instead, with the statistics of a scan that never began.
  Status Stop(size_t from, const Error& fault) {
    if (!encoding::IsValidUtf8(in_.substr(from))) {
      stats_ = BoundedStats{};
      stats_.Bytes = static_cast<int64_t>(in_.size());
      return Fail(ErrInvalidUTF8());
    }
    return Fail(fault);
  }

  Status Failed(const json::TokenFailure& f) {
    const Error* place = f.in_value ? Place(f.in_array, f.depth) : nullptr;
    return Stop(f.begin, place != nullptr ? *place : Code(f));
  }

  const Error& Code(const json::TokenFailure& f) const {
    using json::TokenError;
    switch (f.error) {
      case TokenError::kExpectedValue:
        return f.offset == in_.size() ? ErrMalformedJSON() : ErrMalformedNumber();
      case TokenError::kNumber:
        return ErrMalformedNumber();
      case TokenError::kExpectedName:
        return ErrObjectKey();
      case TokenError::kPairEscape:
      case TokenError::kLoneSurrogate:
        return ErrLoneSurrogate();
      case TokenError::kUnterminatedString:
      case TokenError::kStringControl:
      case TokenError::kEscape:
      case TokenError::kUnicodeEscape:
        return ErrMalformedString();
      case TokenError::kInvalidUtf8:
        return ErrInvalidUTF8();
      case TokenError::kByteOrderMark:
        return ErrBOMForbidden();
      case TokenError::kTrailingData:
        return ErrTrailingJSON();
      case TokenError::kNone:
      case TokenError::kLiteral:
      case TokenError::kExpectedColon:
      case TokenError::kExpectedCommaOrClose:
        break;
    }
    return ErrMalformedJSON();
  }

  // The checks on a value's place, made before its own text is judged: an element of an array
  // counts towards the elements, and the value's depth (the top-level value at 1) is recorded
  // and bounded by the limit and by kMaxBoundedScanDepth.
  const Error* Place(bool in_array, size_t containers) {
    if (in_array) {
      ++stats_.ArrayElements;
      if (limits_.MaxArrayElements > 0 && stats_.ArrayElements > limits_.MaxArrayElements) {
        return &ErrArrayElementsLimit();
      }
    }
    const int64_t depth = static_cast<int64_t>(containers) + 1;
    if (stats_.MaxDepth < depth) stats_.MaxDepth = depth;
    if (limits_.MaxDepth > 0 && depth > limits_.MaxDepth) return &ErrDepthLimit();
    if (depth > kMaxBoundedScanDepth) return &ErrDepthLimit();
    return nullptr;
  }

  const Error* Value(const json::Token& t) {
    if (const Error* e = Place(t.in_array, t.depth)) return e;
    switch (t.kind) {
      case json::TokenKind::kBeginObject:
        objects_.push_back({names_.size(), nullptr});
        return nullptr;
      case json::TokenKind::kString:
        return StringBytes(t);
      case json::TokenKind::kNumber:
        // The tokenizer ends a number after a leading zero; digits right after it belong to
        // the same malformed number.
        if ((t.text == "0" || t.text == "-0") && t.end < in_.size() && IsDigit(in_[t.end])) {
          return &ErrMalformedNumber();
        }
        return nullptr;
      default:
        return nullptr;
    }
  }

  // A member name: its length, then its uniqueness in its object, then the member count.
  const Error* Name(const json::Token& t) {
    if (const Error* e = StringBytes(t)) return e;
    if (!NewName(t.escaped ? std::string_view(escaped_names_.emplace_back(decoded_)) : t.text)) {
      return &ErrDuplicateKey();
    }
    ++stats_.ObjectMembers;
    if (limits_.MaxObjectMembers > 0 && stats_.ObjectMembers > limits_.MaxObjectMembers) {
      return &ErrObjectMembersLimit();
    }
    return nullptr;
  }

  // The decoded length of a string or name (its text is in decoded_ when it holds escapes).
  const Error* StringBytes(const json::Token& t) {
    size_t n = t.text.size();
    if (t.escaped) {
      decoded_.clear();
      json::Tokenizer::AppendUnescaped(t.text, decoded_);
      n = decoded_.size();
    }
    const int64_t len = static_cast<int64_t>(n);
    if (stats_.MaxStringBytes < len) stats_.MaxStringBytes = len;
    if (limits_.MaxStringBytes > 0 && len > limits_.MaxStringBytes) return &ErrStringBytesLimit();
    return nullptr;
  }

  // Whether `name` (decoded) is new in the innermost open object, which it joins. A small
  // object's names are compared in turn; one past kLinearNames gets a set of them.
  bool NewName(std::string_view name) {
    static constexpr std::size_t kLinearNames = 32;
    Object& object = objects_.back();
    if (object.set) return object.set->insert(name).second;
    for (std::size_t i = object.first; i < names_.size(); ++i) {
      if (names_[i] == name) return false;
    }
    names_.push_back(name);
    if (names_.size() - object.first > kLinearNames) {
      object.set = std::make_unique<std::unordered_set<std::string_view>>(names_.begin() + object.first, names_.end());
      names_.resize(object.first);
    }
    return true;
  }

  void CloseObject() {
    names_.resize(objects_.back().first);
    objects_.pop_back();
  }

  // An open object: where its names begin in names_, or the set that holds them instead.
  struct Object {
    std::size_t first = 0;
    std::unique_ptr<std::unordered_set<std::string_view>> set;
  };

  std::string_view in_;
  const BoundedLimits& limits_;
  BoundedStats& stats_;
  std::vector<Object> objects_;          // innermost last
  std::vector<std::string_view> names_;  // the names of the open objects without a set, in order
  // Decoded names that held escapes, which names_ and the sets point into (a deque keeps them in place).
  std::deque<std::string> escaped_names_;
  std::string decoded_;
};

}  // namespace

Status ScanBoundedJSON(std::string_view raw, const BoundedLimits& limits, BoundedStats* stats) {
  BoundedStats local;
  BoundedStats& st = stats ? *stats : local;
  st = BoundedStats{};
  st.Bytes = static_cast<int64_t>(raw.size());
  if (limits.MaxBytes > 0 && st.Bytes > limits.MaxBytes) return Fail(ErrBytesLimit());
  return BoundedScanner(raw, limits, st).Run();
}

Result<Bytes> DecodeM1Wire(std::string_view wrapper, BoundedStats* stats) {
  if (stats) *stats = BoundedStats{};
  if (wrapper.size() > static_cast<size_t>(M1RouteLimits.MaxStringBytes)) {
    return Fail(ErrBase64Size());
  }
  if (wrapper.empty() || wrapper.size() % 4 != 0) return Fail(ErrBase64Padding());
  for (char c : wrapper) {
    if (static_cast<unsigned char>(c) >= 0x80) return Fail(ErrBase64ASCII());
  }
  Result<Bytes> decoded = encoding::Base64Decode(wrapper);
  if (!decoded || encoding::Base64Encode(*decoded) != wrapper) return Fail(ErrBase64Canonical());
  if (Status s = ScanBoundedJSON(AsText(*decoded), M1CommandLimits, stats); !s) {
    return Fail(Error::Wrap("decoded command: ", s.error()));
  }
  return decoded;
}

Result<uint64_t> ParseCanonicalUint(std::string_view text, int bit_size) {
  if (text.empty() || text[0] < '1' || text[0] > '9') {
    return Fail(ErrNoncanonicalUnsignedInteger());
  }
  for (char c : text) {
    if (!IsDigit(c)) return Fail(ErrNoncanonicalUnsignedInteger());
  }
  if (bit_size < 1 || bit_size > 64) return Fail(ErrUnsignedOutOfRange());
  const uint64_t max =
      bit_size == 64 ? std::numeric_limits<uint64_t>::max() : ((uint64_t{1} << bit_size) - 1);
  uint64_t v = 0;
  for (char c : text) {
    const uint64_t d = static_cast<uint64_t>(c - '0');
    if (v > (max - d) / 10) return Fail(ErrUnsignedOutOfRange());
    v = v * 10 + d;
  }
  return v;
}

}  // namespace kiv::contract::boundary

// DecodeStrict: Boost.JSON's SAX parser with a handler that builds Values, keeps number texts,
// counts depth by the caller's rule and refuses duplicate names and bad UTF-8.
#include <algorithm>
#include <cstdint>
#include <exception>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <boost/json/basic_parser_impl.hpp>
#include <fmt/format.h>

#include "base/json/json.h"

namespace kiv::json {

const Error& ErrTooLarge() {
  static const Error e = Error::New("json: document too large");
  return e;
}
const Error& ErrTooDeep() {
  static const Error e = Error::New("json: document too deep");
  return e;
}
const Error& ErrDuplicateMember() {
  static const Error e = Error::New("json: duplicate member name");
  return e;
}
const Error& ErrTrailingData() {
  static const Error e = Error::New("json: trailing data after the value");
  return e;
}
const Error& ErrByteOrderMark() {
  static const Error e = Error::New("json: byte-order mark");
  return e;
}
const Error& ErrInvalidUtf8() {
  static const Error e = Error::New("json: invalid UTF-8");
  return e;
}
const Error& ErrSyntax() {
  static const Error e = Error::New("json: syntax error");
  return e;
}
const Error& ErrDepthLimitTooLarge() {
  static const Error e = Error::New("json: depth limit above the reader's bound");
  return e;
}

namespace {

const Error& ErrOutOfMemory() {
  static const Error e = Error::New("json: out of memory");
  return e;
}

char FoldAscii(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

bool LessFolded(std::string_view a, std::string_view b) {
  std::size_t n = std::min(a.size(), b.size());
  for (std::size_t i = 0; i < n; ++i) {
    char x = FoldAscii(a[i]), y = FoldAscii(b[i]);
    if (x != y) return static_cast<unsigned char>(x) < static_cast<unsigned char>(y);
  }
  return a.size() < b.size();
}

bool EqualFolded(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (FoldAscii(a[i]) != FoldAscii(b[i])) return false;
  }
  return true;
}

// True when any two names are equal (exactly, or after ASCII folding).
bool HasDuplicate(const std::string* names, std::size_t n, bool folded) {
  if (n < 2) return false;
  if (n <= 16) {
    for (std::size_t i = 1; i < n; ++i) {
      for (std::size_t j = 0; j < i; ++j) {
        if (folded ? EqualFolded(names[i], names[j]) : names[i] == names[j]) return true;
      }
    }
    return false;
  }
  std::vector<std::string_view> sorted(names, names + n);
  if (folded) {
    std::sort(sorted.begin(), sorted.end(), LessFolded);
    for (std::size_t i = 1; i < n; ++i) {
      if (EqualFolded(sorted[i - 1], sorted[i])) return true;
    }
  } else {
    std::sort(sorted.begin(), sorted.end());
    for (std::size_t i = 1; i < n; ++i) {
      if (sorted[i - 1] == sorted[i]) return true;
    }
  }
  return false;
}

class Builder {
 public:
  static constexpr std::size_t max_array_size = static_cast<std::size_t>(-1);
  static constexpr std::size_t max_object_size = static_cast<std::size_t>(-1);
  static constexpr std::size_t max_string_size = static_cast<std::size_t>(-1);
  static constexpr std::size_t max_key_size = static_cast<std::size_t>(-1);

  explicit Builder(const Limits& limits)
      : max_depth_(limits.max_depth),
        root_(limits.depth_rule.root == DepthRule::Root::kLevel1 ? 1 : 0),
        scalars_count_(limits.depth_rule.scalars == DepthRule::Scalars::kCount),
        folded_(limits.duplicates == Limits::Duplicates::kAsciiCaseFolded) {}

  const std::optional<Error>& error() const { return error_; }
  Value TakeResult() { return std::move(values_.back()); }

  bool on_document_begin(boost::json::error_code&) { return true; }
  bool on_document_end(boost::json::error_code&) { return true; }

  bool on_array_begin(boost::json::error_code& ec) { return Open(ec); }
  bool on_array_end(std::size_t n, boost::json::error_code&) {
    Array a(std::make_move_iterator(values_.end() - static_cast<std::ptrdiff_t>(n)),
            std::make_move_iterator(values_.end()));
    values_.resize(values_.size() - n);
    --open_;
    values_.emplace_back(std::move(a));
    return true;
  }

  bool on_object_begin(boost::json::error_code& ec) { return Open(ec); }
  bool on_object_end(std::size_t n, boost::json::error_code& ec) {
    std::size_t key_base = keys_.size() - n;
    if (HasDuplicate(keys_.data() + key_base, n, folded_)) return Refuse(ErrDuplicateMember(), ec);
    std::size_t value_base = values_.size() - n;
    Object o;
    o.reserve(n);
    for (std::size_t i = 0; i < n; ++i) {
      o.push_back(Member{std::move(keys_[key_base + i]), std::move(values_[value_base + i])});
    }
    keys_.resize(key_base);
    values_.resize(value_base);
    --open_;
    values_.emplace_back(std::move(o));
    return true;
  }

  bool on_key_part(boost::json::string_view s, std::size_t, boost::json::error_code&) {
    scratch_.append(s.data(), s.size());
    return true;
  }
  bool on_key(boost::json::string_view s, std::size_t, boost::json::error_code& ec) {
    std::string key = Finish(s);
    if (!IsValidUtf8(key)) return Refuse(ErrInvalidUtf8(), ec);
    keys_.push_back(std::move(key));
    return true;
  }

  bool on_string_part(boost::json::string_view s, std::size_t, boost::json::error_code&) {
    scratch_.append(s.data(), s.size());
    return true;
  }
  bool on_string(boost::json::string_view s, std::size_t, boost::json::error_code& ec) {
    if (!Scalar(ec)) return false;
    std::string str = Finish(s);
    if (!IsValidUtf8(str)) return Refuse(ErrInvalidUtf8(), ec);
    values_.emplace_back(std::move(str));
    return true;
  }

  bool on_number_part(boost::json::string_view s, boost::json::error_code&) {
    scratch_.append(s.data(), s.size());
    return true;
  }
  bool on_int64(int64_t, boost::json::string_view s, boost::json::error_code& ec) {
    return NumberDone(s, ec);
  }
  bool on_uint64(uint64_t, boost::json::string_view s, boost::json::error_code& ec) {
    return NumberDone(s, ec);
  }
  bool on_double(double, boost::json::string_view s, boost::json::error_code& ec) {
    return NumberDone(s, ec);
  }

  bool on_bool(bool b, boost::json::error_code& ec) {
    if (!Scalar(ec)) return false;
    values_.emplace_back(b);
    return true;
  }
  bool on_null(boost::json::error_code& ec) {
    if (!Scalar(ec)) return false;
    values_.emplace_back();
    return true;
  }

  // Comments are switched off in the parse options; refuse them anyway.
  bool on_comment_part(boost::json::string_view, boost::json::error_code& ec) {
    return Refuse(ErrSyntax(), ec);
  }
  bool on_comment(boost::json::string_view, boost::json::error_code& ec) {
    return Refuse(ErrSyntax(), ec);
  }

 private:
  bool Refuse(const Error& e, boost::json::error_code& ec) {
    error_ = e;
    ec = boost::json::error::syntax;
    return false;
  }

  int Level() const { return root_ + open_; }

  bool Open(boost::json::error_code& ec) {
    if (Level() > max_depth_) return Refuse(ErrTooDeep(), ec);
    ++open_;
    return true;
  }

  bool Scalar(boost::json::error_code& ec) {
    if (scalars_count_ && Level() > max_depth_) return Refuse(ErrTooDeep(), ec);
    return true;
  }

  std::string Finish(boost::json::string_view last) {
    if (scratch_.empty()) return std::string(last.data(), last.size());
    scratch_.append(last.data(), last.size());
    std::string out = std::move(scratch_);
    scratch_.clear();
    return out;
  }

  bool NumberDone(boost::json::string_view s, boost::json::error_code& ec) {
    if (!Scalar(ec)) return false;
    values_.emplace_back(Number{Finish(s)});
    return true;
  }

  int max_depth_;
  int root_;
  bool scalars_count_;
  bool folded_;
  int open_ = 0;
  std::vector<Value> values_;
  std::vector<std::string> keys_;
  std::string scratch_;
  std::optional<Error> error_;
};

bool IsJsonSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

Error At(const Error& sentinel, std::size_t offset) {
  return Error::Wrap("", sentinel, fmt::format(" at byte {}", offset));
}

bool IsHex(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

// True when the escape text[end-6, end) is a high surrogate escape ("\ud800" to "\udbff") whose
// backslash really starts an escape (it follows an even run of backslashes).
bool HighSurrogateEscapeEndsAt(std::string_view text, std::size_t end) {
  if (end < 6 || end > text.size()) return false;
  std::size_t b = end - 6;
  if (text[b] != '\\' || text[b + 1] != 'u') return false;
  if (text[b + 2] != 'd' && text[b + 2] != 'D') return false;
  char c = text[b + 3];
  if (!(c == '8' || c == '9' || c == 'a' || c == 'b' || c == 'A' || c == 'B')) return false;
  if (!IsHex(text[b + 4]) || !IsHex(text[b + 5])) return false;
  std::size_t run = 0;
  while (run < b && text[b - 1 - run] == '\\') ++run;
  return run % 2 == 0;
}

Error FromBoost(const boost::json::error_code& ec, std::string_view text, std::size_t at) {
  namespace bj = boost::json;
  if (ec == bj::error::too_deep) return ErrTooDeep();
  if (ec == bj::error::illegal_leading_surrogate || ec == bj::error::illegal_trailing_surrogate ||
      ec == bj::error::expected_utf16_escape) {
    return ErrInvalidUtf8();
  }
  // A high surrogate escape not followed by a low one ("\ud800\"", "\ud800x", "\ud800\\n") is
  // reported by the parser as a plain syntax error where the low escape should begin.
  if (HighSurrogateEscapeEndsAt(text, at) || HighSurrogateEscapeEndsAt(text, at - 1) ||
      HighSurrogateEscapeEndsAt(text, at + 1)) {
    return ErrInvalidUtf8();
  }
  return ErrSyntax();
}

}  // namespace

Result<Value> DecodeStrict(std::string_view text, const Limits& limits) {
  if (limits.max_depth > kMaxDepth) return Fail(ErrDepthLimitTooLarge());
  if (text.size() > limits.max_bytes) return Fail(ErrTooLarge());
  if (text.size() >= 3 && text.compare(0, 3, "\xEF\xBB\xBF") == 0) return Fail(At(ErrByteOrderMark(), 0));

  boost::json::parse_options options;
  // The handler counts depth by the caller's rule and refuses first; the parser (which recurses
  // once per array or object) keeps its own bound as well. Under any rule at most kMaxDepth + 1
  // arrays and objects are open at once.
  options.max_depth = static_cast<std::size_t>(kMaxDepth) + 1;
  options.allow_comments = false;
  options.allow_trailing_commas = false;
  options.allow_invalid_utf8 = true;  // UTF-8 is checked by the handler, with its own error
  try {
    boost::json::basic_parser<Builder> parser(options, limits);
    boost::json::error_code ec;
    std::size_t used = parser.write_some(false, text.data(), text.size(), ec);
    if (ec) {
      const std::optional<Error>& own = parser.handler().error();
      return Fail(At(own ? *own : FromBoost(ec, text, used), used));
    }
    for (std::size_t i = used; i < text.size(); ++i) {
      if (!IsJsonSpace(text[i])) return Fail(At(ErrTrailingData(), i));
    }
    return parser.handler().TakeResult();
  } catch (const std::bad_alloc&) {
    return Fail(ErrOutOfMemory());
  }
}

}  // namespace kiv::json

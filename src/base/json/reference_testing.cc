#include "base/json/reference_testing.h"

#include <cstdint>
#include <exception>
#include <set>

#include <boost/json/basic_parser_impl.hpp>

#include "base/json/pointer.h"

namespace kiv::json::testing {
namespace {

namespace bj = boost::json;

void Walk(const Value& v, const std::string& pointer, Numbers& out) {
  if (const NumberView n = v.if_number()) {
    out.emplace_back(*n, pointer);
  } else if (const Array* a = v.if_array()) {
    for (std::size_t i = 0; i < a->size(); ++i) Walk((*a)[i], AppendPointer(pointer, i), out);
  } else if (const Object* o = v.if_object()) {
    for (const Member& m : *o) Walk(m.value, AppendPointer(pointer, m.name), out);
  }
}

class Recorder {
 public:
  static constexpr std::size_t max_array_size = static_cast<std::size_t>(-1);
  static constexpr std::size_t max_object_size = static_cast<std::size_t>(-1);
  static constexpr std::size_t max_string_size = static_cast<std::size_t>(-1);
  static constexpr std::size_t max_key_size = static_cast<std::size_t>(-1);

  explicit Recorder(bool refuse_duplicates) : refuse_duplicates_(refuse_duplicates) {}

  std::vector<Event>& events() { return events_; }
  bool duplicate() const { return duplicate_; }

  bool on_document_begin(bj::error_code&) { return true; }
  bool on_document_end(bj::error_code&) { return true; }
  bool on_array_begin(bj::error_code&) { return Add(TokenKind::kBeginArray); }
  bool on_array_end(std::size_t, bj::error_code&) { return Add(TokenKind::kEndArray); }
  bool on_object_begin(bj::error_code&) {
    names_.emplace_back();
    return Add(TokenKind::kBeginObject);
  }
  bool on_object_end(std::size_t, bj::error_code&) {
    names_.pop_back();
    return Add(TokenKind::kEndObject);
  }
  bool on_key_part(bj::string_view s, std::size_t, bj::error_code&) { return Part(s); }
  bool on_key(bj::string_view s, std::size_t, bj::error_code& ec) {
    std::string name = Finish(s);
    if (refuse_duplicates_ && !names_.back().insert(name).second) {
      duplicate_ = true;
      ec = bj::error::syntax;
      return false;
    }
    return Add(TokenKind::kName, std::move(name));
  }
  bool on_string_part(bj::string_view s, std::size_t, bj::error_code&) { return Part(s); }
  bool on_string(bj::string_view s, std::size_t, bj::error_code&) {
    return Add(TokenKind::kString, Finish(s));
  }
  bool on_number_part(bj::string_view s, bj::error_code&) { return Part(s); }
  bool on_int64(std::int64_t, bj::string_view s, bj::error_code&) { return Number(s); }
  bool on_uint64(std::uint64_t, bj::string_view s, bj::error_code&) { return Number(s); }
  bool on_double(double, bj::string_view s, bj::error_code&) { return Number(s); }
  bool on_bool(bool b, bj::error_code&) { return Add(b ? TokenKind::kTrue : TokenKind::kFalse); }
  bool on_null(bj::error_code&) { return Add(TokenKind::kNull); }
  bool on_comment_part(bj::string_view, bj::error_code& ec) {
    ec = bj::error::syntax;
    return false;
  }
  bool on_comment(bj::string_view, bj::error_code& ec) {
    ec = bj::error::syntax;
    return false;
  }

 private:
  bool Add(TokenKind kind, std::string text = {}) {
    events_.push_back(Event{kind, std::move(text)});
    return true;
  }
  bool Part(bj::string_view s) {
    scratch_.append(s.data(), s.size());
    return true;
  }
  std::string Finish(bj::string_view s) {
    scratch_.append(s.data(), s.size());
    std::string out = std::move(scratch_);
    scratch_.clear();
    return out;
  }
  bool Number(bj::string_view s) { return Add(TokenKind::kNumber, Finish(s)); }

  bool refuse_duplicates_;
  bool duplicate_ = false;
  std::vector<Event> events_;
  std::vector<std::set<std::string>> names_;
  std::string scratch_;
};

}  // namespace

Reading ReadWithBoost(std::string_view text, bool refuse_duplicates) {
  bj::parse_options options;
  options.max_depth = 512;
  options.allow_comments = false;
  options.allow_trailing_commas = false;
  options.allow_invalid_utf8 = false;
  bj::basic_parser<Recorder> parser(options, refuse_duplicates);
  bj::error_code ec;
  const std::size_t used = parser.write_some(false, text.data(), text.size(), ec);
  Reading r;
  if (ec) {
    if (ec == bj::error::exponent_overflow || ec == bj::error::too_deep) {
      r.verdict = Reading::Verdict::kNoVerdict;
    }
    return r;
  }
  // The parser stops after the value and the white space behind it.
  if (used != text.size()) return r;
  r.verdict = Reading::Verdict::kAccepted;
  r.events = std::move(parser.handler().events());
  return r;
}

Reading ReadWithTokenizer(std::string_view text) {
  Tokenizer tokens(text);
  Reading r;
  for (;;) {
    const Token& t = tokens.Next();
    if (t.kind == TokenKind::kError) return Reading{};
    if (t.kind == TokenKind::kEnd) break;
    Event e{t.kind, {}};
    if (t.kind == TokenKind::kName || t.kind == TokenKind::kString) {
      Tokenizer::AppendUnescaped(t.text, e.text);
    } else if (t.kind == TokenKind::kNumber) {
      e.text = std::string(t.text);
    }
    r.events.push_back(std::move(e));
  }
  r.verdict = Reading::Verdict::kAccepted;
  return r;
}

std::string Describe(const std::vector<Event>& events) {
  static constexpr const char* kNames[] = {"{", "}", "[", "]", "name:", "string:", "number:",
                                           "true", "false", "null", "end", "error"};
  std::string out;
  for (const Event& e : events) {
    if (!out.empty()) out.push_back(' ');
    out += kNames[static_cast<int>(e.kind)];
    out += e.text;
  }
  return out;
}

Numbers WalkNumbers(const Value& value) {
  Numbers out;
  Walk(value, "", out);
  return out;
}

}  // namespace kiv::json::testing

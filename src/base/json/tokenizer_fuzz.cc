// The tokenizer on arbitrary bytes. Its tokens must follow one another through the text in
// order and nest as the brackets do, each with the right offsets, depth and text; a failure must
// say where, with only well-formed UTF-8 before it; and the verdict, every decoded string and
// every number text must be what Boost.JSON's own parser makes of the same bytes. DecodeStrict
// must agree with the tokenizer and report each number at the pointer where its value holds it.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "base/encoding/encoding.h"
#include "base/json/json.h"
#include "base/json/reference_testing.h"
#include "base/json/tokenizer.h"

using namespace kiv::json;

namespace {

void Check(bool ok) {
  if (!ok) std::abort();
}

bool OnlySpace(std::string_view s) {
  return s.find_first_not_of(" \t\r\n") == std::string_view::npos;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  Tokenizer tokens(text);
  std::string open;
  std::size_t last_end = 0;
  bool accepted = false;
  for (;;) {
    const Token& t = tokens.Next();
    if (t.kind == TokenKind::kError) {
      const TokenFailure& f = tokens.failure();
      Check(f.error != TokenError::kNone && last_end <= f.begin && f.begin <= f.offset &&
            f.offset <= size && t.begin == f.offset);
      Check(kiv::encoding::IsValidUtf8(text.substr(0, f.begin)));
      Check(f.depth == open.size() && f.in_array == (!open.empty() && open.back() == '['));
      break;
    }
    if (t.kind == TokenKind::kEnd) {
      Check(open.empty() && t.begin == size && OnlySpace(text.substr(last_end)));
      accepted = true;
      break;
    }
    Check(last_end <= t.begin && t.begin < t.end && t.end <= size);
    Check(text.substr(last_end, t.begin - last_end).find_first_not_of(" \t\r\n,:") ==
          std::string_view::npos);
    Check(kiv::encoding::IsValidUtf8(text.substr(0, t.end)));
    if (t.kind == TokenKind::kEndArray || t.kind == TokenKind::kEndObject) {
      Check(!open.empty() && open.back() == (t.kind == TokenKind::kEndArray ? '[' : '{'));
      open.pop_back();
    }
    Check(t.depth == open.size() && t.in_array == (!open.empty() && open.back() == '['));
    if (t.kind == TokenKind::kBeginArray || t.kind == TokenKind::kBeginObject) {
      open.push_back(t.kind == TokenKind::kBeginArray ? '[' : '{');
    }
    Check(t.kind != TokenKind::kName || (!open.empty() && open.back() == '{'));
    if (t.kind == TokenKind::kName || t.kind == TokenKind::kString) {
      Check(t.text == text.substr(t.begin + 1, t.end - t.begin - 2));
      std::string decoded;
      Tokenizer::AppendUnescaped(t.text, decoded);
      Check(kiv::encoding::IsValidUtf8(decoded));
      Check(t.escaped || decoded == t.text);
    } else {
      Check(t.text == text.substr(t.begin, t.end - t.begin));
    }
    if (t.kind == TokenKind::kNumber) Check(IsNumberText(t.text));
    last_end = t.end;
  }

  const testing::Reading boost = testing::ReadWithBoost(text, false);
  if (boost.verdict != testing::Reading::Verdict::kNoVerdict) {
    Check(accepted == (boost.verdict == testing::Reading::Verdict::kAccepted));
    if (accepted) Check(testing::ReadWithTokenizer(text).events == boost.events);
  }
  // DecodeStrict accepts only what the tokenizer does, refuses what it refuses, and reports each
  // number where the finished value holds it.
  const Limits limits(size, kMaxDepth, {DepthRule::Scalars::kDoNotCount, DepthRule::Root::kLevel0});
  testing::Numbers reported;
  const kiv::Result<Value> strict =
      DecodeStrict(text, limits, [&](std::string_view number, std::string_view pointer) {
        reported.emplace_back(std::string(number), std::string(pointer));
      });
  if (strict) {
    Check(accepted);
    Check(testing::WalkNumbers(*strict) == reported);
  }
  if (!accepted) Check(!strict);
  return 0;
}

#include "shell/webview/bindings.h"

#include <gtest/gtest.h>

#include "shell/nativeerror/nativeerror.h"
#include "shell/webview/fake_runtime_testing.h"

namespace kiv::shell::webview {
namespace {

TEST(WebViewBindings, FailureRules) {
  struct Case {
    Rule rule;
    HRESULT hr;
    bool fails;
  } cases[] = {
      {Rule::kNonZero, kSOk, false},       {Rule::kNonZero, kSFalse, true},
      {Rule::kNonZero, kEFail, true},      {Rule::kNegative, kSFalse, false},
      {Rule::kNegative, kSOk, false},      {Rule::kNegative, kEFail, true},
      {Rule::kLastError, 0, false},        {Rule::kLastError, 5, true},
      {Rule::kNone, kEFail, false},
  };
  for (const Case& c : cases) {
    Status st = Check(c.rule, c.hr);
    EXPECT_EQ(!st, c.fails) << static_cast<int>(c.rule) << " " << c.hr;
    if (!st) {
      EXPECT_EQ(nativeerror::CodeOf(st.error()), static_cast<uint32_t>(c.hr));
    }
  }
}

std::u16string Repeat(char16_t unit, size_t n) { return std::u16string(n, unit); }

TEST(WebViewBindings, BoundedUtf16) {
  struct Case {
    std::u16string text;
    int64_t bound;
    const Error* err;
  } cases[] = {
      {Repeat(u'a', 4096), 4096, nullptr},
      {Repeat(u'a', 4097), 4096, &ErrStringExceedsBound()},
      {Repeat(u'\u00e9', 2048), 4096, nullptr},
      {Repeat(u'\u00e9', 2049), 4096, &ErrStringExceedsByteBound()},
      {u"a\xDC00", 16, &ErrInvalidUtf16()},
      {u"a\xD800", 16, &ErrInvalidUtf16()},
      {u"\xD800z", 16, &ErrInvalidUtf16()},
      {u"\xD83D\xDE00", 16, nullptr},
      {u"abc", 0, &ErrInvalidString()},
      {u"abc", -1, &ErrInvalidString()},
  };
  for (const Case& c : cases) {
    auto r = BoundedUtf16(c.text.c_str(), c.bound);
    if (c.err == nullptr) {
      EXPECT_TRUE(r) << c.text.size() << ": " << r.error().Text();
    } else {
      ASSERT_FALSE(r) << c.text.size();
      EXPECT_TRUE(Is(r.error(), *c.err)) << r.error().Text();
    }
  }
  EXPECT_EQ(*BoundedUtf16(u"\xD83D\xDE00", 4), "\xF0\x9F\x98\x80");
  EXPECT_TRUE(Is(BoundedUtf16(nullptr, 10).error(), ErrInvalidString()));
  // No terminator within bound + 1 units: the read stops there (AddressSanitizer would report a
  // read past the buffer).
  std::vector<char16_t> unterminated(5, u'a');
  EXPECT_TRUE(Is(BoundedUtf16(unterminated.data(), 4).error(), ErrStringExceedsBound()));
}

std::string Escaped(size_t n) {
  std::string json = "\"";
  for (size_t i = 0; i < n; ++i) json += "\\u0061";
  return json + "\"";
}

TEST(WebViewBindings, WebMessageBounds) {
  struct Case {
    std::string json;
    const Error* err;
    size_t decoded;
  } cases[] = {
      {"\"\"", nullptr, 0},
      {"{\"a\":1}", &ErrMessageNotString(), 0},
      {"42", &ErrMessageNotString(), 0},
      {"\"", &ErrMessageNotString(), 0},
      {"\"" + std::string(65536, 'x') + "\"", nullptr, 65536},
      {"\"" + std::string(65537, 'x') + "\"", &ErrInvalidMessage(), 0},
      // 65,536 bytes written entirely as six-character escapes: 393,218 units, accepted.
      {Escaped(65536), nullptr, 65536},
      // One unit more than 393,218 is refused before any decoding, even though it is no JSON.
      {std::string(393219, '"'), &ErrStringExceedsBound(), 0},
      {"\"\\ud800\"", &ErrInvalidMessage(), 0},
      {"\"abc\" x", &ErrInvalidMessage(), 0},
  };
  for (const Case& c : cases) {
    FakeWebMessage m;
    m.json = Utf8ToUtf16Lossy(c.json);
    auto r = GetWebMessageStringBounded(m, 65536);
    if (c.err == nullptr) {
      ASSERT_TRUE(r) << c.json.substr(0, 20) << ": " << r.error().Text();
      EXPECT_EQ(r->size(), c.decoded);
    } else {
      ASSERT_FALSE(r) << c.json.substr(0, 20);
      EXPECT_TRUE(Is(r.error(), *c.err)) << c.json.substr(0, 20) << ": " << r.error().Text();
    }
  }
  FakeWebMessage failing;
  failing.json_hr = kEFail;
  auto r = GetWebMessageStringBounded(failing, 65536);
  ASSERT_FALSE(r);
  EXPECT_EQ(nativeerror::CodeOf(r.error()), static_cast<uint32_t>(kEFail));
}

TEST(WebViewBindings, SourceBounds) {
  FakeWebMessage m;
  m.source = Repeat(u'a', 4096);
  EXPECT_TRUE(GetSourceBounded(m, 4096));
  m.source = Repeat(u'a', 4097);
  EXPECT_TRUE(Is(GetSourceBounded(m, 4096).error(), ErrStringExceedsBound()));
  m.source = std::nullopt;
  EXPECT_TRUE(Is(GetSourceBounded(m, 4096).error(), ErrInvalidString()));
}

TEST(WebViewBindings, TextInAndOut) {
  EXPECT_TRUE(Is(ToUtf16(std::string("a\0b", 3)).error(), ErrInvalidArgument()));
  EXPECT_EQ(*ToUtf16("h\xC3\xA9"), u"h\u00e9");
  EXPECT_EQ(FromUtf16(std::nullopt), "");
  EXPECT_EQ(FromUtf16(Text(u"a\xDC00")), "a\xEF\xBF\xBD");
}

struct CountingStream final : RuntimeStream {
  HRESULT answer = kSOk;
  uint32_t give = 3;
  int calls = 0;
  HRESULT Read(std::span<std::byte>, uint32_t* count) override {
    ++calls;
    *count = give;
    return answer;
  }
  uint32_t Release() override { return 0; }
};

TEST(WebViewBindings, StreamRead) {
  CountingStream s;
  std::byte buffer[8];
  EXPECT_EQ(Read(s, {}).value().count, 0u);
  EXPECT_EQ(s.calls, 0);
  auto more = Read(s, buffer);
  ASSERT_TRUE(more);
  EXPECT_EQ(more->count, 3u);
  EXPECT_FALSE(more->end);
  s.answer = kSFalse;
  s.give = 1;
  auto end = Read(s, buffer);
  ASSERT_TRUE(end);
  EXPECT_EQ(end->count, 1u);
  EXPECT_TRUE(end->end);
  s.answer = kEFail;
  EXPECT_FALSE(Read(s, buffer));
}

struct RecordingResponse final : RuntimeResponse {
  HRESULT status_hr = kSOk;
  int32_t status = 500;
  std::u16string reason = u"Internal Server Error";
  std::vector<std::pair<std::u16string, std::u16string>> headers;
  std::optional<std::optional<std::vector<std::byte>>> content;
  uint32_t release_error = 0;
  int releases = 0;
  HRESULT PutStatusCode(int32_t c) override {
    if (status_hr == kSOk) status = c;
    return status_hr;
  }
  HRESULT PutReasonPhrase(const std::u16string& r) override { reason = r; return kSOk; }
  HRESULT AppendHeader(const std::u16string& n, const std::u16string& v) override {
    headers.emplace_back(n, v);
    return kSOk;
  }
  HRESULT PutContent(std::optional<std::vector<std::byte>> body) override {
    content = std::move(body);
    return kSOk;
  }
  uint32_t Release() override { ++releases; return release_error; }
};

TEST(WebViewBindings, StatusReasonAndContent) {
  RecordingResponse r;
  ASSERT_TRUE(PutStatusCode(r, 404));
  EXPECT_EQ(r.status, 404);
  EXPECT_EQ(r.reason, u"Not Found");
  ASSERT_TRUE(PutStatusCode(r, 299));
  EXPECT_EQ(r.reason, u"");
  r.status_hr = kEFail;
  r.reason = u"kept";
  EXPECT_FALSE(PutStatusCode(r, 200));
  EXPECT_EQ(r.reason, u"kept");

  ASSERT_TRUE(PutByteContent(r, {}));
  ASSERT_TRUE(r.content.has_value());
  EXPECT_FALSE(r.content->has_value());
  const std::byte body[] = {std::byte{1}, std::byte{2}};
  ASSERT_TRUE(PutByteContent(r, body));
  EXPECT_EQ(r.content->value().size(), 2u);
}

TEST(WebViewBindings, NewGUID) {
  auto braced = NewGUID("{80a22ae3-be7c-4ce2-afe1-5a50056cdeeb}");
  auto bare = NewGUID("80A22AE3BE7C4CE2AFE15A50056CDEEB");
  ASSERT_TRUE(braced);
  ASSERT_TRUE(bare);
  EXPECT_EQ(*braced, *bare);
  EXPECT_EQ(braced->data1, 0x80a22ae3u);
  EXPECT_EQ(braced->data2, 0xbe7c);
  EXPECT_EQ(braced->data4[0], 0xaf);
  EXPECT_EQ(braced->data4[7], 0xeb);
  for (const char* bad : {"80a22ae3-be7c4-ce2-afe1-5a50056cdeeb", "{80a22ae3-be7c-4ce2-afe1-5a50056cdeeb",
                          "80a22ae3be7c4ce2afe15a50056cdeeg", "", "80a22ae3-be7c-4ce2-afe1-5a50056cdee"}) {
    EXPECT_FALSE(NewGUID(bad)) << bad;
  }
}

TEST(WebViewBindings, CompareVersions) {
  EXPECT_EQ(CompareVersions("113.0.1774.30", "113.0.1774.30"), 0);
  EXPECT_EQ(CompareVersions("113.0.1774.9", "113.0.1774.30"), -1);
  EXPECT_EQ(CompareVersions("2.50.6", "2.50"), 1);
  EXPECT_FALSE(CompareVersions("", "1.0"));
  EXPECT_FALSE(CompareVersions("1..0", "1.0"));
}

}  // namespace
}  // namespace kiv::shell::webview

#include "shell/webview/bindings.h"

#include <charconv>
#include <vector>

#include "base/encoding/utf8.h"
#include "base/json/json.h"
#include "shell/nativeerror/nativeerror.h"

namespace kiv::shell::webview {

KIV_DEFINE_SENTINEL(ErrInvalidArgument, "invalid argument")
KIV_DEFINE_SENTINEL(ErrUnknown, "unknown error")
KIV_DEFINE_SENTINEL(ErrUnsupportedCapability, "unsupported capability")
KIV_DEFINE_SENTINEL(ErrInvalidString, "invalid WebView2 string")
KIV_DEFINE_SENTINEL(ErrStringExceedsBound, "WebView2 string exceeds bound")
KIV_DEFINE_SENTINEL(ErrInvalidUtf16, "invalid UTF-16")
KIV_DEFINE_SENTINEL(ErrStringExceedsByteBound, "WebView2 string exceeds byte bound")
KIV_DEFINE_SENTINEL(ErrMessageNotString, "WebView2 message is not a string")
KIV_DEFINE_SENTINEL(ErrInvalidMessage, "invalid WebView2 message")

Status Check(Rule rule, HRESULT result) {
  bool failed = false;
  switch (rule) {
    case Rule::kNonZero: failed = result != 0; break;
    case Rule::kNegative: failed = result < 0; break;
    case Rule::kLastError: failed = result != 0; break;
    case Rule::kNone: failed = false; break;
  }
  if (!failed) return Ok();
  return Fail(nativeerror::PlatformError(static_cast<uint32_t>(result)));
}

Status CheckLastError(uint32_t last_error) {
  return Check(Rule::kLastError, static_cast<HRESULT>(last_error));
}

namespace {

void AppendUtf8(std::string& out, char32_t cp) {
  if (cp < 0x80) {
    out.push_back(static_cast<char>(cp));
  } else if (cp < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else if (cp < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  }
}

bool IsHigh(char16_t u) { return u >= 0xD800 && u <= 0xDBFF; }
bool IsLow(char16_t u) { return u >= 0xDC00 && u <= 0xDFFF; }

// Decodes units to UTF-8; strict refuses unpaired surrogates, otherwise they become U+FFFD.
std::optional<std::string> Utf16ToUtf8(std::u16string_view units, bool strict) {
  std::string out;
  out.reserve(units.size());
  for (size_t i = 0; i < units.size(); ++i) {
    char16_t u = units[i];
    if (IsHigh(u) && i + 1 < units.size() && IsLow(units[i + 1])) {
      char32_t cp = 0x10000 + ((static_cast<char32_t>(u) - 0xD800) << 10) + (units[i + 1] - 0xDC00);
      AppendUtf8(out, cp);
      ++i;
    } else if (IsHigh(u) || IsLow(u)) {
      if (strict) return std::nullopt;
      AppendUtf8(out, 0xFFFD);
    } else {
      AppendUtf8(out, u);
    }
  }
  return out;
}

}  // namespace

std::u16string Utf8ToUtf16Lossy(std::string_view s) {
  std::u16string out;
  out.reserve(s.size());
  size_t i = 0;
  while (i < s.size()) {
    size_t n = static_cast<unsigned char>(s[i]) < 0x80 ? 1 : encoding::Utf8SequenceLength(s, i);
    if (n == 0) {
      out.push_back(0xFFFD);
      ++i;
      continue;
    }
    auto b = [&](size_t k) { return static_cast<char32_t>(static_cast<unsigned char>(s[i + k])); };
    char32_t cp = 0;
    if (n == 1) cp = b(0);
    else if (n == 2) cp = ((b(0) & 0x1F) << 6) | (b(1) & 0x3F);
    else if (n == 3) cp = ((b(0) & 0x0F) << 12) | ((b(1) & 0x3F) << 6) | (b(2) & 0x3F);
    else cp = ((b(0) & 0x07) << 18) | ((b(1) & 0x3F) << 12) | ((b(2) & 0x3F) << 6) | (b(3) & 0x3F);
    if (cp >= 0x10000) {
      cp -= 0x10000;
      out.push_back(static_cast<char16_t>(0xD800 + (cp >> 10)));
      out.push_back(static_cast<char16_t>(0xDC00 + (cp & 0x3FF)));
    } else {
      out.push_back(static_cast<char16_t>(cp));
    }
    i += n;
  }
  return out;
}

Result<std::u16string> ToUtf16(std::string_view text) {
  if (text.find('\0') != std::string_view::npos || !encoding::IsValidUtf8(text)) {
    return Fail(ErrInvalidArgument());
  }
  return Utf8ToUtf16Lossy(text);
}

std::string FromUtf16(const Text& text) {
  if (!text) return {};
  std::u16string_view units(text->c_str());  // up to the first zero unit
  return *Utf16ToUtf8(units, false);
}

Result<std::string> BoundedUtf16(const char16_t* text, int64_t bound) {
  if (text == nullptr || bound <= 0) return Fail(ErrInvalidString());
  int64_t i = 0;
  for (;; ++i) {
    if (i > bound) return Fail(ErrStringExceedsBound());
    if (text[i] == 0) break;
  }
  auto utf8 = Utf16ToUtf8(std::u16string_view(text, static_cast<size_t>(i)), true);
  if (!utf8) return Fail(ErrInvalidUtf16());
  if (static_cast<int64_t>(utf8->size()) > bound) return Fail(ErrStringExceedsByteBound());
  return std::move(*utf8);
}

Result<std::string> GetWebMessageStringBounded(WebMessageArgs& args, int64_t limit) {
  Text json;
  if (auto st = Check(Rule::kNonZero, args.GetWebMessageAsJson(&json)); !st) return Fail(st.error());
  // The runtime's text is dropped on every path when `json` leaves scope.
  auto text = BoundedUtf16(json ? json->c_str() : nullptr, 6 * limit + 2);
  if (!text) return Fail(text.error());
  if (text->size() < 2 || (*text)[0] != '"') return Fail(ErrMessageNotString());
  auto value = json::DecodeStrict(*text, json::Limits(text->size(), 1, {json::DepthRule::Scalars::kCount,
                                                                        json::DepthRule::Root::kLevel1}));
  if (!value || !value->is_string() || static_cast<int64_t>(value->if_string()->size()) > limit) {
    return Fail(ErrInvalidMessage());
  }
  return std::move(*value->if_string());
}

Result<std::string> GetSourceBounded(WebMessageArgs& args, int64_t limit) {
  Text source;
  if (auto st = Check(Rule::kNonZero, args.GetSource(&source)); !st) return Fail(st.error());
  return BoundedUtf16(source ? source->c_str() : nullptr, limit);
}

Result<std::string> TryGetWebMessageAsString(WebMessageArgs& args) {
  Text message;
  if (auto st = Check(Rule::kNonZero, args.TryGetWebMessageAsString(&message)); !st) {
    return Fail(st.error());
  }
  return FromUtf16(message);
}

Result<StreamRead> Read(RuntimeStream& stream, std::span<std::byte> buffer) {
  if (buffer.empty()) return StreamRead{};
  uint32_t count = 0;
  HRESULT hr = stream.Read(buffer, &count);
  if (hr == kSOk) return StreamRead{count, false};
  if (hr == kSFalse) return StreamRead{count, true};
  return Fail(nativeerror::PlatformError(static_cast<uint32_t>(hr)));
}

std::string_view ReasonPhrase(int32_t code) {
  switch (code) {
    case 100: return "Continue";
    case 101: return "Switching Protocols";
    case 200: return "OK";
    case 201: return "Created";
    case 202: return "Accepted";
    case 203: return "Non-Authoritative Information";
    case 204: return "No Content";
    case 205: return "Reset Content";
    case 206: return "Partial Content";
    case 300: return "Multiple Choices";
    case 301: return "Moved Permanently";
    case 302: return "Found";
    case 303: return "See Other";
    case 304: return "Not Modified";
    case 307: return "Temporary Redirect";
    case 308: return "Permanent Redirect";
    case 400: return "Bad Request";
    case 401: return "Unauthorized";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 405: return "Method Not Allowed";
    case 406: return "Not Acceptable";
    case 408: return "Request Timeout";
    case 409: return "Conflict";
    case 410: return "Gone";
    case 411: return "Length Required";
    case 412: return "Precondition Failed";
    case 413: return "Request Entity Too Large";
    case 414: return "Request URI Too Long";
    case 415: return "Unsupported Media Type";
    case 416: return "Requested Range Not Satisfiable";
    case 422: return "Unprocessable Entity";
    case 429: return "Too Many Requests";
    case 500: return "Internal Server Error";
    case 501: return "Not Implemented";
    case 502: return "Bad Gateway";
    case 503: return "Service Unavailable";
    case 504: return "Gateway Timeout";
    case 505: return "HTTP Version Not Supported";
    default: return "";
  }
}

Status PutStatusCode(RuntimeResponse& response, int32_t code) {
  if (auto st = Check(Rule::kNonZero, response.PutStatusCode(code)); !st) return st;
  return Check(Rule::kNonZero, response.PutReasonPhrase(Utf8ToUtf16Lossy(ReasonPhrase(code))));
}

Status PutByteContent(RuntimeResponse& response, std::span<const std::byte> body) {
  std::optional<std::vector<std::byte>> copy;
  if (!body.empty()) copy.emplace(body.begin(), body.end());
  return Check(Rule::kNonZero, response.PutContent(std::move(copy)));
}

std::optional<Guid> NewGUID(std::string_view text) {
  std::string digits;
  if (text.size() == 38) {
    if (text.front() != '{' || text.back() != '}') return std::nullopt;
    text = text.substr(1, 36);
  }
  if (text.size() == 36) {
    for (size_t i = 0; i < 36; ++i) {
      bool sep = i == 8 || i == 13 || i == 18 || i == 23;
      if (sep != (text[i] == '-')) return std::nullopt;
      if (!sep) digits.push_back(text[i]);
    }
  } else if (text.size() == 32) {
    digits = std::string(text);
  } else {
    return std::nullopt;
  }
  std::array<uint8_t, 16> bytes{};
  for (size_t i = 0; i < 32; ++i) {
    char c = digits[i];
    int v = c >= '0' && c <= '9' ? c - '0' : c >= 'a' && c <= 'f' ? c - 'a' + 10 : c >= 'A' && c <= 'F' ? c - 'A' + 10 : -1;
    if (v < 0) return std::nullopt;
    bytes[i / 2] = static_cast<uint8_t>(bytes[i / 2] << 4 | v);
  }
  Guid g;
  g.data1 = uint32_t{bytes[0]} << 24 | uint32_t{bytes[1]} << 16 | uint32_t{bytes[2]} << 8 | bytes[3];
  g.data2 = static_cast<uint16_t>(bytes[4] << 8 | bytes[5]);
  g.data3 = static_cast<uint16_t>(bytes[6] << 8 | bytes[7]);
  for (size_t i = 0; i < 8; ++i) g.data4[i] = bytes[8 + i];
  return g;
}

std::optional<int> CompareVersions(std::string_view a, std::string_view b) {
  auto parse = [](std::string_view v) -> std::optional<std::vector<uint64_t>> {
    std::vector<uint64_t> parts;
    while (true) {
      size_t dot = v.find('.');
      std::string_view part = v.substr(0, dot);
      uint64_t n = 0;
      auto [p, ec] = std::from_chars(part.data(), part.data() + part.size(), n);
      if (part.empty() || ec != std::errc() || p != part.data() + part.size()) return std::nullopt;
      parts.push_back(n);
      if (dot == std::string_view::npos) return parts;
      v.remove_prefix(dot + 1);
    }
  };
  auto pa = parse(a), pb = parse(b);
  if (!pa || !pb) return std::nullopt;
  size_t n = std::max(pa->size(), pb->size());
  for (size_t i = 0; i < n; ++i) {
    uint64_t x = i < pa->size() ? (*pa)[i] : 0, y = i < pb->size() ? (*pb)[i] : 0;
    if (x != y) return x < y ? -1 : 1;
  }
  return 0;
}

}  // namespace kiv::shell::webview

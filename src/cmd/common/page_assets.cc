#include "cmd/common/page_assets.h"

#include <algorithm>
#include <cstdint>
#include <span>
#include <utility>

#include <fmt/format.h>

namespace kiv::cmd {

namespace {

StartupConnect& Record() {
  static StartupConnect record;
  return record;
}

void WriteBody(shell::webview::ResponseWriter& w, std::string_view body) {
  (void)w.Write(std::as_bytes(std::span(body.data(), body.size())));
}

void NotFound(shell::webview::ResponseWriter& w) {
  w.Header()["Content-Type"] = {"text/plain; charset=utf-8"};
  w.Header()["X-Content-Type-Options"] = {"nosniff"};
  w.WriteHeader(404);
  WriteBody(w, "404 page not found\n");
}

// A relative file name: slash-separated elements, none empty, "." or "..".
bool ValidName(std::string_view name) {
  if (name.empty()) return false;
  size_t start = 0;
  for (;;) {
    const size_t slash = name.find('/', start);
    const std::string_view element = name.substr(start, slash == std::string_view::npos ? std::string_view::npos : slash - start);
    if (element.empty() || element == "." || element == "..") return false;
    if (slash == std::string_view::npos) return true;
    start = slash + 1;
  }
}

std::string_view TypeByExtension(std::string_view name) {
  static const std::pair<std::string_view, std::string_view> kTypes[] = {
      {".html", "text/html; charset=utf-8"},  {".htm", "text/html; charset=utf-8"},
      {".js", "text/javascript; charset=utf-8"}, {".mjs", "text/javascript; charset=utf-8"},
      {".css", "text/css; charset=utf-8"},    {".json", "application/json"},
      {".svg", "image/svg+xml"},              {".png", "image/png"},
      {".ico", "image/vnd.microsoft.icon"},   {".jpg", "image/jpeg"},
      {".jpeg", "image/jpeg"},                {".gif", "image/gif"},
      {".webp", "image/webp"},                {".woff", "font/woff"},
      {".woff2", "font/woff2"},               {".ttf", "font/ttf"},
      {".otf", "font/otf"},                   {".wasm", "application/wasm"},
      {".txt", "text/plain; charset=utf-8"},  {".map", "application/json"},
  };
  const size_t slash = name.rfind('/');
  const size_t dot = name.rfind('.');
  if (dot == std::string_view::npos || (slash != std::string_view::npos && dot < slash)) return {};
  std::string ext(name.substr(dot));
  std::transform(ext.begin(), ext.end(), ext.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  for (const auto& [e, type] : kTypes) {
    if (e == ext) return type;
  }
  return {};
}

// The type the content tells, when the name does not.
std::string_view SniffType(std::string_view data) {
  std::string head(data.substr(0, 512));
  size_t i = head.find_first_not_of("\t\n\f\r ");
  std::string lower = i == std::string::npos ? "" : head.substr(i);
  std::transform(lower.begin(), lower.end(), lower.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  if (lower.rfind("<!doctype html", 0) == 0 || lower.rfind("<html", 0) == 0 || lower.rfind("<head", 0) == 0) {
    return "text/html; charset=utf-8";
  }
  if (data.substr(0, 8) == std::string_view("\x89PNG\r\n\x1a\n", 8)) return "image/png";
  if (data.substr(0, 4) == std::string_view("\0\0\1\0", 4)) return "image/x-icon";
  if (data.substr(0, 4) == "wOF2") return "font/woff2";
  if (data.substr(0, 4) == "wOFF") return "font/woff";
  for (unsigned char c : head) {
    if (c < 0x20 && c != '\t' && c != '\n' && c != '\r' && c != '\f' && c != 0x1b) return "application/octet-stream";
  }
  return "text/plain; charset=utf-8";
}

struct ByteRange {
  uint64_t start = 0;
  uint64_t length = 0;
};

// A single "bytes=" range against a size: none for a header to ignore (absent, malformed or
// several ranges); an empty optional inside for an unsatisfiable one.
std::optional<std::optional<ByteRange>> ParseRange(std::string_view header, uint64_t size) {
  if (header.rfind("bytes=", 0) != 0) return std::nullopt;
  std::string_view ranges = header.substr(6);
  if (ranges.find(',') != std::string_view::npos) return std::nullopt;
  auto trim = [](std::string_view s) {
    while (!s.empty() && s.front() == ' ') s.remove_prefix(1);
    while (!s.empty() && s.back() == ' ') s.remove_suffix(1);
    return s;
  };
  ranges = trim(ranges);
  const size_t dash = ranges.find('-');
  if (dash == std::string_view::npos) return std::nullopt;
  auto number = [](std::string_view s) -> std::optional<uint64_t> {
    if (s.empty() || s.size() > 19) return std::nullopt;
    uint64_t v = 0;
    for (char c : s) {
      if (c < '0' || c > '9') return std::nullopt;
      v = v * 10 + static_cast<uint64_t>(c - '0');
    }
    return v;
  };
  const std::string_view first = trim(ranges.substr(0, dash)), last = trim(ranges.substr(dash + 1));
  if (first.empty()) {
    auto suffix = number(last);
    if (!suffix) return std::nullopt;
    if (*suffix == 0 || size == 0) return std::optional<ByteRange>();
    const uint64_t n = std::min(*suffix, size);
    return std::optional<ByteRange>(ByteRange{size - n, n});
  }
  auto start = number(first);
  if (!start) return std::nullopt;
  uint64_t end = size == 0 ? 0 : size - 1;
  if (!last.empty()) {
    auto e = number(last);
    if (!e || *e < *start) return std::nullopt;
    end = std::min(*e, end);
  }
  if (*start >= size) return std::optional<ByteRange>();
  return std::optional<ByteRange>(ByteRange{*start, end - *start + 1});
}

// Writes content the standard way: its type from the name or the content, byte ranges, HEAD
// without the body, no modification time.
void ServeContent(shell::webview::Request& request, std::string_view name, std::string_view data, bool head) {
  shell::webview::ResponseWriter& w = request.Response();
  std::string_view type = TypeByExtension(name);
  if (type.empty()) type = SniffType(data);
  w.Header()["Content-Type"] = {std::string(type)};
  w.Header()["Accept-Ranges"] = {"bytes"};
  std::string range_header;
  if (auto headers = request.Header()) {
    if (auto it = headers->find("Range"); it != headers->end() && !it->second.empty()) range_header = it->second.front();
  }
  std::string_view body = data;
  int code = 200;
  if (!range_header.empty()) {
    if (auto range = ParseRange(range_header, data.size())) {
      if (!*range) {
        w.Header()["Content-Range"] = {fmt::format("bytes */{}", data.size())};
        w.Header()["Content-Type"] = {"text/plain; charset=utf-8"};
        w.WriteHeader(416);
        if (!head) WriteBody(w, "invalid range: failed to overlap\n");
        return;
      }
      const ByteRange r = **range;
      body = data.substr(r.start, r.length);
      code = 206;
      w.Header()["Content-Range"] = {fmt::format("bytes {}-{}/{}", r.start, r.start + r.length - 1, data.size())};
    }
  }
  w.Header()["Content-Length"] = {std::to_string(body.size())};
  w.WriteHeader(code);
  if (!head) WriteBody(w, body);
}

std::string Replace(std::string text, std::string_view from, std::string_view to) {
  for (size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size())) {
    text.replace(at, from.size(), to);
  }
  return text;
}

// A JSON string as the common encoders write it, with <, >, & and U+2028/U+2029 as \u escapes
// and invalid UTF-8 as U+FFFD.
std::string JsonString(std::string_view s) {
  std::string out = "\"";
  for (size_t i = 0; i < s.size();) {
    const auto c = static_cast<unsigned char>(s[i]);
    if (c < 0x80) {
      switch (c) {
        case '"': out += "\\\""; break;
        case '\\': out += "\\\\"; break;
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        case '\t': out += "\\t"; break;
        case '<': out += "\\u003c"; break;
        case '>': out += "\\u003e"; break;
        case '&': out += "\\u0026"; break;
        default:
          if (c < 0x20) {
            out += fmt::format("\\u{:04x}", c);
          } else {
            out.push_back(static_cast<char>(c));
          }
      }
      ++i;
      continue;
    }
    size_t n = c >= 0xF0 && c <= 0xF4 ? 4 : c >= 0xE0 ? 3 : c >= 0xC2 && c < 0xE0 ? 2 : 0;
    bool ok = n != 0 && i + n <= s.size();
    uint32_t cp = ok ? (c & (0x7F >> n)) : 0;
    for (size_t k = 1; ok && k < n; ++k) {
      const auto cc = static_cast<unsigned char>(s[i + k]);
      if ((cc & 0xC0) != 0x80) ok = false;
      cp = (cp << 6) | (cc & 0x3F);
    }
    if (ok && ((n == 3 && (cp < 0x800 || (cp >= 0xD800 && cp <= 0xDFFF))) || (n == 4 && (cp < 0x10000 || cp > 0x10FFFF)))) ok = false;
    if (!ok) {
      out += "\\ufffd";
      ++i;
      continue;
    }
    if (cp == 0x2028 || cp == 0x2029) {
      out += fmt::format("\\u{:04x}", cp);
    } else {
      out.append(s.substr(i, n));
    }
    i += n;
  }
  out += "\"";
  return out;
}

int FromHex(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

std::string HtmlEscape(std::string_view s) {
  std::string out;
  for (char c : s) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '\'': out += "&#39;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '"': out += "&#34;"; break;
      default: out.push_back(c);
    }
  }
  return out;
}

void SetStartupConnect(StartupConnect record) { Record() = std::move(record); }
const StartupConnect& StartupConnectRecord() { return Record(); }

Result<AssetFolder> AssetFolder::Embedded(const contract::contractset::EmbeddedFile* files, size_t count,
                                          std::string_view folder) {
  const std::string prefix = std::string(folder) + "/";
  auto map = std::make_shared<std::map<std::string, std::string_view, std::less<>>>();
  for (size_t i = 0; i < count; ++i) {
    std::string_view path = files[i].path;
    if (path.rfind(prefix, 0) == 0) map->emplace(std::string(path.substr(prefix.size())), std::string_view(files[i].data, files[i].size));
  }
  if (map->empty()) return Fail(Error::New(fmt::format("open {}: file does not exist", folder)));
  AssetFolder out;
  out.files_ = std::move(map);
  return out;
}

AssetFolder AssetFolder::Of(std::map<std::string, std::string> files) {
  AssetFolder out;
  auto owned = std::make_shared<const std::map<std::string, std::string>>(std::move(files));
  auto map = std::make_shared<std::map<std::string, std::string_view, std::less<>>>();
  for (const auto& [path, data] : *owned) map->emplace(path, data);
  out.owned_ = std::move(owned);
  out.files_ = std::move(map);
  return out;
}

std::optional<std::string_view> AssetFolder::Read(std::string_view path) const {
  if (!files_) return std::nullopt;
  auto it = files_->find(path);
  if (it == files_->end()) return std::nullopt;
  return it->second;
}

std::string TerminalOrigins(const std::vector<std::string>& origins) {
  if (origins.empty() || origins.size() > 2) return "'none'";
  constexpr std::string_view kPrefix = "ws://127.0.0.1:";
  for (const std::string& origin : origins) {
    if (origin.rfind(kPrefix, 0) != 0) return "'none'";
    const std::string_view port = std::string_view(origin).substr(kPrefix.size());
    if (port.empty() || port.size() > 5 || port.front() == '0') return "'none'";
    uint32_t value = 0;
    for (char c : port) {
      if (c < '0' || c > '9') return "'none'";
      value = value * 10 + static_cast<uint32_t>(c - '0');
    }
    if (value < 1 || value > 65535) return "'none'";
  }
  if (origins.size() == 2 && origins[0] != origins[1]) return origins[0] + " " + origins[1];
  return origins[0];
}

std::string NormalizePlatform(std::string_view platform) {
  if (platform == "darwin") return "macos";
  for (std::string_view known : {"windows", "linux", "macos", "ios", "android"}) {
    if (platform == known) return std::string(known);
  }
  return "linux";
}

std::string StartupConnectElement(const StartupConnect& record) {
  if (record.Target.empty() && record.Message.empty()) return {};
  const std::string json = "{\"target\":" + JsonString(record.Target) + ",\"message\":" + JsonString(record.Message) +
                           ",\"nonce\":" + JsonString(record.Nonce) + "}";
  return "<meta name=\"kiv-startup-connect\" content=\"" + HtmlEscape(json) + "\">";
}

std::string RequestPath(std::string_view url) {
  std::string_view rest = url;
  if (const size_t scheme = rest.find("://"); scheme != std::string_view::npos) {
    rest.remove_prefix(scheme + 3);
    const size_t slash = rest.find('/');
    rest = slash == std::string_view::npos ? std::string_view() : rest.substr(slash);
  }
  if (const size_t end = rest.find_first_of("?#"); end != std::string_view::npos) rest = rest.substr(0, end);
  std::string out;
  for (size_t i = 0; i < rest.size(); ++i) {
    if (rest[i] == '%' && i + 2 < rest.size()) {
      const int hi = FromHex(rest[i + 1]), lo = FromHex(rest[i + 2]);
      if (hi >= 0 && lo >= 0) {
        out.push_back(static_cast<char>(hi * 16 + lo));
        i += 2;
        continue;
      }
    }
    out.push_back(rest[i]);
  }
  return out.empty() ? "/" : out;
}

AssetHandler assetHandler(AssetFolder folder, std::string_view platform, const std::vector<std::string>& origins) {
  return [folder = std::move(folder), platform = NormalizePlatform(platform),
          origins = TerminalOrigins(origins)](shell::webview::Request& request) {
    shell::webview::ResponseWriter& w = request.Response();
    const std::string method = request.Method().value_or("");
    if (method != "GET" && method != "HEAD") {
      w.WriteHeader(405);
      return;
    }
    std::string path = RequestPath(request.URL().value_or(""));
    path.erase(0, 1);
    if (path.empty()) path = "host.html";
    if (path != "host.html" && path.rfind("assets/", 0) != 0) return NotFound(w);
    if (!ValidName(path)) return NotFound(w);
    auto data = folder.Read(path);
    if (!data) return NotFound(w);
    std::string page;
    std::string_view content = *data;
    if (path == "host.html") {
      page = Replace(std::string(*data), "__KIV_PLATFORM__", platform);
      page = Replace(std::move(page), "__KIV_TERMINAL_ORIGIN__", origins);
      const std::string element = StartupConnectElement(StartupConnectRecord());
      if (!element.empty()) {
        if (const size_t head = page.find("</head>"); head != std::string::npos) page.insert(head, element);
      }
      content = page;
    }
    w.Header()["X-Content-Type-Options"] = {"nosniff"};
    w.Header()["Cache-Control"] = {"no-store"};
    w.Header()["Referrer-Policy"] = {"no-referrer"};
    ServeContent(request, path, content, method == "HEAD");
  };
}

AssetHandler hostPreviewAssetHandler(AssetFolder folder) {
  AssetHandler client = assetHandler(folder, "windows", {});
  return [folder = std::move(folder), client = std::move(client)](shell::webview::Request& request) {
    const std::string path = RequestPath(request.URL().value_or(""));
    if (path != "/" && path != "/host.html") return client(request);
    shell::webview::ResponseWriter& w = request.Response();
    auto data = folder.Read("host-preview.html");
    if (!data) return NotFound(w);
    w.Header()["Content-Type"] = {"text/html; charset=utf-8"};
    w.Header()["Cache-Control"] = {"no-store"};
    w.Header()["X-Content-Type-Options"] = {"nosniff"};
    w.WriteHeader(200);
    WriteBody(w, *data);
  };
}

}  // namespace kiv::cmd

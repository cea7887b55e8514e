#include "clients/nativeconnect/origins.h"

#include <array>
#include <optional>
#include <utility>

namespace kiv::clients::nativeconnect {
namespace {

struct Row {
  std::string_view target;
  ProductOrigin origin;
};

ProductOrigin Origin(std::string document, std::string carrier) {
  std::string socket = document.substr(0, document.size() - 1);
  return ProductOrigin{std::move(document), std::move(socket), std::move(carrier)};
}

const std::array<Row, 5>& Table() {
  static const std::array<Row, 5> rows{{
      {"darwin", Origin("dravo://dravo/", "webkit-message-handler")},
      {"windows", Origin("http://" + std::string(kVirtualOriginHost) + "/", "webview2-top-document")},
      {"linux", Origin("dravo://localhost/", "webkit6-web-process-extension")},
      {"ios", Origin("dravo://localhost/", "webkit-message-handler")},
      {"android", Origin("https://" + std::string(kVirtualOriginHost) + "/", "android-document-start")},
  }};
  return rows;
}

struct ParsedURL {
  std::string_view scheme;
  std::string_view host;  // with port
  std::string_view path;
  bool has_user = false;
  bool has_query = false;
};

bool SchemeChar(char c, bool first) {
  const bool alpha = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
  return first ? alpha : alpha || (c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.';
}

// scheme "://" authority path ["?" query] ["#" fragment]; no control characters or spaces.
std::optional<ParsedURL> Parse(std::string_view url) {
  for (char c : url) {
    if (static_cast<unsigned char>(c) <= 0x20 || c == 0x7f) return std::nullopt;
  }
  ParsedURL out;
  const std::size_t colon = url.find(':');
  if (colon == std::string_view::npos || colon == 0) return std::nullopt;
  for (std::size_t i = 0; i < colon; ++i) {
    if (!SchemeChar(url[i], i == 0)) return std::nullopt;
  }
  out.scheme = url.substr(0, colon);
  std::string_view rest = url.substr(colon + 1);
  if (const std::size_t hash = rest.find('#'); hash != std::string_view::npos) rest = rest.substr(0, hash);
  if (const std::size_t q = rest.find('?'); q != std::string_view::npos) {
    out.has_query = true;
    rest = rest.substr(0, q);
  }
  if (!rest.starts_with("//")) return std::nullopt;
  rest.remove_prefix(2);
  const std::size_t slash = rest.find('/');
  std::string_view authority = rest.substr(0, slash);
  out.path = slash == std::string_view::npos ? std::string_view() : rest.substr(slash);
  if (const std::size_t at = authority.rfind('@'); at != std::string_view::npos) {
    out.has_user = true;
    authority = authority.substr(at + 1);
  }
  out.host = authority;
  return out;
}

}  // namespace

const Error& ErrUnsupportedProductDocumentTarget() {
  static const Error err = Error::New("unsupported product document target");
  return err;
}

const Error& ErrInvalidProductDocumentURL() {
  static const Error err = Error::New("invalid product document URL");
  return err;
}

bool ProductOrigin::MatchesDocumentURL(std::string_view candidate) const {
  if (DocumentURL.empty()) return false;
  const auto c = Parse(candidate);
  if (!c || c->scheme.empty() || c->has_user || c->has_query || c->path != "/") return false;
  const auto d = Parse(DocumentURL);
  if (!d) return false;
  return c->scheme == d->scheme && c->host == d->host;
}

Result<ProductOrigin> ProductOriginForTarget(std::string_view target) {
  for (const Row& row : Table()) {
    if (row.target == target) return row.origin;
  }
  return Fail(ErrUnsupportedProductDocumentTarget());
}

Result<ProductOrigin> ProductOriginForDocumentURL(std::string_view url) {
  for (std::string_view target : {"darwin", "linux", "windows", "android"}) {
    auto row = ProductOriginForTarget(target);
    if (row && row->DocumentURL == url) return row;
  }
  return Fail(ErrInvalidProductDocumentURL());
}

}  // namespace kiv::clients::nativeconnect

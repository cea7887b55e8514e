#include "clients/nativeconnect/bootstrap.h"

#include <cstdio>
#include <map>
#include <utility>

#include "base/crypto/crypto.h"
#include "base/encoding/encoding.h"
#include "base/json/json.h"
#include "contract/contractset/embedded.h"

namespace kiv::clients::nativeconnect {
namespace internal {
using ::kiv::contract::contractset::EmbeddedFile;
extern const EmbeddedFile kEmbeddedFiles[];
extern const std::size_t kEmbeddedFileCount;
}  // namespace internal
namespace {

Error Plain(const char* text) { return Error::New(text); }

std::string_view FixedScript() {
  return ::kiv::contract::contractset::EmbeddedFileData(internal::kEmbeddedFiles, internal::kEmbeddedFileCount,
                                                        "product-bootstrap.js");
}

// A double-quoted JavaScript string literal: the quote, the backslash and control characters
// escaped.
std::string Literal(std::string_view s) {
  std::string out = "\"";
  for (unsigned char ch : s) {
    if (ch == '"' || ch == '\\') {
      out += '\\';
      out += static_cast<char>(ch);
    } else if (ch < 0x20 || ch == 0x7f) {
      char buf[8];
      std::snprintf(buf, sizeof buf, "\\u%04x", ch);
      out += buf;
    } else {
      out += static_cast<char>(ch);
    }
  }
  return out + "\"";
}

bool CanonicalBase64(std::string_view text, std::size_t size) {
  auto bytes = encoding::Base64Decode(text);
  return bytes && bytes->size() == size && encoding::Base64Encode(*bytes) == text;
}

// Replaces the one occurrence of `mark`; false when it does not occur exactly once.
bool FillOnce(std::string& script, std::string_view mark, std::string_view value) {
  const std::size_t at = script.find(mark);
  if (at == std::string::npos || script.find(mark, at + mark.size()) != std::string::npos) return false;
  script.replace(at, mark.size(), value);
  return true;
}

Result<std::string> CarrierPreamble(const NativeCarrier& carrier) {
  if (carrier == "webview2-top-document") {
    return std::string(
        "var webview = G.chrome && G.chrome.webview;\n"
        "  if (!webview || typeof webview.postMessage !== 'function') return;\n"
        "  var webviewPost = webview.postMessage;\n"
        "  post = function (m) { apply(webviewPost, webview, [m]); };");
  }
  if (carrier == "webkit-message-handler") {
    return std::string(
        "var handler = G.webkit && G.webkit.messageHandlers && G.webkit.messageHandlers.kivC3;\n"
        "  if (!handler || typeof handler.postMessage !== 'function') return;\n"
        "  var handlerPost = handler.postMessage;\n"
        "  post = function (m) { apply(handlerPost, handler, [m]); };");
  }
  if (carrier == "webkit6-web-process-extension" || carrier == "android-document-start") {
    return std::string(
        "var nativePost = G.kivC3NativePost;\n"
        "  if (typeof nativePost !== 'function') return;\n"
        "  post = function (m) { apply(nativePost, G, [m]); };");
  }
  return Fail(ErrUnsupportedProductBootstrapCarrier());
}

constexpr std::string_view kBridge = R"((function () {
    if (typeof SetTimeoutF !== 'function' || typeof ClearTimeoutF !== 'function') return;
    var windowPending = new M(), counter = 0;
    var METHOD_NAMES = {7: 1, 13: 1, 41: 1};
    sessionWindow = function (method, windowName, args) {
      if (!isSafeInteger(method) || !has(METHOD_NAMES, S(method)) || windowName !== '' || args !== null) {
        return rejected('window operation rejected');
      }
      if (apply(mapSize, windowPending, []) >= 4) return rejected('window operation pending');
      counter += 1;
      var id = 'window-' + counter;
      return new PromiseC(function (resolve, reject) {
        var timer = SetTimeoutF(function () {
          if (apply(mapDelete, windowPending, [id])) reject(new ErrorC('window operation deadline'));
        }, 4000);
        apply(mapSet, windowPending, [id, {resolve: resolve, reject: reject, timer: timer}]);
        try {
          post('kiv-connect:session-window-v1:' + stringifyJSON({id: id, method: method}));
        } catch (e) {
          apply(mapDelete, windowPending, [id]);
          ClearTimeoutF(timer);
          reject(new ErrorC('window operation rejected'));
        }
      });
    };
    define('__KIV_SESSION_WINDOW_SETTLE__', function (r) {
      if (!isObject(r) || typeof r.id !== 'string' || !apply(mapHas, windowPending, [r.id])) return;
      var w = apply(mapGet, windowPending, [r.id]);
      apply(mapDelete, windowPending, [r.id]);
      ClearTimeoutF(w.timer);
      if (r.ok === true && typeof r.value === 'boolean') w.resolve(r.value);
      else w.reject(new ErrorC('window operation rejected'));
    });
  })();)";

constexpr std::string_view kWorkspaceFilter =
    "var eventFilter = function (endpoint, p) {\n"
    "    return endpoint !== 'desktopWorkspaceAcceptance' || (p.messageType === 'event' &&\n"
    "           (p.event === 'workspace.acceptance.offer' || p.event === 'workspace.acceptance.withdrawal'));\n"
    "  };";

}  // namespace

const Error& ErrInvalidBootstrapPublicKey() {
  static const Error err = Plain("invalid bootstrap public key");
  return err;
}
const Error& ErrInvalidProductBootstrapIdentity() {
  static const Error err = Plain("invalid product bootstrap identity");
  return err;
}
const Error& ErrUnsupportedProductBootstrapCarrier() {
  static const Error err = Plain("unsupported product bootstrap carrier");
  return err;
}
const Error& ErrInvalidProductCatalog() {
  static const Error err = Plain("invalid product catalog");
  return err;
}
const Error& ErrUnsupportedWorkspaceBootstrapFamily() {
  static const Error err = Plain("unsupported workspace bootstrap family");
  return err;
}
const Error& ErrWorkspaceBootstrapRouteUnavailable() {
  static const Error err = Plain("workspace bootstrap route unavailable");
  return err;
}
const Error& ErrProductBootstrapSize() {
  static const Error err = Plain("product bootstrap size");
  return err;
}

const Error& ErrNativeDocumentCatalogMismatch() {
  static const Error err = Plain("native document catalog mismatch");
  return err;
}

Bytes KeyCheckMessage(std::uint16_t version) {
  constexpr std::string_view kTag = "KIV-C3-KEY-CHECK";
  Bytes out(AsBytes(kTag).begin(), AsBytes(kTag).end());
  out.push_back(std::byte{0});
  out.push_back(static_cast<std::byte>(version >> 8));
  out.push_back(static_cast<std::byte>(version & 0xFF));
  return out;
}

Result<std::string> productBootstrapSourceForOrigin(const ProductOrigin& origin, const NativeCatalog* catalog,
                                                    const DocumentBootstrap& b) {
  if (!CanonicalBase64(b.PublicKeyBase64, 32) || !CanonicalBase64(b.key_check_signature_base64, 64)) {
    return Fail(ErrInvalidBootstrapPublicKey());
  }
  if (catalog == nullptr || (catalog->Version() != 2 && catalog->Version() != 3) || b.ContextID.empty() ||
      b.ProcessGeneration == 0 || b.ContextGeneration == 0 || b.SubscriptionGeneration == 0 ||
      b.DocumentURL != origin.DocumentURL) {
    return Fail(ErrInvalidProductBootstrapIdentity());
  }
  // The key check must be the document key's own signature at the catalogue's version: the page
  // takes the key only once it verifies this signature, so a script never carries one it refuses.
  {
    const auto key = encoding::Base64Decode(b.PublicKeyBase64);
    const auto signature = encoding::Base64Decode(b.key_check_signature_base64);
    if (!key || !signature ||
        !crypto::Ed25519Verify(*key, KeyCheckMessage(static_cast<std::uint16_t>(catalog->Version())), *signature)) {
      return Fail(ErrInvalidBootstrapPublicKey());
    }
  }
  auto carrier = CarrierPreamble(origin.Carrier);
  if (!carrier) return Fail(carrier.error());
  const std::map<std::string, std::string> ready = catalog->ReadyCompanionDigests();

  json::Object table;
  auto add = [&](const Method& m, bool direct) {
    table.push_back({std::to_string(m.ID), json::Value(json::Object{{"command", json::Value(std::string(m.Command))},
                                                                    {"method", json::Value(std::string(m.Name))},
                                                                    {"direct", json::Value(direct)}})});
  };
  for (const Method& m : catalog->Methods()) add(m, false);
  for (const Method& m : catalog->CompanionRows()) {
    const auto owner = catalog->CompanionOwner(m.ID);
    if (owner && ready.contains(*owner)) add(m, false);
  }
  for (const Method& m : catalog->DirectMethods()) add(m, true);
  json::WriteOptions js;
  js.escape_line_separators = true;
  const std::string methods = json::Encode(json::Value(std::move(table)), js);

  std::string script(FixedScript());
  if (script.empty()) return Fail(ErrInvalidProductCatalog());
  const bool filled = FillOnce(script, "/*@VERSION@*/0", std::to_string(catalog->Version())) &&
                      FillOnce(script, "/*@CONTEXT_ID@*/''", Literal(b.ContextID)) &&
                      FillOnce(script, "/*@PROCESS_GENERATION@*/0", std::to_string(b.ProcessGeneration)) &&
                      FillOnce(script, "/*@CONTEXT_GENERATION@*/0", std::to_string(b.ContextGeneration)) &&
                      FillOnce(script, "/*@SUBSCRIPTION_GENERATION@*/0", std::to_string(b.SubscriptionGeneration)) &&
                      FillOnce(script, "/*@DOCUMENT_URL@*/''", Literal(b.DocumentURL)) &&
                      FillOnce(script, "/*@CATALOG_DIGEST@*/''", Literal(catalog->Digest())) &&
                      FillOnce(script, "/*@PUBLIC_KEY@*/''", Literal(b.PublicKeyBase64)) &&
                      FillOnce(script, "/*@KEY_CHECK@*/''", Literal(b.key_check_signature_base64)) &&
                      FillOnce(script, "/*@METHODS@*/{}", methods) && FillOnce(script, "/*@CARRIER@*/", *carrier);
  if (!filled) return Fail(ErrInvalidProductCatalog());

  // Variant parts: vault members (fixed: never qualified), the session-window bridge, the
  // workspace acceptance route, the companions, the AI limits.
  const bool bridge = origin.Carrier == "webview2-top-document" || origin.Carrier == "webkit6-web-process-extension" ||
                      (origin.Carrier == "webkit-message-handler" && origin.DocumentURL == "dravo://dravo/");
  if (!FillOnce(script, "/*@BRIDGE@*/", bridge ? kBridge : "")) return Fail(ErrInvalidProductCatalog());
  const std::uint8_t family = catalog->workspace_family();
  if (family > 2) return Fail(ErrUnsupportedWorkspaceBootstrapFamily());
  const bool workspace = family != 0;
  if (!FillOnce(script, "/*@WORKSPACE_ROUTE@*/",
                workspace ? "routes.desktopWorkspaceAcceptance = 'desktop.workspace';" : "") ||
      !FillOnce(script, "/*@EVENT_FILTER@*/", workspace ? kWorkspaceFilter : "")) {
    return Fail(ErrWorkspaceBootstrapRouteUnavailable());
  }
  std::string variants;
  if (!ready.empty()) {
    json::Object names;
    for (const auto& [name, digest] : ready) names.push_back({name, json::Value(std::string(digest))});
    variants += "companions = freeze(" + json::Encode(json::Value(std::move(names)), js) + ");\n  ";
  }
  if (catalog->isAI()) {
    variants +=
        "limits.argument = 43692;\n  limits.command = 32768;\n  limits.reply = 786432;\n  routes.tasks = 'tasks';";
  }
  if (!FillOnce(script, "/*@VARIANTS@*/", variants)) return Fail(ErrInvalidProductCatalog());
  if (script.size() > kMaxBootstrapBytes) return Fail(ErrProductBootstrapSize());
  return script;
}

Result<std::string> ProductBootstrapSourceForTarget(std::string_view target, const NativeCatalog* catalog,
                                                    const DocumentBootstrap& bootstrap) {
  auto origin = ProductOriginForTarget(target);
  if (!origin || origin->DocumentURL != bootstrap.DocumentURL) return Fail(ErrInvalidProductBootstrapIdentity());
  return productBootstrapSourceForOrigin(*origin, catalog, bootstrap);
}

Result<std::string> ProductBootstrapSource(const DocumentBootstrap& bootstrap, const NativeCatalog* catalog) {
  auto origin = ProductOriginForDocumentURL(bootstrap.DocumentURL);
  if (!origin) return Fail(ErrInvalidProductBootstrapIdentity());
  return productBootstrapSourceForOrigin(*origin, catalog, bootstrap);
}

Result<std::string> ProductDocumentBootstrap(const NativeCatalog* catalog, std::string_view target,
                                             std::string_view expected_digest, const DocumentBootstrap& bootstrap) {
  if (catalog == nullptr || expected_digest.empty() || expected_digest != catalog->Digest()) {
    return Fail(ErrNativeDocumentCatalogMismatch());
  }
  if (!target.empty()) return ProductBootstrapSourceForTarget(target, catalog, bootstrap);
  return ProductBootstrapSource(bootstrap, catalog);
}

}  // namespace kiv::clients::nativeconnect

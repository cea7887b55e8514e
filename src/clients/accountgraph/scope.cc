#include "clients/accountgraph/scope.h"

#include <unicode/uchar.h>
#include <unicode/utf8.h>

#include "base/crypto/crypto.h"
#include "base/encoding/encoding.h"
#include "clients/accountgraph/graph.h"
#include "clients/accountgraph/records.h"
#include "platform/pinned/pinned.h"

namespace kiv::clients::accountgraph {

KIV_DEFINE_SENTINEL(ErrInvalidScopeContext, "invalid managed scope context")
KIV_DEFINE_SENTINEL(ErrInvalidAccountNamespace, "invalid account storage namespace")

namespace {

bool Absolute(std::string_view path) { return !path.empty() && path[0] == '/'; }

Result<std::string> managedRoot(std::string_view data_root) {
  if (!Absolute(data_root)) return Fail(ErrInvalidScopeContext());
  std::string root = platform::CleanPath(std::string(data_root));
  return root == "/" ? "/store-v2" : root + "/store-v2";
}

Result<std::string> privatePath(std::string_view root, std::string_view relative) {
  if (!Absolute(root)) return Fail(ErrInvalidAccountNamespace());
  std::string clean_root = platform::CleanPath(std::string(root));
  std::string joined = platform::CleanPath(clean_root + "/" + std::string(relative));
  std::string prefix = clean_root == "/" ? "/" : clean_root + "/";
  // The result must lie strictly inside the root.
  if (joined.size() <= prefix.size() || joined.compare(0, prefix.size(), prefix) != 0) {
    return Fail(ErrInvalidAccountNamespace());
  }
  return joined;
}

std::string deriveScope(ByteView secret, std::string_view message) {
  crypto::Sha256Digest mac =
      crypto::HmacSha256(secret, ByteView(reinterpret_cast<const std::byte*>(message.data()), message.size()));
  return encoding::HexEncode(ByteView(mac));
}

}  // namespace

std::string UnicodeLower(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  const auto* s = reinterpret_cast<const uint8_t*>(text.data());
  int32_t length = static_cast<int32_t>(text.size());
  int32_t i = 0;
  while (i < length) {
    UChar32 c;
    U8_NEXT(s, i, length, c);
    if (c < 0) c = 0xFFFD;
    UChar32 lower = u_tolower(c);
    uint8_t buf[U8_MAX_LENGTH];
    int32_t n = 0;
    U8_APPEND_UNSAFE(buf, n, lower);
    out.append(reinterpret_cast<const char*>(buf), static_cast<std::size_t>(n));
  }
  return out;
}

Result<std::string> AccountPath(std::string_view store_root, std::string_view scope_key) {
  if (!ValidScopeKey(scope_key)) return Fail(ErrInvalidAccountNamespace());
  return privatePath(store_root, "accounts/" + std::string(scope_key) + ".vault");
}

Result<LocalContext> NewLocalContext(std::string_view data_root, ByteView install_secret) {
  Result<std::string> root = managedRoot(data_root);
  if (!root || install_secret.empty()) return Fail(ErrInvalidScopeContext());
  static constexpr char kLabel[] = "KIV-scope-v2-local";  // and its terminating zero byte
  std::string key = deriveScope(install_secret, std::string_view(kLabel, sizeof(kLabel)));
  Result<std::string> path = privatePath(*root, "local.vault");
  if (!path) return Fail(ErrInvalidScopeContext());
  scopeContext c;
  c.kind = std::string(kScopeLocal);
  c.scopeKey = key;
  c.path = *path;
  return LocalContext(std::move(c));
}

Result<AccountContext> NewAccountContext(std::string_view data_root, ByteView install_secret,
                                         std::string_view tenant_id, std::string_view object_id,
                                         std::uint64_t lifecycle_epoch) {
  Result<std::string> root = managedRoot(data_root);
  if (!root || install_secret.empty() || tenant_id.empty() || object_id.empty()) {
    return Fail(ErrInvalidScopeContext());
  }
  constexpr std::string_view kRefused(":\0", 2);
  if (tenant_id.find_first_of(kRefused) != std::string_view::npos ||
      object_id.find_first_of(kRefused) != std::string_view::npos || lifecycle_epoch > kMaxJsonInteger) {
    return Fail(ErrInvalidScopeContext());
  }
  std::string principal = UnicodeLower(tenant_id) + ":" + UnicodeLower(object_id);
  std::string message = std::string("KIV-scope-v2", 12) + std::string(1, '\0') + principal;
  std::string key = deriveScope(install_secret, message);
  Result<std::string> path = AccountPath(*root, key);
  if (!path) return Fail(ErrInvalidScopeContext());
  scopeContext c;
  c.kind = std::string(kScopeAccount);
  c.scopeKey = key;
  c.path = *path;
  c.accountPrincipal = principal;
  c.epoch = lifecycle_epoch;
  return AccountContext(std::move(c));
}

}  // namespace kiv::clients::accountgraph

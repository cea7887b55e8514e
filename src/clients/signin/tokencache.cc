#include "clients/signin/tokencache.h"

#include <cstdlib>
#include <string_view>

#include "clients/signin/errors.h"
#include "platform/pinned/pinned.h"
#include "platform/roots/roots.h"

namespace kiv::clients::signin {

std::string CleanRooted(std::string_view path) { return platform::CleanPath("/" + std::string(path)); }

Result<std::string> KivConnectWindowsRoot() {
  if (const char* env = std::getenv("KIV_REMOTE_DATA_DIR"); env && *env) {
    std::string_view dir(env);
    if (dir.front() != '/' || dir.find('\0') != std::string_view::npos) return Fail(ErrCustodyUnavailable());
    return CleanRooted(dir);
  }
  const Result<platform::Roots>& roots = platform::ProcessRoots();
  if (!roots) return Fail(ErrCustodyUnavailable().Because(roots.error()));
  Result<std::string> local = roots->LocalAppData();
  if (!local || local->empty() || local->front() != '/') return Fail(ErrCustodyUnavailable());
  return CleanRooted(*local + "/KivConnect");
}

Result<std::string> KivConnectWindowsIdentityDir() {
  Result<std::string> root = KivConnectWindowsRoot();
  if (!root) return Fail(root.error());
  return *root == "/" ? "/identity" : *root + "/identity";
}

Status sealedTokenCache::Replace(const Context& ctx, CacheUnmarshaler& unmarshaler) {
  if (Status s = ctx.Check(); !s) return s;
  std::lock_guard<std::mutex> hold(mu_);
  Result<BlobRead> read = blob_->Read();
  if (!read) return Fail(ErrCustodyUnavailable().Because(read.error()));
  if (!read->exists) return Ok();
  Status loaded = unmarshaler.Unmarshal(read->plaintext.View());
  read->plaintext.Wipe();
  if (!loaded) return Fail(ErrCustodyUnavailable().Because(loaded.error()));
  return Ok();
}

Status sealedTokenCache::Export(const Context& ctx, CacheMarshaler& marshaler) {
  if (Status s = ctx.Check(); !s) return s;
  Result<Secret> bytes = marshaler.Marshal();
  if (!bytes) return Fail(bytes.error());
  Status written = Ok();
  {
    std::lock_guard<std::mutex> hold(mu_);
    written = blob_->Write(bytes->View());
  }
  bytes->Wipe();
  return written;
}

Result<std::unique_ptr<sealedTokenCache>> SealedTokenCacheIn(const std::string& identity_dir,
                                                              platform::DataProtection protection) {
  Result<std::unique_ptr<DPAPIBlobFile>> blob =
      DPAPIBlobFile::New(identity_dir + "/" + std::string(kTokenCacheFileName), std::string(kTokenCacheLabel),
                         std::move(protection));
  if (!blob) return Fail(blob.error());
  return std::make_unique<sealedTokenCache>(std::move(*blob));
}

Result<std::unique_ptr<sealedTokenCache>> newSealedTokenCache(platform::DataProtection protection) {
  Result<std::string> dir = KivConnectWindowsIdentityDir();
  if (!dir) return Fail(dir.error());
  return SealedTokenCacheIn(*dir, std::move(protection));
}

}  // namespace kiv::clients::signin

// The sealed token cache: the library's serialised token cache kept in one file per user and data
// root, "<data root>/identity/token-cache.v1", sealed with the user-scoped data protection under
// the purpose label "tokencache", so that sign-in survives a restart and no other user can read
// the tokens. The program never parses the plaintext; its form is the library's.
#pragma once

#include <memory>
#include <mutex>
#include <string>

#include "base/bytes/bytes.h"
#include "base/context/context.h"
#include "base/error/error.h"
#include "base/secret/secret.h"
#include "clients/vault/dpapiblob/dpapiblob.h"
#include "platform/dataprotection/dataprotection.h"

namespace kiv::clients::signin {

// The client's data root: KIV_REMOTE_DATA_DIR when set (it must be absolute; it is cleaned), else
// the user's local application data folder followed by "KivConnect"; otherwise
// ErrCustodyUnavailable.
// A path made absolute under "/" and cleaned lexically: "a//b/./c/" and "/a/b/c" both give "/a/b/c".
std::string CleanRooted(std::string_view path);
Result<std::string> KivConnectWindowsRoot();
// The data root followed by "identity"; the data root's error passes through.
Result<std::string> KivConnectWindowsIdentityDir();

// The sealed file itself lives with the vault's private files, where the device key reads its
// roots from it too; sign-in keeps its names.
using vault::dpapiblob::BlobRead;
using vault::dpapiblob::DPAPIBlobFile;
using vault::dpapiblob::kBlobReadLimit;
using vault::dpapiblob::sealedBlob;

inline constexpr std::string_view kTokenCacheLabel = "tokencache";
inline constexpr std::string_view kTokenCacheFileName = "token-cache.v1";

// The library's side of the cache: it loads the stored bytes, and hands over its own.
class CacheUnmarshaler {
 public:
  virtual ~CacheUnmarshaler() = default;
  virtual Status Unmarshal(ByteView bytes) = 0;
};
class CacheMarshaler {
 public:
  virtual ~CacheMarshaler() = default;
  virtual Result<Secret> Marshal() = 0;
};

class sealedTokenCache {
 public:
  explicit sealedTokenCache(std::unique_ptr<sealedBlob> blob) : blob_(std::move(blob)) {}

  // Loads the stored cache into the library: nothing when there is no file; a read, unsealing or
  // unmarshaling failure is ErrCustodyUnavailable. A context that has ended returns its error
  // without touching the file.
  Status Replace(const Context& ctx, CacheUnmarshaler& unmarshaler);
  // Stores the library's cache; a marshaler failure is returned unchanged and nothing is written.
  Status Export(const Context& ctx, CacheMarshaler& marshaler);

 private:
  std::mutex mu_;
  std::unique_ptr<sealedBlob> blob_;
};

// The cache over "<identity folder>/token-cache.v1" with the production label.
Result<std::unique_ptr<sealedTokenCache>> newSealedTokenCache(platform::DataProtection protection);
// The same under another identity folder (the update probe's fixtures).
Result<std::unique_ptr<sealedTokenCache>> SealedTokenCacheIn(const std::string& identity_dir,
                                                              platform::DataProtection protection);

}  // namespace kiv::clients::signin

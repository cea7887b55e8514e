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
#include "platform/dataprotection/dataprotection.h"

namespace kiv::clients::signin {

// The client's data root: KIV_REMOTE_DATA_DIR when set (it must be absolute; it is cleaned), else
// the user's local application data folder followed by "KivConnect"; otherwise
// ErrCustodyUnavailable.
Result<std::string> KivConnectWindowsRoot();
// The data root followed by "identity"; the data root's error passes through.
Result<std::string> KivConnectWindowsIdentityDir();

// A sealed file: its plaintext, and whether it exists.
struct BlobRead {
  Secret plaintext;
  bool exists = false;
};

class sealedBlob {
 public:
  virtual ~sealedBlob() = default;
  virtual Result<BlobRead> Read() = 0;
  virtual Status Write(ByteView bytes) = 0;
};

// A private file sealed with the user-scoped data protection; the purpose label is mixed into the
// protection's entropy, so a blob opens only under the same label and user.
class DPAPIBlobFile final : public sealedBlob {
 public:
  // A relative path or an empty label gives ErrCustodyUnavailable.
  static Result<std::unique_ptr<DPAPIBlobFile>> New(const std::string& path, const std::string& label,
                                                    platform::DataProtection protection);
  // At most 8,388,608 bytes are read; a missing file is {nothing, false}; any read or unsealing
  // failure gives ErrCustodyUnavailable.
  Result<BlobRead> Read() override;
  // Seals, then writes the private file atomically (mode 0600).
  Status Write(ByteView bytes) override;
  Result<Bytes> Seal(ByteView bytes) const;
  Result<Secret> Unseal(ByteView blob) const;
  // A missing file is no error.
  Status Remove();
  const std::string& path() const { return path_; }

 private:
  DPAPIBlobFile(std::string path, Bytes entropy, platform::DataProtection protection)
      : path_(std::move(path)), entropy_(std::move(entropy)), protection_(std::move(protection)) {}
  std::string path_;
  Bytes entropy_;
  platform::DataProtection protection_;
};

inline constexpr std::int64_t kBlobReadLimit = 8'388'608;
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

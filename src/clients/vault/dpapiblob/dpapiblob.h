// The data-protection blob file: a private file holding bytes sealed with the user-scoped data
// protection (CryptProtectData for the current user, no user interface). The caller's purpose
// label is mixed into the protection's entropy, so a blob opens only under the same label, user
// and machine. The sign-in token cache and the link device key's roots keep their files in it.
//
// The entropy of a label p is "com.brimwater.connect:" (22 bytes), then p, one zero byte, then
// "v1". Files written by the product carry that entropy; it never changes between builds.
//
// A blob file holds no lock: its callers serialise writes to one file.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "base/bytes/bytes.h"
#include "base/error/error.h"
#include "base/secret/secret.h"
#include "platform/dataprotection/dataprotection.h"

namespace kiv::clients::vault::dpapiblob {

// "identity custody unavailable": the file's path or label is refused, or the file does not read
// or open. The cause, where there is one, stays in the chain.
const Error& ErrCustodyUnavailable();

// A sealed file: its plaintext, and whether it exists.
struct BlobRead {
  Secret plaintext;
  bool exists = false;
};

// What a reader and writer of one sealed file needs (the token cache takes one).
class sealedBlob {
 public:
  virtual ~sealedBlob() = default;
  virtual Result<BlobRead> Read() = 0;
  virtual Status Write(ByteView bytes) = 0;
};

inline constexpr std::int64_t kBlobReadLimit = 8'388'608;

class DPAPIBlobFile final : public sealedBlob {
 public:
  // A relative path or an empty label gives ErrCustodyUnavailable.
  static Result<std::unique_ptr<DPAPIBlobFile>> New(const std::string& path, const std::string& label,
                                                    platform::DataProtection protection);
  // At most kBlobReadLimit bytes are read; a missing file is {nothing, false}; any read or
  // unsealing failure gives ErrCustodyUnavailable.
  Result<BlobRead> Read() override;
  // Seals, then writes the private file atomically (mode 0600). A sealing failure gives
  // ErrCustodyUnavailable; the write's error is returned as it is.
  Status Write(ByteView bytes) override;
  // The same sealing and opening without touching the file; the protection's error passes through.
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

}  // namespace kiv::clients::vault::dpapiblob

#include "clients/signin/updateprobe.h"

#include "base/crypto/crypto.h"
#include "base/encoding/encoding.h"
#include "clients/signin/errors.h"
#include "clients/signin/tokencache.h"
#include "clients/vault/devicekey/devicekey.h"
#include "clients/vault/privatefile/privatefile.h"

namespace kiv::clients::signin {

namespace {

namespace dk = vault::devicekey;
namespace pf = vault::privatefile;

constexpr std::string_view kWrappingKeyText = "public disposable wrapping key";
constexpr std::string_view kSeedText = "public synthetic device seed";
constexpr std::string_view kBindingText = "public synthetic principal-ref-key binding";
static_assert(kWrappingKeyText.size() == 30);
static_assert(kSeedText.size() == 28);
static_assert(kBindingText.size() == 42);

constexpr std::string_view kPathLabelPrefix = "com.brimwater.connect.update-probe.path:";
constexpr std::int64_t kWrappedSeedLimit = 65'536;

std::string PathLabel(const std::string& cleaned) {
  return std::string(kPathLabelPrefix) + encoding::HexEncode(crypto::Sha256(AsBytes(cleaned)));
}

// A token-cache marshaler and unmarshaler over one value.
class CacheFixture final : public CacheMarshaler, public CacheUnmarshaler {
 public:
  explicit CacheFixture(std::string value) : value_(std::move(value)) {}
  Result<Secret> Marshal() override { return Secret(AsBytes(value_)); }
  Status Unmarshal(ByteView bytes) override {
    if (AsText(bytes) != value_) return Fail(ErrCustodyUnavailable());
    return Ok();
  }

 private:
  std::string value_;
};

dk::DeviceKeyProperties FixtureProperties(bool available) {
  dk::DeviceKeyProperties p;
  p.Purpose = std::string(dk::kDeviceKeyPurpose);
  p.Mechanism = "windows-dpapi";
  p.UserScoped = p.LocalOnly = p.NonSynchronizing = true;
  p.Available = available;
  return p;
}

}  // namespace

Status ProbeUpdateCompatibility(const std::string& folder, uint64_t level, platform::DataProtection protection) {
  const Context ctx = Context::Background();
  const std::string root = CleanRooted(folder);
  const std::string base = root == "/" ? "" : root;

  // The sealed token cache.
  Result<std::unique_ptr<sealedTokenCache>> cache = SealedTokenCacheIn(base + "/identity", protection);
  if (!cache) return Fail(cache.error());
  if (level != 0) {
    CacheFixture previous(std::to_string(level));
    if (Status s = (*cache)->Replace(ctx, previous); !s) return s;
  }
  CacheFixture next(std::to_string(level + 1));
  if (Status s = (*cache)->Export(ctx, next); !s) return s;

  // The blob bound to the folder's path.
  const std::string blob_path = base + "/ruzozar/device-wrapping.dpapi";
  Result<std::unique_ptr<DPAPIBlobFile>> blob = DPAPIBlobFile::New(blob_path, PathLabel(root), protection);
  if (!blob) return Fail(blob.error());
  if (level != 0) {
    Result<std::unique_ptr<DPAPIBlobFile>> moved = DPAPIBlobFile::New(blob_path, PathLabel(root + "-moved"), protection);
    if (!moved) return Fail(moved.error());
    Result<BlobRead> read = (*moved)->Read();
    if (read) {
      read->plaintext.Wipe();
      return Fail(dk::ErrUnavailable());
    }
  } else {
    crypto::Sha256Digest wrapping = crypto::Sha256(AsBytes(kWrappingKeyText));
    Status written = (*blob)->Write(wrapping);
    Wipe(std::span<std::byte>(wrapping));
    if (!written) return written;
  }

  // The device seed wrapped under that blob's root.
  DPAPIBlobFile* root_blob = blob->get();
  Result<std::unique_ptr<dk::DeviceKeyProtection>> fixture =
      dk::NewBlobDeviceKeyProtection([root_blob](const Context&, bool) -> dk::RootReport {
        Result<BlobRead> read = root_blob->Read();
        if (!read) return dk::RootReport{Secret(), FixtureProperties(false), read.error()};
        if (!read->exists) return dk::RootReport{Secret(), FixtureProperties(true), dk::ErrUnavailable()};
        return dk::RootReport{std::move(read->plaintext), FixtureProperties(true), std::nullopt};
      });
  if (!fixture) return Fail(fixture.error());
  crypto::Sha256Digest seed_digest = crypto::Sha256(AsBytes(kSeedText));
  Secret seed(seed_digest);
  Wipe(std::span<std::byte>(seed_digest));
  const std::string seed_path = base + "/ruzozar/wrapped-seed";
  if (level != 0) {
    Result<Secret> wrapped = pf::ReadPrivateFile(seed_path, kWrappedSeedLimit);
    if (!wrapped) return Fail(wrapped.error());
    Result<Secret> unwrapped = dk::UnwrapDeviceSeed(ctx, fixture->get(), wrapped->View(), AsBytes(kBindingText));
    if (!unwrapped) return Fail(unwrapped.error());
    bool same = unwrapped->size() == 32 && unwrapped->Equals(seed.View());
    unwrapped->Wipe();
    if (!same) return Fail(dk::ErrUnavailable());
  }
  Result<Bytes> wrapped = dk::WrapDeviceSeed(ctx, fixture->get(), seed, AsBytes(kBindingText));
  if (!wrapped) return Fail(wrapped.error());
  return pf::WritePrivateFile(seed_path, *wrapped);
}

Status PreparePrivateDataDir(const std::string& path) {
  if (path.empty() || path.front() != '/') return Fail(ErrNativeSecureInputFailed());
  return pf::PreparePrivateDirectory(CleanRooted(path));
}

}  // namespace kiv::clients::signin

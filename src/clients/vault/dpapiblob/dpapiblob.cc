#include "clients/vault/dpapiblob/dpapiblob.h"

#include "clients/vault/privatefile/privatefile.h"

namespace kiv::clients::vault::dpapiblob {

namespace pf = privatefile;

KIV_DEFINE_SENTINEL(ErrCustodyUnavailable, "identity custody unavailable")

namespace {

constexpr std::string_view kEntropyPrefix = "com.brimwater.connect:";
constexpr std::string_view kEntropyVersion = "v1";
static_assert(kEntropyPrefix.size() == 22);

Bytes EntropyFor(std::string_view label) {
  Bytes out = ToBytes(kEntropyPrefix);
  Bytes l = ToBytes(label);
  out.insert(out.end(), l.begin(), l.end());
  out.push_back(std::byte{0});
  Bytes v = ToBytes(kEntropyVersion);
  out.insert(out.end(), v.begin(), v.end());
  return out;
}

}  // namespace

Result<std::unique_ptr<DPAPIBlobFile>> DPAPIBlobFile::New(const std::string& path, const std::string& label,
                                                           platform::DataProtection protection) {
  if (path.empty() || path.front() != '/' || label.empty()) return Fail(ErrCustodyUnavailable());
  return std::unique_ptr<DPAPIBlobFile>(new DPAPIBlobFile(path, EntropyFor(label), std::move(protection)));
}

Result<BlobRead> DPAPIBlobFile::Read() {
  Result<Secret> raw = pf::ReadPrivateFile(path_, kBlobReadLimit);
  if (!raw) {
    if (Is(raw.error(), pf::ErrNotFound())) return BlobRead{};
    return Fail(ErrCustodyUnavailable().Because(raw.error()));
  }
  Result<Secret> plain = Unseal(raw->View());
  if (!plain) return Fail(ErrCustodyUnavailable().Because(plain.error()));
  return BlobRead{std::move(*plain), true};
}

Status DPAPIBlobFile::Write(ByteView bytes) {
  Result<Bytes> blob = Seal(bytes);
  if (!blob) return Fail(ErrCustodyUnavailable().Because(blob.error()));
  return pf::WritePrivateFile(path_, *blob);
}

Result<Bytes> DPAPIBlobFile::Seal(ByteView bytes) const {
  return protection_.Protect(bytes, entropy_, platform::DataProtectionScope::kUser);
}

Result<Secret> DPAPIBlobFile::Unseal(ByteView blob) const {
  return protection_.Unprotect(blob, entropy_, platform::DataProtectionScope::kUser);
}

Status DPAPIBlobFile::Remove() { return pf::RemovePrivateFile(path_); }

}  // namespace kiv::clients::vault::dpapiblob

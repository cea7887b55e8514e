#include "clients/vault/devicekey/devicekey.h"

#include "base/crypto/crypto.h"

namespace kiv::clients::vault::devicekey {

namespace {

constexpr std::size_t kMaxWrapped = 65536;

class BlobDeviceKeyProtection final : public DeviceKeyProtection {
 public:
  explicit BlobDeviceKeyProtection(DeviceWrappingRoot root) : root_(std::move(root)) {}

  Inspection Inspect(const Context& ctx) override {
    if (ctx.Done()) return Inspection{{}, ErrUnavailable()};
    RootReport report = root_(ctx, false);
    report.root.Wipe();
    return Inspection{report.properties, report.error};
  }

  Result<Bytes> Wrap(const Context& ctx, const Secret& seed, ByteView binding) override {
    Result<Secret> key = Crypt(ctx, true);
    if (!key) return Fail(key.error());
    Bytes nonce = crypto::RandomBytes(crypto::kAes256GcmNonceSize);
    Result<Bytes> sealed = crypto::Aes256GcmSeal(*key, nonce, seed.View(), binding);
    if (!sealed) return Fail(ErrUnavailable());
    nonce.insert(nonce.end(), sealed->begin(), sealed->end());
    return nonce;
  }

  Result<Secret> Unwrap(const Context& ctx, ByteView wrapped, ByteView binding) override {
    Result<Secret> key = Crypt(ctx, false);
    if (!key) return Fail(key.error());
    if (wrapped.size() < crypto::kAes256GcmNonceSize) return Fail(ErrUnavailable());
    Result<Secret> seed = crypto::Aes256GcmOpen(*key, wrapped.first(crypto::kAes256GcmNonceSize),
                                                wrapped.subspan(crypto::kAes256GcmNonceSize), binding);
    if (!seed) return Fail(ErrUnavailable());
    return seed;
  }

 private:
  // The root as a key, when it qualifies; its bytes go with the returned Secret.
  Result<Secret> Crypt(const Context& ctx, bool create) {
    RootReport report = root_(ctx, create);
    if (report.error || !report.properties.Qualified() || report.root.size() != 32 || ctx.Done()) {
      return Fail(ErrUnavailable());
    }
    return std::move(report.root);
  }

  DeviceWrappingRoot root_;
};

// The properties inspected, when they qualify.
std::optional<DeviceKeyProperties> Qualifying(const Inspection& inspection) {
  if (inspection.error || !inspection.properties.Qualified()) return std::nullopt;
  return inspection.properties;
}

// Whether the protection after an operation is the one inspected before it: still qualifying and
// with the same properties, so a root replaced meanwhile by a weaker one that also qualifies
// (DPAPI for the TPM, say) is not passed off under the properties the caller was shown.
bool Unchanged(const Context& ctx, DeviceKeyProtection* protection, const DeviceKeyProperties& before) {
  std::optional<DeviceKeyProperties> after = Qualifying(protection->Inspect(ctx));
  return after && *after == before && !ctx.Done();
}

}  // namespace

const Error& ErrUnavailable() {
  static const Error err = Error::New("device key protection unavailable");
  return err;
}

bool DeviceKeyProperties::Qualified() const {
  if (Purpose != kDeviceKeyPurpose || !Available || !LocalOnly || !NonSynchronizing) return false;
  if (Mechanism == "windows-tpm") return UserScoped && HardwareBacked && DeviceOnly && NonBackup;
  if (Mechanism == "windows-dpapi") return UserScoped && !HardwareBacked;
  if (Mechanism.empty()) return DeviceOnly && NonBackup;
  return false;
}

std::string DeviceKeyProperties::Label() const {
  if (Mechanism == "windows-tpm") return "Windows TPM protection";
  if (Mechanism == "windows-dpapi") return "Windows account protection (DPAPI) \xE2\x80\x94 weaker than TPM protection";
  return "";
}

Result<std::unique_ptr<DeviceKeyProtection>> NewBlobDeviceKeyProtection(DeviceWrappingRoot root) {
  if (!root) return Fail(ErrUnavailable());
  return std::unique_ptr<DeviceKeyProtection>(new BlobDeviceKeyProtection(std::move(root)));
}

Result<Bytes> WrapDeviceSeed(const Context& ctx, DeviceKeyProtection* protection, const Secret& seed,
                             ByteView binding) {
  if (ctx.Done() || protection == nullptr || seed.size() != 32 || binding.empty()) return Fail(ErrUnavailable());
  std::optional<DeviceKeyProperties> before = Qualifying(protection->Inspect(ctx));
  if (!before) return Fail(ErrUnavailable());
  Result<Bytes> wrapped = protection->Wrap(ctx, seed, binding);
  bool still = Unchanged(ctx, protection, *before);
  if (!wrapped || !still || wrapped->empty() || wrapped->size() > kMaxWrapped) {
    if (wrapped) Wipe(*wrapped);
    return Fail(ErrUnavailable());
  }
  return wrapped;
}

Result<Secret> UnwrapDeviceSeed(const Context& ctx, DeviceKeyProtection* protection, ByteView wrapped,
                                ByteView binding) {
  if (ctx.Done() || protection == nullptr || wrapped.empty() || binding.empty()) return Fail(ErrUnavailable());
  std::optional<DeviceKeyProperties> before = Qualifying(protection->Inspect(ctx));
  if (!before) return Fail(ErrUnavailable());
  Result<Secret> seed = protection->Unwrap(ctx, wrapped, binding);
  bool still = Unchanged(ctx, protection, *before);
  if (!seed || !still || seed->size() != 32) return Fail(ErrUnavailable());  // a refused seed is wiped with it
  return seed;
}

}  // namespace kiv::clients::vault::devicekey

// The wrap of the link's device seed: a 32-byte seed sealed with AES-256-GCM under a 32-byte
// wrapping root that only this user's protection on this machine can produce, with the caller's
// binding bytes as the associated data (not stored, so a wrapped seed opens only with the same
// binding). Wrapped layout: a 12-byte random nonce, the ciphertext, the 16-byte tag; a seed wraps
// to 60 bytes.
//
// The protection is inspected before and after every wrap or unwrap, so a root that stops
// qualifying or whose properties change meanwhile makes the result unusable rather than silently
// weaker. Every refusal is
// ErrUnavailable; root bytes and refused plaintexts are wiped before returning.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "base/bytes/bytes.h"
#include "base/context/context.h"
#include "base/error/error.h"
#include "base/secret/redacted.h"
#include "base/secret/secret.h"

namespace kiv::clients::vault::devicekey {

const Error& ErrUnavailable();  // "device key protection unavailable"

inline constexpr std::string_view kDeviceKeyPurpose = "com.brimwater.connect.ruzozar.device-key.v1";

struct DeviceKeyProperties {
  std::string Purpose;
  std::string Mechanism;  // "windows-tpm", "windows-dpapi" or empty
  bool HardwareBacked = false;
  bool UserScoped = false;
  bool Available = false;
  bool LocalOnly = false;
  bool DeviceOnly = false;
  bool NonSynchronizing = false;
  bool NonBackup = false;

  bool Qualified() const;
  std::string Label() const;
  bool operator==(const DeviceKeyProperties&) const = default;
};

// What a wrapping root reports: the root bytes (the caller wipes them), its properties, and an
// error that may stand beside the properties.
struct RootReport {
  Secret root;
  DeviceKeyProperties properties;
  std::optional<Error> error;
};
// With create the root may be made when missing (wrapping); without it must exist.
using DeviceWrappingRoot = std::function<RootReport(const Context& ctx, bool create)>;

struct Inspection {
  DeviceKeyProperties properties;
  std::optional<Error> error;
};

class DeviceKeyProtection {
 public:
  virtual ~DeviceKeyProtection() = default;
  virtual Inspection Inspect(const Context& ctx) = 0;
  virtual Result<Secret> Unwrap(const Context& ctx, ByteView wrapped, ByteView binding) = 0;
  virtual Result<Bytes> Wrap(const Context& ctx, const Secret& seed, ByteView binding) = 0;
  KIV_REDACTED(DeviceKeyProtection)
};

// A protection over one root function; ErrUnavailable without one.
Result<std::unique_ptr<DeviceKeyProtection>> NewBlobDeviceKeyProtection(DeviceWrappingRoot root);

Result<Bytes> WrapDeviceSeed(const Context& ctx, DeviceKeyProtection* protection, const Secret& seed,
                             ByteView binding);
Result<Secret> UnwrapDeviceSeed(const Context& ctx, DeviceKeyProtection* protection, ByteView wrapped,
                                ByteView binding);

}  // namespace kiv::clients::vault::devicekey

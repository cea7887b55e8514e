// The automatic-unlock envelope ("KIVAUTO") and the contract of the protections that hold its
// wrap key.
//
// Envelope, all offsets in bytes, H the length of the canonical header (1 to 4,096):
//   0       7   "KIVAUTO"
//   7       1   format version 1
//   8       4   H, big-endian
//   12      H   canonical header: compact JSON of the eight Header members in order, texts
//               escaping '"' and '\' with a backslash and '<', '>', '&' as \u003c, \u003e, \u0026
//   12+H    12  nonce
//   24+H    32  AES-256-GCM ciphertext of the 32-byte vault key under the 32-byte wrap key
//   56+H    16  tag
// The first 12 + H bytes are the associated data. A reader decodes the header strictly, encodes it
// again and refuses the envelope unless the bytes are identical.
//
// Every function here is pure but for Seal's random nonce.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/bytes/bytes.h"
#include "base/context/context.h"
#include "base/error/error.h"
#include "base/secret/secret.h"

namespace kiv::clients::vault::autounlock {

const Error& ErrEnvelopeInvalid();   // "VAULT_AUTO_ENVELOPE_INVALID"
const Error& ErrNotEnrolled();       // "VAULT_AUTO_NOT_ENROLLED"
const Error& ErrProtectionFailed();  // "VAULT_AUTO_PROTECTION_FAILED"
const Error& ErrTPMUnavailable();    // "VAULT_AUTO_TPM_UNAVAILABLE"

using Mechanism = std::string;
inline constexpr std::string_view kMechanismTPM = "windows-tpm";
inline constexpr std::string_view kMechanismDPAPI = "windows-dpapi";
inline constexpr std::string_view kPurpose = "com.brimwater.connect.vault-auto.v1";
inline constexpr std::size_t kMaxEnvelopeSize = 65536;

struct Header {
  std::int64_t Version = 0;
  std::string Purpose;
  std::int64_t VaultFormat = 0;
  std::string VaultHeaderSHA256;
  std::string ProfileScopeSHA256;
  autounlock::Mechanism Mechanism;
  std::string RootRef;
  std::string Mode;

  bool Valid() const;
  bool operator==(const Header&) const = default;
};

// 64 lower-case hex digits.
bool ValidHash(std::string_view text);
// 1 to 256 bytes, each 0x21 to 0x7E.
bool ValidRef(std::string_view text);

// The canonical header bytes (of any header; Seal and Parse use it only for valid ones).
std::string CanonicalHeader(const Header& header);

struct ProtectionInfo {
  std::string Purpose;
  autounlock::Mechanism Mechanism;
  std::string RootRef;
  bool HardwareBacked = false;
  bool UserScoped = false;
  bool NonSynchronizing = false;

  bool Qualified() const;
  std::string Label() const;
  bool operator==(const ProtectionInfo&) const = default;
};

// SHA-256 over each part's 32-bit big-endian length followed by its bytes; lower-case hex.
std::string ScopeHash(const std::vector<std::string>& parts);

Result<Bytes> Seal(const Header& header, const Secret& wrap_key, const Secret& vault_key);

struct Parsed {
  Bytes additional_data;  // bytes 0 .. 12 + H
  Bytes sealed;           // nonce, ciphertext and tag
  Header header;
};
Result<Parsed> Parse(ByteView envelope);

struct Opened {
  Secret vault_key;
  Header header;
};
Result<Opened> Open(ByteView envelope, const Secret& wrap_key);

// Both exactly 32 bytes and equal, compared without an early exit.
bool EqualKey(ByteView a, ByteView b);

// ---- The protection contract -----------------------------------------------------------------------

struct Wrapped {
  Bytes envelope;
  ProtectionInfo info;
};
struct Unwrapped {
  Secret vault_key;
  ProtectionInfo info;
};

class Protection {
 public:
  virtual ~Protection() = default;
  // Protects the vault key under a root of the mechanism and seals the envelope; the header has
  // both hashes filled and Mechanism and RootRef empty. ErrTPMUnavailable (or an error wrapping
  // it) when the TPM was asked for and cannot be had.
  virtual Result<Wrapped> CreateWrap(const Context& ctx, const Header& header, const Secret& vault_key,
                                     const Mechanism& mechanism) = 0;
  // The current root of this scope; ErrNotEnrolled when there is none.
  virtual Result<ProtectionInfo> Inspect(const Context& ctx) = 0;
  virtual Status Remove(const Context& ctx, const std::string& root_ref) = 0;
  // 64 lower-case hex digits.
  virtual std::string Scope() = 0;
  virtual Result<Unwrapped> UnwrapExisting(const Context& ctx, ByteView envelope) = 0;
};

// One staged recovery, owned by the enrolment that prepared it.
class RecoveryWrap {
 public:
  virtual ~RecoveryWrap() = default;
  virtual Status Close() = 0;
  virtual Status Commit(const Context& ctx) = 0;
  virtual Wrapped Envelope() = 0;
  virtual Status Finalize(const Context& ctx) = 0;
  virtual Result<Unwrapped> UnwrapCandidate(const Context& ctx, ByteView envelope) = 0;
};

class RecoveryProtection : public Protection {
 public:
  virtual Result<ProtectionInfo> InspectRecovery(const Context& ctx) = 0;
  virtual Result<std::unique_ptr<RecoveryWrap>> PrepareRecovery(const Context& ctx, const Header& header,
                                                                const Secret& vault_key,
                                                                const Mechanism& mechanism) = 0;
};

}  // namespace kiv::clients::vault::autounlock

// TPM keys of the platform crypto provider (platform/keystorage): the low-level steps on them
// (open, property reads and writes, access list, RSA-OAEP, deletion, release), the qualification
// that proves a key is the one the client expects, the qualified open (OpenVaultTPM) and the
// diagnostic lines of a failed qualification.
//
// Every failure of a TPM step is one error value, built from a VaultTPMFailure: its text is the
// reason, it matches ErrTPMUnavailable, and a key open refused with kStatusBadKeyset (0x80090016)
// also matches ErrTPMKeyMissing. AsTPMFailure finds the record again.
//
// A qualified key is held by hardware, RSA-2048, decrypt-only, not exportable, a user key with
// the expected name, owned by the user, and its access list grants nothing beyond the user,
// SYSTEM, Administrators and the shared-user-certificates capability (read only, inherited).
//
// Diagnostics go to standard error as single lines: "KIV_VAULT_TPM_QUALIFICATION reason=..." for a
// failed check, followed for an access-entry check by the "KIV_VAULT_TPM_ACES" block. No SID is
// printed: principals are aliases, the user is "current-user".
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "base/bytes/bytes.h"
#include "base/error/error.h"
#include "base/secret/secret.h"
#include "platform/keystorage/keystorage.h"

namespace kiv::clients::vault::autounlock {

// "vault TPM key missing"
const Error& ErrTPMKeyMissing();

struct VaultTPMQualificationDetail {
  std::string check;
  std::string property;
  std::string phase;  // "size" or "read" for property reads
  std::string observed;
  std::string expected;
  std::string aces;  // the access-entry block, or empty
  std::string ace_principal;
  std::string ace_mask;
  int ace_index = 0;
  bool has_ace_index = false;
  std::uint16_t control = 0;
  bool has_control = false;
};

struct VaultTPMFailure {
  std::string reason;
  std::string stage;
  std::string cleanup;  // "", "deleted", "delete-failed" or "delete-failed-0x%08X"
  std::uint32_t code = 0;
  VaultTPMQualificationDetail detail;

  Error ToError() const;
  // Reason, stage, code as eight upper-case hex digits (empty for 0) and cleanup ("none" when
  // empty): what the custody diagnostics print.
  struct CustodyTexts {
    std::string reason, stage, code, cleanup;
  };
  CustodyTexts CustodyTPMFailure() const;
};

// The failure of a reason, its stage from the reason table, the status as its code.
Error TPMFailure(std::string_view reason, std::uint32_t status = 0);
// "tpm-key-qualification-refused" at "qualification" with the check's values.
Error TPMQualificationFailure(std::string_view check, std::string observed, std::string expected,
                              std::string_view property = {}, std::string_view phase = {});
const VaultTPMFailure* AsTPMFailure(const Error& err);
// A copy of the TPM failure in `err` with the detail's property and phase set; any other error
// unchanged.
Error VaultTPMPropertyFailure(const Error& err, std::string_view property, std::string_view phase);

// The short label of a provider property ("Impl Type" is "impl"); empty for others.
std::string_view PropertyLabel(std::string_view property);

// Decodes NUL-terminated little-endian UTF-16 into UTF-8: the text and "valid", or an empty text
// and "byte-count", "unterminated", "embedded-null" or "surrogate".
std::pair<std::string, std::string> VaultTPMUTF16(ByteView bytes);
// The first 16 characters, double-quoted in ASCII with backslash escapes.
std::string VaultTPMAlgorithmObservation(std::string_view text);
bool VaultTPMACLLayout(ByteView acl);
// A Windows error number in decimal; "not-recorded" when there is none.
std::string VaultTPMWin32Observation(std::optional<std::uint32_t> error);

Status QualifyVaultTPMSecurityDescriptor(ByteView descriptor, std::string_view user_sid);

// The alias of an access entry's principal: "current-user", a well-known alias, "other" or
// "invalid".
std::string VaultTPMACESIDAlias(ByteView entry, std::string_view user_sid);
// The access-entry block of a descriptor for an "ace-" check; empty for any other check.
std::string VaultTPMACEDiagnostic(std::string_view check, ByteView descriptor, std::string_view user_sid);
std::pair<std::string, std::string> VaultTPMPrincipalLogValues(std::string_view observed, std::string_view expected);
// What LogVaultTPMQualificationFailure writes (the line, its newline, then any access-entry
// block); empty when nothing is logged.
std::string VaultTPMQualificationLog(const Error& err);
void LogVaultTPMQualificationFailure(const Error& err);

struct VaultTPMHandles {
  platform::KeyStorageHandle provider = 0;
  platform::KeyStorageHandle key = 0;
};

// The steps on one provider. Handles belong to the caller that opened them; FreeCNG releases one.
class VaultTPM {
 public:
  explicit VaultTPM(platform::KeyStorage& storage) : storage_(storage) {}

  void FreeCNG(platform::KeyStorageHandle handle);
  Result<platform::KeyStorageHandle> OpenCNGKey(platform::KeyStorageHandle provider, std::string_view name);
  Result<Bytes> CNGProperty(platform::KeyStorageHandle handle, std::string_view property, std::uint32_t flags);
  Status CNGDWORD(platform::KeyStorageHandle handle, std::string_view property, std::uint32_t expected);
  Status CNGSetDWORD(platform::KeyStorageHandle key, std::string_view property, std::uint32_t value);
  Status CNGSetSecurityDescriptor(platform::KeyStorageHandle key, std::string_view sddl, std::uint32_t information);
  using SetStep = std::function<Status(platform::KeyStorageHandle, std::string_view, std::uint32_t)>;
  using FinalizeStep = std::function<Status(platform::KeyStorageHandle)>;
  Status ConfigureVaultTPMKey(platform::KeyStorageHandle key, const SetStep& set, const FinalizeStep& finalize);
  // Success consumes the handle.
  Status DeleteOwnedCNG(platform::KeyStorageHandle key);
  // Best-effort removal of a key by name; reports nothing.
  void DeleteVaultCNG(platform::KeyStorageHandle provider, std::string_view name);
  // RSA-OAEP (SHA-256): 32 bytes in for encryption (256 out), 256 in for decryption (32 out).
  Result<Secret> VaultRSA(platform::KeyStorageHandle key, ByteView input, bool encrypt);

  // Opens (or, with `create`, makes, configures and protects) the key and qualifies it. On
  // failure nothing stays open, and a key it made is deleted again (the failure's cleanup says how
  // that went).
  Result<VaultTPMHandles> OpenVaultTPM(std::string_view name, std::string_view user_sid, bool create);
  // Logs its outcome (LogVaultTPMQualificationFailure) whatever it is.
  Status QualifyVaultTPM(platform::KeyStorageHandle provider, platform::KeyStorageHandle key, std::string_view name,
                         std::string_view user_sid);
  // The clean-up of a failed open: deletes a created key, releases both handles and records the
  // cleanup in the failure.
  Error ReleaseFailedCNG(const Error& err, VaultTPMHandles handles, bool created);

 private:
  Status QualifyChecks(platform::KeyStorageHandle provider, platform::KeyStorageHandle key, std::string_view name,
                       std::string_view user_sid);
  platform::KeyStorage& storage_;
};

}  // namespace kiv::clients::vault::autounlock

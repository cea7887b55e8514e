// The key storage provider stand-in (NCryptOpenStorageProvider ... NCryptFreeObject): the ten calls
// through which the client keeps RSA keys in the platform crypto provider, with the provider's
// status codes (0 is success).
//
// Objects are pointer-sized handles; 0 is none. A key handle keeps its provider's connection
// alive, so the provider handle may be freed first. DeleteKey consumes the key handle on success.
//
// A key is made in two steps, as the real provider does: CreatePersistedKey gives a handle whose
// properties ("Length", "Export Policy", "Key Usage", "PCP_KEY_USAGE_POLICY") may still be set, and
// FinalizeKey makes the key and persists it under its name. A name already taken fails
// kStatusExists, on both steps. A name the provider does not hold opens as kStatusBadKeyset
// (NTE_BAD_KEYSET, 0x80090016), the "key set does not exist" of the real provider.
//
// The security descriptor of a key (its owner and its access list) is metadata the provider keeps
// beside the key: SetProperty("Security Descr") with the security-information flags replaces the
// owner (kOwnerSecurityInformation) and/or the access list (kDaclSecurityInformation, marked
// protected with kProtectedDaclSecurityInformation) from a self-relative descriptor, and
// GetProperty("Security Descr") with the flags returns a self-relative descriptor of the parts
// asked for. A finalized key starts with its creator as owner and an access list of the creator,
// SYSTEM and Administrators with full access.
//
// Two backends:
//   - TpmKeyStorage: a TPM 2.0 over tpm2-tss (ESYS). Keys are RSA keys made by the TPM under the
//     storage root key at the persistent handle 0x81000001 (made on first use with the usual
//     storage template); the provider keeps each key's public and TPM-wrapped private part, its
//     properties and its descriptor in a file of its key folder, as the real provider keeps its
//     key blobs in the user's profile. Every operation loads the key, uses it and flushes it again:
//     no transient handle outlives a call, so no resource manager is needed. "Impl Type" reads
//     hardware (0x1).
//   - SoftwareKeyStorage: keys in memory, RSA in OpenSSL, with per-call fault injection and
//     property overrides, for the failure tables. "Impl Type" reads software (0x2) unless set.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "base/bytes/bytes.h"
#include "base/error/error.h"

namespace kiv::platform {

using KeyStorageHandle = std::uintptr_t;
using SecurityStatus = std::uint32_t;

inline constexpr SecurityStatus kStatusOk = 0;
inline constexpr SecurityStatus kStatusBadData = 0x80090005;          // NTE_BAD_DATA
inline constexpr SecurityStatus kStatusBadFlags = 0x80090009;         // NTE_BAD_FLAGS
inline constexpr SecurityStatus kStatusBadKeyState = 0x8009000B;      // NTE_BAD_KEY_STATE
inline constexpr SecurityStatus kStatusNoMemory = 0x8009000E;         // NTE_NO_MEMORY
inline constexpr SecurityStatus kStatusExists = 0x8009000F;           // NTE_EXISTS
inline constexpr SecurityStatus kStatusPermission = 0x80090010;       // NTE_PERM
inline constexpr SecurityStatus kStatusNotFound = 0x80090011;         // NTE_NOT_FOUND
inline constexpr SecurityStatus kStatusBadProvider = 0x80090013;      // NTE_BAD_PROV_TYPE
inline constexpr SecurityStatus kStatusBadKeyset = 0x80090016;        // NTE_BAD_KEYSET: no such key
inline constexpr SecurityStatus kStatusInvalidHandle = 0x80090026;    // NTE_INVALID_HANDLE
inline constexpr SecurityStatus kStatusInvalidParameter = 0x80090027;  // NTE_INVALID_PARAMETER
inline constexpr SecurityStatus kStatusBufferTooSmall = 0x80090028;   // NTE_BUFFER_TOO_SMALL
inline constexpr SecurityStatus kStatusNotSupported = 0x80090029;     // NTE_NOT_SUPPORTED
inline constexpr SecurityStatus kStatusInternal = 0x8009002D;         // NTE_INTERNAL_ERROR
// A TPM response code rc is reported as kStatusTpmBase | rc (the TPM_E_ range); a failure to
// reach the TPM at all as kStatusTpmUnreachable.
inline constexpr SecurityStatus kStatusTpmBase = 0x80280000;
inline constexpr SecurityStatus kStatusTpmUnreachable = 0x80284008;  // TBS_E_SERVICE_NOT_RUNNING

inline constexpr std::string_view kPlatformCryptoProvider = "Microsoft Platform Crypto Provider";

inline constexpr std::uint32_t kFlagSilent = 0x40;  // NCRYPT_SILENT_FLAG
inline constexpr std::uint32_t kFlagPadOaep = 0x4;  // NCRYPT_PAD_OAEP_FLAG
inline constexpr std::uint32_t kImplHardware = 0x1;
inline constexpr std::uint32_t kImplSoftware = 0x2;
inline constexpr std::uint32_t kMachineKeyType = 0x20;  // "Key Type" of a machine key
inline constexpr std::uint32_t kOwnerSecurityInformation = 0x1;
inline constexpr std::uint32_t kDaclSecurityInformation = 0x4;
inline constexpr std::uint32_t kProtectedDaclSecurityInformation = 0x80000000;

inline constexpr std::string_view kPropertyName = "Name";
inline constexpr std::string_view kPropertyLength = "Length";
inline constexpr std::string_view kPropertyKeyType = "Key Type";
inline constexpr std::string_view kPropertyImplType = "Impl Type";
inline constexpr std::string_view kPropertyKeyUsage = "Key Usage";
inline constexpr std::string_view kPropertyExportPolicy = "Export Policy";
inline constexpr std::string_view kPropertyAlgorithm = "Algorithm Name";
inline constexpr std::string_view kPropertySecurityDescr = "Security Descr";
inline constexpr std::string_view kPropertyUsagePolicy = "PCP_KEY_USAGE_POLICY";

// The OAEP padding record (BCRYPT_OAEP_PADDING_INFO): the hash's name ("SHA256") and the label.
struct OaepPadding {
  std::string_view algorithm;
  ByteView label;
};

class KeyStorage {
 public:
  virtual ~KeyStorage() = default;
  virtual SecurityStatus OpenStorageProvider(KeyStorageHandle* provider, std::string_view name, std::uint32_t flags) = 0;
  virtual SecurityStatus CreatePersistedKey(KeyStorageHandle provider, KeyStorageHandle* key, std::string_view algorithm,
                                            std::string_view name, std::uint32_t legacy_spec, std::uint32_t flags) = 0;
  virtual SecurityStatus FinalizeKey(KeyStorageHandle key, std::uint32_t flags) = 0;
  virtual SecurityStatus OpenKey(KeyStorageHandle provider, KeyStorageHandle* key, std::string_view name,
                                 std::uint32_t legacy_spec, std::uint32_t flags) = 0;
  // With no output buffer, *result receives the size the property needs; with one, the bytes
  // written (kStatusBufferTooSmall, writing nothing, when the buffer is smaller than the value).
  virtual SecurityStatus GetProperty(KeyStorageHandle object, std::string_view property, std::byte* output,
                                     std::uint32_t output_size, std::uint32_t* result, std::uint32_t flags) = 0;
  virtual SecurityStatus SetProperty(KeyStorageHandle object, std::string_view property, ByteView value,
                                     std::uint32_t flags) = 0;
  virtual SecurityStatus Encrypt(KeyStorageHandle key, ByteView input, const OaepPadding* padding, std::byte* output,
                                 std::uint32_t output_size, std::uint32_t* result, std::uint32_t flags) = 0;
  virtual SecurityStatus Decrypt(KeyStorageHandle key, ByteView input, const OaepPadding* padding, std::byte* output,
                                 std::uint32_t output_size, std::uint32_t* result, std::uint32_t flags) = 0;
  virtual SecurityStatus DeleteKey(KeyStorageHandle key, std::uint32_t flags) = 0;
  virtual SecurityStatus FreeObject(KeyStorageHandle object) = 0;
};

// The ten calls, for fault injection.
enum class KeyStorageCall {
  kOpenStorageProvider,
  kCreatePersistedKey,
  kFinalizeKey,
  kOpenKey,
  kGetProperty,
  kSetProperty,
  kEncrypt,
  kDecrypt,
  kDeleteKey,
  kFreeObject,
};

// What a backend keeps of one persisted key, and what the shared handle logic asks of it.
struct StoredKey {
  std::string name;
  std::string algorithm;
  std::uint32_t length = 2048;
  std::uint32_t export_policy = 0;
  std::uint32_t key_usage = 0;
  std::uint32_t usage_policy = 0;
  std::uint32_t key_type = 0;
  Bytes owner;            // binary SID; empty when none
  Bytes dacl;             // binary ACL; empty when none
  bool dacl_protected = false;
  Bytes material;         // the backend's own form of the key
};

// The handle table, properties and descriptors both backends share; a backend supplies the key
// material and the RSA operations.
class KeyStorageBase : public KeyStorage {
 public:
  // `creator` is the SID text of the user the keys are made for (the default owner).
  explicit KeyStorageBase(std::string creator) : creator_(std::move(creator)) {}

  SecurityStatus OpenStorageProvider(KeyStorageHandle* provider, std::string_view name, std::uint32_t flags) override;
  SecurityStatus CreatePersistedKey(KeyStorageHandle provider, KeyStorageHandle* key, std::string_view algorithm,
                                    std::string_view name, std::uint32_t legacy_spec, std::uint32_t flags) override;
  SecurityStatus FinalizeKey(KeyStorageHandle key, std::uint32_t flags) override;
  SecurityStatus OpenKey(KeyStorageHandle provider, KeyStorageHandle* key, std::string_view name,
                         std::uint32_t legacy_spec, std::uint32_t flags) override;
  SecurityStatus GetProperty(KeyStorageHandle object, std::string_view property, std::byte* output,
                             std::uint32_t output_size, std::uint32_t* result, std::uint32_t flags) override;
  SecurityStatus SetProperty(KeyStorageHandle object, std::string_view property, ByteView value,
                             std::uint32_t flags) override;
  SecurityStatus Encrypt(KeyStorageHandle key, ByteView input, const OaepPadding* padding, std::byte* output,
                         std::uint32_t output_size, std::uint32_t* result, std::uint32_t flags) override;
  SecurityStatus Decrypt(KeyStorageHandle key, ByteView input, const OaepPadding* padding, std::byte* output,
                         std::uint32_t output_size, std::uint32_t* result, std::uint32_t flags) override;
  SecurityStatus DeleteKey(KeyStorageHandle key, std::uint32_t flags) override;
  SecurityStatus FreeObject(KeyStorageHandle object) override;

  // How many handles are open (a caller that leaks one shows here).
  std::size_t OpenHandles() const;

  // A backend's connection, shared by a provider handle and the key handles opened through it.
  struct Session {
    virtual ~Session() = default;
  };

 protected:
  virtual std::uint32_t ImplType() const = 0;
  virtual SecurityStatus Connect(std::shared_ptr<Session>* session) = 0;
  virtual SecurityStatus Load(Session& session, std::string_view name, StoredKey* key) = 0;
  virtual SecurityStatus Exists(Session& session, std::string_view name, bool* exists) = 0;
  // Makes the key material for `key` (its length set) and persists the key; kStatusExists when
  // the name is taken.
  virtual SecurityStatus Make(Session& session, StoredKey* key) = 0;
  virtual SecurityStatus Store(Session& session, const StoredKey& key) = 0;
  virtual SecurityStatus Erase(Session& session, std::string_view name) = 0;
  // OAEP with SHA-256 and an empty label; *written is what went to output.
  virtual SecurityStatus Rsa(Session& session, const StoredKey& key, bool encrypt, ByteView input, std::byte* output,
                             std::uint32_t output_size, std::uint32_t* written) = 0;
  // A fault a backend injects before a call runs; 0 for none.
  virtual SecurityStatus Fault(KeyStorageCall /*call*/) { return kStatusOk; }
  // A property value that replaces the provider's own; nullopt for none.
  virtual std::optional<Bytes> OverrideProperty(std::string_view /*property*/, bool /*provider*/) {
    return std::nullopt;
  }

 private:
  struct Object {
    bool provider = false;
    std::shared_ptr<Session> session;
    bool finalized = false;
    StoredKey key;  // keys: their name and properties (pending ones before finalize)
  };
  Object* Find(KeyStorageHandle handle, bool provider);
  KeyStorageHandle Add(Object object);

  std::string creator_;
  mutable std::mutex mu_;
  std::map<KeyStorageHandle, Object> objects_;
  KeyStorageHandle next_ = 0x1000;
};

class SoftwareKeyStorage final : public KeyStorageBase {
 public:
  explicit SoftwareKeyStorage(std::string creator) : KeyStorageBase(std::move(creator)) {}

  // The next calls of `call` fail with `status`: after `skip` calls of it that run, `times` of
  // them fail.
  void FailCall(KeyStorageCall call, SecurityStatus status, int skip = 0, int times = 1);
  // A property read (of a key, or of the provider when `provider`) answers these bytes.
  void AnswerProperty(std::string_view property, Bytes value, bool provider = false);
  void SetImplType(std::uint32_t impl) { impl_ = impl; }
  // How many times `call` was made.
  int Calls(KeyStorageCall call) const;
  bool Holds(std::string_view name) const;
  std::size_t KeyCount() const;

 protected:
  std::uint32_t ImplType() const override { return impl_; }
  SecurityStatus Connect(std::shared_ptr<Session>* session) override;
  SecurityStatus Load(Session& session, std::string_view name, StoredKey* key) override;
  SecurityStatus Exists(Session& session, std::string_view name, bool* exists) override;
  SecurityStatus Make(Session& session, StoredKey* key) override;
  SecurityStatus Store(Session& session, const StoredKey& key) override;
  SecurityStatus Erase(Session& session, std::string_view name) override;
  SecurityStatus Rsa(Session& session, const StoredKey& key, bool encrypt, ByteView input, std::byte* output,
                     std::uint32_t output_size, std::uint32_t* written) override;
  SecurityStatus Fault(KeyStorageCall call) override;
  std::optional<Bytes> OverrideProperty(std::string_view property, bool provider) override;

 private:
  struct Pending {
    SecurityStatus status;
    int skip;
    int times;
  };
  mutable std::mutex mu_;
  std::uint32_t impl_ = kImplSoftware;
  std::map<std::string, StoredKey, std::less<>> keys_;
  std::map<KeyStorageCall, Pending> faults_;
  std::map<KeyStorageCall, int> calls_;
  std::map<std::pair<std::string, bool>, Bytes> overrides_;
};

// The TPM's resource-manager device, which the programs use when the user may open it.
inline constexpr std::string_view kTpmDevice = "/dev/tpmrm0";
// The programs' key folder of a user, under the user's local application data (where the real
// provider keeps its key files too).
inline constexpr std::string_view kUserKeyFolder = "KIV/KeyStorage";

struct TpmKeyStorageConfig {
  // Tests only: the TCTI of a TPM simulator standing in for the device (a "swtpm:" or "mssim:"
  // address; any other is refused as unreachable). No program sets it: a program reaches the TPM
  // through `device` alone. Empty: the device.
  std::string simulator;
  std::string key_folder;  // where the key files live (made 0700, with missing folders above it, on first use)
  std::string creator;     // the SID text of the user the keys are made for
  // The TPM's character device; anything that is not a character device is unreachable.
  std::string device = std::string(kTpmDevice);
};

class TpmKeyStorage final : public KeyStorageBase {
 public:
  explicit TpmKeyStorage(TpmKeyStorageConfig config);
  ~TpmKeyStorage() override;

  // The persistent handle of the storage root key.
  static constexpr std::uint32_t kStorageRootHandle = 0x81000001;

  // The TPM's public and private parts of a stored key, in the TSS marshalled form (TPM2B_PUBLIC,
  // TPM2B_PRIVATE) that tpm2-tools reads, so an outside tool can load the key under the storage
  // root.
  struct KeyBlobs {
    Bytes public_part;
    Bytes private_part;
  };
  std::optional<KeyBlobs> ReadKeyBlobs(std::string_view name) const;

 protected:
  std::uint32_t ImplType() const override { return kImplHardware; }
  SecurityStatus Connect(std::shared_ptr<Session>* session) override;
  SecurityStatus Load(Session& session, std::string_view name, StoredKey* key) override;
  SecurityStatus Exists(Session& session, std::string_view name, bool* exists) override;
  SecurityStatus Make(Session& session, StoredKey* key) override;
  SecurityStatus Store(Session& session, const StoredKey& key) override;
  SecurityStatus Erase(Session& session, std::string_view name) override;
  SecurityStatus Rsa(Session& session, const StoredKey& key, bool encrypt, ByteView input, std::byte* output,
                     std::uint32_t output_size, std::uint32_t* written) override;

 private:
  std::string KeyPath(std::string_view name) const;
  // Loads a stored key for one call: from the TPM's saved context of an earlier load of the same
  // key material when there is one the TPM still takes (a context load skips the key's full load),
  // else in full, its context then saved for the next call. The handle is flushed by the caller.
  SecurityStatus LoadForCall(Session& session, const StoredKey& key, std::uint32_t* handle);

  TpmKeyStorageConfig config_;
  // Saved contexts by key name, each with the key material it was loaded from. A context is the
  // TPM's own sealed copy of the loaded key, valid until the TPM is reset; no handle is kept.
  struct SavedContext {
    Bytes material;
    Bytes context;  // TPMS_CONTEXT, marshalled
  };
  std::mutex saved_mu_;
  std::map<std::string, SavedContext, std::less<>> saved_;  // guarded by saved_mu_
};

// The key storage provider over this machine's TPM for the user `creator` (a SID text), its keys
// in `key_folder`: the TPM of `config.device` when it is a character device the user may open for
// reading and writing (or, in tests, the simulator the config names), else null: the machine has no
// TPM for this user, and the caller's provider refuses to open.
std::shared_ptr<KeyStorage> OpenMachineKeyStorage(TpmKeyStorageConfig config);

// ---- Security descriptors in their binary, self-relative form ------------------------------------

// The binary SID of a SID text ("S-1-<authority>-<sub>..."); nullopt for text that is not one.
std::optional<Bytes> SidBytes(std::string_view sid);
// The SID text of binary SID bytes (exactly 8 + 4 × count bytes); nullopt when malformed.
std::optional<std::string> SidText(ByteView sid);
// The self-relative descriptor of an SDDL text in the subset of platform/filesecurity (owner,
// group, a DACL of allowed entries), ConvertStringSecurityDescriptorToSecurityDescriptor's result.
Result<Bytes> SecurityDescriptorFromSDDL(std::string_view sddl);

}  // namespace kiv::platform

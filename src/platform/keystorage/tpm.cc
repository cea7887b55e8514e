// The TPM 2.0 backend of the key storage provider, over tpm2-tss ESYS.
#include <sys/stat.h>
#include <unistd.h>

#include <tss2/tss2_esys.h>
#include <tss2/tss2_mu.h>
#include <tss2/tss2_tctildr.h>

#include <cerrno>
#include <cstring>
#include <vector>

#include "base/crypto/crypto.h"
#include "base/durable/durable.h"
#include "base/encoding/encoding.h"
#include "base/secret/secret.h"
#include "platform/keystorage/keystorage.h"

namespace kiv::platform {

namespace {

constexpr std::string_view kKeyFileMagic = "KIVKSP1\n";
constexpr std::size_t kKeyFileLimit = 64 * 1024;

SecurityStatus TpmStatus(TSS2_RC rc) {
  // A response of the TPM itself has no layer bits; anything else failed on the way to it.
  if ((rc & TSS2_RC_LAYER_MASK) == TSS2_TPM_RC_LAYER) return kStatusTpmBase | (rc & 0xFFFF);
  return kStatusTpmUnreachable;
}

struct EsysSession final : public KeyStorageBase::Session {
  TSS2_TCTI_CONTEXT* tcti = nullptr;
  ESYS_CONTEXT* esys = nullptr;
  ESYS_TR srk = ESYS_TR_NONE;
  ~EsysSession() override {
    if (esys != nullptr) {
      if (srk != ESYS_TR_NONE) Esys_TR_Close(esys, &srk);
      Esys_Finalize(&esys);
    }
    if (tcti != nullptr) Tss2_TctiLdr_Finalize(&tcti);
  }
};

// The usual storage root template: a restricted RSA-2048 decryption key with AES-128-CFB.
TPM2B_PUBLIC StorageRootTemplate() {
  TPM2B_PUBLIC pub{};
  pub.publicArea.type = TPM2_ALG_RSA;
  pub.publicArea.nameAlg = TPM2_ALG_SHA256;
  pub.publicArea.objectAttributes = TPMA_OBJECT_RESTRICTED | TPMA_OBJECT_DECRYPT | TPMA_OBJECT_FIXEDTPM |
                                    TPMA_OBJECT_FIXEDPARENT | TPMA_OBJECT_SENSITIVEDATAORIGIN |
                                    TPMA_OBJECT_USERWITHAUTH | TPMA_OBJECT_NODA;
  pub.publicArea.parameters.rsaDetail.symmetric.algorithm = TPM2_ALG_AES;
  pub.publicArea.parameters.rsaDetail.symmetric.keyBits.aes = 128;
  pub.publicArea.parameters.rsaDetail.symmetric.mode.aes = TPM2_ALG_CFB;
  pub.publicArea.parameters.rsaDetail.scheme.scheme = TPM2_ALG_NULL;
  pub.publicArea.parameters.rsaDetail.keyBits = 2048;
  pub.publicArea.parameters.rsaDetail.exponent = 0;
  pub.publicArea.unique.rsa.size = 0;
  return pub;
}

// A key of the provider: an unrestricted RSA decryption key bound to this TPM and its parent.
TPM2B_PUBLIC KeyTemplate(std::uint32_t bits) {
  TPM2B_PUBLIC pub{};
  pub.publicArea.type = TPM2_ALG_RSA;
  pub.publicArea.nameAlg = TPM2_ALG_SHA256;
  pub.publicArea.objectAttributes = TPMA_OBJECT_DECRYPT | TPMA_OBJECT_FIXEDTPM | TPMA_OBJECT_FIXEDPARENT |
                                    TPMA_OBJECT_SENSITIVEDATAORIGIN | TPMA_OBJECT_USERWITHAUTH | TPMA_OBJECT_NODA;
  pub.publicArea.parameters.rsaDetail.symmetric.algorithm = TPM2_ALG_NULL;
  pub.publicArea.parameters.rsaDetail.scheme.scheme = TPM2_ALG_NULL;
  pub.publicArea.parameters.rsaDetail.keyBits = static_cast<TPMI_RSA_KEY_BITS>(bits);
  pub.publicArea.parameters.rsaDetail.exponent = 0;
  return pub;
}

SecurityStatus EnsureStorageRoot(EsysSession& s) {
  TPMS_CAPABILITY_DATA* caps = nullptr;
  TSS2_RC rc = Esys_GetCapability(s.esys, ESYS_TR_NONE, ESYS_TR_NONE, ESYS_TR_NONE, TPM2_CAP_HANDLES,
                                  TpmKeyStorage::kStorageRootHandle, 1, nullptr, &caps);
  if (rc != TSS2_RC_SUCCESS) return TpmStatus(rc);
  bool present = caps->data.handles.count > 0 && caps->data.handles.handle[0] == TpmKeyStorage::kStorageRootHandle;
  Esys_Free(caps);
  if (!present) {
    TPM2B_SENSITIVE_CREATE sensitive{};
    TPM2B_PUBLIC tmpl = StorageRootTemplate();
    TPM2B_DATA outside{};
    TPML_PCR_SELECTION pcrs{};
    ESYS_TR primary = ESYS_TR_NONE;
    rc = Esys_CreatePrimary(s.esys, ESYS_TR_RH_OWNER, ESYS_TR_PASSWORD, ESYS_TR_NONE, ESYS_TR_NONE, &sensitive, &tmpl,
                            &outside, &pcrs, &primary, nullptr, nullptr, nullptr, nullptr);
    if (rc != TSS2_RC_SUCCESS) return TpmStatus(rc);
    ESYS_TR persistent = ESYS_TR_NONE;
    rc = Esys_EvictControl(s.esys, ESYS_TR_RH_OWNER, primary, ESYS_TR_PASSWORD, ESYS_TR_NONE, ESYS_TR_NONE,
                           TpmKeyStorage::kStorageRootHandle, &persistent);
    Esys_FlushContext(s.esys, primary);
    // Another process may have made it meanwhile; the lookup below finds either.
    if (rc == TSS2_RC_SUCCESS) Esys_TR_Close(s.esys, &persistent);
  }
  rc = Esys_TR_FromTPMPublic(s.esys, TpmKeyStorage::kStorageRootHandle, ESYS_TR_NONE, ESYS_TR_NONE, ESYS_TR_NONE,
                             &s.srk);
  if (rc != TSS2_RC_SUCCESS) return TpmStatus(rc);
  return kStatusOk;
}

void PutField(Bytes& out, ByteView field) {
  std::uint32_t n = static_cast<std::uint32_t>(field.size());
  for (int i = 0; i < 4; ++i) out.push_back(std::byte((n >> (8 * i)) & 0xFF));
  out.insert(out.end(), field.begin(), field.end());
}
void PutNumber(Bytes& out, std::uint32_t v) {
  Bytes b(4);
  for (int i = 0; i < 4; ++i) b[i] = std::byte((v >> (8 * i)) & 0xFF);
  PutField(out, b);
}

class FieldReader {
 public:
  explicit FieldReader(ByteView in) : in_(in) {}
  std::optional<Bytes> Field() {
    if (in_.size() < 4) return std::nullopt;
    std::uint32_t n = 0;
    for (int i = 3; i >= 0; --i) n = (n << 8) | std::to_integer<std::uint32_t>(in_[i]);
    if (in_.size() - 4 < n) return std::nullopt;
    Bytes out(in_.begin() + 4, in_.begin() + 4 + n);
    in_ = in_.subspan(4 + n);
    return out;
  }
  std::optional<std::uint32_t> Number() {
    std::optional<Bytes> f = Field();
    if (!f || f->size() != 4) return std::nullopt;
    std::uint32_t v = 0;
    for (int i = 3; i >= 0; --i) v = (v << 8) | std::to_integer<std::uint32_t>((*f)[i]);
    return v;
  }
  bool Done() const { return in_.empty(); }

 private:
  ByteView in_;
};

Bytes EncodeKeyFile(const StoredKey& k) {
  Bytes out = ToBytes(kKeyFileMagic);
  PutField(out, ToBytes(k.name));
  PutField(out, ToBytes(k.algorithm));
  PutNumber(out, k.length);
  PutNumber(out, k.export_policy);
  PutNumber(out, k.key_usage);
  PutNumber(out, k.usage_policy);
  PutNumber(out, k.key_type);
  PutField(out, k.owner);
  PutField(out, k.dacl);
  PutNumber(out, k.dacl_protected ? 1 : 0);
  PutField(out, k.material);
  return out;
}

std::optional<StoredKey> DecodeKeyFile(ByteView in) {
  if (in.size() < kKeyFileMagic.size() || AsText(in.first(kKeyFileMagic.size())) != kKeyFileMagic) return std::nullopt;
  FieldReader r(in.subspan(kKeyFileMagic.size()));
  StoredKey k;
  std::optional<Bytes> name = r.Field(), algorithm = r.Field();
  std::optional<std::uint32_t> length = r.Number(), exp = r.Number(), usage = r.Number(), policy = r.Number(),
                               type = r.Number();
  std::optional<Bytes> owner = r.Field(), dacl = r.Field();
  std::optional<std::uint32_t> prot = r.Number();
  std::optional<Bytes> material = r.Field();
  if (!name || !algorithm || !length || !exp || !usage || !policy || !type || !owner || !dacl || !prot || !material ||
      !r.Done()) {
    return std::nullopt;
  }
  k.name = std::string(AsText(*name));
  k.algorithm = std::string(AsText(*algorithm));
  k.length = *length;
  k.export_policy = *exp;
  k.key_usage = *usage;
  k.usage_policy = *policy;
  k.key_type = *type;
  k.owner = std::move(*owner);
  k.dacl = std::move(*dacl);
  k.dacl_protected = *prot != 0;
  k.material = std::move(*material);
  return k;
}

// The TPM's public and private parts of a key, as the material field holds them.
struct KeyParts {
  TPM2B_PUBLIC pub{};
  TPM2B_PRIVATE priv{};
};
std::optional<KeyParts> SplitMaterial(const Bytes& material) {
  FieldReader r(material);
  std::optional<Bytes> pub = r.Field(), priv = r.Field();
  if (!pub || !priv || !r.Done()) return std::nullopt;
  KeyParts parts;
  size_t offset = 0;
  if (Tss2_MU_TPM2B_PUBLIC_Unmarshal(reinterpret_cast<const uint8_t*>(pub->data()), pub->size(), &offset,
                                     &parts.pub) != TSS2_RC_SUCCESS ||
      offset != pub->size()) {
    return std::nullopt;
  }
  offset = 0;
  if (Tss2_MU_TPM2B_PRIVATE_Unmarshal(reinterpret_cast<const uint8_t*>(priv->data()), priv->size(), &offset,
                                      &parts.priv) != TSS2_RC_SUCCESS ||
      offset != priv->size()) {
    return std::nullopt;
  }
  return parts;
}

// A simulator's TCTI: swtpm's or the reference simulator's socket.
bool SimulatorAddress(std::string_view tcti) { return tcti.starts_with("swtpm:") || tcti.starts_with("mssim:"); }

bool CharacterDevice(const std::string& path) {
  struct stat st {};
  return !path.empty() && path.front() == '/' && ::stat(path.c_str(), &st) == 0 && S_ISCHR(st.st_mode);
}

// The folder and the missing ones above it, each made 0700.
bool MakeFolders(const std::string& folder) {
  if (folder.empty()) return false;
  for (std::size_t at = folder.find('/', 1);; at = folder.find('/', at + 1)) {
    const std::string part = folder.substr(0, at);
    if (::mkdir(part.c_str(), 0700) != 0 && errno != EEXIST) return false;
    if (at == std::string::npos) return true;
  }
}

}  // namespace

std::shared_ptr<KeyStorage> OpenMachineKeyStorage(TpmKeyStorageConfig config) {
  if (config.simulator.empty() && (!CharacterDevice(config.device) || ::access(config.device.c_str(), R_OK | W_OK) != 0)) {
    return nullptr;
  }
  return std::make_shared<TpmKeyStorage>(std::move(config));
}

TpmKeyStorage::TpmKeyStorage(TpmKeyStorageConfig config)
    : KeyStorageBase(config.creator), config_(std::move(config)) {}

TpmKeyStorage::~TpmKeyStorage() = default;

std::string TpmKeyStorage::KeyPath(std::string_view name) const {
  // Key names are the callers' texts; the file is named by their hex so no name can leave the folder.
  // A name whose hex would not fit a file name (with the ".key" and the writer's ".tmp-" and 16
  // digits after it) is named by the hex of its SHA-256 instead, after "h-", which no hex name
  // starts with.
  constexpr std::size_t kMaxHexName = 255 - 4 - 5 - 16;
  std::string hex = encoding::HexEncode(ToBytes(name));
  if (hex.size() > kMaxHexName) hex = "h-" + encoding::HexEncode(crypto::Sha256(ToBytes(name)));
  return config_.key_folder + "/" + hex + ".key";
}

std::optional<TpmKeyStorage::KeyBlobs> TpmKeyStorage::ReadKeyBlobs(std::string_view name) const {
  Result<Bytes> file = durable::ReadFileBounded(KeyPath(name), kKeyFileLimit, durable::Links::kRefuse);
  if (!file) return std::nullopt;
  std::optional<StoredKey> k = DecodeKeyFile(*file);
  if (!k) return std::nullopt;
  FieldReader r(k->material);
  std::optional<Bytes> pub = r.Field(), priv = r.Field();
  if (!pub || !priv || !r.Done()) return std::nullopt;
  return KeyBlobs{std::move(*pub), std::move(*priv)};
}

SecurityStatus TpmKeyStorage::Connect(std::shared_ptr<Session>* session) {
  std::string tcti;
  if (!config_.simulator.empty()) {
    if (!SimulatorAddress(config_.simulator)) return kStatusTpmUnreachable;
    tcti = config_.simulator;
  } else {
    if (!CharacterDevice(config_.device)) return kStatusTpmUnreachable;
    tcti = "device:" + config_.device;
  }
  auto s = std::make_shared<EsysSession>();
  if (Tss2_TctiLdr_Initialize(tcti.c_str(), &s->tcti) != TSS2_RC_SUCCESS) return kStatusTpmUnreachable;
  if (TSS2_RC rc = Esys_Initialize(&s->esys, s->tcti, nullptr); rc != TSS2_RC_SUCCESS) return TpmStatus(rc);
  if (SecurityStatus st = EnsureStorageRoot(*s)) return st;
  if (!MakeFolders(config_.key_folder)) return kStatusInternal;
  *session = std::move(s);
  return kStatusOk;
}

SecurityStatus TpmKeyStorage::Load(Session&, std::string_view name, StoredKey* key) {
  Result<Bytes> file = durable::ReadFileBounded(KeyPath(name), kKeyFileLimit, durable::Links::kRefuse);
  if (!file) return durable::IsNotFound(file.error()) ? kStatusBadKeyset : kStatusInternal;
  std::optional<StoredKey> k = DecodeKeyFile(*file);
  if (!k || k->name != name) return kStatusBadData;
  *key = std::move(*k);
  return kStatusOk;
}

SecurityStatus TpmKeyStorage::Exists(Session&, std::string_view name, bool* exists) {
  struct stat st {};
  if (lstat(KeyPath(name).c_str(), &st) == 0) {
    *exists = true;
    return kStatusOk;
  }
  if (errno != ENOENT) return kStatusInternal;
  *exists = false;
  return kStatusOk;
}

SecurityStatus TpmKeyStorage::Make(Session& session, StoredKey* key) {
  auto& s = static_cast<EsysSession&>(session);
  bool exists = false;
  if (SecurityStatus st = Exists(session, key->name, &exists)) return st;
  if (exists) return kStatusExists;
  TPM2B_SENSITIVE_CREATE sensitive{};
  TPM2B_PUBLIC tmpl = KeyTemplate(key->length);
  TPM2B_DATA outside{};
  TPML_PCR_SELECTION pcrs{};
  TPM2B_PRIVATE* priv = nullptr;
  TPM2B_PUBLIC* pub = nullptr;
  TSS2_RC rc = Esys_Create(s.esys, s.srk, ESYS_TR_PASSWORD, ESYS_TR_NONE, ESYS_TR_NONE, &sensitive, &tmpl, &outside,
                           &pcrs, &priv, &pub, nullptr, nullptr, nullptr);
  if (rc != TSS2_RC_SUCCESS) return TpmStatus(rc);
  std::uint8_t buf[sizeof(TPM2B_PUBLIC) + sizeof(TPM2B_PRIVATE)];
  size_t pub_len = 0;
  rc = Tss2_MU_TPM2B_PUBLIC_Marshal(pub, buf, sizeof(buf), &pub_len);
  Bytes pub_bytes(reinterpret_cast<std::byte*>(buf), reinterpret_cast<std::byte*>(buf) + pub_len);
  size_t priv_len = 0;
  if (rc == TSS2_RC_SUCCESS) rc = Tss2_MU_TPM2B_PRIVATE_Marshal(priv, buf, sizeof(buf), &priv_len);
  Bytes priv_bytes(reinterpret_cast<std::byte*>(buf), reinterpret_cast<std::byte*>(buf) + priv_len);
  key->length = pub->publicArea.parameters.rsaDetail.keyBits;
  Esys_Free(priv);
  Esys_Free(pub);
  if (rc != TSS2_RC_SUCCESS) return kStatusInternal;
  key->material.clear();
  PutField(key->material, pub_bytes);
  PutField(key->material, priv_bytes);
  // Published without replacing: a key made meanwhile under the same name keeps its file.
  Bytes file = EncodeKeyFile(*key);
  std::string temp = KeyPath(key->name) + ".tmp-" + encoding::HexEncode(crypto::RandomBytes(8));
  if (Status w = durable::WriteFileAtomic(temp, file); !w) return kStatusInternal;
  if (link(temp.c_str(), KeyPath(key->name).c_str()) != 0) {
    int err = errno;
    unlink(temp.c_str());
    return err == EEXIST ? kStatusExists : kStatusInternal;
  }
  unlink(temp.c_str());
  return kStatusOk;
}

SecurityStatus TpmKeyStorage::Store(Session&, const StoredKey& key) {
  struct stat st {};
  if (lstat(KeyPath(key.name).c_str(), &st) != 0) return errno == ENOENT ? kStatusBadKeyset : kStatusInternal;
  if (Status w = durable::WriteFileAtomic(KeyPath(key.name), EncodeKeyFile(key)); !w) return kStatusInternal;
  return kStatusOk;
}

SecurityStatus TpmKeyStorage::Erase(Session&, std::string_view name) {
  {
    std::lock_guard<std::mutex> hold(saved_mu_);
    if (auto it = saved_.find(name); it != saved_.end()) saved_.erase(it);
  }
  if (unlink(KeyPath(name).c_str()) != 0) return errno == ENOENT ? kStatusBadKeyset : kStatusInternal;
  return kStatusOk;
}

SecurityStatus TpmKeyStorage::LoadForCall(Session& session, const StoredKey& key, std::uint32_t* handle) {
  auto& s = static_cast<EsysSession&>(session);
  std::optional<KeyParts> parts = SplitMaterial(key.material);
  if (!parts) return kStatusBadData;
  std::optional<Bytes> saved;
  {
    std::lock_guard<std::mutex> hold(saved_mu_);
    auto it = saved_.find(key.name);
    if (it != saved_.end() && it->second.material == key.material) saved = it->second.context;
  }
  if (saved) {
    TPMS_CONTEXT context{};
    size_t offset = 0;
    if (Tss2_MU_TPMS_CONTEXT_Unmarshal(reinterpret_cast<const uint8_t*>(saved->data()), saved->size(), &offset,
                                       &context) == TSS2_RC_SUCCESS &&
        offset == saved->size() && Esys_ContextLoad(s.esys, &context, handle) == TSS2_RC_SUCCESS) {
      return kStatusOk;
    }
    // A context the TPM no longer takes (it was reset since): the key is loaded in full again.
    std::lock_guard<std::mutex> hold(saved_mu_);
    saved_.erase(key.name);
  }
  TSS2_RC rc = Esys_Load(s.esys, s.srk, ESYS_TR_PASSWORD, ESYS_TR_NONE, ESYS_TR_NONE, &parts->priv, &parts->pub,
                         handle);
  if (rc != TSS2_RC_SUCCESS) return TpmStatus(rc);
  TPMS_CONTEXT* context = nullptr;
  if (Esys_ContextSave(s.esys, *handle, &context) == TSS2_RC_SUCCESS) {
    std::vector<uint8_t> buf(sizeof(TPMS_CONTEXT));
    size_t len = 0;
    if (Tss2_MU_TPMS_CONTEXT_Marshal(context, buf.data(), buf.size(), &len) == TSS2_RC_SUCCESS) {
      Bytes bytes(reinterpret_cast<std::byte*>(buf.data()), reinterpret_cast<std::byte*>(buf.data()) + len);
      std::lock_guard<std::mutex> hold(saved_mu_);
      saved_.insert_or_assign(key.name, SavedContext{key.material, std::move(bytes)});
    }
    Esys_Free(context);
  }
  return kStatusOk;
}

SecurityStatus TpmKeyStorage::Rsa(Session& session, const StoredKey& key, bool encrypt, ByteView input,
                                  std::byte* output, std::uint32_t output_size, std::uint32_t* written) {
  auto& s = static_cast<EsysSession&>(session);
  // A key deleted through another handle is gone for this one too.
  bool exists = false;
  if (SecurityStatus st = Exists(session, key.name, &exists)) return st;
  if (!exists) return kStatusBadKeyset;
  if (input.size() > sizeof(TPM2B_PUBLIC_KEY_RSA::buffer)) return kStatusInvalidParameter;
  ESYS_TR handle = ESYS_TR_NONE;
  if (SecurityStatus st = LoadForCall(session, key, &handle)) return st;
  TSS2_RC rc = TSS2_RC_SUCCESS;
  TPM2B_PUBLIC_KEY_RSA in{};
  in.size = static_cast<UINT16>(input.size());
  std::memcpy(in.buffer, input.data(), input.size());
  TPMT_RSA_DECRYPT scheme{};
  scheme.scheme = TPM2_ALG_OAEP;
  scheme.details.oaep.hashAlg = TPM2_ALG_SHA256;
  TPM2B_DATA label{};
  TPM2B_PUBLIC_KEY_RSA* out = nullptr;
  if (encrypt) {
    rc = Esys_RSA_Encrypt(s.esys, handle, ESYS_TR_NONE, ESYS_TR_NONE, ESYS_TR_NONE, &in, &scheme, &label, &out);
  } else {
    rc = Esys_RSA_Decrypt(s.esys, handle, ESYS_TR_PASSWORD, ESYS_TR_NONE, ESYS_TR_NONE, &in, &scheme, &label, &out);
  }
  Wipe(std::as_writable_bytes(std::span(in.buffer)));
  // No transient handle outlives the call.
  Esys_FlushContext(s.esys, handle);
  if (rc != TSS2_RC_SUCCESS) return TpmStatus(rc);
  SecurityStatus status = kStatusOk;
  if (out->size > output_size) {
    status = kStatusBufferTooSmall;
  } else {
    std::memcpy(output, out->buffer, out->size);
    *written = out->size;
  }
  Wipe(std::as_writable_bytes(std::span(out->buffer)));
  Esys_Free(out);
  return status;
}

}  // namespace kiv::platform

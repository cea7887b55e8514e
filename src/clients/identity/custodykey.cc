#include "clients/identity/custodykey.h"

#include <unistd.h>

#include <algorithm>
#include <atomic>

#include "base/crypto/crypto.h"
#include "base/json/json.h"
#include "base/json/record.h"
#include "clients/identity/errors.h"
#include "clients/signin/errors.h"
#include "clients/signin/tokencache.h"
#include "clients/vault/privatefile/privatefile.h"
#include "platform/filesecurity/filesecurity.h"

namespace kiv::clients::identity {

namespace pf = vault::privatefile;
using signin::ErrCustodyUnavailable;

// The envelope as it is encoded: byte members as variable-length strings.
struct sealedCustodyState {
  uint64_t Revision = 0;
  uint64_t EpochGeneration = 0;
  Bytes ProcessIncarnation;
  uint64_t Head = 0;
  Bytes HeadDigest;
  uint64_t CheckpointSequence = 0;
  Bytes CheckpointPreviousDigest;
  Bytes CheckpointDigest;
  bool Pending = false;
  uint64_t FenceGeneration = 0;
  uint64_t FenceEpochGeneration = 0;
  Bytes FenceProcessIncarnation;
  std::string TenantID;
  std::string ObjectID;
  std::string SDKIdentifier;
  std::string last_tenant_id;
  std::string last_object_id;
  std::string last_sdk_identifier;
  uint64_t CacheGeneration = 0;

  static const json::Table<sealedCustodyState>& JsonTable() {
    using S = sealedCustodyState;
    static const json::Table<S> table{{
        json::Required("revision", &S::Revision),
        json::Required("epochGeneration", &S::EpochGeneration),
        json::Optional("processIncarnation", &S::ProcessIncarnation, json::kOmitEmpty),
        json::Required("head", &S::Head),
        json::Required("headDigest", &S::HeadDigest),
        json::Optional("checkpointSequence", &S::CheckpointSequence, json::kOmitEmpty),
        json::Optional("checkpointPreviousDigest", &S::CheckpointPreviousDigest, json::kOmitEmpty),
        json::Optional("checkpointDigest", &S::CheckpointDigest, json::kOmitEmpty),
        json::Required("pending", &S::Pending),
        json::Required("fenceGeneration", &S::FenceGeneration),
        json::Optional("fenceEpochGeneration", &S::FenceEpochGeneration, json::kOmitEmpty),
        json::Optional("fenceProcessIncarnation", &S::FenceProcessIncarnation, json::kOmitEmpty),
        json::Optional("tenantId", &S::TenantID, json::kOmitEmpty),
        json::Optional("objectId", &S::ObjectID, json::kOmitEmpty),
        json::Optional("sdkIdentifier", &S::SDKIdentifier, json::kOmitEmpty),
        json::Optional("lastTenantId", &S::last_tenant_id, json::kOmitEmpty),
        json::Optional("lastObjectId", &S::last_object_id, json::kOmitEmpty),
        json::Optional("lastSdkIdentifier", &S::last_sdk_identifier, json::kOmitEmpty),
        json::Required("cacheGeneration", &S::CacheGeneration),
    }};
    return table;
  }
};

struct sealedCustodyEnvelope {
  int64_t Version = 0;
  Bytes Secret;
  sealedCustodyState State;

  static const json::Table<sealedCustodyEnvelope>& JsonTable() {
    using E = sealedCustodyEnvelope;
    static const json::Table<E> table{{
        json::Required("version", &E::Version),
        json::Required("secret", &E::Secret),
        json::Required("state", &E::State),
    }};
    return table;
  }
};


namespace {

constexpr std::string_view kCustodyLabel = "com.brimwater.connect.identity-custody";
static_assert(kCustodyLabel.size() == 38);
constexpr std::string_view kLabelVersion = "v1";

std::atomic<detail::CustodyWriterObserver> writer_observer{nullptr};
void ObserveWriter() {
  if (detail::CustodyWriterObserver o = writer_observer.load()) o();
}

template <std::size_t N>
bool FillArray(const Bytes& in, std::array<std::byte, N>& out, bool may_be_empty) {
  if (in.empty() && may_be_empty) {
    out.fill(std::byte{0});
    return true;
  }
  if (in.size() != N) return false;
  std::copy(in.begin(), in.end(), out.begin());
  return true;
}

template <std::size_t N>
Bytes FromArray(const std::array<std::byte, N>& in) {
  return Bytes(in.begin(), in.end());
}

std::optional<custodyRootState> ToRoot(const sealedCustodyState& s) {
  custodyRootState r;
  r.Revision = s.Revision;
  r.EpochGeneration = s.EpochGeneration;
  r.Head = s.Head;
  r.CheckpointSequence = s.CheckpointSequence;
  r.Pending = s.Pending;
  r.FenceGeneration = s.FenceGeneration;
  r.FenceEpochGeneration = s.FenceEpochGeneration;
  r.CacheGeneration = s.CacheGeneration;
  r.Account = {s.TenantID, s.ObjectID, s.SDKIdentifier};
  r.LastAccount = {s.last_tenant_id, s.last_object_id, s.last_sdk_identifier};
  if (!FillArray(s.ProcessIncarnation, r.ProcessIncarnation, true) || !FillArray(s.HeadDigest, r.HeadDigest, false) ||
      !FillArray(s.CheckpointPreviousDigest, r.CheckpointPreviousDigest, true) ||
      !FillArray(s.CheckpointDigest, r.CheckpointDigest, true) ||
      !FillArray(s.FenceProcessIncarnation, r.FenceProcessIncarnation, true)) {
    return std::nullopt;
  }
  return r;
}

sealedCustodyState FromRoot(const custodyRootState& r) {
  sealedCustodyState s;
  s.Revision = r.Revision;
  s.EpochGeneration = r.EpochGeneration;
  s.ProcessIncarnation = FromArray(r.ProcessIncarnation);
  s.Head = r.Head;
  s.HeadDigest = FromArray(r.HeadDigest);
  s.CheckpointSequence = r.CheckpointSequence;
  s.CheckpointPreviousDigest = FromArray(r.CheckpointPreviousDigest);
  s.CheckpointDigest = FromArray(r.CheckpointDigest);
  s.Pending = r.Pending;
  s.FenceGeneration = r.FenceGeneration;
  s.FenceEpochGeneration = r.FenceEpochGeneration;
  s.FenceProcessIncarnation = FromArray(r.FenceProcessIncarnation);
  s.TenantID = r.Account.tenantID;
  s.ObjectID = r.Account.objectID;
  s.SDKIdentifier = r.Account.sdkIdentifier;
  s.last_tenant_id = r.LastAccount.tenantID;
  s.last_object_id = r.LastAccount.objectID;
  s.last_sdk_identifier = r.LastAccount.sdkIdentifier;
  s.CacheGeneration = r.CacheGeneration;
  return s;
}

// A new envelope's state: a zero head digest, cache generation 1, everything else zero or absent.
sealedCustodyState FreshState() {
  sealedCustodyState s;
  s.HeadDigest = Bytes(32);
  s.CacheGeneration = 1;
  return s;
}

// The context's error as the custody reports it.
Status Entered(const Context& ctx) { return ctx.Check(); }

}  // namespace

Bytes CustodyEntropy() {
  Bytes out = ToBytes(kCustodyLabel);
  out.push_back(std::byte{0});
  Bytes v = ToBytes(kLabelVersion);
  out.insert(out.end(), v.begin(), v.end());
  return out;
}

bool CustodyQualifies(const custodyInspection& i) {
  constexpr std::string_view kGroupSuffix = ".com.brimwater.connect";
  return i.Available && !i.Locked && i.ProductNamespace == kProductNamespace && i.AccessGroup.size() > 21 &&
         std::string_view(i.AccessGroup).ends_with(kGroupSuffix) && i.DataProtection && i.DeviceOnly &&
         !i.Synchronizable && !i.FileFallback && !i.Exportable && !i.SharedWithLegacy &&
         i.SDKAccessibility == kSDKAccessibility && i.KivAccessibility == kKivAccessibility &&
         !i.SecondTokenJournal && i.CacheGeneration != 0;
}

Result<Bytes> dpapiProtect(const platform::DataProtection& protection, ByteView plaintext, ByteView entropy) {
  return protection.Protect(plaintext, entropy, platform::DataProtectionScope::kUser);
}

Result<Secret> dpapiUnprotect(const platform::DataProtection& protection, ByteView blob, ByteView entropy) {
  return protection.Unprotect(blob, entropy, platform::DataProtectionScope::kUser);
}

// ---- Backend ------------------------------------------------------------------------------------

Result<std::optional<Secret>> dpapiCustodyBackend::Read() const {
  Result<Secret> raw = pf::ReadPrivateFile(path_, kCustodyReadLimit);
  if (!raw) {
    if (Is(raw.error(), pf::ErrNotFound())) return std::optional<Secret>();
    return Fail(raw.error());
  }
  return std::optional<Secret>(std::move(*raw));
}

Status dpapiCustodyBackend::Write(ByteView blob) const { return pf::WritePrivateFile(path_, blob); }

// ---- Port ----------------------------------------------------------------------------------------

Result<std::optional<sealedCustodyPort::Envelope>> sealedCustodyPort::Load() const {
  Result<std::optional<Secret>> blob = backend_.Read();
  if (!blob) return Fail(ErrCustodyUnavailable().Because(blob.error()));
  if (!blob->has_value()) return std::optional<Envelope>();
  Result<Secret> plain = dpapiUnprotect(protection_, (*blob)->View(), CustodyEntropy());
  if (!plain) return Fail(ErrCustodyUnavailable().Because(plain.error()));
  const json::Limits limits(static_cast<std::size_t>(kCustodyReadLimit), 2,
                            json::DepthRule{json::DepthRule::Scalars::kCount, json::DepthRule::Root::kLevel0});
  Result<json::Value> value = json::DecodeStrict(AsText(plain->View()), limits);
  plain->Wipe();
  if (!value) return Fail(ErrCustodyUnavailable());
  Result<sealedCustodyEnvelope> decoded = json::FromValue<sealedCustodyEnvelope>(*value);
  json::WipeTexts(*value);
  if (!decoded) return Fail(ErrCustodyUnavailable());
  sealedCustodyEnvelope& e = *decoded;
  std::optional<custodyRootState> root = ToRoot(e.State);
  const bool valid = e.Version == 1 && e.Secret.size() == 32 && e.State.CacheGeneration != 0 &&
                     e.State.HeadDigest.size() == 32;
  if (!valid) {
    Wipe(e.Secret);
    return Fail(ErrCustodyUnavailable());
  }
  Envelope out{Secret(e.Secret), {}};
  Wipe(e.Secret);
  if (!root) return Fail(ErrCustodyUnavailable());  // byte members of the wrong lengths
  out.state = *root;
  return std::optional<Envelope>(std::move(out));
}

Status sealedCustodyPort::Store(const Secret& secret, const sealedCustodyState& state) const {
  sealedCustodyEnvelope e;
  e.Version = 1;
  e.Secret = Bytes(secret.View().begin(), secret.View().end());
  e.State = state;
  json::Value value = json::ToValue(e);
  Wipe(e.Secret);
  // Written into room reserved once, so no shorter copy of the secret's text is freed on the way.
  std::string text;
  text.reserve(static_cast<std::size_t>(kCustodyReadLimit));
  json::EncodeAppend(text, value, json::WriteOptions{});
  json::WipeTexts(value);
  Result<Bytes> blob = dpapiProtect(protection_, AsBytes(text), CustodyEntropy());
  Wipe(text);
  if (!blob) return Fail(blob.error());
  return backend_.Write(*blob);
}

Result<durable::LockFile> sealedCustodyPort::LockWriters(const Context& ctx) const {
  if (Status s = pf::PreparePrivateDirectory(pf::FolderOf(backend_.path())); !s) return Fail(s.error());
  return durable::LockFile::Lock(ctx, backend_.LockPath());
}

Status sealedCustodyPort::Ensure(const Context& ctx) {
  if (Status s = Entered(ctx); !s) return s;
  std::lock_guard hold(mu_);
  Result<durable::LockFile> writers = LockWriters(ctx);
  if (!writers) return Fail(ErrCustodyUnavailable().Because(writers.error()));
  Result<std::optional<Envelope>> loaded = Load();
  if (!loaded) return Fail(loaded.error());  // an unreadable envelope is never replaced
  if (loaded->has_value()) return Ok();
  ObserveWriter();
  Secret fresh = Secret::Random(32);
  Status stored = Store(fresh, FreshState());
  fresh.Wipe();
  if (!stored) return Fail(ErrCustodyUnavailable().Because(stored.error()));
  return Ok();
}

Result<custodyInspection> sealedCustodyPort::Inspect(const Context& ctx) {
  if (Status s = Entered(ctx); !s) return Fail(s.error());
  std::lock_guard hold(mu_);
  Result<std::optional<Envelope>> loaded = Load();
  if (!loaded) return Fail(loaded.error());
  if (!loaded->has_value()) return Fail(ErrCustodyUnavailable());
  custodyInspection i;
  i.ProductNamespace = std::string(kProductNamespace);
  i.AccessGroup = access_group_;
  i.DataProtection = true;
  i.DeviceOnly = true;
  i.SDKAccessibility = sdk_accessibility_;
  i.KivAccessibility = std::string(kKivAccessibility);
  i.CacheGeneration = (*loaded)->state.CacheGeneration;
  i.Available = true;
  return i;
}

Result<Digest> sealedCustodyPort::Authenticate(const Context& ctx, ByteView data) {
  if (Status s = Entered(ctx); !s) return Fail(s.error());
  std::lock_guard hold(mu_);
  Result<std::optional<Envelope>> loaded = Load();
  if (!loaded) return Fail(loaded.error());
  if (!loaded->has_value()) return Fail(ErrCustodyUnavailable());
  Digest mac = crypto::HmacSha256((*loaded)->secret.View(), data);
  (*loaded)->secret.Wipe();
  return mac;
}

Result<custodyRootState> sealedCustodyPort::LoadState(const Context& ctx) {
  if (Status s = Entered(ctx); !s) return Fail(s.error());
  std::lock_guard hold(mu_);
  Result<std::optional<Envelope>> loaded = Load();
  if (!loaded) return Fail(loaded.error());
  if (!loaded->has_value()) return Fail(ErrCustodyUnavailable());
  (*loaded)->secret.Wipe();
  return (*loaded)->state;
}

Status sealedCustodyPort::StoreState(const Context& ctx, const custodyRootState& expected,
                                     const custodyRootState& next) {
  if (Status s = Entered(ctx); !s) return s;
  std::lock_guard hold(mu_);
  Result<durable::LockFile> writers = LockWriters(ctx);
  if (!writers) return Fail(ErrCustodyUnavailable().Because(writers.error()));
  Result<std::optional<Envelope>> loaded = Load();
  if (!loaded) return Fail(loaded.error());
  if (!loaded->has_value()) return Fail(ErrCustodyUnavailable());
  Envelope& envelope = **loaded;
  if (envelope.state != expected) {
    envelope.secret.Wipe();
    return Fail(ErrCustodyStateConflict());
  }
  ObserveWriter();
  Status stored = Store(envelope.secret, FromRoot(next));
  envelope.secret.Wipe();
  if (!stored) return Fail(ErrCustodyUnavailable().Because(stored.error()));
  return Ok();
}

// ---- The qualified custody ---------------------------------------------------------------------

Result<custodyInspection> WindowsInternalCustody::Qualified(const Context& ctx) {
  Result<custodyInspection> i = port_->Inspect(ctx);
  if (!i) return Fail(i.error());
  if (!CustodyQualifies(*i)) return Fail(ErrCustodyUnavailable());
  return i;
}

namespace {
// Any failure of the port as the qualified custody reports it: the fixed error, with the cause
// in the chain.
Error Unavailable(const Error& cause) {
  return Is(cause, ErrCustodyUnavailable()) ? cause : ErrCustodyUnavailable().Because(cause);
}
}  // namespace

Status WindowsInternalCustody::initialize(const Context& ctx) {
  if (Status s = port_->Ensure(ctx); !s) return Fail(Unavailable(s.error()));
  Result<custodyInspection> i = Qualified(ctx);
  if (!i) return Fail(Unavailable(i.error()));
  return Ok();
}

Result<custodyInspection> WindowsInternalCustody::Inspect(const Context& ctx) {
  Result<custodyInspection> i = Qualified(ctx);
  if (!i) return Fail(Unavailable(i.error()));
  return i;
}

Result<Digest> WindowsInternalCustody::authenticate(const Context& ctx, ByteView data) {
  if (Result<custodyInspection> i = Qualified(ctx); !i) return Fail(Unavailable(i.error()));
  Result<Digest> mac = port_->Authenticate(ctx, data);
  if (!mac) return Fail(Unavailable(mac.error()));
  return mac;
}

Result<custodyRootState> WindowsInternalCustody::loadState(const Context& ctx) {
  Result<custodyInspection> i = Qualified(ctx);
  if (!i) return Fail(Unavailable(i.error()));
  Result<custodyRootState> state = port_->LoadState(ctx);
  if (!state) return Fail(Unavailable(state.error()));
  if (state->CacheGeneration == 0 || state->CacheGeneration != i->CacheGeneration) {
    return Fail(ErrCustodyUnavailable());
  }
  return state;
}

Status WindowsInternalCustody::storeState(const Context& ctx, const custodyRootState& expected,
                                          const custodyRootState& next) {
  if (Result<custodyInspection> i = Qualified(ctx); !i) return Fail(Unavailable(i.error()));
  if (expected.CacheGeneration == 0 || next.CacheGeneration == 0 || next.Revision != expected.Revision + 1) {
    return Fail(ErrCustodyStateConflict());
  }
  Status s = port_->StoreState(ctx, expected, next);
  if (!s) {
    if (Is(s.error(), ErrCustodyStateConflict())) return s;
    return Fail(Unavailable(s.error()));
  }
  return Ok();
}

// ---- Construction --------------------------------------------------------------------------------

Result<std::shared_ptr<WindowsInternalCustody>> newWindowsInternalCustody(const std::string& path,
                                                                          std::string_view product_namespace,
                                                                          std::string_view sdk_accessibility,
                                                                          platform::DataProtection protection) {
  if (path.empty() || path.front() != '/') return Fail(ErrCustodyUnavailable());
  // The process token's user: the effective user, named as file security names it.
  const std::string sid = platform::FileOwnerSID(platform::DefaultFileIdentity(), geteuid());
  if (product_namespace != kProductNamespace || sdk_accessibility != kSDKAccessibility || sid.empty()) {
    return Fail(ErrCustodyUnavailable());
  }
  auto port = std::make_unique<sealedCustodyPort>(dpapiCustodyBackend(path), std::move(protection),
                                                  sid + "." + std::string(product_namespace),
                                                  std::string(sdk_accessibility));
  return std::make_shared<WindowsInternalCustody>(std::move(port));
}

Result<std::shared_ptr<WindowsInternalCustody>> newPlatformInternalCustody(std::string_view product_namespace,
                                                                           std::string_view sdk_accessibility,
                                                                           platform::DataProtection protection) {
  Result<std::string> dir = signin::KivConnectWindowsIdentityDir();
  if (!dir) return Fail(dir.error());
  return newWindowsInternalCustody(*dir + "/" + std::string(kCustodyFileName), product_namespace,
                                   sdk_accessibility, std::move(protection));
}

// ---- Automatic unlock ------------------------------------------------------------------------------

Result<Bytes> VaultAutoDPAPI::Seal(const Secret& key) const {
  if (key.size() != 32) return Fail(ErrCustodyUnavailable());
  return dpapiProtect(protection_, key.View(), entropy_);
}

Result<Secret> VaultAutoDPAPI::Unseal(ByteView blob) const {
  if (blob.empty() || blob.size() > 8192) return Fail(ErrCustodyUnavailable());
  Result<Secret> key = dpapiUnprotect(protection_, blob, entropy_);
  if (!key) return Fail(ErrCustodyUnavailable().Because(key.error()));
  if (key->size() != 32) {
    key->Wipe();
    return Fail(ErrCustodyUnavailable());
  }
  return key;
}

namespace detail {
void SetCustodyWriterObserverForTest(CustodyWriterObserver observer) { writer_observer.store(observer); }
}  // namespace detail

}  // namespace kiv::clients::identity

#include "p2p/pairing/custody.h"

#include <fmt/format.h>

#include <cstring>
#include <limits>

#include "base/crypto/crypto.h"
#include "base/encoding/encoding.h"
#include "p2p/pairing/authorization.h"
#include "p2p/pairing/code.h"
#include "p2p/pairing/spake2.h"

namespace kiv::p2p::pairing {

namespace {

constexpr int kUnattendedPasswordBits = kUnattendedPasswordSymbols * 5;  // 130
constexpr std::uint64_t kLastGeneration = std::numeric_limits<std::uint64_t>::max();

// Offsets of the version-2 record; version 1 has no pending flag, so its verifier starts at 26.
constexpr std::size_t kGenerationAt = 1;
constexpr std::size_t kSaltAt = 9;
constexpr std::size_t kPresentAt = 25;
constexpr std::size_t kPendingAt = 26;
constexpr std::size_t kVerifierV1At = 26;
constexpr std::size_t kVerifierV2At = 27;

bool AllZero(ByteView b) {
  std::byte acc{0};
  for (std::byte x : b) acc |= x;
  return acc == std::byte{0};
}

std::uint64_t ReadBE64(ByteView b) {
  std::uint64_t v = 0;
  for (std::size_t i = 0; i < 8; ++i) v = (v << 8) | static_cast<std::uint8_t>(b[i]);
  return v;
}

Error Unavailable() { return ErrUnattendedUnavailable(); }

bool SameLifecycleOwner(const std::shared_ptr<UnattendedSecretLifecycle>& a,
                        const std::shared_ptr<UnattendedSecretLifecycle>& b) {
  return a.get() == b.get();
}

}  // namespace

std::string_view UnattendedSecretStateName(UnattendedSecretState state) {
  switch (state) {
    case UnattendedSecretState::kPresent:
      return "PRESENT";
    case UnattendedSecretState::kAbsent:
      return "ABSENT";
    case UnattendedSecretState::kUnavailable:
      break;
  }
  return "UNAVAILABLE";
}

const Secret& UnattendedSecretSnapshot::Scalar() const {
  static const Secret kNone;
  return scalar_ ? *scalar_ : kNone;
}

bool SameUnattendedSecret(const UnattendedSecretSnapshot& held, const UnattendedSecretSnapshot& fresh) {
  return held.State == fresh.State && held.Token == fresh.Token &&
         held.PasswordGeneration == fresh.PasswordGeneration && held.KDFSaltBase64 == fresh.KDFSaltBase64 &&
         held.ObservationGeneration == fresh.ObservationGeneration;
}

Result<UnattendedSecretRecord> decodeProtectedUnattendedSecretRecord(ByteView b) {
  UnattendedSecretRecord r;
  std::size_t verifier_at = 0;
  if (b.size() == kUnattendedRecordV1Size && b[0] == std::byte{1}) {
    const auto present = static_cast<std::uint8_t>(b[kPresentAt]);
    if (present > 1) return Fail(Unavailable());
    r.present = present == 1;
    verifier_at = kVerifierV1At;
  } else if (b.size() == kUnattendedRecordV2Size && b[0] == std::byte{2}) {
    const auto present = static_cast<std::uint8_t>(b[kPresentAt]);
    const auto pending = static_cast<std::uint8_t>(b[kPendingAt]);
    if (present > 1 || pending > 1 || (present == 1 && pending == 1)) return Fail(Unavailable());
    r.present = present == 1;
    r.pending = pending == 1;
    verifier_at = kVerifierV2At;
  } else {
    return Fail(Unavailable());
  }
  r.generation = ReadBE64(b.subspan(kGenerationAt, 8));
  if (r.generation == 0) return Fail(Unavailable());
  const ByteView verifier = b.subspan(verifier_at, kUnattendedVerifierSize);
  // A present record has a verifier; an absent or pending one has none.
  if (r.present == AllZero(verifier)) return Fail(Unavailable());
  const ByteView salt = b.subspan(kSaltAt, kUnattendedSaltSize);
  r.salt.assign(salt.begin(), salt.end());
  if (r.present) r.verifier = Secret(verifier);
  return r;
}

Secret EncodeUnattendedSecretRecord(std::uint64_t generation, ByteView salt, bool present, bool pending,
                                    const Secret* verifier) {
  Secret out = Secret::Zeroed(kUnattendedRecordV2Size);
  std::span<std::byte> b = out.Mutable();
  b[0] = std::byte{2};
  for (std::size_t i = 0; i < 8; ++i) b[kGenerationAt + i] = static_cast<std::byte>(generation >> (56 - 8 * i));
  b[kPresentAt] = std::byte{present ? std::uint8_t{1} : std::uint8_t{0}};
  b[kPendingAt] = std::byte{pending ? std::uint8_t{1} : std::uint8_t{0}};
  if (present && salt.size() == kUnattendedSaltSize && verifier != nullptr &&
      verifier->size() == kUnattendedVerifierSize) {
    std::memcpy(b.data() + kSaltAt, salt.data(), kUnattendedSaltSize);
    std::memcpy(b.data() + kVerifierV2At, verifier->data(), kUnattendedVerifierSize);
  }
  return out;
}

UnattendedSecretManager::UnattendedSecretManager(std::string host_id,
                                                 std::shared_ptr<UnattendedSecretBackend> backend,
                                                 std::shared_ptr<LocalUnattendedOwnerAuthorizer> authorizer)
    : host_id_(std::move(host_id)), backend_(std::move(backend)), authorizer_(std::move(authorizer)) {}

UnattendedSecretSnapshot UnattendedSecretManager::ObserveUnattendedSecret() {
  std::lock_guard lock(mu_);
  return ObserveLocked();
}

UnattendedSecretSnapshot UnattendedSecretManager::ObserveLocked() {
  UnattendedSecretSnapshot s;
  if (backend_ && !host_id_.empty()) s.HostID = host_id_;
  // While a write's outcome is in doubt the backend is not read: what it holds says nothing.
  if (!s.HostID.empty() && !uncertain_) {
    Result<Secret> loaded = backend_->LoadProtectedUnattendedSecret(host_id_);
    if (loaded && loaded->empty()) {
      s.State = UnattendedSecretState::kAbsent;
    } else if (loaded) {
      Result<UnattendedSecretRecord> record = decodeProtectedUnattendedSecretRecord(loaded->View());
      if (record && record->pending) {
        s.PasswordGeneration = record->generation;
      } else if (record) {
        s.State = record->present ? UnattendedSecretState::kPresent : UnattendedSecretState::kAbsent;
        s.PasswordGeneration = record->generation;
        s.KDFSaltBase64 = encoding::Base64UrlEncode(record->salt);
        s.Token = fmt::format("unattended:{}:{}:{}", record->generation, s.KDFSaltBase64,
                              record->present ? "true" : "false");
        if (record->present) s.scalar_ = std::make_shared<const Secret>(std::move(record->verifier));
      }
    }
  }
  const std::string key = fmt::format("{}|{}|{}|{}|{}", UnattendedSecretStateName(s.State), s.HostID,
                                      s.PasswordGeneration, s.KDFSaltBase64, s.Token);
  if (observation_generation_ == 0 || key != last_observation_) {
    ++observation_generation_;
    last_observation_ = key;
  }
  s.ObservationGeneration = observation_generation_;
  return s;
}

Result<std::uint64_t> UnattendedSecretManager::NextGenerationLocked(const Secret& loaded) const {
  std::uint64_t g = 0;
  if (!loaded.empty()) {
    Result<UnattendedSecretRecord> record = decodeProtectedUnattendedSecretRecord(loaded.View());
    if (!record || record->pending) return Fail(Unavailable());
    g = record->generation;
  }
  if (g >= kLastGeneration) return Fail(Unavailable());
  return g + 1;
}

Result<SecretText> UnattendedSecretManager::Set() { return Install(kUnattendedActionSet); }
Result<SecretText> UnattendedSecretManager::Rotate() { return Install(kUnattendedActionRotate); }

Result<SecretText> UnattendedSecretManager::Install(std::string_view action) {
  Result<Secret> code = MintCode(kUnattendedPasswordBits, kUnattendedPasswordSymbols);
  if (!code) return Fail(Unavailable());
  const Bytes salt = crypto::RandomBytes(kUnattendedSaltSize);
  if (salt.size() != kUnattendedSaltSize) return Fail(Unavailable());

  std::lock_guard lock(mu_);
  if (!backend_ || !authorizer_ || !authorizer_->AuthorizeUnattendedSecretChange(host_id_, action)) {
    return Fail(Unavailable());
  }
  Result<Secret> password = ParseUnattendedPassword(code->View());
  if (!password) return Fail(password.error());
  if (uncertain_) return Fail(Unavailable());
  Result<Secret> loaded = backend_->LoadProtectedUnattendedSecret(host_id_);
  if (!loaded) return Fail(Unavailable());
  Result<std::uint64_t> n = NextGenerationLocked(*loaded);
  if (!n) return Fail(n.error());
  Result<Secret> w = DeriveUnattendedW(password->View(), host_id_, *n, salt);
  if (!w) return Fail(w.error());

  if (Status changed = ChangeThroughPendingLocked(*loaded, *n, action, salt, &*w); !changed) {
    return Fail(changed.error());
  }
  (void)ObserveLocked();
  return SecretText(AsText(password->View()));
}

Status UnattendedSecretManager::SwapLocked(ByteView from, ByteView to) {
  Result<bool> swapped = backend_->CompareAndSwapProtectedUnattendedSecret(host_id_, from, to);
  if (!swapped || !*swapped) {
    uncertain_ = true;
    return Fail(Unavailable());
  }
  last_observation_.clear();
  return Ok();
}

Status UnattendedSecretManager::ChangeThroughPendingLocked(const Secret& loaded, std::uint64_t n,
                                                           std::string_view action, ByteView salt,
                                                           const Secret* verifier) {
  const Secret pending = EncodeUnattendedSecretRecord(n, {}, false, true, nullptr);
  if (Status first = SwapLocked(loaded.View(), pending.View()); !first) return first;
  // The admissions made under the old secret end while the pending record stands; refused, the
  // pending record stays for recovery.
  if (lifecycle_ && !lifecycle_->RevokeUnattendedSecret(host_id_, n, action)) return Fail(Unavailable());
  const Secret next = EncodeUnattendedSecretRecord(n, salt, verifier != nullptr, false, verifier);
  return SwapLocked(pending.View(), next.View());
}

Status UnattendedSecretManager::Clear() {
  std::lock_guard lock(mu_);
  return ClearLocked(true);
}

Status UnattendedSecretManager::RevokeForRequired() {
  std::lock_guard lock(mu_);
  return ClearLocked(false);
}

Status UnattendedSecretManager::ClearLocked(bool authorize) {
  if (authorize && (!backend_ || !authorizer_ ||
                    !authorizer_->AuthorizeUnattendedSecretChange(host_id_, kUnattendedActionClear))) {
    return Fail(Unavailable());
  }
  if (!backend_ || host_id_.empty() || uncertain_) return Fail(Unavailable());
  Result<Secret> loaded = backend_->LoadProtectedUnattendedSecret(host_id_);
  if (!loaded) return Fail(Unavailable());
  Result<std::uint64_t> n = NextGenerationLocked(*loaded);
  if (!n) return Fail(n.error());

  return ChangeThroughPendingLocked(*loaded, *n, kUnattendedActionClear, {}, nullptr);
}

Status UnattendedSecretManager::RecoverPendingRevocation() {
  std::lock_guard lock(mu_);
  if (!backend_) return Fail(Unavailable());
  Result<Secret> loaded = backend_->LoadProtectedUnattendedSecret(host_id_);
  if (!loaded || loaded->empty()) return Fail(Unavailable());
  Result<UnattendedSecretRecord> record = decodeProtectedUnattendedSecretRecord(loaded->View());
  if (!record || !record->pending) return Fail(Unavailable());
  const std::uint64_t g = record->generation;
  if (lifecycle_ && !lifecycle_->RevokeUnattendedSecret(host_id_, g, kUnattendedActionClear)) {
    return Fail(Unavailable());
  }
  const Secret absent = EncodeUnattendedSecretRecord(g, {}, false, false, nullptr);
  if (Status swapped = SwapLocked(loaded->View(), absent.View()); !swapped) return swapped;
  uncertain_ = false;
  (void)ObserveLocked();
  return Ok();
}

Status UnattendedSecretManager::SetLifecycle(std::shared_ptr<UnattendedSecretLifecycle> lifecycle) {
  std::lock_guard lock(mu_);
  if (lifecycle_ && !SameLifecycleOwner(lifecycle_, lifecycle)) return Fail(Unavailable());
  lifecycle_ = std::move(lifecycle);
  return Ok();
}

UnattendedSecretSnapshot ObserveUnattendedSecret(UnattendedSecretManager* manager) {
  return manager != nullptr ? manager->ObserveUnattendedSecret() : UnattendedSecretSnapshot{};
}
Result<SecretText> Set(UnattendedSecretManager* manager) {
  if (manager == nullptr) return Fail(Unavailable());
  return manager->Set();
}
Result<SecretText> Rotate(UnattendedSecretManager* manager) {
  if (manager == nullptr) return Fail(Unavailable());
  return manager->Rotate();
}
Status Clear(UnattendedSecretManager* manager) {
  if (manager == nullptr) return Fail(Unavailable());
  return manager->Clear();
}
Status RevokeForRequired(UnattendedSecretManager* manager) {
  if (manager == nullptr) return Fail(Unavailable());
  return manager->RevokeForRequired();
}
Status RecoverPendingRevocation(UnattendedSecretManager* manager) {
  if (manager == nullptr) return Fail(Unavailable());
  return manager->RecoverPendingRevocation();
}
Status SetLifecycle(UnattendedSecretManager* manager, std::shared_ptr<UnattendedSecretLifecycle> lifecycle) {
  if (manager == nullptr) return Fail(Unavailable());
  return manager->SetLifecycle(std::move(lifecycle));
}

Result<bool> RefusingUnattendedSecretBackend::CompareAndSwapProtectedUnattendedSecret(std::string_view, ByteView,
                                                                                      ByteView) {
  return Fail(Unavailable());
}
Result<Secret> RefusingUnattendedSecretBackend::LoadProtectedUnattendedSecret(std::string_view) {
  return Fail(Unavailable());
}
Status RefusingUnattendedOwnerAuthorizer::AuthorizeUnattendedSecretChange(std::string_view, std::string_view) {
  return Fail(Unavailable());
}
UnattendedSecretSnapshot UnavailableUnattendedSecretProvider::ObserveUnattendedSecret() { return {}; }

}  // namespace kiv::p2p::pairing

#include "p2p/clientadmission/clientadmission.h"

#include <algorithm>
#include <string_view>

#include "base/encoding/encoding.h"
#include "base/secret/secret.h"
#include "p2p/hostid/hostid.h"
#include "p2p/pairing/admissionproof.h"
#include "p2p/registry/ledger.h"

namespace kiv::p2p::clientadmission {
namespace {

constexpr std::string_view kHostCode = "host-code";
constexpr std::string_view kUnattendedPassword = "unattended-password";

bool AllZero(ByteView b) {
  return std::all_of(b.begin(), b.end(), [](std::byte x) { return x == std::byte{0}; });
}

std::string B64(ByteView b) { return encoding::Base64UrlEncode(b); }

// Zeroes the caller's buffer however the call ends.
class WipeOnReturn {
 public:
  explicit WipeOnReturn(std::span<std::byte> bytes) : bytes_(bytes) {}
  ~WipeOnReturn() { Wipe(bytes_); }
  WipeOnReturn(const WipeOnReturn&) = delete;
  WipeOnReturn& operator=(const WipeOnReturn&) = delete;

 private:
  std::span<std::byte> bytes_;
};

// The time of a `now` that may fail: the zero time on failure, which no check accepts.
Time TimeOf(const NowFn& now) {
  Result<Time> t = now();
  return t ? *t : Time();
}

}  // namespace

const Error& ErrDeviceProofRefused() {
  static const Error e = Error::New("device proof refused");
  return e;
}

const Error& ErrFactorUnavailable() {
  static const Error e = Error::New("KIV_RURI_FACTOR_UNAVAILABLE");
  return e;
}

Result<ruzozarwirev3::AccessDeviceAdmission> SignDeviceProof(const Context& ctx, ByteView connector_key,
                                                             const SignerFn& signer, const CurrentFn& current,
                                                             const NowFn& now,
                                                             const ruzozarwirev3::AccessDeviceAdmission& challenge,
                                                             const registry::HostDeviceGrant& grant) {
  const auto refused = [] { return Fail(ErrDeviceProofRefused()); };
  if (ctx.Done()) return refused();
  if (!signer || !current || !now) return refused();
  if (!current()) return refused();
  if (challenge.Type != pairing::kAccessDeviceChallengeType) return refused();
  if (!registry::VerifyHostGrant(challenge.Principal, challenge.HostID, connector_key, grant)) return refused();
  if (challenge.Revision < grant.Revision) return refused();
  if (!pairing::VerifyAccessDeviceAdmission(connector_key, TimeOf(now), challenge)) return refused();

  ruzozarwirev3::AccessDeviceAdmission proof = challenge;
  proof.Type = std::string(pairing::kAccessDeviceProofType);
  proof.DeviceID = grant.DeviceID;
  proof.EnrollmentID = grant.EnrollmentID;
  proof.ChallengeSigBase64 = challenge.SigBase64;
  proof.SigBase64.clear();
  Result<Bytes> bytes = pairing::AccessDeviceAdmissionBytes(proof);
  if (!bytes) return refused();
  Result<Bytes> sig = signer(ctx, *bytes);
  if (!sig) return refused();
  proof.SigBase64 = B64(*sig);

  if (ctx.Done() || !current()) return refused();
  // The signer must really hold the granted key.
  if (!pairing::VerifyAccessDeviceAdmission(grant.DevicePub, TimeOf(now), proof)) return refused();
  return proof;
}

Factor::Factor(std::pair<Context, Canceler> child, std::shared_ptr<Clock> clock, CurrentFn current,
               const session::VerifiedLeaseContextV3& lease, const Expected& expected,
               const ruzozarwirev3::ConnectFactorChallenge& challenge)
    : expected_(expected),
      challenge_(challenge),
      lease_(lease),
      clock_(std::move(clock)),
      current_(std::move(current)),
      ctx_(std::move(child.first)),
      cancel_(std::move(child.second)) {}

Factor::~Factor() { Cancel(); }

Result<std::unique_ptr<Factor>> Factor::New(const Context& ctx, std::shared_ptr<Clock> clock, CurrentFn current,
                                            const session::VerifiedLeaseContextV3& lease, const Expected& expected,
                                            const ruzozarwirev3::ConnectFactorChallenge& challenge) {
  if (clock == nullptr || !current) return Fail(ErrFactorUnavailable());
  std::unique_ptr<Factor> f(new Factor(WithCancel(ctx), std::move(clock), std::move(current), lease, expected, challenge));
  if (!f->check()) {
    f->cancel_();
    return Fail(ErrFactorUnavailable());
  }
  return f;
}

Result<Time> Factor::check() {
  const auto unavailable = [] { return Fail(ErrFactorUnavailable()); };
  if (retired_.load() || ctx_.Done()) return unavailable();
  Result<Time> first = clock_->Now();
  if (!first || first->IsZero()) return unavailable();
  if (!current_()) return unavailable();
  Result<Time> second = clock_->Now();
  if (!second || second->IsZero() || ctx_.Done() || retired_.load()) return unavailable();
  const Time now = *second;
  const std::int64_t s = now.UnixSeconds();

  const session::LeaseClaimsV3 claims = lease_.Claims();
  Result<session::VerifiedSessionAuthorization> verified =
      session::VerifySessionAuthorization(claims.Authorization, expected_.Authorization);
  if (!verified) return unavailable();
  const session::SessionAuthorization auth = verified->Value();
  const crypto::Sha256Digest digest = verified->Digest();

  if (claims.V != 3 || s < 0) return unavailable();
  const auto secs = static_cast<std::uint64_t>(s);
  if (secs < claims.Iat || secs < claims.Nbf || secs >= claims.Exp) return unavailable();

  if (AllZero(expected_.OwnTransportKey) || B64(expected_.OwnTransportKey) != auth.TransportPubBase64) {
    return unavailable();
  }
  if (!std::equal(digest.begin(), digest.end(), expected_.AuthorizationDigest.begin(),
                  expected_.AuthorizationDigest.end())) {
    return unavailable();
  }

  const pairing::ConnectFactorBinding& binding = expected_.Factor;
  const session::AuthorizationExpectation& want = expected_.Authorization;
  if (binding.SID != want.SID || binding.AttemptIDBase64 != want.AttemptIDBase64 ||
      binding.Principal != want.Principal || binding.HostID != want.HostID || binding.Target != want.Target ||
      binding.AuthorizationDigestBase64 != B64(expected_.AuthorizationDigest)) {
    return unavailable();
  }
  const std::int64_t setup_expires = binding.SetupExpiresAt.UnixSeconds();
  if (setup_expires < 0 || static_cast<std::uint64_t>(setup_expires) > claims.Exp || s >= setup_expires) {
    return unavailable();
  }
  if (AllZero(expected_.ConnectorKey) || hostid::deriveHostID(expected_.ConnectorKey) != binding.HostID) {
    return unavailable();
  }

  const ruzozarwirev3::FactorContext& context = challenge_.Context;
  const bool kind_agrees =
      want.TwoFactorRequired
          ? want.SecondFactor == kHostCode && want.PasswordGeneration == 0 && want.KDFSaltBase64.empty() &&
                context.Required && !context.Unattended
          : want.SecondFactor == kUnattendedPassword && want.PasswordGeneration != 0 && !want.KDFSaltBase64.empty() &&
                context.Unattended && !context.Required;
  if (!kind_agrees) return unavailable();
  if (!pairing::VerifyConnectFactorChallenge(challenge_, binding, expected_.ConnectorKey, want.PasswordGeneration,
                                             want.KDFSaltBase64, now)) {
    return unavailable();
  }
  return now;
}

Status Factor::Execute(std::span<std::byte> secret, Peer* peer) {
  WipeOnReturn wipe(secret);
  if (started_.exchange(true)) return Fail(ErrFactorUnavailable());
  Status s = peer == nullptr ? Fail(ErrFactorUnavailable()) : Run(secret, *peer);
  Cancel();
  if (!s) return Fail(ErrFactorUnavailable());
  return Ok();
}

Status Factor::Run(std::span<std::byte> secret, Peer& peer) {
  if (secret.empty() || secret.size() > kMaxFactorSecret) return Fail(ErrFactorUnavailable());
  Result<Time> now = check();
  if (!now) return Fail(now.error());

  Result<std::unique_ptr<pairing::ConnectFactorClient>> driver =
      expected_.Authorization.TwoFactorRequired
          ? pairing::ConnectFactorClient::NewConnectFactorClient(
                std::string_view(reinterpret_cast<const char*>(secret.data()), secret.size()), challenge_,
                expected_.Factor, expected_.ConnectorKey, *now)
          : pairing::ConnectFactorClient::NewUnattendedFactorClient(
                secret, challenge_, expected_.Factor, expected_.Authorization.PasswordGeneration,
                expected_.Authorization.KDFSaltBase64, expected_.ConnectorKey, *now);
  if (!driver) return Fail(driver.error());
  pairing::ConnectFactorClient* client = driver->get();
  {
    std::lock_guard lock(mu_);
    // A Cancel that came first would never reach this driver: refuse it now.
    if (retired_.load()) {
      (*driver)->Cancel();
      return Fail(ErrFactorUnavailable());
    }
    driver_ = std::move(*driver);
  }
  if (Status legs = executeFactorLegs(ctx_, *client, peer, [this] { return check(); }); !legs) return legs;

  std::lock_guard lock(mu_);
  if (retired_.load() || ctx_.Done()) return Fail(ErrFactorUnavailable());
  return Ok();
}

void Factor::Cancel() {
  retired_.store(true);
  cancel_();
  std::lock_guard lock(mu_);
  if (driver_ != nullptr) driver_->Cancel();
}

Status executeFactorLegs(const Context& ctx, pairing::ConnectFactorClient& driver, Peer& peer,
                         const std::function<Result<Time>()>& check) {
  Result<Time> now = check();
  if (!now) return Fail(now.error());
  auto pake_a = driver.MessageAAt(*now);
  if (!pake_a) return Fail(pake_a.error());
  if (now = check(); !now) return Fail(now.error());
  auto pake_b = peer.ExchangeA(ctx, *pake_a);
  if (!pake_b) return Fail(pake_b.error());
  if (now = check(); !now) return Fail(now.error());
  auto confirm_a = driver.ConsumeBAt(*now, *pake_b);
  if (!confirm_a) return Fail(confirm_a.error());
  if (now = check(); !now) return Fail(now.error());
  auto confirm_b = peer.ExchangeConfirmA(ctx, *confirm_a);
  if (!confirm_b) return Fail(confirm_b.error());
  if (now = check(); !now) return Fail(now.error());
  if (Status v = driver.VerifyConfirmBAt(*now, *confirm_b); !v) return v;
  if (now = check(); !now) return Fail(now.error());
  return Ok();
}

}  // namespace kiv::p2p::clientadmission

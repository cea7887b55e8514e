#include "p2p/ruri/relaxation.h"

#include <array>
#include <limits>
#include <utility>

#include "base/crypto/crypto.h"
#include "base/encoding/encoding.h"
#include "base/json/json.h"
#include "base/json/record.h"
#include "contract/boundary/document_check.h"
#include "p2p/hostid/hostid.h"
#include "p2p/ruri/framing.h"
#include "p2p/ruri/policystate.h"

namespace kiv::p2p::ruri {
namespace {

using framing::AppendFramed;
using framing::AppendU64;

constexpr std::string_view kPolicyControlEntry = "/contracts/client/entries/v1/ruzozar-policy-control";
constexpr std::string_view kSetPolicyEntry = "/contracts/client/entries/v1/ruzozar-set-host-access-policy";
constexpr std::uint64_t kMaxChallengeLifetime = 60;


template <class R>
bool PassesContract(const R& record, std::string_view entry, std::string_view surface) {
  const std::string document = json::Encode(json::ToValue(record), json::WriteOptions{});
  return contract::boundary::CheckLinkDocument(document, entry, surface).Passed();
}

tl::unexpected<Error> Unavailable() { return Fail(ErrPolicyUnavailable()); }

}  // namespace

Bytes PolicyChangeChallengeBytes(const PolicyChangeChallenge& c) {
  PolicyB64 id = decodePolicyB64(c.ChallengeID, 16);
  PolicyB64 channel = decodePolicyB64(c.HostChannelID, 16);
  PolicyB64 nonce = decodePolicyB64(c.Nonce, 16);
  PolicyB64 salt = decodePolicyB64(c.KdfSaltBase64, 16);
  if (c.V != 1 || !id.ok || !channel.ok || !nonce.ok || !salt.ok || c.PasswordGeneration == 0 ||
      c.IssuedAt >= c.ExpiresAt) {
    return {};
  }
  Bytes out;
  AppendFramed(out, AsBytes("kiv-policy-change-challenge-v1"));
  AppendU64(out, 1);
  AppendFramed(out, id.bytes);
  AppendFramed(out, channel.bytes);
  AppendFramed(out, nonce.bytes);
  AppendFramed(out, AsBytes(c.Principal));
  AppendFramed(out, AsBytes(c.HostID));
  AppendU64(out, c.AssociationGeneration);
  AppendU64(out, c.ExpectedPolicyRevision);
  AppendFramed(out, std::array{c.DesiredTwoFactorRequired ? std::byte{1} : std::byte{0}});
  AppendU64(out, c.PasswordGeneration);
  AppendFramed(out, salt.bytes);
  AppendU64(out, c.IssuedAt);
  AppendU64(out, c.ExpiresAt);
  return out;
}

bool validPolicyControlContract(const SignedPolicyChangeChallenge& record) {
  return PassesContract(record, kPolicyControlEntry, "ruzozar.policy-control-runtime");
}

bool validSetPolicyRequest(const SetHostAccessPolicyRequest& request) {
  return PassesContract(request, kSetPolicyEntry, "ruzozar.policy-relax-request");
}

Result<PreparedRelaxation> PreparePolicyRelaxation(const RelaxationInput& in) {
  const PolicyChangeChallenge& c = in.Challenge.Value;
  if (in.ConnectorKey == nullptr || in.ConnectorKey->size() != crypto::kEd25519SecretKeySize ||
      in.ServerKeys.empty() || !validPolicyControlContract(in.Challenge)) {
    return Unavailable();
  }
  const pairing::UnattendedSecretSnapshot secret =
      in.Secrets != nullptr ? in.Secrets->ObserveUnattendedSecret() : pairing::UnattendedSecretSnapshot{};
  const ByteView key = in.ConnectorKey->View();
  if (in.Now < 0 || hostid::deriveHostID(key.subspan(crypto::kEd25519SeedSize)) != in.HostID) return Unavailable();
  if (c.V != 1 || c.DesiredTwoFactorRequired || c.Principal != in.Principal) return Unavailable();
  if (c.HostID != in.HostID || c.HostChannelID != in.HostChannelID) return Unavailable();
  if (c.AssociationGeneration != in.AssociationGeneration || c.ExpectedPolicyRevision != in.PolicyRevision) {
    return Unavailable();
  }
  const auto now = static_cast<std::uint64_t>(in.Now);
  if (c.IssuedAt >= c.ExpiresAt || c.ExpiresAt - c.IssuedAt > kMaxChallengeLifetime || now < c.IssuedAt ||
      now >= c.ExpiresAt || secret.State != pairing::UnattendedSecretState::kPresent || secret.HostID != c.HostID) {
    return Unavailable();
  }
  if (secret.PasswordGeneration != c.PasswordGeneration || secret.KDFSaltBase64 != c.KdfSaltBase64) {
    return Unavailable();
  }
  if (secret.Token.empty()) return Unavailable();
  auto server_key = in.ServerKeys.find(in.Challenge.Kid);
  const Bytes challenge_bytes = PolicyChangeChallengeBytes(c);
  PolicyB64 sig = decodePolicyB64(in.Challenge.SigBase64, crypto::kEd25519SignatureSize);
  if (server_key == in.ServerKeys.end() || server_key->second.size() != crypto::kEd25519PublicKeySize || !sig.ok ||
      challenge_bytes.empty() || !crypto::Ed25519Verify(server_key->second, challenge_bytes, sig.bytes)) {
    return Unavailable();
  }
  PolicyB64 binding = decodePolicyB64(in.reauth_binding_digest, 32);
  if (!binding.ok) return Unavailable();
  const crypto::Sha256Digest challenge_digest = crypto::Sha256(challenge_bytes);
  const std::string challenge_digest_text = encoding::Base64UrlEncode(challenge_digest);

  // The relaxation statement, then the transaction it makes.
  Bytes relax;
  AppendFramed(relax, AsBytes("kiv-policy-relax-v1"));
  AppendU64(relax, 1);
  AppendFramed(relax, challenge_digest);
  AppendFramed(relax, binding.bytes);
  AppendFramed(relax, decodePolicyB64(c.HostChannelID, 16).bytes);
  auto signature = crypto::Ed25519Sign(*in.ConnectorKey, relax);
  if (!signature) return Unavailable();

  PreparedRelaxation out;
  out.Request.V = 1;
  out.Request.ChallengeID = c.ChallengeID;
  out.Request.ChallengeDigestBase64 = challenge_digest_text;
  out.Request.ReauthBindingDigestBase64 = in.reauth_binding_digest;
  out.Request.ConnectorSigBase64 = encoding::Base64UrlEncode(*signature);
  if (!validSetPolicyRequest(out.Request)) return Unavailable();

  Bytes transaction;
  AppendFramed(transaction, AsBytes("kiv-policy-transaction-v1"));
  AppendFramed(transaction, challenge_digest);
  AppendFramed(transaction, binding.bytes);
  AppendFramed(transaction, *signature);

  if (c.ExpectedPolicyRevision == std::numeric_limits<std::uint64_t>::max()) return Unavailable();
  out.Record = std::make_unique<PreparedPolicyRelaxation>();
  PreparedPolicyRelaxation& r = *out.Record;
  r.host_id_ = c.HostID;
  r.host_channel_ = c.HostChannelID;
  r.association_ = c.AssociationGeneration;
  r.next_revision_ = c.ExpectedPolicyRevision + 1;
  r.transaction_digest_ = encoding::Base64UrlEncode(crypto::Sha256(transaction));
  r.challenge_expires_at_ = c.ExpiresAt;
  r.password_generation_ = secret.PasswordGeneration;
  r.kdf_salt_base64_ = secret.KDFSaltBase64;
  r.secret_token_ = secret.Token;
  return out;
}

PreparedPolicyRelaxation::Consumed PreparedPolicyRelaxation::consume(PreparedPolicyRelaxation* record,
                                                                     std::string_view host_channel, std::int64_t now,
                                                                     const PolicyStateSnapshot& snapshot) {
  if (record == nullptr) return {};
  std::lock_guard lock(record->mu_);
  const PreparedPolicyRelaxation& r = *record;
  if (r.consumed_ || now < 0 || snapshot.HostID != r.host_id_ || host_channel != r.host_channel_ ||
      snapshot.AssociationGeneration != r.association_ || snapshot.PolicyRevision != r.next_revision_ ||
      !snapshot.TransactionDigest || *snapshot.TransactionDigest != r.transaction_digest_ ||
      !snapshot.RelaxationExpiresAt || *snapshot.RelaxationExpiresAt > r.challenge_expires_at_ ||
      !snapshot.PasswordGeneration || *snapshot.PasswordGeneration != r.password_generation_ ||
      !snapshot.KdfSaltBase64 || *snapshot.KdfSaltBase64 != r.kdf_salt_base64_) {
    return {};
  }
  record->consumed_ = true;
  return Consumed{r.challenge_expires_at_, true, static_cast<std::uint64_t>(now) < r.challenge_expires_at_};
}

}  // namespace kiv::p2p::ruri

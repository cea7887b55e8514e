#include "p2p/ruri/policystate.h"

#include <array>

#include "base/encoding/encoding.h"
#include "base/json/record.h"
#include "contract/boundary/document_check.h"
#include "p2p/ruri/framing.h"

namespace kiv::p2p::ruri {
namespace {

using framing::AppendFramed;
using framing::AppendU64;
using framing::BigEndian;

constexpr std::string_view kPolicyControlEntry = "/contracts/client/entries/v1/ruzozar-policy-control";

void AppendText(Bytes& out, std::string_view s) { AppendFramed(out, AsBytes(s)); }
void AppendFlag(Bytes& out, bool f) { AppendFramed(out, std::array{f ? std::byte{1} : std::byte{0}}); }
// A nullable member: 00, or 01 and its bytes.
void AppendOptional(Bytes& out, const std::optional<ByteView>& item) {
  Bytes b{item ? std::byte{1} : std::byte{0}};
  if (item) b.insert(b.end(), item->begin(), item->end());
  AppendFramed(out, b);
}

bool Present(const std::optional<std::uint64_t>& n) { return n.has_value() && *n != 0; }

// The members every shape shares.
bool CommonMembers(const PolicyStateSnapshot& v) {
  return v.V == 1 && !v.HostID.empty() && v.AssociationGeneration != 0 && v.PolicyRevision != 0;
}

bool OffMembers(const PolicyStateSnapshot& v) {
  return validDigestPtr(v.TransactionDigest) && Present(v.RelaxationExpiresAt) && Present(v.PasswordGeneration) &&
         v.KdfSaltBase64.has_value() && validPolicyB64(*v.KdfSaltBase64, 16);
}

}  // namespace

PolicyB64 decodePolicyB64(std::string_view text, std::size_t n) {
  auto bytes = encoding::Base64UrlDecode(text);
  if (!bytes || bytes->size() != n || encoding::Base64UrlEncode(*bytes) != text) return {};
  return PolicyB64{std::move(*bytes), true};
}

bool validPolicyB64(std::string_view text, std::size_t n) { return decodePolicyB64(text, n).ok; }

bool validDigestPtr(const std::optional<std::string>& text) { return text.has_value() && validPolicyB64(*text, 32); }

bool ValidRequiredShape(const PolicyStateSnapshot& v) {
  return CommonMembers(v) && v.State == "required" && v.TwoFactorRequired && v.SecondFactor == "host-code" &&
         !v.TransactionDigest && !v.HostAckDigest && !v.RelaxationExpiresAt && !v.PasswordGeneration &&
         !v.KdfSaltBase64;
}

bool validPendingOff(const PolicyStateSnapshot& v) {
  return CommonMembers(v) && v.State == "pending-off" && v.TwoFactorRequired && v.SecondFactor == "host-code" &&
         !v.HostAckDigest && OffMembers(v);
}

bool validEffectiveOff(const PolicyStateSnapshot& v) {
  return CommonMembers(v) && v.State == "effective-off" && !v.TwoFactorRequired &&
         v.SecondFactor == "unattended-password" && validDigestPtr(v.HostAckDigest) && OffMembers(v);
}

bool validSignedPolicySnapshot(const SignedPolicyStateSnapshot& s) {
  const std::string document = json::Encode(json::ToValue(s), json::WriteOptions{});
  return contract::boundary::CheckLinkDocument(document, kPolicyControlEntry, "ruzozar.policy-snapshot-verify").Passed();
}

Result<Bytes> PolicyStateBytes(const PolicyStateSnapshot& v) {
  if (!ValidRequiredShape(v) && !validPendingOff(v) && !validEffectiveOff(v)) return Fail(ErrPolicyUnavailable());
  auto digest = [](const std::optional<std::string>& text) -> std::optional<Bytes> {
    if (!text) return std::nullopt;
    return decodePolicyB64(*text, 32).bytes;
  };
  const std::optional<Bytes> transaction = digest(v.TransactionDigest);
  const std::optional<Bytes> ack = digest(v.HostAckDigest);
  std::optional<Bytes> salt;
  if (v.KdfSaltBase64) {
    PolicyB64 s = decodePolicyB64(*v.KdfSaltBase64, 16);
    if (!s.ok) return Fail(ErrPolicyUnavailable());
    salt = std::move(s.bytes);
  }
  auto view = [](const std::optional<Bytes>& b) -> std::optional<ByteView> {
    if (!b) return std::nullopt;
    return ByteView(*b);
  };
  std::array<std::byte, 8> expiry{}, generation{};
  if (v.RelaxationExpiresAt) expiry = BigEndian(*v.RelaxationExpiresAt);
  if (v.PasswordGeneration) generation = BigEndian(*v.PasswordGeneration);
  Bytes out;
  AppendText(out, "kiv-policy-state-v1");
  AppendU64(out, 1);
  AppendText(out, v.HostID);
  AppendU64(out, v.AssociationGeneration);
  AppendU64(out, v.PolicyRevision);
  AppendText(out, v.State);
  AppendFlag(out, v.TwoFactorRequired);
  AppendText(out, v.SecondFactor);
  AppendOptional(out, view(transaction));
  AppendOptional(out, view(ack));
  AppendOptional(out, v.RelaxationExpiresAt ? std::optional<ByteView>(expiry) : std::nullopt);
  AppendOptional(out, v.PasswordGeneration ? std::optional<ByteView>(generation) : std::nullopt);
  AppendOptional(out, view(salt));
  return out;
}

Result<crypto::Sha256Digest> PolicyStateDigest(const PolicyStateSnapshot& v) {
  auto bytes = PolicyStateBytes(v);
  if (!bytes) return Fail(bytes.error());
  return crypto::Sha256(*bytes);
}

Result<std::string> PolicyStateDigestText(const PolicyStateSnapshot& v) {
  auto digest = PolicyStateDigest(v);
  if (!digest) return Fail(digest.error());
  return encoding::Base64UrlEncode(*digest);
}

Bytes HostPolicyAckBytes(const HostPolicyAck& ack) {
  if (ack.V != 1 || ack.HostID.empty() || ack.AssociationGeneration == 0 || ack.PolicyRevision == 0 ||
      ack.RelaxationExpiresAt == 0 || ack.PasswordGeneration == 0) {
    return {};
  }
  PolicyB64 transaction = decodePolicyB64(ack.TransactionDigest, 32);
  PolicyB64 prepared = decodePolicyB64(ack.PreparedStateDigest, 32);
  PolicyB64 channel = decodePolicyB64(ack.HostChannelID, 16);
  PolicyB64 salt = decodePolicyB64(ack.KdfSaltBase64, 16);
  if (!transaction.ok || !prepared.ok || !channel.ok || !salt.ok) return {};
  Bytes out;
  AppendText(out, "kiv-host-policy-ack-v1");
  AppendU64(out, 1);
  AppendText(out, ack.HostID);
  AppendU64(out, ack.AssociationGeneration);
  AppendU64(out, ack.PolicyRevision);
  AppendFramed(out, transaction.bytes);
  AppendFramed(out, prepared.bytes);
  AppendFramed(out, channel.bytes);
  AppendU64(out, ack.RelaxationExpiresAt);
  AppendU64(out, ack.PasswordGeneration);
  AppendFramed(out, salt.bytes);
  return out;
}

Result<std::string> HostPolicyAckDigest(const HostPolicyAck& ack) {
  // The signature is read as base64url of 64 bytes; its spelling is not held to the canonical
  // form here.
  auto sig = encoding::Base64UrlDecode(ack.ConnectorSigBase64);
  const Bytes bytes = HostPolicyAckBytes(ack);
  if (!sig || sig->size() != crypto::kEd25519SignatureSize || bytes.empty()) return Fail(ErrPolicyUnavailable());
  Bytes framed;
  AppendText(framed, "kiv-host-policy-ack-digest-v1");
  AppendFramed(framed, bytes);
  AppendFramed(framed, *sig);
  return encoding::Base64UrlEncode(crypto::Sha256(framed));
}

bool AckBindsValue(const HostPolicyAck& ack, const PolicyStateSnapshot& v) {
  if (ack.HostID != v.HostID || ack.AssociationGeneration != v.AssociationGeneration ||
      ack.PolicyRevision != v.PolicyRevision) {
    return false;
  }
  if (!v.TransactionDigest || *v.TransactionDigest != ack.TransactionDigest) return false;
  return v.RelaxationExpiresAt && *v.RelaxationExpiresAt == ack.RelaxationExpiresAt && v.PasswordGeneration &&
         *v.PasswordGeneration == ack.PasswordGeneration && v.KdfSaltBase64 && *v.KdfSaltBase64 == ack.KdfSaltBase64;
}

bool ackMatchesPolicySnapshot(bool effective, const HostPolicyAck& ack, const PolicyStateSnapshot& v) {
  if (!AckBindsValue(ack, v)) return false;
  if (effective) {
    auto digest = HostPolicyAckDigest(ack);
    return digest && v.HostAckDigest && *digest == *v.HostAckDigest;
  }
  auto state = PolicyStateDigestText(v);
  return state && *state == ack.PreparedStateDigest;
}

bool secretMatchesPolicy(pairing::UnattendedSecretProvider* provider, std::string_view expected_token,
                         const PolicyStateSnapshot& v) {
  if (provider == nullptr || !v.PasswordGeneration || !v.KdfSaltBase64) return false;
  const pairing::UnattendedSecretSnapshot s = provider->ObserveUnattendedSecret();
  if (s.State != pairing::UnattendedSecretState::kPresent || s.HostID != v.HostID ||
      s.PasswordGeneration != *v.PasswordGeneration || s.KDFSaltBase64 != *v.KdfSaltBase64 || s.Token.empty()) {
    return false;
  }
  return expected_token.empty() || s.Token == expected_token;
}

}  // namespace kiv::p2p::ruri

// The host's builder and checker of control frames bound to one control channel: the password
// and metadata observations, the tighten and challenge requests and the general builder the off
// ceremony uses for its set and acknowledgement frames; the checks of the service's control
// results, policy states, challenges and re-authentication frames.
//
// A policyFrames value holds what every frame of the channel is bound to and changes nothing when
// used: each builder and checker works on its own copy. A builder's frame exists only once it has
// passed the same verification the service applies; a checker hands back what it decoded together
// with the contract's error, so a caller can turn that error into an owner's reason.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/bytes/bytes.h"
#include "base/error/error.h"
#include "base/json/record.h"
#include "base/json/value.h"
#include "base/secret/secret.h"
#include "p2p/hostadapter/config.h"
#include "p2p/pairing/custody.h"
#include "p2p/ruri/accesspolicy.h"
#include "p2p/ruri/policyrecord.h"
#include "p2p/ruzozarcontrolv1/contract.h"
#include "p2p/ruzozarwirev3/records.h"

namespace kiv::p2p::hostadapter {

// The connector version a metadata frame reports.
inline constexpr std::string_view kLinkConnectorVersion = "kiv-link-dev";
// Every frame this host builds is valid for a minute from its issue.
inline constexpr std::uint64_t kFrameLifetimeSeconds = 60;
// The latest clock reading at which a frame can still be built: t + 60 must stay within 2^53 - 1.
inline constexpr std::uint64_t kLatestFrameSecond = ruzozarcontrolv1::kMaxSafeInteger - kFrameLifetimeSeconds;

using KeyTable = std::map<std::string, Bytes, std::less<>>;
using policyTransaction = ruzozarcontrolv1::PolicyTransaction;

// The service's re-authentication frames of an off ceremony, each signed as {value, kid, sigBase64}.
struct HostPolicyReauthStart {
  std::int64_t V = 0;
  std::string ChallengeID;
  std::string ChallengeDigestBase64;
  std::string HostChannelID;
  std::string AuthorizationURL;
  std::uint64_t IssuedAt = 0;
  std::uint64_t ExpiresAt = 0;
  static const json::Table<HostPolicyReauthStart>& JsonTable();
};
struct SignedHostPolicyReauthStart {
  HostPolicyReauthStart Value;
  std::string Kid;
  std::string SigBase64;
  static const json::Table<SignedHostPolicyReauthStart>& JsonTable();
};
struct HostPolicyReauthReady {
  std::int64_t V = 0;
  std::string ChallengeID;
  std::string ChallengeDigestBase64;
  std::string HostChannelID;
  std::string ReauthBindingDigestBase64;
  std::uint64_t IssuedAt = 0;
  std::uint64_t ExpiresAt = 0;
  static const json::Table<HostPolicyReauthReady>& JsonTable();
};
struct SignedHostPolicyReauthReady {
  HostPolicyReauthReady Value;
  std::string Kid;
  std::string SigBase64;
  static const json::Table<SignedHostPolicyReauthReady>& JsonTable();
};

// What a builder returns.
struct policyRequest {
  std::string raw;        // the encoded frame
  std::string requestID;  // the envelope's request id
  std::string kind;       // the frame type
  std::optional<std::string> observationDigest;  // what the control result must echo
  bool absent = false;    // a password observation reporting "absent"
};

// The host key as the contract's signer.
class connectorSigner final : public ruzozarcontrolv1::Signer {
 public:
  explicit connectorSigner(std::shared_ptr<const Secret> priv) : priv_(std::move(priv)) {}
  // The 64-byte Ed25519 signature; ErrServerAgreementRequired for a key of other than 64 bytes.
  Result<Bytes> Sign(ByteView message) override;

 private:
  std::shared_ptr<const Secret> priv_;
};

// The policy canonical-byte functions every signature and verification is given.
ruzozarcontrolv1::FormFuncs PolicyForms();

struct policyFrames {
  std::string host;     // DeriveHostID of the host key's public half
  std::string channel;  // the control channel's id
  std::uint64_t a = 0;  // association generation the frames are bound to
  std::uint64_t r = 0;  // policy revision the frames are bound to
  std::shared_ptr<const Secret> priv;                // 64-byte host key
  std::shared_ptr<ruzozarcontrolv1::Signer> signer;  // when null, connectorSigner over priv
  KeyTable frameKeys;
  KeyTable policyKeys;
  std::shared_ptr<ruri::PolicySnapshotVerifier> verifier;
  std::vector<std::string> urls;
  // The current time in whole Unix seconds (a reading, so that the whole frame range can be
  // reached, which a Time cannot hold).
  std::function<std::int64_t()> now;
  // The source of request ids and nonces: randomID when empty.
  std::function<Result<std::string>()> random_id;

  // ---- Builders (host to server) ----
  Result<policyRequest> build(std::string_view type, json::Value body, const std::optional<policyTransaction>& transaction,
                              const std::optional<std::string>& expected_digest) const;

  struct Observed {
    policyRequest request;
    ruzozarcontrolv1::HostPasswordObservation value;
  };
  Result<Observed> observation(const pairing::UnattendedSecretSnapshot& secret) const;
  Result<policyRequest> metadata(const ruri::PolicyAvailability& availability, std::string_view host_os,
                                 std::string_view host_name, const std::vector<std::string>& targets) const;
  Result<policyRequest> tighten(const pairing::UnattendedSecretSnapshot& secret) const;
  Result<policyRequest> challengeRequest(std::string_view observation_digest) const;

  // ---- Checkers (server to host) ----

  // The decoded result is kept beside the error when the frame decoded that far.
  struct Checked {
    ruzozarcontrolv1::HostControlResult result;
    Status err;
  };
  Checked result(std::string_view raw, std::string_view current_state, const policyRequest& request) const;
  // Generation or revision 0 accepts any.
  Result<ruri::SignedPolicyStateSnapshot> state(
      std::string_view raw, std::uint64_t association, std::uint64_t revision,
      const std::function<Status(const ruri::SignedPolicyStateSnapshot&)>& check) const;
  struct Challenged {
    policyTransaction transaction;
    ruzozarwirev3::SignedPolicyChangeChallenge challenge;
    Status err;
  };
  Challenged challenge(std::string_view raw, const ruzozarcontrolv1::HostPasswordObservation& observation) const;
  struct Reauth {
    ruzozarcontrolv1::Value value;
    Status err;
  };
  Reauth reauth(std::string_view raw, std::string_view type, const policyTransaction& transaction) const;

  // ---- Supporting operations ----
  Result<std::uint64_t> unix() const;
  // The connector public key: bytes 32 to 63 of the host key.
  Bytes ConnectorPublicKey() const;

 private:
  Result<std::string> NextID() const;
  // The observation value of a secret at t, with a fresh nonce.
  Result<ruzozarcontrolv1::HostPasswordObservation> ObservationValue(const pairing::UnattendedSecretSnapshot& secret,
                                                                      std::uint64_t t) const;
  ruzozarcontrolv1::VerifyContext Context(ruzozarcontrolv1::Direction dir) const;
  Result<ruzozarcontrolv1::Value> DecodeKind(std::string_view raw, std::string_view kind) const;
  // A frame of the kind with its body decoded.
  template <class T>
  struct Decoded {
    ruzozarcontrolv1::Value value;
    T body;
  };
  template <class T>
  Result<Decoded<T>> DecodeBody(std::string_view raw, std::string_view kind) const;
  // Verify at the current second (refused outside the frame range).
  Status VerifyNow(const ruzozarcontrolv1::Value& value, const ruzozarcontrolv1::VerifyContext& ctx) const;
};

// The host access policy a metadata frame reports for an availability.
Result<ruzozarwirev3::HostAccessPolicy> policyProjection(const ruri::PolicyAvailability& availability);

// Decodes the "body" member of a decoded control value into a record.
template <class T>
Result<T> bodyOf(const ruzozarcontrolv1::Value& value) {
  const json::Value* members = value.Members();
  const json::Value* body = members != nullptr ? members->Find("body") : nullptr;
  if (body == nullptr) return Fail(ErrServerAgreementRequired());
  return json::FromValue<T>(*body);
}

// The SHA-256 of a string's bytes as unpadded base64url.
std::string DigestText(ByteView bytes);

}  // namespace kiv::p2p::hostadapter

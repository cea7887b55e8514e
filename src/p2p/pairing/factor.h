// The connect factor, client side: for one session a paired device proves the host code shown at
// that moment, or the host's unattended password, in a SPAKE2 exchange bound to a short-lived
// factor context that the host signs with its identity key.
//
// One ConnectFactorClient per attempt. Stages: fresh, keyed, confirmed, failed. Every leg checks
// the context's liveness (a window of at most 60 seconds around the caller's time) and fails the
// client when it does not hold; a failed client is wiped and final. Every failure is
// ErrPairingFailed.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "base/bytes/bytes.h"
#include "base/clock/clock.h"
#include "base/error/error.h"
#include "base/secret/secret.h"
#include "p2p/pairing/metadata.h"
#include "p2p/pairing/spake2.h"
#include "p2p/ruzozarwirev3/records.h"

namespace kiv::p2p::pairing {

inline constexpr std::string_view kConnectFactorPurpose = "kiv-connect-factor-v1";
inline constexpr std::string_view kConnectUnattendedPurpose = "kiv-connect-unattended-v1";
inline constexpr std::int64_t kMaxFactorContextSeconds = 60;

// What the client expects of the challenge, from the session's authorization and setup.
struct ConnectFactorBinding {
  std::string SID, AttemptIDBase64, HostID, Principal, Target, AuthorizationDigestBase64, TargetSnapshotVersion,
      HostSessionGeneration;
  Time SetupExpiresAt;
};

// Either context form, flat. The host-code form has no password generation and no salt; the
// unattended form has no rendezvous.
struct NormalizedFactorContext {
  std::string purpose, sid, attempt, hostID, principal, target, authorizationDigest, targetSnapshot, hostSession,
      hostNonce, rendezvous, kdfSalt;
  std::uint64_t passwordGeneration = 0, issuedAt = 0, expiresAt = 0;
};
std::optional<NormalizedFactorContext> NormalizeFactorContext(const ruzozarwirev3::FactorContext& context);

// The context's own window holds the time: issuedAt <= now < expiresAt in whole Unix seconds (now
// not negative), the window at most 60 seconds long.
bool FactorContextLive(const NormalizedFactorContext& context, Time now);

// Unpadded base64url of exactly n bytes that encodes back to the same text.
bool ValidB64Len(std::string_view text, std::size_t n);
std::optional<Bytes> MustDecodeB64(std::string_view text, std::size_t n);

// The bytes the host signs and both sides bind: length-framed fields (64-bit little-endian
// lengths, integers 8 bytes big-endian), the purpose first; 13 fields for the host code, 14 for
// the unattended password.
Result<Bytes> ConnectFactorContextBytes(const ruzozarwirev3::FactorContext& context);

// The message against the contract entry of the connect-factor messages.
bool ValidConnectFactorMessage(const ruzozarwirev3::ConnectFactorChallenge& m);
bool ValidConnectFactorMessage(const ruzozarwirev3::ConnectFactorPakeA& m);
bool ValidConnectFactorMessage(const ruzozarwirev3::ConnectFactorPakeB& m);
bool ValidConnectFactorMessage(const ruzozarwirev3::ConnectFactorConfirmA& m);

// The challenge against the binding, the pinned host key, the expected password generation and
// salt text (0 and empty for the host code), and the time.
Status VerifyConnectFactorChallenge(const ruzozarwirev3::ConnectFactorChallenge& challenge,
                                    const ConnectFactorBinding& binding,
                                    ByteView pinned_host_key, std::uint64_t expected_generation,
                                    std::string_view expected_salt, Time now);

enum class ConnectFactorStage : std::uint8_t { kFresh = 0, kKeyed = 1, kConfirmed = 2, kFailed = 3 };

class ConnectFactorClient {
 public:
  static Result<std::unique_ptr<ConnectFactorClient>> NewConnectFactorClient(
      std::string_view typed_code, const ruzozarwirev3::ConnectFactorChallenge& challenge,
      const ConnectFactorBinding& binding, ByteView pinned_host_key, Time now);
  static Result<std::unique_ptr<ConnectFactorClient>> NewUnattendedFactorClient(
      ByteView password, const ruzozarwirev3::ConnectFactorChallenge& challenge, const ConnectFactorBinding& binding,
      std::uint64_t generation, std::string_view kdf_salt, ByteView pinned_host_key, Time now);
  ~ConnectFactorClient();
  ConnectFactorClient(const ConnectFactorClient&) = delete;
  ConnectFactorClient& operator=(const ConnectFactorClient&) = delete;

  Result<ruzozarwirev3::ConnectFactorPakeA> MessageAAt(Time now);
  Result<ruzozarwirev3::ConnectFactorConfirmA> ConsumeBAt(Time now, const ruzozarwirev3::ConnectFactorPakeB& pake_b);
  Status VerifyConfirmBAt(Time now, const ruzozarwirev3::ConnectFactorConfirmA& confirm_b);
  // Fails and wipes the client; safe from another task and on a missing client (see below).
  void Cancel();

  // Checks the host's "unattended-host-metadata-v3" frame against the confirmed unattended
  // factor and the client's metadata route, once per client (see metadata.h); any failure fails
  // and wipes the client. The constructors make clients without a route and nothing in the link
  // attaches one, so on their clients this always refuses.
  Result<UnattendedMetadataReceipt> VerifyUnattendedMetadataAt(std::string_view frame, Time now);

  ConnectFactorStage Stage() const;
  bool HoldsSecretsForTest() const;

 private:
  // Tests build clients from a password scalar derived once (factorclient_testing.h).
  friend struct ConnectFactorClientTesting;
  ConnectFactorClient() = default;
  static Result<std::unique_ptr<ConnectFactorClient>> Construct(Secret w,
                                                                const ruzozarwirev3::ConnectFactorChallenge& challenge,
                                                                const ConnectFactorBinding& binding,
                                                                ByteView pinned_host_key,
                                                                std::uint64_t expected_generation,
                                                                std::string_view expected_salt, Time now);
  bool LiveLocked(Time now) const;
  void FailLocked();
  template <class M>
  bool SameRoute(const M& m) const;

  mutable std::mutex mu_;
  ruzozarwirev3::FactorContext ctx_;
  NormalizedFactorContext normalized_;
  Secret w_, x_;
  Point pa_{};
  bool have_pa_ = false;
  Secret tt_, kca_, kcb_;
  Bytes pinned_pub_;
  ConnectFactorStage stage_ = ConnectFactorStage::kFresh;
  bool message_a_sent_ = false;
  std::optional<factorMetadataRoute> metadata_;
  bool metadata_consumed_ = false;
  friend struct FactorMetadataRouteForTest;
};

inline void Cancel(ConnectFactorClient* client) {
  if (client != nullptr) client->Cancel();
}

}  // namespace kiv::p2p::pairing

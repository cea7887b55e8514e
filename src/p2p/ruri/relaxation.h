// The host's part of a relaxation to OFF: the canonical bytes of the service's challenge, the
// checks and signature that answer it with a set request, and the record that later admits the
// service's "pending-off" state, once.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "base/bytes/bytes.h"
#include "base/error/error.h"
#include "base/secret/secret.h"
#include "p2p/pairing/custody.h"
#include "p2p/ruri/accesspolicy.h"
#include "p2p/ruzozarwirev3/records.h"

namespace kiv::p2p::ruri {

using PolicyChangeChallenge = ruzozarwirev3::PolicyChangeChallenge;
using SignedPolicyChangeChallenge = ruzozarwirev3::SignedPolicyChangeChallenge;
using SetHostAccessPolicyRequest = ruzozarwirev3::SetHostAccessPolicyRequest;

// The canonical bytes of a challenge (its value, without kid and signature); empty when the
// challenge is not well formed.
Bytes PolicyChangeChallengeBytes(const PolicyChangeChallenge& c);

struct RelaxationInput;
struct PreparedRelaxation;

// The relaxation prepared for one off ceremony; consumed at most once.
class PreparedPolicyRelaxation {
 public:
  struct Consumed {
    std::uint64_t ChallengeExpiresAt = 0;
    bool Done = false;     // the snapshot was consumed now
    bool in_time = false;  // and the challenge had not yet expired
  };
  // Matches a "pending-off" state against the record on the current channel at `now` (Unix
  // seconds); on a match the record is consumed. A null record consumes nothing.
  static Consumed consume(PreparedPolicyRelaxation* record, std::string_view host_channel, std::int64_t now,
                          const PolicyStateSnapshot& snapshot);

  const std::string& TransactionDigest() const { return transaction_digest_; }
  const std::string& SecretToken() const { return secret_token_; }
  std::uint64_t ChallengeExpiresAt() const { return challenge_expires_at_; }

 private:
  friend Result<PreparedRelaxation> PreparePolicyRelaxation(const RelaxationInput& in);

  std::mutex mu_;
  std::string host_id_;
  std::string host_channel_;
  std::uint64_t association_ = 0;
  std::uint64_t next_revision_ = 0;
  std::string transaction_digest_;
  std::uint64_t challenge_expires_at_ = 0;
  std::uint64_t password_generation_ = 0;
  std::string kdf_salt_base64_;
  std::string secret_token_;
  bool consumed_ = false;
};

struct RelaxationInput {
  std::string reauth_binding_digest;                        // the service's reauthBindingDigestBase64
  std::map<std::string, Bytes, std::less<>> ServerKeys;   // pinned server policy keys by kid
  const Secret* ConnectorKey = nullptr;                   // the host's 64-byte connector private key
  pairing::UnattendedSecretProvider* Secrets = nullptr;   // may be null
  SignedPolicyChangeChallenge Challenge;
  std::string Principal;
  std::string HostID;
  std::string HostChannelID;
  std::uint64_t AssociationGeneration = 0;
  std::uint64_t PolicyRevision = 0;
  std::int64_t Now = 0;  // Unix seconds
};

struct PreparedRelaxation {
  SetHostAccessPolicyRequest Request;
  std::unique_ptr<PreparedPolicyRelaxation> Record;
};

// Checks the signed challenge against the host and its password, then signs and builds the set
// request and the prepared record. Every failure is ErrPolicyUnavailable.
Result<PreparedRelaxation> PreparePolicyRelaxation(const RelaxationInput& in);

// The contract checks of a policy-control record and of a set request.
bool validPolicyControlContract(const SignedPolicyChangeChallenge& record);
bool validSetPolicyRequest(const SetHostAccessPolicyRequest& request);

}  // namespace kiv::p2p::ruri

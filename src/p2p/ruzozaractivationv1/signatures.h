// Signatures of the activation exchange and what the host keeps of verified messages: the pinned
// service keys, the connector signer, the connector evidence, the three captures (challenge,
// request, receipt) and the outcome table. Pure functions: no state, no files, no I/O.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "base/bytes/bytes.h"
#include "base/crypto/crypto.h"
#include "base/error/error.h"
#include "base/secret/secret.h"
#include "p2p/ruzozaractivationv1/contract.h"

namespace kiv::p2p::ruzozaractivationv1 {

// The pinned signing keys of the activation service.
struct ServerPins {
  std::string Issuer;
  std::string Environment;
  std::string CurrentKID;
  std::string PreviousKID;  // empty when there is no previous key
  Bytes Current;            // 32 bytes
  Bytes Previous;           // 32 bytes, or empty
};

// The connector identity a host proves in its requests.
struct ConnectorEvidence {
  Bytes publicKey;        // 32 bytes
  std::string hostID;     // the host id derived from publicKey
  std::string keyDigest;  // unpadded base64url SHA-256 of publicKey
};

struct ChallengeSnapshot {
  std::string digest;  // unpadded base64url of ChallengeDigest
  std::string hostID;
  std::string channelID;
  std::string deploymentID;
  std::uint64_t workerGeneration = 0;
  std::uint64_t ordinal = 0;
  std::uint64_t expiresAt = 0;
  bool operator==(const ChallengeSnapshot&) const = default;
};

struct RequestSnapshot {
  std::string digest;     // unpadded base64url of RequestDigest
  std::string rawDigest;  // unpadded base64url of SHA-256 over the encoded request
  std::string hostID;
  std::string channelID;
  std::string deploymentID;
  std::string requestID;
  std::string operation;
  std::uint64_t workerGeneration = 0;
  bool operator==(const RequestSnapshot&) const = default;
};

struct ReceiptSnapshot {
  std::string observationSource;
  std::uint64_t observationGeneration = 0;
  bool hasObservation = false;
  std::string digest;     // unpadded base64url of SHA-256 over ReceiptBytes
  std::string rawDigest;  // unpadded base64url of SHA-256 over the encoded receipt
  std::string recordDigest;
  std::string requestDigest;
  std::string requestID;
  std::string operation;
  std::string outcome;
  std::string channelID;
  std::uint64_t expiresAt = 0;
  bool operator==(const ReceiptSnapshot&) const = default;
};

// The 64-byte Ed25519 private key of a 32-byte seed; signature "SIGNER" for any other length.
Result<Secret> NewConnectorSigner(ByteView seed);
// The Ed25519 signature over RequestBytes of the request.
Result<crypto::Ed25519Signature> SignRequest(const Value& request, const Secret& signer);
// Checks the request's "connectorSigBase64" against the key: signature "SIGNATURE".
Status VerifyRequest(const Value& request, ByteView public_key);
// The key, its derived host id (which must equal host_id) and its digest: context
// "CONNECTOR_KEY" or "CONNECTOR_HOST".
Result<ConnectorEvidence> NewConnectorEvidence(ByteView public_key, std::string_view host_id);

// Checks a service-signed value: its pins, key id, signature and time window. With `challenge`
// the signed bytes are ChallengeBytes, else ReceiptBytes.
Status verifyServer(const Value& v, std::uint64_t now, bool challenge, const ServerPins& pins);

Result<ChallengeSnapshot> CaptureVerifiedChallenge(const Value& challenge, std::uint64_t now,
                                                   std::uint64_t ordinal, const ServerPins& pins);
Result<RequestSnapshot> CaptureVerifiedRequest(const Value& request, std::uint64_t now,
                                               const ConnectorEvidence& evidence,
                                               const ChallengeSnapshot& challenge);
Result<ReceiptSnapshot> CaptureVerifiedReceipt(const Value& receipt, std::uint64_t now,
                                               const ServerPins& pins, const RequestSnapshot& request);

// Whether a receipt's outcome fits the requested operation: "Done", "RetryCurrent" or "Invalid".
std::string_view ValidateOutcome(std::string_view operation, std::string_view outcome, bool acceptAdvanced);

}  // namespace kiv::p2p::ruzozaractivationv1

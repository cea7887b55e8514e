// Canonical signing bytes of the v3 link protocol, pinned server keys and checked clock values.
//
// The link signing scheme: an ASCII domain tag, then each part in order; every element (the tag
// included) is its length as 8 bytes little-endian followed by its bytes. Integers are 8 bytes
// big-endian; texts are their UTF-8 bytes; base64url members their decoded bytes. There is no
// separator and no version field beyond the first part.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/bytes/bytes.h"
#include "base/clock/clock.h"
#include "base/error/error.h"
#include "p2p/ruzozarwirev3/records.h"

namespace kiv::p2p::ruzozarwirev3 {

class LinkSigningBytes {
 public:
  // Bytes of a nested record: no tag.
  LinkSigningBytes() = default;
  explicit LinkSigningBytes(std::string_view tag) { Text(tag); }

  void Text(std::string_view s);
  void Uint(uint64_t v);
  void Int(int64_t v);
  void Bool(bool b);
  void Part(ByteView raw);
  // The decoded bytes of a canonical base64url text of n bytes, else "invalid base64url".
  Status B64(std::string_view text, size_t n);
  // 0x00 when absent, else 0x01 and the decoded bytes.
  Status NullableB64(const std::optional<std::string>& text, size_t n);
  // 0x00 when absent, else 0x01 and 8 bytes big-endian.
  void NullableUint(const std::optional<uint64_t>& v);
  const Bytes& bytes() const { return out_; }
  Bytes Take() { return std::move(out_); }

 private:
  Bytes out_;
};

// Decoded bytes of a canonical unpadded base64url text of exactly n bytes; "invalid base64url".
Result<Bytes> RawB64(std::string_view text, size_t n);
// The nullable form: absent gives {0x00}, present {0x01, bytes...}.
Result<Bytes> NullableB64(const std::optional<std::string>& text, size_t n);

const Error& ErrInvalidResumeChallenge();  // "invalid resume challenge"
const Error& ErrInvalidResumeProof();      // "invalid resume proof"
const Error& ErrInvalidClientAuthOK();     // "invalid client auth ok"
const Error& ErrInvalidRenewOK();          // "invalid renew ok"
const Error& ErrInvalidCheckedTime();      // "invalid checked time"
const Error& ErrInvalidServerPins();       // "invalid server pins"
const Error& ErrInvalidPreviousPin();      // "invalid previous pin"

Result<Bytes> ResumeChallengeBytes(const ResumeChallengeV3& v);     // 207 bytes
Result<Bytes> ResumeChallengeDigest(const ResumeChallengeV3& v);    // SHA-256 of those
Result<Bytes> ResumeProofBytes(const ResumeProofV3& v);             // 83 bytes
Result<Bytes> ClientAuthOKBytes(const ClientAuthOKValue& v);        // 247 bytes
Result<Bytes> LeaseRenewOKBytes(const LeaseRenewOKValue& v);

// The host's challenge forms and their SHA-256 digests (the digest a host proof answers).
Result<Bytes> RegisterChallengeBytes(const RegisterChallengeV3& v);                 // "invalid register challenge"
Result<Bytes> RegisterChallengeDigest(const RegisterChallengeV3& v);
Result<Bytes> EnrollmentChallengeBytes(const EnrollmentRegisterChallengeV2& v);     // "invalid enrollment challenge"
Result<Bytes> EnrollmentChallengeDigest(const EnrollmentRegisterChallengeV2& v);
Result<Bytes> ControlAuthChallengeBytes(const ControlAuthChallengeValue& v);        // "invalid control challenge"
Result<Bytes> ControlAuthChallengeDigest(const ControlAuthChallengeValue& v);

// The forms a host signs, and those of the service's replies and notices.
// The register proof's bytes leave connectorSig uncovered, but it must already be 64 bytes.
Result<Bytes> RegisterProofBytes(const RegisterProofV3& v);                         // "invalid register proof"
// Binds a signed proof to its challenge: the SHA-256 of the host capability form.
Result<Bytes> HostCapabilityDigest(const RegisterProofV3& proof, const RegisterChallengeV3& challenge);
// "register challenge/proof mismatch"
// connectorSigBase64 is never read: it may be empty.
Result<Bytes> ControlAuthProofBytes(const ControlAuthProofBody& v);                // "invalid control proof"
Result<Bytes> HostAuthOKBytes(const HostAuthOKValue& v);                           // "invalid host auth ok"
Result<Bytes> SessionTerminalBytes(const SessionTerminalValue& v);                 // "invalid terminal"
Result<Bytes> HostChannelInvalidatedBytes(const HostChannelInvalidatedValue& v);   // "invalid invalidation"

// A clock reading checked once and handed to every verification.
struct CheckedTime {
  uint64_t Seconds = 0;
  bool Valid = false;
};
// Unix seconds in 1 .. 2^53 - 1, else the zero value and "invalid checked time".
Result<CheckedTime> NewCheckedTime(Time t);
// issuedAt <= now < expiresAt, expiresAt - issuedAt <= 30, and a valid clock value.
bool Live(const CheckedTime& now, uint64_t issued_at, uint64_t expires_at);

struct ServerKey {
  std::string kid;
  std::array<std::byte, 32> pub{};
};

// The pinned signing keys of the signalling service: current and optional previous.
class ServerPins {
 public:
  ServerPins() = default;
  const std::string& issuer() const { return issuer_; }
  const std::string& environment() const { return environment_; }
  // The key named by kid: current first, then previous.
  const ServerKey* Key(std::string_view kid) const;

 private:
  friend Result<ServerPins> NewServerPins(std::string, std::string, std::string, ByteView,
                                          std::optional<std::string>, std::optional<Bytes>);
  std::string issuer_;
  std::string environment_;
  ServerKey current_;
  std::optional<ServerKey> previous_;
};

Result<ServerPins> NewServerPins(std::string issuer, std::string environment, std::string current_kid,
                                 ByteView current_pub, std::optional<std::string> previous_kid = std::nullopt,
                                 std::optional<Bytes> previous_pub = std::nullopt);

// Ed25519 verification of a message against the pin named by kid; any failure is
// "signature-rejected" / "SIGNATURE".
Status VerifyPinned(ByteView message, std::string_view kid, std::string_view sig_base64,
                    const ServerPins& pins);

}  // namespace kiv::p2p::ruzozarwirev3

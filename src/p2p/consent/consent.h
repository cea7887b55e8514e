// Approval consent: the request a host signs when its policy wants a paired device to approve an
// incoming session, the answer the device signs, and the host's one-time evaluation of an answer
// against the request it is waiting on.
//
// Request bytes: "kiv-approve-req-v1", then SID, HostID, Proto, Principal, InitiatorDevicePub,
// Policy and Nonce, each as an 8-byte little-endian length and its bytes, then Exp as 8 bytes
// big-endian with no length. Response bytes: "kiv-approve-resp-v1", the SHA-256 of the request
// bytes as a length-framed field, the verdict byte, then the responder's key as a length-framed
// field. Both are signed with plain Ed25519.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "base/bytes/bytes.h"
#include "base/clock/clock.h"
#include "base/error/error.h"
#include "base/secret/secret.h"

namespace kiv::p2p::consent {

// "p2p/consent: approval request already consumed"
const Error& ErrConsumed();
// "p2p/consent: approval request expired"
const Error& ErrExpired();
// "p2p/consent: invalid approval response"
const Error& ErrInvalidResponse();
// "p2p/consent: responder key not path-valid"
const Error& ErrNotPathValid();
// "p2p/consent: responder is the initiating device"
const Error& ErrResponderIsInitiator();

inline constexpr std::string_view kPolicyOn = "on";
inline constexpr std::string_view kPolicyOtherDevice = "other-device";

inline constexpr std::uint8_t kVerdictDeny = 0;
inline constexpr std::uint8_t kVerdictApprove = 1;

struct Request {
  std::string SID;
  std::string HostID;
  std::string Proto;
  std::string Principal;
  Bytes InitiatorDevicePub;  // 32 bytes
  std::string Policy;        // kPolicyOn or kPolicyOtherDevice
  Bytes Nonce;               // 16 random bytes
  std::int64_t Exp = 0;      // Unix seconds
};

Bytes RequestBytes(const Request& req);
// False unless the host key is 32 bytes and the signature verifies over RequestBytes(req).
bool VerifyRequestSig(ByteView host_pub, ByteView sig, const Request& req);
// The host's signature of the request bytes; empty unless the key is the 64-byte form.
Bytes SignRequest(const Secret& host_priv, const Request& req);

Bytes ResponseBytes(ByteView request_digest, std::uint8_t verdict, ByteView responder_pub);
// The device's signature over the response to `request_bytes`; empty unless the key is 64 bytes.
Bytes SignResponse(const Secret& device_priv, ByteView request_bytes, std::uint8_t verdict, ByteView responder_pub);
// False unless `pub` is 32 bytes and `sig` verifies over the response bytes.
bool VerifyResponseSig(ByteView pub, ByteView request_bytes, std::uint8_t verdict, ByteView responder_pub,
                       ByteView sig);

// An accepted answer.
class Decision {
 public:
  Decision(bool approved, Bytes responder) : approved_(approved), responder_device_pub_(std::move(responder)) {}
  bool Approved() const { return approved_; }
  Bytes ResponderDevicePub() const { return responder_device_pub_; }

 private:
  bool approved_ = false;
  Bytes responder_device_pub_;
};

// A request awaiting its answer. Open until an answer is accepted or an evaluation finds it
// expired; a consumed request refuses every later answer.
class Pending {
 public:
  Pending(const Pending&) = delete;
  Pending& operator=(const Pending&) = delete;

  // A copy of the request.
  consent::Request Request() const;

  // Decides one answer. Expiry is checked before anything about the answer; an answer refused
  // for its form, its signature, its key's standing or the initiator rule leaves the request
  // open. `path_valid` is the caller's judgement that the responder key may answer here.
  Result<Decision> EvaluateResponse(Time now, std::uint8_t verdict, ByteView responder_pub, ByteView sig,
                                    bool path_valid);

 private:
  friend Result<std::unique_ptr<Pending>> NewPending(Time, consent::Request);
  explicit Pending(consent::Request req);

  mutable std::mutex mu_;
  consent::Request req_;
  const Bytes req_bytes_;
  bool consumed_ = false;
};

// A new open request, refused (ErrInvalidResponse) unless the nonce is 16 bytes, the initiator
// key 32 bytes, the policy one of the two, and Exp no later than now + 60 s.
Result<std::unique_ptr<Pending>> NewPending(Time now, Request req);

}  // namespace kiv::p2p::consent

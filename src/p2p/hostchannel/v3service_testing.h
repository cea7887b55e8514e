// The service side of the host's v3 signalling for tests, scripted over the tree's signalling
// fixture on loopback (TLS under a minted root, nothing sent on open): it answers a
// registration's bootstrap with a challenge signed under the frame pins' key, checks the host's
// proof (the connector signature over the proof form, the digest of its challenge and the
// tuple) and answers with a signed host-auth-ok bound to the host capability digest. One fault
// may be armed per registration. It also builds the frames a serving channel receives.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "base/bytes/bytes.h"
#include "p2p/outbound/policy.h"
#include "p2p/ruzozarwirev3/signing.h"
#include "p2p/signal/fixture_testing.h"

namespace kiv::p2p::hostchannel::testing {

enum class Fault {
  kNone,
  kBinaryChallenge,  // the challenge as a binary message
  kWireError,        // a wire-error-v3 in place of the challenge
  kWrongKind,        // a host-auth-ok-v3 in place of the challenge
  kUnknownKid,       // the challenge signed under a key id nobody pinned
  kForgedChallenge,  // a challenge whose signature does not verify
  kOtherRevision,    // a challenge for another policy revision than the host's tuple
  kFutureChallenge,  // issued one second after the host's now
  kExpiredChallenge, // expired at the host's now
  kOversize,         // a text message of 16,385 bytes in place of the challenge
  kSilence,          // no challenge at all
  kForgedAuthOK,     // a host-auth-ok whose signature does not verify
  kOtherCapability,  // a host-auth-ok naming another host capability digest
  kBinaryAuthOK,     // the host-auth-ok as a binary message
  kRevisionInReply,  // a control host-auth-ok carrying a policy revision instead of null
  kOtherGeneration,  // a control host-auth-ok for another association generation
};

struct Tuple {
  uint64_t generation = 3, revision = 9;
  std::string digest;  // base64url of 32 bytes
};

// What the service saw of one registration.
struct Seen {
  std::string error;  // empty when the exchange ran as scripted
  std::string host_id, capability, channel_id;
  std::shared_ptr<signal::fixture::Session> session;
};

class V3Service {
 public:
  // `tls` false serves plain ws:// (the outbound policy's empty options dial it on loopback).
  V3Service(std::string issuer, std::string environment, bool tls = true);

  std::string URL() const { return service_.URL(); }
  outbound::Policy Trusting() const { return signal::fixture::Trusting(service_); }
  const ruzozarwirev3::ServerPins& Pins() const { return pins_; }
  signal::fixture::Service& Fixture() { return service_; }

  // Serves the registration on the next connection at the service time `now`.
  Seen ServeRegistration(uint64_t now, const Tuple& tuple, Fault fault = Fault::kNone);

  // Serves a control-auth dial on the next connection at the service time `now`, under the
  // association generation `generation`; capability holds what the proof claimed.
  Seen ServeControlAuth(uint64_t now, uint64_t generation, Fault fault = Fault::kNone);

  // The same two on a connection another service took, whose first message was `first` (the
  // host's bootstrap): a signalling address serving activation beside v3.
  Seen ServeRegistrationOn(std::shared_ptr<signal::fixture::Session> session, const std::string& first, uint64_t now,
                           const Tuple& tuple, Fault fault = Fault::kNone) const;
  Seen ServeControlAuthOn(std::shared_ptr<signal::fixture::Session> session, const std::string& first, uint64_t now,
                          uint64_t generation, Fault fault = Fault::kNone) const;

  // Frames a serving channel receives, encoded.
  std::string Invalidation(const std::string& host_id, const std::string& channel_id, uint64_t generation,
                           uint64_t now, bool forged = false) const;
  // A terminal naming the session's authorization digest (32 bytes of 2 when empty).
  std::string Terminal(const std::string& sid, const std::string& host_id, const std::string& channel_id,
                       uint64_t now, const std::string& digest = std::string()) const;
  // A lease-renew-ok-v3 answering the request `req_id`, valid from `now` for `lifetime` seconds;
  // `forged` signs other bytes.
  std::string LeaseRenewOK(const std::string& sid, const std::string& channel_id, const std::string& req_id,
                           const std::string& digest, const std::string& lease, uint64_t now, uint64_t lifetime = 30,
                           bool forged = false) const;
  static std::string SessionOpen(const std::string& sid, const std::string& lease);
  static std::string Offer(const std::string& sid, uint64_t gen);
  static std::string Answer(const std::string& sid, uint64_t gen);
  static std::string Candidate(const std::string& sid, const std::string& candidate);

 private:
  static std::string Description(const std::string& kind, const std::string& sid, uint64_t gen);
  std::string Sign(ByteView message) const;
  signal::fixture::Service service_;
  Bytes seed_;
  ruzozarwirev3::ServerPins pins_;
};

}  // namespace kiv::p2p::hostchannel::testing

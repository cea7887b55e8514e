// An activation service for tests, on the signalling fixture's TLS server (127.0.0.1, a root the
// test trusts): it answers each management connection's hello with a challenge signed by its
// current or previous key, checks the one request's connector signature over its signing bytes
// and its binding to the challenge, applies it to the host's record (never -> pending ->
// activated -> acknowledged, supersede) and answers with a signed receipt whose observation
// generation rises with every record it reports.
//
// Knobs arm one fault for the next exchange (optionally only for one operation): a receipt
// dropped before or after the request is applied, "unavailable", "conflict", a regressed, forked
// or skipping record, a foreign transaction, a new observation source, bad time windows, a wrong
// kid or signature, a binary or oversize frame, silence, and a challenge naming another host.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "p2p/outbound/policy.h"
#include "p2p/ruzozaractivationv1/signatures.h"
#include "p2p/signal/fixture_testing.h"

namespace kiv::p2p::hostadapter::testing {

enum class Knob {
  kDropBeforeApply,   // the connection is cut after the request arrives, nothing applied
  kDropAfterApply,    // the request is applied, then the connection is cut
  kUnavailable,       // outcome "unavailable", no record
  kConflict,          // outcome "conflict" with the current record, nothing applied
  kRegressed,         // the record before the current one, as "observed"
  kForked,            // the current revision with other content, as "observed"
  kSkipping,          // a record two revisions ahead, as "observed"
  kForeignTransaction,  // a pending record of another transaction, as "observed"
  kNewSource,         // another observation source identity
  kExpired,           // a receipt whose window has passed
  kFutureIssued,      // a receipt issued after the host's now
  kLongWindow,        // a receipt valid for 31 seconds
  kWrongKid,          // a receipt signed under an unknown key id
  kBadSignature,      // a receipt whose signature does not verify
  kBinaryChallenge,   // the challenge as a binary frame
  kBinaryReceipt,     // the receipt as a binary frame
  kOversizeReceipt,   // a text frame of 4,097 bytes in place of the receipt
  kLimitReceipt,      // a text frame of exactly 4,096 bytes (not a receipt) in its place
  kSilentChallenge,   // no challenge at all
  kSilentReceipt,     // no receipt at all
  kForeignChallenge,  // a challenge naming another host
  kForgedChallenge,   // a challenge whose signature does not verify
};

struct ServiceOptions {
  // The service's time in Unix seconds (the system clock when unset).
  std::function<std::int64_t()> now;
  // The "legacyRetireAfter" of pending records: null when 0.
  std::uint64_t horizon = 0;
  // Sign with the previous key instead of the current one.
  bool sign_with_previous = false;
  // The issuer and environment the challenges and receipts name (the golden ones when empty),
  // for a host whose activation pins are its configuration's.
  std::string issuer, environment;
  // A connection whose first message is not an activation hello goes here, with that message,
  // on a thread of the service's (none: it is refused as a fault). Other services of the same
  // signalling address (a host's v3 control and registration dials) are served through it.
  std::function<void(std::shared_ptr<signal::fixture::Session>, std::string first)> others;
};

class ActivationService {
 public:
  explicit ActivationService(ServiceOptions options = {});
  ~ActivationService();
  ActivationService(const ActivationService&) = delete;
  ActivationService& operator=(const ActivationService&) = delete;

  std::string URL() const;
  // A dialling policy that trusts the service's root, and that root.
  outbound::Policy Trusting() const;
  std::string RootPEM() const;
  // The pins of the service's keys (current and previous kid).
  static ruzozaractivationv1::ServerPins Pins();

  // Later connections are held in their opening handshake (TCP and TLS stand, no upgrade reply),
  // or served again.
  void StallUpgrades(bool stall);
  // Arms a fault for the next exchange whose request has that operation (any when empty). The
  // challenge faults (kBinaryChallenge, kSilentChallenge, kForeignChallenge, kForgedChallenge) come before any
  // request is seen, so they are armed without an operation.
  void Arm(Knob knob, std::string operation = {});
  // The host's current server record text (the "never" record before its first request).
  std::string Record(const std::string& host_id) const;
  // Every request text the service received, in order.
  std::vector<std::string> Requests() const;
  // Faults the service saw in what the host sent (a bad signature, binding or form), in order.
  std::vector<std::string> Faults() const;
  // Connections that ended.
  std::size_t Ended() const;
  // For each connection the host ended, whether it sent a close frame.
  std::vector<bool> HostCloses() const;

  class Impl;

 private:
  std::unique_ptr<Impl> impl_;
};

}  // namespace kiv::p2p::hostadapter::testing

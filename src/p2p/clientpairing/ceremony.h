// The client device's side of pairing with a host. Prepare turns the user's pairing input (the
// host's QR text or its typed code) and the caller's settings into one ceremony; Run meets the
// host through the signalling service: the key exchange legs, the sealed host and device
// payloads, in access-device mode the host's offer to enroll this device, and the pair claim.
//
// Legacy mode claims the host once its payload is open and reports a "legacyUnenrolled"
// enrollment. Access-device mode waits (15 s) for the host's offer, checks it, has the caller
// approve and sign it, claims with the signed offer, and accepts only a final answer proving the
// enrollment was committed to the host's ledger, receipted by the service and acknowledged by
// the host ("hostGranted").
//
// Every failure is a Failure of its class (failure.h). The caller's pairing input is zeroed by
// Prepare whatever its outcome; the pairing client's secrets are wiped however Run ends, and by
// Close on a ceremony never run. Prepared and Config format redacted.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>

#include "base/bytes/bytes.h"
#include "base/context/context.h"
#include "base/error/error.h"
#include "base/secret/redacted.h"
#include "base/secret/secret.h"
#include "base/secret/secret_text.h"
#include "p2p/clientpairing/failure.h"
#include "p2p/clientpairing/results.h"
#include "p2p/clientpairing/timer.h"
#include "p2p/outbound/policy.h"
#include "p2p/pairing/accessrecords.h"
#include "p2p/pairing/client.h"
#include "p2p/signal/owner.h"

namespace kiv::p2p::clientpairing {

inline constexpr std::size_t kMaxPairingInputBytes = 4096;
inline constexpr Duration kCompletionWait = std::chrono::seconds(60);
inline constexpr Duration kOfferWait = std::chrono::seconds(15);

enum class Mode : std::uint8_t { kLegacy = 1, kAccessDevice = 2 };

// Signs the access-device request's canonical bytes with the device key.
using DeviceSigner = std::function<kiv::Result<Bytes>(const Context& ctx, ByteView message)>;

// The device key the caller chose once the host is known, and its signer.
struct SelectedDeviceKey {
  Secret Key;  // 64 bytes: seed, then public key
  DeviceSigner Signer;
};

using TimerMaker = std::function<std::unique_ptr<DeadlineTimer>(Duration d)>;

struct Config {
  KIV_REDACTED_AS(Config, "clientpairing.Config")

  bool AdvertiseCapability = false;
  std::function<kiv::Result<SelectedDeviceKey>(const Context&, const PinCandidate&)> SelectDeviceKey;
  // The signalling connection's proxy policy; read from the environment when absent.
  std::optional<outbound::Policy> OutboundPolicy;
  // Make the completion and offer-wait timers; timers on the run context's clock when absent.
  TimerMaker CompletionTimer;
  TimerMaker OfferWaitTimer;
  std::string SignalURL;
  SecretText Token;
  std::string Principal;
  std::string DeviceLabel;
  // The caller's buffer holding the QR text or the typed code (1 to 4,096 bytes); Prepare
  // overwrites it with zeros.
  std::span<std::byte> PairingInput;
  Secret DeviceKey;  // 64 bytes
  clientpairing::Mode Mode{};
  // Called with the authenticated host before the device payload is sent; required in
  // access-device mode.
  std::function<Status(const Context&, const PinCandidate&)> OnPinAuthenticated;
  // Called with the host's authenticated offer before the device signs it; required in
  // access-device mode.
  std::function<Status(const Context&, const PinCandidate&, const pairing::AccessDeviceRequest&)>
      OnEnrollmentAuthenticated;
  Bytes SignalReceiptPin;  // the service's 32-byte receipt key; required in access-device mode
  DeviceSigner SignDevice;  // required in access-device mode
};

// What Run reports to an observer: 1 just before dialling, 2 once the signalling connection is up.
enum class Stage : std::uint8_t { kDialing = 1, kSignalingUp = 2 };

class Observer {
 public:
  virtual ~Observer() = default;
  virtual void Stage(clientpairing::Stage stage) = 0;
};

class Prepared {
 public:
  KIV_REDACTED_AS(Prepared, "clientpairing.Prepared")

  ~Prepared();
  Prepared(const Prepared&) = delete;
  Prepared& operator=(const Prepared&) = delete;

  // The whole ceremony, once. On any error there is no result; a cancelled run context turns
  // every outcome, success included, into class 5.
  kiv::Result<Result> Run(const Context& ctx, Observer* observer = nullptr);
  // Shuts the transport owner down and, on a ceremony never run, wipes it. Any task, any time,
  // any number of times.
  void Close();
  // Shuts the transport owner down: a running Run ends with class 5.
  void ShutdownTransport();

  const std::string& CeremonyID() const { return ceremony_id_; }
  // Whether the ceremony still holds its settings, pairing client or rendezvous (tests).
  bool HoldsCeremonyForTest() const;

 private:
  friend kiv::Result<std::unique_ptr<Prepared>> Prepare(Config cfg);
  Prepared() = default;

  std::shared_ptr<signal::TransportOwner> transports_;
  mutable std::mutex mu_;
  std::optional<Config> cfg_;                // guarded by mu_
  std::unique_ptr<pairing::Client> pc_;      // guarded by mu_
  std::string rendezvous_;                   // guarded by mu_
  std::string ceremony_id_;                  // fixed once prepared
  bool used_ = false;                        // guarded by mu_
};

// Checks and copies the settings, decodes the pairing input, makes the pairing client and the
// transport owner and draws the ceremony id. Sends nothing.
kiv::Result<std::unique_ptr<Prepared>> Prepare(Config cfg);

}  // namespace kiv::p2p::clientpairing

// Pairing with a host by its code: one run leases the signed-in account's signalling token and
// this device's key, runs the client side of the pairing ceremony and stores the authenticated
// host, first as a pending pin, then, once the ceremony's result verifies, as the serving pin.
#pragma once

#include <cstddef>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "base/context/context.h"
#include "base/error/error.h"
#include "clients/ruri/collaborators.h"
#include "clients/ruri/custody.h"
#include "clients/ruri/gate.h"
#include "p2p/clientpairing/ceremony.h"

namespace kiv::clients::ruri {

struct PairRequest {
  std::string Operation;        // the UI's operation id: a lower-case UUID of version 1 to 5
  std::span<std::byte> Code;    // what the user typed or scanned; zeroed when Run returns
  std::string DeviceLabel;      // how the host will list this device
  std::function<void(clientpairing::Stage)> Observe;  // every stage the ceremony reports, or none
};

struct PairOutcome {
  std::string RuriRef;
  std::string HostName;
  std::vector<std::string> Targets;
  bool replaced = false;  // the pairing replaced an earlier pin of the same host
};

// Forwards the ceremony's stages to the request's observer, then starts the completion timer on
// the dialling stage.
class ceremonyObserver final : public clientpairing::Observer {
 public:
  ceremonyObserver(std::function<void()> start, std::function<void(clientpairing::Stage)> observe)
      : start_(std::move(start)), observe_(std::move(observe)) {}
  void Stage(clientpairing::Stage stage) override;

 private:
  std::function<void()> start_;
  std::function<void(clientpairing::Stage)> observe_;
};

class Pairing {
 public:
  // "ruri unavailable" without a signalling endpoint, token source or custody; an environment
  // without an outbound policy takes it from the process environment.
  static Result<std::shared_ptr<Pairing>> NewPairing(std::shared_ptr<TokenSource> tokens,
                                                     std::shared_ptr<VaultCustody> custody, Environment env);

  // One pairing run. Runs are independent of one another.
  Result<PairOutcome> Run(const Context& ctx, const std::shared_ptr<Authority>& authority, PairRequest request);

 private:
  Pairing(std::shared_ptr<TokenSource> tokens, std::shared_ptr<VaultCustody> custody, Environment env)
      : tokens_(std::move(tokens)), custody_(std::move(custody)), env_(std::move(env)) {}
  Result<PairOutcome> run(const Context& ctx, const std::shared_ptr<Authority>& authority, PairRequest& request);

  const std::shared_ptr<TokenSource> tokens_;
  const std::shared_ptr<VaultCustody> custody_;
  const Environment env_;
};

}  // namespace kiv::clients::ruri

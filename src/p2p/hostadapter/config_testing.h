// Supervisor settings for tests: the golden connector key, frame pins, an admission that refuses
// every frame, a store that is never reached, and a complete settings record around a given store
// and policy.
#pragma once

#include <memory>
#include <string>

#include "p2p/hostadapter/config.h"
#include "p2p/ruzozaractivationv1/contract_testing.h"

namespace kiv::p2p::hostadapter::testing {

struct RefusingAdmission final : Admission {
  Status HandleHostFrame(const Context&, std::string_view, const std::function<Status(std::string_view)>&) override {
    return Fail(Error::New("refused"));
  }
};

// A store for settings whose channel never reaches it: no backend, and the channel's two calls
// refused.
struct UnusedStore final : hostactivation::Store {
  UnusedStore() : Store(nullptr, std::string(ruzozaractivationv1::testing::kHostID), std::string()) {}
  Result<ruzozaractivationv1::BoundRequestCompletion> BindArchivedRequest(std::string_view, std::string_view) override {
    return Fail(Error::New("unused store"));
  }
  Result<ObservedReceipt> ObserveServerReceipt(const ruzozaractivationv1::Value&,
                                               const ruzozaractivationv1::ReceiptSnapshot&) override {
    return Fail(Error::New("unused store"));
  }
};

// The golden connector's 64-byte key: seed, then public key.
inline Bytes ConnectorKey() {
  Bytes key = ruzozaractivationv1::testing::Hex(ruzozaractivationv1::testing::kConnectorSeedHex);
  Bytes pub = ruzozaractivationv1::testing::Hex(ruzozaractivationv1::testing::kConnectorPubHex);
  key.insert(key.end(), pub.begin(), pub.end());
  return key;
}

// Settings that pass normalize: the golden connector and activation pins, the clock's time.
inline SupervisorConfig Settings(const Clock& clock, std::string url, std::shared_ptr<hostactivation::Store> store,
                                 std::shared_ptr<ruri::PolicyStoreView> policy, outbound::Policy outbound) {
  SupervisorConfig c;
  c.SignalURL = std::move(url);
  c.HostPriv = ClonedSecret(ConnectorKey());
  c.FramePins = *ruzozarwirev3::NewServerPins("https://signal.example.test/v3", "prod-eu-1", "sig-2026a",
                                              ruzozaractivationv1::testing::Hex(
                                                  ruzozaractivationv1::testing::kServerCurrentPubHex));
  c.ActivationPins = ruzozaractivationv1::testing::Pins();
  c.Activation = std::move(store);
  c.Policy = std::move(policy);
  c.Admission = std::make_shared<RefusingAdmission>();
  c.Now = NowOf(clock);
  c.OutboundPolicy = std::move(outbound);
  return c;
}

}  // namespace kiv::p2p::hostadapter::testing

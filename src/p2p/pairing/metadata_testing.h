// Test support: a metadata route attached to a connect-factor client. The link attaches none, so
// only tests reach the metadata check as it holds once a route exists.
#pragma once

#include <mutex>

#include "p2p/pairing/factor.h"

namespace kiv::p2p::pairing {

struct FactorMetadataRouteForTest {
  static void Attach(ConnectFactorClient& client, ruzozarwirev3::UnattendedPreflightSetupV3 setup) {
    std::lock_guard lock(client.mu_);
    client.metadata_ = factorMetadataRoute{std::move(setup)};
  }
};

}  // namespace kiv::p2p::pairing

// The sealed configuration of a Stream session: the native engine never holds the one-time
// credential in its configuration. It obtains user, domain and password only as arguments of its
// own writer, inside one use of the stream credential lease, and the server's certificate chain
// is accepted only through the same lease.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "base/bytes/bytes.h"
#include "base/context/context.h"
#include "base/error/error.h"
#include "clients/kivsession/native.h"
#include "clients/kivsession/pem.h"
#include "p2p/streamcredentialv1/streamcredential.h"

namespace kiv::clients::kivsession {

using StreamLease = p2p::streamcredentialv1::CredentialLease;
using StreamSetup = p2p::streamcredentialv1::Setup;

// Optional chain operations of a lease, found by asking the lease for them.
using EndpointChainAuthorizer = p2p::streamcredentialv1::EndpointChainAuthorizer;
using ChainAuthorizer = p2p::streamcredentialv1::ChainAuthorizer;

inline constexpr size_t kMaxChainPEM = 262144;

// `config` sealed to `lease`: security 1, credentials from the lease alone, the certificate
// chain accepted through the lease. "STREAM_CREDENTIAL_CUSTODY" for an absent lease, a setup
// without a deadline or a configuration carrying a user, domain or password.
Result<Config> StreamConfig(std::shared_ptr<StreamLease> lease, Config config, const StreamSetup& setup);

// The credential callback of a sealed configuration.
std::function<Result<CredentialLease>(const Context&, const CredentialRequest&)> StreamCredential(std::shared_ptr<StreamLease> lease,
                                                                                                   StreamSetup setup);

}  // namespace kiv::clients::kivsession

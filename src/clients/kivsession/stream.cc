#include "clients/kivsession/stream.h"

#include <atomic>

#include "base/secret/secret.h"

namespace kiv::clients::kivsession {

namespace sc = p2p::streamcredentialv1;

std::function<Result<CredentialLease>(const Context&, const CredentialRequest&)> StreamCredential(std::shared_ptr<StreamLease> lease,
                                                                                                   StreamSetup setup) {
  return [lease, setup](const Context& ctx, const CredentialRequest& request) -> Result<CredentialLease> {
    if (!lease || ctx.Done() || request.Reason != 0 || setup.Deadline.IsZero()) {
      if (lease) lease->Retire();
      return Fail(sc::CodeError(sc::Code::kDenied));
    }
    auto consumed = std::make_shared<std::atomic<bool>>(false);
    CredentialLease record;
    record.Deadline = setup.Deadline;
    record.Consume = [lease, setup, consumed](const Context& c, const std::function<Status(ByteView, ByteView, ByteView)>& writer) -> Status {
      Status used = lease->ConsumeNLA(c, setup, writer);
      if (used) consumed->store(true);
      return used;
    };
    record.Release = [lease, consumed] {
      if (!consumed->load()) lease->Retire();
    };
    return record;
  };
}

Result<Config> StreamConfig(std::shared_ptr<StreamLease> lease, Config config, const StreamSetup& setup) {
  if (!lease || setup.Deadline.IsZero() || !config.Username.empty() || !config.Domain.empty() || !config.Password.empty()) {
    return Fail(sc::CodeError(sc::Code::kCustody));
  }
  config.Security = 1;
  config.SealedCredential = true;
  config.Credential = StreamCredential(lease, setup);
  config.Certificate = [lease, setup, host = config.Host, port = config.Port](const Context& ctx, const CertificateRequest& request) {
    auto refuse = [&] {
      lease->Retire();
      return false;
    };
    if (request.Host != host || request.Port != port || request.ChainPEM.empty() || request.ChainPEM.size() > kMaxChainPEM) return refuse();
    auto chain = SplitCertificatePEM(request.ChainPEM);
    if (!chain) return refuse();
    Status decided = Ok();
    if (auto* endpoint = dynamic_cast<EndpointChainAuthorizer*>(lease.get())) {
      decided = endpoint->AuthorizeEndpointChain(ctx, setup, host, port, *chain);
    } else if (auto* plain = dynamic_cast<ChainAuthorizer*>(lease.get())) {
      decided = plain->AuthorizeChain(ctx, setup, *chain);
    } else if (chain->size() == 1) {
      decided = lease->AuthorizeCertificate(ctx, setup, chain->front());
    } else {
      for (auto& der : *chain) Wipe(der);
      return refuse();
    }
    for (auto& der : *chain) Wipe(der);
    return static_cast<bool>(decided);
  };
  return config;
}

}  // namespace kiv::clients::kivsession

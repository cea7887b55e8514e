#include "clients/kivsession/stream.h"

#include <atomic>
#include <string_view>

#include "base/encoding/encoding.h"
#include "base/secret/secret.h"

namespace kiv::clients::kivsession {

namespace sc = p2p::streamcredentialv1;

namespace {

const Error& ErrMalformedChain() {
  static const Error err = Error::New("malformed certificate chain");
  return err;
}

bool Space(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

std::string_view TrimLeft(std::string_view s) {
  while (!s.empty() && Space(s.front())) s.remove_prefix(1);
  return s;
}

// One line (without its line break) and the rest.
std::pair<std::string_view, std::string_view> NextLine(std::string_view s) {
  size_t end = s.find('\n');
  if (end == std::string_view::npos) return {s, {}};
  std::string_view line = s.substr(0, end);
  if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
  return {line, s.substr(end + 1)};
}

std::string_view TrimRight(std::string_view s) {
  while (!s.empty() && Space(s.back())) s.remove_suffix(1);
  return s;
}

}  // namespace

Result<std::vector<Bytes>> SplitCertificatePEM(ByteView pem) {
  std::string_view rest(reinterpret_cast<const char*>(pem.data()), pem.size());
  std::vector<Bytes> out;
  auto refuse = [&]() -> Result<std::vector<Bytes>> {
    for (auto& der : out) Wipe(der);
    return Fail(ErrMalformedChain());
  };
  constexpr std::string_view kBegin = "-----BEGIN CERTIFICATE-----", kEnd = "-----END CERTIFICATE-----";
  for (rest = TrimLeft(rest); !rest.empty(); rest = TrimLeft(rest)) {
    if (out.size() == kMaxChainCertificates) return refuse();
    auto [first, after] = NextLine(rest);
    if (TrimRight(first) != kBegin) return refuse();
    std::string body;
    bool ended = false;
    while (!after.empty()) {
      auto [line, next] = NextLine(after);
      after = next;
      line = TrimRight(line);
      if (line == kEnd) {
        ended = true;
        break;
      }
      if (line.find(':') != std::string_view::npos || line.rfind("-----", 0) == 0) return refuse();
      for (char c : line) {
        if (!Space(c)) body.push_back(c);
      }
    }
    if (!ended || body.empty()) {
      Wipe(body);
      return refuse();
    }
    auto der = encoding::Base64Decode(body);
    Wipe(body);
    if (!der || der->empty()) return refuse();
    out.push_back(std::move(*der));
    rest = after;
  }
  return out;
}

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

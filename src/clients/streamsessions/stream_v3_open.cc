#include "clients/streamsessions/stream_v3_open.h"

#include <mutex>
#include <utility>

#include "clients/engine/engine.h"
#include "clients/streamsessions/open_errors.h"
#include "clients/streamsessions/ruzozar_factor.h"
#include "clients/streamsessions/stream_ports.h"
#include "p2p/streamcredentialv1/streamcredential.h"

namespace kiv::clients::streamsessions {
namespace {

namespace sc = p2p::streamcredentialv1;

Error Code(sc::Code code) {
  return sc::CodeError(code);
}

Error CustodyOutcome(std::string_view code) {
  engine::Outcome o;
  o.Code = std::string(code);
  return engine::NewOpenError(o);
}

// The admission clock over the admission configuration's clock.
class ConfigClock final : public ruzozaradmission::AdmissionClock {
 public:
  explicit ConfigClock(std::shared_ptr<p2p::clientadmission::Clock> clock) : clock_(std::move(clock)) {}
  Result<Time> Now() override { return clock_->Now(); }

 private:
  const std::shared_ptr<p2p::clientadmission::Clock> clock_;
};

// What the cleanup owns, each released once in its order.
struct Cleanup {
  std::mutex mu;
  bool ran = false;
  std::shared_ptr<StreamV3Credential> credential;
  std::shared_ptr<StreamV3Loopback> endpoint;
  std::shared_ptr<StreamV3Client> client;
  std::function<void()> detach;
  std::shared_ptr<StreamV3Device> device;

  void Run() {
    std::shared_ptr<StreamV3Credential> c;
    std::shared_ptr<StreamV3Loopback> e;
    std::shared_ptr<StreamV3Client> a;
    std::function<void()> d;
    std::shared_ptr<StreamV3Device> dev;
    {
      std::lock_guard lock(mu);
      if (ran) return;
      ran = true;
      c = credential;
      e = std::move(endpoint);
      a = std::move(client);
      d = std::move(detach);
      dev = std::move(device);
    }
    if (c) c->Retire();
    if (e) e->Close();
    if (a) a->Close();
    if (d) d();
    if (dev) dev->Close();
    if (c) c->Close();
  }
};

// The authority the outer commit reads; none until the admission device is captured.
struct AuthoritySlot {
  std::mutex mu;
  std::shared_ptr<streamV3Authority> authority;
  std::shared_ptr<streamV3Authority> Get() {
    std::lock_guard lock(mu);
    return authority;
  }
};

void CloseLease(const std::shared_ptr<ruri::TokenLease>& lease) {
  if (lease) lease->Close();
}

}  // namespace

StreamV3Opened openStreamV3(const Context& ctx, const StreamV3Session& session, StreamV3Link& link,
                            std::shared_ptr<ruri::TokenLease> lease, const profile::RuriTarget& target,
                            const ruri::ResolvedRuriPeer& peer, const RuzOzarStreamV3Dependencies& deps,
                            const std::shared_ptr<streamConnection>& connection) {
  StreamV3Opened out;
  auto fail = [&out](Error err) -> StreamV3Opened& {
    out.status = Fail(std::move(err));
    return out;
  };
  if (ruzOzarMissing(deps.Resolver) || ruzOzarMissing(deps.Config.Clock) || deps.Config.LeaseVerifier == nullptr) {
    CloseLease(lease);
    return fail(Code(sc::Code::kUnsupported));
  }
  if (!lease) return fail(Code(sc::Code::kUnsupported));

  Result<RuzOzarNativeTarget> native = deps.Resolver->ResolveRuzOzarTarget(ctx, target);
  const vault::certtrust::LogicalPeer logical = peer.Logical();
  if (!native) {
    CloseLease(lease);
    return fail(Code(sc::Code::kDenied));
  }
  const ruzozaradmission::Binding resolved = native->Binding;
  const StreamSessionExpectation expected{lease->Principal(), logical.HostID, session.documentID, session.documentEpoch,
                                          session.sessionID};
  if (!CheckResolvedStreamBinding(resolved, !ruzOzarMissing(native->Host), expected)) {
    CloseLease(lease);
    return fail(Code(sc::Code::kDenied));
  }

  auto slot = std::make_shared<AuthoritySlot>();
  auto outer = [slot, resolved](const Context& c, const std::function<Status()>& step) -> Status {
    std::shared_ptr<streamV3Authority> authority = slot->Get();
    if (!authority) return Fail(Code(sc::Code::kDenied));
    return authority->CommitIfCurrent(c, resolved, step);
  };
  Result<std::shared_ptr<StreamV3Credential>> credential = link.NewCredentialAttempt(ctx, outer);
  if (!credential) {
    CloseLease(lease);
    return fail(credential.error());
  }
  if (!*credential) {
    CloseLease(lease);
    return fail(Code(sc::Code::kDenied));
  }
  out.credential = *credential;
  auto cleanup = std::make_shared<Cleanup>();
  cleanup->credential = out.credential;
  out.cleanup = [cleanup] { cleanup->Run(); };
  auto failed = [&](Error err) -> StreamV3Opened& {
    cleanup->Run();
    return fail(std::move(err));
  };

  std::weak_ptr<StreamV3Credential> weak_credential = out.credential;
  auto retire_credential = [weak_credential] {
    if (std::shared_ptr<StreamV3Credential> c = weak_credential.lock()) c->Retire();
  };
  // The lease belongs to the device's owned endpoint from here on.
  const std::string bearer = lease->Bearer();
  Result<std::shared_ptr<StreamV3Device>> device =
      link.CaptureAdmissionDevice(ctx, std::move(lease), retire_credential);
  if (!device || !*device) return failed(device ? Code(sc::Code::kDenied) : device.error());
  {
    std::lock_guard lock(cleanup->mu);
    cleanup->device = *device;
  }

  std::shared_ptr<RuzOzarProtectedStore> store;
  std::shared_ptr<ruzozaradmission::Authority> custody;
  if (resolved.Mode == ruzozaradmission::Mode::kUnattendedPassword) {
    if (ruzOzarMissing(deps.Custody))
      return failed(CustodyOutcome("STREAM_CREDENTIAL_CUSTODY_PROTECTED_STORE_UNAVAILABLE"));
    Result<std::shared_ptr<RuzOzarProtectedStore>> approved = deps.Custody->ApprovedRuzOzarStore(ctx, resolved);
    if (!approved || ruzOzarMissing(*approved)) {
      return failed(CustodyOutcome("STREAM_CREDENTIAL_CUSTODY_PROTECTED_STORE_REFUSED"));
    }
    Result<std::shared_ptr<ruzozaradmission::Authority>> fence = (*approved)->CustodyFence(resolved);
    if (!fence || ruzOzarMissing(*fence)) {
      return failed(CustodyOutcome("STREAM_CREDENTIAL_CUSTODY_PROTECTED_STORE_FENCE"));
    }
    store = *approved;
    custody = *fence;
  }
  auto authority = std::make_shared<streamV3Authority>(*device, resolved, native->Host, custody);
  {
    std::lock_guard lock(slot->mu);
    slot->authority = authority;
  }

  std::function<void()> detach = authority->OnRetired(resolved, retire_credential);
  {
    std::lock_guard lock(cleanup->mu);
    cleanup->detach = std::move(detach);
  }

  StreamV3ConfigParts parts;
  parts.relay_only = link.RelayOnly();
  if (connection) {
    parts.streamControl = [connection](const StreamControlFrame& f) { connection->receive(f); };
    parts.transportLost = [connection] { connection->lost(); };
  }
  parts.bearer = bearer;
  parts.binding = resolved;
  parts.device = (*device)->Device();
  parts.prelude = out.credential->Prelude();
  const Context open = ctx;
  parts.current = [authority, resolved, open] {
    return authority->CommitIfCurrent(open, resolved, [] { return Ok(); });
  };
  parts.onRetired = [authority, resolved](std::function<void()> retire) {
    return authority->OnRetired(resolved, std::move(retire));
  };
  Result<p2p::ruriclient::ClientAdmissionConfigV3> config = StreamV3AdmissionConfig(deps.Config, std::move(parts));
  if (!config) return failed(config.error());

  Result<std::shared_ptr<StreamV3Client>> opened = link.OpenClient(ctx, std::move(*config), resolved);
  if (!opened || !*opened) return failed(opened ? Code(sc::Code::kDenied) : opened.error());
  std::shared_ptr<StreamV3Client> client = *opened;
  {
    std::lock_guard lock(cleanup->mu);
    cleanup->client = client;
  }
  const ruzozaradmission::Binding refined = client->Binding();
  if (refined != resolved && !reconcileRuzOzarCapture(resolved, refined)) return failed(Code(sc::Code::kDenied));

  ruzozaradmission::Dependencies admission;
  admission.Authority = authority;
  admission.Clock = std::make_shared<ConfigClock>(deps.Config.Clock);
  admission.Factor = std::make_shared<ruzOzarBoundFactor>(refined, authority, client->Factor());
  admission.Input = std::make_shared<ruzOzarFactorInput>(ruzOzarFactorInput::Parts{
      refined, session.document_current, session.prompts, admission.Clock, native->TargetDisplay, native->Remember});
  admission.Store = store;
  admission.Continuation = client->Continuation();
  Result<std::shared_ptr<StreamV3Run>> run = link.NewAdmissionAttempt(ctx, refined, std::move(admission));
  if (!run || !*run) return failed(Code(sc::Code::kDenied));
  if (Status ran = (*run)->Run(native->Remember); !ran) {
    return failed(streamPreludeOpenError(out.credential->PreludeFailure(), ran.error()));
  }
  if (Status ready = out.credential->Ready(ctx); !ready) return failed(streamReadyError(ready.error()));
  if (Status taken = authority->CommitIfCurrent(ctx, refined, [&] { return client->TakeConnection(); }); !taken) {
    return failed(Code(sc::Code::kDenied));
  }
  Result<std::shared_ptr<StreamV3Loopback>> endpoint = client->ServeLoopback(ctx);
  if (!endpoint || !*endpoint) return failed(Code(sc::Code::kNotReady));
  {
    std::lock_guard lock(cleanup->mu);
    cleanup->endpoint = *endpoint;
  }
  if (connection) {
    connection->bindNetworkTransport(client->NetworkTransport());
    connection->set_done(client->Done());
    connection->bindStatusPort(client->StatusPort());
    connection->set_request(StreamV3SASRequest(client->SASRequest(), authority, refined));
  }
  out.endpoint = *endpoint;
  out.automationAdmit = [authority, refined, open](const std::function<Status()>& step) {
    return authority->CommitIfCurrent(open, refined, step);
  };
  out.done = client->Done();
  out.status = Ok();
  return out;
}

}  // namespace kiv::clients::streamsessions

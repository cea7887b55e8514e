#include "clients/streamsessions/stream_engine_open.h"

#include <arpa/inet.h>

#include <mutex>
#include <string_view>

#include "clients/kivsession/stream.h"
#include "clients/ruri/errors.h"
#include "clients/ruri/outcome.h"
#include "clients/ruri/owned.h"
#include "clients/streamsecretpolicy/policy.h"
#include "clients/streamsessions/open_errors.h"
#include "clients/streamsessions/ruri_endpoint.h"
#include "clients/streamsessions/stream_clipboard.h"
#include "clients/streamsessions/stream_ports.h"
#include "clients/streamsessions/stream_v3_link.h"

namespace kiv::clients::streamsessions {
namespace {

constexpr std::string_view kUnsupported = "STREAM_CREDENTIAL_UNSUPPORTED";
constexpr std::string_view kDenied = "STREAM_CREDENTIAL_DENIED";
constexpr std::string_view kGenerationChanged = "STREAM_GENERATION_CHANGED";
constexpr std::string_view kCustodyUnreadable = "STREAM_CREDENTIAL_CUSTODY_UNREADABLE";
constexpr std::string_view kNativeConfiguration = "STREAM_CREDENTIAL_CUSTODY_NATIVE_CONFIGURATION";

Error Outcome(std::string_view code) { return engine::NewOpenError(engine::Outcome{std::string(code), {}}); }

// A custody code as the open reports it: itself when it is a stream custody outcome.
Error CustodyOutcome(const std::string& code) {
  return Outcome(engine::IsStreamCustodyOutcome(code) ? std::string_view(code) : kCustodyUnreadable);
}

Error LocalCustodyOutcome(const SealedStreamProfiles& profiles) {
  return CustodyOutcome(profiles.local_custody_code ? profiles.local_custody_code() : std::string());
}

// The profile's link target when it is a Stream over the link.
const profile::RuriTarget* StreamTarget(const profile::ConnectionProfile& p) {
  if (!p.Stream || !p.Stream->Target.Ruri) return nullptr;
  return p.Stream->Target.Ruri.get();
}

bool ValidLoopback(const std::optional<p2p::outbound::TCPAddress>& address) {
  if (!address || address->port == 0 || address->ip.empty()) return false;
  unsigned char buf[16];
  return inet_pton(AF_INET, address->ip.c_str(), buf) == 1 || inet_pton(AF_INET6, address->ip.c_str(), buf) == 1;
}

void CloseAuthority(const std::shared_ptr<ruri::Authority>& authority) {
  if (auto* closable = dynamic_cast<ClosableLinkAuthority*>(authority.get())) closable->Close();
}

// What the open holds until it hands it to the handle; Release lets go of all of it once.
struct Holdings {
  std::shared_ptr<streamConnection> connection;
  std::function<void()> cancel;
  std::shared_ptr<kivsession::TextClipboard> clipboard;
  std::function<void()> v3_cleanup;
  std::function<void()> detach;
  std::function<void()> close_endpoint;
  std::shared_ptr<SealedStreamCredential> credential;
  std::shared_ptr<ruri::Authority> authority;
  std::once_flag once;

  void Release() {
    std::call_once(once, [this] {
      if (connection) connection->close();
      if (cancel) cancel();
      if (clipboard) clipboard->Destroy();
      if (v3_cleanup) v3_cleanup();
      if (detach) detach();
      if (close_endpoint) close_endpoint();
      if (credential) credential->Close();
      CloseAuthority(authority);
      clipboard.reset();
      v3_cleanup = nullptr;
      detach = nullptr;
      close_endpoint = nullptr;
      authority.reset();
    });
  }
};

// Runs the release on a failure exit unless disarmed.
struct ReleaseGuard {
  std::shared_ptr<Holdings> holdings;
  bool armed = false;
  ~ReleaseGuard() {
    if (armed) holdings->Release();
  }
};

// Waits until the native handle reports its end (a value or its queue closed).
void AwaitNativeEnd(const std::shared_ptr<engine::Handle>& native) {
  if (!native || !native->Done()) return;
  (void)native->Done()->Receive(Context::Background());
}

// What newSealedStreamEngine captured for the open.
struct OpenPlan {
  desktopstate::Runtime& runtime;
  std::shared_ptr<desktopstate::sessionMeta> record;
  profile::RuriTarget target;
  std::shared_ptr<const RuzOzarSessionDependencies> deps;
  sessions::Snapshot snapshot;
  std::uint64_t vaultEpoch = 0;
  Context creation;
  SealedStreamParts parts;
};

Result<std::shared_ptr<engine::Handle>> OpenSealedStream(const OpenPlan& plan, const Context& ctx) {
  desktopstate::Runtime& runtime = plan.runtime;
  const std::shared_ptr<desktopstate::sessionMeta>& record = plan.record;
  const std::uint64_t generation = plan.snapshot.Generation;
  const SealedStreamParts& parts = plan.parts;

  // 1-3: the profile is still this Stream target, and Stream still available.
  Result<profile::ConnectionProfile> resolved =
      parts.profiles.resolveAny(record->document, record->profile, record->expected.load());
  if (!resolved) return Fail(resolved.error());
  if (!StreamAvailable(runtime)) return Fail(LocalCustodyOutcome(parts.profiles));
  const profile::RuriTarget* now = StreamTarget(*resolved);
  if (now == nullptr || now->KindValue != plan.target.KindValue || now->DeviceID != plan.target.DeviceID ||
      now->Tag != plan.target.Tag) {
    return Fail(Outcome(kGenerationChanged));
  }

  // 4-5: the session's link, bound to the open's own context.
  auto holdings = std::make_shared<Holdings>();
  auto scoped = WithCancel(ctx);
  const Context open_ctx = scoped.first;
  auto canceler = std::make_shared<Canceler>(std::move(scoped.second));
  holdings->cancel = [canceler] { (*canceler)(); };
  Result<RuzOzarCapture> captured =
      plan.deps->Capture(record->document, record->id, generation, plan.vaultEpoch);
  if (!captured || !captured->authority || !captured->tokens || !captured->gate) {
    holdings->cancel();
    if (captured) CloseAuthority(captured->authority);
    return Fail(Outcome(kDenied));
  }
  const RuzOzarCapture capture = *captured;
  holdings->detach = capture.authority->OnRetired([cancel = holdings->cancel] { cancel(); });
  if (!holdings->detach || open_ctx.Done()) {
    holdings->cancel();
    if (holdings->detach) holdings->detach();
    CloseAuthority(capture.authority);
    return Fail(Outcome(kDenied));
  }
  holdings->authority = capture.authority;

  // 6: from here every failure exit releases what the open holds.
  ReleaseGuard guard{holdings, true};

  // 7-8: the stream-secret custody, and its monitor for as long as the open lives.
  streamsecretpolicy::Policy* policy = runtime.streamSecretPolicy.get();
  if (const streamsecretpolicy::Reason reason = streamsecretpolicy::Policy::RecheckWithReason(policy);
      !reason.IsNone()) {
    return Fail(CustodyOutcome(streamCustodyCode(reason.Scalar())));
  }
  runtime.link_session_tasks.Go([policy, open_ctx](const Context&) { streamsecretpolicy::Policy::Monitor(policy, open_ctx); });

  // 9: a signalling token.
  Result<std::shared_ptr<ruri::TokenLease>> leased = capture.tokens->LeaseSignalToken(open_ctx);
  if (!leased || !*leased) return Fail(Outcome(kDenied));
  std::shared_ptr<ruri::TokenLease> lease = std::move(*leased);

  // 10-11: the paired host, for a reconnection when a cycle retries the session.
  const std::shared_ptr<SealedStreamLink> link = parts.link ? parts.link : DefaultSealedStreamLink();
  auto resolve_failed = [&](const Error& err) -> Error {
    lease->Close();
    if (!ruri::NetworkOutcome(err).Code.empty()) return streamOpenError(err);
    return Outcome(kDenied);
  };
  ruri::ResolvedRuriPeer peer;
  const std::shared_ptr<reconnectAttempt> attempt = ReconnectAttemptFrom(plan.creation);
  if (attempt && attempt->cycle) {
    const std::shared_ptr<ruri::Authority> cycle_authority = attempt->cycle->link_authority();
    const Status current = cycle_authority ? cycle_authority->Commit(open_ctx, [] { return Ok(); })
                                           : Status(Fail(ruri::ErrAuthorityRetired()));
    if (!current) return Fail(resolve_failed(current.error()));
    Result<ruri::ResolvedRuriPeer> again = link->Resolve(open_ctx, *capture.gate, lease->Principal(), plan.target,
                                                         attempt->cycle->pin_binding(), true);
    if (!again) return Fail(resolve_failed(again.error()));
    peer = std::move(*again);
  } else {
    Result<ruri::ResolvedRuriPeer> fresh =
        link->Resolve(open_ctx, *capture.gate, lease->Principal(), plan.target, nullptr, false);
    if (!fresh) return Fail(resolve_failed(fresh.error()));
    peer = std::move(*fresh);
  }
  if (!peer.StreamCredentialEligible()) {
    lease->Close();
    return Fail(Outcome(kUnsupported));
  }

  // 12-13: the certificate policy and the session's stream control connection.
  SealedStreamAdmission admission;
  admission.record = record;
  admission.generation = generation;
  admission.authority = capture.authority;
  admission.gate = capture.gate;
  admission.lease = std::move(lease);
  admission.target = plan.target;
  admission.peer = peer;
  admission.certificates = SealedCertificatePolicy(runtime, *record, generation, peer);
  admission.v3 = plan.deps->StreamV3;
  std::shared_ptr<StreamControlAuthority> control =
      plan.deps->StreamControl ? plan.deps->StreamControl(open_ctx, record->id, generation, peer) : nullptr;
  admission.connection = streamConnection::newStreamConnection(open_ctx, generation, std::move(control));
  holdings->connection = admission.connection;

  // 14: the stream's admission.
  const bool v3 = admission.v3 != nullptr;
  SealedStreamAdmitted admitted =
      v3 ? link->AdmitV3(open_ctx, runtime, admission) : link->AdmitGate(open_ctx, runtime, admission);
  holdings->credential = admitted.credential;
  holdings->v3_cleanup = admitted.cleanup;
  holdings->close_endpoint = admitted.close_endpoint;
  if (!admitted.status) {
    if (v3) return Fail(admitted.status.error());
    const std::optional<Error> prelude = admitted.credential ? admitted.credential->PreludeFailure() : std::nullopt;
    if (prelude) return Fail(streamPreludeOpenError(prelude, admitted.status.error()));
    return Fail(admitted.status.error());
  }
  if (!admitted.credential) return Fail(Outcome(kDenied));

  // 15-16: the credential, and where the native engine dials.
  Result<streamcredential::ReadyLease> ready = admitted.credential->Ready(open_ctx);
  if (!ready) {
    std::optional<Error> link_error = admitted.networkError ? admitted.networkError() : std::nullopt;
    return Fail(streamPreludeOpenError(ready.error(), link_error.value_or(Error::New("stream credential not ready"))));
  }
  if (!ValidLoopback(admitted.loopback)) return Fail(Outcome(kDenied));

  // 17-18: the clipboard, and the native engine sealed to the credential.
  holdings->clipboard = streamTextClipboard(runtime, open_ctx, *record, generation, admitted.automationAdmit);
  kivsession::Config base =
      SealedNativeConfig(*record, generation, *admitted.loopback, admitted.credential, holdings->clipboard);
  Result<kivsession::Config> sealed = kivsession::StreamConfig(ready->Lease, std::move(base), ready->Setup);
  if (!sealed) return Fail(sealed.error());
  if (!sealed->valid()) return Fail(Outcome(kNativeConfiguration));
  Result<std::shared_ptr<engine::SessionEngine>> native_engine =
      parts.native ? parts.native(*sealed) : [&]() -> Result<std::shared_ptr<engine::SessionEngine>> {
        Result<std::shared_ptr<kivsession::Engine>> made = kivsession::New(*sealed);
        if (!made) return Fail(made.error());
        return std::shared_ptr<engine::SessionEngine>(std::move(*made));
      }();
  if (!native_engine) return Fail(native_engine.error());

  // 19: the native open.
  Result<std::shared_ptr<engine::Handle>> native = (*native_engine)->Open(open_ctx);
  if (!native || !*native) {
    const Error err = native ? Error::New("native engine gave no handle") : native.error();
    return Fail(NativeOpenError(err, admitted.credential->CertificateFailure(), admitted.networkError));
  }
  std::shared_ptr<engine::Handle> handle = std::move(*native);

  // 20: the credential's establishment.
  if (Status established = admitted.credential->Established(); !established) {
    (void)handle->Close();
    guard.armed = false;
    holdings->Release();
    AwaitNativeEnd(handle);
    return Fail(established.error());
  }

  // 21: the clipboard channel, when the native handle offers it.
  if (holdings->clipboard) {
    if (auto channel = std::dynamic_pointer_cast<kivsession::clipboardChannel>(handle)) {
      holdings->clipboard->Attach(std::move(channel));
    } else {
      holdings->clipboard->Destroy();
      holdings->clipboard.reset();
    }
  }

  // 22-23: the record's newest connection, and its watch.
  InstallStreamConnection(runtime, *record, admission.connection);
  (void)watchStreamConnection(runtime, record, admission.connection, parts.reconnect);

  // 24: everything now belongs to the handle.
  guard.armed = false;
  sealedStreamHandle::Parts handed;
  handed.native = handle;
  handed.release = [holdings] { holdings->Release(); };
  handed.networkError = admitted.networkError;
  handed.control = admission.connection;
  handed.clipboard = holdings->clipboard;
  if (admitted.networkStatus) {
    handed.networkStatus = admitted.networkStatus;
  } else {
    handed.networkStatus = [connection = std::weak_ptr<streamConnection>(admission.connection)] {
      if (auto live = connection.lock()) return live->networkStatus();
      return std::pair<std::string, engine::Outcome>{};
    };
  }
  handed.automationAdmit = admitted.automationAdmit;
  handed.automationDone = admitted.automationDone;
  return std::shared_ptr<engine::Handle>(std::make_shared<sealedStreamHandle>(std::move(handed)));
}

// ---- the link's own resolution and admissions ----

class AttemptCredential final : public SealedStreamCredential {
 public:
  explicit AttemptCredential(std::shared_ptr<streamcredential::ClientAttempt> attempt) : attempt_(std::move(attempt)) {}
  Result<streamcredential::ReadyLease> Ready(const Context& ctx) override { return attempt_->Ready(&ctx); }
  std::optional<Error> PreludeFailure() override { return attempt_->PreludeFailure(); }
  std::optional<Error> CertificateFailure() override { return attempt_->CertificateFailure(); }
  Status AdoptNativeStop(streamcredential::NativeStop stop) override { return attempt_->AdoptNativeStop(std::move(stop)); }
  Status Established() override { return attempt_->Established(); }
  void Close() override { attempt_->Close(); }

 private:
  const std::shared_ptr<streamcredential::ClientAttempt> attempt_;
};

class LinkSealedStream final : public SealedStreamLink {
 public:
  Result<ruri::ResolvedRuriPeer> Resolve(const Context& ctx, const ruri::Gate& gate, const std::string& principal,
                                         const profile::RuriTarget& target,
                                         const std::shared_ptr<const ruri::ReconnectPinBinding>& binding,
                                         bool reconnect) override {
    if (reconnect) return ResolveRuriForReconnect(gate, ctx, principal, binding, target);
    ruri::Gate::Resolution r = gate.Resolve(ctx, principal, target);
    if (!r.status) return Fail(r.status.error());
    return std::move(r.peer);
  }

  SealedStreamAdmitted AdmitV3(const Context& ctx, desktopstate::Runtime& runtime,
                               const SealedStreamAdmission& a) override {
    LinkStreamV3Parts link_parts;
    link_parts.gate = a.gate;
    link_parts.authority = a.authority;
    link_parts.peer = a.peer;
    link_parts.policy = runtime.streamSecretPolicy.get();
    link_parts.certificates = a.certificates;
    std::shared_ptr<StreamV3Link> link = NewLinkStreamV3(std::move(link_parts));
    const std::shared_ptr<desktopstate::Document>& document = a.record->document;
    StreamV3Session session;
    session.documentID = document->ID;
    session.documentEpoch = document->Epoch;
    session.document_current = [document] { return document->Current(); };
    session.sessionID = a.record->id;
    session.prompts = runtime.Prompts.get();
    StreamV3Opened opened = openStreamV3(ctx, session, *link, a.lease, a.target, a.peer, *a.v3, a.connection);
    SealedStreamAdmitted out;
    out.status = opened.status;
    if (std::shared_ptr<streamcredential::ClientAttempt> attempt = LinkCredentialAttempt(opened.credential)) {
      out.credential = std::make_shared<AttemptCredential>(std::move(attempt));
    }
    out.cleanup = [link, cleanup = opened.cleanup] {
      if (cleanup) cleanup();
    };
    if (opened.endpoint) out.loopback = opened.endpoint->Address();
    out.automationAdmit = opened.automationAdmit;
    out.automationDone = opened.done;
    return out;
  }

  SealedStreamAdmitted AdmitGate(const Context& ctx, desktopstate::Runtime& runtime,
                                 const SealedStreamAdmission& a) override {
    struct Made {
      std::mutex mu;
      std::shared_ptr<streamcredential::ClientAttempt> attempt;
    };
    auto made = std::make_shared<Made>();
    streamsecretpolicy::Policy* policy = runtime.streamSecretPolicy.get();
    const streamcredential::CertificatePolicy certificates = a.certificates;
    ruri::StreamPreludeBuilder builder = [ctx, made, policy,
                                          certificates](const std::shared_ptr<ruri::OwnedEndpoint>& endpoint) {
      std::weak_ptr<ruri::OwnedEndpoint> weak = endpoint;
      streamcredential::OuterCommit outer = [weak](const Context& c, const std::function<Status()>& step) -> Status {
        std::shared_ptr<ruri::OwnedEndpoint> live = weak.lock();
        if (!live) return Fail(ruri::ErrAuthorityRetired());
        return live->Commit(c, step);
      };
      ruri::StreamPreludeParts parts;
      Result<std::shared_ptr<streamcredential::ClientAttempt>> attempt =
          streamcredential::ClientAttempt::New(&ctx, std::move(outer), policy, true, certificates);
      if (!attempt) {
        parts.error = attempt.error();
        return parts;
      }
      {
        std::lock_guard lock(made->mu);
        made->attempt = *attempt;
      }
      parts.prelude = streamcredential::PreludeOf(*attempt);
      parts.retire = [held = *attempt] { held->Retire(); };
      parts.cleanup = [held = *attempt] { held->Close(); };
      return parts;
    };
    std::weak_ptr<streamConnection> weak_connection = a.connection;
    std::vector<p2p::ruri::StreamControlObserver> controls = {[weak_connection](const p2p::ruri::StreamControlFrame& f) {
      if (auto live = weak_connection.lock()) live->receive(f);
    }};
    Result<std::shared_ptr<ruri::OwnedEndpoint>> endpoint = ruri::OwnedEndpoint::OpenStream(
        ctx, a.gate, a.authority, a.peer, a.lease, std::move(builder), std::move(controls));
    SealedStreamAdmitted out;
    {
      std::lock_guard lock(made->mu);
      if (made->attempt) out.credential = std::make_shared<AttemptCredential>(made->attempt);
    }
    if (!endpoint) {
      out.status = Fail(endpoint.error());
      return out;
    }
    std::shared_ptr<ruri::OwnedEndpoint> ep = std::move(*endpoint);
    a.connection->set_request([ep](const Context& c, const p2p::ruri::StreamAuthorizer& authorize) {
      return ep->RequestStreamSASAuthorized(c, authorize);
    });
    a.connection->set_done(ep->Done());
    a.connection->bindStatusPort(StatusPortOf(ep->StreamStatusPort()));
    out.status = Ok();
    out.loopback = ep->DialAddress();
    out.close_endpoint = [ep] { (void)ep->Close(); };
    out.networkError = [ep] { return ep->NetworkError(); };
    out.networkStatus = [ep] {
      ruri::OwnedEndpoint::NetworkState s = ep->NetworkStatus();
      return std::pair<std::string, engine::Outcome>{s.transport, s.outcome};
    };
    out.automationAdmit = [ep](const std::function<Status()>& step) { return ep->Admit(step); };
    out.automationDone = ep->Done();
    return out;
  }
};

}  // namespace

std::shared_ptr<SealedStreamLink> DefaultSealedStreamLink() { return std::make_shared<LinkSealedStream>(); }

kivsession::Config SealedNativeConfig(const desktopstate::sessionMeta& record, std::uint64_t generation,
                                      const p2p::outbound::TCPAddress& loopback,
                                      const std::shared_ptr<SealedStreamCredential>& credential,
                                      const std::shared_ptr<kivsession::TextClipboard>& clipboard) {
  kivsession::Config c;
  std::weak_ptr<SealedStreamCredential> weak = credential;
  c.NativeReady = [weak](std::function<Status()> stop) -> Status {
    std::shared_ptr<SealedStreamCredential> live = weak.lock();
    if (!live) return Fail(Outcome(kDenied));
    return live->AdoptNativeStop(std::move(stop));
  };
  c.ConnectionGeneration = generation;
  c.Host = loopback.ip;
  c.Port = loopback.port;
  c.Width = kStreamWidth;
  c.Height = kStreamHeight;
  c.DynamicResolution = true;
  c.Graphics = std::make_shared<kivsession::GraphicsConfig>(kivsession::DefaultGraphicsConfig());
  c.AudioMuted = record.audioMuted.load();
  if (clipboard) clipboard->Configure(c);
  return c;
}

streamcredential::CertificatePolicy SealedCertificatePolicy(desktopstate::Runtime& runtime,
                                                           const desktopstate::sessionMeta& record,
                                                           std::uint64_t generation,
                                                           const ruri::ResolvedRuriPeer& peer) {
  streamcredential::CertificatePolicy p;
  p.Input.Logical = peer.Logical();
  p.Input.Protocol = "rdp";
  p.Input.LogicalProfileID = record.profile;
  p.Input.AttemptID = record.id;
  p.Input.Generation = generation;
  p.Verifier = runtime.certificateVerifier;
  return p;
}

Result<std::shared_ptr<engine::Handle>> sealedStreamEngine::Open(const Context& ctx) {
  Result<std::shared_ptr<engine::Handle>> opened = open_(ctx);
  if (!opened) return Fail(streamOpenError(opened.error()));
  return opened;
}

Result<std::shared_ptr<engine::SessionEngine>> newSealedStreamEngine(
    desktopstate::Runtime& runtime, const Context& ctx, const std::shared_ptr<desktopstate::sessionMeta>& record,
    SealedStreamParts parts) {
  if (!record || !parts.profiles.resolveAny || !parts.profiles.unavailableCode) {
    return Fail(Outcome(kUnsupported));
  }
  Result<profile::ConnectionProfile> resolved =
      parts.profiles.resolveAny(record->document, record->profile, record->expected.load());
  if (!resolved) return Fail(resolved.error());
  const std::string code = parts.profiles.unavailableCode(*resolved, StreamAvailable(runtime));
  if (code == kUnsupported) return Fail(Outcome(kUnsupported));
  if (!code.empty()) return Fail(LocalCustodyOutcome(parts.profiles));
  const profile::RuriTarget* target = StreamTarget(*resolved);
  if (target == nullptr) return Fail(Outcome(kUnsupported));

  const std::optional<sessions::Snapshot> snapshot =
      runtime.Sessions ? runtime.Sessions->Snapshot(record->id) : std::nullopt;
  if (!snapshot) return Fail(desktopstate::ErrDocumentAuthorityRevoked());
  const std::uint64_t epoch = runtime.Vault ? runtime.Vault->State().Epoch : 0;
  std::shared_ptr<const RuzOzarSessionDependencies> deps = InstalledRuzOzar(runtime);
  if (!deps || !deps->Capture) return Fail(Outcome(kUnsupported));

  auto plan = std::make_shared<OpenPlan>(
      OpenPlan{runtime, record, *target, std::move(deps), *snapshot, epoch, ctx, std::move(parts)});
  return std::shared_ptr<engine::SessionEngine>(std::make_shared<sealedStreamEngine>(
      [plan](const Context& open_ctx) { return OpenSealedStream(*plan, open_ctx); }));
}

Result<std::shared_ptr<engine::SessionEngine>> newStreamEngine(desktopstate::Runtime& runtime, const Context& ctx,
                                                               const std::shared_ptr<desktopstate::sessionMeta>& record,
                                                               SealedStreamParts parts) {
  Result<std::shared_ptr<engine::SessionEngine>> made = newSealedStreamEngine(runtime, ctx, record, std::move(parts));
  if (!made) return Fail(streamOpenError(made.error()));
  return made;
}

}  // namespace kiv::clients::streamsessions

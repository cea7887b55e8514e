#include "p2p/hostchannel/registration.h"

#include "base/crypto/crypto.h"
#include "base/encoding/encoding.h"
#include "p2p/ruzozarwirev3/host.h"

namespace kiv::p2p::hostchannel {

namespace wire = ruzozarwirev3;

namespace {

constexpr std::string_view kUnattended = "ruzozar-session-auth-v3-unattended-v1";
constexpr std::string_view kUnattendedStream = "ruzozar-session-auth-v3-unattended-stream-v1";

Result<HostRegistration> Exchange(const Context& ctx, outbound::WebSocket& ws, uint64_t generation,
                                  uint64_t revision, const std::string& digest,
                                  const hostadapter::SupervisorConfig& c) {
  auto opened = OpenScope(ctx, ws, c, "serve", "register-challenge-v3");
  if (!opened) return Fail(opened.error());
  const std::string& request_id = opened->request_id;
  const Bytes& connector_pub = opened->connector_pub;
  const std::string& socket_identity = opened->socket_identity;
  const wire::SignedRegisterChallengeV3 challenge = opened->challenge.AsRegisterChallenge().first.Body;
  auto expectation = wire::NewRegisterChallengeExpectation(opened->proof, generation, revision, digest);
  if (!expectation) return Fail(expectation.error());
  auto now = CheckTime(c);
  if (!now) return Fail(now.error());
  if (auto s = wire::VerifyRegisterChallenge(*now, challenge, c.FramePins, *expectation); !s) return Fail(s.error());
  auto challenge_digest = wire::RegisterChallengeDigest(challenge.Value);
  if (!challenge_digest) return Fail(challenge_digest.error());
  const std::string challenge_digest64 = encoding::Base64UrlEncode(*challenge_digest);

  auto [capability, target_version] = servingCapability(c.Admission.get());
  wire::RegisterProofV3 proof{3, challenge_digest64, capability, digest, std::string(86, 'A')};
  auto proof_bytes = wire::RegisterProofBytes(proof);
  if (!proof_bytes) return Fail(proof_bytes.error());
  auto sig = crypto::Ed25519Sign(c.HostPriv.secret(), *proof_bytes);
  if (!sig) return Fail(sig.error());
  proof.ConnectorSig = encoding::Base64UrlEncode(*sig);
  if (auto s = WriteFrame(ctx, ws, wire::NewRegisterProof(proof)); !s) return Fail(s.error());
  auto capability_digest = wire::HostCapabilityDigest(proof, challenge.Value);
  if (!capability_digest) return Fail(capability_digest.error());

  auto reply = wire::NewHostAuthReplyContext({"serve", request_id, c.HostID, socket_identity,
                                              challenge.Value.ChannelID, challenge_digest64, connector_pub, generation,
                                              revision, digest, encoding::Base64UrlEncode(*capability_digest)});
  if (!reply) return Fail(reply.error());
  if (auto s = AwaitHostAuthOK(ctx, ws, c, std::move(*reply)); !s) return Fail(s.error());

  HostRegistration r;
  r.info = {socket_identity, challenge.Value.ChannelID, c.HostID, connector_pub, true, generation, "serve"};
  auto snapshot = wire::NewHostChannelSnapshot(r.info);
  if (!snapshot) return Fail(snapshot.error());
  r.snapshot = std::move(*snapshot);
  r.streamSupport = capability == kUnattendedStream;
  // The capability claimed must still describe the host's targets.
  if (auto* source = dynamic_cast<const AdmissionSource*>(c.Admission.get()); source != nullptr) {
    auto targets = source->Targets();
    if (!targets || targets->Snapshot().Version != target_version) {
      return Fail(hostadapter::ErrServerAgreementRequired());
    }
  }
  return r;
}

}  // namespace

std::pair<std::string, std::string> servingCapability(const hostadapter::Admission* admission) {
  auto* source = dynamic_cast<const AdmissionSource*>(admission);
  if (source == nullptr) return {std::string(kUnattended), ""};
  auto targets = source->Targets();
  if (!targets) return {std::string(kUnattended), ""};
  EnabledTargetSnapshot snapshot = targets->Snapshot();
  std::string capability(snapshot.Endpoints.count("stream") != 0 ? kUnattendedStream : kUnattended);
  return {std::move(capability), std::move(snapshot.Version)};
}

Result<Registered> Register(const Context& ctx, uint64_t association_generation, uint64_t policy_revision,
                            const std::string& policy_state_digest, const hostadapter::SupervisorConfig& c) {
  auto ws = DialSignal(ctx, c, kRegistrationReadLimit);
  if (!ws) return Fail(ws.error());
  auto r = Exchange(ctx, **ws, association_generation, policy_revision, policy_state_digest, c);
  if (!r) return Fail(r.error());  // ws is cut as it goes
  return Registered{std::move(*ws), std::move(*r)};
}

Result<std::unique_ptr<outbound::WebSocket>> DialSignal(const Context& ctx, const hostadapter::SupervisorConfig& c,
                                                        std::size_t read_limit) {
  std::optional<outbound::Policy> from_env;
  const outbound::Policy* use = c.OutboundPolicy ? &*c.OutboundPolicy : nullptr;
  if (use == nullptr) {
    auto env = outbound::Policy::FromEnvironment();
    if (!env) return Fail(env.error());
    from_env = std::move(*env);
    use = &*from_env;
  }
  auto dialed = outbound::DialWebSocketOwned(ctx, c.SignalURL, c.HTTPClient, *use, nullptr);
  if (!dialed) return Fail(dialed.error());
  dialed->conn->SetReadLimit(read_limit);
  return std::move(dialed->conn);
}

Result<wire::Message> ReadFrameOfKind(const Context& ctx, outbound::WebSocket& ws, std::string_view kind) {
  auto m = ws.Read(ctx);
  if (!m) return Fail(m.error());
  if (m->type != outbound::MessageType::kText) return Fail(hostadapter::ErrServerAgreementRequired());
  auto decoded = wire::Decode(m->data.view());
  if (!decoded) return Fail(decoded.error());
  if (decoded->Kind() != kind) return Fail(hostadapter::ErrServerAgreementRequired());
  return std::move(*decoded);
}

Status WriteFrame(const Context& ctx, outbound::WebSocket& ws, const Result<wire::Message>& frame) {
  if (!frame) return Fail(frame.error());
  auto bytes = wire::Encode(*frame);
  if (!bytes) return Fail(bytes.error());
  return ws.Write(ctx, outbound::MessageType::kText, *bytes);
}

Result<wire::CheckedTime> CheckTime(const hostadapter::SupervisorConfig& c) {
  auto now = c.unix();
  if (!now) return Fail(now.error());
  return wire::CheckedTime{*now, true};
}

Result<ScopeOpening> OpenScope(const Context& ctx, outbound::WebSocket& ws, const hostadapter::SupervisorConfig& c,
                               std::string_view scope, std::string_view challenge_kind) {
  const auto random_id = [] { return encoding::Base64UrlEncode(crypto::RandomBytes(16)); };
  const std::string request_id = random_id();
  const ByteView priv = c.HostPriv.View();
  if (priv.size() != crypto::kEd25519SecretKeySize) return Fail(hostadapter::ErrServerAgreementRequired());
  const Bytes connector_pub(priv.begin() + crypto::kEd25519SeedSize, priv.end());
  const std::string socket_identity = random_id();
  const std::string scope_text(scope);

  if (auto s = WriteFrame(ctx, ws, wire::NewHostBootstrap({request_id, c.HostID,
                                                            encoding::Base64UrlEncode(connector_pub), scope_text}));
      !s) {
    return Fail(s.error());
  }
  auto challenge = ReadFrameOfKind(ctx, ws, challenge_kind);
  if (!challenge) return Fail(challenge.error());

  auto boot = wire::NewHostBootstrapContext({request_id, scope_text, c.HostID, connector_pub, "fresh", std::nullopt});
  if (!boot) return Fail(boot.error());
  auto proof = wire::NewHostProofContext({scope_text, "receiving", *boot, socket_identity, "", c.ActivationPins.Issuer,
                                          c.ActivationPins.Environment, "", std::nullopt, std::nullopt, std::nullopt,
                                          false});
  if (!proof) return Fail(proof.error());
  return ScopeOpening{request_id, connector_pub, socket_identity, std::move(*challenge), std::move(*proof)};
}

Status AwaitHostAuthOK(const Context& ctx, outbound::WebSocket& ws, const hostadapter::SupervisorConfig& c,
                       wire::HostAuthReplyContext reply) {
  auto expectation = wire::NewHostAuthOKExpectation(std::move(reply));
  if (!expectation) return Fail(expectation.error());
  auto frame = ReadFrameOfKind(ctx, ws, "host-auth-ok-v3");
  if (!frame) return Fail(frame.error());
  auto now = CheckTime(c);
  if (!now) return Fail(now.error());
  return wire::VerifyHostAuthOK(*now, frame->AsHostAuthOK().first.Body, c.FramePins, *expectation);
}

}  // namespace kiv::p2p::hostchannel

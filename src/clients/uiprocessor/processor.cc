#include "clients/uiprocessor/processor.h"

#include <array>
#include <mutex>
#include <utility>

#include "base/encoding/encoding.h"
#include "base/json/json.h"
#include "clients/clientdiagnostics/rows.h"
#include "clients/contract/clientconnectv3/catalog.h"
#include "clients/contract/clientconnectv3/selection.h"
#include "clients/contract/clientconnectv3/validate.h"
#include "clients/contract/desktopconnectaiv3/catalog.h"
#include "clients/contract/desktopconnectv2/catalog.h"
#include "clients/contract/desktopconnectv3/catalog.h"
#include "contract/boundary/inbound.h"
#include "contract/contractset/files.h"

namespace kiv::clients::uiprocessor {

KIV_DEFINE_SENTINEL(ErrNilDesktopIPCHost, "nil desktop IPC host")
KIV_DEFINE_SENTINEL(ErrAIProviderFamilyMismatch, "AI provider family mismatch")
KIV_DEFINE_SENTINEL(ErrNilCertificatePromptBroker, "nil certificate prompt broker")
KIV_DEFINE_SENTINEL(ErrOriginalPresentationDocumentUnavailable, "original presentation document unavailable")
KIV_DEFINE_SENTINEL(ErrAIUnionUnavailable, "AI union unavailable")
KIV_DEFINE_SENTINEL(ErrNativeProductDocumentAlreadyRegistered, "native product document already registered")
KIV_DEFINE_SENTINEL(ErrIPCDocumentInventoryExhausted, "IPC document inventory exhausted")
KIV_DEFINE_SENTINEL(ErrNativeDocumentAlreadyOwned, "native document already owned")
KIV_DEFINE_SENTINEL(ErrNativeDocumentAuthorityUnavailable, "native document authority unavailable")
KIV_DEFINE_SENTINEL(ErrDesktopCommandUnavailable, "desktop command unavailable")
KIV_DEFINE_SENTINEL(ErrDesktopSnapshotFenceChanged, "desktop snapshot fence changed")
KIV_DEFINE_SENTINEL(ErrDesktopCommandSize, "desktop command size")
KIV_DEFINE_SENTINEL(ErrDesktopCommandEncoding, "desktop command encoding")
KIV_DEFINE_SENTINEL(ErrDesktopCommandRejected, "desktop command rejected")
KIV_DEFINE_SENTINEL(ErrDesktopCatalogMismatch, "desktop catalog mismatch")
KIV_DEFINE_SENTINEL(ErrDesktopContextGenerationMismatch, "desktop context generation mismatch")
KIV_DEFINE_SENTINEL(ErrDesktopReplyUnavailable, "desktop reply unavailable")
KIV_DEFINE_SENTINEL(ErrDesktopReplyRejected, "desktop reply rejected")
KIV_DEFINE_SENTINEL(ErrDesktopSnapshotUnavailable, "desktop snapshot unavailable")
KIV_DEFINE_SENTINEL(ErrDesktopSnapshotSealUnavailable, "desktop snapshot seal unavailable")
KIV_DEFINE_SENTINEL(ErrDesktopSubscriptionRejected, "desktop subscription rejected")
KIV_DEFINE_SENTINEL(ErrDesktopResyncRejected, "desktop resync rejected")
KIV_DEFINE_SENTINEL(ErrDesktopUnsubscribeRejected, "desktop unsubscribe rejected")
KIV_DEFINE_SENTINEL(ErrIPCContinuationCapacityExhausted, "IPC continuation capacity exhausted")
KIV_DEFINE_SENTINEL(ErrVNCDomainUnavailable, "VNC domain unavailable")
KIV_DEFINE_SENTINEL(ErrLibraryWriteAuthorityUnavailable, "library write authority unavailable")

namespace dc2 = contract::desktopconnectv2;
namespace dc3 = contract::desktopconnectv3;
namespace dcai = contract::desktopconnectaiv3;
namespace cc3 = contract::clientconnectv3;

namespace {

constexpr std::size_t kMaxJournals = 256;
constexpr std::size_t kCommandLimit = 16'384;
constexpr std::size_t kLargerCommandLimit = 32'768;

bool IsWorkspaceCommand(std::string_view command) {
  static constexpr std::array<std::string_view, 7> kWorkspace{
      "sessions.dock", "workspace.ack", "chrome.regions", "sessions.focus",
      "sessions.arrange", "workspace.accept", "workspace.withdraw"};
  for (auto c : kWorkspace) {
    if (c == command) return true;
  }
  return false;
}

bool IsRDPFamily(std::string_view base) {
  return base == "desktop-rdp-v3" || base == "desktop-rdp-vnc-v3" || base == "mobile-rdp-v3" ||
         base == "mobile-rdp-vnc-v3";
}

bool IsVNCFamily(std::string_view base) {
  return base == "desktop-vnc-v3" || base == "desktop-rdp-vnc-v3" || base == "mobile-vnc-v3" ||
         base == "mobile-rdp-vnc-v3";
}

// Whether the standard padded base64 of `bytes` is exactly `text`, compared as it is written
// (the same answer as encoding the bytes and comparing the two texts, without the copy).
bool Base64EncodesTo(ByteView bytes, std::string_view text) {
  static constexpr std::string_view kAlphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  if (text.size() != (bytes.size() + 2) / 3 * 4) return false;
  std::size_t at = 0;
  for (std::size_t i = 0; i < bytes.size(); i += 3) {
    const std::size_t left = bytes.size() - i;
    const auto b0 = static_cast<std::uint32_t>(bytes[i]);
    const auto b1 = left > 1 ? static_cast<std::uint32_t>(bytes[i + 1]) : 0u;
    const auto b2 = left > 2 ? static_cast<std::uint32_t>(bytes[i + 2]) : 0u;
    const std::uint32_t group = b0 << 16 | b1 << 8 | b2;
    if (text[at] != kAlphabet[group >> 18 & 63] || text[at + 1] != kAlphabet[group >> 12 & 63] ||
        text[at + 2] != (left > 1 ? kAlphabet[group >> 6 & 63] : '=') ||
        text[at + 3] != (left > 2 ? kAlphabet[group & 63] : '=')) {
      return false;
    }
    at += 4;
  }
  return true;
}

// The first non-zero context generation of the command's request shapes.
std::int64_t CommandContextGeneration(const DesktopConnectCommand& command) {
  const auto& r = command.Request;
  std::int64_t g = 0;
  auto take = [&g](const auto& member) {
    if (g == 0 && member) g = member->ContextGeneration;
  };
  take(r.Context);
  take(r.Subscribe);
  take(r.Subscription);
  take(r.PrepareIntent);
  take(r.ReadDeliveries);
  take(r.Page);
  take(r.SessionGet);
  take(r.SaveSshProfile);
  take(r.SaveVncProfile);
  take(r.SaveRdpProfile);
  take(r.DeleteProfile);
  take(r.DeleteCredential);
  take(r.CanvasRect);
  take(r.NativeInteraction);
  take(r.SessionConnect);
  take(r.SessionKey);
  take(r.SessionAudio);
  take(r.SecureAttention);
  take(r.SessionDisconnect);
  take(r.HostKeyResponse);
  return g;
}

}  // namespace

Processor::Processor(Key, std::shared_ptr<nativeconnect::PresentationSources> sources, bool vnc, bool rdp,
                     std::shared_ptr<Host> h, Authority a, Clock* clock)
    : presentationSources(std::move(sources)),
      vncDomain(vnc),
      rdpDomain(rdp),
      host(std::move(h)),
      authority(std::move(a)),
      now(clock ? clock : &SystemClock()) {}

Result<std::shared_ptr<Processor>> Processor::NewProcessor(std::shared_ptr<nativeconnect::PresentationSources> sources,
                                                           bool vncDomain, bool rdpDomain, std::shared_ptr<Host> host,
                                                           Authority authority, Clock* clock) {
  if (!host) return Fail(ErrNilDesktopIPCHost());
  return std::make_shared<Processor>(Key{}, std::move(sources), vncDomain, rdpDomain, std::move(host),
                                     std::move(authority), clock);
}

Result<std::shared_ptr<Processor>> Processor::NewProcessorV3(
    std::shared_ptr<nativeconnect::PresentationSources> sources, bool vncDomain, bool rdpDomain,
    std::shared_ptr<Host> host, Authority authority, Clock* clock, std::string variant,
    std::shared_ptr<prompts::Broker> broker) {
  if (cc3::IsAI(variant)) {
    const std::string base = cc3::BaseVariant(variant);
    if (rdpDomain != IsRDPFamily(base) || vncDomain != IsVNCFamily(base)) return Fail(ErrAIProviderFamilyMismatch());
  }
  if (!broker) return Fail(ErrNilCertificatePromptBroker());
  if (auto methods = cc3::Methods(variant); !methods) return Fail(methods.error());
  auto p = NewProcessor(std::move(sources), vncDomain, rdpDomain, std::move(host), std::move(authority), clock);
  if (!p) return p;
  (*p)->version = 3;
  (*p)->variant = std::move(variant);
  (*p)->broker = std::move(broker);
  (*p)->certificateAuthority = std::make_unique<CertificateResponseAuthority>((*p)->now);
  return p;
}

std::optional<Method> Processor::methodForCommand(std::string_view command) const {
  if (aiUnion) return dcai::MethodForCommand(command);
  if (loginUnion) return dc3::MethodForCommand(command);
  if (version == 3) return cc3::MethodForCommand(variant, command);
  if (rdpDomain) return dc2::RDPVNCDomainMethodForCommand(command);
  if (vncDomain) return dc2::FindByCommand(dc2::VNCDomainMethods(), command);
  return dc2::FindByCommand(dc2::BaseMethods(), command);
}

std::string Processor::catalogDigest() const {
  if (aiUnion) return dcai::CatalogDigest();
  if (loginUnion) return dc3::CatalogDigestForQualification(false);
  if (version == 3) return cc3::Digest(variant);
  if (rdpDomain) return dc2::RDPVNCDomainCatalogDigest();
  if (vncDomain) return dc2::VNCDomainCatalogDigest();
  return dc2::CatalogDigest();
}

std::string Processor::CatalogDigest() {
  std::shared_lock lock(mu);
  return catalogDigest();
}

bool Processor::presentationDocumentCurrent(const NativeDocument* document) const {
  if (!document) return false;
  auto binding = document->PresentationBinding();
  if (!binding) return presentationSources == nullptr;
  if (!presentationSources || binding->Sources() != presentationSources.get()) return false;
  if (!binding->LifetimeCurrent()) return false;
  const nativeconnect::PresentationVector vector = binding->Vector();
  return vector.Identity == document->TransportIdentity() && vector.NativeWindow == document->NativeWindow;
}

AuthorityContexts Processor::authorityContexts(const NativeDocument& document) const {
  if (!authority) return {};
  return authority(document.TransportIdentity());
}

Result<std::pair<std::string, std::uint64_t>> Processor::promptNamespace(NativeDocument& document) {
  if (auto* named = dynamic_cast<PromptNamespaceHost*>(host.get())) return named->PromptNamespace(document);
  return std::make_pair(document.ContextID, document.ContextGeneration);
}

std::shared_ptr<journal> Processor::JournalFor(const NativeDocument* document) {
  std::shared_lock lock(mu);
  auto it = journals.find(document);
  return it == journals.end() ? nullptr : it->second;
}

std::shared_ptr<NativeDocument> Processor::NativeDocumentForIdentity(
    const nativeconnect::NativeDocumentIdentity& identity) const {
  std::unique_lock lock(mu);
  auto found = documents.find(identity.WindowID);
  if (found == documents.end()) return nullptr;
  const std::shared_ptr<NativeDocument>& document = found->second;
  if (!document || !document->Current() || !presentationDocumentCurrent(document.get()) ||
      !(document->TransportIdentity() == identity)) {
    return nullptr;
  }
  return document;
}

Status Processor::RegisterDocument(const std::shared_ptr<NativeDocument>& document) {
  if (!document || !document->Current() || !presentationDocumentCurrent(document.get())) {
    return Fail(ErrInvalidNativeProductDocument());
  }
  std::shared_ptr<NativeDocument> previous;
  {
    std::shared_lock lock(mu);
    auto it = documents.find(document->WindowID);
    if (it != documents.end()) previous = it->second;
  }
  if (previous && !previous->Current()) {
    if (auto r = BeginDocumentRetirement(previous); !r) return Fail(r.error());
  }
  std::unique_lock lock(mu);
  if (!document->Current() || !presentationDocumentCurrent(document.get())) {
    return Fail(ErrOriginalPresentationDocumentUnavailable());
  }
  if (cc3::IsAI(variant) && !aiUnion) return Fail(ErrAIUnionUnavailable());
  if (documents.contains(document->WindowID)) return Fail(ErrNativeProductDocumentAlreadyRegistered());
  if (journals.size() >= kMaxJournals) return Fail(ErrIPCDocumentInventoryExhausted());
  {
    std::lock_guard owner(document->retirementMu);
    if (document->processor != nullptr) return Fail(ErrNativeDocumentAlreadyOwned());
    document->processor = this;
  }
  documents[document->WindowID] = document;
  auto j = std::make_shared<journal>(version);
  if (aiUnion && tasksOwner) j->tasks = tasksOwner->NewTaskState();
  journals[document.get()] = std::move(j);
  return Ok();
}

void Processor::RevokeDocument(const std::shared_ptr<NativeDocument>& document) {
  if (BeginDocumentRetirement(document)) return;
  if (!document) return;
  bool unowned = false;
  {
    std::lock_guard owner(document->retirementMu);
    unowned = document->processor == nullptr;
  }
  if (unowned) document->Revoke();
}

Result<std::shared_ptr<NativeDocument>> Processor::documentForContext(const kiv::Context& ctx) {
  auto window = CallingWindow(ctx);
  std::shared_ptr<NativeDocument> document;
  if (window) {
    std::shared_lock lock(mu);
    auto it = documents.find(window->ID());
    if (it != documents.end()) document = it->second;
  }
  if (!document || window->Name() != document->WindowName || !document->Current() ||
      !presentationDocumentCurrent(document.get())) {
    return Fail(ErrNativeDocumentAuthorityUnavailable());
  }
  // A bound document answers only to the window its binding is for, while that binding lives.
  if (auto binding = document->PresentationBinding(); binding && !binding->MatchesWindow(window->Presentation())) {
    return Fail(ErrNativeDocumentAuthorityUnavailable());
  }
  return document;
}

Status Processor::validateDocumentCommand(const NativeDocument& document, const std::vector<std::string>& digests,
                                          const DesktopConnectCommand& command) const {
  if (command.Command == "desktop.bootstrap") {
    // The catalog's digest is made for a bootstrap only: no other command compares it.
    const std::string expected = digests.size() == 1 ? digests.front() : dc2::CatalogDigest();
    if (!command.Request.Bootstrap || command.Request.Bootstrap->CatalogDigest != expected) {
      return Fail(ErrDesktopCatalogMismatch());
    }
    return Ok();
  }
  const std::int64_t g = CommandContextGeneration(command);
  if (g <= 0 || static_cast<std::uint64_t>(g) != document.ContextGeneration) {
    return Fail(ErrDesktopContextGenerationMismatch());
  }
  return Ok();
}

Result<Bytes> Processor::decodeWire(std::string_view wire, bool larger) const {
  const std::size_t limit = larger ? kLargerCommandLimit : kCommandLimit;
  if (wire.size() > (limit + 2) / 3 * 4) return Fail(ErrDesktopCommandSize());
  // The decoder is strict (padding, alphabet, zero spare bits); re-encoding guards the canonical
  // form on top of it.
  auto bytes = encoding::Base64Decode(wire);
  if (!bytes || !Base64EncodesTo(*bytes, wire) || bytes->size() > limit) {
    return Fail(ErrDesktopCommandEncoding());
  }
  return bytes;
}

Result<std::string> Processor::Dispatch(const kiv::Context& call_ctx, std::string_view command,
                                        std::string_view wire) {
  // The two traced commands record a row at entry and one at the end with the progress the call
  // reached and its outcome.
  const std::uint8_t traced = command == "library.profile.delete" ? 1 : command == "tasks.list" ? 2 : 0;
  const kiv::Context ctx = traced ? clientdiagnostics::With(&call_ctx, traced) : call_ctx;
  std::uint8_t progress = 1;
  if (traced) {
    clientdiagnostics::Row start;
    start.Stage = 1;
    clientdiagnostics::Record(&ctx, start);
  }
  Result<std::string> out = DispatchTraced(ctx, command, wire, progress);
  if (traced) {
    clientdiagnostics::Row end;
    end.Stage = 1;
    end.Cause = progress;
    end.Error = out ? 0
                    : (Is(out.error(), ErrOriginalIPCDocumentDrainPending()) || Is(out.error(), ErrDesktopSnapshotFenceChanged()))
                          ? 2
                          : 7;
    clientdiagnostics::Record(&ctx, end);
  }
  return out;
}

Result<std::string> Processor::DispatchTraced(const kiv::Context& ctx, std::string_view command, std::string_view wire,
                                              std::uint8_t& progress) {
  if (IsWorkspaceCommand(command)) return Fail(ErrWorkspaceDisabled());
  auto document = documentForContext(ctx);
  if (!document) return Fail(document.error());
  progress = 2;
  auto method = methodForCommand(command);
  if (!method) return Fail(ErrDesktopCommandUnavailable());
  std::shared_ptr<journal> j = JournalFor(document->get());
  progress = 3;
  if (!j) return Fail(ErrOriginalIPCDocumentDrainPending());

  std::shared_ptr<MutationContinuation> c;
  {
    std::unique_lock lock(j->mu);
    if (!(*document)->Current()) progress = 1;
    if (j->continuations.size() >= kMaxContinuations) progress = 5;
    if (!j->active || !(*document)->Current() || j->continuations.size() >= kMaxContinuations) {
      return Fail(ErrOriginalIPCDocumentDrainPending());
    }
    c = MutationContinuation::newMutationContinuation(&ctx, *document, std::string(command), "", "",
                                                      ContinuationCapture{{}, {}, nullptr, j->controlGeneration});
    c->journal_ref = j;
    c->ingress = true;
    c->controlIngress = command == "desktop.subscribe" || command == "desktop.resync" || command == "desktop.unsubscribe";
    if (IsRevisionAdvancingCommand(command)) {
      if (j->snapshotStateRevision == std::numeric_limits<std::uint64_t>::max()) {
        j->active = false;
        lock.unlock();
        c->cancelWithCause(std::nullopt);
        return Fail(ErrDesktopSnapshotFenceChanged());
      }
      ++j->snapshotStateRevision;
    }
    j->continuations.insert(c);
  }
  progress = 6;

  Result<std::string> reply = [&]() -> Result<std::string> {
    const kiv::Context call = WithIngressContinuation(c->Context(), c);
    auto bytes = decodeWire(wire, aiUnion);
    if (!bytes) return Fail(bytes.error());
    progress = 7;
    const AuthorityContexts contexts = authorityContexts(**document);
    if (version == 3) {
      progress = 8;
      return dispatchV3(call, *document, *method, *bytes, contexts);
    }
    return DispatchV2(call, *document, *method, *bytes, contexts);
  }();
  if (reply && !c->taskPreIntentRefused.load() && !c->controlIngress && !c->currentForReply()) {
    progress = 4;
    reply = Fail(ErrDesktopSnapshotFenceChanged());
  }
  finishMutationContinuation(*j, c);
  return reply;
}

Result<std::string> Processor::BuildReply(const std::shared_ptr<NativeDocument>& document, const Method& method,
                                          const DesktopConnectCommand& command, DesktopReplyResult result,
                                          std::int64_t v) {
  (void)document;
  // The reply record written straight into its text, in the record's member order: the same
  // bytes as encoding the record, without building its envelope as a value first.
  const bool ok = !result.Failure.has_value();
  auto value = dc2::EncodeDesktopReplyResult(std::move(result));
  if (!value) return Fail(ErrDesktopReplyUnavailable().Because(value.error()));
  const json::WriteOptions options{};
  const std::string nonce = command.RequestNonce();
  // Room for the envelope and a small result at once.
  std::string out;
  out.reserve(160 + 2 * command.Command.size() + method.Name.size() + nonce.size());
  out += "{\"v\":";
  out += std::to_string(v);
  out += ",\"messageType\":\"reply\",\"reply\":";
  json::AppendString(out, command.Command + ".reply", options);
  out += ",\"command\":";
  json::AppendString(out, command.Command, options);
  out += ",\"method\":";
  json::AppendString(out, method.Name, options);
  out += ",\"requestNonce\":";
  json::AppendString(out, nonce, options);
  out += ok ? ",\"ok\":true,\"result\":" : ",\"ok\":false,\"result\":";
  json::EncodeAppend(out, *value, options);
  out += '}';
  return out;
}

std::vector<std::string> Processor::BootstrapDigests(std::string_view command) const {
  if (command != "desktop.bootstrap") return {};
  return {catalogDigest()};
}

void Processor::MarkCoreReadyAfter(const std::string& command, bool ok, NativeDocument& document) {
  if (ok && (command == "desktop.subscribe" || command == "desktop.resync") && document.LayoutCheckpoint()) {
    document.markCoreReady();
  }
}

Result<std::string> Processor::DispatchV2(const kiv::Context& ctx, const std::shared_ptr<NativeDocument>& document,
                                          const Method& method, ByteView bytes, const AuthorityContexts& contexts) {
  DesktopConnectCommand command;
  if (auto s = dc2::ValidateCommand(bytes, method.Operation, contexts.first, contexts.second, command);
      !s || command.Command != method.Command) {
    return Fail(ErrDesktopCommandRejected());
  }
  // Only a bootstrap compares the catalog digest; it is computed for that command alone.
  if (auto s = validateDocumentCommand(*document, BootstrapDigests(command.Command), command); !s) {
    return Fail(s.error());
  }
  auto result = execute(ctx, document, command);
  if (!result || !document->Current()) return Fail(ErrDesktopCommandRejected());
  auto text = BuildReply(document, method, command, *result, 2);
  if (!text) return text;
  dc2::DesktopConnectReply checked;
  if (auto s = dc2::ValidateReply(AsBytes(*text), contexts.first, contexts.second, checked); !s) {
    return Fail(ErrDesktopReplyRejected().Because(s.error()));
  }
  MarkCoreReadyAfter(command.Command, !result->Failure, *document);
  return text;
}

Result<std::string> Processor::dispatchV3(const kiv::Context& ctx, const std::shared_ptr<NativeDocument>& document,
                                          const Method& method, ByteView bytes, const AuthorityContexts& contexts) {
  if (method.Command == "desktop.intent.prepare") {
    // Only "requestedCommand" inside "request" is read here; the prepare path checks the rest.
    auto lenient = json::DecodeStrict(AsText(bytes), json::Limits(bytes.size(), 64, {json::DepthRule::Scalars::kDoNotCount,
                                                                                     json::DepthRule::Root::kLevel1}));
    const json::Value* request = lenient ? lenient->Find("request") : nullptr;
    const json::Value* requested = request ? request->Find("requestedCommand") : nullptr;
    if (requested && requested->if_string() && *requested->if_string() == "prompt.certificate.respond") {
      return prepareCertificateResponseV3(ctx, document, bytes, contexts, method);
    }
  }
  if (method.Command == "prompt.certificate.respond") {
    return consumeCertificateResponseV3(ctx, document, bytes, contexts, method);
  }
  if (loginUnion) return dispatchLoginUnionV3(ctx, document, bytes, contexts, method);
  // The entry selection's refusal comes first; both read one parse of the bytes.
  auto checked = cc3::SelectAndValidateCommand(bytes, method.Operation, variant, contexts.first, contexts.second);
  if (!checked.selection) return Fail(checked.selection.error());
  auto& validated = checked.command;
  if (!validated || validated->Command != method.Command) return Fail(ErrDesktopCommandRejected());
  // One copy of the command serves its execution, its continuation and the reply.
  const auto command = std::make_shared<const DesktopConnectCommand>(std::move(*validated));
  if (auto s = validateDocumentCommand(*document, BootstrapDigests(command->Command), *command); !s) {
    return Fail(s.error());
  }
  auto result = execute(ctx, document, command);
  if (!result || !document->Current()) return Fail(ErrDesktopCommandRejected());
  const bool succeeded = !result->Failure;
  auto text = BuildReply(document, method, *command, std::move(*result), 3);
  if (!text) return text;
  if (command->Command == "desktop.snapshot" || command->Command == "desktop.subscribe" ||
      command->Command == "desktop.resync") {
    auto enriched = enrichV3Snapshot(*text, *document, command->Command);
    if (!enriched) return Fail(ErrDesktopSnapshotUnavailable());
    text = std::move(*enriched);
  }
  if (auto s = validateV3Reply(AsBytes(*text), contexts.first, contexts.second); !s) {
    return Fail(ErrDesktopReplyRejected().Because(s.error()));
  }
  MarkCoreReadyAfter(command->Command, succeeded, *document);
  return text;
}

Status Processor::Publish(const std::shared_ptr<NativeDocument>& document, const Publication& publication) {
  if (!document || !document->Current() || !presentationDocumentCurrent(document.get())) {
    return Fail(ErrNativeDocumentAuthorityUnavailable());
  }
  std::shared_ptr<journal> j = JournalFor(document.get());
  if (!j) return Fail(ErrNativeDocumentAuthorityUnavailable());
  if (publication.Topic == "desktop.workspace") return Fail(ErrWorkspaceDisabled());
  if (publication.Topic == "tasks" && !aiUnion) return Fail(ErrAIPublicationUnavailable());
  auto route = PublicationRouteFor(publication.Event);
  if (!route || route->topic != publication.Topic || route->prompt != publication.Prompt) {
    return Fail(ErrDesktopPublicationRoute());
  }
  const AuthorityContexts contexts = authorityContexts(*document);

  std::lock_guard lock(j->mu);
  if (!document->Current() || !j->active || j->subscriptionID.empty() || !j->topics.contains(publication.Topic) ||
      j->overflow) {
    return Fail(ErrDesktopPublicationUnavailable());
  }
  std::uint64_t& sequence = j->sequences[publication.Topic];
  constexpr std::uint64_t kMax64 = std::numeric_limits<std::uint64_t>::max();
  if (sequence >= kMaxPageGeneration || j->nextDelivery == kMax64 || j->publicationRevision == kMax64) {
    j->active = false;
    return Fail(ErrDesktopPublicationRevisionExhausted());
  }
  ++j->publicationRevision;
  ++sequence;

  const json::Value record(json::Object{
      {"v", json::Value(static_cast<std::int64_t>(version))},
      {"messageType", json::Value(publication.Prompt ? "prompt" : "event")},
      {"topic", json::Value(publication.Topic)},
      {"seq", json::Value(static_cast<std::int64_t>(sequence))},
      {"event", json::Value(publication.Event)},
      {"data", publication.Data},
  });
  std::string payload = json::Encode(record, {});
  if (payload.size() > kMaxPublicationPayload) return Fail(ErrDesktopPublicationPayload());

  std::string_view entry_path;
  std::string_view surface;
  if (loginUnion && aiUnion) {
    entry_path = publication.Prompt ? "entries/desktop-connect-ai/v3/prompt" : "entries/desktop-connect-ai/v3/event";
    surface = publication.Prompt ? "ipc.desktop-connect-ai-v3.prompt" : "ipc.desktop-connect-ai-v3.event";
  } else if (loginUnion) {
    entry_path = publication.Prompt ? "entries/desktop-connect/v3/prompt" : "entries/desktop-connect/v3/event";
    surface = publication.Prompt ? "ipc.desktop-connect-v3.prompt" : "ipc.desktop-connect-v3.event";
  } else if (version == 3) {
    entry_path = publication.Prompt ? "entries/client-connect/v3/prompt" : "entries/client-connect/v3/event";
    surface = publication.Prompt ? "ipc.client-connect-v3.prompt" : "ipc.client-connect-v3.event";
  } else {
    entry_path = publication.Prompt ? "entries/desktop-connect/v2/prompt" : "entries/desktop-connect/v2/event";
    surface = publication.Prompt ? "ipc.desktop-connect-v2.prompt" : "ipc.desktop-connect-v2.event";
  }
  kiv::contract::boundary::InboundOptions<Bytes> options;
  options.Operation = std::string(surface);
  options.Authenticated = contexts.first;
  options.ExpectedAuthenticated = contexts.second;
  options.SemanticChecks = [](Bytes&) { return kiv::contract::validation::Result{true, "", ""}; };
  options.Decode = [](Bytes& raw) -> Result<Bytes> { return raw; };
  const std::string entry = kiv::contract::contractset::ContractId("/contracts/client/" + std::string(entry_path));
  if (auto checked = kiv::contract::boundary::ValidateInboundBeforeDecode(AsBytes(payload), entry, options); !checked) {
    return Fail(Error::Wrap("desktop publication rejected: ", checked.error()).Because(ErrDesktopPublicationRejected()));
  }
  if (j->items.size() >= kMaxJournalItems ||
      j->bufferedBytes + static_cast<std::int64_t>(payload.size()) > kMaxBufferedBytes) {
    j->items.clear();
    j->bufferedBytes = 0;
    j->overflow = true;
    return Fail(ErrDesktopPublicationOverflow());
  }
  ++j->nextDelivery;
  j->bufferedBytes += static_cast<std::int64_t>(payload.size());
  j->items.push_back(journalItem{"journal-" + std::to_string(j->nextDelivery), std::string(route->endpoint),
                                 publication.Topic, sequence, std::move(payload)});
  return Ok();
}

Status Processor::PublishForWindow(std::uint64_t window_id, const Publication& publication) {
  std::shared_ptr<NativeDocument> document;
  {
    std::shared_lock lock(mu);
    auto it = documents.find(window_id);
    if (it != documents.end()) document = it->second;
  }
  return Publish(document, publication);
}

}  // namespace kiv::clients::uiprocessor

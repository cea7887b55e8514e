#include "clients/uiprocessor/certificate.h"

#include <algorithm>
#include <utility>

#include "base/json/json.h"
#include "clients/uiprocessor/processor.h"

namespace kiv::clients::uiprocessor {

KIV_DEFINE_SENTINEL(ErrCertificateResponseAuthorizationRejected, "certificate response authorization rejected")
KIV_DEFINE_SENTINEL(ErrCertificateResponseRejected, "certificate response rejected")
KIV_DEFINE_SENTINEL(ErrCertificateResponseIntentRejected, "certificate response intent rejected")
KIV_DEFINE_SENTINEL(ErrCertificatePromptUnavailable, "certificate prompt unavailable")
KIV_DEFINE_SENTINEL(ErrCertificatePublicationUnavailable, "certificate publication unavailable")

namespace cc3 = contract::clientconnectv3;

namespace {

bool SameAction(const cc3::CertificateResponseAction& a, const cc3::CertificateResponseAction& b) {
  return a.PromptID == b.PromptID && a.SessionID == b.SessionID && a.Generation == b.Generation &&
         a.AttemptID == b.AttemptID && a.Protocol == b.Protocol && a.Decision == b.Decision;
}

bool OwnerCurrent(const prompts::Owner& owner) { return owner.Current && owner.Current(); }

OwnerCurrency GrantOwnerCurrency(const certificateResponseGrant& grant) {
  if (grant.probe) return grant.probe();
  return OwnerCurrent(grant.owner) ? OwnerCurrency::kCurrent : OwnerCurrency::kStale;
}

}  // namespace

std::vector<std::string> certificatePromptReasons(const vault::certtrust::PromptRequest& request) {
  auto has = [&](std::string_view reason) {
    return std::find(request.ValidationReasons.begin(), request.ValidationReasons.end(), reason) !=
           request.ValidationReasons.end();
  };
  const bool root = has("untrustedRoot") || has("missingIntermediate");
  const bool changed = request.Change == "changed";
  std::vector<std::string> out;
  if (request.Logical.IsZero()) {
    if (changed) return {"changedPin"};
    if (!request.Subject.empty() && request.Subject == request.Issuer) {
      out.push_back("selfSigned");
    } else if (root) {
      out.push_back("untrustedRoot");
    }
    if (has("hostnameMismatch")) out.push_back("hostnameMismatch");
    if (out.empty()) out.push_back("untrustedRoot");
    return out;
  }
  if (changed) out.push_back("changedPin");
  if (root) out.push_back("untrustedRoot");
  return out;
}

std::string certificateTimestamp(Time t) { return FormatIntentExpiry(t); }

Result<json::Value> certificatePromptDataV3(const prompts::Event& event) {
  if (event.Closed || !event.Certificate || event.prompt.ID.empty()) return Fail(ErrCertificatePromptUnavailable());
  const vault::certtrust::PromptRequest& r = *event.Certificate;
  json::Object o{
      {"kind", json::Value("certificate")},
      {"promptId", json::Value(event.prompt.ID)},
      {"sessionId", json::Value(event.prompt.owner.Session)},
      {"generation", json::Value(static_cast<std::int64_t>(event.prompt.owner.Generation))},
      {"attemptId", json::Value(r.AttemptID)},
      {"protocol", json::Value(r.Protocol)},
      {"host", json::Value(r.Host)},
  };
  if (r.Port != 0) o.push_back({"port", json::Value(static_cast<std::int64_t>(r.Port))});
  if (!r.Logical.IsZero()) o.push_back({"transport", json::Value("ruri")});
  o.push_back({"logicalProfileId", json::Value(r.LogicalProfileID)});
  o.push_back({"leafSha256", json::Value(r.LeafSHA256)});
  if (!r.PreviousLeafSHA256.empty()) o.push_back({"previousLeafSha256", json::Value(r.PreviousLeafSHA256)});
  o.push_back({"change", json::Value(r.Change)});
  json::Array reasons;
  for (auto& reason : certificatePromptReasons(r)) reasons.emplace_back(std::move(reason));
  o.push_back({"validationReasons", json::Value(std::move(reasons))});
  o.push_back({"createdAt", json::Value(certificateTimestamp(event.prompt.CreatedAt))});
  o.push_back({"expiresAt", json::Value(certificateTimestamp(event.prompt.ExpiresAt))});
  o.push_back({"subject", json::Value(r.Subject)});
  o.push_back({"issuer", json::Value(r.Issuer)});
  json::Array decisions;
  for (const auto& d : r.AllowedDecisions) decisions.emplace_back(d);
  o.push_back({"allowedDecisions", json::Value(std::move(decisions))});
  return json::Value(std::move(o));
}

void CertificateResponseAuthority::DropStaleLocked(Time at) {
  for (auto it = grants.begin(); it != grants.end();) {
    // A grant being answered with is settled by that answer.
    if (!it->second.answering &&
        (!(at < it->second.expires) || GrantOwnerCurrency(it->second) == OwnerCurrency::kStale)) {
      it = grants.erase(it);
    } else {
      ++it;
    }
  }
}

Status CertificateResponseAuthority::GrantPresentation(std::string_view intent_ref,
                                                       std::uint64_t presentation_generation,
                                                       std::optional<Time> expires, const prompts::Owner& owner,
                                                       const cc3::CertificateResponseAction& action,
                                                       OwnerProbe probe) {
  if (intent_ref.empty() || !OwnerCurrent(owner) || action.PromptID.empty() || action.SessionID != owner.Session ||
      action.Generation != owner.Generation || action.AttemptID.empty() || !expires) {
    return Fail(ErrCertificateResponseAuthorizationRejected());
  }
  const Time at = now->Now();
  if (!(at < *expires)) return Fail(ErrCertificateResponseAuthorizationRejected());
  std::lock_guard lock(mu);
  // Grants that expired or whose preparing call went stale can never be consumed: they leave
  // before the capacity test, so they do not hold the processor's eight places for ever.
  DropStaleLocked(at);
  if (grants.size() >= kMaxCertificateGrants || grants.contains(intent_ref)) {
    return Fail(ErrCertificateResponseAuthorizationRejected());
  }
  prompts::Owner held = owner;
  if (probe && !held.Probe) held.Probe = probe;
  grants.emplace(std::string(intent_ref),
                 certificateResponseGrant{presentation_generation, std::move(held), action, *expires, std::move(probe)});
  return Ok();
}

Status CertificateResponseAuthority::Grant(std::string_view intent_ref, std::optional<Time> expires,
                                           const prompts::Owner& owner, const cc3::CertificateResponseAction& action) {
  return GrantPresentation(intent_ref, owner.Epoch, expires, owner, action);
}

Status CertificateResponseAuthority::Consume(ByteView command, prompts::Broker* broker,
                                             const std::optional<kiv::contract::boundary::AuthenticatedInputContext>& primary,
                                             const std::optional<kiv::contract::boundary::AuthenticatedInputContext>& secondary) {
  if (!broker) return Fail(ErrCertificateResponseRejected());
  auto checked = cc3::ValidateCertificateResponse(command, primary, secondary);
  if (!checked) return Fail(ErrCertificateResponseRejected());
  const cc3::CertificateResponseRequest& request = checked->Request;
  prompts::Owner owner;
  {
    std::lock_guard lock(mu);
    DropStaleLocked(now->Now());
    auto it = grants.find(request.IntentRef);
    // A mismatching answer leaves a live grant in place: a corrected answer may still use it. So
    // does an answer arriving while the owner's journal is busy: the grant is not known stale, and
    // the page may answer again. A grant another answer is using is not there for this one.
    if (it == grants.end() || it->second.answering || !SameAction(it->second.action, request.Action) ||
        request.ContextGeneration != it->second.presentationGeneration ||
        GrantOwnerCurrency(it->second) != OwnerCurrency::kCurrent) {
      return Fail(ErrCertificateResponseRejected());
    }
    it->second.answering = true;
    owner = it->second.owner;
  }
  Status answered = broker->RespondCertificate(request.Action.PromptID, request.Action.Protocol,
                                               request.Action.AttemptID, request.Action.Decision, owner);
  // The broker met the owner's journal busy: that says nothing of the grant, which stays for the
  // page to answer again. Any other outcome uses it up.
  const bool busy = !answered && Is(answered.error(), prompts::ErrPromptOwnerBusy());
  {
    std::lock_guard lock(mu);
    auto it = grants.find(request.IntentRef);
    if (it != grants.end() && it->second.answering) {
      if (busy) {
        it->second.answering = false;
      } else {
        grants.erase(it);
      }
    }
  }
  if (busy) return Fail(ErrCertificateResponseRejected());
  return answered;
}

}  // namespace kiv::clients::uiprocessor

// The two steps of the v3 dispatch.
namespace kiv::clients::uiprocessor {

Status Processor::PublishCertificate(const std::shared_ptr<NativeDocument>& document, const prompts::Event& event) {
  if (version != 3 || !event.Certificate) return Fail(ErrCertificatePublicationUnavailable());
  if (event.Closed) {
    // The page's contract requires the closed prompt's session and generation beside its id and
    // reason; without them every closing would be refused and the page never see it.
    return Publish(document,
                   Publication{"desktop.prompts", "prompt.closed",
                               json::Value(json::Object{
                                   {"promptId", json::Value(event.prompt.ID)},
                                   {"sessionId", json::Value(event.prompt.owner.Session)},
                                   {"generation", json::Value(static_cast<std::int64_t>(event.prompt.owner.Generation))},
                                   {"reason", json::Value(event.Reason)}}),
                               false});
  }
  auto data = certificatePromptDataV3(event);
  if (!data) return Fail(data.error());
  return Publish(document, Publication{"desktop.prompts", "prompt.certificate", std::move(*data), true});
}

Result<std::string> Processor::prepareCertificateResponseV3(const kiv::Context& ctx,
                                                            const std::shared_ptr<NativeDocument>& document,
                                                            ByteView bytes, const AuthorityContexts& contexts,
                                                            const Method& method) {
  namespace cc3 = contract::clientconnectv3;
  auto command = cc3::ValidatePrepareCertificateResponse(bytes, contexts.first, contexts.second);
  if (!command || command->Command != method.Command ||
      command->Request.ContextGeneration != document->ContextGeneration) {
    return Fail(ErrCertificateResponseIntentRejected());
  }
  auto requested = methodForCommand(command->Request.RequestedCommand);
  if (!requested || requested->Command != "prompt.certificate.respond") {
    return Fail(ErrCertificateResponseIntentRejected());
  }
  auto ref = newNativeID("intent");
  if (!ref) return Fail(ref.error());
  const Time expires = now->Now() + std::chrono::seconds(30);
  auto ingress = IngressContinuation(ctx);
  if (!ingress || !ingress->Current()) return Fail(ErrDesktopSnapshotFenceChanged());
  auto ns = promptNamespace(*document);
  if (!ns) return Fail(ns.error());
  prompts::Owner owner;
  owner.Document = ns->first;
  owner.Session = command->Request.Action.SessionID;
  owner.Epoch = ns->second;
  owner.Generation = command->Request.Action.Generation;
  owner.Current = ingressControlBinding(ctx, document);
  if (!certificateAuthority ||
      !certificateAuthority->GrantPresentation(*ref, document->ContextGeneration, expires, owner,
                                               command->Request.Action, IngressControlProbe(ctx, document))) {
    return Fail(ErrCertificateResponseIntentRejected());
  }
  DesktopReplyResult result;
  result.PrepareIntent = json::Value(json::Object{{"intentRef", json::Value(*ref)},
                                                  {"requestedCommand", json::Value(command->Request.RequestedCommand)},
                                                  {"expiresAt", json::Value(FormatIntentExpiry(expires))}});
  contract::desktopconnectv2::DesktopConnectReply reply;
  reply.V = 3;
  reply.MessageType = "reply";
  reply.Reply = method.Command + ".reply";
  reply.Command = method.Command;
  reply.Method = method.Name;
  reply.RequestNonce = command->Request.RequestNonce;
  reply.OK = true;
  reply.Result = std::move(result);
  auto value = contract::desktopconnectv2::EncodeDesktopConnectReply(reply);
  if (!value) return Fail(value.error());
  std::string text = json::Encode(*value, {});
  if (auto s = validateV3Reply(AsBytes(text), contexts.first, contexts.second); !s) {
    return Fail(ErrDesktopReplyRejected().Because(s.error()));
  }
  return text;
}

Result<std::string> Processor::consumeCertificateResponseV3(const kiv::Context& ctx,
                                                            const std::shared_ptr<NativeDocument>& document,
                                                            ByteView bytes, const AuthorityContexts& contexts,
                                                            const Method& method) {
  namespace cc3 = contract::clientconnectv3;
  auto command = cc3::ValidateCertificateResponse(bytes, contexts.first, contexts.second);
  if (!command || command->Request.ContextGeneration != document->ContextGeneration) {
    return Fail(ErrCertificateResponseRejected());
  }
  auto ingress = IngressContinuation(ctx);
  if (!ingress || !ingress->Current()) return Fail(ErrDesktopSnapshotFenceChanged());
  if (!certificateAuthority) return Fail(ErrCertificateResponseRejected());
  if (auto s = certificateAuthority->Consume(bytes, broker.get(), contexts.first, contexts.second); !s) {
    return Fail(s.error());
  }
  // Members in ascending name order.
  const json::Value reply(json::Object{
      {"command", json::Value(method.Command)},
      {"messageType", json::Value("reply")},
      {"method", json::Value(method.Name)},
      {"ok", json::Value(true)},
      {"reply", json::Value(method.Command + ".reply")},
      {"requestNonce", json::Value(command->Request.RequestNonce)},
      {"result", json::Value(json::Object{{"closed", json::Value(true)}, {"status", json::Value("closed")}})},
      {"v", json::Value(static_cast<std::int64_t>(3))},
  });
  std::string text = json::Encode(reply, {});
  if (auto checked = cc3::ValidateReply(AsBytes(text), contexts.first, contexts.second); !checked) {
    return Fail(ErrDesktopReplyRejected().Because(checked.error()));
  }
  return text;
}

}  // namespace kiv::clients::uiprocessor

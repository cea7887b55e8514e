#include "clients/ingress/link_ingress.h"

#include <algorithm>
#include <type_traits>
#include <utility>

#include "base/json/json.h"
#include "base/json/record.h"
#include "base/secret/secret.h"
#include "clients/nativeconnect/origins.h"

namespace kiv::clients::ingress {

KIV_DEFINE_SENTINEL(ErrRuzOzarPairingUnavailable, "RUZOZAR_PAIRING_UNAVAILABLE")
KIV_DEFINE_SENTINEL(ErrRuzOzarAccessDevicesUnavailable, "RUZOZAR_ACCESS_DEVICES_UNAVAILABLE")

namespace {

namespace rp = contract::ruzozarpairingv1;
namespace ra = contract::ruzozaraccessdevicesv1;

template <class Family>
Result<std::shared_ptr<nativeconnect::NativeCatalog>> FamilyCatalog() {
  auto built = nativeconnect::NewNativeCatalog(3, std::string(Family::CommandEntry()), Family::Methods(),
                                               {Family::ReadMethod()});
  if (!built || (*built)->Digest() != Family::Digest()) return Fail(Family::Unavailable());
  return std::shared_ptr<nativeconnect::NativeCatalog>(std::move(*built));
}

template <class Family>
Result<typename Family::Command> ValidateFamilyCommand(ByteView bytes, std::string_view operation,
                                                       const rp::Context& authenticated, const rp::Context& expected) {
  if constexpr (std::is_same_v<Family, PairingFamily>) {
    return rp::ValidateCommand(bytes, operation, authenticated, expected);
  } else {
    return ra::ValidateCommand(bytes, operation, authenticated, expected);
  }
}

template <class Family>
Result<Bytes> ValidateFamilySafe(ByteView bytes, std::string_view entry, const rp::Context& authenticated,
                                 const rp::Context& expected) {
  if constexpr (std::is_same_v<Family, PairingFamily>) {
    return rp::ValidateSafe(bytes, entry, authenticated, expected);
  } else {
    return ra::ValidateSafe(bytes, entry, authenticated, expected);
  }
}

template <class Options>
bool WorkflowPresent(const Options& options) {
  return options.Workflow != nullptr;
}

struct OnExit {
  std::function<void()> fn;
  ~OnExit() {
    if (fn) fn();
  }
};

}  // namespace

Result<std::shared_ptr<nativeconnect::NativeCatalog>> RuzOzarPairingCatalog() { return FamilyCatalog<PairingFamily>(); }
Result<std::shared_ptr<nativeconnect::NativeCatalog>> RuzOzarAccessDevicesCatalog() {
  return FamilyCatalog<AccessDevicesFamily>();
}

template <class Family>
LinkIngress<Family>::LinkIngress(Key, Options opts) : options(std::move(opts)), transport(options.Transport) {}

template <class Family>
Result<std::shared_ptr<LinkIngress<Family>>> LinkIngress<Family>::New(Options options) {
  const Error& unavailable = Family::Unavailable();
  if (!options.Document || !options.Document->Current() || !options.Authority || !WorkflowPresent(options)) {
    return Fail(unavailable);
  }
  if (!options.Catalog || options.Catalog->Digest() != Family::Digest()) return Fail(unavailable);
  if (options.Catalog->CommandEntry() != Family::CommandEntry()) return Fail(unavailable);
  auto ingress = std::make_shared<LinkIngress>(Key{}, std::move(options));
  std::weak_ptr<LinkIngress> weak = ingress;
  if (!ingress->transport) {
    if (auto s = ingress->ServeOnOwnTransport(); !s) return Fail(s.error());
  }
  ingress->on_document_end_.emplace(ingress->options.Document->Context().StopToken(), std::function<void()>([weak] {
                                      if (auto self = weak.lock()) self->Retire();
                                    }));
  return ingress;
}

// A catalogue transport of the ingress's own, for an ingress made without the window transport:
// the ingress's validators and dispatcher, its document registered as a signed document, and
// the document's revocation retiring the ingress.
template <class Family>
Status LinkIngress<Family>::ServeOnOwnTransport() {
  std::weak_ptr<LinkIngress> weak = this->weak_from_this();
  auto built = nativeconnect::NewCatalogDravoTransport(
      std::make_unique<nativeconnect::NativeCatalog>(*options.Catalog), std::string(Family::ReplyEntry()),
      [weak](std::string_view type, std::string_view entry, ByteView bytes,
             const nativeconnect::NativeDocumentIdentity& id) -> Status {
        auto self = weak.lock();
        if (!self) return Fail(Family::Unavailable());
        return self->ValidateCommand(type, entry, bytes, id);
      },
      [weak](std::string_view type, std::string_view entry, ByteView bytes,
             const nativeconnect::NativeDocumentIdentity& id) -> Status {
        auto self = weak.lock();
        if (!self) return Fail(Family::Unavailable());
        return self->ValidateReply(type, entry, bytes, id);
      });
  if (!built) return Fail(built.error());
  std::shared_ptr<nativeconnect::DravoTransport> own = std::move(*built);
  if (auto s = own->SetProductDispatcher(
          [weak](const Context& ctx, const nativeconnect::ProductDispatchRoute& route,
                 const std::shared_ptr<nativeconnect::ValidatedProductCall>& call)
              -> Result<nativeconnect::ProductDispatchOutcome> {
            auto self = weak.lock();
            if (!self) return Fail(Family::Unavailable());
            nativeconnect::ProductDispatchRoute copy = route;
            return self->Dispatch(ctx, copy, call);
          });
      !s) {
    return s;
  }
  if (auto s = own->SetDocumentLifecycle(
          [weak](const nativeconnect::NativeDocumentIdentity& id) -> Status {
            auto self = weak.lock();
            if (!self || !self->identity(id)) return Fail(Family::Unavailable());
            return Ok();
          },
          [weak](const nativeconnect::NativeDocumentIdentity&) {
            if (auto self = weak.lock()) self->Retire();
          });
      !s) {
    return s;
  }
  if (auto s = own->RegisterNativeSignedDocument(options.Document->TransportIdentity(), options.Document->SignerV3());
      !s) {
    return s;
  }
  transport = std::move(own);
  return Ok();
}

template <class Family>
bool LinkIngress<Family>::identity(const nativeconnect::NativeDocumentIdentity& id) const {
  const auto& document = options.Document;
  return document && document->Current() && id == document->TransportIdentity() &&
         nativeconnect::ProductOriginForDocumentURL(id.DocumentURL).has_value();
}

template <class Family>
Context LinkIngress<Family>::WorkflowContext() const {
  return options.Document ? options.Document->Context() : Context::Background();
}

template <class Family>
void LinkIngress<Family>::Retire() {
  bool was = false;
  {
    std::lock_guard lock(mu);
    was = retired;
    retired = true;
  }
  if (!was && options.Workflow) options.Workflow->Retire();
}

template <class Family>
Status LinkIngress<Family>::ValidateCommand(std::string_view message_type, std::string_view entry, ByteView bytes,
                                            const nativeconnect::NativeDocumentIdentity& id) {
  const Error& unavailable = Family::Unavailable();
  if (!identity(id) || entry != Family::CommandEntry() || !options.Authority) return Fail(unavailable);
  const auto contexts = options.Authority(id);
  auto command = ValidateFamilyCommand<Family>(bytes, message_type, contexts.first, contexts.second);
  if (!command) return Fail(unavailable);
  if constexpr (std::is_same_v<Family, PairingFamily>) Wipe(command->Request.Code);
  if (command->Request.ContextGeneration != id.ContextGeneration) return Fail(unavailable);
  std::lock_guard lock(mu);
  if (retired) return Fail(unavailable);
  return Ok();
}

template <class Family>
Status LinkIngress<Family>::ValidateReply(std::string_view, std::string_view entry, ByteView bytes,
                                          const nativeconnect::NativeDocumentIdentity& id) {
  if (!identity(id) || entry != Family::ReplyEntry() || !options.Authority) return Fail(Family::Unavailable());
  const auto contexts = options.Authority(id);
  auto safe = ValidateFamilySafe<Family>(bytes, entry, contexts.first, contexts.second);
  if (!safe) return Fail(safe.error());
  return Ok();
}

template <class Family>
Result<nativeconnect::ProductDispatchOutcome> LinkIngress<Family>::Dispatch(
    const Context& ctx, nativeconnect::ProductDispatchRoute& route,
    const std::shared_ptr<nativeconnect::ValidatedProductCall>& call) {
  const Error& unavailable = Family::Unavailable();
  OnExit wipe_route{[&route] { Wipe(route.CommandBytes); }};
  if (!call) return Fail(unavailable);
  auto consumed = call->Consume();
  if (!consumed) return Fail(unavailable);
  OnExit release{[&consumed] {
    Wipe(consumed->route.CommandBytes);
    if (consumed->release) consumed->release();
  }};
  const nativeconnect::NativeDocumentIdentity& id = consumed->identity;
  const nativeconnect::Route& admitted = consumed->route;
  if (ctx.Done() || !identity(id)) return Fail(unavailable);
  if (route.Command != admitted.Command || route.RequestNonce != admitted.RequestNonce ||
      route.CommandBytes != admitted.CommandBytes) {
    return Fail(unavailable);
  }
  const auto methods = Family::Methods();
  const auto row = std::find_if(methods.begin(), methods.end(),
                                [&](const nativeconnect::Method& m) { return m.ID == admitted.MethodID; });
  if (row == methods.end() || row->Command != route.Command || row->Name != route.Method) return Fail(unavailable);
  if (!options.Authority) return Fail(unavailable);
  const auto contexts = options.Authority(id);
  auto command = ValidateFamilyCommand<Family>(admitted.CommandBytes, row->Operation, contexts.first, contexts.second);
  if (!command) return Fail(unavailable);
  OnExit clear_code{[&command] {
    if constexpr (std::is_same_v<Family, PairingFamily>) Wipe(command->Request.Code);
  }};
  if (command->Request.ContextGeneration != id.ContextGeneration) return Fail(unavailable);
  {
    std::lock_guard lock(mu);
    if (retired || nonces.contains(command->Request.RequestNonce)) return Fail(unavailable);
    if (order.size() >= kLinkNonceWindow) {
      nonces.erase(order.front());
      order.pop_front();
    }
    nonces.insert(command->Request.RequestNonce);
    order.push_back(command->Request.RequestNonce);
  }

  const Context document_ctx = WorkflowContext();
  bool succeeded = false;
  if constexpr (std::is_same_v<Family, PairingFamily>) {
    const std::string& name = command->Command;
    Status done = Fail(unavailable);
    if (name == "ruzozar.pairing.begin") {
      done = options.Workflow->Begin(document_ctx, command->Request);
      Wipe(command->Request.Code);
    } else if (name == "ruzozar.pairing.cancel") {
      done = options.Workflow->Cancel(command->Request.Operation);
    } else if (name == "ruzozar.pairing.status") {
      done = Ok();
    } else if (name == "ruzozar.pairing.credential") {
      done = options.Workflow->SetCredential(document_ctx, command->Request);
    } else if (name == "desktop.resync") {
      auto advanced = options.Document->advanceSubscriptionGeneration();
      done = advanced ? Ok() : Status(Fail(advanced.error()));
    }
    succeeded = done.has_value();
  } else {
    succeeded = options.Workflow->Execute(document_ctx, command->Command, command->Request).has_value();
  }

  typename Family::Reply reply;
  reply.V = 3;
  reply.MessageType = "reply";
  reply.Method = row->Name;
  reply.OpID = command->OpID;
  reply.Command = command->Command;
  reply.RequestNonce = command->Request.RequestNonce;
  reply.ContextGeneration = id.ContextGeneration;
  reply.Status = "unavailable";
  reply.Failure = "unavailable";
  if (succeeded) {
    auto snapshot = [&] {
      if constexpr (std::is_same_v<Family, PairingFamily>) {
        return options.Workflow->Snapshot();
      } else {
        return options.Workflow->Snapshot(command->Request);
      }
    }();
    if (snapshot) {
      typename Family::Snapshot result;
      result.Watermark = snapshot->watermark;
      result.SubscriptionGeneration = options.Document->CurrentSubscriptionGeneration();
      result.Record = snapshot->record;
      if constexpr (std::is_same_v<Family, PairingFamily>) {
        if (auto* protection = dynamic_cast<RuzOzarPairingProtection*>(options.Workflow.get())) {
          result.ProtectionMechanism = protection->ProtectionMechanism();
        }
      }
      reply.Status = "ok";
      reply.Failure.clear();
      reply.Result = std::move(result);
    }
  }
  std::string text = json::EncodeRecord(reply, json::WriteOptions{});
  if (auto checked = ValidateReply("", Family::ReplyEntry(), AsBytes(text), id); !checked) {
    if constexpr (std::is_same_v<Family, PairingFamily>) {
      return Fail(unavailable);
    } else {
      return Fail(Error::Join({unavailable, checked.error()}));
    }
  }
  return nativeconnect::ProductDispatchOutcome{std::move(text), true};
}

template class LinkIngress<PairingFamily>;
template class LinkIngress<AccessDevicesFamily>;

Result<std::shared_ptr<RuzOzarPairingIngress>> NewRuzOzarPairingIngress(RuzOzarPairingOptions options) {
  return RuzOzarPairingIngress::New(std::move(options));
}

Result<std::shared_ptr<RuzOzarAccessDevicesIngress>> NewRuzOzarAccessDevicesIngress(
    RuzOzarAccessDevicesOptions options) {
  return RuzOzarAccessDevicesIngress::New(std::move(options));
}

}  // namespace kiv::clients::ingress

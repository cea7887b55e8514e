#include "clients/uiprocessor/sources.h"

#include <mutex>
#include <utility>

#include "clients/contract/clientconnectv3/catalog.h"
#include "clients/nativeconnect/bootstrap.h"
#include "clients/nativeconnect/origins.h"
#include "clients/uiprocessor/processor.h"

namespace kiv::clients::uiprocessor {

KIV_DEFINE_SENTINEL(ErrNativeDocumentTransportUnavailable, "native document transport unavailable")
KIV_DEFINE_SENTINEL(ErrNativeDocumentPublicationAlreadyStarted, "native document publication already started")
KIV_DEFINE_SENTINEL(ErrInvalidMobileDocumentTarget, "invalid mobile document target")
KIV_DEFINE_SENTINEL(ErrNonMobileClientConnectVariant, "non-mobile client-connect variant")
KIV_DEFINE_SENTINEL(ErrNilNativeSourceProcessor, "nil native source processor")
KIV_DEFINE_SENTINEL(ErrNativeOriginalDocumentChangedDuringBinding, "native original document changed during binding")

namespace cc3 = contract::clientconnectv3;
namespace nc = nativeconnect;

namespace {

// The document's values and key as the bootstrap pins them, for a catalog of `version`.
Result<nc::DocumentBootstrap> BootstrapOf(NativeDocument& document, std::uint16_t version) {
  if (!document.Current()) return Fail(ErrNativeDocumentAuthorityRevoked());
  auto key = document.PublicKeyBase64();
  if (!key) return Fail(key.error());
  auto check = document.KeyCheckSignatureBase64(version);
  if (!check) return Fail(check.error());
  return nc::DocumentBootstrap{document.ContextID,  document.ProcessGeneration, document.ContextGeneration,
                               document.SubscriptionGeneration, *key, document.DocumentURL, *check};
}

nc::DocumentSource Source(const std::shared_ptr<NativeDocument>& document, std::string script, NativeReplySigner signer) {
  nc::DocumentSource s;
  s.ContextID = document->ContextID;
  s.ProcessGeneration = document->ProcessGeneration;
  s.ContextGeneration = document->ContextGeneration;
  s.SubscriptionGeneration = document->SubscriptionGeneration;
  s.DocumentURL = document->DocumentURL;
  s.Source = std::move(script);
  s.Signer = std::move(signer);
  std::weak_ptr<NativeDocument> weak = document;
  s.OnRevoke = [weak] {
    if (auto d = weak.lock()) d->Revoke();
  };
  return s;
}

SourceResult FromCatalog(const std::shared_ptr<NativeDocument>& document, const std::function<CatalogResult()>& catalog,
                         std::string_view target, bool v3_signer) {
  if (!document || !document->Current()) return Fail(ErrNativeDocumentAuthorityRevoked());
  if (auto key = document->PublicKeyBase64(); !key) return Fail(key.error());
  auto c = catalog();
  if (!c) return Fail(c.error());
  auto bootstrap = BootstrapOf(*document, static_cast<std::uint16_t>((*c)->Version()));
  if (!bootstrap) return Fail(bootstrap.error());
  auto script = target.empty() ? nc::ProductBootstrapSource(*bootstrap, c->get())
                               : nc::ProductBootstrapSourceForTarget(target, c->get(), *bootstrap);
  if (!script) return Fail(script.error());
  return Source(document, std::move(*script), v3_signer ? document->SignerV3() : document->Signer());
}

}  // namespace

SourceResult newDocumentSourceFromCatalog(const std::shared_ptr<NativeDocument>& document,
                                          const std::function<CatalogResult()>& catalog, std::string_view target) {
  return FromCatalog(document, catalog, target, false);
}

SourceResult newDocumentSourceWithCatalog(const std::shared_ptr<NativeDocument>& document, bool vnc_domain,
                                          bool rdp_domain, bool mobile, std::string_view target) {
  std::function<CatalogResult()> catalog = ProductCatalog;
  if (rdp_domain) {
    catalog = ProductCatalogWithRDPVNCDomain;
  } else if (vnc_domain) {
    catalog = ProductCatalogWithVNCDomain;
  } else if (mobile) {
    catalog = MobileProductCatalog;
  }
  return newDocumentSourceFromCatalog(document, catalog, target);
}

SourceResult newDocumentSourceV3(const std::shared_ptr<NativeDocument>& document, std::string_view variant,
                                 std::string_view target) {
  const std::string v(variant);
  return FromCatalog(document, [v] { return ProductCatalogV3(v); }, target, true);
}

SourceResult newLoginDocumentSource(const std::shared_ptr<NativeDocument>& document, std::string_view target,
                                    std::string_view variant) {
  if (!document || !document->Current()) return Fail(ErrNativeDocumentAuthorityRevoked());
  if (auto key = document->PublicKeyBase64(); !key) return Fail(key.error());
  auto c = LoginProductCatalog(variant);
  if (!c) return Fail(c.error());
  auto bootstrap = BootstrapOf(*document, static_cast<std::uint16_t>((*c)->Version()));
  if (!bootstrap) return Fail(bootstrap.error());
  // Always against the given target: an empty one is no row of the product origin table.
  auto script = nc::ProductBootstrapSourceForTarget(target, c->get(), *bootstrap);
  if (!script) return Fail(script.error());
  return Source(document, std::move(*script), document->SignerV3());
}

SourceResult NewMobileV3DocumentSource(const std::shared_ptr<NativeDocument>& document, std::string_view variant) {
  const std::string base = cc3::IsAI(variant) ? cc3::BaseVariant(variant) : std::string(variant);
  if (base != "mobile-rdp-v3" && base != "mobile-vnc-v3" && base != "mobile-manager-v3" && base != "mobile-rdp-vnc-v3") {
    return Fail(ErrNonMobileClientConnectVariant());
  }
  if (base == variant) return newDocumentSourceV3(document, variant, "ios");
  return newLoginDocumentSource(document, "ios", variant);
}

SourceResult NewDocumentSource(const std::shared_ptr<NativeDocument>& document, bool vnc_domain) {
  return newDocumentSourceWithCatalog(document, vnc_domain, false, false, "");
}

SourceResult NewMobileDocumentSource(const std::shared_ptr<NativeDocument>& document) {
  return newDocumentSourceWithCatalog(document, false, false, true, "ios");
}

SourceResult NewVNCOnlyDocumentSource(const std::shared_ptr<NativeDocument>& document) {
  return newDocumentSourceFromCatalog(document, ProductCatalogWithVNC, "ios");
}

Status Processor::SetDocumentTransport(std::shared_ptr<nc::DravoTransport> transport) {
  if (!transport) return Fail(ErrNativeDocumentTransportUnavailable());
  std::unique_lock lock(mu);
  if (documentTransport || !documents.empty()) return Fail(ErrNativeDocumentPublicationAlreadyStarted());
  documentTransport = std::move(transport);
  return Ok();
}

Result<std::shared_ptr<NativeDocument>> Processor::newNativeSourceDocument(std::shared_ptr<DocumentWindow> window,
                                                                         std::string_view target,
                                                                         const NativeDocumentOptions& options) {
  auto document = newNativeDocumentForTarget(window, target, options);
  if (!document || !presentationSources) return document;
  // The window shell's application is installed into the sources by the composition; a source
  // without it refuses the binding.
  auto binding = presentationSources->BindWindow(window->Presentation(), options.LifecycleGeneration,
                                                 (*document)->TransportIdentity());
  if (!binding) {
    (*document)->Revoke();
    return Fail(binding.error());
  }
  (*document)->SetPresentationBinding(*binding);
  if (!presentationDocumentCurrent(document->get())) {
    (*document)->Revoke();
    return Fail(ErrNativeOriginalDocumentChangedDuringBinding());
  }
  return document;
}

Result<std::pair<bool, nc::DocumentSource>> Processor::composedDocumentSource(NativeDocument& document,
                                                                             std::string_view target) {
  std::shared_ptr<nc::DravoTransport> transport;
  {
    std::shared_lock lock(mu);
    transport = documentTransport;
  }
  if (!transport) return std::make_pair(false, nc::DocumentSource{});
  if (!document.Current()) return Fail(ErrNativeDocumentAuthorityRevoked());
  auto bootstrap = BootstrapOf(document, static_cast<std::uint16_t>(version));
  if (!bootstrap) return Fail(bootstrap.error());
  auto script = transport->ProductDocumentBootstrap(target, catalogDigest(), *bootstrap);
  if (!script) return Fail(script.error());
  auto self = document.shared_from_this();
  return std::make_pair(true, Source(self, std::move(*script), version == 3 ? self->SignerV3() : self->Signer()));
}

Result<nc::DocumentSource> Processor::RegisteredSource(std::shared_ptr<DocumentWindow> window, std::string_view target,
                                                       const NativeDocumentOptions& options, const SourceBuild& build) {
  auto document = newNativeSourceDocument(std::move(window), target, options);
  if (!document) return Fail(document.error());
  if (auto s = RegisterDocument(*document); !s) {
    (*document)->Revoke();
    return Fail(s.error());
  }
  auto source = build(*document);
  if (!source) {
    RevokeDocument(*document);
    return Fail(source.error());
  }
  source->LayoutCheckpoint = (*document)->LayoutCheckpoint();
  std::weak_ptr<Processor> self = weak_from_this();
  std::weak_ptr<NativeDocument> weak = *document;
  source->OnRevoke = [self, weak] {
    auto p = self.lock();
    auto d = weak.lock();
    if (p && d) p->RevokeDocument(d);
  };
  return source;
}

Result<nc::DocumentSource> Processor::NewRegisteredDocumentSource(std::shared_ptr<DocumentWindow> window,
                                                                  const NativeDocumentOptions& options) {
  return RegisteredSource(std::move(window), "", options, [this](const std::shared_ptr<NativeDocument>& d) -> SourceResult {
    auto composed = composedDocumentSource(*d, "");
    if (!composed) return Fail(composed.error());
    if (composed->first) return std::move(composed->second);
    if (version == 3) return newDocumentSourceV3(d, variant, "");
    return newDocumentSourceWithCatalog(d, vncDomain, rdpDomain, false, "");
  });
}

Result<nc::DocumentSource> Processor::NewRegisteredLoginDocumentSource(std::shared_ptr<DocumentWindow> window,
                                                                       std::string_view target,
                                                                       const NativeDocumentOptions& options) {
  const std::string t(target);
  return RegisteredSource(std::move(window), "", options, [this, t](const std::shared_ptr<NativeDocument>& d) -> SourceResult {
    auto composed = composedDocumentSource(*d, t);
    if (!composed) return Fail(composed.error());
    if (composed->first) return std::move(composed->second);
    return newLoginDocumentSource(d, t, variant);
  });
}

Result<nc::DocumentSource> Processor::NewWindowsLoginDocumentSource(std::shared_ptr<DocumentWindow> window,
                                                                    const NativeDocumentOptions& options) {
  return NewRegisteredLoginDocumentSource(std::move(window), "windows", options);
}

Result<nc::DocumentSource> Processor::NewWindowsDocumentSource(std::shared_ptr<DocumentWindow> window,
                                                               const NativeDocumentOptions& options) {
  return NewRegisteredDocumentSource(std::move(window), options);
}

Result<nc::DocumentSource> Processor::NewRegisteredMobileDocumentSourceForTarget(std::shared_ptr<DocumentWindow> window,
                                                                                 std::string_view target,
                                                                                 const NativeDocumentOptions& options) {
  if (target != "ios" && target != "android") return Fail(ErrInvalidMobileDocumentTarget());
  auto row = nc::ProductOriginForTarget(target);
  if (!row || options.DocumentURL != row->DocumentURL || (target == "android" && version != 3)) {
    return Fail(ErrInvalidMobileDocumentTarget());
  }
  const std::string t(target);
  return RegisteredSource(std::move(window), target, options, [this, t](const std::shared_ptr<NativeDocument>& d) -> SourceResult {
    auto composed = composedDocumentSource(*d, t);
    if (!composed) return Fail(composed.error());
    if (composed->first) return std::move(composed->second);
    if (version == 3) return newDocumentSourceV3(d, variant, t);
    return newDocumentSourceWithCatalog(d, false, false, true, "ios");
  });
}

Result<nc::DocumentSource> Processor::NewRegisteredMobileDocumentSource(std::shared_ptr<DocumentWindow> window,
                                                                        const NativeDocumentOptions& options) {
  return NewRegisteredMobileDocumentSourceForTarget(std::move(window), "ios", options);
}

Result<nc::DocumentSource> Processor::NewRegisteredVNCOnlyDocumentSource(std::shared_ptr<DocumentWindow> window,
                                                                         const NativeDocumentOptions& options) {
  return RegisteredSource(std::move(window), "", options,
                          [](const std::shared_ptr<NativeDocument>& d) { return NewVNCOnlyDocumentSource(d); });
}

}  // namespace kiv::clients::uiprocessor

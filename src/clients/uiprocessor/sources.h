// Document sources of documents that exist already: the identity, the bootstrap script over the
// catalog that fits the page, the reply signer and the revocation the transport installs for a
// product document. They register nothing.
#pragma once

#include <functional>
#include <memory>
#include <string_view>

#include "base/error/error.h"
#include "clients/nativeconnect/document_hook.h"
#include "clients/uiprocessor/catalogs.h"
#include "clients/uiprocessor/document.h"

namespace kiv::clients::uiprocessor {

const Error& ErrNativeDocumentTransportUnavailable();        // "native document transport unavailable"
const Error& ErrNativeDocumentPublicationAlreadyStarted();   // "native document publication already started"
const Error& ErrInvalidMobileDocumentTarget();               // "invalid mobile document target"
const Error& ErrNonMobileClientConnectVariant();             // "non-mobile client-connect variant"
const Error& ErrNilNativeSourceProcessor();                  // "nil native source processor"
const Error& ErrNativeOriginalDocumentChangedDuringBinding();  // "native original document changed during binding"

using SourceResult = Result<nativeconnect::DocumentSource>;

SourceResult NewDocumentSource(const std::shared_ptr<NativeDocument>& document, bool vnc_domain);
SourceResult NewMobileDocumentSource(const std::shared_ptr<NativeDocument>& document);
SourceResult NewVNCOnlyDocumentSource(const std::shared_ptr<NativeDocument>& document);
SourceResult newDocumentSourceWithCatalog(const std::shared_ptr<NativeDocument>& document, bool vnc_domain,
                                          bool rdp_domain, bool mobile, std::string_view target);
SourceResult newDocumentSourceFromCatalog(const std::shared_ptr<NativeDocument>& document,
                                          const std::function<CatalogResult()>& catalog, std::string_view target);
SourceResult NewMobileV3DocumentSource(const std::shared_ptr<NativeDocument>& document, std::string_view variant);
SourceResult newLoginDocumentSource(const std::shared_ptr<NativeDocument>& document, std::string_view target,
                                    std::string_view variant);
SourceResult newDocumentSourceV3(const std::shared_ptr<NativeDocument>& document, std::string_view variant,
                                 std::string_view target);

}  // namespace kiv::clients::uiprocessor

// The product catalogs: the method-id catalog each kind of UI document may call, built fresh and
// handed out only when its digest equals the one its contract computes for the same methods; and
// the product transports over them, whose command and reply validators check every call against
// the product's contract under the document's authenticated input contexts.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "base/error/error.h"
#include "clients/nativeconnect/catalog.h"
#include "clients/nativeconnect/transport.h"
#include "clients/uiprocessor/processor.h"

namespace kiv::clients::uiprocessor {

const Error& ErrDesktopIPCCatalogDigestMismatch();      // "desktop IPC catalog digest mismatch"
const Error& ErrVNCDomainCatalogMismatch();             // "VNC domain catalog mismatch"
const Error& ErrRDPVNCDomainCatalogMismatch();          // "RDP/VNC domain catalog mismatch"
const Error& ErrClientConnectV3CatalogMismatch();       // "client-connect v3 catalog mismatch"
const Error& ErrAIFamilyUnavailable();                  // "AI family unavailable"
const Error& ErrAICatalogMismatch();                    // "AI catalog mismatch"
const Error& ErrDesktopCommandEntryMismatch();          // "desktop command entry mismatch"
const Error& ErrDesktopReplyEntryMismatch();            // "desktop reply entry mismatch"
const Error& ErrClientConnectV3CommandEntryMismatch();  // "client-connect v3 command entry mismatch"
const Error& ErrClientConnectV3ReplyEntryMismatch();    // "client-connect v3 reply entry mismatch"

using CatalogResult = Result<std::unique_ptr<nativeconnect::NativeCatalog>>;

CatalogResult MobileProductCatalog();
CatalogResult ProductCatalog();
CatalogResult ProductCatalogWithVNC();
CatalogResult ProductCatalogWithVNCDomain();
CatalogResult ProductCatalogWithRDPVNCDomain();
CatalogResult ProductCatalogV3(std::string_view variant);
CatalogResult AIProductCatalog(std::string_view variant);
// The catalog of a sign-in page of `variant`.
CatalogResult LoginProductCatalog(std::string_view variant);

using TransportResult = Result<std::shared_ptr<nativeconnect::DravoTransport>>;

TransportResult NewProductTransport(Authority authority);
TransportResult NewProductTransportV3(Authority authority, std::string_view variant);
TransportResult newProductTransportWithCatalog(Authority authority, bool vnc_domain, bool rdp_vnc_domain, bool mobile);
TransportResult newProductTransportFromCatalog(Authority authority, std::unique_ptr<nativeconnect::NativeCatalog> catalog);
TransportResult ordinaryProductTransportV3(Authority authority, std::string_view variant);

// The validators the product transports install, for their own tests.
nativeconnect::NativeCommandValidator DesktopV2CommandValidator(Authority authority);
nativeconnect::NativeReplyValidator DesktopV2ReplyValidator(Authority authority);
nativeconnect::NativeCommandValidator ClientConnectV3CommandValidator(Authority authority, std::string variant);
nativeconnect::NativeReplyValidator ClientConnectV3ReplyValidator(Authority authority);

}  // namespace kiv::clients::uiprocessor

// The link pairing companion on the page's message path: a companion named "ruzozar-pairing" on
// the web-view transport whose commands are validated, dispatched and answered by a link pairing
// ingress of the page's own UI document, each driving that document's pairing exposure. Ingress
// and exposure are made on a document's first message and end with the document.
#pragma once

#include <functional>
#include <memory>

#include "base/error/error.h"
#include "clients/desktopstate/document.h"
#include "clients/desktopstate/runtime.h"
#include "clients/nativeconnect/transport.h"
#include "clients/streamsessions/ruzozar_pairing_exposure.h"
#include "clients/uiprocessor/document.h"
#include "clients/uiprocessor/processor.h"

namespace kiv::clients::desktop {
class DomainHost;
}

namespace kiv::clients::streamsessions {

inline constexpr std::string_view kRuzOzarPairingCompanion = "ruzozar-pairing";

// What the installation takes of the desktop assembly. The DomainHost and the UI processor are
// above this library, so the assembly hands over the two operations used of them.
struct RuzOzarPairingParts {
  // The DomainHost; it must be the one the Runtime has placed.
  const desktop::DomainHost* host = nullptr;
  // The DomainHost's `document`: the Document of a current UI document, made on first use.
  std::function<Result<std::shared_ptr<desktopstate::Document>>(const std::shared_ptr<uiprocessor::NativeDocument>&)>
      document;
  // The processor's UI document with exactly this identity, or none.
  std::function<std::shared_ptr<uiprocessor::NativeDocument>(const nativeconnect::NativeDocumentIdentity&)> native;
  std::shared_ptr<nativeconnect::DravoTransport> transport;
  // The two authenticated input contexts of a document identity.
  uiprocessor::Authority contexts;
  PairingLink link = RuzOzarPairingLink();
};

// Installs the companion once, before any document registers: "RUZOZAR_PAIRING_UNAVAILABLE"
// unless link sessions are composed and every part is given; the catalogue's and the transport's
// failures unchanged. The companion is ready only while RuzOzarAvailable holds.
Status InstallRuzOzarPairing(desktopstate::Runtime& runtime, RuzOzarPairingParts parts);

}  // namespace kiv::clients::streamsessions

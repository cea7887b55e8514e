#include "clients/streamsessions/ruzozar_pairing_transport.h"

#include <mutex>
#include <utility>

#include "clients/ingress/link_companion.h"
#include "clients/ingress/link_ingress.h"

namespace kiv::clients::streamsessions {

Status InstallRuzOzarPairing(desktopstate::Runtime& runtime, RuzOzarPairingParts parts) {
  bool placed = false;
  {
    std::lock_guard hold(runtime.domainHostMu);
    placed = parts.host && runtime.placement == parts.host;
  }
  if (!ruzOzarComposed(runtime) || !placed || !parts.document || !parts.native || !parts.transport ||
      !parts.contexts || !parts.link.pairing) {
    return Fail(ingress::ErrRuzOzarPairingUnavailable());
  }
  Result<std::shared_ptr<nativeconnect::NativeCatalog>> catalog = ingress::RuzOzarPairingCatalog();
  if (!catalog) return Fail(catalog.error());
  using Documents = ingress::LinkCompanionDocuments<ingress::PairingFamily, RuzOzarPairingExposure>;
  Documents::Parts documents;
  documents.native = std::move(parts.native);
  documents.authority = std::move(parts.contexts);
  documents.expose = [&runtime, document = std::move(parts.document), link = std::move(parts.link)](
                         const std::shared_ptr<uiprocessor::NativeDocument>& native)
      -> Result<std::shared_ptr<RuzOzarPairingExposure>> {
    Result<std::shared_ptr<desktopstate::Document>> found = document(native);
    if (!found) return Fail(found.error());
    return newRuzOzarPairingExposure(runtime, native, *found, link);
  };
  return ingress::InstallLinkCompanion<ingress::PairingFamily, RuzOzarPairingExposure>(
      parts.transport, kRuzOzarPairingCompanion, std::move(*catalog), std::move(documents),
      [&runtime] { return RuzOzarAvailable(runtime); });
}

}  // namespace kiv::clients::streamsessions

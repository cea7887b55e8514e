#include "clients/desktop/document_authority.h"

#include <utility>

namespace kiv::clients::desktop {

uiprocessor::Authority desktopDocumentAuthority(std::string document_url) {
  return [url = std::move(document_url)](const nativeconnect::NativeDocumentIdentity& id) -> uiprocessor::AuthorityContexts {
    if (id.WindowID == 0 || id.ContextID.empty() || id.ContextGeneration == 0 || id.DocumentURL != url) return {};
    ::kiv::contract::boundary::AuthenticatedInputContext context{"local-document-scope", id.ContextID, std::to_string(id.WindowID),
                                      std::to_string(id.ContextGeneration), std::to_string(id.ProcessGeneration)};
    return {context, context};
  };
}

}  // namespace kiv::clients::desktop

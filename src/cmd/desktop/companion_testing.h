// A link companion installed a second time on the assembly's transport, as the tests that check
// the assembly installs it once build the attempt.
#pragma once

#include <memory>
#include <mutex>
#include <utility>

#include "base/error/error.h"
#include "clients/desktopstate/document.h"
#include "clients/desktopstate/runtime.h"
#include "clients/nativeconnect/companion.h"
#include "clients/nativeconnect/transport.h"
#include "clients/uiprocessor/document.h"

namespace kiv::cmd::desktop::testing {

// The installation parts of a companion on `transport` over the Runtime's placement host, whose
// document lookups find nothing; the caller adds the companion's own authority lookup.
template <typename Parts>
Parts CompanionPartsOn(clients::desktopstate::Runtime& runtime,
                       std::shared_ptr<clients::nativeconnect::DravoTransport> transport) {
  Parts parts;
  {
    std::lock_guard lock(runtime.domainHostMu);
    parts.host = runtime.placement;
  }
  parts.document = [](const std::shared_ptr<clients::uiprocessor::NativeDocument>&)
      -> Result<std::shared_ptr<clients::desktopstate::Document>> { return Fail(Error::New("unused")); };
  parts.native = [](const clients::nativeconnect::NativeDocumentIdentity&) {
    return std::shared_ptr<clients::uiprocessor::NativeDocument>();
  };
  parts.transport = std::move(transport);
  return parts;
}

}  // namespace kiv::cmd::desktop::testing

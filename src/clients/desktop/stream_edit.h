// The update path of "library.rdpProfile.save" for a saved profile reached over the link: the name
// of a stream profile, or the credential of a link RDP profile, and on request the clearing of the
// certificate pins trusted for that paired host.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "base/bytes/bytes.h"
#include "base/error/error.h"
#include "clients/contract/desktopconnectv2/command.h"
#include "clients/desktop/session_runtime.h"
#include "clients/library/library.h"
#include "clients/uiprocessor/journal.h"
#include "clients/vault/store/store.h"

namespace kiv::clients::desktop {

// "STREAM_CREDENTIAL_UNSUPPORTED"
const Error& ErrStreamCredentialUnsupported();
// "STREAM_CREDENTIAL_SAVED_PIN_CLEAR_FAILED"
const Error& ErrStreamSavedPinClearFailed();

// The host pin of a paired device as the link custody keeps it for a principal.
struct LinkHostPin {
  std::string HostID;
  Bytes ConnectorPublicKey;
};

// The configured link custody's host pins, read inside an open vault.
class LinkHostPins {
 public:
  virtual ~LinkHostPins() = default;
  // Opens the configured link custody in the vault and reads the host pin of the device for the
  // principal.
  virtual Result<LinkHostPin> HostPin(vault::Store& store, const std::string& principal, const std::string& device_id) = 0;
};

// Refusals in this order: a malformed stream draft ("STREAM_CREDENTIAL_UNSUPPORTED"); a
// malformed RDP draft, a permit that is not this Document's affiliated device-library permit, a
// mode other than "update" or no profile id ("DOCUMENT_AUTHORITY_REVOKED"); the library read's
// error or "LIBRARY_REVISION_CONFLICT"; a stream profile that no longer resolves over the link
// ("STREAM_CREDENTIAL_UNSUPPORTED"); no matching link profile ("invalid library"); the delete
// mark ("profile session close failed") and the session closes; the pin scope's custody, pin or
// trust errors; the save's errors; and after a successful save "STREAM_CREDENTIAL_SAVED_PIN_CLEAR_FAILED"
// with the saved profile. Without `pins` a pin clear cannot build its scope ("ruri unavailable").
library::SaveResult editSavedStream(SessionControl& control, const std::shared_ptr<Document>& document,
                                    const std::shared_ptr<uiprocessor::LibraryWritePermit>& permit,
                                    const contract::desktopconnectv2::DesktopSaveRdpProfileAction& action,
                                    LinkHostPins* pins, Clock& clock = SystemClock());

}  // namespace kiv::clients::desktop

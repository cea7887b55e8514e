// The RDP side of the Runtime that needs no native session engine, and the adapters a native RDP
// engine plugs into: the RDP credential of a saved link profile, the page's remote keys to a
// native canvas session (through the native canvas coordinator, which only a test installs
// here), the wrapper of the RDP part of a link stream session (`rdpWireHandle`) and the graph
// editor that answers one credential's metadata (`rdpWireCredentialEditor`).
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/clock/clock.h"
#include "base/error/error.h"
#include "base/sync/signal.h"
#include "clients/accountgraph/library.h"
#include "clients/automation/automation.h"
#include "clients/desktop/session_runtime.h"
#include "clients/desktopstate/neighbours.h"
#include "clients/engine/engine.h"
#include "clients/kivsession/native.h"
#include "clients/library/library.h"
#include "clients/streamsessions/wire_automation.h"
#include "clients/uiprocessor/journal.h"

namespace kiv::clients::desktop {

// "native RDP canvas unavailable"
const Error& ErrNativeRDPCanvasUnavailable();

// Whether a saved credential may serve an RDP session now.
bool usableRDPCredential(Time now, const profile::CredentialMetadata& metadata);

// The native canvas coordinator as the remote keys reach it; installed as the Runtime's canvas
// host (`SetRDPCanvas`).
class CanvasKeyCoordinator : public desktopstate::CanvasHost {
 public:
  // The canvas handle the Document owns for the session at the generation.
  virtual Result<std::shared_ptr<engine::Handle>> ownedCanvasHandle(const std::shared_ptr<Document>& document,
                                                                    const std::string& session_id,
                                                                    std::uint64_t generation) = 0;
  // Under the coordinator's lock: when the Document's canvas entry is the session's at the
  // generation (refreshed first in presentation mode 0, then checked again), runs `send` through
  // the entry's canvas input authority, which runs it only while the input lease is held and the
  // canvas is visible. False when the entry does not match or the authority did not run it.
  virtual bool RunCanvasInput(const std::shared_ptr<Document>& document, const std::string& session_id,
                              std::uint64_t generation, const std::function<void()>& send) = 0;
};

// "sessions.key": the admission's refusal; "native RDP canvas unavailable" without a native canvas
// coordinator; else the key goes to the owned canvas handle's remote keyboard ("automation
// unavailable" without one), "DOCUMENT_AUTHORITY_REVOKED" when the canvas entry is not the
// session's or its input authority did not run the send.
Status SendSessionKey(Runtime& runtime, const std::shared_ptr<Document>& document, const std::string& session_id,
                      std::int64_t generation, const std::string& key, const std::vector<std::string>& modifiers);

// A graph editor that answers every operation as the embedded one, except the metadata of one
// credential, which it answers itself ("invalid or unavailable credential" for any other id).
class rdpWireCredentialEditor final : public accountgraph::GraphEditor, public accountgraph::CredentialMetadataReader {
 public:
  rdpWireCredentialEditor(std::shared_ptr<accountgraph::GraphEditor> editor, profile::CredentialMetadata credential)
      : editor_(std::move(editor)), credential_(std::move(credential)) {}
  accountgraph::LibraryEditResult EditLibrary(std::uint64_t expected, const accountgraph::LibraryEdit& edit) override;
  accountgraph::LibraryEditResult EditLibraryWithCredentials(std::uint64_t expected,
                                                             const std::vector<profile::CredentialMetadata>& credentials,
                                                             const accountgraph::LibraryEdit& edit) override;
  Result<profile::CredentialMetadata> CredentialMetadata(std::string_view credential_id) override;

 private:
  const std::shared_ptr<accountgraph::GraphEditor> editor_;
  const profile::CredentialMetadata credential_;
};

// Sets the password credential for "rdp" of a saved profile in the account graph, under the
// credential's gate and the library write authority.
library::SaveResult setRDPWireCredential(SessionControl& control, const std::shared_ptr<Document>& document,
                                         const std::string& profile_id, std::uint64_t expected_revision,
                                         const std::string& credential_id,
                                         const std::shared_ptr<uiprocessor::LibraryWritePermit>& permit,
                                         Clock& clock = SystemClock());

// The handle of the RDP part of a link stream session: the inner native RDP handle with the
// link's network status and terminal error, and the stream session's admission of automation.
class rdpWireHandle final : public engine::Handle,
                            public kivsession::CanvasCapabilitySource,
                            public kivsession::RemoteKeyboard,
                            public automation::TargetSource,
                            public std::enable_shared_from_this<rdpWireHandle> {
 public:
  struct Parts {
    streamsessions::AutomationAdmit automationAdmit;
    std::shared_ptr<const sync::Signal> automationDone;
    std::function<std::optional<Error>()> networkError;
    std::function<std::pair<std::string, engine::Outcome>()> networkStatus;
    std::shared_ptr<engine::Handle> inner;
    std::function<void()> release;
  };
  explicit rdpWireHandle(Parts parts) : parts_(std::move(parts)) {}

  engine::Capabilities Capabilities() override { return parts_.inner->Capabilities(); }
  engine::Surface Surface() override { return parts_.inner->Surface(); }
  // Closes the inner handle once, then runs the release; every call answers its error.
  Status Close() override;
  // The single outcome: the inner one, or the link's code when its terminal network error has
  // one (a redirect refusal of the RDP part with a valid credential value stands against a lost
  // transport or an unavailable host).
  std::shared_ptr<engine::OutcomeQueue> Done() override;
  std::shared_ptr<kivsession::CanvasCapability> CanvasCapability() override;
  // The inner handle's, "automation unavailable" when it offers none.
  Status Resize(std::uint32_t width, std::uint32_t height);
  Status SendRemoteKey(const std::string& key, const std::vector<std::string>& modifiers) override;
  // The inner handle's automation target, behind the stream session's admission when both it
  // and the done signal are given.
  std::shared_ptr<automation::Target> AutomationTarget() override;
  std::pair<std::string, engine::Outcome> RuriNetworkStatus();

 private:
  const Parts parts_;
  std::once_flag doneOnce_;
  std::shared_ptr<engine::OutcomeQueue> done_;
  std::once_flag once_;
  Status err_;
};

}  // namespace kiv::clients::desktop

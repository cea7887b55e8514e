// The composition's door to sessions over the link: the one-time installation of the link
// session dependencies, and the availability answers the projection, the profile resolver and
// the Stream engine ask before they offer or open a Stream session.
//
// Link sessions need a native session engine: while none is eligible (the Runtime's
// nativeEngineEligible, false in the product) the installation is refused, and
// ruriSessionAvailable answers false, so Stream is never available there.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "base/context/context.h"
#include "base/error/error.h"
#include "clients/desktopstate/document.h"
#include "clients/desktopstate/runtime.h"
#include "clients/profile/target.h"
#include "clients/ruri/collaborators.h"
#include "clients/ruri/gate.h"
#include "clients/ruzozaradmission/attempt.h"
#include "p2p/ruri/streamcontrol.h"
#include "p2p/ruriclient/admissionv3.h"

namespace kiv::clients::streamsessions {

// The proof authority of one session's stream control channel.
class StreamControlAuthority {
 public:
  virtual ~StreamControlAuthority() = default;
  // Runs the commit only while a SAS request is allowed now; otherwise an error, not running it.
  virtual Status CommitSAS(const Context& ctx, const std::function<Status()>& commit) = 0;
  // Registers a callback for the authority's retirement; the detach function, or an empty one
  // when the authority has already retired.
  virtual std::function<void()> OnRetired(std::function<void()> callback) = 0;
  // Whether a received frame is still the authority's current state.
  virtual bool StateCurrent(const p2p::ruri::StreamControlFrame& frame) = 0;
  // Whether the host reports desktop transitions ("transitioning" may then be a transient loss).
  virtual bool TransitionsSupported() = 0;
};

// What Capture binds one session of one document to.
struct RuzOzarCapture {
  std::shared_ptr<ruri::Authority> authority;
  std::shared_ptr<ruri::TokenSource> tokens;
  std::shared_ptr<ruri::Gate> gate;
};

using StreamControlFunc = std::function<std::shared_ptr<StreamControlAuthority>(
    const Context& ctx, const std::string& session_id, std::uint64_t generation, const ruri::ResolvedRuriPeer& peer)>;
using CaptureFunc = std::function<Result<RuzOzarCapture>(const std::shared_ptr<desktopstate::Document>& document,
                                                         const std::string& session_id, std::uint64_t generation,
                                                         std::uint64_t vault_epoch)>;

// A profile's link target as the native admission sees it: the binding, the host's fence and
// what the factor prompt shows and offers.
struct RuzOzarNativeTarget {
  ruzozaradmission::Binding Binding;
  std::shared_ptr<ruzozaradmission::Authority> Host;  // the host's admission fence
  std::string TargetDisplay;
  bool Remember = false;
};

// Turns a profile's link target into the native admission target.
class RuzOzarTargetResolver {
 public:
  virtual ~RuzOzarTargetResolver() = default;
  virtual Result<RuzOzarNativeTarget> ResolveRuzOzarTarget(const Context& ctx, const profile::RuriTarget& target) = 0;
};
// The protected store of an unattended password, with the fence of its custody.
class RuzOzarProtectedStore : public ruzozaradmission::ProtectedStore {
 public:
  virtual Result<std::shared_ptr<ruzozaradmission::Authority>> CustodyFence(const ruzozaradmission::Binding& b) = 0;
};
// Gives the approved protected store for an unattended-password admission.
class RuzOzarCustody {
 public:
  virtual ~RuzOzarCustody() = default;
  virtual Result<std::shared_ptr<RuzOzarProtectedStore>> ApprovedRuzOzarStore(const Context& ctx,
                                                                              const ruzozaradmission::Binding& b) = 0;
};

struct RuzOzarStreamV3Dependencies {
  std::shared_ptr<RuzOzarTargetResolver> Resolver;
  std::shared_ptr<RuzOzarCustody> Custody;
  p2p::ruriclient::ClientAdmissionConfigV3 Config;
};

struct RuzOzarSessionDependencies {
  StreamControlFunc StreamControl;                              // may be empty
  std::shared_ptr<const RuzOzarStreamV3Dependencies> StreamV3;  // empty: the gate's own stream path
  CaptureFunc Capture;                                          // required
};

// Installs the dependencies once, before any document or session exists: "ruri unavailable"
// without Capture, "session engine unavailable" while no native engine is eligible,
// "DOCUMENT_AUTHORITY_REVOKED" after close, a second time, or with a live document or session.
// The stream v3 dependencies are copied, so the caller's later changes do not reach the Runtime.
Status ConfigureRuzOzarSessions(desktopstate::Runtime& runtime, StreamControlFunc stream_control,
                                const RuzOzarStreamV3Dependencies* stream_v3, CaptureFunc capture);
// The installed dependencies, or null.
std::shared_ptr<const RuzOzarSessionDependencies> InstalledRuzOzar(desktopstate::Runtime& runtime);
// Whether a native session engine is eligible (never in the product): link sessions are not
// offered without one.
bool ruriSessionAvailable(desktopstate::Runtime& runtime);
// The stream-secret policy is ready and link sessions are available; the policy is asked first.
bool StreamAvailable(desktopstate::Runtime& runtime);

}  // namespace kiv::clients::streamsessions

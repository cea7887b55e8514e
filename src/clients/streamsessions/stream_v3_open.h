// The v3 admission of a Stream session: from the profile's link target to an admitted connection
// served on a loopback native endpoint. openStreamV3 checks the native target against the
// session, starts the stream credential attempt, captures the host's admission device, opens
// the v3 admission client, runs the admission attempt with the connect factor, waits for the
// credential and serves the admitted connection, wiring the session's stream control connection
// to the admission client on the way. Every failure after the credential attempt exists runs
// the cleanup, which runs at most once however often it is called.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "base/context/context.h"
#include "base/error/error.h"
#include "base/sync/signal.h"
#include "clients/prompts/prompts.h"
#include "clients/ruri/collaborators.h"
#include "clients/ruri/gate.h"
#include "clients/ruzozaradmission/attempt.h"
#include "clients/streamsessions/stream_connection.h"
#include "clients/streamsessions/stream_runtime.h"
#include "clients/streamsessions/stream_v3.h"
#include "p2p/outbound/conn.h"
#include "p2p/ruriclient/admissionv3.h"
#include "p2p/ruriclient/prelude.h"

namespace kiv::clients::streamsessions {

// The session's stream credential attempt as the admission drives it.
class StreamV3Credential {
 public:
  virtual ~StreamV3Credential() = default;
  virtual p2p::ruriclient::ClientStreamPrelude Prelude() = 0;
  // May run on any task and more than once; it acts once.
  virtual void Retire() = 0;
  virtual void Close() = 0;
  virtual std::optional<Error> PreludeFailure() = 0;
  // Waits for the credential.
  virtual Status Ready(const Context& ctx) = 0;
};

// The captured admission device of the paired host; Close closes its owned endpoint.
class StreamV3Device : public AdmissionDeviceFence {
 public:
  virtual p2p::ruriclient::ClientDeviceAdmissionV3 Device() = 0;
  virtual void Close() = 0;
};

// The loopback endpoint the native engine dials.
class StreamV3Loopback {
 public:
  virtual ~StreamV3Loopback() = default;
  virtual p2p::outbound::TCPAddress Address() = 0;
  virtual void Close() = 0;
};

// The v3 admission client of the session.
class StreamV3Client {
 public:
  virtual ~StreamV3Client() = default;
  // The binding the admission refined once it started.
  virtual ruzozaradmission::Binding Binding() = 0;
  virtual std::shared_ptr<ruzozaradmission::Factor> Factor() = 0;
  virtual std::shared_ptr<ruzozaradmission::Continuation> Continuation() = 0;
  // Takes the admitted connection into the client's keeping; an error when there is none.
  virtual Status TakeConnection() = 0;
  // Serves the taken connection on a fresh loopback endpoint.
  virtual Result<std::shared_ptr<StreamV3Loopback>> ServeLoopback(const Context& ctx) = 0;
  virtual std::function<std::string()> NetworkTransport() = 0;
  virtual std::shared_ptr<StreamStatusPort> StatusPort() = 0;
  virtual StreamSASRequest SASRequest() = 0;
  virtual std::shared_ptr<const sync::Signal> Done() = 0;
  // Retires the admission and waits until it is done.
  virtual void Close() = 0;
};

// The admission attempt with the connect factor.
class StreamV3Run {
 public:
  virtual ~StreamV3Run() = default;
  virtual Status Run(bool remember) = 0;
};

// What openStreamV3 asks of the link and the admission components.
class StreamV3Link {
 public:
  virtual ~StreamV3Link() = default;
  // The gate's link environment forces relay-only ICE.
  virtual bool RelayOnly() = 0;
  virtual Result<std::shared_ptr<StreamV3Credential>> NewCredentialAttempt(
      const Context& ctx, std::function<Status(const Context&, const std::function<Status()>&)> outer) = 0;
  // Takes the lease from the call on.
  virtual Result<std::shared_ptr<StreamV3Device>> CaptureAdmissionDevice(const Context& ctx,
                                                                         std::shared_ptr<ruri::TokenLease> lease,
                                                                         std::function<void()> retire) = 0;
  virtual Result<std::shared_ptr<StreamV3Client>> OpenClient(const Context& ctx,
                                                             p2p::ruriclient::ClientAdmissionConfigV3 config,
                                                             const ruzozaradmission::Binding& binding) = 0;
  virtual Result<std::shared_ptr<StreamV3Run>> NewAdmissionAttempt(const Context& ctx,
                                                                   const ruzozaradmission::Binding& binding,
                                                                   ruzozaradmission::Dependencies deps) = 0;
};

// The session the admission is for.
struct StreamV3Session {
  std::string documentID;
  std::uint64_t documentEpoch = 0;
  std::function<bool()> document_current;
  std::string sessionID;
  prompts::Broker* prompts = nullptr;
};

using AutomationAdmit = std::function<Status(const std::function<Status()>& step)>;

// What openStreamV3 hands back. The credential attempt and the cleanup are there also after a
// failure (the cleanup has then run already; running it again does nothing).
struct StreamV3Opened {
  Status status;
  std::shared_ptr<StreamV3Credential> credential;
  std::shared_ptr<StreamV3Loopback> endpoint;
  AutomationAdmit automationAdmit;
  std::shared_ptr<const sync::Signal> done;
  std::function<void()> cleanup;
};

StreamV3Opened openStreamV3(const Context& ctx, const StreamV3Session& session, StreamV3Link& link,
                            std::shared_ptr<ruri::TokenLease> lease, const profile::RuriTarget& target,
                            const ruri::ResolvedRuriPeer& peer, const RuzOzarStreamV3Dependencies& deps,
                            const std::shared_ptr<streamConnection>& connection);

}  // namespace kiv::clients::streamsessions

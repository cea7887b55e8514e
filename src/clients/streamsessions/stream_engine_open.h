// The open of one Stream session: newSealedStreamEngine checks the profile and the link session
// dependencies and captures what the open needs; the engine's Open then re-checks the profile,
// captures the session's link, checks the stream-secret custody, leases a signalling token,
// resolves the paired host, admits the stream (the v3 admission or the gate's own stream path),
// waits for the stream credential, configures and opens the native engine sealed to that
// credential, confirms the credential's establishment, attaches the clipboard and hands every
// resource to a sealedStreamHandle. Every failure runs the open's release once and is passed
// through streamOpenError.
//
// Dormant in the product: Stream is never available while no native session engine is eligible,
// so every open ends at its availability check. The composition root's profile answers, the
// link's resolution and admission and the native engine are reached through seams; the defaults
// are the real ones.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "base/context/context.h"
#include "base/error/error.h"
#include "base/sync/signal.h"
#include "clients/desktopstate/runtime.h"
#include "clients/engine/engine.h"
#include "clients/kivsession/native.h"
#include "clients/kivsession/text_clipboard.h"
#include "clients/profile/profile.h"
#include "clients/ruri/collaborators.h"
#include "clients/ruri/gate.h"
#include "clients/streamcredential/attempt.h"
#include "clients/streamsessions/reconnect.h"
#include "clients/streamsessions/stream_connection.h"
#include "clients/streamsessions/stream_engine.h"
#include "clients/streamsessions/stream_runtime.h"
#include "clients/streamsessions/stream_v3_open.h"
#include "clients/streamsessions/stream_watch.h"
#include "p2p/outbound/conn.h"

namespace kiv::clients::streamsessions {

// The native engine's first size.
inline constexpr std::uint32_t kStreamWidth = 1280;
inline constexpr std::uint32_t kStreamHeight = 720;

// What the composition root answers about a session's profile (it lives above this folder).
struct SealedStreamProfiles {
  // The record's profile for its document at the expected revision; the resolution's error.
  std::function<Result<profile::ConnectionProfile>(const std::shared_ptr<desktopstate::Document>& document,
                                                   const std::string& profile_id, std::int64_t expected_revision)>
      resolveAny;
  // "STREAM_CREDENTIAL_UNSUPPORTED" for a profile that cannot be reached as a Stream over the
  // link, empty when Stream is available, else "STREAM_CREDENTIAL_CUSTODY_NATIVE_UNAVAILABLE".
  std::function<std::string(const profile::ConnectionProfile& profile, bool stream_available)> unavailableCode;
  // The custody code of this process's stream-secret refusal.
  std::function<std::string()> local_custody_code;
};

// The session's stream credential attempt as the open drives it.
class SealedStreamCredential {
 public:
  virtual ~SealedStreamCredential() = default;
  // Waits for the sealed credential and its setup record.
  virtual Result<streamcredential::ReadyLease> Ready(const Context& ctx) = 0;
  virtual std::optional<Error> PreludeFailure() = 0;
  virtual std::optional<Error> CertificateFailure() = 0;
  virtual Status AdoptNativeStop(streamcredential::NativeStop stop) = 0;
  virtual Status Established() = 0;
  virtual void Close() = 0;
};

// What the open asks the link to admit the stream with.
struct SealedStreamAdmission {
  std::shared_ptr<desktopstate::sessionMeta> record;
  std::uint64_t generation = 0;
  std::shared_ptr<ruri::Authority> authority;
  std::shared_ptr<ruri::Gate> gate;
  std::shared_ptr<ruri::TokenLease> lease;  // the admission's from the call on
  profile::RuriTarget target;
  ruri::ResolvedRuriPeer peer;
  streamcredential::CertificatePolicy certificates;
  std::shared_ptr<const RuzOzarStreamV3Dependencies> v3;  // the v3 path only
  std::shared_ptr<streamConnection> connection;
};

// What an admission leaves the open. The credential and the cleanup are there also after a
// failure; the open's release closes and runs them.
struct SealedStreamAdmitted {
  Status status;
  std::shared_ptr<SealedStreamCredential> credential;
  std::function<void()> cleanup;         // the v3 admission's cleanup
  std::function<void()> close_endpoint;   // the gate path's owned endpoint
  std::optional<p2p::outbound::TCPAddress> loopback;
  NetworkErrorFunc networkError;         // the gate path only
  std::function<std::pair<std::string, engine::Outcome>()> networkStatus;
  AutomationAdmit automationAdmit;
  std::shared_ptr<const sync::Signal> automationDone;
};

// The link as the open reaches it.
class SealedStreamLink {
 public:
  virtual ~SealedStreamLink() = default;
  // The paired host of the target: for a reconnection with the cycle's pin binding when one is
  // given, else a fresh resolution.
  virtual Result<ruri::ResolvedRuriPeer> Resolve(const Context& ctx, const ruri::Gate& gate,
                                                 const std::string& principal, const profile::RuriTarget& target,
                                                 const std::shared_ptr<const ruri::ReconnectPinBinding>& binding,
                                                 bool reconnect) = 0;
  virtual SealedStreamAdmitted AdmitV3(const Context& ctx, desktopstate::Runtime& runtime,
                                       const SealedStreamAdmission& admission) = 0;
  virtual SealedStreamAdmitted AdmitGate(const Context& ctx, desktopstate::Runtime& runtime,
                                         const SealedStreamAdmission& admission) = 0;
};

// The link's own resolution and admissions.
std::shared_ptr<SealedStreamLink> DefaultSealedStreamLink();

// Makes the native engine for a configuration that passed `valid`.
using NativeEngineFactory =
    std::function<Result<std::shared_ptr<engine::SessionEngine>>(const kivsession::Config& config)>;

struct SealedStreamParts {
  SealedStreamProfiles profiles;
  std::shared_ptr<SealedStreamLink> link;  // none: the link's own
  NativeEngineFactory native;              // none: the native session engine
  AutomaticReconnectStart reconnect;       // what the watch of the new connection starts
};

// A link authority the open closes once it no longer needs it (asked by dynamic_cast).
class ClosableLinkAuthority {
 public:
  virtual ~ClosableLinkAuthority() = default;
  virtual void Close() = 0;
};

// The native engine's configuration before the sealed credential completes it.
kivsession::Config SealedNativeConfig(const desktopstate::sessionMeta& record, std::uint64_t generation,
                                      const p2p::outbound::TCPAddress& loopback,
                                      const std::shared_ptr<SealedStreamCredential>& credential,
                                      const std::shared_ptr<kivsession::TextClipboard>& clipboard);

// The certificate policy of a session's stream credential attempt.
streamcredential::CertificatePolicy SealedCertificatePolicy(desktopstate::Runtime& runtime,
                                                           const desktopstate::sessionMeta& record,
                                                           std::uint64_t generation,
                                                           const ruri::ResolvedRuriPeer& peer);

class sealedStreamEngine final : public engine::SessionEngine {
 public:
  using OpenFunc = std::function<Result<std::shared_ptr<engine::Handle>>(const Context& ctx)>;
  explicit sealedStreamEngine(OpenFunc open) : open_(std::move(open)) {}
  // The open procedure; every failure passed through streamOpenError.
  Result<std::shared_ptr<engine::Handle>> Open(const Context& ctx) override;

 private:
  const OpenFunc open_;
};

// The engine of one Stream session: "STREAM_CREDENTIAL_UNSUPPORTED" for a profile that is no
// Stream over the link or without link session dependencies, the local custody outcome while
// Stream is unavailable, "DOCUMENT_AUTHORITY_REVOKED" for a session the manager no longer knows.
Result<std::shared_ptr<engine::SessionEngine>> newSealedStreamEngine(
    desktopstate::Runtime& runtime, const Context& ctx, const std::shared_ptr<desktopstate::sessionMeta>& record,
    SealedStreamParts parts);
// newSealedStreamEngine with its failure passed through streamOpenError.
Result<std::shared_ptr<engine::SessionEngine>> newStreamEngine(desktopstate::Runtime& runtime, const Context& ctx,
                                                               const std::shared_ptr<desktopstate::sessionMeta>& record,
                                                               SealedStreamParts parts);

}  // namespace kiv::clients::streamsessions

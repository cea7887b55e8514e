// The adapter of a native canvas session engine (RDP and Stream sessions) to the session-engine
// contract: Open validates the configuration, starts the engine with an event sink, waits for
// it to report a connected state and returns a canvas handle. Around the handle one task
// delivers the engine's clipboard and display events to the owner's callbacks and another
// answers its server-certificate questions while it opens; its end maps to exactly one Outcome.
//
// This build carries no native engine: every start answers "automation unavailable", so Open
// ends with the outcome "unavailable". Tests install a scripted start.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "base/bytes/bytes.h"
#include "base/clock/clock.h"
#include "base/context/context.h"
#include "base/error/error.h"
#include "base/sync/queue.h"
#include "base/sync/signal.h"
#include "clients/automation/automation.h"
#include "clients/engine/diagnostic.h"
#include "clients/engine/engine.h"
#include "clients/kivsession/canvas.h"
#include "clients/taskdiagnostics/taskdiagnostics.h"

namespace kiv::clients::kivsession {

struct GraphicsConfig {
  bool GFX = false, H264 = false, AVC444 = false, AVC444v2 = false, Progressive = false, RemoteFX = false;
  bool operator==(const GraphicsConfig&) const = default;
};
// Every option but Progressive.
GraphicsConfig DefaultGraphicsConfig();

struct CertificateRequest {
  uint64_t Token = 0;
  std::string Host;
  uint16_t Port = 0;
  uint32_t Flags = 0;
  Bytes ChainPEM;
};

struct CredentialRequest {
  uint32_t Reason = 0;  // 0 for the first request
};

struct CredentialLease {
  Bytes Username, Domain, Password;
  std::function<void()> Release;
  // Hands user, domain and password to the writer, inside the call only.
  std::function<Status(const Context&, const std::function<Status(ByteView, ByteView, ByteView)>&)> Consume;
  Time Deadline;
};

using Security = uint8_t;

struct Config {
  std::function<Status(std::function<Status()>)> NativeReady;
  engine::SessionDiagnostic Diagnostic;
  kivsession::Security Security = 0;
  uint64_t ConnectionGeneration = 0;
  std::string Host;
  uint16_t Port = 0;
  std::string Username, Domain;
  Bytes Password;
  uint32_t Width = 0, Height = 0;
  bool DynamicResolution = false;
  std::function<void()> DisplayChanged;
  std::shared_ptr<GraphicsConfig> Graphics;
  std::function<bool(const Context&, const CertificateRequest&)> Certificate;
  std::function<Result<CredentialLease>(const Context&, const CredentialRequest&)> Credential;
  bool SealedCredential = false;
  bool AudioMuted = false;
  bool ClipboardText = false;
  std::function<void(const Bytes&)> Clipboard;
  std::function<void()> ClipboardOffer;
  std::function<Status(uint64_t, const std::function<Status(const Bytes&)>&)> ClipboardSend;
  std::function<void(uint64_t, const Bytes&)> ClipboardResult;

  // May be opened: the rules of the native adapter, in order.
  bool valid() const;
};

using nativeState = uint32_t;
inline constexpr nativeState kNativeConnected = 1;
inline constexpr nativeState kNativeEndedUnavailable = 2;
inline constexpr nativeState kNativeFailed = 3;

struct nativeResizeOutcome {
  uint32_t kind = 0;
  uint64_t channelGeneration = 0, attemptID = 0, requestEpoch = 0;
  uint32_t requestedWidth = 0, requestedHeight = 0, observedWidth = 0, observedHeight = 0;
};

struct clipboardResult {
  uint64_t id = 0;
  Bytes value;
};

// What the adapter hands the engine for one Open: the queues the engine writes from its own
// threads and the callbacks it may call.
struct eventSink {
  uint64_t generation = 0;
  sync::BoundedQueue<nativeState> state{2};
  std::atomic<uint32_t> health{0};
  std::atomic<bool> localStop{false};
  std::atomic<bool> interrupted{false};
  sync::BoundedQueue<nativeFrame> frames{1};
  sync::BoundedQueue<CertificateRequest> certificates{1};
  std::optional<Context> credentialContext;
  std::function<Result<CredentialLease>(const Context&, const CredentialRequest&)> credential;
  std::function<Status(uint64_t, uint64_t)> credentialReply;
  std::mutex credentialMu;
  uint64_t credentialNext = 0;
  std::map<uint64_t, CredentialLease> credentialLeases;
  sync::BoundedQueue<uint32_t> display{1};
  sync::BoundedQueue<nativeResizeOutcome> resize{1};
  std::atomic<bool> resizeAvailable{false};
  sync::BoundedQueue<Bytes> clipboardData{1};
  sync::BoundedQueue<bool> clipboardOffers{1};
  sync::BoundedQueue<clipboardResult> clipboardResults{1};
  std::function<Status(uint64_t, const std::function<Status(const Bytes&)>&)> clipboardSend;
};

// One native input event of an automation action.
struct InputEvent {
  Time deadline;  // zero: none
  uint8_t Kind = 0;
  automation::Point Point, Delta;
  uint8_t Mask = 0, Button = 0;
  bool Down = false;
  uint8_t Axis = 0;
  int32_t Rotation = 0, Steps = 0;
  uint16_t Code = 0;
  bool Extended = false, Make = false;
  std::string Text;
  std::vector<InputEvent> TextFallback;
  uint16_t Locks = 0;
};

// The presented canvas: BGRA pixels with their identity. The engine fills the trace fields of
// `diagnostic`; its CanvasOrdinal, Epoch, Source, CanvasGeneration and ConnectionGeneration
// identify the presentation.
struct rawSnapshot {
  taskdiagnostics::Fields diagnostic;
  Bytes bgra;
  uint32_t width = 0, height = 0;
  uint64_t stride = 0;
  uint64_t connection = 0, canvas = 0, source = 0, canvasID = 0, presented = 0, capture = 0;
  Time capturedAt;
};

// The running engine, and its optional operations (each reached by asking Offers first).
class nativeRunner {
 public:
  enum class Op {
    kReplyCertificate, kResize, kSubmitClipboard, kRequestClipboard, kOfferClipboard, kRequestClipboardTransfer, kCancelClipboardRequest,
    kAudio, kSendRemoteKey,
    kAutomation,  // all six automation operations
  };
  virtual ~nativeRunner() = default;
  // Fires when the engine has ended.
  virtual sync::Signal& Done() = 0;
  // The final error, none for a clean end.
  virtual std::optional<Error> Result() = 0;
  virtual Status Stop() = 0;

  virtual bool Offers(Op) const { return false; }
  virtual Status ReplyCertificate(uint64_t token, bool accepted);
  virtual Status Resize(uint32_t width, uint32_t height);
  virtual Status SubmitClipboard(const Bytes& text);
  virtual Status RequestClipboard();
  virtual Status OfferClipboard(uint64_t id);
  virtual Status RequestClipboardTransfer(uint64_t id);
  virtual Status CancelClipboardRequest(uint64_t id);
  virtual std::pair<bool, bool> AudioState();
  virtual Status SetAudioEnabled(bool enabled);
  virtual Status SendRemoteKey(const std::string& key, const std::vector<std::string>& modifiers);

  // Automation: one epoch of input per automation session.
  virtual std::pair<uint64_t, std::optional<Error>> automationBegin(const Context& ctx, uint64_t connection);
  virtual Status automationEnd(const Context& ctx, uint64_t epoch, uint64_t through);
  virtual Status automationFence(const Context& ctx, uint64_t epoch, uint64_t through, uint32_t timeout_ms);
  virtual std::pair<uint64_t, std::optional<Error>> automationInput(const InputEvent& event, const automation::Generation& generation, uint64_t epoch,
                                                                    bool release);
  virtual std::pair<uint64_t, std::optional<Error>> automationRevoke(const Context& ctx, uint64_t epoch);
  virtual std::pair<rawSnapshot, std::optional<Error>> automationSnapshot(uint64_t connection);
};

// The payload of an engine's connection failure.
struct nativeFailure {
  engine::RDPFailureDiagnostic Diagnostic;
};

// How an engine starts; the default answers "automation unavailable".
using NativeStart = std::function<kiv::Result<std::shared_ptr<nativeRunner>>(const Config&, const std::shared_ptr<eventSink>&)>;
// Tests only: install a scripted engine (none restores the default).
void SetNativeStartForTesting(NativeStart start);

class CanvasCapability {
 public:
  virtual ~CanvasCapability() = default;
  virtual void kivsessionCanvasCapability() = 0;
};

class CanvasCapabilitySource {
 public:
  virtual ~CanvasCapabilitySource() = default;
  virtual std::shared_ptr<kivsession::CanvasCapability> CanvasCapability() = 0;
};

class AudioPlayback {
 public:
  virtual ~AudioPlayback() = default;
  virtual std::pair<bool, bool> AudioState() = 0;
  virtual Status SetAudioEnabled(bool enabled) = 0;
};

class RemoteKeyboard {
 public:
  virtual ~RemoteKeyboard() = default;
  virtual Status SendRemoteKey(const std::string& key, const std::vector<std::string>& modifiers) = 0;
};

// The clipboard channel of a live handle.
class clipboardChannel {
 public:
  virtual ~clipboardChannel() = default;
  virtual Status OfferClipboard(uint64_t id) = 0;
  virtual Status RequestClipboardTransfer(uint64_t id) = 0;
  virtual Status CancelClipboardRequest(uint64_t id) = 0;
};

// The handle of a connected native session.
class NativeHandle final : public engine::Handle,
                           public CanvasCapabilitySource,
                           public AudioPlayback,
                           public RemoteKeyboard,
                           public clipboardChannel,
                           public std::enable_shared_from_this<NativeHandle> {
 public:
  NativeHandle(std::shared_ptr<nativeRunner> runner, std::shared_ptr<eventSink> sink) : runner_(std::move(runner)), sink_(std::move(sink)) {}

  engine::Capabilities Capabilities() override;
  Status Close() override;
  std::shared_ptr<engine::OutcomeQueue> Done() override;
  engine::Surface Surface() override { return std::string(engine::kSurfaceCanvas); }
  std::shared_ptr<kivsession::CanvasCapability> CanvasCapability() override;
  Status Resize(uint32_t width, uint32_t height);
  Status SubmitClipboard(const Bytes& text);
  Status RequestClipboard();
  Status OfferClipboard(uint64_t id) override;
  Status RequestClipboardTransfer(uint64_t id) override;
  Status CancelClipboardRequest(uint64_t id) override;
  std::pair<bool, bool> AudioState() override;
  Status SetAudioEnabled(bool enabled) override;
  Status SendRemoteKey(const std::string& key, const std::vector<std::string>& modifiers) override;
  // While the engine offers automation and has not ended.
  std::shared_ptr<automation::Target> AutomationTarget();

 private:
  std::shared_ptr<nativeRunner> runner_;
  std::shared_ptr<eventSink> sink_;
  std::once_flag once_, doneOnce_;
  Status closeErr_;
  std::shared_ptr<engine::OutcomeQueue> done_;
};

// Given any handle: its canvas capability when it has one.
std::pair<std::shared_ptr<CanvasCapability>, bool> CanvasCapabilityFor(const std::shared_ptr<engine::Handle>& handle);

class Engine final : public engine::SessionEngine {
 public:
  explicit Engine(kivsession::Config config) : Config(std::move(config)) {}
  kiv::Result<std::shared_ptr<engine::Handle>> Open(const kiv::Context& ctx) override;

  kivsession::Config Config;
};

// An engine for a valid configuration, else "automation action invalid".
kiv::Result<std::shared_ptr<Engine>> New(Config config);

// The outcome an engine's error maps to.
engine::Outcome OpenErrorOutcome(const std::optional<Error>& err);

}  // namespace kiv::clients::kivsession

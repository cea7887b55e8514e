// The authority of one web document: its identity and generations, its own Ed25519 key with which
// every reply and event delivered into its page is signed, and whether it is still current.
// Revoking the document cancels its context, advances its lifetime frontier, closes its
// presentation binding and wipes its key.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "base/bytes/bytes.h"
#include "base/context/context.h"
#include "base/crypto/crypto.h"
#include "base/error/error.h"
#include "base/secret/secret.h"
#include "base/sync/rwlock.h"
#include "clients/contract/desktopconnectv2/delivery.h"
#include "clients/currentstate/frontier.h"
#include "clients/hostlayout/binding.h"
#include "clients/nativeconnect/catalog.h"
#include "clients/nativeconnect/companion.h"
#include "clients/nativeconnect/presentation.h"
#include "clients/nativeconnect/settlement.h"

namespace kiv::clients::uiprocessor {

const Error& ErrInvalidNativeProductDocument();         // "invalid native product document"
const Error& ErrInvalidAndroidNativeProductDocument();  // "invalid Android native product document"
const Error& ErrInvalidNativeProductDocumentURL();      // "invalid native product document URL"
const Error& ErrNativeContextIdentityUnavailable();     // "native context identity unavailable"
const Error& ErrNativeDocumentKeyUnavailable();         // "native document key unavailable"
const Error& ErrNativeDocumentAuthorityRevoked();       // "native document authority revoked"
const Error& ErrSubscriptionGenerationUnavailable();    // "subscription generation unavailable"
const Error& ErrNativeSignedReplyUnavailable();         // "native signed reply unavailable"
const Error& ErrNativeSignedV3ReplyUnavailable();       // "native signed v3 reply unavailable"

using nativeconnect::NativeDocumentIdentity;
using nativeconnect::NativeReplyFields;
using nativeconnect::NativeReplySigner;

// The largest subscription or control generation a page can hold exactly (2^53 - 1).
inline constexpr std::uint64_t kMaxPageGeneration = 9'007'199'254'740'991ULL;

// What the processor needs of a window-shell window: its id, its name and its native handle
// (absent while it has none). The composition adapts the shell's window to it when it binds the
// processor's methods.
class DocumentWindow {
 public:
  virtual ~DocumentWindow() = default;
  virtual std::uint64_t ID() const = 0;
  virtual std::string Name() const = 0;
  virtual void* NativeWindow() const = 0;
  // The window as the presentation sources bind it; none where the window has no such part.
  virtual nativeconnect::PresentationWindow* Presentation() const { return nullptr; }
};

// The calling window of a bound method's call context.
Context WithCallingWindow(const Context& parent, std::shared_ptr<DocumentWindow> window);
std::shared_ptr<DocumentWindow> CallingWindow(const Context& ctx);

class NativeDocument;
class Processor;
class DocumentRetirement;

struct NativeDocumentOptions {
  std::function<void(NativeDocument&)> OnCoreReady;
  // When present the document gets a layout checkpoint binding under SessionLineage.
  hostlayout::Owner* LayoutOwner = nullptr;
  std::uint64_t SessionLineage = 0;
  std::uint64_t LifecycleGeneration = 0;
  std::string ContextID;
  std::uint64_t ProcessGeneration = 0;
  std::uint64_t ContextGeneration = 0;
  std::uint64_t SubscriptionGeneration = 0;
  std::string DocumentURL;
};

// A message encoder of the v2 signers: (payload, fields) → the message to sign.
using MessageEncoder = std::function<Result<Bytes>(ByteView payload, const NativeReplyFields& fields)>;

class NativeDocument;

// A read hold of a document taken for a native stage; copies share the hold, which is released
// once whichever copy releases it. The zero value holds nothing.
class NativeStageDocumentReadLock {
 public:
  NativeStageDocumentReadLock() = default;
  void Release() const;

 private:
  friend class NativeDocument;
  struct nativeStageReader {
    std::shared_ptr<NativeDocument> document;
    std::atomic<bool> released{false};
  };
  std::shared_ptr<nativeStageReader> state;
};

class NativeDocument : public std::enable_shared_from_this<NativeDocument> {
 public:
  struct Key {};
  NativeDocument(Key, std::shared_ptr<DocumentWindow> window, const NativeDocumentOptions& options);
  ~NativeDocument();
  NativeDocument(const NativeDocument&) = delete;
  NativeDocument& operator=(const NativeDocument&) = delete;

  // The document's own context, cancelled by revocation and retirement.
  kiv::Context Context() const;
  bool Current() const;
  // Runs fn under a read hold while the document is current.
  Status Commit(const std::function<Status()>& fn);
  void Revoke();
  Result<std::string> PublicKeyBase64();
  NativeDocumentIdentity TransportIdentity() const;
  std::uint64_t CurrentSubscriptionGeneration() const { return currentSub.load(); }
  Result<std::uint64_t> advanceSubscriptionGeneration();

  NativeReplySigner Signer();
  NativeReplySigner SignerV2ForCatalog(const nativeconnect::NativeCatalog* catalog);
  NativeReplySigner SignerV3();
  Result<std::string> sign(ByteView payload, const NativeReplyFields& fields);
  Result<std::string> signV2(ByteView payload, const MessageEncoder& encoder, const NativeReplyFields& fields);
  Result<std::string> signV3(ByteView payload, const NativeReplyFields& fields);

  std::shared_ptr<nativeconnect::PresentationBinding> PresentationBinding() const;
  // Kept by the processor after it binds the document's window.
  void SetPresentationBinding(std::shared_ptr<nativeconnect::PresentationBinding> binding);
  std::optional<currentstate::Stamp> LifetimeCurrentnessStamp() const;
  const std::shared_ptr<currentstate::Frontier>& LifetimeFrontier() const { return lifetimeCurrentness; }
  std::pair<NativeStageDocumentReadLock, bool> TryReadLockForNativeStage();
  bool currentLifetimeAtoms() const;
  std::uint64_t SessionLineage() const { return sessionLineage; }
  const std::shared_ptr<hostlayout::LayoutCheckpointBinding>& LayoutCheckpoint() const { return layoutCheckpoint; }
  void markCoreReady();
  void releaseRead();
  void deny();
  // Standard base64 of the key's signature of the bootstrap's key-check message at `version`,
  // by which the page accepts the public key it imported.
  Result<std::string> KeyCheckSignatureBase64(std::uint16_t version);
  // Whether the private key is still held (it is wiped by revocation and retirement).
  bool KeyHeld();

  const std::uint64_t WindowID;
  const std::string WindowName;
  const std::string ContextID;
  const std::uint64_t ProcessGeneration;
  const std::uint64_t ContextGeneration;
  const std::uint64_t SubscriptionGeneration;
  const std::string DocumentURL;
  void* const NativeWindow;

 private:
  friend Result<std::shared_ptr<NativeDocument>> newNativeDocumentForTarget(std::shared_ptr<DocumentWindow>,
                                                                           std::string_view,
                                                                           const NativeDocumentOptions&);
  friend class Processor;
  friend class DocumentRetirement;

  Result<std::string> SignWith(ByteView payload, const NativeReplyFields& fields, std::uint16_t version,
                               const MessageEncoder* encoder);
  void WipeKeyLocked();
  std::shared_ptr<DocumentRetirement> AttachedRetirement() const { return retirement.load(); }

  std::function<void(NativeDocument&)> onCoreReady;
  std::shared_ptr<hostlayout::LayoutCheckpointBinding> layoutCheckpoint;  // set at creation only
  std::uint64_t sessionLineage = 0;
  std::shared_ptr<currentstate::Frontier> lifetimeCurrentness;
  std::mutex retirementMu;
  Processor* processor = nullptr;  // guarded by retirementMu
  std::atomic<std::shared_ptr<DocumentRetirement>> retirement;
  mutable std::mutex binding_mu_;
  std::shared_ptr<nativeconnect::PresentationBinding> presentationBinding;  // guarded by binding_mu_
  std::optional<kiv::Context> ctx;
  std::optional<Canceler> cancel;
  sync::RwLock mu;
  std::atomic<bool> alive{true};
  std::atomic<std::uint64_t> currentSub{0};
  // The document's key, checked once at creation; each reply's signature is the signature alone.
  crypto::Ed25519Signer signing_key_;  // guarded by mu
};

// Creation: target "", "ios" or "android". Registers the document nowhere.
Result<std::shared_ptr<NativeDocument>> newNativeDocumentForTarget(std::shared_ptr<DocumentWindow> window,
                                                                  std::string_view target,
                                                                  const NativeDocumentOptions& options);

}  // namespace kiv::clients::uiprocessor

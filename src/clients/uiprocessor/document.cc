#include "clients/uiprocessor/document.h"

#include <optional>
#include <utility>

#include "base/crypto/crypto.h"
#include "base/encoding/encoding.h"
#include "base/json/json.h"
#include "clients/contract/clientconnectv3/signing.h"
#include "clients/nativeconnect/bootstrap.h"
#include "clients/nativeconnect/origins.h"
#include "clients/uiprocessor/retirement.h"

namespace kiv::clients::uiprocessor {

KIV_DEFINE_SENTINEL(ErrInvalidNativeProductDocument, "invalid native product document")
KIV_DEFINE_SENTINEL(ErrInvalidAndroidNativeProductDocument, "invalid Android native product document")
KIV_DEFINE_SENTINEL(ErrInvalidNativeProductDocumentURL, "invalid native product document URL")
KIV_DEFINE_SENTINEL(ErrNativeContextIdentityUnavailable, "native context identity unavailable")
KIV_DEFINE_SENTINEL(ErrNativeDocumentKeyUnavailable, "native document key unavailable")
KIV_DEFINE_SENTINEL(ErrNativeDocumentAuthorityRevoked, "native document authority revoked")
KIV_DEFINE_SENTINEL(ErrSubscriptionGenerationUnavailable, "subscription generation unavailable")
KIV_DEFINE_SENTINEL(ErrNativeSignedReplyUnavailable, "native signed reply unavailable")
KIV_DEFINE_SENTINEL(ErrNativeSignedV3ReplyUnavailable, "native signed v3 reply unavailable")

namespace dc2 = contract::desktopconnectv2;
namespace cc3 = contract::clientconnectv3;

namespace {

// The signed delivery's JSON carrier, written straight into its text: the members of
// `DesktopSignedDelivery` in its record's order, each as encoding that record writes it. The
// digest and the two base64 texts need no escaping, so they are written as they are.
std::string CarrierText(const dc2::DesktopDeliveryFields& f, ByteView payload, std::string_view digest_hex,
                        ByteView signature) {
  const json::WriteOptions options{};
  std::string out;
  out.reserve(400 + f.ContextID.size() + f.DeliveryID.size() + f.Command.size() + f.Method.size() +
              f.RequestNonce.size() + f.ReadNonce.size() + f.Topic.size() + (payload.size() + 2) / 3 * 4);
  const auto name = [&](std::string_view member) {
    out += out.empty() ? "{\"" : ",\"";
    out += member;
    out += "\":";
  };
  const auto text = [&](std::string_view member, std::string_view value) {
    name(member);
    json::AppendString(out, value, options);
  };
  const auto number = [&](std::string_view member, std::uint64_t value) {
    name(member);
    out += std::to_string(value);
  };
  const auto raw = [&](std::string_view member, std::string_view value) {
    name(member);
    out += '"';
    out += value;
    out += '"';
  };
  text("direction", f.Direction);
  text("contextId", f.ContextID);
  number("processGeneration", f.ProcessGeneration);
  number("contextGeneration", f.ContextGeneration);
  number("subscriptionGeneration", f.SubscriptionGeneration);
  text("endpoint", f.Endpoint);
  text("topic", f.Topic);
  number("topicSequence", f.TopicSequence);
  text("deliveryId", f.DeliveryID);
  text("command", f.Command);
  text("method", f.Method);
  text("requestNonce", f.RequestNonce);
  text("readNonce", f.ReadNonce);
  number("payloadLength", payload.size());
  raw("payloadSha256", digest_hex);
  raw("payloadBase64", encoding::Base64Encode(payload));
  raw("signatureBase64", encoding::Base64Encode(signature));
  out += '}';
  return out;
}

const char kCallingWindowKey = 0;

// Waits for a read hold; the document's locks are never abandoned, so the background context
// never ends the wait.
void LockShared(sync::RwLock& mu) { (void)mu.LockShared(kiv::Context::Background()); }

}  // namespace

Context WithCallingWindow(const Context& parent, std::shared_ptr<DocumentWindow> window) {
  return WithValue(parent, &kCallingWindowKey, std::static_pointer_cast<void>(std::move(window)));
}

std::shared_ptr<DocumentWindow> CallingWindow(const Context& ctx) {
  return std::static_pointer_cast<DocumentWindow>(ctx.Value(&kCallingWindowKey));
}

void NativeStageDocumentReadLock::Release() const {
  if (!state) return;
  bool expected = false;
  if (state->released.compare_exchange_strong(expected, true)) state->document->releaseRead();
}

NativeDocument::NativeDocument(Key, std::shared_ptr<DocumentWindow> window, const NativeDocumentOptions& options)
    : WindowID(window->ID()),
      WindowName(window->Name()),
      ContextID(options.ContextID),
      ProcessGeneration(options.ProcessGeneration),
      ContextGeneration(options.ContextGeneration),
      SubscriptionGeneration(options.SubscriptionGeneration),
      DocumentURL(options.DocumentURL),
      NativeWindow(window->NativeWindow()),
      onCoreReady(options.OnCoreReady),
      sessionLineage(options.SessionLineage) {}

NativeDocument::~NativeDocument() { signing_key_.Wipe(); }

Result<std::shared_ptr<NativeDocument>> newNativeDocumentForTarget(std::shared_ptr<DocumentWindow> window,
                                                                  std::string_view target,
                                                                  const NativeDocumentOptions& options) {
  const bool android = target == "android";
  if (!window || window->ID() == 0 || window->Name().empty() || (!android && window->NativeWindow() == nullptr) ||
      options.ProcessGeneration == 0 || options.ContextGeneration == 0 || options.SubscriptionGeneration == 0) {
    return Fail(ErrInvalidNativeProductDocument());
  }
  NativeDocumentOptions o = options;
  if (android) {
    auto row = nativeconnect::ProductOriginForTarget("android");
    if (!row || o.DocumentURL != row->DocumentURL) return Fail(ErrInvalidAndroidNativeProductDocument());
  }
  if (o.DocumentURL.empty()) {
    auto row = nativeconnect::ProductOriginForTarget("darwin");
    if (!row) return Fail(ErrInvalidNativeProductDocumentURL());
    o.DocumentURL = row->DocumentURL;
  }
  if (!nativeconnect::ProductOriginForDocumentURL(o.DocumentURL)) return Fail(ErrInvalidNativeProductDocumentURL());
  if (o.ContextID.empty()) {
    const Bytes id = crypto::RandomBytes(16);
    if (id.size() != 16) return Fail(ErrNativeContextIdentityUnavailable());
    o.ContextID = "desktop-" + encoding::HexEncode(id);
  }
  crypto::Ed25519KeyPair pair = crypto::Ed25519Generate();
  if (pair.secret_key.size() != crypto::kEd25519SecretKeySize) return Fail(ErrNativeDocumentKeyUnavailable());
  Result<crypto::Ed25519Signer> key = crypto::Ed25519Signer::New(pair.secret_key);
  pair.secret_key.Wipe();
  if (!key) return Fail(ErrNativeDocumentKeyUnavailable());

  auto doc = std::make_shared<NativeDocument>(NativeDocument::Key{}, window, o);
  auto [ctx, cancel] = WithCancel(kiv::Context::Background());
  doc->ctx.emplace(ctx);
  doc->cancel.emplace(std::move(cancel));
  doc->lifetimeCurrentness = currentstate::NewFrontier();
  doc->currentSub.store(o.SubscriptionGeneration);
  doc->signing_key_ = std::move(*key);
  if (o.LayoutOwner) {
    std::weak_ptr<NativeDocument> weak = doc;
    auto binding = hostlayout::LayoutCheckpointBinding::New(
        o.LayoutOwner, hostlayout::Document{o.SessionLineage, o.ContextGeneration},
        [weak] {
          auto d = weak.lock();
          return d && d->Current();
        },
        [weak](const std::function<Status()>& fn) -> Status {
          auto d = weak.lock();
          if (!d) return Fail(ErrNativeDocumentAuthorityRevoked());
          return d->Commit(fn);
        });
    if (!binding) {
      doc->Revoke();
      return Fail(binding.error());
    }
    doc->layoutCheckpoint = std::move(*binding);
  }
  return doc;
}

kiv::Context NativeDocument::Context() const { return ctx ? *ctx : kiv::Context::Background(); }

bool NativeDocument::currentLifetimeAtoms() const { return alive.load() && !(ctx && ctx->Done()); }

bool NativeDocument::Current() const {
  if (!alive.load() || !ctx || ctx->Done()) return false;
  auto binding = PresentationBinding();
  return !binding || binding->LifetimeCurrent();
}

std::shared_ptr<nativeconnect::PresentationBinding> NativeDocument::PresentationBinding() const {
  std::lock_guard lock(binding_mu_);
  return presentationBinding;
}

void NativeDocument::SetPresentationBinding(std::shared_ptr<nativeconnect::PresentationBinding> binding) {
  std::lock_guard lock(binding_mu_);
  presentationBinding = std::move(binding);
}

void NativeDocument::releaseRead() {
  mu.UnlockShared();
  if (auto r = AttachedRetirement()) r->notify();
}

Status NativeDocument::Commit(const std::function<Status()>& fn) {
  if (!fn) return Fail(ErrNativeDocumentAuthorityRevoked());
  LockShared(mu);
  Status result = Current() ? fn() : Fail(ErrNativeDocumentAuthorityRevoked());
  releaseRead();
  return result;
}

Result<std::string> NativeDocument::PublicKeyBase64() {
  LockShared(mu);
  Result<std::string> out = Fail(ErrNativeDocumentAuthorityRevoked());
  if (Current() && !signing_key_.Empty()) {
    const crypto::Ed25519PublicKey& key = signing_key_.PublicKey();
    out = encoding::Base64Encode(ByteView(key.data(), key.size()));
  }
  releaseRead();
  return out;
}

Result<std::string> NativeDocument::KeyCheckSignatureBase64(std::uint16_t version) {
  LockShared(mu);
  Result<std::string> out = Fail(ErrNativeDocumentAuthorityRevoked());
  if (Current() && !signing_key_.Empty()) {
    auto signature = signing_key_.Sign(nativeconnect::KeyCheckMessage(version));
    out = signature ? Result<std::string>(encoding::Base64Encode(ByteView(signature->data(), signature->size())))
                    : Result<std::string>(Fail(signature.error()));
  }
  releaseRead();
  return out;
}

bool NativeDocument::KeyHeld() {
  LockShared(mu);
  const bool held = !signing_key_.Empty();
  releaseRead();
  return held;
}

NativeDocumentIdentity NativeDocument::TransportIdentity() const {
  return NativeDocumentIdentity{WindowID,   WindowName,        DocumentURL, ContextID, ProcessGeneration,
                                ContextGeneration, SubscriptionGeneration};
}

Result<std::uint64_t> NativeDocument::advanceSubscriptionGeneration() {
  for (;;) {
    std::uint64_t cur = currentSub.load();
    if (cur == 0 || cur >= kMaxPageGeneration || !Current()) return Fail(ErrSubscriptionGenerationUnavailable());
    if (currentSub.compare_exchange_weak(cur, cur + 1)) return cur + 1;
  }
}

Result<std::string> NativeDocument::SignWith(ByteView payload, const NativeReplyFields& in, std::uint16_t version,
                                             const MessageEncoder* encoder) {
  LockShared(mu);
  struct Release {
    NativeDocument* d;
    ~Release() { d->releaseRead(); }
  } release{this};
  if (!Current() || signing_key_.Empty()) return Fail(ErrNativeDocumentAuthorityRevoked());
  // The message and the carrier carry the document's current subscription generation; the
  // caller's fields are copied only when theirs differs.
  const std::uint64_t subscription = currentSub.load();
  std::optional<NativeReplyFields> adjusted;
  if (in.SubscriptionGeneration != subscription) {
    adjusted.emplace(in);
    adjusted->SubscriptionGeneration = subscription;
  }
  const NativeReplyFields& fields = adjusted ? *adjusted : in;
  crypto::Ed25519Signature signature{};
  // The v3 message carries the payload's digest already; the carrier takes the same one.
  std::string digest_hex;
  if (version == 3) {
    auto message = cc3::EncodeSigningMessage(payload, fields, &digest_hex);
    if (!message) return Fail(message.error());
    auto s = signing_key_.Sign(*message);
    if (!s) return Fail(cc3::ErrInvalidPrivateKey().Because(s.error()));
    signature = *s;
  } else {
    auto message = (*encoder)(payload, fields);
    if (!message) return Fail(message.error());
    auto s = signing_key_.Sign(*message);
    if (!s) return Fail(s.error());
    signature = *s;
  }
  if (digest_hex.empty()) {
    const crypto::Sha256Digest digest = crypto::Sha256(payload);
    digest_hex = encoding::HexEncode(ByteView(digest.data(), digest.size()));
  }
  return CarrierText(fields, payload, digest_hex, ByteView(signature.data(), signature.size()));
}

Result<std::string> NativeDocument::signV2(ByteView payload, const MessageEncoder& encoder,
                                           const NativeReplyFields& fields) {
  return SignWith(payload, fields, 2, &encoder);
}

Result<std::string> NativeDocument::signV3(ByteView payload, const NativeReplyFields& fields) {
  return SignWith(payload, fields, 3, nullptr);
}

Result<std::string> NativeDocument::sign(ByteView payload, const NativeReplyFields& fields) {
  static const MessageEncoder plain = [](ByteView p, const NativeReplyFields& f) {
    return dc2::EncodeSigningMessage(p, f);
  };
  return signV2(payload, plain, fields);
}

NativeReplySigner NativeDocument::Signer() {
  std::weak_ptr<NativeDocument> self = weak_from_this();
  return [self](const NativeReplyFields& fields, ByteView payload) -> Result<std::string> {
    auto doc = self.lock();
    if (!doc) return Fail(ErrNativeDocumentAuthorityRevoked());
    return doc->sign(payload, fields);
  };
}

NativeReplySigner NativeDocument::SignerV2ForCatalog(const nativeconnect::NativeCatalog* catalog) {
  std::vector<dc2::Method> methods;
  if (catalog && catalog->Version() == 2) {
    for (const auto& m : catalog->Methods()) methods.push_back(dc2::Method{m.ID, m.Name, m.Command, m.Operation});
  }
  std::weak_ptr<NativeDocument> self = weak_from_this();
  MessageEncoder encoder = [methods = std::move(methods)](ByteView p, const NativeReplyFields& f) {
    return dc2::EncodeReplySigningMessageForCatalog(p, methods, f);
  };
  return [self, encoder](const NativeReplyFields& fields, ByteView payload) -> Result<std::string> {
    auto doc = self.lock();
    if (!doc) return Fail(ErrNativeDocumentAuthorityRevoked());
    return doc->signV2(payload, encoder, fields);
  };
}

NativeReplySigner NativeDocument::SignerV3() {
  std::weak_ptr<NativeDocument> self = weak_from_this();
  return [self](const NativeReplyFields& fields, ByteView payload) -> Result<std::string> {
    auto doc = self.lock();
    if (!doc) return Fail(ErrNativeDocumentAuthorityRevoked());
    return doc->signV3(payload, fields);
  };
}

std::optional<currentstate::Stamp> NativeDocument::LifetimeCurrentnessStamp() const {
  if (!lifetimeCurrentness || !currentLifetimeAtoms()) return std::nullopt;
  auto stamp = lifetimeCurrentness->Capture();
  if (!stamp || !currentLifetimeAtoms()) return std::nullopt;
  return stamp;
}

std::pair<NativeStageDocumentReadLock, bool> NativeDocument::TryReadLockForNativeStage() {
  if (!mu.TryLockShared()) return {NativeStageDocumentReadLock{}, false};
  if (!currentLifetimeAtoms()) {
    releaseRead();
    return {NativeStageDocumentReadLock{}, false};
  }
  NativeStageDocumentReadLock lock;
  lock.state = std::make_shared<NativeStageDocumentReadLock::nativeStageReader>();
  lock.state->document = shared_from_this();
  return {lock, true};
}

void NativeDocument::deny() {
  currentstate::Change change = currentstate::BeginChange(lifetimeCurrentness);
  alive.store(false);
  if (cancel) (*cancel)();
  change.End();
}

void NativeDocument::WipeKeyLocked() { signing_key_.Wipe(); }

void NativeDocument::Revoke() {
  deny();
  if (layoutCheckpoint) layoutCheckpoint->Retire();
  if (auto binding = PresentationBinding()) binding->Close();
  (void)mu.Lock(kiv::Context::Background());
  WipeKeyLocked();
  mu.Unlock();
  if (auto r = AttachedRetirement()) r->notify();
}

void NativeDocument::markCoreReady() {
  if (layoutCheckpoint) layoutCheckpoint->MarkCoreReady();
  if (Current() && onCoreReady) onCoreReady(*this);
}

}  // namespace kiv::clients::uiprocessor

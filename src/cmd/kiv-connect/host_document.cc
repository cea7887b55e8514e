#include "cmd/kiv-connect/host_document.h"

#include <algorithm>
#include <utility>

#include "base/crypto/crypto.h"
#include "base/encoding/encoding.h"
#include "clients/nativeconnect/origins.h"

namespace kiv::cmd::kivconnect {

namespace nc = clients::nativeconnect;

KIV_DEFINE_SENTINEL(ErrInvalidNativeProductDocument, "invalid native product document")
KIV_DEFINE_SENTINEL(ErrInvalidNativeProductDocumentURL, "invalid native product document URL")
KIV_DEFINE_SENTINEL(ErrNativeDocumentKeyUnavailable, "native document key unavailable")
KIV_DEFINE_SENTINEL(ErrNativeDocumentAuthorityRevoked, "native document authority revoked")

Result<std::shared_ptr<HostDocument>> HostDocument::New(const HostWindowRef& window, HostDocumentOptions options) {
  if (window.id == 0 || window.name.empty() || window.native_window == 0 || options.process_generation == 0 ||
      options.context_generation == 0 || options.subscription_generation == 0) {
    return Fail(ErrInvalidNativeProductDocument());
  }
  if (!nc::ProductOriginForDocumentURL(options.document_url)) return Fail(ErrInvalidNativeProductDocumentURL());
  crypto::Ed25519KeyPair key = crypto::Ed25519Generate();
  auto signer = nc::PreparedReplySigner::New(key.secret_key, 2);
  if (!signer) return Fail(ErrNativeDocumentKeyUnavailable());
  return std::shared_ptr<HostDocument>(
      new HostDocument(window, std::move(options), std::move(*signer), WithCancel(Context::Background())));
}

HostDocument::HostDocument(HostWindowRef window, HostDocumentOptions options,
                           std::shared_ptr<nc::PreparedReplySigner> signer, std::pair<Context, Canceler> ctx)
    : window_(std::move(window)),
      options_(std::move(options)),
      signer_(std::move(signer)),
      ctx_(std::move(ctx.first)),
      cancel_(std::move(ctx.second)) {}

bool HostDocument::Current() const { return !revoked_.load() && !ctx_.Done(); }

void HostDocument::Revoke() {
  if (revoked_.exchange(true)) return;
  signer_->Wipe();
  cancel_();
}

Result<std::string> HostDocument::PublicKeyBase64() const {
  if (!Current()) return Fail(ErrNativeDocumentAuthorityRevoked());
  const auto& key = signer_->PublicKey();
  return encoding::Base64Encode(ByteView(key.data(), key.size()));
}

Result<std::string> HostDocument::KeyCheckSignature() const {
  if (!Current()) return Fail(ErrNativeDocumentAuthorityRevoked());
  return signer_->KeyCheckSignature();
}

nc::NativeReplySigner HostDocument::Signer(std::vector<clients::contract::desktopconnectv2::Method> methods) const {
  // The transport keeps the signer until its last reply is settled; a revoked document's key is
  // wiped, so it signs nothing more.
  return [signer = signer_, methods = std::move(methods)](
             const nc::NativeReplyFields& fields, ByteView reply) -> Result<std::string> {
    const bool listed = std::any_of(methods.begin(), methods.end(), [&](const auto& m) {
      return m.Command == fields.Command && m.Name == fields.Method;
    });
    if (!listed) return Fail(ErrNativeDocumentAuthorityRevoked());
    return signer->Sign(fields, reply);
  };
}

nc::NativeDocumentIdentity HostDocument::Identity() const {
  return {window_.id,
          window_.name,
          options_.document_url,
          options_.context_id,
          options_.process_generation,
          options_.context_generation,
          options_.subscription_generation};
}

}  // namespace kiv::cmd::kivconnect

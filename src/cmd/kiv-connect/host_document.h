// The host manager page's document authority: one per page load of the host manager window. It
// holds the document's Ed25519 key (its reply signer signs every reply the transport delivers to
// that page), a cancellable context of its own and the window it was made for; revoking it ends
// the context, stops signing and wipes the key.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "base/context/context.h"
#include "base/error/error.h"
#include "clients/nativeconnect/companion.h"
#include "clients/nativeconnect/reply_signer.h"
#include "clients/nativeconnect/settlement.h"
#include "clients/contract/desktopconnectv2/method.h"

namespace kiv::cmd::kivconnect {

const Error& ErrInvalidNativeProductDocument();     // "invalid native product document"
const Error& ErrInvalidNativeProductDocumentURL();  // "invalid native product document URL"
const Error& ErrNativeDocumentKeyUnavailable();     // "native document key unavailable"
const Error& ErrNativeDocumentAuthorityRevoked();   // "native document authority revoked"

// The window a document is made for.
struct HostWindowRef {
  std::uint64_t id = 0;
  std::string name;
  std::uint64_t native_window = 0;  // the native window handle, 0 before it exists
};

struct HostDocumentOptions {
  std::string context_id;
  std::uint64_t process_generation = 0;
  std::uint64_t context_generation = 0;
  std::uint64_t subscription_generation = 0;
  std::string document_url;  // a product origin's document URL
};

class HostDocument {
 public:
  // Needs a window with an id, a name and a native window, and non-zero generations ("invalid
  // native product document"); the URL must be a product origin's ("invalid native product
  // document URL").
  static Result<std::shared_ptr<HostDocument>> New(const HostWindowRef& window, HostDocumentOptions options);
  HostDocument(const HostDocument&) = delete;
  HostDocument& operator=(const HostDocument&) = delete;

  // Alive and its context not ended.
  bool Current() const;
  // Stops signing, wipes the key and ends the context; again does nothing.
  void Revoke();
  // Standard base64 of the 32-byte public key while current.
  Result<std::string> PublicKeyBase64() const;
  Result<std::string> KeyCheckSignature() const;
  // Signs replies of the listed methods while the document is current.
  clients::nativeconnect::NativeReplySigner Signer(std::vector<clients::contract::desktopconnectv2::Method> methods) const;

  const Context& context() const { return ctx_; }
  std::uint64_t WindowID() const { return window_.id; }
  std::uint64_t NativeWindow() const { return window_.native_window; }
  const HostDocumentOptions& options() const { return options_; }
  // The identity the transport hands the validators for this document.
  clients::nativeconnect::NativeDocumentIdentity Identity() const;

 private:
  HostDocument(HostWindowRef window, HostDocumentOptions options,
               std::shared_ptr<clients::nativeconnect::PreparedReplySigner> signer, std::pair<Context, Canceler> ctx);

  const HostWindowRef window_;
  const HostDocumentOptions options_;
  std::shared_ptr<clients::nativeconnect::PreparedReplySigner> signer_;
  Context ctx_;
  Canceler cancel_;
  std::atomic<bool> revoked_{false};
};

}  // namespace kiv::cmd::kivconnect

// The product web view's navigation policy and the pre-navigation document hook: before a
// product web view's first navigation the hook takes the document's identity, script and reply
// signer from its source, registers the document with the transport, attaches its native
// message entry and hands the shell the policy, the script and the message entry. The policy
// keeps the web view on its one document.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "base/error/error.h"
#include "clients/hostlayout/binding.h"
#include "clients/nativeconnect/origins.h"
#include "clients/nativeconnect/settlement.h"
#include "clients/nativeconnect/transport.h"
#include "clients/nativeconnect/window.h"

namespace kiv::clients::nativeconnect {

const Error& ErrMissingWindowsProductDocumentHook();  // "missing Windows product document hook"
const Error& ErrInvalidWindowsDocumentRoot();         // "invalid Windows document root"
const Error& ErrNativeBootstrapSize();                // "native bootstrap size"

// The navigation state of one product web view: fresh, started on the document's own first
// navigation, revoked on the first refused one, and never back.
class productNavigationPolicy {
 public:
  explicit productNavigationPolicy(ProductOrigin origin) : origin_(std::move(origin)) {}
  bool allow(std::string_view url, bool redirected, std::uint64_t navigation_id);

 private:
  std::mutex mu_;
  ProductOrigin origin_;
  std::uint64_t initial_ = 0;  // guarded by mu_
  bool started_ = false;       // guarded by mu_
  bool revoked_ = false;       // guarded by mu_
};

// What a document source hands the hook for one window.
struct DocumentSource {
  std::string ContextID;
  std::uint64_t ProcessGeneration = 0;
  std::uint64_t ContextGeneration = 0;
  std::uint64_t SubscriptionGeneration = 0;
  std::string DocumentURL;
  std::string Source;  // the bootstrap script
  NativeReplySigner Signer;
  std::function<void()> OnRevoke;       // runs when the document is given up
  std::function<void()> OnProcessLoss;  // not used by the hook
  // The document's layout checkpoint binding, for a source given a layout owner; not used by the
  // hook (its maker marks the core ready and retires it with the document).
  std::shared_ptr<hostlayout::LayoutCheckpointBinding> LayoutCheckpoint;
};

// What the shell installs for the product document of one web view.
struct WindowsDocumentHook {
  std::function<bool(std::string_view url, bool redirected, std::uint64_t navigation_id)> Navigate;
  std::string Source;
  std::function<void(std::string_view message, std::string_view document_url)> Message;
  std::function<void()> Invalidate;
};

using DocumentSourceFunction = std::function<Result<DocumentSource>(const std::shared_ptr<NativeWindow>&)>;
using PreNavigationHook = std::function<Result<WindowsDocumentHook>(const std::shared_ptr<NativeWindow>&)>;

// The hook for the product origin row `origin` ("windows" on Windows; "linux" where the shell runs
// WebKitGTK). A hook that fails leaves no registration, message entry or window listener behind
// and has run the source's OnRevoke once.
PreNavigationHook PreNavigationSourceHookForOrigin(ProductOrigin origin, std::shared_ptr<DravoTransport> transport,
                                                   DocumentSourceFunction source);
// The "windows" row's hook.
PreNavigationHook WindowsPreNavigationSourceHook(std::shared_ptr<DravoTransport> transport,
                                                 DocumentSourceFunction source);

}  // namespace kiv::clients::nativeconnect

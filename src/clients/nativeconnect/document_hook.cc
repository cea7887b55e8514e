#include "clients/nativeconnect/document_hook.h"

#include <utility>

namespace kiv::clients::nativeconnect {

KIV_DEFINE_SENTINEL(ErrMissingWindowsProductDocumentHook, "missing Windows product document hook")
KIV_DEFINE_SENTINEL(ErrInvalidWindowsDocumentRoot, "invalid Windows document root")
KIV_DEFINE_SENTINEL(ErrNativeBootstrapSize, "native bootstrap size")

bool productNavigationPolicy::allow(std::string_view url, bool redirected, std::uint64_t navigation_id) {
  std::lock_guard lock(mu_);
  if (revoked_) return false;
  if (!redirected) {
    if (!started_ && url == origin_.DocumentURL) {
      initial_ = navigation_id;
      started_ = true;
      return true;
    }
    if (started_ && navigation_id == initial_ && url != origin_.DocumentURL && origin_.MatchesDocumentURL(url)) {
      return true;
    }
  }
  revoked_ = true;
  return false;
}

PreNavigationHook PreNavigationSourceHookForOrigin(ProductOrigin origin, std::shared_ptr<DravoTransport> transport,
                                                   DocumentSourceFunction source) {
  return [origin = std::move(origin), transport = std::move(transport),
          source = std::move(source)](const std::shared_ptr<NativeWindow>& window) -> Result<WindowsDocumentHook> {
    if (!transport || !source || !window) return Fail(ErrMissingWindowsProductDocumentHook());
    auto got = source(window);
    if (!got) return Fail(got.error());
    DocumentSource src = std::move(*got);
    auto refuse = [&](const Error& err) -> Result<WindowsDocumentHook> {
      if (src.OnRevoke) src.OnRevoke();
      return Fail(err);
    };
    if (src.DocumentURL != origin.DocumentURL) return refuse(ErrInvalidWindowsDocumentRoot());
    if (src.Source.empty() || src.Source.size() > kMaxBootstrapBytes) return refuse(ErrNativeBootstrapSize());

    NativeDocumentIdentity identity{window->ID(),          window->Name(),         src.DocumentURL,
                                    src.ContextID,         src.ProcessGeneration,  src.ContextGeneration,
                                    src.SubscriptionGeneration};
    NativeWindow* const windows[] = {window.get()};
    auto registered = transport->registerNativeDocumentRecord(src.Signer, windows, identity);
    if (!registered) return refuse(registered.error());
    const NativeDocumentRegistration registration = *registered;

    const std::uint64_t ingress = registerNativeIngressForRegistration(transport, window, registration);
    std::vector<std::function<void()>> teardown;
    if (src.OnRevoke) teardown.push_back(src.OnRevoke);
    if (Status attached = transport->attachNativeHandleForRegistration(ingress, teardown, registration); !attached) {
      if (ingress != 0) unregisterNativeIngress(ingress);
      transport->revokeNativeRegistration(registration);
      return refuse(attached.error());
    }
    const std::weak_ptr<DravoTransport> weak = transport;
    auto revoke = [weak, registration] {
      if (auto t = weak.lock()) t->revokeNativeRegistration(registration);
    };
    // The closing handler goes with the document: a document that is replaced or revoked takes it
    // away, so a window whose documents come and go keeps one handler, not one per document.
    struct Subscription {
      std::mutex mu;
      std::function<void()> leave;
    };
    auto subscription = std::make_shared<Subscription>();
    subscription->leave = window->OnWindowClosing(revoke);
    auto policy = std::make_shared<productNavigationPolicy>(origin);

    WindowsDocumentHook hook;
    hook.Navigate = [policy](std::string_view url, bool redirected, std::uint64_t id) {
      return policy->allow(url, redirected, id);
    };
    hook.Source = std::move(src.Source);
    hook.Message = [ingress](std::string_view message, std::string_view document_url) {
      dispatchNativeIngress(ingress, message, document_url, true, false);
    };
    hook.Invalidate = [revoke, subscription] {
      revoke();
      std::function<void()> leave;
      {
        std::lock_guard lock(subscription->mu);
        leave = std::exchange(subscription->leave, nullptr);
      }
      if (leave) leave();
    };
    return hook;
  };
}

PreNavigationHook WindowsPreNavigationSourceHook(std::shared_ptr<DravoTransport> transport,
                                                 DocumentSourceFunction source) {
  auto origin = ProductOriginForTarget("windows");
  return PreNavigationSourceHookForOrigin(origin ? *origin : ProductOrigin{}, std::move(transport), std::move(source));
}

}  // namespace kiv::clients::nativeconnect

// The page of the composed desktop client as its tests drive it: the main window as the processor
// sees it, and one registered document whose commands go through the processor's Dispatch, each
// with a fresh request nonce, a mutation through its prepared intent.
#pragma once

#include <cstdint>
#include <functional>
#include <initializer_list>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/encoding/encoding.h"
#include "base/json/json.h"
#include "clients/contract/desktopconnectv3/catalog.h"
#include "clients/desktop/login_composition.h"
#include "clients/identity/owner.h"
#include "clients/uiprocessor/document.h"
#include "clients/uiprocessor/processor.h"
#include "cmd/desktop/composition.h"
#include "platform/dataprotection/dataprotection.h"
#include "platform/roots/roots.h"
#include "platform/secureinput/secureinput.h"

namespace kiv::cmd::desktop::testing {

// The product's sign-in identity sealing with the user key under `roots` (which outlives it), not
// the one every process of the user shares: a sealing fails while another process holds that
// key's lock. Recorded accounts carry `configured_tenant` when one is given.
inline clients::desktop::LoginIdentityFactory IdentityUnder(const platform::Roots& roots,
                                                           std::string configured_tenant = {}) {
  return [&roots, configured_tenant](std::string_view product_namespace, const std::string& dir,
                                     std::shared_ptr<clients::signin::AuthProvider> provider)
             -> Result<std::shared_ptr<clients::identity::LoginIdentity>> {
    clients::identity::OwnerOptions options;
    if (!configured_tenant.empty()) options.configured_tenant = configured_tenant;
    options.protection.emplace(roots);
    auto owner = clients::identity::NewIdentityOwner(product_namespace, dir, std::move(provider), std::move(options));
    if (!owner) return Fail(owner.error());
    return std::shared_ptr<clients::identity::LoginIdentity>(*owner);
  };
}

// Secure input that refuses every request.
struct NoControls final : platform::secureinput::SecureControls {
  Result<platform::secureinput::SecureResult> Request(const Context&, const platform::secureinput::SecureRequest&) override {
    return Fail(Error::New("none"));
  }
};

// The secure input dialog: the passphrase for every secret, or the given private key for a new SSH
// key.
struct PassphraseDialog final : platform::secureinput::SecureControls {
  explicit PassphraseDialog(std::string phrase) : passphrase(std::move(phrase)) {}
  Result<platform::secureinput::SecureResult> Request(const Context&,
                                                      const platform::secureinput::SecureRequest& request) override {
    platform::secureinput::SecureResult r;
    r.Confirmed = true;
    if (request.Kind == "credential.sshKey.create" && private_key) {
      const std::string key = private_key();
      r.PrivateKey = Bytes(AsBytes(key).begin(), AsBytes(key).end());
    } else {
      r.Secret = Bytes(AsBytes(passphrase).begin(), AsBytes(passphrase).end());
    }
    return r;
  }
  std::string passphrase;
  std::function<std::string()> private_key;
};

// The composition's system over `roots` and `custody`, with the sign-in identity under `roots`,
// serving `assets`, that records each clean-up step it begins as "<index> <name>" in `steps`.
inline DesktopSystem RecordingSystem(const platform::Roots& roots, clients::desktopstate::CustodyServices& custody,
                                     AssetFolder assets, std::vector<std::string>& steps) {
  DesktopSystem s;
  s.roots = &roots;
  s.custody = &custody;
  s.login.identity_factory = IdentityUnder(roots);
  s.assets = std::move(assets);
  s.begin_step = [&steps](std::string step, std::int64_t index) -> CleanupEnd {
    steps.push_back(std::to_string(index) + " " + step);
    return [](const Status&) {};
  };
  return s;
}

class MainWindow final : public clients::uiprocessor::DocumentWindow {
 public:
  std::uint64_t ID() const override { return 7; }
  std::string Name() const override { return "kiv-connect"; }
  void* NativeWindow() const override { return const_cast<int*>(&native_); }

 private:
  int native_ = 0;
};

inline const json::Value* Path(const json::Value& v, std::initializer_list<std::string_view> keys) {
  const json::Value* at = &v;
  for (std::string_view k : keys) {
    at = at->Find(k);
    if (at == nullptr) return nullptr;
  }
  return at;
}
inline std::string Show(const json::Value& v) { return json::Encode(v, {}); }
inline std::string Text(const json::Value* v) { return v && v->if_string() ? *v->if_string() : std::string("<none>"); }

// The main window's document, registered with the processor; answers the context of a call from it.
inline Result<Context> RegisterMainDocument(clients::uiprocessor::Processor& processor,
                                            const std::shared_ptr<MainWindow>& window, const std::string& document_url) {
  clients::uiprocessor::NativeDocumentOptions o;
  o.ContextID = "kiv-connect-login";
  o.ProcessGeneration = 1;
  o.ContextGeneration = 1;
  o.SubscriptionGeneration = 1;
  o.DocumentURL = document_url;
  auto document = clients::uiprocessor::newNativeDocumentForTarget(window, "", o);
  if (!document) return Fail(document.error());
  if (Status registered = processor.RegisterDocument(*document); !registered) return Fail(registered.error());
  return clients::uiprocessor::WithCallingWindow(Context::Background(), window);
}

class Page {
 public:
  // Registers the main window's document (context generation 1) and bootstraps it.
  Status Open(std::shared_ptr<clients::uiprocessor::Processor> processor, const std::string& document_url) {
    processor_ = std::move(processor);
    Result<Context> registered = RegisterMainDocument(*processor_, window_, document_url);
    if (!registered) return Fail(registered.error());
    ctx_ = *registered;
    auto boot = Dispatch("desktop.bootstrap", R"({"catalogDigest":")" +
                                                  clients::contract::desktopconnectv3::CatalogDigestForQualification(false) +
                                                  R"(","requestNonce":"n-boot"})");
    if (!boot) return Fail(boot.error());
    return Ok();
  }

  Result<json::Value> Dispatch(const std::string& command, const std::string& request) {
    const std::string wire = R"({"v":3,"messageType":"command","opId":"op-)" + command + R"(","command":")" + command +
                             R"(","request":)" + request + "}";
    Result<std::string> reply = processor_->Dispatch(ctx_, command, encoding::Base64Encode(AsBytes(wire)));
    if (!reply) return Fail(reply.error());
    return json::DecodeStrict(*reply, json::Limits(1 << 22, 64, {json::DepthRule::Scalars::kDoNotCount,
                                                               json::DepthRule::Root::kLevel1}));
  }
  std::string Nonce() { return "n-" + std::to_string(++nonces_); }

  // A command of the page that goes through a prepared intent: answers the command's reply.
  Result<json::Value> Mutate(const std::string& command, const std::string& action) {
    Result<json::Value> prepared = Dispatch(
        "desktop.intent.prepare", R"({"contextGeneration":1,"requestedCommand":")" + command + R"(","action":)" + action +
                                      R"(,"requestNonce":")" + Nonce() + "\"}");
    if (!prepared) return prepared;
    const json::Value* ref = Path(*prepared, {"result", "intentRef"});
    if (!ref || !ref->if_string()) return Fail(Error::New("no intent: " + Show(*prepared)));
    return Dispatch(command, R"({"contextGeneration":1,"intentRef":")" + *ref->if_string() + R"(","action":)" + action +
                                 R"(,"requestNonce":")" + Nonce() + "\"}");
  }
  Result<json::Value> Snapshot() {
    return Dispatch("desktop.snapshot", R"({"contextGeneration":1,"requestNonce":")" + Nonce() + "\"}");
  }
  const std::shared_ptr<MainWindow>& window() const { return window_; }
  const Context& context() const { return ctx_; }

 private:
  std::shared_ptr<clients::uiprocessor::Processor> processor_;
  std::shared_ptr<MainWindow> window_ = std::make_shared<MainWindow>();
  Context ctx_ = Context::Background();
  int nonces_ = 0;
};

}  // namespace kiv::cmd::desktop::testing

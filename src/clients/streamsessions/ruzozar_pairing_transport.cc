#include "clients/streamsessions/ruzozar_pairing_transport.h"

#include <map>
#include <mutex>
#include <optional>
#include <stop_token>
#include <thread>
#include <utility>

#include "clients/ingress/link_ingress.h"
#include "clients/nativeconnect/companion.h"

namespace kiv::clients::streamsessions {
namespace {

// The companion's documents: per UI document its ingress and exposure, under a lock of its own.
class PairingCompanion final {
 public:
  // The transport is held weakly: it holds the companion through the installed callbacks.
  PairingCompanion(desktopstate::Runtime& runtime, RuzOzarPairingParts parts,
                   std::shared_ptr<const nativeconnect::NativeCatalog> catalog)
      : runtime_(runtime), transport_(parts.transport), parts_(DropTransport(std::move(parts))),
        catalog_(std::move(catalog)) {}
  ~PairingCompanion() {
    std::lock_guard hold(closing_mu_);
    for (std::thread& closing : closing_) {
      if (closing.joinable()) closing.join();
    }
  }
  PairingCompanion(const PairingCompanion&) = delete;
  PairingCompanion& operator=(const PairingCompanion&) = delete;

  Result<std::shared_ptr<ingress::RuzOzarPairingIngress>> resolve(const nativeconnect::NativeDocumentIdentity& identity) {
    std::shared_ptr<uiprocessor::NativeDocument> native = parts_.native ? parts_.native(identity) : nullptr;
    if (!native) return Fail(ingress::ErrRuzOzarPairingUnavailable());
    std::lock_guard hold(mu_);
    if (auto found = entries_.find(native); found != entries_.end()) return found->second->ingress;
    for (auto it = entries_.begin(); it != entries_.end();) {
      it = it->first->Current() ? std::next(it) : entries_.erase(it);
    }
    Result<std::shared_ptr<desktopstate::Document>> document = parts_.document(native);
    if (!document) return Fail(document.error());
    Result<std::shared_ptr<RuzOzarPairingExposure>> exposure =
        newRuzOzarPairingExposure(runtime_, native, *document, parts_.link);
    if (!exposure) return Fail(exposure.error());
    ingress::RuzOzarPairingOptions options;
    options.Document = native;
    options.Catalog = catalog_;
    options.Authority = parts_.contexts;
    options.Workflow = *exposure;
    std::shared_ptr<nativeconnect::DravoTransport> transport = transport_.lock();
    if (!transport) {
      (*exposure)->Close();
      return Fail(ingress::ErrRuzOzarPairingUnavailable());
    }
    // The ingress is given the transport without a share of it: the transport holds this
    // companion, which holds the ingress, so a share would keep all three alive for ever. The
    // ingress never outlives the companion, and the companion never outlives the transport.
    options.Transport = std::shared_ptr<nativeconnect::DravoTransport>(std::shared_ptr<void>(), transport.get());
    Result<std::shared_ptr<ingress::RuzOzarPairingIngress>> made = ingress::NewRuzOzarPairingIngress(std::move(options));
    if (!made) {
      (*exposure)->Close();
      return Fail(made.error());
    }
    auto entry = std::make_shared<DocumentEntry>();
    entry->ingress = *made;
    entry->exposure = *exposure;
    const std::stop_token ended = native->Context().StopToken();
    if (ended.stop_possible()) {
      // The exposure retires at once; its close waits for the running pairing, so it runs on a
      // task of its own rather than on the caller that ends the context. The companion joins
      // those tasks when it goes.
      entry->close_on_end.emplace(ended, [this, exposure = *exposure] {
        exposure->Retire();
        std::lock_guard closing(closing_mu_);
        closing_.emplace_back([exposure] { exposure->Close(); });
      });
    }
    entries_[native] = entry;
    return entry->ingress;
  }

 private:
  struct DocumentEntry {
    std::shared_ptr<ingress::RuzOzarPairingIngress> ingress;
    std::shared_ptr<RuzOzarPairingExposure> exposure;
    std::optional<std::stop_callback<std::function<void()>>> close_on_end;
  };

  static RuzOzarPairingParts DropTransport(RuzOzarPairingParts parts) {
    parts.transport.reset();
    return parts;
  }

  desktopstate::Runtime& runtime_;
  const std::weak_ptr<nativeconnect::DravoTransport> transport_;
  const RuzOzarPairingParts parts_;
  const std::shared_ptr<const nativeconnect::NativeCatalog> catalog_;
  std::mutex mu_;
  std::map<std::shared_ptr<uiprocessor::NativeDocument>, std::shared_ptr<DocumentEntry>> entries_;  // guarded by mu_
  std::mutex closing_mu_;
  std::vector<std::thread> closing_;  // guarded by closing_mu_
};

}  // namespace

Status InstallRuzOzarPairing(desktopstate::Runtime& runtime, RuzOzarPairingParts parts) {
  bool placed = false;
  {
    std::lock_guard hold(runtime.domainHostMu);
    placed = parts.host && runtime.placement == parts.host;
  }
  if (!ruzOzarComposed(runtime) || !placed || !parts.document || !parts.native || !parts.transport ||
      !parts.contexts || !parts.link.pairing) {
    return Fail(ingress::ErrRuzOzarPairingUnavailable());
  }
  Result<std::shared_ptr<nativeconnect::NativeCatalog>> catalog = ingress::RuzOzarPairingCatalog();
  if (!catalog) return Fail(catalog.error());
  std::shared_ptr<nativeconnect::DravoTransport> transport = parts.transport;
  auto companion = std::make_shared<PairingCompanion>(runtime, std::move(parts), *catalog);

  nativeconnect::Companion installed;
  installed.name = std::string(kRuzOzarPairingCompanion);
  installed.catalog = catalog->get();
  installed.reply_entry = std::string(contract::ruzozarpairingv1::kReplyEntry);
  installed.command_validator = [companion](std::string_view operation, std::string_view entry, ByteView bytes,
                                            const nativeconnect::NativeDocumentIdentity& identity) -> Status {
    Result<std::shared_ptr<ingress::RuzOzarPairingIngress>> resolved = companion->resolve(identity);
    if (!resolved) return Fail(resolved.error());
    return (*resolved)->ValidateCommand(operation, entry, bytes, identity);
  };
  installed.reply_validator = [companion](std::string_view operation, std::string_view entry, ByteView bytes,
                                          const nativeconnect::NativeDocumentIdentity& identity) -> Status {
    Result<std::shared_ptr<ingress::RuzOzarPairingIngress>> resolved = companion->resolve(identity);
    if (!resolved) return Fail(resolved.error());
    return (*resolved)->ValidateReply(operation, entry, bytes, identity);
  };
  installed.dispatcher = [companion](const Context& ctx, const nativeconnect::ProductDispatchRoute& route,
                                     const std::shared_ptr<nativeconnect::ValidatedProductCall>& call)
      -> Result<nativeconnect::ProductDispatchOutcome> {
    if (!call) return Fail(ingress::ErrRuzOzarPairingUnavailable());
    Result<nativeconnect::NativeDocumentIdentity> identity = call->Identity();
    if (!identity) return Fail(identity.error());
    Result<std::shared_ptr<ingress::RuzOzarPairingIngress>> resolved = companion->resolve(*identity);
    if (!resolved) return Fail(resolved.error());
    nativeconnect::ProductDispatchRoute own = route;
    return (*resolved)->Dispatch(ctx, own, call);
  };
  // The catalogue stays alive with the companion, which the installed callbacks hold.
  const std::function<bool()> ready[] = {[&runtime] { return RuzOzarAvailable(runtime); }};
  return transport->InstallCompanion(installed, ready);
}

}  // namespace kiv::clients::streamsessions

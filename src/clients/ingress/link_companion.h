// A link companion on the window's transport: per UI document its ingress and the exposure that
// serves as the ingress's workflow, made on the document's first message and closed when the
// document's context ends, and the companion's installation (its validators and dispatcher
// resolve the calling document's ingress first).
//
// The ingresses are given the transport without a share of it: the transport holds the
// installed companion, which holds the ingresses, so a share would keep all of them alive for
// ever. An ingress never outlives its companion, and the companion never outlives the transport.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "base/bytes/bytes.h"
#include "base/context/context.h"
#include "base/error/error.h"
#include "clients/ingress/link_ingress.h"
#include "clients/nativeconnect/catalog.h"
#include "clients/nativeconnect/companion.h"
#include "clients/nativeconnect/transport.h"
#include "clients/uiprocessor/document.h"
#include "clients/uiprocessor/processor.h"

namespace kiv::clients::ingress {

// Exposure offers Retire (at once, without waiting) and Close (waits for its running work).
template <class Family, class Exposure>
class LinkCompanionDocuments final {
 public:
  using Ingress = LinkIngress<Family>;
  struct Parts {
    // The processor's UI document for a transport identity, or none.
    std::function<std::shared_ptr<uiprocessor::NativeDocument>(const nativeconnect::NativeDocumentIdentity&)> native;
    // The exposure of a current UI document, or the refusal to make one.
    std::function<Result<std::shared_ptr<Exposure>>(const std::shared_ptr<uiprocessor::NativeDocument>&)> expose;
    uiprocessor::Authority authority;
  };

  LinkCompanionDocuments(std::weak_ptr<nativeconnect::DravoTransport> transport, Parts parts,
                         std::shared_ptr<const nativeconnect::NativeCatalog> catalog)
      : transport_(std::move(transport)), parts_(std::move(parts)), catalog_(std::move(catalog)) {}
  ~LinkCompanionDocuments() {
    std::vector<std::thread> closing;
    {
      std::lock_guard hold(closing_mu_);
      closing.swap(closing_);
    }
    for (std::thread& task : closing) {
      if (task.joinable()) task.join();
    }
  }
  LinkCompanionDocuments(const LinkCompanionDocuments&) = delete;
  LinkCompanionDocuments& operator=(const LinkCompanionDocuments&) = delete;

  // The calling document's ingress, made with its exposure on its first message; entries of
  // documents no longer current are dropped first.
  Result<std::shared_ptr<Ingress>> resolve(const nativeconnect::NativeDocumentIdentity& identity) {
    std::shared_ptr<uiprocessor::NativeDocument> native = parts_.native ? parts_.native(identity) : nullptr;
    if (!native) return Fail(Family::Unavailable());
    std::lock_guard hold(mu_);
    if (auto found = entries_.find(native); found != entries_.end()) return found->second->ingress;
    for (auto it = entries_.begin(); it != entries_.end();) {
      it = it->first->Current() ? std::next(it) : entries_.erase(it);
    }
    Result<std::shared_ptr<Exposure>> exposure = parts_.expose(native);
    if (!exposure) return Fail(exposure.error());
    std::shared_ptr<nativeconnect::DravoTransport> transport = transport_.lock();
    if (!transport) {
      (*exposure)->Close();
      return Fail(Family::Unavailable());
    }
    typename Family::Options options;
    options.Document = native;
    options.Catalog = catalog_;
    options.Authority = parts_.authority;
    options.Workflow = *exposure;
    options.Transport = std::shared_ptr<nativeconnect::DravoTransport>(std::shared_ptr<void>(), transport.get());
    Result<std::shared_ptr<Ingress>> made = Ingress::New(std::move(options));
    if (!made) {
      (*exposure)->Close();
      return Fail(made.error());
    }
    auto entry = std::make_shared<Entry>();
    entry->ingress = *made;
    entry->exposure = *exposure;
    const std::stop_token ended = native->Context().StopToken();
    if (ended.stop_possible()) {
      // The exposure retires at once; its close waits for running work, so it runs on a task of
      // its own rather than on the caller that ends the context.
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
  struct Entry {
    std::shared_ptr<Ingress> ingress;
    std::shared_ptr<Exposure> exposure;
    std::optional<std::stop_callback<std::function<void()>>> close_on_end;
  };

  const std::weak_ptr<nativeconnect::DravoTransport> transport_;
  const Parts parts_;
  const std::shared_ptr<const nativeconnect::NativeCatalog> catalog_;
  std::mutex mu_;
  std::map<std::shared_ptr<uiprocessor::NativeDocument>, std::shared_ptr<Entry>> entries_;  // guarded by mu_
  std::mutex closing_mu_;
  std::vector<std::thread> closing_;  // guarded by closing_mu_
};

// Registers the companion `name` with the transport: the family's catalogue and reply entry, its
// validators and dispatcher through the calling document's ingress, and `ready` as its readiness.
// The transport's refusal unchanged.
template <class Family, class Exposure>
Status InstallLinkCompanion(const std::shared_ptr<nativeconnect::DravoTransport>& transport, std::string_view name,
                            std::shared_ptr<nativeconnect::NativeCatalog> catalog,
                            typename LinkCompanionDocuments<Family, Exposure>::Parts parts, std::function<bool()> ready) {
  using Documents = LinkCompanionDocuments<Family, Exposure>;
  using Ingress = typename Documents::Ingress;
  auto documents = std::make_shared<Documents>(transport, std::move(parts), catalog);
  nativeconnect::Companion installed;
  installed.name = std::string(name);
  installed.catalog = catalog.get();
  installed.reply_entry = std::string(Family::ReplyEntry());
  installed.command_validator = [documents](std::string_view operation, std::string_view entry, ByteView bytes,
                                                     const nativeconnect::NativeDocumentIdentity& identity) -> Status {
    Result<std::shared_ptr<Ingress>> resolved = documents->resolve(identity);
    if (!resolved) return Fail(resolved.error());
    return (*resolved)->ValidateCommand(operation, entry, bytes, identity);
  };
  installed.reply_validator = [documents](std::string_view operation, std::string_view entry, ByteView bytes,
                                          const nativeconnect::NativeDocumentIdentity& identity) -> Status {
    Result<std::shared_ptr<Ingress>> resolved = documents->resolve(identity);
    if (!resolved) return Fail(resolved.error());
    return (*resolved)->ValidateReply(operation, entry, bytes, identity);
  };
  installed.dispatcher = [documents](const Context& ctx, const nativeconnect::ProductDispatchRoute& route,
                                     const std::shared_ptr<nativeconnect::ValidatedProductCall>& call)
      -> Result<nativeconnect::ProductDispatchOutcome> {
    if (!call) return Fail(Family::Unavailable());
    Result<nativeconnect::NativeDocumentIdentity> identity = call->Identity();
    if (!identity) return Fail(identity.error());
    Result<std::shared_ptr<Ingress>> resolved = documents->resolve(*identity);
    if (!resolved) return Fail(resolved.error());
    nativeconnect::ProductDispatchRoute own = route;
    return (*resolved)->Dispatch(ctx, own, call);
  };
  // The catalogue stays alive with the documents, which the installed callbacks hold.
  const std::function<bool()> readiness[] = {std::move(ready)};
  return transport->InstallCompanion(installed, readiness);
}

}  // namespace kiv::clients::ingress

#include "clients/nativeconnect/call_admission.h"

#include <memory>
#include <utility>

#include "clients/nativeconnect/origins.h"

namespace kiv::clients::nativeconnect {
namespace {

Error Plain(const char* text) { return Error::New(text); }

constexpr std::size_t kMaxDirectArgument = 255;

// A release that acts once, whoever runs it.
Release Once(Release release) {
  auto shared = std::make_shared<std::pair<std::mutex, Release>>();
  shared->second = std::move(release);
  return [shared] {
    Release r;
    {
      std::lock_guard lock(shared->first);
      r = std::move(shared->second);
      shared->second = nullptr;
    }
    if (r) r();
  };
}

}  // namespace

const Error& ErrOuterNativeMessageSize() {
  static const Error err = Plain("outer native message size");
  return err;
}
const Error& ErrUntrustedNativeDocument() {
  static const Error err = Plain("untrusted native document");
  return err;
}
const Error& ErrNativeDirectArgument() {
  static const Error err = Plain("native direct argument");
  return err;
}
const Error& ErrNativeProductCallUnavailable() {
  static const Error err = Plain("native product call unavailable");
  return err;
}

bool matchesPackagedDocumentURL(std::string_view registered_url, std::string_view message_url) {
  auto origin = ProductOriginForDocumentURL(registered_url);
  return origin && origin->MatchesDocumentURL(message_url);
}

bool nativeDocumentRegistrationCurrent(const CallAdmissionHost& host, std::uint64_t window_id,
                                       std::string_view window_name, const NativeDocumentRegistration& registration) {
  if (!host.StoredRegistration) return false;
  const auto stored = host.StoredRegistration(window_id);
  return stored && stored->Token == registration.Token && stored->Identity == registration.Identity &&
         window_name == stored->Identity.Name;
}

CallAdmission admitNativeCallForRegistration(CallAdmissionHost& host, std::uint64_t window_id,
                                             std::string_view window_name, const NativeMessageProvenance& provenance,
                                             std::string_view message,
                                             const std::optional<NativeDocumentRegistration>& given) {
  CallAdmission out;
  if (message.size() > kMaxNativeMessageBytes) {
    out.Outcome = Fail(ErrOuterNativeMessageSize());
    return out;
  }
  const std::optional<NativeDocumentRegistration> stored =
      host.StoredRegistration ? host.StoredRegistration(window_id) : std::nullopt;
  if (!stored || (given && !(*given == *stored)) || window_name != stored->Identity.Name || !provenance.MainFrame ||
      !matchesPackagedDocumentURL(stored->Identity.DocumentURL, provenance.DocumentURL) || host.Catalog == nullptr ||
      host.Slots == nullptr) {
    out.Outcome = Fail(ErrUntrustedNativeDocument());
    return out;
  }
  const NativeCatalog& catalog = *host.Catalog;
  auto scanned = scanRoute(
      message, [&](std::uint32_t id) { return catalog.MethodByID(id) || catalog.DirectMethod(id); }, catalog.isAI());
  if (!scanned) {
    out.Outcome = Fail(scanned.error());
    return out;
  }
  // From here on a refusal is answered under the call's id.
  out.Answerable = true;
  out.Call.Route = std::move(*scanned);
  out.Call.Registration = *stored;
  auto slot = host.Slots->Acquire(stored->Token, out.Call.Route.MethodID);
  if (!slot) {
    out.Outcome = Fail(slot.error());
    return out;
  }
  Release release = std::move(*slot);
  host.InnerDecodeEntries.fetch_add(1);
  auto refuse = [&](Error err) {
    release();
    out.Outcome = Fail(std::move(err));
    return out;
  };
  if (const auto direct = catalog.DirectMethod(out.Call.Route.MethodID)) {
    out.Call.Route.Command = direct->Command;
    const std::size_t n = out.Call.Route.WireBase64.size();
    if (n < 1 || n > kMaxDirectArgument) return refuse(ErrNativeDirectArgument());
  } else {
    auto completed = ValidateRouteCommandWithCatalog(&catalog, out.Call.Route);
    if (!completed) return refuse(completed.error());
    out.Call.Route = std::move(*completed);
    host.ContractEntries.fetch_add(1);
    const std::optional<Method> method = catalog.MethodByID(out.Call.Route.MethodID);
    if (!method) return refuse(ErrNativeCatalogUnavailable());
    std::string entry = catalog.CommandEntry();
    if (!catalog.CompanionOwner(method->ID)) {
      auto selected = catalog.selectWorkspaceEntry(method->Operation, AsText(out.Call.Route.CommandBytes));
      if (!selected) return refuse(selected.error());
      entry = std::move(selected->Entry);
      out.Call.Selection = std::move(selected->Kept);
    }
    if (!host.CommandValidator) return refuse(ErrNativeCatalogUnavailable());
    if (Status s = host.CommandValidator(method->Operation, entry, out.Call.Route.CommandBytes, stored->Identity); !s) {
      return refuse(s.error());
    }
  }
  out.Outcome = Ok();
  out.Release = std::move(release);
  return out;
}

Result<NativeCallAdmitted> AdmitNativeCall(CallAdmissionHost& host, std::uint64_t window_id,
                                           std::string_view window_name, const NativeMessageProvenance& provenance,
                                           std::string_view message) {
  CallAdmission a = admitNativeCallForRegistration(host, window_id, window_name, provenance, message, std::nullopt);
  if (!a.Outcome) return Fail(a.Outcome.error());
  return NativeCallAdmitted{std::move(a.Call.Route), std::move(a.Release)};
}

Result<std::unique_ptr<ValidatedProductCall>> AdmitProductCall(CallAdmissionHost& host, std::uint64_t window_id,
                                                               std::string_view window_name,
                                                               const NativeMessageProvenance& provenance,
                                                               std::string_view message) {
  CallAdmission a = admitNativeCallForRegistration(host, window_id, window_name, provenance, message, std::nullopt);
  if (!a.Outcome) return Fail(a.Outcome.error());
  return std::make_unique<ValidatedProductCall>(&host, std::move(a.Call), std::move(a.Release));
}

bool ValidatedProductCall::Usable() const {
  return !consumed_ && host_ != nullptr && admitted_.Registration.Token != 0 && release_;
}

Result<NativeDocumentIdentity> ValidatedProductCall::Identity() {
  std::lock_guard lock(mu_);
  const NativeDocumentIdentity& id = admitted_.Registration.Identity;
  if (!Usable() || !nativeDocumentRegistrationCurrent(*host_, id.WindowID, id.Name, admitted_.Registration)) {
    return Fail(ErrNativeProductCallUnavailable());
  }
  return id;
}

Result<ValidatedProductCall::Consumed> ValidatedProductCall::Consume() {
  Release stale;
  {
    std::lock_guard lock(mu_);
    if (!Usable()) return Fail(ErrNativeProductCallUnavailable());
    const NativeDocumentIdentity& id = admitted_.Registration.Identity;
    consumed_ = true;
    if (!nativeDocumentRegistrationCurrent(*host_, id.WindowID, id.Name, admitted_.Registration)) {
      stale = std::move(release_);
      release_ = nullptr;
    } else {
      Route copy = admitted_.Route;
      copy.CommandBytes = Bytes(admitted_.Route.CommandBytes.begin(), admitted_.Route.CommandBytes.end());
      Release release = Once(std::move(release_));
      release_ = nullptr;
      return Consumed{id, std::move(copy), std::move(release)};
    }
  }
  stale();
  return Fail(ErrNativeProductCallUnavailable());
}

Release ValidatedProductCall::HandBack() {
  std::lock_guard lock(mu_);
  consumed_ = true;
  Release r = std::move(release_);
  release_ = nullptr;
  return r;
}

}  // namespace kiv::clients::nativeconnect

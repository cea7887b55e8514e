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
  if (!host.stored_registration) return false;
  const auto stored = host.stored_registration(window_id);
  return stored && stored->token == registration.token && stored->identity == registration.identity &&
         window_name == stored->identity.Name;
}

CallAdmission admitNativeCallForRegistration(CallAdmissionHost& host, std::uint64_t window_id,
                                             std::string_view window_name, const NativeMessageProvenance& provenance,
                                             std::string_view message,
                                             const std::optional<NativeDocumentRegistration>& given) {
  CallAdmission out;
  if (message.size() > kMaxNativeMessageBytes) {
    out.outcome = Fail(ErrOuterNativeMessageSize());
    return out;
  }
  const std::optional<NativeDocumentRegistration> stored =
      host.stored_registration ? host.stored_registration(window_id) : std::nullopt;
  if (!stored || (given && !(*given == *stored)) || window_name != stored->identity.Name || !provenance.MainFrame ||
      !matchesPackagedDocumentURL(stored->identity.DocumentURL, provenance.DocumentURL) || host.Catalog == nullptr ||
      host.Slots == nullptr) {
    out.outcome = Fail(ErrUntrustedNativeDocument());
    return out;
  }
  const NativeCatalog& catalog = *host.Catalog;
  auto scanned = scanRoute(
      message, [&](std::uint32_t id) { return catalog.MethodByID(id) || catalog.DirectMethod(id); }, catalog.isAI());
  if (!scanned) {
    out.outcome = Fail(scanned.error());
    return out;
  }
  // From here on a refusal is answered under the call's id.
  out.answerable = true;
  out.call.route = std::move(*scanned);
  out.call.registration = *stored;
  auto slot = host.Slots->Acquire(stored->token, out.call.route.MethodID);
  if (!slot) {
    out.outcome = Fail(slot.error());
    return out;
  }
  Release release = std::move(*slot);
  host.innerDecodeEntries.fetch_add(1);
  auto refuse = [&](Error err) {
    release();
    out.outcome = Fail(std::move(err));
    return out;
  };
  if (const auto direct = catalog.DirectMethod(out.call.route.MethodID)) {
    out.call.route.Command = direct->Command;
    const std::size_t n = out.call.route.WireBase64.size();
    if (n < 1 || n > kMaxDirectArgument) return refuse(ErrNativeDirectArgument());
  } else {
    auto completed = ValidateRouteCommandWithCatalog(&catalog, out.call.route);
    if (!completed) return refuse(completed.error());
    out.call.route = std::move(*completed);
    host.contractEntries.fetch_add(1);
    const std::optional<Method> method = catalog.MethodByID(out.call.route.MethodID);
    if (!method) return refuse(ErrNativeCatalogUnavailable());
    std::string entry = catalog.CommandEntry();
    if (!catalog.CompanionOwner(method->ID)) {
      auto selected = catalog.selectWorkspaceEntry(method->Operation, AsText(out.call.route.CommandBytes));
      if (!selected) return refuse(selected.error());
      entry = std::move(selected->entry);
      out.call.selection = std::move(selected->kept);
    }
    if (!host.CommandValidator) return refuse(ErrNativeCatalogUnavailable());
    if (Status s = host.CommandValidator(method->Operation, entry, out.call.route.CommandBytes, stored->identity); !s) {
      return refuse(s.error());
    }
  }
  out.outcome = Ok();
  out.release = std::move(release);
  return out;
}

Result<NativeCallAdmitted> AdmitNativeCall(CallAdmissionHost& host, std::uint64_t window_id,
                                           std::string_view window_name, const NativeMessageProvenance& provenance,
                                           std::string_view message) {
  CallAdmission a = admitNativeCallForRegistration(host, window_id, window_name, provenance, message, std::nullopt);
  if (!a.outcome) return Fail(a.outcome.error());
  return NativeCallAdmitted{std::move(a.call.route), std::move(a.release)};
}

Result<std::unique_ptr<ValidatedProductCall>> AdmitProductCall(CallAdmissionHost& host, std::uint64_t window_id,
                                                               std::string_view window_name,
                                                               const NativeMessageProvenance& provenance,
                                                               std::string_view message) {
  CallAdmission a = admitNativeCallForRegistration(host, window_id, window_name, provenance, message, std::nullopt);
  if (!a.outcome) return Fail(a.outcome.error());
  return std::make_unique<ValidatedProductCall>(&host, std::move(a.call), std::move(a.release));
}

bool ValidatedProductCall::Usable() const {
  return !consumed_ && host_ != nullptr && admitted_.registration.token != 0 && release_;
}

Result<NativeDocumentIdentity> ValidatedProductCall::Identity() {
  std::lock_guard lock(mu_);
  const NativeDocumentIdentity& id = admitted_.registration.identity;
  if (!Usable() || !nativeDocumentRegistrationCurrent(*host_, id.WindowID, id.Name, admitted_.registration)) {
    return Fail(ErrNativeProductCallUnavailable());
  }
  return id;
}

Result<ValidatedProductCall::Consumed> ValidatedProductCall::Consume() {
  Release stale;
  {
    std::lock_guard lock(mu_);
    if (!Usable()) return Fail(ErrNativeProductCallUnavailable());
    const NativeDocumentIdentity& id = admitted_.registration.identity;
    consumed_ = true;
    if (!nativeDocumentRegistrationCurrent(*host_, id.WindowID, id.Name, admitted_.registration)) {
      stale = std::move(release_);
      release_ = nullptr;
    } else {
      // The consumer's copy of the route takes the call's own command bytes (which it wipes once
      // done), so that no second copy of what the page sent, a host code say, is freed unwiped.
      Bytes bytes = std::move(admitted_.route.CommandBytes);
      admitted_.route.CommandBytes.clear();
      Route copy = admitted_.route;
      copy.CommandBytes = std::move(bytes);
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

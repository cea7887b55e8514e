// Runtime call admission: the one gate every runtime call of a page passes before it runs (the
// message comes from the registered document, it scans, a slot of the document is free, its
// envelope and contract hold), and the product call a dispatcher may consume to take over the
// call's slot.
//
// The transport's side is a seam here (CallAdmissionHost): the registration it stores for a window
// (read under its read lock), its catalogue, its per-document admission and its command validator.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "base/error/error.h"
#include "clients/nativeconnect/admission.h"
#include "clients/nativeconnect/catalog.h"
#include "clients/nativeconnect/companion.h"
#include "clients/nativeconnect/route.h"

namespace kiv::clients::nativeconnect {

const Error& ErrOuterNativeMessageSize();        // "outer native message size"
const Error& ErrUntrustedNativeDocument();       // "untrusted native document"
const Error& ErrNativeDirectArgument();          // "native direct argument"
const Error& ErrNativeProductCallUnavailable();  // "native product call unavailable"

// The largest page message admission reads.
inline constexpr std::size_t kMaxNativeMessageBytes = 65536;

// Where a page message came from. CommittedNavigation is carried along, never consulted.
struct NativeMessageProvenance {
  std::string DocumentURL;
  bool MainFrame = false;
  bool CommittedNavigation = false;
};

// A document's registration with its transport: the window object (compared by address, may be
// none), the identity and the token. Two are identical when all three are equal.
struct NativeDocumentRegistration {
  const void* window = nullptr;
  NativeDocumentIdentity identity;
  std::uint64_t token = 0;
  bool operator==(const NativeDocumentRegistration&) const = default;
};

// What admission reads of its transport.
struct CallAdmissionHost {
  // The registration stored for a window id, read under the transport's read lock.
  std::function<std::optional<NativeDocumentRegistration>(std::uint64_t window_id)> stored_registration;
  const NativeCatalog* Catalog = nullptr;
  Admission* Slots = nullptr;
  NativeCommandValidator CommandValidator;
  std::atomic<std::uint64_t> innerDecodeEntries{0};
  std::atomic<std::uint64_t> contractEntries{0};
};

// The packaged document's origin (from the registered URL) admits the message's URL.
bool matchesPackagedDocumentURL(std::string_view registered_url, std::string_view message_url);
// A registration with the same token and identity is stored for the window, and the window still
// has the registered name.
bool nativeDocumentRegistrationCurrent(const CallAdmissionHost& host, std::uint64_t window_id,
                                       std::string_view window_name, const NativeDocumentRegistration& registration);

struct AdmittedNativeCall {
  Route route;
  std::optional<KeptEntrySelection> selection;  // the catalogue's entry selection, for the reply
  NativeDocumentRegistration registration;
};

// An admission: on success the call and the release of its slot. A refusal from the slot on
// carries the scanned route and the registration (Answerable) so the page gets it under its call
// id; earlier refusals cannot be answered.
struct CallAdmission {
  Status outcome;
  bool answerable = false;
  AdmittedNativeCall call;
  Release release;
};

CallAdmission admitNativeCallForRegistration(CallAdmissionHost& host, std::uint64_t window_id,
                                             std::string_view window_name, const NativeMessageProvenance& provenance,
                                             std::string_view message,
                                             const std::optional<NativeDocumentRegistration>& registration);

// The route and release of an admitted call, or the refusal alone.
struct NativeCallAdmitted {
  Route route;
  Release release;
};
Result<NativeCallAdmitted> AdmitNativeCall(CallAdmissionHost& host, std::uint64_t window_id,
                                           std::string_view window_name, const NativeMessageProvenance& provenance,
                                           std::string_view message);

// An admitted call offered to a product dispatcher, which may consume it once to own its slot.
class ValidatedProductCall {
 public:
  ValidatedProductCall(CallAdmissionHost* host, AdmittedNativeCall admitted, nativeconnect::Release release)
      : host_(host), admitted_(std::move(admitted)), release_(std::move(release)) {}
  ValidatedProductCall(const ValidatedProductCall&) = delete;
  ValidatedProductCall& operator=(const ValidatedProductCall&) = delete;

  // The document of an unconsumed call whose registration is still current.
  Result<NativeDocumentIdentity> Identity();

  struct Consumed {
    NativeDocumentIdentity identity;
    Route route;
    Release release;  // the consumer runs it when its work ends
  };
  // Once: the identity, a copy of the route and the slot's release. A call whose document is no
  // longer current is consumed and its slot released at once.
  Result<Consumed> Consume();

  // The runtime path takes the call back: marks it consumed so no later Consume succeeds, and
  // returns the release when the call still held it.
  nativeconnect::Release HandBack();

  const AdmittedNativeCall& Admitted() const { return admitted_; }

 private:
  bool Usable() const;

  std::mutex mu_;
  CallAdmissionHost* host_;
  AdmittedNativeCall admitted_;
  nativeconnect::Release release_;
  bool consumed_ = false;
};

// Admits as AdmitNativeCall and wraps the call for the dispatcher.
Result<std::unique_ptr<ValidatedProductCall>> AdmitProductCall(CallAdmissionHost& host, std::uint64_t window_id,
                                                               std::string_view window_name,
                                                               const NativeMessageProvenance& provenance,
                                                               std::string_view message);

}  // namespace kiv::clients::nativeconnect

// The two per-document ingresses of the link companion families: link pairing (pair with a host
// by its code, its credential, its status, a resync of the page's subscription) and link access
// devices (the access devices of a paired host). Each checks a command against its catalogue and
// its family's contract, accepts each request nonce once within a window of the last 128, runs the
// command on the workflow the composition provides and answers a reply with a status and, on
// success, a snapshot of the workflow. Every refusal is the family's one unavailable error.
#pragma once

#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "base/bytes/bytes.h"
#include "base/context/context.h"
#include "base/error/error.h"
#include "clients/contract/ruzozaraccessdevicesv1/access_devices.h"
#include "clients/contract/ruzozarpairingv1/pairing.h"
#include "clients/nativeconnect/call_admission.h"
#include "clients/nativeconnect/catalog.h"
#include "clients/nativeconnect/companion.h"
#include "clients/nativeconnect/transport.h"
#include "clients/uiprocessor/document.h"
#include "clients/uiprocessor/processor.h"

namespace kiv::clients::ingress {

const Error& ErrRuzOzarPairingUnavailable();        // "RUZOZAR_PAIRING_UNAVAILABLE"
const Error& ErrRuzOzarAccessDevicesUnavailable();  // "RUZOZAR_ACCESS_DEVICES_UNAVAILABLE"

// The digests of the two families' catalogues (version 3, the five rows in table order),
// computed once from the catalogue-digest rule and held here.
inline constexpr std::string_view kRuzOzarPairingCatalogDigest =
    "d74649618e7e6b1d31a915cf40eb1d1616edb08757d7f12ff7c8ea4aae4db38a";
inline constexpr std::string_view kRuzOzarAccessDevicesCatalogDigest =
    "93e66eb05bf3ec5dea9f5af9e2b6b73a3767435d5049356b1f1ff0c69da82596";

inline constexpr std::size_t kLinkNonceWindow = 128;

// What a workflow's Snapshot answers: its status record (may be none) and its watermark.
template <class Record>
struct LinkWorkflowSnapshot {
  std::optional<Record> record;
  std::uint64_t watermark = 0;
};

class RuzOzarPairingWorkflow {
 public:
  virtual ~RuzOzarPairingWorkflow() = default;
  virtual Status Begin(const Context& ctx, const contract::ruzozarpairingv1::Request& request) = 0;
  virtual Status Cancel(std::string_view operation) = 0;
  virtual void Retire() = 0;
  virtual Status SetCredential(const Context& ctx, const contract::ruzozarpairingv1::Request& request) = 0;
  virtual Result<LinkWorkflowSnapshot<contract::ruzozarpairingv1::StatusRecord>> Snapshot() = 0;
};

// Offered by a pairing workflow that knows its protection mechanism; asked at run time.
class RuzOzarPairingProtection {
 public:
  virtual ~RuzOzarPairingProtection() = default;
  virtual std::string ProtectionMechanism() = 0;
};

class RuzOzarAccessDevicesWorkflow {
 public:
  virtual ~RuzOzarAccessDevicesWorkflow() = default;
  virtual Status Execute(const Context& ctx, std::string_view command,
                         const contract::ruzozaraccessdevicesv1::Request& request) = 0;
  virtual void Retire() = 0;
  virtual Result<LinkWorkflowSnapshot<contract::ruzozaraccessdevicesv1::StatusRecord>> Snapshot(
      const contract::ruzozaraccessdevicesv1::Request& request) = 0;
};

template <class WorkflowT>
struct LinkIngressOptions {
  std::shared_ptr<uiprocessor::NativeDocument> Document;
  std::shared_ptr<const nativeconnect::NativeCatalog> Catalog;
  uiprocessor::Authority Authority;
  std::shared_ptr<WorkflowT> Workflow;
  std::shared_ptr<nativeconnect::DravoTransport> Transport;
};
using RuzOzarPairingOptions = LinkIngressOptions<RuzOzarPairingWorkflow>;
using RuzOzarAccessDevicesOptions = LinkIngressOptions<RuzOzarAccessDevicesWorkflow>;

// Where the two families differ.
struct PairingFamily {
  using Options = RuzOzarPairingOptions;
  using Command = contract::ruzozarpairingv1::Command;
  using Snapshot = contract::ruzozarpairingv1::Snapshot;
  using Reply = contract::ruzozarpairingv1::Reply;
  static const Error& Unavailable() { return ErrRuzOzarPairingUnavailable(); }
  static std::string_view CommandEntry() { return contract::ruzozarpairingv1::kCommandEntry; }
  static std::string_view ReplyEntry() { return contract::ruzozarpairingv1::kReplyEntry; }
  static std::string_view Digest() { return kRuzOzarPairingCatalogDigest; }
  static std::uint32_t ReadMethod() { return 0xC3070003; }
  static std::vector<nativeconnect::Method> Methods() { return contract::ruzozarpairingv1::Methods(); }
};
struct AccessDevicesFamily {
  using Options = RuzOzarAccessDevicesOptions;
  using Command = contract::ruzozaraccessdevicesv1::Command;
  using Snapshot = contract::ruzozaraccessdevicesv1::Snapshot;
  using Reply = contract::ruzozaraccessdevicesv1::Reply;
  static const Error& Unavailable() { return ErrRuzOzarAccessDevicesUnavailable(); }
  static std::string_view CommandEntry() { return contract::ruzozaraccessdevicesv1::kCommandEntry; }
  static std::string_view ReplyEntry() { return contract::ruzozaraccessdevicesv1::kReplyEntry; }
  static std::string_view Digest() { return kRuzOzarAccessDevicesCatalogDigest; }
  static std::uint32_t ReadMethod() { return 0xC3070084; }
  static std::vector<nativeconnect::Method> Methods() { return contract::ruzozaraccessdevicesv1::Methods(); }
};

template <class Family>
class LinkIngress : public std::enable_shared_from_this<LinkIngress<Family>> {
 public:
  using Options = typename Family::Options;
  struct Key {};
  LinkIngress(Key, Options options);

  // The command validator the transport runs before it admits a call.
  Status ValidateCommand(std::string_view message_type, std::string_view entry, ByteView bytes,
                         const nativeconnect::NativeDocumentIdentity& identity);
  // The reply validator the transport runs on every reply.
  Status ValidateReply(std::string_view message_type, std::string_view entry, ByteView bytes,
                       const nativeconnect::NativeDocumentIdentity& identity);
  // The product dispatcher; the route's command bytes are wiped on every way out.
  Result<nativeconnect::ProductDispatchOutcome> Dispatch(const Context& ctx, nativeconnect::ProductDispatchRoute& route,
                                                         const std::shared_ptr<nativeconnect::ValidatedProductCall>& call);
  void Retire();

  static Result<std::shared_ptr<LinkIngress>> New(Options options);
  // The transport the ingress serves on: the one it was given, or its own.
  const std::shared_ptr<nativeconnect::DravoTransport>& Transport() const { return transport; }

 private:
  bool identity(const nativeconnect::NativeDocumentIdentity& id) const;
  Status ServeOnOwnTransport();
  Context WorkflowContext() const;

  std::mutex mu;
  Options options;
  std::shared_ptr<nativeconnect::DravoTransport> transport;
  bool retired = false;
  std::set<std::string, std::less<>> nonces;
  std::deque<std::string> order;
  std::optional<std::stop_callback<std::function<void()>>> on_document_end_;
};

using RuzOzarPairingIngress = LinkIngress<PairingFamily>;
using RuzOzarAccessDevicesIngress = LinkIngress<AccessDevicesFamily>;

// The families' catalogues: version 3, the family's command entry, its five rows, no direct
// methods and the status method as the read method; refused unless the digest is the held one.
Result<std::shared_ptr<nativeconnect::NativeCatalog>> RuzOzarPairingCatalog();
Result<std::shared_ptr<nativeconnect::NativeCatalog>> RuzOzarAccessDevicesCatalog();

Result<std::shared_ptr<RuzOzarPairingIngress>> NewRuzOzarPairingIngress(RuzOzarPairingOptions options);
Result<std::shared_ptr<RuzOzarAccessDevicesIngress>> NewRuzOzarAccessDevicesIngress(
    RuzOzarAccessDevicesOptions options);

}  // namespace kiv::clients::ingress

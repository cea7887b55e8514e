// The first-generation web-view transport: a smaller sibling of the catalogue transport for the
// ten base runtime methods. It has no catalogue, side channels, product dispatcher, update fence
// or reply signing (results travel raw), and documents are registered by identity alone, keyed
// by window id. Nothing registers documents with it unless the program falls back to it.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <utility>

#include "base/context/context.h"
#include "base/error/error.h"
#include "base/sync/worker_group.h"
#include "clients/nativeconnect/admission.h"
#include "clients/nativeconnect/call_admission.h"
#include "clients/nativeconnect/route.h"
#include "clients/nativeconnect/transport.h"
#include "clients/nativeconnect/window.h"
#include "contract/boundary/inbound.h"

namespace kiv::clients::m1transport {

using nativeconnect::NativeMessageProvenance;
using nativeconnect::NativeWindow;
using nativeconnect::Release;
using nativeconnect::Route;
using nativeconnect::RuntimeCallProcessor;

const Error& ErrCommandShape();          // "command shape"
const Error& ErrCommandEnvelope();       // "command envelope"
const Error& ErrMethodCommandMismatch();  // "method command mismatch"

// The one document URL the first generation serves.
inline constexpr std::string_view kDocumentURL = "dravo://dravo/";

struct M1DocumentIdentity {
  std::uint64_t WindowID = 0;
  std::string Name;
  std::string DocumentURL;
  std::string ContextID;
  std::uint64_t ProcessGeneration = 0;
  std::uint64_t SubscriptionGeneration = 0;
  bool operator==(const M1DocumentIdentity&) const = default;
};

// The registered URL is exactly "dravo://dravo/" and the message's URL has scheme "dravo", host
// "dravo", path "/", no query and no user information.
bool matchesPackagedDocumentURL(std::string_view registered_url, std::string_view message_url);

// (window id) → the authenticated input context and the one expected, for the contract check.
using Authority = std::function<std::pair<std::optional<::kiv::contract::boundary::AuthenticatedInputContext>,
                                          std::optional<::kiv::contract::boundary::AuthenticatedInputContext>>(std::uint64_t)>;

class Transport {
 public:
  // `contracts`: the tables of the contract check (the process's own by default).
  explicit Transport(std::function<::kiv::contract::boundary::Contracts()> contracts = ::kiv::contract::boundary::ProcessContracts);
  ~Transport();
  Transport(const Transport&) = delete;
  Transport& operator=(const Transport&) = delete;

  Status Start(const Context& ctx, std::shared_ptr<RuntimeCallProcessor> processor);
  // Does nothing: documents, handles and admission stay.
  Status Stop() { return Ok(); }
  std::string JSClient() const { return {}; }
  nativeconnect::IngressStats IngressStats() const;
  void SetAuthority(Authority authority);
  void SetTaskRunner(nativeconnect::TaskRunner runner);

  Status RegisterNativeDocument(const M1DocumentIdentity& identity);
  void RevokeNativeDocument(std::uint64_t window_id);

  // Refusals: "outer native message size", "untrusted native document", the route scan's and
  // the admission's texts, "command shape", "command envelope", "method command mismatch" and the
  // contract check's error. Every refusal after the slot was taken gives it back.
  Result<nativeconnect::NativeCallAdmitted> AdmitNativeCall(std::uint64_t window_id, std::string_view window_name,
                                                            const NativeMessageProvenance& provenance,
                                                            std::string_view message);
  // "dravo:runtime:ready" to the window's own handling; every other message is a runtime call;
  // a refused call is never answered.
  void HandleNativeMessage(const std::shared_ptr<NativeWindow>& window, const NativeMessageProvenance& provenance,
                           std::string_view message);

 private:
  bool nativeDocumentMatches(std::uint64_t window_id, std::string_view window_name,
                             const NativeMessageProvenance& provenance) const;
  Status validateContract(std::uint64_t window_id, const Route& route);
  // Runs the task on the task runner or a worker; false when neither could take it.
  bool go(std::function<void()> task);
  void processAdmittedNativeCall(const std::shared_ptr<NativeWindow>& window, Route route, Release release);

  mutable std::shared_mutex mu_;
  Context ctx_ = Context::Background();
  bool has_ctx_ = false;
  std::shared_ptr<RuntimeCallProcessor> processor_;
  std::unique_ptr<nativeconnect::Admission> admission_ = nativeconnect::NewAdmission();
  std::map<std::uint64_t, M1DocumentIdentity> documents_;
  std::map<std::uint64_t, std::uint64_t> nativeHandles_;  // nothing fills it
  std::atomic<std::uint64_t> innerDecodeEntries_{0};
  std::atomic<std::uint64_t> contractEntries_{0};
  Authority authority_;
  std::function<::kiv::contract::boundary::Contracts()> contracts_;
  nativeconnect::TaskRunner runner_;
  std::unique_ptr<sync::WorkerGroup> workers_ = std::make_unique<sync::WorkerGroup>();
};

}  // namespace kiv::clients::m1transport

#include "shell/application/embedded_chrome.h"

#include <fmt/format.h>

#include <cstdio>
#include <mutex>
#include <utility>

#include "platform/winerror/winerror.h"
#include "shell/webview/chromium.h"

namespace kiv::shell::application {

KIV_DEFINE_SENTINEL(ErrEmbeddedCompositionStale, "dravo: embedded composition original owner retired or stale")
KIV_DEFINE_SENTINEL(ErrEmbeddedCompositionUnresolved, "dravo: embedded composition completion unresolved")
KIV_DEFINE_SENTINEL(ErrEmbeddedCompositionUnsupported, "dravo: embedded composition unsupported")
KIV_DEFINE_SENTINEL(ErrEmbeddedChromeForwarding, "dravo: embedded chrome forwarding failed")

namespace {

const Error& SentinelOf(const std::string& reason) {
  if (reason == "owner-closed" || reason == "invalid-epoch" || reason == "owner-replaced" || reason == "owner-destroyed" ||
      reason == "target-mismatch" || reason == "document-revoked") {
    return ErrEmbeddedCompositionStale();
  }
  if (reason == "duplicate-lease") return ErrEmbeddedCompositionUnresolved();
  return ErrEmbeddedCompositionUnsupported();
}

// The first system error number in the chain, as eight lower-case hexadecimal digits.
std::string OsCode(const std::optional<Error>& err) {
  if (!err) return "unknown";
  const auto* code = As<platform::WinErrorCode>(*err);
  return code != nullptr ? fmt::format("{:08x}", code->code) : "unknown";
}

struct ManagerSinkSlot {
  std::mutex mu;
  std::shared_ptr<const ManagerDiagnosticSink> sink;  // guarded by mu
};
ManagerSinkSlot& ManagerSink() {
  static ManagerSinkSlot* slot = new ManagerSinkSlot;
  return *slot;
}

}  // namespace

void SetManagerDiagnosticSink(ManagerDiagnosticSink sink) {
  auto next = sink ? std::make_shared<const ManagerDiagnosticSink>(std::move(sink)) : nullptr;
  ManagerSinkSlot& slot = ManagerSink();
  std::lock_guard lock(slot.mu);
  slot.sink.swap(next);
}

ManagerDiagnosticSink CurrentManagerDiagnosticSink() {
  ManagerSinkSlot& slot = ManagerSink();
  std::shared_ptr<const ManagerDiagnosticSink> sink;
  {
    std::lock_guard lock(slot.mu);
    sink = slot.sink;
  }
  return sink ? *sink : ManagerDiagnosticSink();
}

Error EmbeddedChromeAcquisitionError::ToError() const {
  std::string text = fmt::format("dravo: embedded chrome {}/{}", Stage, Reason);
  Error e = Cause ? Error::WithCause(text, *Cause) : Error::New(text);
  return e.Because(SentinelOf(Reason)).WithPayload(*this);
}

std::string EmbeddedChromeAcquireLine(const EmbeddedChromeStage& stage, const std::optional<EmbeddedChromeAcquisitionError>& refusal) {
  EmbeddedChromeAcquisitionError passed;
  passed.Reason = "ready";
  return EmbeddedChromeAcquireLine(stage, refusal ? *refusal : passed);
}

std::string EmbeddedChromeAcquireLine(const EmbeddedChromeStage& stage, const EmbeddedChromeAcquisitionError& r) {
  auto flag = [](bool b) { return b ? "true" : "false"; };
  return fmt::format(
      "KIV_CHROME_ACQUIRE stage={} reason={} operation={} os-code={} resource-unknown={} owner-closed={} owner-destroyed={} "
      "composition-observed={} composition-ready={}\n",
      stage, r.Reason, r.Operation.empty() ? "none" : r.Operation, OsCode(r.Cause), flag(r.ResourceUnknown), flag(r.OwnerClosed),
      flag(r.OwnerDestroyed), flag(r.CompositionObserved), flag(r.CompositionReady));
}

std::optional<EmbeddedChromeAcquisitionError> CheckEmbeddedChrome(const EmbeddedChromeStage& stage, const EmbeddedChromeOwnerState& owner,
                                                                   const std::optional<Error>& native) {
  EmbeddedChromeAcquisitionError e;
  e.Stage = stage;
  e.ResourceUnknown = owner.resource_unknown;
  e.OwnerClosed = owner.owner_closed;
  e.OwnerDestroyed = owner.owner_destroyed;
  e.CompositionObserved = owner.observed.has_value();
  e.CompositionReady = owner.observed && owner.observed->ready;
  e.Cause = native;
  const auto& seen = owner.observed;
  if (owner.owner_closed) {
    e.Reason = "owner-closed";
  } else if (owner.owner_destroyed) {
    e.Reason = "owner-destroyed";
  } else if (owner.duplicate) {
    e.Reason = "duplicate-lease";
  } else if (owner.owner_replaced) {
    e.Reason = "owner-replaced";
  } else if (owner.target_mismatch) {
    e.Reason = "target-mismatch";
  } else if (seen && seen->retired) {
    e.Reason = "document-revoked";
  } else if (native) {
    e.Reason = "native-call-failed";
    if (const auto* chrome = As<webview::EmbeddedChromeError>(*native)) {
      e.Operation = chrome->Operation;
      if (chrome->Reason == "document-revoked" || chrome->Reason == "script-unavailable" || chrome->Reason == "document-unavailable" ||
          chrome->Reason == "composition-unavailable") {
        e.Reason = chrome->Reason;
      }
    }
  } else if (seen && !seen->ready) {
    e.Reason = "composition-unavailable";
  } else if (seen && seen->document_epoch == 0) {
    e.Reason = "document-unavailable";
  } else {
    const auto& first = owner.original;
    bool same = !seen || (seen->owner_epoch == owner.owner_epoch &&
                          (!first || (first->owner_epoch == seen->owner_epoch && first->document_epoch == seen->document_epoch)));
    if (owner.owner_epoch == 0 || !same) e.Reason = "invalid-epoch";
  }
  std::optional<EmbeddedChromeAcquisitionError> refusal;
  if (!e.Reason.empty()) refusal = e;
  if (refusal || stage != "lifetime") {
    if (!refusal) e.Reason = "ready";
    std::string line = EmbeddedChromeAcquireLine(stage, e);
    std::fputs(line.c_str(), stderr);
    std::fflush(stderr);
  }
  return refusal;
}

}  // namespace kiv::shell::application

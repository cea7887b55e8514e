// Embedded-chrome acquisition: a caller asks a window for a lease on the web view's composited
// chrome. Each stage of the acquisition is checked against the window's owner state and written
// as one diagnostic line; a refusal names its stage and reason and matches one of the four
// sentinels below. A window whose web view is not composition-hosted stops at "acquire-sample"
// with "composition-unavailable".
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "base/error/error.h"

namespace kiv::shell::application {

const Error& ErrEmbeddedCompositionStale();        // "dravo: embedded composition original owner retired or stale"
const Error& ErrEmbeddedCompositionUnresolved();   // "dravo: embedded composition completion unresolved"
const Error& ErrEmbeddedCompositionUnsupported();  // "dravo: embedded composition unsupported"
const Error& ErrEmbeddedChromeForwarding();        // "dravo: embedded chrome forwarding failed"

using EmbeddedChromeStage = std::string;
using EmbeddedChromeReason = std::string;

// A refused acquisition: "dravo: embedded chrome <stage>/<reason>", unwrapping to Cause and
// matching the sentinel of its reason.
struct EmbeddedChromeAcquisitionError {
  EmbeddedChromeStage Stage;
  EmbeddedChromeReason Reason;
  std::string Operation;
  bool ResourceUnknown = false;
  bool OwnerClosed = false;
  bool OwnerDestroyed = false;
  bool CompositionObserved = false;
  bool CompositionReady = false;
  std::optional<Error> Cause;
  Error ToError() const;
};

// What a stage saw of the chrome: a sample's readiness and epochs.
struct ObservedChromeEpochs {
  bool ready = false;
  bool retired = false;
  uint64_t owner_epoch = 0;
  uint64_t document_epoch = 0;
};

// The owner state an eligibility check reads, under the window's resource-state lock, with what
// the stage observed: the sample just taken and the lease's original one (none when absent).
struct EmbeddedChromeOwnerState {
  bool resource_unknown = false;
  bool owner_closed = false;
  bool owner_destroyed = false;
  bool duplicate = false;
  uint64_t owner_epoch = 0;
  bool owner_replaced = false;   // the window, web view or handle is no longer the acquisition's
  bool target_mismatch = false;  // the retained target no longer matches the web view
  std::optional<ObservedChromeEpochs> observed;
  std::optional<ObservedChromeEpochs> original;
};

// The stage check with nothing observed: the reason of the first rule that applies, the native
// error's own reason taking the place of "native-call-failed" where it names the document or
// the composition. Writes the diagnostic line for a failure (and for a success of any stage but
// "lifetime") and answers the refusal, or none.
std::optional<EmbeddedChromeAcquisitionError> CheckEmbeddedChrome(const EmbeddedChromeStage& stage, const EmbeddedChromeOwnerState& owner,
                                                                   const std::optional<Error>& native);

// "KIV_CHROME_ACQUIRE stage=… reason=… …", for a refusal or (none) a stage passed.
std::string EmbeddedChromeAcquireLine(const EmbeddedChromeStage& stage, const std::optional<EmbeddedChromeAcquisitionError>& refusal);
// The line of a check's outcome: its reason ("ready" for a stage passed) and flags.
std::string EmbeddedChromeAcquireLine(const EmbeddedChromeStage& stage, const EmbeddedChromeAcquisitionError& outcome);

// The process-wide manager diagnostic sink: where the trace lines of the embedded chrome's mouse
// routing go. Installed once by the program's diagnostics; none (the default, or an empty
// function) drops the lines. Safe from any thread.
using ManagerDiagnosticSink = std::function<void(const std::string& line)>;
void SetManagerDiagnosticSink(ManagerDiagnosticSink sink);
// The sink installed now; an empty function when there is none.
ManagerDiagnosticSink CurrentManagerDiagnosticSink();

}  // namespace kiv::shell::application

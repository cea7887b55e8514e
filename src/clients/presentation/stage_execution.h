// One native stage of a turn carried out by the session's native surface: the well-formedness of
// the request, its admission inside the UI command processor's workspace fence while the
// placement lock is held, the call on the coordinator backend's side and the checks a native
// receipt must pass before its outcome is believed.
//
// Locks: the host's placement lock is held for the whole admission (`WithStageFence`) and released
// before the native call, which runs with only the document read holds taken.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include "base/error/error.h"
#include "clients/contract/workspacev3/historical.h"
#include "clients/kivsession/canvas.h"
#include "clients/presentation/native_stage.h"

namespace kiv::clients::presentation {

using kivsession::CanvasCompletionState;
using kivsession::CanvasFrameGeometry;
using kivsession::CanvasNativeStageReceipt;

// The word of a stage refusal: the name of the admission check that failed. Its error's text is
// the word; the error carries this record as its payload.
struct workspaceStageRefusal {
  std::string word;
};
Error StageRefusal(const std::string& word);
// The refusal word found in an error's chain; empty when it has none.
std::string StageRefusalWord(const Error& err);

const Error& ErrWorkspaceOwnerJoinIncomplete();  // "workspace owner join incomplete"

// X and Y finite; width, height and backing scale finite and above 0; backing sizes at least 1;
// not focused without visible; remote sizes both 0 or both non-zero.
bool validNativeCanvasPlacement(const CanvasFrameGeometry& g);
// Width, height and backing scale finite and above 0; backing sizes at least 1; neither visible
// nor focused; remote sizes 0. X and Y may hold any value.
bool validHiddenPreparedCanvasGeometry(const CanvasFrameGeometry& g);
bool nativeCanvasRequestMatchesSurface(const kivsession::CanvasSurfaceIdentity& registration,
                                       const CanvasNativeStageRequest& request);
bool nativeCanvasReceiptMatches(const CanvasNativeStageReceipt& receipt, const CanvasNativeStageRequest& request);

// What the admission reads of the placement record, its mutation and execution, the registration
// and the documents, under the placement lock.
struct NativeStageAdmissionView {
  // The turn's mutation and record.
  bool mutation_active = false;  // the record's active mutation
  bool mutation_finished = false;
  std::uint64_t record_gate_version = 0;
  std::uint64_t mutation_gate_version = 0;
  bool reservation = false;
  bool withdrawal = false;
  wv3::Head head;
  std::uint64_t renderer_intent_floor = 0;
  std::uint64_t retired_through_intent = 0;
  bool blocked = false;
  // The registration, the documents and the turn's presentation.
  bool registration_active = false;
  kivsession::CanvasSurfaceIdentity registration_identity;
  bool registration_of_turn = false;  // its native document and document are the turn's
  bool document_current = false;
  bool native_document_current = false;
  bool presentation_current = false;
  // A first join.
  bool turn_has_proof = false;
  bool execution_of_mutation = false;  // the mutation's execution and the record's admitted one
  bool mutation_native_of_turn = false;
  wv3::Head execution_head;
  std::uint64_t execution_intent = 0;
  std::uint64_t execution_gate_version = 0;
  bool execution_fence_current = false;
  struct Stage {
    bool registered = false, started = false, settled = false;
    kivsession::CanvasSurfaceIdentity identity;
    CanvasNativeStageKind kind = 0;
    std::uint64_t sourceRevision = 0;
    const void* frame = nullptr;
  };
  std::optional<Stage> stage;  // the execution's stage under the operation id
  // A joined layout: the record's joined proof is deeply equal to the turn's.
  bool joined_proof_matches = false;
  // The registration's session has ended.
  bool session_ended = false;
};

// What a stage's execution needs of the host.
class NativeStageExecutionHost {
 public:
  virtual ~NativeStageExecutionHost() = default;
  // The turn's processor, coordinator, native document and document exist.
  virtual bool TurnParts(const nativeCanvasStageTurn& turn) = 0;
  // The placement of a geometry refresh; "workspace owner join incomplete" (or another error)
  // when it cannot be computed.
  virtual Result<CanvasFrameGeometry> RefreshPlacement(const nativeCanvasStageTurn& turn,
                                                       const nativeCanvasStageOperation& operation) = 0;
  // Runs fn at most once on the backend's side and answers its error, or one of its own when fn
  // did not run.
  virtual Status Dispatch(const std::function<Status()>& fn) = 0;
  // Takes the placement lock and runs `admit` inside the turn's processor fence with the
  // record's view of the operation (its stage on a first join); false when the fence refused
  // before `admit` ran.
  virtual bool WithStageFence(const nativeCanvasStageTurn& turn, const nativeCanvasStageOperation& operation,
                              const std::function<bool(const NativeStageAdmissionView&)>& admit) = 0;
  // The document read holds of the turn's document and native document; none when refused.
  virtual std::function<void()> TryDocumentReaders(const nativeCanvasStageTurn& turn) = 0;
  // Under the placement lock, once the operation started: the execution's stage (on a first join)
  // and the mutation are marked started.
  virtual void MarkStartedLocked(const nativeCanvasStageTurn& turn, const nativeCanvasStageOperation& operation) = 0;
};

struct NativeStageResult {
  CanvasCompletionState state = 0;
  std::optional<Error> err;
  CanvasNativeStageReceipt receipt;
};

// The admission's checks under the placement lock; `word` names the last check reached.
bool AdmitNativeStageLocked(const NativeStageAdmissionView& view, const nativeCanvasStageTurn& turn,
                            const CanvasNativeStageRequest& request, std::string& word);

// Carries out one mapping, reveal or geometry refresh of `registration` through its surface.
NativeStageResult executeNativeCanvasStage(NativeStageExecutionHost& host, nativeCanvasRegistration& registration,
                                           nativeCanvasStageTurn& turn, nativeCanvasStageOperation& operation);

}  // namespace kiv::clients::presentation

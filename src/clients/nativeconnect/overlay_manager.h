// The overlay-manager side channel's records: the request the page's overlay manager sends (read
// strictly, unknown members refused, the entry bounds checked against the document) and the
// receipt the program's overlay manager answers with.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error/error.h"
#include "base/json/record.h"
#include "clients/contract/workspacev3/chrome.h"
#include "clients/contract/workspacev3/historical.h"
#include "clients/contract/workspacev3/owned.h"
#include "clients/contract/workspacev3/surfaces.h"
#include "clients/nativeconnect/companion.h"
#include "clients/nativeconnect/manager_diagnostic.h"
#include "clients/nativeconnect/window.h"

namespace kiv::clients::nativeconnect {

namespace ws = contract::workspacev3;

inline constexpr std::size_t kMaxOverlayManagerBody = 2048;

struct OverlayManagerRequest {
  std::uint64_t LocalFocusRevision = 0;
  std::optional<bool> LocalKeyboard;
  std::optional<bool> EditableFocused;
  std::string SessionID;
  std::uint64_t Generation = 0;
  std::string TaskPromptID;
  std::string TaskSessionID;
  std::uint64_t TaskGeneration = 0;
  std::vector<ws::ChromeRegion> Regions;
  std::uint64_t SurfaceID = 0;
  std::uint64_t OwnerTransition = 0;
  std::string OwnerKind;
  std::string OwnerID;
  std::string Operation;
  std::string Nonce;
  std::string StartupNonce;
  std::string DocumentID;
  std::uint64_t ContextGeneration = 0;
  std::uint64_t ControlGeneration = 0;
  std::uint64_t Sequence = 0;
  std::uint64_t RetiredThroughIntent = 0;
  std::string ReceiptID;
  bool Mounted = false;
  bool Visible = false;
  bool InputReady = false;
  std::optional<ManagerDOMDiagnostic> DOM;
  std::uint64_t Invalidation = 0;
  std::uint64_t MapRevision = 0;
  std::string Stage;
  std::string Reason;
  bool FactA = false;
  bool FactB = false;
  bool FactC = false;
  bool Rendered = false;
  std::optional<ws::ProtectedChromeBoundary> Boundary;
  std::uint64_t ProtectionCycle = 0;
  std::string ScreenCommitID;
  static const json::Table<OverlayManagerRequest>& JsonTable();
};

struct OverlayProtectedProof {
  std::vector<std::string> PendingCertificateOpens;
  std::string OwnerKind;
  std::string OwnerID;
  std::string State;
  std::uint64_t ProtectionCycle = 0;
  std::string PromptID;
  std::string SessionID;
  std::uint64_t Generation = 0;
  std::string AttemptID;
  std::uint64_t OwnerEpoch = 0;
  std::uint64_t GeometryEpoch = 0;
  ws::Head Expected;
  ws::ProtectedChromeBoundary Boundary;
  bool InventoryComplete = false;
  bool CreationFenced = false;
  static const json::Table<OverlayProtectedProof>& JsonTable();
};

struct OverlayManagerReceipt {
  std::uint64_t SurfaceID = 0;
  std::vector<ws::ChromeRegion> Regions;
  std::uint64_t OwnerTransition = 0;
  std::vector<ws::PresentationSurface> Surfaces;
  std::string DocumentID;
  std::uint64_t ContextGeneration = 0;
  std::uint64_t ControlGeneration = 0;
  std::uint64_t Sequence = 0;
  std::string ReceiptID;
  std::string Scope;
  std::uint64_t RetiredThroughIntent = 0;
  std::uint64_t Invalidation = 0;
  std::uint64_t MapRevision = 0;
  std::vector<ws::OwnedDisposition> Owned;
  std::vector<ws::SessionProjection> Sessions;
  bool OwnerUsable = false;
  bool OwnerStateKnown = false;
  std::string Refusal;
  bool Ready = false;
  std::optional<OverlayProtectedProof> ProtectedProof;
  static const json::Table<OverlayManagerReceipt>& JsonTable();
};

// The request of one document; on a refusal `sequence_read` holds the request's sequence as far as
// it was read (0 when it was not).
Result<OverlayManagerRequest> DecodeOverlayManagerRequest(std::string_view body, const NativeDocumentIdentity& document,
                                                          std::uint64_t* sequence_read);

// The reply script: {"nonce","receipt","owner"} handed to the page's overlay-manager settle.
std::string OverlayManagerReplyScript(std::string_view nonce, const OverlayManagerReceipt& receipt,
                                      const OverlayManagerReceipt& owner);

// The program's overlay manager: (window, document, request) → receipt.
using OverlayManagerHandler = std::function<OverlayManagerReceipt(NativeWindow&, const NativeDocumentIdentity&,
                                                                  const OverlayManagerRequest&)>;
// Where the channel's diagnostic lines go (stage, reason, operation, sequence, fact A).
using OverlayDiagnosticSink =
    std::function<void(std::string_view stage, std::string_view reason, std::string_view operation,
                       std::uint64_t sequence, bool fact_a)>;

}  // namespace kiv::clients::nativeconnect

// The overlay manager's owner capture: before the native overlay manager or the protected overlay
// lays its own chrome map over a document, one capture of the join sources proves that no other
// local owner still shows or holds anything (every owned session resource hidden with its input
// released, no session being opened, the focus lease revoked and fenced) and that the only prompt,
// pairing or task owner present is the one the request is about. The capture is held (never
// waiting) while the final comparison runs; its hidden rows are the receipt's.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "clients/canvas/coordinator.h"
#include "clients/desktopstate/document.h"
#include "clients/nativeconnect/presentation.h"
#include "clients/presentation/chrome_owner.h"
#include "clients/workspace/join.h"

namespace kiv::clients::workspace {

// The owner a capture is taken for (at most one of the three), and what the prompts broker answers.
struct ManagerOwners {
  std::optional<presentation::CertificatePrompt> prompt;
  std::shared_ptr<presentation::workspacePairingAdmission> pairing;
  std::shared_ptr<presentation::workspaceTaskCapture> task;
  // The broker holds a pending prompt of the document.
  std::function<bool(const desktopstate::Document&)> prompt_pending;
  // The broker captures the pending certificate of the prompt (its id, the certificate request's
  // attempt id and its owner).
  std::function<bool(const presentation::CertificatePrompt&)> capture_pending_certificate;
};

struct workspaceManagerCapture {
  workspaceSourceCapture sources;
  nativeconnect::BindingLifetimeCapture lifetime;
  std::optional<presentation::CertificatePrompt> prompt;
  bool certificate = false;  // the prompt's pending certificate was captured
  std::shared_ptr<presentation::workspacePairingAdmission> pairing;
  std::shared_ptr<presentation::workspaceTaskCapture> task;
};

struct workspaceManagerHold {
  std::optional<currentstate::Hold> core;
  std::unique_ptr<nativeconnect::NativeInputLifetimeHold> lifetime;
  // The lifetime hold, then the core hold; a second call does nothing.
  void Release();
};

// The reason word ("none" on success; "stale-document", "lifetime", "owner-capture",
// "unknown-canvas", "incomplete-inventory", "pending-producers", "protection", "unsettled-focus",
// "prompt-owner" or "final-hold" with an empty capture) and the capture. `coordinator` is the
// chrome owner's canvas coordinator.
std::pair<std::string, workspaceManagerCapture> captureTaskChromeOwners(WorkspaceJoinSources& sources,
                                                                        const std::shared_ptr<desktopstate::Document>& document,
                                                                        canvas::canvasCoordinator* coordinator, const ManagerOwners& owners,
                                                                        const WorkspaceJoinCaptureRequest& request);
// Every captured frontier, the coordinator's children and the input lifetime, tried without
// waiting; none (nothing held) when any moved.
std::optional<workspaceManagerHold> tryHoldManagerOwners(const workspaceManagerCapture& capture);
// The capture's owned rows with every canvas row proven hidden and released (and then complete);
// none when any row is not.
std::optional<std::vector<v3::OwnedDisposition>> managerHiddenRows(const workspaceManagerCapture& capture);
// The hidden rows stand in the capture's snapshot of this document, every focus lease revoked and
// fenced, every canvas row hidden with its input released, and every required row among them.
bool hiddenManagerCapture(const std::vector<v3::OwnedDisposition>& required, const workspaceManagerCapture& capture);
// The same proof over a snapshot the caller holds: of this document's epoch, every row the
// document's and complete (but the prompt's own pending open), every focus lease revoked and
// fenced, every canvas row hidden with its input released, and every required row among them.
bool hiddenLocalChromeOwners(const std::shared_ptr<desktopstate::Document>& document, const std::vector<v3::OwnedDisposition>& required,
                             const std::optional<presentation::CertificatePrompt>& prompt, const v3::HistoricalSnapshot& snapshot);

}  // namespace kiv::clients::workspace

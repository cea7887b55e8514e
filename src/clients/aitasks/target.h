// The owned automation target of an AI task run: the session a UI document owns and may let a
// task drive, as a value copied into the run, and the checks the desktop runtime answers about it
// on every step (still current, still visible) with the focus arbiter they go through.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "base/context/context.h"
#include "base/error/error.h"
#include "base/sync/signal.h"
#include "clients/automation/automation.h"
#include "clients/desktopstate/document.h"
#include "clients/focus/arbiter.h"

namespace kiv::clients::aitasks {

// How the user sees the session; the operations belong to the viewer presentation.
class taskPresentationOwner {
 public:
  virtual ~taskPresentationOwner() = default;
  // Same document, the handle still carries this viewer ticket and the ticket is current.
  virtual bool current() = 0;
  // Gives the manual input back to the user's viewer.
  virtual void regrant() = 0;
  // Visible, then the focus arbiter's automation reservation for the session's input owner.
  virtual std::shared_ptr<focus::AutomationReservation> reserve() = 0;
  // Current, and the document's viewer presentation is visible.
  virtual bool visible() = 0;
};

// The session generation's input retirement: fired once its input path has ended, and the
// function that closes its engine handle. `start_end` runs a function on a task of the session's
// owner that the owner's close joins, false (not run) once that close has begun; none: a thread
// of its own.
struct TaskInputRetirement {
  std::shared_ptr<sync::Signal> Done;
  std::function<Status()> Terminate;
  std::function<bool(std::function<void()>)> start_end;
};

struct ownedTarget {
  std::shared_ptr<taskPresentationOwner> presentation;
  bool ruri = false;  // the session runs over the peer-to-peer link
  std::shared_ptr<automation::Target> target;
  std::string provider;  // "vnc", "rdp" or "stream"
  std::shared_ptr<desktopstate::Document> document;
  std::string session;
  uint64_t generation = 0;
  TaskInputRetirement retirement;
};

// What a run asks the desktop runtime about its target, on any task.
class TaskTargetChecks {
 public:
  virtual ~TaskTargetChecks() = default;
  // The context only carries the run's trace; it may be absent.
  virtual bool automationTargetCurrentDiagnostic(const Context* ctx, const ownedTarget& target) = 0;
  virtual bool automationTargetVisibleDiagnostic(const Context* ctx, const ownedTarget& target) = 0;
  virtual focus::FocusArbiter* arbiter() = 0;
};

}  // namespace kiv::clients::aitasks

// The owned target and input scope a test or benchmark gives the automation adapter: one session
// of a document at generation 1, retired by a signal of its own, with nothing to terminate.
#pragma once

#include <memory>
#include <string>

#include "base/sync/signal.h"
#include "clients/aitasks/target.h"
#include "clients/automation/automation.h"
#include "clients/desktopstate/document.h"
#include "clients/focus/arbiter.h"

namespace kiv::clients::aitasks::testing {

inline ownedTarget TestTarget(std::shared_ptr<automation::Target> automation_target,
                              std::shared_ptr<desktopstate::Document> document, std::string session) {
  ownedTarget target;
  target.target = std::move(automation_target);
  target.provider = "vnc";
  target.document = std::move(document);
  target.session = std::move(session);
  target.generation = 1;
  target.retirement.Done = std::make_shared<sync::Signal>();
  target.retirement.Terminate = [] { return Ok(); };
  return target;
}

// The target's session input as a task reserves it: visible, ended when the target retires.
inline focus::InputOwner TestInputScope(const ownedTarget& target) {
  focus::InputOwner scope;
  scope.Document = target.document->ID;
  scope.DocumentEpoch = target.document->Epoch;
  scope.Session = target.session;
  scope.Generation = target.generation;
  scope.Visible = [] { return true; };
  scope.InputTerminal = target.retirement.Done;
  return scope;
}

}  // namespace kiv::clients::aitasks::testing

// Test owners for the focus arbiter: a visible owner of a document's session, with release
// callbacks whose behaviour and calls a test controls and counts.
#pragma once

#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <thread>

#include "clients/focus/arbiter.h"
#include "clients/sessions/sessions_testing.h"

namespace kiv::clients::focus {

// What a scripted owner's ReleaseHeldInput does.
struct ScriptedRelease {
  std::atomic<int> calls{0};
  std::atomic<sessions::CompletionState> state{sessions::CompletionState::kSucceeded};
  std::atomic<bool> fail{false};           // return an error
  std::atomic<bool> wrong_identity{false};  // report another identity
  std::shared_ptr<sync::Signal> gate;       // when set, wait for it (or the context) first
};

inline const Error& ErrScriptedRelease() {
  static const Error e = Error::New("scripted release failed");
  return e;
}

inline InputOwner VisibleOwner(std::string document, uint64_t epoch, std::string session, uint64_t generation) {
  InputOwner owner;
  owner.Document = std::move(document);
  owner.DocumentEpoch = epoch;
  owner.Session = std::move(session);
  owner.Generation = generation;
  owner.Visible = [] { return true; };
  return owner;
}

inline InputOwner ScriptedOwner(std::string document, uint64_t epoch, std::string session, uint64_t generation,
                                std::shared_ptr<ScriptedRelease> script) {
  InputOwner owner = VisibleOwner(std::move(document), epoch, std::move(session), generation);
  owner.ReleaseHeldInput = [script](const Context& ctx, const sessions::ResourceIdentity& identity) {
    script->calls.fetch_add(1);
    ReleaseReport report;
    report.Outcome.Identity = identity;
    if (script->wrong_identity) report.Outcome.Identity.ResourceID += 1000;
    report.Outcome.InputReleased.OperationID = 7;
    report.Outcome.InputReleased.State = script->state.load();
    if (script->gate) {
      if (Status s = script->gate->Wait(ctx); !s) {
        report.Err = s.error();
        return report;
      }
    }
    if (script->fail) report.Err = ErrScriptedRelease();
    return report;
  };
  return owner;
}

}  // namespace kiv::clients::focus

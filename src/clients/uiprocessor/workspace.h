// Workspace native fences: a capture of a registered document and its journal that a workspace
// owner checks before it changes native state for the page (moves a surface, gives focus, accepts
// a layout), and the runs that do a step only while the capture still holds.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "base/error/error.h"
#include "clients/currentstate/frontier.h"

namespace kiv::clients::uiprocessor {

class Host;
class NativeDocument;
class Processor;
class journal;

const Error& ErrWorkspaceNativeAdmissionFenceUnavailable();  // "workspace native admission fence unavailable"

// 0: no workspace owner; 1: bound to its host, nothing selected; 2 and 3: a selected profile.
struct NativeWorkspaceProfile {
  std::uint8_t value = 0;
  bool HostBound() const { return value >= 1; }
  bool Selected() const { return value == 2 || value == 3; }
  friend bool operator==(NativeWorkspaceProfile, NativeWorkspaceProfile) = default;
};

// Both present and the same object of the same type.
bool sameHostIdentity(const std::shared_ptr<Host>& a, const std::shared_ptr<Host>& b);

// A value: copying it copies the capture, which never changes.
struct NativeWorkspaceFence {
  const Processor* processor = nullptr;
  std::shared_ptr<Host> host;
  std::shared_ptr<NativeDocument> document;
  std::shared_ptr<uiprocessor::journal> journal;
  std::optional<currentstate::Stamp> currentnessStamp;
  NativeWorkspaceProfile profile;
  std::uint64_t windowID = 0;
  std::string contextID;
  std::uint64_t processGeneration = 0;
  std::uint64_t contextGeneration = 0;
  std::uint64_t controlGeneration = 0;
  std::string subscriptionID;
  std::uint64_t subscriptionGeneration = 0;

  bool SameAdmission(const NativeWorkspaceFence& other) const;
  // The stamp, and whether it has a frontier and a non-zero revision.
  std::pair<currentstate::Stamp, bool> CurrentnessStamp() const;
  bool MatchesControlGeneration(std::uint64_t generation) const;
  bool MatchesOriginalOwner(const Processor* p, const std::shared_ptr<Host>& h, const NativeDocument* d,
                            NativeWorkspaceProfile pr) const;
};

}  // namespace kiv::clients::uiprocessor

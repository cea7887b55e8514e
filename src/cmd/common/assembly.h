// Which product variant of the UI contract a client page is built for: picked from the platform
// family and the connection protocols the client offers, then widened to its AI form when the
// caller wants the automation commands and the variant has one.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "base/error/error.h"

namespace kiv::cmd {

inline constexpr int kFamilyDesktop = 1;
inline constexpr int kFamilyMobile = 2;

// What a client offers. The automation protocols do not change the choice.
struct AssemblyInputs {
  int family = 0;  // kFamilyDesktop, kFamilyMobile; anything else names no family
  bool rdp = false;
  bool vnc = false;
  bool ssh = false;
  bool stream = false;
  std::vector<std::string> automation;
  bool tasks = false;  // the AI form is wanted
};

struct Assembly {
  std::string Base;     // the variant picked for the platform and protocols
  std::string Variant;  // Base or its AI form
  bool Tasks = false;   // the AI form is in use
  bool Stream = false;  // the Stream protocol is offered
};

// The base variant and whether it has an AI form.
struct AssemblyCandidate {
  std::string base;
  bool has_ai_form = false;
};

// "desktop Stream requires RDP and configured Ruri", "mobile SSH assembly unavailable",
// "unknown assembly family".
Result<AssemblyCandidate> Candidate(const AssemblyInputs& in);
// Candidate widened by the tasks flag; also "assembly provider mismatch".
Result<Assembly> Resolve(const AssemblyInputs& in);

}  // namespace kiv::cmd

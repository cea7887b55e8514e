// The failure of an inbound check: a code, the stage it failed in and a JSON pointer.
#pragma once

#include <string>
#include <string_view>

#include "base/error/error.h"

namespace kiv::contract::boundary {

inline constexpr std::string_view kStagePreParse = "pre-parse";
inline constexpr std::string_view kStageSchema = "schema";
inline constexpr std::string_view kStageSemantic = "semantic-before-commit";

struct InboundError {
  std::string Code;
  std::string Stage;
  std::string Pointer;

  // "stage:code", or "stage:code:pointer" when the pointer is not empty.
  std::string Text() const {
    return Pointer.empty() ? Stage + ":" + Code : Stage + ":" + Code + ":" + Pointer;
  }
};

// As a kiv::Error: its text is InboundError::Text(), it wraps Error::Coded(code, stage, pointer)
// (so FindCode sees the code) and carries the InboundError as its payload.
inline Error MakeInboundError(std::string code, std::string_view stage, std::string pointer = {}) {
  InboundError e{std::move(code), std::string(stage), std::move(pointer)};
  const std::string after = e.Pointer.empty() ? std::string() : ":" + e.Pointer;
  return Error::Wrap(e.Stage + ":", Error::Coded(e.Code, e.Stage, e.Pointer), after).WithPayload(e);
}

// The InboundError an error carries, or null.
inline const InboundError* AsInbound(const Error& err) { return As<InboundError>(err); }

}  // namespace kiv::contract::boundary

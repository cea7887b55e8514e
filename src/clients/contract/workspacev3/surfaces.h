// The presentation surfaces: the fixed catalogue of the product page's screens and overlays,
// embedded in the program as JSON (written by scripts/contracts/author-desktop.py).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "base/json/record.h"

namespace kiv::clients::contract::workspacev3 {

struct PresentationSurface {
  std::uint64_t ID = 0;
  std::string Name;
  std::string Kind;
  std::string Validator;
  bool Protected = false;
  bool Reachable = false;
  std::uint64_t Successor = 0;
  std::uint64_t Refusal = 0;
  bool Terminal = false;
  static const json::Table<PresentationSurface>& JsonTable();
};

// The embedded catalogue decoded afresh, in file order; empty when it cannot be decoded.
std::vector<PresentationSurface> PresentationSurfaces();
// The first surface with that id.
std::optional<PresentationSurface> PresentationSurfaceFor(std::uint64_t id);

}  // namespace kiv::clients::contract::workspacev3

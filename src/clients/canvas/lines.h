// The canvas's diagnostic lines: written to the session engine's diagnostic writer without
// waiting (dropped when its queue is full), with flags, addresses and errors as text.
#pragma once

#include <cinttypes>
#include <cstdint>
#include <cstdio>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/error/error.h"
#include "clients/engine/diagnostic.h"

namespace kiv::clients::canvas {

using LineValues = std::vector<engine::DiagnosticValue>;

// `values` builds the line's values only while a logger would take the line.
template <class Values>
void CanvasLine(const char* format, Values values) {
  engine::DiagnosticWriter& writer = engine::ProcessSessionTraces().Writer();
  if (!writer.HasLogger()) return;
  (void)writer.Emit(format, values());
}
inline std::string LineFlag(bool b) { return b ? "true" : "false"; }
inline std::string LineAddress(uintptr_t p) {
  char out[24];
  std::snprintf(out, sizeof out, "0x%" PRIxPTR, p);
  return out;
}
inline std::string LineAddress(const void* p) { return LineAddress(reinterpret_cast<uintptr_t>(p)); }
inline std::string LineError(const std::optional<Error>& err) { return err ? err->Text() : std::string("nil"); }

}  // namespace kiv::clients::canvas

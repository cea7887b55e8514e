// The raw scan of a v3 frame: one pass over the bytes, no tree, the first fault decides.
#pragma once

#include <string>
#include <string_view>

#include "base/error/error.h"

namespace kiv::p2p::ruzozarwirev3 {

// What one raw scan of an accepted frame gives.
struct RawFrame {
  int depth = 0;     // the nesting depth: the root object alone is 0
  std::string kind;  // the unescaped text of the root's "type" member when it is a string, else empty
};

// The frame's depth and kind, or a "raw-rejected" WireError.
Result<RawFrame> ScanRawFrame(std::string_view frame);
// The frame's nesting depth (the root object alone is 0), or a "raw-rejected" WireError.
Result<int> ScanRaw(std::string_view frame);
// The unescaped text of the root's "type" member when it is a string, else empty.
// Only for bytes that ScanRaw accepted.
std::string ScanKind(std::string_view frame);

}  // namespace kiv::p2p::ruzozarwirev3

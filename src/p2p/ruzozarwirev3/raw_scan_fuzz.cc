// The raw scan of a v3 frame must refuse or accept any input without crashing, and its two entry
// points must agree. What it accepts the strict tree reader accepts too, as an object whose depth
// is the scan's and whose "type" string is the scan's kind.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "base/json/json.h"
#include "p2p/ruzozarwirev3/raw_scan.h"
#include "p2p/ruzozarwirev3/wire_error.h"

namespace w = kiv::p2p::ruzozarwirev3;
namespace json = kiv::json;

namespace {

// Containers only: the root object alone is 0.
int Depth(const json::Value& v) {
  int deepest = -1;
  if (const json::Array* a = v.if_array()) {
    for (const json::Value& e : *a) deepest = std::max(deepest, Depth(e));
  } else if (const json::Object* o = v.if_object()) {
    for (const json::Member& m : *o) deepest = std::max(deepest, Depth(m.value));
  } else {
    return -1;
  }
  return deepest + 1;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view frame(reinterpret_cast<const char*>(data), size);
  auto scan = w::ScanRawFrame(frame);
  auto depth = w::ScanRaw(frame);
  if (scan.has_value() != depth.has_value()) std::abort();
  if (!scan) {
    if (scan.error().Text() != depth.error().Text()) std::abort();
    return 0;
  }
  if (*depth != scan->depth || w::ScanKind(frame) != scan->kind) std::abort();
  if (frame.size() > w::kMaxFrameBytes) std::abort();
  auto tree = json::DecodeStrict(frame, json::Limits(w::kMaxFrameBytes, json::kMaxDepth,
                                                     {json::DepthRule::Scalars::kDoNotCount,
                                                      json::DepthRule::Root::kLevel0}));
  if (!tree || !tree->is_object() || Depth(*tree) != scan->depth) std::abort();
  std::string kind;
  for (const json::Member& m : *tree->if_object()) {
    if (m.name == "type" && m.value.is_string()) kind = *m.value.if_string();
  }
  if (kind != scan->kind) std::abort();
  return 0;
}

// The control documents' raw scan must refuse or accept any input without crashing, under the
// default limits and under smaller ones the input picks. What it accepts the strict tree reader
// accepts too, as an object no deeper than the limit; an accepted document stays accepted under
// larger limits and is refused one byte below its size.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "base/json/json.h"
#include "p2p/ruzozarcontrolv1/contract.h"

namespace c = kiv::p2p::ruzozarcontrolv1;
namespace json = kiv::json;

namespace {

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

void Check(std::string_view doc, std::size_t max_bytes, int max_depth) {
  if (!c::scanRaw(doc, max_bytes, max_depth)) return;
  if (doc.empty() || doc.size() > max_bytes) std::abort();
  auto tree = json::DecodeStrict(doc, json::Limits(doc.size(), json::kMaxDepth,
                                                   {json::DepthRule::Scalars::kDoNotCount,
                                                    json::DepthRule::Root::kLevel0}));
  if (!tree || !tree->is_object() || Depth(*tree) > max_depth) std::abort();
  if (!c::scanRaw(doc, max_bytes + 1, max_depth + 1)) std::abort();
  if (c::scanRaw(doc, doc.size() - 1, max_depth)) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) {
    if (c::scanRaw({})) std::abort();
    return 0;
  }
  // The first byte picks a smaller depth limit for a second scan of the rest.
  const std::string_view doc(reinterpret_cast<const char*>(data) + 1, size - 1);
  Check(doc, c::kMaxDocumentBytes, c::kMaxDocumentDepth);
  Check(doc, std::max<std::size_t>(doc.size(), 1), data[0] % (c::kMaxDocumentDepth + 1));
  return 0;
}

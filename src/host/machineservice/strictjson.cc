#include "host/machineservice/strictjson.h"

namespace kiv::host::machineservice {

Result<json::Value> StrictJSONValue(ByteView bytes, size_t limit) {
  if (bytes.empty() || bytes.size() > limit) return Fail(ErrAuthorityRefused());
  json::Limits limits(limit, kStrictJSONMaxDepth,
                      json::DepthRule{json::DepthRule::Scalars::kCount, json::DepthRule::Root::kLevel0});
  limits.duplicates = json::Limits::Duplicates::kAsciiCaseFolded;
  Result<json::Value> v = json::DecodeStrict(AsText(bytes), limits);
  if (!v) return Fail(ErrAuthorityRefused().WithPayload(v.error()));
  return v;
}

}  // namespace kiv::host::machineservice

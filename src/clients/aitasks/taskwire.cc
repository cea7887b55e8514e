#include "clients/aitasks/taskwire.h"

#include <limits>

#include "base/encoding/utf8.h"
#include "base/json/json.h"

namespace kiv::clients::aitasks::taskwire {

KIV_DEFINE_SENTINEL(ErrInvalidWireData, "invalid task wire data")

namespace {

// The limits the reader's own pass does not count: list lengths and string sizes. The depth is
// already bounded by the reader, so this walk is too.
bool WithinBounds(const json::Value& v) {
  if (const auto* s = v.if_string()) return s->size() <= kMaxStringBytes;
  if (const auto* a = v.if_array()) {
    if (a->size() > kMaxListElements) return false;
    for (const auto& e : *a) {
      if (!WithinBounds(e)) return false;
    }
    return true;
  }
  if (const auto* o = v.if_object()) {
    for (const auto& m : *o) {
      if (!WithinBounds(m.value)) return false;
    }
  }
  return true;
}

}  // namespace

Result<json::Value> Decode(std::string_view body) {
  if (!encoding::IsValidUtf8(body)) return tl::unexpected(ErrInvalidWireData());
  json::Limits limits(std::numeric_limits<size_t>::max(), kMaxDepth,
                      json::DepthRule{json::DepthRule::Scalars::kCount, json::DepthRule::Root::kLevel0});
  auto value = json::DecodeStrict(body, limits);
  if (!value || !value->is_object() || !WithinBounds(*value)) return tl::unexpected(ErrInvalidWireData());
  return value;
}

std::pair<std::string, bool> String(const json::Value& value, size_t min, size_t max) {
  const auto* s = value.if_string();
  if (!s) return {std::string(), false};
  bool ok = s->size() >= min && s->size() <= max && encoding::IsValidUtf8(*s);
  return {*s, ok};
}

std::pair<int64_t, bool> Integer(const json::Value& value, int64_t min, int64_t max) {
  auto text = value.if_number();
  if (!text) return {0, false};
  auto n = json::ParseInt64(*text);
  if (!n || *n < min || *n > max) return {0, false};
  return {*n, true};
}

}  // namespace kiv::clients::aitasks::taskwire

// The round trip the fuzz targets hold every lenient record to: what reads writes, what it writes
// reads back, and from the second writing on reading and writing are the identity. (A case
// variant of a union's discriminator that names another text, which would make the branch's
// own member say another branch, is refused on reading.)
#pragma once

#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>

#include "base/json/lenient.h"

namespace kiv::clients::profile {

// Reads text as T; whatever reads and writes must settle. Returns the settled bytes, or nothing
// when the text did not read or write (a union left without a branch, say).
template <class T>
std::optional<std::string> CheckSettles(std::string_view text) {
  json::LenientLimits limits;
  limits.max_bytes = 1 << 16;
  limits.max_depth = 64;
  T first;
  if (!json::DecodeLenient(text, first, limits)) return std::nullopt;
  Result<std::string> encoded = json::EncodeCanonical(first);
  if (!encoded) return std::nullopt;
  T second;
  if (!json::DecodeLenient(*encoded, second)) std::abort();
  Result<std::string> canonical = json::EncodeCanonical(second);
  if (!canonical) std::abort();
  T third;
  if (!json::DecodeLenient(*canonical, third)) std::abort();
  if (!(third == second)) std::abort();
  Result<std::string> again = json::EncodeCanonical(third);
  if (!again || *again != *canonical) std::abort();
  return *canonical;
}

}  // namespace kiv::clients::profile

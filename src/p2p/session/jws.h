// The compact JWS form both lease forms share: three segments of unpadded base64url joined by
// ".", signed with Ed25519 (pure, no context) over the first two segments exactly as received.
#pragma once

#include <cstddef>
#include <string_view>
#include <vector>

#include "base/json/lenient.h"

namespace kiv::p2p::session {

inline constexpr std::string_view kJWSAlgorithm = "EdDSA";

// Bounds for a lease's header and claims: what the signalling read limit lets through.
inline constexpr json::LenientLimits kJWSLimits{64u << 10, 32};

// The text split at every ".": n dots give n + 1 parts.
inline std::vector<std::string_view> SplitCompactJWS(std::string_view jws) {
  std::vector<std::string_view> parts;
  std::size_t start = 0;
  for (;;) {
    std::size_t dot = jws.find('.', start);
    if (dot == std::string_view::npos) {
      parts.push_back(jws.substr(start));
      return parts;
    }
    parts.push_back(jws.substr(start, dot - start));
    start = dot + 1;
  }
}

// The signed text of a JWS already split into three parts: everything before the last ".".
inline std::string_view SigningInput(std::string_view jws) { return jws.substr(0, jws.rfind('.')); }

}  // namespace kiv::p2p::session

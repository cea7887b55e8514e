// The compact JWS form both lease forms share: three segments of unpadded base64url joined by
// ".", signed with Ed25519 (pure, no context) over the first two segments exactly as received.
#pragma once

#include <array>
#include <cstddef>
#include <string_view>

#include "base/json/lenient.h"

namespace kiv::p2p::session {

inline constexpr std::string_view kJWSAlgorithm = "EdDSA";

// Bounds for a lease's header and claims: what the signalling read limit lets through.
inline constexpr json::LenientLimits kJWSLimits{64u << 10, 32};

// A compact JWS split at its dots: the number of segments the text has (n dots give n + 1),
// and the segments themselves only when there are exactly the three a compact JWS has. The
// segments past the third are counted, never stored, so a text of dots costs its length and
// no more.
class CompactJWSParts {
 public:
  std::size_t size() const { return count_; }
  std::string_view operator[](std::size_t i) const { return parts_.at(i); }

 private:
  friend CompactJWSParts SplitCompactJWS(std::string_view jws);
  std::size_t count_ = 0;
  std::array<std::string_view, 3> parts_{};
};

inline CompactJWSParts SplitCompactJWS(std::string_view jws) {
  CompactJWSParts out;
  std::size_t start = 0;
  for (;;) {
    std::size_t dot = jws.find('.', start);
    std::string_view part = jws.substr(start, dot == std::string_view::npos ? dot : dot - start);
    if (out.count_ < out.parts_.size()) out.parts_[out.count_] = part;
    ++out.count_;
    if (dot == std::string_view::npos) break;
    start = dot + 1;
  }
  if (out.count_ != out.parts_.size()) out.parts_ = {};  // refused: more or fewer than three
  return out;
}

// The signed text of a JWS already split into three parts: everything before the last ".".
inline std::string_view SigningInput(std::string_view jws) { return jws.substr(0, jws.rfind('.')); }

}  // namespace kiv::p2p::session

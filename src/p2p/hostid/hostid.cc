#include "p2p/hostid/hostid.h"

#include "base/crypto/crypto.h"

namespace kiv::p2p::hostid {

std::string deriveHostID(ByteView public_key) {
  static constexpr char kAlphabet[] = "0123456789abcdefghjkmnpqrstvwxyz";
  crypto::Sha256Digest d = crypto::Sha256(public_key);
  std::string id;
  id.reserve(32);
  // 20 bytes = 160 bits = 32 groups of 5 bits; take them five bytes (40 bits) at a time.
  for (int chunk = 0; chunk < 4; ++chunk) {
    uint64_t bits = 0;
    for (int i = 0; i < 5; ++i) bits = (bits << 8) | std::to_integer<uint64_t>(d[chunk * 5 + i]);
    for (int g = 7; g >= 0; --g) id.push_back(kAlphabet[(bits >> (g * 5)) & 0x1f]);
  }
  return id;
}

}  // namespace kiv::p2p::hostid

#include "p2p/hostid/hostid.h"

#include <gtest/gtest.h>

#include "base/encoding/encoding.h"

namespace kiv::p2p::hostid {
namespace {

// Digests and ids computed independently (testdata/hostid_vectors.py).
TEST(HostIDTest, MatchesIndependentVectors) {
  struct Case {
    std::string key_hex, id;
  } cases[] = {
#include "p2p/hostid/testdata/hostid_vectors.inc"
  };
  ASSERT_GE(std::size(cases), 3u);
  for (const auto& c : cases) {
    Bytes key = encoding::HexDecode(c.key_hex).value();
    EXPECT_EQ(deriveHostID(key), c.id) << c.key_hex;
  }
}

TEST(HostIDTest, UsesOnlyTheReducedAlphabet) {
  for (int seed = 0; seed < 200; ++seed) {
    Bytes key(32, std::byte{static_cast<unsigned char>(seed)});
    key[0] = std::byte{static_cast<unsigned char>(seed * 7 + 1)};
    std::string id = deriveHostID(key);
    ASSERT_EQ(id.size(), 32u);
    for (char c : id) {
      EXPECT_TRUE((c >= '0' && c <= '9') || (c >= 'a' && c <= 'z')) << id;
      EXPECT_EQ(std::string("ilou").find(c), std::string::npos) << id;
    }
  }
}

}  // namespace
}  // namespace kiv::p2p::hostid

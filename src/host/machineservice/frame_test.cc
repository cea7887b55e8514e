#include "host/machineservice/frame.h"

#include <gtest/gtest.h>

#include <random>
#include <string>

#include "base/encoding/encoding.h"
#include "host/machineservice/refusal.h"

namespace kiv::host::machineservice {
namespace {

// The wire bytes written out field by field, independently of the encoder.
const std::string kGoldenHex =
    "4b483342"                          // magic "KH3B"
    "01000000"                          // version
    "05000000"                          // Operation 5
    "02000000"                          // Mode 2
    "000102030405060708090a0b0c0d0e0f"  // Epoch
    "101112131415161718191a1b1c1d1e1f"  // Challenge
    "202122232425262728292a2b2c2d2e2f"  // RequestID
    "0807060504030201"                  // Revision 0x0102030405060708
    "0900000000000000"                  // Generation 9
    "8877665544332211"                  // Sequence 0x1122334455667788
    "0600000000000000"                  // Value 6
    "0004000000000000"                  // Window 1024
    "01010080"                          // Flags 0x80000101
    "0000000000000000000000000000000000000000";  // reserved

Frame GoldenFrame() {
  Frame f;
  f.Operation = 5;
  f.Mode = 2;
  for (int i = 0; i < 16; ++i) {
    f.Epoch[i] = static_cast<uint8_t>(i);
    f.Challenge[i] = static_cast<uint8_t>(0x10 + i);
    f.RequestID[i] = static_cast<uint8_t>(0x20 + i);
  }
  f.Revision = 0x0102030405060708;
  f.Generation = 9;
  f.Sequence = 0x1122334455667788;
  f.Value = 6;
  f.Window = 1024;
  f.Flags = 0x80000101;
  return f;
}

Bytes Golden() { return *encoding::HexDecode(kGoldenHex); }

TEST(FrameTest, GoldenEncodeAndDecode) {
  ASSERT_EQ(kGoldenHex.size(), 256u);
  auto wire = GoldenFrame().Encode();
  EXPECT_EQ(encoding::HexEncode(wire), kGoldenHex);
  auto decoded = Decode(Golden());
  ASSERT_TRUE(decoded.has_value()) << decoded.error().Text();
  EXPECT_EQ(*decoded, GoldenFrame());
}

TEST(FrameTest, MalformedFramesAreBoundaryRefusals) {
  struct Case {
    const char* name;
    Bytes bytes;
  };
  auto with = [](size_t offset, uint8_t value) {
    Bytes b = Golden();
    b[offset] = std::byte{value};
    return b;
  };
  auto op = [](uint32_t n) {
    Bytes b = Golden();
    for (int i = 0; i < 4; ++i) b[8 + i] = std::byte(static_cast<uint8_t>(n >> (8 * i)));
    return b;
  };
  Bytes short_frame = Golden();
  short_frame.pop_back();
  Bytes long_frame = Golden();
  long_frame.push_back(std::byte{0});
  const Case cases[] = {
      {"127 bytes", short_frame},
      {"129 bytes", long_frame},
      {"empty", Bytes{}},
      {"magic", with(0, 'k')},
      {"magic last byte", with(3, 'C')},
      {"version 0", with(4, 0)},
      {"version 2", with(4, 2)},
      {"version high byte", with(7, 1)},
      {"first reserved byte", with(108, 1)},
      {"middle reserved byte", with(117, 0x80)},
      {"last reserved byte", with(127, 1)},
      {"operation 0", op(0)},
      {"operation 56", op(56)},
      {"operation 2^32-1", op(0xFFFFFFFF)},
  };
  for (const Case& c : cases) {
    auto r = Decode(c.bytes);
    ASSERT_FALSE(r.has_value()) << c.name;
    EXPECT_TRUE(Is(r.error(), ErrStreamSecurityBoundary())) << c.name;
    EXPECT_TRUE(Is(r.error(), ErrAuthorityRefused())) << c.name;
  }
}

TEST(FrameTest, OperationBoundsAndAnyModeDecode) {
  for (uint32_t op : {1u, 55u}) {
    for (uint32_t mode : {0u, 3u, 4u, 0xFFFFFFFFu}) {
      Frame f = GoldenFrame();
      f.Operation = op;
      f.Mode = mode;
      auto r = Decode(f.Encode());
      ASSERT_TRUE(r.has_value()) << op << " " << mode;
      EXPECT_EQ(r->Operation, op);
      EXPECT_EQ(r->Mode, mode);
    }
  }
}

// Random single-byte changes of the golden frame: a frame decodes exactly when its fixed parts
// are intact and its operation is in range, and then re-encodes to the same bytes.
TEST(FrameTest, MutationsDecodeOnlyWhenValidAndRoundTrip) {
  std::mt19937 rng(20261221);
  const Bytes golden = Golden();
  int accepted = 0, refused = 0;
  for (int i = 0; i < 20000; ++i) {
    Bytes b = golden;
    int changes = 1 + static_cast<int>(rng() % 3);
    for (int c = 0; c < changes; ++c) b[rng() % b.size()] = std::byte(static_cast<uint8_t>(rng()));
    auto u32 = [&](size_t o) {
      return static_cast<uint32_t>(b[o]) | static_cast<uint32_t>(b[o + 1]) << 8 | static_cast<uint32_t>(b[o + 2]) << 16 |
             static_cast<uint32_t>(b[o + 3]) << 24;
    };
    bool reserved_zero = true;
    for (size_t k = 108; k < 128; ++k) reserved_zero = reserved_zero && b[k] == std::byte{0};
    const bool valid = u32(0) == 0x4233484B && u32(4) == 1 && reserved_zero && u32(8) >= 1 && u32(8) <= 55;
    auto r = Decode(b);
    ASSERT_EQ(r.has_value(), valid) << i;
    if (r) {
      ++accepted;
      auto again = r->Encode();
      ASSERT_TRUE(std::equal(again.begin(), again.end(), b.begin())) << i;
    } else {
      ++refused;
    }
  }
  EXPECT_GT(accepted, 1000);
  EXPECT_GT(refused, 1000);
}

TEST(FrameTest, GrantRecordRoundTripAndRefusals) {
  StreamGrantRequest g;
  for (int i = 0; i < 16; ++i) {
    g.Local[i] = static_cast<uint8_t>(1 + i);
    g.Native[i] = static_cast<uint8_t>(0x40 + i);
  }
  for (int i = 0; i < 32; ++i) g.Enrollment[i] = static_cast<uint8_t>(0x80 + i);
  auto rec = EncodeGrantRecord(g);
  EXPECT_EQ(AsText(ByteView(rec.data(), 8)), "KIVSG002");
  EXPECT_EQ(static_cast<uint8_t>(rec[8]), 1);
  EXPECT_EQ(static_cast<uint8_t>(rec[24]), 0x40);
  EXPECT_EQ(static_cast<uint8_t>(rec[40]), 0x80);
  auto back = DecodeGrantRecord(rec);
  ASSERT_TRUE(back.has_value());
  EXPECT_EQ(*back, g);

  auto refused = [](ByteView b) {
    auto r = DecodeGrantRecord(b);
    return !r.has_value() && Is(r.error(), ErrAuthorityRefused());
  };
  EXPECT_TRUE(refused(ByteView(rec.data(), 71)));
  Bytes longer(rec.begin(), rec.end());
  longer.push_back(std::byte{1});
  EXPECT_TRUE(refused(longer));
  Bytes bad_magic(rec.begin(), rec.end());
  bad_magic[7] = std::byte{'1'};
  EXPECT_TRUE(refused(bad_magic));
  for (auto [from, len] : {std::pair{8, 16}, {24, 16}, {40, 32}}) {
    Bytes zeroed(rec.begin(), rec.end());
    for (int i = 0; i < len; ++i) zeroed[from + i] = std::byte{0};
    EXPECT_TRUE(refused(zeroed)) << from;
  }
}

TEST(FrameTest, EnrollmentDigest) {
  Bytes d(32, std::byte{0});
  EXPECT_FALSE(DecodeEnrollmentDigest(d).has_value());
  d[31] = std::byte{7};
  auto r = DecodeEnrollmentDigest(d);
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ((*r)[31], 7);
  d.push_back(std::byte{1});
  EXPECT_FALSE(DecodeEnrollmentDigest(d).has_value());
}

TEST(FrameTest, PublicBodyOperations) {
  std::string got;
  for (Operation op = 0; op <= 56; ++op) {
    if (HasPublicBody(op)) got += std::to_string(op) + " ";
  }
  EXPECT_EQ(got, "5 10 11 12 13 14 18 20 21 22 24 25 28 29 38 39 40 41 42 43 44 45 46 47 48 49 50 51 52 53 54 ");
}

}  // namespace
}  // namespace kiv::host::machineservice

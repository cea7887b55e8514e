#include "native/securenotice/request.h"

#include <functional>

#include <gtest/gtest.h>

#include "native/golden_testing.h"

namespace kiv::native::securenotice {
namespace {

std::vector<uint8_t> Golden() { return testing::ReadGolden(std::string(KIV_NATIVE_TESTDATA) + "/notice_request.hex"); }

Id16 Counting(uint8_t first) {
  Id16 id{};
  for (size_t i = 0; i < id.size(); ++i) id[i] = static_cast<uint8_t>(first + i);
  return id;
}

constexpr uint64_t kCreation = 0x01D9A0B2C3D4E5F6;
constexpr uint64_t kDeadline = 0x989A68;

TEST(NoticeRecord, DecodesTheGoldenRequestAndEncodesItBack) {
  auto golden = Golden();
  ASSERT_EQ(golden.size(), kNoticeRecordSize);
  auto r = DecodeNoticeRecord(golden);
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(r->kind, 1u);
  EXPECT_EQ(r->session, 0x01020304u);
  EXPECT_EQ(r->devices, 3u);
  EXPECT_EQ(r->nonce, Counting(0x10));
  EXPECT_EQ(r->boot, Counting(0x20));
  EXPECT_EQ(r->generation, 0x1112131415161718u);
  EXPECT_EQ(r->console_generation, 0x2122232425262728u);
  EXPECT_EQ(r->deadline, kDeadline);
  EXPECT_EQ(r->sequence, 7u);
  EXPECT_EQ(r->creation, kCreation);
  EXPECT_EQ(r->paint_tick, 0u);
  auto again = EncodeNoticeRecord(*r);
  EXPECT_EQ(std::vector<uint8_t>(again.begin(), again.end()), golden);
  for (size_t at : {size_t{0}, size_t{20}, size_t{104}, size_t{111}}) {
    auto b = golden;
    b[at] ^= 1;
    EXPECT_FALSE(DecodeNoticeRecord(b).has_value()) << at;
  }
  golden.push_back(0);
  EXPECT_FALSE(DecodeNoticeRecord(golden).has_value());
}

class RequestGateTest : public ::testing::Test {
 protected:
  static NoticeRecord Request(uint64_t sequence) {
    auto r = *DecodeNoticeRecord(Golden());
    r.sequence = sequence;
    return r;
  }
  static std::array<uint8_t, kNoticeRecordSize> Bytes(const NoticeRecord& r) { return EncodeNoticeRecord(r); }
  RequestGate gate_{Counting(0x10), kCreation};
  const uint64_t now_ = kDeadline - 3000;
};

TEST_F(RequestGateTest, AcceptsRisingRequestsOfOneEpisodeAndProvesTheLast) {
  ASSERT_TRUE(gate_.Accept(Bytes(Request(7)), now_));
  auto next = Request(9);
  next.devices = 64;
  next.deadline = kDeadline + 100;
  ASSERT_TRUE(gate_.Accept(Bytes(next), now_ + 100));
  auto proof = DecodeNoticeRecord(gate_.Proof(12345));
  ASSERT_TRUE(proof.has_value());
  NoticeRecord want = next;
  want.kind = 2;
  want.paint_tick = 12345;
  EXPECT_EQ(*proof, want);
}

TEST_F(RequestGateTest, RefusesEachRequestOutOfRule) {
  struct Case {
    const char* what;
    std::function<void(NoticeRecord&)> change;
  } first[] = {
      {"kind 2", [](NoticeRecord& r) { r.kind = 2; }},
      {"paint tick set", [](NoticeRecord& r) { r.paint_tick = 1; }},
      {"another nonce", [](NoticeRecord& r) { r.nonce[3] ^= 1; }},
      {"another creation time", [](NoticeRecord& r) { r.creation++; }},
      {"zero boot", [](NoticeRecord& r) { r.boot = {}; }},
      {"session 0", [](NoticeRecord& r) { r.session = 0; }},
      {"session all ones", [](NoticeRecord& r) { r.session = 0xffffffff; }},
      {"0 devices", [](NoticeRecord& r) { r.devices = 0; }},
      {"65 devices", [](NoticeRecord& r) { r.devices = 65; }},
      {"generation 0", [](NoticeRecord& r) { r.generation = 0; }},
      {"console generation 0", [](NoticeRecord& r) { r.console_generation = 0; }},
      {"sequence 0", [](NoticeRecord& r) { r.sequence = 0; }},
      {"sequence all ones", [](NoticeRecord& r) { r.sequence = ~uint64_t{0}; }},
      {"deadline passed", [](NoticeRecord& r) { r.deadline = kDeadline - 3000; }},
      {"deadline too far", [](NoticeRecord& r) { r.deadline = kDeadline + 2001; }},
  };
  for (const auto& c : first) {
    RequestGate gate(Counting(0x10), kCreation);
    auto r = Request(7);
    c.change(r);
    EXPECT_FALSE(gate.Accept(Bytes(r), now_)) << c.what;
  }
  RequestGate edge(Counting(0x10), kCreation);
  auto far = Request(7);
  far.deadline = now_ + kDeadlineAheadMax;
  EXPECT_TRUE(edge.Accept(Bytes(far), now_)) << "exactly the bound ahead";

  Case later[] = {
      {"repeated sequence", [](NoticeRecord& r) { r.sequence = 7; }},
      {"falling sequence", [](NoticeRecord& r) { r.sequence = 6; }},
      {"another boot", [](NoticeRecord& r) { r.boot[0] ^= 1; }},
      {"another session", [](NoticeRecord& r) { r.session++; }},
      {"another generation", [](NoticeRecord& r) { r.generation++; }},
      {"another console generation", [](NoticeRecord& r) { r.console_generation++; }},
  };
  for (const auto& c : later) {
    RequestGate gate(Counting(0x10), kCreation);
    ASSERT_TRUE(gate.Accept(Bytes(Request(7)), now_));
    auto r = Request(8);
    c.change(r);
    EXPECT_FALSE(gate.Accept(Bytes(r), now_)) << c.what;
  }
}

TEST(Banner, TextAndPlace) {
  EXPECT_EQ(BannerText(3), "KIV Remote active \xc2\xb7 3 device(s)");
  EXPECT_EQ(BannerText(64), "KIV Remote active \xc2\xb7 64 device(s)");
  auto place = PlaceBanner(1920, 1080);
  ASSERT_TRUE(place.has_value());
  EXPECT_EQ(place->x, 1592);
  EXPECT_EQ(place->y, 8);
  EXPECT_EQ(place->width, 320);
  EXPECT_EQ(place->height, 36);
  EXPECT_TRUE(PlaceBanner(640, 480).has_value());
  EXPECT_FALSE(PlaceBanner(639, 480).has_value());
  EXPECT_FALSE(PlaceBanner(640, 479).has_value());
}

}  // namespace
}  // namespace kiv::native::securenotice

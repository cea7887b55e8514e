#include "host/streamtypes/noticerecord.h"

#include <functional>

#include <gtest/gtest.h>

#include "host/machineservice/refusal.h"
#include "host/streamtypes/golden_testing.h"

namespace kiv::host::streamtypes {

using machineservice::Instance;

namespace {

namespace ms = machineservice;

using testing::Put32;
using testing::Put64;
using testing::Seq;

constexpr uint32_t kPID = 4242;
constexpr uint64_t kStart = 0x01dc0000deadbeefull;
constexpr uint64_t kDeadline = 205'000;
constexpr uint64_t kPaint = 204'500;

// The binding of testdata/kivsn002_request.hex.
SecureNoticeBinding Binding() {
  SecureNoticeBinding b;
  b.Boot = Seq<16>(0x20);
  b.Generation = 0x0102030405060708ull;
  b.Count = 3;
  b.Console.facts.session = 1;
  b.Console.facts.state = kConsoleStateLocked;
  b.Console.generation = 0x1112131415161718ull;
  b.Console.desktop = kDesktopSecure;
  b.Console.sensor = Instance{88, 99};
  return b;
}

Bytes ToVec(ByteView v) { return Bytes(v.begin(), v.end()); }

TEST(NoticeRecordWire, GoldenRequestAndAnswer) {
  const Bytes request = testing::ReadGolden("kivsn002_request.hex");
  const Bytes answer = testing::ReadGolden("kivsn002_answer.hex");
  ASSERT_EQ(request.size(), kNoticeRecordSize);
  ASSERT_EQ(answer.size(), kNoticeRecordSize);
  Result<NoticeRecordBytes> built = noticeRequest(kPID, kStart, kDeadline, 7, Binding(), Seq<16>(0x10));
  ASSERT_TRUE(built) << built.error().Text();
  EXPECT_EQ(ToVec(built->View()), request);

  Result<NoticeRecord> r = DecodeNoticeRecord(answer);
  ASSERT_TRUE(r);
  const NoticeRecord want{2, 1, 3, Seq<16>(0x10), Seq<16>(0x20), 0x0102030405060708ull, 0x1112131415161718ull,
                          kDeadline, 7, kStart, kPaint};
  EXPECT_EQ(*r, want);
  EXPECT_EQ(ToVec(EncodeNoticeRecord(want).View()), answer);

  Bytes received = answer;
  Result<uint64_t> paint = CheckNoticeAnswer(received, request, kPaint + 10);
  ASSERT_TRUE(paint) << paint.error().Text();
  EXPECT_EQ(*paint, kPaint);
  EXPECT_EQ(received, Bytes(kNoticeRecordSize, std::byte{0}));
}

TEST(NoticeRecordWire, DecodeRefusals) {
  const Bytes golden = testing::ReadGolden("kivsn002_request.hex");
  const testing::Mutation cases[] = {
      {"111 bytes", [](Bytes& b) { b.pop_back(); }},
      {"113 bytes", [](Bytes& b) { b.push_back(std::byte{0}); }},
      {"magic", [](Bytes& b) { b[7] = std::byte{'1'}; }},
      {"kind 0", [](Bytes& b) { Put32(b, 8, 0); }},
      {"kind 3", [](Bytes& b) { Put32(b, 8, 3); }},
      {"reserved at 20", [](Bytes& b) { b[23] = std::byte{1}; }},
      {"reserved at 104", [](Bytes& b) { b[104] = std::byte{1}; }},
  };
  testing::ExpectEachRefused(golden, cases, [](const Bytes& b) { return DecodeNoticeRecord(b); });
}

TEST(NoticeRequest, Refusals) {
  struct Case {
    const char* name;
    std::function<void(SecureNoticeBinding&, uint32_t&, uint64_t&, uint64_t&, uint64_t&, std::array<uint8_t, 16>&)>
        change;
  };
  using N = std::array<uint8_t, 16>;
  const Case cases[] = {
      {"default desktop", [](auto& b, auto&, auto&, auto&, auto&, N&) { b.Console.desktop = kDesktopDefault; }},
      {"no console", [](auto& b, auto&, auto&, auto&, auto&, N&) { b.Console.facts.state = kConsoleStateNoSession; }},
      {"session 0", [](auto& b, auto&, auto&, auto&, auto&, N&) { b.Console.facts.session = 0; }},
      {"sensor pid 0", [](auto& b, auto&, auto&, auto&, auto&, N&) { b.Console.sensor.PID = 0; }},
      {"sensor start 0", [](auto& b, auto&, auto&, auto&, auto&, N&) { b.Console.sensor.Start = 0; }},
      {"snapshot generation 0", [](auto& b, auto&, auto&, auto&, auto&, N&) { b.Console.generation = 0; }},
      {"zero boot", [](auto& b, auto&, auto&, auto&, auto&, N&) { b.Boot = {}; }},
      {"generation 0", [](auto& b, auto&, auto&, auto&, auto&, N&) { b.Generation = 0; }},
      {"count 0", [](auto& b, auto&, auto&, auto&, auto&, N&) { b.Count = 0; }},
      {"count 65", [](auto& b, auto&, auto&, auto&, auto&, N&) { b.Count = 65; }},
      {"pid 0", [](auto&, auto& pid, auto&, auto&, auto&, N&) { pid = 0; }},
      {"start 0", [](auto&, auto&, auto& start, auto&, auto&, N&) { start = 0; }},
      {"deadline 0", [](auto&, auto&, auto&, auto& deadline, auto&, N&) { deadline = 0; }},
      {"sequence 0", [](auto&, auto&, auto&, auto&, auto& seq, N&) { seq = 0; }},
      {"sequence 2^64-1", [](auto&, auto&, auto&, auto&, auto& seq, N&) { seq = ~0ull; }},
      {"zero nonce", [](auto&, auto&, auto&, auto&, auto&, N& nonce) { nonce = {}; }},
  };
  for (const Case& c : cases) {
    SecureNoticeBinding b = Binding();
    uint32_t pid = kPID;
    uint64_t start = kStart, deadline = kDeadline, seq = 7;
    N nonce = Seq<16>(0x10);
    c.change(b, pid, start, deadline, seq, nonce);
    Result<NoticeRecordBytes> r = noticeRequest(pid, start, deadline, seq, b, nonce);
    ASSERT_FALSE(r) << c.name;
    EXPECT_TRUE(Is(r.error(), ms::ErrAuthorityRefused())) << c.name;
  }
  SecureNoticeBinding b = Binding();
  b.Count = 64;
  EXPECT_TRUE(noticeRequest(kPID, kStart, kDeadline, 7, b, Seq<16>(0x10)));
}

TEST(NoticeAnswer, BrokerRefusals) {
  const Bytes request = testing::ReadGolden("kivsn002_request.hex");
  const Bytes answer = testing::ReadGolden("kivsn002_answer.hex");
  struct Case {
    const char* name;
    std::function<void(Bytes&)> mutate;
    uint64_t receipt;
  };
  const Case cases[] = {
      {"111 bytes", [](Bytes& b) { b.pop_back(); }, kPaint},
      {"paint tick 0", [](Bytes& b) { Put64(b, 96, 0); }, kPaint},
      {"paint after receipt", [](Bytes&) {}, kPaint - 1},
      {"received at the deadline", [](Bytes&) {}, kDeadline},
      {"received after the deadline", [](Bytes&) {}, kDeadline + 1},
      {"other sequence", [](Bytes& b) { Put64(b, 80, 8); }, kPaint},
      {"other count", [](Bytes& b) { Put32(b, 16, 4); }, kPaint},
      {"other nonce", [](Bytes& b) { b[24] ^= std::byte{1}; }, kPaint},
      {"kind 1", [](Bytes& b) { Put32(b, 8, 1); }, kPaint},
      {"other deadline", [](Bytes& b) { Put64(b, 72, kDeadline + 1); }, kPaint},
  };
  for (const Case& c : cases) {
    Bytes b = answer;
    c.mutate(b);
    Result<uint64_t> r = CheckNoticeAnswer(b, request, c.receipt);
    ASSERT_FALSE(r) << c.name;
    EXPECT_TRUE(Is(r.error(), ms::ErrAuthorityRefused())) << c.name;
    EXPECT_EQ(b, Bytes(b.size(), std::byte{0})) << c.name;
  }
  Bytes b = answer;
  EXPECT_TRUE(CheckNoticeAnswer(b, request, kDeadline - 1));
}

TEST(NoticeRequest, NoticeSideRule) {
  const Bytes request = testing::ReadGolden("kivsn002_request.hex");
  const NoticeRecord first = *DecodeNoticeRecord(request);
  auto context = [&] {
    NoticeRequestContext n;
    n.nonce = Seq<16>(0x10);
    n.helperStart = kStart;
    n.tick = kDeadline - 3000;
    return n;
  };
  struct Case {
    const char* name;
    std::function<void(Bytes&, NoticeRequestContext&)> change;
    bool ok;
  };
  const Case cases[] = {
      {"first request", [](Bytes&, NoticeRequestContext&) {}, true},
      {"deadline 5000 ahead", [](Bytes&, NoticeRequestContext& n) { n.tick = kDeadline - 5000; }, true},
      {"deadline 5001 ahead", [](Bytes&, NoticeRequestContext& n) { n.tick = kDeadline - 5001; }, false},
      {"deadline reached", [](Bytes&, NoticeRequestContext& n) { n.tick = kDeadline; }, false},
      {"other nonce", [](Bytes&, NoticeRequestContext& n) { n.nonce[0] ^= 1; }, false},
      {"other start", [](Bytes&, NoticeRequestContext& n) { n.helperStart += 1; }, false},
      {"an answer", [](Bytes& b, NoticeRequestContext&) { Put32(b, 8, 2); }, false},
      {"paint tick set", [](Bytes& b, NoticeRequestContext&) { Put64(b, 96, 1); }, false},
      {"session 0", [](Bytes& b, NoticeRequestContext&) { Put32(b, 12, 0); }, false},
      {"session none", [](Bytes& b, NoticeRequestContext&) { Put32(b, 12, 0xFFFFFFFFu); }, false},
      {"count 65", [](Bytes& b, NoticeRequestContext&) { Put32(b, 16, 65); }, false},
      {"zero boot", [](Bytes& b, NoticeRequestContext&) { std::fill_n(b.begin() + 40, 16, std::byte{0}); }, false},
      {"console generation 0", [](Bytes& b, NoticeRequestContext&) { Put64(b, 64, 0); }, false},
      {"sequence 2^64-1", [](Bytes& b, NoticeRequestContext&) { Put64(b, 80, ~0ull); }, false},
      {"sequence not above the last", [&](Bytes&, NoticeRequestContext& n) { n.first = first; n.lastSequence = 7; },
       false},
      {"next round, new count and sequence",
       [&](Bytes& b, NoticeRequestContext& n) { n.first = first; n.lastSequence = 7; Put64(b, 80, 9); Put32(b, 16, 5); },
       true},
      {"next round, other generation",
       [&](Bytes& b, NoticeRequestContext& n) { n.first = first; n.lastSequence = 7; Put64(b, 80, 8); Put64(b, 56, 1); },
       false},
      {"next round, other session",
       [&](Bytes& b, NoticeRequestContext& n) { n.first = first; n.lastSequence = 7; Put64(b, 80, 8); Put32(b, 12, 2); },
       false},
  };
  for (const Case& c : cases) {
    Bytes b = request;
    NoticeRequestContext n = context();
    c.change(b, n);
    EXPECT_EQ(bool(ValidNoticeRequest(b, n)), c.ok) << c.name;
  }
}

}  // namespace
}  // namespace kiv::host::streamtypes

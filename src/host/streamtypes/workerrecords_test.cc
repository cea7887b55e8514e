#include "host/streamtypes/workerrecords.h"

#include <functional>

#include <gtest/gtest.h>

#include "host/machineservice/refusal.h"
#include "host/streamtypes/golden_testing.h"

namespace kiv::host::streamtypes {

using machineservice::Frame;
using machineservice::Instance;
using machineservice::Nonce;

namespace {

namespace ms = machineservice;

using testing::Put32;
using testing::Put64;
using testing::Seq;

const Instance kWorker{4321, 0x01dc0000deadbeefull};
constexpr uint64_t kNow = 100'000;

// The record of testdata/kivsp001.hex.
StreamWorkerBootstrap GoldenBootstrap() {
  StreamWorkerBootstrap r;
  r.binding.Operation = 1;
  r.binding.Mode = 2;
  r.binding.Epoch = Seq<16>(0xa0);
  r.binding.Challenge = Seq<16>(0xc0);
  r.binding.RequestID = Seq<16>(0xd0);
  r.binding.Revision = 0x11;
  r.binding.Generation = 0x22;
  r.binding.Sequence = kWorker.PID;
  r.binding.Value = kWorker.Start;
  r.binding.Window = 3000;
  r.binding.Flags = kStreamFlagBinding;
  r.link = Instance{777, 0x01dbffff12345678ull};
  r.ingress = 0x1c;
  r.hello = Seq<16>(0xe0);
  r.deadline = kNow + 3000;
  r.section = 0x2c;
  r.pixels = StreamPixelBinding{Seq<16>(0x30), 0x1112131415161718ull, 1, 1920, 1080};
  return r;
}

Frame LinkRequest() {
  Frame f;
  f.Operation = 1;
  f.Mode = 2;
  f.Epoch = Seq<16>(0xa0);
  f.RequestID = Seq<16>(0xd0);
  f.Revision = 0x11;
  f.Generation = 0x22;
  return f;
}

TEST(StreamBindingRule, Table) {
  const Frame request = LinkRequest();
  const Frame binding = GoldenBootstrap().binding;
  ASSERT_TRUE(streamBindingMatches(request, binding));
  EXPECT_EQ(StreamLinkRequestOf(binding), request);
  struct Case {
    const char* name;
    std::function<void(Frame& request, Frame& binding)> change;
    bool match;
  };
  const Case cases[] = {
      {"window 5000", [](Frame&, Frame& b) { b.Window = 5000; }, true},
      {"window 1", [](Frame&, Frame& b) { b.Window = 1; }, true},
      {"sequence 2^32-1", [](Frame&, Frame& b) { b.Sequence = 0xFFFFFFFFull; }, true},
      {"window 0", [](Frame&, Frame& b) { b.Window = 0; }, false},
      {"window 5001", [](Frame&, Frame& b) { b.Window = 5001; }, false},
      {"sequence 0", [](Frame&, Frame& b) { b.Sequence = 0; }, false},
      {"sequence 2^32", [](Frame&, Frame& b) { b.Sequence = 0x100000000ull; }, false},
      {"value 0", [](Frame&, Frame& b) { b.Value = 0; }, false},
      {"zero challenge", [](Frame&, Frame& b) { b.Challenge = {}; }, false},
      {"flags 7", [](Frame&, Frame& b) { b.Flags = 7; }, false},
      {"binding revision", [](Frame&, Frame& b) { b.Revision = 12; }, false},
      {"binding request id", [](Frame&, Frame& b) { b.RequestID[0] ^= 1; }, false},
      {"binding mode", [](Frame&, Frame& b) { b.Mode = 1; }, false},
      {"request challenge", [](Frame& r, Frame&) { r.Challenge[0] = 1; }, false},
      {"request window", [](Frame& r, Frame&) { r.Window = 1; }, false},
      {"request flags", [](Frame& r, Frame&) { r.Flags = 4; }, false},
      {"zero epoch on both", [](Frame& r, Frame& b) { r.Epoch = {}; b.Epoch = {}; }, false},
      {"zero request id on both", [](Frame& r, Frame& b) { r.RequestID = {}; b.RequestID = {}; }, false},
      {"generation 0 on both", [](Frame& r, Frame& b) { r.Generation = 0; b.Generation = 0; }, false},
  };
  for (const Case& c : cases) {
    Frame r = request;
    Frame b = binding;
    c.change(r, b);
    EXPECT_EQ(streamBindingMatches(r, b), c.match) << c.name;
  }
}

TEST(StreamEndpointRecord, GoldenVectorAndRefusals) {
  const Bytes golden = testing::ReadGolden("kivse001.hex");
  ASSERT_EQ(golden.size(), kStreamEndpointRecordSize);
  const std::array<uint8_t, 16> instance = Seq<16>(1);
  RecordBytes<kStreamEndpointRecordSize> out = EncodeStreamEndpointRecord(instance);
  EXPECT_EQ(Bytes(out.View().begin(), out.View().end()), golden);
  Result<std::array<uint8_t, 16>> got = DecodeStreamEndpointRecord(golden);
  ASSERT_TRUE(got);
  EXPECT_EQ(*got, instance);
  const testing::Mutation cases[] = {
      {"31 bytes", [](Bytes& b) { b.pop_back(); }},
      {"33 bytes", [](Bytes& b) { b.push_back(std::byte{0}); }},
      {"magic", [](Bytes& b) { b[7] = std::byte{'2'}; }},
      {"byte 24", [](Bytes& b) { b[24] = std::byte{1}; }},
      {"byte 31", [](Bytes& b) { b[31] = std::byte{1}; }},
      {"zero instance", [](Bytes& b) { std::fill_n(b.begin() + 8, 16, std::byte{0}); }},
  };
  testing::ExpectEachRefused(golden, cases, [](const Bytes& b) { return DecodeStreamEndpointRecord(b); });
}

TEST(StreamWorkerBootstrapRecord, GoldenVectorBothWays) {
  const Bytes golden = testing::ReadGolden("kivsp001.hex");
  ASSERT_EQ(golden.size(), kStreamWorkerBootstrapSize);
  RecordBytes<kStreamWorkerBootstrapSize> out = encodeStreamWorkerBootstrap(GoldenBootstrap());
  EXPECT_EQ(Bytes(out.View().begin(), out.View().end()), golden);
  Result<StreamWorkerBootstrap> r = DecodeStreamWorkerBootstrap(golden, kWorker, Seq<16>(0xe0), kNow);
  ASSERT_TRUE(r) << r.error().Text();
  EXPECT_EQ(*r, GoldenBootstrap());
}

TEST(StreamWorkerBootstrapRecord, RefusesInvalidRecords) {
  const Bytes golden = testing::ReadGolden("kivsp001.hex");
  struct Case {
    const char* name;
    std::function<void(Bytes&)> mutate;
    uint64_t now = kNow;
    bool ok = false;
  };
  const Case cases[] = {
      {"deadline 5000 ahead", [](Bytes& b) { Put64(b, 168, kNow + 5000); }, kNow, true},
      {"deadline 1 ahead", [](Bytes&) {}, kNow + 2999, true},
      {"239 bytes", [](Bytes& b) { b.pop_back(); }},
      {"241 bytes", [](Bytes& b) { b.push_back(std::byte{0}); }},
      {"magic", [](Bytes& b) { b[183] = std::byte{'2'}; }},
      {"byte 132", [](Bytes& b) { b[132] = std::byte{1}; }},
      {"byte 135", [](Bytes& b) { b[135] = std::byte{1}; }},
      {"byte 228", [](Bytes& b) { b[228] = std::byte{1}; }},
      {"byte 239", [](Bytes& b) { b[239] = std::byte{1}; }},
      {"frame magic", [](Bytes& b) { b[0] = std::byte{0}; }},
      {"frame reserved", [](Bytes& b) { b[127] = std::byte{1}; }},
      {"binding flags 7", [](Bytes& b) { Put32(b, 104, 7); }},
      {"binding window 0", [](Bytes& b) { Put64(b, 96, 0); }},
      {"binding window 5001", [](Bytes& b) { Put64(b, 96, 5001); }},
      {"binding challenge zero", [](Bytes& b) { std::fill_n(b.begin() + 32, 16, std::byte{0}); }},
      {"binding with a zero request id", [](Bytes& b) { std::fill_n(b.begin() + 48, 16, std::byte{0}); }},
      {"binding mode 1", [](Bytes& b) { Put32(b, 12, 1); }},
      {"sequence names another process", [](Bytes& b) { Put64(b, 80, 4322); }},
      {"value names another start", [](Bytes& b) { Put64(b, 88, kWorker.Start + 1); }},
      {"deadline at now", [](Bytes& b) { Put64(b, 168, kNow); }},
      {"deadline past", [](Bytes&) {}, kNow + 3000},
      {"deadline 5001 ahead", [](Bytes& b) { Put64(b, 168, kNow + 5001); }},
      {"ingress 0", [](Bytes& b) { Put64(b, 144, 0); }},
      {"section 0", [](Bytes& b) { Put64(b, 184, 0); }},
      {"link pid 0", [](Bytes& b) { Put32(b, 128, 0); }},
      {"link start 0", [](Bytes& b) { Put64(b, 136, 0); }},
      {"other hello", [](Bytes& b) { b[152] ^= std::byte{1}; }},
      {"agent zero", [](Bytes& b) { std::fill_n(b.begin() + 192, 16, std::byte{0}); }},
      {"console zero", [](Bytes& b) { Put64(b, 208, 0); }},
      {"desktop 0", [](Bytes& b) { Put32(b, 216, 0); }},
      {"desktop 3", [](Bytes& b) { Put32(b, 216, 3); }},
      {"width 0", [](Bytes& b) { Put32(b, 220, 0); }},
      {"width 4097", [](Bytes& b) { Put32(b, 220, 4097); }},
      {"height 2161", [](Bytes& b) { Put32(b, 224, 2161); }},
  };
  for (const Case& c : cases) {
    Bytes b = golden;
    c.mutate(b);
    Result<StreamWorkerBootstrap> r = DecodeStreamWorkerBootstrap(b, kWorker, Seq<16>(0xe0), c.now);
    EXPECT_EQ(bool(r), c.ok) << c.name;
    if (!r) {
      EXPECT_TRUE(Is(r.error(), ms::ErrAuthorityRefused())) << c.name;
    }
  }
}

TEST(StreamWorkerRequestRecord, GoldenVectorWipeAndRefusals) {
  const Bytes golden = testing::ReadGolden("kivsw001.hex");
  ASSERT_EQ(golden.size(), kStreamWorkerRequestSize);
  const StreamWorkerRequest want{Seq<16>(0x40), 3, {800, 600, 0}};
  RecordBytes<kStreamWorkerRequestSize> out = EncodeStreamWorkerRequest(want);
  EXPECT_EQ(Bytes(out.View().begin(), out.View().end()), golden);
  Bytes b = golden;
  Result<StreamWorkerRequest> r = DecodeStreamWorkerRequest(b);
  ASSERT_TRUE(r);
  EXPECT_EQ(*r, want);
  EXPECT_EQ(b, Bytes(golden.size(), std::byte{0}));  // the received bytes are wiped

  const testing::Mutation cases[] = {
      {"39 bytes", [](Bytes& b) { b.pop_back(); }},
      {"41 bytes", [](Bytes& b) { b.push_back(std::byte{0}); }},
      {"magic", [](Bytes& b) { b[0] = std::byte{'k'}; }},
      {"zero target", [](Bytes& b) { std::fill_n(b.begin() + 8, 16, std::byte{0}); }},
  };
  testing::ExpectEachRefused(
      golden, cases, [](Bytes& m) { return DecodeStreamWorkerRequest(m); },
      [](const Bytes& m, const Error&, const char* name) { EXPECT_EQ(m, Bytes(m.size(), std::byte{0})) << name; });
}

TEST(StreamWorkerRequestRecord, FitsItsKind) {
  const Nonce challenge = Seq<16>(0xc0);
  const StreamWorkerRequest input{Seq<16>(0x40), 3, {800, 600, 0}};
  const StreamWorkerRequest plain{Seq<16>(0x40), 0, {}};
  const StreamWorkerRequest at_challenge{challenge, 0, {}};
  const StreamWorkerRequest challenge_with_input{challenge, 1, {}};
  const StreamWorkerRequest arg3{Seq<16>(0x40), 0, {0, 0, 9}};
  struct Case {
    const char* name;
    StreamWorkerRequest request;
    uint64_t kind;
    bool ok;
  };
  const Case cases[] = {
      {"view", plain, kWorkerRequestView, true},
      {"input with arguments", input, kWorkerRequestInput, true},
      {"drain", plain, kWorkerRequestDrain, true},
      {"prepare", at_challenge, kWorkerRequestPrepare, true},
      {"fail closed", at_challenge, kWorkerRequestFailClosed, true},
      {"confirm", at_challenge, kWorkerRequestConfirm, true},
      {"kind 0", plain, 0, false},
      {"kind 7", plain, 7, false},
      {"view with an input kind", input, kWorkerRequestView, false},
      {"drain with argument 3", arg3, kWorkerRequestDrain, false},
      {"prepare off the challenge", plain, kWorkerRequestPrepare, false},
      {"confirm off the challenge", plain, kWorkerRequestConfirm, false},
      {"fail closed off the challenge", plain, kWorkerRequestFailClosed, false},
      {"prepare with an input kind", challenge_with_input, kWorkerRequestPrepare, false},
  };
  for (const Case& c : cases) {
    Status st = CheckStreamWorkerRequest(c.request, c.kind, challenge);
    EXPECT_EQ(bool(st), c.ok) << c.name;
    if (!st) {
      EXPECT_TRUE(Is(st.error(), ms::ErrAuthorityRefused())) << c.name;
    }
  }
}

}  // namespace
}  // namespace kiv::host::streamtypes

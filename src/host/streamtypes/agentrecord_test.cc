#include "host/streamtypes/agentrecord.h"

#include <fstream>
#include <map>
#include <sstream>
#include <string>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "host/machineservice/ipcfailure.h"
#include "host/machineservice/refusal.h"
#include "host/streamtypes/golden_testing.h"
#include "platform/winerror/winerror.h"

namespace kiv::host::streamtypes {

using machineservice::Instance;

namespace {

namespace ms = machineservice;

using testing::Put32;
using testing::Seq;

// The record of testdata/kivsa004_fields.hex, field by field.
AgentRecord GoldenFields() {
  AgentRecord r;
  r.operation = 3;
  r.flags = 5;
  r.nonce = Seq<16>(0x10);
  r.boot = Seq<16>(0x20);
  r.agent = Seq<16>(0x30);
  r.revision = 0x0102030405060708ull;
  r.console = 0x1112131415161718ull;
  r.desktopEpoch = 0x2122232425262728ull;
  r.sequence = 7;
  r.connection = Seq<16>(0x40);
  r.desktop = 1;
  r.kind = 2;
  r.args = {0xb1, 0xb2, 0xb3, 0xb4, 0xb5, 0xb6};
  r.expires = 0x3132333435363738ull;
  r.controlEpoch = 0x4142434445464748ull;
  r.installation = Seq<16>(0x50);
  r.local = Seq<16>(0x60);
  r.enrollment = Seq<32>(0x70);
  r.runtime = Instance{0x91929394u, 0xa1a2a3a4a5a6a7a8ull};
  return r;
}

// A base record as the broker fills it at launch: operation 1 and the bootstrap arguments.
AgentRecord Base() {
  AgentRecord r;
  r.operation = kAgentOpBootstrap;
  r.nonce = Seq<16>(1);
  r.boot = Seq<16>(2);
  r.agent = Seq<16>(3);
  r.revision = 4;
  r.console = 5;
  r.desktopEpoch = 6;
  r.desktop = kAgentDesktopDefault;
  r.installation = Seq<16>(7);
  r.runtime = Instance{900, 12345};
  r.args = {0x40, 0, 0x44, 0, 1, 0};
  return r;
}

Bytes Wire(const AgentRecord& r) {
  AgentRecordBytes b = EncodeAgentRecord(r);
  return Bytes(b.View().begin(), b.View().end());
}

AgentRecord Reply(uint32_t op, std::array<uint32_t, 6> args) {
  AgentRecord r = Base();
  r.operation = op;
  r.args = args;
  return r;
}

bool AllZeroBytes(ByteView b) {
  for (std::byte x : b) {
    if (x != std::byte{0}) return false;
  }
  return true;
}

bool IsViolation(const Error& e) {
  return Is(e, ms::ErrStreamNativeProtocolViolation()) && Is(e, ms::ErrStreamSecurityBoundary());
}

TEST(AgentRecordWire, GoldenVectorBothWays) {
  const Bytes golden = testing::ReadGolden("kivsa004_fields.hex");
  ASSERT_EQ(golden.size(), kAgentRecordSize);
  Result<AgentRecord> r = decodeAgentRecord(golden);
  ASSERT_TRUE(r) << r.error().Text();
  EXPECT_EQ(*r, GoldenFields());
  EXPECT_EQ(r->expires, 0x3132333435363738ull);  // at 144, before controlEpoch at 152
  EXPECT_EQ(r->controlEpoch, 0x4142434445464748ull);
  EXPECT_EQ(Wire(GoldenFields()), golden);
}

TEST(AgentRecordWire, RefusesMalformedRecords) {
  const Bytes golden = testing::ReadGolden("kivsa004_fields.hex");
  auto zero = [](Bytes& b, size_t at, size_t n) { std::fill_n(b.begin() + at, n, std::byte{0}); };
  const testing::Mutation cases[] = {
      {"239 bytes", [](Bytes& b) { b.pop_back(); }},
      {"241 bytes", [](Bytes& b) { b.push_back(std::byte{0}); }},
      {"empty", [](Bytes& b) { b.clear(); }},
      {"magic", [](Bytes& b) { b[7] = std::byte{'3'}; }},
      {"reserved word at 228", [&](Bytes& b) { Put32(b, 228, 1); }},
      {"reserved high byte", [](Bytes& b) { b[231] = std::byte{0x80}; }},
      {"operation 0", [&](Bytes& b) { Put32(b, 8, 0); }},
      {"operation 21", [&](Bytes& b) { Put32(b, 8, 21); }},
      {"desktop 0", [&](Bytes& b) { Put32(b, 112, 0); }},
      {"desktop 3", [&](Bytes& b) { Put32(b, 112, 3); }},
      {"zero nonce", [&](Bytes& b) { zero(b, 16, 16); }},
      {"zero boot", [&](Bytes& b) { zero(b, 32, 16); }},
      {"zero agent", [&](Bytes& b) { zero(b, 48, 16); }},
      {"zero revision", [&](Bytes& b) { zero(b, 64, 8); }},
      {"zero console", [&](Bytes& b) { zero(b, 72, 8); }},
      {"zero desktopEpoch", [&](Bytes& b) { zero(b, 80, 8); }},
  };
  testing::ExpectEachRefused(
      golden, cases, [](const Bytes& b) { return decodeAgentRecord(b); },
      [](const Bytes&, const Error& e, const char* name) { EXPECT_FALSE(Is(e, ms::ErrStreamSecurityBoundary())) << name; });
  // Operations 1 and 20 and desktop 2 are in range; a zero connection, local or sequence is fine.
  for (uint32_t op : {1u, 20u}) {
    Bytes b = golden;
    Put32(b, 8, op);
    Put32(b, 112, 2);
    zero(b, 88, 8);
    zero(b, 96, 16);
    EXPECT_TRUE(decodeAgentRecord(b)) << op;
  }
}

TEST(AgentRecordText, PrintsOnlyTheFixedText) {
  const AgentRecord r = GoldenFields();
  const AgentRecord& ref = r;
  EXPECT_EQ(fmt::format("{}", r), "[native Stream agent control]");
  EXPECT_EQ(fmt::format("{}", ref), "[native Stream agent control]");
  EXPECT_EQ(fmt::format("{:>60}", r), "[native Stream agent control]");
  EXPECT_EQ(fmt::format("{:x}", r), "[native Stream agent control]");
  std::ostringstream os;
  os << ref;
  EXPECT_EQ(os.str(), "[native Stream agent control]");
}

TEST(AgentRecordBytes, WipesItselfAndOnRequest) {
  AgentRecordBytes b = EncodeAgentRecord(GoldenFields());
  ASSERT_FALSE(AllZeroBytes(b.View()));
  b.Wipe();
  EXPECT_TRUE(AllZeroBytes(b.View()));
}

TEST(StreamAgentReply, ReadErrorsAndOperation20) {
  const AgentRecord base = Base();
  struct Case {
    const char* name;
    std::optional<Error> read_error;
    Bytes bytes;
    bool violation;
    bool replacement;
    bool refused;  // the refusal is in the chain
  };
  const Error timeout = platform::WinError("read", platform::kErrorTimeout);
  Bytes short_record = Wire(Reply(kAgentOpRetired, {}));
  short_record.pop_back();
  AgentRecord op20_arg = Reply(kAgentOpCaptureTargetReplacement, {});
  op20_arg.args[5] = 1;
  AgentRecord op20_seq = Reply(kAgentOpCaptureTargetReplacement, {});
  op20_seq.sequence = 3;
  const Case cases[] = {
      {"empty message", ms::ErrAuthorityRefused(), {}, true, false, true},
      {"longer than 240", platform::WinError("read", platform::kErrorMoreData), {}, true, false, false},
      {"time-out", timeout, {}, false, false, false},
      {"broken pipe", platform::WinError("read", platform::kErrorBrokenPipe), {}, false, false, false},
      {"239 bytes", std::nullopt, short_record, true, false, true},
      {"op 20 as the base", std::nullopt, Wire(Reply(kAgentOpCaptureTargetReplacement, {})), false, true, false},
      {"op 20 with an arg", std::nullopt, Wire(op20_arg), true, false, false},
      {"op 20 with a sequence", std::nullopt, Wire(op20_seq), true, false, false},
  };
  for (const Case& c : cases) {
    Bytes b = c.bytes;
    Result<AgentRecord> r = decodeStreamAgentReply(b, c.read_error, base);
    ASSERT_FALSE(r) << c.name;
    EXPECT_EQ(IsViolation(r.error()), c.violation) << c.name;
    EXPECT_EQ(Is(r.error(), ErrStreamCaptureTargetReplacement()), c.replacement) << c.name;
    EXPECT_EQ(Is(r.error(), ms::ErrAuthorityRefused()), c.refused) << c.name;
    if (c.read_error) { EXPECT_TRUE(Is(r.error(), *c.read_error)) << c.name; }
    EXPECT_TRUE(AllZeroBytes(b)) << c.name;
  }
  // Any other operation comes back as it is, and its bytes are wiped too.
  AgentRecord ack = Reply(kAgentOpHoldAcknowledged, {});
  ack.controlEpoch = 9;
  Bytes b = Wire(ack);
  Result<AgentRecord> r = decodeStreamAgentReply(b, std::nullopt, base);
  ASSERT_TRUE(r) << r.error().Text();
  EXPECT_EQ(*r, ack);
  EXPECT_TRUE(AllZeroBytes(b));
}

TEST(StreamAgentBootstrap, Answers) {
  const AgentRecord base = Base();
  auto differ = [&](auto change) {
    AgentRecord r = Reply(kAgentOpReady, {1920, 1080, 0, 0, 0, 0});
    change(r);
    return r;
  };
  struct Case {
    const char* name;
    AgentRecord reply;
    std::optional<AgentGeometry> geometry;  // else the violation
  };
  const Case cases[] = {
      {"ready", Reply(kAgentOpReady, {1920, 1080, 0, 0, 0, 0}), AgentGeometry{1920, 1080}},
      {"largest", Reply(kAgentOpReady, {4096, 2160, 0, 0, 0, 0}), AgentGeometry{4096, 2160}},
      {"smallest", Reply(kAgentOpReady, {1, 1, 0, 0, 0, 0}), AgentGeometry{1, 1}},
      {"width 4097", Reply(kAgentOpReady, {4097, 1080, 0, 0, 0, 0}), std::nullopt},
      {"height 2161", Reply(kAgentOpReady, {1920, 2161, 0, 0, 0, 0}), std::nullopt},
      {"height 0", Reply(kAgentOpReady, {1920, 0, 0, 0, 0, 0}), std::nullopt},
      {"args[2] beside a width", Reply(kAgentOpReady, {1920, 1080, 14, 0, 0, 0}), std::nullopt},
      {"args[5] beside a width", Reply(kAgentOpReady, {1920, 1080, 0, 0, 0, 1}), std::nullopt},
      {"refusal step 36", Reply(kAgentOpReady, {0, 5, 36, 0, 0, 0}), std::nullopt},
      {"refusal step 0", Reply(kAgentOpReady, {0, 5, 0, 0, 0, 0}), std::nullopt},
      {"refusal with args[3]", Reply(kAgentOpReady, {0, 5, 14, 1, 0, 0}), std::nullopt},
      {"status 6", Reply(kAgentOpReadyNoGeometry, {6, 0, 0, 0, 0, 0}), AgentGeometry{}},
      {"status 0", Reply(kAgentOpReadyNoGeometry, {0, 0, 0, 0, 0, 0}), AgentGeometry{}},
      {"status 7", Reply(kAgentOpReadyNoGeometry, {7, 0, 0, 0, 0, 0}), std::nullopt},
      {"status with args[1]", Reply(kAgentOpReadyNoGeometry, {1, 1, 0, 0, 0, 0}), std::nullopt},
      {"other operation", Reply(kAgentOpGrantAcknowledged, {1920, 1080, 0, 0, 0, 0}), std::nullopt},
      {"revision differs", differ([](AgentRecord& r) { r.revision = 40; }), std::nullopt},
      {"agent differs", differ([](AgentRecord& r) { r.agent[0] ^= 1; }), std::nullopt},
      {"installation differs", differ([](AgentRecord& r) { r.installation[15] ^= 1; }), std::nullopt},
      {"runtime differs", differ([](AgentRecord& r) { r.runtime.Start += 1; }), std::nullopt},
      {"sequence 1", differ([](AgentRecord& r) { r.sequence = 1; }), std::nullopt},
      {"desktop differs", differ([](AgentRecord& r) { r.desktop = 2; }), std::nullopt},
      {"expires set", differ([](AgentRecord& r) { r.expires = 1; }), std::nullopt},
  };
  for (const Case& c : cases) {
    Bytes b = Wire(c.reply);
    Result<AgentGeometry> g = streamAgentBootstrapReply(b, std::nullopt, base);
    if (c.geometry) {
      ASSERT_TRUE(g) << c.name << ": " << g.error().Text();
      EXPECT_EQ(*g, *c.geometry) << c.name;
    } else {
      ASSERT_FALSE(g) << c.name;
      EXPECT_TRUE(IsViolation(g.error())) << c.name << ": " << g.error().Text();
      EXPECT_EQ(ms::IPCCheckOf(g.error()), "unknown") << c.name;
    }
    EXPECT_TRUE(AllZeroBytes(b)) << c.name;
  }
}

TEST(StreamAgentBootstrap, StartupRefusals) {
  const AgentRecord base = Base();
  struct Case {
    uint32_t error;
    uint32_t step;
    const char* check;
    bool boundary;  // caused by the boundary refusal rather than the Windows error
  };
  const Case cases[] = {
      {5, 14, "stream-agent-native-capture-open", false},
      {0, 3, "stream-agent-native-job", true},
      {0, 1, "stream-agent-native-token", true},
      {0, 4, "stream-agent-native-session", true},
      {0, 5, "stream-agent-native-mapping-handle", true},
      {0, 6, "stream-agent-native-fence-handle", true},
      {0, 8, "stream-agent-native-mapping-region", true},
      {0, 7, "stream-agent-native-mapping-view", false},
      {6, 3, "stream-agent-native-job", false},
      {87, 19, "stream-agent-native-geometry", false},
      {31, 35, "stream-agent-native-fence-current", false},
  };
  for (const Case& c : cases) {
    Bytes b = Wire(Reply(kAgentOpReady, {0, c.error, c.step, 0, 0, 0}));
    Result<AgentGeometry> g = streamAgentBootstrapReply(b, std::nullopt, base);
    ASSERT_FALSE(g) << c.step;
    EXPECT_EQ(ms::IPCCheckOf(g.error()), c.check) << c.step;
    EXPECT_FALSE(Is(g.error(), ms::ErrStreamNativeProtocolViolation())) << c.step;
    EXPECT_EQ(Is(g.error(), ms::ErrStreamSecurityBoundary()), c.boundary) << c.step;
    if (!c.boundary) { EXPECT_EQ(platform::WinErrorOf(g.error()), c.error) << c.step; }
  }
  // Every step's check name is one the IPC failure vocabulary knows, so none reports "unknown".
  for (uint32_t step = 1; step <= kAgentStartupStepLast; ++step) {
    std::optional<Error> e = agentStartupRefusal(Reply(kAgentOpReady, {0, 2, step, 0, 0, 0}), base);
    ASSERT_TRUE(e) << step;
    EXPECT_EQ(ms::IPCCheckOf(*e), AgentStartupStepCheck(step)) << step;
    EXPECT_NE(ms::IPCCheckOf(*e), "unknown") << step;
  }
  EXPECT_EQ(AgentStartupStepCheck(0), "");
  EXPECT_EQ(AgentStartupStepCheck(36), "");
  EXPECT_FALSE(agentStartupRefusal(Reply(kAgentOpReadyNoGeometry, {0, 2, 3, 0, 0, 0}), base));
}

// The list the agent's launch tests read too: every refusal number, read as the agent's refusal,
// is reported under the list's name for it, and the list names every number the decoder knows.
TEST(StreamAgentBootstrap, RefusalNamesAreTheSharedList) {
  std::ifstream in(std::string(KIV_STREAMTYPES_TESTDATA) + "/agent_refusal_checks.txt");
  ASSERT_TRUE(in) << "no list of refusal checks";
  std::map<uint32_t, std::string> listed;
  std::string line;
  while (std::getline(in, line)) {
    if (line.empty() || line[0] == '#') continue;
    std::istringstream fields(line);
    uint32_t number = 0;
    std::string name;
    ASSERT_TRUE(fields >> number >> name) << line;
    ASSERT_TRUE(listed.emplace(number, name).second) << "listed twice: " << number;
  }
  ASSERT_EQ(listed.size(), kAgentStartupStepLast);
  const AgentRecord base = Base();
  for (const auto& [number, name] : listed) {
    EXPECT_EQ(AgentStartupStepCheck(number), name) << number;
    std::optional<Error> e = agentStartupRefusal(Reply(kAgentOpReady, {0, 0, number, 0, 0, 0}), base);
    ASSERT_TRUE(e) << number;
    EXPECT_EQ(ms::IPCCheckOf(*e), name) << number;
  }
}

TEST(StreamAgentRetirement, AcknowledgementMustEchoTheCommand) {
  const AgentRecord base = Base();
  AgentRecord retire = base;
  retire.operation = kAgentOpRetire;
  retire.args = {};
  retire.sequence = 1;  // the first command after the bootstrap
  retire.connection = Seq<16>(0x99);
  const AgentRecord expected = AgentEcho(retire, kAgentOpRetired);
  struct Case {
    const char* name;
    std::function<void(AgentRecord&)> change;
    bool ok;
  };
  const Case cases[] = {
      {"echo", [](AgentRecord&) {}, true},
      {"other sequence", [](AgentRecord& r) { r.sequence = 2; }, false},
      {"other connection", [](AgentRecord& r) { r.connection[3] ^= 1; }, false},
      {"an argument", [](AgentRecord& r) { r.args[0] = 1; }, false},
      {"control epoch", [](AgentRecord& r) { r.controlEpoch = 1; }, false},
      {"operation 5", [](AgentRecord& r) { r.operation = kAgentOpRetire; }, false},
      {"runtime pid", [](AgentRecord& r) { r.runtime.PID += 1; }, false},
  };
  for (const Case& c : cases) {
    AgentRecord reply = expected;
    c.change(reply);
    Bytes b = Wire(reply);
    Status st = validateStreamRetirementACK(b, std::nullopt, expected, base);
    EXPECT_EQ(bool(st), c.ok) << c.name;
    if (!st) { EXPECT_TRUE(IsViolation(st.error())) << c.name; }
    EXPECT_TRUE(AllZeroBytes(b)) << c.name;
  }
  Bytes none;
  Status st = validateStreamRetirementACK(none, platform::WinError("read", platform::kErrorTimeout), expected, base);
  ASSERT_FALSE(st);
  EXPECT_FALSE(IsViolation(st.error()));
}

TEST(AgentBootstrapArguments, WordsAndRefusals) {
  const AgentBootstrapArgs a{0x0000000A0000001Cull, 0x0000000B0000002Cull, 3, 1};
  const std::array<uint32_t, 6> words = {0x1C, 0x0A, 0x2C, 0x0B, 3, 1};
  EXPECT_EQ(BootstrapArgsWords(a), words);
  Result<AgentBootstrapArgs> back = BootstrapArgsOf(words);
  ASSERT_TRUE(back);
  EXPECT_EQ(*back, a);
  for (const std::array<uint32_t, 6>& bad : {std::array<uint32_t, 6>{1, 0, 2, 0, 0, 0},
                                            std::array<uint32_t, 6>{1, 0, 2, 0, 0xFFFFFFFFu, 0},
                                            std::array<uint32_t, 6>{1, 0, 2, 0, 3, 2}}) {
    EXPECT_FALSE(BootstrapArgsOf(bad)) << bad[4] << "/" << bad[5];
  }
}

TEST(AgentGrantFlags, AllowedValues) {
  for (uint32_t flags = 0; flags < 32; ++flags) {
    const bool on_default = flags == 1 || flags == 5 || flags == 9;
    const bool on_secure = flags == 2 || flags == 6 || flags == 10;
    EXPECT_EQ(ValidGrantFlags(flags, kAgentDesktopDefault), on_default) << flags;
    EXPECT_EQ(ValidGrantFlags(flags, kAgentDesktopSecure), on_secure) << flags;
    EXPECT_FALSE(ValidGrantFlags(flags, 3)) << flags;
  }
}

}  // namespace
}  // namespace kiv::host::streamtypes

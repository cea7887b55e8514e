#include "p2p/streamhost/ingress.h"

#include <array>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/encoding/encoding.h"
#include "p2p/streamhost/ingress_testing.h"

#ifndef KIV_STREAMHOST_TESTDATA
#error "KIV_STREAMHOST_TESTDATA names the testdata folder"
#endif

namespace kiv::p2p::streamhost {
namespace {

namespace sc = streamcredentialv1;

std::string ReadTestdata(const std::string& name) {
  std::ifstream in(std::string(KIV_STREAMHOST_TESTDATA) + "/" + name, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

using testing::Install;
using testing::Seq;

ByteView View(std::string_view s) { return ByteView(reinterpret_cast<const std::byte*>(s.data()), s.size()); }
std::string Text(const Secret& s) { return std::string(reinterpret_cast<const char*>(s.data()), s.size()); }

// JSON string content of an encoding (which holds quotes but no backslash).
std::string Escaped(const std::string& s) {
  std::string out;
  for (char c : s) {
    if (c == '"') out += '\\';
    out += c;
  }
  return out;
}

bool Decodes(std::string_view s) { return decodeIngress(View(s)).has_value(); }

std::string Replace(std::string s, const std::string& from, const std::string& to) {
  size_t at = s.find(from);
  EXPECT_NE(at, std::string::npos) << from;
  if (at != std::string::npos) s.replace(at, from.size(), to);
  return s;
}

constexpr IngressKind kAllKinds[] = {
    IngressKind::kInstallIngress, IngressKind::kRetireIngress,        IngressKind::kQuiesceIngress,
    IngressKind::kIngressReady,   IngressKind::kIngressAuthenticated, IngressKind::kIngressClosed,
    IngressKind::kIngressQuiescent,
};

ingressData Of(IngressKind kind) {
  if (kind == IngressKind::kInstallIngress) return Install();
  ingressData d;
  d.kind = kind;
  d.connection = Seq<16>(0xa0);
  return d;
}

TEST(IngressCodec, EachKindEncodesToItsGoldenAndBack) {
  for (IngressKind kind : kAllKinds) {
    const std::string name(IngressKindText(kind));
    SCOPED_TRACE(name);
    const std::string golden = ReadTestdata(name + ".json");
    ASSERT_FALSE(golden.empty());
    ingressMessage m(Of(kind));
    auto enc = encodeIngress(&m);
    ASSERT_TRUE(enc.has_value());
    EXPECT_EQ(Text(*enc), golden);
    auto dec = decodeIngress(View(golden));
    ASSERT_TRUE(dec.has_value());
    const ingressData& d = *dec->data();
    const ingressData want = Of(kind);
    EXPECT_EQ(d.kind, kind);
    EXPECT_EQ(d.connection, want.connection);
    EXPECT_EQ(d.setup.HostID, want.setup.HostID);
    EXPECT_EQ(d.setup.DeviceID, want.setup.DeviceID);
    EXPECT_EQ(d.setup.EnrollmentID, want.setup.EnrollmentID);
    EXPECT_EQ(d.setup.SID, want.setup.SID);
    EXPECT_EQ(d.setup.BootID, want.setup.BootID);
    EXPECT_EQ(d.setup.WorkerID, want.setup.WorkerID);
    EXPECT_EQ(d.setup.DesktopEpoch, want.setup.DesktopEpoch);
    EXPECT_EQ(d.setup.PolicyRevision, want.setup.PolicyRevision);
    EXPECT_EQ(d.setup.AccessRevision, want.setup.AccessRevision);
    EXPECT_EQ(d.ttl, want.ttl);
    EXPECT_EQ(d.ticket, want.ticket);
    // Only the travelling members of the setup come back.
    EXPECT_TRUE(d.setup.AttemptID.empty());
    EXPECT_EQ(d.setup.Deadline, Time());
  }
}

TEST(IngressCodec, CloseZeroesTheTicketAndDropsTheData) {
  auto dec = decodeIngress(View(ReadTestdata("InstallIngress.json")));
  ASSERT_TRUE(dec.has_value());
  ingressData* d = dec->mutable_data();
  ASSERT_NE(d, nullptr);
  const std::byte* ticket = d->ticket.data();
  dec->Close();
  EXPECT_EQ(dec->data(), nullptr);
  for (size_t i = 0; i < 32; ++i) EXPECT_EQ(ticket[i], std::byte{0});
  ingressMessage none;
  EXPECT_FALSE(encodeIngress(&none).has_value());
  EXPECT_FALSE(encodeIngress(nullptr).has_value());
}

struct Case {
  const char* what;
  std::string text;
  bool ok;
};

TEST(IngressCodec, DecoderTable) {
  const std::string install = ReadTestdata("InstallIngress.json");
  const std::string ready = ReadTestdata("IngressReady.json");
  const std::string conn = "\"connection_id\":\"oKGio6SlpqeoqaqrrK2urw\"";
  std::string padded_to_4096 = ready;
  padded_to_4096.append(4096 - padded_to_4096.size(), ' ');
  const std::vector<Case> cases = {
      {"ready as written", ready, true},
      {"ready with a fourth member", Replace(ready, "}", ",\"x\":1}"), false},
      {"ready with an install member", Replace(ready, "}", ",\"ttl_ms\":5}"), false},
      {"install as written", install, true},
      {"4096 bytes with trailing white space", padded_to_4096, true},
      {"4097 bytes", padded_to_4096 + " ", false},
      {"trailing data", ready + "x", false},
      {"byte-order mark", "\xEF\xBB\xBF" + ready, false},
      {"invalid UTF-8", Replace(ready, "IngressReady", "Ingress\xC3Ready"), false},
      {"empty", "", false},
      {"not an object", "[1]", false},
      {"v 1.0", Replace(ready, "\"v\":1", "\"v\":1.0"), false},
      {"v \"1\"", Replace(ready, "\"v\":1", "\"v\":\"1\""), false},
      {"v 01", Replace(ready, "\"v\":1", "\"v\":01"), false},
      {"v 2", Replace(ready, "\"v\":1", "\"v\":2"), false},
      {"v 1e0", Replace(ready, "\"v\":1", "\"v\":1e0"), false},
      {"v missing", Replace(ready, "\"v\":1,", ""), false},
      {"duplicate type", Replace(ready, "}", ",\"type\":\"IngressReady\"}"), false},
      {"duplicate through an escape", Replace(ready, "}", ",\"\\u0074ype\":\"IngressReady\"}"), false},
      {"escaped name alone is the name", Replace(ready, "\"type\"", "\"\\u0074ype\""), true},
      {"null value", Replace(ready, "\"v\":1", "\"v\":null"), false},
      {"null member beside", Replace(ready, "}", ",\"x\":null}"), false},
      {"unknown type", Replace(ready, "IngressReady", "IngressGone"), false},
      {"padded connection id", Replace(ready, "urw\"", "urw==\""), false},
      {"unclean last character", Replace(ready, "urw\"", "urx\""), false},
      {"21-character id", Replace(ready, "urw\"", "ur\""), false},
      {"all-zero connection id", Replace(ready, "oKGio6SlpqeoqaqrrK2urw", "AAAAAAAAAAAAAAAAAAAAAA"), false},
      {"standard alphabet", Replace(install, "PD0-P0A", "PD0+P0A"), false},
      {"ttl 0", Replace(install, "\"ttl_ms\":30000", "\"ttl_ms\":0"), false},
      {"ttl 30000", install, true},
      {"ttl 30001", Replace(install, "\"ttl_ms\":30000", "\"ttl_ms\":30001"), false},
      {"ttl 1", Replace(install, "\"ttl_ms\":30000", "\"ttl_ms\":1"), true},
      {"ttl missing", Replace(install, ",\"ttl_ms\":30000", ""), false},
      {"ttl as string", Replace(install, "\"ttl_ms\":30000", "\"ttl_ms\":\"30000\""), false},
      {"revision 2^53", Replace(install, "9007199254740991", "9007199254740992"), false},
      {"revision 17 digits", Replace(install, "9007199254740991", "10000000000000000"), false},
      {"revision negative", Replace(install, "\"access_revision\":3", "\"access_revision\":-3"), false},
      {"revision 0", Replace(install, "\"access_revision\":3", "\"access_revision\":0"), false},
      {"all-zero boot id", Replace(install, "AQIDBAUGBwgJCgsMDQ4PEA", "AAAAAAAAAAAAAAAAAAAAAA"), false},
      {"all-zero worker id", Replace(install, "ERITFBUWFxgZGhscHR4fIA", "AAAAAAAAAAAAAAAAAAAAAA"), false},
      {"all-zero ticket decodes", Replace(install, "ISIjJCUmJygpKissLS4vMDEyMzQ1Njc4OTo7PD0-P0A",
                                          "AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA"), true},
      {"16-byte ticket", Replace(install, "ISIjJCUmJygpKissLS4vMDEyMzQ1Njc4OTo7PD0-P0A", "AQIDBAUGBwgJCgsMDQ4PEA"), false},
      {"host id with i", Replace(install, "0123456789abcdefghjk", "0123456789abcdefghik"), false},
      {"upper-case device id", Replace(install, "0123456789abcdef0123", "0123456789ABCDEF0123"), false},
      {"short enrolment id", Replace(install, "enroll_ABC-0123456789", "enroll_ABC-0123"), false},
      {"enrolment id with a dot", Replace(install, "enroll_ABC-0123456789", "enroll.ABC-0123456789"), false},
      {"sid of 31", Replace(install, "fedcba9876543210fedcba9876543210", "fedcba9876543210fedcba987654321"), false},
      {"escaped sid character", Replace(install, "fedcba9876543210fedcba9876543210", "\\u0066edcba9876543210fedcba9876543210"), true},
      {"install without ticket", Replace(install, ",\"ticket\":\"ISIjJCUmJygpKissLS4vMDEyMzQ1Njc4OTo7PD0-P0A\"", ""), false},
      {"object value", Replace(ready, "}", ",\"x\":{\"a\":[1,2]}}"), false},
      {"33-byte name", Replace(ready, "}", ",\"" + std::string(33, 'n') + "\":1}"), false},
      {"string over 256", Replace(ready, "IngressReady", std::string(257, 'x')), false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Decodes(c.text), c.ok) << c.what;
  }
  // A 17th member fails on the count even before the member set is compared.
  std::string many = "{";
  for (int i = 0; i < 17; ++i) many += (i ? ",\"m" : "\"m") + std::to_string(i) + "\":1";
  many += "}";
  EXPECT_FALSE(Decodes(many));
}

TEST(IngressCodec, EncoderRefusesWhatTheDecoderWould) {
  ingressData d = Install();
  d.setup.HostID[3] = '"';
  ingressMessage quote(d);
  EXPECT_FALSE(encodeIngress(&quote).has_value());
  d = Install();
  d.ttl = 30001;
  ingressMessage ttl(d);
  EXPECT_FALSE(encodeIngress(&ttl).has_value());
  d = Install();
  d.setup.EnrollmentID = std::string(300, 'a');
  ingressMessage longer(d);
  EXPECT_FALSE(encodeIngress(&longer).has_value());
  d = Install();
  d.connection = {};
  ingressMessage zero(d);
  EXPECT_FALSE(encodeIngress(&zero).has_value());
}

TEST(IngressCodec, DecodeIDIsCanonicalAndLeavesTheDestinationOnFailure) {
  ID16 out;
  out.fill(std::byte{0x55});
  EXPECT_FALSE(decodeID("oKGio6SlpqeoqaqrrK2urx", out));
  EXPECT_FALSE(decodeID("oKGio6SlpqeoqaqrrK2urw==", out));
  EXPECT_FALSE(decodeID("oKGio6SlpqeoqaqrrK2u", out));
  for (auto b : out) EXPECT_EQ(b, std::byte{0x55});
  EXPECT_TRUE(decodeID("oKGio6SlpqeoqaqrrK2urw", out));
  EXPECT_EQ(out, Seq<16>(0xa0));
}

TEST(IngressPreface, MatchesTheGoldenAndParsesBack) {
  std::string hex;
  std::istringstream lines(ReadTestdata("preface.hex"));
  for (std::string line; std::getline(lines, line);) {
    if (!line.empty() && line[0] != '#') hex += line;
  }
  auto golden = encoding::HexDecode(hex);
  ASSERT_TRUE(golden.has_value());
  const ID32 ticket = Seq<32>(0x21);
  Preface p = BuildPreface(ticket);
  EXPECT_EQ(Bytes(p.begin(), p.end()), *golden);
  ID32 back{};
  EXPECT_TRUE(ParsePreface(p, back));
  EXPECT_EQ(back, ticket);
  // A shorter ticket is zero-filled; a wrong magic or length is refused.
  Preface short_one = BuildPreface(ByteView(ticket).first(8));
  EXPECT_EQ(short_one[8 + 7], std::byte{0x28});
  EXPECT_EQ(short_one[8 + 8], std::byte{0});
  // No ticket at all: the magic and 32 zero bytes, which no admission matches.
  Preface none = BuildPreface(ByteView());
  EXPECT_EQ(Bytes(none.begin(), none.begin() + 8), Bytes(golden->begin(), golden->begin() + 8));
  EXPECT_EQ(Bytes(none.begin() + 8, none.end()), Bytes(32));
  p[7] = std::byte{'2'};
  EXPECT_FALSE(ParsePreface(p, back));
  EXPECT_FALSE(ParsePreface(ByteView(golden->data(), 39), back));
}

// Python's json and base64 read what this codec writes, and write what it reads.
TEST(IngressCodec, PythonOracleBothWays) {
  std::vector<ingressData> datas;
  for (IngressKind kind : kAllKinds) datas.push_back(Of(kind));
  ingressData other = Install();
  other.connection = Seq<16>(0xf0);  // ends in bytes whose base64url uses - and _
  other.ticket = Seq<32>(0xdf);
  other.ttl = 1;
  datas.push_back(other);
  std::string cases = "[";
  std::vector<std::string> ours;
  for (const auto& d : datas) {
    ingressMessage m(d);
    auto enc = encodeIngress(&m);
    ASSERT_TRUE(enc.has_value());
    ours.push_back(Text(*enc));
    if (cases.size() > 1) cases += ",";
    cases += "{\"kind\":\"" + std::string(IngressKindText(d.kind)) + "\",\"connection\":\"" +
             encoding::HexEncode(d.connection) + "\",\"ours\":" + "\"" + Escaped(ours.back()) + "\"" + ",\"install\":";
    if (d.kind == IngressKind::kInstallIngress) {
      const auto& s = d.setup;
      cases += "{\"host_id\":\"" + s.HostID + "\",\"device_id\":\"" + s.DeviceID + "\",\"enrollment_id\":\"" +
               s.EnrollmentID + "\",\"sid\":\"" + s.SID + "\",\"boot_id\":\"" + encoding::HexEncode(s.BootID) +
               "\",\"worker_id\":\"" + encoding::HexEncode(s.WorkerID) + "\",\"desktop_epoch\":" +
               std::to_string(s.DesktopEpoch) + ",\"policy_revision\":" + std::to_string(s.PolicyRevision) +
               ",\"access_revision\":" + std::to_string(s.AccessRevision) + ",\"ttl_ms\":" + std::to_string(d.ttl) +
               ",\"ticket\":\"" + encoding::HexEncode(d.ticket) + "\"}}";
    } else {
      cases += "null}";
    }
  }
  cases += "]";
  const std::string in_path = ::testing::TempDir() + "/ingress_oracle_in.json";
  const std::string out_path = ::testing::TempDir() + "/ingress_oracle_out.json";
  { std::ofstream(in_path) << cases; }
  const std::string cmd = std::string("python3 ") + KIV_STREAMHOST_TESTDATA + "/ingress_oracle.py < " + in_path + " > " + out_path;
  ASSERT_EQ(std::system(cmd.c_str()), 0) << cmd;
  std::ifstream in(out_path);
  std::vector<std::string> rows;
  for (std::string line; std::getline(in, line);) rows.push_back(line);
  ASSERT_EQ(rows.size(), datas.size());
  for (size_t i = 0; i < datas.size(); ++i) {
    ASSERT_GT(rows[i].size(), 2u);
    EXPECT_EQ(rows[i].substr(0, 2), "1 ") << ours[i];
    const std::string python = rows[i].substr(2);
    EXPECT_EQ(python, ours[i]);
    auto dec = decodeIngress(View(python));
    ASSERT_TRUE(dec.has_value()) << python;
    EXPECT_EQ(dec->data()->ticket, datas[i].ticket);
    EXPECT_EQ(dec->data()->connection, datas[i].connection);
  }
}

}  // namespace
}  // namespace kiv::p2p::streamhost

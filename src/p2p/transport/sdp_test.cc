#include "p2p/transport/sdp.h"

#include <gtest/gtest.h>

namespace kiv::p2p::transport {
namespace {

MediaSection Sample() {
  MediaSection m;
  m.ufrag = "abcd1234";
  m.pwd = "0123456789abcdefghijkl+/";
  m.fingerprint = Bytes(32, std::byte{0xab});
  m.setup = "actpass";
  m.max_message_size = 262144;
  return m;
}

// What is written reads back the same; a description from another stack (session-level
// fingerprint, other attributes, candidates inside) reads too.
TEST(SDP, RoundTripAndForeignForms) {
  auto m = Sample();
  m.candidates.push_back("candidate:1 1 udp 2122260223 10.0.0.1 5000 typ host");
  auto back = ParseSDP(WriteSDP(m, 42));
  ASSERT_TRUE(back) << back.error().Text();
  EXPECT_EQ(back->ufrag, m.ufrag);
  EXPECT_EQ(back->pwd, m.pwd);
  EXPECT_EQ(back->fingerprint, m.fingerprint);
  EXPECT_EQ(back->setup, "actpass");
  EXPECT_EQ(back->sctp_port, 5000);
  EXPECT_EQ(back->max_message_size, 262144u);
  EXPECT_EQ(back->candidates, m.candidates);

  std::string foreign =
      "v=0\r\no=- 4611731400430051336 2 IN IP4 127.0.0.1\r\ns=-\r\nt=0 0\r\n"
      "a=fingerprint:sha-256 " + FingerprintSDPForm(Bytes(32, std::byte{0x01})) + "\r\n"
      "a=group:BUNDLE 0\r\na=extmap-allow-mixed\r\n"
      "m=application 9 UDP/DTLS/SCTP webrtc-datachannel\r\nc=IN IP4 0.0.0.0\r\n"
      "a=ice-ufrag:Xy9z\r\na=ice-pwd:aaaaaaaaaaaaaaaaaaaaaa\r\na=ice-options:trickle\r\n"
      "a=fingerprint:sha-384 AA:BB\r\n"
      "a=setup:active\r\na=mid:data\r\na=sctp-port:5001\r\n";
  auto f = ParseSDP(foreign);
  ASSERT_TRUE(f) << f.error().Text();
  EXPECT_EQ(f->fingerprint, Bytes(32, std::byte{0x01}));
  EXPECT_EQ(f->mid, "data");
  EXPECT_EQ(f->sctp_port, 5001);
  EXPECT_EQ(f->max_message_size, 65536u);
  EXPECT_EQ(f->setup, "active");
}

// The older data-channel form (as aiortc offers it): the SCTP port is the media format and its
// a=sctpmap line names the protocol. Without that line, or with one for another port or
// protocol, the section is no data channel.
TEST(SDP, OlderDataChannelForm) {
  auto older = [](const std::string& format, const std::string& sctpmap) {
    return "v=0\r\no=- 4007366449 4007366449 IN IP4 0.0.0.0\r\ns=-\r\nt=0 0\r\na=group:BUNDLE 0\r\n"
           "a=msid-semantic:WMS *\r\nm=application 49893 DTLS/SCTP " + format + "\r\nc=IN IP4 10.77.4.2\r\n"
           "a=mid:0\r\n" + sctpmap + "a=max-message-size:65536\r\n"
           "a=candidate:c0a26ae980cc6b98bf9e5c974f296105 1 udp 2130706431 10.77.4.2 49893 typ host\r\n"
           "a=end-of-candidates\r\na=ice-ufrag:plHa\r\na=ice-pwd:umiEUzFZ97eppf0vn1RIdg\r\n"
           "a=fingerprint:sha-256 " + FingerprintSDPForm(Bytes(32, std::byte{0x05})) + "\r\na=setup:actpass\r\n";
  };
  auto m = ParseSDP(older("5002", "a=sctpmap:5002 webrtc-datachannel 65535\r\n"));
  ASSERT_TRUE(m) << m.error().Text();
  EXPECT_EQ(m->sctp_port, 5002);
  EXPECT_EQ(m->max_message_size, 65536u);
  EXPECT_EQ(m->fingerprint, Bytes(32, std::byte{0x05}));
  EXPECT_EQ(m->candidates.size(), 1u);

  const std::vector<std::pair<const char*, std::string>> refused = {
      {"no sctpmap", older("5000", "")},
      {"sctpmap of another port", older("5000", "a=sctpmap:5001 webrtc-datachannel 65535\r\n")},
      {"sctpmap of another protocol", older("5000", "a=sctpmap:5000 t38 65535\r\n")},
      {"port zero", older("0", "a=sctpmap:0 webrtc-datachannel 65535\r\n")},
      {"format not a port", older("webrtc", "a=sctpmap:5000 webrtc-datachannel 65535\r\n")},
  };
  for (const auto& [name, text] : refused) {
    auto r = ParseSDP(text);
    EXPECT_FALSE(r) << name;
    if (!r) {
      EXPECT_TRUE(Is(r.error(), ErrBadSDP())) << name;
    }
  }
}

TEST(SDP, MalformedDescriptionsAreRefused) {
  const std::string good = WriteSDP(Sample(), 1);
  auto with = [&](const std::string& from, const std::string& to) {
    std::string s = good;
    auto pos = s.find(from);
    EXPECT_NE(pos, std::string::npos) << from;
    return s.replace(pos, from.size(), to);
  };
  const std::vector<std::pair<const char*, std::string>> cases = {
      {"empty", ""},
      {"no version first", with("v=0\r\n", "")},
      {"second media section", good + "m=application 9 UDP/DTLS/SCTP webrtc-datachannel\r\n"},
      {"media over RTP", with("UDP/DTLS/SCTP webrtc-datachannel", "UDP/TLS/RTP/SAVPF 111")},
      {"ufrag too short", with("a=ice-ufrag:abcd1234", "a=ice-ufrag:abc")},
      {"ufrag with a bad character", with("a=ice-ufrag:abcd1234", "a=ice-ufrag:ab;d1234")},
      {"pwd too short", with("a=ice-pwd:0123456789abcdefghijkl+/", "a=ice-pwd:short")},
      {"no pwd", with("a=ice-pwd:0123456789abcdefghijkl+/\r\n", "")},
      {"fingerprint of 31 bytes", with(":AB\r\na=setup", "\r\na=setup")},
      {"fingerprint with a bad pair", with("sha-256 AB:", "sha-256 ZZ:")},
      {"only another algorithm", with("a=fingerprint:sha-256", "a=fingerprint:sha-1")},
      {"unknown setup", with("a=setup:actpass", "a=setup:holdconn")},
      {"sctp-port zero", with("a=sctp-port:5000", "a=sctp-port:0")},
      {"sctp-port beyond 16 bits", with("a=sctp-port:5000", "a=sctp-port:70000")},
      {"max-message-size not a number", with("a=max-message-size:262144", "a=max-message-size:lots")},
      {"bad embedded candidate", good + "a=candidate:1 1 udp 1 1.2.3.4 9 typ none\r\n"},
      {"line without '='", with("s=-", "s-")},
      {"beyond the size limit", good + "a=x:" + std::string(kMaxSDPBytes, 'y') + "\r\n"},
  };
  for (const auto& [name, text] : cases) {
    auto r = ParseSDP(text);
    EXPECT_FALSE(r) << name;
    if (!r) {
      EXPECT_TRUE(Is(r.error(), ErrBadSDP())) << name;
    }
  }
}

TEST(SDP, CandidateLines) {
  auto c = ParseCandidateLine("a=candidate:abc 1 TCP 1518280447 192.0.2.1 9 typ host tcptype active generation 0");
  ASSERT_TRUE(c);
  EXPECT_EQ(c->foundation, "abc");
  EXPECT_EQ(c->transport, "tcp");
  EXPECT_EQ(c->port, 9);
  EXPECT_EQ(c->type, "host");
  EXPECT_EQ(c->tcptype, "active");
  auto relay = ParseCandidateLine("candidate:2 1 udp 41885439 203.0.113.5 61234 typ relay raddr 0.0.0.0 rport 0");
  ASSERT_TRUE(relay);
  EXPECT_EQ(relay->type, "relay");
  EXPECT_TRUE(IsMDNSAddress("1f2e3d4c-aaaa-bbbb-cccc-000011112222.local"));
  EXPECT_TRUE(IsMDNSAddress("X.LOCAL"));
  EXPECT_FALSE(IsMDNSAddress("local"));
  EXPECT_FALSE(IsMDNSAddress("192.0.2.1"));
  EXPECT_FALSE(ParseCandidateLine(std::string("candidate:1 1 udp 1 1.2.3.4 9 typ host ") + std::string(1100, 'x')));
  EXPECT_FALSE(ParseCandidateLine("candidate:1 0 udp 1 1.2.3.4 9 typ host"));
  EXPECT_FALSE(ParseCandidateLine("candidate:1 1 udp 1 1.2.3.4 70000 typ host"));

  auto init = CandidateInit("a=candidate:1 1 udp 5 10.0.0.1 9 typ host", "uf");
  EXPECT_EQ(init.Candidate, "candidate:1 1 udp 5 10.0.0.1 9 typ host");
  EXPECT_EQ(init.SdpMid.value(), "0");
  EXPECT_EQ(init.SdpMLineIndex.value(), 0);
  EXPECT_EQ(init.UsernameFragment.value(), "uf");
  EXPECT_EQ(NormalizeFingerprint("AB:cD:01"), "abcd01");
}

}  // namespace
}  // namespace kiv::p2p::transport

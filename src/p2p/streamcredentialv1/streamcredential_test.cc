#include "p2p/streamcredentialv1/streamcredential.h"

#include <pthread.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <ctime>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <sstream>
#include <thread>

#include <gtest/gtest.h>

#include "base/encoding/encoding.h"
#include "p2p/streamcredentialv1/streamcredential_testing.h"

namespace kiv::p2p::streamcredentialv1 {
namespace {

using ExchangeSetup = Setup;
using fixtures::TestSetup;
using fixtures::TestSlot;

const char kPassword[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZ234567ABCDEFGHIJKLMNOPQRST";  // 52 characters
const char kCert[] = "00112233445566778899aabbccddeeff00112233445566778899aabbccddeeff";

std::string B64(std::span<const std::byte> b) { return encoding::Base64UrlEncode(b); }

// A well-formed offer text for the setup, with one member's raw value replaced when asked.
std::string OfferJSON(const Setup& s, std::string_view member = {}, std::string_view raw = {}) {
  std::vector<std::pair<std::string, std::string>> m = {
      {"v", "1"},
      {"type", "\"stream-credential-offer\""},
      {"binding", "\"" + B64(s.Binding) + "\""},
      {"request_id", "\"" + B64(s.RequestID) + "\""},
      {"boot_id", "\"" + B64(s.BootID) + "\""},
      {"worker_id", "\"" + B64(s.WorkerID) + "\""},
      {"offer_id", "\"" + B64(s.OfferID) + "\""},
      {"ttl_ms", "30000"},
      {"username", "\"kivshadow\""},
      {"domain", "\"\""},
      {"password", std::string("\"") + kPassword + "\""},
      {"cert_sha256", std::string("\"") + kCert + "\""},
  };
  std::string out = "{";
  for (size_t i = 0; i < m.size(); ++i) {
    if (i) out += ",";
    out += "\"" + m[i].first + "\":" + (m[i].first == member ? std::string(raw) : m[i].second);
  }
  return out + "}";
}

bool IsCode(const Error& e, Code c) { return Is(e, CodeError(c)); }

TEST(StreamCredentialTest, DecodeMemberRules) {
  ExchangeSetup s = TestSetup();
  ASSERT_TRUE(Decode(AsBytes(OfferJSON(s)))) << "the base offer must decode";
  struct Case {
    const char* member;
    std::string raw;
    bool ok;
  } cases[] = {
      {"v", "1.0", false},
      {"v", "-1", false},
      {"v", "2", false},
      {"ttl_ms", "0", false},
      {"ttl_ms", "30001", false},
      {"ttl_ms", "1", true},
      {"domain", "\" \"", false},
      {"username", "\"kivshadoe\"", false},
      {"password", "\"abcdefghijklmnopqrstuvwxyz234567ABCDEFGHIJKLMNOPQRST\"", false},
      {"password", std::string("\"") + std::string(kPassword).substr(1) + "\"", false},
      {"username", "\"kivshado\\u0077\"", true},
      {"password", std::string("\"\\u0041") + std::string(kPassword).substr(1) + "\"", true},  // \u0041 is A
      {"password", std::string("\"\\u0061") + std::string(kPassword).substr(1) + "\"", false},  // a
      {"username", "\"kivshado\\u00f7\"", false},
      {"username", "\"kivshad\xc3\xb6\"", false},
      {"cert_sha256", std::string("\"") + std::string(kCert).replace(0, 1, "A") + "\"", false},
      {"binding", "\"" + B64(s.Binding).substr(0, 42) + "B\"", false},   // spare bits set
      {"binding", "\"" + B64(s.Binding) + "A\"", false},                 // 44 characters
      {"boot_id", "\"" + B64(s.BootID).substr(0, 21) + "B\"", false},
      {"type", "\"stream-credential-ready\"", false},                   // member count of another kind
  };
  for (const auto& c : cases) {
    auto r = Decode(AsBytes(OfferJSON(s, c.member, c.raw)));
    EXPECT_EQ(r.has_value(), c.ok) << c.member << " = " << c.raw;
    if (!r) {
      EXPECT_TRUE(IsCode(r.error(), Code::kProtocol));
    }
  }
}

TEST(StreamCredentialTest, DecodeRefusesMalformedObjects) {
  ExchangeSetup s = TestSetup();
  std::string good = OfferJSON(s);
  std::string dup = good.substr(0, good.size() - 1) + ",\"v\":1}";
  std::string extra = good.substr(0, good.size() - 1) + ",\"x\":1}";
  std::string missing = OfferJSON(s, "cert_sha256", "1");
  const std::string cases[] = {"", "[]", "{", good + "x", dup, extra, missing, "{\"type\":\"nope\"}",
                               std::string(4097, ' ')};
  for (const auto& c : cases) {
    auto r = Decode(AsBytes(c));
    ASSERT_FALSE(r.has_value()) << c.substr(0, 80);
    EXPECT_TRUE(IsCode(r.error(), Code::kProtocol));
  }
  EXPECT_TRUE(Decode(AsBytes(" \n" + good + " \t")));
}

TEST(StreamCredentialTest, TextFormsNeverShowThePassword) {
  ExchangeSetup s = TestSetup();
  auto offer = Decode(AsBytes(OfferJSON(s)));
  ASSERT_TRUE(offer);
  auto built = NewOffer(s, kCert, Secret(AsBytes(kPassword)), 5000);
  ASSERT_TRUE(built);
  for (const Record* r : {&*offer, &*built}) {
    std::ostringstream os;
    os << *r;
    EXPECT_EQ(os.str(), kRecordText);
    EXPECT_EQ(fmt::format("{}", *r), kRecordText);
    EXPECT_EQ(r->String(), kRecordText);
    auto j = r->MarshalJSON();
    ASSERT_FALSE(j);
    EXPECT_TRUE(IsCode(j.error(), Code::kCustody));
    Info info = r->Info();
    EXPECT_EQ(info.Kind, kKindOffer);
    EXPECT_EQ(info.Offer.CertificateSHA256, kCert);
    std::string all = info.Kind + info.Binding + info.RequestID + info.Offer.BootID + info.Offer.WorkerID +
                      info.Offer.OfferID + info.Offer.CertificateSHA256 + info.Code;
    EXPECT_EQ(all.find("ABCDEFGHIJKLMNOP"), std::string::npos);
  }
  EXPECT_EQ(offer->Info().Offer.TTLMillis, 30000u);
  EXPECT_EQ(built->Info().Offer.TTLMillis, 5000u);
}

TEST(StreamCredentialTest, BindingMatchesIndependentDigests) {
  struct Case {
    VerifiedBindingInput in;
    std::string hex;
  } cases[] = {
#include "p2p/streamcredentialv1/testdata/binding_vectors.inc"
  };
  for (const auto& c : cases) {
    auto b = Binding(c.in);
    ASSERT_TRUE(b) << c.in.Family;
    EXPECT_EQ(encoding::HexEncode(*b), c.hex);
  }
  VerifiedBindingInput v3 = cases[0].in, m1c = cases[1].in;
  VerifiedBindingInput bad[] = {v3, m1c, v3, v3, v3};
  bad[0].AttemptID.clear();                   // v3 needs an attempt id
  bad[1].AttemptID = v3.AttemptID;            // m1c has none
  bad[2].HostDTLSSHA256[0] = 'A';             // upper-case fingerprint
  bad[3].Family = "v2";
  bad[4].AttemptID = v3.AttemptID.substr(0, 21) + "B";  // not canonical
  for (const auto& in : bad) {
    auto b = Binding(in);
    ASSERT_FALSE(b) << in.Family << " " << in.AttemptID;
    EXPECT_TRUE(IsCode(b.error(), Code::kProtocol));
  }
}

TEST(StreamCredentialTest, ExchangeOverSocketPair) {
  int fds[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, fds), 0);
  ExchangeSetup setup = TestSetup();
  Context ctx = Context::Background();
  std::string host_error;
  std::thread host([&] {
    FdByteStream stream(fds[1]);
    auto req = ReadRecord(ctx, stream);
    if (!req || req->Kind() != kKindRequest || req->Info().Binding != B64(setup.Binding)) {
      host_error = "bad request";
      return;
    }
    req->Close();
    auto offer = NewOffer(setup, kCert, Secret(AsBytes(kPassword)), 30000);
    if (!offer || !WriteRecord(ctx, stream, *offer)) {
      host_error = "offer not written";
      return;
    }
    offer->Close();
    auto accept = ReadRecord(ctx, stream);
    if (!accept || accept->Kind() != kKindAccept || accept->Info().Offer.OfferID != B64(setup.OfferID)) {
      host_error = "bad accept";
      return;
    }
    auto ready = NewEcho(kKindReady, setup);
    if (!ready || !WriteRecord(ctx, stream, *ready)) host_error = "ready not written";
  });

  FdByteStream stream(fds[0]);
  ASSERT_TRUE(WriteRecord(ctx, stream, NewRequest(setup)));
  auto offer = ReadRecord(ctx, stream);
  ASSERT_TRUE(offer);
  ASSERT_EQ(offer->Kind(), kKindOffer);
  TestSlot slot;
  auto lease = offer->SealOffer(&slot, setup);
  ASSERT_TRUE(lease);
  EXPECT_EQ(slot.meta_.CertificateSHA256, kCert);
  EXPECT_EQ(slot.meta_.TTLMillis, 30000u);
  // A received record is never sendable.
  auto resend = WriteRecord(ctx, stream, *offer);
  ASSERT_FALSE(resend);
  EXPECT_TRUE(IsCode(resend.error(), Code::kProtocol));
  offer->Close();
  EXPECT_EQ(offer->Kind(), "");
  auto accept = NewEcho(kKindAccept, setup);
  ASSERT_TRUE(accept);
  ASSERT_TRUE(WriteRecord(ctx, stream, *accept));
  auto ready = ReadRecord(ctx, stream);
  ASSERT_TRUE(ready);
  EXPECT_EQ(ready->Kind(), kKindReady);
  host.join();
  EXPECT_EQ(host_error, "");

  std::string user, domain, pw;
  ASSERT_TRUE((*lease)->ConsumeNLA(ctx, setup, [&](ByteView u, ByteView d, ByteView p) {
    user = ToString(u);
    domain = ToString(d);
    pw = ToString(p);
    return Ok();
  }));
  EXPECT_EQ(user, "kivshadow");
  EXPECT_EQ(domain, "");
  EXPECT_EQ(pw, kPassword);
  ::close(fds[0]);
  ::close(fds[1]);
}

TEST(StreamCredentialTest, FramingLimitsAndShortStreams) {
  Context ctx = Context::Background();
  struct Case {
    std::string bytes;
    Code code;
  } cases[] = {
      {std::string("\x00\x00\x10\x01", 4), Code::kProtocol},  // 4097
      {std::string("\x00\x00\x00\x00", 4), Code::kProtocol},
      {std::string("\x00\x00\x00\x10{\"v\":1", 10), Code::kNotReady},
      {std::string("\x00\x00", 2), Code::kNotReady},
  };
  for (const auto& c : cases) {
    int fds[2];
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, fds), 0);
    ASSERT_EQ(::write(fds[1], c.bytes.data(), c.bytes.size()), static_cast<ssize_t>(c.bytes.size()));
    ::shutdown(fds[1], SHUT_WR);
    FdByteStream stream(fds[0]);
    auto r = ReadRecord(ctx, stream);
    ASSERT_FALSE(r);
    EXPECT_TRUE(IsCode(r.error(), c.code)) << r.error().Text();
    ::close(fds[0]);
    ::close(fds[1]);
  }
}

TEST(StreamCredentialTest, OversizedHeaderReadsNothingMore) {
  Context ctx = Context::Background();
  for (std::string header : {std::string("\x00\x00\x10\x01", 4), std::string("\x00\x00\x00\x00", 4)}) {
    int fds[2];
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, fds), 0);
    std::string bytes = header + "{\"v\":1}";
    ASSERT_EQ(::write(fds[1], bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
    ::shutdown(fds[1], SHUT_WR);
    FdByteStream stream(fds[0]);
    auto r = ReadRecord(ctx, stream);
    ASSERT_FALSE(r);
    EXPECT_TRUE(IsCode(r.error(), Code::kProtocol)) << r.error().Text();
    char rest[16] = {};
    ssize_t n = ::read(fds[0], rest, sizeof rest);
    EXPECT_EQ(std::string(rest, n > 0 ? static_cast<size_t>(n) : 0), "{\"v\":1}");
    ::close(fds[0]);
    ::close(fds[1]);
  }
}

TEST(StreamCredentialTest, CancelledReadEndsWithTheContextError) {
  int fds[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, fds), 0);
  FakeClock clock;
  auto [ctx, cancel] = WithCancel(Context::Background(clock));
  FdByteStream stream(fds[0]);
  std::thread canceller([&cancel = cancel] { cancel(); });
  auto r = ReadRecord(ctx, stream);  // nothing is ever written: only the cancellation ends the wait
  canceller.join();
  ASSERT_FALSE(r);
  EXPECT_TRUE(Is(r.error(), Canceled()));
  EXPECT_FALSE(IsCode(r.error(), Code::kNotReady));
  ::close(fds[0]);
  ::close(fds[1]);
}

TEST(StreamCredentialTest, WriteRefusesClosedAndMalformedRecords) {
  Context ctx = Context::Background();
  int fds[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, fds), 0);
  FdByteStream stream(fds[0]);
  ExchangeSetup s = TestSetup();
  Record closed = NewRequest(s);
  closed.Close();
  auto r1 = WriteRecord(ctx, stream, closed);
  ASSERT_FALSE(r1);
  EXPECT_TRUE(IsCode(r1.error(), Code::kCustody));
  auto r2 = WriteRecord(ctx, stream, Record());
  ASSERT_FALSE(r2);
  EXPECT_TRUE(IsCode(r2.error(), Code::kCustody));
  // An offer whose password breaks the member rule is refused before a record exists.
  auto bad = NewOffer(s, kCert, Secret(AsBytes("short")), 1000);
  ASSERT_FALSE(bad);
  EXPECT_TRUE(IsCode(bad.error(), Code::kProtocol));
  auto echo = NewEcho(kKindOffer, s);
  ASSERT_FALSE(echo);
  EXPECT_TRUE(IsCode(echo.error(), Code::kProtocol));
  ::close(fds[0]);
  ::close(fds[1]);
}

// The write end of a pipe or socket pair whose other end is already closed.
struct BrokenStream {
  const char* name;
  int (*open)(int* write_end);
};
const BrokenStream kBrokenStreams[] = {
    {"pipe",
     [](int* w) {
       int fds[2];
       if (::pipe(fds) != 0) return -1;
       ::close(fds[0]);
       *w = fds[1];
       return 0;
     }},
    {"socketpair",
     [](int* w) {
       int fds[2];
       if (::socketpair(AF_UNIX, SOCK_STREAM, 0, fds) != 0) return -1;
       ::close(fds[1]);
       *w = fds[0];
       return 0;
     }},
};

bool SigpipeIn(int (*get)(sigset_t*)) {
  sigset_t set;
  sigemptyset(&set);
  return get(&set) == 0 && sigismember(&set, SIGPIPE) == 1;
}
int BlockedSet(sigset_t* set) { return pthread_sigmask(SIG_BLOCK, nullptr, set); }

TEST(StreamCredentialTest, WriteToAClosedPeerIsNotReadyAndRaisesNoSigpipe) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  for (const auto& b : kBrokenStreams) {
    // In a process of its own, with SIGPIPE at its default action, which ends the process.
    EXPECT_EXIT(
        {
          ::signal(SIGPIPE, SIG_DFL);
          int fd = -1;
          if (b.open(&fd) != 0) _exit(2);
          FdByteStream stream(fd);
          auto s = WriteRecord(Context::Background(), stream, NewRequest(TestSetup()));
          if (s || !IsCode(s.error(), Code::kNotReady)) _exit(3);
          if (SigpipeIn(&sigpending) || SigpipeIn(&BlockedSet)) _exit(4);  // nothing left behind
          _exit(0);
        },
        ::testing::ExitedWithCode(0), "")
        << b.name;
  }
}

TEST(StreamCredentialTest, WriteToAClosedPipeKeepsASigpipeThatWasAlreadyPending) {
  sigset_t pipe_only, old_mask;
  sigemptyset(&pipe_only);
  sigaddset(&pipe_only, SIGPIPE);
  ASSERT_EQ(pthread_sigmask(SIG_BLOCK, &pipe_only, &old_mask), 0);
  ASSERT_EQ(pthread_kill(pthread_self(), SIGPIPE), 0);  // the caller's own, pending
  int fd = -1;
  ASSERT_EQ(kBrokenStreams[0].open(&fd), 0);
  FdByteStream stream(fd);
  auto s = WriteRecord(Context::Background(), stream, NewRequest(TestSetup()));
  ASSERT_FALSE(s);
  EXPECT_TRUE(IsCode(s.error(), Code::kNotReady));
  EXPECT_TRUE(SigpipeIn(&sigpending)) << "the caller's pending SIGPIPE was taken";
  EXPECT_TRUE(SigpipeIn(&BlockedSet)) << "the caller's mask was not restored";
  const timespec zero{0, 0};
  while (sigtimedwait(&pipe_only, nullptr, &zero) == SIGPIPE) {
  }
  ASSERT_EQ(pthread_sigmask(SIG_SETMASK, &old_mask, nullptr), 0);
  ::close(fd);
}

TEST(StreamCredentialTest, SealOfferChecksTheExchangeBeforeTheSlot) {
  ExchangeSetup s = TestSetup();
  auto offer = Decode(AsBytes(OfferJSON(s)));
  ASSERT_TRUE(offer);
  ExchangeSetup other = s;
  other.RequestID[0] = std::byte{0};
  TestSlot slot;
  auto r = offer->SealOffer(&slot, other);
  ASSERT_FALSE(r);
  EXPECT_TRUE(IsCode(r.error(), Code::kProtocol));
  EXPECT_EQ(slot.calls_, 0);
  auto none = offer->SealOffer(nullptr, s);
  ASSERT_FALSE(none);
  EXPECT_TRUE(IsCode(none.error(), Code::kCustody));
  auto req = Decode(AsBytes(std::string("{\"v\":1,\"type\":\"stream-credential-request\",\"binding\":\"") +
                            B64(s.Binding) + "\",\"request_id\":\"" + B64(s.RequestID) +
                            "\",\"target\":\"stream\"}"));
  ASSERT_TRUE(req);
  auto wrong_kind = req->SealOffer(&slot, s);
  ASSERT_FALSE(wrong_kind);
  EXPECT_TRUE(IsCode(wrong_kind.error(), Code::kCustody));
}

TEST(StreamCredentialTest, RequireCapability) {
  EXPECT_TRUE(RequireCapability(true, true));
  EXPECT_TRUE(IsCode(RequireCapability(false, true).error(), Code::kUnsupported));
  EXPECT_TRUE(IsCode(RequireCapability(false, false).error(), Code::kUnsupported));
  EXPECT_TRUE(IsCode(RequireCapability(true, false).error(), Code::kCustody));
  EXPECT_EQ(CodeError(Code::kNLAFailed).Text(), "STREAM_NLA_FAILED");
}

TEST(StreamCredentialTest, NewOfferChecksItsInputs) {
  const ExchangeSetup s = TestSetup();
  const std::string pw = kPassword;
  const std::string cert = kCert;
  struct Case {
    const char* name;
    uint64_t ttl;
    std::string password, cert;
    bool ok;
  };
  const std::vector<Case> cases = {
      {"ttl 0", 0, pw, cert, false},
      {"ttl 1", 1, pw, cert, true},
      {"ttl 30000", 30000, pw, cert, true},
      {"ttl 30001", 30001, pw, cert, false},
      {"51 characters", 1000, pw.substr(1), cert, false},
      {"53 characters", 1000, pw + "A", cert, false},
      {"digit 0", 1000, "0" + pw.substr(1), cert, false},
      {"digit 1", 1000, "1" + pw.substr(1), cert, false},
      {"digit 8", 1000, "8" + pw.substr(1), cert, false},
      {"digit 9", 1000, "9" + pw.substr(1), cert, false},
      {"lower-case letter", 1000, "a" + pw.substr(1), cert, false},
      {"upper-case digest", 1000, pw, "A" + cert.substr(1), false},
      {"63-digit digest", 1000, pw, cert.substr(1), false},
      {"65-digit digest", 1000, pw, cert + "0", false},
      {"digest with g", 1000, pw, "g" + cert.substr(1), false},
  };
  for (const Case& c : cases) {
    auto offer = NewOffer(s, c.cert, Secret(AsBytes(c.password)), c.ttl);
    EXPECT_EQ(offer.has_value(), c.ok) << c.name;
    if (!offer) {
      EXPECT_TRUE(IsCode(offer.error(), Code::kProtocol)) << c.name;
    } else {
      EXPECT_EQ(offer->Info().Offer.TTLMillis, c.ttl) << c.name;
      offer->Close();
    }
  }
}

// The bytes of the offer and ready records as they go out on the data channel: the 4-byte
// big-endian length, then the body. The client reads exactly these.
class CaptureStream final : public ByteStream {
 public:
  Status ReadFull(const Context&, std::span<std::byte>) override { return Fail(CodeError(Code::kNotReady)); }
  Status WriteAll(const Context&, ByteView data) override {
    out.insert(out.end(), data.begin(), data.end());
    return Ok();
  }
  Bytes out;
};

Bytes ReadGolden(const std::string& name) {
  std::ifstream in(std::string(KIV_STREAMCREDENTIAL_TESTDATA) + "/" + name, std::ios::binary);
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  return ToBytes(text);
}

TEST(StreamCredentialTest, OfferAndReadyGoldenBytes) {
  const ExchangeSetup s = TestSetup();
  const Context ctx = Context::Background();
  auto offer = NewOffer(s, kCert, Secret(AsBytes(kPassword)), 30000);
  ASSERT_TRUE(offer);
  CaptureStream offer_bytes;
  ASSERT_TRUE(WriteRecord(ctx, offer_bytes, *offer));
  offer->Close();
  auto ready = NewEcho(kKindReady, s);
  ASSERT_TRUE(ready);
  CaptureStream ready_bytes;
  ASSERT_TRUE(WriteRecord(ctx, ready_bytes, *ready));
  ready->Close();
  if (std::getenv("KIV_WRITE_GOLDEN") != nullptr) {
    std::ofstream(std::string(KIV_STREAMCREDENTIAL_TESTDATA) + "/offer.golden", std::ios::binary)
        .write(reinterpret_cast<const char*>(offer_bytes.out.data()), static_cast<std::streamsize>(offer_bytes.out.size()));
    std::ofstream(std::string(KIV_STREAMCREDENTIAL_TESTDATA) + "/ready.golden", std::ios::binary)
        .write(reinterpret_cast<const char*>(ready_bytes.out.data()), static_cast<std::streamsize>(ready_bytes.out.size()));
  }
  EXPECT_EQ(offer_bytes.out, ReadGolden("offer.golden"));
  EXPECT_EQ(ready_bytes.out, ReadGolden("ready.golden"));
}

}  // namespace
}  // namespace kiv::p2p::streamcredentialv1

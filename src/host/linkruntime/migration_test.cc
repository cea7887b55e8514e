#include "host/linkruntime/migration.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "base/crypto/crypto.h"
#include "base/encoding/encoding.h"
#include "host/machineservice/pipe_testing.h"
#include "host/machineservice/refusal.h"
#include "p2p/keyfile/keyfile.h"

namespace kiv::host::linkruntime {
namespace {

namespace fs = std::filesystem;
namespace hm = host::machineservice;
using namespace std::chrono_literals;

Bytes B(std::string_view s) { return Bytes(reinterpret_cast<const std::byte*>(s.data()), reinterpret_cast<const std::byte*>(s.data()) + s.size()); }

std::string Slurp(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  std::stringstream s;
  s << f.rdbuf();
  return s.str();
}

Bytes HostKey() {
  static const crypto::Ed25519KeyPair pair = crypto::Ed25519Generate();
  return Bytes(pair.secret_key.View().begin(), pair.secret_key.View().end());
}

ModeImage Present(hm::Mode mode) {
  ModeImage m;
  m.Mode = mode;
  m.Files["host.key"] = HostKey();
  m.Files["native-origin.json"] = B("{\"origin\":1}");
  return m;
}

ModeImage AbsentImage(hm::Mode mode) {
  ModeImage m;
  m.Mode = mode;
  m.Absent = true;
  return m;
}

Digest Sha(std::initializer_list<uint8_t> bytes) {
  Bytes in;
  for (uint8_t b : bytes) in.push_back(std::byte{b});
  crypto::Sha256Digest d = crypto::Sha256(in);
  Digest out{};
  for (size_t i = 0; i < 32; ++i) out[i] = static_cast<uint8_t>(d[i]);
  return out;
}

TEST(ValidateImage, Table) {
  struct Case {
    const char* name;
    std::function<ModeImage()> make;
    bool ok;
  };
  std::vector<Case> cases = {
      {"present mode 1", [] { return Present(1); }, true},
      {"mode 3", [] { ModeImage m = Present(1); m.Mode = 3; return m; }, false},
      {"no host key", [] { ModeImage m = Present(1); m.Files.erase("host.key"); return m; }, false},
      {"host key halves disagree",
       [] { ModeImage m = Present(1); m.Files["host.key"][40] ^= std::byte{1}; return m; }, false},
      {"shadow config in mode 1",
       [] { ModeImage m = Present(1); m.Files["native-shadow-config.json"] = B("{}"); return m; }, false},
      {"shadow config in mode 2",
       [] { ModeImage m = Present(2); m.Files["native-shadow-config.json"] = B("{}"); return m; }, true},
      {"empty file", [] { ModeImage m = Present(1); m.Files["paired.pre-v2.backup"] = Bytes(); return m; }, false},
      {"file of 1 MiB and a byte",
       [] { ModeImage m = Present(2); m.Files["activation-state.v1"] = Bytes(1048577); return m; }, false},
      {"unknown name", [] { ModeImage m = Present(1); m.Files["notes.txt"] = B("x"); return m; }, false},
      {"absent with a file", [] { ModeImage m = AbsentImage(1); m.Files["host.key"] = HostKey(); return m; }, false},
      {"unattended without a decoder", [] { ModeImage m = Present(1); m.Unattended = B("x"); return m; }, false},
  };
  for (const Case& c : cases) EXPECT_EQ(ValidateImage(c.make()).has_value(), c.ok) << c.name;
}

TEST(ValidateImage, DigestsOfTheCanonicalForm) {
  EXPECT_EQ(*ValidateImage(AbsentImage(1)), Sha({1, 0}));
  EXPECT_EQ(*ValidateImage(AbsentImage(2)), Sha({2, 0}));
  // [mode, 1], then each file in name order (name, 0, length LE64, data), "typed-unattended", 0.
  ModeImage m;
  m.Mode = 2;
  m.Files["host.key"] = HostKey();
  Bytes in{std::byte{2}, std::byte{1}};
  Bytes name = B("host.key");
  in.insert(in.end(), name.begin(), name.end());
  in.push_back(std::byte{0});
  in.push_back(std::byte{64});
  for (int i = 0; i < 7; ++i) in.push_back(std::byte{0});
  in.insert(in.end(), m.Files["host.key"].begin(), m.Files["host.key"].end());
  Bytes label = B("typed-unattended");
  in.insert(in.end(), label.begin(), label.end());
  in.push_back(std::byte{0});
  crypto::Sha256Digest d = crypto::Sha256(in);
  Digest want{};
  for (size_t i = 0; i < 32; ++i) want[i] = static_cast<uint8_t>(d[i]);
  EXPECT_EQ(*ValidateImage(m), want);
}

class MigrationTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/kmgXXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    data_ = tmpl;
    for (const char* d : {"/state-win-slice1", "/state-win-slice2", "/migration"}) {
      ASSERT_TRUE(p2p::keyfile::CreateProtectedDir(data_ + d).status);
    }
    ticket_.Version = 1;
    ticket_.Action = 0;
    ticket_.ID.fill(0xA1);
    ticket_.Installation.fill(0xB2);
    ticket_.Epoch.fill(0xE1);
    ticket_.Source = hm::ConsoleIdentity{"S-1-5-21-1-2-3-1000", "S-1-5-5-0-77", 2, 77};
    ticket_.SourceProcess = hm::Instance{4242, 99};
    ticket_.PolicyRevision = 7;
    ticket_.Generation = 3;
    ticket_.Deadline = clock_.Now() + 120s;
    dest_.Data = data_;
    dest_.Journal = [this](const MigrationTicket& t) { journaled_ += host::authority::SameTicket(t, ticket_); return Ok(); };
    dest_.Complete = [this](const MigrationReceipt& r) { completed_.push_back(r); return Ok(); };
    dest_.VerifyServiceToken = [] { return Ok(); };
  }
  void TearDown() override { fs::remove_all(data_); }

  std::unique_ptr<Importer> NewOne() {
    auto i = Importer::NewImporter(&dest_, ticket_, clock_.Now());
    EXPECT_TRUE(i.has_value());
    return i ? std::move(*i) : nullptr;
  }

  FakeClock clock_;
  std::string data_;
  MigrationTicket ticket_;
  MachineDestination dest_;
  int journaled_ = 0;
  std::vector<MigrationReceipt> completed_;
};

TEST_F(MigrationTest, TwoAbsentImagesCommitAReceiptOnly) {
  auto importer = NewOne();
  Result<MigrationReceipt> r = importer->Import(clock_.Now(), {AbsentImage(1), AbsentImage(2)});
  ASSERT_TRUE(r.has_value()) << r.error().Text();
  EXPECT_EQ(r->Digests[0], Sha({1, 0}));
  EXPECT_EQ(r->Digests[1], Sha({2, 0}));
  EXPECT_EQ(journaled_, 1);
  EXPECT_TRUE(fs::is_empty(data_ + "/state-win-slice1"));
  EXPECT_TRUE(fs::is_empty(data_ + "/state-win-slice2"));
  // The stored receipt, byte for byte.
  std::string want = "{\"Ticket\":[" + std::string("161,161,161,161,161,161,161,161,161,161,161,161,161,161,161,161") +
                     "],\"Installation\":[178,178,178,178,178,178,178,178,178,178,178,178,178,178,178,178],\"Digests\":[[";
  EXPECT_EQ(Slurp(data_ + "/migration/receipt-a1a1a1a1a1a1a1a1a1a1a1a1a1a1a1a1.json").substr(0, want.size()), want);
}

TEST_F(MigrationTest, OrderIsNativeThenStream) {
  auto importer = NewOne();
  EXPECT_FALSE(importer->Import(clock_.Now(), {AbsentImage(2), AbsentImage(1)}).has_value());
  EXPECT_EQ(journaled_, 0);
}

TEST_F(MigrationTest, BeginRefusesAFileLeftInEitherModeFolder) {
  ASSERT_TRUE(protectedWriteExact(data_ + "/state-win-slice2/host.key", HostKey()));
  auto importer = NewOne();
  Result<MigrationReceipt> r = importer->Import(clock_.Now(), {AbsentImage(1), AbsentImage(2)});
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(Is(r.error(), hm::ErrAuthorityRefused()));
  EXPECT_EQ(journaled_, 0);
}

TEST_F(MigrationTest, RepeatAfterCommitReturnsTheReceiptAndAChangedByteIsRefused) {
  auto importer = NewOne();
  std::array<ModeImage, 2> images = {Present(1), Present(2)};
  Result<MigrationReceipt> first = importer->Import(clock_.Now(), images);
  ASSERT_TRUE(first.has_value()) << first.error().Text();
  EXPECT_EQ(Slurp(data_ + "/state-win-slice2/native-origin.json"), "{\"origin\":1}");
  Result<MigrationReceipt> again = importer->Import(clock_.Now(), images);
  ASSERT_TRUE(again.has_value());
  EXPECT_EQ(*again, *first);
  images[1].Files["native-origin.json"][3] ^= std::byte{1};
  EXPECT_FALSE(importer->Import(clock_.Now(), images).has_value());
  // A second importer of the same ticket finds the receipt without beginning again.
  auto other = NewOne();
  images[1] = Present(2);
  Result<MigrationReceipt> seen = other->Import(clock_.Now(), images);
  ASSERT_TRUE(seen.has_value());
  EXPECT_EQ(*seen, *first);
  EXPECT_EQ(journaled_, 1);
}

TEST_F(MigrationTest, AcknowledgeRules) {
  auto importer = NewOne();
  Result<MigrationReceipt> r = importer->Import(clock_.Now(), {AbsentImage(1), AbsentImage(2)});
  ASSERT_TRUE(r.has_value());
  hm::ConsoleIdentity other = ticket_.Source;
  other.Logon += 1;
  EXPECT_FALSE(importer->Acknowledge(other, *r, clock_.Now())) << "another logon session";
  MigrationReceipt acked = *r;
  acked.SourceAcknowledged = true;
  EXPECT_FALSE(importer->Acknowledge(ticket_.Source, acked, clock_.Now())) << "already acknowledged";
  EXPECT_TRUE(completed_.empty());
  ASSERT_TRUE(importer->Acknowledge(ticket_.Source, *r, clock_.Now()));
  ASSERT_TRUE(importer->Acknowledge(ticket_.Source, *r, clock_.Now())) << "a repeat rewrites the same file";
  ASSERT_EQ(completed_.size(), 2u);
  EXPECT_TRUE(completed_[0].SourceAcknowledged);
  EXPECT_TRUE(fs::exists(data_ + "/migration/receipt-a1a1a1a1a1a1a1a1a1a1a1a1a1a1a1a1.json.source-ack"));
  clock_.Advance(121s);
  EXPECT_FALSE(importer->Acknowledge(ticket_.Source, *r, clock_.Now())) << "after the deadline";
}

TEST_F(MigrationTest, LoadReceiptRefusesOversizeAndForeignTickets) {
  const std::string path = dest_.receiptPath(ticket_.ID);
  ASSERT_TRUE(protectedWriteExact(path, Bytes(4097, std::byte{' '})));
  Result<MigrationReceipt> big = dest_.LoadReceipt(ticket_.ID);
  ASSERT_FALSE(big.has_value());
  EXPECT_TRUE(Is(big.error(), hm::ErrAuthorityRefused()));
  fs::remove(path);
  MigrationReceipt foreign;
  foreign.Ticket.fill(0x01);
  std::string text = json::EncodeRecord(foreign, json::WriteOptions{});
  ASSERT_TRUE(protectedWriteExact(path, B(text)));
  Result<MigrationReceipt> r = dest_.LoadReceipt(ticket_.ID);
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(Is(r.error(), hm::ErrAuthorityRefused()));
  fs::remove(path);
  Result<MigrationReceipt> none = dest_.LoadReceipt(ticket_.ID);
  ASSERT_FALSE(none.has_value());
  EXPECT_TRUE(ReceiptMissing(none.error()));
}

TEST_F(MigrationTest, ProtectedWriteIsIdempotentForEqualContentOnly) {
  const std::string path = data_ + "/state-win-slice1/paired.json";
  ASSERT_TRUE(protectedWriteExact(path, B("abc")));
  EXPECT_TRUE(protectedWriteExact(path, B("abc")));
  EXPECT_FALSE(protectedWriteExact(path, B("abd")));
  EXPECT_EQ(Slurp(path), "abc");
}

// ---- the exchange over a real pipe ----

class ExchangeTest : public hm::pipetest::BrokerPipeTest {
 protected:
  void SetUp() override {
    BrokerPipeTest::SetUp();
    char tmpl[] = "/tmp/kmxXXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    data_ = tmpl;
    for (const char* d : {"/state-win-slice1", "/state-win-slice2", "/migration"}) {
      ASSERT_TRUE(p2p::keyfile::CreateProtectedDir(data_ + d).status);
    }
    ticket_.Version = 1;
    ticket_.ID.fill(0xA1);
    ticket_.Installation.fill(0xB2);
    ticket_.Epoch.fill(0xE1);
    ticket_.Source = hm::ConsoleIdentity{"S-1-5-21-1-2-3-1000", "S-1-5-5-0-77", 2, 77};
    ticket_.PolicyRevision = 7;
    ticket_.Generation = 3;
    ticket_.Deadline = SystemClock().Now() + 60s;
    ticket_.Digests = {Sha({1, 0}), Sha({2, 0})};
    dest_.Data = data_;
    dest_.Journal = [](const MigrationTicket&) { return Ok(); };
    dest_.Complete = [](const MigrationReceipt&) { return Ok(); };
    dest_.VerifyServiceToken = [] { return Ok(); };
  }
  void TearDown() override {
    fs::remove_all(data_);
    BrokerPipeTest::TearDown();
  }

  // Runs the service side on a server pipe and the given source script on a client; gives why
  // the exchange ended and the receipts the broker was told of.
  Status Run(const std::function<void(hm::Pipe&, const hm::Frame&)>& source) {
    auto server = Server("\\\\.\\pipe\\KIVHost.Service.Import.e5.f6.v1");
    if (!server) return Fail(Error::New("no server"));
    auto importer = Importer::NewImporter(&dest_, ticket_, SystemClock().Now());
    if (!importer) return Fail(importer.error());
    Status ended = Ok();
    std::thread service([&] {
      if (!server->Accept()) return;
      hm::Frame hello = hm::pipetest::HelloFrame();
      if (!server->WriteFrame(hello, 2s)) return;
      MigrationLink link;
      link.pipe = server.get();
      link.importer = importer->get();
      link.ticket = ticket_;
      link.source.Identity = ticket_.Source;
      link.hello = hello;
      link.inspect = [] { return Ok(); };
      link.receipt = [this](const MigrationReceipt& r) { told_.push_back(r); return Ok(); };
      ended = MigrationExchange(link);
      server->Close();
    });
    Context bg = Context::Background();
    auto client = hm::Client::NewClientContext(bg, env_, "\\\\.\\pipe\\KIVHost.Service.Import.e5.f6.v1",
                                               hm::pipetest::SelfAuth());
    if (client) {
      (void)(*client)->PairStream([&](hm::Pipe& pipe, const hm::Frame& hello) {
        source(pipe, hello);
        return Ok();
      });
    }
    service.join();
    return ended;
  }

  static hm::Frame Request(const hm::Frame& reference, hm::Operation op, uint64_t value) {
    hm::Frame f = reference;
    f.Operation = op;
    f.RequestID.fill(0x42);
    f.Flags = 0;
    f.Value = value;
    return f;
  }

  std::string data_;
  MigrationTicket ticket_;
  MachineDestination dest_;
  std::vector<MigrationReceipt> told_;
};

const std::string kTwoAbsent = R"([{"Mode":1,"Absent":true,"Files":{},"Unattended":null},{"Mode":2,"Absent":true,"Files":{},"Unattended":""}])";

TEST_F(ExchangeTest, ImportThenAcknowledgeThenAReusedChallengeEndsIt) {
  hm::Frame first_reply, second_reply;
  std::string receipt_text;
  bool ended_without_reply = false;
  Status ended = Run([&](hm::Pipe& pipe, const hm::Frame& hello) {
    ASSERT_TRUE(pipe.WriteFrame(Request(hello, 16, kTwoAbsent.size()), 2s));
    ASSERT_TRUE(pipe.WriteMessage(B(kTwoAbsent)));
    Result<hm::Frame> reply = pipe.ReadFrame(2s);
    ASSERT_TRUE(reply.has_value());
    first_reply = *reply;
    Result<Bytes> receipt = pipe.ReadMessage(4096, 2s);
    ASSERT_TRUE(receipt.has_value());
    receipt_text = std::string(reinterpret_cast<const char*>(receipt->data()), receipt->size());
    ASSERT_TRUE(pipe.WriteFrame(Request(*reply, 17, receipt->size()), 2s));
    ASSERT_TRUE(pipe.WriteMessage(*receipt));
    Result<hm::Frame> acked = pipe.ReadFrame(2s);
    ASSERT_TRUE(acked.has_value());
    second_reply = *acked;
    (void)pipe.ReadMessage(4096, 2s);
    // The hello's challenge again.
    ASSERT_TRUE(pipe.WriteFrame(Request(hello, 17, 10), 2s));
    ended_without_reply = !pipe.ReadFrame(2s).has_value();
  });
  EXPECT_EQ(first_reply.Operation, 16u);
  EXPECT_EQ(first_reply.Flags, 0u);
  EXPECT_NE(first_reply.Challenge, hm::pipetest::HelloFrame().Challenge);
  EXPECT_EQ(second_reply.Flags, 0u);
  ASSERT_EQ(told_.size(), 1u);
  EXPECT_EQ(told_[0].Digests, ticket_.Digests);
  EXPECT_NE(receipt_text.find("\"SourceAcknowledged\":false"), std::string::npos) << receipt_text;
  EXPECT_TRUE(ended_without_reply);
  EXPECT_FALSE(ended);
}

TEST_F(ExchangeTest, DigestsOtherThanTheTicketsAreRefusedAndTheConnectionStays) {
  ticket_.Digests[1][0] ^= 1;
  hm::Frame reply;
  Status ended = Run([&](hm::Pipe& pipe, const hm::Frame& hello) {
    ASSERT_TRUE(pipe.WriteFrame(Request(hello, 16, kTwoAbsent.size()), 2s));
    ASSERT_TRUE(pipe.WriteMessage(B(kTwoAbsent)));
    Result<hm::Frame> r = pipe.ReadFrame(2s);
    ASSERT_TRUE(r.has_value());
    reply = *r;
  });
  EXPECT_EQ(reply.Flags, hm::kFlagRefused);
  EXPECT_TRUE(told_.empty());
}

TEST_F(ExchangeTest, OversizeValueOrOverflowingBodyEndsWithoutAReply) {
  for (int overflow = 0; overflow < 2; ++overflow) {
    bool replied = true;
    Status ended = Run([&](hm::Pipe& pipe, const hm::Frame& hello) {
      if (overflow == 0) {
        ASSERT_TRUE(pipe.WriteFrame(Request(hello, 16, kMigrationBodyLimit + 1), 2s));
      } else {
        ASSERT_TRUE(pipe.WriteFrame(Request(hello, 16, 4), 2s));
        ASSERT_TRUE(pipe.WriteMessage(B("[1,2,3]")));
      }
      replied = pipe.ReadFrame(2s).has_value();
    });
    EXPECT_FALSE(replied) << overflow;
    ASSERT_FALSE(ended);
    EXPECT_TRUE(Is(ended.error(), hm::ErrAuthorityRefused())) << ended.error().Text();
  }
}

}  // namespace
}  // namespace kiv::host::linkruntime

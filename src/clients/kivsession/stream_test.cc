#include "clients/kivsession/stream.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

namespace kiv::clients::kivsession {
namespace {

namespace sc = p2p::streamcredentialv1;

std::string ReadFile(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

Bytes B(std::string_view s) { return Bytes(reinterpret_cast<const std::byte*>(s.data()), reinterpret_cast<const std::byte*>(s.data()) + s.size()); }

// Seventeen self-signed certificates made by openssl, in PEM and in DER.
struct Certificates {
  std::vector<std::string> pem;
  std::vector<Bytes> der;
};

const Certificates& Made() {
  static const Certificates* made = [] {
    auto dir = std::filesystem::temp_directory_path() / ("kivsession-chain-" + std::to_string(getpid()));
    std::filesystem::create_directories(dir);
    std::string script = "cd '" + dir.string() +
                         "' && openssl ecparam -name prime256v1 -genkey -noout -out key.pem 2>/dev/null && for i in $(seq 1 17); do "
                         "openssl req -x509 -new -key key.pem -subj /CN=host$i -days 1 -set_serial $i -out c$i.pem 2>/dev/null && "
                         "openssl x509 -in c$i.pem -outform DER -out c$i.der || exit 1; done";
    auto* out = new Certificates();
    if (std::system(script.c_str()) == 0) {
      for (int i = 1; i <= 17; ++i) {
        out->pem.push_back(ReadFile(dir / ("c" + std::to_string(i) + ".pem")));
        out->der.push_back(B(ReadFile(dir / ("c" + std::to_string(i) + ".der"))));
      }
    }
    std::filesystem::remove_all(dir);
    return out;
  }();
  return *made;
}

std::string Chain(size_t n) {
  std::string out;
  for (size_t i = 0; i < n; ++i) out += Made().pem[i];
  return out;
}

struct FakeLease : StreamLease {
  std::mutex mu;
  int retired = 0, single = 0;
  Status authorize = Ok();
  Status consume = Ok();
  std::vector<Bytes> authorized;
  Status AuthorizeCertificate(const Context&, const StreamSetup&, ByteView certificate) override {
    std::lock_guard l(mu);
    ++single;
    authorized.assign(1, Bytes(certificate.begin(), certificate.end()));
    return authorize;
  }
  Status ConfirmReady(const Context&, const StreamSetup&) override { return Ok(); }
  Status ConsumeNLA(const Context&, const StreamSetup&, const std::function<Status(ByteView, ByteView, ByteView)>& fn) override {
    if (!consume) return consume;
    return fn(AsBytes("user"), AsBytes("domain"), AsBytes("secret"));
  }
  void Retire() override {
    std::lock_guard l(mu);
    ++retired;
  }
};

struct ChainLease : FakeLease, ChainAuthorizer {
  Status AuthorizeChain(const Context&, const StreamSetup&, const std::vector<Bytes>& certificates) override {
    authorized = certificates;
    return authorize;
  }
};

struct EndpointLease : ChainLease, EndpointChainAuthorizer {
  std::string host;
  uint16_t port = 0;
  Status AuthorizeEndpointChain(const Context&, const StreamSetup&, const std::string& h, uint16_t p, const std::vector<Bytes>& certificates) override {
    host = h;
    port = p;
    authorized = certificates;
    return authorize;
  }
};

StreamSetup SealSetup() {
  StreamSetup s;
  s.Deadline = Time::FromUnixSeconds(2'000'000'000);
  return s;
}

Config Plain() {
  Config c;
  c.Host = "127.0.0.1";
  c.Port = 47001;
  c.Width = 1280;
  c.Height = 720;
  c.DynamicResolution = true;
  return c;
}

CertificateRequest Request(std::string pem, std::string host = "127.0.0.1", uint16_t port = 47001) { return {1, std::move(host), port, 0, B(pem)}; }

TEST(StreamChain, SplitsWhatOpensslWrote) {
  ASSERT_EQ(Made().pem.size(), 17u) << "openssl could not make the test certificates";
  auto sixteen = SplitCertificatePEM(AsBytes(Chain(16)));
  ASSERT_TRUE(sixteen);
  ASSERT_EQ(sixteen->size(), 16u);
  for (size_t i = 0; i < 16; ++i) EXPECT_EQ((*sixteen)[i], Made().der[i]) << i;
  std::string crlf;
  for (char c : Chain(2)) {
    if (c == '\n') crlf += '\r';
    crlf += c;
  }
  auto two = SplitCertificatePEM(AsBytes(crlf));
  ASSERT_TRUE(two);
  EXPECT_EQ(*two, (std::vector<Bytes>{Made().der[0], Made().der[1]}));
  struct Case {
    const char* name;
    std::string pem;
  } refused[] = {
      {"seventeen blocks", Chain(17)},
      {"a private key after a certificate", Chain(1) + "-----BEGIN PRIVATE KEY-----\nAAAA\n-----END PRIVATE KEY-----\n"},
      {"trailing text", Chain(1) + "trailing\n"},
      {"leading text", "hello\n" + Chain(1)},
      {"an empty block", "-----BEGIN CERTIFICATE-----\n-----END CERTIFICATE-----\n"},
      {"no end line", "-----BEGIN CERTIFICATE-----\nAAAA\n"},
      {"a body that is not base64", "-----BEGIN CERTIFICATE-----\n@@@@\n-----END CERTIFICATE-----\n"},
      {"a header line", "-----BEGIN CERTIFICATE-----\nProc-Type: 4,ENCRYPTED\nAAAA\n-----END CERTIFICATE-----\n"},
  };
  for (const auto& c : refused) {
    SCOPED_TRACE(c.name);
    EXPECT_FALSE(SplitCertificatePEM(AsBytes(c.pem)));
  }
  EXPECT_TRUE(SplitCertificatePEM(AsBytes("")).value().empty());
}

TEST(StreamConfig, SealsTheConfiguration) {
  auto lease = std::make_shared<FakeLease>();
  auto sealed = StreamConfig(lease, Plain(), SealSetup());
  ASSERT_TRUE(sealed);
  EXPECT_EQ(sealed->Security, 1);
  EXPECT_TRUE(sealed->SealedCredential);
  EXPECT_TRUE(sealed->Credential);
  EXPECT_TRUE(sealed->Certificate);
  EXPECT_TRUE(sealed->DynamicResolution);
  EXPECT_TRUE(sealed->valid());
  struct Case {
    const char* name;
    std::shared_ptr<StreamLease> lease;
    std::function<void(Config&)> change;
    StreamSetup setup;
  } refused[] = {
      {"no lease", nullptr, [](Config&) {}, SealSetup()},
      {"no deadline", lease, [](Config&) {}, StreamSetup{}},
      {"a user and an empty domain", lease, [](Config& c) { c.Username = "alice"; c.Domain = ""; }, SealSetup()},
      {"a domain", lease, [](Config& c) { c.Domain = "CORP"; }, SealSetup()},
      {"a password", lease, [](Config& c) { c.Password = B("x"); }, SealSetup()},
  };
  for (const auto& c : refused) {
    SCOPED_TRACE(c.name);
    Config config = Plain();
    c.change(config);
    auto r = StreamConfig(c.lease, config, c.setup);
    ASSERT_FALSE(r);
    EXPECT_TRUE(Is(r.error(), sc::CodeError(sc::Code::kCustody)));
  }
  EXPECT_EQ(lease->retired, 0);
}

TEST(StreamConfig, CertificatesPassOnlyThroughTheLease) {
  ASSERT_EQ(Made().pem.size(), 17u);
  auto ctx = Context::Background();
  {
    SCOPED_TRACE("no chain operation");
    auto lease = std::make_shared<FakeLease>();
    auto config = StreamConfig(lease, Plain(), SealSetup()).value();
    EXPECT_TRUE(config.Certificate(ctx, Request(Chain(1))));
    EXPECT_EQ(lease->single, 1);
    EXPECT_EQ(lease->authorized, std::vector<Bytes>{Made().der[0]});
    EXPECT_EQ(lease->retired, 0);
    EXPECT_FALSE(config.Certificate(ctx, Request(Chain(2))));  // a chain needs a chain operation
    EXPECT_EQ(lease->retired, 1);
    lease->authorize = Fail(sc::CodeError(sc::Code::kCertMismatch));
    EXPECT_FALSE(config.Certificate(ctx, Request(Chain(1))));
    EXPECT_EQ(lease->retired, 1);  // the lease's own refusal leaves it to the lease
  }
  {
    SCOPED_TRACE("chain");
    auto lease = std::make_shared<ChainLease>();
    auto config = StreamConfig(lease, Plain(), SealSetup()).value();
    EXPECT_TRUE(config.Certificate(ctx, Request(Chain(16))));
    EXPECT_EQ(lease->authorized.size(), 16u);
    EXPECT_EQ(lease->single, 0);
    EXPECT_FALSE(config.Certificate(ctx, Request(Chain(17))));
    EXPECT_EQ(lease->retired, 1);
  }
  {
    SCOPED_TRACE("endpoint chain");
    auto lease = std::make_shared<EndpointLease>();
    auto config = StreamConfig(lease, Plain(), SealSetup()).value();
    EXPECT_TRUE(config.Certificate(ctx, Request(Chain(2))));
    EXPECT_EQ(lease->host, "127.0.0.1");
    EXPECT_EQ(lease->port, 47001);
    EXPECT_EQ(lease->authorized.size(), 2u);
  }
  {
    SCOPED_TRACE("sizes and endpoints");
    auto lease = std::make_shared<ChainLease>();
    auto config = StreamConfig(lease, Plain(), SealSetup()).value();
    std::string one = Chain(1);
    std::string padded = one + std::string(kMaxChainPEM - one.size(), '\n');
    ASSERT_EQ(padded.size(), 262144u);
    EXPECT_TRUE(config.Certificate(ctx, Request(padded)));
    EXPECT_EQ(lease->retired, 0);
    EXPECT_FALSE(config.Certificate(ctx, Request(padded + "\n")));
    EXPECT_EQ(lease->retired, 1);
    EXPECT_FALSE(config.Certificate(ctx, Request(one, "127.0.0.2")));
    EXPECT_FALSE(config.Certificate(ctx, Request(one, "127.0.0.1", 47002)));
    EXPECT_FALSE(config.Certificate(ctx, Request("")));
    EXPECT_FALSE(config.Certificate(ctx, Request(one + "-----BEGIN PRIVATE KEY-----\nAAAA\n-----END PRIVATE KEY-----\n")));
    EXPECT_EQ(lease->retired, 5);
  }
}

TEST(StreamCredential, OneUseOfTheLease) {
  auto lease = std::make_shared<FakeLease>();
  auto credential = StreamCredential(lease, SealSetup());
  auto record = credential(Context::Background(), CredentialRequest{0});
  ASSERT_TRUE(record);
  EXPECT_TRUE(record->Username.empty() && record->Domain.empty() && record->Password.empty());
  EXPECT_EQ(record->Deadline, SealSetup().Deadline);
  std::string seen;
  auto writer = [&](ByteView u, ByteView d, ByteView p) {
    seen = std::string(reinterpret_cast<const char*>(u.data()), u.size()) + "/" + std::string(reinterpret_cast<const char*>(d.data()), d.size()) +
           "/" + std::string(reinterpret_cast<const char*>(p.data()), p.size());
    return Status(Ok());
  };
  ASSERT_TRUE(record->Consume(Context::Background(), writer));
  EXPECT_EQ(seen, "user/domain/secret");
  record->Release();
  EXPECT_EQ(lease->retired, 0);  // consumed: the lease stays with its owner
  // A failed use leaves the record unconsumed, so releasing it retires the lease.
  lease->consume = Fail(sc::CodeError(sc::Code::kNLAFailed));
  auto failed = credential(Context::Background(), CredentialRequest{0});
  ASSERT_TRUE(failed);
  EXPECT_TRUE(Is(failed->Consume(Context::Background(), writer).error(), sc::CodeError(sc::Code::kNLAFailed)));
  failed->Release();
  EXPECT_EQ(lease->retired, 1);
  // Renewed requests, ended contexts and setups without a deadline are denied and retire it.
  auto [ended, cancel] = WithCancel(Context::Background());
  cancel();
  struct Case {
    const char* name;
    Context ctx;
    uint32_t reason;
    StreamSetup setup;
  } denied[] = {
      {"renewed", Context::Background(), 1, SealSetup()},
      {"ended context", ended, 0, SealSetup()},
      {"no deadline", Context::Background(), 0, StreamSetup{}},
  };
  int retired = lease->retired;
  for (const auto& c : denied) {
    SCOPED_TRACE(c.name);
    auto r = StreamCredential(lease, c.setup)(c.ctx, CredentialRequest{c.reason});
    ASSERT_FALSE(r);
    EXPECT_TRUE(Is(r.error(), sc::CodeError(sc::Code::kDenied)));
    EXPECT_EQ(lease->retired, ++retired);
  }
  EXPECT_TRUE(Is(StreamCredential(nullptr, SealSetup())(Context::Background(), CredentialRequest{0}).error(), sc::CodeError(sc::Code::kDenied)));
}

}  // namespace
}  // namespace kiv::clients::kivsession

#include "clients/vault/certtrust/certtrust.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <openssl/bio.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rsa.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <ctime>
#include <map>

#include <gtest/gtest.h>

#include "base/crypto/crypto.h"
#include "base/encoding/encoding.h"
#include "platform/roots/temp_root_testing.h"

namespace kiv::clients::vault::certtrust {
namespace {

// ---- Chains minted at test time -------------------------------------------------------------------

struct Minted {
  EVP_PKEY* key = nullptr;
  X509* cert = nullptr;
  Minted() = default;
  Minted(Minted&& o) noexcept : key(o.key), cert(o.cert) { o.key = nullptr; o.cert = nullptr; }
  Minted& operator=(Minted&& o) noexcept {
    std::swap(key, o.key);
    std::swap(cert, o.cert);
    return *this;
  }
  ~Minted() {
    EVP_PKEY_free(key);
    X509_free(cert);
  }
};

// An RSA key: "RSA" (PKCS #1 v1.5) or "RSA-PSS" (restricted to PSS signatures).
EVP_PKEY* RsaKey(unsigned bits, const char* type) {
  EVP_PKEY* key = nullptr;
  EVP_PKEY_CTX* gen = EVP_PKEY_CTX_new_from_name(nullptr, type, nullptr);
  if (gen == nullptr || EVP_PKEY_keygen_init(gen) != 1 ||
      EVP_PKEY_CTX_set_rsa_keygen_bits(gen, static_cast<int>(bits)) != 1 || EVP_PKEY_generate(gen, &key) != 1) {
    key = nullptr;
  }
  EVP_PKEY_CTX_free(gen);
  return key;
}

void AddExt(X509* cert, X509* issuer, int nid, const char* value) {
  X509V3_CTX v3;
  X509V3_set_ctx_nodb(&v3);
  X509V3_set_ctx(&v3, issuer, cert, nullptr, nullptr, 0);
  X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &v3, nid, value);
  ASSERT_NE(ext, nullptr) << value;
  X509_add_ext(cert, ext, -1);
  X509_EXTENSION_free(ext);
}

// A certificate valid from now + not_before to now + not_after (seconds), signed by the issuer
// (or by itself).
Minted Mint(const std::string& cn, const Minted* issuer, bool ca, const std::string& sans, long not_before = -3600,
            long not_after = 86400, unsigned bits = 2048, const char* key_type = "RSA") {
  Minted m;
  m.key = RsaKey(bits, key_type);
  m.cert = X509_new();
  X509_set_version(m.cert, 2);
  static long serial = 1;
  ASN1_INTEGER_set(X509_get_serialNumber(m.cert), serial++);
  X509_gmtime_adj(X509_getm_notBefore(m.cert), not_before);
  X509_gmtime_adj(X509_getm_notAfter(m.cert), not_after);
  X509_set_pubkey(m.cert, m.key);
  X509_NAME* name = X509_get_subject_name(m.cert);
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_UTF8, reinterpret_cast<const unsigned char*>(cn.c_str()), -1, -1, 0);
  X509* issuer_cert = issuer ? issuer->cert : m.cert;
  X509_set_issuer_name(m.cert, X509_get_subject_name(issuer_cert));
  AddExt(m.cert, issuer_cert, NID_basic_constraints, ca ? "critical,CA:TRUE" : "CA:FALSE");
  if (ca) AddExt(m.cert, issuer_cert, NID_key_usage, "critical,keyCertSign,cRLSign");
  if (!ca) AddExt(m.cert, issuer_cert, NID_ext_key_usage, "serverAuth");
  if (!sans.empty()) AddExt(m.cert, issuer_cert, NID_subject_alt_name, sans.c_str());
  X509_sign(m.cert, issuer ? issuer->key : m.key, EVP_sha256());
  return m;
}

// Signs cert again with the issuer's key: PKCS #1 v1.5, or PSS with a salt as long as the digest.
void Resign(X509* cert, EVP_PKEY* issuer_key, const EVP_MD* md, bool pss) {
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  EVP_PKEY_CTX* pctx = nullptr;
  ASSERT_EQ(EVP_DigestSignInit(ctx, &pctx, md, nullptr, issuer_key), 1);
  if (pss) {
    ASSERT_EQ(EVP_PKEY_CTX_set_rsa_padding(pctx, RSA_PKCS1_PSS_PADDING), 1);
    ASSERT_EQ(EVP_PKEY_CTX_set_rsa_pss_saltlen(pctx, RSA_PSS_SALTLEN_DIGEST), 1);
  }
  ASSERT_GT(X509_sign_ctx(cert, ctx), 0);
  EVP_MD_CTX_free(ctx);
}

void WritePem(const std::string& path, const std::vector<X509*>& certs) {
  FILE* f = fopen(path.c_str(), "w");
  for (X509* c : certs) PEM_write_X509(f, c);
  fclose(f);
}
void WriteKey(const std::string& path, EVP_PKEY* key) {
  FILE* f = fopen(path.c_str(), "w");
  PEM_write_PrivateKey(f, key, nullptr, nullptr, 0, nullptr, nullptr);
  fclose(f);
}
Bytes Der(X509* cert) {
  unsigned char* out = nullptr;
  int n = i2d_X509(cert, &out);
  Bytes b(reinterpret_cast<std::byte*>(out), reinterpret_cast<std::byte*>(out) + n);
  OPENSSL_free(out);
  return b;
}

// ---- A real TLS server, started here: openssl s_server on loopback ---------------------------------

class TlsServer {
 public:
  TlsServer(const std::string& dir, const std::string& name, const Minted& leaf, const std::vector<X509*>& chain,
            bool weak) {
    std::string cert = dir + "/" + name + ".crt", key = dir + "/" + name + ".key", extra = dir + "/" + name + ".chain";
    WritePem(cert, {leaf.cert});
    WriteKey(key, leaf.key);
    WritePem(extra, chain);
    int s = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(s, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    socklen_t len = sizeof addr;
    getsockname(s, reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
    close(s);
    int in[2], out[2];
    EXPECT_EQ(pipe(in), 0);
    EXPECT_EQ(pipe(out), 0);
    // Built before the fork: the child of a process with other threads must not allocate.
    std::string accept = "127.0.0.1:" + std::to_string(port_);
    std::vector<std::string> args = {"openssl", "s_server", "-accept", accept, "-cert", cert, "-key", key, "-www"};
    if (!chain.empty()) {
      args.push_back("-cert_chain");
      args.push_back(extra);
    }
    if (weak) {
      args.push_back("-cipher");
      args.push_back("DEFAULT@SECLEVEL=0");
    }
    std::vector<char*> argv;
    for (std::string& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    pid_ = fork();
    if (pid_ == 0) {
      dup2(in[0], 0);
      dup2(out[1], 1);
      execvp("openssl", argv.data());
      _exit(127);
    }
    close(in[0]);
    close(out[1]);
    stdin_ = in[1];
    // Wait for it to listen: it says so on its standard output.
    std::string seen;
    char c;
    while (seen.find("ACCEPT") == std::string::npos && read(out[0], &c, 1) == 1) seen += c;
    EXPECT_NE(seen.find("ACCEPT"), std::string::npos) << "the TLS server did not start: " << seen;
    close(out[0]);
  }
  ~TlsServer() {
    kill(pid_, SIGTERM);
    waitpid(pid_, nullptr, 0);
    close(stdin_);
  }
  // The chain the server presents, the leaf first.
  std::vector<Bytes> Chain() {
    SSL_CTX* ctx = SSL_CTX_new(TLS_client_method());
    SSL_CTX_set_security_level(ctx, 0);
    SSL_CTX_set_cipher_list(ctx, "DEFAULT@SECLEVEL=0");
    SSL_CTX_set_verify(ctx, SSL_VERIFY_NONE, nullptr);
    BIO* bio = BIO_new_ssl_connect(ctx);
    std::string target = "127.0.0.1:" + std::to_string(port_);
    BIO_set_conn_hostname(bio, target.c_str());
    std::vector<Bytes> chain;
    if (BIO_do_handshake(bio) == 1) {
      SSL* ssl = nullptr;
      BIO_get_ssl(bio, &ssl);
      STACK_OF(X509)* peer = SSL_get_peer_cert_chain(ssl);
      for (int i = 0; peer && i < sk_X509_num(peer); ++i) chain.push_back(Der(sk_X509_value(peer, i)));
    }
    BIO_free_all(bio);
    SSL_CTX_free(ctx);
    return chain;
  }

 private:
  pid_t pid_ = -1;
  int stdin_ = -1;
  std::uint16_t port_ = 0;
};

class MemoryPins final : public PinStore {
 public:
  std::map<std::string, std::string> pins;
  int commits = 0;
  static std::string KeyOf(const PinScope& s) {
    return s.Logical.HostID + "|" + s.Protocol + "|" + s.Host + "|" + std::to_string(s.Port) + "|" + s.LogicalProfileID;
  }
  Status Commit(const PinScope& scope, const std::string& leaf, const std::string& previous,
                const CurrentFunction& current) override {
    ++commits;
    if (!current || !current()) return Fail(ErrTrustUnavailable());
    std::string& slot = pins[KeyOf(scope)];
    if (slot != previous) return Fail(ErrTrustUnavailable());
    slot = leaf;
    return Ok();
  }
  kiv::Result<Found> Lookup(const PinScope& scope) override {
    auto it = pins.find(KeyOf(scope));
    if (it == pins.end() || it->second.empty()) return Found{};
    return Found{it->second, true};
  }
};

std::string Sha(const Bytes& der) { return encoding::HexEncode(crypto::Sha256(der)); }

class CertTrustTest : public ::testing::Test {
 protected:
  void SetUp() override {
    kiv::Result<platform::TempRoot> root = platform::TempRoot::Make(false);
    ASSERT_TRUE(root) << root.error().Text();
    root_.emplace(std::move(*root));
    ca_ = Mint("Test Root", nullptr, true, "");
    inter_ = Mint("Test Intermediate", &ca_, true, "");
    roots_ = root_->path() + "/roots.pem";
    WritePem(roots_, {ca_.cert});
  }
  Input InputFor(const std::vector<Bytes>& chain, const std::string& host) {
    Input in;
    in.Protocol = "vnc";
    in.Host = host;
    in.Port = 5900;
    in.LogicalProfileID = "profile-1";
    in.AttemptID = "attempt-1";
    in.Generation = 3;
    in.ChainDER = chain;
    return in;
  }
  std::optional<platform::TempRoot> root_;
  Minted ca_, inter_;
  std::string roots_;
};

TEST_F(CertTrustTest, DecisionsAgainstRealServers) {
  SystemVerifier verifier(roots_);
  struct Case {
    std::string name;
    Minted leaf;
    bool chained;  // served with the intermediate
    bool weak;
    std::string host;
    std::string pinned;  // "leaf" pins the served leaf, "other" another fingerprint
    Decision decision;   // what the user answers, if asked
    std::optional<Error> error;
    bool prompted;
    Change change;
    std::vector<Reason> prompt_reasons;
    bool pinned_after;
  };
  std::vector<Case> cases;
  cases.push_back({"good", Mint("good", &inter_, false, "DNS:localhost,IP:127.0.0.1"), true, false, "LocalHost.", "",
                   "", std::nullopt, false, "", {}, false});
  cases.push_back({"expired", Mint("old", &inter_, false, "DNS:localhost", -7200, -3600), true, false, "localhost", "",
                   "", ErrCertificateValidity(), false, "", {}, false});
  cases.push_back({"not yet valid", Mint("new", &inter_, false, "DNS:localhost", 3600, 7200), true, false, "localhost",
                   "", "", ErrCertificateValidity(), false, "", {}, false});
  cases.push_back({"wrong host", Mint("wrong", &inter_, false, "DNS:localhost"), true, false, "other.example", "",
                   "reject", ErrCertificateRejected(), true, "untrusted", {"hostnameMismatch"}, false});
  cases.push_back({"ip name", Mint("ip", &inter_, false, "IP:127.0.0.1"), true, false, "127.0.0.1", "", "",
                   std::nullopt, false, "", {}, false});
  cases.push_back({"ip mismatch", Mint("ip2", &inter_, false, "IP:127.0.0.1"), true, false, "[::1]", "", "acceptOnce",
                   std::nullopt, true, "untrusted", {"hostnameMismatch"}, false});
  cases.push_back({"weak key", Mint("weak", &inter_, false, "DNS:localhost", -3600, 86400, 1024), true, true,
                   "localhost", "", "", ErrCryptographyRejected(), false, "", {}, false});
  cases.push_back({"self-signed unpinned", Mint("localhost", nullptr, false, "DNS:localhost"), false, false,
                   "localhost", "", "pin", std::nullopt, true, "untrusted", {"untrustedRoot"}, true});
  cases.push_back({"self-signed pinned", Mint("localhost", nullptr, false, "DNS:localhost"), false, false, "localhost",
                   "leaf", "", std::nullopt, false, "", {}, true});
  cases.push_back({"common name only", Mint("localhost", &inter_, false, ""), true, false, "localhost", "", "reject",
                   ErrCertificateRejected(), true, "untrusted", {"hostnameMismatch"}, false});
  cases.push_back({"partial wildcard", Mint("pw", &inter_, false, "DNS:w*.example.test"), true, false,
                   "www.example.test", "", "reject", ErrCertificateRejected(), true, "untrusted",
                   {"hostnameMismatch"}, false});
  cases.push_back({"wildcard label", Mint("wl", &inter_, false, "DNS:*.example.test"), true, false, "www.example.test",
                   "", "", std::nullopt, false, "", {}, false});
  cases.push_back({"changed pin", Mint("good2", &inter_, false, "DNS:localhost"), true, false, "localhost", "other",
                   "acceptOnce", std::nullopt, true, "changed", {"changedPin"}, false});
  for (Case& c : cases) {
    SCOPED_TRACE(c.name);
    TlsServer server(root_->path(), "s" + std::to_string(&c - cases.data()), c.leaf,
                     c.chained ? std::vector<X509*>{inter_.cert} : std::vector<X509*>{}, c.weak);
    std::vector<Bytes> chain = server.Chain();
    ASSERT_EQ(chain.size(), c.chained ? 2u : 1u);
    MemoryPins pins;
    Input in = InputFor(chain, c.host);
    PinScope scope{LogicalPeer{}, "vnc", *CanonicalHost(c.host), 5900, "profile-1"};
    if (c.pinned == "leaf") pins.pins[MemoryPins::KeyOf(scope)] = Sha(chain[0]);
    if (c.pinned == "other") pins.pins[MemoryPins::KeyOf(scope)] = std::string(64, 'f');
    std::optional<PromptRequest> asked;
    PromptFunction prompt = [&](const Context&, const PromptRequest& r) -> kiv::Result<Decision> {
      asked = r;
      return c.decision;
    };
    kiv::Result<Result> r =
        Authorize(Context::Background(), &verifier, &pins, prompt, [] { return true; }, in);
    if (c.error) {
      ASSERT_FALSE(r);
      EXPECT_TRUE(Is(r.error(), *c.error)) << r.error().Text();
    } else {
      ASSERT_TRUE(r) << r.error().Text();
      EXPECT_TRUE(r->Accepted);
      EXPECT_EQ(r->LeafSHA256, Sha(chain[0]));
      EXPECT_EQ(r->Prompted, c.prompted);
    }
    ASSERT_EQ(asked.has_value(), c.prompted);
    if (asked) {
      EXPECT_EQ(asked->Change, c.change);
      EXPECT_EQ(asked->ValidationReasons, c.prompt_reasons);
      EXPECT_EQ(asked->AllowedDecisions, (std::vector<Decision>{"reject", "acceptOnce", "pin"}));
      EXPECT_EQ(asked->Host, *CanonicalHost(c.host));
      EXPECT_EQ(asked->Generation, 3u);
    }
    EXPECT_EQ(pins.Lookup(scope)->found && pins.Lookup(scope)->leaf_sha256 == Sha(chain[0]), c.pinned_after);
  }
}

TEST_F(CertTrustTest, LogicalPeersArePromptedAndNeverAcceptedOnce) {
  SystemVerifier verifier(roots_);
  Minted leaf = Mint("peer", &inter_, false, "DNS:elsewhere");
  TlsServer server(root_->path(), "logical", leaf, {inter_.cert}, false);
  std::vector<Bytes> chain = server.Chain();
  Input in = InputFor(chain, "localhost");
  in.Protocol = "rdp";
  in.Logical = *NewLogicalPeer("AAAAAAAA-1111-2222-3333-444444444444:bbbbbbbb-1111-2222-3333-444444444444",
                               std::string(32, 'h'), std::string(64, 'A'), "rdp");
  MemoryPins pins;
  std::optional<PromptRequest> asked;
  Decision answer = "acceptOnce";
  PromptFunction prompt = [&](const Context&, const PromptRequest& r) -> kiv::Result<Decision> {
    asked = r;
    return answer;
  };
  kiv::Result<Result> once = Authorize(Context::Background(), &verifier, &pins, prompt, [] { return true; }, in);
  ASSERT_FALSE(once);
  EXPECT_TRUE(Is(once.error(), ErrCertificateRejected()));
  ASSERT_TRUE(asked);
  EXPECT_EQ(asked->AllowedDecisions, (std::vector<Decision>{"reject", "pin"}));
  EXPECT_EQ(asked->Host, std::string(32, 'h'));
  EXPECT_EQ(asked->Port, 0);
  EXPECT_TRUE(asked->ValidationReasons.empty());  // the host name of a logical peer is never checked
  answer = "pin";
  kiv::Result<Result> pinned = Authorize(Context::Background(), &verifier, &pins, prompt, [] { return true; }, in);
  ASSERT_TRUE(pinned) << pinned.error().Text();
  EXPECT_TRUE(pinned->Pinned);
  // A superseded attempt cannot pin.
  bool current = true;
  MemoryPins fresh;
  PromptFunction stale = [&](const Context&, const PromptRequest&) -> kiv::Result<Decision> {
    current = false;
    return Decision("pin");
  };
  kiv::Result<Result> r = Authorize(Context::Background(), &verifier, &fresh, stale, [&] { return current; }, in);
  ASSERT_FALSE(r);
  EXPECT_TRUE(Is(r.error(), ErrCertificateRejected()));
  EXPECT_EQ(fresh.commits, 0);
  in.Protocol = "vnc";
  EXPECT_TRUE(Is(Authorize(Context::Background(), &verifier, &pins, prompt, [] { return true; }, in).error(),
                 ErrTrustUnavailable()));
}

TEST_F(CertTrustTest, InputRules) {
  SystemVerifier verifier(roots_);
  MemoryPins pins;
  Minted leaf = Mint("x", &inter_, false, "DNS:localhost");
  Bytes der = Der(leaf.cert);
  auto run = [&](Input in) { return Authorize(Context::Background(), &verifier, &pins, nullptr, [] { return true; }, in); };
  Input base = InputFor({der, Der(inter_.cert)}, "localhost");
  ASSERT_TRUE(run(base));
  struct Case {
    const char* name;
    std::function<void(Input&)> change;
    Error error;
  };
  const Case cases[] = {
      {"port 0", [](Input& in) { in.Port = 0; }, ErrTrustUnavailable()},
      {"no attempt", [](Input& in) { in.AttemptID.clear(); }, ErrTrustUnavailable()},
      {"no profile", [](Input& in) { in.LogicalProfileID.clear(); }, ErrTrustUnavailable()},
      {"protocol", [](Input& in) { in.Protocol = "ssh"; }, ErrTrustUnavailable()},
      {"host with space", [](Input& in) { in.Host = "a b"; }, ErrMalformedChain()},
      {"17 certificates", [&](Input& in) { in.ChainDER.assign(17, der); }, ErrMalformedChain()},
      {"empty element", [](Input& in) { in.ChainDER.push_back({}); }, ErrMalformedChain()},
      {"garbage", [](Input& in) { in.ChainDER[1] = ToBytes("not a certificate"); }, ErrMalformedChain()},
      {"over 256 KiB", [&](Input& in) { in.ChainDER.resize(2); in.ChainDER[1].resize(262145 - der.size()); },
       ErrMalformedChain()},
      {"unpinned untrusted without prompt", [](Input& in) { in.ChainDER.resize(1); }, ErrCertificateRejected()},
  };
  for (const Case& c : cases) {
    Input in = base;
    c.change(in);
    kiv::Result<Result> r = run(in);
    ASSERT_FALSE(r) << c.name;
    EXPECT_TRUE(Is(r.error(), c.error)) << c.name << ": " << r.error().Text();
  }
  // The crypto floor holds for RSA keys of both kinds, on the leaf and on an intermediate.
  struct KeyCase {
    const char* type;
    unsigned bits;
    bool weak;
  };
  for (const KeyCase& k : {KeyCase{"RSA", 2047, true}, KeyCase{"RSA-PSS", 1024, true}, KeyCase{"RSA-PSS", 2047, true},
                           KeyCase{"RSA-PSS", 2048, false}}) {
    SCOPED_TRACE(std::string(k.type) + " " + std::to_string(k.bits));
    Minted key_ca = Mint("key ca", &ca_, true, "", -3600, 86400, k.bits, k.type);
    Minted below = Mint("y", &key_ca, false, "DNS:localhost");
    Minted key_leaf = Mint("z", &inter_, false, "DNS:localhost", -3600, 86400, k.bits, k.type);
    for (const Input& in : {InputFor({Der(below.cert), Der(key_ca.cert)}, "localhost"),
                            InputFor({Der(key_leaf.cert), Der(inter_.cert)}, "localhost")}) {
      kiv::Result<Result> r = run(in);
      if (k.weak) {
        ASSERT_FALSE(r);
        EXPECT_TRUE(Is(r.error(), ErrCryptographyRejected())) << r.error().Text();
      } else {
        EXPECT_TRUE(r) << r.error().Text();
      }
    }
  }
  // The validity window follows the trust clock.
  FakeClock later(Time::FromUnixSeconds(SystemClock().Now().UnixSeconds() + 2 * 86400));
  SetTrustClock(&later);
  kiv::Result<Result> expired = run(base);
  SetTrustClock(nullptr);
  EXPECT_TRUE(Is(expired.error(), ErrCertificateValidity()));
}

// A verifier that trusts every chain, so that only the decision's own host-name check remains.
class TrustingVerifier final : public Verifier {
 public:
  kiv::Result<VerificationResult> Verify(const Context&, const VerificationRequest&) override {
    return VerificationResult{true, {}};
  }
};

// Host names are matched against the DNS names only, never the subject's common name, and a
// wildcard matches only as the whole left-most label; by the system's verification and by the
// decision's own check alike.
TEST_F(CertTrustTest, HostNamesMatchOnlyDnsNamesAndWholeLabelWildcards) {
  struct Case {
    const char* name;
    const char* cn;
    const char* sans;
    const char* host;
    bool match;
  };
  const Case cases[] = {
      {"dns name", "x", "DNS:localhost", "localhost", true},
      {"common name without dns names", "localhost", "", "localhost", false},
      {"common name beside other dns names", "localhost", "DNS:elsewhere.test", "localhost", false},
      {"wildcard label", "x", "DNS:*.example.test", "www.example.test", true},
      {"wildcard over two labels", "x", "DNS:*.example.test", "a.b.example.test", false},
      {"partial wildcard", "x", "DNS:w*.example.test", "www.example.test", false},
      {"wildcard suffix", "x", "DNS:*w.example.test", "www.example.test", false},
      {"ip name", "x", "IP:127.0.0.1", "127.0.0.1", true},
      {"ip as common name", "127.0.0.1", "", "127.0.0.1", false},
  };
  SystemVerifier system(roots_);
  TrustingVerifier trusting;
  MemoryPins pins;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Minted leaf = Mint(c.cn, &inter_, false, c.sans);
    Input in = InputFor({Der(leaf.cert), Der(inter_.cert)}, c.host);
    kiv::Result<VerificationResult> verified = system.Verify(
        Context::Background(), VerificationRequest{{}, "vnc", c.host, 5900, "attempt-1", in.ChainDER});
    ASSERT_TRUE(verified) << verified.error().Text();
    EXPECT_EQ(verified->Trusted, c.match);
    EXPECT_EQ(verified->Reasons, c.match ? std::vector<Reason>{} : std::vector<Reason>{"hostnameMismatch"});
    kiv::Result<Result> decided =
        Authorize(Context::Background(), &trusting, &pins, nullptr, [] { return true; }, in);
    if (c.match) {
      ASSERT_TRUE(decided) << decided.error().Text();
      EXPECT_TRUE(decided->Trusted);
    } else {
      ASSERT_FALSE(decided);
      EXPECT_TRUE(Is(decided.error(), ErrCertificateRejected())) << decided.error().Text();
    }
  }
}

// The certificate with the given validity time (the first UTCTime is NotBefore, the second
// NotAfter) made unreadable as a time (month 13), then signed again by its issuer.
Bytes WithMalformedTime(const Minted& leaf, const Minted& issuer, int which) {
  Bytes der = Der(leaf.cert);
  int seen = 0;
  for (std::size_t i = 0; i + 15 < der.size(); ++i) {
    if (der[i] == std::byte{0x17} && der[i + 1] == std::byte{0x0d} && ++seen == which) {
      der[i + 4] = std::byte{'1'};
      der[i + 5] = std::byte{'3'};
    }
  }
  EXPECT_GE(seen, 2);
  const unsigned char* p = reinterpret_cast<const unsigned char*>(der.data());
  X509* cert = d2i_X509(nullptr, &p, static_cast<long>(der.size()));
  EXPECT_NE(cert, nullptr);
  if (cert == nullptr) return der;
  X509_sign(cert, issuer.key, EVP_sha256());
  Bytes out = Der(cert);
  X509_free(cert);
  return out;
}

// A validity time that does not read as a time lies outside every window: refused before any
// verification, even by a verifier that would trust the chain.
TEST_F(CertTrustTest, AMalformedValidityTimeIsRefused) {
  TrustingVerifier trusting;
  MemoryPins pins;
  Minted leaf = Mint("x", &inter_, false, "DNS:localhost");
  ASSERT_TRUE(Authorize(Context::Background(), &trusting, &pins, nullptr, [] { return true; },
                        InputFor({Der(leaf.cert), Der(inter_.cert)}, "localhost")));
  for (int which : {1, 2}) {
    SCOPED_TRACE(which == 1 ? "NotBefore" : "NotAfter");
    for (bool in_leaf : {true, false}) {
      std::vector<Bytes> chain = {in_leaf ? WithMalformedTime(leaf, inter_, which) : Der(leaf.cert),
                                  in_leaf ? Der(inter_.cert) : WithMalformedTime(inter_, ca_, which)};
      kiv::Result<Result> r = Authorize(Context::Background(), &trusting, &pins, nullptr, [] { return true; },
                                        InputFor(chain, "localhost"));
      ASSERT_FALSE(r) << (in_leaf ? "leaf" : "intermediate");
      EXPECT_TRUE(Is(r.error(), ErrCertificateValidity())) << r.error().Text();
    }
  }
}

std::int64_t UnixSecondsOf(const ASN1_TIME* t) {
  std::tm tm{};
  EXPECT_EQ(ASN1_TIME_to_tm(t, &tm), 1);
  return static_cast<std::int64_t>(timegm(&tm));
}

// The window holds both its ends: refused only before NotBefore or after NotAfter.
// The signature floor holds for RSA signatures of both paddings: a SHA-1 signature is refused
// whether it is PKCS #1 v1.5 or PSS, on the leaf and on an intermediate.
TEST_F(CertTrustTest, TheSignatureFloorHoldsForPssSignaturesToo) {
  SystemVerifier verifier(roots_);
  MemoryPins pins;
  auto run = [&](Input in) { return Authorize(Context::Background(), &verifier, &pins, nullptr, [] { return true; }, in); };
  struct Case {
    const char* name;
    const EVP_MD* md;
    bool pss;
    bool weak;
  };
  const Case cases[] = {
      {"PKCS #1 SHA-1", EVP_sha1(), false, true},
      {"PSS SHA-1", EVP_sha1(), true, true},
      {"PSS SHA-256", EVP_sha256(), true, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Minted leaf = Mint("x", &inter_, false, "DNS:localhost");
    Resign(leaf.cert, inter_.key, c.md, c.pss);
    Minted sub_ca = Mint("sub ca", &inter_, true, "");
    Resign(sub_ca.cert, inter_.key, c.md, c.pss);
    Minted below = Mint("y", &sub_ca, false, "DNS:localhost");
    for (const Input& in : {InputFor({Der(leaf.cert), Der(inter_.cert)}, "localhost"),
                            InputFor({Der(below.cert), Der(sub_ca.cert), Der(inter_.cert)}, "localhost")}) {
      kiv::Result<Result> r = run(in);
      if (c.weak) {
        ASSERT_FALSE(r);
        EXPECT_TRUE(Is(r.error(), ErrCryptographyRejected())) << r.error().Text();
      } else {
        EXPECT_TRUE(r) << r.error().Text();
      }
    }
  }
}

TEST_F(CertTrustTest, TheValidityWindowHoldsBothItsEnds) {
  TrustingVerifier trusting;
  MemoryPins pins;
  Minted leaf = Mint("x", &ca_, false, "DNS:localhost");
  std::int64_t from = UnixSecondsOf(X509_get0_notBefore(leaf.cert));
  std::int64_t until = UnixSecondsOf(X509_get0_notAfter(leaf.cert));
  const std::pair<std::int64_t, bool> cases[] = {{from - 1, false}, {from, true}, {until, true}, {until + 1, false}};
  for (const auto& [at, inside] : cases) {
    SCOPED_TRACE(at);
    FakeClock clock(Time::FromUnixSeconds(at));
    SetTrustClock(&clock);
    kiv::Result<Result> r = Authorize(Context::Background(), &trusting, &pins, nullptr, [] { return true; },
                                      InputFor({Der(leaf.cert)}, "localhost"));
    SetTrustClock(nullptr);
    if (inside) {
      EXPECT_TRUE(r) << r.error().Text();
    } else {
      ASSERT_FALSE(r);
      EXPECT_TRUE(Is(r.error(), ErrCertificateValidity())) << r.error().Text();
    }
  }
}

// The leaf's names reach the prompt in their RFC 2253 form with UTF-8 characters (never escapes
// of their bytes), and a long one is cut at a character.
TEST_F(CertTrustTest, NamesReachThePromptInUtf8CutAtACharacter) {
  SystemVerifier verifier(roots_);
  std::string e_acute = "\xC3\xA9";
  std::string long_value = "a";
  for (int i = 0; i < 60; ++i) long_value += e_acute;
  std::string long_text;  // 20 such organisations, shown last first: 2,479 bytes
  for (int i = 0; i < 20; ++i) long_text += (i > 0 ? ",O=" : "O=") + long_value;
  struct Case {
    std::vector<std::pair<std::string, std::string>> entries;
    std::string shown;
  };
  const Case cases[] = {
      {{{"O", "Z\xC3\xBCrich"}, {"CN", "Caf" + e_acute}}, "CN=Caf" + e_acute + ",O=Z\xC3\xBCrich"},
      // Byte 1,024 is the second byte of an "\xC3\xA9": the text ends before that character.
      {std::vector<std::pair<std::string, std::string>>(20, {"O", long_value}), long_text.substr(0, 1023)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.shown.substr(0, 40));
    Minted leaf = Mint("unused", nullptr, false, "IP:127.0.0.1");
    X509_NAME* name = X509_NAME_new();
    for (const auto& [field, value] : c.entries) {
      ASSERT_EQ(X509_NAME_add_entry_by_txt(name, field.c_str(), MBSTRING_UTF8,
                                           reinterpret_cast<const unsigned char*>(value.c_str()), -1, -1, 0),
                1);
    }
    X509_set_subject_name(leaf.cert, name);
    X509_set_issuer_name(leaf.cert, name);
    X509_NAME_free(name);
    ASSERT_GT(X509_sign(leaf.cert, leaf.key, EVP_sha256()), 0);
    MemoryPins pins;
    std::optional<PromptRequest> asked;
    PromptFunction prompt = [&](const Context&, const PromptRequest& r) -> kiv::Result<Decision> {
      asked = r;
      return Decision("reject");
    };
    (void)Authorize(Context::Background(), &verifier, &pins, prompt, [] { return true; },
                    InputFor({Der(leaf.cert)}, "127.0.0.1"));
    ASSERT_TRUE(asked);
    EXPECT_EQ(asked->Subject, c.shown);
    EXPECT_EQ(asked->Issuer, c.shown);
  }
}

// An IPv4-mapped IPv6 host is shown and pinned in its IPv6 form: a pin of the IPv4 host does not
// apply to it, so the user is asked about it.
TEST_F(CertTrustTest, AnIPv4MappedHostIsAnIPv6HostOfItsOwn) {
  SystemVerifier verifier(roots_);
  Minted leaf = Mint("mapped", nullptr, false, "IP:127.0.0.1");
  Bytes der = Der(leaf.cert);
  MemoryPins pins;
  pins.pins[MemoryPins::KeyOf(PinScope{LogicalPeer{}, "vnc", "127.0.0.1", 5900, "profile-1"})] = Sha(der);
  std::optional<PromptRequest> asked;
  PromptFunction prompt = [&](const Context&, const PromptRequest& r) -> kiv::Result<Decision> {
    asked = r;
    return Decision("reject");
  };
  kiv::Result<Result> pinned =
      Authorize(Context::Background(), &verifier, &pins, prompt, [] { return true; }, InputFor({der}, "127.0.0.1"));
  ASSERT_TRUE(pinned) << pinned.error().Text();
  EXPECT_FALSE(pinned->Prompted);
  EXPECT_FALSE(asked);
  for (const char* host : {"::ffff:127.0.0.1", "[::FFFF:7F00:1]"}) {
    SCOPED_TRACE(host);
    asked.reset();
    kiv::Result<Result> r =
        Authorize(Context::Background(), &verifier, &pins, prompt, [] { return true; }, InputFor({der}, host));
    ASSERT_FALSE(r);
    EXPECT_TRUE(Is(r.error(), ErrCertificateRejected())) << r.error().Text();
    ASSERT_TRUE(asked);
    EXPECT_EQ(asked->Host, "::ffff:127.0.0.1");
    EXPECT_EQ(asked->Change, "untrusted");
  }
}

TEST(CertTrustText, HostsAndBoundedText) {
  EXPECT_EQ(*CanonicalHost("[FE80::1]"), "fe80::1");
  EXPECT_EQ(*CanonicalHost("Example.COM."), "example.com");
  EXPECT_EQ(*CanonicalHost("::FFFF:192.0.2.1"), "::ffff:192.0.2.1");
  EXPECT_TRUE(CanonicalHost("010.1.1.1").has_value());
  EXPECT_FALSE(CanonicalHost("a b"));
  EXPECT_FALSE(CanonicalHost(""));
  EXPECT_FALSE(CanonicalHost(std::string(254, 'a')));
  EXPECT_FALSE(CanonicalHost(std::string("a\0b", 3)));
  std::string long_text = std::string(1023, 'a') + "\xC3\xA9";  // a two-byte character across the bound
  EXPECT_EQ(BoundedText(long_text), std::string(1023, 'a'));
  EXPECT_EQ(BoundedText("\xff"), "");
  EXPECT_FALSE(AdmissibleReasons({}));
  EXPECT_FALSE(AdmissibleReasons({"expired"}));
  EXPECT_TRUE(AdmissibleReasons({"untrustedRoot", "hostnameMismatch"}));
  EXPECT_FALSE(NewLogicalPeer("x", std::string(32, 'h'), std::string(64, 'a'), "rdp"));
  EXPECT_FALSE(NewLogicalPeer("AAAAAAAA-1111-2222-3333-444444444444:bbbbbbbb-1111-2222-3333-444444444444",
                              std::string(32, 'h'), std::string(64, 'a'), "RDP"));
}

}  // namespace
}  // namespace kiv::clients::vault::certtrust

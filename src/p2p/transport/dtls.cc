#include "p2p/transport/dtls.h"

#include <openssl/bio.h>
#include <openssl/ec.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/rand.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include "base/crypto/crypto.h"

namespace kiv::p2p::transport::dtls {

const Error& ErrHandshake() {
  static const Error e = Error::New("transport: dtls handshake failed");
  return e;
}
const Error& ErrFingerprintMismatch() {
  static const Error e = Error::New("transport: dtls fingerprint mismatch");
  return e;
}

namespace {

// A certificate's DER encoding; empty when it has none.
Bytes DerOf(X509* x) {
  const int len = i2d_X509(x, nullptr);
  if (len <= 0) return {};
  Bytes der(static_cast<std::size_t>(len));
  unsigned char* p = reinterpret_cast<unsigned char*>(der.data());
  i2d_X509(x, &p);
  return der;
}

bool DigestIs(ByteView der, const Bytes& expected) {
  auto digest = crypto::Sha256(der);
  return expected.size() == digest.size() && std::equal(digest.begin(), digest.end(), expected.begin());
}

}  // namespace

struct Certificate::Keys {
  EVP_PKEY* key = nullptr;
  X509* x509 = nullptr;
  ~Keys() {
    X509_free(x509);
    EVP_PKEY_free(key);
  }
};

Certificate::~Certificate() = default;

Result<std::shared_ptr<const Certificate>> Certificate::Generate() {
  auto keys = std::make_unique<Keys>();
  keys->key = EVP_EC_gen("P-256");
  keys->x509 = X509_new();
  if (keys->key == nullptr || keys->x509 == nullptr) return Fail(Error::New("transport: dtls certificate"));
  X509* x = keys->x509;
  unsigned char serial[8];
  RAND_bytes(serial, sizeof(serial));
  serial[0] &= 0x7f;
  BIGNUM* bn = BN_bin2bn(serial, sizeof(serial), nullptr);
  BN_to_ASN1_INTEGER(bn, X509_get_serialNumber(x));
  BN_free(bn);
  X509_set_version(x, 2);
  X509_gmtime_adj(X509_getm_notBefore(x), -24 * 3600);
  X509_gmtime_adj(X509_getm_notAfter(x), 30L * 24 * 3600);
  X509_NAME* name = X509_get_subject_name(x);
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>("kiv"), -1, -1, 0);
  X509_set_issuer_name(x, name);
  X509_set_pubkey(x, keys->key);
  if (X509_sign(x, keys->key, EVP_sha256()) <= 0) return Fail(Error::New("transport: dtls certificate"));
  Bytes der = DerOf(x);
  if (der.empty()) return Fail(Error::New("transport: dtls certificate"));
  auto cert = std::shared_ptr<Certificate>(new Certificate());
  cert->der_ = std::move(der);
  auto digest = crypto::Sha256(cert->der_);
  cert->fingerprint_.assign(digest.begin(), digest.end());
  cert->keys_ = std::move(keys);
  return std::shared_ptr<const Certificate>(std::move(cert));
}

namespace {

// The write side of the endpoint: every write the DTLS layer makes is one datagram.
// Buffers kept for the records to come: a batch of segmented sends' worth.
constexpr std::size_t kSpareDatagrams = 64;

struct Sink {
  std::vector<Bytes> out;
  std::vector<Bytes> spares;     // returned by Recycle, written into before a new one is made
  std::vector<Bytes> flushing;   // out while Flush hands it over, its room kept
  bool in_flush = false;
};

int SinkWrite(BIO* b, const char* data, int len) {
  auto* sink = static_cast<Sink*>(BIO_get_data(b));
  const auto* p = reinterpret_cast<const std::byte*>(data);
  if (sink->spares.empty()) {
    sink->out.emplace_back(p, p + len);
  } else {
    sink->out.push_back(std::move(sink->spares.back()));
    sink->spares.pop_back();
    sink->out.back().assign(p, p + len);
  }
  return len;
}

long SinkCtrl(BIO*, int cmd, long, void*) {
  switch (cmd) {
    case BIO_CTRL_FLUSH:
      return 1;
    case BIO_CTRL_DGRAM_QUERY_MTU:
    case BIO_CTRL_DGRAM_GET_FALLBACK_MTU:
      return 1200;
    case BIO_CTRL_WPENDING:
    case BIO_CTRL_PENDING:
      return 0;
    default:
      return 0;
  }
}

int SinkCreate(BIO* b) {
  BIO_set_init(b, 1);
  return 1;
}

BIO_METHOD* SinkMethod() {
  static BIO_METHOD* method = [] {
    BIO_METHOD* m = BIO_meth_new(BIO_get_new_index() | BIO_TYPE_SOURCE_SINK, "kiv-dtls-sink");
    BIO_meth_set_write(m, SinkWrite);
    BIO_meth_set_ctrl(m, SinkCtrl);
    BIO_meth_set_create(m, SinkCreate);
    return m;
  }();
  return method;
}

int AcceptAny(int, X509_STORE_CTX*) { return 1; }

// The certificate is self-signed: its identity is the fingerprint the peer's description
// announced. A mismatch fails the handshake here, so the peer gets a bad_certificate alert.
int CheckFingerprint(X509_STORE_CTX* store, void* arg) {
  const Bytes& expected = *static_cast<const Bytes*>(arg);
  X509* leaf = X509_STORE_CTX_get0_cert(store);
  if (leaf == nullptr) return 0;
  const Bytes der = DerOf(leaf);
  if (der.empty()) return 0;
  if (!DigestIs(der, expected)) {
    X509_STORE_CTX_set_error(store, X509_V_ERR_CERT_REJECTED);
    return 0;
  }
  return 1;
}

}  // namespace

struct Endpoint::Impl {
  SSL_CTX* ctx = nullptr;
  SSL* ssl = nullptr;
  BIO* rbio = nullptr;  // owned by ssl
  Sink sink;
  ~Impl() {
    SSL_free(ssl);
    SSL_CTX_free(ctx);
  }
};

Endpoint::Endpoint(std::shared_ptr<const Certificate> cert, bool client, Bytes expected_peer_fingerprint,
                   std::function<void(Bytes)> send)
    : impl_(std::make_unique<Impl>()), send_(std::move(send)), expected_(std::move(expected_peer_fingerprint)),
      client_(client) {
  impl_->ctx = SSL_CTX_new(DTLS_method());
  SSL_CTX_set_min_proto_version(impl_->ctx, DTLS1_2_VERSION);
  SSL_CTX_set_max_proto_version(impl_->ctx, DTLS1_2_VERSION);
  SSL_CTX_use_certificate(impl_->ctx, cert->keys_->x509);
  SSL_CTX_use_PrivateKey(impl_->ctx, cert->keys_->key);
  SSL_CTX_set_cipher_list(impl_->ctx,
                          "ECDHE-ECDSA-AES128-GCM-SHA256:ECDHE-ECDSA-AES256-GCM-SHA384:ECDHE-ECDSA-CHACHA20-POLY1305:"
                          "ECDHE-RSA-AES128-GCM-SHA256:ECDHE-RSA-AES256-GCM-SHA384");
  SSL_CTX_set1_groups_list(impl_->ctx, "X25519:P-256");
  SSL_CTX_set_verify(impl_->ctx, SSL_VERIFY_PEER | SSL_VERIFY_FAIL_IF_NO_PEER_CERT, AcceptAny);
  SSL_CTX_set_cert_verify_callback(impl_->ctx, CheckFingerprint, &expected_);
  SSL_CTX_set_read_ahead(impl_->ctx, 1);
  impl_->ssl = SSL_new(impl_->ctx);
  impl_->rbio = BIO_new(BIO_s_mem());
  BIO_set_mem_eof_return(impl_->rbio, -1);
  BIO* wbio = BIO_new(SinkMethod());
  BIO_set_data(wbio, &impl_->sink);
  SSL_set_bio(impl_->ssl, impl_->rbio, wbio);
  SSL_set_options(impl_->ssl, SSL_OP_NO_QUERY_MTU);
  SSL_set_mtu(impl_->ssl, 1200);
  DTLS_set_link_mtu(impl_->ssl, 1200);
  if (client_) {
    SSL_set_connect_state(impl_->ssl);
  } else {
    SSL_set_accept_state(impl_->ssl);
  }
}

Endpoint::~Endpoint() = default;

void Endpoint::Flush() {
  Sink& sink = impl_->sink;
  if (sink.out.empty()) return;
  if (sink.in_flush) {  // written from inside a send: handed over at once, with a room of its own
    auto out = std::move(sink.out);
    sink.out.clear();
    for (auto& d : out) send_(std::move(d));
    return;
  }
  sink.in_flush = true;
  sink.flushing.swap(sink.out);
  for (auto& d : sink.flushing) send_(std::move(d));
  sink.flushing.clear();
  sink.in_flush = false;
}

void Endpoint::Recycle(std::vector<Bytes>& spent) {
  auto& spares = impl_->sink.spares;
  for (auto& d : spent) {
    if (spares.size() >= kSpareDatagrams) break;
    if (d.capacity() != 0) spares.push_back(std::move(d));
  }
  spent.clear();
}

Status Endpoint::Drive(Input* in) {
  if (!connected_) {
    ERR_clear_error();
    int r = SSL_do_handshake(impl_->ssl);
    Flush();
    if (r != 1) {
      int e = SSL_get_error(impl_->ssl, r);
      if (e == SSL_ERROR_WANT_READ || e == SSL_ERROR_WANT_WRITE) return Ok();
      failed_ = true;
      if (SSL_get_verify_result(impl_->ssl) == X509_V_ERR_CERT_REJECTED) return Fail(ErrFingerprintMismatch());
      return Fail(ErrHandshake());
    }
    X509* peer = SSL_get1_peer_certificate(impl_->ssl);
    if (peer == nullptr) {
      failed_ = true;
      return Fail(ErrHandshake());
    }
    peer_der_ = DerOf(peer);
    X509_free(peer);
    if (!DigestIs(*peer_der_, expected_)) {
      failed_ = true;
      return Fail(ErrFingerprintMismatch());
    }
    connected_ = true;
    if (in) in->connected = true;
  }
  if (in == nullptr) return Ok();
  // A read that succeeds leaves the error queue as it was: one clearing serves every read below.
  ERR_clear_error();
  while (true) {
    unsigned char buf[16384 + 256];
    int n = SSL_read(impl_->ssl, buf, sizeof(buf));
    Flush();
    if (n > 0) {
      const auto* b = reinterpret_cast<const std::byte*>(buf);
      if (in->records < in->app.size()) {
        in->app[in->records].assign(b, b + n);  // the buffer's room is kept
      } else {
        in->app.emplace_back(b, b + n);
      }
      ++in->records;
      continue;
    }
    int e = SSL_get_error(impl_->ssl, n);
    if (e == SSL_ERROR_WANT_READ || e == SSL_ERROR_WANT_WRITE) return Ok();
    if (e == SSL_ERROR_ZERO_RETURN) {
      in->closed = true;
      return Ok();
    }
    failed_ = true;
    return Fail(ErrHandshake());
  }
}

Status Endpoint::Start() {
  if (!client_) return Ok();
  return Drive(nullptr);
}

Result<Endpoint::Input> Endpoint::Feed(ByteView datagram) {
  Input in;
  if (Status st = Feed(datagram, in); !st) return Fail(st.error());
  return in;
}

Status Endpoint::Feed(ByteView datagram, Input& in) {
  in.records = 0;
  in.connected = in.closed = false;
  if (failed_) return Fail(ErrHandshake());
  BIO_write(impl_->rbio, datagram.data(), static_cast<int>(datagram.size()));
  return Drive(&in);
}

// The count written is the whole answer (SSL_get_error is not asked), so the error queue needs
// no clearing first.
Status Endpoint::Write(ByteView data) {
  if (failed_ || !connected_) return Fail(ErrHandshake());
  int n = SSL_write(impl_->ssl, data.data(), static_cast<int>(data.size()));
  Flush();
  if (n != static_cast<int>(data.size())) return Fail(ErrHandshake());
  return Ok();
}

std::optional<std::chrono::milliseconds> Endpoint::NextTimeout() {
  if (connected_ || failed_) return std::nullopt;
  timeval tv{};
  if (DTLSv1_get_timeout(impl_->ssl, &tv) != 1) return std::nullopt;
  return std::chrono::milliseconds(tv.tv_sec * 1000 + tv.tv_usec / 1000);
}

Status Endpoint::HandleTimeout() {
  if (connected_ || failed_) return Ok();
  int r = DTLSv1_handle_timeout(impl_->ssl);
  Flush();
  if (r < 0) {
    failed_ = true;
    return Fail(ErrHandshake());
  }
  return Ok();
}

void Endpoint::Shutdown() {
  if (!connected_) return;
  SSL_shutdown(impl_->ssl);
  Flush();
}

}  // namespace kiv::p2p::transport::dtls

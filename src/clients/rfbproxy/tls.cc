#include "clients/rfbproxy/tls.h"

#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <arpa/inet.h>

#include <array>
#include <mutex>

#include "base/secret/secret.h"

namespace kiv::clients::rfbproxy {
namespace {

using p2p::outbound::Conn;
using p2p::outbound::TCPAddress;

constexpr std::size_t kRecordRead = 16 * 1024 + 512;

Error TLSError(const char* text, TLSFailure kind) { return Error::New(text).WithPayload(TLSHandshakeError{kind}); }

bool IsIPLiteral(const std::string& name) {
  std::array<unsigned char, 16> buf{};
  return inet_pton(AF_INET, name.c_str(), buf.data()) == 1 || inet_pton(AF_INET6, name.c_str(), buf.data()) == 1;
}

struct CtxFree {
  void operator()(SSL_CTX* c) const { SSL_CTX_free(c); }
};
struct SslFree {
  void operator()(SSL* s) const { SSL_free(s); }
};

class TLSConn final : public Conn {
 public:
  TLSConn(std::shared_ptr<Conn> inner, TLSClientConfig config) : inner_(std::move(inner)), config_(std::move(config)) {}

  Status Setup() {
    ctx_.reset(SSL_CTX_new(TLS_client_method()));
    if (!ctx_) return Fail(TLSError("tls context unavailable", TLSFailure::kOther));
    SSL_CTX_set_min_proto_version(ctx_.get(), TLS1_2_VERSION);
    SSL_CTX_set_session_cache_mode(ctx_.get(), SSL_SESS_CACHE_OFF);
    SSL_CTX_set_options(ctx_.get(), SSL_OP_NO_TICKET | SSL_OP_NO_RENEGOTIATION);
    SSL_CTX_set_verify(ctx_.get(), SSL_VERIFY_PEER, nullptr);
    SSL_CTX_set_cert_verify_callback(ctx_.get(), &TLSConn::VerifyThunk, this);
    ssl_.reset(SSL_new(ctx_.get()));
    if (!ssl_) return Fail(TLSError("tls unavailable", TLSFailure::kOther));
    BIO* rbio = BIO_new(BIO_s_mem());
    BIO* wbio = BIO_new(BIO_s_mem());
    if (!rbio || !wbio) {
      BIO_free(rbio);
      BIO_free(wbio);
      return Fail(TLSError("tls unavailable", TLSFailure::kOther));
    }
    BIO_set_mem_eof_return(rbio, -1);
    SSL_set_bio(ssl_.get(), rbio, wbio);
    rbio_ = rbio;
    wbio_ = wbio;
    SSL_set_connect_state(ssl_.get());
    if (!config_.ServerName.empty() && !IsIPLiteral(config_.ServerName)) {
      SSL_set_tlsext_host_name(ssl_.get(), config_.ServerName.c_str());
    }
    return Ok();
  }

  Status Handshake(const Context& ctx) {
    for (;;) {
      int rc;
      int err;
      {
        std::lock_guard lock(tls_mu_);
        ERR_clear_error();
        rc = SSL_do_handshake(ssl_.get());
        err = rc == 1 ? SSL_ERROR_NONE : SSL_get_error(ssl_.get(), rc);
      }
      if (auto flushed = Flush(ctx); !flushed) return Fail(NetworkError(ctx, flushed.error()));
      if (rc == 1) return Ok();
      if (err == SSL_ERROR_WANT_READ) {
        if (auto fed = Feed(ctx); !fed) return Fail(NetworkError(ctx, fed.error()));
        continue;
      }
      return Fail(HandshakeFailure(err));
    }
  }

  Result<std::size_t> Read(const Context& ctx, std::span<std::byte> buf) override {
    if (buf.empty()) return std::size_t{0};
    std::lock_guard reader(in_mu_);
    for (;;) {
      std::size_t n = 0;
      int err;
      {
        std::lock_guard lock(tls_mu_);
        ERR_clear_error();
        int rc = SSL_read_ex(ssl_.get(), buf.data(), buf.size(), &n);
        err = rc == 1 ? SSL_ERROR_NONE : SSL_get_error(ssl_.get(), rc);
      }
      if (auto flushed = Flush(ctx); !flushed) return Fail(flushed.error());
      if (err == SSL_ERROR_NONE) return n;
      if (err == SSL_ERROR_ZERO_RETURN) return std::size_t{0};
      if (err != SSL_ERROR_WANT_READ) return Fail(Error::New("tls read failed"));
      auto fed = Feed(ctx);
      if (!fed) return Fail(fed.error());
      if (!*fed) return std::size_t{0};
    }
  }

  Status Write(const Context& ctx, ByteView data) override {
    std::lock_guard writer(out_mu_);
    std::size_t sent = 0;
    while (sent < data.size()) {
      std::size_t n = 0;
      int err;
      Bytes out;
      {
        std::lock_guard lock(tls_mu_);
        ERR_clear_error();
        int rc = SSL_write_ex(ssl_.get(), data.data() + sent, data.size() - sent, &n);
        err = rc == 1 ? SSL_ERROR_NONE : SSL_get_error(ssl_.get(), rc);
        DrainLocked(out);
      }
      if (!out.empty()) {
        if (auto wrote = inner_->Write(ctx, out); !wrote) return wrote;
      }
      if (err != SSL_ERROR_NONE) return Fail(Error::New("tls write failed"));
      sent += n;
    }
    return Ok();
  }

  Status Close() override { return inner_->Close(); }
  std::optional<TCPAddress> LocalAddress() const override { return inner_->LocalAddress(); }
  std::optional<TCPAddress> RemoteAddress() const override { return inner_->RemoteAddress(); }

  bool check_rejected() const { return check_rejected_; }

 private:
  static int VerifyThunk(X509_STORE_CTX* store, void* arg) { return static_cast<TLSConn*>(arg)->Verify(store); }

  int Verify(X509_STORE_CTX* store) {
    std::vector<Bytes> chain;
    STACK_OF(X509)* sent = X509_STORE_CTX_get0_untrusted(store);
    auto add = [&](X509* cert) {
      int len = i2d_X509(cert, nullptr);
      if (len <= 0) return false;
      Bytes der(static_cast<std::size_t>(len));
      unsigned char* p = reinterpret_cast<unsigned char*>(der.data());
      if (i2d_X509(cert, &p) != len) return false;
      chain.push_back(std::move(der));
      return true;
    };
    bool ok = true;
    if (sent != nullptr && sk_X509_num(sent) > 0) {
      for (int i = 0; i < sk_X509_num(sent) && ok; i++) ok = add(sk_X509_value(sent, i));
    } else if (X509* leaf = X509_STORE_CTX_get0_cert(store)) {
      ok = add(leaf);
    }
    bool accepted = ok && config_.Check && config_.Check(chain);
    for (auto& der : chain) Wipe(der);
    if (!accepted) {
      check_rejected_ = true;
      X509_STORE_CTX_set_error(store, X509_V_ERR_APPLICATION_VERIFICATION);
      return 0;
    }
    return 1;
  }

  void DrainLocked(Bytes& out) {
    std::size_t pending = BIO_ctrl_pending(wbio_);
    if (pending == 0) return;
    out.resize(pending);
    int got = BIO_read(wbio_, out.data(), static_cast<int>(pending));
    out.resize(got > 0 ? static_cast<std::size_t>(got) : 0);
  }

  // Sends whatever the TLS object has queued, in order.
  Status Flush(const Context& ctx) {
    {
      std::lock_guard lock(tls_mu_);
      if (BIO_ctrl_pending(wbio_) == 0) return Ok();
    }
    std::lock_guard writer(out_mu_);
    Bytes out;
    {
      std::lock_guard lock(tls_mu_);
      DrainLocked(out);
    }
    if (out.empty()) return Ok();
    return inner_->Write(ctx, out);
  }

  // Reads one batch of records from the network into the TLS object; false at end of stream.
  Result<bool> Feed(const Context& ctx) {
    std::array<std::byte, kRecordRead> buf;
    auto n = inner_->Read(ctx, buf);
    if (!n) return Fail(n.error());
    if (*n == 0) return false;
    std::lock_guard lock(tls_mu_);
    BIO_write(rbio_, buf.data(), static_cast<int>(*n));
    return true;
  }

  Error NetworkError(const Context& ctx, const Error& cause) {
    if (ctx.Done() && ctx.Err() && Is(*ctx.Err(), DeadlineExceeded())) {
      return TLSError("tls handshake timed out", TLSFailure::kDeadline).Because(cause);
    }
    return TLSError("tls connection failed", TLSFailure::kNetwork).Because(cause);
  }

  Error HandshakeFailure(int err) {
    std::lock_guard lock(tls_mu_);
    if (check_rejected_ || SSL_get_verify_result(ssl_.get()) != X509_V_OK) {
      return TLSError("tls certificate rejected", TLSFailure::kCertificate);
    }
    unsigned long code = ERR_peek_last_error();
    if (err == SSL_ERROR_SSL && ERR_GET_LIB(code) == ERR_LIB_SSL && ERR_GET_REASON(code) >= SSL_AD_REASON_OFFSET) {
      return TLSError("tls alert received", TLSFailure::kAlert);
    }
    if (err == SSL_ERROR_SSL && ERR_GET_LIB(code) == ERR_LIB_SSL &&
        ERR_GET_REASON(code) == SSL_R_UNEXPECTED_EOF_WHILE_READING) {
      return TLSError("tls stream ended", TLSFailure::kNetwork);
    }
    return TLSError("tls handshake failed", TLSFailure::kOther);
  }

  std::shared_ptr<Conn> inner_;
  TLSClientConfig config_;
  std::unique_ptr<SSL_CTX, CtxFree> ctx_;
  std::unique_ptr<SSL, SslFree> ssl_;
  BIO* rbio_ = nullptr;  // owned by ssl_
  BIO* wbio_ = nullptr;  // owned by ssl_
  std::mutex in_mu_;     // one reader at a time
  std::mutex out_mu_;    // orders the records written onto inner_
  std::mutex tls_mu_;    // the TLS object and its buffers, around each non-blocking call only
  bool check_rejected_ = false;
};

}  // namespace

Result<std::unique_ptr<Conn>> TLSClient(const Context& ctx, std::shared_ptr<Conn> inner, TLSClientConfig config) {
  auto conn = std::make_unique<TLSConn>(std::move(inner), std::move(config));
  if (auto set = conn->Setup(); !set) return Fail(set.error());
  if (auto shook = conn->Handshake(ctx); !shook) return Fail(shook.error());
  return std::unique_ptr<Conn>(std::move(conn));
}

}  // namespace kiv::clients::rfbproxy

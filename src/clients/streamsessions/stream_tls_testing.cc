#include "clients/streamsessions/stream_tls_testing.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <string_view>

#include "clients/engine/engine.h"
#include "clients/streamsessions/stream_engine.h"
#include "platform/process/program.h"

namespace kiv::clients::streamsessions::testing {
namespace {

constexpr std::string_view kFrame = "frame\n";

std::string OpenSSLError(std::string_view what) {
  const unsigned long code = ERR_get_error();
  char text[256] = {};
  if (code != 0) ERR_error_string_n(code, text, sizeof text);
  return std::string(what) + (code != 0 ? std::string(": ") + text : std::string());
}

bool ReadFull(int fd, std::byte* out, std::size_t n) {
  for (std::size_t got = 0; got < n;) {
    const ssize_t r = ::read(fd, out + got, n - got);
    if (r <= 0) return false;
    got += static_cast<std::size_t>(r);
  }
  return true;
}

// Reads one line (at most 256 bytes) over TLS; empty on the connection's end.
std::string ReadLine(SSL* ssl) {
  std::string line;
  char c = 0;
  while (line.size() < 256 && SSL_read(ssl, &c, 1) == 1) {
    line.push_back(c);
    if (c == '\n') return line;
  }
  return std::string();
}

bool WriteAll(SSL* ssl, std::string_view data) {
  return SSL_write(ssl, data.data(), static_cast<int>(data.size())) == static_cast<int>(data.size());
}

int Dial(const std::string& ip, std::uint16_t port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  if (::inet_pton(AF_INET, ip.c_str(), &addr.sin_addr) != 1 ||
      ::connect(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0) {
    ::close(fd);
    return -1;
  }
  // No step of a test waits longer than this for the target.
  ::timeval limit{20, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
  return fd;
}

// A transport failure of the engine's open, its reason kept in the log.
Error NativeFailure(ScriptedNativeLog& log, std::string_view why) {
  {
    std::lock_guard lock(log.mu);
    log.failure = std::string(why);
  }
  return engine::NewOpenError(engine::Outcome{std::string(engine::kFailed), {kNativeTransportError, 1, 0}});
}

// The engine's socket, which the attempt's stop may shut down at any time until it is closed.
struct Socket {
  explicit Socket(int fd) : fd(fd) {}
  void Shutdown() {
    std::lock_guard lock(mu);
    if (fd >= 0) ::shutdown(fd, SHUT_RDWR);
  }
  void Close() {
    std::lock_guard lock(mu);
    if (fd >= 0) ::close(fd);
    fd = -1;
  }
  std::mutex mu;
  int fd;
};

// One open stand-in session: the TLS connection after the frame; its end is the handle's outcome.
class ScriptedNativeHandle final : public engine::Handle {
 public:
  ScriptedNativeHandle(std::shared_ptr<Socket> socket, SSL_CTX* ctx, SSL* ssl)
      : socket_(std::move(socket)), ctx_(ctx), ssl_(ssl) {
    reader_ = std::thread([this] {
      char buf[4096];
      while (SSL_read(ssl_, buf, sizeof buf) > 0) {
      }
      if (closing_.load()) {
        done_->TrySend(engine::Outcome{std::string(engine::kClosed), {}});
      } else {
        done_->TrySend(engine::Outcome{std::string(engine::kFailed), {kNativeTransportError, 3, 0}});
      }
      done_->Close();
    });
  }
  ~ScriptedNativeHandle() override { (void)Close(); }
  engine::Capabilities Capabilities() override { return {.Canvas = true}; }
  engine::Surface Surface() override { return std::string(engine::kSurfaceCanvas); }
  std::shared_ptr<engine::OutcomeQueue> Done() override { return done_; }
  Status Close() override {
    std::call_once(once_, [this] {
      closing_.store(true);
      socket_->Shutdown();
      if (reader_.joinable()) reader_.join();
      SSL_free(ssl_);
      SSL_CTX_free(ctx_);
      socket_->Close();
    });
    return Ok();
  }

 private:
  const std::shared_ptr<Socket> socket_;
  SSL_CTX* const ctx_;
  SSL* const ssl_;
  std::atomic<bool> closing_{false};
  std::once_flag once_;
  std::shared_ptr<engine::OutcomeQueue> done_ = std::make_shared<engine::OutcomeQueue>(1);
  std::thread reader_;
};

class ScriptedNativeEngine final : public engine::SessionEngine {
 public:
  ScriptedNativeEngine(kivsession::Config config, ScriptedNativeOptions options,
                       std::shared_ptr<ScriptedNativeLog> log)
      : config_(std::move(config)), options_(std::move(options)), log_(std::move(log)) {}

  Result<std::shared_ptr<engine::Handle>> Open(const Context& ctx) override {
    log_->opens.fetch_add(1);
    const int fd = Dial(config_.Host, config_.Port);
    if (fd < 0) return Fail(NativeFailure(*log_, "the loopback address refused the dial"));
    auto socket = std::make_shared<Socket>(fd);
    // The attempt may stop the engine (its lease ended): the connection goes, and every step
    // waiting on it fails.
    std::shared_ptr<ScriptedNativeLog> log = log_;
    if (config_.NativeReady) {
      Status adopted = config_.NativeReady([socket, log]() -> Status {
        log->stops.fetch_add(1);
        socket->Shutdown();
        return Ok();
      });
      if (!adopted) {
        socket->Close();
        return Fail(adopted.error());
      }
    }
    const auto preface_size = static_cast<ssize_t>(options_.preface.size());
    if (preface_size > 0 && ::write(fd, options_.preface.data(), options_.preface.size()) != preface_size) {
      socket->Close();
      return Fail(NativeFailure(*log_, "the preface was not written"));
    }
    SSL_CTX* tls = SSL_CTX_new(TLS_client_method());
    SSL* ssl = tls ? SSL_new(tls) : nullptr;
    auto failed = [&](const Error& err) -> Result<std::shared_ptr<engine::Handle>> {
      if (ssl) SSL_free(ssl);
      if (tls) SSL_CTX_free(tls);
      socket->Close();
      return Fail(err);
    };
    if (ssl == nullptr) return failed(NativeFailure(*log_, OpenSSLError("tls")));
    // The certificate is decided by the lease below, not by the TLS layer.
    SSL_set_verify(ssl, SSL_VERIFY_NONE, nullptr);
    SSL_set_fd(ssl, fd);
    if (SSL_connect(ssl) != 1) return failed(NativeFailure(*log_, OpenSSLError("handshake")));

    X509* leaf = SSL_get1_peer_certificate(ssl);
    if (leaf == nullptr) return failed(NativeFailure(*log_, "no server certificate"));
    kiv::Bytes pem;
    {
      BIO* bio = BIO_new(BIO_s_mem());
      if (bio != nullptr && PEM_write_bio_X509(bio, leaf) == 1) {
        char* data = nullptr;
        const long n = BIO_get_mem_data(bio, &data);
        if (n > 0) pem.assign(reinterpret_cast<const std::byte*>(data), reinterpret_cast<const std::byte*>(data) + n);
      }
      BIO_free(bio);
      X509_free(leaf);
    }
    kivsession::CertificateRequest request;
    request.Host = config_.Host;
    request.Port = config_.Port;
    request.ChainPEM = std::move(pem);
    if (!config_.Certificate || !config_.Certificate(ctx, request)) {
      log_->certificates_refused.fetch_add(1);
      return failed(engine::NewOpenError(engine::Outcome{std::string(engine::kFailed), {}}));
    }
    log_->certificates_authorised.fetch_add(1);
    if (options_.before_nla) options_.before_nla();
    if (!options_.consume) {
      // An engine that never reaches NLA still ends its TLS session cleanly.
      (void)WriteAll(ssl, "nla -\n");
    } else {
      if (!config_.Credential) return failed(NativeFailure(*log_, "no credential"));
      Result<kivsession::CredentialLease> lease = config_.Credential(ctx, kivsession::CredentialRequest{});
      if (!lease) return failed(lease.error());
      std::string user;
      Status used = lease->Consume(ctx, [&](ByteView name, ByteView, ByteView password) -> Status {
        if (name.empty() || password.empty()) return Fail(Error::New("NLA got no credential"));
        user.assign(reinterpret_cast<const char*>(name.data()), name.size());
        log_->password_size.store(password.size());
        return Ok();
      });
      if (lease->Release) lease->Release();
      if (!used) return failed(used.error());
      log_->consumed.fetch_add(1);
      if (!WriteAll(ssl, "nla " + user + "\n")) return failed(NativeFailure(*log_, "the NLA line was not written"));
    }
    if (ReadLine(ssl) != kFrame) return failed(NativeFailure(*log_, "no frame came"));
    if (options_.presented) options_.presented(config_.ConnectionGeneration);
    return std::shared_ptr<engine::Handle>(std::make_shared<ScriptedNativeHandle>(socket, tls, ssl));
  }

 private:
  const kivsession::Config config_;
  const ScriptedNativeOptions options_;
  const std::shared_ptr<ScriptedNativeLog> log_;
};

}  // namespace

Result<std::unique_ptr<TLSStreamTarget>> TLSStreamTarget::Start(ByteView certificate_pem, ByteView key_pem,
                                                               std::size_t preface) {
  // A write to a peer that went is that write's error, as in every program of the system.
  if (Status begun = platform::BeginProgram(); !begun) return Fail(begun.error());
  std::unique_ptr<TLSStreamTarget> target(new TLSStreamTarget());
  target->preface_ = preface;
  SSL_CTX* tls = SSL_CTX_new(TLS_server_method());
  if (tls == nullptr) return Fail(Error::New(OpenSSLError("tls")));
  target->ssl_ctx_ = tls;
  BIO* cert_bio = BIO_new_mem_buf(certificate_pem.data(), static_cast<int>(certificate_pem.size()));
  X509* cert = cert_bio ? PEM_read_bio_X509(cert_bio, nullptr, nullptr, nullptr) : nullptr;
  BIO_free(cert_bio);
  BIO* key_bio = BIO_new_mem_buf(key_pem.data(), static_cast<int>(key_pem.size()));
  EVP_PKEY* key = key_bio ? PEM_read_bio_PrivateKey(key_bio, nullptr, nullptr, nullptr) : nullptr;
  BIO_free(key_bio);
  const bool loaded = cert != nullptr && key != nullptr && SSL_CTX_use_certificate(tls, cert) == 1 &&
                      SSL_CTX_use_PrivateKey(tls, key) == 1 && SSL_CTX_check_private_key(tls) == 1;
  X509_free(cert);
  EVP_PKEY_free(key);
  if (!loaded) return Fail(Error::New(OpenSSLError("the certificate and key")));

  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return Fail(Error::New("no socket"));
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  if (::bind(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0 || ::listen(fd, 16) != 0 ||
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    ::close(fd);
    return Fail(Error::New("the loopback listener failed"));
  }
  target->listener_ = fd;
  target->port_ = ntohs(addr.sin_port);
  TLSStreamTarget* self = target.get();
  target->accepting_ = std::thread([self] {
    for (;;) {
      const int conn = ::accept4(self->listener_, nullptr, nullptr, SOCK_CLOEXEC);
      if (conn < 0) return;
      std::lock_guard lock(self->mu_);
      self->connections_.push_back(conn);
      self->serving_.emplace_back([self, conn] { self->Serve(conn); });
    }
  });
  return target;
}

void TLSStreamTarget::Serve(int fd) {
  std::vector<std::byte> preface(preface_);
  if (!preface.empty() && !ReadFull(fd, preface.data(), preface.size())) return;
  SSL* ssl = SSL_new(static_cast<SSL_CTX*>(ssl_ctx_));
  if (ssl == nullptr) return;
  SSL_set_fd(ssl, fd);
  if (SSL_accept(ssl) == 1) {
    handshakes_.fetch_add(1);
    const std::string line = ReadLine(ssl);
    if (!line.empty()) {
      {
        std::lock_guard lock(mu_);
        nla_.push_back(line.substr(0, line.size() - 1));
      }
      if (WriteAll(ssl, kFrame)) {
        char buf[4096];
        for (int n; (n = SSL_read(ssl, buf, sizeof buf)) > 0;) {
          if (!WriteAll(ssl, std::string_view(buf, static_cast<std::size_t>(n)))) break;
        }
      }
    }
  }
  SSL_free(ssl);
}

std::vector<std::string> TLSStreamTarget::nla() const {
  std::lock_guard lock(mu_);
  return nla_;
}

TLSStreamTarget::~TLSStreamTarget() {
  if (listener_ >= 0) ::shutdown(listener_, SHUT_RDWR);
  if (accepting_.joinable()) accepting_.join();
  std::vector<std::thread> serving;
  {
    std::lock_guard lock(mu_);
    for (int conn : connections_) ::shutdown(conn, SHUT_RDWR);
    serving.swap(serving_);
  }
  for (std::thread& t : serving) t.join();
  for (int conn : connections_) ::close(conn);
  if (listener_ >= 0) ::close(listener_);
  SSL_CTX_free(static_cast<SSL_CTX*>(ssl_ctx_));
}

NativeEngineFactory ScriptedNativeFactory(ScriptedNativeOptions options, std::shared_ptr<ScriptedNativeLog> log) {
  (void)platform::BeginProgram();
  return [options = std::move(options), log = std::move(log)](
             const kivsession::Config& config) -> Result<std::shared_ptr<engine::SessionEngine>> {
    return std::shared_ptr<engine::SessionEngine>(std::make_shared<ScriptedNativeEngine>(config, options, log));
  };
}

}  // namespace kiv::clients::streamsessions::testing

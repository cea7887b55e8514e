#include "clients/aitasks/model_fixture_testing.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <sys/socket.h>
#include <unistd.h>
#include <zlib.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstring>

namespace kiv::clients::aitasks::testing {

FixtureReply RawReply(unsigned status, const std::vector<std::pair<std::string, std::string>>& fields, const std::string& body) {
  std::string raw = "HTTP/1.1 " + std::to_string(status) + " X\r\n";
  for (const auto& [name, value] : fields) raw += name + ": " + value + "\r\n";
  raw += "Content-Length: " + std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" + body;
  return FixtureReply{std::move(raw), false};
}

FixtureReply JSONReply(const std::string& body) { return RawReply(200, {{"Content-Type", "application/json"}}, body); }

std::string Gzip(const std::string& text) {
  z_stream z;
  std::memset(&z, 0, sizeof z);
  deflateInit2(&z, 9, Z_DEFLATED, 16 + MAX_WBITS, 9, Z_DEFAULT_STRATEGY);
  std::string out(deflateBound(&z, text.size()) + 64, '\0');
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(text.data()));
  z.avail_in = static_cast<uInt>(text.size());
  z.next_out = reinterpret_cast<Bytef*>(out.data());
  z.avail_out = static_cast<uInt>(out.size());
  deflate(&z, Z_FINISH);
  out.resize(z.total_out);
  deflateEnd(&z);
  return out;
}

ModelFixture::ModelFixture() {
  auto leaf = pki_.Issue({"localhost"}, {"127.0.0.1"});
  SSL_CTX* ctx = SSL_CTX_new(TLS_server_method());
  if (!ctx || SSL_CTX_use_certificate_chain_file(ctx, leaf.cert_path.c_str()) != 1 ||
      SSL_CTX_use_PrivateKey_file(ctx, leaf.key_path.c_str(), SSL_FILETYPE_PEM) != 1) {
    ADD_FAILURE() << "model fixture: TLS set-up failed";
    if (ctx) SSL_CTX_free(ctx);
    return;
  }
  ssl_ctx_ = ctx;
  listen_fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  if (listen_fd_ < 0 || bind(listen_fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || listen(listen_fd_, 16) != 0 ||
      getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    ADD_FAILURE() << "model fixture: listen failed";
    return;
  }
  port_ = ntohs(addr.sin_port);
  acceptor_ = std::thread([this] { Accept(); });
}

ModelFixture::~ModelFixture() {
  {
    std::lock_guard lock(mu_);
    stopping_ = true;
    for (int fd : fds_) shutdown(fd, SHUT_RDWR);
  }
  cv_.notify_all();
  if (listen_fd_ >= 0) shutdown(listen_fd_, SHUT_RDWR);
  if (acceptor_.joinable()) acceptor_.join();
  for (auto& t : threads_) t.join();
  if (listen_fd_ >= 0) close(listen_fd_);
  if (ssl_ctx_) SSL_CTX_free(static_cast<SSL_CTX*>(ssl_ctx_));
}

std::shared_ptr<p2p::outbound::Transport> ModelFixture::Transport() const {
  p2p::outbound::StdTransport::Settings settings;
  settings.tls = p2p::outbound::TLSSettings{};
  settings.tls->roots = p2p::outbound::RootSet{pki_.ca_pem()};
  return std::make_shared<p2p::outbound::StdTransport>(std::move(settings));
}

void ModelFixture::SetScript(Script script) {
  std::lock_guard lock(mu_);
  script_ = std::move(script);
}

std::vector<RecordedRequest> ModelFixture::Requests() {
  std::lock_guard lock(mu_);
  return requests_;
}

bool ModelFixture::WaitForRequests(size_t n) {
  std::unique_lock lock(mu_);
  return cv_.wait_for(lock, std::chrono::seconds(20), [&] { return requests_.size() >= n; });
}

void ModelFixture::Accept() {
  for (;;) {
    int fd = accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) return;
    std::lock_guard lock(mu_);
    if (stopping_) {
      close(fd);
      return;
    }
    fds_.push_back(fd);
    threads_.emplace_back([this, fd] { Serve(fd); });
  }
}

void ModelFixture::Serve(int fd) {
  SSL* ssl = SSL_new(static_cast<SSL_CTX*>(ssl_ctx_));
  SSL_set_fd(ssl, fd);
  auto finish = [&] {
    SSL_free(ssl);
    // The fd stays open (shut down by the destructor) so that no reuse of its number races.
  };
  if (SSL_accept(ssl) != 1) return finish();
  std::string in;
  char buf[16384];
  size_t head_end = std::string::npos;
  size_t want = 0;
  for (;;) {
    if (head_end == std::string::npos) {
      head_end = in.find("\r\n\r\n");
      if (head_end != std::string::npos) {
        std::string lower = in.substr(0, head_end);
        for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        size_t at = lower.find("content-length:");
        want = at == std::string::npos ? 0 : std::stoul(lower.substr(at + 15));
      }
    }
    if (head_end != std::string::npos && in.size() >= head_end + 4 + want) break;
    int n = SSL_read(ssl, buf, sizeof buf);
    if (n <= 0) return finish();
    in.append(buf, static_cast<size_t>(n));
  }
  RecordedRequest request{in.substr(0, head_end), in.substr(head_end + 4, want)};
  Script script;
  {
    std::lock_guard lock(mu_);
    requests_.push_back(request);
    script = script_;
  }
  cv_.notify_all();
  FixtureReply reply = script ? script(request) : JSONReply("{}");
  if (reply.stall) {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return stopping_; });
    return finish();
  }
  size_t off = 0;
  while (off < reply.raw.size()) {
    int n = SSL_write(ssl, reply.raw.data() + off, static_cast<int>(std::min<size_t>(reply.raw.size() - off, 1 << 20)));
    if (n <= 0) break;
    off += static_cast<size_t>(n);
  }
  SSL_shutdown(ssl);
  finish();
}

}  // namespace kiv::clients::aitasks::testing

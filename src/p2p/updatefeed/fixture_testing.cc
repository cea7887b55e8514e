#include "p2p/updatefeed/fixture_testing.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>
#include <openssl/err.h>
#include <openssl/ssl.h>

#include <algorithm>
#include <chrono>
#include <sstream>
#include <utility>

#include "base/bytes/bytes.h"
#include "p2p/updatefeed/feed.h"
#include "p2p/updatefeed/feed_testing.h"

namespace kiv::p2p::updatefeed::testing {

namespace {

std::string Lower(std::string s) {
  std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return s;
}

bool WriteAll(SSL* ssl, std::string_view data) {
  while (!data.empty()) {
    int n = SSL_write(ssl, data.data(), static_cast<int>(std::min<size_t>(data.size(), 16384)));
    if (n <= 0) return false;
    data.remove_prefix(static_cast<size_t>(n));
  }
  return true;
}

// The request's header, at most 16 KiB; empty when the peer ended first.
std::string ReadHeader(SSL* ssl) {
  std::string text;
  char buffer[4096];
  while (text.find("\r\n\r\n") == std::string::npos && text.size() < 16384) {
    int n = SSL_read(ssl, buffer, sizeof buffer);
    if (n <= 0) return {};
    text.append(buffer, static_cast<size_t>(n));
  }
  return text;
}

UpdateService::Seen Parse(const std::string& header) {
  UpdateService::Seen seen;
  size_t line_end = header.find("\r\n");
  std::string first = header.substr(0, line_end);
  size_t sp1 = first.find(' ');
  size_t sp2 = first.find(' ', sp1 + 1);
  if (sp1 != std::string::npos && sp2 != std::string::npos) {
    seen.method = first.substr(0, sp1);
    seen.target = first.substr(sp1 + 1, sp2 - sp1 - 1);
  }
  for (size_t at = line_end + 2; at < header.size();) {
    size_t end = header.find("\r\n", at);
    if (end == std::string::npos || end == at) break;
    std::string line = header.substr(at, end - at);
    size_t colon = line.find(':');
    if (colon != std::string::npos) {
      std::string value = line.substr(colon + 1);
      value.erase(0, value.find_first_not_of(' '));
      seen.headers[Lower(line.substr(0, colon))] = value;
    }
    at = end + 2;
  }
  return seen;
}

const char* Reason(unsigned status) {
  switch (status) {
    case 200: return "OK";
    case 301: return "Moved Permanently";
    case 302: return "Found";
    case 401: return "Unauthorized";
    case 404: return "Not Found";
    default: return "Status";
  }
}

}  // namespace

UpdateService::UpdateService(const outbound::testing::TestPKI::Leaf& leaf, std::string key, std::string ip,
                             uint16_t port)
    : ip_(std::move(ip)), key_(std::move(key)) {
  // A client that gave up closes first: the write that follows must fail, not end the test.
  ::signal(SIGPIPE, SIG_IGN);
  SSL_CTX* ctx = SSL_CTX_new(TLS_server_method());
  if (ctx == nullptr || SSL_CTX_use_certificate_chain_file(ctx, leaf.cert_path.c_str()) != 1 ||
      SSL_CTX_use_PrivateKey_file(ctx, leaf.key_path.c_str(), SSL_FILETYPE_PEM) != 1) {
    ADD_FAILURE() << "the update service's TLS context could not be made";
  }
  ssl_ctx_ = ctx;
  listen_fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  int one = 1;
  ::setsockopt(listen_fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  ::inet_pton(AF_INET, ip_.c_str(), &addr.sin_addr);
  if (::bind(listen_fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(listen_fd_, 64) != 0) {
    ADD_FAILURE() << "the update service could not listen on " << ip_;
    return;
  }
  socklen_t len = sizeof addr;
  ::getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&addr), &len);
  port_ = ntohs(addr.sin_port);
  acceptor_ = std::thread([this] {
    while (!stopping_) {
      pollfd p{listen_fd_, POLLIN, 0};
      if (::poll(&p, 1, 50) <= 0) continue;
      int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (fd < 0) continue;
      std::lock_guard lock(mu_);
      fds_.push_back(fd);
      threads_.emplace_back([this, fd] { Serve(fd); });
    }
  });
}

UpdateService::~UpdateService() {
  stopping_ = true;
  Release();
  if (acceptor_.joinable()) acceptor_.join();
  {
    std::lock_guard lock(mu_);
    for (int fd : fds_) ::shutdown(fd, SHUT_RDWR);
  }
  for (std::thread& t : threads_) t.join();
  for (int fd : fds_) ::close(fd);
  if (listen_fd_ >= 0) ::close(listen_fd_);
  SSL_CTX_free(static_cast<SSL_CTX*>(ssl_ctx_));
}

std::string UpdateService::Base() const { return "https://" + ip_ + ":" + std::to_string(port_); }

void UpdateService::Publish(const std::string& path, std::string body) {
  std::lock_guard lock(mu_);
  bodies_[path] = std::make_shared<const std::string>(std::move(body));
}

void UpdateService::PublishFeed(const Target& t, const std::string& payload) {
  Publish("/updates/v1/" + t.Channel + "/" + t.Product + "/" + t.OS + "/" + t.Arch + "/feed.json",
          EnvelopeJSON(payload));
}

Artifact UpdateService::PublishArtifact(const std::string& file, const std::string& bytes) {
  std::string sha = Sha256Text(AsBytes(bytes));
  Artifact artifact{ArtifactPath(sha, file), static_cast<int64_t>(bytes.size()), sha};
  Publish(artifact.path, bytes);
  return artifact;
}

void UpdateService::SetReply(const std::string& path, Reply reply) {
  std::lock_guard lock(mu_);
  replies_[path] = std::move(reply);
}

void UpdateService::Release() {
  std::lock_guard lock(mu_);
  released_ = true;
  cv_.notify_all();
}

std::vector<UpdateService::Seen> UpdateService::Requests() {
  std::lock_guard lock(mu_);
  return seen_;
}

bool UpdateService::WaitForRequests(size_t n, int limit_ms) {
  std::unique_lock lock(mu_);
  return cv_.wait_for(lock, std::chrono::milliseconds(limit_ms), [&] { return seen_.size() >= n; });
}

void UpdateService::Serve(int fd) {
  SSL* ssl = SSL_new(static_cast<SSL_CTX*>(ssl_ctx_));
  SSL_set_fd(ssl, fd);
  if (SSL_accept(ssl) != 1) {
    SSL_free(ssl);
    return;
  }
  std::string header = ReadHeader(ssl);
  if (header.empty()) {
    SSL_free(ssl);
    return;
  }
  Seen seen = Parse(header);
  Reply reply;
  std::shared_ptr<const std::string> shared;
  {
    std::lock_guard lock(mu_);
    seen_.push_back(seen);
    cv_.notify_all();
    auto key = seen.headers.find("ocp-apim-subscription-key");
    auto found = bodies_.find(seen.target);
    if (auto r = replies_.find(seen.target); r != replies_.end()) reply = r->second;
    if (key == seen.headers.end() || key->second != key_) {
      reply = Reply{};
      reply.status = 401;
    } else if (found == bodies_.end() && reply.status == 200) {
      reply.status = 404;
    } else if (found != bodies_.end() && reply.status == 200) {
      shared = found->second;
    }
  }
  std::string chunked;
  std::string_view body = shared ? std::string_view(*shared) : std::string_view();
  std::string head = "HTTP/1.1 " + std::to_string(reply.status) + " " + Reason(reply.status) + "\r\n";
  head += "Content-Type: application/octet-stream\r\nConnection: close\r\n";
  if (!reply.location.empty()) head += "Location: " + reply.location + "\r\n";
  if (!reply.content_encoding.empty()) head += "Content-Encoding: " + reply.content_encoding + "\r\n";
  if (!reply.second_encoding.empty()) head += "Content-Encoding: " + reply.second_encoding + "\r\n";
  if (reply.header_pad > 0) head += "X-Pad: " + std::string(reply.header_pad, 'p') + "\r\n";
  if (reply.chunked) {
    head += "Transfer-Encoding: chunked\r\n";
    std::ostringstream size;
    size << std::hex << body.size();
    chunked = size.str();
    if (reply.chunk_extension > 0) chunked += ";x=" + std::string(reply.chunk_extension, 'e');
    chunked += "\r\n";
    chunked += body;
    chunked += "\r\n0\r\n";
    if (reply.chunk_trailer > 0) chunked += "X-Trailer: " + std::string(reply.chunk_trailer, 't') + "\r\n";
    chunked += "\r\n";
    body = chunked;
  } else if (reply.content_length) {
    head += "Content-Length: " + *reply.content_length + "\r\n";
  } else if (!reply.undeclared) {
    head += "Content-Length: " + std::to_string(body.size()) + "\r\n";
  }
  head += "\r\n";
  if (reply.hold_header) {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return released_ || stopping_.load(); });
  }
  bool ok = WriteAll(ssl, head);
  if (ok && reply.hold) {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return released_ || stopping_.load(); });
  }
  if (ok) WriteAll(ssl, body.substr(0, std::min(body.size(), reply.cut_after)));
  SSL_shutdown(ssl);
  SSL_free(ssl);
  ::shutdown(fd, SHUT_RDWR);
}

}  // namespace kiv::p2p::updatefeed::testing

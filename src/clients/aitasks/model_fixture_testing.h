// A stand-in for the task service's model API in tests: an HTTPS server on 127.0.0.1 with a
// certificate of a test CA (minted with the openssl command line). Each request is recorded and
// answered with the raw reply a script gives, or held without an answer until the fixture ends.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "p2p/outbound/http.h"
#include "p2p/outbound/outbound_testing.h"

namespace kiv::clients::aitasks::testing {

struct RecordedRequest {
  std::string head;  // request line and header fields
  std::string body;
};

struct FixtureReply {
  std::string raw;     // the whole reply as written (status line, fields, body)
  bool stall = false;  // never answer
};

// "HTTP/1.1 <status> X" with these fields, a Content-Length and the body.
FixtureReply RawReply(unsigned status, const std::vector<std::pair<std::string, std::string>>& fields, const std::string& body);
// A 200 "application/json" reply.
FixtureReply JSONReply(const std::string& body);
// gzip of text (for Content-Encoding replies).
std::string Gzip(const std::string& text);

class ModelFixture {
 public:
  using Script = std::function<FixtureReply(const RecordedRequest&)>;
  ModelFixture();
  ~ModelFixture();
  ModelFixture(const ModelFixture&) = delete;
  ModelFixture& operator=(const ModelFixture&) = delete;

  bool ok() const { return port_ != 0; }
  std::string Origin() const { return "https://127.0.0.1:" + std::to_string(port_); }
  // A transport that trusts the fixture's CA only.
  std::shared_ptr<p2p::outbound::Transport> Transport() const;
  void SetScript(Script script);
  std::vector<RecordedRequest> Requests();
  // Waits (real time, bounded) until n requests were read.
  bool WaitForRequests(size_t n);

 private:
  void Accept();
  void Serve(int fd);

  p2p::outbound::testing::TestPKI pki_;
  void* ssl_ctx_ = nullptr;
  int listen_fd_ = -1;
  uint16_t port_ = 0;
  std::mutex mu_;
  std::condition_variable cv_;
  bool stopping_ = false;
  Script script_;
  std::vector<RecordedRequest> requests_;
  std::vector<int> fds_;
  std::vector<std::thread> threads_;
  std::thread acceptor_;
};

}  // namespace kiv::clients::aitasks::testing

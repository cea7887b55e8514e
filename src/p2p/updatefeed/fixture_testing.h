// The update service's stand-in for tests: an HTTPS server on loopback with a certificate of the
// test CA, serving feed documents and artifacts under the update API's paths to requests that
// carry its feed read credential, with knobs for the faults a hostile or broken service shows.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "p2p/outbound/outbound_testing.h"
#include "p2p/updatefeed/verifier.h"

namespace kiv::p2p::updatefeed::testing {

class UpdateService {
 public:
  // How a path's reply departs from a plain 200 with its true length.
  struct Reply {
    unsigned status = 200;
    std::string location;                       // a "Location" field, when set
    std::string content_encoding;               // a "Content-Encoding" field, when set
    std::string second_encoding;                // another "Content-Encoding" field after it, when set
    std::optional<std::string> content_length;  // replaces the true length when set
    bool undeclared = false;                    // no length: the body ends when the connection closes
    size_t cut_after = SIZE_MAX;                // the connection closes after this many body bytes
    size_t header_pad = 0;                      // an "X-Pad" field of this many bytes
    bool hold = false;                          // after the header, holds the body until Release()
    bool hold_header = false;                   // holds the whole reply until Release()
    // Chunked: the body as one chunk whose size line carries an extension of this many bytes,
    // then the last chunk with a trailer field of `chunk_trailer` bytes.
    bool chunked = false;
    size_t chunk_extension = 0;
    size_t chunk_trailer = 0;
  };
  struct Seen {
    std::string method, target;
    std::map<std::string, std::string> headers;  // names in lower case
  };

  // Serves on ip and port (a free one when 0) with `leaf`; requests whose
  // "Ocp-Apim-Subscription-Key" is not `key` get 401. A server that cannot start fails the test.
  UpdateService(const outbound::testing::TestPKI::Leaf& leaf, std::string key, std::string ip = "127.0.0.1",
                uint16_t port = 0);
  ~UpdateService();
  UpdateService(const UpdateService&) = delete;
  UpdateService& operator=(const UpdateService&) = delete;

  uint16_t port() const { return port_; }
  // "https://<ip>:<port>".
  std::string Base() const;

  // The body a path serves (404 for any other path).
  void Publish(const std::string& path, std::string body);
  // feed.json of the target's stream: the envelope around `payload`.
  void PublishFeed(const Target& target, const std::string& payload);
  // The artifact's bytes under "/updates/artifacts/<their sha256>/<file>"; its path, size and digest.
  Artifact PublishArtifact(const std::string& file, const std::string& bytes);
  void SetReply(const std::string& path, Reply reply);
  // Ends every hold, now and later.
  void Release();

  std::vector<Seen> Requests();
  // Waits (real time) until n requests were read.
  bool WaitForRequests(size_t n, int limit_ms = 10'000);

 private:
  void Serve(int fd);
  std::string ip_;
  std::string key_;
  uint16_t port_ = 0;
  int listen_fd_ = -1;
  void* ssl_ctx_ = nullptr;
  std::mutex mu_;
  std::condition_variable cv_;
  // Shared with the replies being written, so that a large artifact is not copied for each request.
  std::map<std::string, std::shared_ptr<const std::string>> bodies_;
  std::map<std::string, Reply> replies_;
  std::vector<Seen> seen_;
  std::vector<int> fds_;
  bool released_ = false;
  std::atomic<bool> stopping_{false};
  std::vector<std::thread> threads_;
  std::thread acceptor_;
};

}  // namespace kiv::p2p::updatefeed::testing

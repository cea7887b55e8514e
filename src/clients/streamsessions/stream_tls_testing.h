// A scripted TLS Stream target on loopback and a scripted stand-in for the native session engine
// that reaches it, for the tests of a Stream open's establishment.
//
// The target serves TLS with a given certificate and key (the stream identity as the host side
// issues it), after an optional preface the link's delivery puts in front of the session's bytes.
// Once the handshake is done it reads the client's NLA line ("nla <user>\n", never the password),
// sends one frame ("frame\n") and then echoes until the client goes.
//
// The stand-in engine is made from the sealed configuration the open hands the native engine: it
// dials the configuration's loopback address, runs TLS (accepting any certificate at the TLS layer:
// the lease decides), hands the leaf certificate to the configuration's certificate check (the
// credential lease's authorisation), lets NLA take the password through the configuration's
// credential exactly once, waits for the target's frame and reports its generation presented.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "base/bytes/bytes.h"
#include "base/error/error.h"
#include "clients/kivsession/native.h"
#include "clients/streamsessions/stream_engine_open.h"

namespace kiv::clients::streamsessions::testing {

class TLSStreamTarget {
 public:
  // Listens on 127.0.0.1 at an ephemeral port; the PEM pair's error.
  static Result<std::unique_ptr<TLSStreamTarget>> Start(ByteView certificate_pem, ByteView key_pem,
                                                        std::size_t preface = 0);
  ~TLSStreamTarget();
  TLSStreamTarget(const TLSStreamTarget&) = delete;
  TLSStreamTarget& operator=(const TLSStreamTarget&) = delete;

  std::uint16_t port() const { return port_; }
  // Completed TLS handshakes.
  int handshakes() const { return handshakes_.load(); }
  // The NLA lines read, in order ("nla kivshadow").
  std::vector<std::string> nla() const;

 private:
  TLSStreamTarget() = default;
  void Serve(int fd);

  void* ssl_ctx_ = nullptr;  // SSL_CTX
  int listener_ = -1;
  std::uint16_t port_ = 0;
  std::size_t preface_ = 0;
  std::atomic<int> handshakes_{0};
  mutable std::mutex mu_;
  std::vector<int> connections_;  // guarded by mu_
  std::vector<std::string> nla_;  // guarded by mu_
  std::vector<std::thread> serving_;  // guarded by mu_
  std::thread accepting_;
};

struct ScriptedNativeOptions {
  // Whether NLA takes the password; false stands for an engine that never gets that far.
  bool consume = true;
  // Runs after the certificate was authorised, before NLA (a test moves its clock here).
  std::function<void()> before_nla;
  // The generation whose first frame arrived.
  std::function<void(std::uint64_t generation)> presented;
  // The preface written before TLS (what the link's delivery expects of a dial); empty for none.
  kiv::Bytes preface;
};

// What the stand-in engines of one test did.
struct ScriptedNativeLog {
  std::atomic<int> opens{0}, certificates_authorised{0}, certificates_refused{0}, consumed{0}, stops{0};
  std::atomic<std::size_t> password_size{0};
  std::mutex mu;
  std::string failure;  // the last open's transport failure; guarded by mu
};

// The native engine factory of a sealed open, made of stand-ins.
NativeEngineFactory ScriptedNativeFactory(ScriptedNativeOptions options, std::shared_ptr<ScriptedNativeLog> log);

}  // namespace kiv::clients::streamsessions::testing

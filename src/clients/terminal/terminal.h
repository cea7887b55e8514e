// The session engine for SSH terminal sessions: its handle is a Streamable terminal whose output
// streams come through in-memory pipes and whose input goes straight to the remote shell. The
// connect (authentication and host-key trust included) is the caller's Open function; this engine
// starts one interactive shell with a pseudo-terminal on it and turns its end into one Outcome.
#pragma once

#include <condition_variable>
#include <functional>
#include <mutex>
#include <optional>
#include <span>
#include <memory>
#include <string>

#include "base/bytes/bytes.h"
#include "base/context/context.h"
#include "base/error/error.h"
#include "clients/engine/engine.h"
#include "clients/sshclient/sshclient.h"

namespace kiv::clients::terminal {

// A read or write on a pipe end that was closed.
const Error& ErrClosedPipe();  // "terminal pipe closed"

struct SSHConfig {
  std::function<Result<std::shared_ptr<sshclient::Client>>(const Context&)> Open;  // present
  std::string Term;  // 1 to 128 bytes
  int Cols = 0;      // 1..1000
  int Rows = 0;      // 1..1000
};

class SSH final : public engine::SessionEngine {
 public:
  explicit SSH(SSHConfig config) : config_(std::move(config)) {}
  Result<std::shared_ptr<engine::Handle>> Open(const Context& ctx) override;

 private:
  SSHConfig config_;
};

// The engine, or an OpenError "unavailable" when a member breaks its rule.
Result<std::shared_ptr<SSH>> NewSSH(SSHConfig config);

// An in-memory pipe without a buffer of its own: a write returns once readers took every byte.
class Pipe {
 public:
  // Up to buf.size() bytes; 0 once the writer closed without an error.
  Result<size_t> Read(const Context& ctx, std::span<std::byte> buf);
  Status Write(const Context& ctx, ByteView data);
  // Readers see the error (end of stream when none) once the pending bytes are taken.
  void CloseWriter(std::optional<Error> err = std::nullopt);
  // Every later read and write fails with ErrClosedPipe.
  void CloseReader();

 private:
  std::mutex mu_;
  std::condition_variable_any cv_;
  ByteView pending_;
  bool writer_closed_ = false;
  std::optional<Error> writer_error_;
  bool reader_closed_ = false;
};

}  // namespace kiv::clients::terminal

// The local end of a byte bridge: a stream connection that can be half-closed, and its TCP form.
#pragma once

#include <atomic>
#include <cstddef>
#include <optional>
#include <span>

#include "base/bytes/bytes.h"
#include "base/error/error.h"

namespace kiv::p2p::bridge {

// Use of a connection after Close (also what a read or write blocked in it fails with).
const Error& ErrNetClosed();  // "use of closed network connection"

// The errno of a failed system call, carried as the error's payload.
struct Errno {
  int value = 0;
};
// "<op>: <strerror>", with the Errno payload.
Error ErrnoError(const char* op, int value);

// Bytes moved and how the call ended; bytes can count even when the call failed.
struct IOResult {
  std::size_t n = 0;
  std::optional<Error> err;
};

// One reader and one writer may run at once; Close may come from any thread and makes blocked
// reads and writes fail with ErrNetClosed.
class HalfClosableConn {
 public:
  virtual ~HalfClosableConn() = default;
  virtual Status Close() = 0;
  // Ends the sending direction: the peer reads end of stream, this side can still read.
  virtual Status CloseWrite() = 0;
  // Up to buf.size() bytes; the end of stream is the error transport::ErrEndOfStream().
  virtual IOResult Read(std::span<std::byte> buf) = 0;
  // All of data, or the bytes written before the error.
  virtual IOResult Write(ByteView data) = 0;
};

// A connected TCP socket. The descriptor is owned and closed on destruction only, so a close
// from one thread never lets another thread's call reach a reused descriptor.
class TCPConn final : public HalfClosableConn {
 public:
  explicit TCPConn(int fd);
  ~TCPConn() override;
  TCPConn(const TCPConn&) = delete;
  TCPConn& operator=(const TCPConn&) = delete;

  Status Close() override;
  Status CloseWrite() override;
  IOResult Read(std::span<std::byte> buf) override;
  IOResult Write(ByteView data) override;
  int fd() const { return fd_; }

 private:
  const int fd_;
  std::atomic<bool> closed_{false};
};

}  // namespace kiv::p2p::bridge

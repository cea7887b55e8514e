// The program's own layer over the SSH library: connections through a chain of jump hosts with
// keepalive, remote commands, interactive terminals, file transfer and port forwarding, with
// every channel-bearing resource tracked so that closing the client closes them all.
//
// Each SSH connection is owned by one thread of its own; every other task posts its work to that
// thread. Channels reach their users as socket pairs that the owning thread pumps, so a channel's
// user never calls into the library.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/bytes/bytes.h"
#include "base/clock/clock.h"
#include "base/context/context.h"
#include "base/error/error.h"
#include "base/secret/secret.h"
#include "base/sync/signal.h"
#include "p2p/outbound/conn.h"

namespace kiv::clients::sshclient {

const Error& ErrInvalidConfig();      // "unsupported or invalid SSH configuration"
const Error& ErrConnectionFailed();   // "SSH connection failed"
const Error& ErrConnectionClosed();   // "SSH connection closed"
const Error& ErrSessionFailed();      // "SSH session failed"
const Error& ErrSFTP();               // "SFTP operation failed"

// A public key in its SSH wire encoding (string type name, then the key's own fields).
struct PublicKey {
  Bytes Wire;
  // The type name the wire encoding begins with ("ssh-ed25519", "ecdsa-sha2-nistp256", ...),
  // empty when the encoding is malformed.
  std::string Type() const;
  bool operator==(const PublicKey&) const = default;
};
// "SHA256:" and the unpadded base64 of the SHA-256 of the wire encoding.
std::string Fingerprint(const PublicKey& key);

// The address a hop's connection reached: the TCP address when the connection is a TCP one,
// and always the dialled "host:port" text.
struct RemoteAddr {
  std::optional<p2p::outbound::TCPAddress> tcp;
  std::string Text;
};

// Judges the key a server offers: host name (the dialled "host:port"), the remote address and
// the key. An error refuses the key and ends the handshake.
using HostKeyCheck =
    std::function<Status(std::string_view host, const RemoteAddr& remote, const PublicKey& key)>;

// One authentication method (made by KeyAuth or PasswordAuth).
class AuthMethod {
 public:
  struct Signer;
  explicit AuthMethod(std::shared_ptr<const Signer> signer) : signer_(std::move(signer)) {}
  const std::shared_ptr<const Signer>& signer() const { return signer_; }

 private:
  std::shared_ptr<const Signer> signer_;
};

// Public-key authentication with one private key (1 to 1,048,576 bytes, in a format the SSH
// library reads) and its passphrase (at most 65,536 bytes; empty for a plain key). A parse
// failure or an argument out of range is ErrInvalidConfig.
Result<AuthMethod> KeyAuth(ByteView private_key, ByteView passphrase);
// Password authentication with a password of 1 to 65,536 bytes and no NUL byte; the method keeps
// its own copy in secret memory, wiped when the last copy of the method goes. An empty, oversized
// or NUL-holding password is ErrInvalidConfig.
Result<AuthMethod> PasswordAuth(const Secret& password);

// One hop.
struct Endpoint {
  std::string Host;  // not empty
  int Port = 0;      // 1..65535
  std::string User;  // not empty
  std::vector<AuthMethod> Auth;  // at least one
  HostKeyCheck Verify;           // present
};

struct KeepaliveConfig {
  Duration Interval{};  // above 0
  int MaxMissed = 0;    // 1..10
  // Told each probe's result as the keepalive task takes it (false also for no answer in time).
  std::function<void(bool answered)> on_report;
};

// Dials the first hop: (context, "tcp", "host:port").
using DialFunc = std::function<Result<std::unique_ptr<p2p::outbound::Conn>>(
    const Context& ctx, std::string_view network, std::string_view address)>;

// "host:port", the host in square brackets when it holds a colon.
std::string JoinHostPort(std::string_view host, int port);

// Byte streams the commands and terminals read and write.
class Reader {
 public:
  virtual ~Reader() = default;
  // Up to buf.size() bytes; 0 at the end of the stream.
  virtual Result<size_t> Read(const Context& ctx, std::span<std::byte> buf) = 0;
};
class Writer {
 public:
  virtual ~Writer() = default;
  virtual Status Write(const Context& ctx, ByteView data) = 0;
};
class WriteCloser : public Writer {
 public:
  // Ends the stream (the remote side sees end of input).
  virtual Status Close() = 0;
};

class Client;
namespace internal {
class Session;
class Stream;
struct Bridge;
}  // namespace internal

// Something the client closes when it closes.
class Resource {
 public:
  virtual ~Resource() = default;
  virtual void CloseResource() = 0;
};

// One interactive shell with a pseudo-terminal.
class Terminal : public std::enable_shared_from_this<Terminal> {
 public:
  ~Terminal();
  WriteCloser& Stdin();
  Reader& Stdout();
  Reader& Stderr();
  // Columns and rows each 1..1000.
  Status Resize(int columns, int rows);
  // Waits for the shell to end (once; every call returns the stored result): a non-zero exit
  // status, a signal or a broken channel is ErrSessionFailed. Then closes the terminal.
  Status Wait();
  // Closes the channel and untracks it; always Ok.
  Status Close();
  const sync::Signal& Done() const;

  struct State;
  explicit Terminal(std::shared_ptr<State> state);

 private:
  std::shared_ptr<State> state_;
};


class Files;
class Tunnel;

class Client : public std::enable_shared_from_this<Client> {
 public:
  ~Client();
  // Closes every hop's connection (last first) and every tracked resource; always Ok.
  Status Close();
  // Runs a command (1 to 65,536 bytes) to completion with the given streams (any may be null).
  Status Exec(const Context& ctx, std::string_view command, Reader* input, Writer* output,
              Writer* errors);
  Result<std::shared_ptr<sshclient::Terminal>> Terminal(std::string_view term, int columns, int rows);
  Result<std::shared_ptr<sshclient::Terminal>> TerminalContext(const Context& ctx, std::string_view term,
                                                               int columns, int rows);
  // File transfer (an SFTP session on the final hop).
  Result<std::shared_ptr<sshclient::Files>> Files(const Context& ctx);
  // A listening forward: kind "local", "remote" or "dynamic"; listen is a loopback IP literal
  // with a numeric port (0 lets the system choose); destination is ignored for "dynamic".
  Result<std::shared_ptr<sshclient::Tunnel>> Forward(const Context& ctx, std::string_view kind,
                                                     std::string_view listen, std::string_view destination);
  // Fired once by Close.
  const sync::Signal& Done() const;
  bool Closed() const;
  // How many resources are tracked now.
  size_t TrackedResources() const;

  struct State;
  explicit Client(std::shared_ptr<State> state);
  const std::shared_ptr<State>& state() const { return state_; }

 private:
  std::shared_ptr<State> state_;
};

Result<std::shared_ptr<Client>> ConnectWithKeepalive(const Context& ctx, const std::vector<Endpoint>& hops,
                                                     DialFunc dial, KeepaliveConfig keepalive);
// Keepalive every 30 s, at most 3 missed.
Result<std::shared_ptr<Client>> Connect(const Context& ctx, const std::vector<Endpoint>& hops, DialFunc dial);

}  // namespace kiv::clients::sshclient

// The broker's named pipes: server instances with an explicit owner and access list, and the
// client that authenticates the server, reads its hello and makes one bounded exchange at a
// time.
//
// Frames are single messages of 128 bytes; bodies and raw records further single messages. A
// failure that names a step is an IPC failure (ipcfailure.h); size, count and shape refusals are
// ErrAuthorityRefused(); operating-system errors carry their Windows number
// (platform/winerror).
#pragma once

#include <sys/types.h>

#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "base/context/context.h"
#include "base/error/error.h"
#include "host/machineservice/frame.h"
#include "host/machineservice/publicdetail.h"
#include "host/machineservice/roles.h"
#include "platform/pipe/pipe.h"
#include "platform/roots/roots.h"

namespace kiv::host::machineservice {

inline constexpr std::string_view kStatusPipeName = "\\\\.\\pipe\\KIVHost.Service.Status.v1";
// Read and write data and attributes, read control, synchronize: what an allowed SID gets.
inline constexpr uint32_t kPipeClientAccess = 0x00120183;
inline constexpr size_t kMaxMessage = 65536;
// Every server instance's in and out buffers: what one end may leave unread by the other.
inline constexpr uint32_t kPipeBufferSize = 128;

// How SIDs meet the platform's users and groups. The identity module provides the real one.
class PipeIdentity {
 public:
  // Who a SID stands for on this platform: a user, a group, or every authenticated user.
  struct Principal {
    enum class Kind { User, Group, Everyone } kind = Kind::User;
    uint32_t id = 0;
    bool operator==(const Principal&) const = default;
  };
  virtual ~PipeIdentity() = default;
  // The principals of a SID (canonical SID text): one user or group, or several (a well-known
  // group held by several local groups).
  virtual Result<std::vector<Principal>> Resolve(std::string_view sid) const = 0;
  // The SID of a uid (a file's owner).
  virtual Result<std::string> UserSID(uid_t uid) const = 0;
  // The SIDs a connecting process holds: its user and its groups.
  virtual Result<std::vector<std::string>> SIDsOf(const platform::PeerCredentials& peer) const = 0;
};

// Where the pipes live and how identities map: shared by servers and clients of one program.
struct PipeEnvironment {
  std::string root;                      // the pipe namespace folder
  const PipeIdentity* identity = nullptr;
  Clock* clock = &SystemClock();         // time limits of server-side operations

  // The pipe namespace of the platform roots.
  static PipeEnvironment ForRoots(const platform::Roots& roots, const PipeIdentity& identity,
                                  Clock& clock = SystemClock()) {
    return PipeEnvironment{roots.PipeNamespace(), &identity, &clock};
  }
};

// The canonical text of a SID ("S-1-<authority>-<sub>..." in decimal, no leading zeros), or
// ErrAuthorityRefused() unless the text parses (platform::ParseSID: "S-" or "s-", numbers of at
// most 20 digits) into what a binary SID holds (revision 1, a 48-bit authority, up to 15
// sub-authorities of 32 bits).
Result<std::string> CanonicalSID(std::string_view sid);

// One pipe end with bounded frame, message and body I/O.
class Pipe {
 public:
  Pipe(std::unique_ptr<platform::PipeHandle> handle, Clock& clock);
  virtual ~Pipe();

  // One message into 128 bytes. A longer message, or one Decode refuses, is a boundary refusal
  // (the protocol violation); other errors, time-outs included, pass unchanged.
  Result<Frame> ReadFrame(Duration limit);
  Result<Frame> ReadFrame(const Context& ctx, Duration limit);
  Status WriteFrame(const Frame& frame, Duration limit);
  Status WriteFrame(const Context& ctx, const Frame& frame, Duration limit);
  // One message of 1 to max bytes (max from 1 to 65,536, else refused); a longer message fails
  // with kErrorMoreData.
  Result<Bytes> ReadMessage(size_t max, Duration limit);
  Result<Bytes> ReadMessage(const Context& ctx, size_t max, Duration limit);
  // 1 to 65,536 bytes as one message within 2 s.
  Status WriteMessage(ByteView data);
  Status WriteMessage(const Context& ctx, ByteView data);
  // One message with descriptors attached, by the hand-over rule of platform/pipe/handles.h:
  // the reader receives the descriptors the message carried, in order.
  Status WriteMessageWithDescriptors(const Context& ctx, ByteView data, std::span<const int> fds, Duration limit);
  Result<Bytes> ReadMessageWithDescriptors(const Context& ctx, size_t max, Duration limit,
                                           std::vector<durable::UniqueFd>& fds);
  // One body of at most 32,768 bytes within 2 s, decoded strictly; any decoding failure is
  // ErrAuthorityRefused().
  Result<PublicDetail> ReadPublic();
  Result<PublicDetail> ReadPublic(const Context& ctx);
  Status WritePublic(const PublicDetail& detail);
  Status WritePublic(const Context& ctx, const PublicDetail& detail);

  void CancelPending();
  void Close();
  Status CloseConfirmed();
  bool Closed() const;

  // The kernel-checked sender of the last message read, when the kernel attached one.
  std::optional<platform::PeerCredentials> LastSender() const;
  // The process on the other end at connect time.
  std::optional<platform::PeerCredentials> PeerCredentials() const;

 protected:
  platform::PipeHandle& handle() { return *handle_; }
  Clock& clock() const { return *clock_; }

 private:
  std::unique_ptr<platform::PipeHandle> handle_;
  Clock* clock_;
  mutable std::mutex mu_;
  std::optional<platform::PeerCredentials> last_sender_;
};

// A server instance. Used by one task at a time; CancelPending and Close from any thread.
class ServerPipe : public Pipe {
 public:
  ServerPipe(std::unique_ptr<platform::PipeInstance> instance, Clock& clock);
  // Waits up to 1 s for a client (at once when one is already connected). A closed pipe fails
  // with kErrorInvalidHandle.
  Status Accept();
  Status Accept(const Context& ctx);
  void Disconnect();
  // A descriptor of the caller's own for the connected client's end (platform DuplicateClient).
  Result<int> DuplicateClient();
  // After a Status reply: one more read with a 6 s limit, returning when the client closes its
  // end or the limit passes.
  void RetainStatusReply();
  const std::string& path() const;

 private:
  ServerPipe(platform::PipeInstance* raw, Clock& clock);
  platform::PipeInstance* instance_;
};

// Creates `count` instances (1 to 4) of a name; the first is created as the first instance.
// When one fails, those made are closed and its error returned.
Result<std::vector<std::unique_ptr<ServerPipe>>> NewServerPipes(const PipeEnvironment& env, std::string_view name,
                                                                const std::vector<std::string>& allowed_sids,
                                                                std::string_view owner_sid, int count);
// One instance. Access: full for the owner, read and write for each allowed SID; a connecting
// process holding none of them is refused. The socket file's owner and access list are read
// back ("server-owner", "server-owner-query", "pipe-create-dacl").
Result<std::unique_ptr<ServerPipe>> NewServerPipe(const PipeEnvironment& env, std::string_view name,
                                                  const std::vector<std::string>& allowed_sids,
                                                  std::string_view owner_sid, int max_instances, bool first);

// Reads a server pipe's owner and access list back: exactly the owner SID and the allowed SIDs
// ("server-owner-query", "server-owner", "pipe-create-dacl" otherwise).
Status verifyPipeSecurity(const PipeEnvironment& env, const ServerPipe& pipe, std::string_view owner_sid,
                          const std::vector<std::string>& allowed_sids);

// What the client learns of the server process, from the kernel (never from the server).
struct ServerIdentity {
  uint32_t pid = 0;
  uint64_t start = 0;  // with pid, the process instance
  ConsoleIdentity identity;
  bool elevated = false;
  // True while the process runs (a zero-length wait on the held process times out).
  std::function<bool()> alive;
};
// Proves the server process with the given pid: normally the service-manager proof that it is
// the broker service of the installed package.
using ServerAuth = std::function<Result<ServerIdentity>(pid_t pid)>;

// Records the steps "rpc-write", "rpc-read" and "rpc-complete" of an exchange.
using RenewalTrace = std::function<void(std::string_view step)>;

// The time a pipe operation may take: the context's error when done; 2 s without a deadline;
// else the time left, capped at 2 s; DeadlineExceeded when none is left.
Result<Duration> RPCRemaining(const Context& ctx);

// Takes the lock without ever blocking beyond the context: a try every 5 ms (on the context's
// clock) until it succeeds or the context ends, whose error it then gives.
Status lockWithin(const Context& ctx, std::mutex& mu);

// One request with a public body and its reply, for Client::Public.
struct PublicExchange {
  PublicDetail request;     // filled by the caller
  Frame reply;              // filled by Public
  PublicDetail reply_body;  // filled by Public
};

// The longest wait for the reply frame of a public request: 35 s for the device-revoke and SAS
// policy operations (38, 39, 44, 45), 2 s for the others; capped by the time left before the
// context's deadline (at least 1 ms), and 1 ms for a context already done.
Duration managementReplyBudget(Operation op, const Context* ctx);

// What a status exchange with a reply body gives: the reply frame, the body that followed it
// (empty when none was read) and the exchange's error, which may come with a frame and a body.
struct SessionStatusReply {
  Frame reply;
  PublicDetail detail;
  std::optional<Error> error;
};

class Client {
 public:
  ~Client();
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  // Connects, proves the server and reads its hello. A busy pipe is retried every 10 ms while
  // the context has a deadline. expected_owner: the pipe file's owner SID, or empty for the
  // server's own user SID.
  static Result<std::unique_ptr<Client>> NewClientContext(const Context& ctx, const PipeEnvironment& env,
                                                          std::string_view name, ServerAuth auth,
                                                          std::string expected_owner = {});

  // One exchange under the client's lock, with no deadline beyond the built-in limits.
  Result<Frame> Do(Operation op, Mode mode, uint64_t sequence, uint64_t value, uint64_t window, uint32_t flags);
  // One exchange; details are the records that follow the request (stream enrolment, grant,
  // poll report, and the body of every other operation that carries one: HasPublicBody, exactly
  // one detail, else refused before anything is written). A refused reply (flag 0x80000000) fails with its error and carries the reply
  // frame as a payload (kiv::As<Frame>); the pipe stays open for the next request, which answers
  // that reply. Any other failure closes the pipe.
  Result<Frame> DoContext(const Context& ctx, const RenewalTrace& trace, Operation op, Mode mode, uint64_t sequence,
                          uint64_t value, uint64_t window, uint32_t flags,
                          const std::vector<PublicDetail>& details = {});
  // A reply body, after the exchange that announced it.
  Result<PublicDetail> ReadPublic();
  // One request of an operation that carries a public body (HasPublicBody), with its body, and
  // its reply with the reply body, under the client's lock. No error only when the reply was
  // accepted and not refused. An accepted reply becomes the hello and leaves the pipe open (a
  // refused one too, with the exchange filled); every other failure closes the pipe, so later
  // requests are refused at once.
  Status Public(Operation op, Mode mode, PublicExchange& exchange);
  // A status-style exchange of the badge (operation 2, 32 or 36): the request with every value
  // zero and no body, waiting for the client's lock as long as needed, then the reply body when
  // the reply frame carries an epoch (a refused reply included). A body that cannot be read
  // closes the pipe and gives its error with a zero frame and detail.
  SessionStatusReply sessionStatus(Operation op);
  // The badge's visibility proof (operation 8; flags 1 when visible, 0 to report it is not),
  // waiting for the client's lock only within the context, whose end also cancels the pipe's
  // pending I/O. The trace records "rpc-lock" before the exchange's own steps. An accepted
  // reply becomes the hello; a refused one fails with "session-visible-broker-denied".
  Result<Frame> VisibleContext(const Context& ctx, uint64_t sequence, uint64_t window, uint64_t value, bool visible,
                               const RenewalTrace& trace);

  // A private request: one request frame (Mode 0, Value the body length) followed by the body
  // in messages of 32,768 bytes, answered by one reply frame and one raw body message. Only the
  // operations 16, 17 and 23 travel this way; the body holds at most 12 MiB (2,048 bytes for
  // 23), the reply body at most 32,768 bytes for 23 and 4,096 otherwise. The reply frame is
  // awaited for privateReplyTimeout; a reply that does not echo the request, or whose challenge
  // is zero or unchanged, is refused and leaves the hello as it was; an accepted one becomes the
  // hello, and a refused one (bit 31) fails without a body being read. A client whose context
  // has ended closes its pipe and fails with the context's error.
  Result<Bytes> Private(Operation op, ByteView body);

  // Hands the pipe and the last hello to a stream that takes over the connection, under the
  // client's lock for the whole stream; the pipe is closed when the stream ends, however it ends.
  Status PairStream(const std::function<Status(Pipe& pipe, const Frame& hello)>& stream);

  // Re-authenticate the server before each request instead of only testing that it runs.
  void set_query_server(bool on) { query_server_ = on; }
  Frame hello() const;
  const ServerIdentity& server() const { return server_; }
  bool status_pipe() const { return status_pipe_; }

  void Close();

 private:
  Client() = default;
  Result<Frame> Exchange(const Context& ctx, const RenewalTrace& trace, Operation op, Mode mode, uint64_t sequence,
                         uint64_t value, uint64_t window, uint32_t flags, const std::vector<PublicDetail>& details);

  std::unique_ptr<Pipe> pipe_;
  ServerIdentity server_;
  Frame hello_;
  mutable std::mutex mu_;
  ServerAuth auth_;
  bool query_server_ = false;
  Context context_ = Context::Background();
  std::unique_ptr<std::stop_callback<std::function<void()>>> stop_cancel_;
  std::once_flag close_once_;
  bool status_pipe_ = false;
};

// The wait for a private request's reply frame: 30 s for operation 23, 2 s for any other,
// shortened to the time left before the client context's deadline (none: no deadline).
Duration privateReplyTimeout(Operation op, MonoTime now, std::optional<MonoTime> deadline);

inline constexpr size_t kPrivateBodyLimit = 12 * 1024 * 1024;
inline constexpr size_t kPrivateDeviceBodyLimit = 2048;
inline constexpr size_t kPrivateMessageSize = 32768;

// The error of a refused drain acknowledgement that a newer generation superseded.
const Error& ErrDrainSuperseded();  // "authenticated machine drain superseded"

}  // namespace kiv::host::machineservice

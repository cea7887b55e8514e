// Stream peer authentication: the stream pipes accept exactly two kinds of peer, the link
// runtime (kiv-ruri.exe of the installed package running as the service RUZOzar) and the stream
// worker service (KIVHostStreamWorker). A pipe's access list already limits who can open it;
// this proves, for every peer and again for every later claim or request, that the process at
// the other end is that service's current process, that the message came with that service's
// token, and that the process is still alive and still the service's registered process.
//
// On this platform the sender of a message is the kernel-checked process that wrote it
// (SCM_CREDENTIALS), which stands in for impersonating the pipe client: no thread takes on a
// client's identity, so no thread needs to be discarded afterwards.
#pragma once

#include <atomic>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/error/error.h"
#include "host/broker/streamendpoint/worker.h"
#include "host/machineservice/peer.h"
#include "host/machineservice/pipe.h"
#include "platform/process/process.h"
#include "platform/service/service.h"

namespace kiv::host::broker {

inline constexpr std::string_view kStreamLinkImage = "kiv-ruri.exe";

// What peer authentication asks of the machine.
class streamPeerSystem {
 public:
  virtual ~streamPeerSystem() = default;
  // The broker's own service token, strict.
  virtual Status VerifyServiceToken() = 0;
  // Owner SYSTEM and exactly the service's SID besides SYSTEM in the pipe's access list.
  virtual Status VerifyPipeSecurity(machineservice::ServerPipe& pipe, std::string_view service) = 0;
  // GetNamedPipeClientProcessId.
  virtual Result<uint32_t> ClientProcessId(machineservice::ServerPipe& pipe) = 0;
  // OpenProcess with query-limited and synchronize rights.
  virtual Result<platform::Process> OpenProcess(uint32_t pid) = 0;
  // QueryFullProcessImageNameW.
  virtual Result<std::string> ImagePath(const platform::Process& process) = 0;
  // streamMessageRole: the sender of the message just read from the pipe, checked against the
  // role's token rule (the link service's, or the worker service's); only Identity and
  // Elevated are filled in. Failures carry the checks "stream-message-impersonate",
  // "stream-message-token-open", "stream-message-level", "stream-message-description",
  // "stream-message-validation" and "stream-message-identity".
  virtual Result<machineservice::Peer> MessageRole(machineservice::ServerPipe& pipe, bool worker) = 0;
  // The service manager's proof that pid is the service's process (scmPeer, query only).
  virtual Result<machineservice::Peer> ServicePeer(std::string_view service, uint32_t pid) = 0;
  virtual Result<platform::ServiceStatus> QueryService(std::string_view service) = 0;
  // The installed package's directory.
  virtual std::string PackageDirectory() = 0;
};

// True only for a process that has ended.
bool streamProcessExited(const platform::Process* process);

// One authenticated connection of the link runtime on one pipe.
class StreamConnector {
 public:
  StreamConnector(streamPeerSystem& system, machineservice::Peer peer, platform::Process process,
                  machineservice::ServerPipe& pipe)
      : system_(&system), peer_(std::move(peer)), process_(std::move(process)), pipe_(&pipe) {}

  const machineservice::Peer& peer() const { return peer_; }
  // Succeeds at most once: the latest message's sender must be the connector's process with
  // its identity and elevation, and the connector still current.
  Status claim();
  // Nil while the process is still the running RUZOzar service's process and still holds the
  // pipe; "Stream setup retained peer exited" once it has ended.
  Status currentError();
  // Releases the process. Idempotent.
  void Close();

 private:
  streamPeerSystem* system_;
  machineservice::Peer peer_;
  std::optional<platform::Process> process_;
  machineservice::ServerPipe* pipe_;
  std::atomic<bool> used_{false};
};

// kiv-link on `pipe`; `expected` zero for any kiv-link process, else its process instance.
Result<std::unique_ptr<StreamConnector>> authenticateBrokerStreamConnector(streamPeerSystem& system,
                                                                           machineservice::ServerPipe* pipe,
                                                                           const machineservice::Instance& expected);
// The worker on the supervision pipe, after its hello and after every request message.
Status authenticateStreamWorkerMessage(streamPeerSystem& system, machineservice::ServerPipe* pipe,
                                       StreamWorker* worker);

}  // namespace kiv::host::broker

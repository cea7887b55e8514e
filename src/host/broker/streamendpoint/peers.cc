#include "host/broker/streamendpoint/peers.h"

#include <algorithm>
#include <cctype>
#include <filesystem>

#include "host/authority/authority.h"
#include "host/machineservice/ipcfailure.h"
#include "host/machineservice/refusal.h"
#include "host/machineservice/serviceidentity.h"

namespace kiv::host::broker {

using machineservice::ErrAuthorityRefused;
using machineservice::Instance;
using machineservice::IPCError;
using machineservice::Peer;
using machineservice::Role;
using machineservice::ServerPipe;

namespace {

bool Elevated(const Peer& p) { return p.Has(Role::Elevated); }

bool SameImage(std::string_view a, std::string_view b) {
  const std::string x = std::filesystem::path(a).lexically_normal().string();
  const std::string y = std::filesystem::path(b).lexically_normal().string();
  return x.size() == y.size() && std::equal(x.begin(), x.end(), y.begin(), [](char c, char d) {
           return std::tolower(static_cast<unsigned char>(c)) == std::tolower(static_cast<unsigned char>(d));
         });
}

Error Classified(const Error& err, const platform::Process* process) {
  return *authority::classifyStreamSetupFailure(err, [process] { return streamProcessExited(process); });
}

}  // namespace

bool streamProcessExited(const platform::Process* process) { return process != nullptr && !process->Alive(); }

Status StreamConnector::claim() {
  bool expected = false;
  if (!used_.compare_exchange_strong(expected, true)) return Fail(ErrAuthorityRefused());
  Result<Peer> sender = system_->MessageRole(*pipe_, false);
  if (!sender) return Fail(Classified(sender.error(), process_ ? &*process_ : nullptr));
  if (!(sender->Identity == peer_.Identity) || Elevated(*sender) != Elevated(peer_)) return Fail(ErrAuthorityRefused());
  return currentError();
}

Status StreamConnector::currentError() {
  if (!process_ || pipe_ == nullptr || !peer_.Has(Role::Runtime)) return Fail(ErrAuthorityRefused());
  Result<uint32_t> client = system_->ClientProcessId(*pipe_);
  if (!client || *client != peer_.Instance.PID) return Fail(ErrAuthorityRefused());
  if (!process_->Alive()) return Fail(authority::ErrStreamRetainedPeerExited());
  Result<platform::ServiceStatus> status = system_->QueryService(machineservice::kRuntimeServiceName);
  if (!status) return Fail(status.error());
  if (status->pid != peer_.Instance.PID) return Fail(Classified(IPCError("scm-service-pid"), &*process_));
  if (status->state != static_cast<uint32_t>(platform::ServiceState::kRunning)) {
    return Fail(Classified(IPCError("scm-service-state"), &*process_));
  }
  return Ok();
}

void StreamConnector::Close() { process_.reset(); }

Result<std::unique_ptr<StreamConnector>> authenticateBrokerStreamConnector(streamPeerSystem& system, ServerPipe* pipe,
                                                                          const Instance& expected) {
  const bool any = expected.PID == 0 && expected.Start == 0;
  if (pipe == nullptr || !system.VerifyServiceToken()) return Fail(ErrAuthorityRefused());
  if (Status s = system.VerifyPipeSecurity(*pipe, machineservice::kRuntimeServiceName); !s) return Fail(s.error());
  Result<uint32_t> pid = system.ClientProcessId(*pipe);
  if (!pid || *pid == 0) return Fail(ErrAuthorityRefused());
  if (!any && *pid != expected.PID) return Fail(ErrAuthorityRefused());
  Result<platform::Process> process = system.OpenProcess(*pid);
  if (!process) return Fail(process.error());
  const Instance instance{*pid, process->start()};
  if (instance.Start == 0 || (!any && !(instance == expected))) return Fail(ErrAuthorityRefused());
  Result<std::string> image = system.ImagePath(*process);
  const std::string want = (std::filesystem::path(system.PackageDirectory()) / kStreamLinkImage).string();
  if (!image || !SameImage(*image, want)) return Fail(ErrAuthorityRefused());
  Result<Peer> sender = system.MessageRole(*pipe, false);
  if (!sender) return Fail(Classified(sender.error(), &*process));
  Result<Peer> scm = system.ServicePeer(machineservice::kRuntimeServiceName, *pid);
  if (!scm) return Fail(Classified(scm.error(), &*process));
  if (!(scm->Instance == instance) || !(scm->Identity == sender->Identity) || Elevated(*scm) != Elevated(*sender)) {
    return Fail(ErrAuthorityRefused());
  }
  auto connector = std::make_unique<StreamConnector>(system, *scm, std::move(*process), *pipe);
  if (Status s = connector->currentError(); !s) return Fail(s.error());
  return connector;
}

Status authenticateStreamWorkerMessage(streamPeerSystem& system, ServerPipe* pipe, StreamWorker* worker) {
  if (pipe == nullptr || worker == nullptr || !system.VerifyServiceToken()) {
    return Fail(IPCError("stream-worker-broker", ErrAuthorityRefused()));
  }
  if (Status s = system.VerifyPipeSecurity(*pipe, machineservice::kStreamWorkerServiceName); !s) return s;
  const Peer recorded = worker->RecordedPeer();
  Result<uint32_t> pid = system.ClientProcessId(*pipe);
  if (!pid || *pid != recorded.Instance.PID) return Fail(IPCError("stream-worker-pid", ErrAuthorityRefused()));
  const auto exited = [worker] { return worker->exited(); };
  Result<Peer> sender = system.MessageRole(*pipe, true);
  if (!sender) return Fail(*authority::classifyStreamSetupFailure(IPCError("stream-worker-token", sender.error()), exited));
  if (!(sender->Identity == recorded.Identity) || Elevated(*sender) != Elevated(recorded)) {
    return Fail(IPCError("stream-worker-identity", ErrAuthorityRefused()));
  }
  Result<Peer> scm = system.ServicePeer(machineservice::kStreamWorkerServiceName, *pid);
  if (!scm) return Fail(*authority::classifyStreamSetupFailure(scm.error(), exited));
  if (!(scm->Instance == recorded.Instance)) return Fail(IPCError("stream-worker-instance", ErrAuthorityRefused()));
  if (!(scm->Identity == sender->Identity)) return Fail(IPCError("stream-worker-identity", ErrAuthorityRefused()));
  if (Elevated(*scm) != Elevated(*sender)) return Fail(IPCError("stream-worker-elevation", ErrAuthorityRefused()));
  return Ok();
}

}  // namespace kiv::host::broker

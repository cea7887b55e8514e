#include "host/linkruntime/deviceconnection.h"

#include <algorithm>
#include <atomic>
#include <fstream>
#include <sstream>
#include <thread>

#include "base/crypto/crypto.h"
#include "base/json/json.h"
#include "host/machineservice/ipcfailure.h"
#include "host/machineservice/refusal.h"
#include "host/machineservice/strictjson.h"
#include "p2p/hostactivation/backend.h"
#include "p2p/keyfile/keyfile.h"
#include "p2p/linkcompose/compose.h"
#include "p2p/linkconfig/linkconfig.h"
#include "host/linkruntime/custody.h"
#include "host/linkruntime/devicerevoke.h"
#include "host/linkruntime/import.h"
#include "host/linkruntime/importslot.h"
#include "host/linkruntime/pairruntime.h"
#include "host/linkruntime/profile.h"
#include "host/linkruntime/runtime.h"
#include "p2p/ruri/hostaccessdevices.h"
#include "p2p/ruri/paired.h"
#include "p2p/version.h"

namespace kiv::host::linkruntime {
namespace hm = host::machineservice;
using host::authority::DeviceCommand;
using host::authority::DeviceResult;
using namespace std::chrono_literals;

const json::Table<DeviceRequest>& DeviceRequest::JsonTable() {
  static const json::Table<DeviceRequest> t{{json::Optional("v", &DeviceRequest::v),
                                             json::Optional("command", &DeviceRequest::command)},
                                            json::UnknownMembers::kRefuse,
                                            json::NameMatch::kAsciiCaseInsensitive};
  return t;
}

const json::Table<DeviceResponse>& DeviceResponse::JsonTable() {
  static const json::Table<DeviceResponse> t{{json::Optional("v", &DeviceResponse::v),
                                              json::Optional("generation", &DeviceResponse::generation),
                                              json::Optional("result", &DeviceResponse::result)},
                                             json::UnknownMembers::kRefuse,
                                             json::NameMatch::kAsciiCaseInsensitive};
  return t;
}

namespace {

std::string ActionError(const Error& err) {
  if (Is(err, p2p::ruri::ErrManagementBlocked())) return "management-session";
  if (Is(err, p2p::ruri::ErrStorageDisabled())) return "access-disabled";
  return "access-store";
}

// Reconciliation bounded to 5 s: a failure leaves the fleet to catch up ("sync-pending").
void Reconcile(const Context& ctx, p2p::ruri::AccessDeviceManager& manager, DeviceResult& result) {
  auto [bounded, cancel] = WithDeadline(ctx, ctx.clock().Monotonic() + kDeviceReconcileLimit);
  if (Status s = manager.ReconcileAccessDevices(bounded); !s) {
    result.PendingFleetSync = true;
    result.Error = "sync-pending";
  }
}

Result<Bytes> ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return Fail(Error::New("kiv-link: read config " + path + ": cannot open"));
  std::stringstream s;
  s << in.rdbuf();
  const std::string text = s.str();
  return Bytes(AsBytes(text).begin(), AsBytes(text).end());
}

}  // namespace

void runPreviewDeviceAction(const Context& ctx, p2p::ruri::AccessDeviceManager& manager, const DeviceCommand& command,
                            DeviceResult& result) {
  result.RequestId = command.RequestId;
  if (command.Action == "list") {
    Result<std::vector<p2p::ruri::AccessDeviceView>> listed = manager.ListAccessDevices();
    if (!listed) {
      result.Error = ActionError(listed.error());
      return;
    }
    std::sort(listed->begin(), listed->end(),
              [](const p2p::ruri::AccessDeviceView& a, const p2p::ruri::AccessDeviceView& b) { return a.DeviceID < b.DeviceID; });
    ListPage(*listed, command.Cursor, result);
    return;
  }
  if (command.Action == "remove") {
    p2p::ruri::RevocationResult removed = manager.RemoveAccessDevice(
        ctx, command.Principal, command.DeviceId, command.EnrollmentId,
        [&](const p2p::ruri::AccessDeviceView& view) -> Status {
          if (!command.ConfirmFingerprint.empty() && view.Fingerprint != command.ConfirmFingerprint) {
            return Fail(hm::ErrAuthorityRefused());
          }
          return Ok();
        });
    if (!removed.status) {
      result.Error = ActionError(removed.status.error());
      return;
    }
    result.LocalCompleted = true;
    Reconcile(ctx, manager, result);
    return;
  }
  if (command.Action == "repair") {
    Reconcile(ctx, manager, result);
    if (result.Error.empty()) result.LocalCompleted = true;
    return;
  }
  result.Error = "access-store";
}

void deviceConnection(machineRuntime& rt, hm::Pipe& pipe, const PairHandover& h, const DeviceConnectionParts& given) {
  const host::authority::MigrationTicket& ticket = h.ticket;
  const hm::Frame& hello = h.hello;
  Clock& clock = *rt.clock;
  DeviceConnectionParts parts = given;
  if (!parts.inspect && rt.tokens) {
    parts.inspect = [&rt, &pipe, &h]() { return InspectTicketPipeMessage(*rt.tokens, pipe, h.ticket, h.source); };
  }
  if (!parts.modeConfig) parts.modeConfig = [&rt](hm::Mode mode) { return modeConfig(rt, mode); };
  if (!parts.validateCustody) parts.validateCustody = validateMachinePairCustody;
  auto check = [&]() -> Status {
    return parts.check_ticket ? parts.check_ticket(ticket) : Status(Fail(hm::ErrAuthorityRefused()));
  };

  // 1. Unless the connection completes, the ticket is aborted on the way out.
  std::atomic<bool> mutated{false};
  bool completed = false;
  struct OnExit {
    std::function<void()> fn;
    ~OnExit() { fn(); }
  } abort_on_exit{[&] {
    if (completed) return;
    if (mutated.load()) rt.pairCommitRefused.store(true);
    if (parts.abort_ticket) parts.abort_ticket(ticket);
  }};

  // 2. The request frame.
  Result<hm::Frame> req = pipe.ReadFrame(2s);
  if (!req || req->Operation != hm::kOpDeviceRequest || req->Epoch != hello.Epoch ||
      req->Challenge != hello.Challenge || req->Revision != hello.Revision || req->Generation != hello.Generation ||
      hm::IsZero(req->RequestID) || req->Mode != 0 || req->Flags != 0 || req->Window != 0 || req->Sequence != 0 ||
      req->Value < 1 || req->Value > kDeviceRequestLimit) {
    return;
  }
  // 3-4. The request.
  Result<Bytes> body = pipe.ReadMessage(kDeviceRequestLimit, 2s);
  if (!body || body->size() != req->Value) return;
  if (!parts.inspect || !parts.inspect()) return;
  DeviceRequest request;
  if (!hm::StrictJSON(*body, request, kDeviceRequestLimit) || request.v != kDeviceWireVersion ||
      !host::authority::ValidateDeviceCommand(request.command)) {
    return;
  }
  // 5.
  const MonoTime deadline = clock.Monotonic() + (ticket.Deadline - clock.Now());
  auto bounded = WithDeadline(Context::Background(clock), deadline);  // named: the watcher captures them
  const Context& ctx = bounded.first;
  auto& cancel = bounded.second;
  if (!check()) return;
  // 6.
  std::unique_lock<std::mutex> pairing(rt.pairMu);
  rt.pairBusy.store(true);
  struct ClearBusy {
    std::atomic<bool>& busy;
    ~ClearBusy() { busy.store(false); }
  } clear_busy{rt.pairBusy};
  // 7. Not while a serving run exists.
  if (!rt.run.drained()) return;
  // 8.
  Result<std::string> config_path = parts.modeConfig(ticket.Mode);
  if (!config_path) return;
  Result<Bytes> config_bytes = ReadFile(*config_path);
  if (!config_bytes) return;
  Result<p2p::linkconfig::resolvedConfig> config =
      p2p::linkconfig::loadConfigData(std::string_view(reinterpret_cast<const char*>(config_bytes->data()),
                                                  config_bytes->size()),
                                 *config_path, false);
  if (!config) return;
  const std::string paired_path = rt.stateDir + "/paired.json";
  if (!p2p::keyfile::verifyProtectedPath(paired_path, false)) return;
  Result<std::shared_ptr<p2p::hostactivation::windowsFileBackend>> backend =
      p2p::hostactivation::PrepareStateDir(rt.stateDir, clock);
  if (!backend) return;
  Result<std::unique_ptr<servingPairRuntime>> lock = acquireServingPairRuntime(*backend, rt.stateDir);
  if (!lock) return;
  struct CloseLock {
    std::unique_ptr<servingPairRuntime>& lock;
    ~CloseLock() { lock->close(); }
  } close_lock{*lock};

  // 9. The watcher: one more message, the pipe's end or the context's end cancels the action.
  std::thread watcher([&, c = ctx] {
    const Duration left = deadline - clock.Monotonic();
    if (left <= Duration::zero() || left > kDeviceWatchLimit) {
      cancel();
      return;
    }
    (void)pipe.ReadMessage(c, 1, left);
    cancel();
  });
  struct JoinWatcher {
    std::thread& t;
    const Canceler& cancel;
    ~JoinWatcher() {
      cancel();
      t.join();
    }
  } join_watcher{watcher, cancel};

  // 10.
  if (!check()) return;
  if (!parts.validateCustody(rt.stateDir)) return;
  Result<Secret> key = loadMachineHostKeyWithProtection(
      rt.stateDir, [](const std::string& p) { return p2p::keyfile::verifyProtectedPath(p, false); });
  if (!key) return;
  // 11.
  Result<p2p::ruri::PairedStore> store = p2p::ruri::LoadPairedStore(paired_path);
  if (!store) return;
  Result<p2p::ruri::HostConfig> composed = p2p::linkcompose::composeHostConfigWithV3(
      *key, std::move(*store), paired_path, *config, p2p::ruri::ServingBaseline::kLegacyM1C);
  if (!composed) return;
  p2p::ruri::HostConfig cfg = std::move(*composed);
  cfg.AccessDeviceMutationFence = [&, c = ctx](const std::function<Status()>& mutation) -> Status {
    if (Status s = check(); !s) return s;
    if (c.Err()) return Fail(*c.Err());
    mutated.store(true);
    return mutation();
  };

  // 12.
  DeviceResponse response;
  response.v = kDeviceWireVersion;
  response.generation = request.command.Generation;
  auto step = [&](p2p::ruri::AccessDeviceManager& manager) -> Status {
    if (Status s = check(); !s) return s;
    runPreviewDeviceAction(ctx, manager, request.command, response.result);
    return Ok();
  };
  Status acted = Fail(hm::ErrAuthorityRefused());
  if (parts.with_stopped_manager) {
    acted = parts.with_stopped_manager(ctx, cfg, step);
  } else {
    p2p::pairing::HostInfo info = p2p::linkcompose::runtimeHostMetadata("windows", nullptr);
    info.ConnectorVersion = "kiv-link-" + std::string(p2p::Version());
    acted = p2p::ruri::WithStoppedAccessDeviceManager(ctx, step, p2p::ruri::AccessDeviceConfigOf(cfg, clock), info);
  }
  // 13.
  if (acted) acted = check();
  if (acted) acted = refreshPairCount(rt);
  if (acted) acted = parts.consume_ticket ? parts.consume_ticket(ticket) : Status(Fail(hm::ErrAuthorityRefused()));
  // 14.
  if (!acted) {
    if (mutated.load()) rt.pairCommitRefused.store(true);
    if (parts.abort_ticket) parts.abort_ticket(ticket);
  }
  completed = true;

  // 15.
  hm::Frame reply = hello;
  reply.Operation = req->Operation;
  reply.Mode = req->Mode;
  reply.RequestID = req->RequestID;
  crypto::RandomFill(std::as_writable_bytes(std::span(reply.Challenge)));
  reply.Flags = acted ? 0 : kDeviceReplyFailed;
  if (!pipe.WriteFrame(reply, 2s) || !acted) return;
  // 16.
  if (response.v != kDeviceWireVersion || response.generation == 0 ||
      !host::authority::ValidateDeviceResult(response.result)) {
    return;
  }
  const std::string bytes = json::EncodeRecord(response, json::WriteOptions{});
  (void)pipe.WriteMessage(AsBytes(bytes));
}

std::function<void(hm::ServerPipe&, hm::Client&, const host::authority::MigrationTicket&, const hm::Peer&,
                   const hm::Frame&)>
DeviceConnectionHook(machineRuntime& rt, DeviceConnectionParts base) {
  return [&rt, base](hm::ServerPipe& pipe, hm::Client& management, const host::authority::MigrationTicket& ticket,
                     const hm::Peer& source, const hm::Frame& hello) {
    DeviceConnectionParts parts = base;
    parts.check_ticket = [&management](const host::authority::MigrationTicket& t) {
      return checkManagement(management, t);
    };
    parts.consume_ticket = [&management](const host::authority::MigrationTicket& t) {
      return ConsumeManagement(management, t);
    };
    parts.abort_ticket = [&management](const host::authority::MigrationTicket& t) { abortManagement(management, t); };
    deviceConnection(rt, pipe, PairHandover{ticket, source, hello}, parts);
  };
}

}  // namespace kiv::host::linkruntime
